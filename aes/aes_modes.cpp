// The modes of operation over the block functions, and the hand-off of whole
// blocks to the processor's AES engine for contexts marked for it.
#include <cstring>

#include "aes.h"
#include "aes_probe.h"
#include "aescrypt.h"
#include "via_ace.h"
#ifdef CFGCRYPT_TEST_SEAMS
#include "via_ace_model.h"
#endif

// Control words of the three choices of who expands the key, by key size
// 128, 192, 256.
alignas(16) const uint32_t enc_gen_table[12] = {0x00A, 0, 0, 0, 0x40C, 0, 0, 0, 0x80E, 0, 0, 0};
alignas(16) const uint32_t enc_load_table[12] = {0x08A, 0, 0, 0, 0x48C, 0, 0, 0, 0x88E, 0, 0, 0};
alignas(16) const uint32_t enc_hybrid_table[12] = {0x00A, 0, 0, 0, 0x48C, 0, 0, 0, 0x88E, 0, 0, 0};
alignas(16) const uint32_t dec_gen_table[12] = {0x20A, 0, 0, 0, 0x60C, 0, 0, 0, 0xA0E, 0, 0, 0};
alignas(16) const uint32_t dec_load_table[12] = {0x28A, 0, 0, 0, 0x68C, 0, 0, 0, 0xA8E, 0, 0, 0};
alignas(16) const uint32_t dec_hybrid_table[12] = {0x20A, 0, 0, 0, 0x68C, 0, 0, 0, 0xA8E, 0, 0, 0};

namespace {

constexpr uint8_t ENGINE = 0xFF;
constexpr uint32_t ENGINE_CHUNK_BLOCKS = 8;
constexpr uint32_t CTR_BATCH_BLOCKS = 8;
constexpr uint32_t CBC_CHUNK_BLOCKS = 8;

bool misaligned16(const void *p) {
    return (reinterpret_cast<uintptr_t>(p) & 15) != 0;
}

bool valid_rounds(uint8_t rounds_x16) {
    return rounds_x16 == 160 || rounds_x16 == 192 || rounds_x16 == 224;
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
    if (!aes_probe_uses_stand_in() && (aes_probe_flags() & 0xC0) == 0xC0)
        return via_ace_xcrypt(op, key, control, in, out, blocks, iv);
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

void via_ecb_op5(const uint32_t *key, const uint32_t *control, const uint8_t *in, uint8_t *out,
                 uint32_t blocks) {
    engine_op(ViaOp::ecb, key, control, in, out, blocks, nullptr);
}

// The engine reports where the final chaining value lies (the last block it
// wrote); it is copied to iv_dest.
void via_cbc_op7(const uint32_t *key, const uint32_t *control, const uint8_t *in, uint8_t *out,
                 uint32_t blocks, uint8_t *iv, uint8_t *iv_dest) {
    const uint8_t *chain = engine_op(ViaOp::cbc, key, control, in, out, blocks, iv);
    std::memmove(iv_dest, chain, 16);
}

void via_cbc_op6(const uint32_t *key, const uint32_t *control, const uint8_t *in, uint8_t *out,
                 uint32_t blocks, uint8_t *iv) {
    engine_op(ViaOp::cbc, key, control, in, out, blocks, iv);
}

void via_cfb_op7(const uint32_t *key, const uint32_t *control, const uint8_t *in, uint8_t *out,
                 uint32_t blocks, uint8_t *iv, uint8_t *iv_dest) {
    const uint8_t *chain = engine_op(ViaOp::cfb, key, control, in, out, blocks, iv);
    std::memmove(iv_dest, chain, 16);
}

void via_cfb_op6(const uint32_t *key, const uint32_t *control, const uint8_t *in, uint8_t *out,
                 uint32_t blocks, uint8_t *iv) {
    engine_op(ViaOp::cfb, key, control, in, out, blocks, iv);
}

void via_ofb_op6(const uint32_t *key, const uint32_t *control, const uint8_t *in, uint8_t *out,
                 uint32_t blocks, uint8_t *iv) {
    engine_op(ViaOp::ofb, key, control, in, out, blocks, iv);
}

// The engine expands 128-bit keys itself and loads the stored schedule of
// longer keys.
uint32_t control_value(uint8_t rounds_x16, bool decrypt) {
    const uint32_t value = rounds_x16 == 160 ? 0x00A : rounds_x16 == 192 ? 0x48C : 0x88E;
    return decrypt ? value | 0x200 : value;
}

enum class Wrapper { ecb, cbc_encrypt, cbc_decrypt, cfb_encrypt, cfb_decrypt, ofb };

void issue(Wrapper wrapper, const uint32_t *key, const uint32_t *control, const uint8_t *in,
           uint8_t *out, uint32_t blocks, uint8_t *iv) {
    switch (wrapper) {
        case Wrapper::ecb:
            via_ecb_op5(key, control, in, out, blocks);
            break;
        case Wrapper::cbc_encrypt:
            via_cbc_op7(key, control, in, out, blocks, iv, iv);
            break;
        case Wrapper::cbc_decrypt:
            via_cbc_op6(key, control, in, out, blocks, iv);
            break;
        case Wrapper::cfb_encrypt:
            via_cfb_op7(key, control, in, out, blocks, iv, iv);
            break;
        case Wrapper::cfb_decrypt:
            via_cfb_op6(key, control, in, out, blocks, iv);
            break;
        case Wrapper::ofb:
            via_ofb_op6(key, control, in, out, blocks, iv);
            break;
    }
}

// Hands `blocks` whole blocks to the engine. The engine sees only 16-byte
// aligned addresses: a misaligned iv is replaced by a local block for the call,
// misaligned data pass through the staging buffer eight blocks at a time.
// A context that holds no valid key fails here as the block functions would.
int engine_blocks(Wrapper wrapper, bool decrypt, const void *ctx, const uint32_t *key,
                  uint8_t rounds_x16, const uint8_t *in, uint8_t *out, uint32_t blocks,
                  uint8_t *iv) {
    alignas(16) const uint32_t control[4] = {control_value(rounds_x16, decrypt), 0, 0, 0};
    if (misaligned16(ctx)) return 1;
    if (blocks == 0) return 0;
    if (!valid_rounds(rounds_x16)) return 1;

    alignas(16) uint8_t local_iv[16];
    uint8_t *engine_iv = iv;
    const bool has_iv = wrapper != Wrapper::ecb;
    if (has_iv && misaligned16(iv)) {
        std::memcpy(local_iv, iv, 16);
        engine_iv = local_iv;
    }
    const bool cbc = wrapper == Wrapper::cbc_encrypt || wrapper == Wrapper::cbc_decrypt;
    if (!misaligned16(in) && !misaligned16(out) && !(cbc && misaligned16(iv))) {
        issue(wrapper, key, control, in, out, blocks, engine_iv);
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
            issue(wrapper, key, control, source, target, m, engine_iv);
            if (target == staging) std::memcpy(out, staging, 16 * m);
            in += 16 * m;
            out += 16 * m;
            blocks -= m;
        }
    }
    if (engine_iv == local_iv) std::memcpy(iv, local_iv, 16);
    return 0;
}

// A 128-bit decryption context holds the cipher key itself in words 40..43,
// which the engine expands; longer keys hand over the whole schedule.
const uint32_t *decryption_key(const aes_dec_ctx *ctx) {
    return ctx->rounds_x16 == 160 ? ctx->round_keys + 40 : ctx->round_keys;
}

bool whole_blocks(int32_t length) {
    return length >= 0 && length % 16 == 0;
}

enum class Stream { cfb_encrypt, cfb_decrypt, ofb };

// One byte at position p of the current keystream block in iv.
template <Stream S>
inline uint8_t byte_step(uint8_t *iv, uint32_t p, uint8_t in) {
    if constexpr (S == Stream::cfb_encrypt) {
        iv[p] ^= in;
        return iv[p];
    } else if constexpr (S == Stream::cfb_decrypt) {
        const uint8_t out = iv[p] ^ in;
        iv[p] = in;
        return out;
    } else {
        return iv[p] ^ in;
    }
}

// A whole block against the keystream block in iv, the same as 16 byte steps.
template <Stream S>
inline void block_step(uint8_t *iv, const uint8_t *in, uint8_t *out) {
    if constexpr (S == Stream::cfb_encrypt) {
        xor_block(iv, iv, in);
        std::memcpy(out, iv, 16);
    } else if constexpr (S == Stream::cfb_decrypt) {
        uint8_t cipher[16];
        std::memcpy(cipher, in, 16);
        xor_block(out, iv, cipher);
        std::memcpy(iv, cipher, 16);
    } else {
        xor_block(out, in, iv);
    }
}

constexpr Wrapper stream_wrapper(Stream s) {
    return s == Stream::cfb_encrypt   ? Wrapper::cfb_encrypt
           : s == Stream::cfb_decrypt ? Wrapper::cfb_decrypt
                                      : Wrapper::ofb;
}

// CFB and OFB: finish the unfinished block, hand the whole blocks to the engine
// when the context says so, then go on in software. The block cipher runs when
// the first byte of a block is needed, never ahead of it. A stored position
// of 16 or more starts a new block.
template <Stream S>
int stream_crypt(const uint8_t *in, uint8_t *out, int32_t length, uint8_t *iv, aes_enc_ctx *ctx) {
    if (length < 0) return 1;
    const uint32_t total = static_cast<uint32_t>(length);
    uint32_t p = ctx->stream_pos;
    uint32_t n = 0;
    if (p >= 16) p = 0;
    if (p != 0) {
        while (p < 16 && n < total) {
            out[n] = byte_step<S>(iv, p, in[n]);
            ++p;
            ++n;
        }
        if (p == 16) p = 0;
    }
    if (ctx->hw_mode == ENGINE && total - n >= 16) {
        const uint32_t blocks = (total - n) / 16;
        if (engine_blocks(stream_wrapper(S), S == Stream::cfb_decrypt, ctx, ctx->round_keys,
                          ctx->rounds_x16, in + n, out + n, blocks, iv) != 0)
            return 1;
        n += 16 * blocks;
    }
    while (total - n >= 16) {
        if (aes_encrypt(iv, iv, ctx) != 0) return 1;
        block_step<S>(iv, in + n, out + n);
        n += 16;
    }
    if (n < total) {
        if (aes_encrypt(iv, iv, ctx) != 0) return 1;
        while (n < total) {
            out[n] = byte_step<S>(iv, p, in[n]);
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
        return engine_blocks(Wrapper::ecb, false, ctx, ctx->round_keys, ctx->rounds_x16, in, out,
                             blocks, nullptr);
    return aes_encrypt_blocks(in, out, blocks, ctx);
}

extern "C" int aes_ecb_decrypt(const uint8_t *in, uint8_t *out, int32_t length,
                               const aes_dec_ctx *ctx) {
    if (!whole_blocks(length)) return 1;
    const uint32_t blocks = static_cast<uint32_t>(length) / 16;
    if (ctx->hw_mode == ENGINE)
        return engine_blocks(Wrapper::ecb, true, ctx, decryption_key(ctx), ctx->rounds_x16, in, out,
                             blocks, nullptr);
    return aes_decrypt_blocks(in, out, blocks, ctx);
}

extern "C" int aes_cbc_encrypt(const uint8_t *in, uint8_t *out, int32_t length, uint8_t iv[16],
                               const aes_enc_ctx *ctx) {
    if (!whole_blocks(length)) return 1;
    const uint32_t blocks = static_cast<uint32_t>(length) / 16;
    if (ctx->hw_mode == ENGINE)
        return engine_blocks(Wrapper::cbc_encrypt, false, ctx, ctx->round_keys, ctx->rounds_x16, in,
                             out, blocks, iv);
    for (uint32_t b = 0; b < blocks; ++b) {
        xor_block(iv, iv, in + 16 * b);
        if (aes_encrypt(iv, iv, ctx) != 0) return 1;
        std::memcpy(out + 16 * b, iv, 16);
    }
    return 0;
}

extern "C" int aes_cbc_decrypt(const uint8_t *in, uint8_t *out, int32_t length, uint8_t iv[16],
                               const aes_dec_ctx *ctx) {
    if (!whole_blocks(length)) return 1;
    const uint32_t blocks = static_cast<uint32_t>(length) / 16;
    if (ctx->hw_mode == ENGINE)
        return engine_blocks(Wrapper::cbc_decrypt, true, ctx, decryption_key(ctx), ctx->rounds_x16,
                             in, out, blocks, iv);
    // Blocks are decrypted a chunk at a time; the chunk's ciphertext is kept so
    // that out may be in.
    uint8_t cipher[16 * CBC_CHUNK_BLOCKS];
    for (uint32_t done = 0; done < blocks;) {
        const uint32_t m = blocks - done < CBC_CHUNK_BLOCKS ? blocks - done : CBC_CHUNK_BLOCKS;
        std::memcpy(cipher, in + 16 * done, 16 * m);
        uint8_t *plain = out + 16 * done;
        if (aes_decrypt_blocks(cipher, plain, m, ctx) != 0) return 1;
        xor_block(plain, plain, iv);
        for (uint32_t b = 1; b < m; ++b)
            xor_block(plain + 16 * b, plain + 16 * b, cipher + 16 * (b - 1));
        std::memcpy(iv, cipher + 16 * (m - 1), 16);
        done += m;
    }
    return 0;
}

extern "C" int aes_cfb_encrypt(const uint8_t *in, uint8_t *out, int32_t length, uint8_t iv[16],
                               aes_enc_ctx *ctx) {
    return stream_crypt<Stream::cfb_encrypt>(in, out, length, iv, ctx);
}

extern "C" int aes_cfb_decrypt(const uint8_t *in, uint8_t *out, int32_t length, uint8_t iv[16],
                               aes_enc_ctx *ctx) {
    return stream_crypt<Stream::cfb_decrypt>(in, out, length, iv, ctx);
}

extern "C" int aes_ofb_crypt(const uint8_t *in, uint8_t *out, int32_t length, uint8_t iv[16],
                             aes_enc_ctx *ctx) {
    return stream_crypt<Stream::ofb>(in, out, length, iv, ctx);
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
            if (!valid_rounds(ctx->rounds_x16)) return 1;
            alignas(16)
                const uint32_t control[4] = {control_value(ctx->rounds_x16, false), 0, 0, 0};
            via_ecb_op5(ctx->round_keys, control, batch, batch, k);
        } else if (aes_ecb_encrypt(batch, batch, static_cast<int32_t>(16 * k), ctx) != 0) {
            return 1;
        }
        for (uint32_t b = 0; b < whole; ++b) xor_block(out + 16 * b, in + 16 * b, batch + 16 * b);
        for (uint32_t j = 0; j < tail; ++j)
            out[16 * whole + j] = in[16 * whole + j] ^ batch[16 * whole + j];
        p = tail;
        in += m;
        out += m;
    }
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
