// The progress line: its text, when it is drawn and cleared on a terminal,
// and both programs run with their standard error on a pseudo-terminal and on
// a pipe while an input arrives slowly through a named pipe.
#include "progress_line.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "program_runner.h"

namespace {

struct TextCase {
    uint64_t done;
    uint64_t total;
    double seconds;
    std::string text;
};

TEST(ProgressText, ShowsBytesTotalAndRate) {
    const std::vector<TextCase> cases = {
        {0, 0, 0, "0 B"},
        {512, 0, 2, "512 B, 256 B/s"},
        {1536, 0, 1, "1.5 KiB, 1.5 KiB/s"},
        {3 * 1048576, 6 * 1048576, 2, "3.0 MiB of 6.0 MiB, 1.5 MiB/s"},
        {3221225472ull, 3221225472ull, 4, "3.0 GiB of 3.0 GiB, 768.0 MiB/s"},
        {5ull << 40, 0, 1, "5.0 TiB, 5.0 TiB/s"},
        // The last block's padding counts a few bytes past the input's size.
        {32, 21, 1, "21 B of 21 B, 21 B/s"},
    };
    for (const TextCase &row : cases)
        EXPECT_EQ(progress_text(row.done, row.total, row.seconds), row.text) << row.text;
}

// True when a pseudo-terminal can be opened here: a container may have none,
// and then the tests that need one are skipped.
bool terminal_available() {
    int one = -1;
    int other = -1;
    if (openpty(&one, &other, nullptr, nullptr, nullptr) != 0) return false;
    close(one);
    close(other);
    return true;
}

const char kNoTerminal[] = "no pseudo-terminal can be opened here";

// A pseudo-terminal in raw mode: bytes written on the terminal side are read
// back unchanged from the other.
struct Terminal {
    Terminal() {
        EXPECT_EQ(openpty(&reader, &terminal_side, nullptr, nullptr, nullptr), 0);
        termios mode;
        tcgetattr(terminal_side, &mode);
        cfmakeraw(&mode);
        tcsetattr(terminal_side, TCSANOW, &mode);
        fcntl(reader, F_SETFL, O_NONBLOCK);
    }
    ~Terminal() {
        close(reader);
        close(terminal_side);
    }
    std::string take() {
        std::string text;
        char buffer[256];
        for (ssize_t got; (got = read(reader, buffer, sizeof buffer)) > 0;)
            text.append(buffer, got);
        return text;
    }
    int reader = -1;
    int terminal_side = -1;
};

// Nothing in the first second, then at most one drawing a quarter second,
// each covering the one before, and a clearing of the widest at the end.
TEST(ProgressLine, DrawsAfterASecondAtMostFourTimesASecondAndClears) {
    if (!terminal_available()) GTEST_SKIP() << kNoTerminal;
    Terminal terminal;
    ProgressLine line = progress_begin(terminal.terminal_side, 4096, 100.0);
    progress_add(&line, 1024, 100.5);
    EXPECT_EQ(terminal.take(), "");
    progress_add(&line, 1024, 101.0);
    EXPECT_EQ(terminal.take(), "\r2.0 KiB of 4.0 KiB, 2.0 KiB/s");
    progress_add(&line, 1024, 101.2);
    EXPECT_EQ(terminal.take(), "");
    progress_add(&line, 1024, 101.25);
    EXPECT_EQ(terminal.take(), "\r4.0 KiB of 4.0 KiB, 3.2 KiB/s");
    progress_add(&line, 0, 108.0);
    EXPECT_EQ(terminal.take(), "\r4.0 KiB of 4.0 KiB, 512 B/s  ");
    progress_end(&line);
    EXPECT_EQ(terminal.take(), "\r" + std::string(29, ' ') + "\r");
    progress_end(&line);
    EXPECT_EQ(terminal.take(), "");
}

TEST(ProgressLine, QuickWorkLeavesNoTrace) {
    if (!terminal_available()) GTEST_SKIP() << kNoTerminal;
    Terminal terminal;
    ProgressLine line = progress_begin(terminal.terminal_side, 0, 5.0);
    progress_add(&line, 65536, 5.9);
    progress_end(&line);
    EXPECT_EQ(terminal.take(), "");
}

TEST(ProgressLine, NothingOnAPipe) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_NONBLOCK), 0);
    ProgressLine line = progress_begin(ends[1], 100, 0.0);
    EXPECT_EQ(line.fd, -1);
    progress_add(&line, 100, 2.0);
    progress_end(&line);
    char byte;
    EXPECT_EQ(read(ends[0], &byte, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    close(ends[0]);
    close(ends[1]);
}

const std::string kTool = CFGCRYPT_TOOL;
const std::string kDecrypt = CFGCRYPT_DECRYPT;
const std::string kKey = "Given0Key1Text23";
constexpr size_t kPiece = 65536;
constexpr int kPieces = 6;

Bytes slow_content() {
    Bytes content(kPieces * kPiece - 5);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 29 + 3);
    return content;
}

// Opens the named pipe for writing once the program has opened it for
// reading, then writes data in pieces a third of a second apart, so that the
// program's work on it takes well over a second however fast the machine.
void feed_slowly(const std::string &fifo, const Bytes &data, size_t piece) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int fd = -1;
    while ((fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        ASSERT_EQ(errno, ENXIO);
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the program never opened it";
        usleep(10000);
    }
    fcntl(fd, F_SETFL, 0);
    for (size_t at = 0; at < data.size(); at += piece) {
        const size_t size = std::min(piece, data.size() - at);
        ASSERT_EQ(write(fd, data.data() + at, size), static_cast<ssize_t>(size));
        usleep(330000);
    }
    close(fd);
}

struct SlowRun {
    std::string name;
    bool encrypt;      // the tool; else the companion
    bool on_terminal;  // standard error on a terminal; else on a pipe
    // The companion's plaintext on standard output (a file); else in a file
    // named with -o.
    bool to_standard_output = false;
    bool out_on_terminal = false;  // standard output on the terminal too
};

// The companion writing the plaintext to standard output on the terminal: a
// progress line would mix with it, so none is drawn however long it takes.
// (The input is small, so that all of it fits in the terminal's buffer.)
TEST(ProgressOfTheCompanion, NoneWhenThePlaintextGoesToTheTerminal) {
    if (!terminal_available()) GTEST_SKIP() << kNoTerminal;
    ScratchDirectory scratch;
    ASSERT_EQ(mkfifo((scratch.path + "/slow.cfg").c_str(), 0600), 0);
    const Bytes content = to_bytes(std::string(1000, 'q') + "\n");
    write_bytes(scratch.path + "/plain.cfg", content);
    ASSERT_EQ(
        run_program(kTool, {"-k", kKey, "-f", "plain.cfg", "-p", "enc"}, {scratch.path}).status, 1);
    WatchedProgram program =
        start_watched_program(kDecrypt, {"-k", kKey, "slow.cfg"}, scratch.path, true, true);
    feed_slowly(scratch.path + "/slow.cfg", read_bytes(scratch.path + "/enc/plain.cfg"), 256);
    const RunResult run = finish_watched_program(&program, 60);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(to_bytes(run.err), padded(content));
}

void PrintTo(const SlowRun &run, std::ostream *os) {
    *os << run.name;
}

// What a run prints, and the file it wrote.
struct SlowResult {
    RunResult run;
    Bytes written;
};

SlowResult run_slowly(const ScratchDirectory &scratch, const SlowRun &how) {
    const std::string fifo = scratch.path + "/slow.cfg";
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const Bytes content = slow_content();
    Bytes fed = content;
    std::vector<std::string> args = {"-k", kKey, "-f", "slow.cfg", "-p", "out"};
    std::string written = "out/slow.cfg";
    if (!how.encrypt) {
        write_bytes(scratch.path + "/plain.cfg", content);
        EXPECT_EQ(
            run_program(kTool, {"-k", kKey, "-f", "plain.cfg", "-p", "enc"}, {scratch.path}).status,
            1);
        fed = read_bytes(scratch.path + "/enc/plain.cfg");
        args = {"-k", kKey, "-o", "decrypted.cfg", "slow.cfg"};
        written = "decrypted.cfg";
        if (how.to_standard_output) args = {"-k", kKey, "slow.cfg"};
    }
    WatchedProgram program = start_watched_program(
        how.encrypt ? kTool : kDecrypt, args, scratch.path, how.on_terminal, how.out_on_terminal);
    feed_slowly(fifo, fed, kPiece);
    SlowResult result{finish_watched_program(&program, 60), {}};
    result.written = how.to_standard_output ? to_bytes(result.run.out)
                                            : read_bytes(scratch.path + "/" + written);
    EXPECT_FALSE(result.run.timed_out);
    return result;
}

class ProgressOfAProgram : public testing::TestWithParam<SlowRun> {};

// On a terminal, one line redrawn in place ("\r" and its text, no line feed)
// and cleared at the end; on a pipe nothing of it. Standard output and the
// file written are the same either way. The companion shows it whenever its
// plaintext goes elsewhere than the terminal: to a file named with -o, even
// with standard output on the terminal, or to standard output in a file.
TEST_P(ProgressOfAProgram, ShowsOnATerminalOnly) {
    if (GetParam().on_terminal && !terminal_available()) GTEST_SKIP() << kNoTerminal;
    ScratchDirectory scratch;
    const SlowResult slow = run_slowly(scratch, GetParam());
    if (GetParam().encrypt) {
        EXPECT_EQ(slow.run.status, 1);
        EXPECT_EQ(slow.run.out,
                  "AES Key: " + kKey +
                      "\nGenerate Security Key File...\nGenerate Encrypt Config File...\nWrite "
                      "file to out/Aeskey.txt!\nWrite file to out/slow_Security.enc!\nRead file "
                      "slow.cfg!\nWrite file to out/slow.cfg!\n");
        EXPECT_EQ(slow.written.size(), kPieces * kPiece);
    } else {
        EXPECT_EQ(slow.run.status, 0);
        if (!GetParam().to_standard_output) {
            EXPECT_EQ(slow.run.out, "");
        }
        EXPECT_EQ(slow.written, padded(slow_content()));
    }
    const std::string &err = slow.run.err;
    if (!GetParam().on_terminal) {
        EXPECT_EQ(err, "");
        return;
    }
    // "\rTEXT" drawings, then "\r", spaces as wide as the widest, "\r".
    ASSERT_GE(err.size(), 3u);
    EXPECT_EQ(err.find('\n'), std::string::npos) << err;
    ASSERT_EQ(err.front(), '\r') << err;
    ASSERT_EQ(err.back(), '\r') << err;
    std::vector<std::string> pieces;
    for (size_t at = 1, end; at < err.size(); at = end + 1) {
        end = err.find('\r', at);
        pieces.push_back(err.substr(at, end - at));
    }
    ASSERT_GE(pieces.size(), 2u) << err;
    const std::string clearing = pieces.back();
    pieces.pop_back();
    EXPECT_EQ(clearing.find_first_not_of(' '), std::string::npos) << err;
    const std::regex drawing("[0-9.]+ (B|KiB), [0-9.]+ (B|KiB|MiB|GiB)/s *");
    for (const std::string &piece : pieces) {
        EXPECT_TRUE(std::regex_match(piece, drawing)) << piece;
        EXPECT_LE(piece.size(), clearing.size());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProgressOfAProgram,
    testing::Values(SlowRun{"ToolOnATerminal", true, true}, SlowRun{"ToolOnAPipe", true, false},
                    SlowRun{"CompanionOnATerminal", false, true},
                    SlowRun{"CompanionOnAPipe", false, false},
                    SlowRun{"CompanionToStandardOutputInAFile", false, true, true},
                    SlowRun{"CompanionToAFileBesideATerminalOutput", false, true, false, true}),
    [](const auto &info) { return info.param.name; });

}  // namespace
