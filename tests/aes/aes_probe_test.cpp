// The processor probe, with a stand-in answering the identification leaves.
#include "aes_probe.h"

#include <gtest/gtest.h>

#include <cstring>

#include "aes.h"
#include "processor_stand_in.h"

namespace {

class Probe : public ::testing::Test {
   protected:
    // A VIA processor that reports no engine until a test says otherwise.
    void SetUp() override { use_stand_in(StandInProcessor{.extended_edx = 0}); }
    void TearDown() override { use_real_processor(); }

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
    std::memcpy(stand_in.vendor, "GenuineIntel", 12);
    stand_in.extended_edx = 0xFF;
    EXPECT_EQ(expand_both(), 0);
    EXPECT_EQ(aes_probe_flags(), 0x10);
    EXPECT_EQ(stand_in.vendor_queries, 2);
    EXPECT_EQ(expand_both(), 0);
    EXPECT_EQ(stand_in.vendor_queries, 4);
}

TEST_F(Probe, CentaurWithEngineIsCachedAfterTheFirstProbe) {
    stand_in.extended_edx = 0x123456FF;
    EXPECT_EQ(expand_both(), 0xFF);
    EXPECT_EQ(aes_probe_flags(), 0xDD);
    EXPECT_EQ(stand_in.vendor_queries, 1);
    EXPECT_EQ(expand_both(), 0xFF);
    EXPECT_EQ(stand_in.vendor_queries, 1);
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
        stand_in.highest_extended_leaf = c.highest_leaf;
        stand_in.extended_edx = c.edx;
        EXPECT_EQ(expand_both(), 0);
        EXPECT_EQ(aes_probe_flags(), c.flags);
        EXPECT_EQ(expand_both(), 0);
        EXPECT_EQ(stand_in.vendor_queries, 4);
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

// Installing a stand-in, or going back to the real processor, forgets a cached
// positive answer: the next expansion asks the processor now in place.
TEST_F(Probe, ChangingTheProcessorForgetsACachedEngine) {
    stand_in.extended_edx = 0xC0;
    EXPECT_EQ(expand_both(), 0xFF);
    EXPECT_EQ(aes_probe_flags(), 0xD1);

    use_stand_in(StandInProcessor{.extended_edx = 0});
    EXPECT_EQ(aes_probe_flags(), 0);
    EXPECT_EQ(expand_both(), 0);
    EXPECT_EQ(stand_in.vendor_queries, 2);

    stand_in.extended_edx = 0xC0;
    EXPECT_EQ(expand_both(), 0xFF);
    use_real_processor();
    EXPECT_EQ(aes_probe_flags(), 0);
}

// Checks the machine the tests run on rather than the code, so it steps aside
// on a VIA processor whose engine is enabled.
TEST(RealProcessor, NoEngineOnAProcessorWithout) {
    use_real_processor();
    static const uint8_t key[16] = {};
    aes_enc_ctx ctx;
    aes_encrypt_key128(key, &ctx);
    if (aes_probe_real_engine()) GTEST_SKIP() << "this processor has an enabled VIA AES engine";
    EXPECT_EQ(ctx.hw_mode, 0);
}

}  // namespace
