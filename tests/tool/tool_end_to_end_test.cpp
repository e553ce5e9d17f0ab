// The encrypting tool run as a program in scratch directories: console lines,
// exit statuses, the files it leaves and their sizes, the key log, and the
// content of every output decrypted by an independent implementation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "block_decryption.h"
#include "output_folder.h"
#include "program_runner.h"

namespace {

// CFGCRYPT_TOOL must be defined by the build as the tool's path; the same string replaces "{TOOL}"
// in the expected console lines, escaped so its characters match literally.
const std::string kTool = CFGCRYPT_TOOL;
const std::string kToolWithoutRandom = CFGCRYPT_TOOL_WITHOUT_RANDOM;
// Sixteen letters and digits, the only form the "{KEY}" pattern accepts. The key cases below vary
// it to 15 and 17 characters, a '-', a '_' and a byte above 0x7F, and each of these falls back to
// a random key.
const std::string kGivenKey = "Given0Key1Text23";
// Expected lines are matched whole, so the tool's first usage line must be exactly this text.
const std::string kUsage1 = "Usage: ";
const std::string kUsage2 =
    "\t{TOOL} -f file1.cfg file2.cfg ... -p DESTPATH(Default as 'Encrypted') -k "
    "AESKEY(Default as random)";

// A file the test writes under the scratch folder before the run. Its path is relative to that
// folder and is also the key under which the test keeps its content for the round trips.
struct InputFile {
    std::string path;
    std::string content;
};

// A path and its expected size: -1 absent, -2 a directory.
struct ExpectedFile {
    // Relative to the scratch folder, the tool's working directory.
    std::string path;
    // Compared directly with file_size's result, so the markers -1 and -2 only work if file_size
    // reports an absent path and a directory that way.
    long long size;
};

// An encrypted file (or "" when there is none) and a wrapped key file (or "")
// that must decrypt to the input's original content and to the key of a line
// of the key log.
struct RoundTrip {
    // The path under which the input was written, used to look up its original content, which is
    // not always the argument the tool was given.
    std::string input;
    std::string encrypted;
    std::string wrapped;
    // Index into the keys captured from the key log in line order. Each log pattern holds one
    // "{KEY}", so index 1 is the second line's key; SameBaseNameFromTwoDirectories uses 1 because
    // the second input overwrote the shared copy.
    size_t log_line;
};

// How the logged keys are checked. kOneRandom needs one printed key that every log line repeats.
// kGiven needs every logged key to equal kGivenKey. kPerFile needs all logged keys to differ, and
// it alone lets the wrapped key files differ.
enum class Keys { kOneRandom, kGiven, kPerFile };

struct Scenario {
    std::string name;
    std::vector<InputFile> inputs = {};
    std::vector<std::string> args;
    // Exit status: 0 where only usage is printed, 1 once inputs were processed (even if some
    // failed), and 2 in the no-random tests.
    int status;
    std::vector<std::string> out;  // "{KEY}" matches a key text, "{TOOL}" is the program
    // The whole standard error, compared exactly, so any extra diagnostic fails the case.
    std::string err = "";
    std::string log = "";  // the key log's path, "" when none is expected
    // Patterns for the key log's lines in order; each "{KEY}" captures the key text that the
    // checks then use.
    std::vector<std::string> log_lines = {};
    std::vector<ExpectedFile> files = {};
    std::vector<RoundTrip> round_trips = {};
    // Defaults to one random key, so a case that gives -k or -m must say so here.
    Keys keys = Keys::kOneRandom;
};

// Lets gtest name a failing parameter by its case name instead of dumping its fields.
void PrintTo(const Scenario &scenario, std::ostream *os) {
    *os << scenario.name;
}

// Concatenates the parts in the given order, as expected output is header lines followed by each
// input's lines.
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Status-0 cases expect exactly these two lines and nothing else on standard output.
const std::vector<std::string> kUsage = {kUsage1, kUsage2};
// Printed before any input when a single random key is drawn; its "{KEY}" goes into printed_keys,
// which every logged key must then equal. Runs with -m print only the first line, as a key is
// drawn per file.
const std::vector<std::string> kRandomHeader = {"Generate AES Key...", "AES Key: {KEY}",
                                                "Generate Security Key File...",
                                                "Generate Encrypt Config File..."};
// With a valid given key nothing is drawn, so the key is printed literally and "Generate AES
// Key..." is absent.
const std::vector<std::string> kGivenHeader = {
    "AES Key: " + kGivenKey, "Generate Security Key File...", "Generate Encrypt Config File..."};

// The four lines of an input that is read and written.
std::vector<std::string> done(const std::string &log, const std::string &wrapped,
                              const std::string &input, const std::string &output) {
    // Order per input: key log line, wrapped key file, read input, write copy. A name without
    // ".cfg" has no separate wrapped key file; those cases pass the copy's path as wrapped, so
    // "Write file to" that path appears twice.
    return {"Write file to " + log + "!", "Write file to " + wrapped + "!",
            "Read file " + input + "!", "Write file to " + output + "!"};
}

// Returns piece repeated times times; zero or fewer gives an empty string.
std::string repeated(const std::string &piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

// Builds "option_N=on" lines until the text reaches size bytes, then cuts it to exactly size, so
// the last line may stop mid-line; for example, size 5 gives "optio".
std::string text_of_size(size_t size) {
    std::string text;
    for (size_t i = 0; text.size() < size; ++i) text += "option_" + std::to_string(i) + "=on\n";
    text.resize(size);
    return text;
}

// Names longer than the 1024 bytes the original buffers held.
const std::string kLongDir = repeated(std::string(200, 'd') + "/", 5);
const std::string kLongArgument = repeated("./", 600) + "a.cfg";

// Every case runs in a fresh scratch folder. The usage cases show the tool's argument rules: a
// lone or trailing -f prints usage with status 0, yet NoMinusF still leaves an empty Encrypted
// folder and MinusFLast leaves "out"; -f followed straight by an option processes nothing but
// prints the header and exits 1. FirstUsableOccurrenceOfEachOption shows the first -p and first -f
// win (b.cfg is never copied, "two" never made) and the first -k, though too short, still decides
// that a random key is used.
std::vector<Scenario> scenarios() {
    // Sizes show padding only up to whole 16-byte blocks, with no extra block on a full one: 1
    // byte gives 16, 16 gives 16, 17 gives 32, 65536 stays 65536, and 131077 = 8192·16 + 5 gives
    // 8193·16 = 131088.
    const std::string chunk = text_of_size(65536), big = text_of_size(131077);
    // Cases that fail on every input expect no key log, and their file lists confirm it is absent.
    // OutputPathWithSpaceQuotesAndSemicolon expects neither "pwned" nor "out dir" to exist, so the
    // folder name must reach the file system as one name. The "mkdir:" texts in err show that a
    // folder that cannot be made is reported on standard error, while the run still exits 1.
    return {
        {.name = "OnlyMinusF",
         .args = {"-f"},
         .status = 0,
         .out = kUsage,
         .files = {{"Encrypted", -1}}},
        {.name = "NoMinusF",
         .inputs = {{"a.cfg", "x"}},
         .args = {"a.cfg", "b.cfg"},
         .status = 0,
         .out = kUsage,
         .files = {{"Encrypted", -2}, {"Encrypted/Aeskey.txt", -1}}},
        {.name = "MinusFLast",
         .args = {"-p", "out", "-f"},
         .status = 0,
         .out = kUsage,
         .files = {{"out", -2}}},
        {.name = "MinusFBeforeAnOption",
         .args = {"-f", "-p", "out"},
         .status = 1,
         .out = kRandomHeader,
         .files = {{"out", -2}, {"out/Aeskey.txt", -1}}},
        {.name = "PaddingToWholeBlocksAcrossChunks",
         .inputs = {{"a.cfg", "x"},
                    {"b.cfg", "0123456789abcdef"},
                    {"c.cfg", "0123456789abcdefg"},
                    {"chunk.cfg", chunk},
                    {"big.cfg", big}},
         .args = {"-f", "a.cfg", "b.cfg", "c.cfg", "chunk.cfg", "big.cfg"},
         .status = 1,
         .out = join(
             {kRandomHeader,
              done("Encrypted/Aeskey.txt", "Encrypted/a_Security.enc", "a.cfg", "Encrypted/a.cfg"),
              done("Encrypted/Aeskey.txt", "Encrypted/b_Security.enc", "b.cfg", "Encrypted/b.cfg"),
              done("Encrypted/Aeskey.txt", "Encrypted/c_Security.enc", "c.cfg", "Encrypted/c.cfg"),
              done("Encrypted/Aeskey.txt", "Encrypted/chunk_Security.enc", "chunk.cfg",
                   "Encrypted/chunk.cfg"),
              done("Encrypted/Aeskey.txt", "Encrypted/big_Security.enc", "big.cfg",
                   "Encrypted/big.cfg")}),
         .log = "Encrypted/Aeskey.txt",
         .log_lines = {"a.cfg:{KEY}", "b.cfg:{KEY}", "c.cfg:{KEY}", "chunk.cfg:{KEY}",
                       "big.cfg:{KEY}"},
         .files = {{"Encrypted/a.cfg", 16},
                   {"Encrypted/b.cfg", 16},
                   {"Encrypted/c.cfg", 32},
                   {"Encrypted/chunk.cfg", 65536},
                   {"Encrypted/big.cfg", 131088}},
         .round_trips = {{"a.cfg", "Encrypted/a.cfg", "Encrypted/a_Security.enc", 0},
                         {"b.cfg", "Encrypted/b.cfg", "Encrypted/b_Security.enc", 1},
                         {"c.cfg", "Encrypted/c.cfg", "Encrypted/c_Security.enc", 2},
                         {"chunk.cfg", "Encrypted/chunk.cfg", "Encrypted/chunk_Security.enc", 3},
                         {"big.cfg", "Encrypted/big.cfg", "Encrypted/big_Security.enc", 4}}},
        // An input that yields no copy leaves no trace: no key-log line, no
        // wrapped key.
        {.name = "EmptyAndMissingInputs",
         .inputs = {{"e.cfg", ""}},
         .args = {"-f", "e.cfg", "nope.cfg", "-p", "out"},
         .status = 1,
         .out = join({kRandomHeader,
                      {"Failed to read file e.cfg!", "Failed to Encrypt e.cfg!",
                       "Failed to open file nope.cfg!", "Failed to Encrypt nope.cfg!"}}),
         .files = {{"out/Aeskey.txt", -1},
                   {"out/e.cfg", -1},
                   {"out/e_Security.enc", -1},
                   {"out/nope.cfg", -1},
                   {"out/nope_Security.enc", -1}}},
        {.name = "KeyOfFifteenCharacters",
         .inputs = {{"a.cfg", "x"}},
         .args = {"-k", "Given0Key1Text2", "-f", "a.cfg"},
         .status = 1,
         .out = join({{"AES key length error, use random!"},
                      kRandomHeader,
                      done("Encrypted/Aeskey.txt", "Encrypted/a_Security.enc", "a.cfg",
                           "Encrypted/a.cfg")}),
         .log = "Encrypted/Aeskey.txt",
         .log_lines = {"a.cfg:{KEY}"},
         .round_trips = {{"a.cfg", "Encrypted/a.cfg", "Encrypted/a_Security.enc", 0}}},
        {.name = "KeyOfSeventeenCharacters",
         .inputs = {{"a.cfg", "x"}},
         .args = {"-f", "a.cfg", "-k", "Given0Key1Text234"},
         .status = 1,
         .out = join({{"AES key length error, use random!"},
                      kRandomHeader,
                      done("Encrypted/Aeskey.txt", "Encrypted/a_Security.enc", "a.cfg",
                           "Encrypted/a.cfg")}),
         .log = "Encrypted/Aeskey.txt",
         .log_lines = {"a.cfg:{KEY}"}},
        {.name = "KeyWithDash",
         .inputs = {{"a.cfg", "x"}},
         .args = {"-f", "a.cfg", "-k", "Given0Key1Text-3"},
         .status = 1,
         .out = join({{"AES key error, use random!"},
                      kRandomHeader,
                      done("Encrypted/Aeskey.txt", "Encrypted/a_Security.enc", "a.cfg",
                           "Encrypted/a.cfg")}),
         .log = "Encrypted/Aeskey.txt",
         .log_lines = {"a.cfg:{KEY}"}},
        {.name = "KeyWithUnderscoreAndMinusM",
         .inputs = {{"a.cfg", "x"}},
         .args = {"-m", "-f", "a.cfg", "-k", "Given_Key1Text23"},
         .status = 1,
         .out = {"AES key error, use random!", "Generate AES Key...",
                 "Write file to Encrypted/Aeskey.txt!", "Write file to Encrypted/a_Security.enc!",
                 "Read file a.cfg!", "Write file to Encrypted/a.cfg!"},
         .log = "Encrypted/Aeskey.txt",
         .log_lines = {"a.cfg:{KEY}"},
         .round_trips = {{"a.cfg", "Encrypted/a.cfg", "Encrypted/a_Security.enc", 0}},
         .keys = Keys::kPerFile},
        {.name = "KeyWithByteAbove7F",
         .inputs = {{"a.cfg", "x"}},
         .args = {"-f", "a.cfg", "-k", "Given0Key1Text\xc3\xa9"},
         .status = 1,
         .out = join({{"AES key error, use random!"},
                      kRandomHeader,
                      done("Encrypted/Aeskey.txt", "Encrypted/a_Security.enc", "a.cfg",
                           "Encrypted/a.cfg")}),
         .log = "Encrypted/Aeskey.txt",
         .log_lines = {"a.cfg:{KEY}"}},
        {.name = "GivenKeyWithMinusMServesEveryFile",
         .inputs = {{"a.cfg", "alpha=1\n"}, {"b.cfg", "beta=2\n"}},
         .args = {"-k", kGivenKey, "-m", "-f", "a.cfg", "b.cfg", "-p", "out"},
         .status = 1,
         .out =
             join({kGivenHeader, done("out/Aeskey.txt", "out/a_Security.enc", "a.cfg", "out/a.cfg"),
                   done("out/Aeskey.txt", "out/b_Security.enc", "b.cfg", "out/b.cfg")}),
         .log = "out/Aeskey.txt",
         .log_lines = {"a.cfg:{KEY}", "b.cfg:{KEY}"},
         .round_trips = {{"a.cfg", "out/a.cfg", "out/a_Security.enc", 0},
                         {"b.cfg", "out/b.cfg", "out/b_Security.enc", 1}},
         .keys = Keys::kGiven},
        {.name = "MinusMDrawsAKeyPerFile",
         .inputs = {{"a.cfg", "alpha=1\n"}, {"b.cfg", "beta=2\n"}, {"c.cfg", "gamma=3\n"}},
         .args = {"-m", "-f", "a.cfg", "b.cfg", "c.cfg", "-p", "out/"},
         .status = 1,
         .out = join({{"Generate AES Key..."},
                      done("out/Aeskey.txt", "out/a_Security.enc", "a.cfg", "out/a.cfg"),
                      done("out/Aeskey.txt", "out/b_Security.enc", "b.cfg", "out/b.cfg"),
                      done("out/Aeskey.txt", "out/c_Security.enc", "c.cfg", "out/c.cfg")}),
         .log = "out/Aeskey.txt",
         .log_lines = {"a.cfg:{KEY}", "b.cfg:{KEY}", "c.cfg:{KEY}"},
         .round_trips = {{"a.cfg", "out/a.cfg", "out/a_Security.enc", 0},
                         {"b.cfg", "out/b.cfg", "out/b_Security.enc", 1},
                         {"c.cfg", "out/c.cfg", "out/c_Security.enc", 2}},
         .keys = Keys::kPerFile},
        {.name = "CfgInsideTheName",
         .inputs = {{"conf/a.cfg.bak", "old\n"}, {"conf/b.cfgx", "other\n"}},
         .args = {"-f", "conf/a.cfg.bak", "conf/b.cfgx", "-p", "out", "-k", kGivenKey},
         .status = 1,
         .out = join(
             {kGivenHeader,
              done("out/Aeskey.txt", "out/a_Security.enc.bak", "conf/a.cfg.bak", "out/a.cfg.bak"),
              done("out/Aeskey.txt", "out/b_Security.encx", "conf/b.cfgx", "out/b.cfgx")}),
         .log = "out/Aeskey.txt",
         .log_lines = {"conf/a.cfg.bak:{KEY}", "conf/b.cfgx:{KEY}"},
         .files = {{"out/a.cfg.bak", 16}, {"out/b.cfgx", 16}},
         .round_trips = {{"conf/a.cfg.bak", "out/a.cfg.bak", "out/a_Security.enc.bak", 0},
                         {"conf/b.cfgx", "out/b.cfgx", "out/b_Security.encx", 1}},
         .keys = Keys::kGiven},
        {.name = "NoCfgInTheName",
         .inputs = {{"conf/a.txt", "text\n"}},
         .args = {"-f", "conf/a.txt", "-p", "out"},
         .status = 1,
         .out =
             join({kRandomHeader, done("out/Aeskey.txt", "out/a.txt", "conf/a.txt", "out/a.txt")}),
         .log = "out/Aeskey.txt",
         .log_lines = {"conf/a.txt:{KEY}"},
         .files = {{"out/a.txt", 16}},
         .round_trips = {{"conf/a.txt", "out/a.txt", "", 0}}},
        // The wrapped key's name comes from the file's own name, never from a
        // ".cfg" in the folder's: the key stays beside its copy.
        {.name = "CfgInTheOutputDirectory",
         .inputs = {{"a.cfg", "x"}, {"my_Security.encs/a.cfg", "a stranger's file"}},
         .args = {"-f", "a.cfg", "-p", "my.cfgs"},
         .status = 1,
         .out = join({kRandomHeader, done("my.cfgs/Aeskey.txt", "my.cfgs/a_Security.enc", "a.cfg",
                                          "my.cfgs/a.cfg")}),
         .log = "my.cfgs/Aeskey.txt",
         .log_lines = {"a.cfg:{KEY}"},
         .files = {{"my.cfgs/a.cfg", 16}, {"my_Security.encs/a.cfg", 17}},
         .round_trips = {{"a.cfg", "my.cfgs/a.cfg", "my.cfgs/a_Security.enc", 0}}},
        {.name = "OutputFolderNamedLikeAConfigFile",
         .inputs = {{"a.cfg", "x"}},
         .args = {"-f", "a.cfg", "-p", "out.cfg"},
         .status = 1,
         .out = join({kRandomHeader, done("out.cfg/Aeskey.txt", "out.cfg/a_Security.enc", "a.cfg",
                                          "out.cfg/a.cfg")}),
         .log = "out.cfg/Aeskey.txt",
         .log_lines = {"a.cfg:{KEY}"},
         .files = {{"out_Security.enc", -1}},
         .round_trips = {{"a.cfg", "out.cfg/a.cfg", "out.cfg/a_Security.enc", 0}}},
        {.name = "SameBaseNameFromTwoDirectories",
         .inputs = {{"x/a.cfg", "first\n"}, {"y/a.cfg", "second, longer than a block\n"}},
         .args = {"-m", "-f", "x/a.cfg", "y/a.cfg", "-p", "out"},
         .status = 1,
         .out = join({{"Generate AES Key..."},
                      done("out/Aeskey.txt", "out/a_Security.enc", "x/a.cfg", "out/a.cfg"),
                      done("out/Aeskey.txt", "out/a_Security.enc", "y/a.cfg", "out/a.cfg")}),
         .log = "out/Aeskey.txt",
         .log_lines = {"x/a.cfg:{KEY}", "y/a.cfg:{KEY}"},
         .files = {{"out/a.cfg", 32}},
         .round_trips = {{"y/a.cfg", "out/a.cfg", "out/a_Security.enc", 1}},
         .keys = Keys::kPerFile},
        {.name = "FirstUsableOccurrenceOfEachOption",
         .inputs = {{"a.cfg", "x"}, {"b.cfg", "y"}},
         .args = {"-p", "one", "-k", "short", "-f", "a.cfg", "-f", "b.cfg", "-p", "two", "-k",
                  kGivenKey},
         .status = 1,
         .out = join({{"AES key length error, use random!"},
                      kRandomHeader,
                      done("one/Aeskey.txt", "one/a_Security.enc", "a.cfg", "one/a.cfg")}),
         .log = "one/Aeskey.txt",
         .log_lines = {"a.cfg:{KEY}"},
         .files = {{"two", -1}, {"one/b.cfg", -1}},
         .round_trips = {{"a.cfg", "one/a.cfg", "one/a_Security.enc", 0}}},
        {.name = "OutputPathWithSpaceQuotesAndSemicolon",
         .inputs = {{"a.cfg", "x"}},
         .args = {"-f", "a.cfg", "-p", "out dir;touch pwned 'q\""},
         .status = 1,
         .out = join({kRandomHeader, done("out dir;touch pwned 'q\"/Aeskey.txt",
                                          "out dir;touch pwned 'q\"/a_Security.enc", "a.cfg",
                                          "out dir;touch pwned 'q\"/a.cfg")}),
         .log = "out dir;touch pwned 'q\"/Aeskey.txt",
         .log_lines = {"a.cfg:{KEY}"},
         .files = {{"pwned", -1}, {"out dir", -1}},
         .round_trips = {{"a.cfg", "out dir;touch pwned 'q\"/a.cfg",
                          "out dir;touch pwned 'q\"/a_Security.enc", 0}}},
        {.name = "InputWithoutCfgEncryptedIntoItsOwnDirectory",
         .inputs = {{"d/a.txt", "secret=1\n"}},
         .args = {"-f", "d/a.txt", "-p", "d"},
         .status = 1,
         .out = join({kRandomHeader, done("d/Aeskey.txt", "d/a.txt", "d/a.txt", "d/a.txt")}),
         .log = "d/Aeskey.txt",
         .log_lines = {"d/a.txt:{KEY}"},
         .files = {{"d/a.txt", 16}},
         .round_trips = {{"d/a.txt", "d/a.txt", "", 0}}},
        {.name = "CfgInputEncryptedIntoItsOwnDirectory",
         .inputs = {{"d/a.cfg", "secret=1\nname=router-7\n"}},
         .args = {"-f", "d/a.cfg", "-p", "d/"},
         .status = 1,
         .out =
             join({kRandomHeader, done("d/Aeskey.txt", "d/a_Security.enc", "d/a.cfg", "d/a.cfg")}),
         .log = "d/Aeskey.txt",
         .log_lines = {"d/a.cfg:{KEY}"},
         .files = {{"d/a.cfg", 32}},
         .round_trips = {{"d/a.cfg", "d/a.cfg", "d/a_Security.enc", 0}}},
        {.name = "ParentOfTheOutputDirectoryIsAFile",
         .inputs = {{"blocker", "not a directory"}, {"a.cfg", "x"}},
         .args = {"-f", "a.cfg", "-p", "blocker/sub"},
         .status = 1,
         .out = join({kRandomHeader,
                      {"Failed to create file blocker/sub/Aeskey.txt!",
                       "Failed to create file blocker/sub/a_Security.enc!", "Read file a.cfg!",
                       "Failed to create file blocker/sub/a.cfg!"}}),
         .err = "mkdir: cannot create directory 'blocker': Not a directory\n",
         .files = {{"blocker", 15}}},
        {.name = "OutputDirectoryIsAFile",
         .inputs = {{"blocker", "not a directory"}},
         .args = {"-f", "-p", "blocker"},
         .status = 1,
         .out = kRandomHeader,
         .err = "mkdir: cannot create directory 'blocker/': File exists\n",
         .files = {{"blocker", 15}}},
        {.name = "PathsLongerThanTheOldBuffers",
         .inputs = {{"a.cfg", "long=1\n"}},
         .args = {"-f", kLongArgument, "-p", kLongDir},
         .status = 1,
         .out = join({kRandomHeader, done(kLongDir + "Aeskey.txt", kLongDir + "a_Security.enc",
                                          kLongArgument, kLongDir + "a.cfg")}),
         .log = kLongDir + "Aeskey.txt",
         .log_lines = {kLongArgument + ":{KEY}"},
         .round_trips = {{"a.cfg", kLongDir + "a.cfg", kLongDir + "a_Security.enc", 0}}},
        // A folder is never read as an input, nor a copy made of it.
        {.name = "ArgumentEndingWithSlash",
         .inputs = {{"conf/keep", "x"}},
         .args = {"-f", "conf/", "-p", "out"},
         .status = 1,
         .out = join({kRandomHeader, {"Failed to read file conf/!", "Failed to Encrypt conf/!"}}),
         .files = {{"out", -2}, {"out/Aeskey.txt", -1}}},
    };
}

// Puts a backslash before each regex special character ("$&" is the whole match), so "a.cfg"
// becomes "a\.cfg" and "{KEY}" becomes "\{KEY\}".
std::string regex_escaped(const std::string &text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// Matches line against pattern; appends the texts that "{KEY}" stood for.
bool matches(const std::string &pattern, const std::string &line, std::vector<std::string> *keys) {
    // Placeholders are replaced only after escaping, so the patterns below look for their escaped
    // forms.
    std::string expression = regex_escaped(pattern);
    // Matches the literal text \{KEY\} and turns it into one capture group of exactly sixteen
    // ASCII letters or digits.
    expression = std::regex_replace(expression, std::regex(R"(\\\{KEY\\\})"), "([A-Za-z0-9]{16})");
    // The escaped tool path adds no capture group, so "{TOOL}" never adds an entry to keys.
    expression =
        std::regex_replace(expression, std::regex(R"(\\\{TOOL\\\})"), regex_escaped(kTool));
    std::smatch match;
    // regex_match needs the whole line to match, so extra text before or after a line fails it.
    if (!std::regex_match(line, match, std::regex(expression))) return false;
    // Captures are appended in the pattern's order, after any keys from earlier lines.
    for (size_t i = 1; i < match.size(); ++i) keys->push_back(match[i]);
    return true;
}

// Checks that a non-empty text ends in a newline, has exactly one line per pattern and that line i
// matches pattern i. When the counts differ, the ASSERT returns from this helper only, so no line
// is matched and no key captured, and the test goes on.
void expect_lines(const std::vector<std::string> &patterns, const std::string &text,
                  std::vector<std::string> *keys) {
    if (!text.empty()) {
        EXPECT_EQ(text.back(), '\n');
    }
    const std::vector<std::string> lines = lines_of(text);
    ASSERT_EQ(lines.size(), patterns.size()) << text;
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(matches(patterns[i], lines[i], keys))
            << "line " << i << ": " << lines[i] << "\nexpected: " << patterns[i];
    }
}

// Fails for every entry anywhere under root whose name begins with kTemporaryPrefix; rfind from
// position 0 finds only a prefix.
void expect_no_temporary_files(const std::string &root) {
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root)) {
        EXPECT_EQ(entry.path().filename().string().rfind(kTemporaryPrefix, 0), std::string::npos)
            << entry.path();
    }
}

// umask can only be read by setting it, so the old mask is put back at once; the result gives the
// mode expected of a copy.
mode_t current_umask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

class ToolScenario : public testing::TestWithParam<Scenario> {};

// Writes the inputs, runs the tool once, then checks its output, files, key log, keys and round
// trips.
TEST_P(ToolScenario, PrintsWritesAndEncryptsAsExpected) {
    const Scenario &scenario = GetParam();
    ScratchDirectory scratch;
    const std::string root = scratch.path + "/";
    std::map<std::string, std::string> contents;
    // A path listed twice would keep its last content in the map.
    for (const auto &input : scenario.inputs) {
        write_bytes(root + input.path, to_bytes(input.content));
        contents[input.path] = input.content;
    }

    // The scratch folder is the working directory, so relative arguments resolve there, as the
    // root-prefixed checks assume.
    const RunResult run = run_program(kTool, scenario.args, {scratch.path});
    EXPECT_EQ(run.status, scenario.status);
    std::vector<std::string> printed_keys;
    // Collects the key the header printed; kOneRandom needs exactly one.
    expect_lines(scenario.out, run.out, &printed_keys);
    EXPECT_EQ(run.err, scenario.err);

    // Sizes and absences are checked whether or not the run succeeded.
    for (const auto &file : scenario.files) {
        EXPECT_EQ(file_size(root + file.path), file.size) << file.path;
    }
    expect_no_temporary_files(scratch.path);

    std::vector<std::string> keys;
    // A case without a key log must list no log lines; this guards the table itself.
    if (scenario.log.empty()) {
        EXPECT_TRUE(scenario.log_lines.empty());
    } else {
        expect_lines(scenario.log_lines, read_text(root + scenario.log), &keys);
        // The key log must be 0600 whatever the umask, unlike the copies checked below.
        EXPECT_EQ(permissions(root + scenario.log), 0600u);
    }
    for (const auto &key : keys) {
        EXPECT_EQ(key.find_first_of("#*"), std::string::npos);
        // Keys are checked per logged line, so a case with no log lines checks nothing here.
        if (scenario.keys == Keys::kGiven) {
            EXPECT_EQ(key, kGivenKey);
        } else if (scenario.keys == Keys::kOneRandom) {
            // For example, KeyOfFifteenCharacters rejects the given key and prints one random key,
            // which each log line must then repeat.
            ASSERT_EQ(printed_keys.size(), 1u);
            EXPECT_EQ(key, printed_keys.front());
        }
    }
    // With a key per file, all logged keys must differ; MinusMDrawsAKeyPerFile logs three lines
    // and so needs three distinct keys.
    if (scenario.keys == Keys::kPerFile) {
        EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());
    }

    // Raw bytes of each wrapped key file checked, used to count how many different keys were
    // wrapped.
    std::set<std::string> wrapped_files;
    for (const auto &trip : scenario.round_trips) {
        SCOPED_TRACE(trip.input);
        // A log_line beyond the captured keys stops this round trip, as the key to check against
        // is missing.
        ASSERT_LT(trip.log_line, keys.size());
        const std::string &key = keys[trip.log_line];
        if (!trip.encrypted.empty()) {
            const Bytes encrypted = read_bytes(root + trip.encrypted);
            // The copy must decrypt to the input padded to whole blocks, under the key from that
            // log line.
            EXPECT_EQ(decrypt_blocks(key, encrypted), padded(to_bytes(contents[trip.input])));
            // Copies get 0666 less the umask, so a umask of 022 expects 0644.
            EXPECT_EQ(permissions(root + trip.encrypted), 0666u & ~current_umask());
        }
        if (!trip.wrapped.empty()) {
            const Bytes wrapped = read_bytes(root + trip.wrapped);
            // A wrapped key file is exactly one block, and unwrapping it must give back the logged
            // key.
            ASSERT_EQ(wrapped.size(), 16u);
            EXPECT_EQ(unwrap(root + trip.wrapped), key);
            wrapped_files.insert(std::string(wrapped.begin(), wrapped.end()));
        }
    }
    // Without a key per file, every wrapped key file must hold the same bytes, so wrapping one key
    // must give the same 16 bytes each time.
    if (scenario.keys != Keys::kPerFile) {
        EXPECT_LE(wrapped_files.size(), 1u);
    }
}

// Test names come from the case names, so each must be unique and made only of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, ToolScenario, testing::ValuesIn(scenarios()),
                         [](const auto &info) { return info.param.name; });

// A second run into the same folder appends its own line to the key log and draws a fresh key. The
// copy then holds the second run's encryption, so it decrypts under keys[1].
TEST(ToolRuns, TwoRunsAppendToTheSameKeyLog) {
    ScratchDirectory scratch;
    write_bytes(scratch.path + "/a.cfg", to_bytes("x"));
    for (int run = 0; run < 2; ++run)
        EXPECT_EQ(run_program(kTool, {"-f", "a.cfg", "-p", "out"}, {scratch.path}).status, 1);
    std::vector<std::string> keys;
    expect_lines({"a.cfg:{KEY}", "a.cfg:{KEY}"}, read_text(scratch.path + "/out/Aeskey.txt"),
                 &keys);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_NE(keys[0], keys[1]);
    EXPECT_EQ(decrypt_blocks(keys[1], read_bytes(scratch.path + "/out/a.cfg")),
              padded(to_bytes("x")));
}

// Each case expects the tool to stop at key generation; out lists the lines printed before that.
struct NoRandomCase {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> out;
};

class NoSecureRandom : public testing::TestWithParam<NoRandomCase> {};

// The run must exit 2, print nothing past "Generate AES Key...", and leave "out" without entries,
// so no key log, wrapped key or copy is written. BadGivenKey shows a rejected given key falls back
// to drawing and fails the same way.
TEST_P(NoSecureRandom, SaysSoAndWritesNothing) {
    ScratchDirectory scratch;
    write_bytes(scratch.path + "/a.cfg", to_bytes("x"));
    const RunResult run = run_program(kToolWithoutRandom, GetParam().args, {scratch.path});
    EXPECT_EQ(run.status, 2);
    std::vector<std::string> ignored;
    expect_lines(GetParam().out, run.out, &ignored);
    EXPECT_EQ(run.err,
              "Failed to generate AES key: no secure random data (Function not implemented), "
              "nothing written!\n");
    EXPECT_EQ(directory_entries(scratch.path + "/out"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Table, NoSecureRandom,
                         testing::Values(NoRandomCase{.name = "RandomKey",
                                                      .args = {"-f", "a.cfg", "-p", "out"},
                                                      .out = {"Generate AES Key..."}},
                                         NoRandomCase{.name = "KeyPerFile",
                                                      .args = {"-m", "-f", "a.cfg", "-p", "out"},
                                                      .out = {"Generate AES Key..."}},
                                         NoRandomCase{
                                             .name = "BadGivenKey",
                                             .args = {"-k", "bad", "-f", "a.cfg", "-p", "out"},
                                             .out = {"AES key length error, use random!",
                                                     "Generate AES Key..."}}),
                         [](const auto &info) { return info.param.name; });

// A valid given key needs no random source, so the same build succeeds, exits 1 and prints nothing
// on standard error.
TEST(NoSecureRandomNeeded, AGivenKeyStillWorks) {
    ScratchDirectory scratch;
    write_bytes(scratch.path + "/a.cfg", to_bytes("x"));
    const RunResult run = run_program(
        kToolWithoutRandom, {"-k", kGivenKey, "-f", "a.cfg", "-p", "out"}, {scratch.path});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(decrypt_blocks(kGivenKey, read_bytes(scratch.path + "/out/a.cfg")),
              padded(to_bytes("x")));
}

// Pearson's statistic of counts against equal expected frequencies.
double chi_square(const std::map<char, int> &counts, int categories, int total) {
    // A category missing from counts still adds (0 − expected)²/expected = expected, which the
    // return adds for each unseen category. With 2000 draws over 62 characters, expected is about
    // 32.26 per character.
    const double expected = static_cast<double>(total) / categories;
    double sum = 0;
    int seen = 0;
    for (const auto &[character, count] : counts) {
        sum += (count - expected) * (count - expected) / expected;
        ++seen;
    }
    return sum + (categories - seen) * expected;
}

// With 61 degrees of freedom the statistic has mean 61 and standard deviation
// about 11; 150 lies beyond eight standard deviations, so a sound generator
// does not fail it, while a skew of a few percent on some characters does.
TEST(RandomKeys, EveryCharacterIsEquallyLikelyAtEveryPosition) {
    // -f comes last, so every following "x.cfg" is an input, and -m draws a separate key for each
    // of the 2000. The copy is overwritten each time; only the key log is read.
    constexpr int kDraws = 2000;
    ScratchDirectory scratch;
    std::vector<std::string> args = {"-m", "-p", "out", "-f"};
    for (int i = 0; i < kDraws; ++i) args.push_back("x.cfg");
    write_bytes(scratch.path + "/x.cfg", to_bytes("x=1\n"));
    const RunResult run = run_program(kTool, args, {scratch.path});
    ASSERT_EQ(run.status, 1);
    const std::vector<std::string> lines = lines_of(read_text(scratch.path + "/out/Aeskey.txt"));
    ASSERT_EQ(lines.size(), static_cast<size_t>(kDraws));
    // Sixty-two characters, hence the 61 degrees of freedom assumed above.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::vector<std::map<char, int>> per_position(16);
    for (const auto &line : lines) {
        // Each log line must be "x.cfg:" followed by a 16-character key, 22 bytes in all.
        ASSERT_EQ(line.size(), 6u + 16u) << line;
        ASSERT_EQ(line.substr(0, 6), "x.cfg:");
        for (int i = 0; i < 16; ++i) {
            const char c = line[6 + i];
            ASSERT_NE(alphabet.find(c), std::string::npos) << line;
            ++per_position[i][c];
        }
    }
    for (int i = 0; i < 16; ++i) {
        // Each of the 16 positions is tested on its own, with about 32 expected occurrences of
        // each character.
        EXPECT_LT(chi_square(per_position[i], 62, kDraws), 150.0) << "position " << i;
    }
}

}  // namespace
