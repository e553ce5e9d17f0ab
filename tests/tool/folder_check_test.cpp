// The companion's --check run on output folders the tool made: it passes on
// them as they are, finds each kind of fault put into a copy of one, says so
// in one line per file, and leaves the folder exactly as it found it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "program_runner.h"

namespace {

// Paths of the tool and its decrypting companion, taken from build-time definitions; every run
// below names them as programs to start.
const std::string kTool = CFGCRYPT_TOOL;
const std::string kDecrypt = CFGCRYPT_DECRYPT;
// A well-formed key text of 16 letters and digits, planted where a different valid key must stand
// in a key log or a wrapped key file.
const std::string kOtherKey = "Other0Key1Text23";

// Builds 3 * 65536 + 7 = 196615 bytes: three full 65536-byte chunks and 7 bytes into a fourth.
// Each byte is i * 131 + 7 cut to 8 bits; because 131 is odd, any 256 bytes in a row hold every
// byte value, so the content is binary and never reads as text.
Bytes content_across_chunks() {
    Bytes content(3 * 65536 + 7);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 131 + 7);
    return content;
}

// The inputs in src/: several chunks, one whole block, trailing spaces of
// its own, and a name without ".cfg" (no wrapped key file of its own).
void write_sources(const std::string &scratch) {
    // Sizes chosen for the faults below: b.cfg is 14 + 2 = 16 bytes, exactly one block, and c.cfg
    // is 21 bytes, so its copy ends in a partly padded second block.
    write_bytes(scratch + "/src/a.cfg", content_across_chunks());
    write_bytes(scratch + "/src/b.cfg", to_bytes("interface eth0\n\n"));
    write_bytes(scratch + "/src/c.cfg", to_bytes("x" + std::string(20, ' ')));
    write_bytes(scratch + "/src/notes", to_bytes("route add default\n"));
}

// The tool run twice with a key per file into out/: the key log holds an
// older and a newer line for every input, and only the newer ones match.
void encrypt_sources(const std::string &scratch) {
    // Each run is required to end with status 1. The second run writes over the first one's copies
    // and wrapped keys and appends a second key-log line for each input.
    write_sources(scratch);
    for (int run = 0; run < 2; ++run)
        ASSERT_EQ(run_program(
                      kTool,
                      {"-m", "-f", "src/a.cfg", "src/b.cfg", "src/c.cfg", "src/notes", "-p", "out"},
                      {scratch})
                      .status,
                  1);
}

// Starts the companion in the scratch folder, so arguments such as "out" and "src" resolve there.
// A run that hangs is stopped after 60 seconds instead of blocking the suite.
RunResult run_check(const std::string &scratch, const std::vector<std::string> &args) {
    RunOptions options{scratch};
    options.timeout_seconds = 60;
    return run_program(kDecrypt, args, options);
}

// Every entry of a folder: its kind, permission bits, time of its last change
// and content, so a check that wrote, replaced or touched anything shows.
std::map<std::string, std::string> snapshot(const std::string &folder) {
    // Keyed by entry name, so two snapshots compare entry by entry.
    std::map<std::string, std::string> entries;
    std::vector<std::string> names = directory_entries(folder);
    // The folder itself is included: adding, removing or renaming an entry changes its times even
    // when every file that remains is untouched.
    names.push_back(".");
    for (const std::string &name : names) {
        const std::string path = folder + "/" + name;
        struct stat status;
        // lstat describes a link itself, so a link in the folder is recorded as a link and its
        // target is never read.
        EXPECT_EQ(lstat(path.c_str(), &status), 0);
        // Both the modification and change times are kept, to nanoseconds. The change time also
        // moves on chmod, chown or rename, which leave the content and modification time alone.
        std::string state =
            std::to_string(status.st_mode) + " " + std::to_string(status.st_mtim.tv_sec) + "." +
            std::to_string(status.st_mtim.tv_nsec) + " " + std::to_string(status.st_ctim.tv_sec) +
            "." + std::to_string(status.st_ctim.tv_nsec);
        // Content is read only for regular files; reading the named pipe of one fault case would
        // wait for a writer.
        if (S_ISREG(status.st_mode)) state.append(" ").append(read_text(path));
        entries[name] = state;
    }
    return entries;
}

// The newest key-log line of an input, its key replaced.
std::string key_line(const std::string &argument, const std::string &key) {
    // Appending this line makes it the newest for the argument. The case with "elsewhere/b.cfg"
    // expects such a line to count for out/b.cfg, so lines match by the last part of the name.
    return argument + ":" + key + "\n";
}

// Reads the whole file and writes it back, since write_bytes replaces a file's content rather than
// adding to it.
void append_text(const std::string &path, const std::string &text) {
    Bytes content = read_bytes(path);
    content.insert(content.end(), text.begin(), text.end());
    write_bytes(path, content);
}

// The same folder is checked with four spellings of the options: separate values, "=" values, and
// absolute paths with trailing slashes. Each must give the same lines, sorted by file name, then
// the summary.
TEST(FolderCheck, PassesOnTheToolsOutput) {
    ScratchDirectory scratch;
    encrypt_sources(scratch.path);
    const std::string expected = "ok 'a.cfg'\nok 'b.cfg'\nok 'c.cfg'\nok 'notes'\n4 ok, 0 failed\n";
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"--check", "out"},
             {"--check", "out", "--sources", "src"},
             {"--sources=src", "--check=out"},
             {"--check", scratch.path + "/out/", "--sources", scratch.path + "/src/"}}) {
        const RunResult run = run_check(scratch.path, args);
        EXPECT_EQ(run.status, 0) << args[0];
        EXPECT_EQ(run.out, expected);
        EXPECT_EQ(run.err, "");
    }
}

// A run with one key for every input, checked as it stands.
TEST(FolderCheck, PassesOnAOneKeyRun) {
    // Here c.cfg is not encrypted, so only three files are in out/ and the summary counts three.
    ScratchDirectory scratch;
    write_sources(scratch.path);
    ASSERT_EQ(run_program(kTool, {"-f", "src/a.cfg", "src/b.cfg", "src/notes", "-p", "out"},
                          {scratch.path})
                  .status,
              1);
    const RunResult run = run_check(scratch.path, {"--check", "out", "--sources", "src"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "ok 'a.cfg'\nok 'b.cfg'\nok 'notes'\n3 ok, 0 failed\n");
}

// With no file to check, only the summary line is printed, and the status is 0.
TEST(FolderCheck, AnEmptyFolderHasNothingToFail) {
    ScratchDirectory scratch;
    std::filesystem::create_directory(scratch.path + "/out");
    const RunResult run = run_check(scratch.path, {"--check", "out"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "0 ok, 0 failed\n");
}

// One row of the fault table: a name for the test, the change made to the folder, and the lines
// expected back.
struct FaultCase {
    std::string name;
    // Puts the fault into the scratch folder (out/ and src/ as the tool left
    // them).
    std::function<void(const std::string &scratch)> fault;
    // When true, the check also gets "--sources src" and compares each copy with its source; the
    // faults that only a source comparison can find set it.
    bool with_sources;
    // What the check says of each file it reports differently from "ok"; an
    // empty text: the file is not reported at all.
    std::map<std::string, std::string> reported;
};

void PrintTo(const FaultCase &fault, std::ostream *os) {
    *os << fault.name;
}

class FolderCheckFault : public testing::TestWithParam<FaultCase> {};

// Every file gets its line, in the order of the names, the faulty ones saying
// why, and the summary counts both; the folder is left untouched.
TEST_P(FolderCheckFault, IsReportedInItsFilesLine) {
    ScratchDirectory scratch;
    encrypt_sources(scratch.path);
    // The fault is put in before the snapshot below, so the snapshot holds the faulty folder and
    // any change made by the check itself shows.
    GetParam().fault(scratch.path);
    // Expected lines start as one "ok" line per input. std::map keeps them in byte order of the
    // names, which is the order the check is required to print. For example, ".env.cfg" comes
    // before "a.cfg" because '.' sorts below 'a'.
    std::map<std::string, std::string> lines = {{"a.cfg", "ok 'a.cfg'"},
                                                {"b.cfg", "ok 'b.cfg'"},
                                                {"c.cfg", "ok 'c.cfg'"},
                                                {"notes", "ok 'notes'"}};
    // A row's text replaces the file's "ok" line, or adds a line for a file that is normally not
    // reported, such as an orphaned wrapped key file. An empty text drops the line, as when the
    // copy was removed or renamed.
    for (const auto &[name, line] : GetParam().reported) {
        if (line.empty())
            lines.erase(name);
        else
            lines[name] = line;
    }
    std::string expected;
    int ok = 0, failed = 0;
    for (const auto &[name, line] : lines) {
        expected += line + "\n";
        // Increments whichever counter the condition picks. For SwappedWrappedKeys two lines start
        // with "FAIL" and two with "ok ", which gives "2 ok, 2 failed".
        ++(line.rfind("ok ", 0) == 0 ? ok : failed);
    }
    expected += std::to_string(ok) + " ok, " + std::to_string(failed) + " failed\n";

    const auto before = snapshot(scratch.path + "/out");
    std::vector<std::string> args = {"--check", "out"};
    if (GetParam().with_sources) args.insert(args.end(), {"--sources", "src"});
    const RunResult run = run_check(scratch.path, args);
    // A run stopped by the timeout would also fail the lines below; this names the cause, such as
    // a named pipe that was opened and waited on.
    EXPECT_FALSE(run.timed_out);
    // The status is 1 as soon as any file fails, and 0 only when every reported line is "ok".
    EXPECT_EQ(run.status, failed == 0 ? 0 : 1);
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.err, "");
    // The check must change nothing in out/: no file written or removed, and no mode or time
    // touched.
    EXPECT_EQ(snapshot(scratch.path + "/out"), before);
}

const std::string kNewestKeyDiffers = "its wrapped key is not the key of its newest key-log line";

// Only the contents trade places. Both names stay, so each wrapped key file now holds the key of
// the other input.
void swap_files(const std::string &first, const std::string &second) {
    const Bytes content = read_bytes(first);
    write_bytes(first, read_bytes(second));
    write_bytes(second, content);
}

// On failure, ASSERT returns only from this helper; the test goes on and then fails on the check's
// output.
void cut_file(const std::string &path, off_t size) {
    ASSERT_EQ(truncate(path.c_str(), size), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, FolderCheckFault,
                         testing::Values(
                             FaultCase{"SwappedWrappedKeys",
                                       [](const std::string &s) {
                                           // Both keys are still valid under the master key, so
                                           // only the comparison with the newest key-log line can
                                           // tell them apart.
                                           swap_files(s + "/out/a_Security.enc",
                                                      s + "/out/b_Security.enc");
                                       },
                                       false,
                                       {{"a.cfg", "FAIL 'a.cfg': " + kNewestKeyDiffers},
                                        {"b.cfg", "FAIL 'b.cfg': " + kNewestKeyDiffers}}},
                             FaultCase{"CopyCutInsideABlock",
                                       [](const std::string &s) {
                                           // The copy of a.cfg is padded from 196615 to 196624
                                           // bytes, 12289 blocks; cutting it to 196623 leaves one
                                           // byte short of a whole block.
                                           cut_file(s + "/out/a.cfg", 3 * 65536 + 15);
                                       },
                                       false,
                                       {{"a.cfg",
                                         "FAIL 'a.cfg': is not a whole number of 16-byte blocks"}}},
                             FaultCase{"CopyCutByAWholeChunk",
                                       [](const std::string &s) {
                                           // Keeps 131088 of the 196624 bytes, exactly 65536
                                           // fewer. The copy is still whole blocks and decrypts,
                                           // so only the comparison with its source finds the
                                           // loss.
                                           cut_file(s + "/out/a.cfg", 2 * 65536 + 16);
                                       },
                                       true,
                                       {{"a.cfg",
                                         "FAIL 'a.cfg': does not decrypt to its source 'src/a.cfg' "
                                         "and padding "
                                         "spaces"}}},
                             FaultCase{"EmptyCopy",
                                       [](const std::string &s) { cut_file(s + "/out/b.cfg", 0); },
                                       false,
                                       {{"b.cfg", "FAIL 'b.cfg': is empty"}}},
                             FaultCase{"CopyEditedInItsSecondChunk",
                                       [](const std::string &s) {
                                           Bytes copy = read_bytes(s + "/out/a.cfg");
                                           // Flips one bit 100 bytes into the second 65536-byte
                                           // chunk, so a check that looked only at the first chunk
                                           // would miss it.
                                           copy[65536 + 100] ^= 1;
                                           write_bytes(s + "/out/a.cfg", copy);
                                       },
                                       true,
                                       {{"a.cfg",
                                         "FAIL 'a.cfg': does not decrypt to its source 'src/a.cfg' "
                                         "and padding "
                                         "spaces"}}},
                             FaultCase{"CopyEditedInItsLastBlock",
                                       [](const std::string &s) {
                                           Bytes copy = read_bytes(s + "/out/c.cfg");
                                           // c.cfg's copy is 32 bytes; this flips the top bit of
                                           // its very last byte, inside the block that also holds
                                           // padding.
                                           copy.back() ^= 0x80;
                                           write_bytes(s + "/out/c.cfg", copy);
                                       },
                                       true,
                                       {{"c.cfg",
                                         "FAIL 'c.cfg': does not decrypt to its source 'src/c.cfg' "
                                         "and padding "
                                         "spaces"}}},
                             FaultCase{
                                 "SourceLongerThanTheCopy",
                                 [](const std::string &s) { append_text(s + "/src/b.cfg", " "); },
                                 true,
                                 {{"b.cfg",
                                   "FAIL 'b.cfg': does not decrypt to its source 'src/b.cfg' and "
                                   "padding "
                                   "spaces"}}},
                             // The copy of "x" and 20 spaces decrypts to "x" and 31 spaces: more
                             // than the 15 padding spaces an input "x" would have had.
                             FaultCase{"SourceCutBeforeItsOwnSpaces",
                                       [](const std::string &s) {
                                           write_bytes(s + "/src/c.cfg", to_bytes("x"));
                                       },
                                       true,
                                       {{"c.cfg",
                                         "FAIL 'c.cfg': does not decrypt to its source 'src/c.cfg' "
                                         "and padding "
                                         "spaces"}}},
                             FaultCase{"SourceCutShortOfItsEnd",
                                       [](const std::string &s) {
                                           // The copy still decrypts to "interface eth0\n\n"; its
                                           // last two bytes are line feeds, not padding spaces, so
                                           // the shorter source does not match.
                                           write_bytes(s + "/src/b.cfg",
                                                       to_bytes("interface eth0"));
                                       },
                                       true,
                                       {{"b.cfg",
                                         "FAIL 'b.cfg': does not decrypt to its source 'src/b.cfg' "
                                         "and padding "
                                         "spaces"}}},
                             FaultCase{"SourceMissing",
                                       [](const std::string &s) {
                                           // The message carries the system's reason for the
                                           // failed open after the source's path.
                                           std::filesystem::remove(s + "/src/b.cfg");
                                       },
                                       true,
                                       {{"b.cfg",
                                         "FAIL 'b.cfg': cannot open its source 'src/b.cfg': No "
                                         "such file or "
                                         "directory"}}},
                             FaultCase{"NewestKeyLogLineHoldsAnotherKey",
                                       [](const std::string &s) {
                                           // The appended line is now the newest for b.cfg, and
                                           // its key differs from the one b_Security.enc unwraps
                                           // to.
                                           append_text(s + "/out/Aeskey.txt",
                                                       key_line("elsewhere/b.cfg", kOtherKey));
                                       },
                                       false,
                                       {{"b.cfg", "FAIL 'b.cfg': " + kNewestKeyDiffers}}},
                             // Only the newest line counts: the older run's lines hold other keys
                             // already, and changing one more changes nothing.
                             FaultCase{"OlderKeyLogLineChanged",
                                       [](const std::string &s) {
                                           const std::string log = s + "/out/Aeskey.txt";
                                           std::string text = read_text(log);
                                           // find returns the first match, the older run's line
                                           // for src/a.cfg. The offset of 10 skips "src/a.cfg:",
                                           // and the 16 characters after it, the key, are
                                           // replaced.
                                           text.replace(text.find("src/a.cfg:") + 10, 16,
                                                        kOtherKey);
                                           write_bytes(log, to_bytes(text));
                                       },
                                       true,
                                       {}},
                             // A line whose key does not follow a colon is no key-log line.
                             FaultCase{"KeyLogLineWithoutItsColon",
                                       [](const std::string &s) {
                                           // A "?" where the colon belongs, so the line names no
                                           // input and b.cfg keeps matching its real newest line.
                                           append_text(s + "/out/Aeskey.txt",
                                                       "src/b.cfg?" + kOtherKey + "\n");
                                       },
                                       false,
                                       {}},
                             FaultCase{"KeyLogLinesOfAnInputRemoved",
                                       [](const std::string &s) {
                                           // Drops every line for src/b.cfg, from both runs, so no
                                           // line at all names b.cfg.
                                           const std::string log = s + "/out/Aeskey.txt";
                                           std::string kept;
                                           for (const std::string &line : lines_of(read_text(log)))
                                               if (line.rfind("src/b.cfg:", 0) != 0)
                                                   kept += line + "\n";
                                           write_bytes(log, to_bytes(kept));
                                       },
                                       false,
                                       {{"b.cfg", "FAIL 'b.cfg': no key-log line names it"}}},
                             FaultCase{"KeyLogMissing",
                                       [](const std::string &s) {
                                           // Without the log every file fails the same way, notes
                                           // included, although it has no wrapped key file.
                                           std::filesystem::remove(s + "/out/Aeskey.txt");
                                       },
                                       false,
                                       {{"a.cfg", "FAIL 'a.cfg': no key-log line names it"},
                                        {"b.cfg", "FAIL 'b.cfg': no key-log line names it"},
                                        {"c.cfg", "FAIL 'c.cfg': no key-log line names it"},
                                        {"notes", "FAIL 'notes': no key-log line names it"}}},
                             FaultCase{"MissingWrappedKey",
                                       [](const std::string &s) {
                                           // The copy stays, so b.cfg is reported for the missing
                                           // key file beside it.
                                           std::filesystem::remove(s + "/out/b_Security.enc");
                                       },
                                       false,
                                       {{"b.cfg",
                                         "FAIL 'b.cfg': no wrapped key file 'b_Security.enc' "
                                         "beside it"}}},
                             FaultCase{"MissingCopy",
                                       [](const std::string &s) {
                                           // The copy's line disappears, and the wrapped key file
                                           // left behind becomes the only thing reported for b.
                                           std::filesystem::remove(s + "/out/b.cfg");
                                       },
                                       false,
                                       {{"b.cfg", ""},
                                        {"b_Security.enc",
                                         "FAIL 'b_Security.enc': wrapped key file with no "
                                         "encrypted copy 'b.cfg'"}}},
                             FaultCase{
                                 "WrappedKeyCut",
                                 [](const std::string &s) {
                                     // One byte short of the 16 bytes a wrapped key must have.
                                     cut_file(s + "/out/a_Security.enc", 15);
                                 },
                                 false,
                                 {{"a.cfg",
                                   "FAIL 'a.cfg': its wrapped key file 'a_Security.enc' is not 16 "
                                   "bytes long"}}},
                             FaultCase{"WrappedKeyHoldingNoKey",
                                       [](const std::string &s) {
                                           // The right length, but the plain key text, not its
                                           // encryption under the master key, so it unwraps to no
                                           // valid key.
                                           write_bytes(s + "/out/a_Security.enc",
                                                       to_bytes(kOtherKey));
                                       },
                                       false,
                                       {{"a.cfg",
                                         "FAIL 'a.cfg': its wrapped key file 'a_Security.enc' "
                                         "holds no key "
                                         "under the master key"}}},
                             // Without ".cfg" in its name a copy has no wrapped key file: the key
                             // log's newest key is the one it must decrypt under.
                             FaultCase{"NameWithoutCfgUnderAnotherLoggedKey",
                                       [](const std::string &s) {
                                           // notes has no wrapped key file, so its newest key-log
                                           // line alone gives its key. With kOtherKey there, the
                                           // copy decrypts to something other than its source.
                                           append_text(s + "/out/Aeskey.txt",
                                                       key_line("src/notes", kOtherKey));
                                       },
                                       true,
                                       {{"notes",
                                         "FAIL 'notes': does not decrypt to its source 'src/notes' "
                                         "and padding "
                                         "spaces"}}},
                             FaultCase{"NameWithoutCfgNotLogged",
                                       [](const std::string &s) {
                                           // A valid copy under a new name, which no key-log line
                                           // names.
                                           write_bytes(s + "/out/readme",
                                                       read_bytes(s + "/out/notes"));
                                       },
                                       false,
                                       {{"readme", "FAIL 'readme': no key-log line names it"}}},
                             FaultCase{
                                 "WrappedKeyOneByteTooLong",
                                 [](const std::string &s) {
                                     // 17 bytes: too long is refused with the same message as too
                                     // short.
                                     append_text(s + "/out/a_Security.enc", "x");
                                 },
                                 false,
                                 {{"a.cfg",
                                   "FAIL 'a.cfg': its wrapped key file 'a_Security.enc' is not 16 "
                                   "bytes long"}}},
                             // The input itself where its copy should be: a run cut between its
                             // two renames, in place, leaves it so beside a matching key.
                             FaultCase{"CopyThatWasNeverEncrypted",
                                       [](const std::string &s) {
                                           // The plaintext itself in place of the copy. It is 16
                                           // bytes, a whole block, so only the check that it reads
                                           // as text finds it.
                                           write_bytes(s + "/out/b.cfg",
                                                       read_bytes(s + "/src/b.cfg"));
                                       },
                                       false,
                                       {{"b.cfg",
                                         "FAIL 'b.cfg': reads as text: it was never encrypted"}}},
                             // Names that begin like a temporary's, or with a dot, are checked
                             // like any other; only a temporary's exact shape is left aside.
                             FaultCase{
                                 "NamesThatAreNoTemporaries",
                                 [](const std::string &s) {
                                     // The bytes 0 to 15: one block that does not read as text.
                                     Bytes binary(16);
                                     for (size_t i = 0; i < binary.size(); ++i)
                                         binary[i] = uint8_t(i);
                                     write_bytes(s + "/out/.rorozoduvuzeru-notes.cfg", binary);
                                     // The expected lines sort by byte order: ".env.cfg" before
                                     // both ".rorozoduvuzeru-" names, since 'e' < 'r', and "+12-1"
                                     // before "notes.cfg", since '+' < 'n'.
                                     write_bytes(s + "/out/.rorozoduvuzeru-+12-1", binary);
                                     // 15 zero bytes, one short of a whole block.
                                     write_bytes(s + "/out/.env.cfg", Bytes(15, 0));
                                 },
                                 false,
                                 {{".env.cfg",
                                   "FAIL '.env.cfg': is not a whole number of 16-byte blocks"},
                                  {".rorozoduvuzeru-+12-1",
                                   "FAIL '.rorozoduvuzeru-+12-1': no key-log line names it"},
                                  {".rorozoduvuzeru-notes.cfg",
                                   "FAIL '.rorozoduvuzeru-notes.cfg': no wrapped key file "
                                   "'.rorozoduvuzeru-notes_Security.enc' beside it"}}},
                             // A last line without its line feed was cut short: it names no key.
                             FaultCase{"KeyLogLastLineCutShort",
                                       [](const std::string &s) {
                                           // A newest-looking line for src/notes under another
                                           // key, but with no line feed; since it is not counted,
                                           // notes still passes.
                                           append_text(s + "/out/Aeskey.txt",
                                                       "src/notes:" + kOtherKey);
                                       },
                                       true,
                                       {}},
                             FaultCase{"NameWithLineFeed",
                                       [](const std::string &s) {
                                           // A name holding a line feed and a quote. The expected
                                           // line shows both escaped, so one name can neither
                                           // split its line nor print a forged "ok" line. Its line
                                           // sorts before "b_Security.enc" since a line feed is
                                           // below '_'.
                                           std::filesystem::rename(s + "/out/b.cfg",
                                                                   s + "/out/b\nok 'x.cfg");
                                       },
                                       false,
                                       {{"b.cfg", ""},
                                        {"b\nok 'x.cfg",
                                         "FAIL 'b\\nok \\'x.cfg': no wrapped key file 'b\\nok "
                                         "\\'x_Security.enc' "
                                         "beside it"},
                                        {"b_Security.enc",
                                         "FAIL 'b_Security.enc': wrapped key file with no "
                                         "encrypted copy 'b.cfg'"}}},
                             // A named pipe is never opened (that would wait for a writer), nor a
                             // link followed.
                             FaultCase{
                                 "NamedPipeAndLinkInTheFolder",
                                 [](const std::string &s) {
                                     // A FIFO that no one writes to: opening it for reading would
                                     // block, which the timeout check above would catch.
                                     ASSERT_EQ(mkfifo((s + "/out/pipe.cfg").c_str(), 0600), 0);
                                     // A relative link to a valid copy; following it would report
                                     // "ok" instead of the expected refusal.
                                     ASSERT_EQ(symlink("a.cfg", (s + "/out/link.cfg").c_str()), 0);
                                 },
                                 true,
                                 {{"link.cfg", "FAIL 'link.cfg': is not a regular file"},
                                  {"pipe.cfg", "FAIL 'pipe.cfg': is not a regular file"}}},
                             FaultCase{"TemporariesAndFoldersAreLeftAside",
                                       [](const std::string &s) {
                                           // The exact shape of a temporary name, a dot, the
                                           // prefix and two numbers joined by "-", is not
                                           // reported. Neither is the folder older.cfg, so the
                                           // expected lines stay four "ok".
                                           write_bytes(s + "/out/.rorozoduvuzeru-12-1",
                                                       to_bytes("partial"));
                                           std::filesystem::create_directory(s + "/out/older.cfg");
                                       },
                                       true,
                                       {}}),
                         [](const auto &info) { return info.param.name; });

// One wrong command line for --check: its arguments, the exit status expected, and the error line
// without the program's name.
struct UsageCase {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string err;
};

void PrintTo(const UsageCase &usage, std::ostream *os) {
    *os << usage.name;
}

class FolderCheckUsage : public testing::TestWithParam<UsageCase> {};

// A refused command line prints nothing on standard output, exactly one line on standard error,
// and leaves out/ unchanged.
TEST_P(FolderCheckUsage, FailsWithOneLineAndItsStatus) {
    ScratchDirectory scratch;
    encrypt_sources(scratch.path);
    const auto before = snapshot(scratch.path + "/out");
    const RunResult run = run_check(scratch.path, GetParam().args);
    EXPECT_EQ(run.status, GetParam().status);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "rorozoduvuzeru-decrypt: " + GetParam().err + "\n");
    EXPECT_EQ(snapshot(scratch.path + "/out"), before);
}

// Ends each usage error, the ones with status 2; errors met while opening the folder end with
// status 1 and carry no such hint.
const std::string kSeeHelp = " (see rorozoduvuzeru-decrypt -h)";
// The refusal for --check combined with a key, an output, or a file to decrypt.
const std::string kCheckAlone = "--check DIR [--sources SRCDIR] takes no other option or file";

// The status tells the two kinds apart: 2 for a wrong command line, such as a missing, empty or
// repeated value or an option --check does not take, and 1 for a folder that cannot be opened,
// whose message ends with the system's reason.
INSTANTIATE_TEST_SUITE_P(
    Table, FolderCheckUsage,
    testing::Values(
        UsageCase{"CheckWithoutFolder", {"--check"}, 2, "--check needs a value" + kSeeHelp},
        UsageCase{"SourcesWithoutCheck",
                  {"--sources", "src"},
                  2,
                  "--sources needs --check DIR" + kSeeHelp},
        UsageCase{"CheckWithAKey",
                  {"--check", "out", "-w", "out/a_Security.enc"},
                  2,
                  kCheckAlone + kSeeHelp},
        UsageCase{
            "CheckWithAnOutput", {"--check", "out", "-o", "plain"}, 2, kCheckAlone + kSeeHelp},
        UsageCase{"CheckWithAFile", {"--check", "out", "out/a.cfg"}, 2, kCheckAlone + kSeeHelp},
        UsageCase{"CheckGivenTwice",
                  {"--check", "out", "--check", "src"},
                  2,
                  "--check given twice" + kSeeHelp},
        UsageCase{"EmptyFolderName",
                  {"--check", ""},
                  2,
                  "--check and --sources need a folder name" + kSeeHelp},
        UsageCase{"EmptySourcesName",
                  {"--check", "out", "--sources="},
                  2,
                  "--check and --sources need a folder name" + kSeeHelp},
        UsageCase{"MissingFolder",
                  {"--check", "none"},
                  1,
                  "cannot open folder 'none': No such file or directory"},
        UsageCase{"FolderIsAFile",
                  {"--check", "out/a.cfg"},
                  1,
                  "cannot open folder 'out/a.cfg': Not a directory"}),
    [](const auto &info) { return info.param.name; });

}  // namespace
