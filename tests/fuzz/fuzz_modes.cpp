// The modes of operation against two references: a model written here that
// runs each mode one byte at a time over the block functions, and OpenSSL's
// libcrypto. The library's run is split into the pieces the input chooses,
// with buffers off a 16-byte boundary or in place, on the software path or on
// the engine model; its output is then decrypted again, in other pieces.
//
// Input record (fuzz_input.h), in order:
//   mode         byte, modulo 8, in the order of MODES
//   key size     byte, modulo 3: 16, 24 or 32 bytes
//   flags        byte: 1 engine path, 2 in place, 4 a call the mode must refuse first
//   offsets      3 bytes, modulo 16: input, output and iv past a 16-byte boundary
//   key          32 bytes, of which the key size are used
//   iv           16 bytes (CTR: the counter block)
//   pieces       counted bytes: the sizes of the calls, repeated as needed
//   pieces back  counted bytes: the same for the decryption of the output
//   message      the rest, at most 4096 bytes; ECB and CBC cut it to whole blocks
// A piece byte b is b bytes for CFB, OFB and CTR and 16 * (b mod 10) bytes for
// ECB and CBC; no pieces means one call.
#include <openssl/evp.h>

#include <algorithm>
#include <new>
#include <string>

#include "aes.h"
#include "fuzz_input.h"
#include "modes_table.h"
#include "processor_stand_in.h"
#include "via_ace_model.h"

namespace {

constexpr size_t kMaxMessage = 4096;
constexpr uint8_t kEnginePath = 1, kInPlace = 2, kRefusedCallFirst = 4;

// Exactly size bytes starting offset bytes past a 16-byte boundary, so that the
// address sanitizer sees any byte touched past the end.
class OffsetBuffer {
   public:
    OffsetBuffer(size_t size, size_t offset)
        : base_(static_cast<uint8_t *>(::operator new (offset + size + 1, std::align_val_t{16}))),
          offset_(offset),
          size_(size) {}
    ~OffsetBuffer() { ::operator delete (base_, std::align_val_t{16}); }
    OffsetBuffer(const OffsetBuffer &) = delete;
    OffsetBuffer &operator=(const OffsetBuffer &) = delete;
    uint8_t *data() { return base_ + offset_; }
    Bytes bytes() { return Bytes(data(), data() + size_); }

   private:
    uint8_t *base_;
    size_t offset_, size_;
};

Mode inverse(Mode mode) {
    switch (mode) {
        case Mode::ecb_encrypt:
            return Mode::ecb_decrypt;
        case Mode::ecb_decrypt:
            return Mode::ecb_encrypt;
        case Mode::cbc_encrypt:
            return Mode::cbc_decrypt;
        case Mode::cbc_decrypt:
            return Mode::cbc_encrypt;
        case Mode::cfb_encrypt:
            return Mode::cfb_decrypt;
        case Mode::cfb_decrypt:
            return Mode::cfb_encrypt;
        case Mode::ofb:
        case Mode::ctr:
            return mode;
    }
    return mode;
}

// The chaining state after a message: the iv (or counter) buffer, the
// position in the current block, and for CTR the counter steps taken.
struct Chain {
    uint8_t iv[16];
    int position = 0;
    int steps = 0;
};

// The mode over the whole message from its definition, one byte at a time for
// the stream modes. CTR steps its counter as soon as a block is used up.
Bytes model_run(Mode mode, const Keys &keys, const Bytes &in, Chain &chain) {
    Bytes out(in.size());
    uint8_t *reg = chain.iv;
    uint8_t block[16];
    switch (mode) {
        case Mode::ecb_encrypt:
        case Mode::ecb_decrypt:
        case Mode::cbc_encrypt:
        case Mode::cbc_decrypt:
            for (size_t at = 0; at < in.size(); at += 16) {
                const uint8_t *p = in.data() + at;
                uint8_t *o = out.data() + at;
                if (mode == Mode::ecb_encrypt) {
                    aes_encrypt(p, o, &keys.enc);
                } else if (mode == Mode::ecb_decrypt) {
                    aes_decrypt(p, o, &keys.dec);
                } else if (mode == Mode::cbc_encrypt) {
                    for (int i = 0; i < 16; ++i) reg[i] ^= p[i];
                    aes_encrypt(reg, reg, &keys.enc);
                    std::memcpy(o, reg, 16);
                } else {
                    aes_decrypt(p, block, &keys.dec);
                    for (int i = 0; i < 16; ++i) o[i] = block[i] ^ reg[i];
                    std::memcpy(reg, p, 16);
                }
            }
            break;
        case Mode::cfb_encrypt:
        case Mode::cfb_decrypt:
        case Mode::ofb:
            for (size_t n = 0; n < in.size(); ++n) {
                if (chain.position == 0) aes_encrypt(reg, reg, &keys.enc);
                const int p = chain.position;
                out[n] = in[n] ^ reg[p];
                if (mode == Mode::cfb_encrypt) reg[p] = out[n];
                if (mode == Mode::cfb_decrypt) reg[p] = in[n];
                chain.position = (p + 1) % 16;
            }
            break;
        case Mode::ctr:
            for (size_t n = 0; n < in.size(); ++n) {
                if (chain.position == 0) aes_encrypt(reg, block, &keys.enc);
                out[n] = in[n] ^ block[chain.position];
                if (++chain.position == 16) {
                    ctr_step(reg);
                    ++chain.steps;
                    chain.position = 0;
                }
            }
            break;
    }
    return out;
}

const EVP_CIPHER *openssl_cipher(Mode mode, size_t key_size) {
    const std::string name =
        "aes-" + std::to_string(8 * key_size) + "-" + mode_info(mode).openssl_mode;
    const EVP_CIPHER *cipher = EVP_get_cipherbyname(name.c_str());
    fuzz_check(cipher != nullptr, "OpenSSL knows the cipher");
    return cipher;
}

// OpenSSL over the whole message; its chaining value and position go to chain.
Bytes openssl_run(Mode mode, const Bytes &key, const uint8_t iv[16], const Bytes &in,
                  Chain &chain) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 16);
    int n = 0, final_n = 0;
    const bool ok =
        EVP_CipherInit_ex(ctx, openssl_cipher(mode, key.size()), nullptr, key.data(),
                          has_iv(mode) ? iv : nullptr, mode_info(mode).encrypts ? 1 : 0) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
        EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
        EVP_CipherFinal_ex(ctx, out.data() + n, &final_n) == 1;
    fuzz_check(ok, "OpenSSL runs the mode");
    out.resize(static_cast<size_t>(n + final_n));
    if (has_iv(mode)) {
        fuzz_check(EVP_CIPHER_CTX_get_updated_iv(ctx, chain.iv, 16) == 1, "OpenSSL gives its iv");
    }
    chain.position = EVP_CIPHER_CTX_get_num(ctx);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// One mode call per piece, the piece list repeated until the message is done;
// a whole round of empty pieces ends with the rest in one call. Returns false
// when a call fails.
bool library_run(Mode mode, Keys &keys, const uint8_t *in, uint8_t *out, size_t length, uint8_t *iv,
                 const Bytes &pieces) {
    size_t done = 0, next = 0, empty_in_a_row = 0;
    do {
        size_t n = length - done;
        if (!pieces.empty() && empty_in_a_row < pieces.size()) {
            const uint8_t b = pieces[next++ % pieces.size()];
            n = std::min(is_stream(mode) ? size_t{b} : 16 * size_t{b % 10u}, n);
        }
        empty_in_a_row = n == 0 ? empty_in_a_row + 1 : 0;
        if (run_mode(mode, keys, in + done, out + done, static_cast<int32_t>(n), iv) != 0)
            return false;
        done += n;
    } while (done < length);
    return true;
}

// A call the mode must refuse: a length that is not whole blocks for ECB and
// CBC, a negative one for every mode. Nothing may change.
void check_refused_call(Mode mode, Keys &keys, const Bytes &message, const uint8_t iv[16],
                        uint8_t selector) {
    const int32_t length = !is_stream(mode) && selector % 2 == 0
                               ? static_cast<int32_t>(message.size() + 1 + selector % 15)
                               : -1 - selector;
    OffsetBuffer in(message.size() + 16, 0), out(message.size() + 16, 0), chain(16, 0);
    std::memset(in.data(), 0x5A, message.size() + 16);
    std::memset(out.data(), 0xA5, message.size() + 16);
    std::memcpy(chain.data(), iv, 16);
    const uint8_t position = stream_pos(mode, keys);
    fuzz_check(run_mode(mode, keys, in.data(), out.data(), length, chain.data()) == 1,
               "a bad length is refused");
    fuzz_check(out.bytes() == Bytes(message.size() + 16, 0xA5), "a refused call writes nothing");
    fuzz_check(std::memcmp(chain.data(), iv, 16) == 0, "a refused call keeps the iv");
    fuzz_check(stream_pos(mode, keys) == position, "a refused call keeps stream_pos");
}

void run_one(FuzzInput &input) {
    const Mode mode = MODES[take_byte(input) % 8].mode;
    const size_t key_size = 16 + 8 * (take_byte(input) % 3);
    const uint8_t flags = take_byte(input);
    const size_t in_offset = take_byte(input) % 16, out_offset = take_byte(input) % 16,
                 iv_offset = take_byte(input) % 16;
    uint8_t key_material[32], iv[16];
    take_bytes(input, key_material, 32);
    take_bytes(input, iv, 16);
    const Bytes pieces = take_counted(input, 64), pieces_back = take_counted(input, 64);
    Bytes message = take_rest(input, kMaxMessage);
    if (!is_stream(mode)) message.resize(message.size() - message.size() % 16);
    const Bytes key(key_material, key_material + key_size);
    const bool engine = (flags & kEnginePath) != 0, in_place = (flags & kInPlace) != 0;

    if (engine) {
        use_stand_in();
    } else {
        use_real_processor();
    }
    via_model_reset();
    Keys keys;
    fuzz_check(expand_keys(keys, key.data(), static_cast<int>(key_size)) == 0, "keys expand");
    fuzz_check(keys.enc.hw_mode == (engine ? 0xFF : 0) && keys.dec.hw_mode == keys.enc.hw_mode,
               "key expansion marks the path asked for");

    if (flags & kRefusedCallFirst) check_refused_call(mode, keys, message, iv, key_material[0]);

    Chain model;
    std::memcpy(model.iv, iv, 16);
    const Bytes expected = model_run(mode, keys, message, model);

    Chain reference;
    const Bytes openssl_out = openssl_run(mode, key, iv, message, reference);
    fuzz_check(openssl_out == expected, "the model agrees with OpenSSL");
    if (has_iv(mode)) {
        Bytes model_iv(model.iv, model.iv + 16);
        // OpenSSL steps its counter as soon as it makes a block's keystream.
        if (mode == Mode::ctr && model.position != 0) ctr_step(model_iv.data());
        fuzz_check(std::memcmp(model_iv.data(), reference.iv, 16) == 0,
                   "the model's chaining value agrees with OpenSSL's");
    }
    if (is_stream(mode)) {
        fuzz_check(model.position == reference.position, "the model's position agrees");
    }

    const size_t length = message.size();
    OffsetBuffer source(length, in_offset), target(length, out_offset), chain(16, iv_offset);
    std::copy(message.begin(), message.end(), source.data());
    std::memcpy(chain.data(), iv, 16);
    uint8_t *out = in_place ? source.data() : target.data();
    ctr_step_calls = 0;
    fuzz_check(library_run(mode, keys, source.data(), out, length, chain.data(), pieces),
               "every call of the mode succeeds");
    fuzz_check(Bytes(out, out + length) == expected, "the mode writes the model's bytes");
    if (!in_place) {
        fuzz_check(source.bytes() == message, "the mode leaves its input alone");
    }
    if (has_iv(mode)) {
        Bytes library_iv(chain.data(), chain.data() + 16);
        int position = stream_pos(mode, keys), steps = ctr_step_calls;
        if (mode == Mode::ctr && position == 16) {
            // A block used up by an earlier call is stepped by the next one.
            ctr_step(library_iv.data());
            position = 0;
            ++steps;
        }
        fuzz_check(std::memcmp(library_iv.data(), model.iv, 16) == 0,
                   "the mode leaves the model's chaining value");
        if (is_stream(mode)) {
            fuzz_check(position == model.position, "the mode leaves the model's position");
        }
        if (mode == Mode::ctr) fuzz_check(steps == model.steps, "one counter step per block");
    }

    // Back again, in other pieces.
    const Bytes produced(out, out + length);
    const Mode back = inverse(mode);
    aes_mode_reset(&keys.enc);
    OffsetBuffer back_source(length, out_offset), back_target(length, in_offset);
    std::copy(produced.begin(), produced.end(), back_source.data());
    std::memcpy(chain.data(), iv, 16);
    uint8_t *back_out = in_place ? back_source.data() : back_target.data();
    fuzz_check(
        library_run(back, keys, back_source.data(), back_out, length, chain.data(), pieces_back),
        "every call of the inverse mode succeeds");
    fuzz_check(Bytes(back_out, back_out + length) == message,
               "the inverse mode gives the message back");

    if (engine) {
        fuzz_check(via_model_record().faults == 0, "the engine is handed only aligned data");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput input{data, size};
    run_one(input);
    return 0;
}
