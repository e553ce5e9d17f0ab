// Block encryption and decryption over the fixed tables. Each is one unrolled
// sequence of 13 inner rounds and a last round, with the round keys addressed
// from the last one, so a 12-round key enters two rounds in and a 10-round key
// four rounds in. The sequence runs over one block, or over two independent
// blocks side by side: one block's rounds form a single chain of dependent
// table loads, and a second chain fills the slots the first leaves idle. Two
// blocks already hold a 64-bit x86 processor's registers; more spill to the
// stack and run slower.
#include "aescrypt.h"

#include <bit>
#include <cstring>

#include "aestab.h"
#include "frame_wipe.h"

using namespace aestab;

namespace {

// The state as four column words, first byte of each column in byte 0.
struct State {
    uint32_t c0, c1, c2, c3;
};

// N blocks processed side by side.
template <int N>
struct Lanes {
    State block[N];
};

// Blocks independent of each other run this many side by side. On 32-bit x86
// two and four run at the same speed (both spill), so one value serves all.
constexpr int kLanes = 2;

constexpr uint32_t from_little_endian(uint32_t v) {
    if constexpr (std::endian::native == std::endian::big)
        return v >> 24 | (v >> 8 & 0xFF00) | (v << 8 & 0xFF0000) | v << 24;
    return v;
}

// A column moves between memory and a register as one 4-byte little-endian
// access, byte-swapped on a big-endian host, so the bytes are those of four
// byte accesses on any host. Byte stores cost more than their count: compilers
// merge them through the stack, and a later 4-byte load of the block (the next
// call on a buffer encrypted in place) cannot be forwarded from them.
inline uint32_t load_column(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return from_little_endian(v);
}

inline void store_column(uint8_t *p, uint32_t v) {
    v = from_little_endian(v);
    std::memcpy(p, &v, 4);
}

inline State load_block(const uint8_t *p) {
    return {load_column(p), load_column(p + 4), load_column(p + 8), load_column(p + 12)};
}

inline void store_block(uint8_t *p, const State &s) {
    store_column(p, s.c0);
    store_column(p + 4, s.c1);
    store_column(p + 8, s.c2);
    store_column(p + 12, s.c3);
}

inline State operator^(const State &a, const State &b) {
    return {a.c0 ^ b.c0, a.c1 ^ b.c1, a.c2 ^ b.c2, a.c3 ^ b.c3};
}

inline State add_key(const State &s, const uint32_t *rk) {
    return {s.c0 ^ rk[0], s.c1 ^ rk[1], s.c2 ^ rk[2], s.c3 ^ rk[3]};
}

// Byte n of a column as a table index. Rotating byte n into the low byte and
// keeping that byte reads byte 1 through a shift and a low-byte move, where
// the plain shift-and-mask form leads compilers to the x86 high-byte register,
// whose extra latency lands on every round's chain of dependent loads.
inline size_t index_of(uint32_t v, int n) {
    return std::rotr(v, 8 * n) & 0xFF;
}

// Row j of a new column comes from column (p + j) mod 4 (ShiftRows) in the
// forward direction, from column (p - j) mod 4 (InvShiftRows) in the inverse.
inline uint32_t column(const Table &t, uint32_t a, uint32_t b, uint32_t c, uint32_t d,
                       uint32_t key) {
    return t[0][index_of(a, 0)] ^ t[1][index_of(b, 1)] ^ t[2][index_of(c, 2)] ^
           t[3][index_of(d, 3)] ^ key;
}

struct Forward {
    static State round(const Table &t, const State &s, const uint32_t *rk) {
        return {column(t, s.c0, s.c1, s.c2, s.c3, rk[0]), column(t, s.c1, s.c2, s.c3, s.c0, rk[1]),
                column(t, s.c2, s.c3, s.c0, s.c1, rk[2]), column(t, s.c3, s.c0, s.c1, s.c2, rk[3])};
    }
};

struct Inverse {
    static State round(const Table &t, const State &s, const uint32_t *rk) {
        return {column(t, s.c0, s.c3, s.c2, s.c1, rk[0]), column(t, s.c1, s.c0, s.c3, s.c2, rk[1]),
                column(t, s.c2, s.c1, s.c0, s.c3, rk[2]), column(t, s.c3, s.c2, s.c1, s.c0, rk[3])};
    }
};

template <typename Direction, int N>
[[gnu::always_inline]] inline Lanes<N> lanes_round(const Table &t, const Lanes<N> &lanes,
                                                   const uint32_t *rk) {
    Lanes<N> next;
#pragma GCC unroll 4
    for (int i = 0; i < N; ++i) next.block[i] = Direction::round(t, lanes.block[i], rk);
    return next;
}

// Runs the inner rounds from the entry point for `rounds`, then the last round.
// `last` points at the round key of the last round (word 4 * rounds).
template <typename Direction, int N>
[[gnu::always_inline]] inline Lanes<N> run_rounds(Lanes<N> s, int rounds, const uint32_t *last,
                                                  const Table &inner, const Table &final_table) {
    switch (rounds) {
        case 14:
            s = lanes_round<Direction>(inner, s, last - 52);
            s = lanes_round<Direction>(inner, s, last - 48);
            [[fallthrough]];
        case 12:
            s = lanes_round<Direction>(inner, s, last - 44);
            s = lanes_round<Direction>(inner, s, last - 40);
            [[fallthrough]];
        default:
            s = lanes_round<Direction>(inner, s, last - 36);
            s = lanes_round<Direction>(inner, s, last - 32);
            s = lanes_round<Direction>(inner, s, last - 28);
            s = lanes_round<Direction>(inner, s, last - 24);
            s = lanes_round<Direction>(inner, s, last - 20);
            s = lanes_round<Direction>(inner, s, last - 16);
            s = lanes_round<Direction>(inner, s, last - 12);
            s = lanes_round<Direction>(inner, s, last - 8);
            s = lanes_round<Direction>(inner, s, last - 4);
    }
    return lanes_round<Direction>(final_table, s, last);
}

// The cipher on N blocks held in registers. The round sequence is forced
// inline into each caller: a call would pass the state through memory.
template <typename Direction, int N, typename Ctx>
[[gnu::always_inline]] inline Lanes<N> cipher(Lanes<N> s, const Ctx *ctx, const Table &inner,
                                              const Table &final_table) {
    const int rounds = ctx->rounds_x16 / 16;
#pragma GCC unroll 4
    for (int i = 0; i < N; ++i) s.block[i] = add_key(s.block[i], ctx->round_keys);
    return run_rounds<Direction>(s, rounds, ctx->round_keys + 4 * rounds, inner, final_table);
}

// Encrypts or decrypts N blocks from in to out, XORed with the N blocks at mask
// when there is one. All of in is read before out is written, and each mask
// block just before the out block at the same place.
template <typename Direction, int N, typename Ctx>
[[gnu::always_inline]] inline void crypt_lanes(const uint8_t *in, const uint8_t *mask, uint8_t *out,
                                               const Ctx *ctx, const Table &inner,
                                               const Table &final_table) {
    Lanes<N> s;
#pragma GCC unroll 4
    for (int i = 0; i < N; ++i) s.block[i] = load_block(in + 16 * i);
    s = cipher<Direction>(s, ctx, inner, final_table);
#pragma GCC unroll 4
    for (int i = 0; i < N; ++i) {
        if (mask != nullptr) s.block[i] = s.block[i] ^ load_block(mask + 16 * i);
        store_block(out + 16 * i, s.block[i]);
    }
}

// Two blocks in flight fill the registers, so the compiler keeps part of their
// state, output blocks included, in the stack frame. This work therefore runs
// in a frame of its own, never inlined, which crypt_blocks_wiped then covers
// with a cleared frame of its own: one wipe per call, not per block. The stack
// probe test checks that the wipe reaches everything the work left behind.
template <typename Direction, typename Ctx>
[[gnu::noinline]] int crypt_blocks(const uint8_t *in, const uint8_t *mask, uint8_t *out,
                                   size_t blocks, const Ctx *ctx, const Table &inner,
                                   const Table &final_table) {
    if (!valid_rounds(ctx->rounds_x16)) return 1;
    const size_t mask_step = mask != nullptr ? 16 * kLanes : 0;
    for (; blocks >= kLanes; blocks -= kLanes) {
        crypt_lanes<Direction, kLanes>(in, mask, out, ctx, inner, final_table);
        in += 16 * kLanes;
        out += 16 * kLanes;
        mask += mask_step;
    }
    if (blocks > 0) crypt_lanes<Direction, 1>(in, mask, out, ctx, inner, final_table);
    return 0;
}

constexpr size_t BLOCKS_FRAME_BYTES = 512;

template <typename Direction, typename Ctx>
int crypt_blocks_wiped(const uint8_t *in, const uint8_t *mask, uint8_t *out, size_t blocks,
                       const Ctx *ctx, const Table &inner, const Table &final_table) {
    const int result = crypt_blocks<Direction>(in, mask, out, blocks, ctx, inner, final_table);
    wipe_callee_frame<BLOCKS_FRAME_BYTES>();
    return result;
}

[[gnu::always_inline]] inline State encrypt_state(const State &s, const aes_enc_ctx *ctx) {
    return cipher<Forward>(Lanes<1>{{s}}, ctx, t_fn, t_fl).block[0];
}

// Each block's cipher input depends on the block before, so blocks cannot
// overlap; the chaining value stays in registers from one block to the next,
// which spares every block a store and a reload of it. Where registers are few
// (32-bit x86) the compiler parks blocks in the frame, plaintext among them, so
// this too runs in a frame of its own that aes_encrypt_chain clears after it.
template <AesChain C>
[[gnu::noinline]] int chain_blocks(const uint8_t *in, uint8_t *out, size_t blocks, uint8_t iv[16],
                                   const aes_enc_ctx *ctx) {
    if (!valid_rounds(ctx->rounds_x16)) return 1;
    State chain = load_block(iv);
    for (; blocks > 0; --blocks, in += 16, out += 16) {
        const State data = load_block(in);
        if constexpr (C == AesChain::cbc_encrypt) {
            chain = encrypt_state(chain ^ data, ctx);
            store_block(out, chain);
        } else if constexpr (C == AesChain::cfb_encrypt) {
            chain = encrypt_state(chain, ctx) ^ data;
            store_block(out, chain);
        } else if constexpr (C == AesChain::cfb_decrypt) {
            store_block(out, encrypt_state(chain, ctx) ^ data);
            chain = data;
        } else {
            chain = encrypt_state(chain, ctx);
            store_block(out, chain ^ data);
        }
    }
    store_block(iv, chain);
    return 0;
}

}  // namespace

extern "C" int aes_encrypt(const uint8_t in[16], uint8_t out[16], const aes_enc_ctx *ctx) {
    if (!valid_rounds(ctx->rounds_x16)) return 1;
    crypt_lanes<Forward, 1>(in, nullptr, out, ctx, t_fn, t_fl);
    return 0;
}

extern "C" int aes_decrypt(const uint8_t in[16], uint8_t out[16], const aes_dec_ctx *ctx) {
    if (!valid_rounds(ctx->rounds_x16)) return 1;
    crypt_lanes<Inverse, 1>(in, nullptr, out, ctx, t_in, t_il);
    return 0;
}

int aes_encrypt_blocks(const uint8_t *in, uint8_t *out, size_t blocks, const aes_enc_ctx *ctx) {
    return crypt_blocks_wiped<Forward>(in, nullptr, out, blocks, ctx, t_fn, t_fl);
}

int aes_decrypt_blocks(const uint8_t *in, uint8_t *out, size_t blocks, const aes_dec_ctx *ctx) {
    return crypt_blocks_wiped<Inverse>(in, nullptr, out, blocks, ctx, t_in, t_il);
}

int aes_encrypt_blocks_xor(const uint8_t *in, const uint8_t *mask, uint8_t *out, size_t blocks,
                           const aes_enc_ctx *ctx) {
    return crypt_blocks_wiped<Forward>(in, mask, out, blocks, ctx, t_fn, t_fl);
}

int aes_decrypt_blocks_xor(const uint8_t *in, const uint8_t *mask, uint8_t *out, size_t blocks,
                           const aes_dec_ctx *ctx) {
    return crypt_blocks_wiped<Inverse>(in, mask, out, blocks, ctx, t_in, t_il);
}

int aes_encrypt_chain(AesChain chain, const uint8_t *in, uint8_t *out, size_t blocks,
                      uint8_t iv[16], const aes_enc_ctx *ctx) {
    int result;
    switch (chain) {
        case AesChain::cbc_encrypt:
            result = chain_blocks<AesChain::cbc_encrypt>(in, out, blocks, iv, ctx);
            break;
        case AesChain::cfb_encrypt:
            result = chain_blocks<AesChain::cfb_encrypt>(in, out, blocks, iv, ctx);
            break;
        case AesChain::cfb_decrypt:
            result = chain_blocks<AesChain::cfb_decrypt>(in, out, blocks, iv, ctx);
            break;
        default:
            result = chain_blocks<AesChain::ofb>(in, out, blocks, iv, ctx);
            break;
    }
    wipe_callee_frame<BLOCKS_FRAME_BYTES>();
    return result;
}
