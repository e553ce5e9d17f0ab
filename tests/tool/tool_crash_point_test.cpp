// The encrypting tool stopped or failed at chosen calls, through a library
// preloaded into it that counts the calls that change files: killed at every
// one of them in turn, sent SIGTERM inside a pair's commit and inside a key
// log append, a close that reports EIO, a read that fails after a short one,
// and two runs at once into one folder. After each, what is left obeys the
// tool's rule: every input's content is recoverable (the input itself, or its
// encrypted copy under a key the key log or the wrapped key beside it holds),
// every encrypted copy decrypts under the wrapped key file beside it, and the
// key log holds whole lines only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "block_decryption.h"
#include "output_folder.h"
#include "program_runner.h"

namespace {

const std::string kTool = CFGCRYPT_TOOL;
const std::string kInterposer = CFGCRYPT_CALL_INTERPOSER;
const std::string kOldKey = "OldKey0123456789";
const std::string kNewKey = "NewKey0123456789";
const std::string kKeyLogName = "Aeskey.txt";

namespace fs = std::filesystem;

// What a command line asks for: each input argument with the path of its
// encrypted copy (both relative to the working directory), and the folder.
struct Plan {
    std::string destpath;
    std::vector<std::pair<std::string, std::string>> inputs;  // argument, encrypted copy
};

Plan plan_of(const std::vector<std::string> &args) {
    Plan plan{"Encrypted/", {}};
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-p") {
            plan.destpath = args[i + 1];
            if (plan.destpath.back() != '/') plan.destpath += '/';
            break;
        }
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-f") {
            for (size_t j = i + 1; j < args.size() && args[j][0] != '-'; ++j)
                plan.inputs.push_back(
                    {args[j], plan.destpath + fs::path(args[j]).filename().string()});
            break;
        }
    return plan;
}

using Contents = std::map<std::string, Bytes>;  // by path relative to the working directory

Contents contents_of(const std::string &root, const Plan &plan) {
    Contents contents;
    for (const auto &[argument, copy] : plan.inputs)
        contents[argument] = read_bytes(root + argument);
    return contents;
}

bool same_place(const std::string &root, const std::string &a, const std::string &b) {
    return fs::weakly_canonical(root + a) == fs::weakly_canonical(root + b);
}

// Checks the key log's lines, then the rule, for the inputs of plan whose
// content before the run was before[argument]. A copy at an output path may
// also be an earlier run's copy of one of earlier's contents.
void expect_rule(const std::string &root, const Plan &plan, const Contents &before,
                 const Contents &earlier) {
    std::map<std::string, std::vector<std::string>> logged;  // keys by argument
    const std::string log = read_text(root + plan.destpath + kKeyLogName);
    EXPECT_TRUE(log.empty() || log.back() == '\n') << "key log ends inside a line: " << log;
    for (const std::string &line : lines_of(log)) {
        const size_t colon = line.rfind(':');
        const bool whole = colon != std::string::npos && looks_like_key_text(line.substr(colon + 1));
        EXPECT_TRUE(whole) << "key log line not \"input:key\": " << line;
        if (whole) logged[line.substr(0, colon)].push_back(line.substr(colon + 1));
    }
    for (const auto &[argument, copy] : plan.inputs) {
        const Bytes now = read_bytes(root + argument);
        const std::string wrapped =
            fs::path(copy).replace_filename(wrapped_key_file_name(fs::path(copy).filename().string()));
        const bool has_wrapped_key = wrapped != copy;
        std::string beside;  // the key the wrapped key file beside the copy holds
        if (has_wrapped_key && file_size(root + wrapped) == 16) {
            beside = unwrap(root + wrapped);
            EXPECT_TRUE(looks_like_key_text(beside)) << wrapped << " holds no key";
        }
        const auto decrypts_to = [&](const std::string &key, const Bytes &data,
                                     const Bytes &content) {
            return looks_like_key_text(key) && !data.empty() && data.size() % 16 == 0 &&
                   decrypt_blocks(key, data) == padded(content);
        };
        const bool in_place = same_place(root, argument, copy);
        // The input's content is recoverable.
        if (now != before.at(argument)) {
            EXPECT_TRUE(in_place) << argument << " changed, though its copy goes elsewhere";
            std::vector<std::string> keys = logged[argument];
            keys.push_back(beside);
            bool recovered = false;
            for (const auto &key : keys) recovered |= decrypts_to(key, now, before.at(argument));
            EXPECT_TRUE(recovered) << argument << " lost: no logged key or wrapped key beside it "
                                   << "recovers its content";
        }
        // An encrypted copy standing at its output path decrypts under the
        // wrapped key beside it (a copy without ".cfg" in its name has none:
        // the check above covers it).
        const Bytes copy_now = read_bytes(root + copy);
        const bool is_copy = exists(root + copy) && !(in_place && now == before.at(argument));
        if (is_copy && has_wrapped_key) {
            bool matches = decrypts_to(beside, copy_now, before.at(argument));
            if (earlier.count(argument))
                matches |= decrypts_to(beside, copy_now, earlier.at(argument));
            EXPECT_TRUE(matches) << copy << " does not decrypt under the wrapped key beside it";
        }
    }
}

// After a run that ended normally: every input's copy is in place under the
// key beside it (or, without one, the input's last logged key). An input in
// its own folder that was a copy already before the run (original holds what
// it was a copy of) is left as it was.
void expect_complete(const std::string &root, const Plan &plan, const Contents &before,
                     const Contents &original) {
    const std::vector<std::string> log = lines_of(read_text(root + plan.destpath + kKeyLogName));
    for (const auto &[argument, copy] : plan.inputs) {
        const std::string wrapped =
            fs::path(copy).replace_filename(wrapped_key_file_name(fs::path(copy).filename().string()));
        std::string key;
        if (wrapped != copy) {
            ASSERT_EQ(file_size(root + wrapped), 16) << wrapped;
            key = unwrap(root + wrapped);
        } else {
            for (const auto &line : log)
                if (line.rfind(argument + ":", 0) == 0) key = line.substr(argument.size() + 1);
        }
        const Bytes data = read_bytes(root + copy);
        ASSERT_TRUE(looks_like_key_text(key) && data.size() % 16 == 0) << copy;
        const bool copy_already = same_place(root, argument, copy) && data == before.at(argument) &&
                                  decrypt_blocks(key, data) == padded(original.at(argument));
        EXPECT_TRUE(copy_already || decrypt_blocks(key, data) == padded(before.at(argument)))
            << copy << " does not decrypt to its input under its key";
    }
}

// The interposer's settings for one run.
struct Interpose {
    std::string calls = "";
    std::string path = "";
    long at = 0;
    std::string action = "";
    int error = 0;
    long pause_us = 0;
    std::string trace = "";
};

RunOptions options_for(const std::string &directory, const Interpose &interpose) {
    RunOptions options{.directory = directory, .timeout_seconds = 60};
    options.preload = kInterposer;
    const std::vector<std::pair<std::string, std::string>> settings = {
        {"CALLS", interpose.calls},
        {"PATH", interpose.path},
        {"AT", interpose.at ? std::to_string(interpose.at) : ""},
        {"ACTION", interpose.action},
        {"ERRNO", interpose.error ? std::to_string(interpose.error) : ""},
        {"PAUSE_US", interpose.pause_us ? std::to_string(interpose.pause_us) : ""},
        {"TRACE", interpose.trace}};
    for (const auto &[name, value] : settings)
        if (!value.empty()) options.environment.push_back("CALL_INTERPOSER_" + name + "=" + value);
    return options;
}

// A folder as a scenario starts it: files with their contents, then an
// earlier run (when earlier_args is set) over the files as earlier had them.
struct CrashCase {
    std::string name;
    Contents files;
    Contents earlier = {};
    std::vector<std::string> earlier_args = {};
    std::vector<std::string> args;
};

void PrintTo(const CrashCase &scenario, std::ostream *os) {
    *os << scenario.name;
}

void lay_out(const std::string &root, const CrashCase &scenario) {
    if (!scenario.earlier_args.empty()) {
        for (const auto &[path, content] : scenario.earlier) write_bytes(root + path, content);
        ASSERT_EQ(run_program(kTool, scenario.earlier_args, {root}).status, 1);
    }
    for (const auto &[path, content] : scenario.files) write_bytes(root + path, content);
}

const Bytes kAlpha = to_bytes("alpha=1\n");
const Bytes kBeta = to_bytes("beta=two blocks of plain text\n");
const Bytes kOldAlpha = to_bytes("alpha=0\n");
const Bytes kOldBeta = to_bytes("beta=0\n");

std::vector<CrashCase> crash_cases() {
    const Contents pair = {{"a.cfg", kAlpha}, {"b.cfg", kBeta}};
    const Contents old_pair = {{"a.cfg", kOldAlpha}, {"b.cfg", kOldBeta}};
    const std::vector<std::string> earlier_run = {"-k",    kOldKey, "-f", "a.cfg",
                                                  "b.cfg", "-p",    "out"};
    return {
        {.name = "TwoNewInputs", .files = pair, .args = {"-f", "a.cfg", "b.cfg", "-p", "out"}},
        {.name = "OverAnEarlierPair",
         .files = pair,
         .earlier = old_pair,
         .earlier_args = earlier_run,
         .args = {"-k", kNewKey, "-f", "a.cfg", "b.cfg", "-p", "out"}},
        {.name = "KeyPerFileOverAnEarlierPair",
         .files = pair,
         .earlier = old_pair,
         .earlier_args = earlier_run,
         .args = {"-m", "-f", "a.cfg", "b.cfg", "-p", "out"}},
        {.name = "InputReplacedInItsOwnFolder",
         .files = {{"d/notes", kBeta}},
         .args = {"-k", kNewKey, "-f", "d/notes", "-p", "d"}},
        {.name = "CfgInputIntoItsOwnFolder",
         .files = {{"d/a.cfg", kAlpha}},
         .args = {"-f", "d/a.cfg", "-p", "d"}},
        {.name = "TwoInputsInTheirOwnFolderKeyPerFile",
         .files = {{"d/a.cfg", kAlpha}, {"d/notes", kBeta}},
         .args = {"-m", "-f", "d/a.cfg", "d/notes", "-p", "d"}},
        // The same command run again over its own copies: each is refused.
        {.name = "InPlaceRunAgain",
         .files = {},
         .earlier = {{"d/a.cfg", kAlpha}, {"d/notes", kBeta}},
         .earlier_args = {"-m", "-f", "d/a.cfg", "d/notes", "-p", "d"},
         .args = {"-m", "-f", "d/a.cfg", "d/notes", "-p", "d"}},
    };
}

// The lines of the interposer's trace: "number call path...", then "total N".
std::vector<std::string> trace_of_dry_run(const std::string &root, const CrashCase &scenario,
                                          const std::string &trace) {
    const RunResult run = run_program(kTool, scenario.args, options_for(root, {.trace = trace}));
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    return lines_of(read_text(trace));
}

class CrashPoints : public testing::TestWithParam<CrashCase> {};

// Killed before each file-changing call in turn, then run again to its end.
TEST_P(CrashPoints, KillAtEveryCallKeepsTheRuleAndARunAfterItLeavesNoTemporary) {
    const CrashCase &scenario = GetParam();
    ScratchDirectory scratch;
    const std::string layout = scratch.path + "/layout/", work = scratch.path + "/work/";
    fs::create_directories(layout);
    lay_out(layout, scenario);
    fs::copy(layout, work, fs::copy_options::recursive);
    const std::vector<std::string> trace =
        trace_of_dry_run(work, scenario, scratch.path + "/trace");
    ASSERT_FALSE(trace.empty());
    ASSERT_EQ(trace.back().rfind("total ", 0), 0u);
    const long calls = std::stol(trace.back().substr(6));
    ASSERT_GT(calls, 0);
    const Plan plan = plan_of(scenario.args);

    for (long at = 1; at <= calls && !HasFailure(); ++at) {
        SCOPED_TRACE("killed at call " + trace[at - 1]);
        fs::remove_all(work);
        fs::copy(layout, work, fs::copy_options::recursive);
        const Contents before = contents_of(work, plan);
        const RunResult killed =
            run_program(kTool, scenario.args, options_for(work, {.at = at, .action = "kill"}));
        ASSERT_EQ(killed.signal, SIGKILL) << killed.out << killed.err;
        expect_rule(work, plan, before, scenario.earlier);

        const Contents before_again = contents_of(work, plan);
        const RunResult again = run_program(kTool, scenario.args, {work});
        EXPECT_EQ(again.status, 1) << again.out << again.err;
        expect_rule(work, plan, before_again, {});
        Contents original = before;
        for (const auto &[argument, content] : scenario.earlier) original[argument] = content;
        expect_complete(work, plan, before_again, original);
        EXPECT_EQ(temporary_files(work), std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CrashPoints, testing::ValuesIn(crash_cases()),
                         [](const auto &info) { return info.param.name; });

struct TermCase {
    std::string name;
    std::string calls;
    std::string path;
    bool first_pair_new;  // the signal comes once a.cfg's pair is begun, so it is finished
};

void PrintTo(const TermCase &scenario, std::ostream *os) {
    *os << scenario.name;
}

class TerminatedInsideAStep : public testing::TestWithParam<TermCase> {};

// SIGTERM raised right after the first rename of a pair, and right after the
// write of a key log line, ends the run by that signal once the step is
// finished whole, with no temporary left; the second input's pair is untouched.
TEST_P(TerminatedInsideAStep, FinishesTheStepAndLeavesNoTemporary) {
    const CrashCase scenario = crash_cases()[1];  // over an earlier pair
    ScratchDirectory scratch;
    const std::string root = scratch.path + "/";
    lay_out(root, scenario);
    const Plan plan = plan_of(scenario.args);
    const Contents before = contents_of(root, plan);
    const RunResult run = run_program(
        kTool, scenario.args,
        options_for(
            root, {.calls = GetParam().calls, .path = GetParam().path, .at = 1, .action = "term"}));
    EXPECT_EQ(run.signal, SIGTERM) << run.out << run.err;
    EXPECT_EQ(temporary_files(scratch.path), std::vector<std::string>{});
    expect_rule(root, plan, before, scenario.earlier);
    expect_complete(root, plan_of({"-f", "a.cfg", "-p", "out"}),
                    GetParam().first_pair_new ? before : scenario.earlier, {});
    expect_complete(root, plan_of({"-f", "b.cfg", "-p", "out"}), scenario.earlier, {});
}

INSTANTIATE_TEST_SUITE_P(
    Table, TerminatedInsideAStep,
    testing::Values(TermCase{"AfterTheFirstRenameOfAPair", "rename,renameat,renameat2", "", true},
                    TermCase{"InTheMiddleOfAKeyLogAppend", "write", kKeyLogName, false}),
    [](const auto &info) { return info.param.name; });

// A close that reports EIO (as NFS does for a write it could not make) on
// either temporary file of a pair keeps the earlier pair and leaves nothing.
TEST(FailingClose, OfATemporaryFilePutsNoPairInPlace) {
    for (const long at : {1, 2}) {
        SCOPED_TRACE("close number " + std::to_string(at) + " of a temporary file fails");
        const CrashCase scenario = crash_cases()[1];
        ScratchDirectory scratch;
        const std::string root = scratch.path + "/";
        lay_out(root, scenario);
        const Bytes old_wrapped = read_bytes(root + "out/a_Security.enc");
        const Bytes old_copy = read_bytes(root + "out/a.cfg");
        const RunResult run = run_program(kTool, {"-k", kNewKey, "-f", "a.cfg", "-p", "out"},
                                          options_for(root, {.calls = "close",
                                                             .path = kTemporaryPrefix,
                                                             .at = at,
                                                             .action = "fail",
                                                             .error = EIO}));
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.out.find("Failed to write file out/a"), std::string::npos) << run.out;
        EXPECT_EQ(read_bytes(root + "out/a_Security.enc"), old_wrapped);
        EXPECT_EQ(read_bytes(root + "out/a.cfg"), old_copy);
        EXPECT_EQ(temporary_files(scratch.path), std::vector<std::string>{});
    }
}

// An input that arrives in pieces (a pipe): its first byte is read on its
// own, the next read brings the rest of a piece, the third fails. The input counts as unreadable: no copy, no temporary.
TEST(FailingRead, AfterAShortReadWritesNoCopy) {
    ScratchDirectory scratch;
    const std::string root = scratch.path + "/";
    ASSERT_EQ(mkfifo((root + "in.cfg").c_str(), 0600), 0);
    const RunningProgram run = start_program(
        kTool, {"-k", kNewKey, "-f", "in.cfg", "-p", "out"},
        options_for(root,
                    {.calls = "read", .path = "in.cfg", .at = 3, .action = "fail", .error = EIO}));
    const int fifo = open_fifo_writer(root + "in.cfg");
    ASSERT_GE(fifo, 0);
    const Bytes piece(100, 'p');
    EXPECT_EQ(write(fifo, piece.data(), piece.size()), ssize_t(piece.size()));
    // The piece is read on its own before more data follows.
    EXPECT_TRUE(wait_until([fifo] { return unread_bytes(fifo) == 0; }));
    signal(SIGPIPE, SIG_IGN);
    const ssize_t ignored = write(fifo, piece.data(), piece.size());
    (void)ignored;
    close(fifo);
    const std::string out = read_rest(run.out_fd);
    const int status = wait_program(run.pid, 60);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(out.find("Failed to read file in.cfg!\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Failed to Encrypt in.cfg!\n"), std::string::npos) << out;
    EXPECT_FALSE(exists(root + "out/in.cfg"));
    EXPECT_EQ(temporary_files(scratch.path), std::vector<std::string>{});
}

// Two runs into one folder at once, each pausing a random moment before every
// rename, so that without a lock their commits interleave: every pair left
// must still match.
TEST(ConcurrentRuns, IntoOneFolderLeaveNoMismatchedPair) {
    constexpr int kFiles = 200, kRounds = 3;
    ScratchDirectory scratch;
    const std::string root = scratch.path + "/";
    std::vector<std::string> args = {"-f"};
    std::mt19937 generator(7);
    Contents contents;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "in/f" + std::to_string(i) + ".cfg";
        contents[name] = to_bytes("value=" + std::to_string(generator()) + "\n");
        write_bytes(root + name, contents[name]);
        args.push_back(name);
    }
    args.insert(args.end(), {"-p", "out"});
    const Plan plan = plan_of(args);
    const Interpose pauses = {.calls = "rename,renameat,renameat2,unlink,unlinkat",
                              .pause_us = 1000};
    for (int round = 0; round < kRounds && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        RunningProgram runs[2];
        for (auto &run : runs) run = start_program(kTool, args, options_for(root, pauses));
        for (auto &run : runs) {
            char buffer[4096];
            while (read(run.out_fd, buffer, sizeof buffer) > 0) {
            }
            close(run.out_fd);
            const int status = wait_program(run.pid, 300);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        }
        expect_rule(root, plan, contents, {});
        expect_complete(root, plan, contents, {});
        EXPECT_EQ(temporary_files(scratch.path), std::vector<std::string>{});
    }
}

}  // namespace
