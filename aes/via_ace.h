// The hand-off between the mode functions and the VIA Advanced Cryptography
// Engine (ACE). Internal to the AES library and its tests.
#ifndef CFGCRYPT_VIA_ACE_H
#define CFGCRYPT_VIA_ACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Fixed control-word tables, three control words each (128-, 192- and 256-bit
 * keys: words 0, 4 and 8), starting on a 16-byte boundary: the engine expands
 * every key (gen), loads every schedule (load), or expands 128-bit keys and
 * loads the longer schedules (hybrid). The mode functions build their words
 * inline instead.
 */
typedef struct via_control_table {
    uint32_t words[12];
} via_control_table;

extern const via_control_table enc_gen_table;
extern const via_control_table enc_load_table;
extern const via_control_table enc_hybrid_table;
extern const via_control_table dec_gen_table;
extern const via_control_table dec_load_table;
extern const via_control_table dec_hybrid_table;

#ifdef __cplusplus
}

// A control word is 16 bytes on a 16-byte boundary; its first 32-bit word
// carries these fields and the other three words are zero:
// bits 0-3, the round count: 10, 12 or 14;
constexpr uint32_t VIA_ROUNDS_MASK = 0x00F;
// bit 7, set: load the expanded schedule from memory; clear: expand the key;
constexpr uint32_t VIA_LOAD_SCHEDULE = 0x080;
// bit 9, set: decrypt;
constexpr uint32_t VIA_DECRYPT = 0x200;
// bits 10-11, the key size: 0 for 128 bits, 1 for 192, 2 for 256.
constexpr int VIA_KEY_SIZE_SHIFT = 10;
constexpr uint32_t VIA_KEY_SIZE_MASK = 3u << VIA_KEY_SIZE_SHIFT;

// Key sizes by the value of their field: 128, 192 and 256 bits.
enum class ViaKeySize : uint32_t { bits128 = 0, bits192 = 1, bits256 = 2 };

// The first word of a control word: rounds and size follow from the key size
// (10, 12, 14 rounds for 4, 6, 8 key words).
constexpr uint32_t via_control(ViaKeySize size, bool load_schedule, bool decrypt) {
    const uint32_t s = static_cast<uint32_t>(size);
    return (10 + 2 * s) | (load_schedule ? VIA_LOAD_SCHEDULE : 0) | (decrypt ? VIA_DECRYPT : 0) |
           s << VIA_KEY_SIZE_SHIFT;
}

// Every hand-off the modes make: the engine's instruction (ECB, CBC, CFB or
// OFB) and the direction the control word asks for. OFB is its own inverse.
enum class ViaOp {
    ecb_encrypt,
    ecb_decrypt,
    cbc_encrypt,
    cbc_decrypt,
    cfb_encrypt,
    cfb_decrypt,
    ofb
};

constexpr bool via_decrypts(ViaOp op) {
    return op == ViaOp::ecb_decrypt || op == ViaOp::cbc_decrypt || op == ViaOp::cfb_decrypt;
}

// The operation's instruction, REP XCRYPTECB, CBC, CFB or OFB: the bytes
// F3 0F A7 and this ModRM byte, which alone tells the four apart.
constexpr uint8_t via_modrm(ViaOp op) {
    switch (op) {
        case ViaOp::ecb_encrypt:
        case ViaOp::ecb_decrypt:
            return 0xC8;
        case ViaOp::cbc_encrypt:
        case ViaOp::cbc_decrypt:
            return 0xD0;
        case ViaOp::cfb_encrypt:
        case ViaOp::cfb_decrypt:
            return 0xE0;
        case ViaOp::ofb:
            break;
    }
    return 0xE8;
}

#if defined(__i386__) || defined(__x86_64__)
// The instruction of `op` (its direction comes from the control word) over `blocks` blocks: input
// in ESI, output in EDI, count in ECX, control word in EDX, key in EBX and the IV block in EAX,
// with the flags word saved and restored just before so that the engine reloads key and control
// word. Returns EAX as the instruction leaves it: for CBC and CFB, where the final chaining value
// lies. Only valid on a processor whose probe reported the engine present and enabled.
uint8_t *via_ace_xcrypt(ViaOp op, const uint32_t *key, const uint32_t *control, const uint8_t *in,
                        uint8_t *out, uint32_t blocks, uint8_t *iv);
#endif

#endif

#endif
