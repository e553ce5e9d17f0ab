#include "modes_support.h"

#include "via_ace_model.h"

void use_engine_processor() {
    use_stand_in();
    via_model_reset();
}

void expand(Keys &keys, const Bytes &key) {
    ASSERT_EQ(expand_keys(keys, key.data(), static_cast<int>(key.size())), 0);
}

void PathTest::SetUp() {
    if (engine()) use_engine_processor();
}

void PathTest::TearDown() {
    if (engine()) {
        // The engine is never handed an address it cannot work with.
        EXPECT_EQ(via_model_record().faults, 0u);
        use_real_processor();
    }
}

void PathTest::expect_path(const Keys &keys) const {
    // Expansion marks each context with 0xFF when the engine will be used and 0 when software
    // will.
    const uint8_t expected = engine() ? 0xFF : 0;
    EXPECT_EQ(keys.enc.hw_mode, expected);
    EXPECT_EQ(keys.dec.hw_mode, expected);
}

std::string path_name(const ::testing::TestParamInfo<bool> &info) {
    return info.param ? "Engine" : "Software";
}
