// Key texts: the 16 letters and digits that stand for an AES-128 key, in the
// key log, on the command line and in wrapped key files. As a key, a text's
// character codes are the key bytes.
#ifndef CFGCRYPT_KEY_TEXT_H
#define CFGCRYPT_KEY_TEXT_H

#include <cstddef>
#include <cstdint>

inline constexpr int kKeyLength = 16;

// An ASCII letter or digit, whatever the locale.
inline bool is_key_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The length characters at text are a key text: 16 of them, each a letter or
// a digit. Reads nothing past text + length.
inline bool is_key_text(const char *text, size_t length) {
    if (length != static_cast<size_t>(kKeyLength)) return false;
    for (size_t i = 0; i < length; ++i)
        if (!is_key_character(text[i])) return false;
    return true;
}

inline const uint8_t *key_bytes(const char *key_text) {
    return reinterpret_cast<const uint8_t *>(key_text);
}

#endif
