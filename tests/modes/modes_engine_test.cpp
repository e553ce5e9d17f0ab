// The hand-off to the processor's AES engine, seen through the engine model:
// alignment rules, staging, key pointers and control words, and the model's
// own strictness.
#include <cstring>
#include <new>

#include "modes_support.h"
#include "via_ace.h"
#include "via_ace_model.h"

namespace {

const Bytes KEY_128 = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes KEYS[3] = {
    KEY_128, from_hex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b"),
    from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4")};
const Bytes IV = from_hex("000102030405060708090a0b0c0d0e0f");

const Mode ENGINE_MODES[] = {Mode::ecb_encrypt, Mode::ecb_decrypt, Mode::cbc_encrypt,
                             Mode::cbc_decrypt, Mode::cfb_encrypt, Mode::cfb_decrypt,
                             Mode::ofb,         Mode::ctr};

Bytes pattern(size_t size, uint8_t seed) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(seed * 13 + 5 * i);
    return b;
}

class EnginePath : public ::testing::Test {
   protected:
    void SetUp() override {
        use_engine_processor();
        expand(keys, KEY_128);
        ASSERT_EQ(keys.enc.hw_mode, 0xFF);
        via_model_reset();
    }
    void TearDown() override { use_real_processor(); }

    // One call over `in` with data and iv at the given offsets from a 16-byte
    // boundary; returns the output followed by the final iv.
    Bytes run_at(Mode mode, const Bytes &in, size_t in_offset, size_t out_offset,
                 size_t iv_offset) {
        Buffer src(in.size(), in_offset), dst(in.size(), out_offset), iv(16, iv_offset);
        std::memcpy(src.data(), in.data(), in.size());
        std::memcpy(iv.data(), IV.data(), 16);
        stream_pos(mode, keys) = 0;
        EXPECT_EQ(run_mode(mode, keys, src.data(), dst.data(), static_cast<int32_t>(in.size()),
                           iv.data()),
                  0);
        Bytes result(dst.data(), dst.data() + in.size());
        result.insert(result.end(), iv.data(), iv.data() + 16);
        return result;
    }

    Keys keys;
};

TEST(ControlWordTables, HoldTheirThreeWordsOnA16ByteBoundary) {
    const struct {
        const uint32_t *table;
        uint32_t words[3];
    } tables[] = {
        {enc_gen_table, {0x00A, 0x40C, 0x80E}},    {enc_load_table, {0x08A, 0x48C, 0x88E}},
        {enc_hybrid_table, {0x00A, 0x48C, 0x88E}}, {dec_gen_table, {0x20A, 0x60C, 0xA0E}},
        {dec_load_table, {0x28A, 0x68C, 0xA8E}},   {dec_hybrid_table, {0x20A, 0x68C, 0xA8E}}};
    for (const auto &t : tables) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(t.table) % 16, 0u);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(t.table[4 * k], t.words[k]);
            for (int i = 1; i < 4; ++i) EXPECT_EQ(t.table[4 * k + i], 0u);
        }
    }
}

// A context placed 4 bytes past a 16-byte boundary, keyed for the engine.
template <typename Ctx>
struct MisplacedContext {
    alignas(16) uint8_t raw[sizeof(Ctx) + 16];
    Ctx *ctx = new (raw + 4) Ctx;
};

TEST_F(EnginePath, MisalignedContextFailsWhereEachModeReachesTheEngine) {
    MisplacedContext<aes_enc_ctx> enc;
    MisplacedContext<aes_dec_ctx> dec;
    ASSERT_EQ(aes_encrypt_key128(KEY_128.data(), enc.ctx), 0);
    ASSERT_EQ(aes_decrypt_key128(KEY_128.data(), dec.ctx), 0);
    ASSERT_EQ(enc.ctx->hw_mode, 0xFF);
    const Bytes in = pattern(48, 1);
    const Bytes untouched(48, 0xEE);
    Bytes out = untouched;
    Bytes iv = IV;

    // ECB and CBC: before anything else, even with nothing to do.
    for (int32_t length : {0, 32}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(aes_ecb_encrypt(in.data(), out.data(), length, enc.ctx), 1);
        EXPECT_EQ(aes_ecb_decrypt(in.data(), out.data(), length, dec.ctx), 1);
        EXPECT_EQ(aes_cbc_encrypt(in.data(), out.data(), length, iv.data(), enc.ctx), 1);
        EXPECT_EQ(aes_cbc_decrypt(in.data(), out.data(), length, iv.data(), dec.ctx), 1);
        EXPECT_EQ(out, untouched);
        EXPECT_EQ(iv, IV);
    }
    EXPECT_EQ(via_model_record().operations, 0u);

    // CFB and OFB: a call short of a whole block runs in software; one that
    // reaches whole blocks fails after finishing the unfinished block.
    using StreamFn = int (*)(const uint8_t *, uint8_t *, int32_t, uint8_t *, aes_enc_ctx *);
    Keys aligned;
    expand(aligned, KEY_128);
    for (StreamFn fn :
         {StreamFn{aes_cfb_encrypt}, StreamFn{aes_cfb_decrypt}, StreamFn{aes_ofb_crypt}}) {
        Bytes expected(48);
        Bytes expected_iv = IV;
        aligned.enc.stream_pos = 0;
        ASSERT_EQ(fn(in.data(), expected.data(), 16, expected_iv.data(), &aligned.enc), 0);
        via_model_reset();
        out = untouched;
        iv = IV;
        enc.ctx->stream_pos = 0;
        EXPECT_EQ(fn(in.data(), out.data(), 15, iv.data(), enc.ctx), 0);
        EXPECT_EQ(enc.ctx->stream_pos, 15);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 15),
                  Bytes(expected.begin(), expected.begin() + 15));
        EXPECT_EQ(fn(in.data() + 15, out.data() + 15, 33, iv.data(), enc.ctx), 1);
        EXPECT_EQ(enc.ctx->stream_pos, 15);
        EXPECT_EQ(out[15], expected[15]);
        EXPECT_EQ(Bytes(out.begin() + 16, out.end()), Bytes(32, 0xEE));
        EXPECT_EQ(iv, expected_iv);
    }

    // CTR: at the start of every call.
    for (int32_t length : {0, 5, 40}) {
        SCOPED_TRACE(length);
        out = untouched;
        Bytes counter = IV;
        enc.ctx->stream_pos = 3;
        ctr_step_calls = 0;
        EXPECT_EQ(
            aes_ctr_crypt(in.data(), out.data(), length, counter.data(), ctr_increment, enc.ctx),
            1);
        EXPECT_EQ(enc.ctx->stream_pos, 3);
        EXPECT_EQ(out, untouched);
        EXPECT_EQ(counter, IV);
        EXPECT_EQ(ctr_step_calls, 0);
    }
    EXPECT_EQ(via_model_record().operations, 0u);
}

TEST_F(EnginePath, MisalignedBuffersGiveTheBytesOfAlignedOnes) {
    const Bytes in = pattern(17 * 16 + 9, 2);
    for (Mode mode : ENGINE_MODES) {
        const Bytes message = is_stream(mode) ? in : Bytes(in.begin(), in.begin() + 17 * 16);
        const Bytes aligned = run_at(mode, message, 0, 0, 0);
        for (size_t in_offset = 0; in_offset < 16; ++in_offset) {
            for (size_t out_offset = 0; out_offset < 16; ++out_offset) {
                const size_t iv_offset = (in_offset + out_offset) % 16;
                SCOPED_TRACE(::testing::Message()
                             << mode_name(mode) << " in +" << in_offset << " out +" << out_offset
                             << " iv +" << iv_offset);
                ASSERT_EQ(run_at(mode, message, in_offset, out_offset, iv_offset), aligned);
            }
        }
    }
    EXPECT_EQ(via_model_record().faults, 0u);
}

TEST_F(EnginePath, SeventeenMisalignedBlocksTakeOperationsOfEightEightAndOne) {
    const Bytes in = pattern(17 * 16, 3);
    const Mode handed_off[] = {Mode::ecb_encrypt, Mode::ecb_decrypt, Mode::cbc_encrypt,
                               Mode::cbc_decrypt, Mode::cfb_encrypt, Mode::cfb_decrypt,
                               Mode::ofb};
    const std::vector<uint32_t> one{17}, chunked{8, 8, 1};
    auto counts = [] {
        const ViaModelRecord &r = via_model_record();
        return std::vector<uint32_t>(r.block_counts, r.block_counts + r.operations);
    };
    for (Mode mode : handed_off) {
        SCOPED_TRACE(mode_name(mode));
        const bool cbc = mode == Mode::cbc_encrypt || mode == Mode::cbc_decrypt;
        via_model_reset();
        const Bytes aligned = run_at(mode, in, 0, 0, 0);
        EXPECT_EQ(counts(), one);

        const struct {
            size_t in, out, iv;
            bool chunks;
        } layouts[] = {{1, 0, 0, true}, {0, 7, 0, true}, {9, 9, 9, true}, {0, 0, 4, cbc}};
        for (const auto &l : layouts) {
            SCOPED_TRACE(::testing::Message() << l.in << " " << l.out << " " << l.iv);
            via_model_reset();
            EXPECT_EQ(run_at(mode, in, l.in, l.out, l.iv), aligned);
            EXPECT_EQ(counts(), l.chunks ? chunked : one);
        }
    }
    EXPECT_EQ(via_model_record().faults, 0u);
}

TEST_F(EnginePath, KeyPointerAndControlWordFollowKeySizeAndDirection) {
    const struct {
        Mode mode;
        bool decryption_context;
        uint32_t control[3];
    } cases[] = {
        {Mode::ecb_encrypt, false, {0x00A, 0x48C, 0x88E}},
        {Mode::ecb_decrypt, true, {0x20A, 0x68C, 0xA8E}},
        {Mode::cbc_encrypt, false, {0x00A, 0x48C, 0x88E}},
        {Mode::cbc_decrypt, true, {0x20A, 0x68C, 0xA8E}},
        {Mode::cfb_encrypt, false, {0x00A, 0x48C, 0x88E}},
        {Mode::cfb_decrypt, false, {0x20A, 0x68C, 0xA8E}},
        {Mode::ofb, false, {0x00A, 0x48C, 0x88E}},
        {Mode::ctr, false, {0x00A, 0x48C, 0x88E}},
    };
    const Bytes in = pattern(32, 4);
    for (int size = 0; size < 3; ++size) {
        expand(keys, KEYS[size]);
        for (const auto &c : cases) {
            SCOPED_TRACE(::testing::Message() << mode_name(c.mode) << " key " << size);
            Bytes out(32), iv = IV;
            stream_pos(c.mode, keys) = 0;
            via_model_reset();
            ASSERT_EQ(run_mode(c.mode, keys, in.data(), out.data(), 32, iv.data()), 0);
            const ViaModelRecord &r = via_model_record();
            ASSERT_EQ(r.operations, 1u);
            EXPECT_EQ(r.last_control, c.control[size]);
            // A 128-bit decryption context hands over the cipher key in words 40..43.
            const uint32_t *expected_key = c.decryption_context
                                               ? keys.dec.round_keys + (size == 0 ? 40 : 0)
                                               : keys.enc.round_keys;
            EXPECT_EQ(r.last_key, expected_key);
        }
    }
}

// The model works only from what it is handed: a wrong key pointer or
// direction gives wrong bytes, and an address off a 16-byte boundary is a
// fault that leaves the output alone.
TEST_F(EnginePath, ModelUsesWhatItIsHandedAndReportsMisalignedAddresses) {
    alignas(16) uint8_t plain[32], cipher[32], out[32], iv[32];
    std::memcpy(plain, pattern(32, 5).data(), 32);
    std::memcpy(iv, IV.data(), 16);
    ASSERT_EQ(aes_ecb_encrypt(plain, cipher, 32, &keys.enc), 0);

    alignas(16) const uint32_t decrypt_128[4] = {0x20A, 0, 0, 0};
    alignas(16) const uint32_t encrypt_128[4] = {0x00A, 0, 0, 0};
    via_model_xcrypt(ViaOp::ecb, keys.dec.round_keys + 40, decrypt_128, cipher, out, 2, nullptr);
    EXPECT_EQ(std::memcmp(out, plain, 32), 0);
    via_model_xcrypt(ViaOp::ecb, keys.dec.round_keys, decrypt_128, cipher, out, 2, nullptr);
    EXPECT_NE(std::memcmp(out, plain, 32), 0);
    via_model_xcrypt(ViaOp::ecb, keys.dec.round_keys + 40, encrypt_128, cipher, out, 2, nullptr);
    EXPECT_NE(std::memcmp(out, plain, 32), 0);
    EXPECT_EQ(via_model_record().faults, 0u);

    alignas(16) const uint32_t control_block[8] = {0x00A, 0, 0, 0, 0x00A, 0, 0, 0};
    const struct {
        const uint32_t *key, *control;
        const uint8_t *in;
        uint8_t *out, *iv;
        ViaFault fault;
        const void *address;
    } cases[] = {
        {keys.enc.round_keys + 1, control_block, plain, out, iv, ViaFault::key,
         keys.enc.round_keys + 1},
        {keys.enc.round_keys, control_block + 2, plain, out, iv, ViaFault::control,
         control_block + 2},
        {keys.enc.round_keys, control_block, plain + 8, out, iv, ViaFault::input, plain + 8},
        {keys.enc.round_keys, control_block, plain, out + 1, iv, ViaFault::output, out + 1},
        {keys.enc.round_keys, control_block, plain, out, iv + 15, ViaFault::iv, iv + 15},
    };
    for (const auto &c : cases) {
        via_model_reset();
        std::memset(out, 0xEE, sizeof out);
        via_model_xcrypt(ViaOp::cbc, c.key, c.control, c.in, c.out, 1, c.iv);
        const ViaModelRecord &r = via_model_record();
        EXPECT_EQ(r.operations, 1u);
        EXPECT_EQ(r.faults, 1u);
        EXPECT_EQ(r.last_fault, c.fault);
        EXPECT_EQ(r.last_fault_address, c.address);
        for (uint8_t b : out) EXPECT_EQ(b, 0xEE);
    }
}

}  // namespace
