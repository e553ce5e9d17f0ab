// The key that wraps every file key into its wrapped key file. Its 16
// character codes are the AES-128 key bytes.
#ifndef CFGCRYPT_MASTER_KEY_H
#define CFGCRYPT_MASTER_KEY_H

#include "key_text.h"

inline constexpr char kMasterKey[kKeyLength + 1] = "Nq4Tz8WbLr2XkV7m";

#endif
