// The engine stand-in: the four engine operations over the library's own block
// functions, decoding the control word as the processor does.
#include "via_ace_model.h"

#include <cstring>

#include "aes.h"

namespace {

ViaModelRecord record{};

bool misaligned(const void *p) {
    return (reinterpret_cast<uintptr_t>(p) & 15) != 0;
}

uint8_t *refuse(ViaFault fault, const void *address, uint8_t *iv) {
    ++record.faults;
    record.last_fault = fault;
    record.last_fault_address = address;
    return iv;
}

// The key the control word asks for: either expanded here from the cipher key
// words (held least significant byte first) or loaded as a stored schedule.
// The inverse cipher runs only in ECB and CBC decryption; every other
// operation runs the cipher forward, whatever the direction bit says.
struct EngineKey {
    aes_enc_ctx forward;
    aes_dec_ctx inverse;
};

bool prepare_key(const uint32_t *key, uint32_t control, bool inverse, EngineKey *k) {
    const uint32_t rounds = control & VIA_ROUNDS_MASK;
    const uint32_t key_size = (control & VIA_KEY_SIZE_MASK) >> VIA_KEY_SIZE_SHIFT;
    if (key_size > 2) return false;
    const uint32_t key_words = 4 + 2 * key_size;
    if (rounds != key_words + 6) return false;

    if ((control & VIA_LOAD_SCHEDULE) == 0) {
        uint8_t bytes[32];
        for (uint32_t i = 0; i < 4 * key_words; ++i)
            bytes[i] = static_cast<uint8_t>(key[i / 4] >> (8 * (i % 4)));
        const int bits = static_cast<int>(32 * key_words);
        const int result = inverse ? aes_decrypt_key(bytes, bits, &k->inverse)
                                   : aes_encrypt_key(bytes, bits, &k->forward);
        explicit_bzero(bytes, sizeof bytes);
        return result == 0;
    }
    const size_t schedule_bytes = 16 * (rounds + 1);
    if (inverse) {
        std::memcpy(k->inverse.round_keys, key, schedule_bytes);
        k->inverse.rounds_x16 = static_cast<uint8_t>(16 * rounds);
    } else {
        std::memcpy(k->forward.round_keys, key, schedule_bytes);
        k->forward.rounds_x16 = static_cast<uint8_t>(16 * rounds);
    }
    return true;
}

void xor16(uint8_t *dst, const uint8_t *a, const uint8_t *b) {
    for (int i = 0; i < 16; ++i) dst[i] = a[i] ^ b[i];
}

}  // namespace

uint8_t *via_model_xcrypt(ViaOp op, const uint32_t *key, const uint32_t *control, const uint8_t *in,
                          uint8_t *out, uint32_t blocks, uint8_t *iv) {
    if (record.operations < VIA_MODEL_LOGGED_OPS) record.block_counts[record.operations] = blocks;
    ++record.operations;
    record.last_op = op;
    record.last_key = key;

    if (misaligned(control)) return refuse(ViaFault::control, control, iv);
    record.last_control = control[0];
    if (misaligned(key)) return refuse(ViaFault::key, key, iv);
    if (misaligned(in)) return refuse(ViaFault::input, in, iv);
    if (misaligned(out)) return refuse(ViaFault::output, out, iv);
    // Like the processor, the model knows only the instruction of op; the
    // direction comes from the control word.
    const uint8_t instruction = via_modrm(op);
    const bool ecb = instruction == via_modrm(ViaOp::ecb_encrypt);
    const bool cbc = instruction == via_modrm(ViaOp::cbc_encrypt);
    const bool cfb = instruction == via_modrm(ViaOp::cfb_encrypt);
    if (!ecb && misaligned(iv)) return refuse(ViaFault::iv, iv, iv);

    const bool decrypt = (control[0] & VIA_DECRYPT) != 0;
    const bool inverse = decrypt && (ecb || cbc);
    EngineKey k;
    if (!prepare_key(key, control[0], inverse, &k))
        return refuse(ViaFault::control_value, control, iv);

    uint8_t chain[16] = {};
    uint8_t block[16], result[16], keystream[16];
    if (!ecb) std::memcpy(chain, iv, 16);
    for (uint32_t b = 0; b < blocks; ++b) {
        std::memcpy(block, in + 16 * b, 16);
        if (ecb) {
            if (inverse)
                aes_decrypt(block, result, &k.inverse);
            else
                aes_encrypt(block, result, &k.forward);
        } else if (cbc) {
            if (inverse) {
                aes_decrypt(block, result, &k.inverse);
                xor16(result, result, chain);
                std::memcpy(chain, block, 16);
            } else {
                xor16(chain, chain, block);
                aes_encrypt(chain, result, &k.forward);
                std::memcpy(chain, result, 16);
            }
        } else if (cfb) {
            aes_encrypt(chain, keystream, &k.forward);
            xor16(result, block, keystream);
            std::memcpy(chain, decrypt ? block : result, 16);
        } else {
            aes_encrypt(chain, keystream, &k.forward);
            xor16(result, block, keystream);
            std::memcpy(chain, keystream, 16);
        }
        std::memcpy(out + 16 * b, result, 16);
    }

    uint8_t *final_chain = iv;
    if ((cbc || cfb) && !decrypt) {
        if (blocks != 0) final_chain = out + 16 * (blocks - 1);
    } else if (!ecb) {
        std::memcpy(iv, chain, 16);
    }
    // Like the processor, the model leaves neither key nor data behind.
    explicit_bzero(&k, sizeof k);
    explicit_bzero(chain, sizeof chain);
    explicit_bzero(block, sizeof block);
    explicit_bzero(result, sizeof result);
    explicit_bzero(keystream, sizeof keystream);
    return final_chain;
}

const ViaModelRecord &via_model_record() {
    return record;
}

void via_model_reset() {
    record = ViaModelRecord{};
}
