// Runs the built programs in a child process, through the cross build's
// emulator when there is one, and handles the files of a scratch directory.
#ifndef CFGCRYPT_PROGRAM_RUNNER_H
#define CFGCRYPT_PROGRAM_RUNNER_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct RunResult {
    int status = -1;  // exit status, or -1 when the child did not exit normally
    std::string out;
    std::string err;
    long peak_memory_kib = 0;  // the child's ru_maxrss
};

struct RunOptions {
    std::string directory;       // working directory of the child
    off_t file_size_limit = -1;  // soft RLIMIT_FSIZE for the child, with SIGXFSZ ignored
};

// Runs program with args (program is argv[0]) and waits for it.
RunResult run_program(const std::string &program, const std::vector<std::string> &args,
                      const RunOptions &options);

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
std::vector<std::string> lines_of(const std::string &text);
std::vector<std::string> directory_entries(const std::string &path);

// content followed by spaces up to the next multiple of 16.
Bytes padded(const Bytes &content);

#endif
