// Every command an operator may repeat, run twice over the same folder: after
// each run the companion's check passes on the output folder and every
// input's content is recoverable, the input itself or its copy under a key
// the key log or the wrapped key beside it holds. An input already encrypted
// in place is refused by name in the second run's lines and left byte for
// byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "block_decryption.h"
#include "output_folder.h"
#include "program_runner.h"

namespace {

const std::string kTool = CFGCRYPT_TOOL;
const std::string kDecrypt = CFGCRYPT_DECRYPT;
const std::string kKey = "Given0Key1Text23";

const std::map<std::string, std::string> kInputs = {
    {"conf/a.cfg", "address=10.0.0.1\n"},
    {"conf/b.cfg", "interface eth0\n\n"},
    {"conf/notes", "route add default gw 10.0.0.254\n"},
};

struct TwiceCase {
    std::string name;
    // The command line; "conf/*" stands for the folder's entries as a shell
    // lists them at the time of each run.
    std::vector<std::string> args;
    std::string folder;                              // the output folder
    std::vector<std::string> second_run_lines = {};  // lines the second run must print
    // The inputs laid out, when not all: the check reads every file of the
    // folder, so an in-place folder holds only what the command encrypts.
    std::vector<std::string> inputs = {};
};

void PrintTo(const TwiceCase &scenario, std::ostream *os) {
    *os << scenario.name;
}

std::vector<std::string> expanded(const std::string &root, const std::vector<std::string> &args) {
    std::vector<std::string> words;
    for (const std::string &arg : args) {
        if (arg != "conf/*") {
            words.push_back(arg);
            continue;
        }
        for (const std::string &name : directory_entries(root + "conf"))
            if (name[0] != '.') words.push_back("conf/" + name);
    }
    return words;
}

std::string base_name(const std::string &path) {
    return path.substr(path.rfind('/') + 1);
}

std::string wrapped_key_of(const std::string &copy) {
    const size_t found = copy.find(".cfg");
    return found == std::string::npos ? "" : copy.substr(0, found) + "_Security.enc";
}

// Every input's content is at its path, or at its path or its copy's path
// under a key of the key log or the wrapped key beside it.
void expect_recoverable(const std::string &root, const std::string &folder,
                        const std::vector<std::string> &inputs) {
    std::vector<std::string> keys;
    for (const std::string &line : lines_of(read_text(root + folder + "/Aeskey.txt")))
        keys.push_back(line.substr(line.size() - 16));
    for (const std::string &input : inputs) {
        const std::string &content = kInputs.at(input);
        const std::string copy = folder + "/" + base_name(input);
        std::vector<std::string> candidates = keys;
        const std::string wrapped = wrapped_key_of(copy);
        if (!wrapped.empty() && file_size(root + wrapped) == 16)
            candidates.push_back(unwrap(root + wrapped));
        bool recovered = read_bytes(root + input) == to_bytes(content);
        for (const std::string &path : {input, copy}) {
            const Bytes now = read_bytes(root + path);
            if (now.empty() || now.size() % 16 != 0) continue;
            for (const std::string &key : candidates)
                recovered |= decrypt_blocks(key, now) == padded(to_bytes(content));
        }
        EXPECT_TRUE(recovered) << input << " lost";
    }
}

class RunTwice : public testing::TestWithParam<TwiceCase> {};

TEST_P(RunTwice, LeavesTheCheckPassingAndEveryInputRecoverable) {
    const TwiceCase &scenario = GetParam();
    ScratchDirectory scratch;
    const std::string root = scratch.path + "/";
    std::vector<std::string> inputs = scenario.inputs;
    if (inputs.empty())
        for (const auto &[path, content] : kInputs) inputs.push_back(path);
    for (const std::string &path : inputs) write_bytes(root + path, to_bytes(kInputs.at(path)));
    std::map<std::string, Bytes> after_first;
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const RunResult ran = run_program(kTool, expanded(root, scenario.args), {root});
        EXPECT_EQ(ran.status, 1) << ran.out;
        const RunResult check = run_program(kDecrypt, {"--check", scenario.folder}, {root});
        EXPECT_EQ(check.status, 0) << ran.out << check.out << check.err;
        expect_recoverable(root, scenario.folder, inputs);
        if (run == 1) {
            for (const std::string &name : directory_entries(root + "conf"))
                after_first[name] = read_bytes(root + "conf/" + name);
            continue;
        }
        const std::vector<std::string> printed = lines_of(ran.out);
        for (const std::string &line : scenario.second_run_lines)
            EXPECT_NE(std::find(printed.begin(), printed.end(), line), printed.end())
                << line << "\n"
                << ran.out;
        // In place, a second run changes no copy and no wrapped key.
        if (scenario.folder != "conf") continue;
        for (const auto &[name, content] : after_first) {
            if (name == "Aeskey.txt") continue;
            EXPECT_EQ(read_bytes(root + "conf/" + name), content) << name;
        }
    }
}

const std::string kAlreadyA =
    "Refused file 'conf/a.cfg': it is an encrypted copy already (to encrypt it again, give "
    "another folder with -p)!";

INSTANTIATE_TEST_SUITE_P(
    Table, RunTwice,
    testing::Values(
        TwiceCase{"GlobInPlace",
                  {"-f", "conf/*", "-p", "conf"},
                  "conf",
                  {"Refused file 'conf/Aeskey.txt': a key log is never encrypted!",
                   "Refused file name 'conf/a_Security.enc': it is named like a wrapped key file "
                   "of this tool!",
                   kAlreadyA}},
        TwiceCase{
            "GlobInPlaceKeyPerFile", {"-m", "-f", "conf/*", "-p", "conf"}, "conf", {kAlreadyA}},
        TwiceCase{"OneInputInPlace",
                  {"-f", "conf/a.cfg", "-p", "conf"},
                  "conf",
                  {kAlreadyA},
                  {"conf/a.cfg"}},
        TwiceCase{"GivenKeyInPlace",
                  {"-k", kKey, "-f", "conf/a.cfg", "conf/notes", "-p", "conf"},
                  "conf",
                  {kAlreadyA,
                   "Refused file 'conf/notes': it is an encrypted copy already (to encrypt it "
                   "again, give another folder with -p)!"},
                  {"conf/a.cfg", "conf/notes"}},
        TwiceCase{"GlobIntoAnotherFolder", {"-m", "-f", "conf/*", "-p", "out"}, "out"},
        TwiceCase{"GivenKeyIntoAnotherFolder",
                  {"-k", kKey, "-f", "conf/a.cfg", "conf/b.cfg", "conf/notes", "-p", "out"},
                  "out"}),
    [](const auto &info) { return info.param.name; });

}  // namespace

namespace {

// A copy is known by the wrapped key beside it too, as when its key log was
// moved away since: the second run still refuses it.
TEST(RunTwiceWithoutTheKeyLog, StillKnowsTheCopyByItsWrappedKey) {
    ScratchDirectory scratch;
    const std::string root = scratch.path + "/";
    write_bytes(root + "conf/a.cfg", to_bytes(kInputs.at("conf/a.cfg")));
    const std::vector<std::string> args = {"-f", "conf/a.cfg", "-p", "conf"};
    ASSERT_EQ(run_program(kTool, args, {root}).status, 1);
    ASSERT_EQ(rename((root + "conf/Aeskey.txt").c_str(), (root + "Aeskey.txt.saved").c_str()), 0);
    const Bytes copy = read_bytes(root + "conf/a.cfg");
    const RunResult again = run_program(kTool, args, {root});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.out.find(kAlreadyA), std::string::npos) << again.out;
    EXPECT_EQ(read_bytes(root + "conf/a.cfg"), copy);
    EXPECT_FALSE(exists(root + "conf/Aeskey.txt"));
}

}  // namespace
