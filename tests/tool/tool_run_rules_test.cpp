// The rules one run of the encrypting tool keeps across its inputs, other runs
// and the processes around it: an input is only ever replaced by its own
// encrypted copy, and only once that copy's key is recorded; the key log is
// written only as a regular file; names that would forge key log lines are
// refused; the output folder is locked and cleaned of what killed runs left;
// signals, limits and short reads; the wipes of the -k value and of the
// streaming buffer.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "block_decryption.h"
#include "block_stream.h"
#include "output_folder.h"
#include "program_runner.h"

extern char **environ;

namespace {

const std::string kTool = CFGCRYPT_TOOL;
const std::string kToolOnlyRunKey = CFGCRYPT_TOOL_ONLY_RUN_KEY;
const std::string kDecrypt = CFGCRYPT_DECRYPT;
const std::string kKey = "Given0Key1Text23";
const std::vector<std::string> kHeader = {"AES Key: " + kKey, "Generate Security Key File...",
                                          "Generate Encrypt Config File..."};

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The four lines of an input that is read and written.
std::vector<std::string> done(const std::string &log, const std::string &wrapped,
                              const std::string &input, const std::string &output) {
    return {"Write file to " + log + "!", "Write file to " + wrapped + "!",
            "Read file " + input + "!", "Write file to " + output + "!"};
}

bool is_link(const std::string &path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

bool is_fifo(const std::string &path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
}

struct InputFile {
    std::string path;
    std::string content;
};

struct Link {
    std::string path;
    std::string target;
};

// An encrypted copy that must decrypt to the input's original content, under
// the key its wrapped key file holds (when wrapped is not "") and the key of
// line log_line of the key log (when not -1).
struct Pair {
    std::string input;
    std::string encrypted;
    std::string wrapped;
    int log_line;
};

struct RuleCase {
    std::string name;
    std::vector<InputFile> inputs;
    std::vector<std::string> directories = {};
    std::vector<Link> links = {};
    std::vector<std::string> fifos = {};
    std::vector<std::string> args;
    std::vector<std::string> out;
    std::string log = "";                  // the key log, "" when none can be written
    std::vector<std::string> logged = {};  // the arguments of its lines, in order
    std::vector<std::string> kept = {};    // inputs that still hold their content
    std::vector<std::string> absent = {};  // paths that must not exist
    std::vector<Pair> pairs = {};
};

void PrintTo(const RuleCase &scenario, std::ostream *os) {
    *os << scenario.name;
}

std::vector<RuleCase> rule_cases() {
    const std::string kForged = "z\nconf/a.cfg:AAAAAAAAAAAAAAAA\n/y.cfg";
    return {
        // The second input's copy would replace the first's copy, which took
        // its input's place: the first content would be lost.
        {.name = "SameNameIntoTheFolderOfTheFirst",
         .inputs = {{"site/net.cfg", "secret\n"}, {"defaults/net.cfg", "default\n"}},
         .args = {"-k", kKey, "-f", "site/net.cfg", "defaults/net.cfg", "-p", "site"},
         .out =
             join({kHeader,
                   done("site/Aeskey.txt", "site/net_Security.enc", "site/net.cfg", "site/net.cfg"),
                   {"Failed to create file site/net.cfg!", "Failed to Encrypt defaults/net.cfg!"}}),
         .log = "site/Aeskey.txt",
         .logged = {"site/net.cfg"},
         .kept = {"defaults/net.cfg"},
         .pairs = {{"site/net.cfg", "site/net.cfg", "site/net_Security.enc", 0}}},
        // The same two inputs in the other order: the first's copy would
        // replace the second input before it is read.
        {.name = "SameNameFromElsewhereFirst",
         .inputs = {{"site/net.cfg", "secret\n"}, {"defaults/net.cfg", "default\n"}},
         .args = {"-k", kKey, "-f", "defaults/net.cfg", "site/net.cfg", "-p", "site"},
         .out = join(
             {kHeader,
              {"Failed to create file site/net.cfg!", "Failed to Encrypt defaults/net.cfg!"},
              done("site/Aeskey.txt", "site/net_Security.enc", "site/net.cfg", "site/net.cfg")}),
         .log = "site/Aeskey.txt",
         .logged = {"site/net.cfg"},
         .kept = {"defaults/net.cfg"},
         .pairs = {{"site/net.cfg", "site/net.cfg", "site/net_Security.enc", 0}}},
        // A name holding "_Security.enc" is never an input, and a file of the
        // run standing at a wrapped key's path is never replaced, short as it
        // may be, in either order ("d/*" lists it last).
        {.name = "UserFileNamedLikeAWrappedKeyListedFirst",
         .inputs = {{"d/a_Security.enc", "precious\n"}, {"d/a.cfg", "x\n"}},
         .args = {"-k", kKey, "-f", "d/a_Security.enc", "d/a.cfg", "-p", "d"},
         .out = join({kHeader,
                      {"Refused file name 'd/a_Security.enc': it is named like a wrapped key file "
                       "of this tool!",
                       "Failed to create file d/a_Security.enc!", "Failed to Encrypt d/a.cfg!"}}),
         .kept = {"d/a.cfg", "d/a_Security.enc"},
         .absent = {"d/Aeskey.txt"}},
        {.name = "UserFileNamedLikeAWrappedKeyListedLast",
         .inputs = {{"d/a_Security.enc", "precious\n"}, {"d/a.cfg", "x\n"}},
         .args = {"-k", kKey, "-f", "d/a.cfg", "d/a_Security.enc", "-p", "d"},
         .out = join({kHeader,
                      {"Failed to create file d/a_Security.enc!", "Failed to Encrypt d/a.cfg!",
                       "Refused file name 'd/a_Security.enc': it is named like a wrapped key file "
                       "of this tool!"}}),
         .kept = {"d/a.cfg", "d/a_Security.enc"},
         .absent = {"d/Aeskey.txt"}},
        // Two names that would share one wrapped key file name: each holds
        // "_Security.enc", so neither is taken.
        {.name = "TwoCopiesSharingOneWrappedKeyName",
         .inputs = {{"in/b.cfg_Security.enc", "three\n"}, {"in/b_Security.enc.cfg", "four\n"}},
         .args = {"-k", kKey, "-f", "in/b.cfg_Security.enc", "in/b_Security.enc.cfg", "-p", "out"},
         .out = join({kHeader,
                      {"Refused file name 'in/b.cfg_Security.enc': it is named like a wrapped key "
                       "file of this tool!",
                       "Refused file name 'in/b_Security.enc.cfg': it is named like a wrapped key "
                       "file of this tool!"}}),
         .absent = {"out/Aeskey.txt", "out/b_Security.enc_Security.enc", "out/b.cfg_Security.enc",
                    "out/b_Security.enc.cfg"}},
        {.name = "MissingInputAfterAnInPlaceCopy",
         .inputs = {{"d/notes", "notes\n"}},
         .args = {"-k", kKey, "-f", "d/notes", "missing/notes", "-p", "d"},
         .out = join({kHeader,
                      done("d/Aeskey.txt", "d/notes", "d/notes", "d/notes"),
                      {"Failed to open file missing/notes!", "Failed to Encrypt missing/notes!"}}),
         .log = "d/Aeskey.txt",
         .logged = {"d/notes"},
         .pairs = {{"d/notes", "d/notes", "", 0}}},
        // The second time the input is its own copy already.
        {.name = "SameFileTwiceIntoItsOwnFolder",
         .inputs = {{"d/a.cfg", "secret=1\n"}},
         .args = {"-k", kKey, "-f", "d/a.cfg", "d/a.cfg", "-p", "d"},
         .out = join({kHeader,
                      done("d/Aeskey.txt", "d/a_Security.enc", "d/a.cfg", "d/a.cfg"),
                      {"Refused file 'd/a.cfg': it is an encrypted copy already (to encrypt it "
                       "again, give another folder with -p)!"}}),
         .log = "d/Aeskey.txt",
         .logged = {"d/a.cfg"},
         .pairs = {{"d/a.cfg", "d/a.cfg", "d/a_Security.enc", 0}}},
        // No key log line and no wrapped key file of its own: the copy's key
        // would be recorded nowhere.
        {.name = "InPlaceCopyWhoseKeyCannotBeRecorded",
         .inputs = {{"d/notes", "notes\n"}},
         .directories = {"d/Aeskey.txt"},
         .args = {"-m", "-f", "d/notes", "-p", "d"},
         .out = {"Generate AES Key...", "Failed to create file d/Aeskey.txt!", "Read file d/notes!",
                 "Kept d/notes unencrypted: the key of its encrypted copy could not be recorded!"},
         .kept = {"d/notes"}},
        // A copy that does not decrypt to text is known as this run's own.
        {.name = "BinaryFileTwiceIntoItsOwnFolder",
         .inputs = {{"d/a.cfg", "\x01\x02 binary \x03"}},
         .args = {"-k", kKey, "-f", "d/a.cfg", "d/a.cfg", "-p", "d"},
         .out = join({kHeader,
                      done("d/Aeskey.txt", "d/a_Security.enc", "d/a.cfg", "d/a.cfg"),
                      {"Failed to create file d/a.cfg!", "Failed to Encrypt d/a.cfg!"}}),
         .log = "d/Aeskey.txt",
         .logged = {"d/a.cfg"},
         .pairs = {{"d/a.cfg", "d/a.cfg", "d/a_Security.enc", 0}}},
        // Without ".cfg" only the key log knows the copy; the log is read once
        // a run (here for a.cfg, whole blocks of plaintext), then kept up to
        // date with the run's own lines.
        {.name = "SameNameWithoutCfgTwiceIntoItsOwnFolder",
         .inputs = {{"d/a.cfg", "0123456789abcdef"}, {"d/notes", "notes\n"}},
         .args = {"-k", kKey, "-f", "d/a.cfg", "d/notes", "d/notes", "-p", "d"},
         .out = join({kHeader,
                      done("d/Aeskey.txt", "d/a_Security.enc", "d/a.cfg", "d/a.cfg"),
                      done("d/Aeskey.txt", "d/notes", "d/notes", "d/notes"),
                      {"Refused file 'd/notes': it is an encrypted copy already (to encrypt it "
                       "again, give another folder with -p)!"}}),
         .log = "d/Aeskey.txt",
         .logged = {"d/a.cfg", "d/notes"},
         .pairs = {{"d/a.cfg", "d/a.cfg", "d/a_Security.enc", 0}, {"d/notes", "d/notes", "", 1}}},
        // A wrapped key alone is no record: a later run may replace it. The
        // input stays, with no wrapped key beside it.
        {.name = "InPlaceCfgCopyWhoseKeyCannotBeLogged",
         .inputs = {{"d/a.cfg", "secret=1\n"}},
         .directories = {"d/Aeskey.txt"},
         .args = {"-m", "-f", "d/a.cfg", "-p", "d"},
         .out = {"Generate AES Key...", "Failed to create file d/Aeskey.txt!", "Read file d/a.cfg!",
                 "Kept d/a.cfg unencrypted: the key of its encrypted copy could not be recorded!"},
         .kept = {"d/a.cfg"},
         .absent = {"d/a_Security.enc"}},
        // What a power cut leaves of an earlier run into another folder: an
        // empty wrapped key and a copy cut short. Nobody could want either;
        // the next run replaces both.
        {.name = "PairCutShortIsReplaced",
         .inputs = {{"a.cfg", "a=1\n"}, {"out/a_Security.enc", ""}, {"out/a.cfg", "0123456789"}},
         .args = {"-k", kKey, "-f", "a.cfg", "-p", "out"},
         .out = join({kHeader, done("out/Aeskey.txt", "out/a_Security.enc", "a.cfg", "out/a.cfg")}),
         .log = "out/Aeskey.txt",
         .logged = {"a.cfg"},
         .pairs = {{"a.cfg", "out/a.cfg", "out/a_Security.enc", 0}}},
        // Elsewhere too, a copy without a wrapped key of its own goes in only
        // with its key-log line.
        {.name = "CopyWithoutCfgWhoseKeyCannotBeLogged",
         .inputs = {{"notes", "notes\n"}},
         .directories = {"out/Aeskey.txt"},
         .args = {"-m", "-f", "notes", "-p", "out"},
         .out = {"Generate AES Key...", "Failed to create file out/Aeskey.txt!", "Read file notes!",
                 "Kept notes unencrypted: the key of its encrypted copy could not be recorded!"},
         .kept = {"notes"},
         .absent = {"out/notes"}},
        {.name = "NewlinesInANameWouldForgeKeyLogLines",
         .inputs = {{"conf/a.cfg", "a=1\n"}, {kForged, "forged\n"}},
         .args = {"-k", kKey, "-f", kForged, "conf/a.cfg", "-p", "out"},
         .out = join({kHeader,
                      {"Refused file name 'z\\nconf/a.cfg:AAAAAAAAAAAAAAAA\\n/y.cfg': it holds a "
                       "control character!"},
                      done("out/Aeskey.txt", "out/a_Security.enc", "conf/a.cfg", "out/a.cfg")}),
         .log = "out/Aeskey.txt",
         .logged = {"conf/a.cfg"},
         .kept = {kForged},
         .absent = {"out/y.cfg", "out/y_Security.enc"},
         .pairs = {{"conf/a.cfg", "out/a.cfg", "out/a_Security.enc", 0}}},
        {.name = "TerminalEscapeInAName",
         .inputs = {{"\x1b[2Ka.cfg", "x\n"}},
         .args = {"-k", kKey, "-f", "\x1b[2Ka.cfg", "-p", "out"},
         .out =
             join({kHeader, {"Refused file name '\\x1b[2Ka.cfg': it holds a control character!"}}),
         .absent = {"out/Aeskey.txt", "out/\x1b[2Ka.cfg"}},
        {.name = "DeleteCharacterInAName",
         .inputs = {{"a\x7f.cfg", "x\n"}},
         .args = {"-k", kKey, "-f", "a\x7f.cfg", "-p", "out"},
         .out = join({kHeader, {"Refused file name 'a\\x7f.cfg': it holds a control character!"}}),
         .absent = {"out/Aeskey.txt", "out/a\x7f.cfg"}},
        {.name = "KeyLogALinkToAFile",
         .inputs = {{"a.cfg", "a=1\n"}, {"victim", "not a key log\n"}},
         .directories = {"out"},
         .links = {{"out/Aeskey.txt", "../victim"}},
         .args = {"-k", kKey, "-f", "a.cfg", "-p", "out"},
         .out = join({kHeader,
                      {"Failed to create file out/Aeskey.txt!", "Write file to out/a_Security.enc!",
                       "Read file a.cfg!", "Write file to out/a.cfg!"}}),
         .kept = {"victim"},
         .pairs = {{"a.cfg", "out/a.cfg", "out/a_Security.enc", -1}}},
        {.name = "KeyLogADanglingLink",
         .inputs = {{"a.cfg", "a=1\n"}},
         .directories = {"out"},
         .links = {{"out/Aeskey.txt", "../planted"}},
         .args = {"-k", kKey, "-f", "a.cfg", "-p", "out"},
         .out = join({kHeader,
                      {"Failed to create file out/Aeskey.txt!", "Write file to out/a_Security.enc!",
                       "Read file a.cfg!", "Write file to out/a.cfg!"}}),
         .absent = {"planted"},
         .pairs = {{"a.cfg", "out/a.cfg", "out/a_Security.enc", -1}}},
        {.name = "KeyLogANamedPipe",
         .inputs = {{"a.cfg", "a=1\n"}},
         .directories = {"out"},
         .fifos = {"out/Aeskey.txt"},
         .args = {"-k", kKey, "-f", "a.cfg", "-p", "out"},
         .out = join({kHeader,
                      {"Failed to create file out/Aeskey.txt!", "Write file to out/a_Security.enc!",
                       "Read file a.cfg!", "Write file to out/a.cfg!"}}),
         .pairs = {{"a.cfg", "out/a.cfg", "out/a_Security.enc", -1}}},
        // Refused by its name alone: a pipe so named is never opened, which
        // would wait for a writer.
        {.name = "PipeNamedLikeAKeyLog",
         .inputs = {},
         .directories = {"sub"},
         .fifos = {"sub/Aeskey.txt"},
         .args = {"-k", kKey, "-f", "sub/Aeskey.txt", "-p", "out"},
         .out = join({kHeader, {"Refused file 'sub/Aeskey.txt': a key log is never encrypted!"}}),
         .absent = {"out/Aeskey.txt"}},
        {.name = "InputNamedLikeAKeyLog",
         .inputs = {{"sub/Aeskey.txt", "x\n"}},
         .directories = {"out"},
         .links = {{"out/Aeskey.txt", "../planted"}},
         .args = {"-k", kKey, "-f", "sub/Aeskey.txt", "-p", "out"},
         .out = join({kHeader, {"Refused file 'sub/Aeskey.txt': a key log is never encrypted!"}}),
         .kept = {"sub/Aeskey.txt"},
         .absent = {"planted"}},
    };
}

class RunRules : public testing::TestWithParam<RuleCase> {};

TEST_P(RunRules, NoInputLostNoPairMismatched) {
    const RuleCase &scenario = GetParam();
    ScratchDirectory scratch;
    const std::string root = scratch.path + "/";
    for (const auto &input : scenario.inputs)
        write_bytes(root + input.path, to_bytes(input.content));
    for (const auto &directory : scenario.directories)
        std::filesystem::create_directories(root + directory);
    for (const auto &link : scenario.links)
        ASSERT_EQ(symlink(link.target.c_str(), (root + link.path).c_str()), 0);
    for (const auto &fifo : scenario.fifos) ASSERT_EQ(mkfifo((root + fifo).c_str(), 0600), 0);
    const auto content_of = [&scenario](const std::string &path) {
        for (const auto &input : scenario.inputs)
            if (input.path == path) return to_bytes(input.content);
        return Bytes();
    };

    const RunResult run = run_program(kTool, scenario.args, {root, -1, 30});
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(lines_of(run.out), scenario.out);
    EXPECT_EQ(temporary_files(scratch.path), std::vector<std::string>{});

    for (const auto &link : scenario.links) EXPECT_TRUE(is_link(root + link.path)) << link.path;
    for (const auto &fifo : scenario.fifos) EXPECT_TRUE(is_fifo(root + fifo)) << fifo;
    for (const auto &path : scenario.kept) EXPECT_EQ(read_bytes(root + path), content_of(path));
    for (const auto &path : scenario.absent) EXPECT_FALSE(exists(root + path)) << path;
    std::vector<std::string> keys;
    if (!scenario.log.empty()) {
        const std::vector<std::string> lines = lines_of(read_text(root + scenario.log));
        ASSERT_EQ(lines.size(), scenario.logged.size());
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].substr(0, lines[i].size() - 16), scenario.logged[i] + ":");
            keys.push_back(lines[i].substr(lines[i].size() - 16));
        }
    }
    for (const auto &pair : scenario.pairs) {
        SCOPED_TRACE(pair.encrypted);
        std::string key;
        if (pair.log_line >= 0) {
            ASSERT_LT(static_cast<size_t>(pair.log_line), keys.size());
            key = keys[pair.log_line];
        }
        if (!pair.wrapped.empty()) {
            ASSERT_EQ(file_size(root + pair.wrapped), 16);
            if (key.empty()) key = unwrap(root + pair.wrapped);
            EXPECT_EQ(unwrap(root + pair.wrapped), key);
        }
        EXPECT_EQ(decrypt_blocks(key, read_bytes(root + pair.encrypted)),
                  padded(content_of(pair.input)));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RunRules, testing::ValuesIn(rule_cases()),
                         [](const auto &info) { return info.param.name; });

// An input without ".cfg" shares one output name for its wrapped key and its
// copy. Gone since an earlier run, it leaves that run's copy, perhaps the only
// one left of its content, and the key log as they were.
TEST(AcrossRuns, MissingInputKeepsItsEarlierCopy) {
    ScratchDirectory scratch;
    const std::string root = scratch.path + "/";
    write_bytes(root + "notes", to_bytes("notes\n"));
    ASSERT_EQ(run_program(kTool, {"-k", kKey, "-f", "notes", "-p", "out"}, {root}).status, 1);
    std::filesystem::remove(root + "notes");
    const RunResult run = run_program(kTool, {"-m", "-f", "notes", "-p", "out"}, {root});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(lines_of(run.out),
              (std::vector<std::string>{"Generate AES Key...", "Failed to open file notes!",
                                        "Failed to Encrypt notes!"}));
    EXPECT_EQ(read_text(root + "out/Aeskey.txt"), "notes:" + kKey + "\n");
    EXPECT_EQ(decrypt_blocks(kKey, read_bytes(root + "out/notes")), padded(to_bytes("notes\n")));
}

// A later input named like a wrapped key of an earlier copy, the only one
// left of an input encrypted in place: refused by its name, so the copy keeps
// its place and its key, and nothing is written for the later input.
TEST(AcrossRuns, NoInputNamedLikeAWrappedKeyReplacesOne) {
    for (const std::string later : {"in/a_Security.enc", "d/a_Security.enc"}) {
        SCOPED_TRACE(later);
        ScratchDirectory scratch;
        const std::string root = scratch.path + "/";
        const Bytes earlier = to_bytes("precious\n");
        write_bytes(root + "d/a.cfg", earlier);
        ASSERT_EQ(run_program(kTool, {"-k", kKey, "-f", "d/a.cfg", "-p", "d"}, {root}).status, 1);
        if (later.rfind("in/", 0) == 0) write_bytes(root + later, to_bytes("later\n"));
        const Bytes later_before = read_bytes(root + later);
        const RunResult run = run_program(kTool, {"-m", "-f", later, "-p", "d"}, {root});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(lines_of(run.out),
                  (std::vector<std::string>{"Generate AES Key...",
                                            "Refused file name '" + later +
                                                "': it is named like a wrapped key file of this "
                                                "tool!"}));
        EXPECT_EQ(read_bytes(root + later), later_before);
        EXPECT_EQ(unwrap(root + "d/a_Security.enc"), kKey);
        EXPECT_EQ(read_text(root + "d/Aeskey.txt"), "d/a.cfg:" + kKey + "\n");
        EXPECT_EQ(decrypt_blocks(kKey, read_bytes(root + "d/a.cfg")), padded(earlier));
    }
}

// A replaced file keeps its owner and group as it keeps its mode; set-id bits
// reach no output.
struct OwnerCase {
    std::string name;
    bool in_place;      // encrypted into the input's own folder
    bool earlier_pair;  // over an earlier pair whose files get owner and mode
    mode_t mode;        // of the input, or of the earlier pair's files
    bool needs_root;
    mode_t expected;
};

void PrintTo(const OwnerCase &scenario, std::ostream *os) {
    *os << scenario.name;
}

class ReplacedFiles : public testing::TestWithParam<OwnerCase> {};

constexpr uid_t kOwner = 1234;
constexpr gid_t kGroup = 2345;

TEST_P(ReplacedFiles, KeepOwnerAndModeWithoutSetIdBits) {
    const OwnerCase &scenario = GetParam();
    if (scenario.needs_root && geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
    ScratchDirectory scratch;
    const std::string root = scratch.path + "/";
    const std::string input = scenario.in_place ? "d/a.cfg" : "a.cfg";
    const std::string folder = scenario.in_place ? "d/" : "out/";
    write_bytes(root + input, to_bytes("secret=1\n"));
    std::vector<std::string> changed = {input};
    if (scenario.earlier_pair) {
        ASSERT_EQ(run_program(kTool, {"-k", kKey, "-f", input, "-p", folder}, {root}).status, 1);
        changed = {folder + "a.cfg", folder + "a_Security.enc"};
    }
    for (const auto &path : changed) {
        if (scenario.needs_root) {
            ASSERT_EQ(chown((root + path).c_str(), kOwner, kGroup), 0);
        }
        ASSERT_EQ(chmod((root + path).c_str(), scenario.mode), 0);
    }
    RunOptions options{.directory = root, .umask = 022};
    ASSERT_EQ(run_program(kTool, {"-k", kKey, "-f", input, "-p", folder}, options).status, 1);
    for (const std::string name : {"a.cfg", "a_Security.enc"}) {
        const std::string path = root + folder + name;
        struct stat status;
        ASSERT_EQ(stat(path.c_str(), &status), 0) << name;
        EXPECT_EQ(status.st_mode & 07777, scenario.expected) << name;
        if (scenario.needs_root && (scenario.in_place ? name == "a.cfg" : true)) {
            EXPECT_EQ(status.st_uid, kOwner) << name;
            EXPECT_EQ(status.st_gid, kGroup) << name;
        }
    }
    EXPECT_EQ(decrypt_blocks(kKey, read_bytes(root + folder + "a.cfg")),
              padded(to_bytes("secret=1\n")));
}

INSTANTIATE_TEST_SUITE_P(Table, ReplacedFiles,
                         testing::Values(OwnerCase{.name = "NewOutputsOfASetIdInput",
                                                   .in_place = false,
                                                   .earlier_pair = false,
                                                   .mode = 06755,
                                                   .needs_root = false,
                                                   .expected = 0755},
                                         OwnerCase{.name = "InputReplacedInPlace",
                                                   .in_place = true,
                                                   .earlier_pair = false,
                                                   .mode = 04640,
                                                   .needs_root = true,
                                                   .expected = 0640},
                                         OwnerCase{.name = "EarlierPairReplaced",
                                                   .in_place = false,
                                                   .earlier_pair = true,
                                                   .mode = 02600,
                                                   .needs_root = true,
                                                   .expected = 0600}),
                         [](const auto &info) { return info.param.name; });

// The emulator's words (none on a native build), then the tool and args.
std::vector<std::string> tool_command(const std::vector<std::string> &args) {
    std::vector<std::string> words = emulator_words();
    words.push_back(kTool);
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

std::vector<char *> argv_of(std::vector<std::string> &words) {
    std::vector<char *> argv;
    for (auto &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    return argv;
}

// Starts the tool in directory with the signals in ignored set to be ignored,
// as a shell does for nohup or a background job, every other signal at its
// default, and a soft file size limit (when size_limit >= 0).
RunningProgram start_tool_with(const std::vector<std::string> &args, const std::string &directory,
                               const std::vector<int> &ignored, off_t size_limit) {
    std::vector<std::string> words = tool_command(args);
    std::vector<char *> argv = argv_of(words);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigfillset(&defaults);
    for (const int signal_number : ignored) sigdelset(&defaults, signal_number);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    // Ignored dispositions and the limit are inherited; both are put back at
    // once.
    std::vector<struct sigaction> saved(ignored.size());
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    for (size_t i = 0; i < ignored.size(); ++i) sigaction(ignored[i], &ignore, &saved[i]);
    rlimit saved_limit = {};
    getrlimit(RLIMIT_FSIZE, &saved_limit);
    if (size_limit >= 0) {
        rlimit limit = saved_limit;
        limit.rlim_cur = static_cast<rlim_t>(size_limit);
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    RunningProgram running;
    const int spawned =
        posix_spawnp(&running.pid, argv[0], &actions, &attributes, argv.data(), environ);
    setrlimit(RLIMIT_FSIZE, &saved_limit);
    for (size_t i = 0; i < ignored.size(); ++i) sigaction(ignored[i], &saved[i], nullptr);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) throw std::runtime_error("cannot run the tool");
    running.out_fd = out[0];
    return running;
}

void write_text(int fd, const std::string &text) {
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

std::string text_of_size(size_t size, char first) {
    std::string text(size, ' ');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(first + i % 23);
    return text;
}

void expect_exited(int status, int code) {
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), code);
}

// The input is a FIFO that the test feeds: the run is under way, the key
// settled and the input opened, while the test looks at the process.
class RunUnderWay : public testing::Test {
   protected:
    void SetUp() override {
        root = scratch.path + "/";
        ASSERT_EQ(mkfifo((root + "b.cfg").c_str(), 0600), 0);
    }
    ScratchDirectory scratch;
    std::string root;
};

TEST_F(RunUnderWay, KeyIsGoneFromTheCommandLine) {
    if (programs_run_emulated())
        GTEST_SKIP() << "under qemu-user /proc shows the emulator's command line, not the tool's";
    const RunningProgram run = start_program(kTool, {"-k", kKey, "-f", "b.cfg", "-p", "out"}, root);
    const int fifo = open_fifo_writer(root + "b.cfg");
    ASSERT_GE(fifo, 0);
    const std::string command_line = read_text("/proc/" + std::to_string(run.pid) + "/cmdline");
    EXPECT_NE(command_line.find("b.cfg"), std::string::npos);
    EXPECT_EQ(command_line.find(kKey), std::string::npos);
    write_text(fifo, "b=2\n");
    close(fifo);
    read_rest(run.out_fd);
    expect_exited(wait_program(run.pid, 30), 1);
    EXPECT_EQ(decrypt_blocks(kKey, read_bytes(root + "out/b.cfg")), padded(to_bytes("b=2\n")));
}

// Reads that come back short (a pipe written in pieces) are not the end.
TEST_F(RunUnderWay, ShortReadsThenMoreDataEncryptTheWholeInput) {
    const RunningProgram run = start_program(kTool, {"-k", kKey, "-f", "b.cfg", "-p", "out"}, root);
    const int fifo = open_fifo_writer(root + "b.cfg");
    ASSERT_GE(fifo, 0);
    const std::vector<std::string> pieces = {text_of_size(100, 'a'), text_of_size(70000, 'A'),
                                             text_of_size(5, '0')};
    for (const auto &piece : pieces) {
        write_text(fifo, piece);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    close(fifo);
    read_rest(run.out_fd);
    expect_exited(wait_program(run.pid, 30), 1);
    EXPECT_EQ(decrypt_blocks(kKey, read_bytes(root + "out/b.cfg")),
              padded(to_bytes(pieces[0] + pieces[1] + pieces[2])));
}

// Signals the shell ignored (nohup, a background job) stay ignored: they do
// not end the run.
TEST_F(RunUnderWay, SignalsTheShellIgnoredStayIgnored) {
    const std::vector<int> ignored = {SIGINT, SIGTERM, SIGHUP};
    const RunningProgram run =
        start_tool_with({"-k", kKey, "-f", "b.cfg", "-p", "out"}, root, ignored, -1);
    const int fifo = open_fifo_writer(root + "b.cfg");
    ASSERT_GE(fifo, 0);
    for (const int signal_number : ignored) kill(run.pid, signal_number);
    write_text(fifo, "b=2\n");
    close(fifo);
    read_rest(run.out_fd);
    expect_exited(wait_program(run.pid, 30), 1);
    EXPECT_EQ(decrypt_blocks(kKey, read_bytes(root + "out/b.cfg")), padded(to_bytes("b=2\n")));
}

// A second run into a folder that a run is writing to waits for it, says so,
// and writes nothing meanwhile.
TEST(OutputFolderLock, SecondRunWaitsAndSaysSo) {
    ScratchDirectory scratch;
    const std::string root = scratch.path + "/";
    write_bytes(root + "a.cfg", to_bytes("a=1\n"));
    std::filesystem::create_directories(root + "out");
    const int folder = open((root + "out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    ASSERT_EQ(flock(folder, LOCK_EX), 0);
    const RunningProgram run = start_program(kTool, {"-k", kKey, "-f", "a.cfg", "-p", "out"}, root);
    EXPECT_TRUE(read_until_line(run.out_fd, "Waiting for another run writing to out/...", 30));
    EXPECT_EQ(directory_entries(root + "out"), std::vector<std::string>{});
    close(folder);
    EXPECT_EQ(lines_of(read_rest(run.out_fd)),
              join({kHeader, done("out/Aeskey.txt", "out/a_Security.enc", "a.cfg", "out/a.cfg")}));
    expect_exited(wait_program(run.pid, 30), 1);
}

// The pid of a process that has ended and been reaped.
pid_t ended_process() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

// Temporary files whose writer is gone are removed, whatever process id
// their name holds (a live process here, or one of another PID namespace);
// one whose lock a writer holds stays, as do names of other shapes, a signed
// id among them.
TEST(OutputFolderLock, StaleTemporariesAreRemoved) {
    ScratchDirectory scratch;
    const std::string root = scratch.path + "/";
    write_bytes(root + "a.cfg", to_bytes("a=1\n"));
    const std::string dead = kTemporaryPrefix + std::to_string(ended_process());
    const std::string live = kTemporaryPrefix + std::to_string(getpid());
    const std::string held = dead + "-9";
    const std::string signed_id = kTemporaryPrefix + "+" + std::to_string(ended_process()) + "-1";
    for (const std::string &name : {dead + "-1", live + "-1", held, dead + "-x", dead, signed_id})
        write_bytes(root + "out/" + name, to_bytes("partial"));
    const int writer = open((root + "out/" + held).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(flock(writer, LOCK_EX), 0);
    const RunResult run = run_program(kTool, {"-k", kKey, "-f", "a.cfg", "-p", "out"}, {root});
    close(writer);
    EXPECT_EQ(run.status, 1);
    std::vector<std::string> expected = {dead,    dead + "-x",     held, signed_id, "Aeskey.txt",
                                         "a.cfg", "a_Security.enc"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(directory_entries(root + "out"), expected);
}

// A live writer's temporary, here the companion's while it waits for the rest
// of its input, is never taken for stale by a run into the same folder.
TEST(OutputFolderLock, ALiveWritersTemporaryStays) {
    ScratchDirectory scratch;
    const std::string root = scratch.path + "/";
    write_bytes(root + "a.cfg", to_bytes("a=1\n"));
    std::filesystem::create_directories(root + "out");
    Bytes plain(3 * 65536 + 100);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>('a' + i % 26);
    const Bytes encrypted = encrypt_blocks(kKey, padded(plain));
    ASSERT_EQ(mkfifo((root + "pipe").c_str(), 0600), 0);
    const RunningProgram companion =
        start_program(kDecrypt, {"-k", kKey, "-o", "out/plain.cfg", "pipe"}, root);
    const int fifo = open_fifo_writer(root + "pipe");
    ASSERT_GE(fifo, 0);
    constexpr size_t kFirstPart = 65536;
    ASSERT_EQ(write(fifo, encrypted.data(), kFirstPart), ssize_t(kFirstPart));
    ASSERT_TRUE(wait_until([&root] { return temporary_files(root + "out").size() == 1; }));
    const std::vector<std::string> live = temporary_files(root + "out");

    EXPECT_EQ(run_program(kTool, {"-k", kKey, "-f", "a.cfg", "-p", "out"}, {root}).status, 1);
    EXPECT_EQ(temporary_files(root + "out"), live);

    const size_t rest = encrypted.size() - kFirstPart;
    EXPECT_EQ(write(fifo, encrypted.data() + kFirstPart, rest), ssize_t(rest));
    close(fifo);
    read_rest(companion.out_fd);
    expect_exited(wait_program(companion.pid, 30), 0);
    EXPECT_EQ(read_bytes(root + "out/plain.cfg"), padded(plain));
}

// A file named like a killed run's temporary that is an input of the run is
// neither removed as stale nor encrypted over: a later run would remove the
// copy as stale, so the name is refused and the file stays as it was.
TEST(OutputFolderLock, InputNamedLikeAStaleTemporaryIsRefusedAndKept) {
    ScratchDirectory scratch;
    const std::string root = scratch.path + "/";
    const std::string name = kTemporaryPrefix + std::to_string(ended_process()) + "-1";
    write_bytes(root + "out/" + name, to_bytes("precious\n"));
    const RunResult run =
        run_program(kTool, {"-k", kKey, "-f", "out/" + name, "-p", "out"}, {root});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(lines_of(run.out), join({kHeader,
                                       {"Refused file name '" + ("out/" + name) +
                                        "': it is named like a temporary file of this tool!"}}));
    EXPECT_EQ(read_text(root + "out/" + name), "precious\n");
    EXPECT_EQ(directory_entries(root + "out"), std::vector<std::string>{name});
}

// A temporary name already taken by a link (planted by someone who guessed
// the process id) is never followed: the temporary file is created afresh.
TEST(TemporaryFiles, PlantedLinksAtTheirNamesAreNotFollowed) {
    ScratchDirectory scratch;
    const std::string root = scratch.path + "/";
    write_bytes(root + "a.cfg", to_bytes("a=1\n"));
    write_bytes(root + "existing", to_bytes("kept\n"));
    std::filesystem::create_directories(root + "out");
    std::vector<std::string> words = tool_command({"-k", kKey, "-f", "a.cfg", "-p", "out"});
    std::vector<char *> argv = argv_of(words);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    if (child == 0) {
        // The process id stays the same across exec.
        const std::string prefix =
            root + "out/" + kTemporaryPrefix + std::to_string(getpid()) + "-";
        for (int serial = 1; serial <= 4; ++serial) {
            const std::string target =
                serial == 1 ? root + "existing" : root + "victim" + std::to_string(serial);
            if (symlink(target.c_str(), (prefix + std::to_string(serial)).c_str()) != 0) _exit(97);
        }
        if (chdir(root.c_str()) != 0 || dup2(out[1], STDOUT_FILENO) < 0) _exit(98);
        close(out[0]);
        close(out[1]);
        execvp(argv[0], argv.data());
        _exit(99);
    }
    close(out[1]);
    const std::string printed = read_rest(out[0]);
    expect_exited(wait_program(child, 30), 1);
    EXPECT_EQ(lines_of(printed),
              join({kHeader, done("out/Aeskey.txt", "out/a_Security.enc", "a.cfg", "out/a.cfg")}));
    EXPECT_EQ(read_text(root + "existing"), "kept\n");
    for (int serial = 2; serial <= 4; ++serial)
        EXPECT_FALSE(exists(root + "victim" + std::to_string(serial)));
    EXPECT_EQ(unwrap(root + "out/a_Security.enc"), kKey);
    EXPECT_EQ(decrypt_blocks(kKey, read_bytes(root + "out/a.cfg")), padded(to_bytes("a=1\n")));
}

// A file size limit fails a write as a full disk does: the run goes on with
// the next file and leaves no temporary file, though SIGXFSZ was not ignored
// when it started.
TEST(FileSizeLimit, IsAWriteFailureAndTheRunGoesOn) {
    ScratchDirectory scratch;
    const std::string root = scratch.path + "/";
    write_bytes(root + "b.cfg", to_bytes("b=2\n"));
    write_bytes(root + "zero", {});
    ASSERT_EQ(truncate((root + "zero").c_str(), off_t{1} << 40), 0);
    const RunningProgram run =
        start_tool_with({"-k", kKey, "-f", "zero", "b.cfg", "-p", "out"}, root, {}, 1 << 20);
    const std::string printed = read_rest(run.out_fd);
    expect_exited(wait_program(run.pid, 60), 1);
    EXPECT_EQ(lines_of(printed),
              join({kHeader,
                    {"Write file to out/Aeskey.txt!", "Failed to write file out/zero!"},
                    done("out/Aeskey.txt", "out/b_Security.enc", "b.cfg", "out/b.cfg")}));
    EXPECT_EQ(temporary_files(scratch.path), std::vector<std::string>{});
    EXPECT_EQ(decrypt_blocks(kKey, read_bytes(root + "out/b.cfg")), padded(to_bytes("b=2\n")));
}

// The run writes through its one descriptor of the folder it locked: moved
// away and replaced by a new folder of the same name while the run waits for
// its second input (a pipe), the locked folder gets both pairs and the new one
// nothing, not even a temporary.
TEST(OutputFolder, MovedMidRunKeepsReceivingTheRunsFiles) {
    ScratchDirectory scratch;
    const std::string root = scratch.path + "/";
    write_bytes(root + "a.cfg", to_bytes("a=1\n"));
    ASSERT_EQ(mkfifo((root + "b.cfg").c_str(), 0600), 0);
    const RunningProgram run =
        start_program(kTool, {"-k", kKey, "-f", "a.cfg", "b.cfg", "-p", "out"}, root);
    ASSERT_TRUE(read_until_line(run.out_fd, "Write file to out/a.cfg!", 30));
    ASSERT_EQ(rename((root + "out").c_str(), (root + "moved").c_str()), 0);
    ASSERT_EQ(mkdir((root + "out").c_str(), 0755), 0);
    const int fifo = open_fifo_writer(root + "b.cfg");
    ASSERT_GE(fifo, 0);
    const std::string content = "b=2\n";
    EXPECT_EQ(write(fifo, content.data(), content.size()), ssize_t(content.size()));
    close(fifo);
    read_rest(run.out_fd);
    expect_exited(wait_program(run.pid, 30), 1);
    EXPECT_EQ(directory_entries(root + "out"), std::vector<std::string>{});
    EXPECT_EQ(directory_entries(root + "moved"),
              (std::vector<std::string>{"Aeskey.txt", "a.cfg", "a_Security.enc", "b.cfg",
                                        "b_Security.enc"}));
    EXPECT_EQ(lines_of(read_text(root + "moved/Aeskey.txt")).size(), 2u);
    EXPECT_EQ(decrypt_blocks(kKey, read_bytes(root + "moved/b.cfg")), padded(to_bytes(content)));
    EXPECT_EQ(unwrap(root + "moved/b_Security.enc"), kKey);
}

// The words that run a command as the unprivileged user nobody.
std::vector<std::string> as_nobody(const std::vector<std::string> &command) {
    std::vector<std::string> words = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                      "--"};
    words.insert(words.end(), command.begin(), command.end());
    return words;
}

// Runs words (a program found on the PATH) in directory with standard error in
// err_path; returns the exit status, -1 when it did not exit.
int run_words(std::vector<std::string> words, const std::string &directory,
              const std::string &err_path) {
    std::vector<char *> argv = argv_of(words);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t child = -1;
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    const int status = wait_program(child, 60);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A drop folder its user may write to but not read: the run says so in one
// line, then writes there unlocked.
TEST(OutputFolder, UnreadableFolderIsSaidAndWrittenTo) {
    if (geteuid() != 0) GTEST_SKIP() << "running the tool as another user needs root";
    ScratchDirectory scratch;
    const std::string root = scratch.path + "/";
    ASSERT_EQ(chmod(scratch.path.c_str(), 0755), 0);
    if (run_words(as_nobody({"test", "-x", scratch.path}), "/", "/dev/null") != 0)
        GTEST_SKIP() << "the user nobody cannot reach " << scratch.path;
    write_bytes(root + "a.cfg", to_bytes("a=1\n"));
    ASSERT_EQ(chmod((root + "a.cfg").c_str(), 0644), 0);
    ASSERT_EQ(mkdir((root + "out").c_str(), 0733), 0);
    ASSERT_EQ(chmod((root + "out").c_str(), 0733), 0);
    const int status = run_words(as_nobody(tool_command({"-k", kKey, "-f", "a.cfg", "-p", "out"})),
                                 root, root + "err");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(read_text(root + "err"),
              "Cannot read folder out/: writing to it unlocked, and its stale temporary files "
              "stay!\n");
    EXPECT_EQ(decrypt_blocks(kKey, read_bytes(root + "out/a.cfg")), padded(to_bytes("a=1\n")));
    EXPECT_EQ(unwrap(root + "out/a_Security.enc"), kKey);
}

TEST(OutputFolder, AbsolutePathWithNewNestedFolders) {
    ScratchDirectory scratch;
    const std::string root = scratch.path + "/";
    write_bytes(root + "a.cfg", to_bytes("a=1\n"));
    const std::string folder = root + "new/nested/out/";
    const RunResult run = run_program(kTool, {"-k", kKey, "-f", "a.cfg", "-p", folder}, {root});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(lines_of(run.out),
              join({kHeader, done(folder + "Aeskey.txt", folder + "a_Security.enc", "a.cfg",
                                  folder + "a.cfg")}));
    EXPECT_EQ(decrypt_blocks(kKey, read_bytes(folder + "a.cfg")), padded(to_bytes("a=1\n")));
}

// With -m, when the run's own key could be drawn but not the first file's,
// the message names the first file.
TEST(SecureRandomRunsOut, BeforeTheFirstFilesKey) {
    ScratchDirectory scratch;
    const std::string root = scratch.path + "/";
    write_bytes(root + "a.cfg", to_bytes("x"));
    const RunResult run =
        run_program(kToolOnlyRunKey, {"-m", "-f", "a.cfg", "b.cfg", "-p", "out"}, {root});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(lines_of(run.out), std::vector<std::string>{"Generate AES Key..."});
    EXPECT_EQ(run.err,
              "Failed to generate AES key: no secure random data (Function not implemented), "
              "nothing written for a.cfg and the files after it!\n");
    EXPECT_EQ(directory_entries(root + "out"), std::vector<std::string>{});
}

// The streaming buffer holds plaintext on one side of the cipher: once a file
// is done, every byte the sink was handed is zero again.
struct HandedOn {
    const uint8_t *data = nullptr;
    size_t size = 0;
    bool accept = true;
};

bool remember_chunk(const uint8_t *data, size_t size, void *sink) {
    HandedOn *seen = static_cast<HandedOn *>(sink);
    seen->data = data;
    seen->size = std::max(seen->size, size);
    return seen->accept;
}

int leave_blocks(uint8_t *, size_t, const void *) {
    return 0;
}

TEST(StreamingBuffer, IsZeroOnceAFileIsDone) {
    ScratchDirectory scratch;
    for (const size_t size : {size_t{100}, kChunkBytes + 5}) {
        for (const bool accept : {true, false}) {
            SCOPED_TRACE(std::to_string(size) + (accept ? " accepted" : " refused"));
            const std::string path = scratch.path + "/source";
            write_bytes(path, to_bytes(text_of_size(size, 'a')));
            const int source = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(source, 0);
            HandedOn seen;
            seen.accept = accept;
            stream_blocks({source, leave_blocks, nullptr, remember_chunk, &seen, uint8_t{0x20}});
            close(source);
            ASSERT_NE(seen.data, nullptr);
            EXPECT_GE(seen.size, std::min(size, kChunkBytes));
            EXPECT_EQ(Bytes(seen.data, seen.data + seen.size), Bytes(seen.size, 0));
        }
    }
}

}  // namespace
