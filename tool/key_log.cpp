/*
 * Writes and reads the key log through one descriptor per call, opened relative to the output
 * folder's descriptor. key_log_line builds a line, key_log_append adds it whole or cuts it off
 * again, and key_log_newest_keys streams the log through key_log_parse_line and keeps the last key
 * for each copy name. Key text in this file's own buffers is wiped with explicit_bzero before
 * those buffers are freed or go out of scope.
 */
#include "key_log.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "full_io.h"
#include "output_names.h"
#include "replacing_file.h"

namespace {

std::string reason(const char *what, int error) {
    return std::string(what) + ": " + strerror(error);
}

// Appends size bytes to a line being assembled. The line holds keys in
// clear, so when it has to grow, the old storage is wiped before it goes.
void append_wiped(std::string *line, const char *data, size_t size) {
    // Grows to twice the needed size, so a long line reallocates only a few times; a plain append
    // would free the old buffer with key bytes still in it.
    if (line->size() + size > line->capacity()) {
        std::string larger;
        larger.reserve(2 * (line->size() + size));
        larger.assign(*line);
        explicit_bzero(line->data(), line->size());
        line->swap(larger);
    }
    line->append(data, size);
}

void take_line(const std::string &line, const std::set<std::string> *wanted,
               std::map<std::string, KeyText> *newest) {
    std::string argument;
    KeyText key;
    // A malformed line is skipped; a later line for the same name overwrites the earlier key, so
    // the newest wins.
    if (key_log_parse_line(line, &argument, key.text)) {
        // Keyed by copy_name_of(argument), the same kind of name the wanted set holds.
        const std::string name = copy_name_of(argument);
        if (wanted == nullptr || wanted->count(name) != 0) (*newest)[name] = key;
    }
    // The map holds its own copy of the key, so this local one is wiped.
    explicit_bzero(key.text, sizeof key.text);
}

// Opens the log for appending: read access too where it may be had, to see
// its last byte.
int open_for_append(int folder_fd, bool *readable) {
    const int flags = O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    *readable = true;
    // O_NONBLOCK keeps a pipe at the log's name from stalling the open, and O_NOFOLLOW refuses a
    // link.
    int fd = openat(folder_fd, kKeyLogName, O_RDWR | flags);
    // Without read permission the log is still appended to, but its last byte cannot be checked.
    if (fd < 0 && errno == EACCES) {
        *readable = false;
        fd = openat(folder_fd, kKeyLogName, O_WRONLY | flags);
    }
    // Created only when absent; O_EXCL makes the create fail if a file appeared at the name in
    // between.
    if (fd < 0 && errno == ENOENT)
        fd = openat(folder_fd, kKeyLogName, O_RDWR | O_CREAT | O_EXCL | flags, 0600);
    return fd;
}

}  // namespace

std::string key_log_line(const char *argument, const char *key_text) {
    std::string line;
    // Reserved exactly, so the appends never reallocate and leave key bytes in freed storage.
    line.reserve(strlen(argument) + 1 + kKeyLength);
    line.append(argument).append(":").append(key_text, kKeyLength);
    return line;
}

bool key_log_parse_line(const std::string &line, std::string *argument,
                        char key_text[kKeyLength + 1]) {
    // The shortest line is a colon and 16 key characters, with an empty argument.
    if (line.size() < static_cast<size_t>(kKeyLength) + 1) return false;
    // Example: "a:b:" plus 16 key characters is 20 long, so colon = 20 - 16 - 1 = 3 and the
    // argument is "a:b".
    const size_t colon = line.size() - kKeyLength - 1;
    if (line[colon] != ':' || !is_key_text(line.data() + colon + 1, kKeyLength)) return false;
    argument->assign(line, 0, colon);
    memcpy(key_text, line.data() + colon + 1, kKeyLength);
    key_text[kKeyLength] = '\0';
    return true;
}

KeyLogAppend key_log_append(int folder_fd, const std::string &line, bool flush) {
    bool readable;
    const int fd = open_for_append(folder_fd, &readable);
    struct stat before;
    // A folder, pipe or device at the log's name is refused before anything is written.
    if (fd < 0 || fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) {
        if (fd >= 0) close(fd);
        return KeyLogAppend::kOpenFailed;
    }
    char last = '\n';
    // An unreadable log or a failed read counts as ending in a line feed, so no extra line feed
    // goes in.
    if (readable && before.st_size > 0 && pread(fd, &last, 1, before.st_size - 1) != 1) last = '\n';
    std::string text;
    text.reserve(line.size() + 2);
    // The cut-off fragment becomes a line of its own instead of a prefix of the new line.
    if (last != '\n') text.push_back('\n');
    text.append(line).push_back('\n');
    // Held against the signals that end a run, so that an append is done or
    // cut off whole.
    replacing_file_hold_signals(true);
    // Without flush, the data may still be only in the page cache when this returns.
    bool written = write_all(fd, text.data(), text.size()) && (!flush || fsync(fd) == 0);
    if (!written) {
        // Trims back to the earlier size, dropping any part the failed write did put in; the
        // trim's own result is ignored because the append has already failed.
        const int ignored = ftruncate(fd, before.st_size);
        (void)ignored;
    }
    replacing_file_hold_signals(false);
    explicit_bzero(text.data(), text.size());
    // A failing close can report a lost delayed write, so it fails the append too.
    if (close(fd) != 0) written = false;
    return written ? KeyLogAppend::kAppended : KeyLogAppend::kWriteFailed;
}

std::string key_log_newest_keys(int folder_fd, const std::set<std::string> *wanted,
                                std::map<std::string, KeyText> *newest) {
    const int fd = openat(folder_fd, kKeyLogName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // A missing log is not a failure: it yields no keys and an empty result.
    if (fd < 0) return errno == ENOENT ? "" : reason("cannot open the key log", errno);
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return "the key log is not a regular file";
    }
    char buffer[4096];
    std::string line;
    line.reserve(1024);
    std::string failure;
    for (;;) {
        // read_full fills the whole buffer unless the file ends, so a short count marks the end.
        const ssize_t got = read_full(fd, buffer, sizeof buffer);
        if (got < 0) {
            failure = reason("cannot read the key log", errno);
            break;
        }
        size_t start = 0;
        for (size_t at = 0; at < static_cast<size_t>(got); ++at) {
            if (buffer[at] != '\n') continue;
            append_wiped(&line, buffer + start, at - start);
            take_line(line, wanted, newest);
            explicit_bzero(line.data(), line.size());
            line.clear();
            start = at + 1;
        }
        // The unfinished tail carries into the next block; a tail still here at the end of the
        // file is never taken.
        append_wiped(&line, buffer + start, static_cast<size_t>(got) - start);
        if (static_cast<size_t>(got) < sizeof buffer) break;
    }
    explicit_bzero(line.data(), line.size());
    explicit_bzero(buffer, sizeof buffer);
    close(fd);
    return failure;
}
