// The hand-off between the mode functions and the VIA Advanced Cryptography
// Engine (ACE). Internal to the AES library and its tests.
//
// A control word is 16 bytes on a 16-byte boundary whose first 32-bit word
// carries the value and whose other words are zero: bits 0-3 the round count,
// bit 7 (0x80) load the expanded schedule from memory instead of expanding the
// key, bit 9 (0x200) decrypt, bits 10-11 the key size (0 = 128, 1 = 192,
// 2 = 256 bits).
#ifndef CFGCRYPT_VIA_ACE_H
#define CFGCRYPT_VIA_ACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Fixed control-word tables, three control words each (128-, 192- and 256-bit
 * keys), starting on a 16-byte boundary: the engine expands every key (gen),
 * loads every schedule (load), or expands 128-bit keys and loads the longer
 * schedules (hybrid). The mode functions build their words inline instead.
 */
extern const uint32_t enc_gen_table[12];
extern const uint32_t enc_load_table[12];
extern const uint32_t enc_hybrid_table[12];
extern const uint32_t dec_gen_table[12];
extern const uint32_t dec_load_table[12];
extern const uint32_t dec_hybrid_table[12];

#ifdef __cplusplus
}

// The engine's four operations, named after its instructions.
enum class ViaOp { ecb, cbc, cfb, ofb };

#if defined(__i386__) || defined(__x86_64__)
// One REP XCRYPT instruction of the processor over `blocks` blocks: input in
// ESI, output in EDI, count in ECX, control word in EDX, key in EBX and the IV
// block in EAX, with the flags word saved and restored just before so that the
// engine reloads key and control word. Returns EAX as the instruction leaves
// it: for CBC and CFB, where the final chaining value lies. Only valid on a
// processor whose probe reported the engine present and enabled.
uint8_t *via_ace_xcrypt(ViaOp op, const uint32_t *key, const uint32_t *control, const uint8_t *in,
                        uint8_t *out, uint32_t blocks, uint8_t *iv);
#endif

#endif

#endif
