#include "replacing_file.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "full_io.h"

namespace {

const int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Temporary names that a signal handler may have to remove. Slots change only
// while the cleanup signals are blocked, so the handler never sees one half
// written; a name that does not fit in a slot is still removed on every
// ordinary path, just not by the handler.
constexpr int kPendingSlots = 4;
char *volatile pending[kPendingSlots];

sigset_t cleanup_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : kCleanupSignals) sigaddset(&set, signal_number);
    return set;
}

// Blocks the cleanup signals; returns the mask to put back afterwards, which
// keeps them blocked inside a caller's held group of steps.
sigset_t block_cleanup_signals() {
    const sigset_t set = cleanup_signal_set();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &set, &previous);
    return previous;
}

void register_pending(const std::string &name) {
    const sigset_t previous = block_cleanup_signals();
    for (auto &slot : pending)
        if (slot == nullptr) {
            slot = strdup(name.c_str());
            break;
        }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

void unregister_pending(const std::string &name) {
    const sigset_t previous = block_cleanup_signals();
    for (auto &slot : pending)
        if (slot != nullptr && name == slot) {
            char *const registered = slot;
            slot = nullptr;
            free(registered);
            break;
        }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

extern "C" void remove_pending_and_die(int signal_number) {
    for (auto &slot : pending)
        if (slot != nullptr) unlink(slot);
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// The directory part of path, with its trailing "/", or "" for a bare name.
std::string directory_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

bool replacing_file_open(ReplacingFile *file, const std::string &target, mode_t create_mode,
                         bool keep_replaced_attributes) {
    static unsigned long serial = 0;
    // A rename would put a regular file in place of a device, a named pipe or
    // a socket, the node itself lost: such a target is refused.
    struct stat node;
    if (lstat(target.c_str(), &node) == 0 && (S_ISCHR(node.st_mode) || S_ISBLK(node.st_mode) ||
                                              S_ISFIFO(node.st_mode) || S_ISSOCK(node.st_mode))) {
        errno = EEXIST;
        return false;
    }
    const std::string prefix =
        directory_of(target) + ".rorozoduvuzeru-" + std::to_string(getpid()) + "-";
    file->target = target;
    file->error = 0;
    // Registered before it exists, so that no instant passes with the file
    // on disk and unknown to the handler.
    do {
        file->temporary = prefix + std::to_string(++serial);
        register_pending(file->temporary);
        file->fd =
            open(file->temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
        if (file->fd < 0) {
            const int saved = errno;
            unregister_pending(file->temporary);
            errno = saved;
        }
    } while (file->fd < 0 && errno == EEXIST);
    if (file->fd < 0) return false;
    if (!keep_replaced_attributes) return true;
    struct stat existing;
    if (stat(target.c_str(), &existing) != 0 || !S_ISREG(existing.st_mode)) return true;
    // The replacement keeps the owner and group where this process may give
    // them (root may; others only a group they belong to), then the mode. The
    // mode goes last, as a change of owner clears set-id bits; and set-id bits
    // are never carried over, since the content is not the program they were
    // meant for.
    if (fchown(file->fd, existing.st_uid, existing.st_gid) != 0) {
        const int ignored = fchown(file->fd, static_cast<uid_t>(-1), existing.st_gid);
        (void)ignored;
    }
    if (fchmod(file->fd, existing.st_mode & 0777) != 0) {
        const int saved = errno;
        replacing_file_discard(file);
        errno = saved;
        return false;
    }
    return true;
}

bool replacing_file_write(ReplacingFile *file, const uint8_t *data, size_t size) {
    if (file->error != 0) return false;
    if (write_all(file->fd, data, size)) return true;
    file->error = errno;
    return false;
}

bool replacing_file_sync(ReplacingFile *file) {
    if (file->error != 0) return false;
    if (fsync(file->fd) == 0) return true;
    file->error = errno;
    return false;
}

bool replacing_file_finish(ReplacingFile *file) {
    if (file->error != 0) {
        const int saved = file->error;
        replacing_file_discard(file);
        errno = saved;
        return false;
    }
    const int closed = close(file->fd);
    file->fd = -1;
    if (closed != 0) {
        const int saved = errno;
        replacing_file_discard(file);
        errno = saved;
        return false;
    }
    return true;
}

bool replacing_file_rename(ReplacingFile *file) {
    if (rename(file->temporary.c_str(), file->target.c_str()) != 0) {
        const int saved = errno;
        replacing_file_discard(file);
        errno = saved;
        return false;
    }
    unregister_pending(file->temporary);
    return true;
}

ReplaceResult replacing_file_commit(ReplacingFile *file) {
    if (!replacing_file_finish(file)) return ReplaceResult::kWriteFailed;
    if (!replacing_file_rename(file)) return ReplaceResult::kCreateFailed;
    return ReplaceResult::kReplaced;
}

void replacing_file_discard(ReplacingFile *file) {
    if (file->fd >= 0) close(file->fd);
    file->fd = -1;
    unlink(file->temporary.c_str());
    unregister_pending(file->temporary);
}

void replacing_file_remove_on_signals() {
    struct sigaction action = {};
    action.sa_handler = remove_pending_and_die;
    action.sa_mask = cleanup_signal_set();
    // A signal the caller's shell set to be ignored (nohup, a background job)
    // stays ignored.
    for (const int signal_number : kCleanupSignals) {
        struct sigaction current;
        if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            continue;
        sigaction(signal_number, &action, nullptr);
    }
}

void replacing_file_hold_signals(bool hold) {
    const sigset_t set = cleanup_signal_set();
    sigprocmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}
