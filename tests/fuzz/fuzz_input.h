// A fuzz input read front to back as a record of small fields, so that a seed
// can be written field by field (tests/fuzz/make_seeds.cpp) and every mutation
// of a byte changes one field. Past the end of the data every field reads as
// zero, so any input, the empty one included, is a valid record.
#ifndef CFGCRYPT_FUZZ_INPUT_H
#define CFGCRYPT_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct FuzzInput {
    const uint8_t *data;
    size_t size;
    size_t position = 0;
};

inline uint8_t take_byte(FuzzInput &input) {
    return input.position < input.size ? input.data[input.position++] : 0;
}

// Four bytes, the first the least significant.
inline uint32_t take_u32(FuzzInput &input) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= uint32_t{take_byte(input)} << (8 * i);
    return value;
}

// count bytes into out, zeros past the end.
inline void take_bytes(FuzzInput &input, uint8_t *out, size_t count) {
    for (size_t i = 0; i < count; ++i) out[i] = take_byte(input);
}

// A byte count, then that many bytes (fewer at the end of the data), at most
// limit of them.
inline Bytes take_counted(FuzzInput &input, size_t limit) {
    size_t count = take_byte(input);
    count = count > limit ? limit : count;
    count = count > input.size - input.position ? input.size - input.position : count;
    Bytes bytes(input.data + input.position, input.data + input.position + count);
    input.position += count;
    return bytes;
}

// The bytes not yet read, at most limit of them.
inline Bytes take_rest(FuzzInput &input, size_t limit) {
    size_t count = input.size - input.position;
    count = count > limit ? limit : count;
    Bytes bytes(input.data + input.position, input.data + input.position + count);
    input.position += count;
    return bytes;
}

// A broken promise: say which, and abort so that libFuzzer keeps the input.
[[noreturn]] inline void fuzz_failure(const char *what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

inline void fuzz_check(bool holds, const char *what) {
    if (!holds) fuzz_failure(what);
}

#endif
