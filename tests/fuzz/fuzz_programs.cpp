// Both programs run on argument lists and files the input chooses, inside a
// private scratch folder, with the tool's rule checked after every run:
// - every input stays recoverable: the input itself, or its encrypted copy
//   decrypting under a key of the key log or the wrapped key beside it to the
//   input's content and the padding spaces;
// - every encrypted copy a run made decrypts under the wrapped key beside it;
// - the key log only grows, by whole "input:key" lines of the run's inputs,
//   never one for a name holding a line break;
// - nothing outside the output folder changes but the inputs' own names, no
//   temporary stays, and no run removes a file an earlier one wrote;
// and the companion's documented results: a copy decrypts to its input and
// the padding, a failed run creates or changes no file, exit statuses.
//
// The programs are the built ones, run with fork and exec: they end with
// exit, install signal handlers and keep static state, so they cannot run
// inside the fuzzer, and a forked child's coverage counters never reach the
// parent. Coverage feedback comes from this harness's own checks; the
// programs are built with the sanitizers, whose reports fail the run.
//
// Every name is made of parts from a fixed table (hostile ones included: a
// newline, ".cfg" folders, the key log's and the temporaries' names), with
// ".." only as a first part, and symbolic links point into the scratch folder
// by absolute names or downwards by relative ones, so nothing is ever written
// outside the scratch folder.
//
// Input record (fuzz_input.h), in order:
//   setup        a count byte (modulo 9) of steps, each a kind byte and its
//                fields: a file (path, counted content, a repeat byte), a folder
//                (path), a symbolic link (path, target path) or key-log lines
//                (path, a count byte of arguments)
//   runs         a count byte (modulo 4, at least 1) of runs, each a program
//                byte (tool, companion on a copy, companion on free arguments)
//                and a count byte of tokens, each a token byte and its fields
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "cfgcrypt/aes.h"
#include "fuzz_input.h"
#include "fuzz_names.h"

namespace {

namespace fs = std::filesystem;

constexpr int kChildTimeoutSeconds = 30;
// The exit status the sanitizers give a child that they stopped.
constexpr int kSanitizerExit = 99;
constexpr char kMasterKey[] = "Nq4Tz8WbLr2XkV7m";
constexpr char kKeyLogName[] = "Aeskey.txt";
constexpr char kTemporaryPrefix[] = ".rorozoduvuzeru-";

// FUZZ_PROGRAMS_VERBOSE set: every run's command line and output go to
// standard error, to follow an input that failed.
bool verbose = false;

// The scratch folder (mkdtemp) and, inside it, the folder every run works in.
std::string scratch;
std::string work;

// A path relative to the work folder: one to three parts, ".." allowed only
// first (the scratch folder around the work folder is private too), and an
// absolute form of the same path now and then.
std::string take_path(FuzzInput &input) {
    const uint8_t shape = take_byte(input);
    const int parts = 1 + shape % 3;
    std::string path;
    if (shape & 0x10) path = "../";
    for (int i = 0; i < parts; ++i) {
        if (i > 0) path += "/";
        path += kNameParts[take_byte(input) % kNamePartCount];
    }
    if (shape & 0x20) path += "/";
    if (shape & 0x40) path = work + "/" + path;
    return path;
}

// A key text: valid, or of a wrong length, or with one character that is no
// letter or digit.
std::string take_key_text(FuzzInput &input) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const uint8_t shape = take_byte(input);
    std::string key;
    for (int i = 0; i < 16; ++i) key += alphabet[take_byte(input) % 62];
    switch (shape % 8) {
        case 5:
            key.pop_back();
            break;
        case 6:
            key += 'x';
            break;
        case 7: {
            static const char bad[] = {'-', '_', '\x80', ' ', '\n', ':', '/', '\0'};
            key[take_byte(input) % 16] = bad[shape / 8 % 8];
            break;
        }
        default:
            break;
    }
    return key;
}

fs::path resolve(const std::string &path) {
    return path.size() && path[0] == '/' ? fs::path(path) : fs::path(work) / path;
}

struct Entry {
    char type;  // 'f' file, 'd' folder, 'l' link, 'o' other
    std::string content;
};

// Everything the runs may touch (the scratch folder but for the programs'
// captured output and the key and output files of the companion runs), links
// not followed.
using Snapshot = std::map<std::string, Entry>;

bool read_file(const fs::path &path, std::string &content) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    content.clear();
    char chunk[65536];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) content.append(chunk, static_cast<size_t>(n));
    close(fd);
    return n == 0;
}

Snapshot take_snapshot() {
    Snapshot snapshot;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(scratch + "/top", ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        Entry entry{'o', {}};
        const fs::file_status status = it->symlink_status();
        if (fs::is_symlink(status)) {
            entry.type = 'l';
            entry.content = fs::read_symlink(it->path(), ec).string();
        } else if (fs::is_directory(status)) {
            entry.type = 'd';
        } else if (fs::is_regular_file(status)) {
            entry.type = 'f';
            read_file(it->path(), entry.content);
        }
        snapshot[it->path().string()] = entry;
    }
    return snapshot;
}

std::string padded(const std::string &content) {
    std::string text = content;
    text.append((16 - text.size() % 16) % 16, ' ');
    return text;
}

bool is_key_text(const std::string &text) {
    if (text.size() != 16) return false;
    for (char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

// Each 16-byte block on its own under AES-128 with the key text's codes.
std::string decrypt_blocks(const std::string &key_text, const std::string &data) {
    aes_dec_ctx ctx;
    aes_decrypt_key128(reinterpret_cast<const uint8_t *>(key_text.data()), &ctx);
    std::string plain(data.size(), '\0');
    for (size_t at = 0; at + 16 <= data.size(); at += 16)
        aes_decrypt(reinterpret_cast<const uint8_t *>(data.data() + at),
                    reinterpret_cast<uint8_t *>(plain.data() + at), &ctx);
    return plain;
}

// The key text a wrapped key file holds, or "" when it holds none.
std::string unwrap(const fs::path &path) {
    std::string wrapped;
    if (!read_file(path, wrapped) || wrapped.size() != 16) return "";
    const std::string key = decrypt_blocks(kMasterKey, wrapped);
    return is_key_text(key) ? key : "";
}

std::string wrapped_key_name(const std::string &name) {
    const size_t found = name.find(".cfg");
    if (found == std::string::npos) return name;
    return name.substr(0, found) + "_Security.enc" + name.substr(found + 4);
}

std::string base_name(const std::string &argument) {
    const size_t slash = argument.rfind('/');
    return slash == std::string::npos ? argument : argument.substr(slash + 1);
}

// An argument ends at its first zero byte, as exec passes it.
void cut_at_zero(std::vector<std::string> &args) {
    for (std::string &a : args) a.resize(std::strlen(a.c_str()));
}

struct Outcome {
    int status = -1;
    std::string out, err;
};

// Runs program with args in the work folder, its output into files of the
// scratch folder; a child that runs too long is killed and reported.
Outcome run_program(const char *program, const std::vector<std::string> &args) {
    const std::string out_path = scratch + "/stdout", err_path = scratch + "/stderr";
    std::vector<char *> argv{const_cast<char *>(program)};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // No leak check: the programs end after one run, and the leak checker's
    // stop-the-world fails now and then on a loaded machine.
    char asan[] = "ASAN_OPTIONS=exitcode=99:detect_leaks=0:abort_on_error=0";
    char ubsan[] = "UBSAN_OPTIONS=halt_on_error=1:exitcode=99:print_stacktrace=1";
    char path[] = "PATH=/usr/bin:/bin";
    char lang[] = "LC_ALL=C";
    char *env[] = {asan, ubsan, path, lang, nullptr};
    // posix_spawn runs no code of this (threaded) process in the child.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addchdir_np(&actions, work.c_str());
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    fuzz_check(spawned == 0, "the program starts");
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    bool ended = true;
    if (pidfd >= 0) {
        // libFuzzer's own timer signals interrupt the wait: wait on until the
        // child ends or its time is up.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(kChildTimeoutSeconds);
        int ready;
        do {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{pidfd, POLLIN, 0};
            ready = poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        } while (ready < 0 && errno == EINTR);
        ended = ready == 1;
        close(pidfd);
    }
    if (!ended) {
        kill(pid, SIGKILL);
        std::fprintf(stderr, "%s killed after %d s\n", program, kChildTimeoutSeconds);
    }
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    Outcome outcome;
    read_file(out_path, outcome.out);
    read_file(err_path, outcome.err);
    if (verbose) {
        std::fprintf(stderr, "run %s", program);
        for (const std::string &a : args) std::fprintf(stderr, " '%s'", a.c_str());
        std::fprintf(stderr, "\n%s\n%s\n", outcome.out.c_str(), outcome.err.c_str());
    }
    if (!ended) {
        std::fprintf(stderr, "its standard output and error:\n%.2000s\n%.2000s\n",
                     outcome.out.c_str(), outcome.err.c_str());
        outcome.status = -2;
    } else if (WIFEXITED(wstatus)) {
        outcome.status = WEXITSTATUS(wstatus);
    }
    if (outcome.status == kSanitizerExit || outcome.status == 127 || outcome.status == -1) {
        std::fprintf(stderr, "%s ended with status %d; its standard error:\n%s\n", program,
                     outcome.status, outcome.err.c_str());
        fuzz_failure("the program ends normally");
    }
    return outcome;
}

// What the tool's documented command line makes of args.
struct ToolPlan {
    int status;  // 0 usage, 1 processed, 2 stopped (empty -p)
    std::string destpath;
    std::vector<std::string> inputs;
};

ToolPlan plan_tool(const std::vector<std::string> &args) {
    ToolPlan plan{1, "Encrypted/", {}};
    if (args.size() < 2) return ToolPlan{0, "", {}};
    auto find = [&args](const char *option) -> int {
        for (size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == option) return static_cast<int>(i);
        return -1;
    };
    if (const int p = find("-p"); p >= 0) plan.destpath = args[p + 1];
    if (plan.destpath.empty()) return ToolPlan{2, "", {}};
    if (plan.destpath.back() != '/') plan.destpath += '/';
    const int f = find("-f");
    if (f < 0) {
        plan.status = 0;
        return plan;
    }
    for (size_t i = f + 1; i < args.size() && (args[i].empty() || args[i][0] != '-'); ++i)
        plan.inputs.push_back(args[i]);
    return plan;
}

// What the runs so far have made: encrypted copies (path to base name) and,
// for each base name, the padded contents its copies may decrypt to.
struct Made {
    std::map<std::string, std::string> copies;
    std::map<std::string, std::set<std::string>> plaintexts;
    std::vector<std::pair<std::string, std::string>> copy_keys;  // copy path, key text
    // Every file a run wrote into its output folder: no later run removes one.
    std::set<std::string> outputs;
};

bool file_changed(const Snapshot &before, const fs::path &path, const std::string &now) {
    const auto it = before.find(path.lexically_normal().string());
    return it == before.end() || it->second.type != 'f' || it->second.content != now;
}

std::string real_path(const fs::path &path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? resolved : "";
}

// The key-log text appended by a run: whole lines "input:key" of its inputs.
void check_appended_lines(const std::string &appended, const ToolPlan &plan) {
    size_t at = 0;
    while (at < appended.size()) {
        bool matched = false;
        for (const std::string &input : plan.inputs) {
            // A name holding a line break would split its line, or forge one.
            if (input.find_first_of("\n\r") != std::string::npos) continue;
            const std::string head = input + ":";
            if (appended.compare(at, head.size(), head) != 0) continue;
            const size_t key_at = at + head.size();
            if (key_at + 17 > appended.size() || appended[key_at + 16] != '\n' ||
                !is_key_text(appended.substr(key_at, 16)))
                continue;
            at = key_at + 17;
            matched = true;
            break;
        }
        if (!matched) {
            std::fprintf(stderr, "key log, from byte %zu of the appended text:\n%s\n", at,
                         appended.c_str());
            fuzz_failure("the key log grows by whole lines of the run's inputs");
        }
    }
}

// Every key the key log at log_path holds for argument.
std::vector<std::string> logged_keys(const fs::path &log_path, const std::string &argument) {
    std::string log;
    std::vector<std::string> keys;
    if (!read_file(log_path, log)) return keys;
    const std::string head = argument + ":";
    for (size_t at = 0; (at = log.find(head, at)) != std::string::npos; ++at) {
        if ((at == 0 || log[at - 1] == '\n') && at + head.size() + 16 <= log.size())
            keys.push_back(log.substr(at + head.size(), 16));
    }
    return keys;
}

// The companion's check of a folder the tool has just written: status 0, every
// file "ok", nothing written.
void check_folder(const char *companion, const fs::path &folder, const std::string &sources) {
    std::vector<std::string> args{"--check", folder};
    if (!sources.empty()) args.insert(args.end(), {"--sources", sources});
    const Snapshot before = take_snapshot();
    const Outcome outcome = run_program(companion, args);
    if (outcome.status != 0) {
        std::fprintf(stderr, "status %d\n%s%s", outcome.status, outcome.out.c_str(),
                     outcome.err.c_str());
        fuzz_failure("the companion's check passes on the tool's fresh output");
    }
    const Snapshot after = take_snapshot();
    fuzz_check(std::equal(before.begin(), before.end(), after.begin(), after.end(),
                          [](const auto &x, const auto &y) {
                              return x.first == y.first && x.second.type == y.second.type &&
                                     x.second.content == y.second.content;
                          }),
               "the companion's check writes nothing");
}

void run_tool(const std::vector<std::string> &args, const char *tool, const char *companion,
              Made &made) {
    const ToolPlan plan = plan_tool(args);
    const fs::path dest = resolve(plan.destpath);
    const fs::path log_path = dest / kKeyLogName;
    const Snapshot before = take_snapshot();
    struct stat dest_status;
    const bool fresh = lstat(dest.c_str(), &dest_status) != 0;
    // Each input's content and the file it names, before the run.
    std::vector<std::pair<std::string, std::string>> contents(plan.inputs.size());
    std::vector<bool> readable(plan.inputs.size());
    for (size_t i = 0; i < plan.inputs.size(); ++i) {
        const fs::path path = resolve(plan.inputs[i]);
        readable[i] = read_file(path, contents[i].second);
        contents[i].first = real_path(path);
    }
    std::string log_before;
    const bool had_log = read_file(log_path, log_before);
    // A copy or a wrapped key taken as an input of this run may be replaced by
    // its own encrypted copy: the earlier pair is the user's to give up.
    for (auto it = made.copies.begin(); it != made.copies.end();) {
        const std::string wrapped =
            real_path(fs::path(it->first).parent_path() / wrapped_key_name(it->second));
        const std::string copy = real_path(it->first);
        const bool taken = std::any_of(contents.begin(), contents.end(), [&](const auto &c) {
            return !c.first.empty() && (c.first == copy || c.first == wrapped);
        });
        it = taken ? made.copies.erase(it) : std::next(it);
    }

    const Outcome outcome = run_program(tool, args);
    if (outcome.status == -2) {
        // A named pipe among the inputs waits for a writer, as it should.
        for (const std::string &input : plan.inputs) {
            struct stat st;
            if (stat(resolve(input).c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) return;
        }
        fuzz_failure("the tool ends");
    }
    if (outcome.status != plan.status) {
        std::fprintf(stderr, "status %d, expected %d\n", outcome.status, plan.status);
        fuzz_failure("the tool's exit status follows its command line");
    }
    const Snapshot after = take_snapshot();
    // The names the run may write, also as the snapshot sees them (the output
    // folder's real path).
    std::set<std::string> output_names;
    const std::string dest_real_now = real_path(dest);
    for (const std::string &input : plan.inputs) {
        for (const std::string &name : {base_name(input), wrapped_key_name(base_name(input))}) {
            output_names.insert((dest / name).lexically_normal());
            if (!dest_real_now.empty()) output_names.insert(fs::path(dest_real_now) / name);
        }
    }
    for (const auto &[path, entry] : after) {
        if (entry.type == 'd' || before.count(path) != 0 || output_names.count(path) != 0 ||
            fs::path(path).filename().string().rfind(kTemporaryPrefix, 0) != 0)
            continue;
        std::fprintf(stderr, "temporary: %s\n", path.c_str());
        fuzz_failure("no temporary stays after a run");
    }
    for (const std::string &output : made.outputs) {
        struct stat st;
        if (lstat(output.c_str(), &st) != 0) {
            std::fprintf(stderr, "removed: %s\n", output.c_str());
            fuzz_failure("no run removes what an earlier run wrote");
        }
    }
    for (const auto &[path, entry] : after) {
        const auto was = before.find(path);
        if (entry.type == 'f' && output_names.count(path) != 0 &&
            (was == before.end() || was->second.type != 'f' ||
             was->second.content != entry.content))
            made.outputs.insert(path);
    }

    // Only the output folder and the inputs' own names change.
    const std::string dest_real = plan.status == 1 ? real_path(dest) : "";
    for (const auto &[path, entry] : before) {
        const auto now = after.find(path);
        if (now != after.end() && now->second.type == entry.type &&
            now->second.content == entry.content)
            continue;
        const bool in_dest =
            !dest_real.empty() && real_path(fs::path(path).parent_path()) == dest_real;
        if (!in_dest) {
            std::fprintf(stderr, "changed: %s\n", path.c_str());
            fuzz_failure("nothing outside the output folder changes");
        }
    }
    for (const auto &[path, entry] : after) {
        if (before.count(path) || entry.type == 'd') continue;
        const bool in_dest =
            !dest_real.empty() && real_path(fs::path(path).parent_path()) == dest_real;
        if (!in_dest) {
            std::fprintf(stderr, "new: %s\n", path.c_str());
            fuzz_failure("the tool creates files in the output folder only");
        }
    }
    if (plan.status != 1) return;

    std::string log_now;
    if (read_file(log_path, log_now)) {
        fuzz_check(log_now.compare(0, log_before.size(), log_before) == 0 &&
                       log_now.size() >= log_before.size(),
                   "the key log only grows");
        std::string appended = log_now.substr(log_before.size());
        // After a last line cut short, an append starts a line of its own.
        if (!log_before.empty() && log_before.back() != '\n' && !appended.empty()) {
            fuzz_check(appended[0] == '\n', "the key log heals a line cut short");
            appended.erase(0, 1);
        }
        check_appended_lines(appended, plan);
        if (!had_log) {
            struct stat st;
            fuzz_check(stat(log_path.c_str(), &st) == 0 && (st.st_mode & 077) == 0,
                       "a new key log is readable by its owner only");
        }
    }

    // Every input stays recoverable.
    for (size_t i = 0; i < plan.inputs.size(); ++i) {
        if (!readable[i]) continue;
        const std::string &content = contents[i].second;
        const fs::path path = resolve(plan.inputs[i]);
        std::string now;
        if (read_file(contents[i].first, now) && now == content) continue;
        if (read_file(path, now) && now == content) continue;
        const std::string name = base_name(plan.inputs[i]);
        const fs::path copy = (dest / name).lexically_normal();
        std::string encrypted;
        bool recovered = false;
        if (!name.empty() && read_file(copy, encrypted) && encrypted.size() % 16 == 0) {
            std::vector<std::string> keys = logged_keys(log_path, plan.inputs[i]);
            const std::string beside = unwrap(dest / wrapped_key_name(name));
            if (!beside.empty()) keys.push_back(beside);
            for (const std::string &key : keys)
                recovered = recovered || decrypt_blocks(key, encrypted) == padded(content);
        }
        if (!recovered) {
            std::fprintf(stderr, "input %s\n", plan.inputs[i].c_str());
            fuzz_failure("every input stays recoverable");
        }
    }

    // The copies this run made, then every copy made so far. A file at an
    // input's copy path that is also another input's wrapped key path, and
    // holds a wrapped key, is that other input's key: the tool refused the
    // copy.
    std::set<std::string> wrapped_names;
    for (const std::string &input : plan.inputs)
        wrapped_names.insert((dest / wrapped_key_name(base_name(input))).lexically_normal());
    for (size_t i = 0; i < plan.inputs.size(); ++i) {
        if (!readable[i] || contents[i].second.empty()) continue;
        const std::string name = base_name(plan.inputs[i]);
        if (name.empty() || wrapped_key_name(name) == name) continue;
        made.plaintexts[name].insert(padded(contents[i].second));
        const fs::path copy = (dest / name).lexically_normal();
        std::string now;
        if (!read_file(copy, now) || !file_changed(before, copy, now) ||
            (wrapped_names.count(copy) && !unwrap(copy).empty()))
            continue;
        made.copies[copy] = name;
    }
    made.copy_keys.clear();
    for (const auto &[copy, name] : made.copies) {
        std::string encrypted;
        if (!read_file(copy, encrypted)) continue;
        const std::string key = unwrap(fs::path(copy).parent_path() / wrapped_key_name(name));
        if (key.empty() || encrypted.empty() || encrypted.size() % 16 != 0 ||
            made.plaintexts[name].count(decrypt_blocks(key, encrypted)) == 0) {
            std::fprintf(stderr, "copy %s\n", copy.c_str());
            fuzz_failure("every copy decrypts under the wrapped key beside it");
        }
        made.copy_keys.emplace_back(copy, key);
    }

    // A new output folder with a copy of every input: the companion's check
    // passes on it, and with the inputs' folder as sources when they share one.
    struct stat dest_now;
    if (!fresh || plan.inputs.empty() || stat(dest.c_str(), &dest_now) != 0 ||
        !S_ISDIR(dest_now.st_mode))
        return;
    std::set<std::string> source_folders;
    for (size_t i = 0; i < plan.inputs.size(); ++i) {
        const std::string &input = plan.inputs[i];
        const std::string name = base_name(input);
        std::string encrypted;
        if (!readable[i] || contents[i].second.empty() || name.empty() ||
            input.find_first_of("\n\r") != std::string::npos || !read_file(dest / name, encrypted))
            return;
        // A copy named without ".cfg" has no wrapped key: its key is logged.
        const std::vector<std::string> logged = logged_keys(log_path, input);
        std::string key = logged.empty() ? "" : logged.back();
        if (wrapped_key_name(name) != name) key = unwrap(dest / wrapped_key_name(name));
        if (key.empty() || decrypt_blocks(key, encrypted) != padded(contents[i].second)) return;
        source_folders.insert(real_path(resolve(input).parent_path()));
    }
    check_folder(companion, dest, "");
    if (source_folders.size() == 1 && !source_folders.begin()->empty())
        check_folder(companion, dest, *source_folders.begin());
}

// The companion on a copy the tool made, in a form the input chooses; it must
// give the copy's plaintext.
void run_companion_on_copy(FuzzInput &input, const char *companion, const Made &made) {
    if (made.copy_keys.empty()) return;
    const auto &[copy, key] = made.copy_keys[take_byte(input) % made.copy_keys.size()];
    const std::string name = fs::path(copy).filename();
    const std::string wrapped = fs::path(copy).parent_path() / wrapped_key_name(name);
    std::string encrypted;
    fuzz_check(read_file(copy, encrypted), "the copy is there");
    const std::string plain = decrypt_blocks(key, encrypted);
    const uint8_t form = take_byte(input);
    std::vector<std::string> args;
    switch (form % 3) {
        case 0:
            args = {"-w", wrapped};
            break;
        case 1:
            args = {"-k", key};
            break;
        default: {
            const std::string key_file = scratch + "/key.txt";
            const int fd = open(key_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const std::string line = key + (form & 8 ? "\r\n" : "\n");
            fuzz_check(
                fd >= 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()),
                "the key file is written");
            close(fd);
            args = {form & 4 ? "--key-file=" + key_file : "--key-file"};
            if (!(form & 4)) args.push_back(key_file);
        }
    }
    const std::string output = scratch + "/plain.out";
    std::error_code ec;
    fs::remove(output, ec);
    if (form & 16) args.insert(args.end(), {"-o", output});
    if (form & 32) {
        args.insert(args.end(), {"--", copy});
    } else if (form & 64) {
        args.insert(args.begin(), copy);
    } else {
        args.push_back(copy);
    }
    const Outcome outcome = run_program(companion, args);
    fuzz_check(outcome.status == 0, "the companion decrypts a copy");
    std::string got = outcome.out;
    if (form & 16) {
        fuzz_check(read_file(output, got), "the companion writes its output");
        struct stat st;
        fuzz_check(stat(output.c_str(), &st) == 0 && (st.st_mode & 077) == 0,
                   "a new output is readable by its owner only");
    }
    fuzz_check(got == plain, "the companion gives the copy's input and padding");
}

// The companion on free arguments: whatever it is given, it ends with 0, 1 or
// 2; on a failure it changes no file and says why in one line on standard
// error; it never writes anything but its output.
void run_companion_free(FuzzInput &input, const char *companion) {
    const int count = take_byte(input) % 8;
    std::vector<std::string> args;
    std::set<std::string> outputs;
    for (int i = 0; i < count; ++i) {
        const uint8_t token = take_byte(input);
        switch (token % 10) {
            case 0:
                args.push_back("-w");
                break;
            case 1:
                args.push_back("-k");
                break;
            case 2:
                args.push_back("--key-file");
                break;
            case 3:
                args.push_back("-o");
                break;
            case 4:
                args.push_back(token & 0x80 ? "--" : "-");
                break;
            case 5:
            case 6:
                args.push_back(take_path(input));
                break;
            case 7:
                args.push_back(take_key_text(input));
                break;
            case 8:
                args.push_back(token & 0x80 ? "-h" : "--version");
                break;
            default:
                args.push_back("--key-file=" + take_path(input));
                break;
        }
    }
    cut_at_zero(args);
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-o") outputs.insert(resolve(args[i + 1]).lexically_normal());
    const Snapshot before = take_snapshot();
    const Outcome outcome = run_program(companion, args);
    if (outcome.status == -2) {
        // Reading a named pipe or standard input waits, as it should.
        return;
    }
    fuzz_check(outcome.status >= 0 && outcome.status <= 2, "the companion's exit status");
    const Snapshot after = take_snapshot();
    for (const auto &[path, entry] : after) {
        const auto was = before.find(path);
        const bool same = was != before.end() && was->second.type == entry.type &&
                          was->second.content == entry.content;
        if (same) continue;
        const bool output = outcome.status == 0 && outputs.count(path) != 0;
        if (!output) {
            std::fprintf(stderr, "changed: %s (status %d)\n", path.c_str(), outcome.status);
            fuzz_failure("the companion changes no file but its output, and none on a failure");
        }
    }
    for (const auto &[path, entry] : before)
        fuzz_check(after.count(path) != 0, "the companion removes nothing");
    // A rejected key text is a secret too (a near miss of a real key): never
    // shown, unless another argument holds it, which a message may name.
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--") break;
        const bool takes_value =
            args[i] == "-w" || args[i] == "-k" || args[i] == "--key-file" || args[i] == "-o";
        if (!takes_value) continue;
        const std::string &value = args[++i];
        if (args[i - 1] != "-k" || value.size() < 8 || value[0] == '-') continue;
        bool elsewhere = false;
        for (size_t j = 0; j < args.size(); ++j)
            elsewhere = elsewhere || (j != i && args[j].find(value) != std::string::npos);
        if (elsewhere) continue;
        fuzz_check(outcome.err.find(value) == std::string::npos &&
                       outcome.out.find(value) == std::string::npos,
                   "the companion never shows a key text it was given");
    }
    if (outcome.status != 0) {
        const std::string &err = outcome.err;
        if (err.rfind("rorozoduvuzeru-decrypt: ", 0) != 0 ||
            std::count(err.begin(), err.end(), '\n') != 1 || err.back() != '\n') {
            std::fprintf(stderr, "standard error:\n%s\n", err.c_str());
            fuzz_failure("a failure is one line on standard error under the program's name");
        }
    }
}

void make_parents(const fs::path &path) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
}

void set_up(FuzzInput &input) {
    const int steps = take_byte(input) % 9;
    for (int i = 0; i < steps; ++i) {
        const uint8_t kind = take_byte(input);
        const fs::path path = resolve(take_path(input));
        std::error_code ec;
        make_parents(path);
        switch (kind % 4) {
            case 0: {
                const Bytes piece = take_counted(input, 255);
                const int repeat = 1 + take_byte(input) % 4 * (take_byte(input) % 128);
                std::string content;
                for (int r = 0; r < repeat; ++r) content.append(piece.begin(), piece.end());
                const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW,
                                    0600 | (kind & 0x30));
                if (fd < 0) break;
                const bool whole = write(fd, content.data(), content.size()) ==
                                   static_cast<ssize_t>(content.size());
                close(fd);
                fuzz_check(whole, "a scratch file is written");
                break;
            }
            case 1:
                fs::create_directories(path, ec);
                break;
            case 2: {
                // A relative target never climbs: through a chain of links it
                // could leave the scratch folder.
                std::string target = take_path(input);
                if (target.rfind("../", 0) == 0) target.erase(0, 3);
                fs::create_symlink(kind & 0x80 ? resolve(target) : fs::path(target), path, ec);
                break;
            }
            default: {
                // Key-log lines, whole ones, of names from the table.
                const int lines = take_byte(input) % 4;
                std::string text;
                for (int l = 0; l < lines; ++l)
                    text += take_path(input) + ":" + take_key_text(input).substr(0, 16) + "\n";
                const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
                if (fd < 0) break;
                const bool whole =
                    write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
                close(fd);
                fuzz_check(whole, "key-log lines are written");
                break;
            }
        }
    }
}

std::vector<std::string> take_tool_args(FuzzInput &input) {
    const int count = take_byte(input) % 12;
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) {
        const uint8_t token = take_byte(input);
        switch (token % 10) {
            case 0:
                args.push_back("-f");
                break;
            case 1:
                args.push_back("-p");
                break;
            case 2:
                args.push_back("-k");
                break;
            case 3:
                args.push_back("-m");
                break;
            case 4:
            case 5:
                args.push_back(take_path(input));
                break;
            case 6:
                args.push_back(take_key_text(input));
                break;
            case 7:
                args.push_back("-p");
                args.push_back(take_path(input));
                break;
            case 8:
                args.push_back("-f");
                args.push_back(take_path(input));
                args.push_back(take_path(input));
                break;
            default: {
                static const char *const odd[] = {"", "-", "--", "-x", "-fp", "-k", "-m", "-f"};
                args.push_back(odd[token / 16 % 8]);
                break;
            }
        }
    }
    cut_at_zero(args);
    return args;
}

void remove_scratch() {
    std::error_code ec;
    fs::remove_all(scratch, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char *temporary_folder = std::getenv("TMPDIR");
    std::string pattern =
        std::string(temporary_folder ? temporary_folder : "/tmp") + "/cfgcrypt-fuzz-XXXXXX";
    fuzz_check(mkdtemp(pattern.data()) != nullptr, "the scratch folder is made");
    scratch = pattern;
    std::atexit(remove_scratch);
    verbose = std::getenv("FUZZ_PROGRAMS_VERBOSE") != nullptr;
    work = scratch + "/top/work";
    umask(022);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::error_code ec;
    fs::remove_all(scratch + "/top", ec);
    fs::create_directories(work, ec);
    fuzz_check(!ec, "the work folder is made");

    FuzzInput input{data, size};
    set_up(input);
    Made made;
    const int runs = 1 + take_byte(input) % 4;
    for (int r = 0; r < runs; ++r) {
        switch (take_byte(input) % 3) {
            case 0:
                run_tool(take_tool_args(input), CFGCRYPT_TOOL, CFGCRYPT_DECRYPT, made);
                break;
            case 1:
                run_companion_on_copy(input, CFGCRYPT_DECRYPT, made);
                break;
            default:
                run_companion_free(input, CFGCRYPT_DECRYPT);
                break;
        }
    }
    return 0;
}
