#include "program_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace {

std::vector<std::string> emulator_words() {
    std::vector<std::string> words;
    std::istringstream in(CFGCRYPT_EMULATOR);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

std::string slurp(int fd) {
    std::string text;
    lseek(fd, 0, SEEK_SET);
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, got);
    return text;
}

}  // namespace

RunResult run_program(const std::string &program, const std::vector<std::string> &args,
                      const RunOptions &options) {
    std::vector<std::string> words = emulator_words();
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    FILE *out = tmpfile();
    FILE *err = tmpfile();
    if (out == nullptr || err == nullptr) throw std::runtime_error("tmpfile failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!options.directory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.directory.c_str());
    posix_spawn_file_actions_adddup2(&actions, fileno(out), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fileno(err), STDERR_FILENO);

    // The child inherits the soft file size limit and the ignored SIGXFSZ;
    // both are put back at once. (Spawning instead of forking: a forked child
    // of a 32-bit x86 program hangs under qemu-user.)
    rlimit saved_limit = {};
    struct sigaction saved_action = {};
    if (options.file_size_limit >= 0) {
        getrlimit(RLIMIT_FSIZE, &saved_limit);
        rlimit limit = saved_limit;
        limit.rlim_cur = static_cast<rlim_t>(options.file_size_limit);
        setrlimit(RLIMIT_FSIZE, &limit);
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &saved_action);
    }
    pid_t child = -1;
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    if (options.file_size_limit >= 0) {
        setrlimit(RLIMIT_FSIZE, &saved_limit);
        sigaction(SIGXFSZ, &saved_action, nullptr);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot run " + program);
    RunResult result;
    int status = 0;
    struct rusage usage = {};
    if (wait4(child, &status, 0, &usage) != child)
        throw std::runtime_error("cannot run " + program);
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    result.peak_memory_kib = usage.ru_maxrss;
    result.out = slurp(fileno(out));
    result.err = slurp(fileno(err));
    fclose(out);
    fclose(err);
    return result;
}

ScratchDirectory::ScratchDirectory() {
    std::string pattern = std::filesystem::temp_directory_path() / "cfgcrypt-tool-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

ScratchDirectory::~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

Bytes read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string &path, const Bytes &content) {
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

long long file_size(const std::string &path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (error || !std::filesystem::exists(status)) return -1;
    if (std::filesystem::is_directory(status)) return -2;
    return static_cast<long long>(std::filesystem::file_size(path));
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> directory_entries(const std::string &path) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(path))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

Bytes padded(const Bytes &content) {
    Bytes result = content;
    while (result.size() % 16 != 0) result.push_back(' ');
    return result;
}
