/*
 * Parses NIST vector files line by line into NistVector records and converts between hex text and
 * bytes; read_nist_file decodes each field with from_hex, so one malformed hex field aborts the
 * whole read with std::invalid_argument.
 */
#include "nist_vectors.h"

#include <fstream>
#include <stdexcept>

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument(std::string("not a hex digit: ") + c);
}

Bytes from_hex(std::string_view hex) {
    // Odd length is rejected before any digit is read; empty text gives no bytes, and "a5" becomes
    // 0xa5 (10 shifted left four bits, OR 5).
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd number of hex digits");
    Bytes bytes(hex.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(hex_value(hex[2 * i]) << 4 | hex_value(hex[2 * i + 1]));
    return bytes;
}

std::string to_hex(const uint8_t *data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        // Lowercase, high nibble first, so 0xa5 becomes "a5".
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

std::string nist_vectors_dir() {
    // CFGCRYPT_VECTORS_DIR is a macro that has to be defined when this file is compiled.
    return CFGCRYPT_VECTORS_DIR;
}

static std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // A trailing carriage return is stripped too, so files with CRLF line ends parse like LF ones.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

std::vector<NistVector> read_nist_file(const std::string &relative) {
    std::string path = nist_vectors_dir() + "/" + relative;
    std::ifstream file(path);
    if (!file) throw std::runtime_error("cannot read " + path);

    std::vector<NistVector> vectors;
    bool encrypt = true;
    bool open = false;
    std::string line;
    while (std::getline(file, line)) {
        std::string_view text = trim(line);
        if (text.empty() || text.front() == '#') continue;
        // A section header sets the direction for the records after it and closes the current one,
        // so fields between a header and the next COUNT are dropped.
        if (text == "[ENCRYPT]" || text == "[DECRYPT]") {
            encrypt = text == "[ENCRYPT]";
            open = false;
            continue;
        }
        size_t eq = text.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = trim(text.substr(0, eq));
        std::string_view value = trim(text.substr(eq + 1));
        if (name == "COUNT") {
            vectors.push_back(NistVector{encrypt, std::stoi(std::string(value)), {}, {}, {}, {}});
            open = true;
            continue;
        }
        // Fields before the first COUNT are skipped; a repeated field overwrites the earlier one,
        // and names other than the four below are ignored.
        if (!open) continue;
        NistVector &v = vectors.back();
        if (name == "KEY")
            v.key = from_hex(value);
        else if (name == "IV")
            v.iv = from_hex(value);
        else if (name == "PLAINTEXT")
            v.plaintext = from_hex(value);
        else if (name == "CIPHERTEXT")
            v.ciphertext = from_hex(value);
    }
    if (vectors.empty()) throw std::runtime_error("no test vectors in " + path);
    return vectors;
}
