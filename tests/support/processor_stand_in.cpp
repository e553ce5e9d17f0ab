/*
 * Answers the library's identification queries from the global stand_in, which use_stand_in
 * overwrites before it installs stand_in_cpuid as the probe's source.
 */
#include "processor_stand_in.h"

StandInProcessor stand_in;

namespace {

// Four characters of the vendor text, the first in the lowest byte.
uint32_t vendor_word(int offset) {
    uint32_t w = 0;
    // Packs little-endian, so "Cent" puts 'C' in the lowest byte, as leaf 0 returns the vendor
    // text spread over ebx, edx and ecx.
    for (int i = 0; i < 4; ++i)
        w |= uint32_t{static_cast<uint8_t>(stand_in.vendor[offset + i])} << (8 * i);
    return w;
}

}  // namespace

void stand_in_cpuid(uint32_t leaf, aes_cpuid_regs *regs) {
    *regs = {};
    if (leaf == 0) {
        ++stand_in.vendor_queries;
        regs->eax = 1;
        regs->ebx = vendor_word(0);
        regs->edx = vendor_word(4);
        regs->ecx = vendor_word(8);
    } else if (leaf == 0xC0000000) {
        regs->eax = stand_in.highest_extended_leaf;
    } else if (leaf == 0xC0000001 && stand_in.highest_extended_leaf >= 0xC0000001) {
        regs->edx = stand_in.extended_edx;
    }
}

void use_stand_in(const StandInProcessor &processor) {
    stand_in = processor;
    aes_probe_set_cpuid_source(stand_in_cpuid);
}

void use_real_processor() {
    aes_probe_set_cpuid_source(nullptr);
}
