// Key expansion in both directions and the processor probe that decides
// whether a context's whole blocks go to the VIA AES engine.
#include <string.h>

#include <atomic>

#include "aes.h"
#include "aes_probe.h"
#include "aestab.h"
#include "frame_wipe.h"

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

using namespace aestab;

// Probe cache: 0x01 Centaur vendor, 0x10 vendor checked, 0x04/0x08 random
// number generator present/enabled, 0x40/0x80 AES engine present/enabled.
// Atomic so that key expansions in several threads at once stay well defined;
// every probe run on one processor writes the same value.
static std::atomic<uint8_t> via_flags{0};
#ifdef CFGCRYPT_TEST_SEAMS
static std::atomic<aes_cpuid_source> cpuid_stand_in{nullptr};
#endif

constexpr uint8_t VIA_VENDOR = 0x01;
constexpr uint8_t VIA_VENDOR_CHECKED = 0x10;
constexpr uint8_t VIA_FEATURE_MASK = 0xCC;
constexpr uint8_t VIA_ACE = 0xC0;  // engine present and enabled

extern "C" int aes_probe_has_cpuid(void) {
#if defined(__x86_64__)
    return 1;
#elif defined(__i386__)
    // The instruction exists when the ID flag can be inverted; the saved flags
    // are restored either way.
    uint32_t saved, readback;
    __asm__ volatile(
        "pushfl\n\t"
        "popl %0\n\t"
        "movl %0, %1\n\t"
        "xorl $0x200000, %1\n\t"
        "pushl %1\n\t"
        "popfl\n\t"
        "pushfl\n\t"
        "popl %1\n\t"
        "pushl %0\n\t"
        "popfl"
        : "=&r"(saved), "=&r"(readback)
        :
        : "cc");
    return ((saved ^ readback) & 0x200000) != 0;
#else
    return 0;
#endif
}

static int has_cpuid() {
#ifdef CFGCRYPT_TEST_SEAMS
    if (cpuid_stand_in.load() != nullptr) return 1;
#endif
    return aes_probe_has_cpuid();
}

static aes_cpuid_regs cpuid([[maybe_unused]] uint32_t leaf) {
    aes_cpuid_regs regs{};
#ifdef CFGCRYPT_TEST_SEAMS
    if (aes_cpuid_source source = cpuid_stand_in.load()) {
        source(leaf, &regs);
        return regs;
    }
#endif
#if defined(__i386__) || defined(__x86_64__)
    __cpuid(leaf, regs.eax, regs.ebx, regs.ecx, regs.edx);
#endif
    return regs;
}

static int is_via_cpu() {
    aes_cpuid_regs r = cpuid(0);
    // "CentaurHauls" as EBX, EDX, ECX, first character in byte 0 of each.
    bool centaur = r.ebx == word('C', 'e', 'n', 't') && r.edx == word('a', 'u', 'r', 'H') &&
                   r.ecx == word('a', 'u', 'l', 's');
    via_flags.store(VIA_VENDOR_CHECKED | (centaur ? VIA_VENDOR : 0));
    return centaur ? 1 : 0;
}

static int read_via_flags() {
    if (cpuid(0xC0000000).eax < 0xC0000001) return 0;
    uint8_t value = static_cast<uint8_t>(cpuid(0xC0000001).edx & VIA_FEATURE_MASK);
    via_flags.fetch_or(value);
    return value;
}

static int via_ace_test() {
    if (!has_cpuid() || !is_via_cpu()) return 0;
    return (read_via_flags() & VIA_ACE) == VIA_ACE ? 1 : 0;
}

#ifdef CFGCRYPT_TEST_SEAMS
extern "C" void aes_probe_set_cpuid_source(aes_cpuid_source source) {
    cpuid_stand_in.store(source);
    via_flags.store(0);
}
#endif

extern "C" uint8_t aes_probe_flags(void) {
    return via_flags.load();
}

extern "C" int aes_probe_real_engine(void) {
#ifdef CFGCRYPT_TEST_SEAMS
    if (cpuid_stand_in.load() != nullptr) return 0;
#endif
    return (via_flags.load() & VIA_ACE) == VIA_ACE ? 1 : 0;
}

// The steps that end every key expansion: clear the info word, record the
// round count, and mark the context for the engine when the processor has it.
// A positive probe answer is cached; a negative one is asked again next time.
template <typename Ctx>
static int finish_key(Ctx *ctx, int rounds) {
    ctx->rounds_x16 = 0;
    ctx->hw_mode = 0;
    ctx->stream_pos = 0;
    ctx->reserved = 0;
    ctx->rounds_x16 = static_cast<uint8_t>(16 * rounds);
    if ((via_flags.load() & VIA_ACE) == VIA_ACE || via_ace_test())
        ctx->hw_mode = AES_HW_MODE_ENGINE;
    return 0;
}

// RotWord, SubWord and the round constant in one step.
static inline uint32_t rot_sub_word(uint32_t t, int rcon_index) {
    return t_fl[0][byte_of(t, 1)] ^ t_fl[1][byte_of(t, 2)] ^ t_fl[2][byte_of(t, 3)] ^
           t_fl[3][byte_of(t, 0)] ^ t_rc[rcon_index];
}

static inline uint32_t sub_word(uint32_t t) {
    return t_fl[0][byte_of(t, 0)] ^ t_fl[1][byte_of(t, 1)] ^ t_fl[2][byte_of(t, 2)] ^
           t_fl[3][byte_of(t, 3)];
}

static inline uint32_t inv_mix_column(uint32_t v) {
    return t_im[0][byte_of(v, 0)] ^ t_im[1][byte_of(v, 1)] ^ t_im[2][byte_of(v, 2)] ^
           t_im[3][byte_of(v, 3)];
}

// The forward schedule w[0 .. 4*Nr+3] of FIPS-197 for a key of NK words. When
// imc is given, it also receives IMC(w[i]) for the inner words 4 .. 4*Nr-1,
// transforming only w[4 .. 2*NK-1] and the temporaries of the recurrence and
// getting the rest by linearity: IMC(a ^ b) = IMC(a) ^ IMC(b).
template <int NK>
static inline void expand_schedule(const uint8_t *key, uint32_t *w, uint32_t *imc) {
    constexpr int rounds = NK + 6;
    constexpr int words = 4 * (rounds + 1);
    constexpr int inner_end = 4 * rounds;
#pragma GCC unroll 60
    for (int i = 0; i < words; ++i) {
        uint32_t t = 0;
        bool temporary = false;
        if (i < NK) {
            w[i] = load_word(key + 4 * i);
        } else {
            t = w[i - 1];
            if (i % NK == 0) {
                t = rot_sub_word(t, i / NK - 1);
                temporary = true;
            } else if (NK == 8 && i % 8 == 4) {
                t = sub_word(t);
                temporary = true;
            }
            w[i] = w[i - NK] ^ t;
        }
        if (imc != nullptr && i >= 4 && i < inner_end) {
            imc[i] = i < 2 * NK ? inv_mix_column(w[i])
                                : imc[i - NK] ^ (temporary ? inv_mix_column(t) : imc[i - 1]);
        }
    }
}

template <int NK>
static int encrypt_key(const uint8_t *key, aes_enc_ctx *ctx) {
    expand_schedule<NK>(key, ctx->round_keys, nullptr);
    return finish_key(ctx, NK + 6);
}

// Stores encryption round key r at decryption position Nr - r: the first and
// last unchanged, the inner ones through InvMixColumns.
// The schedule passes through two arrays on the stack, wiped here; optimised
// code also spills parts of it to slots of its own, so this runs in a frame of
// its own that decrypt_key clears after it.
template <int NK>
[[gnu::noinline]] static void decryption_schedule(const uint8_t *key, aes_dec_ctx *ctx) {
    constexpr int rounds = NK + 6;
    uint32_t w[60];
    uint32_t imc[60];
    expand_schedule<NK>(key, w, imc);
    for (int r = 0; r <= rounds; ++r) {
        const uint32_t *source = (r == 0 || r == rounds) ? w : imc;
        for (int c = 0; c < 4; ++c) ctx->round_keys[4 * (rounds - r) + c] = source[4 * r + c];
    }
    explicit_bzero(w, sizeof w);
    explicit_bzero(imc, sizeof imc);
}

constexpr size_t SCHEDULE_FRAME_BYTES = 1024;

template <int NK>
static int decrypt_key(const uint8_t *key, aes_dec_ctx *ctx) {
    decryption_schedule<NK>(key, ctx);
    wipe_callee_frame<SCHEDULE_FRAME_BYTES>();
    return finish_key(ctx, NK + 6);
}

extern "C" {

int aes_encrypt_key128(const uint8_t key[16], aes_enc_ctx *ctx) {
    return encrypt_key<4>(key, ctx);
}
int aes_encrypt_key192(const uint8_t key[24], aes_enc_ctx *ctx) {
    return encrypt_key<6>(key, ctx);
}
int aes_encrypt_key256(const uint8_t key[32], aes_enc_ctx *ctx) {
    return encrypt_key<8>(key, ctx);
}

int aes_decrypt_key128(const uint8_t key[16], aes_dec_ctx *ctx) {
    return decrypt_key<4>(key, ctx);
}
int aes_decrypt_key192(const uint8_t key[24], aes_dec_ctx *ctx) {
    return decrypt_key<6>(key, ctx);
}
int aes_decrypt_key256(const uint8_t key[32], aes_dec_ctx *ctx) {
    return decrypt_key<8>(key, ctx);
}

int aes_encrypt_key(const uint8_t *key, int key_len, aes_enc_ctx *ctx) {
    switch (key_len) {
        case 16:
        case 128:
            return aes_encrypt_key128(key, ctx);
        case 24:
        case 192:
            return aes_encrypt_key192(key, ctx);
        case 32:
        case 256:
            return aes_encrypt_key256(key, ctx);
        default:
            return 1;
    }
}

int aes_decrypt_key(const uint8_t *key, int key_len, aes_dec_ctx *ctx) {
    switch (key_len) {
        case 16:
        case 128:
            return aes_decrypt_key128(key, ctx);
        case 24:
        case 192:
            return aes_decrypt_key192(key, ctx);
        case 32:
        case 256:
            return aes_decrypt_key256(key, ctx);
        default:
            return 1;
    }
}

}  // extern "C"
