#include "aes_key_generator_demo.h"

#include <string.h>

#include <cctype>
#include <cstdlib>
#include <ctime>

// The Base64 alphabet of RFC 4648 in its standard order: a character's
// position is its Base64 value.
static const char AES_CHANGE_TABLE[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

static const int base64_alphabet_size = 64;

// Every character test goes through a signed 8-bit value, so that bytes from
// 0x80 up are negative and outside every range even where plain char is
// unsigned (s390x).
static int signed_value(char c) {
    return static_cast<signed char>(c);
}

static bool is_digit(char c) {
    return signed_value(c) >= '0' && signed_value(c) <= '9';
}

static bool is_letter_or_digit(char c) {
    const int v = signed_value(c);
    return is_digit(c) || (v >= 'a' && v <= 'z') || (v >= 'A' && v <= 'Z');
}

// Arithmetic on key characters is modulo 256.
static char byte_of(int value) {
    return static_cast<char>(static_cast<uint8_t>(value & 0xFF));
}

static char base64_value(char c) {
    if (c == '\0') return 0;
    for (int position = 0; position < base64_alphabet_size; ++position)
        if (AES_CHANGE_TABLE[position] == c) return static_cast<char>(position);
    return static_cast<char>(base64_alphabet_size);
}

int generate_aes_key(char *address, char key[16]) {
    for (int i = 0; i < 16; ++i)
        address[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(address[i])));

    for (int i = 0; i < 6; ++i) key[i] = byte_of((signed_value(address[6 + i]) & ~1) + i);
    for (int i = 6; i < 12; ++i)
        key[i] =
            signed_value(address[i]) > '9' ? byte_of(signed_value(address[i]) - i) : address[i];
    // The shift keeps the sign: bytes from 0x80 up stay negative.
    for (int i = 12; i < 16; ++i) key[i] = byte_of((signed_value(address[i - 10]) >> 1) + 3 * i);

    for (int i = 0; i < 16; ++i)
        if (!is_letter_or_digit(key[i])) key[i] = byte_of('a' + i);

    // The key is not zero-terminated: print its 16 characters and no more.
    printf("Get Aes Key : [%.16s] for MAC Address :[%s]\n", key, address);
    return 0;
}

void custom_code(char code[16]) {
    for (int i = 0; i < 16; ++i) code[i] = base64_value(code[i]);
}

int get_aes_key(char first[16], char second[16], uint8_t output[16]) {
    for (int i = 0; i < 16; ++i)
        if (!is_letter_or_digit(second[i])) return 1;

    custom_code(first);
    custom_code(second);
    for (int j = 0; j < 16; ++j)
        output[j] =
            static_cast<uint8_t>(static_cast<uint8_t>(first[j]) ^ static_cast<uint8_t>(second[j]));
    for (int j = 0; j < 8; ++j) {
        const uint8_t kept = output[j];
        output[j] = output[15 - j];
        output[15 - j] = kept;
    }
    return 0;
}

int get_date_and_time(void) {
    const time_t now = time(nullptr);
    const struct tm *local = localtime(&now);
    return local ? local->tm_sec : -1;
}

void get_mac_range(const char *text, int32_t *accumulator) {
    // Unsigned arithmetic wraps instead of overflowing; it gives the signed
    // result wherever that one fits, and conversion back is modulo 2^32.
    uint32_t value = static_cast<uint32_t>(*accumulator);
    for (int i = 0; i < 6; ++i) {
        const int ch = signed_value(text[i]);
        const int digit = is_digit(text[i]) ? ch - '0' : ch - 55;
        value = value * 16u + static_cast<uint32_t>(digit);
    }
    *accumulator = static_cast<int32_t>(value);
}

void get_random_data(uint32_t seed, char output[8], const char source[3]) {
    srand(seed);
    output[0] = source[0];
    for (int i = 0; i < 5; ++i) {
        const int digit = static_cast<int>(rand() * 5.0 / 2147483648.0) + 1;
        // As the decimal formatting of the digit does: the digit, then a zero.
        output[1 + i] = static_cast<char>('0' + digit);
        output[2 + i] = '\0';
    }
    output[6] = source[1];
    output[7] = source[2];
}

void left_cycle_data(int32_t n, const uint8_t in[16], uint8_t out[16]) {
    const int32_t shift = n / 10 + n % 10;
    uint8_t block[16];
    for (int i = 0; i < 16; ++i) block[i] = in[i];
    for (int i = 0; i < 16; ++i)
        out[i] = (shift >= 0 && shift < 16) ? block[(i + shift) % 16] : block[i];
    explicit_bzero(block, sizeof block);
}

int write_data_to_file(FILE *stream, const char *name, const char *value, uint8_t at_start) {
    if (at_start)
        rewind(stream);
    else
        fseek(stream, 0, SEEK_END);
    const int name_result = fputs(name, stream);
    const int value_result = fprintf(stream, ": %s\r\n", value);
    return name_result < 0 ? name_result : value_result;
}
