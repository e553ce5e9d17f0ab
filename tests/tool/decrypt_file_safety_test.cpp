// The decrypting companion under faults and at its edges, run as a program:
// ended by a signal mid-stream, failing at each step, writing into a named
// pipe or a device, standard output that cannot be written or closed, another
// user's file at the output name, keys at the edges of the key alphabet
// through each way of naming a key, many random wrapped keys, and its -k value
// wiped from the command line while it runs. It never leaves a temporary file
// or a partial output.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "block_decryption.h"
#include "output_folder.h"
#include "program_runner.h"

namespace {

const std::string kDecrypt = CFGCRYPT_DECRYPT;
const std::string kInterposer = CFGCRYPT_CALL_INTERPOSER;
const std::string kKey = "Given0Key1Text23";
const Bytes kOlderOutput = to_bytes("older content\n");

// The encrypted file for content under key, as the tool writes it.
Bytes encrypted(const std::string &key, const Bytes &content) {
    return encrypt_blocks(key, padded(content));
}

class InterruptedCompanion : public testing::TestWithParam<int> {};

// The companion reads a FIFO the test holds open; once it has written part of
// the plaintext under its temporary name, a signal ends it: by that signal,
// with the temporary file removed and the older output untouched.
TEST_P(InterruptedCompanion, RemovesItsPartialOutput) {
    ScratchDirectory scratch;
    const std::string root = scratch.path + "/";
    write_bytes(root + "plain.cfg", kOlderOutput);
    ASSERT_EQ(mkfifo((root + "in.enc").c_str(), 0600), 0);
    const RunningProgram run =
        start_program(kDecrypt, {"-k", kKey, "-o", "plain.cfg", "in.enc"}, root);
    const int fifo = open_fifo_writer(root + "in.enc");
    EXPECT_GE(fifo, 0);
    const Bytes part = encrypted(kKey, Bytes(4096, 'p'));
    if (fifo >= 0) {
        EXPECT_EQ(write(fifo, part.data(), part.size()), ssize_t(part.size()));
        EXPECT_TRUE(wait_until([fifo] { return unread_bytes(fifo) == 0; }));
    }
    EXPECT_TRUE(wait_until([&root] { return !temporary_files(root).empty(); }));
    kill(run.pid, GetParam());
    const int status = wait_program(run.pid, 30);
    if (fifo >= 0) close(fifo);
    close(run.out_fd);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), GetParam());
    EXPECT_EQ(temporary_files(root), std::vector<std::string>{});
    EXPECT_EQ(read_bytes(root + "plain.cfg"), kOlderOutput);
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedCompanion,
                         testing::Values(SIGINT, SIGTERM, SIGHUP, SIGPIPE),
                         [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

// A failing run; stdin, when set, is fed through a pipe.
struct FailureCase {
    std::string name;
    std::vector<std::string> args;              // "-o plain.cfg" is added in front
    std::string err;                            // a part of the one line on standard error
    std::vector<std::string> environment = {};  // the call interposer's settings
    off_t file_size_limit = -1;
    std::optional<Bytes> stdin_data = std::nullopt;
};

void PrintTo(const FailureCase &failure, std::ostream *os) {
    *os << failure.name;
}

const Bytes kThreeChunks(3 * 65536 + 5, 'c');

class CompanionFailure : public testing::TestWithParam<FailureCase> {};

// Each failure, before or after the temporary file is made, leaves the older
// output as it was and no temporary file.
TEST_P(CompanionFailure, LeavesNoTemporaryAndTheOlderOutput) {
    const FailureCase &failure = GetParam();
    ScratchDirectory scratch;
    const std::string root = scratch.path + "/";
    write_bytes(root + "plain.cfg", kOlderOutput);
    write_bytes(root + "a.enc", encrypted(kKey, to_bytes("a=1\n")));
    write_bytes(root + "big.enc", encrypted(kKey, kThreeChunks));
    write_bytes(root + "short.enc", Bytes(15, 'k'));
    write_bytes(root + "key.txt", to_bytes("Given0Key1Text2\n"));
    std::filesystem::create_directories(root + "folder");
    const std::vector<std::string> entries = directory_entries(root);

    RunOptions options{
        .directory = root, .file_size_limit = failure.file_size_limit, .timeout_seconds = 60};
    options.environment = failure.environment;
    if (!failure.environment.empty()) options.preload = kInterposer;
    std::vector<std::string> args = {"-o", "plain.cfg"};
    args.insert(args.end(), failure.args.begin(), failure.args.end());
    const int saved_stdin = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    if (failure.stdin_data) {
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        EXPECT_GE(fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(failure.stdin_data->size())),
                  static_cast<int>(failure.stdin_data->size()));
        EXPECT_EQ(write(ends[1], failure.stdin_data->data(), failure.stdin_data->size()),
                  ssize_t(failure.stdin_data->size()));
        close(ends[1]);
        dup2(ends[0], STDIN_FILENO);
        close(ends[0]);
    }
    const RunResult run = run_program(kDecrypt, args, options);
    dup2(saved_stdin, STDIN_FILENO);
    close(saved_stdin);

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
    EXPECT_EQ(run.err.rfind("rorozoduvuzeru-decrypt: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(failure.err), std::string::npos) << run.err;
    EXPECT_EQ(temporary_files(root), std::vector<std::string>{});
    EXPECT_EQ(directory_entries(root), entries);
    EXPECT_EQ(read_bytes(root + "plain.cfg"), kOlderOutput);
}

std::vector<std::string> interpose(const std::string &calls, const std::string &path, int at,
                                   int error) {
    return {"CALL_INTERPOSER_CALLS=" + calls, "CALL_INTERPOSER_PATH=" + path,
            "CALL_INTERPOSER_AT=" + std::to_string(at), "CALL_INTERPOSER_ACTION=fail",
            "CALL_INTERPOSER_ERRNO=" + std::to_string(error)};
}

INSTANTIATE_TEST_SUITE_P(
    Table, CompanionFailure,
    testing::Values(FailureCase{.name = "BadKeyText",
                                .args = {"-k", "Given0Key1Text2", "a.enc"},
                                .err = "is not 16 letters and digits"},
                    FailureCase{.name = "BadKeyFile",
                                .args = {"--key-file", "key.txt", "a.enc"},
                                .err = "is not 16 letters and digits"},
                    FailureCase{.name = "BadWrappedKey",
                                .args = {"-w", "short.enc", "a.enc"},
                                .err = "is not 16 bytes long"},
                    FailureCase{.name = "TruncatedInputThroughAPipe",
                                .args = {"-k", kKey, "-"},
                                .err = "not a whole number of 16-byte blocks",
                                .stdin_data = Bytes(2 * 65536 + 7, 't')},
                    FailureCase{.name = "InputIsAFolder",
                                .args = {"-k", kKey, "folder"},
                                .err = "cannot read 'folder': Is a directory"},
                    FailureCase{.name = "ReadFailsAfterAChunk",
                                .args = {"-k", kKey, "big.enc"},
                                .err = "cannot read 'big.enc': Input/output error",
                                .environment = interpose("read", "big.enc", 2, EIO)},
                    FailureCase{.name = "FileSizeLimit",
                                .args = {"-k", kKey, "big.enc"},
                                .err = "cannot write 'plain.cfg': File too large",
                                .file_size_limit = 70000},
                    FailureCase{.name = "WriteFails",
                                .args = {"-k", kKey, "big.enc"},
                                .err = "cannot write 'plain.cfg': No space left on device",
                                .environment = interpose("write", kTemporaryPrefix, 2, ENOSPC)},
                    FailureCase{.name = "CloseFails",
                                .args = {"-k", kKey, "a.enc"},
                                .err = "cannot write 'plain.cfg': Input/output error",
                                .environment = interpose("close", kTemporaryPrefix, 1, EIO)},
                    FailureCase{
                        .name = "RenameFails",
                        .args = {"-k", kKey, "a.enc"},
                        .err = "cannot create 'plain.cfg': Invalid cross-device link",
                        .environment = interpose("rename,renameat,renameat2", "", 1, EXDEV)}),
    [](const auto &info) { return info.param.name; });

// An output folder that does not exist: nothing can be made there.
TEST(CompanionFailureOutside, MissingOutputFolderLeavesNothing) {
    ScratchDirectory scratch;
    const std::string root = scratch.path + "/";
    write_bytes(root + "a.enc", encrypted(kKey, to_bytes("a=1\n")));
    const RunResult run =
        run_program(kDecrypt, {"-k", kKey, "-o", "none/plain.cfg", "a.enc"}, {root});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "rorozoduvuzeru-decrypt: cannot create 'none/plain.cfg': No such file or "
              "directory\n");
    EXPECT_EQ(directory_entries(root), std::vector<std::string>{"a.enc"});
}

// A named pipe at the output name gets the plaintext through it and stays a
// named pipe.
TEST(CompanionSpecialOutput, NamedPipeIsWrittenThrough) {
    ScratchDirectory scratch;
    const std::string root = scratch.path + "/";
    const Bytes content = to_bytes("through a pipe\n");
    write_bytes(root + "a.enc", encrypted(kKey, content));
    ASSERT_EQ(mkfifo((root + "plain.cfg").c_str(), 0600), 0);
    const int reader = open((root + "plain.cfg").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const RunResult run = run_program(kDecrypt, {"-k", kKey, "-o", "plain.cfg", "a.enc"},
                                      {.directory = root, .timeout_seconds = 60});
    EXPECT_EQ(run.status, 0) << run.err;
    Bytes got(256);
    const ssize_t size = read(reader, got.data(), got.size());
    close(reader);
    got.resize(size > 0 ? size : 0);
    EXPECT_EQ(got, padded(content));
    struct stat status;
    ASSERT_EQ(lstat((root + "plain.cfg").c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    EXPECT_EQ(temporary_files(root), std::vector<std::string>{});
}

// A block device at the output name (made in the scratch folder, with a
// number no driver serves, so nothing can be written to a real disk) is never
// replaced by a file.
TEST(CompanionSpecialOutput, BlockDeviceStaysADevice) {
    if (geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
    ScratchDirectory scratch;
    const std::string root = scratch.path + "/";
    write_bytes(root + "a.enc", encrypted(kKey, to_bytes("a=1\n")));
    const dev_t device = makedev(240, 0);
    ASSERT_EQ(mknod((root + "device").c_str(), S_IFBLK | 0600, device), 0) << strerror(errno);
    const RunResult run = run_program(kDecrypt, {"-k", kKey, "-o", "device", "a.enc"}, {root});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("rorozoduvuzeru-decrypt: cannot create 'device': ", 0), 0u) << run.err;
    struct stat status;
    ASSERT_EQ(lstat((root + "device").c_str(), &status), 0);
    EXPECT_TRUE(S_ISBLK(status.st_mode));
    EXPECT_EQ(status.st_rdev, device);
    EXPECT_EQ(temporary_files(root), std::vector<std::string>{});
}

// Where a run's standard output goes, and how it fails there.
enum class OutputFault {
    kFullDevice,     // /dev/full: every write fails with ENOSPC
    kCloseFails,     // a file whose close fails with EIO
    kAlmostFullPipe  // a non-blocking pipe with room for 18 bytes: longer writes fail
};

struct StandardOutputFault {
    std::string name;
    std::vector<std::string> args;
    OutputFault fault;
    std::string err;  // the line on standard error, after the program's name
};

void PrintTo(const StandardOutputFault &fault, std::ostream *os) {
    *os << fault.name;
}

class CompanionStandardOutputFault : public testing::TestWithParam<StandardOutputFault> {};

// Whatever the run was to print, standard output that cannot be written or
// closed ends it with one line on standard error and status 1, as GNU
// programs do; and so does one where a write was lost although the last
// went through.
TEST_P(CompanionStandardOutputFault, EndsTheRunWithOneLine) {
    const StandardOutputFault &row = GetParam();
    if (row.fault == OutputFault::kFullDevice && !exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full here";
    ScratchDirectory scratch;
    const std::string root = scratch.path + "/";
    write_bytes(root + "a.enc", encrypted(kKey, to_bytes("a=1\n")));
    std::filesystem::create_directories(root + "folder");
    // Checked, it gives a line of 23 bytes, then the count line of 15.
    write_bytes(root + "one/empty.cfg", {});
    write_bytes(root + "stdout.txt", {});
    RunOptions options{.directory = root, .timeout_seconds = 60};
    int ends[2] = {-1, -1};
    switch (row.fault) {
        case OutputFault::kFullDevice:
            options.standard_output = open("/dev/full", O_WRONLY | O_CLOEXEC);
            break;
        case OutputFault::kCloseFails:
            options.standard_output = open((root + "stdout.txt").c_str(), O_WRONLY | O_CLOEXEC);
            options.environment = interpose("close", "stdout.txt", 1, EIO);
            options.preload = kInterposer;
            break;
        case OutputFault::kAlmostFullPipe: {
            ASSERT_EQ(pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
            const int capacity = fcntl(ends[1], F_SETPIPE_SZ, 4096);
            ASSERT_GE(capacity, 4096);
            const Bytes filler(capacity - 18, 'f');
            ASSERT_EQ(write(ends[1], filler.data(), filler.size()), ssize_t(filler.size()));
            options.standard_output = ends[1];
            break;
        }
    }
    ASSERT_GE(options.standard_output, 0);
    const RunResult run = run_program(kDecrypt, row.args, options);
    close(options.standard_output);
    if (ends[0] >= 0) close(ends[0]);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "rorozoduvuzeru-decrypt: " + row.err + "\n");
}

const std::string kFull = "cannot write standard output: No space left on device";
const std::string kInputOutput = "cannot write standard output: Input/output error";

INSTANTIATE_TEST_SUITE_P(
    Table, CompanionStandardOutputFault,
    testing::Values(
        StandardOutputFault{"HelpToAFullDevice", {"--help"}, OutputFault::kFullDevice, kFull},
        StandardOutputFault{"VersionToAFullDevice", {"--version"}, OutputFault::kFullDevice, kFull},
        StandardOutputFault{
            "CheckToAFullDevice", {"--check", "folder"}, OutputFault::kFullDevice, kFull},
        StandardOutputFault{
            "PlaintextToAFullDevice", {"-k", kKey, "a.enc"}, OutputFault::kFullDevice, kFull},
        StandardOutputFault{"HelpCloseFails", {"--help"}, OutputFault::kCloseFails, kInputOutput},
        StandardOutputFault{
            "CheckCloseFails", {"--check", "folder"}, OutputFault::kCloseFails, kInputOutput},
        StandardOutputFault{
            "PlaintextCloseFails", {"-k", kKey, "a.enc"}, OutputFault::kCloseFails, kInputOutput},
        // The check's first line is lost, its last goes through: the C library
        // remembers the failure, not its reason.
        StandardOutputFault{"CheckLosesALine",
                            {"--check", "one"},
                            OutputFault::kAlmostFullPipe,
                            "cannot write standard output"}),
    [](const auto &info) { return info.param.name; });

// Root decrypts into a shared sticky folder where another user made the
// OUTPUT name first, open to all (0666). Killed before each change to the
// temporary file's owner or mode and before each write, and at the end of a
// whole run, the plaintext's file is root's and private at every step: it
// never lends another user its owner, nor anyone its mode.
TEST(CompanionOwnership, AnotherUsersFileLendsItsOwnerAndModeToNoStep) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    const uid_t other_user = 65534;
    const gid_t other_group = 65534;
    const mode_t mask = 022;
    for (int at = 1; at <= 4; ++at) {
        SCOPED_TRACE("killed at call " + std::to_string(at));
        ScratchDirectory scratch;
        const std::string shared = scratch.path + "/shared/";
        std::filesystem::create_directories(shared);
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
        write_bytes(scratch.path + "/a.enc", encrypted(kKey, to_bytes("secret=1\n")));
        write_bytes(shared + "plain.cfg", kOlderOutput);
        ASSERT_EQ(chown((shared + "plain.cfg").c_str(), other_user, other_group), 0);
        ASSERT_EQ(chmod((shared + "plain.cfg").c_str(), 0666), 0);
        RunOptions options{.directory = scratch.path, .timeout_seconds = 60, .umask = mask};
        options.environment = {
            "CALL_INTERPOSER_CALLS=fchown,fchmod,write", "CALL_INTERPOSER_PATH=" + kTemporaryPrefix,
            "CALL_INTERPOSER_AT=" + std::to_string(at), "CALL_INTERPOSER_ACTION=kill"};
        options.preload = kInterposer;
        const RunResult run =
            run_program(kDecrypt, {"-k", kKey, "-o", "shared/plain.cfg", "a.enc"}, options);
        std::vector<std::string> files = temporary_files(shared);
        if (run.signal == 0) {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(read_bytes(shared + "plain.cfg"), padded(to_bytes("secret=1\n")));
            files.push_back(shared + "plain.cfg");
        }
        ASSERT_FALSE(files.empty()) << "neither a temporary file nor the output";
        for (const std::string &file : files) {
            struct stat status;
            ASSERT_EQ(stat(file.c_str(), &status), 0) << file;
            EXPECT_EQ(status.st_uid, 0u) << file;
            EXPECT_EQ(status.st_gid, getegid()) << file;
            EXPECT_EQ(status.st_mode & 07777, 0600 & ~mask) << file;
        }
    }
}

// A character at the edge of the key alphabet (the first and last digit and
// letters), or just outside it.
struct Boundary {
    std::string name;
    char character;
    bool in_alphabet;
};

void PrintTo(const Boundary &boundary, std::ostream *os) {
    *os << boundary.name;
}

enum class KeySource { kKeyText, kKeyFile, kWrappedKey };

void PrintTo(KeySource source, std::ostream *os) {
    *os << (source == KeySource::kKeyText   ? "-k"
            : source == KeySource::kKeyFile ? "--key-file"
                                            : "-w");
}

class KeyAlphabetEdges : public testing::TestWithParam<std::tuple<Boundary, KeySource>> {};

// The character stands in a key text at a place of its own for each row; a
// key holding it decrypts through every way of naming the key, or is refused
// through every way with no output.
TEST_P(KeyAlphabetEdges, AreAcceptedOrRefusedThroughEveryKeySource) {
    const auto &[boundary, source] = GetParam();
    ScratchDirectory scratch;
    const std::string root = scratch.path + "/";
    std::string key = kKey;
    key[static_cast<unsigned char>(boundary.character) % 16] = boundary.character;
    const Bytes content = to_bytes("edge of the alphabet\n");
    write_bytes(root + "a.enc", encrypted(key, content));
    std::vector<std::string> args;
    std::string refusal;
    switch (source) {
        case KeySource::kKeyText:
            args = {"-k", key};
            refusal = "the key text ";
            break;
        case KeySource::kKeyFile:
            write_bytes(root + "key.txt", to_bytes(key + "\n"));
            args = {"--key-file", "key.txt"};
            refusal = "the first line of key file 'key.txt' is not 16 letters and digits";
            break;
        case KeySource::kWrappedKey:
            write_bytes(root + "a_Security.enc", encrypt_blocks(kMasterKey, to_bytes(key)));
            args = {"-w", "a_Security.enc"};
            refusal = "wrapped key file 'a_Security.enc' holds no key under the master key";
            break;
    }
    args.insert(args.end(), {"-o", "plain.cfg", "a.enc"});
    const RunResult run = run_program(kDecrypt, args, {root});
    if (boundary.in_alphabet) {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(read_bytes(root + "plain.cfg"), padded(content));
    } else {
        // The message names the key's source and what is wrong; how it
        // shows a rejected key text is the message's own concern.
        const std::string refused = "rorozoduvuzeru-decrypt: " + refusal;
        const std::string reason = "is not 16 letters and digits\n";
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err.rfind(refused, 0), 0u) << run.err;
        EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
        if (source == KeySource::kKeyText) {
            EXPECT_TRUE(run.err.ends_with(reason)) << run.err;
        }
        EXPECT_FALSE(exists(root + "plain.cfg"));
    }
}

std::string edge_case_name(const testing::TestParamInfo<std::tuple<Boundary, KeySource>> &info) {
    const char *sources[] = {"KeyText", "KeyFile", "WrappedKey"};
    return std::get<0>(info.param).name + "Through" +
           sources[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeyAlphabetEdges,
    testing::Combine(
        testing::Values(Boundary{"Zero", '0', true}, Boundary{"Nine", '9', true},
                        Boundary{"CapitalA", 'A', true}, Boundary{"CapitalZ", 'Z', true},
                        Boundary{"SmallA", 'a', true}, Boundary{"SmallZ", 'z', true},
                        Boundary{"Slash", '/', false}, Boundary{"Colon", ':', false},
                        Boundary{"At", '@', false}, Boundary{"OpeningBracket", '[', false},
                        Boundary{"Backquote", '`', false}, Boundary{"OpeningBrace", '{', false}),
        testing::Values(KeySource::kKeyText, KeySource::kKeyFile, KeySource::kWrappedKey)),
    edge_case_name);

// Wrapped keys of many random key texts, each unwrapped and used by the
// companion to decrypt a file of its own.
TEST(RandomWrappedKeys, EachDecryptsItsFile) {
    const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::mt19937 generator(2024);
    ScratchDirectory scratch;
    const std::string root = scratch.path + "/";
    for (int i = 0; i < 300 && !HasFailure(); ++i) {
        std::string key(16, ' ');
        for (char &c : key) c = alphabet[generator() % alphabet.size()];
        const Bytes content = to_bytes("file " + std::to_string(i) + " under " + key + "\n");
        write_bytes(root + "a.enc", encrypted(key, content));
        write_bytes(root + "a_Security.enc", encrypt_blocks(kMasterKey, to_bytes(key)));
        const RunResult run =
            run_program(kDecrypt, {"-w", "a_Security.enc", "-o", "plain.cfg", "a.enc"}, {root});
        EXPECT_EQ(run.status, 0) << key << ": " << run.err;
        EXPECT_EQ(read_bytes(root + "plain.cfg"), padded(content)) << key;
    }
}

// While the companion waits for its input, the key given with -k no longer
// shows in its command line, which other users can read.
TEST(KeyOnTheCommandLine, IsWipedWhileTheCompanionRuns) {
    if (programs_run_emulated())
        GTEST_SKIP() << "under the emulator /proc shows the emulator's own command line";
    ScratchDirectory scratch;
    const std::string root = scratch.path + "/";
    const Bytes content = to_bytes("waited for\n");
    ASSERT_EQ(mkfifo((root + "in.enc").c_str(), 0600), 0);
    const RunningProgram run =
        start_program(kDecrypt, {"-k", kKey, "-o", "plain.cfg", "in.enc"}, root);
    const int fifo = open_fifo_writer(root + "in.enc");
    EXPECT_GE(fifo, 0);
    std::string command_line = read_text("/proc/" + std::to_string(run.pid) + "/cmdline");
    std::replace(command_line.begin(), command_line.end(), '\0', ' ');
    EXPECT_NE(command_line.find("-o plain.cfg in.enc"), std::string::npos) << command_line;
    EXPECT_EQ(command_line.find(kKey), std::string::npos) << command_line;
    if (fifo >= 0) {
        const Bytes data = encrypted(kKey, content);
        EXPECT_EQ(write(fifo, data.data(), data.size()), ssize_t(data.size()));
        close(fifo);
    }
    const int status = wait_program(run.pid, 30);
    close(run.out_fd);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_bytes(root + "plain.cfg"), padded(content));
}

}  // namespace
