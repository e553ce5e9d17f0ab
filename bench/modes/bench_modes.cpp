// Every mode over 16 KiB with AES-128, beside OpenSSL's same mode over the same
// buffers in the same process. OpenSSL picks its code path from the
// OPENSSL_ia32cap mask at load time, so the program is run once per path.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>

#include "aes.h"
#include "modes_table.h"
#include "pattern.h"

namespace {

constexpr size_t kBufferBytes = 16 * 1024;
constexpr int32_t kLength = static_cast<int32_t>(kBufferBytes);

struct Buffers {
    alignas(16) uint8_t key[16];
    alignas(16) uint8_t iv[16];
    alignas(16) uint8_t in[kBufferBytes];
    alignas(16) uint8_t out[kBufferBytes];
    Buffers() {
        const auto key_bytes = pattern(16, 3), iv_bytes = pattern(16, 1),
                   data = pattern(kBufferBytes, 7);
        std::copy(key_bytes.begin(), key_bytes.end(), key);
        std::copy(iv_bytes.begin(), iv_bytes.end(), iv);
        std::copy(data.begin(), data.end(), in);
    }
};

void Ours(benchmark::State &state, Mode mode) {
    static Buffers b;
    Keys keys;
    expand_keys(keys, b.key, 16);
    for (auto _ : state) {
        int result = run_mode(mode, keys, b.in, b.out, kLength, b.iv, ctr_step);
        benchmark::DoNotOptimize(result);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferBytes));
}

void OpenSSL(benchmark::State &state, Mode mode) {
    static Buffers b;
    const ModeInfo &info = mode_info(mode);
    const EVP_CIPHER *cipher =
        EVP_get_cipherbyname((std::string("aes-128-") + info.openssl_mode).c_str());
    if (cipher == nullptr) {
        state.SkipWithError("OpenSSL lacks this mode");
        return;
    }
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, cipher, nullptr, b.key, b.iv, info.encrypts ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    for (auto _ : state) {
        int written = 0;
        EVP_CipherUpdate(ctx, b.out, &written, b.in, kLength);
        benchmark::DoNotOptimize(written);
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferBytes));
}

// Ours and OpenSSL's run of each mode one after the other, named by the mode's
// label with '_' for ' ', e.g. "Ours/CBC_decrypt".
const bool kRegistered = [] {
    for (const ModeInfo &info : MODES) {
        std::string name = info.label;
        std::replace(name.begin(), name.end(), ' ', '_');
        benchmark::RegisterBenchmark(("Ours/" + name).c_str(), Ours, info.mode);
        benchmark::RegisterBenchmark(("OpenSSL/" + name).c_str(), OpenSSL, info.mode);
    }
    return true;
}();

}  // namespace
