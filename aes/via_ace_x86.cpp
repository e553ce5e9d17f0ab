// The real engine instructions of VIA processors (REP XCRYPTECB, CBC, CFB,
// OFB), emitted as their byte sequences so that any assembler takes them.
#include "via_ace.h"

#if defined(__i386__) || defined(__x86_64__)

#include <x86intrin.h>

#include <cstdint>

namespace {

// One REP XCRYPT instruction whose last byte (the ModRM byte) selects the mode,
// always inlined so that the wrapper's own code holds all four. Writing the flags word is the
// engine's signal to reload key and control word; the compiler's own flags built-ins keep clear of
// the x86-64 red zone. EBX is named as an input even in 32-bit position-independent code, where the
// compiler saves and restores the global offset table pointer around it.
template <uint8_t ModRM>
[[gnu::always_inline]] inline uint8_t *xcrypt(const uint32_t *key, const uint32_t *control,
                                              const uint8_t *in, uint8_t *out, uint32_t blocks,
                                              uint8_t *iv) {
    uintptr_t count = blocks;
    uint8_t *chain = iv;
    __writeeflags(__readeflags());
    __asm__ volatile(".byte 0xf3, 0x0f, 0xa7, %c[modrm]"
                     : "+S"(in), "+D"(out), "+c"(count), "+a"(chain)
                     : "d"(control), "b"(key), [modrm] "i"(ModRM)
                     : "memory", "cc");
    return chain;
}

}  // namespace

uint8_t *via_ace_xcrypt(ViaOp op, const uint32_t *key, const uint32_t *control, const uint8_t *in,
                        uint8_t *out, uint32_t blocks, uint8_t *iv) {
    switch (via_modrm(op)) {
        case via_modrm(ViaOp::ecb_encrypt):
            return xcrypt<via_modrm(ViaOp::ecb_encrypt)>(key, control, in, out, blocks, iv);
        case via_modrm(ViaOp::cbc_encrypt):
            return xcrypt<via_modrm(ViaOp::cbc_encrypt)>(key, control, in, out, blocks, iv);
        case via_modrm(ViaOp::cfb_encrypt):
            return xcrypt<via_modrm(ViaOp::cfb_encrypt)>(key, control, in, out, blocks, iv);
        default:
            return xcrypt<via_modrm(ViaOp::ofb)>(key, control, in, out, blocks, iv);
    }
}

#endif
