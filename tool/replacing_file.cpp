#include "replacing_file.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "full_io.h"
#include "locked_folder.h"

namespace {

const int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Temporary files that a signal handler may have to remove, by folder and
// name. Slots change only while the cleanup signals are blocked, so the
// handler never sees one half written; a name that does not fit in a slot is
// still removed on every ordinary path, just not by the handler.
struct Pending {
    int folder_fd;
    char *name;
};
constexpr int kPendingSlots = 4;
volatile Pending pending[kPendingSlots];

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

void register_pending(int folder_fd, const std::string &name) {
    const sigset_t previous = block_cleanup_signals();
    for (auto &slot : pending)
        if (slot.name == nullptr) {
            slot.folder_fd = folder_fd;
            slot.name = strdup(name.c_str());
            break;
        }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

void unregister_pending(int folder_fd, const std::string &name) {
    const sigset_t previous = block_cleanup_signals();
    for (auto &slot : pending)
        if (slot.name != nullptr && slot.folder_fd == folder_fd && name == slot.name) {
            char *const registered = slot.name;
            slot.name = nullptr;
            free(registered);
            break;
        }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

extern "C" void remove_pending_and_die(int signal_number) {
    for (auto &slot : pending)
        if (slot.name != nullptr) unlinkat(slot.folder_fd, slot.name, 0);
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

void close_descriptor(int *fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// Lets go of the folder and the lock once the temporary name is gone.
void release(ReplacingFile *file) {
    close_descriptor(&file->lock_fd);
    if (file->owns_folder) close_descriptor(&file->folder_fd);
}

}  // namespace

bool replacing_file_open_at(ReplacingFile *file, int folder_fd, const std::string &name,
                            const std::string &target, mode_t create_mode,
                            bool keep_replaced_attributes) {
    static unsigned long serial = 0;
    file->target = target;
    file->folder_fd = folder_fd;
    file->name = name;
    file->error = 0;
    // A rename would put a regular file in place of a device, a named pipe or
    // a socket, the node itself lost: such a target is refused.
    struct stat node;
    if (fstatat(folder_fd, name.c_str(), &node, AT_SYMLINK_NOFOLLOW) == 0 &&
        (S_ISCHR(node.st_mode) || S_ISBLK(node.st_mode) || S_ISFIFO(node.st_mode) ||
         S_ISSOCK(node.st_mode))) {
        errno = EEXIST;
        release(file);
        return false;
    }
    // Registered before it exists, so that no instant passes with the file
    // on disk and unknown to the handler. A name taken (by a process of the
    // same id in another namespace) or a file a cleaner removed before it was
    // locked is given up for the next serial.
    for (;;) {
        file->temporary = temporary_name(++serial);
        register_pending(folder_fd, file->temporary);
        file->fd = openat(folder_fd, file->temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode);
        if (file->fd >= 0 && temporary_lock(file->fd)) break;
        const int saved = errno;
        const bool taken = file->fd >= 0;
        close_descriptor(&file->fd);
        unregister_pending(folder_fd, file->temporary);
        if (!taken && saved != EEXIST) {
            release(file);
            errno = saved;
            return false;
        }
    }
    file->lock_fd = dup(file->fd);
    if (!keep_replaced_attributes) return true;
    struct stat existing;
    if (fstatat(folder_fd, name.c_str(), &existing, 0) != 0 || !S_ISREG(existing.st_mode))
        return true;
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

bool replacing_file_open(ReplacingFile *file, const std::string &target, mode_t create_mode,
                         bool keep_replaced_attributes) {
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    const int folder_fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) return false;
    file->owns_folder = true;
    return replacing_file_open_at(file, folder_fd, name, target, create_mode,
                                  keep_replaced_attributes);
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
    if (renameat(file->folder_fd, file->temporary.c_str(), file->folder_fd, file->name.c_str()) !=
        0) {
        const int saved = errno;
        replacing_file_discard(file);
        errno = saved;
        return false;
    }
    unregister_pending(file->folder_fd, file->temporary);
    release(file);
    return true;
}

ReplaceResult replacing_file_commit(ReplacingFile *file) {
    if (!replacing_file_finish(file)) return ReplaceResult::kWriteFailed;
    if (!replacing_file_rename(file)) return ReplaceResult::kCreateFailed;
    return ReplaceResult::kReplaced;
}

void replacing_file_discard(ReplacingFile *file) {
    close_descriptor(&file->fd);
    if (file->folder_fd >= 0) {
        unlinkat(file->folder_fd, file->temporary.c_str(), 0);
        unregister_pending(file->folder_fd, file->temporary);
    }
    release(file);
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
