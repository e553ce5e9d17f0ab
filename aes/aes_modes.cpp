// The modes of operation over the block functions, and the hand-off of whole
// blocks to the processor's AES engine for contexts marked for it.
#include <cstring>

#include "aes.h"
#include "aes_probe.h"
#include "aescrypt.h"
#include "aestab.h"
#include "via_ace.h"
#ifdef CFGCRYPT_TEST_SEAMS
#include "via_ace_model.h"
#endif

namespace {

// Who expands the key: the engine (gen), the library's stored schedule (load),
// or the engine for 128-bit keys and the stored schedule for longer ones
// (hybrid, the one choice the mode functions make).
enum class KeyChoice { gen, load, hybrid };

constexpr uint32_t control_word(KeyChoice choice, ViaKeySize size, bool decrypt) {
    const bool load =
        choice == KeyChoice::load || (choice == KeyChoice::hybrid && size != ViaKeySize::bits128);
    return via_control(size, load, decrypt);
}

constexpr bool ENCRYPT = false;
constexpr bool DECRYPT = true;
constexpr ViaKeySize K128 = ViaKeySize::bits128;
constexpr ViaKeySize K192 = ViaKeySize::bits192;
constexpr ViaKeySize K256 = ViaKeySize::bits256;

static_assert(control_word(KeyChoice::gen, K192, ENCRYPT) == 0x40C);
static_assert(control_word(KeyChoice::gen, K256, DECRYPT) == 0xA0E);
static_assert(control_word(KeyChoice::load, K128, ENCRYPT) == 0x08A);
static_assert(control_word(KeyChoice::load, K128, DECRYPT) == 0x28A);
static_assert(control_word(KeyChoice::hybrid, K128, ENCRYPT) == 0x00A);
static_assert(control_word(KeyChoice::hybrid, K192, ENCRYPT) == 0x48C);
static_assert(control_word(KeyChoice::hybrid, K256, ENCRYPT) == 0x88E);
static_assert(control_word(KeyChoice::hybrid, K128, DECRYPT) == 0x20A);
static_assert(control_word(KeyChoice::hybrid, K192, DECRYPT) == 0x68C);
static_assert(control_word(KeyChoice::hybrid, K256, DECRYPT) == 0xA8E);

// The three control words for 128-, 192- and 256-bit keys, each followed by
// its three zero words.
constexpr via_control_table control_table(KeyChoice choice, bool decrypt) {
    via_control_table table{};
    table.words[0] = control_word(choice, K128, decrypt);
    table.words[4] = control_word(choice, K192, decrypt);
    table.words[8] = control_word(choice, K256, decrypt);
    return table;
}

}  // namespace

alignas(16) const via_control_table enc_gen_table = control_table(KeyChoice::gen, ENCRYPT);
alignas(16) const via_control_table enc_load_table = control_table(KeyChoice::load, ENCRYPT);
alignas(16) const via_control_table enc_hybrid_table = control_table(KeyChoice::hybrid, ENCRYPT);
alignas(16) const via_control_table dec_gen_table = control_table(KeyChoice::gen, DECRYPT);
alignas(16) const via_control_table dec_load_table = control_table(KeyChoice::load, DECRYPT);
alignas(16) const via_control_table dec_hybrid_table = control_table(KeyChoice::hybrid, DECRYPT);

namespace {

constexpr uint8_t ENGINE = AES_HW_MODE_ENGINE;
constexpr uint32_t ENGINE_CHUNK_BLOCKS = 8;
constexpr uint32_t CTR_BATCH_BLOCKS = 8;
constexpr uint32_t CBC_CHUNK_BLOCKS = 8;

bool misaligned16(const void *p) {
    return (reinterpret_cast<uintptr_t>(p) & 15) != 0;
}

// dst = a ^ b on two 64-bit words each. All loads come before the stores, so
// dst may be a or b; the bytes are those of a byte-wise XOR on any host.
inline void xor_block(uint8_t *dst, const uint8_t *a, const uint8_t *b) {
    uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a, 8);
    std::memcpy(&a1, a + 8, 8);
    std::memcpy(&b0, b, 8);
    std::memcpy(&b1, b + 8, 8);
    a0 ^= b0;
    a1 ^= b1;
    std::memcpy(dst, &a0, 8);
    std::memcpy(dst + 8, &a1, 8);
}

// The real instructions run only where the real probe found the engine; in the
// tests' build a stand-in processor, or any other target, gets the engine
// model. The installed library has no model: only the real probe marks a
// context for the engine there, so this is reached on VIA processors alone,
// and a context marked by hand elsewhere stops the program at an illegal
// instruction rather than have the engine's work silently left undone.
uint8_t *engine_op(ViaOp op, const uint32_t *key, const uint32_t *control, const uint8_t *in,
                   uint8_t *out, uint32_t blocks, uint8_t *iv) {
#ifdef CFGCRYPT_TEST_SEAMS
#if defined(__i386__) || defined(__x86_64__)
    if (aes_probe_real_engine()) return via_ace_xcrypt(op, key, control, in, out, blocks, iv);
#endif
    return via_model_xcrypt(op, key, control, in, out, blocks, iv);
#elif defined(__i386__) || defined(__x86_64__)
    return via_ace_xcrypt(op, key, control, in, out, blocks, iv);
#else
    (void)op, (void)key, (void)control, (void)in, (void)out, (void)blocks;
    __builtin_trap();
    return iv;
#endif
}

// The six wrappers, one per engine operation the modes use, named by mode and
// argument count. One ECB instruction serves both directions; the control
// word tells them apart.
void via_ecb_op5(const uint32_t *key, const uint32_t *control, const uint8_t *in, uint8_t *out,
                 uint32_t blocks) {
    const ViaOp op = (control[0] & VIA_DECRYPT) != 0 ? ViaOp::ecb_decrypt : ViaOp::ecb_encrypt;
    engine_op(op, key, control, in, out, blocks, nullptr);
}

// CBC and CFB encryption: the engine reports where the final chaining value
// lies (the last block it wrote); it is copied to iv_dest.
void via_cbc_op7(const uint32_t *key, const uint32_t *control, const uint8_t *in, uint8_t *out,
                 uint32_t blocks, uint8_t *iv, uint8_t *iv_dest) {
    const uint8_t *chain = engine_op(ViaOp::cbc_encrypt, key, control, in, out, blocks, iv);
    std::memmove(iv_dest, chain, 16);
}

void via_cfb_op7(const uint32_t *key, const uint32_t *control, const uint8_t *in, uint8_t *out,
                 uint32_t blocks, uint8_t *iv, uint8_t *iv_dest) {
    const uint8_t *chain = engine_op(ViaOp::cfb_encrypt, key, control, in, out, blocks, iv);
    std::memmove(iv_dest, chain, 16);
}

// CBC and CFB decryption and OFB: the engine leaves the next IV in iv.
void via_cbc_op6(const uint32_t *key, const uint32_t *control, const uint8_t *in, uint8_t *out,
                 uint32_t blocks, uint8_t *iv) {
    engine_op(ViaOp::cbc_decrypt, key, control, in, out, blocks, iv);
}

void via_cfb_op6(const uint32_t *key, const uint32_t *control, const uint8_t *in, uint8_t *out,
                 uint32_t blocks, uint8_t *iv) {
    engine_op(ViaOp::cfb_decrypt, key, control, in, out, blocks, iv);
}

void via_ofb_op6(const uint32_t *key, const uint32_t *control, const uint8_t *in, uint8_t *out,
                 uint32_t blocks, uint8_t *iv) {
    engine_op(ViaOp::ofb, key, control, in, out, blocks, iv);
}

// The wrapper of each operation; CBC and CFB encryption get the IV block as
// their IV destination too.
void issue(ViaOp op, const uint32_t *key, const uint32_t *control, const uint8_t *in, uint8_t *out,
           uint32_t blocks, uint8_t *iv) {
    switch (op) {
        case ViaOp::ecb_encrypt:
        case ViaOp::ecb_decrypt:
            via_ecb_op5(key, control, in, out, blocks);
            break;
        case ViaOp::cbc_encrypt:
            via_cbc_op7(key, control, in, out, blocks, iv, iv);
            break;
        case ViaOp::cbc_decrypt:
            via_cbc_op6(key, control, in, out, blocks, iv);
            break;
        case ViaOp::cfb_encrypt:
            via_cfb_op7(key, control, in, out, blocks, iv, iv);
            break;
        case ViaOp::cfb_decrypt:
            via_cfb_op6(key, control, in, out, blocks, iv);
            break;
        case ViaOp::ofb:
            via_ofb_op6(key, control, in, out, blocks, iv);
            break;
    }
}

// The key the engine is handed. An encryption context gives its schedule from
// word 0: for a 128-bit key words 0..3 are the cipher key, which the engine
// expands. A 128-bit decryption context holds the cipher key in words 40..43;
// longer keys hand over the whole decryption schedule.
const uint32_t *engine_key(const aes_enc_ctx *ctx) {
    return ctx->round_keys;
}

const uint32_t *engine_key(const aes_dec_ctx *ctx) {
    return ctx->rounds_x16 == 160 ? ctx->round_keys + 40 : ctx->round_keys;
}

// Hands `blocks` whole blocks of `op` to the engine, with the hybrid control
// word for the context's key size. The engine sees only 16-byte aligned
// addresses: a misaligned iv is replaced by a local block for the call,
// misaligned data pass through the staging buffer eight blocks at a time.
// A context that holds no valid key fails here as the block functions would.
template <typename Ctx>
int engine_blocks(ViaOp op, const Ctx *ctx, const uint8_t *in, uint8_t *out, uint32_t blocks,
                  uint8_t *iv) {
    if (misaligned16(ctx)) return 1;
    if (blocks == 0) return 0;
    if (!aestab::valid_rounds(ctx->rounds_x16)) return 1;
    const ViaKeySize size = ctx->rounds_x16 == 160   ? ViaKeySize::bits128
                            : ctx->rounds_x16 == 192 ? ViaKeySize::bits192
                                                     : ViaKeySize::bits256;
    alignas(16) const uint32_t control[4] = {
        control_word(KeyChoice::hybrid, size, via_decrypts(op)), 0, 0, 0};
    const uint32_t *key = engine_key(ctx);

    alignas(16) uint8_t local_iv[16];
    uint8_t *engine_iv = iv;
    const bool has_iv = op != ViaOp::ecb_encrypt && op != ViaOp::ecb_decrypt;
    if (has_iv && misaligned16(iv)) {
        std::memcpy(local_iv, iv, 16);
        engine_iv = local_iv;
    }
    // CBC takes a single operation only when the caller's own iv is aligned as
    // well; CFB and OFB take it with the local IV block too. The bytes are the
    // same either way; only the count of engine operations differs.
    const bool cbc = op == ViaOp::cbc_encrypt || op == ViaOp::cbc_decrypt;
    if (!misaligned16(in) && !misaligned16(out) && !(cbc && misaligned16(iv))) {
        issue(op, key, control, in, out, blocks, engine_iv);
    } else {
        alignas(16) uint8_t staging[16 * ENGINE_CHUNK_BLOCKS];
        while (blocks > 0) {
            const uint32_t m = blocks < ENGINE_CHUNK_BLOCKS ? blocks : ENGINE_CHUNK_BLOCKS;
            const uint8_t *source = in;
            uint8_t *target = out;
            if (misaligned16(in)) {
                std::memcpy(staging, in, 16 * m);
                source = staging;
            }
            if (misaligned16(out)) target = staging;
            issue(op, key, control, source, target, m, engine_iv);
            if (target == staging) std::memcpy(out, staging, 16 * m);
            in += 16 * m;
            out += 16 * m;
            blocks -= m;
        }
        explicit_bzero(staging, sizeof staging);
    }
    if (engine_iv == local_iv) {
        std::memcpy(iv, local_iv, 16);
        explicit_bzero(local_iv, sizeof local_iv);
    }
    return 0;
}

bool whole_blocks(int32_t length) {
    return length >= 0 && length % 16 == 0;
}

// One byte at position p of the current keystream block in iv.
template <ViaOp Op>
inline uint8_t byte_step(uint8_t *iv, uint32_t p, uint8_t in) {
    if constexpr (Op == ViaOp::cfb_encrypt) {
        iv[p] ^= in;
        return iv[p];
    } else if constexpr (Op == ViaOp::cfb_decrypt) {
        const uint8_t out = iv[p] ^ in;
        iv[p] = in;
        return out;
    } else {
        return iv[p] ^ in;
    }
}

constexpr AesChain stream_chain(ViaOp op) {
    return op == ViaOp::cfb_encrypt   ? AesChain::cfb_encrypt
           : op == ViaOp::cfb_decrypt ? AesChain::cfb_decrypt
                                      : AesChain::ofb;
}

// CFB and OFB: finish the unfinished block, hand the whole blocks to the engine
// when the context says so, then go on in software. The block cipher runs when
// the first byte of a block is needed, never ahead of it. A stored position
// of 16 or more starts a new block.
template <ViaOp Op>
int stream_crypt(const uint8_t *in, uint8_t *out, int32_t length, uint8_t *iv, aes_enc_ctx *ctx) {
    if (length < 0) return 1;
    const uint32_t total = static_cast<uint32_t>(length);
    uint32_t p = ctx->stream_pos;
    uint32_t n = 0;
    if (p >= 16) p = 0;
    if (p != 0) {
        while (p < 16 && n < total) {
            out[n] = byte_step<Op>(iv, p, in[n]);
            ++p;
            ++n;
        }
        if (p == 16) p = 0;
    }
    if (ctx->hw_mode == ENGINE && total - n >= 16) {
        const uint32_t blocks = (total - n) / 16;
        if (engine_blocks(Op, ctx, in + n, out + n, blocks, iv) != 0) return 1;
        n += 16 * blocks;
    }
    if (total - n >= 16) {
        const uint32_t blocks = (total - n) / 16;
        if (aes_encrypt_chain(stream_chain(Op), in + n, out + n, blocks, iv, ctx) != 0) return 1;
        n += 16 * blocks;
    }
    if (n < total) {
        if (aes_encrypt(iv, iv, ctx) != 0) return 1;
        while (n < total) {
            out[n] = byte_step<Op>(iv, p, in[n]);
            ++p;
            ++n;
        }
    }
    ctx->stream_pos = static_cast<uint8_t>(p);
    return 0;
}

}  // namespace

extern "C" int aes_ecb_encrypt(const uint8_t *in, uint8_t *out, int32_t length,
                               const aes_enc_ctx *ctx) {
    if (!whole_blocks(length)) return 1;
    const uint32_t blocks = static_cast<uint32_t>(length) / 16;
    if (ctx->hw_mode == ENGINE)
        return engine_blocks(ViaOp::ecb_encrypt, ctx, in, out, blocks, nullptr);
    return aes_encrypt_blocks(in, out, blocks, ctx);
}

extern "C" int aes_ecb_decrypt(const uint8_t *in, uint8_t *out, int32_t length,
                               const aes_dec_ctx *ctx) {
    if (!whole_blocks(length)) return 1;
    const uint32_t blocks = static_cast<uint32_t>(length) / 16;
    if (ctx->hw_mode == ENGINE)
        return engine_blocks(ViaOp::ecb_decrypt, ctx, in, out, blocks, nullptr);
    return aes_decrypt_blocks(in, out, blocks, ctx);
}

extern "C" int aes_cbc_encrypt(const uint8_t *in, uint8_t *out, int32_t length, uint8_t iv[16],
                               const aes_enc_ctx *ctx) {
    if (!whole_blocks(length)) return 1;
    const uint32_t blocks = static_cast<uint32_t>(length) / 16;
    if (ctx->hw_mode == ENGINE) return engine_blocks(ViaOp::cbc_encrypt, ctx, in, out, blocks, iv);
    return aes_encrypt_chain(AesChain::cbc_encrypt, in, out, blocks, iv, ctx);
}

extern "C" int aes_cbc_decrypt(const uint8_t *in, uint8_t *out, int32_t length, uint8_t iv[16],
                               const aes_dec_ctx *ctx) {
    if (!whole_blocks(length)) return 1;
    const uint32_t blocks = static_cast<uint32_t>(length) / 16;
    if (ctx->hw_mode == ENGINE) return engine_blocks(ViaOp::cbc_decrypt, ctx, in, out, blocks, iv);
    // Blocks are decrypted a chunk at a time from a copy of the chunk's
    // ciphertext, so that out may be in. The copy follows the ciphertext block
    // before the chunk (the iv for the first), so each block's decryption is
    // XORed with the 16 bytes in front of its own ciphertext.
    uint8_t cipher[16 + 16 * CBC_CHUNK_BLOCKS];
    std::memcpy(cipher, iv, 16);
    for (uint32_t done = 0; done < blocks;) {
        const uint32_t m = blocks - done < CBC_CHUNK_BLOCKS ? blocks - done : CBC_CHUNK_BLOCKS;
        std::memcpy(cipher + 16, in + 16 * done, 16 * m);
        if (aes_decrypt_blocks_xor(cipher + 16, cipher, out + 16 * done, m, ctx) != 0) return 1;
        std::memcpy(cipher, cipher + 16 * m, 16);
        done += m;
    }
    std::memcpy(iv, cipher, 16);
    return 0;
}

extern "C" int aes_cfb_encrypt(const uint8_t *in, uint8_t *out, int32_t length, uint8_t iv[16],
                               aes_enc_ctx *ctx) {
    return stream_crypt<ViaOp::cfb_encrypt>(in, out, length, iv, ctx);
}

extern "C" int aes_cfb_decrypt(const uint8_t *in, uint8_t *out, int32_t length, uint8_t iv[16],
                               aes_enc_ctx *ctx) {
    return stream_crypt<ViaOp::cfb_decrypt>(in, out, length, iv, ctx);
}

extern "C" int aes_ofb_crypt(const uint8_t *in, uint8_t *out, int32_t length, uint8_t iv[16],
                             aes_enc_ctx *ctx) {
    return stream_crypt<ViaOp::ofb>(in, out, length, iv, ctx);
}

// Keystream comes in batches of up to eight counter blocks, encrypted by one
// ECB call or one engine operation. The counter of a block the call leaves
// unfinished is not stepped; the next call encrypts it again to go on.
extern "C" int aes_ctr_crypt(const uint8_t *in, uint8_t *out, int32_t length, uint8_t counter[16],
                             aes_counter_step counter_step, aes_enc_ctx *ctx) {
    if (length < 0) return 1;
    const bool engine = ctx->hw_mode == ENGINE;
    if (engine && misaligned16(ctx)) return 1;
    uint32_t remaining = static_cast<uint32_t>(length);
    uint32_t p = ctx->stream_pos;
    alignas(16) uint8_t batch[16 * CTR_BATCH_BLOCKS];

    if (p != 0) {
        std::memcpy(batch, counter, 16);
        if (aes_ecb_encrypt(batch, batch, 16, ctx) != 0) return 1;
        while (p < 16 && remaining > 0) {
            *out++ = *in++ ^ batch[p++];
            --remaining;
        }
        if (remaining > 0) {
            counter_step(counter);
            p = 0;
        }
    }
    while (remaining > 0) {
        const uint32_t m = remaining < sizeof batch ? remaining : sizeof batch;
        remaining -= m;
        const uint32_t whole = m / 16;
        const uint32_t tail = m % 16;
        for (uint32_t b = 0; b < whole; ++b) {
            std::memcpy(batch + 16 * b, counter, 16);
            counter_step(counter);
        }
        if (tail != 0) std::memcpy(batch + 16 * whole, counter, 16);
        const uint32_t k = whole + (tail != 0 ? 1 : 0);
        if (engine) {
            if (engine_blocks(ViaOp::ecb_encrypt, ctx, batch, batch, k, nullptr) != 0) return 1;
            for (uint32_t b = 0; b < whole; ++b)
                xor_block(out + 16 * b, in + 16 * b, batch + 16 * b);
        } else {
            // Whole blocks take their keystream straight into the XOR with the
            // input; only an unfinished block's keystream is kept in the batch.
            if (aes_encrypt_blocks_xor(batch, in, out, whole, ctx) != 0) return 1;
            if (tail != 0) aes_encrypt_blocks(batch + 16 * whole, batch + 16 * whole, 1, ctx);
        }
        for (uint32_t j = 0; j < tail; ++j)
            out[16 * whole + j] = in[16 * whole + j] ^ batch[16 * whole + j];
        p = tail;
        in += m;
        out += m;
    }
    // The failures above come before any keystream: the round count is checked
    // before the first block is encrypted.
    explicit_bzero(batch, sizeof batch);
    ctx->stream_pos = static_cast<uint8_t>(p);
    return 0;
}

extern "C" int aes_mode_reset(aes_enc_ctx *ctx) {
    ctx->stream_pos = 0;
    return 0;
}

// Counts, over `alignment` consecutive addresses of a local array, those that
// round down and up to the same address and those that round to neighbours
// `alignment` apart; only a power of two gives one and alignment - 1.
extern "C" int aes_test_alignment_detection(uint32_t alignment) {
    if (alignment < 4 || alignment > 16) return 1;
    uint8_t probe[16];
    const uintptr_t start = reinterpret_cast<uintptr_t>(probe);
    const uintptr_t mask = alignment - 1;
    uint32_t aligned = 0;
    uint32_t rounded = 0;
    for (uint32_t i = 0; i < alignment; ++i) {
        const uintptr_t a = start + i;
        const uintptr_t down = a & ~mask;
        const uintptr_t up = a + ((uintptr_t{0} - a) & mask);
        if (up == down) {
            ++aligned;
        } else if (down + alignment == up) {
            ++rounded;
        } else {
            return 1;
        }
    }
    return aligned == 1 && rounded == alignment - 1 ? 0 : 1;
}
