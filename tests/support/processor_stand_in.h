// A stand-in for the processor's identification instruction, so that every
// answer of the AES library's processor probe can be produced on any machine:
// by the tests, and by benchmarks that want the probe's answer cached.
#ifndef CFGCRYPT_PROCESSOR_STAND_IN_H
#define CFGCRYPT_PROCESSOR_STAND_IN_H

#include <cstdint>

#include "aes_probe.h"

// What the stand-in reports, and how often it was asked for the vendor. The
// default is a VIA processor whose AES engine is present and enabled
// (extended feature bits 6 and 7).
struct StandInProcessor {
    char vendor[13] = "CentaurHauls";
    uint32_t highest_extended_leaf = 0xC0000001;
    uint32_t extended_edx = 0xC0;
    int vendor_queries = 0;
};

// The processor the installed stand-in reports; change it freely while it is
// installed.
extern StandInProcessor stand_in;

// Answers identification leaves 0, 0xC0000000 and 0xC0000001 from stand_in,
// every other leaf with zeros.
void stand_in_cpuid(uint32_t leaf, aes_cpuid_regs *regs);

// Installs the stand-in reporting `processor`; the probe cache is cleared.
void use_stand_in(const StandInProcessor &processor = StandInProcessor{});

// Back to this machine's own processor; the probe cache is cleared.
void use_real_processor();

#endif
