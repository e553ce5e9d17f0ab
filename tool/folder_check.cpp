/*
 * Checks an output folder, one regular file at a time, in name order, printing an "ok" or "FAIL"
 * line for each and a closing count. check_folder lists the folder once, reads the key log's
 * newest key for every listed name, then hands each entry to check_entries. check_entries decides
 * whether an entry is skipped, reported as it stands, or checked as an encrypted copy by
 * check_copy. check_copy tests size, text content, the wrapped key beside it and the key log. When
 * a sources folder is given, it also streams the copy through AES decryption and compares the
 * result byte for byte with its source. Key texts and decrypted bytes are wiped with
 * explicit_bzero once used.
 */
#include "folder_check.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <vector>

#include "cfgcrypt/aes.h"
#include "full_io.h"
#include "key_log.h"
#include "locked_folder.h"
#include "output_names.h"
#include "printable_name.h"
#include "text_content.h"
#include "wrapped_key.h"

namespace {

enum class EntryKind { kRegular, kDirectory, kOther };

struct Entry {
    EntryKind kind;
    // st_size for a regular file; 0 for every other kind.
    off_t size;
};

// Opens name in the folder to be read, never through a link and never waiting
// on a named pipe; -1 (errno set) for anything but a regular file.
int open_regular(int folder_fd, const std::string &name) {
    const int fd = openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        // A non-regular file opened without error gets EINVAL, so the caller's reason() still
        // names a cause.
        errno = EINVAL;
        return -1;
    }
    return fd;
}

std::string reason(const char *what, int error) {
    return std::string(what) + ": " + strerror(error);
}

// The folder's entries by name, "." and ".." left out.
std::string list_folder(int folder_fd, std::map<std::string, Entry> *entries) {
    // closedir closes the descriptor it was given, so the listing works on a duplicate and
    // folder_fd stays open for the fstatat calls and the checks after.
    const int listing_fd = dup(folder_fd);
    DIR *listing = listing_fd >= 0 ? fdopendir(listing_fd) : nullptr;
    if (listing == nullptr) {
        const int error = errno;
        if (listing_fd >= 0) close(listing_fd);
        return reason("cannot list it", error);
    }
    // readdir returns null both at the end and on failure; only a nonzero errno tells them apart.
    errno = 0;
    while (const dirent *found = readdir(listing)) {
        const std::string name = found->d_name;
        if (name == "." || name == "..") continue;
        struct stat status;
        Entry entry = {EntryKind::kOther, 0};
        // Not following links means a symbolic link, or an entry that cannot be stat'ed, stays
        // kOther and is later reported as not a regular file.
        if (fstatat(folder_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISREG(status.st_mode)) entry = {EntryKind::kRegular, status.st_size};
            if (S_ISDIR(status.st_mode)) entry.kind = EntryKind::kDirectory;
        }
        (*entries)[name] = entry;
        // A failed fstatat may have set errno, which must not be taken for a readdir failure.
        errno = 0;
    }
    const int error = errno;
    closedir(listing);
    return error != 0 ? reason("cannot list it", error) : "";
}

// The newest key of every copy in the folder, from the key log.
std::string read_key_log(int folder_fd, const std::map<std::string, Entry> &entries,
                         std::map<std::string, KeyText> *newest) {
    std::set<std::string> names;
    // Every name in the folder is offered, so any file a log line names can get its key; the
    // returned text, if not empty, is the key log's own fault.
    for (const auto &[name, entry] : entries) names.insert(name);
    return key_log_newest_keys(folder_fd, &names, newest);
}

bool is_regular(const std::map<std::string, Entry> &entries, const std::string &name) {
    const auto found = entries.find(name);
    return found != entries.end() && found->second.kind == EntryKind::kRegular;
}

int decrypt_blocks(uint8_t *blocks, size_t size, const void *ctx) {
    return aes_ecb_decrypt(blocks, blocks, static_cast<int32_t>(size),
                           static_cast<const aes_dec_ctx *>(ctx));
}

// Compares decrypted chunks with the source read alongside them. The source
// may end at most 15 bytes before the copy, the rest of the copy being spaces;
// a chunk after the source's end finds nothing to read, so it differs.
struct SourceComparison {
    int fd;
    bool ended = false;
    bool differs = false;
    int read_error = 0;
    // One chunk's worth, since the stream hands on at most kChunkBytes at a time.
    uint8_t expected[kChunkBytes];
};

bool compare_with_source(const uint8_t *data, size_t size, void *sink) {
    SourceComparison *with = static_cast<SourceComparison *>(sink);
    const ssize_t got = read_full(with->fd, with->expected, size);
    if (got < 0) {
        with->read_error = errno;
        return false;
    }
    const size_t length = static_cast<size_t>(got);
    // Only the bytes the source still had are compared here; the rest of a short chunk is judged
    // below.
    bool same = memcmp(data, with->expected, length) == 0;
    if (length < size) {
        with->ended = true;
        // For example, a last copy chunk of 48 bytes against 40 source bytes leaves 8 (< 16),
        // which must all be spaces. Against 30 source bytes it leaves 18, which differs. A chunk
        // after the source's end gets 0 bytes and always differs.
        same = same && size - length < kBlockBytes;
        for (size_t at = length; same && at < size; ++at) same = data[at] == ' ';
    }
    with->differs = !same;
    // Returning false stops the stream as kWriteFailed, so no further chunk is read.
    return same;
}

// Streams the copy through the decryption under ctx and compares it with the
// source at source_path. Returns "" or the fault.
std::string compare_copy(int copy_fd, const aes_dec_ctx *ctx, const std::string &source_path,
                         int progress_fd) {
    // O_NONBLOCK keeps the open from waiting on a named pipe at that path; the fstat below then
    // refuses it.
    const int source_fd = open(source_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (source_fd < 0)
        return reason(("cannot open its source " + printable_name(source_path)).c_str(), errno);
    struct stat status;
    if (fstat(source_fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(source_fd);
        return "its source " + printable_name(source_path) + " is not a regular file";
    }
    // Static storage keeps the 64 KiB buffer off the stack; the assignment resets every field, the
    // buffer included, on each call.
    static SourceComparison comparison;
    comparison = {};
    comparison.fd = source_fd;
    BlockStream stream = {copy_fd,     decrypt_blocks, ctx, compare_with_source,
                          &comparison, std::nullopt};
    stream.progress_fd = progress_fd;
    const StreamResult streamed = stream_blocks(stream);
    // Saved before the reads below can change errno.
    const int stream_error = errno;
    std::string failure;
    // The copy ran out while the source was not seen to end: one more source byte means the copy
    // is shorter than its source.
    if (streamed.stop == StreamStop::kEnded && !comparison.ended) {
        uint8_t more;
        const ssize_t got = read_full(source_fd, &more, 1);
        if (got < 0) comparison.read_error = errno;
        comparison.differs = got > 0;
    }
    // The source's read error comes first, then a difference; a mismatch also stops the stream as
    // kWriteFailed, which needs no message of its own.
    if (comparison.read_error != 0) {
        failure = reason(("cannot read its source " + printable_name(source_path)).c_str(),
                         comparison.read_error);
    } else if (comparison.differs) {
        failure =
            "does not decrypt to its source " + printable_name(source_path) + " and padding spaces";
    } else if (streamed.stop == StreamStop::kReadFailed) {
        failure = reason("cannot read it", stream_error);
    } else if (streamed.stop == StreamStop::kPartialBlock) {
        failure = "is not a whole number of 16-byte blocks";
    }
    // The buffer holds the source's plaintext.
    explicit_bzero(comparison.expected, sizeof comparison.expected);
    close(source_fd);
    return failure;
}

// Reads and unwraps the wrapped key file name of the folder into key_text.
// Returns "" or the fault.
std::string read_wrapped_key_file(int folder_fd, const std::string &name,
                                  char key_text[kKeyLength + 1]) {
    const WrappedKeyRead read = read_wrapped_key(folder_fd, name, key_text);
    if (read == WrappedKeyRead::kKey) return "";
    // errno is read right after read_wrapped_key, as that call left it, for wrapped_key_fault to
    // describe.
    return "its wrapped key file " + printable_name(name) + " " + wrapped_key_fault(read, errno);
}

// A copy whose bytes read as text was never encrypted: its input stands there
// unchanged.
std::string check_not_text(int copy_fd) {
    static uint8_t chunk[kChunkBytes];
    TextScan scan;
    ssize_t got;
    while (scan.text && (got = read_full(copy_fd, chunk, sizeof chunk)) > 0)
        text_scan(&scan, chunk, static_cast<size_t>(got));
    explicit_bzero(chunk, sizeof chunk);
    // The loop ends on a read error only when got is negative; a non-text chunk or the end leave
    // it positive or 0.
    if (got < 0) return reason("cannot read it", errno);
    return text_scan_ended_as_text(scan) ? "reads as text: it was never encrypted" : "";
}

// Everything checked of one encrypted copy. Returns "" or its first fault.
std::string check_copy(int folder_fd, const std::string &name, const Entry &entry,
                       const std::map<std::string, Entry> &entries,
                       const std::map<std::string, KeyText> &newest, const char *sources,
                       int progress_fd) {
    // The checks run in order and the first fault found is the one returned; size is as listed,
    // before the file is opened.
    if (entry.size == 0) return "is empty";
    if (entry.size % static_cast<off_t>(kBlockBytes) != 0)
        return "is not a whole number of 16-byte blocks";
    // The copy is opened twice, since the text scan and the decryption each read it from its
    // start.
    const int text_fd = open_regular(folder_fd, name);
    if (text_fd < 0) return reason("cannot open it", errno);
    const std::string text = check_not_text(text_fd);
    close(text_fd);
    if (!text.empty()) return text;
    const std::string wrapped_name = wrapped_key_name(name);
    // A name that maps to itself has no wrapped key file, so its key comes from the key log alone.
    const bool has_wrapped_key = wrapped_name != name;
    if (has_wrapped_key && !is_regular(entries, wrapped_name))
        return "no wrapped key file " + printable_name(wrapped_name) + " beside it";
    char key_text[kKeyLength + 1] = {};
    std::string failure;
    const auto logged = newest.find(name);
    if (has_wrapped_key) failure = read_wrapped_key_file(folder_fd, wrapped_name, key_text);
    if (!failure.empty()) {
        // The wrapped key's own fault is the one to report.
    } else if (logged == newest.end()) {
        failure = "no key-log line names it";
    } else if (has_wrapped_key && memcmp(key_text, logged->second.text, kKeyLength) != 0) {
        failure = "its wrapped key is not the key of its newest key-log line";
    } else if (sources != nullptr) {
        memcpy(key_text, logged->second.text, kKeyLength);
        const int copy_fd = open_regular(folder_fd, name);
        if (copy_fd < 0) {
            failure = reason("cannot open it", errno);
        } else {
            alignas(16) aes_dec_ctx ctx;
            aes_init();
            aes_decrypt_key128(key_bytes(key_text), &ctx);
            std::string source_path = sources;
            // For example, sources "in" and copy "a.cfg" give "in/a.cfg": the source is looked for
            // under the copy's own name.
            if (!source_path.empty() && source_path.back() != '/') source_path += '/';
            failure = compare_copy(copy_fd, &ctx, source_path + name, progress_fd);
            explicit_bzero(&ctx, sizeof ctx);
            close(copy_fd);
        }
    }
    explicit_bzero(key_text, sizeof key_text);
    return failure;
}

void report(FILE *out, const std::string &name, const std::string &failure, FolderCheck *result) {
    if (failure.empty()) {
        fprintf(out, "ok %s\n", printable_name(name).c_str());
        ++result->ok;
    } else {
        fprintf(out, "FAIL %s: %s\n", printable_name(name).c_str(), failure.c_str());
        ++result->failed;
    }
    // Flushed per line, so each result shows before the next, possibly long, check starts.
    fflush(out);
}

// Checks and reports every file of the folder, in the order of their names.
void check_entries(int folder_fd, const std::map<std::string, Entry> &entries,
                   const std::map<std::string, KeyText> &newest, const std::string &key_log_failure,
                   const char *sources, FILE *out, int progress_fd, FolderCheck *result) {
    for (const auto &[name, entry] : entries) {
        // Temporary names and subfolders are passed over silently, counted neither way.
        if (is_temporary_name(name.c_str()) || entry.kind == EntryKind::kDirectory) continue;
        if (entry.kind == EntryKind::kOther) {
            report(out, name, "is not a regular file", result);
            continue;
        }
        if (name == kKeyLogName) {
            if (!key_log_failure.empty()) report(out, name, key_log_failure, result);
            continue;
        }
        // A wrapped key file goes with its copy; one whose copy is missing is
        // a fault, unless an input of that very name was logged (a name
        // without ".cfg" is its own copy's name).
        const std::vector<std::string> copies = copies_wrapped_by(name);
        bool wraps_a_copy = false;
        for (const std::string &copy : copies)
            wraps_a_copy = wraps_a_copy || is_regular(entries, copy);
        // A wrapped key file whose copy exists is checked along with that copy, not on its own.
        if (wraps_a_copy) continue;
        // A name the log knows falls through and is checked as a copy, since it may be an input
        // that kept its own name.
        if (!copies.empty() && newest.count(name) == 0) {
            report(out, name,
                   "wrapped key file with no encrypted copy " + printable_name(copies[0]), result);
            continue;
        }
        report(out, name, check_copy(folder_fd, name, entry, entries, newest, sources, progress_fd),
               result);
    }
}

}  // namespace

FolderCheck check_folder(const std::string &folder, const char *sources, FILE *out,
                         int progress_fd) {
    FolderCheck result;
    // O_DIRECTORY makes the open fail for anything but a folder.
    const int folder_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) {
        result.failure = reason(("cannot open folder " + printable_name(folder)).c_str(), errno);
        return result;
    }
    std::map<std::string, Entry> entries;
    result.failure = list_folder(folder_fd, &entries);
    if (!result.failure.empty()) {
        result.failure = "folder " + printable_name(folder) + ": " + result.failure;
        close(folder_fd);
        return result;
    }
    std::map<std::string, KeyText> newest;
    const std::string key_log_failure = read_key_log(folder_fd, entries, &newest);
    check_entries(folder_fd, entries, newest, key_log_failure, sources, out, progress_fd, &result);
    // The log's key texts are wiped before the folder is closed.
    for (auto &[name, key] : newest) explicit_bzero(key.text, sizeof key.text);
    close(folder_fd);
    // The count is printed only after the folder was listed; an earlier failure returns with no
    // count.
    fprintf(out, "%d ok, %d failed\n", result.ok, result.failed);
    return result;
}
