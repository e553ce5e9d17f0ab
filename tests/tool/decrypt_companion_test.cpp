// The decrypting companion run as a program: the round trip from the tool's
// outputs through every way of naming the key, the input and the output; one
// clear line on standard error for every kind of bad input; the outputs it
// refuses, the private mode of those it writes, and OUTPUT through a link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "program_runner.h"

namespace {

const std::string kTool = CFGCRYPT_TOOL;
const std::string kDecrypt = CFGCRYPT_DECRYPT;
const std::string kKey = "Given0Key1Text23";

// Encrypts a.cfg (content) with the tool into out/ under kKey.
void encrypt_with_tool(const ScratchDirectory &scratch, const Bytes &content) {
    // The helper runs with the scratch folder as the working directory, so both the tool and the
    // companion resolve relative names like "a.cfg" and "out" there.
    write_bytes(scratch.path + "/a.cfg", content);
    // The tool's run must end with status 1 before any case goes on; its outputs land in out/ as
    // a.cfg and a_Security.enc, which the tables name.
    ASSERT_EQ(run_program(kTool, {"-k", kKey, "-f", "a.cfg", "-p", "out"}, {scratch.path}).status,
              1);
}

Bytes content_across_chunks() {
    // 3 * 65536 + 7 = 196615 bytes: three full 65536-byte chunks and 7 more, so the last block is
    // partial and the plaintext comes back padded. Byte i is (i * 131 + 7) mod 256; for example,
    // bytes 0, 1 and 2 are 7, 138 and 13.
    Bytes content(3 * 65536 + 7);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 131 + 7);
    return content;
}

// How the companion's standard input is set up for a run.
enum class Input { none, pipe, file };

// Runs the companion with the scratch file stdin_path on its standard input:
// from the file itself, or through a pipe made large enough to hold all of it,
// filled and closed before the program starts. (No writer thread: a 32-bit x86
// test that spawns while another of its threads runs hangs under qemu-user.)
RunResult run_companion(const ScratchDirectory &scratch, const std::vector<std::string> &args,
                        Input input, const std::string &stdin_path) {
    if (input == Input::none) return run_program(kDecrypt, args, {scratch.path});
    // A copy of the test's own standard input is kept above descriptor 0 and marked close-on-exec,
    // so the companion does not inherit it and descriptor 0 can be restored after the run.
    const int saved_stdin = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    int source = -1;
    if (input == Input::file) {
        source = open((scratch.path + "/" + stdin_path).c_str(), O_RDONLY);
    } else {
        const Bytes data = read_bytes(scratch.path + "/" + stdin_path);
        int ends[2];
        // The pipe's ends are close-on-exec, so the only copy the companion gets is the one placed
        // on descriptor 0 below.
        EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
        // F_SETPIPE_SZ returns the capacity it actually set, which may be rounded up, so the check
        // is at least the data size: with no reader yet, a single write larger than the pipe would
        // block forever.
        EXPECT_GE(fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(data.size())),
                  static_cast<int>(data.size()));
        EXPECT_EQ(write(ends[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
        // The write end is closed before the run, so the companion reads the whole data and then
        // end of file rather than waiting for more.
        close(ends[1]);
        source = ends[0];
    }
    // Descriptor 0 now refers to the file or pipe and is inherited by the companion; the separate
    // descriptor is no longer needed once duplicated.
    dup2(source, STDIN_FILENO);
    close(source);
    const RunResult result = run_program(kDecrypt, args, {scratch.path});
    // Restores the test process's own standard input from the saved copy, so later runs with
    // Input::none see what they saw before.
    dup2(saved_stdin, STDIN_FILENO);
    close(saved_stdin);
    return result;
}

// One row of the round-trip table: the companion's arguments, how its standard input is fed, and
// where the plaintext is read back from.
struct RoundTripCase {
    std::string name;
    std::vector<std::string> args;
    Input input;
    std::string output;  // the file that receives the plaintext, "" for standard output
};

// googletest prints a parameter through PrintTo in failure messages; only the case name is
// printed, not the key in args.
void PrintTo(const RoundTripCase &trip, std::ostream *os) {
    *os << trip.name;
}

class CompanionRoundTrip : public testing::TestWithParam<RoundTripCase> {};

// The tool's outputs for an input of several chunks, and every form of the key
// and of the encrypted file the cases name.
TEST_P(CompanionRoundTrip, GivesBackTheInputWithItsPadding) {
    ScratchDirectory scratch;
    const Bytes content = content_across_chunks();
    encrypt_with_tool(scratch, content);
    const Bytes encrypted = read_bytes(scratch.path + "/out/a.cfg");
    // The copy of the encrypted file under a name starting with a dash is read only by the
    // DoubleDashEndsTheOptions case, which needs "--" to keep it from being taken as an option.
    write_bytes(scratch.path + "/-a.cfg", encrypted);
    // Four key files with the same key: ended by LF, by CRLF, with no line end, and followed by a
    // second line. Each must yield the same 16-character key.
    write_bytes(scratch.path + "/key.txt", to_bytes(kKey + "\n"));
    write_bytes(scratch.path + "/key-crlf.txt", to_bytes(kKey + "\r\n"));
    write_bytes(scratch.path + "/key-bare.txt", to_bytes(kKey));
    write_bytes(scratch.path + "/key-more.txt", to_bytes(kKey + "\nnext line\n"));

    // "out/a.cfg" is fed on standard input only for the pipe and file cases; with Input::none the
    // path is unused and the companion opens the file named in args.
    const RunResult run = run_companion(scratch, GetParam().args, GetParam().input, "out/a.cfg");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const std::string &output = GetParam().output;
    // With no -o file the plaintext is taken from what the companion wrote to standard output;
    // otherwise it is read from the named file.
    const Bytes plain =
        output.empty() ? to_bytes(run.out) : read_bytes(scratch.path + "/" + output);
    // Decryption gives back the padded input, not the original 196615 bytes, since the padding was
    // encrypted with it.
    EXPECT_EQ(plain, padded(content));
    if (!output.empty()) {
        // When a file receives the plaintext, nothing at all may also go to standard output.
        EXPECT_EQ(run.out, "");
    }
}

// Each row's name becomes the test name, so names must stay letters, digits and underscores as
// googletest requires.
INSTANTIATE_TEST_SUITE_P(
    Table, CompanionRoundTrip,
    testing::Values(
        RoundTripCase{"WrappedKeyToStandardOutput",
                      {"-w", "out/a_Security.enc", "out/a.cfg"},
                      Input::none,
                      ""},
        RoundTripCase{"WrappedKeyToFile",
                      {"-w", "out/a_Security.enc", "-o", "plain.cfg", "out/a.cfg"},
                      Input::none,
                      "plain.cfg"},
        RoundTripCase{"KeyTextToStandardOutput", {"-k", kKey, "out/a.cfg"}, Input::none, ""},
        RoundTripCase{"KeyTextToFile",
                      {"-k", kKey, "-o", "plain.cfg", "out/a.cfg"},
                      Input::none,
                      "plain.cfg"},
        RoundTripCase{"OptionsAfterTheFile", {"out/a.cfg", "-k", kKey}, Input::none, ""},
        RoundTripCase{"KeyFile", {"--key-file", "key.txt", "out/a.cfg"}, Input::none, ""},
        RoundTripCase{
            "KeyFileJoinedByEquals", {"--key-file=key.txt", "out/a.cfg"}, Input::none, ""},
        RoundTripCase{
            "KeyFileWithCrLf", {"--key-file", "key-crlf.txt", "out/a.cfg"}, Input::none, ""},
        RoundTripCase{
            "KeyFileWithoutLineFeed", {"--key-file", "key-bare.txt", "out/a.cfg"}, Input::none, ""},
        RoundTripCase{"KeyFileFirstLineOnly",
                      {"--key-file", "key-more.txt", "-o", "plain.cfg", "out/a.cfg"},
                      Input::none,
                      "plain.cfg"},
        RoundTripCase{
            "DashOutputIsStandardOutput", {"-k", kKey, "-o", "-", "out/a.cfg"}, Input::none, ""},
        RoundTripCase{"DashReadsStandardInputFromAPipe", {"-k", kKey, "-"}, Input::pipe, ""},
        RoundTripCase{"DashReadsStandardInputFromAFile",
                      {"-k", kKey, "-o", "plain.cfg", "-"},
                      Input::file,
                      "plain.cfg"},
        RoundTripCase{"DevStdinThroughAPipe",
                      {"--key-file", "key.txt", "-o", "plain.cfg", "/dev/stdin"},
                      Input::pipe,
                      "plain.cfg"},
        RoundTripCase{"DoubleDashEndsTheOptions",
                      {"-k", kKey, "-o", "plain.cfg", "--", "-a.cfg"},
                      Input::none,
                      "plain.cfg"}),
    [](const auto &info) { return info.param.name; });

TEST(Companion, HelpPrintsTheUsage) {
    const RunResult run = run_program(kDecrypt, {"-h"}, {});
    EXPECT_EQ(run.status, 0);
    // rfind with a start position of 0 can match only at position 0, so it checks that the output
    // begins with "Usage:\n".
    EXPECT_EQ(run.out.rfind("Usage:\n", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("-w WRAPPED_KEY_FILE"), std::string::npos);
    EXPECT_NE(run.out.find("--key-file KEY_FILE"), std::string::npos);
    EXPECT_EQ(run.err, "");
}

TEST(Companion, VersionPrintsTheProjectVersion) {
    const RunResult run = run_program(kDecrypt, {"--version"}, {});
    EXPECT_EQ(run.status, 0);
    // CFGCRYPT_VERSION is a string the build supplies; the whole line, with its single trailing
    // line feed, must match.
    EXPECT_EQ(run.out, std::string("rorozoduvuzeru-decrypt ") + CFGCRYPT_VERSION + "\n");
    EXPECT_EQ(run.err, "");
}

struct ModeCase {
    std::string name;
    // These bits are set with chmod after writing, so the umask of the test process does not alter
    // them.
    mode_t existing;  // permission bits of an OUTPUT there before, 0 for none
    mode_t mask;      // the companion's umask
};

void PrintTo(const ModeCase &mode, std::ostream *os) {
    *os << mode.name;
}

class CompanionOutputMode : public testing::TestWithParam<ModeCase> {};

// A decrypted configuration is as secret as its key: OUTPUT is readable and
// writable by its owner only (0600 less the umask), new or replacing a file,
// whatever that file allowed.
TEST_P(CompanionOutputMode, IsPrivateWhateverItReplaces) {
    ScratchDirectory scratch;
    encrypt_with_tool(scratch, to_bytes("interface eth0\n\n"));
    const std::string output = scratch.path + "/plain.cfg";
    if (GetParam().existing != 0) {
        // The older file is written first and then chmod-ed, so it holds exactly the mode under
        // test when the companion replaces it.
        write_bytes(output, to_bytes("older content"));
        ASSERT_EQ(chmod(output.c_str(), GetParam().existing), 0);
    }
    const RunResult run = run_program(kDecrypt, {"-k", kKey, "-o", "plain.cfg", "out/a.cfg"},
                                      {.directory = scratch.path, .umask = GetParam().mask});
    ASSERT_EQ(run.status, 0) << run.err;
    struct stat status;
    ASSERT_EQ(stat(output.c_str(), &status), 0);
    // The expected mode ignores the older file's bits: for example, mask 022 gives 0600 & ~022 =
    // 0600, mask 0277 gives 0400, and 0666 under mask 0 still gives 0600.
    EXPECT_EQ(status.st_mode & 07777, 0600 & ~GetParam().mask);
    // The file must belong to the user running the test, even when it replaced a file.
    EXPECT_EQ(status.st_uid, geteuid());
    EXPECT_EQ(read_bytes(output), to_bytes("interface eth0\n\n"));
}

INSTANTIATE_TEST_SUITE_P(Table, CompanionOutputMode,
                         testing::Values(ModeCase{"NewFile", 0, 022},
                                         ModeCase{"NewFileUnderAReadOnlyUmask", 0, 0277},
                                         ModeCase{"ReplacedGroupReadable", 0640, 022},
                                         ModeCase{"ReplacedWorldWritable", 0666, 0},
                                         ModeCase{"ReplacedReadOnly", 0444, 077},
                                         ModeCase{"ReplacedUnderAReadOnlyUmask", 0644, 0277}),
                         [](const auto &info) { return info.param.name; });

struct DeviceCase {
    std::string name;
    // The device numbers are given to mknod and then compared with st_rdev, to show the node was
    // not swapped for another.
    dev_t device;  // a character device of the kernel's memory driver
    int status;
    std::string err;
};

void PrintTo(const DeviceCase &device, std::ostream *os) {
    *os << device.name;
}

class CompanionDeviceOutput : public testing::TestWithParam<DeviceCase> {};

// An OUTPUT that is a device is written in place, as cp would: a new file
// renamed over it would replace the device node itself. The nodes are made in
// the scratch directory, so a slip cannot replace the machine's own.
TEST_P(CompanionDeviceOutput, IsWrittenInPlaceAndStaysADevice) {
    // mknod of a character device needs privilege, so the case is skipped rather than failed for
    // other users.
    if (geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
    ScratchDirectory scratch;
    encrypt_with_tool(scratch, to_bytes("interface eth0\n\n"));
    const std::string node = scratch.path + "/device";
    // The node is made world-writable, so its own permission bits cannot be why a write fails.
    ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0666, GetParam().device), 0) << strerror(errno);
    const RunResult run =
        run_program(kDecrypt, {"-k", kKey, "-o", "device", "out/a.cfg"}, {scratch.path});
    EXPECT_EQ(run.status, GetParam().status);
    EXPECT_EQ(run.err, GetParam().err);
    struct stat status;
    // lstat, not stat, so that if the node were replaced by a link the link itself is seen and the
    // check fails.
    ASSERT_EQ(lstat(node.c_str(), &status), 0);
    EXPECT_TRUE(S_ISCHR(status.st_mode));
    // The node keeps its device numbers, so writing went into the device and did not replace the
    // node with a regular file.
    EXPECT_EQ(status.st_rdev, GetParam().device);
}

// For the case named Full, a write fails; the companion must name the output and the system's
// reason on one line, exit 1, and still leave the node in place.
INSTANTIATE_TEST_SUITE_P(
    Table, CompanionDeviceOutput,
    testing::Values(DeviceCase{"Null", makedev(1, 3), 0, ""},
                    DeviceCase{"Full", makedev(1, 7), 1,
                               "rorozoduvuzeru-decrypt: cannot write 'device': No space left on "
                               "device\n"}),
    [](const auto &info) { return info.param.name; });

// One row of the bad-input table. input and stdin_path work as in run_companion, and status is the
// exit status expected with a single line on standard error.
struct BadInput {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string err;
    Input input = Input::none;
    std::string stdin_path = "";
    bool to_standard_output = false;  // else "-o plain.cfg" is added in front
};

void PrintTo(const BadInput &input, std::ostream *os) {
    *os << input.name;
}

class CompanionBadInput : public testing::TestWithParam<BadInput> {};

// Each run starts from the tool's outputs for a 16-byte input, plus a few
// damaged files; nothing may be written to the named output, nor to standard
// output.
TEST_P(CompanionBadInput, SaysWhyInOneLineAndFails) {
    ScratchDirectory scratch;
    encrypt_with_tool(scratch, to_bytes("interface eth0\n\n"));
    const Bytes encrypted = read_bytes(scratch.path + "/out/a.cfg");
    // Wrapped key files one byte short of 16 and one byte over, to check the exact length rule on
    // both sides.
    write_bytes(scratch.path + "/short.enc", Bytes(15, 'k'));
    write_bytes(scratch.path + "/long.enc", Bytes(17, 'k'));
    // The encrypted file less its last byte, so its size is one short of a multiple of 16.
    write_bytes(scratch.path + "/odd.cfg", Bytes(encrypted.begin(), encrypted.end() - 1));
    write_bytes(scratch.path + "/empty.cfg", {});
    Bytes partial = encrypted;
    // The encrypted file plus one byte, leaving a 1-byte partial block after the whole blocks.
    partial.push_back('z');
    write_bytes(scratch.path + "/partial.enc", partial);
    // 2 * 65536 + 17 = 131089 bytes: two full chunks, one whole block and 1 byte more. The partial
    // block shows up only after whole chunks have been read from a pipe.
    write_bytes(scratch.path + "/long-partial.enc", Bytes(2 * 65536 + 17, 'k'));
    // 3 * 65536 + 8 = 196616 bytes, 8 past a block boundary, for the case that checks the size
    // before decrypting anything.
    write_bytes(scratch.path + "/long-odd.enc", Bytes(3 * 65536 + 8, 'k'));
    write_bytes(scratch.path + "/key.txt", to_bytes(kKey + "\n"));
    // Key files whose first lines hold 15 characters, 17 characters, and 16 characters after a
    // leading space, plus an empty one; none is 16 letters and digits.
    write_bytes(scratch.path + "/short-key.txt", to_bytes("Given0Key1Text2\n"));
    write_bytes(scratch.path + "/long-key.txt", to_bytes(kKey + "4\n"));
    write_bytes(scratch.path + "/spaced-key.txt", to_bytes(" " + kKey + "\n"));
    write_bytes(scratch.path + "/empty-key.txt", {});
    std::vector<std::string> args = GetParam().args;
    // "-o plain.cfg" goes in front of the row's own arguments, so rows that test argument order
    // are not affected; the output file is then checked not to exist.
    if (!GetParam().to_standard_output) args.insert(args.begin(), {"-o", "plain.cfg"});
    const RunResult run = run_companion(scratch, args, GetParam().input, GetParam().stdin_path);
    EXPECT_EQ(run.status, GetParam().status);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "rorozoduvuzeru-decrypt: " + GetParam().err + "\n");
    // Exactly one line feed on standard error, so control bytes in quoted names must come out
    // escaped, not raw.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
    EXPECT_FALSE(exists(scratch.path + "/plain.cfg"));
}

// Errors with status 2 end with this pointer to the help text; errors with status 1 in the table
// do not.
const std::string kSeeHelp = " (see rorozoduvuzeru-decrypt -h)";
const std::string kOneKeySource =
    "give exactly one of -w WRAPPED_KEY_FILE, -k AESKEY and --key-file KEY_FILE" + kSeeHelp;
const std::string kBadKeyFileLine = " is not 16 letters and digits";
const std::string kBadKeyText = "the key text given with -k is not 16 letters and digits";

// Status 2 marks a malformed command line (unknown options, missing values, the wrong number of
// key sources or encrypted files); status 1 marks a failure with a well-formed command line,
// including a bad -k key text.
INSTANTIATE_TEST_SUITE_P(
    Table, CompanionBadInput,
    testing::Values(
        // A near miss of a key is as secret as the key: it is never repeated.
        BadInput{"KeyTextTooShort", {"-k", "Given0Key1Text2", "out/a.cfg"}, 1, kBadKeyText},
        BadInput{"KeyTextWithDash", {"-k", "Given0Key1Text-3", "out/a.cfg"}, 1, kBadKeyText},
        BadInput{"KeyTextWithLineFeed", {"-k", "Given0Key1\nText3", "out/a.cfg"}, 1, kBadKeyText},
        // Names are quoted with their control bytes escaped, so that every
        // message stays one line whatever a name holds.
        BadInput{"EncryptedFileNameWithLineFeed",
                 {"-k", kKey, "none\nrorozoduvuzeru-decrypt: forged.cfg"},
                 1,
                 "cannot open encrypted file 'none\\nrorozoduvuzeru-decrypt: forged.cfg': No such "
                 "file or directory"},
        BadInput{"WrappedKeyFileNameWithControlBytes",
                 {"-w", "key\r\t\x1b[2J'\\.enc", "out/a.cfg"},
                 1,
                 "cannot open wrapped key file 'key\\r\\t\\x1b[2J\\'\\\\.enc': No such file or "
                 "directory"},
        BadInput{"UnknownOptionWithLineFeed",
                 {"--x\ny", "out/a.cfg"},
                 2,
                 "unknown option '--x\\ny'" + kSeeHelp},
        BadInput{"WrappedKeyFileTooShort",
                 {"-w", "short.enc", "out/a.cfg"},
                 1,
                 "wrapped key file 'short.enc' is not 16 bytes long"},
        BadInput{"WrappedKeyFileTooLong",
                 {"-w", "long.enc", "out/a.cfg"},
                 1,
                 "wrapped key file 'long.enc' is not 16 bytes long"},
        BadInput{"WrappedKeyFileHoldingNoKey",
                 {"-w", "out/a.cfg", "out/a.cfg"},
                 1,
                 "wrapped key file 'out/a.cfg' holds no key under the master key"},
        BadInput{"MissingWrappedKeyFile",
                 {"-w", "none.enc", "out/a.cfg"},
                 1,
                 "cannot open wrapped key file 'none.enc': No such file or directory"},
        BadInput{"MissingKeyFile",
                 {"--key-file", "none.txt", "out/a.cfg"},
                 1,
                 "cannot open key file 'none.txt': No such file or directory"},
        BadInput{"KeyFileLineTooShort",
                 {"--key-file", "short-key.txt", "out/a.cfg"},
                 1,
                 "the first line of key file 'short-key.txt'" + kBadKeyFileLine},
        BadInput{"KeyFileLineTooLong",
                 {"--key-file", "long-key.txt", "out/a.cfg"},
                 1,
                 "the first line of key file 'long-key.txt'" + kBadKeyFileLine},
        BadInput{"KeyFileLineWithSpace",
                 {"--key-file", "spaced-key.txt", "out/a.cfg"},
                 1,
                 "the first line of key file 'spaced-key.txt'" + kBadKeyFileLine},
        BadInput{"EmptyKeyFile",
                 {"--key-file", "empty-key.txt", "out/a.cfg"},
                 1,
                 "the first line of key file 'empty-key.txt'" + kBadKeyFileLine},
        BadInput{"KeyFileIsADirectory",
                 {"--key-file", "out", "out/a.cfg"},
                 1,
                 "cannot read key file 'out': Is a directory"},
        BadInput{"EncryptedFileNotWholeBlocks",
                 {"-k", kKey, "odd.cfg"},
                 1,
                 "encrypted file 'odd.cfg' is not a whole number of 16-byte blocks"},
        // Its size alone shows that it is not whole blocks: not one block of
        // it is decrypted.
        BadInput{"LongFileNotWholeBlocksToStandardOutput",
                 {"-k", kKey, "long-odd.enc"},
                 1,
                 "encrypted file 'long-odd.enc' is not a whole number of 16-byte blocks",
                 Input::none,
                 "",
                 true},
        BadInput{"EmptyEncryptedFile",
                 {"-k", kKey, "empty.cfg"},
                 1,
                 "encrypted file 'empty.cfg' is not a whole number of 16-byte blocks"},
        BadInput{"PartialBlockThroughAPipe",
                 {"-k", kKey, "/dev/stdin"},
                 1,
                 "encrypted file '/dev/stdin' is not a whole number of 16-byte blocks",
                 Input::pipe,
                 "partial.enc"},
        BadInput{"PartialBlockAfterWholeChunksThroughAPipe",
                 {"-k", kKey, "-"},
                 1,
                 "standard input is not a whole number of 16-byte blocks",
                 Input::pipe,
                 "long-partial.enc"},
        BadInput{"EmptyStandardInput",
                 {"-k", kKey, "-"},
                 1,
                 "standard input is not a whole number of 16-byte blocks",
                 Input::pipe,
                 "empty.cfg"},
        BadInput{"PartialBlockOnStandardInputFromAFile",
                 {"-k", kKey, "-"},
                 1,
                 "standard input is not a whole number of 16-byte blocks",
                 Input::file,
                 "partial.enc"},
        BadInput{"MissingEncryptedFile",
                 {"-w", "out/a_Security.enc", "none.cfg"},
                 1,
                 "cannot open encrypted file 'none.cfg': No such file or directory"},
        BadInput{"OptionLikeNameAfterDoubleDash",
                 {"-k", kKey, "--", "-x"},
                 1,
                 "cannot open encrypted file '-x': No such file or directory"},
        BadInput{"NoKey", {"out/a.cfg"}, 2, kOneKeySource},
        BadInput{"KeyTextAndWrappedKey",
                 {"-k", kKey, "-w", "out/a_Security.enc", "out/a.cfg"},
                 2,
                 kOneKeySource},
        BadInput{"KeyTextAndKeyFile",
                 {"-k", kKey, "--key-file", "key.txt", "out/a.cfg"},
                 2,
                 kOneKeySource},
        BadInput{"KeyFileGivenTwice",
                 {"--key-file", "key.txt", "--key-file=key.txt", "out/a.cfg"},
                 2,
                 "--key-file given twice" + kSeeHelp},
        BadInput{"NoEncryptedFile", {"-k", kKey}, 2, "no encrypted file given" + kSeeHelp},
        BadInput{"TwoEncryptedFiles",
                 {"-k", kKey, "out/a.cfg", "odd.cfg"},
                 2,
                 "more than one encrypted file given: 'odd.cfg'" + kSeeHelp},
        BadInput{"OptionWithoutValue", {"out/a.cfg", "-k"}, 2, "-k needs a value" + kSeeHelp},
        BadInput{"KeyFileWithoutValue",
                 {"out/a.cfg", "--key-file"},
                 2,
                 "--key-file needs a value" + kSeeHelp},
        BadInput{
            "UnknownOption", {"-x", "out/a.cfg", "-k", kKey}, 2, "unknown option '-x'" + kSeeHelp},
        BadInput{"UnknownLongOption",
                 {"--key", kKey, "out/a.cfg"},
                 2,
                 "unknown option '--key'" + kSeeHelp},
        BadInput{
            "KeyRunTogetherWithItsOption",
            {"-k" + kKey, "out/a.cfg"},
            2,
            "unknown option beginning with -k (the key goes in the argument after -k)" + kSeeHelp}),
    [](const auto &info) { return info.param.name; });

// Every entry below root, links not followed: a regular file's content, a
// link's target, "folder" or "special file".
std::map<std::string, std::string> snapshot(const std::string &root) {
    // The map is keyed by relative name and kept sorted, so comparing two snapshots compares the
    // whole tree, entry by entry.
    std::map<std::string, std::string> entries;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root)) {
        // Names are relative to root, so snapshots of the same tree agree wherever the scratch
        // folder lies.
        const std::string name = entry.path().lexically_relative(root);
        // Links are tested first, because is_regular_file and is_directory follow links and would
        // report their targets instead.
        if (entry.is_symlink()) {
            entries[name] = "link to " + std::filesystem::read_symlink(entry.path()).string();
        } else if (entry.is_regular_file()) {
            const Bytes content = read_bytes(entry.path());
            entries[name] = std::string(content.begin(), content.end());
        } else {
            entries[name] = entry.is_directory() ? "folder" : "special file";
        }
    }
    return entries;
}

// One row of the refused-output table; every refusal is expected to exit with status 2.
struct RefusedOutput {
    std::string name;
    std::vector<std::string> args;
    std::string err;
    Input input = Input::none;
    std::string stdin_path = "";
};

void PrintTo(const RefusedOutput &refused, std::ostream *os) {
    *os << refused.name;
}

class CompanionRefusedOutput : public testing::TestWithParam<RefusedOutput> {};

// An OUTPUT that would destroy the encrypted file or the keys that open the
// folder's files is refused like a wrong command line, before a byte is
// written: the encrypted file itself, however it is named, and the names of
// the key log and of wrapped key files, directly or through a link.
TEST_P(CompanionRefusedOutput, IsRefusedAndNothingChanges) {
    ScratchDirectory scratch;
    encrypt_with_tool(scratch, to_bytes("interface eth0\n\n"));
    const std::string root = scratch.path + "/";
    // A hard link shares the encrypted file's inode, so the output must be recognised as the input
    // by identity, not by name.
    ASSERT_EQ(link((root + "out/a.cfg").c_str(), (root + "hard.cfg").c_str()), 0);
    // Relative link targets resolve from the folder that holds the link, so both links point into
    // out/ under the scratch root.
    ASSERT_EQ(symlink("out/a.cfg", (root + "soft.cfg").c_str()), 0);
    // The link targets the key log that the OutputIsTheKeyLog row names in out/, so refusing that
    // row needs the link followed.
    ASSERT_EQ(symlink("out/Aeskey.txt", (root + "log-link").c_str()), 0);
    // The tree is taken before the run, so any write, truncation, new file or removed link shows
    // as a difference afterward.
    const auto before = snapshot(root);
    const RunResult run =
        run_companion(scratch, GetParam().args, GetParam().input, GetParam().stdin_path);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "rorozoduvuzeru-decrypt: " + GetParam().err + "\n");
    // Equality with the earlier snapshot shows that no byte was written and that not even an empty
    // output file was created.
    EXPECT_EQ(snapshot(root), before);
}

const std::string kItself = " is the encrypted file itself";
const std::string kKeyLog = " is named as a key log";
const std::string kWrappedKey = " is named as a wrapped key file";

// The rows named NewOutput... name files that do not exist; they are refused by their names alone.
INSTANTIATE_TEST_SUITE_P(
    Table, CompanionRefusedOutput,
    testing::Values(RefusedOutput{"OutputIsTheInput",
                                  {"-w", "out/a_Security.enc", "-o", "out/a.cfg", "out/a.cfg"},
                                  "OUTPUT 'out/a.cfg'" + kItself},
                    RefusedOutput{"OutputIsTheInputUnderAnotherPath",
                                  {"-k", kKey, "-o", "./out/../out/a.cfg", "out/a.cfg"},
                                  "OUTPUT './out/../out/a.cfg'" + kItself},
                    RefusedOutput{"OutputIsAHardLinkToTheInput",
                                  {"-k", kKey, "-o", "hard.cfg", "out/a.cfg"},
                                  "OUTPUT 'hard.cfg'" + kItself},
                    RefusedOutput{"OutputIsALinkToTheInput",
                                  {"-k", kKey, "-o", "soft.cfg", "out/a.cfg"},
                                  "OUTPUT 'soft.cfg'" + kItself},
                    RefusedOutput{"InputIsALinkToTheOutput",
                                  {"-k", kKey, "-o", "out/a.cfg", "soft.cfg"},
                                  "OUTPUT 'out/a.cfg'" + kItself},
                    RefusedOutput{"StandardInputIsTheOutput",
                                  {"-k", kKey, "-o", "out/a.cfg", "-"},
                                  "OUTPUT 'out/a.cfg'" + kItself,
                                  Input::file,
                                  "out/a.cfg"},
                    RefusedOutput{"OutputIsTheKeyLog",
                                  {"-k", kKey, "-o", "out/Aeskey.txt", "out/a.cfg"},
                                  "OUTPUT 'out/Aeskey.txt'" + kKeyLog},
                    RefusedOutput{"NewOutputNamedAsAKeyLog",
                                  {"-k", kKey, "-o", "Aeskey.txt", "out/a.cfg"},
                                  "OUTPUT 'Aeskey.txt'" + kKeyLog},
                    RefusedOutput{"OutputIsALinkToTheKeyLog",
                                  {"-k", kKey, "-o", "log-link", "out/a.cfg"},
                                  "OUTPUT 'log-link'" + kKeyLog},
                    RefusedOutput{"OutputIsAWrappedKeyFile",
                                  {"-k", kKey, "-o", "out/a_Security.enc", "out/a.cfg"},
                                  "OUTPUT 'out/a_Security.enc'" + kWrappedKey},
                    RefusedOutput{"NewOutputNamedAsAWrappedKeyFile",
                                  {"-k", kKey, "-o", "b_Security.enc.old", "out/a.cfg"},
                                  "OUTPUT 'b_Security.enc.old'" + kWrappedKey}),
    [](const auto &info) { return info.param.name; });

// Where the companion's standard output goes in a run: a file in the scratch
// folder, a named pipe there, or a file already unlinked (the runner's own).
enum class StandardOutput { kFile, kPipe, kUnlinkedFile };

// One row of the linked-output table. receiver names where the plaintext must appear, and status
// and err hold the companion's whole expected exit and error text.
struct LinkedOutput {
    std::string name;
    std::string output;  // the -o value
    StandardOutput stdout_kind;
    std::string receiver;  // what gets the plaintext: "stdout", a file below the scratch folder, ""
                           // for none
    int status = 0;
    std::string err = "";
    // Set only for the row whose output is /dev/stdout, which may run only where /dev cannot be
    // written.
    bool needs_dev_unwritable = false;
};

void PrintTo(const LinkedOutput &linked, std::ostream *os) {
    *os << linked.name;
}

class CompanionLinkedOutput : public testing::TestWithParam<LinkedOutput> {};

// An OUTPUT reached through a link is the file the link names: a regular file
// there is replaced beside itself, in its own folder, and the file open on
// standard output is written as standard output is, through the descriptor
// (so it stays the same file, named or not). The link itself stays as it
// was, and so does every other file.
TEST_P(CompanionLinkedOutput, WritesWhatTheLinkNames) {
    const LinkedOutput &row = GetParam();
    // Where /dev is writable, a companion that replaced /dev/stdout would change the machine
    // itself, so that row is skipped there.
    if (row.needs_dev_unwritable && access("/dev", W_OK) == 0)
        GTEST_SKIP() << "a slip here would replace this machine's own /dev/stdout; runs only "
                        "where /dev cannot be written";
    ScratchDirectory scratch;
    const std::string root = scratch.path + "/";
    const Bytes content = to_bytes("interface eth0\n\n");
    encrypt_with_tool(scratch, content);
    write_bytes(root + "other/plain.cfg", to_bytes("older content\n"));
    // Three links beside the encrypted file: one to a regular file in another folder, one to a
    // path that does not exist, and one to the companion's own descriptor 1.
    ASSERT_EQ(symlink("other/plain.cfg", (root + "to-other").c_str()), 0);
    ASSERT_EQ(symlink("nowhere/plain.cfg", (root + "dangling").c_str()), 0);
    ASSERT_EQ(symlink("/proc/self/fd/1", (root + "to-stdout").c_str()), 0);
    RunOptions options{.directory = root, .timeout_seconds = 60};
    int reader = -1;
    if (row.stdout_kind == StandardOutput::kFile) {
        write_bytes(root + "stdout", {});
    } else if (row.stdout_kind == StandardOutput::kPipe) {
        ASSERT_EQ(mkfifo((root + "stdout").c_str(), 0600), 0);
        // Opening the FIFO for reading with O_NONBLOCK returns at once without a writer; without
        // it, this open would wait for a writer that is never opened.
        reader = open((root + "stdout").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
    }
    if (row.stdout_kind != StandardOutput::kUnlinkedFile) {
        // Opening the FIFO for writing succeeds here only because the reader above is already
        // open; otherwise this open would block.
        options.standard_output = open((root + "stdout").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(options.standard_output, 0);
    }
    // Zeroed, so a failed stat leaves inode 0; the inode is compared only in the kFile case, where
    // the file exists.
    struct stat standard_output_before = {};
    stat((root + "stdout").c_str(), &standard_output_before);
    // Taken before the run, so the FIFO shows as "special file" and the links show with their
    // targets; a plaintext file receiver is added later.
    auto expected = snapshot(root);
    const RunResult run =
        run_program(kDecrypt, {"-k", kKey, "-o", row.output, "out/a.cfg"}, options);
    // The test's own copy of the write end is closed once the companion has exited.
    if (options.standard_output >= 0) close(options.standard_output);
    EXPECT_EQ(run.status, row.status);
    EXPECT_EQ(run.err, row.err);
    Bytes written_to_stdout = to_bytes(run.out);
    if (reader >= 0) {
        // At most 256 bytes are read, more than the padded 16-byte content. The read does not
        // block, and a result of 0 or less counts as nothing written.
        written_to_stdout.resize(256);
        const ssize_t got = read(reader, written_to_stdout.data(), written_to_stdout.size());
        written_to_stdout.resize(got > 0 ? got : 0);
        close(reader);
    } else if (row.stdout_kind == StandardOutput::kFile) {
        written_to_stdout = read_bytes(root + "stdout");
        // The stdout file's entry is set to what was actually read, since its content is checked
        // against the receiver below; the rest of the tree must match the earlier snapshot.
        expected["stdout"] = std::string(written_to_stdout.begin(), written_to_stdout.end());
        struct stat standard_output_after;
        ASSERT_EQ(stat((root + "stdout").c_str(), &standard_output_after), 0);
        // The same inode shows that the plaintext went through the open descriptor and that the
        // file was not replaced by a new one under the same name.
        EXPECT_EQ(standard_output_after.st_ino, standard_output_before.st_ino);
    }
    // Standard output must hold the padded plaintext only when it is the receiver, and nothing in
    // every other row.
    EXPECT_EQ(written_to_stdout, row.receiver == "stdout" ? padded(content) : Bytes{});
    // A file receiver is expected to hold the 16-byte content; with no receiver nothing is added,
    // so any new file makes the snapshots differ.
    if (!row.receiver.empty() && row.receiver != "stdout")
        expected[row.receiver] = std::string(content.begin(), content.end());
    EXPECT_EQ(snapshot(root), expected);
}

// The rows for /proc/self/fd/1, /dev/fd/1 and /dev/stdout all resolve to the companion's own
// descriptor 1, which must be written in place whether it is a file, a pipe or an unlinked file.
INSTANTIATE_TEST_SUITE_P(
    Table, CompanionLinkedOutput,
    testing::Values(
        LinkedOutput{"LinkToAFileInAnotherFolder", "to-other", StandardOutput::kFile,
                     "other/plain.cfg"},
        LinkedOutput{"LinkToNothing", "dangling", StandardOutput::kFile, "", 1,
                     "rorozoduvuzeru-decrypt: cannot create 'dangling': No such file or "
                     "directory\n"},
        LinkedOutput{"LinkToStandardOutputInAFile", "to-stdout", StandardOutput::kFile, "stdout"},
        LinkedOutput{"LinkToStandardOutputInAPipe", "to-stdout", StandardOutput::kPipe, "stdout"},
        LinkedOutput{"ProcSelfFd1InAFile", "/proc/self/fd/1", StandardOutput::kFile, "stdout"},
        LinkedOutput{"ProcSelfFd1InAPipe", "/proc/self/fd/1", StandardOutput::kPipe, "stdout"},
        LinkedOutput{"ProcSelfFd1InAnUnlinkedFile", "/proc/self/fd/1",
                     StandardOutput::kUnlinkedFile, "stdout"},
        LinkedOutput{"LinkToStandardOutputInAnUnlinkedFile", "to-stdout",
                     StandardOutput::kUnlinkedFile, "stdout"},
        LinkedOutput{"DevFd1InAFile", "/dev/fd/1", StandardOutput::kFile, "stdout"},
        LinkedOutput{"DevStdoutInAFile", "/dev/stdout", StandardOutput::kFile, "stdout", 0, "",
                     true}),
    [](const auto &info) { return info.param.name; });

}  // namespace
