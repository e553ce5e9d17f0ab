// Runs the built programs in a child process, through the cross build's
// emulator when there is one, and handles the files of a scratch directory.
#ifndef CFGCRYPT_PROGRAM_RUNNER_H
#define CFGCRYPT_PROGRAM_RUNNER_H

#include <sys/types.h>

static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct RunResult {
    int status = -1;  // exit status, or -1 when the child did not exit normally
    std::string out;
    std::string err;
    long peak_memory_kib = 0;  // the child's ru_maxrss
    bool timed_out = false;
    int signal = 0;  // the signal that ended the child, 0 when it exited
};

struct RunOptions {
    std::string directory;       // working directory of the child
    off_t file_size_limit = -1;  // soft RLIMIT_FSIZE for the child, with SIGXFSZ ignored
    int timeout_seconds = 0;     // when above 0, the child is killed after that long
    std::optional<mode_t> umask = std::nullopt;  // the child's umask, when not the caller's
    std::vector<std::string> environment = {};   // "NAME=value" added to the caller's
    std::string preload = "";  // a shared library loaded into the child ahead of all others
    // A descriptor the child gets as its standard output, with its file status
    // flags (O_NONBLOCK, say), instead of the file RunResult.out is read from,
    // which then stays empty; -1: that file.
    int standard_output = -1;
};

// Runs program with args (program is argv[0]) and waits for it. A child killed
// for its timeout has status -1 and timed_out set.
RunResult run_program(const std::string &program, const std::vector<std::string> &args,
                      const RunOptions &options);

// A child left running, its standard output a pipe the caller reads from
// (out_fd) and its standard error discarded.
struct RunningProgram {
    pid_t pid = -1;
    int out_fd = -1;
};

RunningProgram start_program(const std::string &program, const std::vector<std::string> &args,
                             const std::string &directory);
// The same with the environment and preload of options (its other fields are
// not used).
RunningProgram start_program(const std::string &program, const std::vector<std::string> &args,
                             const RunOptions &options);

// The words that start a built program on this build's target: the emulator
// or the target's loader with its options, none on a native build.
std::vector<std::string> emulator_words();

// True when the programs run under an emulator that keeps their memory apart
// from the host's view of the process (qemu-user), not natively or through a
// target's own loader.
bool programs_run_emulated();

// A child left running with its standard error on the terminal side of a new
// pseudo-terminal in raw mode (or, with on_terminal false, on a pipe), which
// the caller reads through err_fd, and its standard output in a file, or with
// out_on_terminal on that terminal too.
struct WatchedProgram {
    pid_t pid = -1;
    int err_fd = -1;
    int terminal_side = -1;  // kept open so that nothing the child wrote is lost
    int out_fd = -1;
};

WatchedProgram start_watched_program(const std::string &program,
                                     const std::vector<std::string> &args,
                                     const std::string &directory, bool on_terminal,
                                     bool out_on_terminal = false);

// Waits for the child at most timeout_seconds, then takes everything it wrote
// to standard error and output, and closes the descriptors.
RunResult finish_watched_program(WatchedProgram *watched, int timeout_seconds);

// Waits for the child at most timeout_seconds, then kills it; returns the
// status as waitpid gives it.
int wait_program(pid_t pid, int timeout_seconds);

// Reads from fd until a line equal to line has arrived, at most
// timeout_seconds; false on end of file or timeout.
bool read_until_line(int fd, const std::string &line, int timeout_seconds);

// Reads fd to its end, closes it and returns what it read.
std::string read_rest(int fd);

// Opens the writing end of the FIFO at path (blocking, close-on-exec) once a
// program has opened it for reading, trying for about 30 seconds; -1 when
// none did.
int open_fifo_writer(const std::string &path);

// The bytes waiting to be read from fd (a pipe or FIFO), -1 when unknown.
int unread_bytes(int fd);

// Asks condition every 10 ms until it holds, for about 30 seconds; returns
// whether it held.
bool wait_until(const std::function<bool()> &condition);

// A fresh directory under the system's temporary folder, removed with all its
// content when the object goes away.
struct ScratchDirectory {
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory &) = delete;
    ScratchDirectory &operator=(const ScratchDirectory &) = delete;
    std::string path;
};

Bytes read_bytes(const std::string &path);
std::string read_text(const std::string &path);
void write_bytes(const std::string &path, const Bytes &content);
Bytes to_bytes(const std::string &text);
bool exists(const std::string &path);
// Size in bytes, -1 when missing, -2 for a directory.
long long file_size(const std::string &path);
// The permission bits (with set-id and sticky bits), 0 when missing.
mode_t permissions(const std::string &path);
std::vector<std::string> lines_of(const std::string &text);
std::vector<std::string> directory_entries(const std::string &path);

// content followed by spaces up to the next multiple of 16.
Bytes padded(const Bytes &content);

#endif
