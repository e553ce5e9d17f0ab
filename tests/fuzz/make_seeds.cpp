// Writes the seed corpora of the fuzz targets from the tests' own data: the
// examples of NIST SP 800-38A and the test pattern for the modes, the values
// the device-key tests use for the utilities, and the example configuration
// files for the programs. Each seed is a record in the layout its target reads
// (described at the top of each fuzz_*.cpp).
//
//   fuzz_seeds OUTPUT_DIR EXAMPLES_DIR
// writes OUTPUT_DIR/modes, OUTPUT_DIR/keys and OUTPUT_DIR/programs.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_input.h"
#include "fuzz_names.h"
#include "pattern.h"
#include "sp800_38a.h"

namespace {

namespace fs = std::filesystem;

struct Seeds {
    fs::path folder;
    int count = 0;
};

void write_seed(Seeds &seeds, const Bytes &record) {
    char name[32];
    std::snprintf(name, sizeof name, "seed-%03d", seeds.count++);
    std::ofstream file(seeds.folder / name, std::ios::binary);
    file.write(reinterpret_cast<const char *>(record.data()),
               static_cast<std::streamsize>(record.size()));
    if (!file) throw std::runtime_error("cannot write " + (seeds.folder / name).string());
}

void append(Bytes &record, const Bytes &bytes) {
    record.insert(record.end(), bytes.begin(), bytes.end());
}

void append(Bytes &record, const std::string &text) {
    record.insert(record.end(), text.begin(), text.end());
}

void append_u32(Bytes &record, uint32_t value) {
    for (int i = 0; i < 4; ++i) record.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void append_counted(Bytes &record, const Bytes &bytes) {
    record.push_back(static_cast<uint8_t>(bytes.size()));
    append(record, bytes);
}

void append_counted(Bytes &record, const std::string &text) {
    append_counted(record, Bytes(text.begin(), text.end()));
}

// fuzz_modes: mode, key size, flags, three offsets, 32 key bytes, 16 iv
// bytes, the pieces there and back, the message.
Bytes modes_record(Mode mode, int key_index, uint8_t flags, int offset, const Bytes &key,
                   const Bytes &iv, const Bytes &pieces, const Bytes &pieces_back,
                   const Bytes &message) {
    Bytes record{static_cast<uint8_t>(mode),
                 static_cast<uint8_t>(key_index),
                 flags,
                 static_cast<uint8_t>(offset),
                 static_cast<uint8_t>((offset * 3) % 16),
                 static_cast<uint8_t>((offset * 5) % 16)};
    Bytes key32 = key;
    key32.resize(32);
    append(record, key32);
    append(record, iv);
    append_counted(record, pieces);
    append_counted(record, pieces_back);
    append(record, message);
    return record;
}

void write_modes_seeds(Seeds &seeds) {
    const Sp800_38a &sp = sp800_38a();
    int n = 0;
    for (const SpExample &example : sp.examples) {
        const Bytes &iv = example.encrypt == Mode::ctr ? sp.counter : sp.iv;
        const Bytes &key = sp.keys[example.key_index];
        const bool stream = is_stream(example.encrypt);
        const Bytes pieces = stream ? Bytes{1, 5, 15, 16, 17} : Bytes{1, 2};
        const Bytes pieces_back = stream ? Bytes{16, 3} : Bytes{3};
        write_seed(seeds, modes_record(example.encrypt, example.key_index, n % 8, n % 16, key, iv,
                                       pieces, pieces_back, sp.plaintext));
        write_seed(seeds,
                   modes_record(example.decrypt, example.key_index, (n + 3) % 8, (n + 7) % 16, key,
                                iv, pieces_back, pieces, example.ciphertext));
        ++n;
    }
    // Longer messages of the test pattern: several CTR batches, counters near
    // a carry, no pieces and empty pieces.
    Bytes near_carry = sp.counter;
    std::fill(near_carry.begin() + 12, near_carry.end(), 0xFF);
    for (const ModeInfo &info : MODES) {
        const int m = static_cast<int>(info.mode);
        write_seed(seeds, modes_record(info.mode, m % 3, 1, m, pattern(32, 9), near_carry, Bytes{},
                                       Bytes{0, 200, 7}, pattern(700, uint8_t(m))));
    }
}

// fuzz_keys: a routine byte, then its fields.
void write_keys_seeds(Seeds &seeds) {
    enum { derive, base64, combine, mac, random, rotate, record, shuffle, time };
    for (const std::string address : {"00:1A:2B:3C:4D:5E", "00:1a:2b:3c:4d:5e",
                                      "XX\x80"
                                      "00 :0\x80"
                                      "000XXXX",
                                      "0123456789abcdef"}) {
        Bytes r{derive};
        append(r, address);
        write_seed(seeds, r);
    }
    Bytes r{base64};
    append(r, "0123456789+/abcd");
    write_seed(seeds, r);
    const std::pair<std::string, std::string> pairs[] = {
        {"Ab3dEf7hIj1lMn9P", "Ab3dEf7hIj1lMn9P"}, {"ABCDEFGHIJKLMNOP", "zyxwvutsrqponmlk"},
        {"0123456789+/abcd", "9Zz0aA1bB2cC3dD4"}, {"////++++zzzz9999", "AAAAAAAAAAAAAAAA"},
        {"-BCDEFGHIJKLMNOP", "zBCDEFGHIJKLMNOP"}, {"Ab3dEf7hIj1lMn9P", "Ab3dEf7h-j1lMn9P"}};
    for (const auto &[first, second] : pairs) {
        r = {combine};
        append(r, first);
        append(r, second);
        append(r, Bytes(16, 0xEE));
        write_seed(seeds, r);
    }
    const std::pair<std::string, uint32_t> macs[] = {{"00A0FF", 0},
                                                     {"00A0FF", 1},
                                                     {"00a0ff", 0},
                                                     {"FFFFFF", 0x7FFFFFFF},
                                                     {"000000", 0x80000000}};
    for (const auto &[text, start] : macs) {
        r = {mac};
        append_u32(r, start);
        append(r, text);
        write_seed(seeds, r);
    }
    r = {random};
    append_u32(r, 12345);
    append(r, "ABC");
    write_seed(seeds, r);
    for (uint32_t n : {0u, 23u, 79u, 99u, 0xFFFFFFF6u}) {
        r = {rotate};
        append_u32(r, n);
        append(r, pattern(16, 1));
        write_seed(seeds, r);
    }
    for (uint8_t at_start : {0, 1}) {
        r = {record, at_start};
        append_counted(r, "MAC: 00:1a:2b:3c:4d:5e\r\n");
        append_counted(r, "KEY");
        append(r, "2cc5ff2h23YlAnZJ");
        write_seed(seeds, r);
    }
    for (uint8_t n : {0, 3, 10, 14}) {
        r = {shuffle};
        append(r, pattern(64, n));
        r.push_back(n);
        r.push_back('#');
        append(r, pattern(64, 200));
        write_seed(seeds, r);
    }
    write_seed(seeds, Bytes{time});
}

// fuzz_programs: set-up steps, then runs; names are parts of kNameParts.
struct ProgramsRecord {
    Bytes setup;
    int steps = 0;
    Bytes runs;
    int run_count = 0;
};

uint8_t part(const std::string &text) {
    for (size_t i = 0; i < kNamePartCount; ++i)
        if (text == kNameParts[i]) return static_cast<uint8_t>(i);
    throw std::runtime_error("no name part " + text);
}

// One to three parts, optionally after "../".
Bytes path_of(const std::vector<std::string> &parts, bool up = false) {
    Bytes bytes{static_cast<uint8_t>((parts.size() - 1) | (up ? 0x10 : 0))};
    for (const std::string &p : parts) bytes.push_back(part(p));
    return bytes;
}

void add_file(ProgramsRecord &r, const Bytes &path, const std::string &content) {
    r.setup.push_back(0);
    append(r.setup, path);
    append_counted(r.setup, content.substr(0, 255));
    append(r.setup, Bytes{0, 0});
    ++r.steps;
}

void add_link(ProgramsRecord &r, const Bytes &path, const Bytes &target) {
    r.setup.push_back(2 | 0x80);
    append(r.setup, path);
    append(r.setup, target);
    ++r.steps;
}

// The tool with "-f" and each input as a path token, then "-p" and dest.
void add_tool_run(ProgramsRecord &r, const std::vector<Bytes> &inputs, const Bytes &dest,
                  bool per_file_keys = false) {
    r.runs.push_back(0);
    r.runs.push_back(static_cast<uint8_t>(inputs.size() + 2 + (per_file_keys ? 1 : 0)));
    r.runs.push_back(0);
    for (const Bytes &input : inputs) {
        r.runs.push_back(4);
        append(r.runs, input);
    }
    r.runs.push_back(7);
    append(r.runs, dest);
    if (per_file_keys) r.runs.push_back(3);
    ++r.run_count;
}

void add_companion_run(ProgramsRecord &r, uint8_t copy, uint8_t form) {
    append(r.runs, Bytes{1, copy, form});
    ++r.run_count;
}

Bytes programs_bytes(const ProgramsRecord &r) {
    Bytes record{static_cast<uint8_t>(r.steps)};
    append(record, r.setup);
    record.push_back(static_cast<uint8_t>(r.run_count - 1));
    append(record, r.runs);
    return record;
}

std::string read_text(const fs::path &path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void write_programs_seeds(Seeds &seeds, const fs::path &examples) {
    std::vector<std::string> texts;
    for (const char *name : {"access-point.cfg", "edge-router.cfg", "sensor-daemon.cfg"})
        texts.push_back(read_text(examples / name));
    const Bytes a = path_of({"sub", "a.cfg"}), b = path_of({"sub", "b.cfg"}),
                c = path_of({"sub", "c.txt"}), out = path_of({"out"});

    // The examples encrypted into a new folder, then decrypted every way.
    for (bool per_file_keys : {false, true}) {
        ProgramsRecord r;
        add_file(r, a, texts[0]);
        add_file(r, b, texts[1]);
        add_file(r, c, texts[2]);
        add_tool_run(r, {a, b, c}, out, per_file_keys);
        add_companion_run(r, 0, per_file_keys ? 16 : 0);
        add_companion_run(r, 1, per_file_keys ? 1 + 32 : 2 + 4);
        add_companion_run(r, 0, 2 + 8 + 64);
        write_seed(seeds, programs_bytes(r));
    }
    // Configuration files only, into a new folder: the companion checks it.
    {
        ProgramsRecord r;
        add_file(r, a, texts[0]);
        add_file(r, b, texts[1]);
        add_tool_run(r, {a, b}, path_of({"out", "d.cfg"}));
        add_companion_run(r, 1, 16 + 64);
        write_seed(seeds, programs_bytes(r));
    }
    // Runs over one another: into the inputs' own folder, twice into one
    // folder, the same input twice.
    {
        ProgramsRecord r;
        add_file(r, a, texts[0]);
        add_file(r, path_of({"a"}), texts[1]);
        add_tool_run(r, {a, path_of({"a"})}, path_of({"sub"}));
        add_tool_run(r, {a, a}, path_of({"sub"}));
        add_tool_run(r, {path_of({"sub", "a_Security.enc"})}, path_of({"sub"}));
        write_seed(seeds, programs_bytes(r));
    }
    // Same base names from two folders into one of them; a user's file named
    // like a wrapped key; a missing input named like an earlier copy.
    {
        ProgramsRecord r;
        add_file(r, a, "secret\n");
        add_file(r, path_of({"out", "a.cfg"}), "default\n");
        add_tool_run(r, {a, path_of({"out", "a.cfg"})}, path_of({"sub"}));
        write_seed(seeds, programs_bytes(r));
    }
    {
        ProgramsRecord r;
        add_file(r, path_of({"a_Security.enc"}), "precious\n");
        add_file(r, path_of({"a.cfg"}), "x\n");
        add_tool_run(r, {path_of({"a_Security.enc"}), path_of({"a.cfg"})}, path_of({"."}));
        write_seed(seeds, programs_bytes(r));
    }
    // Names that share one wrapped key file name, in one run in both orders,
    // then over the copies of an earlier run in their own folder.
    {
        ProgramsRecord r;
        const Bytes wrapped_like = path_of({"sub", "a_Security.enc"}),
                    both_a = path_of({"sub", "a_Security.enc.cfg"}),
                    both_b = path_of({"sub", "a.cfg.cfg"});
        add_file(r, a, "one\n");
        add_file(r, wrapped_like, "two\n");
        add_file(r, both_a, "three\n");
        add_file(r, both_b, "four\n");
        add_tool_run(r, {a, wrapped_like, both_b, both_a}, out, true);
        add_tool_run(r, {wrapped_like, a, both_a, both_b}, path_of({"out", "d.cfg"}));
        add_tool_run(r, {wrapped_like, both_a}, path_of({"sub"}));
        add_tool_run(r, {a, both_b}, path_of({"sub"}), true);
        write_seed(seeds, programs_bytes(r));
    }
    {
        ProgramsRecord r;
        add_file(r, path_of({"sub", "a"}), texts[2]);
        add_tool_run(r, {path_of({"sub", "a"}), path_of({"out", "a"})}, path_of({"sub"}));
        write_seed(seeds, programs_bytes(r));
    }
    // An output folder named like a configuration file; a key log that is a
    // link; names holding a newline and a forged key-log line.
    {
        ProgramsRecord r;
        add_file(r, a, texts[0]);
        add_tool_run(r, {a}, path_of({"out.cfg"}));
        write_seed(seeds, programs_bytes(r));
    }
    {
        ProgramsRecord r;
        add_file(r, a, texts[0]);
        add_file(r, path_of({"c.txt"}), "victim\n");
        add_link(r, path_of({"out", "Aeskey.txt"}), path_of({"c.txt"}));
        add_tool_run(r, {a}, out);
        write_seed(seeds, programs_bytes(r));
    }
    {
        ProgramsRecord r;
        add_file(r, path_of({"z\nsub/a.cfg:AAAAAAAAAAAAAAAA\n/y.cfg"}), "forged\n");
        add_file(r, path_of({"n\nl.cfg"}), "newline\n");
        add_file(r, a, texts[0]);
        add_tool_run(r,
                     {path_of({"z\nsub/a.cfg:AAAAAAAAAAAAAAAA\n/y.cfg"}), path_of({"n\nl.cfg"}), a},
                     path_of({"sub"}));
        write_seed(seeds, programs_bytes(r));
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: fuzz_seeds OUTPUT_DIR EXAMPLES_DIR\n");
        return 2;
    }
    const fs::path output = argv[1];
    for (const char *target : {"modes", "keys", "programs"}) {
        fs::remove_all(output / target);
        fs::create_directories(output / target);
    }
    Seeds modes{output / "modes"}, keys{output / "keys"}, programs{output / "programs"};
    write_modes_seeds(modes);
    write_keys_seeds(keys);
    write_programs_seeds(programs, argv[2]);
    std::printf("fuzz_seeds: %d modes, %d keys, %d programs seeds in %s\n", modes.count, keys.count,
                programs.count, output.c_str());
    return 0;
}
