// Block functions and key expansions, beside OpenSSL's AES-128-ECB over the
// same 16 KiB buffer in the same process. OpenSSL picks its code path from
// the OPENSSL_ia32cap mask at load time, so the program is run once per path.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "aes.h"
#include "pattern.h"
#include "processor_stand_in.h"

namespace {

constexpr size_t kBufferBytes = 16 * 1024;

void Ours_Encrypt(benchmark::State &state) {
    const auto key = pattern(32, 1);
    auto buffer = pattern(kBufferBytes, 2);
    aes_enc_ctx ctx;
    aes_encrypt_key(key.data(), static_cast<int>(state.range(0)), &ctx);
    for (auto _ : state) {
        for (size_t i = 0; i < kBufferBytes; i += 16)
            aes_encrypt(buffer.data() + i, buffer.data() + i, &ctx);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferBytes));
}
BENCHMARK(Ours_Encrypt)->Arg(128)->Arg(256);

void Ours_Decrypt(benchmark::State &state) {
    const auto key = pattern(32, 1);
    auto buffer = pattern(kBufferBytes, 2);
    aes_dec_ctx ctx;
    aes_decrypt_key(key.data(), static_cast<int>(state.range(0)), &ctx);
    for (auto _ : state) {
        for (size_t i = 0; i < kBufferBytes; i += 16)
            aes_decrypt(buffer.data() + i, buffer.data() + i, &ctx);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferBytes));
}
BENCHMARK(Ours_Decrypt)->Arg(128)->Arg(256);

// With cached_probe the stand-in reports a processor with the engine, so the
// probe's answer is cached and the expansion is measured alone. On any other
// processor every expansion probes again, and the identification instruction
// dominates (it traps to the hypervisor in a virtual machine).
template <typename Ctx, int (*Expand)(const uint8_t *, int, Ctx *)>
void KeyExpansion(benchmark::State &state) {
    const bool cached_probe = state.range(1) != 0;
    if (cached_probe)
        use_stand_in();
    else
        use_real_processor();
    auto key = pattern(32, 1);
    Ctx ctx;
    for (auto _ : state) {
        Expand(key.data(), static_cast<int>(state.range(0)), &ctx);
        benchmark::DoNotOptimize(ctx);
        key[0] = static_cast<uint8_t>(ctx.round_keys[5]);
    }
    use_real_processor();
}
BENCHMARK(KeyExpansion<aes_enc_ctx, aes_encrypt_key>)
    ->Name("Ours_EncryptKey")
    ->ArgNames({"bits", "cached_probe"})
    ->ArgsProduct({{128, 192, 256}, {0, 1}});
BENCHMARK(KeyExpansion<aes_dec_ctx, aes_decrypt_key>)
    ->Name("Ours_DecryptKey")
    ->ArgNames({"bits", "cached_probe"})
    ->ArgsProduct({{128, 192, 256}, {0, 1}});

void OpenSSL_Ecb(benchmark::State &state) {
    const bool encrypt = state.range(0) != 0;
    const auto key = pattern(16, 1);
    auto buffer = pattern(kBufferBytes, 2);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    for (auto _ : state) {
        int written = 0;
        EVP_CipherUpdate(ctx, buffer.data(), &written, buffer.data(),
                         static_cast<int>(kBufferBytes));
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferBytes));
}
BENCHMARK(OpenSSL_Ecb)->ArgName("encrypt")->Arg(1)->Arg(0);

}  // namespace
