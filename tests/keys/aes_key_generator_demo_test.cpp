// The device-key utilities: key derivation from a MAC address text, key
// combination by Base64 values, MAC digits, rotation, random codes, the clock
// and record lines.
#include "aes_key_generator_demo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// The cast to unsigned char keeps bytes above 0x7F out of the ASCII letter and digit ranges even
// where char is signed.
bool is_key_character(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
}

// Base64 values straight from RFC 4648, Table 1; -1 outside the alphabet.
int rfc4648_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Callers capture standard output around it: each call prints its key.
std::string derive_key(std::string &address) {
    // The key is exactly 16 bytes with no terminator, so the string is built from that count;
    // address is taken by reference because the call lower-cases it in place.
    char key[16];
    EXPECT_EQ(generate_aes_key(address.data(), key), 0);
    return std::string(key, 16);
}

// One hand-worked case: the address text given, the 16 key characters expected, and the text as it
// must read after the call.
struct DerivationCase {
    const char *address;
    const char *key;
    const char *lowered;
};

// Worked by hand from the derivation, for "00:1A:2B:3C:4D:5E" (characters
// 2..11 are ": 1 a : 2 b : 3 c :" once lower-cased):
//   key[i] = (address[6+i] & ~1) + i, i = 0..5:
//     '2'50->'2'  'b'98+1=99 'c'  ':'58+2=60 '<'->'c'  '3'50+3=53 '5'
//     'c'98+4=102 'f'  ':'58+5=63 '?'->'f'
//   key[i] = address[i] - i when above '9', else address[i], i = 6..11:
//     '2'  'b'98-7=91 '['->'h'  ':'58-8=50 '2'  '3'  'c'99-10=89 'Y'
//     ':'58-11=47 '/'->'l'
//   key[i] = (address[i-10] >> 1) + 3i, i = 12..15:
//     ':'29+36=65 'A'  '1'24+39=63 '?'->'n'  'a'48+42=90 'Z'  ':'29+45=74 'J'
// Only the first 16 characters are lower-cased: the final 'E' stays.
//
// The last address puts 0x80 where signed and unsigned characters part:
//   key[0]  ':'58 -> 'a'         key[1], key[3..5]  '0'+i: '1' '3' '4' '5'
//   key[2]  0x80+2 = 0x82 -> 'c' key[6]  ':'58-6 = 52 '4'   key[7], key[9..11] '0'
//   key[8]  0x80 is -128, not above '9', stays 0x80 -> 'i' (unsigned: 'x')
//   key[12] -128>>1 = -64, +36 = -28 -> 'm' (unsigned: 64+36 = 'd')
//   key[13] '0'24+39=63 -> 'n'   key[14] '0'24+42=66 'B'
//   key[15] ' '16+45=61 '=' -> 'p'
const DerivationCase derivation_cases[] = {
    {"00:1A:2B:3C:4D:5E", "2cc5ff2h23YlAnZJ", "00:1a:2b:3c:4d:5E"},
    {"00:1a:2b:3c:4d:5e", "2cc5ff2h23YlAnZJ", "00:1a:2b:3c:4d:5e"},
    {"XX\x80"
     "00 :0\x80"
     "000XXXX",
     "a1c34540i000mnBp",
     "xx\x80"
     "00 :0\x80"
     "000xxxx"},
};

// Standard output is captured only to keep each call's printed key out of the test log; the
// captured text is dropped.
TEST(GenerateAesKey, DerivesHandWorkedKeysAndLowerCasesTheText) {
    testing::internal::CaptureStdout();
    for (const auto &c : derivation_cases) {
        SCOPED_TRACE(c.lowered);
        std::string address = c.address;
        // derive_key lower-cases address in place, so the next check compares it with the lowered
        // form.
        EXPECT_EQ(derive_key(address), c.key);
        EXPECT_EQ(address, c.lowered);
    }
    testing::internal::GetCapturedStdout();
}

// Positions 2..11 are the only characters the derivation reads: key[0..5] read 6..11, key[6..11]
// read 6..11, and key[12..15] read 2..5. Every byte value except 0 is placed at each of them in
// turn.
TEST(GenerateAesKey, EveryByteAtEveryUsedPositionGivesLettersAndDigits) {
    testing::internal::CaptureStdout();
    for (int position = 2; position < 12; ++position) {
        for (int byte = 1; byte < 256; ++byte) {
            // A 16-character base text is the span that the lower-casing covers.
            std::string address = "0123456789abcdef";
            address[position] = static_cast<char>(byte);
            const std::string key = derive_key(address);
            for (int i = 0; i < 16; ++i)
                EXPECT_TRUE(is_key_character(key[i])) << position << " " << byte << " " << i;
        }
    }
    testing::internal::GetCapturedStdout();
}

// The 32-byte buffer filled with 'Z' shows that the call writes the 16 key bytes and nothing past
// them, not even a terminator.
TEST(GenerateAesKey, PrintsExactlyTheSixteenKeyCharacters) {
    std::string address = "00:1A:2B:3C:4D:5E";
    char key_and_more[32];
    memset(key_and_more, 'Z', sizeof key_and_more);
    testing::internal::CaptureStdout();
    generate_aes_key(address.data(), key_and_more);
    const std::string printed = testing::internal::GetCapturedStdout();
    // The printed address is the text after lower-casing its first 16 characters, so its final 'E'
    // stays upper-case.
    EXPECT_EQ(printed, "Get Aes Key : [2cc5ff2h23YlAnZJ] for MAC Address :[00:1a:2b:3c:4d:5E]\n");
    EXPECT_EQ(std::string(key_and_more + 16, 16), std::string(16, 'Z'));
}

// custom_code replaces each of 16 characters in place with its Base64 value. Four chunks of 16
// cover all 64 alphabet characters, and rfc4648_value gives the expected value of each.
TEST(CustomCode, GivesRfc4648ValuesZeroForZeroAnd64ForOthers) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t start = 0; start < alphabet.size(); start += 16) {
        char code[16];
        memcpy(code, alphabet.data() + start, 16);
        custom_code(code);
        for (int i = 0; i < 16; ++i) EXPECT_EQ(code[i], rfc4648_value(alphabet[start + i]));
    }

    const char outside[16] = {'\0', '=', '-', ' ', '\n', '\x7f', '\x80', '\xff',
                              '.',  '_', '@', '[', '`',  '{',    ':',    'A'};
    char code[16];
    memcpy(code, outside, 16);
    custom_code(code);
    // A zero byte maps to 0 rather than 64, and 'A' at the end maps to its real value 0, so only
    // the 14 characters between them show the out-of-alphabet value 64.
    EXPECT_EQ(code[0], 0);
    for (int i = 1; i < 15; ++i) EXPECT_EQ(code[i], 64) << i;
    EXPECT_EQ(code[15], 0);
}

// Equal texts give equal values, and x ^ x = 0. Presetting the output to 0xAA shows that every one
// of the 16 bytes is written.
TEST(GetAesKey, EqualTextsGiveSixteenZeroBytes) {
    char first[] = "Ab3dEf7hIj1lMn9P";
    char second[] = "Ab3dEf7hIj1lMn9P";
    uint8_t output[16];
    memset(output, 0xAA, sizeof output);
    ASSERT_EQ(get_aes_key(first, second, output), 0);
    EXPECT_EQ(std::vector<uint8_t>(output, output + 16), std::vector<uint8_t>(16, 0));
}

// get_aes_key converts both texts in place to Base64 values, then sets output[j] = first[15-j] ^
// second[15-j]. In the first case, j = 0 takes 'P' = 15 and 'k' = 36, and 15 ^ 36 = 43.
TEST(GetAesKey, CombinesBase64ValuesReversed) {
    struct Case {
        const char *first;
        const char *second;
    };
    const Case cases[] = {
        {"ABCDEFGHIJKLMNOP", "zyxwvutsrqponmlk"},
        {"0123456789+/abcd", "9Zz0aA1bB2cC3dD4"},
        {"////++++zzzz9999", "AAAAAAAAAAAAAAAA"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        char first[17], second[17];
        // Both texts are copied with their terminator into writable arrays, because the call
        // overwrites them with their values.
        memcpy(first, c.first, 17);
        memcpy(second, c.second, 17);
        uint8_t output[16];
        ASSERT_EQ(get_aes_key(first, second, output), 0);
        for (int j = 0; j < 16; ++j) {
            EXPECT_EQ(first[j], rfc4648_value(c.first[j]));
            EXPECT_EQ(second[j], rfc4648_value(c.second[j]));
            EXPECT_EQ(output[j], rfc4648_value(c.first[15 - j]) ^ rfc4648_value(c.second[15 - j]));
            // Two 6-bit values XOR to something below 64, so a valid pair never sets bit 6.
            EXPECT_LT(output[j], 64);
        }
    }
}

// A '-' in the first text is not rejected. It becomes 64, so output[15] = 64 ^ 51 ('z') = 115, and
// the 15 matching pairs give 0.
TEST(GetAesKey, FirstCharacterOutsideTheAlphabetShowsAsSixtyFourOrMore) {
    char first[] = "-BCDEFGHIJKLMNOP";
    char second[] = "zBCDEFGHIJKLMNOP";
    uint8_t output[16];
    ASSERT_EQ(get_aes_key(first, second, output), 0);
    EXPECT_EQ(output[15], 64 ^ rfc4648_value('z'));
    for (int j = 0; j < 15; ++j) EXPECT_EQ(output[j], 0);
}

// Only the second text is checked: '-', '+', '/', 0x80 or a zero byte there returns 1 and leaves
// both texts and the output as they were. The earlier cases show that '+' and '/' are accepted in
// the first text.
TEST(GetAesKey, BadSecondTextReturnsOneAndChangesNothing) {
    const char *bad_seconds[] = {"Ab3dEf7h-j1lMn9P", "Ab3dEf7hIj1lMn9+", "/b3dEf7hIj1lMn9P",
                                 "Ab3dEf7hIj1lMn9\x80", "Ab3d\0f7hIj1lMn9P"};
    for (const char *bad : bad_seconds) {
        char first[] = "Ab3dEf7hIj1lMn9P";
        // The second text is copied as exactly 16 bytes with no terminator, so the case with a
        // zero byte in the middle keeps the bytes after it.
        char second[16];
        memcpy(second, bad, 16);
        uint8_t output[16];
        memset(output, 0xAA, sizeof output);
        EXPECT_EQ(get_aes_key(first, second, output), 1);
        EXPECT_EQ(std::string(first), "Ab3dEf7hIj1lMn9P");
        EXPECT_EQ(std::string(second, 16), std::string(bad, 16));
        EXPECT_EQ(std::vector<uint8_t>(output, output + 16), std::vector<uint8_t>(16, 0xAA));
    }
}

// get_mac_range shifts the accumulator left 24 bits and adds six characters as base-16 digits,
// reading nothing past the sixth. A digit counts c - '0', and 'A' counts 65 - 55 = 10, so 1 before
// "00A0FF" gives (1 << 24) + 0x00A0FF.
TEST(GetMacRange, ReadsSixCharactersIntoTheAccumulator) {
    struct Case {
        const char *text;
        int32_t before;
        int32_t after;
    };
    const Case cases[] = {
        {"00A0FF", 0, 0x00A0FF},
        {"00A0FF", 1, (1 << 24) + 0x00A0FF},
        // 'a' and 'f' count as 97 - 55 and 102 - 55.
        {"00a0ff", 0, 42 * 16 * 16 * 16 + 47 * 16 + 47},
        {"123456789", 0, 0x123456},
        {"000000", -1, -(1 << 24)},
        // A byte of 0x80 is -128: -128 - 55 in the top digit.
        {"\x80"
         "00000",
         0, -183 * (1 << 20)},
        // Beyond 32 bits the value wraps: 0x7FFFFFFF << 24 | 0xFFFFFF.
        {"FFFFFF", INT32_MAX, -1},
        {"000000", INT32_MIN, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        int32_t accumulator = c.before;
        get_mac_range(c.text, &accumulator);
        EXPECT_EQ(accumulator, c.after);
    }
    // Lower-case letters count 42..47 instead of 10..15, so the two spellings of one address give
    // different values.
    int32_t upper = 0, lower = 0;
    get_mac_range("00A0FF", &upper);
    get_mac_range("00a0ff", &lower);
    EXPECT_NE(upper, lower);
}

// From the table, the rotation is n / 10 + n % 10 when that lies in 0..15; anything else,
// including every negative n, copies the block. For example 23 gives 2 + 3 = 5, 100 gives 10 + 0 =
// 10, and 79 gives 16, so it is copied.
TEST(LeftCycleData, RotatesByTheDigitSumOrCopies) {
    struct Case {
        int32_t n;
        int rotation;  // 0 where the block is copied
    };
    const Case cases[] = {{0, 0},  {5, 5},   {23, 5},  {69, 15},       {78, 15},
                          {79, 0}, {88, 0},  {97, 0},  {99, 0},        {100, 10},
                          {-1, 0}, {-23, 0}, {-99, 0}, {INT32_MIN, 0}, {INT32_MAX, 0}};
    uint8_t in[16];
    for (int i = 0; i < 16; ++i) in[i] = static_cast<uint8_t>(0xA0 + i);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.n);
        uint8_t out[16];
        left_cycle_data(c.n, in, out);
        // out[i] = in[(i + rotation) % 16] is a left rotation; a rotation of 0 is a plain copy.
        for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], in[(i + c.rotation) % 16]) << i;

        uint8_t same[16];
        memcpy(same, in, 16);
        // The same call with input and output in one buffer must give the same bytes as separate
        // buffers.
        left_cycle_data(c.n, same, same);
        EXPECT_EQ(0, memcmp(same, out, 16));
    }
    uint8_t out[16];
    left_cycle_data(23, in, out);
    const uint8_t rotated_by_5[16] = {0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC,
                                      0xAD, 0xAE, 0xAF, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4};
    EXPECT_EQ(0, memcmp(out, rotated_by_5, 16));
}

// get_random_data writes 8 bytes: the text's first character, five digits '1'..'5', then the rest
// of the text. It writes no terminator, so output[8] keeps its '#'.
TEST(GetRandomData, FixedSeedGivesTheGeneratorsDigits) {
    for (uint32_t seed : {0u, 1u, 12345u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(seed);
        char output[9];
        memset(output, '#', sizeof output);
        get_random_data(seed, output, "XYZ");

        // The platform generator itself, on the same seed.
        srand(seed);
        std::string expected = "X";
        for (int i = 0; i < 5; ++i)
            expected += static_cast<char>('1' + ((int64_t{rand()} * 5) >> 31));
        expected += "YZ";
        EXPECT_EQ(std::string(output, 8), expected);
        EXPECT_EQ(output[8], '#');
        for (int i = 1; i <= 5; ++i) {
            EXPECT_GE(output[i], '1');
            EXPECT_LE(output[i], '5');
        }

        char again[9];
        memset(again, '#', sizeof again);
        get_random_data(seed, again, "XYZ");
        // The function seeds the generator itself, so a second call with the same seed gives the
        // same 9 bytes.
        EXPECT_EQ(0, memcmp(output, again, 9));
    }
}

TEST(GetDateAndTime, ReturnsTheSecondsOfTheLocalTime) {
    const time_t before = time(nullptr);
    const int seconds = get_date_and_time();
    const time_t after = time(nullptr);
    EXPECT_GE(seconds, 0);
    // tm_sec can reach 60 on a leap second, so 0..60 is the whole range.
    EXPECT_LE(seconds, 60);
    // A second may tick over between the readings; no more than one does.
    const int first = localtime(&before)->tm_sec;
    const int last = localtime(&after)->tm_sec;
    EXPECT_TRUE(seconds == first || seconds == last) << seconds;
}

std::string file_contents(FILE *file) {
    // Pending writes are flushed and the stream rewound before reading, so the contents include
    // everything written so far.
    fflush(file);
    rewind(file);
    std::string contents;
    int c;
    while ((c = fgetc(file)) != EOF) contents += static_cast<char>(c);
    return contents;
}

TEST(WriteDataToFile, AppendsAtTheEndAndOverwritesTheStart) {
    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);
    // In every case here the returned count is the value's length plus 4, not the line's length:
    // 17 + 4 = 21, 16 + 4 = 20, 1 + 4 = 5, 5000 + 4 = 5004.
    EXPECT_EQ(write_data_to_file(file, "MAC", "00:1a:2b:3c:4d:5e", 0), 21);
    // The file position is moved to the start, yet a flag of 0 still appends the record at the
    // end.
    rewind(file);  // the next record still goes to the end
    EXPECT_EQ(write_data_to_file(file, "KEY", "2cc5ff2h23YlAnZJ", 0), 20);
    EXPECT_EQ(file_contents(file), "MAC: 00:1a:2b:3c:4d:5e\r\nKEY: 2cc5ff2h23YlAnZJ\r\n");

    // A flag of 1 writes at the start over what is there: "ID: 7\r\n" is 7 bytes and replaces
    // "MAC: 00", leaving the rest of the old line.
    EXPECT_EQ(write_data_to_file(file, "ID", "7", 1), 5);
    EXPECT_EQ(file_contents(file), "ID: 7\r\n:1a:2b:3c:4d:5e\r\nKEY: 2cc5ff2h23YlAnZJ\r\n");
    fclose(file);
}

TEST(WriteDataToFile, WritesALongValueWhole) {
    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);
    const std::string value(5000, 'v');
    EXPECT_EQ(write_data_to_file(file, "LONG", value.c_str(), 0), 5004);
    EXPECT_EQ(file_contents(file), "LONG: " + value + "\r\n");
    fclose(file);
}

TEST(WriteDataToFile, ReportsAFailedWrite) {
    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);
    // A read-only stream on a duplicate of the temporary file's descriptor makes the write fail,
    // which must show as a negative result. Each stream closes its own descriptor.
    FILE *read_only = fdopen(dup(fileno(file)), "r");
    ASSERT_NE(read_only, nullptr);
    EXPECT_LT(write_data_to_file(read_only, "MAC", "00", 0), 0);
    fclose(read_only);
    fclose(file);
}

}  // namespace
