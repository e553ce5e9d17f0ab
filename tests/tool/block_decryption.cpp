/*
 * Runs AES-128 over whole 16-byte blocks, each on its own, in either direction, and the two public
 * functions differ only in the direction they pass. The key text and the block length are checked
 * first. Then the blocks go through OpenSSL's EVP interface when CFGCRYPT_WITH_OPENSSL is set,
 * otherwise through the aes.h key-schedule and block calls.
 */
#include "block_decryption.h"

#include <stdexcept>

#ifdef CFGCRYPT_WITH_OPENSSL
#include <openssl/evp.h>
#else
#include "aes.h"
#endif

namespace {

// Encrypts (encrypt set) or decrypts whole blocks under the key text's codes.
Bytes transform_blocks(const std::string &key_text, const Bytes &data, bool encrypt) {
    // Input of 20 bytes is refused, since 20 % 16 is 4.
    if (key_text.size() != 16 || data.size() % 16 != 0)
        throw std::invalid_argument("not a key text or not whole blocks");
    // Each character's code is used directly as one key byte, with no hashing.
    const auto *key = reinterpret_cast<const unsigned char *>(key_text.data());
    Bytes result(data.size());
#ifdef CFGCRYPT_WITH_OPENSSL
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int written = 0, final_written = 0;
    // The && chain stops at the first failing step. Padding is off, so Final adds no bytes.
    const bool ok =
        ctx != nullptr &&
        EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
        EVP_CipherUpdate(ctx, result.data(), &written, data.data(),
                         static_cast<int>(data.size())) == 1 &&
        EVP_CipherFinal_ex(ctx, result.data() + written, &final_written) == 1;
    // The context is freed before the check, so the throw cannot leak it.
    EVP_CIPHER_CTX_free(ctx);
    // Output must match input in size: 32 bytes in, 32 out.
    if (!ok || static_cast<size_t>(written + final_written) != data.size())
        throw std::runtime_error("OpenSSL block cipher failed");
#else
    if (encrypt) {
        aes_enc_ctx ctx;
        aes_encrypt_key128(key, &ctx);
        // Every 16-byte block is encrypted alone, with no chaining between blocks.
        for (size_t at = 0; at < data.size(); at += 16) aes_encrypt(&data[at], &result[at], &ctx);
    } else {
        aes_dec_ctx ctx;
        aes_decrypt_key128(key, &ctx);
        for (size_t at = 0; at < data.size(); at += 16) aes_decrypt(&data[at], &result[at], &ctx);
    }
#endif
    return result;
}

}  // namespace

Bytes decrypt_blocks(const std::string &key_text, const Bytes &data) {
    return transform_blocks(key_text, data, false);
}

Bytes encrypt_blocks(const std::string &key_text, const Bytes &plain) {
    return transform_blocks(key_text, plain, true);
}
