/*
 * Device-key utilities: a 16-character key derived from a MAC address text,
 * two keys combined into a raw 16-byte key by their Base64 values (RFC 4648),
 * short random codes, MAC digit parsing, block rotation and record lines.
 *
 * Plain C interface. No routine keeps state between calls; every buffer
 * belongs to the caller and no pointer is tested for null. Character tests
 * treat characters as signed 8-bit values, so bytes 0x80 to 0xFF are neither
 * letters nor digits, whatever the signedness of plain char on the host.
 * Key text: 16 characters from 0-9, a-z, A-Z; no routine here writes a zero
 * after the 16 bytes of a key it makes.
 */
#ifndef CFGCRYPT_AES_KEY_GENERATOR_DEMO_H
#define CFGCRYPT_AES_KEY_GENERATOR_DEMO_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * address is a zero-terminated text of at least 16 characters (a MAC address
 * such as "00:1A:2B:3C:4D:5E"). Lower-case address[0..15] in place (tolower,
 * so A-Z in the C locale), derive key[0..15] from address[2..11], each
 * position that is no letter or digit becoming 'a' + its index, and print
 * "Get Aes Key : [KEY] for MAC Address :[ADDRESS]\n" with exactly the 16 key
 * characters and the whole address text up to its zero. Returns 0.
 */
int generate_aes_key(char *address, char key[16]);

/*
 * Replace each of code[0..15] by its Base64 value: 0..63 for A-Z, a-z, 0-9,
 * '+', '/'; 0 for the zero byte; 64 (one past every value) for any other byte,
 * so that an unknown character stays recognisable.
 */
void custom_code(char code[16]);

/*
 * When second[0..15] are all letters or digits: replace first and second by
 * their Base64 values (custom_code), set output[j] = first[15-j] ^ second[15-j]
 * and return 0. Otherwise return 1 with nothing written. An output byte of 64
 * or more marks a first character outside the Base64 alphabet.
 */
int get_aes_key(char first[16], char second[16], uint8_t output[16]);

/* The seconds field (0..60) of the current local time; -1 when unavailable. */
int get_date_and_time(void);

/*
 * For each of text[0..5]: *accumulator = *accumulator * 16 + (ch - '0') for a
 * digit, else + (ch - 55) (A-F give 10..15; a-f are not hex digits here). The
 * arithmetic wraps modulo 2^32; clear *accumulator first for the plain value.
 */
void get_mac_range(const char *text, int32_t *accumulator);

/*
 * Reseed the process-wide generator with srand(seed), then write
 * output[0..7] = source[0], five digits '1'..'5' from the next five rand()
 * values, source[1], source[2]. output[8] is never touched.
 */
void get_random_data(uint32_t seed, char output[8], const char source[3]);

/*
 * b = n / 10 + n % 10: out = in rotated left by b bytes when 0 <= b <= 15,
 * a plain copy otherwise (b of 16 or more, e.g. n = 79 or 99, and every
 * negative n). in and out may be the same buffer.
 */
void left_cycle_data(int32_t n, const uint8_t in[16], uint8_t out[16]);

/*
 * Move the stream to its start when at_start is non-zero (rewind; on a file
 * opened for update the record overwrites its first bytes), else to its end;
 * then write name and ": value\r\n", the value whole whatever its length.
 * Returns the count of the ": value\r\n" write, or a negative value when
 * either write failed.
 */
int write_data_to_file(FILE *stream, const char *name, const char *value, uint8_t at_start);

#ifdef __cplusplus
}
#endif

#endif
