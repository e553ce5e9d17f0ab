// A stand-in for the VIA AES engine, used wherever the processor has none (a
// test's stand-in processor, or a target other than x86). It does what the
// mode functions expect of the hardware, from the control word it is handed,
// and records what it was asked, so tests can see every hand-off. Internal to
// the AES library and its tests; its record is not safe for several threads.
#ifndef CFGCRYPT_VIA_ACE_MODEL_H
#define CFGCRYPT_VIA_ACE_MODEL_H

#include <cstdint>

#include "via_ace.h"

// Which address of an operation was off a 16-byte boundary, or what else the
// engine could not work with.
enum class ViaFault { none, key, control, input, output, iv, control_value };

// Number of operations whose block counts are kept, from the last reset on.
constexpr int VIA_MODEL_LOGGED_OPS = 64;

struct ViaModelRecord {
    uint32_t operations;                          // engine operations since the reset
    uint32_t block_counts[VIA_MODEL_LOGGED_OPS];  // of the first VIA_MODEL_LOGGED_OPS
    ViaOp last_op;
    const uint32_t *last_key;  // key pointer of the last operation
    uint32_t last_control;     // first word of its control word
    uint32_t faults;           // operations refused, see last_fault
    ViaFault last_fault;
    const void *last_fault_address;
};

// Performs the instruction of op as the processor would, its direction taken
// from the control word: ECB, CBC, CFB or OFB over
// `blocks` blocks from `in` to `out` (which may be the same buffer), with the
// key expanded from the four words at `key` (bit 7 of the control word clear)
// or the schedule loaded from there (bit 7 set). CBC and CFB encryption leave
// the IV block as it was and return where the final chaining value lies (the
// last output block); CBC and CFB decryption and OFB write the next IV into the
// IV block and return it. An address off a 16-byte boundary, or a control word
// with an unknown round count or key size, is recorded as a fault and the
// operation does nothing else.
uint8_t *via_model_xcrypt(ViaOp op, const uint32_t *key, const uint32_t *control, const uint8_t *in,
                          uint8_t *out, uint32_t blocks, uint8_t *iv);

// What the model was asked since the last reset.
const ViaModelRecord &via_model_record();

// Clears the record.
void via_model_reset();

#endif
