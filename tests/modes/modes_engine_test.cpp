// The hand-off to the processor's AES engine, seen through the engine model:
// alignment rules, staging, key pointers and control words, and the model's
// own strictness.
#include <cstring>
#include <new>

#include "modes_support.h"
#include "via_ace.h"
#include "via_ace_model.h"

namespace {

const Bytes (&KEYS)[3] = sp800_38a().keys;
const Bytes &KEY_128 = KEYS[0];
const Bytes &IV = sp800_38a().iv;

// The first word of a control word, put together from its documented fields:
// 10, 12 or 14 rounds and key size 0, 1 or 2 for 128-, 192- and 256-bit keys.
uint32_t control_from_fields(int key_size, bool load_schedule, bool decrypt) {
    const uint32_t size = static_cast<uint32_t>(key_size);
    return ((10 + 2 * size) & VIA_ROUNDS_MASK) | (size << VIA_KEY_SIZE_SHIFT & VIA_KEY_SIZE_MASK) |
           (load_schedule ? VIA_LOAD_SCHEDULE : 0) | (decrypt ? VIA_DECRYPT : 0);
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

// gen: the engine expands every key; load: it loads every schedule; hybrid:
// it expands 128-bit keys and loads the longer schedules.
TEST(ControlWordTables, HoldTheirThreeWordsOnA16ByteBoundary) {
    enum Choice { gen, load, hybrid };
    const struct {
        const via_control_table *table;
        Choice choice;
        bool decrypt;
    } tables[] = {{&enc_gen_table, gen, false},       {&enc_load_table, load, false},
                  {&enc_hybrid_table, hybrid, false}, {&dec_gen_table, gen, true},
                  {&dec_load_table, load, true},      {&dec_hybrid_table, hybrid, true}};
    for (const auto &t : tables) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(t.table) % 16, 0u);
        for (int k = 0; k < 3; ++k) {
            const bool load_schedule = t.choice == load || (t.choice == hybrid && k > 0);
            EXPECT_EQ(t.table->words[4 * k], control_from_fields(k, load_schedule, t.decrypt));
            for (int i = 1; i < 4; ++i) EXPECT_EQ(t.table->words[4 * k + i], 0u);
        }
    }
    // One check value a reader can hold against the processor's manual.
    EXPECT_EQ(dec_hybrid_table.words[4], 0x68Cu);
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
    for (const ModeInfo &info : MODES) {
        const Mode mode = info.mode;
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
    const std::vector<uint32_t> one{17}, chunked{8, 8, 1};
    auto counts = [] {
        const ViaModelRecord &r = via_model_record();
        return std::vector<uint32_t>(r.block_counts, r.block_counts + r.operations);
    };
    for (const ModeInfo &info : MODES) {
        const Mode mode = info.mode;
        if (mode == Mode::ctr) continue;  // its batches are aligned
        SCOPED_TRACE(info.name);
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

// CFB and OFB hand every whole block to the engine, a single one included;
// only the bytes of an unfinished block stay in software.
TEST_F(EnginePath, CfbAndOfbHandEvenASingleWholeBlockToTheEngine) {
    const Bytes in = pattern(48, 6);
    const struct {
        uint8_t start;
        int32_t length;
        uint32_t engine_blocks;
    } cases[] = {{0, 16, 1}, {0, 31, 1}, {5, 27, 1}, {0, 32, 2}, {0, 15, 0}, {5, 26, 0}};
    for (Mode mode : {Mode::cfb_encrypt, Mode::cfb_decrypt, Mode::ofb}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(::testing::Message()
                         << mode_name(mode) << " from " << int{c.start} << " length " << c.length);
            Bytes out(48), iv = IV;
            keys.enc.stream_pos = c.start;
            via_model_reset();
            ASSERT_EQ(run_mode(mode, keys, in.data(), out.data(), c.length, iv.data()), 0);
            const ViaModelRecord &r = via_model_record();
            if (c.engine_blocks == 0) {
                EXPECT_EQ(r.operations, 0u);
            } else {
                ASSERT_EQ(r.operations, 1u);
                EXPECT_EQ(r.block_counts[0], c.engine_blocks);
            }
        }
    }
}

TEST_F(EnginePath, KeyPointerAndControlWordFollowKeySizeAndDirection) {
    const Bytes in = pattern(32, 4);
    for (int size = 0; size < 3; ++size) {
        expand(keys, KEYS[size]);
        for (const ModeInfo &info : MODES) {
            SCOPED_TRACE(::testing::Message() << info.name << " key " << size);
            Bytes out(32), iv = IV;
            stream_pos(info.mode, keys) = 0;
            via_model_reset();
            ASSERT_EQ(run_mode(info.mode, keys, in.data(), out.data(), 32, iv.data()), 0);
            const ViaModelRecord &r = via_model_record();
            ASSERT_EQ(r.operations, 1u);
            // The engine expands 128-bit keys itself and loads longer schedules;
            // CFB decryption runs on an encryption context, decrypting.
            const bool decrypt = !info.encrypts;
            EXPECT_EQ(r.last_control, control_from_fields(size, size > 0, decrypt));
            // A 128-bit decryption context hands over the cipher key in words 40..43.
            const uint32_t *expected_key = info.decryption_context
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

    alignas(16) const uint32_t decrypt_128[4] = {control_from_fields(0, false, true), 0, 0, 0};
    alignas(16) const uint32_t encrypt_128[4] = {control_from_fields(0, false, false), 0, 0, 0};
    const uint32_t *cipher_key = keys.dec.round_keys + 40;
    via_model_xcrypt(ViaOp::ecb_decrypt, cipher_key, decrypt_128, cipher, out, 2, nullptr);
    EXPECT_EQ(std::memcmp(out, plain, 32), 0);
    via_model_xcrypt(ViaOp::ecb_decrypt, keys.dec.round_keys, decrypt_128, cipher, out, 2, nullptr);
    EXPECT_NE(std::memcmp(out, plain, 32), 0);
    // The direction is the control word's: the operation's name does not count.
    via_model_xcrypt(ViaOp::ecb_decrypt, cipher_key, encrypt_128, cipher, out, 2, nullptr);
    EXPECT_NE(std::memcmp(out, plain, 32), 0);
    EXPECT_EQ(via_model_record().faults, 0u);

    const uint32_t encrypt = control_from_fields(0, false, false);
    alignas(16) const uint32_t control_block[8] = {encrypt, 0, 0, 0, encrypt, 0, 0, 0};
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
        via_model_xcrypt(ViaOp::cbc_encrypt, c.key, c.control, c.in, c.out, 1, c.iv);
        const ViaModelRecord &r = via_model_record();
        EXPECT_EQ(r.operations, 1u);
        EXPECT_EQ(r.faults, 1u);
        EXPECT_EQ(r.last_fault, c.fault);
        EXPECT_EQ(r.last_fault_address, c.address);
        for (uint8_t b : out) EXPECT_EQ(b, 0xEE);
    }
}

}  // namespace
