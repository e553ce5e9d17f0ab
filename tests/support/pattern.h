// Deterministic test data.
#ifndef CFGCRYPT_PATTERN_H
#define CFGCRYPT_PATTERN_H

#include <cstddef>
#include <cstdint>
#include <vector>

// `size` bytes that differ from position to position and from seed to seed,
// with no period of 16 or of any small power of two.
inline std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + 7 * i + (i >> 3));
    return bytes;
}

#endif
