// The rules of an output folder as tables, without running the tool: the plan
// of one input from its facts, the order its outputs go in place, the shape of
// a temporary name, what counts as text, and the key log's lines, parsed and
// appended.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "input_plan.h"
#include "key_log.h"
#include "locked_folder.h"
#include "output_names.h"
#include "program_runner.h"
#include "text_content.h"

namespace {

// A readable input into another folder, with a ".cfg" name and nothing at
// its wrapped key's path: what most inputs are.
InputFacts plain_input() {
    // Value-initialised first, so every fact not set below is false or zero.
    InputFacts facts = {};
    facts.source = SourceState::kReadable;
    facts.own_wrapped_key_file = true;
    facts.wrapped_key_path = WrappedKeyPath::kNothing;
    return facts;
}

// One case of the plan table: a change applied to plain_input, the verdict expected, and for
// kEncrypt the flush expected.
struct PlanRow {
    const char *name;
    void (*change)(InputFacts *);
    Verdict verdict;
    bool flush;
};

TEST(InputPlan, RefusesOrPlansEachInputFromItsFacts) {
    using enum Verdict;
    // Each change is a lambda with no captures, so it converts to the plain function pointer that
    // PlanRow holds.
    const PlanRow rows[] = {
        {"plain", [](InputFacts *) {}, kEncrypt, false},
        {"in place", [](InputFacts *f) { f->in_place = true; }, kEncrypt, true},
        {"name without .cfg", [](InputFacts *f) { f->own_wrapped_key_file = false; }, kEncrypt,
         false},
        {"an earlier wrapped key beside",
         [](InputFacts *f) { f->wrapped_key_path = WrappedKeyPath::kWrappedKey; }, kEncrypt, false},
        {"a wrapped key cut short beside",
         [](InputFacts *f) { f->wrapped_key_path = WrappedKeyPath::kCutShort; }, kEncrypt, false},
        {"a link at the wrapped key",
         [](InputFacts *f) { f->wrapped_key_path = WrappedKeyPath::kNotRegular; }, kEncrypt, false},
        {"in place beside a stale wrapped key",
         [](InputFacts *f) {
             // In place, a stale wrapped key beside the input is no bar; the plan still encrypts
             // and flushes.
             f->in_place = true;
             f->wrapped_key_path = WrappedKeyPath::kWrappedKey;
         },
         kEncrypt, true},
        {"control character", [](InputFacts *f) { f->control_character = true; }, kControlCharacter,
         false},
        {"temporary name", [](InputFacts *f) { f->temporary_name = true; }, kTemporaryName, false},
        {"wrapped key name", [](InputFacts *f) { f->wrapped_key_name = true; }, kWrappedKeyName,
         false},
        {"key log", [](InputFacts *f) { f->key_log = true; }, kKeyLog, false},
        {"cannot be opened", [](InputFacts *f) { f->source = SourceState::kOpenFailed; },
         kOpenFailed, false},
        {"a folder", [](InputFacts *f) { f->source = SourceState::kNotFileOrPipe; }, kReadFailed,
         false},
        {"empty", [](InputFacts *f) { f->source = SourceState::kEmpty; }, kReadFailed, false},
        {"read fails", [](InputFacts *f) { f->source = SourceState::kReadFailed; }, kReadFailed,
         false},
        {"in place and a copy already",
         [](InputFacts *f) {
             // Being in place together with already_encrypted is refused, while each fact alone
             // still encrypts.
             f->in_place = true;
             f->already_encrypted = true;
         },
         kAlreadyEncrypted, false},
        {"copy path holds another input", [](InputFacts *f) { f->copy_path_taken = true; },
         kCopyPathTaken, false},
        {"a user's file at the wrapped key",
         [](InputFacts *f) { f->wrapped_key_path = WrappedKeyPath::kOtherFile; },
         kWrappedKeyPathTaken, false},
        {"another input at the wrapped key",
         [](InputFacts *f) { f->wrapped_key_path = WrappedKeyPath::kRunInput; },
         kWrappedKeyPathTaken, false},
        {"a user's file at a wrapped key path it does not use",
         [](InputFacts *f) {
             // A user's file at the wrapped key path blocks the input only when the input would
             // write its own wrapped key file there.
             f->own_wrapped_key_file = false;
             f->wrapped_key_path = WrappedKeyPath::kOtherFile;
         },
         kEncrypt, false},
        // The name is refused before the file is looked at.
        {"key log named with a control character",
         [](InputFacts *f) {
             // When both facts are set, kControlCharacter wins over kKeyLog.
             f->key_log = true;
             f->control_character = true;
         },
         kControlCharacter, false},
    };
    // Each row starts from a fresh plain_input, so only the facts that row changes differ from the
    // common case.
    for (const PlanRow &row : rows) {
        SCOPED_TRACE(row.name);
        InputFacts facts = plain_input();
        row.change(&facts);
        const InputPlan plan = plan_input(facts);
        EXPECT_EQ(plan.verdict, row.verdict);
        // flush and own_wrapped_key_file are checked only for kEncrypt; for other verdicts the
        // test leaves their values open.
        if (row.verdict == kEncrypt) {
            EXPECT_EQ(plan.flush, row.flush);
            EXPECT_EQ(plan.own_wrapped_key_file, facts.own_wrapped_key_file);
        }
    }
}

// The table shows copy_may_follow is false only for a plan with its own wrapped key file called
// with (false, true); the same arguments pass without one.
TEST(InputPlan, ACopyFollowsUnlessAnEarlierKeyStaysUnmatched) {
    const InputPlan with_key = {Verdict::kEncrypt, false, true};
    const InputPlan without_key = {Verdict::kEncrypt, false, false};
    EXPECT_TRUE(copy_may_follow(with_key, true, true));
    EXPECT_TRUE(copy_may_follow(with_key, false, false));
    EXPECT_FALSE(copy_may_follow(with_key, false, true));
    EXPECT_TRUE(copy_may_follow(without_key, false, true));
}

// The outcome of the writes before any step, and the steps and ending that commit_steps must
// choose for it.
struct CommitRow {
    const char *name;
    bool in_place;
    bool own_key;
    WriteOutcome outcome;  // logged, wrapped key ready, copy ready, copy path taken
    std::vector<CommitStep> steps;
    Ending ending;
};

TEST(InputPlan, PutsOutputsInPlaceInAnOrderThatLosesNoKey) {
    using enum CommitStep;
    // The cases share a pattern. A wrapped key is placed before its copy, and in place a folder
    // flush sits between them. When the key log failed and there is no wrapped key to record the
    // key, both outputs are dropped and the ending is kKeyNotRecorded. When a copy fails, no
    // wrapped key is placed where an earlier copy or the input would sit beside it without its
    // key.
    const CommitRow rows[] = {
        {"new pair elsewhere",
         false,
         true,
         {true, true, true, false},
         {kRemoveOldCopy, kPlaceWrappedKey, kPlaceCopy},
         Ending::kDone},
        {"over an earlier pair",
         false,
         true,
         {true, true, true, true},
         {kRemoveOldCopy, kPlaceWrappedKey, kPlaceCopy},
         Ending::kDone},
        {"pair elsewhere, key log failed",
         false,
         true,
         {false, true, true, false},
         {kRemoveOldCopy, kPlaceWrappedKey, kPlaceCopy},
         Ending::kDone},
        {"in place",
         true,
         true,
         {true, true, true, false},
         {kPlaceWrappedKey, kFlushFolder, kPlaceCopy},
         Ending::kDone},
        {"in place, key log failed: a wrapped key alone is no record",
         true,
         true,
         {false, true, true, false},
         {kDropWrappedKey, kDropCopy},
         Ending::kKeyNotRecorded},
        {"in place, copy failed: no wrapped key beside the input",
         true,
         true,
         {true, true, false, false},
         {kDropWrappedKey},
         Ending::kCopyFailed},
        {"in place without .cfg",
         true,
         false,
         {true, false, true, false},
         {kDropWrappedKey, kFlushFolder, kPlaceCopy},
         Ending::kDone},
        {"in place without .cfg, key log failed",
         true,
         false,
         {false, false, true, false},
         {kDropWrappedKey, kDropCopy},
         Ending::kKeyNotRecorded},
        {"elsewhere without .cfg, key log failed",
         false,
         false,
         {false, false, true, true},
         {kDropWrappedKey, kDropCopy},
         Ending::kKeyNotRecorded},
        {"elsewhere, wrapped key failed, logged",
         false,
         true,
         {true, false, true, false},
         {kDropWrappedKey, kPlaceCopy},
         Ending::kDone},
        {"elsewhere, copy failed, nothing there",
         false,
         true,
         {true, true, false, false},
         {kPlaceWrappedKey},
         Ending::kCopyFailed},
        {"elsewhere, copy failed, an earlier copy there",
         false,
         true,
         {true, true, false, true},
         {kDropWrappedKey},
         Ending::kCopyFailed},
    };
    for (const CommitRow &row : rows) {
        SCOPED_TRACE(row.name);
        const Commit commit =
            commit_steps({Verdict::kEncrypt, row.in_place, row.own_key}, row.outcome);
        // Steps are compared as an ordered vector built from the array and its count, so a step
        // out of order fails the row.
        EXPECT_EQ(std::vector<CommitStep>(commit.steps, commit.steps + commit.count), row.steps);
        EXPECT_EQ(commit.ending, row.ending);
    }
}

TEST(TemporaryNames, AreMadeAndKnownByOneShape) {
    EXPECT_TRUE(is_temporary_name(temporary_name(7).c_str()));
    // A temporary name is the prefix, the process id, '-', and the number passed in.
    EXPECT_EQ(temporary_name(7), ".rorozoduvuzeru-" + std::to_string(getpid()) + "-7");
    // Only the prefix, decimal digits, '-', decimal digits and nothing more is accepted. Signs, a
    // space, an empty number, a third field, other text or a missing leading dot are all rejected.
    const std::pair<const char *, bool> rows[] = {
        {".rorozoduvuzeru-123-1", true},      {".rorozoduvuzeru-0-0", true},
        {".rorozoduvuzeru-+123-1", false},    {".rorozoduvuzeru--123-1", false},
        {".rorozoduvuzeru-123-+1", false},    {".rorozoduvuzeru-123-", false},
        {".rorozoduvuzeru--1", false},        {".rorozoduvuzeru-123", false},
        {".rorozoduvuzeru-12x-1", false},     {".rorozoduvuzeru-12-1x", false},
        {".rorozoduvuzeru-notes.cfg", false}, {"rorozoduvuzeru-12-1", false},
        {".rorozoduvuzeru-12-1-2", false},    {".rorozoduvuzeru- 12-1", false},
    };
    for (const auto &[name, temporary] : rows)
        EXPECT_EQ(is_temporary_name(name), temporary) << name;
}

bool is_text(const std::string &bytes) {
    // The scan carries its state between calls, so a multibyte sequence may be split over pieces.
    TextScan scan;
    // Fed a byte at a time, so that sequences cross the pieces.
    for (const char c : bytes) {
        const uint8_t byte = static_cast<uint8_t>(c);
        text_scan(&scan, &byte, 1);
    }
    // The end is checked separately, so a sequence still open when input stops (the "cut sequence"
    // row) is not text.
    return text_scan_ended_as_text(scan);
}

TEST(TextContent, IsPrintableAsciiWhiteSpaceAndWellFormedUtf8) {
    // Tab, CR, LF, FF and VT count as text, and empty input does too. NUL, BEL, DEL and ESC do
    // not. Well-formed 2-, 3- and 4-byte UTF-8 passes, while a lone continuation, the overlong C0
    // AF, a lead byte F5 and a lead followed by ASCII all fail.
    const std::pair<std::string, bool> rows[] = {
        {"key = value\n", true},
        {"tab\there\r\n\f\v", true},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91", true},
        {"", true},
        {std::string("nul\0", 4), false},
        {"bell\a", false},
        {"del\x7f", false},
        {"escape\x1b[2K", false},
        {"lone continuation \x80", false},
        {"overlong \xc0\xaf", false},
        {"beyond U+10FFFF \xf5\x80\x80\x80", false},
        {"cut sequence \xe2\x82", false},
        {"lead then ASCII \xc3(", false},
    };
    for (const auto &[bytes, text] : rows) EXPECT_EQ(is_text(bytes), text) << bytes;
}

TEST(KeyLogLines, AreTheArgumentAColonAndTheKey) {
    const std::string key = "AbCdEfGh01234567";
    // The line carries no line feed; key_log_append adds it, as the log contents checked further
    // down show.
    EXPECT_EQ(key_log_line("conf/a.cfg", key.c_str()), "conf/a.cfg:" + key);
    struct Row {
        std::string line;
        bool parsed;
        std::string argument;
    };
    // The split is at the last colon, so the argument may hold colons or be empty. No colon, 15
    // key characters, a '-' in the key or a trailing CR make the line unparsed.
    const Row rows[] = {
        {"conf/a.cfg:" + key, true, "conf/a.cfg"},
        {"c:/x:y.cfg:" + key, true, "c:/x:y.cfg"},
        {":" + key, true, ""},
        {"conf/a.cfg" + key, false, ""},
        {"conf/a.cfg:" + key.substr(1), false, ""},
        {"conf/a.cfg:" + key.substr(0, 15) + "-", false, ""},
        {"conf/a.cfg:" + key + "\r", false, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.line);
        std::string argument;
        // 17 bytes leave room for the 16 key characters and a terminating NUL.
        char parsed_key[17] = {};
        EXPECT_EQ(key_log_parse_line(row.line, &argument, parsed_key), row.parsed);
        if (row.parsed) {
            EXPECT_EQ(argument, row.argument);
            EXPECT_EQ(std::string(parsed_key), key);
        }
    }
    // The copy name is the last path component, and a trailing slash leaves nothing.
    EXPECT_EQ(copy_name_of("conf/sub/a.cfg"), "a.cfg");
    EXPECT_EQ(copy_name_of("a.cfg"), "a.cfg");
    EXPECT_EQ(copy_name_of("conf/"), "");
}

// An append after a line cut short starts a line of its own, and the cut line
// names no key; the newest whole line of a copy wins.
TEST(KeyLogAppend, HealsALastLineCutShort) {
    ScratchDirectory scratch;
    const std::string first = "AAAAAAAAAAAAAAAA", second = "BBBBBBBBBBBBBBBB";
    const std::string cut = "x/a.cfg:CCCCCCC";
    // Both flush modes must give the same log and the same newest keys.
    for (const bool flush : {false, true}) {
        SCOPED_TRACE(flush ? "flushed" : "unflushed");
        // The last line has no line feed, as if a write were cut short.
        write_bytes(scratch.path + "/Aeskey.txt", to_bytes("a.cfg:" + first + "\n" + cut));
        const int folder = open(scratch.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder, 0);
        EXPECT_EQ(key_log_append(folder, "b/a.cfg:" + second, flush), KeyLogAppend::kAppended);
        // The append first ends the cut line, so the new entry starts on a line of its own.
        EXPECT_EQ(read_text(scratch.path + "/Aeskey.txt"),
                  "a.cfg:" + first + "\n" + cut + "\nb/a.cfg:" + second + "\n");
        std::map<std::string, KeyText> newest;
        EXPECT_EQ(key_log_newest_keys(folder, nullptr, &newest), "");
        ASSERT_EQ(newest.count("a.cfg"), 1u);
        // "b/a.cfg" has copy name "a.cfg" and is the newer whole line, so it wins over the first.
        // The cut line holds only 7 key characters and names no key.
        EXPECT_EQ(std::string(newest["a.cfg"].text), second);
        close(folder);
    }
}

TEST(KeyLogAppend, CreatesTheLogForItsOwnerOnly) {
    ScratchDirectory scratch;
    const int folder = open(scratch.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    EXPECT_EQ(key_log_append(folder, "a.cfg:AAAAAAAAAAAAAAAA", true), KeyLogAppend::kAppended);
    EXPECT_EQ(read_text(scratch.path + "/Aeskey.txt"), "a.cfg:AAAAAAAAAAAAAAAA\n");
    // 0600 gives read and write to the owner and nothing to group or others.
    EXPECT_EQ(permissions(scratch.path + "/Aeskey.txt"), 0600u);
    close(folder);
}

}  // namespace
