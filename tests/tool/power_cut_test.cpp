// The encrypting tool's run replayed as a power cut would leave it. The call
// interposer records every call of the run that changes a file; the model
// turns the record into every tree the disk could hold after a cut at any
// instant, under the ordered, replace, writeback and reorder models. Each tree
// is judged against the tool's rule, checked with the companion's --check,
// and, after the same command is run again over it, must be a sound folder. A
// kill cannot show a missing flush, as everything written stays in the page
// cache; this replay can, and reorder, where a folder keeps its unsynced
// changes in any subset, shows a missing flush of the folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "output_folder.h"
#include "power_cut_model.h"
#include "program_runner.h"

namespace {

namespace fs = std::filesystem;

const std::string kTool = CFGCRYPT_TOOL;
const std::string kDecrypt = CFGCRYPT_DECRYPT;
const std::string kInterposer = CFGCRYPT_CALL_INTERPOSER;
const std::string kCallMaker = CFGCRYPT_POWER_CUT_CALLS;
const std::string kOldKey = "OldKey0123456789";
const std::string kNewKey = "NewKey0123456789";

// A folder tree as it stands on disk under root: regular files and folders.
Tree read_tree(const std::string &root) {
    Tree tree;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        const std::string path = fs::relative(entry.path(), root).string();
        if (entry.is_directory())
            tree.folders.insert(path);
        else
            tree.files[path] = read_bytes(entry.path());
    }
    return tree;
}

// Makes root hold exactly tree.
void write_tree(const std::string &root, const Tree &tree) {
    fs::remove_all(root);
    fs::create_directories(root);
    for (const std::string &folder : tree.folders) fs::create_directories(root + "/" + folder);
    for (const auto &[path, content] : tree.files) write_bytes(root + "/" + path, content);
}

// A scenario: the files laid out first (after an earlier run over `earlier`,
// when earlier_args is set), the command, its output folder and the
// arguments that name its inputs.
struct PowerCutCase {
    std::string name;
    std::map<std::string, Bytes> files;
    std::map<std::string, Bytes> earlier = {};
    std::vector<std::string> earlier_args = {};
    std::vector<std::string> args;
    std::string folder;
    std::vector<std::string> inputs;
};

void PrintTo(const PowerCutCase &scenario, std::ostream *os) {
    *os << scenario.name;
}

const Bytes kAlpha = to_bytes("alpha=1\n");
const Bytes kBeta = to_bytes("beta=two blocks of plain text\n");

// A key log of whole lines for names that are not in its folder, `size`
// bytes long.
Bytes key_log_of_size(size_t size) {
    std::string log;
    for (int line = 0; log.size() < size; ++line) {
        const size_t left = size - log.size();
        const size_t name = left >= 41 ? 4 : left - 18;
        log += std::string(name, static_cast<char>('a' + line % 26)) + ":" + kOldKey + "\n";
    }
    return to_bytes(log);
}

std::vector<PowerCutCase> power_cut_cases() {
    const std::map<std::string, Bytes> pair = {{"a.cfg", kAlpha}, {"b.cfg", kBeta}};
    const std::map<std::string, Bytes> pair_in_place = {{"d/a.cfg", kAlpha}, {"d/b.cfg", kBeta}};
    // The first new line, "a.cfg:" and a key, crosses the log's first 4 KiB.
    std::map<std::string, Bytes> pair_and_long_log = pair;
    pair_and_long_log["out/Aeskey.txt"] = key_log_of_size(4090);
    return {
        {.name = "NewInputsIntoAnotherFolder",
         .files = pair,
         .args = {"-f", "a.cfg", "b.cfg", "-p", "out"},
         .folder = "out",
         .inputs = {"a.cfg", "b.cfg"}},
        {.name = "OverAnEarlierPair",
         .files = pair,
         .earlier = {{"a.cfg", to_bytes("alpha=0\n")}, {"b.cfg", to_bytes("beta=0\n")}},
         .earlier_args = {"-k", kOldKey, "-f", "a.cfg", "b.cfg", "-p", "out"},
         .args = {"-k", kNewKey, "-f", "a.cfg", "b.cfg", "-p", "out"},
         .folder = "out",
         .inputs = {"a.cfg", "b.cfg"}},
        {.name = "InPlace",
         .files = pair_in_place,
         .args = {"-f", "d/a.cfg", "d/b.cfg", "-p", "d"},
         .folder = "d",
         .inputs = {"d/a.cfg", "d/b.cfg"}},
        {.name = "InPlaceKeyPerFile",
         .files = pair_in_place,
         .args = {"-m", "-f", "d/a.cfg", "d/b.cfg", "-p", "d"},
         .folder = "d",
         .inputs = {"d/a.cfg", "d/b.cfg"}},
        {.name = "NameWithoutCfgInPlace",
         .files = {{"d/notes", kBeta}},
         .args = {"-k", kNewKey, "-f", "d/notes", "-p", "d"},
         .folder = "d",
         .inputs = {"d/notes"}},
        {.name = "KeyLogNearAPageBoundary",
         .files = pair_and_long_log,
         .args = {"-f", "a.cfg", "b.cfg", "-p", "out"},
         .folder = "out",
         .inputs = {"a.cfg", "b.cfg"}},
    };
}

std::string base_name(const std::string &path) {
    return fs::path(path).filename().string();
}

// What a tree holds for one scenario, judged by the tool's rule.
struct Judgement {
    std::vector<std::string> lost;        // inputs whose content cannot be had back
    std::vector<std::string> mismatched;  // copies that their own key does not decrypt
    std::vector<std::string> unsound;     // copies --check must fail: mismatched, or whose
                                          // key is not the newest key-log line's for them
    std::vector<std::string> uncopied;    // inputs with no encrypted copy in place
};

// Judges tree for scenario, whose inputs held `before` when the run began; a
// copy may also hold an earlier run's content of its input.
Judgement judge(const Tree &tree, const PowerCutCase &scenario,
                const std::map<std::string, Bytes> &before) {
    Judgement judgement;
    const auto file = [&](const std::string &path) -> const Bytes * {
        const auto found = tree.files.find(path);
        return found == tree.files.end() ? nullptr : &found->second;
    };
    const Bytes *log_bytes = file(scenario.folder + "/" + kKeyLogFile);
    const std::string log = log_bytes ? std::string(log_bytes->begin(), log_bytes->end()) : "";
    const auto entries = key_log_entries(log);
    for (const std::string &input : scenario.inputs) {
        const std::string base = base_name(input);
        const std::string copy = scenario.folder + "/" + base;
        const std::string wrapped = scenario.folder + "/" + wrapped_key_file_name(base);
        const bool in_place = copy == input;
        const bool has_wrapped_key = wrapped != copy;
        const Bytes &content = before.at(input);
        std::vector<Bytes> known = {content};
        if (scenario.earlier.count(input)) known.push_back(scenario.earlier.at(input));
        std::vector<std::string> keys;  // every key recorded for this input
        std::string newest;             // the newest key-log key for the copy's name
        for (const auto &[argument, key] : entries) {
            if (argument == input) keys.push_back(key);
            if (base_name(argument) == base) newest = key;
        }
        const Bytes *wrapped_bytes = has_wrapped_key ? file(wrapped) : nullptr;
        const std::string beside = wrapped_bytes ? unwrapped_key(*wrapped_bytes) : "";
        if (!beside.empty()) keys.push_back(beside);

        const Bytes *now = file(input);
        const Bytes *copy_bytes = file(copy);
        if (in_place && now != nullptr && *now == content) {
            judgement.uncopied.push_back(input);
            continue;  // the input itself, not yet replaced
        }
        if (!in_place && (now == nullptr || *now != content)) judgement.lost.push_back(input);
        bool recoverable = false;
        for (const std::string &key : keys)
            recoverable |= copy_bytes != nullptr && copy_decrypts_to(key, *copy_bytes, content);
        if (in_place && !recoverable) judgement.lost.push_back(input);
        if (copy_bytes == nullptr) {
            judgement.uncopied.push_back(input);
            continue;
        }
        const std::string own_key = has_wrapped_key ? beside : newest;
        bool matches = false;
        for (const Bytes &each : known) matches |= copy_decrypts_to(own_key, *copy_bytes, each);
        if (!matches) judgement.mismatched.push_back(copy);
        if (!matches || newest != own_key) judgement.unsound.push_back(copy);
        if (!copy_decrypts_to(own_key, *copy_bytes, content)) judgement.uncopied.push_back(input);
    }
    return judgement;
}

std::string listed(const std::vector<std::string> &names) {
    std::string text;
    for (const std::string &name : names) text += " " + name;
    return text.empty() ? " none" : text;
}

// What a path holds in a cut tree, as far as the programs can tell: nothing,
// no bytes, what it held before the run or after it, or other bytes (ended
// inside a line or not).
std::string file_class(const Tree &tree, const Tree &initial, const Tree &final_tree,
                       const std::string &path) {
    const auto in = [&](const Tree &of) -> const Bytes * {
        const auto found = of.files.find(path);
        return found == of.files.end() ? nullptr : &found->second;
    };
    const Bytes *content = in(tree);
    if (content == nullptr) return "absent";
    if (content->empty()) return "empty";
    if (in(initial) != nullptr && *in(initial) == *content) return "before";
    if (in(final_tree) != nullptr && *in(final_tree) == *content) return "after";
    return content->back() == '\n' ? "other" : "other-unended";
}

// The key of the newest key-log line in tree for input, "" when none.
std::string newest_logged_key(const Tree &tree, const PowerCutCase &scenario,
                              const std::string &input) {
    const auto log = tree.files.find(scenario.folder + "/" + kKeyLogFile);
    std::string newest;
    if (log == tree.files.end()) return newest;
    for (const auto &[argument, key] :
         key_log_entries(std::string(log->second.begin(), log->second.end())))
        if (argument == input) newest = key;
    return newest;
}

// One input's view of a cut tree: the classes of the input, its copy, its
// wrapped key and the key log, which run's key its newest key-log line holds,
// and whether its copy is unsound. The programs treat each input on its own,
// so a cut tree whose every input's view has been seen before behaves as trees
// already run again. Temporaries are left out: neither program reads one, a
// run removes them by name alone, and every tree run again is checked for
// them.
std::string input_view(const Tree &tree, const Tree &initial, const Tree &final_tree,
                       const PowerCutCase &scenario, const std::string &input,
                       const Judgement &judgement) {
    const std::string base = base_name(input);
    const std::string copy = scenario.folder + "/" + base;
    const std::string log_path = scenario.folder + "/" + kKeyLogFile;
    const auto class_of = [&](const std::string &path) {
        return file_class(tree, initial, final_tree, path);
    };
    const std::string newest = newest_logged_key(tree, scenario, input);
    std::string line = "with its line of this run";
    if (newest.empty()) line = "without a line for it";
    if (!newest.empty() && newest == newest_logged_key(initial, scenario, input))
        line = "with its line of an earlier run";
    const bool unsound = std::find(judgement.unsound.begin(), judgement.unsound.end(), copy) !=
                         judgement.unsound.end();
    const std::string log_class = class_of(log_path);
    const bool torn = log_class == "other-unended";
    return input + ": input " + class_of(input) + ", copy " + class_of(copy) + ", wrapped key " +
           class_of(scenario.folder + "/" + wrapped_key_file_name(base)) + ", key log " + line +
           (torn ? ", torn" : "") + (unsound ? ", unsound" : "");
}

// The key log after a run over a log that held `was`: it grows only, its new
// lines start on a line of their own and are whole "input:key" lines of the
// scenario's inputs.
void expect_key_log_grown(const std::string &was, const std::string &now,
                          const PowerCutCase &scenario) {
    ASSERT_EQ(now.compare(0, was.size(), was), 0) << "the key log lost bytes:\n" << now;
    std::string added = now.substr(was.size());
    if (!was.empty() && was.back() != '\n' && !added.empty()) {
        EXPECT_EQ(added.front(), '\n') << "a new line glued onto a torn one:\n" << now;
        added.erase(0, 1);
    }
    EXPECT_TRUE(added.empty() || added.back() == '\n') << "the key log ends inside a line";
    const auto entries = key_log_entries(added);
    EXPECT_EQ(entries.size(), lines_of(added).size()) << "a new key-log line is not whole:\n"
                                                      << added;
    for (const auto &[argument, key] : entries)
        EXPECT_NE(std::find(scenario.inputs.begin(), scenario.inputs.end(), argument),
                  scenario.inputs.end())
            << "a key-log line for no input: " << argument;
}

RunResult check_folder(const std::string &root, const PowerCutCase &scenario,
                       bool with_sources = false) {
    std::vector<std::string> args = {"--check", scenario.folder};
    // The inputs of a scenario into another folder share one folder.
    const std::string sources = fs::path(scenario.inputs.front()).parent_path().string();
    if (with_sources) args.insert(args.end(), {"--sources", sources.empty() ? "." : sources});
    return run_program(kDecrypt, args, {.directory = root});
}

// --check fails a cut tree with an unsound copy and names it; the same command
// run again leaves a sound folder: --check passes, every input has its copy
// under its own key, the key log only grew, and no temporary stays.
//
// Into another folder nothing is flushed, and where a file system may keep a
// folder's changes in any order (the reorder model), a cut can leave a copy
// beside an earlier key that the key log also names: only the sources tell
// it, so --check is given them there.
void expect_checked_and_repaired(const std::string &root, const CrashState &state,
                                 const PowerCutCase &scenario,
                                 const std::map<std::string, Bytes> &before,
                                 const Judgement &judgement) {
    const Tree &cut = state.tree;
    write_tree(root, cut);
    const bool in_place = scenario.inputs.front().rfind(scenario.folder + "/", 0) == 0;
    if (!judgement.unsound.empty()) {
        const RunResult check =
            check_folder(root, scenario, !in_place && state.model == CutModel::kReorder);
        EXPECT_EQ(check.status, 1) << "--check passes an unsound copy:\n" << check.out;
        // --check quotes each name it prints.
        const auto names = [&](const std::string &name) {
            return check.out.find("FAIL '" + name + "':") != std::string::npos;
        };
        for (const std::string &copy : judgement.unsound)
            EXPECT_TRUE(names(base_name(copy)) || names(wrapped_key_file_name(base_name(copy))))
                << "--check does not name " << copy << ":\n"
                << check.out;
    }

    const RunResult again = run_program(kTool, scenario.args, {.directory = root});
    EXPECT_EQ(again.status, 1) << again.out << again.err;
    const RunResult recheck = check_folder(root, scenario);
    EXPECT_EQ(recheck.status, 0) << "--check fails the folder after a re-run:\n"
                                 << recheck.out << "the re-run said:\n"
                                 << again.out;
    const Tree repaired = read_tree(root);
    const Judgement after = judge(repaired, scenario, before);
    EXPECT_EQ(listed(after.lost), listed({})) << "inputs lost after the re-run";
    EXPECT_EQ(listed(after.unsound), listed({})) << "unsound copies after the re-run";
    EXPECT_EQ(listed(after.uncopied), listed({})) << "inputs without their copy after the re-run:\n"
                                                  << again.out;
    const std::string log_path = scenario.folder + "/" + kKeyLogFile;
    const auto text_at = [](const Tree &tree, const std::string &path) {
        const auto found = tree.files.find(path);
        return found == tree.files.end() ? std::string()
                                         : std::string(found->second.begin(), found->second.end());
    };
    expect_key_log_grown(text_at(cut, log_path), text_at(repaired, log_path), scenario);
    EXPECT_EQ(temporary_files(root), std::vector<std::string>{});
}

void lay_out(const std::string &root, const PowerCutCase &scenario) {
    fs::create_directories(root);
    if (!scenario.earlier_args.empty()) {
        for (const auto &[path, content] : scenario.earlier)
            write_bytes(root + "/" + path, content);
        ASSERT_EQ(run_program(kTool, scenario.earlier_args, {.directory = root}).status, 1);
    }
    for (const auto &[path, content] : scenario.files) write_bytes(root + "/" + path, content);
}

// A scenario's run, recorded, and every tree a cut during it can leave, each
// once as the programs see it.
struct Recorded {
    Tree initial;
    Tree final_tree;
    std::map<std::string, Bytes> before;  // each input's content when the run began
    std::vector<CrashState> states;
};

// Lays the scenario out in root and runs its command there with every
// file-changing call recorded.
void record_run(const PowerCutCase &scenario, const std::string &root, const std::string &record,
                Recorded *recorded) {
    lay_out(root, scenario);
    ASSERT_FALSE(testing::Test::HasFailure());
    recorded->initial = read_tree(root);
    for (const std::string &input : scenario.inputs)
        recorded->before[input] = recorded->initial.files.at(input);
    RunOptions options = {.directory = root, .timeout_seconds = 60};
    options.environment = {"CALL_INTERPOSER_RECORD=" + record};
    options.preload = kInterposer;
    const RunResult run = run_program(kTool, scenario.args, options);
    ASSERT_EQ(run.status, 1) << run.out << run.err;
    const std::vector<RecordedCall> calls =
        parse_record(read_text(record), read_bytes(record + ".bytes"), root);
    recorded->final_tree = read_tree(root);
    // A call the interposer missed would show here.
    ASSERT_TRUE(replay_all(recorded->initial, calls) == recorded->final_tree)
        << "the record does not replay the run";
    // Neither program reads a temporary, and a run removes them by name alone,
    // so trees that differ only there are judged, checked and run again alike.
    recorded->states = crash_states(recorded->initial, calls, [](const std::string &path) {
        return base_name(path).rfind(kTemporaryPrefix, 0) == 0;
    });
}

class PowerCut : public testing::TestWithParam<PowerCutCase> {
   protected:
    void SetUp() override {
        base_ = std::filesystem::canonical(scratch_.path).string();
        record_run(GetParam(), base_ + "/work", base_ + "/record", &recorded_);
    }
    ScratchDirectory scratch_;
    std::string base_;
    Recorded recorded_;
};

// In place, no cut loses an input or leaves a copy beside a key it does not
// decrypt under; into another folder, no cut touches an input.
TEST_P(PowerCut, NoCutLosesAnInputOrLeavesACopyWithoutItsKeyInPlace) {
    const PowerCutCase &scenario = GetParam();
    const bool in_place = scenario.inputs.front().rfind(scenario.folder + "/", 0) == 0;
    for (const CrashState &state : recorded_.states) {
        SCOPED_TRACE(state.how);
        const Judgement judgement = judge(state.tree, scenario, recorded_.before);
        EXPECT_EQ(listed(judgement.lost), listed({})) << "inputs lost";
        if (in_place) {
            EXPECT_EQ(listed(judgement.mismatched), listed({})) << "copies without their key";
        }
    }
    RecordProperty("cut_trees", static_cast<int>(recorded_.states.size()));
}

// --check fails every cut tree with an unsound copy, naming it, and the same
// command run again over a cut tree leaves a sound folder. Cut trees whose
// every input's view was seen in a tree already run again are skipped.
TEST_P(PowerCut, CheckFailsEveryBrokenCutAndARerunRepairsIt) {
    const PowerCutCase &scenario = GetParam();
    std::set<std::string> views_seen;
    int trees_run_again = 0;
    for (const CrashState &state : recorded_.states) {
        SCOPED_TRACE(state.how);
        const Judgement judgement = judge(state.tree, scenario, recorded_.before);
        bool unseen = false;
        for (const std::string &input : scenario.inputs)
            unseen |= views_seen
                          .insert(input_view(state.tree, recorded_.initial, recorded_.final_tree,
                                             scenario, input, judgement))
                          .second;
        if (!unseen) continue;
        ++trees_run_again;
        expect_checked_and_repaired(base_ + "/cut", state, scenario, recorded_.before, judgement);
        if (HasFailure()) break;
    }
    RecordProperty("trees_run_again", trees_run_again);
}

// The record of a program that changes files through a folder's descriptor
// (openat, renameat, renameat2, unlinkat, mkdirat, the folder's fsync) as
// well as by path replays to what it left, with every kind of call in it.
TEST(Record, ReplaysCallsMadeThroughAFolderDescriptor) {
    ScratchDirectory scratch;
    const std::string base = fs::canonical(scratch.path).string();
    const std::string root = base + "/work", record = base + "/record";
    fs::create_directories(root);
    RunOptions options = {.directory = root, .timeout_seconds = 60};
    options.environment = {"CALL_INTERPOSER_RECORD=" + record};
    options.preload = kInterposer;
    const RunResult run = run_program(kCallMaker, {}, options);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<RecordedCall> calls =
        parse_record(read_text(record), read_bytes(record + ".bytes"), root);
    const Tree expected = {{{"out/Aeskey.txt", to_bytes("a.cfg:KEY\nb.cfg:KEY\n")},
                            {"out/b.cfg", to_bytes("bee\n")},
                            {"out/c.cfg", to_bytes("FIRST line\nsecond line\n")}},
                           {"out"}};
    EXPECT_TRUE(read_tree(root) == expected);
    EXPECT_TRUE(replay_all({}, calls) == expected) << read_text(record);
    std::set<CallKind> kinds;
    for (const RecordedCall &call : calls) kinds.insert(call.kind);
    EXPECT_EQ(kinds.size(), 8u) << read_text(record);
}

INSTANTIATE_TEST_SUITE_P(Table, PowerCut, testing::ValuesIn(power_cut_cases()),
                         [](const auto &info) { return info.param.name; });

}  // namespace
