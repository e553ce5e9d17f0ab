// Block encryption and decryption over the fixed tables. Each is one unrolled
// sequence of 13 inner rounds and a last round, with the round keys addressed
// from the last one, so a 12-round key enters two rounds in and a 10-round key
// four rounds in. The sequence runs over one block, or over four independent
// blocks side by side: one block's rounds form a single chain of dependent
// table loads, and four chains keep the processor busy where one cannot.
#include "aescrypt.h"

#include <string.h>

#include "aestab.h"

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

inline State load_state(const uint8_t *in, const uint32_t *rk) {
    return {load_word(in) ^ rk[0], load_word(in + 4) ^ rk[1], load_word(in + 8) ^ rk[2],
            load_word(in + 12) ^ rk[3]};
}

inline void store_state(uint8_t *out, const State &s) {
    store_word(out, s.c0);
    store_word(out + 4, s.c1);
    store_word(out + 8, s.c2);
    store_word(out + 12, s.c3);
}

// Row j of a new column comes from column (p + j) mod 4 (ShiftRows) in the
// forward direction, from column (p - j) mod 4 (InvShiftRows) in the inverse.
inline uint32_t column(const Table &t, uint32_t a, uint32_t b, uint32_t c, uint32_t d,
                       uint32_t key) {
    return t[0][byte_of(a, 0)] ^ t[1][byte_of(b, 1)] ^ t[2][byte_of(c, 2)] ^ t[3][byte_of(d, 3)] ^
           key;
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

// The round sequence is inlined whole into each entry point: a record returned
// from a function left out of line passes through the stack on 32-bit x86,
// and would leave a block's state there.
template <typename Direction, int N>
[[gnu::always_inline]] inline Lanes<N> lanes_round(const Table &t, const Lanes<N> &lanes,
                                                   const uint32_t *rk) {
    Lanes<N> next;
#pragma GCC unroll 4
    for (int i = 0; i < N; ++i) next.block[i] = Direction::round(t, lanes.block[i], rk);
    return next;
}

inline bool valid_rounds(uint8_t rounds_x16) {
    return rounds_x16 == 160 || rounds_x16 == 192 || rounds_x16 == 224;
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

// Encrypts or decrypts N blocks from in to out; every input byte is read
// before the first output byte is written.
template <typename Direction, int N, typename Ctx>
[[gnu::always_inline]] inline void crypt_lanes(const uint8_t *in, uint8_t *out, const Ctx *ctx,
                                               const Table &inner, const Table &final_table) {
    const int rounds = ctx->rounds_x16 / 16;
    Lanes<N> s;
#pragma GCC unroll 4
    for (int i = 0; i < N; ++i) s.block[i] = load_state(in + 16 * i, ctx->round_keys);
    s = run_rounds<Direction>(s, rounds, ctx->round_keys + 4 * rounds, inner, final_table);
#pragma GCC unroll 4
    for (int i = 0; i < N; ++i) store_state(out + 16 * i, s.block[i]);
}

template <typename Direction, typename Ctx>
inline int crypt_blocks(const uint8_t *in, uint8_t *out, size_t blocks, const Ctx *ctx,
                        const Table &inner, const Table &final_table) {
    if (!valid_rounds(ctx->rounds_x16)) return 1;
    for (; blocks >= 4; blocks -= 4, in += 64, out += 64)
        crypt_lanes<Direction, 4>(in, out, ctx, inner, final_table);
    for (; blocks > 0; --blocks, in += 16, out += 16)
        crypt_lanes<Direction, 1>(in, out, ctx, inner, final_table);
    return 0;
}

// Four blocks in flight do not fit in the registers, so the compiler keeps
// their state, the last four blocks' output included, in the stack frame. The
// work therefore runs in a frame of its own, which a cleared frame of this size
// overwrites once the work has returned: one wipe per call, not per block. The
// stack probe test checks that the size covers the work's frame.
constexpr size_t BLOCKS_FRAME_BYTES = 512;

[[gnu::noinline]] void wipe_callee_frame() {
    uint8_t frame[BLOCKS_FRAME_BYTES];
    explicit_bzero(frame, sizeof frame);
}

[[gnu::noinline]] int encrypt_blocks_in_frame(const uint8_t *in, uint8_t *out, size_t blocks,
                                              const aes_enc_ctx *ctx) {
    return crypt_blocks<Forward>(in, out, blocks, ctx, t_fn, t_fl);
}

[[gnu::noinline]] int decrypt_blocks_in_frame(const uint8_t *in, uint8_t *out, size_t blocks,
                                              const aes_dec_ctx *ctx) {
    return crypt_blocks<Inverse>(in, out, blocks, ctx, t_in, t_il);
}

}  // namespace

extern "C" int aes_encrypt(const uint8_t in[16], uint8_t out[16], const aes_enc_ctx *ctx) {
    if (!valid_rounds(ctx->rounds_x16)) return 1;
    crypt_lanes<Forward, 1>(in, out, ctx, t_fn, t_fl);
    return 0;
}

extern "C" int aes_decrypt(const uint8_t in[16], uint8_t out[16], const aes_dec_ctx *ctx) {
    if (!valid_rounds(ctx->rounds_x16)) return 1;
    crypt_lanes<Inverse, 1>(in, out, ctx, t_in, t_il);
    return 0;
}

int aes_encrypt_blocks(const uint8_t *in, uint8_t *out, size_t blocks, const aes_enc_ctx *ctx) {
    const int result = encrypt_blocks_in_frame(in, out, blocks, ctx);
    wipe_callee_frame();
    return result;
}

int aes_decrypt_blocks(const uint8_t *in, uint8_t *out, size_t blocks, const aes_dec_ctx *ctx) {
    const int result = decrypt_blocks_in_frame(in, out, blocks, ctx);
    wipe_callee_frame();
    return result;
}
