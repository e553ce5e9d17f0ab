// The engine's instructions cannot run on a processor without the engine, so
// the compiled wrapper is inspected instead: it must hold each instruction's
// documented bytes, after a write of the flags word that makes the engine
// reload its key and control word.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "via_ace.h"

namespace {

#if defined(__i386__) || defined(__x86_64__)

// Far enough to cover the wrapper in every build, optimised or not.
constexpr size_t SCAN_BYTES = 1024;
// How far before an instruction its flags write (POPF) may lie.
constexpr size_t FLAGS_WRITE_REACH = 48;
constexpr uint8_t POPF = 0x9D;

TEST(EngineInstructions, WrapperHoldsEachOnceAfterAFlagsWrite) {
    const auto *code = reinterpret_cast<const uint8_t *>(&via_ace_xcrypt);
    const struct {
        const char *name;
        uint8_t bytes[4];
    } instructions[] = {{"REP XCRYPTECB", {0xF3, 0x0F, 0xA7, 0xC8}},
                        {"REP XCRYPTCBC", {0xF3, 0x0F, 0xA7, 0xD0}},
                        {"REP XCRYPTCFB", {0xF3, 0x0F, 0xA7, 0xE0}},
                        {"REP XCRYPTOFB", {0xF3, 0x0F, 0xA7, 0xE8}}};
    for (const auto &instruction : instructions) {
        SCOPED_TRACE(instruction.name);
        int found = 0;
        for (size_t i = 0; i + 4 <= SCAN_BYTES; ++i) {
            bool match = true;
            for (size_t j = 0; j < 4; ++j) match = match && code[i + j] == instruction.bytes[j];
            if (!match) continue;
            ++found;
            bool flags_written = false;
            for (size_t back = 1; back <= FLAGS_WRITE_REACH && back <= i; ++back)
                flags_written = flags_written || code[i - back] == POPF;
            EXPECT_TRUE(flags_written) << "at byte " << i;
        }
        EXPECT_EQ(found, 1);
    }
}

#else

TEST(EngineInstructions, WrapperHoldsEachOnceAfterAFlagsWrite) {
    GTEST_SKIP() << "the VIA engine's instructions exist on x86 only";
}

#endif

}  // namespace
