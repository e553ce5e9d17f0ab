// The tables are built by the compiler; these checks pin them to the values
// FIPS-197 publishes, so a wrong rule fails the build rather than a test.
#include "aestab.h"

#include <cstddef>

#include "aes.h"

using namespace aestab;

static_assert(sbox(0x00) == 0x63 && sbox(0x01) == 0x7C && sbox(0x53) == 0xED && sbox(0xFF) == 0x16);
static_assert(inverse_sbox[0x00] == 0x52 && inverse_sbox[0x63] == 0x00);

static_assert(t_fn[0][0] == 0xA56363C6 && t_fn[1][0] == 0x6363C6A5 && t_fn[2][0] == 0x63C6A563 &&
              t_fn[3][0] == 0xC6A56363);
static_assert(t_fl[0][1] == 0x0000007C);
static_assert(t_in[0][0] == 0x50A7F451);
static_assert(t_il[0][0] == 0x00000052);
static_assert(t_im[0][1] == 0x0B0D090E);
static_assert(t_im[0][0] == 0 && t_im[1][0] == 0 && t_im[2][0] == 0 && t_im[3][0] == 0);
static_assert(t_rc[0] == 0x01 && t_rc[7] == 0x80 && t_rc[8] == 0x1B && t_rc[9] == 0x36);

// Both context names share one layout: the schedule, then the four info bytes
// forming one word.
static_assert(sizeof(aes_enc_ctx) == 244 && sizeof(aes_dec_ctx) == 244);
static_assert(offsetof(aes_enc_ctx, rounds_x16) == 240 && offsetof(aes_enc_ctx, hw_mode) == 241 &&
              offsetof(aes_enc_ctx, stream_pos) == 242 && offsetof(aes_enc_ctx, reserved) == 243);
static_assert(offsetof(aes_dec_ctx, rounds_x16) == 240 && offsetof(aes_dec_ctx, reserved) == 243);

extern "C" int aes_init(void) {
    return 0;
}
