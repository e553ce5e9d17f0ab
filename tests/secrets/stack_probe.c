/*
 * Stack probe: no public function of the AES library leaves a copy of a secret
 * in the stack memory it used, once it has returned and its caller has wiped
 * its own context and buffers.
 *
 * This program reads memory the C language calls indeterminate: the bytes that
 * the frames of finished calls left behind. That is why it is a separate small
 * C program, kept apart from the test suites, checking only a library built
 * without sanitizers (which move and poison stack memory), and run natively
 * only, never under an emulator.
 * Each case runs on a stack of the probe's own: the stack is filled with a
 * known byte, the case's caller expands or copies a context into its frame,
 * calls one library function with a known key and IV or counter, then wipes its
 * context and buffers and returns; afterwards the probe, back on its main
 * stack, scans the whole private stack, so the scan itself overwrites nothing
 * it looks at. What is examined is the library as the build compiles it; the
 * probe's own code needs no particular optimisation level or noinline: each
 * case is entered through makecontext, so its frame is its own, and the scan
 * reads a static array whose address went to the context switch, so the
 * compiler cannot take its bytes as known.
 *
 * It looks, at every byte offset, for a 16-byte copy of:
 *   - the cipher key (each 16-byte window of it, at 4-byte steps);
 *   - a round key: each 16-byte window of the encryption schedule, of the
 *     decryption schedule as stored and of the decryption schedule in the
 *     order it is computed (at 4-byte steps, so round keys and every window
 *     straddling two of them);
 *   - a keystream block of CFB, OFB or CTR (output XOR input);
 *   - a block of the plaintext.
 * A 16-byte run only appears where a buffer or a whole block was stored, which
 * is what the library wipes. Single 32-bit words of a schedule, at 4-byte
 * steps, are counted and printed as a note but fail nothing: values the
 * compiler keeps in registers may spill to stack slots that no source names
 * and no wipe reaches short of wiping every call's whole stack, so whether any
 * appear depends on the compiler's register allocation, and a saved address
 * (different on every run) can equal a schedule word by chance.
 *
 * Prints one line per function and exits 1 if any copy was found. A library
 * built without optimisation or with sanitizers is not what ships and not what
 * the wipes are made for: the probe then says so and exits 77 (skipped).
 */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <ucontext.h>

#include "aes.h"
#include "aes_probe.h"
#include "library_build.h"

enum {
    STACK_BYTES = 256 * 1024,
    FILL = 0xA5,
    MESSAGE_BLOCKS = 40, /* five CTR batches of eight, ten four-block runs */
    MESSAGE_BYTES = 16 * MESSAGE_BLOCKS,
    FIRST_PIECE = 7, /* stream modes: a message in two calls split here */
    MAX_PATTERNS = 1024,
};

/* The private stack the cases run on, and the contexts that switch to it. */
static _Alignas(64) unsigned char probe_stack[STACK_BYTES];
static ucontext_t main_context, case_context;

/* Test data: kept in static storage, outside the scanned stack. */
static uint8_t key_bytes[32];
static uint8_t iv_bytes[16];
static uint8_t plaintext[MESSAGE_BYTES];
static uint8_t ciphertext[MESSAGE_BYTES];
static uint8_t result[MESSAGE_BYTES];

/* Contexts expanded in advance, which a mode's caller copies into its frame. */
static _Alignas(16) aes_enc_ctx prepared_enc;
static _Alignas(16) aes_dec_ctx prepared_dec;

/* One secret 16-byte run to look for, and what it is. */
typedef struct Pattern {
    uint8_t bytes[16];
    const char *what;
    int index;
    int is_schedule;
} Pattern;

static Pattern patterns[MAX_PATTERNS];
static int pattern_count;

static void add_pattern(const void *bytes, const char *what, int index, int is_schedule) {
    if (pattern_count == MAX_PATTERNS) {
        fprintf(stderr, "stack_probe: too many patterns\n");
        return;
    }
    Pattern *p = &patterns[pattern_count++];
    memcpy(p->bytes, bytes, 16);
    p->what = what;
    p->index = index;
    p->is_schedule = is_schedule;
}

/* xorshift32: data that look random and are the same on every run. */
static uint32_t next_random(uint32_t *state) {
    uint32_t x = *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return *state = x;
}

static void fill_random(uint8_t *bytes, size_t n, uint32_t seed) {
    uint32_t state = seed;
    for (size_t i = 0; i < n; ++i) bytes[i] = (uint8_t)next_random(&state);
}

static void increment_counter(uint8_t counter[16]) {
    for (int i = 15; i >= 0; --i)
        if (++counter[i] != 0) break;
}

/* Every secret of one key: the key, both schedules, the plaintext. */
static void add_key_patterns(int key_len) {
    aes_enc_ctx enc;
    aes_dec_ctx dec;
    aes_encrypt_key(key_bytes, key_len, &enc);
    aes_decrypt_key(key_bytes, key_len, &dec);
    const int rounds = enc.rounds_x16 / 16;
    const int words = 4 * (rounds + 1);
    uint32_t computed[60];
    for (int r = 0; r <= rounds; ++r)
        for (int c = 0; c < 4; ++c) computed[4 * r + c] = dec.round_keys[4 * (rounds - r) + c];
    for (int i = 0; i + 16 <= key_len; i += 4) add_pattern(key_bytes + i, "cipher key", i, 0);
    for (int i = 0; i + 4 <= words; ++i) {
        add_pattern(enc.round_keys + i, "encryption schedule from word", i, 1);
        add_pattern(dec.round_keys + i, "decryption schedule from word", i, 1);
        add_pattern(computed + i, "decryption schedule, computing order, from word", i, 1);
    }
    explicit_bzero(&enc, sizeof enc);
    explicit_bzero(&dec, sizeof dec);
    explicit_bzero(computed, sizeof computed);
}

static void add_block_patterns(const uint8_t *bytes, const char *what) {
    for (int b = 0; b < MESSAGE_BLOCKS; ++b) add_pattern(bytes + 16 * b, what, b, 0);
}

/* The processor as the tests' stand-in shows it: a VIA with the engine on. */
static void via_stand_in(uint32_t leaf, aes_cpuid_regs *regs) {
    memset(regs, 0, sizeof *regs);
    if (leaf == 0) {
        memcpy(&regs->ebx, "Cent", 4);
        memcpy(&regs->edx, "aurH", 4);
        memcpy(&regs->ecx, "auls", 4);
    } else if (leaf == 0xC0000000) {
        regs->eax = 0xC0000001;
    } else if (leaf == 0xC0000001) {
        regs->edx = 0xC0;
    }
}

/* ---- The cases: each is the caller of one library function. ---- */

typedef enum Kind {
    KEY_ENC,
    KEY_DEC,
    BLOCK_ENC,
    BLOCK_DEC,
    ECB_ENC,
    ECB_DEC,
    CBC_ENC,
    CBC_DEC,
    CFB_ENC,
    CFB_DEC,
    OFB,
    CTR
} Kind;

typedef struct Case {
    const char *name;
    Kind kind;
    int key_len;
    int misaligned; /* engine path: data and IV off a 16-byte boundary */
} Case;

static const Case *current;
static int current_status;

static int is_decryption(Kind kind) {
    return kind == BLOCK_DEC || kind == ECB_DEC || kind == CBC_DEC || kind == CFB_DEC;
}

/* The encryption whose output a decryption case is given. */
static Kind encryption_of(Kind kind) {
    switch (kind) {
        case BLOCK_DEC:
            return BLOCK_ENC;
        case ECB_DEC:
            return ECB_ENC;
        case CBC_DEC:
            return CBC_ENC;
        case CFB_DEC:
            return CFB_ENC;
        default:
            return kind;
    }
}

/* Runs the current case's library call the way a careful caller would. */
static void run_case(void) {
    const Case *c = current;
    _Alignas(16) aes_enc_ctx enc;
    _Alignas(16) aes_dec_ctx dec;
    _Alignas(16) uint8_t in[MESSAGE_BYTES + 1];
    _Alignas(16) uint8_t out[MESSAGE_BYTES + 1];
    _Alignas(16) uint8_t iv[17];
    uint8_t *in_at = in + c->misaligned;
    uint8_t *out_at = out + c->misaligned;
    uint8_t *iv_at = iv + c->misaligned;
    int status = 0;

    memcpy(&enc, &prepared_enc, sizeof enc);
    memcpy(&dec, &prepared_dec, sizeof dec);
    memcpy(in_at, is_decryption(c->kind) ? ciphertext : plaintext, MESSAGE_BYTES);
    memcpy(iv_at, iv_bytes, 16);
    switch (c->kind) {
        case KEY_ENC:
            status = aes_encrypt_key(key_bytes, c->key_len, &enc);
            break;
        case KEY_DEC:
            status = aes_decrypt_key(key_bytes, c->key_len, &dec);
            break;
        case BLOCK_ENC:
            for (int b = 0; b < MESSAGE_BLOCKS; ++b)
                status |= aes_encrypt(in_at + 16 * b, out_at + 16 * b, &enc);
            break;
        case BLOCK_DEC:
            for (int b = 0; b < MESSAGE_BLOCKS; ++b)
                status |= aes_decrypt(in_at + 16 * b, out_at + 16 * b, &dec);
            break;
        case ECB_ENC:
            status = aes_ecb_encrypt(in_at, out_at, MESSAGE_BYTES, &enc);
            break;
        case ECB_DEC:
            status = aes_ecb_decrypt(in_at, out_at, MESSAGE_BYTES, &dec);
            break;
        case CBC_ENC:
            status = aes_cbc_encrypt(in_at, out_at, MESSAGE_BYTES, iv_at, &enc);
            break;
        case CBC_DEC:
            status = aes_cbc_decrypt(in_at, out_at, MESSAGE_BYTES, iv_at, &dec);
            break;
        case CFB_ENC:
            status = aes_cfb_encrypt(in_at, out_at, FIRST_PIECE, iv_at, &enc) |
                     aes_cfb_encrypt(in_at + FIRST_PIECE, out_at + FIRST_PIECE,
                                     MESSAGE_BYTES - FIRST_PIECE, iv_at, &enc);
            break;
        case CFB_DEC:
            status = aes_cfb_decrypt(in_at, out_at, FIRST_PIECE, iv_at, &enc) |
                     aes_cfb_decrypt(in_at + FIRST_PIECE, out_at + FIRST_PIECE,
                                     MESSAGE_BYTES - FIRST_PIECE, iv_at, &enc);
            break;
        case OFB:
            status = aes_ofb_crypt(in_at, out_at, FIRST_PIECE, iv_at, &enc) |
                     aes_ofb_crypt(in_at + FIRST_PIECE, out_at + FIRST_PIECE,
                                   MESSAGE_BYTES - FIRST_PIECE, iv_at, &enc);
            break;
        case CTR:
            status = aes_ctr_crypt(in_at, out_at, FIRST_PIECE, iv_at, increment_counter, &enc) |
                     aes_ctr_crypt(in_at + FIRST_PIECE, out_at + FIRST_PIECE,
                                   MESSAGE_BYTES - FIRST_PIECE, iv_at, increment_counter, &enc);
            break;
    }
    memcpy(result, out_at, MESSAGE_BYTES);
    current_status = status;

    explicit_bzero(&enc, sizeof enc);
    explicit_bzero(&dec, sizeof dec);
    explicit_bzero(in, sizeof in);
    explicit_bzero(out, sizeof out);
    explicit_bzero(iv, sizeof iv);
}

/* Scans the used part of the private stack; prints and counts what it finds. */
static int scan(const char *name) {
    size_t lowest = 0;
    while (lowest < STACK_BYTES && probe_stack[lowest] == FILL) ++lowest;
    if (lowest == STACK_BYTES || lowest < 4096) {
        printf("%s: the case used %zu bytes of the probe's stack: no meaningful scan\n", name,
               STACK_BYTES - lowest);
        return 1;
    }
    int words = 0;
    for (size_t at = (lowest + 3) & ~(size_t)3; at + 4 <= STACK_BYTES; at += 4) {
        for (int p = 0; p < pattern_count; ++p) {
            if (patterns[p].is_schedule && memcmp(probe_stack + at, patterns[p].bytes, 4) == 0) {
                ++words;
                break;
            }
        }
    }
    if (words != 0) printf("%s: note: %d single words of a key schedule\n", name, words);
    int found = 0;
    for (size_t at = lowest; at + 16 <= STACK_BYTES; ++at) {
        const unsigned char *here = probe_stack + at;
        for (int p = 0; p < pattern_count; ++p) {
            if (here[0] != patterns[p].bytes[0] || memcmp(here, patterns[p].bytes, 16) != 0)
                continue;
            if (found < 8)
                printf("%s: %s %d, %zu bytes below the top of the stack\n", name, patterns[p].what,
                       patterns[p].index, STACK_BYTES - at);
            ++found;
        }
    }
    if (found == 0)
        printf("%s: clean (%zu bytes of stack used)\n", name, STACK_BYTES - lowest);
    else
        printf("%s: FAILED, %d copies found\n", name, found);
    return found != 0;
}

/* Runs one case on the private stack and scans it. */
static int probe(const Case *c) {
    memset(probe_stack, FILL, sizeof probe_stack);
    current = c;
    getcontext(&case_context);
    case_context.uc_stack.ss_sp = probe_stack;
    case_context.uc_stack.ss_size = sizeof probe_stack;
    case_context.uc_link = &main_context;
    makecontext(&case_context, run_case, 0);
    swapcontext(&main_context, &case_context);
    if (current_status != 0) {
        printf("%s: the library call failed\n", c->name);
        return 1;
    }
    return scan(c->name);
}

/* The output a case's call must give, computed on the main stack. */
static void reference(Kind kind, int key_len, uint8_t out[MESSAGE_BYTES]) {
    _Alignas(16) aes_enc_ctx enc;
    _Alignas(16) aes_dec_ctx dec;
    uint8_t iv[16];
    aes_encrypt_key(key_bytes, key_len, &enc);
    aes_decrypt_key(key_bytes, key_len, &dec);
    memcpy(iv, iv_bytes, 16);
    switch (kind) {
        case BLOCK_ENC:
        case ECB_ENC:
            aes_ecb_encrypt(plaintext, out, MESSAGE_BYTES, &enc);
            break;
        case CBC_ENC:
            aes_cbc_encrypt(plaintext, out, MESSAGE_BYTES, iv, &enc);
            break;
        case CFB_ENC:
            aes_cfb_encrypt(plaintext, out, MESSAGE_BYTES, iv, &enc);
            break;
        case OFB:
            aes_ofb_crypt(plaintext, out, MESSAGE_BYTES, iv, &enc);
            break;
        case CTR:
            aes_ctr_crypt(plaintext, out, MESSAGE_BYTES, iv, increment_counter, &enc);
            break;
        default:
            memcpy(out, plaintext, MESSAGE_BYTES);
            break;
    }
}

static const Kind kinds[] = {KEY_ENC, KEY_DEC, BLOCK_ENC, BLOCK_DEC, ECB_ENC, ECB_DEC,
                             CBC_ENC, CBC_DEC, CFB_ENC,   CFB_DEC,   OFB,     CTR};
static const char *const kind_names[] = {"aes_encrypt_key", "aes_decrypt_key", "aes_encrypt",
                                         "aes_decrypt",     "aes_ecb_encrypt", "aes_ecb_decrypt",
                                         "aes_cbc_encrypt", "aes_cbc_decrypt", "aes_cfb_encrypt",
                                         "aes_cfb_decrypt", "aes_ofb_crypt",   "aes_ctr_crypt"};

/* Every function for one key size, on the path the prepared contexts choose. */
static int probe_all(int key_len, const char *path, int misaligned) {
    int failures = 0;
    pattern_count = 0;
    add_key_patterns(key_len);
    add_block_patterns(plaintext, "plaintext block");
    static uint8_t keystream[MESSAGE_BYTES];
    const Kind streams[] = {CFB_ENC, OFB, CTR};
    const char *const stream_names[] = {"CFB keystream block", "OFB keystream block",
                                        "CTR keystream block"};
    for (int s = 0; s < 3; ++s) {
        reference(streams[s], key_len, keystream);
        for (int i = 0; i < MESSAGE_BYTES; ++i) keystream[i] ^= plaintext[i];
        add_block_patterns(keystream, stream_names[s]);
    }
    aes_encrypt_key(key_bytes, key_len, &prepared_enc);
    aes_decrypt_key(key_bytes, key_len, &prepared_dec);

    for (size_t k = 0; k < sizeof kinds / sizeof kinds[0]; ++k) {
        const Kind kind = kinds[k];
        char name[96];
        snprintf(name, sizeof name, "%s, %d-bit key, %s", kind_names[kind], 8 * key_len, path);
        const Case c = {name, kind, key_len, misaligned};
        static uint8_t expected[MESSAGE_BYTES];
        reference(encryption_of(kind), key_len, expected);
        if (is_decryption(kind)) {
            memcpy(ciphertext, expected, MESSAGE_BYTES);
            memcpy(expected, plaintext, MESSAGE_BYTES);
        }
        failures += probe(&c);
        if (kind != KEY_ENC && kind != KEY_DEC && memcmp(result, expected, MESSAGE_BYTES) != 0) {
            printf("%s: wrong output\n", name);
            ++failures;
        }
    }
    return failures;
}

int main(void) {
    const char *unchecked = stack_probe_unchecked_reason();
    if (unchecked != NULL) {
        printf("stack probe: skipped: the library was %s\n", unchecked);
        return 77;
    }
    fill_random(key_bytes, sizeof key_bytes, 0x2545F491u);
    fill_random(iv_bytes, sizeof iv_bytes, 0x9E3779B9u);
    fill_random(plaintext, sizeof plaintext, 0x6A09E667u);
    const int key_lens[] = {16, 24, 32};
    int failures = 0;
    for (int i = 0; i < 3; ++i) failures += probe_all(key_lens[i], "software", 0);
    /* The engine path through the library's stand-in for the processor:
     * aligned buffers, then data and IV off a 16-byte boundary, which pass
     * through the staging buffer and a local IV block. */
    aes_probe_set_cpuid_source(via_stand_in);
    for (int i = 0; i < 3; ++i) failures += probe_all(key_lens[i], "engine", 0);
    for (int i = 0; i < 3; ++i) failures += probe_all(key_lens[i], "engine, misaligned", 1);
    aes_probe_set_cpuid_source(NULL);
    printf(failures == 0 ? "stack probe: no secret left behind\n" : "stack probe: %d failures\n",
           failures);
    return failures == 0 ? 0 : 1;
}
