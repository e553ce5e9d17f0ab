#include "replacing_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "full_io.h"

namespace {

// The directory part of path, with its trailing "/", or "" for a bare name.
std::string directory_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

bool replacing_file_open(ReplacingFile *file, const std::string &target, mode_t create_mode) {
    static unsigned long serial = 0;
    const std::string prefix =
        directory_of(target) + ".rorozoduvuzeru-" + std::to_string(getpid()) + "-";
    file->target = target;
    file->error = 0;
    do {
        file->temporary = prefix + std::to_string(++serial);
        file->fd =
            open(file->temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
    } while (file->fd < 0 && errno == EEXIST);
    if (file->fd < 0) return false;
    struct stat existing;
    if (stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
        fchmod(file->fd, existing.st_mode & 07777) != 0) {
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

ReplaceResult replacing_file_commit(ReplacingFile *file) {
    if (file->error != 0) {
        const int saved = file->error;
        replacing_file_discard(file);
        errno = saved;
        return ReplaceResult::kWriteFailed;
    }
    const int closed = close(file->fd);
    file->fd = -1;
    if (closed != 0) {
        const int saved = errno;
        unlink(file->temporary.c_str());
        errno = saved;
        return ReplaceResult::kWriteFailed;
    }
    if (rename(file->temporary.c_str(), file->target.c_str()) != 0) {
        const int saved = errno;
        unlink(file->temporary.c_str());
        errno = saved;
        return ReplaceResult::kCreateFailed;
    }
    return ReplaceResult::kReplaced;
}

void replacing_file_discard(ReplacingFile *file) {
    if (file->fd >= 0) close(file->fd);
    file->fd = -1;
    unlink(file->temporary.c_str());
}
