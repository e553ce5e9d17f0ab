// A library the tests load into a program ahead of the C library (LD_PRELOAD,
// or the loader's --preload) to stand between the program and the calls that
// change files. It counts the calls that match, and at one of them kills the
// process, raises SIGTERM, makes the call fail or makes a write short, so a
// test can stop a run at every step in turn; it can also pause before each
// match, to shuffle two runs that work at once, and record every call that
// changes a file, so that a test can replay a run as a power cut would have
// left it. Environment:
//   CALL_INTERPOSER_CALLS   comma-separated call names that count, default:
//                           every file-changing call; "close" and "read" count
//                           only when named here
//   CALL_INTERPOSER_PATH    only calls on a path (or, for a descriptor, the
//                           file it is open on) that holds this text count
//   CALL_INTERPOSER_AT      the number (from 1) of the matching call to act at
//   CALL_INTERPOSER_ACTION  "kill": SIGKILL before the call; "term": SIGTERM
//                           raised after it; "fail": the call fails with
//                           CALL_INTERPOSER_ERRNO (a close still closes);
//                           "short": this write and every matching write
//                           after it accept only the first half of their
//                           bytes (at least one); "short-term": this write
//                           accepts only half of its bytes, then SIGTERM is
//                           raised. A short write applies to write and pwrite
//   CALL_INTERPOSER_AFTER   calls are counted only once an open of a path that
//                           holds this text has succeeded (a temporary file
//                           made, say), whether that open counts or not
//   CALL_INTERPOSER_PAUSE_US  before every matching call, a pause of a random
//                           length up to this many microseconds
//   CALL_INTERPOSER_TRACE   a file that gets one line per matching call,
//                           "number name path", and "total N" at exit
//   CALL_INTERPOSER_RECORD  a file that gets one line for every call that went
//                           through and changed a file, matching or not, with
//                           each path made absolute (a directory descriptor
//                           read back through /proc/self/fd): the words of the
//                           line, a tab, then the paths separated by tabs:
//                             open FD FLAGS        (for writing, creating or
//                                                   truncating)
//                             write OFFSET LENGTH AT   (a regular file's bytes,
//                                                   which follow in the file
//                                                   RECORD.bytes from AT on)
//                             ftruncate LENGTH, fsync, fdatasync, unlink,
//                             rmdir, mkdir, truncate, rename FLAGS (two
//                             paths), link and symlink (two paths)
//                           A call on a descriptor (a write, writev, pwrite,
//                           ftruncate, fsync) names the path the descriptor
//                           has just after the call; a file no longer linked
//                           ends in " (deleted)".
// Once the library is loaded its functions make system calls and format text
// in local buffers, nothing that allocates or locks (the trace aside), so
// they serve inside the program's signal handlers too.
//
// The C library's own names are defined here, both the plain ones and their
// 64-bit-offset twins, so the file is built without _FILE_OFFSET_BITS, which
// would rename the plain ones.
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

enum action { ACTION_NONE, ACTION_KILL, ACTION_TERM, ACTION_FAIL, ACTION_SHORT, ACTION_SHORT_TERM };

static char wanted_calls[512];
static char wanted_path[512];
static char after_path[512];
static int armed = 1;
static long act_at;
static enum action act;
static int fail_errno = EIO;
static long pause_us;
static int trace_fd = -1;
static int record_fd = -1;
static int record_bytes_fd = -1;
static unsigned long long record_bytes_at;
static long matched;
static int writes_short;
static uint64_t random_state;

static void *next_symbol(const char *name) {
    return dlsym(RTLD_NEXT, name);
}

// Declares real_NAME, the next definition of NAME after this library's.
#define REAL(name)                        \
    static __typeof__(name) *real_##name; \
    if (real_##name == NULL) real_##name = (__typeof__(name) *)next_symbol(#name)

// Reads the link at link into path (empty when unknown).
static void read_link(const char *link, char *path, size_t size) {
    const ssize_t length = readlink(link, path, size - 1);
    path[length > 0 ? length : 0] = '\0';
}

// The file descriptor fd is open on, into path (empty when unknown).
static void path_of_fd(int fd, char *path, size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    read_link(link, path, size);
}

// path as an *at call takes it, relative to directory, made absolute.
static void absolute_path(int directory, const char *path, char *absolute, size_t size) {
    if (path[0] == '/') {
        snprintf(absolute, size, "%s", path);
        return;
    }
    char base[1024];
    if (directory == AT_FDCWD)
        read_link("/proc/self/cwd", base, sizeof base);
    else
        path_of_fd(directory, base, sizeof base);
    snprintf(absolute, size, "%s/%s", base, path);
}

static int default_call(const char *name) {
    return strcmp(name, "close") != 0 && strcmp(name, "read") != 0;
}

static int call_wanted(const char *name) {
    if (wanted_calls[0] == '\0') return default_call(name);
    const size_t length = strlen(name);
    for (const char *at = wanted_calls; (at = strstr(at, name)) != NULL; at += length) {
        const int starts = at == wanted_calls || at[-1] == ',';
        const int ends = at[length] == '\0' || at[length] == ',';
        if (starts && ends) return 1;
    }
    return 0;
}

static void write_all_bytes(int fd, const void *data, size_t left) {
    REAL(write);
    const char *bytes = data;
    while (left > 0) {
        const ssize_t put = real_write(fd, bytes, left);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        bytes += put;
        left -= (size_t)put;
    }
}

static void write_text(int fd, const char *text) {
    write_all_bytes(fd, text, strlen(text));
}

static void pause_a_little(void) {
    random_state = random_state * 6364136223846793005ULL + 1442695040888963407ULL;
    const long us = (long)((random_state >> 33) % (uint64_t)(pause_us + 1));
    struct timespec length = {us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&length, &length) != 0 && errno == EINTR) {
    }
}

// Counts a call to name on path (or on second_path too, for a rename) when
// it matches; returns the action to take at it.
static enum action count_call(const char *name, const char *path, const char *second_path) {
    if (!armed || !call_wanted(name)) return ACTION_NONE;
    if (wanted_path[0] != '\0' && (path == NULL || strstr(path, wanted_path) == NULL) &&
        (second_path == NULL || strstr(second_path, wanted_path) == NULL))
        return ACTION_NONE;
    const int saved = errno;
    const long number = ++matched;
    if (trace_fd >= 0) {
        char line[1200];
        snprintf(line, sizeof line, "%ld %s %s%s%s\n", number, name, path ? path : "",
                 second_path ? " " : "", second_path ? second_path : "");
        write_text(trace_fd, line);
    }
    if (pause_us > 0) pause_a_little();
    errno = saved;
    if (writes_short) return ACTION_SHORT;
    if (number != act_at) return ACTION_NONE;
    if (act == ACTION_KILL) raise(SIGKILL);
    if (act == ACTION_SHORT) writes_short = 1;
    return act;
}

static enum action count_fd_call(const char *name, int fd) {
    if (!armed || !call_wanted(name)) return ACTION_NONE;
    char path[1024] = "";
    if (wanted_path[0] != '\0' || trace_fd >= 0) path_of_fd(fd, path, sizeof path);
    return count_call(name, path, NULL);
}

// A call that went through, followed by SIGTERM when that is the action.
static long after(enum action action, long result) {
    if (action == ACTION_TERM || action == ACTION_SHORT_TERM) {
        const int saved = errno;
        raise(SIGTERM);
        errno = saved;
    }
    return result;
}

static long failed(void) {
    errno = fail_errno;
    return -1;
}

// Once an open of a path holding CALL_INTERPOSER_AFTER has gone through,
// calls count.
static void arm_after(const char *path, long result) {
    if (!armed && result >= 0 && strstr(path, after_path) != NULL) armed = 1;
}

// Appends one record line: words, then each path after a tab. Every record is
// made with errno kept as the call left it.
static void record(const char *words, const char *path, const char *second_path) {
    if (record_fd < 0) return;
    const int saved = errno;
    char line[4200];
    snprintf(line, sizeof line, "%s\t%s%s%s\n", words, path, second_path ? "\t" : "",
             second_path ? second_path : "");
    write_text(record_fd, line);
    errno = saved;
}

static void record_path_call(const char *name, int directory, const char *path, long result) {
    if (record_fd < 0 || result < 0 || name == NULL) return;
    char absolute[2048];
    absolute_path(directory, path, absolute, sizeof absolute);
    record(name, absolute, NULL);
}

static void record_fd_call(const char *words, int fd, long result) {
    if (record_fd < 0 || result < 0) return;
    char path[1024];
    path_of_fd(fd, path, sizeof path);
    record(words, path, NULL);
}

// Records the put bytes of a write at offset (-1: where the descriptor's
// offset now ends them) to a regular file, and the bytes themselves.
static void record_write(int fd, const struct iovec *parts, int count, long put, off64_t offset) {
    struct stat64 status;
    if (record_fd < 0 || put <= 0 || fstat64(fd, &status) != 0 || !S_ISREG(status.st_mode)) return;
    if (offset < 0) offset = lseek64(fd, 0, SEEK_CUR) - put;
    char words[128];
    snprintf(words, sizeof words, "write %lld %ld %llu", (long long)offset, put, record_bytes_at);
    long left = put;
    for (int i = 0; i < count && left > 0; ++i) {
        const size_t size = parts[i].iov_len < (size_t)left ? parts[i].iov_len : (size_t)left;
        write_all_bytes(record_bytes_fd, parts[i].iov_base, size);
        left -= (long)size;
    }
    record_bytes_at += (unsigned long long)put;
    record_fd_call(words, fd, put);
}

__attribute__((constructor)) static void start(void) {
    const char *text;
    if ((text = getenv("CALL_INTERPOSER_CALLS")) != NULL)
        snprintf(wanted_calls, sizeof wanted_calls, "%s", text);
    if ((text = getenv("CALL_INTERPOSER_PATH")) != NULL)
        snprintf(wanted_path, sizeof wanted_path, "%s", text);
    if ((text = getenv("CALL_INTERPOSER_AFTER")) != NULL && text[0] != '\0') {
        snprintf(after_path, sizeof after_path, "%s", text);
        armed = 0;
    }
    if ((text = getenv("CALL_INTERPOSER_AT")) != NULL) act_at = atol(text);
    if ((text = getenv("CALL_INTERPOSER_ERRNO")) != NULL) fail_errno = atoi(text);
    if ((text = getenv("CALL_INTERPOSER_PAUSE_US")) != NULL) pause_us = atol(text);
    if ((text = getenv("CALL_INTERPOSER_ACTION")) != NULL) {
        if (strcmp(text, "kill") == 0) act = ACTION_KILL;
        if (strcmp(text, "term") == 0) act = ACTION_TERM;
        if (strcmp(text, "fail") == 0) act = ACTION_FAIL;
        if (strcmp(text, "short") == 0) act = ACTION_SHORT;
        if (strcmp(text, "short-term") == 0) act = ACTION_SHORT_TERM;
    }
    random_state = (uint64_t)getpid() ^ (uint64_t)time(NULL);
    REAL(open);
    if ((text = getenv("CALL_INTERPOSER_TRACE")) != NULL)
        trace_fd = real_open(text, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if ((text = getenv("CALL_INTERPOSER_RECORD")) != NULL) {
        char bytes_path[1024];
        snprintf(bytes_path, sizeof bytes_path, "%s.bytes", text);
        record_fd = real_open(text, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        record_bytes_fd = real_open(bytes_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (record_bytes_fd < 0) record_fd = -1;
    }
}

__attribute__((destructor)) static void finish(void) {
    if (trace_fd < 0) return;
    char line[64];
    snprintf(line, sizeof line, "total %ld\n", matched);
    write_text(trace_fd, line);
}

static int changes_file(int flags) {
    return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0;
}

static mode_t mode_argument(int flags, va_list arguments) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, mode_t)
                                                                      : 0;
}

static void record_open(int directory, const char *path, int flags, long result) {
    if (record_fd < 0 || result < 0 || !changes_file(flags)) return;
    char words[64], absolute[2048];
    snprintf(words, sizeof words, "open %ld %d", result, flags);
    absolute_path(directory, path, absolute, sizeof absolute);
    record(words, absolute, NULL);
}

// The open family counts as "open", and only an open that may change a file:
// for writing, creating or truncating. parameters end in flags and "...";
// real_arguments pass them on with the mode read from the "...".
#define OPEN_LIKE(name, directory, parameters, real_arguments)                  \
    int name parameters {                                                       \
        va_list arguments;                                                      \
        va_start(arguments, flags);                                             \
        const mode_t mode = mode_argument(flags, arguments);                    \
        va_end(arguments);                                                      \
        REAL(name);                                                             \
        const enum action action =                                              \
            changes_file(flags) ? count_call("open", path, NULL) : ACTION_NONE; \
        if (action == ACTION_FAIL) return (int)failed();                        \
        const int result = real_##name real_arguments;                          \
        record_open(directory, path, flags, result);                            \
        arm_after(path, result);                                                \
        return (int)after(action, result);                                      \
    }
OPEN_LIKE(open, AT_FDCWD, (const char *path, int flags, ...), (path, flags, mode))
OPEN_LIKE(open64, AT_FDCWD, (const char *path, int flags, ...), (path, flags, mode))
OPEN_LIKE(openat, directory, (int directory, const char *path, int flags, ...),
          (directory, path, flags, mode))
OPEN_LIKE(openat64, directory, (int directory, const char *path, int flags, ...),
          (directory, path, flags, mode))

#define CREAT_LIKE(name)                                                   \
    int name(const char *path, mode_t mode) {                              \
        REAL(name);                                                        \
        const enum action action = count_call("open", path, NULL);         \
        if (action == ACTION_FAIL) return (int)failed();                   \
        const int result = real_##name(path, mode);                        \
        record_open(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, result); \
        arm_after(path, result);                                           \
        return (int)after(action, result);                                 \
    }
CREAT_LIKE(creat)
CREAT_LIKE(creat64)

// A call on one path, counted under its own name and recorded as kind (NULL:
// not recorded) with the path taken relative to directory.
#define PATH_CALL(name, kind, parameters, arguments, directory, path) \
    int name parameters {                                             \
        REAL(name);                                                   \
        const enum action action = count_call(#name, path, NULL);     \
        if (action == ACTION_FAIL) return (int)failed();              \
        const int result = real_##name arguments;                     \
        record_path_call(kind, directory, path, result);              \
        return (int)after(action, result);                            \
    }
PATH_CALL(unlink, "unlink", (const char *path), (path), AT_FDCWD, path)
PATH_CALL(unlinkat, (flags & AT_REMOVEDIR) != 0 ? "rmdir" : "unlink",
          (int directory, const char *path, int flags), (directory, path, flags), directory, path)
PATH_CALL(mkdir, "mkdir", (const char *path, mode_t mode), (path, mode), AT_FDCWD, path)
PATH_CALL(mkdirat, "mkdir", (int directory, const char *path, mode_t mode), (directory, path, mode),
          directory, path)
PATH_CALL(fchmodat, NULL, (int directory, const char *path, mode_t mode, int flags),
          (directory, path, mode, flags), directory, path)
PATH_CALL(fchownat, NULL, (int directory, const char *path, uid_t owner, gid_t group, int flags),
          (directory, path, owner, group, flags), directory, path)
PATH_CALL(rmdir, "rmdir", (const char *path), (path), AT_FDCWD, path)
PATH_CALL(chmod, NULL, (const char *path, mode_t mode), (path, mode), AT_FDCWD, path)
PATH_CALL(chown, NULL, (const char *path, uid_t owner, gid_t group), (path, owner, group), AT_FDCWD,
          path)
PATH_CALL(lchown, NULL, (const char *path, uid_t owner, gid_t group), (path, owner, group),
          AT_FDCWD, path)
PATH_CALL(truncate, "truncate", (const char *path, off_t length), (path, length), AT_FDCWD, path)
PATH_CALL(truncate64, "truncate", (const char *path, off64_t length), (path, length), AT_FDCWD,
          path)

// A call from one path to another, counted under its own name and recorded
// as kind with both paths made absolute.
#define TWO_PATH_CALL(name, kind, parameters, arguments, from_directory, from, to_directory, to) \
    int name parameters {                                                                        \
        REAL(name);                                                                              \
        const enum action action = count_call(#name, from, to);                                  \
        if (action == ACTION_FAIL) return (int)failed();                                         \
        const int result = real_##name arguments;                                                \
        if (record_fd >= 0 && result == 0) {                                                     \
            char from_path[2048], to_path[2048];                                                 \
            absolute_path(from_directory, from, from_path, sizeof from_path);                    \
            absolute_path(to_directory, to, to_path, sizeof to_path);                            \
            record(kind, from_path, to_path);                                                    \
        }                                                                                        \
        return (int)after(action, result);                                                       \
    }
TWO_PATH_CALL(rename, "rename 0", (const char *from, const char *to), (from, to), AT_FDCWD, from,
              AT_FDCWD, to)
TWO_PATH_CALL(renameat, "rename 0",
              (int from_directory, const char *from, int to_directory, const char *to),
              (from_directory, from, to_directory, to), from_directory, from, to_directory, to)
TWO_PATH_CALL(renameat2,
              flags == 0   ? "rename 0"
              : flags == 1 ? "rename 1"
                           : "rename 2",
              (int from_directory, const char *from, int to_directory, const char *to,
               unsigned int flags),
              (from_directory, from, to_directory, to, flags), from_directory, from, to_directory,
              to)
TWO_PATH_CALL(link, "link", (const char *from, const char *to), (from, to), AT_FDCWD, from,
              AT_FDCWD, to)
TWO_PATH_CALL(linkat, "link",
              (int from_directory, const char *from, int to_directory, const char *to, int flags),
              (from_directory, from, to_directory, to, flags), from_directory, from, to_directory,
              to)
TWO_PATH_CALL(symlink, "symlink", (const char *from, const char *to), (from, to), AT_FDCWD, from,
              AT_FDCWD, to)

// A call on a descriptor, counted under its own name.
#define FD_CALL(name, type, parameters, arguments, fd)           \
    type name parameters {                                       \
        REAL(name);                                              \
        const enum action action = count_fd_call(#name, fd);     \
        if (action == ACTION_FAIL) return (type)failed();        \
        return (type)after(action, (long)real_##name arguments); \
    }
FD_CALL(fchmod, int, (int fd, mode_t mode), (fd, mode), fd)
FD_CALL(fchown, int, (int fd, uid_t owner, gid_t group), (fd, owner, group), fd)
FD_CALL(read, ssize_t, (int fd, void *buffer, size_t size), (fd, buffer, size), fd)

// The same for a call that is recorded as name with its result's words.
#define RECORDED_FD_CALL(name, type, parameters, arguments, fd, format, value) \
    type name parameters {                                                     \
        REAL(name);                                                            \
        const enum action action = count_fd_call(#name, fd);                   \
        if (action == ACTION_FAIL) return (type)failed();                      \
        const type result = real_##name arguments;                             \
        if (record_fd >= 0 && result >= 0) {                                   \
            char words[64];                                                    \
            snprintf(words, sizeof words, format, value);                      \
            record_fd_call(words, fd, result);                                 \
        }                                                                      \
        return (type)after(action, (long)result);                              \
    }
RECORDED_FD_CALL(ftruncate, int, (int fd, off_t length), (fd, length), fd, "ftruncate %lld",
                 (long long)length)
RECORDED_FD_CALL(ftruncate64, int, (int fd, off64_t length), (fd, length), fd, "ftruncate %lld",
                 (long long)length)
RECORDED_FD_CALL(fsync, int, (int fd), (fd), fd, "%s", "fsync")
RECORDED_FD_CALL(fdatasync, int, (int fd), (fd), fd, "%s", "fdatasync")

// The size a short write passes on: half of size, at least one byte.
static size_t short_size(enum action action, size_t size) {
    if (action != ACTION_SHORT && action != ACTION_SHORT_TERM) return size;
    return size > 1 ? size / 2 : size;
}

// The write family, recorded with the bytes each call put. offset is -1 for
// a write at the descriptor's own offset.
#define WRITE_LIKE(name, parameters, real_arguments, offset) \
    ssize_t name parameters {                                \
        REAL(name);                                          \
        const enum action action = count_fd_call(#name, fd); \
        if (action == ACTION_FAIL) return (ssize_t)failed(); \
        size = short_size(action, size);                     \
        const ssize_t put = real_##name real_arguments;      \
        const struct iovec part = {(void *)data, size};      \
        record_write(fd, &part, 1, (long)put, offset);       \
        return (ssize_t)after(action, (long)put);            \
    }
WRITE_LIKE(write, (int fd, const void *data, size_t size), (fd, data, size), -1)
WRITE_LIKE(pwrite, (int fd, const void *data, size_t size, off_t at), (fd, data, size, at), at)
WRITE_LIKE(pwrite64, (int fd, const void *data, size_t size, off64_t at), (fd, data, size, at), at)

ssize_t writev(int fd, const struct iovec *parts, int count) {
    REAL(writev);
    const enum action action = count_fd_call("writev", fd);
    if (action == ACTION_FAIL) return (ssize_t)failed();
    const ssize_t put = real_writev(fd, parts, count);
    record_write(fd, parts, count, (long)put, -1);
    return (ssize_t)after(action, (long)put);
}

// A close that fails still closes the descriptor, as on NFS, where the error
// of a delayed write comes back from close.
int close(int fd) {
    REAL(close);
    const enum action action = count_fd_call("close", fd);
    const int result = real_close(fd);
    if (action == ACTION_FAIL) return (int)failed();
    return (int)after(action, result);
}
