// The library's fixed lookup tables, computed by the compiler from the S-box
// of FIPS-197, and the word helpers shared by key expansion and the block
// functions. Internal to the AES library.
//
// Each large table is four sub-tables of 256 words; sub-table k is sub-table 0
// with every word rotated left by 8k bits, so the rounds need no rotations.
#ifndef CFGCRYPT_AESTAB_H
#define CFGCRYPT_AESTAB_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace aestab {

// Four sub-tables of 256 words; sub-table k is indexed by byte k of a word.
using Table = std::array<std::array<uint32_t, 256>, 4>;

// Multiplication in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
constexpr uint8_t gf_mul(uint8_t a, uint8_t b) {
    uint8_t product = 0;
    while (b != 0) {
        if (b & 1) product ^= a;
        a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
        b >>= 1;
    }
    return product;
}

// Multiplicative inverse as x^254; 0 maps to 0.
constexpr uint8_t gf_inverse(uint8_t x) {
    uint8_t result = 1;
    uint8_t power = x;
    for (int e = 254; e != 0; e >>= 1) {
        if (e & 1) result = gf_mul(result, power);
        power = gf_mul(power, power);
    }
    return x == 0 ? 0 : result;
}

constexpr uint8_t rotl8(uint8_t v, int n) {
    return static_cast<uint8_t>((v << n) | (v >> (8 - n)));
}

// S(x): the inverse followed by the affine transform with constant 0x63.
constexpr uint8_t sbox(uint8_t x) {
    uint8_t b = gf_inverse(x);
    return b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63;
}

constexpr std::array<uint8_t, 256> make_inverse_sbox() {
    std::array<uint8_t, 256> inv{};
    for (int x = 0; x < 256; ++x) inv[sbox(static_cast<uint8_t>(x))] = static_cast<uint8_t>(x);
    return inv;
}

constexpr std::array<uint8_t, 256> inverse_sbox = make_inverse_sbox();

constexpr uint32_t word(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    return uint32_t{b0} | uint32_t{b1} << 8 | uint32_t{b2} << 16 | uint32_t{b3} << 24;
}

constexpr uint32_t rotl32(uint32_t v, int n) {
    return n == 0 ? v : (v << n) | (v >> (32 - n));
}

// Builds the four rotated sub-tables from the entry of sub-table 0.
template <typename Entry>
constexpr Table make_table(Entry entry) {
    Table table{};
    for (int x = 0; x < 256; ++x) {
        uint32_t base = entry(static_cast<uint8_t>(x));
        for (int k = 0; k < 4; ++k) table[k][x] = rotl32(base, 8 * k);
    }
    return table;
}

// Rounds 1..Nr-1 of encryption: SubBytes and MixColumns of one byte.
inline constexpr Table t_fn = make_table([](uint8_t x) {
    uint8_t s = sbox(x);
    return word(gf_mul(s, 2), s, s, gf_mul(s, 3));
});

// Last round of encryption and SubWord of key expansion: S(x) alone.
inline constexpr Table t_fl = make_table([](uint8_t x) { return word(sbox(x), 0, 0, 0); });

// Rounds 1..Nr-1 of decryption: InvSubBytes and InvMixColumns of one byte.
inline constexpr Table t_in = make_table([](uint8_t x) {
    uint8_t s = inverse_sbox[x];
    return word(gf_mul(s, 14), gf_mul(s, 9), gf_mul(s, 13), gf_mul(s, 11));
});

// Last round of decryption: the inverse S-box alone.
inline constexpr Table t_il = make_table([](uint8_t x) { return word(inverse_sbox[x], 0, 0, 0); });

// InvMixColumns of one byte, applied to round keys of the decryption schedule.
inline constexpr Table t_im = make_table(
    [](uint8_t x) { return word(gf_mul(x, 14), gf_mul(x, 9), gf_mul(x, 13), gf_mul(x, 11)); });

// Round constants x^i in GF(2^8), in byte 0.
inline constexpr std::array<uint32_t, 10> t_rc = [] {
    std::array<uint32_t, 10> rc{};
    uint8_t value = 1;
    for (auto &w : rc) {
        w = value;
        value = gf_mul(value, 2);
    }
    return rc;
}();

// Byte n of a word, as a table index. The index is pointer-sized so that the
// offset of a sub-table folds into the address instead of costing an add.
constexpr size_t byte_of(uint32_t v, int n) {
    return (v >> (8 * n)) & 0xFF;
}

constexpr uint32_t load_word(const uint8_t *p) {
    return word(p[0], p[1], p[2], p[3]);
}

constexpr void store_word(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// The round counts a context may hold, as 16 x rounds; any other value marks a
// context with no valid key.
constexpr bool valid_rounds(uint8_t rounds_x16) {
    return rounds_x16 == 160 || rounds_x16 == 192 || rounds_x16 == 224;
}

}  // namespace aestab

#endif
