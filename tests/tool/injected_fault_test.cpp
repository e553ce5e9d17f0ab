// Faults a kill cannot show, injected by the call interposer into both
// programs: writes that accept only part of their bytes, a key-log write cut
// in half and then SIGTERM, a read that fails once a temporary file exists,
// and SIGTERM while a third input streams. Each program must finish what it
// writes or leave no trace of it: whole outputs and key-log lines, and no
// temporary file.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "output_folder.h"
#include "program_runner.h"

namespace {

const std::string kTool = CFGCRYPT_TOOL;
const std::string kDecrypt = CFGCRYPT_DECRYPT;
const std::string kInterposer = CFGCRYPT_CALL_INTERPOSER;
const std::string kKey = "NewKey0123456789";

const Bytes kAlpha = to_bytes("alpha=1\n");
const Bytes kBeta = to_bytes("beta=two blocks of plain text\n");

// An input of several 64 KiB chunks, its last one short: each program reads
// and writes it in more than one call.
Bytes large_input() {
    Bytes content;
    for (int line = 0; content.size() < 200000; ++line) {
        const std::string text =
            "key" + std::to_string(line) + "=value " + std::to_string(line * 7) + "\n";
        content.insert(content.end(), text.begin(), text.end());
    }
    return content;
}

// Options for a run in directory with the interposer's settings, each
// "NAME=value" for CALL_INTERPOSER_NAME.
RunOptions interposed(const std::string &directory, const std::vector<std::string> &settings) {
    RunOptions options = {.directory = directory, .timeout_seconds = 120};
    options.preload = kInterposer;
    for (const std::string &setting : settings)
        options.environment.push_back("CALL_INTERPOSER_" + setting);
    return options;
}

// The input's encrypted copy in folder decrypts to content under the wrapped
// key beside it (or, without one, under its key-log line), and the key log
// holds that key in a whole line for the input.
void expect_pair(const std::string &root, const std::string &folder, const std::string &input,
                 const Bytes &content) {
    const std::string base = std::filesystem::path(input).filename();
    const std::string copy = root + folder + "/" + base;
    const std::string wrapped = root + folder + "/" + wrapped_key_file_name(base);
    std::string logged;
    for (const auto &[argument, key] :
         key_log_entries(read_text(root + folder + "/" + kKeyLogFile)))
        if (argument == input) logged = key;
    const std::string key = wrapped == copy ? logged : unwrapped_key(read_bytes(wrapped));
    EXPECT_TRUE(copy_decrypts_to(key, read_bytes(copy), content))
        << copy << " does not decrypt to its input under its key";
    EXPECT_EQ(logged, key) << "no key-log line for " << input << " with its key";
}

// The key log holds whole "input:key" lines only.
void expect_whole_key_log(const std::string &path) {
    const std::string log = read_text(path);
    EXPECT_TRUE(log.empty() || log.back() == '\n') << "the key log ends inside a line:\n" << log;
    EXPECT_EQ(key_log_entries(log).size(), lines_of(log).size()) << "a torn key-log line:\n" << log;
}

struct Placement {
    std::string name;
    std::vector<std::string> inputs;
    std::string folder;
};

void PrintTo(const Placement &placement, std::ostream *os) {
    *os << placement.name;
}

const std::vector<Placement> kPlacements = {
    {"IntoAnotherFolder", {"a.cfg", "large.cfg"}, "out"},
    {"InPlace", {"d/a.cfg", "d/large.cfg"}, "d"},
};

std::vector<std::string> command_for(const Placement &placement) {
    std::vector<std::string> args = {"-k", kKey, "-f"};
    args.insert(args.end(), placement.inputs.begin(), placement.inputs.end());
    args.insert(args.end(), {"-p", placement.folder});
    return args;
}

void lay_out(const std::string &root, const Placement &placement) {
    write_bytes(root + placement.inputs[0], kAlpha);
    write_bytes(root + placement.inputs[1], large_input());
}

class ShortWrites : public testing::TestWithParam<Placement> {};

// From the first write on, every write accepts only half of its bytes: the
// tool writes each output whole, and the companion recovers the input from
// it, into a file and onto its standard output.
TEST_P(ShortWrites, AreFinishedByBothPrograms) {
    const Placement &placement = GetParam();
    ScratchDirectory scratch;
    const std::string root = scratch.path + "/";
    lay_out(root, placement);
    const std::vector<std::string> short_writes = {"CALLS=write,pwrite,pwrite64", "AT=1",
                                                   "ACTION=short"};
    const RunResult run =
        run_program(kTool, command_for(placement), interposed(root, short_writes));
    ASSERT_EQ(run.status, 1) << run.out << run.err;
    expect_pair(root, placement.folder, placement.inputs[0], kAlpha);
    expect_pair(root, placement.folder, placement.inputs[1], large_input());
    expect_whole_key_log(root + placement.folder + "/" + kKeyLogFile);
    EXPECT_EQ(temporary_files(scratch.path), std::vector<std::string>{});

    const std::string copy = placement.folder + "/large.cfg";
    const std::string wrapped = placement.folder + "/large_Security.enc";
    const RunResult to_file = run_program(kDecrypt, {"-w", wrapped, "-o", "plain.txt", copy},
                                          interposed(root, short_writes));
    EXPECT_EQ(to_file.status, 0) << to_file.err;
    EXPECT_EQ(read_bytes(root + "plain.txt"), padded(large_input()));
    const RunResult to_output =
        run_program(kDecrypt, {"-w", wrapped, copy}, interposed(root, short_writes));
    EXPECT_EQ(to_output.status, 0) << to_output.err;
    EXPECT_TRUE(to_bytes(to_output.out) == padded(large_input()));
    EXPECT_EQ(temporary_files(scratch.path), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Table, ShortWrites, testing::ValuesIn(kPlacements),
                         [](const auto &info) { return info.param.name; });

class KeyLogWriteCutInHalf : public testing::TestWithParam<Placement> {};

// The first key-log write takes half of the line, then SIGTERM arrives: the
// run ends by that signal with the line whole or gone, an earlier log kept
// byte for byte, and no temporary file.
TEST_P(KeyLogWriteCutInHalf, ThenSigtermLeavesTheLineWholeOrCutBack) {
    const Placement &placement = GetParam();
    ScratchDirectory scratch;
    const std::string root = scratch.path + "/";
    lay_out(root, placement);
    const std::string log_path = root + placement.folder + "/" + kKeyLogFile;
    const std::string earlier = "old.cfg:OldKey0123456789\n";
    write_bytes(log_path, to_bytes(earlier));
    const RunResult run = run_program(
        kTool, command_for(placement),
        interposed(root, {"CALLS=write", "PATH=" + kKeyLogFile, "AT=1", "ACTION=short-term"}));
    EXPECT_EQ(run.signal, SIGTERM) << run.out << run.err;
    const std::string log = read_text(log_path);
    const std::string whole = earlier + placement.inputs[0] + ":" + kKey + "\n";
    EXPECT_TRUE(log == earlier || log == whole) << "the key log after the cut write:\n" << log;
    EXPECT_EQ(temporary_files(scratch.path), std::vector<std::string>{});
    EXPECT_EQ(read_bytes(root + placement.inputs[1]), large_input()) << "the second input changed";
}

INSTANTIATE_TEST_SUITE_P(Table, KeyLogWriteCutInHalf, testing::ValuesIn(kPlacements),
                         [](const auto &info) { return info.param.name; });

struct ReadFault {
    std::string name;
    Placement placement;
    long at;  // the failing read of the large input, counted once a temporary exists
};

void PrintTo(const ReadFault &fault, std::ostream *os) {
    *os << fault.name;
}

class ReadFailing : public testing::TestWithParam<ReadFault> {};

// A read of the large input fails once a temporary file of the run exists:
// the first such read (the wrapped key's temporary is open), or the second
// (the copy's is too). The input is reported unreadable, keeps its content,
// gets no copy, and no temporary stays.
TEST_P(ReadFailing, OnceATemporaryExistsLeavesNoTemporary) {
    const ReadFault &fault = GetParam();
    const Placement &placement = fault.placement;
    ScratchDirectory scratch;
    const std::string root = scratch.path + "/";
    lay_out(root, placement);
    const RunResult run =
        run_program(kTool, command_for(placement),
                    interposed(root, {"CALLS=read", "PATH=large.cfg", "AFTER=" + kTemporaryPrefix,
                                      "AT=" + std::to_string(fault.at), "ACTION=fail",
                                      "ERRNO=" + std::to_string(EIO)}));
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("Failed to read file " + placement.inputs[1] + "!"), std::string::npos)
        << run.out;
    EXPECT_EQ(temporary_files(scratch.path), std::vector<std::string>{});
    EXPECT_EQ(read_bytes(root + placement.inputs[1]), large_input());
    if (placement.folder == "out") {
        EXPECT_FALSE(exists(root + "out/large.cfg"));
    }
    expect_pair(root, placement.folder, placement.inputs[0], kAlpha);
}

INSTANTIATE_TEST_SUITE_P(Table, ReadFailing,
                         testing::Values(ReadFault{"FirstReadIntoAnotherFolder", kPlacements[0], 1},
                                         ReadFault{"SecondReadIntoAnotherFolder", kPlacements[0],
                                                   2},
                                         ReadFault{"FirstReadInPlace", kPlacements[1], 1},
                                         ReadFault{"SecondReadInPlace", kPlacements[1], 2}),
                         [](const auto &info) { return info.param.name; });

// The companion's read of the encrypted file fails once its output's
// temporary file exists: it fails, and neither the output nor a temporary is
// left.
TEST(ReadFailingInTheCompanion, OnceItsTemporaryExistsLeavesNoTemporary) {
    ScratchDirectory scratch;
    const std::string root = scratch.path + "/";
    lay_out(root, kPlacements[0]);
    ASSERT_EQ(run_program(kTool, command_for(kPlacements[0]), {.directory = root}).status, 1);
    const RunResult run =
        run_program(kDecrypt, {"-w", "out/large_Security.enc", "-o", "plain.txt", "out/large.cfg"},
                    interposed(root, {"CALLS=read", "PATH=large.cfg", "AFTER=" + kTemporaryPrefix,
                                      "AT=1", "ACTION=fail", "ERRNO=" + std::to_string(EIO)}));
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_FALSE(exists(root + "plain.txt"));
    EXPECT_EQ(temporary_files(scratch.path), std::vector<std::string>{});
}

// SIGTERM arrives while the third input streams into its copy's temporary
// (after its second read): the run ends by that signal, the first two pairs
// are whole, the third input keeps its content, and no temporary stays.
TEST(SigtermWhileAThirdInputStreams, LeavesNoTemporary) {
    for (const std::string folder : {"out", "d"}) {
        SCOPED_TRACE("into " + folder);
        ScratchDirectory scratch;
        const std::string root = scratch.path + "/";
        const std::string prefix = folder == "d" ? "d/" : "";
        const std::vector<std::string> inputs = {prefix + "a.cfg", prefix + "b.cfg",
                                                 prefix + "large.cfg"};
        write_bytes(root + inputs[0], kAlpha);
        write_bytes(root + inputs[1], kBeta);
        write_bytes(root + inputs[2], large_input());
        const RunResult run =
            run_program(kTool, {"-k", kKey, "-f", inputs[0], inputs[1], inputs[2], "-p", folder},
                        interposed(root, {"CALLS=read", "PATH=large.cfg", "AT=2", "ACTION=term"}));
        EXPECT_EQ(run.signal, SIGTERM) << run.out << run.err;
        EXPECT_EQ(temporary_files(scratch.path), std::vector<std::string>{});
        expect_pair(root, folder, inputs[0], kAlpha);
        expect_pair(root, folder, inputs[1], kBeta);
        EXPECT_EQ(read_bytes(root + inputs[2]), large_input());
        expect_whole_key_log(root + folder + "/" + kKeyLogFile);
    }
}

}  // namespace
