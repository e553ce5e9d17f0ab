// A library the tests load into a program ahead of the C library (LD_PRELOAD,
// or the loader's --preload) to stand between the program and the calls that
// change files. It counts the calls that match, and at one of them kills the
// process, raises SIGTERM or makes the call fail, so a test can stop a run at
// every step in turn; it can also pause before each match, to shuffle two runs
// that work at once. Environment:
//   CALL_INTERPOSER_CALLS   comma-separated call names that count, default:
//                           every file-changing call; "close" and "read" count
//                           only when named here
//   CALL_INTERPOSER_PATH    only calls on a path (or, for a descriptor, the
//                           file it is open on) that holds this text count
//   CALL_INTERPOSER_AT      the number (from 1) of the matching call to act at
//   CALL_INTERPOSER_ACTION  "kill": SIGKILL before the call; "term": SIGTERM
//                           raised after it; "fail": the call fails with
//                           CALL_INTERPOSER_ERRNO (a close still closes)
//   CALL_INTERPOSER_PAUSE_US  before every matching call, a pause of a random
//                           length up to this many microseconds
//   CALL_INTERPOSER_TRACE   a file that gets one line per matching call,
//                           "number name path", and "total N" at exit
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

enum action { ACTION_NONE, ACTION_KILL, ACTION_TERM, ACTION_FAIL };

static char wanted_calls[512];
static char wanted_path[512];
static long act_at;
static enum action act;
static int fail_errno = EIO;
static long pause_us;
static int trace_fd = -1;
static long matched;
static uint64_t random_state;

static void *next_symbol(const char *name) {
    return dlsym(RTLD_NEXT, name);
}

// Declares real_NAME, the next definition of NAME after this library's.
#define REAL(name)                        \
    static __typeof__(name) *real_##name; \
    if (real_##name == NULL) real_##name = (__typeof__(name) *)next_symbol(#name)

// The file descriptor fd is open on, into path (empty when unknown).
static void path_of_fd(int fd, char *path, size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, size - 1);
    path[length > 0 ? length : 0] = '\0';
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

static void write_text(int fd, const char *text) {
    REAL(write);
    size_t left = strlen(text);
    while (left > 0) {
        const ssize_t put = real_write(fd, text, left);
        if (put <= 0) return;
        text += put;
        left -= (size_t)put;
    }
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
    if (!call_wanted(name)) return ACTION_NONE;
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
    if (number != act_at) return ACTION_NONE;
    if (act == ACTION_KILL) raise(SIGKILL);
    return act;
}

static enum action count_fd_call(const char *name, int fd) {
    if (!call_wanted(name)) return ACTION_NONE;
    char path[1024] = "";
    if (wanted_path[0] != '\0' || trace_fd >= 0) path_of_fd(fd, path, sizeof path);
    return count_call(name, path, NULL);
}

// A call that went through, followed by SIGTERM when that is the action.
static long after(enum action action, long result) {
    if (action == ACTION_TERM) {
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

__attribute__((constructor)) static void start(void) {
    const char *text;
    if ((text = getenv("CALL_INTERPOSER_CALLS")) != NULL)
        snprintf(wanted_calls, sizeof wanted_calls, "%s", text);
    if ((text = getenv("CALL_INTERPOSER_PATH")) != NULL)
        snprintf(wanted_path, sizeof wanted_path, "%s", text);
    if ((text = getenv("CALL_INTERPOSER_AT")) != NULL) act_at = atol(text);
    if ((text = getenv("CALL_INTERPOSER_ERRNO")) != NULL) fail_errno = atoi(text);
    if ((text = getenv("CALL_INTERPOSER_PAUSE_US")) != NULL) pause_us = atol(text);
    if ((text = getenv("CALL_INTERPOSER_ACTION")) != NULL) {
        if (strcmp(text, "kill") == 0) act = ACTION_KILL;
        if (strcmp(text, "term") == 0) act = ACTION_TERM;
        if (strcmp(text, "fail") == 0) act = ACTION_FAIL;
    }
    random_state = (uint64_t)getpid() ^ (uint64_t)time(NULL);
    if ((text = getenv("CALL_INTERPOSER_TRACE")) != NULL) {
        REAL(open);
        trace_fd = real_open(text, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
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

// The open family counts as "open", and only an open that may change a file:
// for writing, creating or truncating. parameters end in flags and "...";
// real_arguments pass them on with the mode read from the "...".
#define OPEN_LIKE(name, parameters, real_arguments)                             \
    int name parameters {                                                       \
        va_list arguments;                                                      \
        va_start(arguments, flags);                                             \
        const mode_t mode = mode_argument(flags, arguments);                    \
        va_end(arguments);                                                      \
        REAL(name);                                                             \
        const enum action action =                                              \
            changes_file(flags) ? count_call("open", path, NULL) : ACTION_NONE; \
        if (action == ACTION_FAIL) return (int)failed();                        \
        return (int)after(action, real_##name real_arguments);                  \
    }
OPEN_LIKE(open, (const char *path, int flags, ...), (path, flags, mode))
OPEN_LIKE(open64, (const char *path, int flags, ...), (path, flags, mode))
OPEN_LIKE(openat, (int directory, const char *path, int flags, ...), (directory, path, flags, mode))
OPEN_LIKE(openat64, (int directory, const char *path, int flags, ...),
          (directory, path, flags, mode))

#define CREAT_LIKE(name)                                           \
    int name(const char *path, mode_t mode) {                      \
        REAL(name);                                                \
        const enum action action = count_call("open", path, NULL); \
        if (action == ACTION_FAIL) return (int)failed();           \
        return (int)after(action, real_##name(path, mode));        \
    }
CREAT_LIKE(creat)
CREAT_LIKE(creat64)

// A call on one path, counted under its own name.
#define PATH_CALL(name, parameters, arguments, path)              \
    int name parameters {                                         \
        REAL(name);                                               \
        const enum action action = count_call(#name, path, NULL); \
        if (action == ACTION_FAIL) return (int)failed();          \
        return (int)after(action, real_##name arguments);         \
    }
PATH_CALL(unlink, (const char *path), (path), path)
PATH_CALL(unlinkat, (int directory, const char *path, int flags), (directory, path, flags), path)
PATH_CALL(mkdir, (const char *path, mode_t mode), (path, mode), path)
PATH_CALL(mkdirat, (int directory, const char *path, mode_t mode), (directory, path, mode), path)
PATH_CALL(fchmodat, (int directory, const char *path, mode_t mode, int flags),
          (directory, path, mode, flags), path)
PATH_CALL(fchownat, (int directory, const char *path, uid_t owner, gid_t group, int flags),
          (directory, path, owner, group, flags), path)
PATH_CALL(rmdir, (const char *path), (path), path)
PATH_CALL(chmod, (const char *path, mode_t mode), (path, mode), path)
PATH_CALL(chown, (const char *path, uid_t owner, gid_t group), (path, owner, group), path)
PATH_CALL(lchown, (const char *path, uid_t owner, gid_t group), (path, owner, group), path)
PATH_CALL(truncate, (const char *path, off_t length), (path, length), path)
PATH_CALL(truncate64, (const char *path, off64_t length), (path, length), path)

// A call from one path to another, counted under its own name.
#define TWO_PATH_CALL(name, parameters, arguments, from, to)    \
    int name parameters {                                       \
        REAL(name);                                             \
        const enum action action = count_call(#name, from, to); \
        if (action == ACTION_FAIL) return (int)failed();        \
        return (int)after(action, real_##name arguments);       \
    }
TWO_PATH_CALL(rename, (const char *from, const char *to), (from, to), from, to)
TWO_PATH_CALL(renameat, (int from_directory, const char *from, int to_directory, const char *to),
              (from_directory, from, to_directory, to), from, to)
TWO_PATH_CALL(renameat2,
              (int from_directory, const char *from, int to_directory, const char *to,
               unsigned int flags),
              (from_directory, from, to_directory, to, flags), from, to)
TWO_PATH_CALL(link, (const char *from, const char *to), (from, to), from, to)
TWO_PATH_CALL(linkat,
              (int from_directory, const char *from, int to_directory, const char *to, int flags),
              (from_directory, from, to_directory, to, flags), from, to)
TWO_PATH_CALL(symlink, (const char *from, const char *to), (from, to), from, to)

// A call on a descriptor, counted under its own name.
#define FD_CALL(name, type, parameters, arguments, fd)           \
    type name parameters {                                       \
        REAL(name);                                              \
        const enum action action = count_fd_call(#name, fd);     \
        if (action == ACTION_FAIL) return (type)failed();        \
        return (type)after(action, (long)real_##name arguments); \
    }
FD_CALL(write, ssize_t, (int fd, const void *data, size_t size), (fd, data, size), fd)
FD_CALL(pwrite, ssize_t, (int fd, const void *data, size_t size, off_t at), (fd, data, size, at),
        fd)
FD_CALL(pwrite64, ssize_t, (int fd, const void *data, size_t size, off64_t at),
        (fd, data, size, at), fd)
FD_CALL(writev, ssize_t, (int fd, const struct iovec *parts, int count), (fd, parts, count), fd)
FD_CALL(ftruncate, int, (int fd, off_t length), (fd, length), fd)
FD_CALL(ftruncate64, int, (int fd, off64_t length), (fd, length), fd)
FD_CALL(fsync, int, (int fd), (fd), fd)
FD_CALL(fdatasync, int, (int fd), (fd), fd)
FD_CALL(fchmod, int, (int fd, mode_t mode), (fd, mode), fd)
FD_CALL(fchown, int, (int fd, uid_t owner, gid_t group), (fd, owner, group), fd)
FD_CALL(read, ssize_t, (int fd, void *buffer, size_t size), (fd, buffer, size), fd)

// A close that fails still closes the descriptor, as on NFS, where the error
// of a delayed write comes back from close.
int close(int fd) {
    REAL(close);
    const enum action action = count_fd_call("close", fd);
    const int result = real_close(fd);
    if (action == ACTION_FAIL) return (int)failed();
    return (int)after(action, result);
}
