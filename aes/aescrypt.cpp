// One-block encryption and decryption over the fixed tables. Each is one
// unrolled sequence of 13 inner rounds and a last round, with the round keys
// addressed from the last one, so a 12-round key enters two rounds in and a
// 10-round key four rounds in.
#include "aes.h"
#include "aestab.h"

using namespace aestab;

namespace {

// The state as four column words, first byte of each column in byte 0.
struct State {
    uint32_t c0, c1, c2, c3;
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

// Row j of a new column comes from column (p + j) mod 4: ShiftRows.
inline uint32_t forward_column(const Table &t, uint32_t a, uint32_t b, uint32_t c, uint32_t d,
                               uint32_t key) {
    return t[0][byte_of(a, 0)] ^ t[1][byte_of(b, 1)] ^ t[2][byte_of(c, 2)] ^ t[3][byte_of(d, 3)] ^
           key;
}

inline State forward_round(const Table &t, const State &s, const uint32_t *rk) {
    return {forward_column(t, s.c0, s.c1, s.c2, s.c3, rk[0]),
            forward_column(t, s.c1, s.c2, s.c3, s.c0, rk[1]),
            forward_column(t, s.c2, s.c3, s.c0, s.c1, rk[2]),
            forward_column(t, s.c3, s.c0, s.c1, s.c2, rk[3])};
}

// Row j of a new column comes from column (p - j) mod 4: InvShiftRows.
inline State inverse_round(const Table &t, const State &s, const uint32_t *rk) {
    return {forward_column(t, s.c0, s.c3, s.c2, s.c1, rk[0]),
            forward_column(t, s.c1, s.c0, s.c3, s.c2, rk[1]),
            forward_column(t, s.c2, s.c1, s.c0, s.c3, rk[2]),
            forward_column(t, s.c3, s.c2, s.c1, s.c0, rk[3])};
}

inline bool valid_rounds(uint8_t rounds_x16) {
    return rounds_x16 == 160 || rounds_x16 == 192 || rounds_x16 == 224;
}

// Runs the inner rounds from the entry point for `rounds`, then the last round.
// `last` points at the round key of the last round (word 4 * rounds).
template <State (*Round)(const Table &, const State &, const uint32_t *)>
inline State run_rounds(State s, int rounds, const uint32_t *last, const Table &inner,
                        const Table &final_table) {
    switch (rounds) {
        case 14:
            s = Round(inner, s, last - 52);
            s = Round(inner, s, last - 48);
            [[fallthrough]];
        case 12:
            s = Round(inner, s, last - 44);
            s = Round(inner, s, last - 40);
            [[fallthrough]];
        default:
            s = Round(inner, s, last - 36);
            s = Round(inner, s, last - 32);
            s = Round(inner, s, last - 28);
            s = Round(inner, s, last - 24);
            s = Round(inner, s, last - 20);
            s = Round(inner, s, last - 16);
            s = Round(inner, s, last - 12);
            s = Round(inner, s, last - 8);
            s = Round(inner, s, last - 4);
    }
    return Round(final_table, s, last);
}

}  // namespace

extern "C" int aes_encrypt(const uint8_t in[16], uint8_t out[16], const aes_enc_ctx *ctx) {
    if (!valid_rounds(ctx->rounds_x16)) return 1;
    int rounds = ctx->rounds_x16 / 16;
    State s = load_state(in, ctx->round_keys);
    s = run_rounds<forward_round>(s, rounds, ctx->round_keys + 4 * rounds, t_fn, t_fl);
    store_state(out, s);
    return 0;
}

extern "C" int aes_decrypt(const uint8_t in[16], uint8_t out[16], const aes_dec_ctx *ctx) {
    if (!valid_rounds(ctx->rounds_x16)) return 1;
    int rounds = ctx->rounds_x16 / 16;
    State s = load_state(in, ctx->round_keys);
    s = run_rounds<inverse_round>(s, rounds, ctx->round_keys + 4 * rounds, t_in, t_il);
    store_state(out, s);
    return 0;
}
