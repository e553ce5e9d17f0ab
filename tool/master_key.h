// The key that wraps every file key into its "_Security.enc" file. Its 16
// character codes are the AES-128 key bytes.
#ifndef CFGCRYPT_MASTER_KEY_H
#define CFGCRYPT_MASTER_KEY_H

#include <cstdint>

inline constexpr char kMasterKey[17] = "Nq4Tz8WbLr2XkV7m";

// Key texts are 16 letters and digits; as AES keys their character codes are
// the bytes.
inline constexpr int kKeyLength = 16;

inline bool is_key_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

inline const uint8_t *key_bytes(const char *key_text) {
    return reinterpret_cast<const uint8_t *>(key_text);
}

#endif
