// The real engine instructions of VIA processors (REP XCRYPTECB, CBC, CFB,
// OFB), emitted as their byte sequences so that any assembler takes them.
#include "via_ace.h"

#if defined(__i386__) || defined(__x86_64__)

#include <cstdint>

namespace {

// One REP XCRYPT instruction whose last byte (the ModRM byte) selects the mode:
// 0xC8 ECB, 0xD0 CBC, 0xE0 CFB, 0xE8 OFB.
template <unsigned ModRM>
uint8_t *xcrypt(const uint32_t *key, const uint32_t *control, const uint8_t *in, uint8_t *out,
                uint32_t blocks, uint8_t *iv) {
    uintptr_t count = blocks;
    uint8_t *chain = iv;
#if defined(__x86_64__)
    // The flags are pushed below the red zone, which the compiler may be using.
    __asm__ volatile(
        "lea -128(%%rsp), %%rsp\n\t"
        "pushfq\n\t"
        "popfq\n\t"
        "lea 128(%%rsp), %%rsp\n\t"
        ".byte 0xf3, 0x0f, 0xa7, %c[modrm]"
        : "+S"(in), "+D"(out), "+c"(count), "+a"(chain)
        : "d"(control), "b"(key), [modrm] "i"(ModRM)
        : "memory", "cc");
#else
    // In 32-bit position-independent code EBX holds the global offset table,
    // so the key pointer is swapped in only for the instruction.
    uintptr_t key_word = reinterpret_cast<uintptr_t>(key);
    __asm__ volatile(
        "xchgl %%ebx, %[key]\n\t"
        "pushfl\n\t"
        "popfl\n\t"
        ".byte 0xf3, 0x0f, 0xa7, %c[modrm]\n\t"
        "xchgl %%ebx, %[key]"
        : "+S"(in), "+D"(out), "+c"(count), "+a"(chain), [key] "+m"(key_word)
        : "d"(control), [modrm] "i"(ModRM)
        : "memory", "cc");
#endif
    return chain;
}

}  // namespace

uint8_t *via_ace_xcrypt(ViaOp op, const uint32_t *key, const uint32_t *control, const uint8_t *in,
                        uint8_t *out, uint32_t blocks, uint8_t *iv) {
    switch (op) {
        case ViaOp::ecb:
            return xcrypt<0xC8>(key, control, in, out, blocks, iv);
        case ViaOp::cbc:
            return xcrypt<0xD0>(key, control, in, out, blocks, iv);
        case ViaOp::cfb:
            return xcrypt<0xE0>(key, control, in, out, blocks, iv);
        case ViaOp::ofb:
            return xcrypt<0xE8>(key, control, in, out, blocks, iv);
    }
    return iv;
}

#endif
