// Changes files in the working directory through every call the call
// interposer records, most of them relative to a folder's descriptor, so that
// a test can check that the record replays to what this program left.
// Exit status 0 when every call went through, 1 at the first that did not.
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

static int failed(const char *what) {
    perror(what);
    return 1;
}

static int put(int fd, const char *text) {
    return write(fd, text, strlen(text)) == (ssize_t)strlen(text) ? 0 : -1;
}

int main(void) {
    if (mkdirat(AT_FDCWD, "out", 0777) != 0) return failed("mkdirat");
    const int folder = open("out", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return failed("open out");
    const int file = openat(folder, "t", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (file < 0 || put(file, "first line\n") != 0) return failed("openat t");
    if (pwrite(file, "FIRST", 5, 0) != 5 || fsync(file) != 0) return failed("pwrite");
    struct iovec parts[2] = {{"second ", 7}, {"line\n", 5}};
    if (writev(file, parts, 2) != 12 || fdatasync(file) != 0 || close(file) != 0)
        return failed("writev");
    if (renameat(folder, "t", folder, "a.cfg") != 0) return failed("renameat");
    const int log = openat(folder, "Aeskey.txt", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0 || put(log, "a.cfg:KEY\ntorn") != 0 || ftruncate(log, 10) != 0 ||
        put(log, "b.cfg:KEY\n") != 0 || close(log) != 0)
        return failed("key log");
    const int gone = openat(folder, "gone", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (gone < 0 || close(gone) != 0 || unlinkat(folder, "gone", 0) != 0) return failed("unlinkat");
    if (mkdirat(folder, "sub", 0777) != 0 || unlinkat(folder, "sub", AT_REMOVEDIR) != 0)
        return failed("rmdir");
    const int second = open("out/../out/b", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (second < 0 || put(second, "bee\n") != 0 || close(second) != 0) return failed("open b");
    if (renameat2(folder, "b", AT_FDCWD, "out/b.cfg", RENAME_NOREPLACE) != 0)
        return failed("renameat2");
    if (rename("out/a.cfg", "out/c.cfg") != 0) return failed("rename");
    if (fsync(folder) != 0 || close(folder) != 0) return failed("fsync out");
    return 0;
}
