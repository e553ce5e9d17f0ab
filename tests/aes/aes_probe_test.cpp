// The processor probe, with a stand-in answering the identification leaves.
#include "aes_probe.h"

#include <gtest/gtest.h>

#include <cstring>

#include "aes.h"

namespace {

// What the stand-in processor reports, and how often it was asked.
struct FakeProcessor {
    char vendor[13] = "CentaurHauls";
    uint32_t highest_extended_leaf = 0xC0000001;
    uint32_t extended_edx = 0;
    int vendor_queries = 0;
};

FakeProcessor fake;

uint32_t vendor_word(int offset) {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i)
        w |= uint32_t{static_cast<uint8_t>(fake.vendor[offset + i])} << (8 * i);
    return w;
}

void fake_cpuid(uint32_t leaf, aes_cpuid_regs *regs) {
    *regs = {};
    if (leaf == 0) {
        ++fake.vendor_queries;
        regs->eax = 1;
        regs->ebx = vendor_word(0);
        regs->edx = vendor_word(4);
        regs->ecx = vendor_word(8);
    } else if (leaf == 0xC0000000) {
        regs->eax = fake.highest_extended_leaf;
    } else if (leaf == 0xC0000001 && fake.highest_extended_leaf >= 0xC0000001) {
        regs->edx = fake.extended_edx;
    }
}

class Probe : public ::testing::Test {
   protected:
    void SetUp() override {
        fake = FakeProcessor{};
        aes_probe_set_cpuid_source(fake_cpuid);
    }
    void TearDown() override { aes_probe_set_cpuid_source(nullptr); }

    // hw_mode after one expansion of each kind, which must agree.
    static uint8_t expand_both() {
        static const uint8_t key[32] = {1, 2, 3};
        aes_enc_ctx enc;
        aes_dec_ctx dec;
        std::memset(&enc, 0x77, sizeof enc);
        std::memset(&dec, 0x77, sizeof dec);
        aes_encrypt_key256(key, &enc);
        aes_decrypt_key128(key, &dec);
        EXPECT_EQ(enc.hw_mode, dec.hw_mode);
        EXPECT_EQ(enc.stream_pos, 0);
        EXPECT_EQ(dec.reserved, 0);
        return enc.hw_mode;
    }
};

TEST_F(Probe, OtherVendorNeverMarksAndIsAskedAgainEachTime) {
    std::memcpy(fake.vendor, "GenuineIntel", 12);
    fake.extended_edx = 0xFF;
    EXPECT_EQ(expand_both(), 0);
    EXPECT_EQ(aes_probe_flags(), 0x10);
    EXPECT_EQ(fake.vendor_queries, 2);
    EXPECT_EQ(expand_both(), 0);
    EXPECT_EQ(fake.vendor_queries, 4);
}

TEST_F(Probe, CentaurWithEngineIsCachedAfterTheFirstProbe) {
    fake.extended_edx = 0x123456FF;
    EXPECT_EQ(expand_both(), 0xFF);
    EXPECT_EQ(aes_probe_flags(), 0xDD);
    EXPECT_EQ(fake.vendor_queries, 1);
    EXPECT_EQ(expand_both(), 0xFF);
    EXPECT_EQ(fake.vendor_queries, 1);
}

TEST_F(Probe, CentaurWithoutUsableEngineNeverMarks) {
    struct Case {
        uint32_t highest_leaf;
        uint32_t edx;
        uint8_t flags;
    };
    const Case cases[] = {
        {0xC0000000, 0xFF, 0x11},  // no extended feature leaf
        {0x80000000, 0xFF, 0x11},  // below the Centaur range altogether
        {0xC0000001, 0x4C, 0x5D},  // engine present, not enabled
        {0xC0000001, 0x8C, 0x9D},  // enabled bit alone
        {0xC0000001, 0x33, 0x11},  // bits outside the mask are dropped
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.highest_leaf << " " << c.edx);
        SetUp();
        fake.highest_extended_leaf = c.highest_leaf;
        fake.extended_edx = c.edx;
        EXPECT_EQ(expand_both(), 0);
        EXPECT_EQ(aes_probe_flags(), c.flags);
        EXPECT_EQ(expand_both(), 0);
        EXPECT_EQ(fake.vendor_queries, 4);
    }
}

TEST(RealProcessor, IdentificationInstructionMatchesTheTarget) {
#if defined(__i386__) || defined(__x86_64__)
    EXPECT_EQ(aes_probe_has_cpuid(), 1);
#else
    EXPECT_EQ(aes_probe_has_cpuid(), 0);
#endif
}

#if defined(__i386__)
// The test inverts bit 21 of the flags; starting from a set ID flag must find
// the instruction as well as starting from a clear one.
TEST(RealProcessor, FoundWithTheIdFlagAlreadySet) {
    uint32_t flags;
    __asm__ volatile(
        "pushfl\n\t"
        "orl $0x200000, (%%esp)\n\t"
        "popfl\n\t"
        "pushfl\n\t"
        "popl %0"
        : "=r"(flags)
        :
        : "cc");
    ASSERT_NE(flags & 0x200000, 0u);
    EXPECT_EQ(aes_probe_has_cpuid(), 1);
}
#endif

TEST(RealProcessor, ThisMachineHasNoEngine) {
    aes_probe_set_cpuid_source(nullptr);
    static const uint8_t key[16] = {};
    aes_enc_ctx ctx;
    aes_encrypt_key128(key, &ctx);
    EXPECT_EQ(ctx.hw_mode, 0);
}

}  // namespace
