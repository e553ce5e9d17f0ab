// The power-cut model on its own, without a file system: records read back,
// and for small runs the trees each model can and cannot leave.
#include "power_cut_model.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

namespace {

// The root is absolute with no trailing "/", as parse_record requires. Its ParseRecord line
// "/scratch/workshop/x" shares this prefix as text but is not below it, so that call must be left
// out.
const std::string kRoot = "/scratch/work";

// Copies the characters byte by byte, with no terminating zero, so text("abc") is three bytes
// long.
Bytes text(const std::string &value) {
    return Bytes(value.begin(), value.end());
}

// An open that must make a new file (O_CREAT with O_EXCL). The last field only labels the call in
// messages, so any wording works there.
RecordedCall create(const std::string &path) {
    return {CallKind::kOpen, path, "", O_WRONLY | O_CREAT | O_EXCL, 0, {}, "create " + path};
}

// The offset is where the write starts in the file. Writes past the current end are how the table
// models appends.
RecordedCall write_at(const std::string &path, uint64_t offset, const Bytes &bytes) {
    return {CallKind::kWrite, path, "", 0, offset, bytes, "write " + path};
}

// One helper serves both a file's fsync and a folder's fsync; the path decides which. sync("d")
// keeps folder d's entries, while sync("d/f") keeps only that file's data.
RecordedCall sync(const std::string &path) {
    return {CallKind::kSync, path, "", 0, 0, {}, "fsync " + path};
}

// The rename's old name goes in path and its new name in to, matching what parse_record produces.
RecordedCall rename_to(const std::string &from, const std::string &to) {
    return {CallKind::kRename, from, to, 0, 0, {}, "rename " + from + " " + to};
}

// An unlink is recorded by path alone, with no flags, offset or bytes.
RecordedCall unlink_of(const std::string &path) {
    return {CallKind::kUnlink, path, "", 0, 0, {}, "unlink " + path};
}

// A run over initial, and trees that the models up to and including `from`
// can leave (can_leave) or that none can (never).
struct ModelCase {
    std::string name;
    Tree initial;
    std::vector<RecordedCall> calls;
    std::vector<std::pair<Tree, CutModel>> can_leave;  // the tree, the first model leaving it
    // Trees that no model at all may leave. They are checked against every state, whatever model
    // it is tagged with.
    std::vector<Tree> never;
};

// gtest calls this to print a failing row, so a failure shows the case name rather than a dump of
// the struct's bytes.
void PrintTo(const ModelCase &row, std::ostream *os) {
    *os << row.name;
}

// Each of these three words is three bytes long, so every tree stays far below the 4 KiB cut
// boundary.
const Bytes kOld = text("old");
const Bytes kNew = text("new");
const Bytes kKey = text("key");

std::vector<ModelCase> model_cases() {
    // 5000 bytes makes one write cross the 4096 boundary. Under the models, first_page (bytes 0 to
    // 4095) is then the only place this write may be torn.
    const Bytes long_text(5000, 'x');
    const Bytes first_page(long_text.begin(), long_text.begin() + 4096);
    // The log starts at 4090 bytes and gets 20 more at offset 4090. That append reaches 4096 after
    // 6 bytes, so log_torn is 4096 bytes long and log_whole is 4110.
    const Bytes log_start(4090, 'l');
    Bytes log_torn = log_start;
    log_torn.insert(log_torn.end(), 6, 'n');
    Bytes log_whole = log_start;
    log_whole.insert(log_whole.end(), 20, 'n');
    // This run creates a temporary file, writes it and renames it without an fsync. What d/f holds
    // after a cut then depends on the model and on whether d/f existed before.
    const std::vector<RecordedCall> replace_target = {create("d/.t"), write_at("d/.t", 0, kNew),
                                                      rename_to("d/.t", "d/f")};
    // A key and a copy written and synced, the folder synced, then renamed
    // into place one after the other, the copy over an older file.
    std::vector<RecordedCall> pair_renames = {
        create("d/.k"), write_at("d/.k", 0, kKey), sync("d/.k"),
        create("d/.c"), write_at("d/.c", 0, kNew), sync("d/.c"),
        sync("d"),      rename_to("d/.k", "d/k")};
    // The copy is taken before the second rename is pushed. That way the synced run gets sync("d")
    // between the two renames, while pair_renames gets the renames back to back.
    std::vector<RecordedCall> pair_renames_synced = pair_renames;
    pair_renames_synced.push_back(sync("d"));
    pair_renames.push_back(rename_to("d/.c", "d/c"));
    pair_renames_synced.push_back(rename_to("d/.c", "d/c"));
    // Each Tree literal is {files, folders}. A file mapped to {} is present but empty, which
    // differs from a file that is absent.
    return {
        {.name = "AnUnsyncedNewFileIsMissingEmptyOrWhole",
         .initial = {{}, {"d"}},
         .calls = {create("d/f"), write_at("d/f", 0, kNew)},
         .can_leave = {{{{}, {"d"}}, CutModel::kOrdered},
                       {{{{"d/f", {}}}, {"d"}}, CutModel::kOrdered},
                       {{{{"d/f", kNew}}, {"d"}}, CutModel::kOrdered}},
         .never = {}},
        {.name = "AnUnsyncedWriteIsCutOnlyAtAPageBoundary",
         .initial = {{{"f", {}}}, {}},
         .calls = {write_at("f", 0, long_text)},
         .can_leave = {{{{{"f", first_page}}, {}}, CutModel::kOrdered}},
         .never = {{{{"f", Bytes(long_text.begin(), long_text.begin() + 100)}}, {}}}},
        {.name = "AnAppendAcrossAPageBoundaryIsCutThere",
         .initial = {{{"log", log_start}}, {}},
         .calls = {write_at("log", 4090, Bytes(20, 'n'))},
         .can_leave = {{{{{"log", log_torn}}, {}}, CutModel::kOrdered},
                       {{{{"log", log_whole}}, {}}, CutModel::kOrdered}},
         .never = {}},
        {.name = "ASyncedWriteStaysOnceALaterEntryIsKept",
         .initial = {{{"f", {}}}, {}},
         .calls = {write_at("f", 0, kNew), sync("f"), create("mark")},
         .can_leave = {{{{{"f", kNew}, {"mark", {}}}, {}}, CutModel::kOrdered}},
         .never = {{{{"f", {}}, {"mark", {}}}, {}}}},
        {.name = "WithoutASyncTheLaterEntryMayComeFirst",
         .initial = {{{"f", {}}}, {}},
         .calls = {write_at("f", 0, kNew), create("mark")},
         .can_leave = {{{{{"f", {}}, {"mark", {}}}, {}}, CutModel::kOrdered}},
         .never = {}},
        {.name = "AFolderKeepsItsChangesAsAPrefixUnlessReordered",
         .initial = {{}, {}},
         .calls = {create("a"), create("b")},
         .can_leave = {{{{{"a", {}}}, {}}, CutModel::kOrdered},
                       {{{{"a", {}}, {"b", {}}}, {}}, CutModel::kOrdered},
                       {{{{"b", {}}}, {}}, CutModel::kReorder}},
         .never = {}},
        {.name = "AFolderSyncKeepsEarlierChangesEvenReordered",
         .initial = {{}, {"d"}},
         .calls = {create("d/a"), sync("d"), create("d/b"), create("d/c")},
         .can_leave = {{{{{"d/a", {}}, {"d/c", {}}}, {"d"}}, CutModel::kReorder}},
         .never = {{{{"d/b", {}}}, {"d"}},
                   {{{"d/c", {}}}, {"d"}},
                   {{{"d/b", {}}, {"d/c", {}}}, {"d"}}}},
        {.name = "AReorderedRenameMayKeepBothNamesOrNeither",
         .initial = {{{"d/.t", kNew}}, {"d"}},
         .calls = {rename_to("d/.t", "d/f")},
         .can_leave = {{{{{"d/f", kNew}}, {"d"}}, CutModel::kOrdered},
                       {{{{"d/.t", kNew}, {"d/f", kNew}}, {"d"}}, CutModel::kReorder},
                       {{{}, {"d"}}, CutModel::kReorder}},
         .never = {}},
        {.name = "ALaterRenameMayGoInAloneUnlessTheFolderIsSyncedBetween",
         .initial = {{{"d/c", kOld}}, {"d"}},
         .calls = pair_renames,
         .can_leave = {{{{{"d/.k", kKey}, {"d/c", kNew}}, {"d"}}, CutModel::kReorder}},
         .never = {}},
        {.name = "AFolderSyncBetweenTwoRenamesKeepsTheirOrder",
         .initial = {{{"d/c", kOld}}, {"d"}},
         .calls = pair_renames_synced,
         .can_leave = {{{{{"d/k", kKey}, {"d/c", kNew}}, {"d"}}, CutModel::kOrdered},
                       {{{{"d/k", kKey}, {"d/.c", kNew}, {"d/c", kNew}}, {"d"}},
                        CutModel::kReorder}},
         .never = {{{{"d/.k", kKey}, {"d/c", kNew}}, {"d"}}, {{{"d/c", kNew}}, {"d"}}}},
        {.name = "ASyncedFolderKeepsItsEntriesOnceALaterWriteIsKept",
         .initial = {{{"x", {}}}, {"d"}},
         .calls = {create("d/a"), sync("d"), write_at("x", 0, kNew), sync("x")},
         .can_leave = {{{{{"d/a", {}}, {"x", kNew}}, {"d"}}, CutModel::kOrdered}},
         .never = {{{{"x", kNew}}, {"d"}}}},
        {.name = "FoldersKeepTheirChangesIndependently",
         .initial = {{}, {"d", "e"}},
         .calls = {create("d/a"), create("e/b")},
         .can_leave = {{{{{"e/b", {}}}, {"d", "e"}}, CutModel::kOrdered}},
         .never = {}},
        {.name = "ARenameOverAFileCarriesItsDataExceptUnderWriteback",
         .initial = {{{"d/f", kOld}}, {"d"}},
         .calls = replace_target,
         .can_leave = {{{{{"d/f", kNew}}, {"d"}}, CutModel::kOrdered},
                       {{{{"d/f", {}}}, {"d"}}, CutModel::kWriteback}},
         .never = {}},
        {.name = "ARenameToANewNameCarriesItsDataOnlyWhenOrdered",
         .initial = {{}, {"d"}},
         .calls = replace_target,
         .can_leave = {{{{{"d/f", kNew}}, {"d"}}, CutModel::kOrdered},
                       {{{{"d/f", {}}}, {"d"}}, CutModel::kReplace}},
         .never = {}},
        {.name = "ASyncedFileIsWholeWhateverRenameKeepsIt",
         .initial = {{}, {"d"}},
         .calls = {create("d/.t"), write_at("d/.t", 0, kNew), sync("d/.t"),
                   rename_to("d/.t", "d/f")},
         .can_leave = {{{{{"d/f", kNew}}, {"d"}}, CutModel::kOrdered}},
         .never = {{{{"d/f", {}}}, {"d"}}}},
        {.name = "AnUnlinkedFileMayStayUntilItsFolderIsSynced",
         .initial = {{{"d/f", kOld}}, {"d"}},
         .calls = {unlink_of("d/f"), sync("d"), create("d/g")},
         .can_leave = {{{{{"d/f", kOld}}, {"d"}}, CutModel::kOrdered},
                       {{{{"d/g", {}}}, {"d"}}, CutModel::kOrdered}},
         .never = {{{{"d/f", kOld}, {"d/g", {}}}, {"d"}}}},
        {.name = "ATruncatingOpenEmptiesTheFileInItsDataOrder",
         .initial = {{{"f", kOld}}, {}},
         .calls = {{CallKind::kOpen, "f", "", O_WRONLY | O_TRUNC, 0, {}, "open f"},
                   write_at("f", 0, kNew)},
         .can_leave = {{{{{"f", {}}}, {}}, CutModel::kOrdered},
                       {{{{"f", kNew}}, {}}, CutModel::kOrdered}},
         .never = {}},
        {.name = "AMadeFolderHoldsNothingUntilItsOwnEntryIsKept",
         .initial = {{}, {}},
         .calls = {{CallKind::kMkdir, "out", "", 0, 0, {}, "mkdir out"},
                   create("out/a"),
                   sync("out")},
         .can_leave = {{{{}, {"out"}}, CutModel::kOrdered},
                       {{{{"out/a", {}}}, {"out"}}, CutModel::kOrdered}},
         .never = {}},
    };
}

// The fixture adds nothing; each row of model_cases becomes its own test instance.
class CutModels : public testing::TestWithParam<ModelCase> {};

TEST_P(CutModels, LeaveWhatTheyMayAndNeverWhatTheyMayNot) {
    const ModelCase &row = GetParam();
    // The default unseen accepts no path, so trees are merged only when they are wholly equal.
    const std::vector<CrashState> states = crash_states(row.initial, row.calls);
    // Searches linearly and returns the first state whose tree is equal, or null if none is. Since
    // states are distinct, at most one can match.
    const auto find = [&](const Tree &tree) -> const CrashState * {
        for (const CrashState &state : states)
            if (state.tree == tree) return &state;
        return nullptr;
    };
    // A can_leave tree must appear, and its recorded model must be the expected first one.
    // Comparing the model names as strings makes a mismatch print readably.
    for (size_t i = 0; i < row.can_leave.size(); ++i) {
        const auto &[tree, first_model] = row.can_leave[i];
        const CrashState *found = find(tree);
        ASSERT_NE(found, nullptr) << "tree " << i << " of can_leave never left";
        EXPECT_STREQ(cut_model_name(found->model), cut_model_name(first_model))
            << "tree " << i << " of can_leave, left by: " << found->how;
    }
    // gtest builds the streamed message only when the expectation fails. So found->how is read
    // only when found is not null.
    for (size_t i = 0; i < row.never.size(); ++i) {
        const CrashState *found = find(row.never[i]);
        EXPECT_EQ(found, nullptr) << "tree " << i << " of never left by: " << found->how;
    }
    // Every tree once, the run's whole result and the start among them.
    for (size_t i = 0; i < states.size(); ++i)
        for (size_t j = i + 1; j < states.size(); ++j)
            EXPECT_FALSE(states[i].tree == states[j].tree);
    // A cut after the last call must leave the run's full result, and a cut before the first call
    // must leave the initial tree. Both belong to every model, so both must be listed.
    EXPECT_NE(find(replay_all(row.initial, row.calls)), nullptr);
    EXPECT_NE(find(row.initial), nullptr);
}

// ValuesIn builds one instance per row and names it by row.name. Each name must therefore be
// unique and use only characters valid in a test name.
INSTANTIATE_TEST_SUITE_P(Table, CutModels, testing::ValuesIn(model_cases()),
                         [](const auto &info) { return info.param.name; });

// d/.t is synced before the rename, so d/f can never turn up empty. With unseen hiding d/.t, just
// two outcomes remain: d/f absent, or d/f holding kNew.
TEST(CrashStates, TreesThatDifferOnlyInUnseenFilesCountOnce) {
    const Tree initial = {{}, {"d"}};
    const std::vector<RecordedCall> calls = {create("d/.t"), write_at("d/.t", 0, kNew),
                                             sync("d/.t"), rename_to("d/.t", "d/f")};
    const auto unseen = [](const std::string &path) { return path == "d/.t"; };
    // Each state is reduced to whether d/f exists and what it holds. Any other difference between
    // states can only be in the unseen d/.t.
    std::set<std::pair<bool, Bytes>> shown;  // whether d/f is there, and what it holds
    for (const CrashState &state : crash_states(initial, calls, unseen)) {
        const auto f = state.tree.files.find("d/f");
        const bool there = f != state.tree.files.end();
        // A false second from insert means two states looked alike once d/.t is ignored. That
        // would mean the merge under unseen failed.
        EXPECT_TRUE(shown.insert({there, there ? f->second : Bytes()}).second) << state.how;
    }
    const std::set<std::pair<bool, Bytes>> expected = {{false, {}}, {true, kNew}};
    EXPECT_EQ(shown, expected);
    // Without unseen, states that differ only in d/.t (missing, empty or whole, with d/f still
    // absent) count separately. So there must be more than the two merged ones.
    EXPECT_GT(crash_states(initial, calls).size(), shown.size());
}

// Trace of this run: d/.t becomes "abcdef", then "XY" at offset 2 gives "abXYef". The rename
// replaces kOld in a.cfg, d/gone goes, and the truncate, whose offset field is the length kept,
// leaves "abXYe".
TEST(ReplayAll, EndsWhereTheRunEnded) {
    const Tree initial = {{{"d/a.cfg", kOld}, {"d/gone", kOld}}, {"d"}};
    const std::vector<RecordedCall> calls = {
        create("d/.t"),
        write_at("d/.t", 0, text("abcdef")),
        write_at("d/.t", 2, text("XY")),
        rename_to("d/.t", "d/a.cfg"),
        unlink_of("d/gone"),
        {CallKind::kTruncate, "d/a.cfg", "", 0, 5, {}, "ftruncate"}};
    const Tree expected = {{{"d/a.cfg", text("abXYe")}}, {"d"}};
    EXPECT_EQ(replay_all(initial, calls), expected);
}

// Ten record lines yield eight calls. The write to a "(deleted)" file is left out, and so is the
// one under /scratch/workshop, which lies outside the root.
TEST(ParseRecord, ReadsCallsBelowTheRootAndLeavesOutTheRest) {
    const Bytes bytes = text("keyline\nABCD");
    const std::string record =
        "mkdir\t/scratch/work/out\n"
        "open 7 " +
        std::to_string(O_WRONLY | O_CREAT | O_APPEND) +
        "\t/scratch/work/out/Aeskey.txt\n"
        "write 0 8 0\t/scratch/work/out/Aeskey.txt\n"
        "write 0 4 8\t/tmp/#12 (deleted)\n"
        "write 0 4 8\t/scratch/workshop/x\n"
        "fsync\t/scratch/work/out\n"
        "rename 0\t/scratch/work/out/./.t\t/scratch/work/out/a.cfg\n"
        "ftruncate 3\t/scratch/work/out/a.cfg\n"
        "fdatasync\t/scratch/work\n"
        "unlink\t/scratch/work/out/b\n";
    // Paths come back relative to kRoot: "out/./.t" reads as "out/.t", and fdatasync on the root
    // itself gives the path "".
    const std::vector<RecordedCall> calls = parse_record(record, bytes, kRoot);
    ASSERT_EQ(calls.size(), 8u);
    EXPECT_EQ(calls[0].kind, CallKind::kMkdir);
    EXPECT_EQ(calls[0].path, "out");
    EXPECT_EQ(calls[1].flags, O_WRONLY | O_CREAT | O_APPEND);
    // The eight bytes this write carries are taken from the start of the bytes file, which is
    // "keyline\n".
    EXPECT_EQ(calls[2].bytes, text("keyline\n"));
    EXPECT_EQ(calls[3].kind, CallKind::kSync);
    EXPECT_EQ(calls[4].path, "out/.t");
    EXPECT_EQ(calls[4].to, "out/a.cfg");
    // The number on the ftruncate line becomes the offset field, which holds the length the
    // truncate leaves.
    EXPECT_EQ(calls[5].offset, 3u);
    EXPECT_EQ(calls[6].path, "");
    EXPECT_EQ(calls[7].kind, CallKind::kUnlink);
}

// Each line must throw on its own. The cases are a link, a rename carrying flag 2, a truncate by
// path, a rename leaving the root, a write whose length runs past the three bytes given, and a
// field that is not a number.
TEST(ParseRecord, RefusesWhatTheReplayCannotModel) {
    for (const std::string line :
         {"link\t/scratch/work/a\t/scratch/work/b\n",
          "rename 2\t/scratch/work/a\t/scratch/work/b\n", "truncate\t/scratch/work/a\n",
          "rename 0\t/scratch/work/a\t/elsewhere/b\n", "write 0 99 0\t/scratch/work/a\n",
          "write x\t/scratch/work/a\n"}) {
        EXPECT_THROW(parse_record(line, text("abc"), kRoot), std::runtime_error) << line;
    }
}

}  // namespace
