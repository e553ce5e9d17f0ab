// What the tests of the modes share beyond the common test support: a
// fixture run once on the software path and once on the engine path, key
// expansion with assertions, and buffers at a chosen offset.
#ifndef CFGCRYPT_MODES_SUPPORT_H
#define CFGCRYPT_MODES_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "aes.h"
#include "modes_table.h"
#include "nist_vectors.h"
#include "pattern.h"
#include "processor_stand_in.h"
#include "sp800_38a.h"

// Makes key expansion mark contexts for the engine (installs the stand-in of
// a processor with the engine) and clears the engine model's record.
void use_engine_processor();

void expand(Keys &keys, const Bytes &key);

// A byte area whose start lies `offset` bytes past a 16-byte boundary.
class Buffer {
   public:
    Buffer(size_t size, size_t offset) : storage_(size + 32), offset_(offset) {}
    uint8_t *data() {
        uintptr_t base = reinterpret_cast<uintptr_t>(storage_.data());
        return storage_.data() + ((16 - base % 16) % 16) + offset_;
    }

   private:
    std::vector<uint8_t> storage_;
    size_t offset_;
};

// Fixture parameter: false runs the software path, true the engine path.
class PathTest : public ::testing::TestWithParam<bool> {
   protected:
    void SetUp() override;
    void TearDown() override;
    bool engine() const { return GetParam(); }
    // Checks that expansion marked the contexts as this path expects.
    void expect_path(const Keys &keys) const;
};

std::string path_name(const ::testing::TestParamInfo<bool> &info);

#endif
