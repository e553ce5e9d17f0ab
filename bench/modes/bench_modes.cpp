// Every mode over 16 KiB with AES-128, beside OpenSSL's same mode over the same
// buffers in the same process. OpenSSL picks its code path from the
// OPENSSL_ia32cap mask at load time, so the program is run once per path.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "aes.h"

namespace {

constexpr size_t kBufferBytes = 16 * 1024;

enum class Mode {
    ecb_encrypt,
    ecb_decrypt,
    cbc_encrypt,
    cbc_decrypt,
    cfb_encrypt,
    cfb_decrypt,
    ofb,
    ctr
};

struct ModeInfo {
    Mode mode;
    const char *name;
    const EVP_CIPHER *(*openssl)();
    bool encrypt;
};

const ModeInfo kModes[] = {
    {Mode::ecb_encrypt, "ECB_encrypt", EVP_aes_128_ecb, true},
    {Mode::ecb_decrypt, "ECB_decrypt", EVP_aes_128_ecb, false},
    {Mode::cbc_encrypt, "CBC_encrypt", EVP_aes_128_cbc, true},
    {Mode::cbc_decrypt, "CBC_decrypt", EVP_aes_128_cbc, false},
    {Mode::cfb_encrypt, "CFB_encrypt", EVP_aes_128_cfb128, true},
    {Mode::cfb_decrypt, "CFB_decrypt", EVP_aes_128_cfb128, false},
    {Mode::ofb, "OFB", EVP_aes_128_ofb, true},
    {Mode::ctr, "CTR", EVP_aes_128_ctr, true},
};

struct Buffers {
    alignas(16) uint8_t key[16];
    alignas(16) uint8_t iv[16];
    alignas(16) uint8_t in[kBufferBytes];
    alignas(16) uint8_t out[kBufferBytes];
    Buffers() {
        for (size_t i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i * 17 + 3);
        for (size_t i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(i * 29 + 1);
        for (size_t i = 0; i < kBufferBytes; ++i) in[i] = static_cast<uint8_t>(i * 131 + 7);
    }
};

void increment_be(uint8_t counter[16]) {
    for (int i = 15; i >= 0; --i)
        if (++counter[i] != 0) break;
}

void Ours(benchmark::State &state, const ModeInfo *info) {
    static Buffers b;
    alignas(16) aes_enc_ctx enc;
    alignas(16) aes_dec_ctx dec;
    aes_encrypt_key128(b.key, &enc);
    aes_decrypt_key128(b.key, &dec);
    const int32_t n = static_cast<int32_t>(kBufferBytes);
    for (auto _ : state) {
        int result = 0;
        switch (info->mode) {
            case Mode::ecb_encrypt:
                result = aes_ecb_encrypt(b.in, b.out, n, &enc);
                break;
            case Mode::ecb_decrypt:
                result = aes_ecb_decrypt(b.in, b.out, n, &dec);
                break;
            case Mode::cbc_encrypt:
                result = aes_cbc_encrypt(b.in, b.out, n, b.iv, &enc);
                break;
            case Mode::cbc_decrypt:
                result = aes_cbc_decrypt(b.in, b.out, n, b.iv, &dec);
                break;
            case Mode::cfb_encrypt:
                result = aes_cfb_encrypt(b.in, b.out, n, b.iv, &enc);
                break;
            case Mode::cfb_decrypt:
                result = aes_cfb_decrypt(b.in, b.out, n, b.iv, &enc);
                break;
            case Mode::ofb:
                result = aes_ofb_crypt(b.in, b.out, n, b.iv, &enc);
                break;
            case Mode::ctr:
                result = aes_ctr_crypt(b.in, b.out, n, b.iv, increment_be, &enc);
                break;
        }
        benchmark::DoNotOptimize(result);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferBytes));
}

void OpenSSL(benchmark::State &state, const ModeInfo *info) {
    static Buffers b;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, info->openssl(), nullptr, b.key, b.iv, info->encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    for (auto _ : state) {
        int written = 0;
        EVP_CipherUpdate(ctx, b.out, &written, b.in, static_cast<int>(kBufferBytes));
        benchmark::DoNotOptimize(written);
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferBytes));
}

// Ours and OpenSSL's run of each mode one after the other.
const bool kRegistered = [] {
    for (const ModeInfo &info : kModes) {
        benchmark::RegisterBenchmark((std::string("Ours/") + info.name).c_str(), Ours, &info);
        benchmark::RegisterBenchmark((std::string("OpenSSL/") + info.name).c_str(), OpenSSL, &info);
    }
    return true;
}();

}  // namespace
