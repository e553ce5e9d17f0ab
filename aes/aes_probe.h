/*
 * The processor probe's seam, internal to the library and its tests. A test
 * stands in for the processor's identification instruction with a function of
 * its own, so every answer of the probe can be produced on any machine.
 */
#ifndef CFGCRYPT_AES_PROBE_H
#define CFGCRYPT_AES_PROBE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* hw_mode of a context whose whole blocks the modes hand to the engine. */
#define AES_HW_MODE_ENGINE 0xFF

/* The four registers one identification leaf returns. */
typedef struct aes_cpuid_regs {
    uint32_t eax, ebx, ecx, edx;
} aes_cpuid_regs;

typedef void (*aes_cpuid_source)(uint32_t leaf, aes_cpuid_regs *regs);

/*
 * Answer identification leaves with source instead of the processor (which is
 * then taken to have the instruction), or with the processor again when source
 * is null. Either way the probe cache is cleared, as at program start.
 */
void aes_probe_set_cpuid_source(aes_cpuid_source source);

/* The probe cache byte, as the last probe left it. */
uint8_t aes_probe_flags(void);

/*
 * 1 when no stand-in answers and the cache holds this processor's answer that
 * its AES engine is present and enabled: only then may the engine's
 * instructions run. Else 0.
 */
int aes_probe_real_engine(void);

/*
 * 1 if this processor has the identification instruction: on 32-bit x86 by
 * whether the ID flag (bit 21) of the flags register can be toggled; always on
 * x86-64; never elsewhere. Ignores any stand-in.
 */
int aes_probe_has_cpuid(void);

#ifdef __cplusplus
}
#endif

#endif
