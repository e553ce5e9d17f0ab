#include "locked_folder.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Files being written are named with this prefix until they are complete.
constexpr char kTemporaryPrefix[] = ".rorozoduvuzeru-";

bool is_digits(const char *begin, const char *end) {
    if (begin == end) return false;
    for (const char *c = begin; c != end; ++c)
        if (*c < '0' || *c > '9') return false;
    return true;
}

// A stale temporary: locked here, and still the file its name holds.
bool lock_if_stale(int folder_fd, const char *name, int *fd_out) {
    const int fd = openat(folder_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat opened, named;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
        fstatat(folder_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
        *fd_out = fd;
        return true;
    }
    close(fd);
    return false;
}

}  // namespace

bool file_listed(const std::vector<FileId> &ids, const FileId &id) {
    for (const FileId &each : ids)
        if (same_file(each, id)) return true;
    return false;
}

FolderLock output_folder_open(const std::string &path, OutputFolder *folder) {
    folder->path = path;
    folder->fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    folder->readable = folder->fd >= 0;
    folder->locked = false;
    if (!folder->readable) {
        // Lookups, creations and renames need only search and write access.
        folder->fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        return FolderLock::kUnlocked;
    }
    // One lock on the folder itself, so that every path naming it shares it,
    // no lock file is left behind, and the kernel lets go whenever the run
    // ends. Where no lock can be had (a network file system may refuse it),
    // the run goes on unlocked.
    if (flock(folder->fd, LOCK_EX | LOCK_NB) == 0) {
        folder->locked = true;
        return FolderLock::kLocked;
    }
    return errno == EWOULDBLOCK ? FolderLock::kBusy : FolderLock::kUnlocked;
}

void output_folder_wait(OutputFolder *folder) {
    int locked;
    while ((locked = flock(folder->fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    folder->locked = locked == 0;
}

void output_folder_close(OutputFolder *folder) {
    if (folder->fd >= 0) close(folder->fd);
    folder->fd = -1;
    folder->locked = false;
}

bool output_folder_flush(const OutputFolder &folder) {
    if (folder.readable) return fsync(folder.fd) == 0;
    // A descriptor that only names the folder cannot be flushed: the whole
    // system is, which this rare folder is worth.
    sync();
    return true;
}

std::optional<FileId> output_folder_entry(const OutputFolder &folder, const std::string &name) {
    struct stat status;
    if (folder.fd < 0 || fstatat(folder.fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return FileId{status.st_dev, status.st_ino};
}

std::string temporary_name(unsigned long serial) {
    return kTemporaryPrefix + std::to_string(getpid()) + "-" + std::to_string(serial);
}

bool is_temporary_name(const char *name) {
    const size_t prefix = strlen(kTemporaryPrefix);
    if (strncmp(name, kTemporaryPrefix, prefix) != 0) return false;
    const char *id = name + prefix;
    const char *dash = strchr(id, '-');
    return dash != nullptr && is_digits(id, dash) && is_digits(dash + 1, dash + strlen(dash));
}

bool temporary_lock(int fd) {
    // A file system without locks (errno ENOLCK, EOPNOTSUPP) leaves the file
    // unlocked; a cleaner then cannot lock it either and leaves it alone.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return false;
    // A cleaner that locked it first has removed it before letting go.
    struct stat status;
    return fstat(fd, &status) == 0 && status.st_nlink > 0;
}

void output_folder_remove_stale_temporaries(const OutputFolder &folder,
                                            const std::vector<FileId> &keep) {
    if (!folder.readable) return;
    const int listing_fd = openat(folder.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *listing = listing_fd >= 0 ? fdopendir(listing_fd) : nullptr;
    if (listing == nullptr) {
        if (listing_fd >= 0) close(listing_fd);
        return;
    }
    while (const dirent *entry = readdir(listing)) {
        if (!is_temporary_name(entry->d_name)) continue;
        const std::optional<FileId> id = output_folder_entry(folder, entry->d_name);
        int fd = -1;
        if (!id || file_listed(keep, *id) || !lock_if_stale(folder.fd, entry->d_name, &fd))
            continue;
        // Removed while locked, so a writer that creates it and then finds
        // its lock taken knows its file is gone.
        unlinkat(folder.fd, entry->d_name, 0);
        close(fd);
    }
    closedir(listing);
}
