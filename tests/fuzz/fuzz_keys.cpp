// The device-key utilities and the key alphabet's shuffle on arbitrary
// inputs, each checked against the contract in its header: results computed
// here from that contract, bytes outside a result untouched, and every buffer
// allocated to its exact size so that the address sanitizer sees any access
// past it.
//
// Input record (fuzz_input.h): a routine byte (modulo 9), then that routine's
// fields as read below; the rest of the record is its text or data.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "Common.h"
#include "aes_key_generator_demo.h"
#include "fuzz_input.h"

namespace {

// The first byte of an input, modulo routine_count, picks one of these. routine_count has to stay
// last so that the modulo covers exactly the nine routines before it.
enum Routine {
    derive_key,
    base64_values,
    combine_keys,
    mac_range,
    random_code,
    rotate_block,
    write_record,
    shuffle,
    local_time,
    routine_count
};

// Standard output, where generate_aes_key prints, is a memory file read back
// after each call.
int printed_fd = -1;
// The stream write_data_to_file writes into, a memory file too.
FILE *record_stream = nullptr;

// Exactly size bytes on the heap (one byte for size 0, never accessed).
std::unique_ptr<char[]> exact_copy(const Bytes &bytes) {
    std::unique_ptr<char[]> copy(new char[std::max<size_t>(bytes.size(), 1)]);
    // Only the bytes are copied, with no terminator after them, so a routine that reads or writes
    // past size touches bytes the sanitizer flags.
    std::copy(bytes.begin(), bytes.end(), copy.get());
    return copy;
}

// The bytes at text are those of expected, compared as unsigned bytes.
bool same(const Bytes &expected, const char *text) {
    // Reads expected.size() bytes at text, so text must hold at least that many. A terminator
    // pushed onto expected is compared too.
    return std::equal(expected.begin(), expected.end(), reinterpret_cast<const uint8_t *>(text));
}

// Bytes from 0x80 up come out negative (0xE9 gives -23), so they fail every character range tested
// on this value.
int signed_value(uint8_t c) {
    return static_cast<signed char>(c);
}

bool letter_or_digit(uint8_t c) {
    const int v = signed_value(c);
    return (v >= '0' && v <= '9') || (v >= 'a' && v <= 'z') || (v >= 'A' && v <= 'Z');
}

// The Base64 value of custom_code's contract.
uint8_t base64_value(uint8_t c) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Without this test, strchr would find the alphabet's own terminator for 0 and give 64. Here 0
    // gives 0, like 'A'. Any other byte outside the alphabet, such as '#', gives 64, while 'a'
    // gives 26 and '+' gives 62.
    if (c == 0) return 0;
    const char *found = std::strchr(alphabet, c);
    return found ? static_cast<uint8_t>(found - alphabet) : 64;
}

std::string read_printed() {
    // Text still in stdout's buffer has not reached the memory file yet. pread from offset 0 reads
    // all of the file whatever its position.
    std::fflush(stdout);
    std::string text;
    char chunk[512];
    ssize_t n;
    off_t at = 0;
    while ((n = pread(printed_fd, chunk, sizeof chunk, at)) > 0) {
        text.append(chunk, static_cast<size_t>(n));
        at += n;
    }
    // Emptying and rewinding makes each capture hold only what was printed since the last one.
    fuzz_check(ftruncate(printed_fd, 0) == 0 && lseek(printed_fd, 0, SEEK_SET) == 0,
               "the capture of standard output is emptied");
    return text;
}

void check_derive_key(FuzzInput &input) {
    // A text of at least 16 characters: zero bytes become 1, short texts are
    // filled up with '0'.
    Bytes text = take_rest(input, 64);
    // A zero byte would end the address early, so zeros become 1 and the text keeps the input's
    // length.
    std::replace(text.begin(), text.end(), uint8_t{0}, uint8_t{1});
    if (text.size() < 16) text.resize(16, '0');
    Bytes lowered = text;
    for (size_t i = 0; i < 16; ++i)
        if (lowered[i] >= 'A' && lowered[i] <= 'Z') lowered[i] += 'a' - 'A';
    // For the text AABBCCDDEEFF0011, lowered to aabbccddeeff0011, byte 12 is ('b' >> 1) + 36 = 49
    // + 36 = 85, which is 'U'. Byte 6 is 'd' - 6, which is '^', and the last loop turns it into
    // 'a' + 6, which is 'g'.
    Bytes expected(16);
    for (int i = 0; i < 6; ++i) expected[i] = static_cast<uint8_t>((lowered[6 + i] & ~1) + i);
    for (int i = 6; i < 12; ++i)
        expected[i] =
            signed_value(lowered[i]) > '9' ? static_cast<uint8_t>(lowered[i] - i) : lowered[i];
    for (int i = 12; i < 16; ++i)
        expected[i] = static_cast<uint8_t>((signed_value(lowered[i - 10]) >> 1) + 3 * i);
    for (int i = 0; i < 16; ++i)
        if (!letter_or_digit(expected[i])) expected[i] = static_cast<uint8_t>('a' + i);

    // The address has to be a C string. The terminator in lowered makes the later comparison also
    // check that the address's terminator stays in place.
    text.push_back(0);
    lowered.push_back(0);
    std::unique_ptr<char[]> address = exact_copy(text);
    // Exactly 16 bytes with no room for a terminator, so a seventeenth byte written into the key
    // is caught.
    std::unique_ptr<char[]> key(new char[16]);
    // Discards anything printed earlier, so the next capture holds only generate_aes_key's line.
    read_printed();
    fuzz_check(generate_aes_key(address.get(), key.get()) == 0, "generate_aes_key returns 0");
    const std::string printed = read_printed();
    fuzz_check(same(lowered, address.get()),
               "generate_aes_key lower-cases the first 16 characters and nothing else");
    fuzz_check(same(expected, key.get()), "the key is the derived one");
    const std::string key_text(key.get(), 16), address_text(address.get());
    fuzz_check(
        printed == "Get Aes Key : [" + key_text + "] for MAC Address :[" + address_text + "]\n",
        "generate_aes_key prints its one line");
}

void check_base64_values(FuzzInput &input) {
    Bytes code(16);
    take_bytes(input, code.data(), 16);
    std::unique_ptr<char[]> text = exact_copy(code);
    custom_code(text.get());
    for (int i = 0; i < 16; ++i)
        fuzz_check(static_cast<uint8_t>(text[i]) == base64_value(code[i]),
                   "custom_code gives each character's Base64 value");
}

void check_combine_keys(FuzzInput &input) {
    Bytes first(16), second(16), untouched(16);
    take_bytes(input, first.data(), 16);
    take_bytes(input, second.data(), 16);
    take_bytes(input, untouched.data(), 16);
    std::unique_ptr<char[]> a = exact_copy(first), b = exact_copy(second);
    std::unique_ptr<uint8_t[]> output(new uint8_t[16]);
    // Output starts as input-chosen bytes so that a refused call can be seen to leave it
    // unchanged.
    std::copy(untouched.begin(), untouched.end(), output.get());
    // Only the second text decides acceptance: all 16 of its bytes must be letters or digits,
    // while the first text may hold anything.
    const bool valid = std::all_of(second.begin(), second.end(), letter_or_digit);
    const int result = get_aes_key(a.get(), b.get(), output.get());
    if (!valid) {
        fuzz_check(result == 1, "get_aes_key refuses a second text that is not a key");
        fuzz_check(same(first, a.get()) && same(second, b.get()) &&
                       std::equal(untouched.begin(), untouched.end(), output.get()),
                   "a refused get_aes_key changes nothing");
        return;
    }
    fuzz_check(result == 0, "get_aes_key accepts a second text that is a key");
    for (int j = 0; j < 16; ++j) {
        fuzz_check(static_cast<uint8_t>(a[j]) == base64_value(first[j]) &&
                       static_cast<uint8_t>(b[j]) == base64_value(second[j]),
                   "get_aes_key leaves both texts as their Base64 values");
        // Output byte j comes from byte 15 - j of each text. If the texts end in 'A' (value 0) and
        // 'B' (value 1), output[0] is 1.
        fuzz_check(output[j] == (base64_value(first[15 - j]) ^ base64_value(second[15 - j])),
                   "get_aes_key combines the values in reverse order");
    }
}

void check_mac_range(FuzzInput &input) {
    const uint32_t start = take_u32(input);
    Bytes text(6);
    take_bytes(input, text.data(), 6);
    uint32_t expected = start;
    // Each character counts as a hex digit: '0' to '9' by their value, anything else as its code
    // minus 55, so 'A' is 10 and 'F' is 15. The result wraps modulo 2^32. Start 0 with 00001F
    // gives 31.
    for (uint8_t ch : text) {
        const int v = signed_value(ch);
        expected = expected * 16u + static_cast<uint32_t>(v >= '0' && v <= '9' ? v - '0' : v - 55);
    }
    std::unique_ptr<char[]> characters = exact_copy(text);
    // The accumulator starts at an input-chosen value, so the check covers building on what is
    // already there.
    int32_t accumulator = static_cast<int32_t>(start);
    get_mac_range(characters.get(), &accumulator);
    fuzz_check(static_cast<uint32_t>(accumulator) == expected, "get_mac_range accumulates");
}

void check_random_code(FuzzInput &input) {
    const uint32_t seed = take_u32(input);
    Bytes source(3);
    take_bytes(input, source.data(), 3);
    std::unique_ptr<char[]> from = exact_copy(source);
    std::unique_ptr<char[]> first(new char[8]), second(new char[8]);
    get_random_data(seed, first.get(), from.get());
    get_random_data(seed, second.get(), from.get());
    fuzz_check(std::equal(first.get(), first.get() + 8, second.get()),
               "get_random_data gives the same code for the same seed");
    // Re-seeding replays rand()'s sequence, and each draw is scaled into 0 to 4. With rand() below
    // 2^31, a draw of 1073741824 gives 2.5, truncated to 2, so the digit is '3'.
    std::srand(seed);
    for (int i = 0; i < 5; ++i) {
        const char digit =
            static_cast<char>('1' + static_cast<int>(std::rand() * 5.0 / 2147483648.0));
        fuzz_check(first[1 + i] == digit, "get_random_data draws its digits from rand()");
    }
    fuzz_check(first[0] == from[0] && first[6] == from[1] && first[7] == from[2],
               "get_random_data places the source characters");
}

void check_rotate_block(FuzzInput &input) {
    const int32_t n = static_cast<int32_t>(take_u32(input));
    Bytes block(16);
    take_bytes(input, block.data(), 16);
    // Division and remainder truncate toward zero. n = 27 gives 9, n = 123 gives 15, n = -5 gives
    // -5 and n = 160 gives 16. The last two fall outside 0 to 15 and leave the block as it is.
    const int32_t shift = n / 10 + n % 10;
    Bytes expected(16);
    for (int i = 0; i < 16; ++i)
        expected[i] = shift >= 0 && shift <= 15 ? block[(i + shift) % 16] : block[i];
    std::unique_ptr<uint8_t[]> in(new uint8_t[16]), out(new uint8_t[16]);
    std::copy(block.begin(), block.end(), in.get());
    left_cycle_data(n, in.get(), out.get());
    fuzz_check(std::equal(expected.begin(), expected.end(), out.get()),
               "left_cycle_data rotates by the digit sum");
    fuzz_check(std::equal(block.begin(), block.end(), in.get()), "left_cycle_data keeps its input");
    // The check requires the in-place result to equal the one written to a separate buffer.
    left_cycle_data(n, in.get(), in.get());
    fuzz_check(std::equal(expected.begin(), expected.end(), in.get()),
               "left_cycle_data rotates in place");
}

// A text of the bytes given, without zeros (they would end it early).
std::string text_of(const Bytes &bytes) {
    std::string text;
    for (uint8_t b : bytes)
        if (b != 0) text.push_back(static_cast<char>(b));
    return text;
}

void check_write_record(FuzzInput &input) {
    const uint8_t at_start = take_byte(input);
    const Bytes existing = take_counted(input, 255);
    const std::string name = text_of(take_counted(input, 255));
    const std::string value = text_of(take_rest(input, 255));
    FILE *stream = record_stream;
    const int fd = fileno(stream);
    // One memory file serves every input, so it is emptied and rewound first. Writing the earlier
    // content leaves the stream at the file's end.
    fuzz_check(ftruncate(fd, 0) == 0, "the record file is emptied");
    std::rewind(stream);
    fuzz_check(std::fwrite(existing.data(), 1, existing.size(), stream) == existing.size() &&
                   std::fflush(stream) == 0,
               "the record file gets its earlier content");

    const int result = write_data_to_file(stream, name.c_str(), value.c_str(), at_start);
    fuzz_check(std::fflush(stream) == 0, "the record is flushed");
    const std::string record = name + ": " + value + "\r\n";
    // The returned count covers ': ', the value and CRLF but not the name. For name ip and value
    // 1.2 the record is 9 bytes and the result is 7.
    fuzz_check(result == static_cast<int>(value.size() + 4),
               "write_data_to_file returns the count of the value's write");
    std::string expected(existing.begin(), existing.end());
    if (at_start) {
        // At the start, the record overwrites as many bytes as it holds and grows the file if it
        // is longer. With 20 earlier bytes and a 9-byte record, bytes 9 to 19 stay as they were.
        expected.replace(0, std::min(record.size(), expected.size()), record);
    } else {
        expected += record;
    }
    struct stat st;
    fuzz_check(fstat(fd, &st) == 0, "the record file has a size");
    std::string written(static_cast<size_t>(st.st_size), '\0');
    fuzz_check(pread(fd, written.data(), written.size(), 0) == st.st_size,
               "the record file is read back");
    fuzz_check(written == expected, "write_data_to_file writes the record where it should");
}

void check_shuffle(FuzzInput &input) {
    Bytes source(64);
    take_bytes(input, source.data(), 64);
    const int n = take_byte(input) % 15 - 2;  // -2 .. 12
    const uint8_t any = take_byte(input);

    std::unique_ptr<char[]> from = exact_copy(source);
    // Cell r, k of the 8 x 8 result comes from row (r + 2k) mod 8, column (r + k) mod 8 of the
    // source, so r = 1, k = 1 reads source[26].
    const char *shuffled = RandAes(from.get());
    for (int r = 0; r < 8; ++r)
        for (int k = 0; k < 8; ++k)
            fuzz_check(static_cast<uint8_t>(shuffled[8 * r + k]) ==
                           source[8 * ((r + 2 * k) % 8) + (r + k) % 8],
                       "RandAes moves each character to its place");
    fuzz_check(same(source, from.get()), "RandAes keeps its source");

    Bytes alphabet(RandAesArray(), RandAesArray() + 64);
    std::sort(alphabet.begin(), alphabet.end());
    Bytes keys_alphabet;
    // The 62 letters and digits plus '#' and '*' make 64, the array's length, so equality means
    // each appears exactly once.
    for (int c = 0; c < 256; ++c)
        if (letter_or_digit(static_cast<uint8_t>(c)) || c == '#' || c == '*')
            keys_alphabet.push_back(static_cast<uint8_t>(c));
    fuzz_check(alphabet == keys_alphabet,
               "RandAesArray holds every letter and digit once, and '#' and '*'");

    // Only for n from 1 to 8 are another 64 bytes read, so the rest of the record depends on n.
    if (n >= 1 && n <= 8) {
        Bytes destination(64);
        take_bytes(input, destination.data(), 64);
        Bytes expected = destination;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) expected[8 * j + i] = source[8 * i + j];
        std::unique_ptr<char[]> to = exact_copy(destination);
        Grouping(from.get(), to.get(), n);
        fuzz_check(same(expected, to.get()),
                   "Grouping transposes the n x n corner and nothing else");
    }

    // n from -2 to 0 gives no cells and an empty comparison. n up to 12 gives up to 144 cells,
    // more than the source's 64.
    const size_t cells = n > 0 ? static_cast<size_t>(n * n) : 0;
    Bytes matrix(cells);
    // Cells 64 to 127 take the source XOR 1 and cells 128 to 143 XOR 2, so repeated cells differ
    // from the first 64.
    for (size_t i = 0; i < cells; ++i) matrix[i] = source[i % 64] ^ static_cast<uint8_t>(i / 64);
    Bytes rows = matrix, columns = matrix;
    for (int r = 0; r < n; ++r)
        for (int k = 0; k < n; ++k) {
            rows[r * n + k] = matrix[r * n + (k + r) % n];
            // Column k moves up by k. For n = 3, row 0 of column 1 takes row 1 of column 1, which
            // is matrix[4].
            columns[r * n + k] = matrix[((r + k) % n) * n + k];
        }
    std::unique_ptr<char[]> shifted = exact_copy(matrix);
    ShiftRows(shifted.get(), n);
    fuzz_check(same(rows, shifted.get()), "ShiftRows rotates row r by r");
    shifted = exact_copy(matrix);
    ShiftColumn(shifted.get(), n);
    fuzz_check(same(columns, shifted.get()), "ShiftColumn rotates column k by k");

    fuzz_check(IsIgnoreChar(static_cast<char>(any)) == (any == '#' || any == '*' ? 1 : 0),
               "IsIgnoreChar knows the two characters keys never hold");
}

void check_local_time() {
    // The range accepted is -1 and the seconds values 0 to 60, which include a leap second.
    const int seconds = get_date_and_time();
    fuzz_check(seconds >= -1 && seconds <= 60, "get_date_and_time gives a seconds field");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Runs once, before any input. The two memory files last for the whole run.
    printed_fd = memfd_create("printed", 0);
    const int record_fd = memfd_create("records", 0);
    fuzz_check(printed_fd >= 0 && record_fd >= 0, "memory files");
    // Flushing before dup2 keeps earlier buffered output out of the capture. Afterwards descriptor
    // 1 is the memory file, so everything printed to stdout lands there.
    std::fflush(stdout);
    fuzz_check(dup2(printed_fd, STDOUT_FILENO) == STDOUT_FILENO, "standard output is captured");
    record_stream = fdopen(record_fd, "w+");
    fuzz_check(record_stream != nullptr, "the record stream opens");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput input{data, size};
    // An empty input reads as routine 0, derive_key, on a text padded to sixteen '0'. Every
    // failure aborts inside fuzz_check, so 0 is the only return.
    switch (take_byte(input) % routine_count) {
        case derive_key:
            check_derive_key(input);
            break;
        case base64_values:
            check_base64_values(input);
            break;
        case combine_keys:
            check_combine_keys(input);
            break;
        case mac_range:
            check_mac_range(input);
            break;
        case random_code:
            check_random_code(input);
            break;
        case rotate_block:
            check_rotate_block(input);
            break;
        case write_record:
            check_write_record(input);
            break;
        case shuffle:
            check_shuffle(input);
            break;
        case local_time:
            check_local_time();
            break;
    }
    return 0;
}
