// Reader of NIST's test vector files (CAVP ".rsp" and the same layout in
// ".txt"), as Debian's python3-cryptography-vectors installs them.
#ifndef CFGCRYPT_NIST_VECTORS_H
#define CFGCRYPT_NIST_VECTORS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using Bytes = std::vector<uint8_t>;

// One record: the fields of a COUNT block and the section it stands in.
struct NistVector {
    bool encrypt = true;  // [ENCRYPT] or [DECRYPT]; files with no section count as encrypt
    int count = 0;
    Bytes key, iv, plaintext, ciphertext;
};

// Hex text to bytes; throws std::invalid_argument on a character that is not hex.
Bytes from_hex(std::string_view hex);

std::string to_hex(const uint8_t *data, size_t size);
inline std::string to_hex(const Bytes &bytes) {
    return to_hex(bytes.data(), bytes.size());
}

// Every record of the file at `relative` inside the vector folder, in file
// order. Throws std::runtime_error when the file cannot be read or holds none.
std::vector<NistVector> read_nist_file(const std::string &relative);

// The folder the files are read from.
std::string nist_vectors_dir();

#endif
