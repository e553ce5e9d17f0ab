#include "block_decryption.h"

#include <stdexcept>

#ifdef CFGCRYPT_WITH_OPENSSL
#include <openssl/evp.h>
#else
#include "aes.h"
#endif

Bytes decrypt_blocks(const std::string &key_text, const Bytes &data) {
    if (key_text.size() != 16 || data.size() % 16 != 0)
        throw std::invalid_argument("not a key text or not whole blocks");
    const auto *key = reinterpret_cast<const unsigned char *>(key_text.data());
    Bytes plain(data.size());
#ifdef CFGCRYPT_WITH_OPENSSL
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int written = 0, final_written = 0;
    const bool ok = ctx != nullptr &&
                    EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_DecryptUpdate(ctx, plain.data(), &written, data.data(),
                                      static_cast<int>(data.size())) == 1 &&
                    EVP_DecryptFinal_ex(ctx, plain.data() + written, &final_written) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok || static_cast<size_t>(written + final_written) != data.size())
        throw std::runtime_error("OpenSSL decryption failed");
#else
    aes_dec_ctx ctx;
    aes_decrypt_key128(key, &ctx);
    for (size_t at = 0; at < data.size(); at += 16) aes_decrypt(&data[at], &plain[at], &ctx);
#endif
    return plain;
}

Bytes encrypt_blocks(const std::string &key_text, const Bytes &plain) {
    if (key_text.size() != 16 || plain.size() % 16 != 0)
        throw std::invalid_argument("not a key text or not whole blocks");
    const auto *key = reinterpret_cast<const unsigned char *>(key_text.data());
    Bytes data(plain.size());
#ifdef CFGCRYPT_WITH_OPENSSL
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int written = 0, final_written = 0;
    const bool ok = ctx != nullptr &&
                    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_EncryptUpdate(ctx, data.data(), &written, plain.data(),
                                      static_cast<int>(plain.size())) == 1 &&
                    EVP_EncryptFinal_ex(ctx, data.data() + written, &final_written) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok || static_cast<size_t>(written + final_written) != plain.size())
        throw std::runtime_error("OpenSSL encryption failed");
#else
    aes_enc_ctx ctx;
    aes_encrypt_key128(key, &ctx);
    for (size_t at = 0; at < plain.size(); at += 16) aes_encrypt(&plain[at], &data[at], &ctx);
#endif
    return data;
}
