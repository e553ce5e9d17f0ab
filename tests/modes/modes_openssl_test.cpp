// Randomized comparison with OpenSSL's libcrypto for every mode and key size:
// random lengths, messages split into random pieces, in place, and buffers off
// a 16-byte boundary, on the software path and on the engine path.
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "modes_support.h"
#include "via_ace_model.h"

namespace {

// OpenSSL's cipher for the mode and key size, e.g. "aes-192-cfb" (CFB128).
const EVP_CIPHER *openssl_cipher(Mode mode, size_t key_size) {
    // The bit count comes from the key's byte length, so a 24-byte key with CBC asks for
    // "aes-192-" followed by the mode's OpenSSL name.
    const std::string name =
        "aes-" + std::to_string(8 * key_size) + "-" + mode_info(mode).openssl_mode;
    const EVP_CIPHER *cipher = EVP_get_cipherbyname(name.c_str());
    EXPECT_NE(cipher, nullptr) << name;
    return cipher;
}

// What OpenSSL leaves after taking the whole message in one call, held against our output,
// chaining value and stream position after our calls.
struct Reference {
    Bytes out;
    Bytes iv;  // OpenSSL's chaining value after the message
    int num;   // its position inside the current block
};

Reference openssl_run(Mode mode, const Bytes &key, const Bytes &iv, const Bytes &in) {
    const bool encrypt = mode_info(mode).encrypts;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // One spare block gives EVP_CipherFinal_ex room to write past what EVP_CipherUpdate produced;
    // the vector is cut back to what both wrote.
    Reference r{Bytes(in.size() + 16), Bytes(16), 0};
    int n = 0, final_n = 0;
    EXPECT_EQ(EVP_CipherInit_ex(ctx, openssl_cipher(mode, key.size()), nullptr, key.data(),
                                has_iv(mode) ? iv.data() : nullptr, encrypt ? 1 : 0),
              1);
    // With padding off, block modes handle exactly the message's whole blocks and Final adds
    // nothing; the lengths chosen for them are always multiples of 16.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx, r.out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, r.out.data() + n, &final_n), 1);
    r.out.resize(static_cast<size_t>(n + final_n));
    if (has_iv(mode)) {
        EXPECT_EQ(EVP_CIPHER_CTX_get_updated_iv(ctx, r.iv.data(), 16), 1);
    }
    // For stream modes this is the byte position inside the current block, compared with our
    // stream_pos.
    r.num = EVP_CIPHER_CTX_get_num(ctx);
    EVP_CIPHER_CTX_free(ctx);
    return r;
}

class OpenSslDifferential : public PathTest {};

TEST_P(OpenSslDifferential, EveryModeAndKeySizeAgreesInPiecesInPlaceAndOffAlignment) {
    // The seed differs by path, so the software and engine runs draw different cases, yet each run
    // repeats exactly.
    std::mt19937 rng(20240601u + (engine() ? 1u : 0u));
    auto uniform = [&rng](size_t lo, size_t hi) {
        return std::uniform_int_distribution<size_t>(lo, hi)(rng);
    };
    const size_t fixed_pieces[] = {1, 5, 15, 16, 17};
    for (const ModeInfo &info : MODES) {
        const Mode mode = info.mode;
        for (size_t key_size : {16u, 24u, 32u}) {
            for (int trial = 0; trial < 60; ++trial) {
                Bytes key(key_size), iv(16);
                for (auto &b : key) b = static_cast<uint8_t>(rng());
                for (auto &b : iv) b = static_cast<uint8_t>(rng());
                // Counters near a carry out of the low bytes as well.
                if (mode == Mode::ctr && trial % 3 == 0) std::memset(iv.data() + 12, 0xFF, 4);
                size_t length = uniform(0, 700);
                // Block modes get whole blocks only: 700 drawn becomes 688.
                if (!is_stream(mode)) length -= length % 16;
                Bytes message(length);
                for (auto &b : message) b = static_cast<uint8_t>(rng());

                // Piece sizes: one call, fixed sizes, or random sizes.
                const size_t choice = uniform(0, 6);
                const size_t unit = is_stream(mode) ? 1 : 16;
                const bool random_pieces = choice >= 6;
                // Choice 0 is one call, 1 to 5 pick a fixed size, and 6 draws a size per call.
                size_t piece = choice == 0 ? length : choice <= 5 ? fixed_pieces[choice - 1] : 0;
                // For block modes a fixed size counts blocks: choice 4 gives 16 blocks, so 688
                // bytes go as 256, 256 and 176.
                if (!is_stream(mode)) piece = piece == 0 || piece >= length ? length : 16 * piece;
                const size_t in_offset = uniform(0, 15), out_offset = uniform(0, 15),
                             iv_offset = uniform(0, 15);
                const bool in_place = uniform(0, 3) == 0;
                SCOPED_TRACE(::testing::Message()
                             << mode_name(mode) << " key " << key_size << " length " << length
                             << " piece " << (random_pieces ? 0 : piece) << " offsets " << in_offset
                             << "/" << out_offset << "/" << iv_offset
                             << (in_place ? " in place" : ""));

                const Reference ref = openssl_run(mode, key, iv, message);
                Keys keys;
                expand(keys, key);
                expect_path(keys);
                Buffer in(length, in_offset), out(length, out_offset), chain(16, iv_offset);
                std::copy(message.begin(), message.end(), in.data());
                std::memcpy(chain.data(), iv.data(), 16);
                // In place, input and output share the input buffer and the output buffer goes
                // unused.
                uint8_t *target = in_place ? in.data() : out.data();
                for (size_t done = 0; done < length;) {
                    // A random piece is 1 to 40 units, up to 640 bytes for block modes.
                    size_t n = random_pieces ? unit * uniform(1, 40) : piece;
                    n = std::min(n, length - done);
                    ASSERT_EQ(run_mode(mode, keys, in.data() + done, target + done,
                                       static_cast<int32_t>(n), chain.data()),
                              0);
                    done += n;
                }
                // Comparing hex strings makes a mismatch print readable bytes.
                ASSERT_EQ(to_hex(target, length), to_hex(ref.out));
                // ECB has no chaining value, so OpenSSL's zeroed iv is never compared for it.
                if (!has_iv(mode)) continue;
                Bytes ours(chain.data(), chain.data() + 16);
                int pos = stream_pos(mode, keys);
                // OpenSSL steps its counter as soon as a block's keystream is
                // made; ours steps once the block is used up.
                if (mode == Mode::ctr && pos != 0) {
                    ctr_increment(ours.data());
                    if (pos == 16) pos = 0;
                }
                EXPECT_EQ(to_hex(ours), to_hex(ref.iv));
                if (is_stream(mode)) {
                    EXPECT_EQ(pos, ref.num);
                }
            }
        }
    }
    // On the engine path at least one operation must have reached the model, or the run would only
    // have tested software.
    if (engine()) {
        EXPECT_GT(via_model_record().operations, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, OpenSslDifferential, ::testing::Bool(), path_name);

}  // namespace
