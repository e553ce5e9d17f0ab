// The encrypting tool under faults, run as a program: a full disk (a small
// tmpfs when the tests run as root, a file size limit everywhere), runs ended
// by signals, the key log named as an output, inputs with narrow permission
// bits, an empty output directory, secure random data running out. After each
// one no input is lost, the key log keeps every line, no temporary file stays
// and every encrypted copy decrypts under the wrapped key file beside it.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "block_decryption.h"
#include "program_runner.h"

namespace {

const std::string kTool = CFGCRYPT_TOOL;
const std::string kToolRandomRunsOut = CFGCRYPT_TOOL_RANDOM_RUNS_OUT;
const std::string kMasterKey = "Nq4Tz8WbLr2XkV7m";
const std::string kOldKey = "OldKey0123456789";
const std::string kNewKey = "NewKey0123456789";
const std::string kTemporaryPrefix = ".rorozoduvuzeru-";

std::vector<std::string> header(const std::string &key) {
    return {"AES Key: " + key, "Generate Security Key File...", "Generate Encrypt Config File..."};
}

std::vector<std::string> with_header(const std::string &key, std::vector<std::string> lines) {
    std::vector<std::string> all = header(key);
    all.insert(all.end(), lines.begin(), lines.end());
    return all;
}

Bytes random_bytes(size_t size) {
    std::mt19937 generator(size);
    Bytes bytes(size);
    for (auto &byte : bytes) byte = static_cast<uint8_t>(generator());
    return bytes;
}

std::string unwrap(const std::string &wrapped_path) {
    const Bytes key = decrypt_blocks(kMasterKey, read_bytes(wrapped_path));
    return std::string(key.begin(), key.end());
}

std::vector<std::string> temporary_files(const std::string &root) {
    std::vector<std::string> found;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.path().filename().string().rfind(kTemporaryPrefix, 0) == 0)
            found.push_back(entry.path());
    return found;
}

// The wrapped key file holds key and the encrypted copy is content encrypted
// under it.
void expect_pair(const std::string &wrapped, const std::string &encrypted, const std::string &key,
                 const Bytes &content) {
    ASSERT_EQ(file_size(wrapped), 16) << wrapped;
    EXPECT_EQ(unwrap(wrapped), key) << wrapped;
    EXPECT_EQ(decrypt_blocks(key, read_bytes(encrypted)), padded(content)) << encrypted;
}

// Runs the tool once with a given key, to leave an earlier pair behind.
void encrypt_beforehand(const std::string &directory, const std::string &key,
                        const std::vector<std::string> &files, const std::string &destpath) {
    std::vector<std::string> args = {"-k", key, "-p", destpath, "-f"};
    args.insert(args.end(), files.begin(), files.end());
    ASSERT_EQ(run_program(kTool, args, {directory}).status, 1);
}

// A tmpfs of the given size mounted on path for the object's lifetime.
struct SmallDisk {
    SmallDisk(const std::string &path, const std::string &size) : path(path) {
        std::filesystem::create_directories(path);
        if (geteuid() != 0) {
            why_not = "not running as root, so no small tmpfs can be mounted";
        } else if (mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
            why_not = std::string("mounting a tmpfs failed: ") + strerror(errno);
        } else {
            mounted = true;
        }
    }
    ~SmallDisk() {
        if (mounted) umount(path.c_str());
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;
    std::string path;
    bool mounted = false;
    std::string why_not;
};

// Fills the file system holding path until a write fails.
void fill_disk(const std::string &path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const Bytes block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    for (char byte = 'f'; write(fd, &byte, 1) == 1;) {
    }
    close(fd);
}

enum class Fault { kSmallDisk, kFileSizeLimit, kMissingInput };

// A run that meets a full disk (or an input gone since the earlier run).
// prepare gets the scratch root with "out/" as the full file system (a tmpfs
// of 256 KiB, or ordinary with a file size limit of limit bytes); check looks
// at what is left.
struct DiskCase {
    std::string name;
    Fault fault;
    off_t limit;
    std::function<void(const std::string &root)> prepare;
    std::string directory;  // the tool's working directory below the root
    std::vector<std::string> args;
    std::vector<std::string> out;
    std::function<void(const std::string &root)> check;
};

void PrintTo(const DiskCase &scenario, std::ostream *os) {
    *os << scenario.name;
}

const Bytes kNotes = random_bytes(150000);
const Bytes kSmallConfig = to_bytes("mode=small\n");
const Bytes kGrownConfig = random_bytes(300000);
const std::string kEarlierLog(4091, 'l');

std::vector<DiskCase> disk_cases() {
    const auto earlier_pair_then_grown = [](const std::string &root) {
        write_bytes(root + "app.cfg", kSmallConfig);
        encrypt_beforehand(root, kOldKey, {"app.cfg"}, "out");
        write_bytes(root + "app.cfg", kGrownConfig);
    };
    const auto earlier_pair_kept = [](const std::string &root) {
        expect_pair(root + "out/app_Security.enc", root + "out/app.cfg", kOldKey, kSmallConfig);
        EXPECT_EQ(directory_entries(root + "out"),
                  (std::vector<std::string>{"Aeskey.txt", "app.cfg", "app_Security.enc"}));
    };
    const auto log_near_its_end = [](const std::string &root) {
        write_bytes(root + "out/Aeskey.txt", to_bytes(kEarlierLog));
        write_bytes(root + "a.cfg", to_bytes("a=1\n"));
    };
    const auto log_kept = [](const std::string &root) {
        EXPECT_EQ(read_text(root + "out/Aeskey.txt"), kEarlierLog);
    };
    const auto nothing_but_the_log = [](const std::string &root) {
        EXPECT_EQ(directory_entries(root + "out"), std::vector<std::string>{"Aeskey.txt"});
    };
    return {
        {"InputNamedLikeItsOutputsIsKept",
         Fault::kSmallDisk,
         0,
         [](const std::string &root) { write_bytes(root + "out/notes.txt", kNotes); },
         "out",
         {"-k", kNewKey, "-f", "notes.txt", "-p", "."},
         with_header(kNewKey, {"Write file to ./Aeskey.txt!", "Failed to write file ./notes.txt!"}),
         [](const std::string &root) {
             EXPECT_EQ(read_bytes(root + "out/notes.txt"), kNotes);
             EXPECT_EQ(directory_entries(root + "out"),
                       (std::vector<std::string>{"Aeskey.txt", "notes.txt"}));
         }},
        {"GrownInputKeepsTheEarlierPair",
         Fault::kSmallDisk,
         0,
         earlier_pair_then_grown,
         "",
         {"-k", kNewKey, "-f", "app.cfg", "-p", "out"},
         with_header(kNewKey,
                     {"Write file to out/Aeskey.txt!", "Failed to write file out/app.cfg!"}),
         earlier_pair_kept},
        {"GrownInputKeepsTheEarlierPairUnderALimit",
         Fault::kFileSizeLimit,
         65536,
         earlier_pair_then_grown,
         "",
         {"-k", kNewKey, "-f", "app.cfg", "-p", "out"},
         with_header(kNewKey,
                     {"Write file to out/Aeskey.txt!", "Failed to write file out/app.cfg!"}),
         earlier_pair_kept},
        {"WrappedKeyFailureKeepsTheEarlierPair",
         Fault::kSmallDisk,
         0,
         [earlier_pair_then_grown](const std::string &root) {
             earlier_pair_then_grown(root);
             fill_disk(root + "out/filler");
         },
         "",
         {"-k", kNewKey, "-f", "app.cfg", "-p", "out"},
         with_header(kNewKey,
                     {"Write file to out/Aeskey.txt!", "Failed to write file out/app_Security.enc!",
                      "Failed to Encrypt app.cfg!"}),
         earlier_pair_kept},
        {"MissingInputKeepsTheEarlierPair",
         Fault::kMissingInput,
         0,
         [earlier_pair_then_grown](const std::string &root) {
             earlier_pair_then_grown(root);
             std::filesystem::remove(root + "app.cfg");
         },
         "",
         {"-k", kNewKey, "-f", "app.cfg", "-p", "out"},
         with_header(kNewKey, {"Write file to out/Aeskey.txt!", "Failed to open file app.cfg!",
                               "Failed to Encrypt app.cfg!"}),
         earlier_pair_kept},
        {"EndlessInputStopsAtTheFullDisk",
         Fault::kSmallDisk,
         0,
         [](const std::string &) {},
         "",
         {"-k", kNewKey, "-f", "/dev/zero", "-p", "out"},
         with_header(kNewKey, {"Write file to out/Aeskey.txt!", "Failed to write file out/zero!"}),
         nothing_but_the_log},
        {"EndlessInputStopsAtTheLimit",
         Fault::kFileSizeLimit,
         1 << 20,
         [](const std::string &) {},
         "",
         {"-k", kNewKey, "-f", "/dev/zero", "-p", "out"},
         with_header(kNewKey, {"Write file to out/Aeskey.txt!", "Failed to write file out/zero!"}),
         nothing_but_the_log},
        {"KeyLogAppendLeavesNoTornLineUnderALimit",
         Fault::kFileSizeLimit,
         4096,
         log_near_its_end,
         "",
         {"-k", kNewKey, "-f", "a.cfg", "-p", "out"},
         with_header(kNewKey, {"Failed to write the aeskey!", "Write file to out/a_Security.enc!",
                               "Read file a.cfg!", "Write file to out/a.cfg!"}),
         log_kept},
        {"KeyLogAppendLeavesNoTornLineOnAFullDisk",
         Fault::kSmallDisk,
         0,
         [log_near_its_end](const std::string &root) {
             log_near_its_end(root);
             fill_disk(root + "out/filler");
         },
         "",
         {"-k", kNewKey, "-f", "a.cfg", "-p", "out"},
         with_header(kNewKey,
                     {"Failed to write the aeskey!", "Failed to write file out/a_Security.enc!",
                      "Read file a.cfg!", "Failed to write file out/a.cfg!"}),
         log_kept},
    };
}

class FullDisk : public testing::TestWithParam<DiskCase> {};

TEST_P(FullDisk, LosesAndMismatchesNothing) {
    const DiskCase &scenario = GetParam();
    ScratchDirectory scratch;
    const std::string root = scratch.path + "/";
    RunOptions options{root + scenario.directory, -1, 120};
    std::unique_ptr<SmallDisk> disk;
    if (scenario.fault == Fault::kSmallDisk) {
        disk = std::make_unique<SmallDisk>(root + "out", "256k");
        if (!disk->mounted) GTEST_SKIP() << disk->why_not;
    } else {
        std::filesystem::create_directories(root + "out");
        if (scenario.fault == Fault::kFileSizeLimit) options.file_size_limit = scenario.limit;
    }
    scenario.prepare(root);

    const RunResult run = run_program(kTool, scenario.args, options);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(lines_of(run.out), scenario.out);
    EXPECT_EQ(temporary_files(scratch.path), std::vector<std::string>{});
    std::filesystem::remove(root + "out/filler");
    scenario.check(root);
}

INSTANTIATE_TEST_SUITE_P(Table, FullDisk, testing::ValuesIn(disk_cases()),
                         [](const auto &info) { return info.param.name; });

// How a run is ended while it streams a large input: by a signal sent to it,
// or by the reader of its standard output going away.
struct SignalCase {
    std::string name;
    int signal_number;
    bool close_output;  // the signal comes from writing to a closed pipe
    bool temporaries_removed;
};

void PrintTo(const SignalCase &scenario, std::ostream *os) {
    *os << scenario.name;
}

// Opens the writing end of the FIFO once the tool has opened it for reading.
int open_fifo_writer(const std::string &path) {
    for (int tries = 0; tries < 3000; ++tries) {
        const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            fcntl(fd, F_SETFL, 0);
            return fd;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

bool wait_for_temporary_files(const std::string &root, size_t count) {
    for (int tries = 0; tries < 3000; ++tries) {
        if (temporary_files(root).size() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class InterruptedRun : public testing::TestWithParam<SignalCase> {};

// a.cfg is done when the run is ended; b.cfg is a FIFO that the test feeds,
// so the run is ended while b.cfg's wrapped key and the first part of its
// encrypted copy are in temporary files.
TEST_P(InterruptedRun, LeavesMatchedPairsAndNoTemporaryFile) {
    const SignalCase &scenario = GetParam();
    ScratchDirectory scratch;
    const std::string root = scratch.path + "/";
    const Bytes alpha = to_bytes("alpha=1\n"), earlier_beta = to_bytes("beta=0\n");
    const Bytes beta = random_bytes(100000);
    write_bytes(root + "a.cfg", alpha);
    write_bytes(root + "b.cfg", earlier_beta);
    encrypt_beforehand(root, kOldKey, {"b.cfg"}, "out");
    std::filesystem::remove(root + "b.cfg");
    ASSERT_EQ(mkfifo((root + "b.cfg").c_str(), 0600), 0);

    const RunningProgram run =
        start_program(kTool, {"-k", kNewKey, "-f", "a.cfg", "b.cfg", "-p", "out"}, root);
    // Each line arrives as it is printed, not when the run ends.
    EXPECT_TRUE(read_until_line(run.out_fd, "Write file to out/a.cfg!", 30));
    const int fifo = open_fifo_writer(root + "b.cfg");
    EXPECT_GE(fifo, 0);
    if (fifo >= 0) {
        EXPECT_EQ(write(fifo, beta.data(), beta.size()), ssize_t(beta.size()));
    }
    EXPECT_TRUE(wait_for_temporary_files(root + "out", 2));
    if (scenario.close_output) {
        close(run.out_fd);
        if (fifo >= 0) close(fifo);
    } else {
        kill(run.pid, scenario.signal_number);
    }
    const int status = wait_program(run.pid, 30);
    if (!scenario.close_output) {
        close(run.out_fd);
        if (fifo >= 0) close(fifo);
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), scenario.signal_number);

    if (scenario.temporaries_removed) {
        EXPECT_EQ(temporary_files(scratch.path), std::vector<std::string>{});
    }
    expect_pair(root + "out/a_Security.enc", root + "out/a.cfg", kNewKey, alpha);
    if (scenario.close_output) {
        expect_pair(root + "out/b_Security.enc", root + "out/b.cfg", kNewKey, beta);
    } else {
        expect_pair(root + "out/b_Security.enc", root + "out/b.cfg", kOldKey, earlier_beta);
    }
    EXPECT_EQ(
        lines_of(read_text(root + "out/Aeskey.txt")),
        (std::vector<std::string>{"b.cfg:" + kOldKey, "a.cfg:" + kNewKey, "b.cfg:" + kNewKey}));
}

INSTANTIATE_TEST_SUITE_P(Table, InterruptedRun,
                         testing::Values(SignalCase{"Interrupt", SIGINT, false, true},
                                         SignalCase{"Terminate", SIGTERM, false, true},
                                         SignalCase{"HangUp", SIGHUP, false, true},
                                         SignalCase{"ReaderOfTheOutputGone", SIGPIPE, true, true},
                                         // Nothing can be removed; only the temporary names are
                                         // left, every real name is as it was.
                                         SignalCase{"Kill", SIGKILL, false, false}),
                         [](const auto &info) { return info.param.name; });

struct KeyLogCase {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> out;
    std::string logged;  // the argument of the new key log line
};

void PrintTo(const KeyLogCase &scenario, std::ostream *os) {
    *os << scenario.name;
}

class KeyLogAsOutput : public testing::TestWithParam<KeyLogCase> {};

TEST_P(KeyLogAsOutput, IsRefusedAndKeepsEveryLine) {
    const KeyLogCase &scenario = GetParam();
    ScratchDirectory scratch;
    const std::string root = scratch.path + "/";
    write_bytes(root + "a.cfg", to_bytes("a=1\n"));
    write_bytes(root + "b.cfg", to_bytes("b=2\n"));
    write_bytes(root + "old/Aeskey.txt", to_bytes("x\n"));
    encrypt_beforehand(root, kOldKey, {"a.cfg", "b.cfg"}, "Encrypted");

    const RunResult run = run_program(kTool, scenario.args, {scratch.path});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(lines_of(run.out), scenario.out);
    const std::vector<std::string> log = lines_of(read_text(root + "Encrypted/Aeskey.txt"));
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], "a.cfg:" + kOldKey);
    EXPECT_EQ(log[1], "b.cfg:" + kOldKey);
    EXPECT_EQ(log[2].substr(0, scenario.logged.size() + 1), scenario.logged + ":");
    EXPECT_EQ(temporary_files(scratch.path), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeyLogAsOutput,
    testing::Values(
        KeyLogCase{"InputNamedLikeTheKeyLog",
                   {"-m", "-f", "old/Aeskey.txt"},
                   {"Generate AES Key...", "Write file to Encrypted/Aeskey.txt!",
                    "Failed to create file Encrypted/Aeskey.txt!", "Read file old/Aeskey.txt!",
                    "Failed to create file Encrypted/Aeskey.txt!"},
                   "old/Aeskey.txt"},
        KeyLogCase{"TheKeyLogItself",
                   {"-k", kNewKey, "-f", "Encrypted/Aeskey.txt"},
                   with_header(kNewKey, {"Write file to Encrypted/Aeskey.txt!",
                                         "Failed to create file Encrypted/Aeskey.txt!",
                                         "Read file Encrypted/Aeskey.txt!",
                                         "Failed to create file Encrypted/Aeskey.txt!"}),
                   "Encrypted/Aeskey.txt"}),
    [](const auto &info) { return info.param.name; });

struct ModeCase {
    mode_t input;
    mode_t umask;
    mode_t expected;
};

class OutputModes : public testing::TestWithParam<ModeCase> {};

mode_t permissions(const std::string &path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// New outputs are as readable as their input less the umask, as with cp.
TEST_P(OutputModes, FollowTheInputLessTheUmask) {
    const ModeCase &scenario = GetParam();
    ScratchDirectory scratch;
    const std::string root = scratch.path + "/";
    write_bytes(root + "a.cfg", to_bytes("secret=1\n"));
    ASSERT_EQ(chmod((root + "a.cfg").c_str(), scenario.input), 0);
    const mode_t saved = umask(scenario.umask);
    const RunResult run = run_program(kTool, {"-k", kNewKey, "-f", "a.cfg", "-p", "out"}, {root});
    umask(saved);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(permissions(root + "out/a.cfg"), scenario.expected);
    EXPECT_EQ(permissions(root + "out/a_Security.enc"), scenario.expected);
    EXPECT_EQ(permissions(root + "out/Aeskey.txt"), 0600u);
}

INSTANTIATE_TEST_SUITE_P(Table, OutputModes,
                         testing::Values(ModeCase{0600, 022, 0600}, ModeCase{0640, 022, 0640},
                                         ModeCase{0644, 077, 0600}, ModeCase{0664, 002, 0664},
                                         ModeCase{0400, 022, 0400}));

class EmptyOutputDirectory : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(EmptyOutputDirectory, IsAnErrorBeforeAnythingIsWritten) {
    ScratchDirectory scratch;
    write_bytes(scratch.path + "/a.cfg", to_bytes("a=1\n"));
    const bool log_in_root_before = exists("/Aeskey.txt");
    const RunResult run = run_program(kTool, GetParam(), {scratch.path});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Empty output directory after -p, nothing written!\n");
    EXPECT_EQ(directory_entries(scratch.path), std::vector<std::string>{"a.cfg"});
    if (!log_in_root_before) {
        EXPECT_FALSE(exists("/Aeskey.txt"));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, EmptyOutputDirectory,
                         testing::Values(std::vector<std::string>{"-f", "a.cfg", "-p", ""},
                                         std::vector<std::string>{"-p", "", "-m", "-f", "a.cfg"},
                                         std::vector<std::string>{"-k", kNewKey, "-p", "", "-f",
                                                                  "a.cfg"},
                                         std::vector<std::string>{"-p", "", "a.cfg"}));

// With -m the run stops at the first file whose key cannot be drawn, and says
// which files were not written.
TEST(SecureRandomRunsOut, PartWayThroughAPerFileKeyRun) {
    ScratchDirectory scratch;
    const std::string root = scratch.path + "/";
    for (const char *name : {"a.cfg", "b.cfg", "c.cfg"}) write_bytes(root + name, to_bytes("x"));
    const RunResult run = run_program(kToolRandomRunsOut,
                                      {"-m", "-f", "a.cfg", "b.cfg", "c.cfg", "-p", "out"}, {root});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(lines_of(run.out),
              (std::vector<std::string>{"Generate AES Key...", "Write file to out/Aeskey.txt!",
                                        "Write file to out/a_Security.enc!", "Read file a.cfg!",
                                        "Write file to out/a.cfg!"}));
    EXPECT_EQ(run.err,
              "Failed to generate AES key: no secure random data (Function not implemented), "
              "nothing written for b.cfg and the files after it!\n");
    EXPECT_EQ(directory_entries(root + "out"),
              (std::vector<std::string>{"Aeskey.txt", "a.cfg", "a_Security.enc"}));
    const std::string key = lines_of(read_text(root + "out/Aeskey.txt")).at(0).substr(6);
    expect_pair(root + "out/a_Security.enc", root + "out/a.cfg", key, to_bytes("x"));
}

}  // namespace
