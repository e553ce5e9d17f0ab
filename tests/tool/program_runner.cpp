/*
 * Starts the programs under test and watches them, and gives the tests small file helpers. Each
 * launcher first builds a CommandLine from the emulator words, this process's environment and the
 * options, then spawns it with posix_spawnp. run_program waits under a deadline and collects
 * stdout and stderr from temporary files. start_program hands back a pipe of stdout.
 * start_watched_program is paired with finish_watched_program, which drains stderr from a pipe or
 * pseudo-terminal while it waits. The file size limit, SIGXFSZ action and umask are process-wide,
 * so run_program changes them only around the spawn and then restores them.
 */
#include "program_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace {

// The child wrote through a dup2 of this descriptor, which shares its file offset and leaves it at
// the end, so the read starts again from the beginning and goes on until end of file or error.
std::string slurp(int fd) {
    std::string text;
    lseek(fd, 0, SEEK_SET);
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, got);
    return text;
}

// The emulator's words (none on a native build), the program and its
// arguments, with the argument vector that points into them, and the
// environment with its own vector. Moving the record keeps the words where
// they are, so the vectors stay valid.
struct CommandLine {
    std::vector<std::string> words;
    // Points into words' buffers and ends with a null entry, as posix_spawnp needs.
    std::vector<char *> argv;
    std::vector<std::string> variables;
    // Pointers into variables, null-terminated, handed to the child as its whole environment.
    std::vector<char *> envp;
};

// A target's own dynamic loader, which runs the program natively.
bool is_loader(const std::string &word) {
    // Only the file name counts, so the folders in front of it never decide.
    const std::string name = std::filesystem::path(word).filename();
    return name.rfind("ld-", 0) == 0 || name.rfind("ld.so", 0) == 0;
}

// Sets name to value in variables, or appends ":" and value to what is there
// when append is set.
void set_variable(std::vector<std::string> *variables, const std::string &name,
                  const std::string &value, bool append) {
    // The match is on the "name=" prefix, so NAME never matches NAMEX; only the first match
    // changes. For example, appending verify_asan_link_order=0 to ASAN_OPTIONS=detect_leaks=0
    // gives ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0. A missing name is added whatever
    // append says.
    for (auto &variable : *variables)
        if (variable.rfind(name + "=", 0) == 0) {
            variable = append ? variable + ":" + value : name + "=" + value;
            return;
        }
    variables->push_back(name + "=" + value);
}

// A preloaded library reaches the program by the loader's --preload option,
// by qemu's variable for the guest's environment, or natively by LD_PRELOAD
// (which AddressSanitizer would refuse to come after).
CommandLine command_line(const std::string &program, const std::vector<std::string> &args,
                         const RunOptions &options = {}) {
    // The child inherits every variable of this process; the options then override by name.
    CommandLine command{emulator_words(), {}, {}, {}};
    for (char **variable = environ; *variable != nullptr; ++variable)
        command.variables.push_back(*variable);
    // Each override is split at its first '=', so a value may itself hold '='.
    for (const auto &variable : options.environment) {
        const size_t equals = variable.find('=');
        set_variable(&command.variables, variable.substr(0, equals), variable.substr(equals + 1),
                     false);
    }
    if (!options.preload.empty()) {
        // The route depends on the emulator words. A loader's --preload must come before the
        // program, which is why it is inserted before the program is pushed below.
        if (command.words.empty()) {
            set_variable(&command.variables, "LD_PRELOAD", options.preload, false);
            set_variable(&command.variables, "ASAN_OPTIONS", "verify_asan_link_order=0", true);
        } else if (is_loader(command.words.front())) {
            command.words.insert(command.words.end(), {"--preload", options.preload});
        } else {
            set_variable(&command.variables, "QEMU_SET_ENV", "LD_PRELOAD=" + options.preload,
                         false);
        }
    }
    command.words.push_back(program);
    command.words.insert(command.words.end(), args.begin(), args.end());
    // argv is filled only once words is final, because pushing more words could reallocate and
    // move the strings it points into.
    for (auto &word : command.words) command.argv.push_back(word.data());
    command.argv.push_back(nullptr);
    for (auto &variable : command.variables) command.envp.push_back(variable.data());
    command.envp.push_back(nullptr);
    return command;
}

}  // namespace

RunResult run_program(const std::string &program, const std::vector<std::string> &args,
                      const RunOptions &options) {
    CommandLine command = command_line(program, args, options);
    // Borrows from command, which must live until the spawn is done.
    std::vector<char *> &argv = command.argv;

    // Temporary files rather than pipes, so the child can write any amount without blocking while
    // the parent only polls wait4; they are read after it exits.
    FILE *out = tmpfile();
    FILE *err = tmpfile();
    if (out == nullptr || err == nullptr) throw std::runtime_error("tmpfile failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!options.directory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.directory.c_str());
    // A caller's own standard_output descriptor takes stdout instead; result.out then comes back
    // empty.
    posix_spawn_file_actions_adddup2(
        &actions, options.standard_output >= 0 ? options.standard_output : fileno(out),
        STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fileno(err), STDERR_FILENO);

    // The child inherits the soft file size limit and the ignored SIGXFSZ;
    // both are put back at once. (Spawning instead of forking: a forked child
    // of a 32-bit x86 program hangs under qemu-user.)
    rlimit saved_limit = {};
    struct sigaction saved_action = {};
    // A negative limit leaves both the limit and the signal alone. Only the soft limit changes;
    // the hard limit is kept. With SIGXFSZ ignored, a write past the limit fails with EFBIG in the
    // child instead of killing it.
    if (options.file_size_limit >= 0) {
        getrlimit(RLIMIT_FSIZE, &saved_limit);
        rlimit limit = saved_limit;
        limit.rlim_cur = static_cast<rlim_t>(options.file_size_limit);
        setrlimit(RLIMIT_FSIZE, &limit);
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &saved_action);
    }
    // The umask too is inherited and put back at once.
    const mode_t saved_umask = options.umask ? umask(*options.umask) : 0;
    pid_t child = -1;
    const int spawned =
        posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), command.envp.data());
    if (options.umask) umask(saved_umask);
    if (options.file_size_limit >= 0) {
        setrlimit(RLIMIT_FSIZE, &saved_limit);
        sigaction(SIGXFSZ, &saved_action, nullptr);
    }
    posix_spawn_file_actions_destroy(&actions);
    // The throw waits until the limits, signal action and actions object are restored, so a failed
    // spawn leaves this process as it was.
    if (spawned != 0) throw std::runtime_error("cannot run " + program);
    RunResult result;
    int status = 0;
    struct rusage usage = {};
    // A timeout of zero or less makes wait4 block with no deadline.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
    // With WNOHANG, wait4 returns 0 while the child runs. Past the deadline, SIGKILL is sent on
    // each pass until the child is reaped, and timed_out is set.
    for (;;) {
        const pid_t waited =
            wait4(child, &status, options.timeout_seconds > 0 ? WNOHANG : 0, &usage);
        if (waited == child) break;
        if (waited != 0) throw std::runtime_error("cannot run " + program);
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            result.timed_out = true;
        }
        usleep(10000);
    }
    // A child ended by a signal sets signal and leaves status at its default.
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    // On Linux, ru_maxrss is the peak resident size in KiB, taken for this child alone by wait4.
    result.peak_memory_kib = usage.ru_maxrss;
    result.out = slurp(fileno(out));
    result.err = slurp(fileno(err));
    fclose(out);
    fclose(err);
    return result;
}

RunningProgram start_program(const std::string &program, const std::vector<std::string> &args,
                             const std::string &directory) {
    // Same as the options form, with only the folder set.
    return start_program(program, args, RunOptions{.directory = directory});
}

RunningProgram start_program(const std::string &program, const std::vector<std::string> &args,
                             const RunOptions &options) {
    const std::string &directory = options.directory;
    CommandLine command = command_line(program, args, options);
    std::vector<char *> &argv = command.argv;

    int out[2];
    // O_CLOEXEC keeps both pipe ends out of the child except the dup2'd stdout. Closing the write
    // end below lets the reader see end of file once the child exits.
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // stderr is thrown away.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The child starts with the default action for every signal it is sent.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attributes, &all);
    sigset_t none;
    sigemptyset(&none);
    // An empty mask too, so a signal blocked in this process is not blocked in the child.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    RunningProgram running;
    const int spawned = posix_spawnp(&running.pid, argv[0], &actions, &attributes, argv.data(),
                                     command.envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    // On failure both ends are closed before the throw.
    if (spawned != 0) {
        close(out[0]);
        throw std::runtime_error("cannot run " + program);
    }
    running.out_fd = out[0];
    return running;
}

WatchedProgram start_watched_program(const std::string &program,
                                     const std::vector<std::string> &args,
                                     const std::string &directory, bool on_terminal,
                                     bool out_on_terminal) {
    // No options here: the child gets this process's environment as it stands, with no overrides
    // and no preload.
    CommandLine command = command_line(program, args);
    WatchedProgram watched;
    int err_ends[2];
    if (on_terminal) {
        if (openpty(&err_ends[0], &err_ends[1], nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        // Raw: the bytes the child writes arrive as they are, no "\n" made
        // "\r\n".
        termios mode;
        tcgetattr(err_ends[1], &mode);
        cfmakeraw(&mode);
        tcsetattr(err_ends[1], TCSANOW, &mode);
        // Close-on-exec keeps the terminal's ends out of this child and later ones except through
        // the dup2 copies.
        fcntl(err_ends[0], F_SETFD, FD_CLOEXEC);
        fcntl(err_ends[1], F_SETFD, FD_CLOEXEC);
    } else if (pipe2(err_ends, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // The FILE is closed but its descriptor is duplicated first; the temporary file lasts as long
    // as out_fd.
    FILE *out = tmpfile();
    if (out == nullptr) throw std::runtime_error("tmpfile failed");
    watched.out_fd = dup(fileno(out));
    fclose(out);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    // out_on_terminal counts only with on_terminal; stdout and stderr then share the terminal and
    // arrive mixed in err.
    posix_spawn_file_actions_adddup2(
        &actions, on_terminal && out_on_terminal ? err_ends[1] : watched.out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_ends[1], STDERR_FILENO);
    const int spawned = posix_spawnp(&watched.pid, command.argv[0], &actions, nullptr,
                                     command.argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot run " + program);
    watched.err_fd = err_ends[0];
    if (on_terminal) {
        watched.terminal_side = err_ends[1];
    } else {
        close(err_ends[1]);
    }
    // Non-blocking, so drain returns once nothing is waiting instead of blocking.
    fcntl(watched.err_fd, F_SETFL, O_NONBLOCK);
    return watched;
}

RunResult finish_watched_program(WatchedProgram *watched, int timeout_seconds) {
    RunResult result;
    std::string err;
    char buffer[4096];
    const auto drain = [&] {
        // Stops at end of file or at -1, which includes EAGAIN on an empty non-blocking
        // descriptor.
        for (ssize_t got; (got = read(watched->err_fd, buffer, sizeof buffer)) > 0;)
            err.append(buffer, got);
    };
    // Read while waiting, so that a child never blocks on a full pipe.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    int status = 0;
    for (;;) {
        drain();
        const pid_t waited = waitpid(watched->pid, &status, WNOHANG);
        if (waited == watched->pid) break;
        if (waited != 0) throw std::runtime_error("waitpid failed");
        if (std::chrono::steady_clock::now() > deadline) {
            kill(watched->pid, SIGKILL);
            result.timed_out = true;
        }
        usleep(10000);
    }
    // One last drain after exit keeps bytes written just before the child ended.
    drain();
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    result.err = err;
    result.out = slurp(watched->out_fd);
    close(watched->err_fd);
    close(watched->out_fd);
    if (watched->terminal_side >= 0) close(watched->terminal_side);
    *watched = WatchedProgram{};
    return result;
}

// Returns the raw wait status, not the exit code. A zero timeout kills the child almost at once,
// and SIGKILL repeats until it is reaped.
int wait_program(pid_t pid, int timeout_seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    int status = 0;
    for (;;) {
        const pid_t waited = waitpid(pid, &status, WNOHANG);
        if (waited == pid) return status;
        if (waited != 0) throw std::runtime_error("waitpid failed");
        if (std::chrono::steady_clock::now() > deadline) kill(pid, SIGKILL);
        usleep(10000);
    }
}

std::vector<std::string> emulator_words() {
    std::vector<std::string> words;
    // The emulator setting is split on whitespace; an empty setting means a native build with no
    // words.
    std::istringstream in(CFGCRYPT_EMULATOR);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

bool programs_run_emulated() {
    const std::vector<std::string> words = emulator_words();
    // A loader as first word runs the program natively, so only other words count as emulation.
    return !words.empty() && !is_loader(words.front());
}

// True only for a whole line equal to line. A partial tail is kept across reads, but bytes after
// the match in the same read are dropped: for "ready", reading "warm\nready\nx" erases "warm",
// matches, and loses "x". End of file, error or the deadline give false.
bool read_until_line(int fd, const std::string &line, int timeout_seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    std::string text;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd readable = {fd, POLLIN, 0};
        if (poll(&readable, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[256];
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) return false;
        text.append(buffer, got);
        for (size_t end; (end = text.find('\n')) != std::string::npos; text.erase(0, end + 1))
            if (text.compare(0, end, line) == 0 && end == line.size()) return true;
    }
}

// Reads to end of file and closes fd, which the caller must not use again.
std::string read_rest(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, got);
    close(fd);
    return text;
}

// A non-blocking open for writing fails while the FIFO has no reader, so it retries every 10 ms,
// about 30 s in all, without blocking. Clearing the flags afterwards makes later writes block.
int open_fifo_writer(const std::string &path) {
    for (int tries = 0; tries < 3000; ++tries) {
        const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            fcntl(fd, F_SETFL, 0);
            return fd;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// Bytes waiting to be read, or -1 when the ioctl fails.
int unread_bytes(int fd) {
    int unread = 0;
    return ioctl(fd, FIONREAD, &unread) == 0 ? unread : -1;
}

// The condition is tried before the first sleep, at most 3000 times with 10 ms between tries.
bool wait_until(const std::function<bool()> &condition) {
    for (int tries = 0; tries < 3000; ++tries) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

ScratchDirectory::ScratchDirectory() {
    std::string pattern = std::filesystem::temp_directory_path() / "cfgcrypt-tool-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so pattern becomes the folder's path.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

ScratchDirectory::~ScratchDirectory() {
    std::error_code ignored;
    // The error_code form keeps the destructor from throwing.
    std::filesystem::remove_all(path, ignored);
}

Bytes read_bytes(const std::string &path) {
    // A missing or unreadable file gives empty Bytes, not an error.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string &path, const Bytes &content) {
    // Parent folders are created first; the file is truncated, and failure is reported only after
    // the write.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(content.data()), content.size());
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_text(const std::string &path) {
    const Bytes bytes = read_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

Bytes to_bytes(const std::string &text) {
    return Bytes(text.begin(), text.end());
}

bool exists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

// -1 for a path that is missing or cannot be examined, -2 for a folder; symlinks are followed.
long long file_size(const std::string &path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (error || !std::filesystem::exists(status)) return -1;
    if (std::filesystem::is_directory(status)) return -2;
    return static_cast<long long>(std::filesystem::file_size(path));
}

mode_t permissions(const std::string &path) {
    struct stat status;
    // 0 when stat fails. The mask keeps the permission bits together with setuid, setgid and
    // sticky.
    return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final newline adds no empty line, and an unended last line still counts: "a\nb\n" and
    // "a\nb" both give two lines.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> directory_entries(const std::string &path) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(path))
        names.push_back(entry.path().filename().string());
    // Sorted, since directory_iterator gives no set order.
    std::sort(names.begin(), names.end());
    return names;
}

Bytes padded(const Bytes &content) {
    Bytes result = content;
    while (result.size() % 16 != 0) result.push_back(' ');
    return result;
}
