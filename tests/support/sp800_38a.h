// The examples of NIST SP 800-38A appendix F for AES: the data they share and
// the ciphertext of every mode and key size.
#ifndef CFGCRYPT_SP800_38A_H
#define CFGCRYPT_SP800_38A_H

#include <vector>

#include "modes_table.h"
#include "nist_vectors.h"

struct SpExample {
    const char *section;  // appendix section of the encryption example, e.g. "F.2.1"
    Mode encrypt, decrypt;
    int key_index;  // into Sp800_38a::keys: 128, 192, 256 bits
    Bytes ciphertext;
};

struct Sp800_38a {
    Bytes plaintext;  // the four blocks every example encrypts
    Bytes keys[3];    // 128-, 192- and 256-bit
    Bytes iv;         // of CBC, CFB and OFB
    Bytes counter;    // CTR's initial counter block
    std::vector<SpExample> examples;

    // The example of `mode` (either direction) with key `key_index`.
    const SpExample &example(Mode mode, int key_index) const;
};

const Sp800_38a &sp800_38a();

#endif
