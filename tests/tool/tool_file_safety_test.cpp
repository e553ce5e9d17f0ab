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
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "block_decryption.h"
#include "output_folder.h"
#include "program_runner.h"

namespace {

const std::string kTool = CFGCRYPT_TOOL;
const std::string kToolRandomRunsOut = CFGCRYPT_TOOL_RANDOM_RUNS_OUT;
// Both keys are 16 characters long, which is the size expect_pair requires of a wrapped key file
// before it unwraps one.
const std::string kOldKey = "OldKey0123456789";
const std::string kNewKey = "NewKey0123456789";

// These are the three lines a run with -k prints before any per-file line. A run with -m prints
// "Generate AES Key..." instead, so only -k runs use this header.
std::vector<std::string> header(const std::string &key) {
    return {"AES Key: " + key, "Generate Security Key File...", "Generate Encrypt Config File..."};
}

std::vector<std::string> with_header(const std::string &key, std::vector<std::string> lines) {
    std::vector<std::string> all = header(key);
    all.insert(all.end(), lines.begin(), lines.end());
    return all;
}

// Seeding the generator with the size means equal sizes give equal bytes in every run. Each 32-bit
// draw keeps only its low byte. For example, kNotes is always the same 150000 bytes, so a failed
// check can be repeated.
Bytes random_bytes(size_t size) {
    std::mt19937 generator(size);
    Bytes bytes(size);
    for (auto &byte : bytes) byte = static_cast<uint8_t>(generator());
    return bytes;
}

// The wrapped key file holds key and the encrypted copy is content encrypted
// under it.
void expect_pair(const std::string &wrapped, const std::string &encrypted, const std::string &key,
                 const Bytes &content) {
    // An ASSERT here returns only from expect_pair, and the caller goes on. A missing file, or one
    // that is not exactly 16 bytes, is therefore reported once and never unwrapped.
    ASSERT_EQ(file_size(wrapped), 16) << wrapped;
    EXPECT_EQ(unwrap(wrapped), key) << wrapped;
    // The decryption is compared with the padded content, so a wrong padding fails the check just
    // as a wrong key does.
    EXPECT_EQ(decrypt_blocks(key, read_bytes(encrypted)), padded(content)) << encrypted;
}

// Runs the tool once with a given key, to leave an earlier pair behind.
void encrypt_beforehand(const std::string &directory, const std::string &key,
                        const std::vector<std::string> &files, const std::string &destpath) {
    // "-f" comes last so that every name in files follows it. A run that goes through is taken to
    // exit with status 1 here; status 2 is kept for runs stopped before or during writing.
    std::vector<std::string> args = {"-k", key, "-p", destpath, "-f"};
    args.insert(args.end(), files.begin(), files.end());
    // The ASSERT returns only from this helper. A caller that must not go on after a failed
    // earlier run has to check for the failure itself.
    ASSERT_EQ(run_program(kTool, args, {directory}).status, 1);
}

// A tmpfs of the given size mounted on path for the object's lifetime.
struct SmallDisk {
    // The mount point is created first, for both outcomes, so a skipped test still leaves an "out"
    // directory. If the mount is not possible, why_not holds the reason and mounted stays false.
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
        // Unmounting discards everything on the tmpfs. The test declares the disk after its
        // ScratchDirectory, so the disk is destroyed and unmounted first, before the scratch
        // directory is cleaned.
        if (mounted) umount(path.c_str());
    }
    // Copying is deleted so that two objects can never both unmount the same path.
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
    // Whole 4096-byte blocks are written until a write returns 0 or -1. A short write still counts
    // as progress, and the loop goes on.
    while (write(fd, block.data(), block.size()) > 0) {
    }
    // Single bytes then fill whatever space is left that is smaller than a block, so the file
    // system has no free byte at all. Even a 16-byte wrapped key or one key-log line cannot be
    // written.
    for (char byte = 'f'; write(fd, &byte, 1) == 1;) {
    }
    // The filler stays in place during the run. The test removes it only after the run, before the
    // case's check.
    close(fd);
}

// kSmallDisk mounts a tmpfs on out, and kFileSizeLimit sets a file size limit for the run.
// kMissingInput does neither: out is an ordinary directory, and the fault comes from prepare.
enum class Fault { kSmallDisk, kFileSizeLimit, kMissingInput };

// A run that meets a full disk (or an input gone since the earlier run).
// prepare gets the scratch root with "out/" as the full file system (a tmpfs
// of 256 KiB, or ordinary with a file size limit of limit bytes); check looks
// at what is left.
struct DiskCase {
    std::string name;
    Fault fault;
    // This is read only for kFileSizeLimit and is ignored for the other faults.
    off_t limit = 0;
    std::function<void(const std::string &root)> prepare;
    // An empty value runs the tool in the scratch root itself.
    std::string directory = "";  // the tool's working directory below the root
    std::vector<std::string> args;
    // These are the expected standard output lines, compared one for one and in order.
    std::vector<std::string> out;
    std::function<void(const std::string &root)> check;
};

// This lets gtest show a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const DiskCase &scenario, std::ostream *os) {
    *os << scenario.name;
}

// The 256 KiB tmpfs holds 262144 bytes. With these 150000 bytes already on it, only 112144 bytes
// are left, so a padded encrypted copy of the same size cannot fit beside them.
const Bytes kNotes = random_bytes(150000);
const Bytes kSmallConfig = to_bytes("mode=small\n");
// At 300000 bytes this is larger than the whole 262144-byte tmpfs and than the 65536-byte limit,
// so its copy fails under either fault.
const Bytes kGrownConfig = random_bytes(300000);
// A key-log line such as "a.cfg:" plus a 16-character key takes at least 22 bytes. Since 4091 + 22
// = 4113 exceeds the 4096-byte limit, the append must cross the limit. The log must then stay
// exactly these 4091 bytes, with no torn line.
const std::string kEarlierLog(4091, 'l');

std::vector<DiskCase> disk_cases() {
    // This leaves a complete pair under kOldKey in out, made from the 11-byte config. It then
    // grows the input so that the new run's copy cannot be written.
    const auto earlier_pair_then_grown = [](const std::string &root) {
        write_bytes(root + "app.cfg", kSmallConfig);
        encrypt_beforehand(root, kOldKey, {"app.cfg"}, "out");
        write_bytes(root + "app.cfg", kGrownConfig);
    };
    const auto earlier_pair_kept = [](const std::string &root) {
        // The wrapped key file is named after the input's stem, while the encrypted copy keeps the
        // input's own name.
        expect_pair(root + "out/app_Security.enc", root + "out/app.cfg", kOldKey, kSmallConfig);
        EXPECT_EQ(directory_entries(root + "out"),
                  (std::vector<std::string>{"Aeskey.txt", "app.cfg", "app_Security.enc"}));
    };
    // The log is written straight onto out. For the tmpfs case this happens after the mount, so it
    // lies on the small disk.
    const auto log_near_its_end = [](const std::string &root) {
        write_bytes(root + "out/Aeskey.txt", to_bytes(kEarlierLog));
        write_bytes(root + "a.cfg", to_bytes("a=1\n"));
    };
    const auto log_kept = [](const std::string &root) {
        EXPECT_EQ(read_text(root + "out/Aeskey.txt"), kEarlierLog);
    };
    // An input longer than any disk here: a sparse file that reads as zeros.
    const auto endless_input = [](const std::string &root) {
        write_bytes(root + "zero", {});
        // 1 << 40 is 1 TiB. truncate extends the file without writing data, so it takes almost no
        // space. It lies in the root, not on the tmpfs.
        ASSERT_EQ(truncate((root + "zero").c_str(), off_t{1} << 40), 0);
    };
    // Only the key log may remain, so the partly written copy of "zero" and its wrapped key must
    // both be gone.
    const auto nothing_but_the_log = [](const std::string &root) {
        EXPECT_EQ(directory_entries(root + "out"), std::vector<std::string>{"Aeskey.txt"});
    };
    return {
        {.name = "InputNamedLikeItsOutputsIsKept",
         .fault = Fault::kSmallDisk,
         .prepare = [](const std::string &root) { write_bytes(root + "out/notes.txt", kNotes); },
         .directory = "out",
         .args = {"-k", kNewKey, "-f", "notes.txt", "-p", "."},
         .out = with_header(kNewKey,
                            {"Write file to ./Aeskey.txt!", "Failed to write file ./notes.txt!"}),
         .check =
             [](const std::string &root) {
                 // The working directory is out and -p is ".", so the encrypted copy would take
                 // the input's own name. A failed write must leave the input's bytes unchanged.
                 EXPECT_EQ(read_bytes(root + "out/notes.txt"), kNotes);
                 EXPECT_EQ(directory_entries(root + "out"),
                           (std::vector<std::string>{"Aeskey.txt", "notes.txt"}));
             }},
        // In place, a copy that cannot be written leaves the input as it was
        // and no wrapped key beside it; only the key-log line stays.
        {.name = "InPlaceCfgCopyFailureLeavesNoWrappedKey",
         .fault = Fault::kFileSizeLimit,
         .limit = 65536,
         .prepare =
             [](const std::string &root) { write_bytes(root + "out/app.cfg", kGrownConfig); },
         .directory = "out",
         .args = {"-k", kNewKey, "-f", "app.cfg", "-p", "."},
         .out = with_header(kNewKey,
                            {"Write file to ./Aeskey.txt!", "Failed to write file ./app.cfg!"}),
         .check =
             [](const std::string &root) {
                 // The 300000-byte copy passes the 65536-byte file size limit part way through.
                 // The input must still be the original bytes afterwards.
                 EXPECT_EQ(read_bytes(root + "out/app.cfg"), kGrownConfig);
                 EXPECT_EQ(directory_entries(root + "out"),
                           (std::vector<std::string>{"Aeskey.txt", "app.cfg"}));
             }},
        {.name = "GrownInputKeepsTheEarlierPair",
         .fault = Fault::kSmallDisk,
         .prepare = earlier_pair_then_grown,
         .args = {"-k", kNewKey, "-f", "app.cfg", "-p", "out"},
         .out = with_header(kNewKey,
                            {"Write file to out/Aeskey.txt!", "Failed to write file out/app.cfg!"}),
         .check = earlier_pair_kept},
        {.name = "GrownInputKeepsTheEarlierPairUnderALimit",
         .fault = Fault::kFileSizeLimit,
         .limit = 65536,
         .prepare = earlier_pair_then_grown,
         .args = {"-k", kNewKey, "-f", "app.cfg", "-p", "out"},
         .out = with_header(kNewKey,
                            {"Write file to out/Aeskey.txt!", "Failed to write file out/app.cfg!"}),
         .check = earlier_pair_kept},
        {.name = "WrappedKeyFailureKeepsTheEarlierPair",
         .fault = Fault::kSmallDisk,
         .prepare =
             [earlier_pair_then_grown](const std::string &root) {
                 // The earlier pair is written first, so it exists before the disk is filled.
                 earlier_pair_then_grown(root);
                 // With no free byte, even the 16-byte wrapped key fails. The expected lines show
                 // the run gives up on app.cfg before it reads the input.
                 fill_disk(root + "out/filler");
             },
         .args = {"-k", kNewKey, "-f", "app.cfg", "-p", "out"},
         .out = with_header(
             kNewKey, {"Write file to out/Aeskey.txt!",
                       "Failed to write file out/app_Security.enc!", "Failed to Encrypt app.cfg!"}),
         .check = earlier_pair_kept},
        {.name = "MissingInputKeepsTheEarlierPair",
         .fault = Fault::kMissingInput,
         .prepare =
             [earlier_pair_then_grown](const std::string &root) {
                 // The earlier pair is made while app.cfg still exists.
                 earlier_pair_then_grown(root);
                 // Removing the input now makes the open fail. The expected lines show that no
                 // key-log line is written for a file that cannot be opened.
                 std::filesystem::remove(root + "app.cfg");
             },
         .args = {"-k", kNewKey, "-f", "app.cfg", "-p", "out"},
         .out =
             with_header(kNewKey, {"Failed to open file app.cfg!", "Failed to Encrypt app.cfg!"}),
         .check = earlier_pair_kept},
        {.name = "EndlessInputStopsAtTheFullDisk",
         .fault = Fault::kSmallDisk,
         .prepare = endless_input,
         .args = {"-k", kNewKey, "-f", "zero", "-p", "out"},
         .out = with_header(kNewKey,
                            {"Write file to out/Aeskey.txt!", "Failed to write file out/zero!"}),
         .check = nothing_but_the_log},
        {.name = "EndlessInputStopsAtTheLimit",
         .fault = Fault::kFileSizeLimit,
         .limit = 1 << 20,
         .prepare = endless_input,
         .args = {"-k", kNewKey, "-f", "zero", "-p", "out"},
         .out = with_header(kNewKey,
                            {"Write file to out/Aeskey.txt!", "Failed to write file out/zero!"}),
         .check = nothing_but_the_log},
        // A device is no input, endless or not: nothing is written for it.
        {.name = "DeviceIsNoInput",
         .fault = Fault::kFileSizeLimit,
         .limit = 1 << 20,
         .prepare = [](const std::string &) {},
         .args = {"-k", kNewKey, "-f", "/dev/zero", "-p", "out"},
         .out = with_header(kNewKey,
                            {"Failed to read file /dev/zero!", "Failed to Encrypt /dev/zero!"}),
         .check =
             [](const std::string &root) {
                 // Not even the key log is created, so the input is found unreadable before
                 // anything is written to out.
                 EXPECT_EQ(directory_entries(root + "out"), std::vector<std::string>{});
             }},
        {.name = "KeyLogAppendLeavesNoTornLineUnderALimit",
         .fault = Fault::kFileSizeLimit,
         .limit = 4096,
         .prepare = log_near_its_end,
         .args = {"-k", kNewKey, "-f", "a.cfg", "-p", "out"},
         .out = with_header(kNewKey,
                            {"Failed to write the aeskey!", "Write file to out/a_Security.enc!",
                             "Read file a.cfg!", "Write file to out/a.cfg!"}),
         .check = log_kept},
        {.name = "KeyLogAppendLeavesNoTornLineOnAFullDisk",
         .fault = Fault::kSmallDisk,
         .prepare =
             [log_near_its_end](const std::string &root) {
                 log_near_its_end(root);
                 fill_disk(root + "out/filler");
             },
         .args = {"-k", kNewKey, "-f", "a.cfg", "-p", "out"},
         .out = with_header(
             kNewKey, {"Failed to write the aeskey!", "Failed to write file out/a_Security.enc!",
                       "Read file a.cfg!", "Failed to write file out/a.cfg!"}),
         .check = log_kept},
    };
}

class FullDisk : public testing::TestWithParam<DiskCase> {};

TEST_P(FullDisk, LosesAndMismatchesNothing) {
    const DiskCase &scenario = GetParam();
    ScratchDirectory scratch;
    const std::string root = scratch.path + "/";
    RunOptions options{root + scenario.directory, -1, 120};
    // The disk is declared after scratch so that it is destroyed, and the tmpfs unmounted, before
    // the scratch directory is removed.
    std::unique_ptr<SmallDisk> disk;
    if (scenario.fault == Fault::kSmallDisk) {
        // The tmpfs covers only out; the inputs and everything else in the root stay on the
        // ordinary file system.
        disk = std::make_unique<SmallDisk>(root + "out", "256k");
        if (!disk->mounted) GTEST_SKIP() << disk->why_not;
    } else {
        std::filesystem::create_directories(root + "out");
        // Only kFileSizeLimit sets a limit. kMissingInput runs with out as a plain directory and
        // no limit.
        if (scenario.fault == Fault::kFileSizeLimit) options.file_size_limit = scenario.limit;
    }
    scenario.prepare(root);

    const RunResult run = run_program(kTool, scenario.args, options);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(lines_of(run.out), scenario.out);
    // Temporary files are looked for under the whole scratch tree and before the filler is
    // removed, so they are seen exactly as the run left them.
    EXPECT_EQ(temporary_files(scratch.path), std::vector<std::string>{});
    // The filler is removed so that the directory listings in check see only the tool's outputs.
    // Removing a name that does not exist is not an error here.
    std::filesystem::remove(root + "out/filler");
    scenario.check(root);
}

// The name field becomes the gtest name, so every name in a table must be unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, FullDisk, testing::ValuesIn(disk_cases()),
                         [](const auto &info) { return info.param.name; });

// How a run is ended while it streams a large input: by a signal sent to it,
// or by the reader of its standard output going away.
struct SignalCase {
    std::string name;
    int signal_number;
    bool close_output;  // the signal comes from writing to a closed pipe
    // This is false only for SIGKILL, which the process cannot catch. For every other case, no
    // temporary file may remain.
    bool temporaries_removed;
};

void PrintTo(const SignalCase &scenario, std::ostream *os) {
    *os << scenario.name;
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
    // The earlier pair for b.cfg is under kOldKey, and its line starts the key log. b.cfg is then
    // replaced by a FIFO, so the new run's open or read of it waits until the test writes.
    encrypt_beforehand(root, kOldKey, {"b.cfg"}, "out");
    std::filesystem::remove(root + "b.cfg");
    ASSERT_EQ(mkfifo((root + "b.cfg").c_str(), 0600), 0);

    const RunningProgram run =
        start_program(kTool, {"-k", kNewKey, "-f", "a.cfg", "b.cfg", "-p", "out"}, root);
    // Each line arrives as it is printed, not when the run ends.
    EXPECT_TRUE(read_until_line(run.out_fd, "Write file to out/a.cfg!", 30));
    // Until the writing end is open, the tool cannot get past b.cfg. It has already finished a.cfg
    // at this point.
    const int fifo = open_fifo_writer(root + "b.cfg");
    EXPECT_GE(fifo, 0);
    if (fifo >= 0) {
        // All 100000 bytes are written in one go, but the writing end stays open. The tool
        // therefore sees no end of input and stays mid-file with its temporaries open.
        EXPECT_EQ(write(fifo, beta.data(), beta.size()), ssize_t(beta.size()));
    }
    // Two temporaries in out stand for b.cfg's wrapped key and its partial copy. This waits until
    // both exist, so the end comes at the point the test means to cover.
    EXPECT_TRUE(wait_until([&root] { return temporary_files(root + "out").size() >= 2; }));
    // Closing the FIFO gives the tool end of input, so it can finish b.cfg. The expected new pair
    // for b.cfg shows this. Its next line of output then meets the closed pipe and raises SIGPIPE.
    if (scenario.close_output) {
        close(run.out_fd);
        if (fifo >= 0) close(fifo);
    } else {
        kill(run.pid, scenario.signal_number);
    }
    const int status = wait_program(run.pid, 30);
    // In the signal cases both ends are closed only after the process is gone. This way the tool
    // never sees end of input on b.cfg before the signal arrives.
    if (!scenario.close_output) {
        close(run.out_fd);
        if (fifo >= 0) close(fifo);
    }
    // The run must end by the signal itself, not by an exit, even in the cases that remove
    // temporaries first.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), scenario.signal_number);

    if (scenario.temporaries_removed) {
        EXPECT_EQ(temporary_files(scratch.path), std::vector<std::string>{});
    }
    // a.cfg was finished before the end came, so its pair stands under the new key in every case.
    expect_pair(root + "out/a_Security.enc", root + "out/a.cfg", kNewKey, alpha);
    if (scenario.close_output) {
        // Only here did b.cfg reach end of input. Its new pair replaced the earlier one, and it
        // holds all 100000 fed bytes.
        expect_pair(root + "out/b_Security.enc", root + "out/b.cfg", kNewKey, beta);
    } else {
        // When a run is ended mid-file, b.cfg's earlier pair must still be whole and still match
        // under the old key.
        expect_pair(root + "out/b_Security.enc", root + "out/b.cfg", kOldKey, earlier_beta);
    }
    // The b.cfg line under the new key is present even when b.cfg's pair was never finished. The
    // log line for a file is therefore written before its pair is complete, and the earlier lines
    // are never lost.
    EXPECT_EQ(
        lines_of(read_text(root + "out/Aeskey.txt")),
        (std::vector<std::string>{"b.cfg:" + kOldKey, "a.cfg:" + kNewKey, "b.cfg:" + kNewKey}));
}

INSTANTIATE_TEST_SUITE_P(Table, InterruptedRun,
                         testing::Values(SignalCase{.name = "Interrupt",
                                                    .signal_number = SIGINT,
                                                    .close_output = false,
                                                    .temporaries_removed = true},
                                         SignalCase{.name = "Terminate",
                                                    .signal_number = SIGTERM,
                                                    .close_output = false,
                                                    .temporaries_removed = true},
                                         SignalCase{.name = "HangUp",
                                                    .signal_number = SIGHUP,
                                                    .close_output = false,
                                                    .temporaries_removed = true},
                                         // Sent while the temporaries are open: a reader
                                         // gone mid-file.
                                         SignalCase{.name = "BrokenPipe",
                                                    .signal_number = SIGPIPE,
                                                    .close_output = false,
                                                    .temporaries_removed = true},
                                         SignalCase{.name = "ReaderOfTheOutputGone",
                                                    .signal_number = SIGPIPE,
                                                    .close_output = true,
                                                    .temporaries_removed = true},
                                         // Nothing can be removed; only the temporary names are
                                         // left, every real name is as it was.
                                         SignalCase{.name = "Kill",
                                                    .signal_number = SIGKILL,
                                                    .close_output = false,
                                                    .temporaries_removed = false}),
                         [](const auto &info) { return info.param.name; });

struct KeyLogCase {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> out;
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
    // This file is only named like a key log and holds "x\n". It is refused by its name alone.
    write_bytes(root + "old/Aeskey.txt", to_bytes("x\n"));
    encrypt_beforehand(root, kOldKey, {"a.cfg", "b.cfg"}, "Encrypted");
    // A hard link gives the real key log a second name on the same inode, so only a check by
    // identity can refuse keys.txt.
    ASSERT_EQ(link((root + "Encrypted/Aeskey.txt").c_str(), (root + "keys.txt").c_str()), 0);

    const RunResult run = run_program(kTool, scenario.args, {scratch.path});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(lines_of(run.out), scenario.out);
    EXPECT_EQ(lines_of(read_text(root + "Encrypted/Aeskey.txt")),
              (std::vector<std::string>{"a.cfg:" + kOldKey, "b.cfg:" + kOldKey}));
    // The decoy must be unchanged, since a refused input is never read into a copy.
    EXPECT_EQ(read_text(root + "old/Aeskey.txt"), "x\n");
    EXPECT_EQ(directory_entries(root + "Encrypted"),
              (std::vector<std::string>{"Aeskey.txt", "a.cfg", "a_Security.enc", "b.cfg",
                                        "b_Security.enc"}));
    EXPECT_EQ(temporary_files(scratch.path), std::vector<std::string>{});
}

// A key log is refused as an input by its name (its copy would stand where
// the key log does) and by its identity under any other name.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyLogAsOutput,
    testing::Values(
        KeyLogCase{.name = "InputNamedLikeTheKeyLog",
                   .args = {"-m", "-f", "old/Aeskey.txt"},
                   .out = {"Generate AES Key...",
                           "Refused file 'old/Aeskey.txt': a key log is never encrypted!"}},
        KeyLogCase{.name = "TheKeyLogItself",
                   .args = {"-k", kNewKey, "-f", "Encrypted/Aeskey.txt"},
                   .out = with_header(kNewKey, {"Refused file 'Encrypted/Aeskey.txt': a key log "
                                                "is never encrypted!"})},
        KeyLogCase{.name = "TheKeyLogUnderAnotherName",
                   .args = {"-k", kNewKey, "-f", "keys.txt"},
                   .out = with_header(kNewKey,
                                      {"Refused file 'keys.txt': a key log is never encrypted!"})}),
    [](const auto &info) { return info.param.name; });

struct DeviceCase {
    std::string name;
    mode_t type;       // S_IFCHR, S_IFBLK or S_IFIFO
    std::string node;  // the output the node stands in for
    std::vector<std::string> out;
};

void PrintTo(const DeviceCase &scenario, std::ostream *os) {
    *os << scenario.name;
}

class DeviceAsOutput : public testing::TestWithParam<DeviceCase> {};

// A device or a named pipe standing where an output goes is refused, never
// replaced by a regular file. The node is made in the scratch directory, so
// that a slip cannot replace one of the machine's own.
TEST_P(DeviceAsOutput, IsRefusedAndStaysADevice) {
    const DeviceCase &scenario = GetParam();
    // A FIFO can be made without root, but mknod of a character or block device needs root.
    if (scenario.type != S_IFIFO && geteuid() != 0)
        GTEST_SKIP() << "making a device node needs root";
    ScratchDirectory scratch;
    const std::string root = scratch.path + "/";
    write_bytes(root + "a.cfg", to_bytes("a=1\n"));
    const std::string node = root + "out/" + scenario.node;
    std::filesystem::create_directories(root + "out");
    // Block device 7/0 is the first loop device; nothing opens it here.
    const dev_t device = scenario.type == S_IFBLK ? makedev(7, 0) : makedev(1, 3);
    // For a FIFO the device number is ignored, so 0 is passed.
    ASSERT_EQ(mknod(node.c_str(), scenario.type | 0666, scenario.type == S_IFIFO ? 0 : device), 0)
        << strerror(errno);

    const RunResult run =
        run_program(kTool, {"-k", kNewKey, "-f", "a.cfg", "-p", "out"}, {scratch.path});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(lines_of(run.out), with_header(kNewKey, scenario.out));
    struct stat status;
    ASSERT_EQ(lstat(node.c_str(), &status), 0);
    // lstat does not follow links, and only the file-type bits are compared. A regular file or a
    // link left at the node's name would both fail.
    EXPECT_EQ(status.st_mode & S_IFMT, scenario.type);
    EXPECT_EQ(temporary_files(scratch.path), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeviceAsOutput,
    testing::Values(DeviceCase{.name = "AtTheEncryptedCopy",
                               .type = S_IFCHR,
                               .node = "a.cfg",
                               .out = {"Write file to out/Aeskey.txt!", "Read file a.cfg!",
                                       "Failed to create file out/a.cfg!"}},
                    DeviceCase{.name = "AtTheWrappedKey",
                               .type = S_IFCHR,
                               .node = "a_Security.enc",
                               .out = {"Write file to out/Aeskey.txt!",
                                       "Failed to create file out/a_Security.enc!",
                                       "Failed to Encrypt a.cfg!"}},
                    // Writes to it would vanish: the key recorded nowhere.
                    DeviceCase{.name = "AtTheKeyLog",
                               .type = S_IFCHR,
                               .node = "Aeskey.txt",
                               .out = {"Failed to create file out/Aeskey.txt!",
                                       "Write file to out/a_Security.enc!", "Read file a.cfg!",
                                       "Write file to out/a.cfg!"}},
                    DeviceCase{.name = "BlockDeviceAtTheEncryptedCopy",
                               .type = S_IFBLK,
                               .node = "a.cfg",
                               .out = {"Write file to out/Aeskey.txt!", "Read file a.cfg!",
                                       "Failed to create file out/a.cfg!"}},
                    DeviceCase{.name = "NamedPipeAtTheEncryptedCopy",
                               .type = S_IFIFO,
                               .node = "a.cfg",
                               .out = {"Write file to out/Aeskey.txt!", "Read file a.cfg!",
                                       "Failed to create file out/a.cfg!"}},
                    DeviceCase{.name = "NamedPipeAtTheWrappedKey",
                               .type = S_IFIFO,
                               .node = "a_Security.enc",
                               .out = {"Write file to out/Aeskey.txt!",
                                       "Failed to create file out/a_Security.enc!",
                                       "Failed to Encrypt a.cfg!"}}),
    [](const auto &info) { return info.param.name; });

struct ModeCase {
    std::string name;
    mode_t input;
    mode_t umask;
    mode_t expected;            // of the new outputs
    mode_t expected_directory;  // of the output directory and its new parent
};

void PrintTo(const ModeCase &scenario, std::ostream *os) {
    *os << scenario.name;
}

class OutputModes : public testing::TestWithParam<ModeCase> {};

// New outputs are as readable as their input less the umask, as with cp; new
// output directories are 0777 less the umask, as with mkdir -p.
TEST_P(OutputModes, FollowTheInputLessTheUmask) {
    const ModeCase &scenario = GetParam();
    ScratchDirectory scratch;
    const std::string root = scratch.path + "/";
    write_bytes(root + "a.cfg", to_bytes("secret=1\n"));
    ASSERT_EQ(chmod((root + "a.cfg").c_str(), scenario.input), 0);
    // The umask applies to the tool's process only, not to the test.
    RunOptions options{.directory = root, .umask = scenario.umask};
    const RunResult run =
        run_program(kTool, {"-k", kNewKey, "-f", "a.cfg", "-p", "out/sub"}, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(permissions(root + "out"), scenario.expected_directory);
    EXPECT_EQ(permissions(root + "out/sub"), scenario.expected_directory);
    EXPECT_EQ(permissions(root + "out/sub/a.cfg"), scenario.expected);
    EXPECT_EQ(permissions(root + "out/sub/a_Security.enc"), scenario.expected);
    // The key log is 0600 whatever the input and umask. For example, a 0664 input under umask 002
    // still gives a 0600 log. Meanwhile 0644 less 077 gives 0600 outputs and 0777 less 077 gives
    // 0700 directories.
    EXPECT_EQ(permissions(root + "out/sub/Aeskey.txt"), 0600u);
}

INSTANTIATE_TEST_SUITE_P(Table, OutputModes,
                         testing::Values(ModeCase{.name = "OwnerOnlyUnderUmask022",
                                                  .input = 0600,
                                                  .umask = 022,
                                                  .expected = 0600,
                                                  .expected_directory = 0755},
                                         ModeCase{.name = "GroupReadableUnderUmask022",
                                                  .input = 0640,
                                                  .umask = 022,
                                                  .expected = 0640,
                                                  .expected_directory = 0755},
                                         ModeCase{.name = "WorldReadableUnderUmask077",
                                                  .input = 0644,
                                                  .umask = 077,
                                                  .expected = 0600,
                                                  .expected_directory = 0700},
                                         ModeCase{.name = "GroupWritableUnderUmask002",
                                                  .input = 0664,
                                                  .umask = 002,
                                                  .expected = 0664,
                                                  .expected_directory = 0775},
                                         ModeCase{.name = "ReadOnlyUnderUmask022",
                                                  .input = 0400,
                                                  .umask = 022,
                                                  .expected = 0400,
                                                  .expected_directory = 0755}),
                         [](const auto &info) { return info.param.name; });

struct EmptyDirectoryCase {
    std::string name;
    std::vector<std::string> args;
};

void PrintTo(const EmptyDirectoryCase &scenario, std::ostream *os) {
    *os << scenario.name;
}

class EmptyOutputDirectory : public testing::TestWithParam<EmptyDirectoryCase> {};

TEST_P(EmptyOutputDirectory, IsAnErrorBeforeAnythingIsWritten) {
    ScratchDirectory scratch;
    write_bytes(scratch.path + "/a.cfg", to_bytes("a=1\n"));
    // This records whether a key log already sat at the file-system root. Then only one created by
    // this run can fail the check below.
    const bool log_in_root_before = exists("/Aeskey.txt");
    const RunResult run = run_program(kTool, GetParam().args, {scratch.path});
    // Status 2, empty standard output and the single error line show the run stopped before it
    // printed any progress.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Empty output directory after -p, nothing written!\n");
    // The scratch directory still holds only the input, with no output directory and no key log.
    EXPECT_EQ(directory_entries(scratch.path), std::vector<std::string>{"a.cfg"});
    if (!log_in_root_before) {
        EXPECT_FALSE(exists("/Aeskey.txt"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, EmptyOutputDirectory,
    testing::Values(
        EmptyDirectoryCase{.name = "RandomKey", .args = {"-f", "a.cfg", "-p", ""}},
        EmptyDirectoryCase{.name = "KeyPerFile", .args = {"-p", "", "-m", "-f", "a.cfg"}},
        EmptyDirectoryCase{.name = "GivenKey", .args = {"-k", kNewKey, "-p", "", "-f", "a.cfg"}},
        EmptyDirectoryCase{.name = "NoMinusF", .args = {"-p", "", "a.cfg"}}),
    [](const auto &info) { return info.param.name; });

// With -m the run stops at the first file whose key cannot be drawn, and says
// which files were not written.
TEST(SecureRandomRunsOut, PartWayThroughAPerFileKeyRun) {
    ScratchDirectory scratch;
    const std::string root = scratch.path + "/";
    for (const char *name : {"a.cfg", "b.cfg", "c.cfg"}) write_bytes(root + name, to_bytes("x"));
    // This build of the tool is run in place of kTool so that drawing a key fails. The expected
    // lines show the first draw succeeds and the second fails.
    const RunResult run = run_program(kToolRandomRunsOut,
                                      {"-m", "-f", "a.cfg", "b.cfg", "c.cfg", "-p", "out"}, {root});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(lines_of(run.out),
              (std::vector<std::string>{"Generate AES Key...", "Write file to out/Aeskey.txt!",
                                        "Write file to out/a_Security.enc!", "Read file a.cfg!",
                                        "Write file to out/a.cfg!"}));
    // The message names b.cfg, the first file without a key, and states that the later files were
    // skipped as well.
    EXPECT_EQ(run.err,
              "Failed to generate AES key: no secure random data (Function not implemented), "
              "nothing written for b.cfg and the files after it!\n");
    EXPECT_EQ(directory_entries(root + "out"),
              (std::vector<std::string>{"Aeskey.txt", "a.cfg", "a_Security.enc"}));
    // substr(6) drops "a.cfg:", which is six characters, and leaves the key that a.cfg's wrapped
    // key file must hold.
    const std::string key = lines_of(read_text(root + "out/Aeskey.txt")).at(0).substr(6);
    expect_pair(root + "out/a_Security.enc", root + "out/a.cfg", key, to_bytes("x"));
}

}  // namespace
