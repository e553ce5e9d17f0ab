// A file written under a temporary name in its target's directory and renamed
// over the target only once every byte is written and closed, so a failed or
// interrupted run never leaves a truncated target nor destroys an earlier one.
#ifndef CFGCRYPT_REPLACING_FILE_H
#define CFGCRYPT_REPLACING_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct ReplacingFile {
    std::string target;  // as messages name it
    int folder_fd = -1;  // the folder both names are in
    bool owns_folder = false;
    std::string name;       // the target's name in that folder
    std::string temporary;  // the temporary file's name in that folder
    int fd = -1;
    // A second descriptor of the temporary file, holding its lock from
    // creation until it is renamed or removed, also after fd is closed.
    int lock_fd = -1;
    int error = 0;  // errno of the first failed write, 0 while all is well
};

enum class ReplaceResult { kReplaced, kCreateFailed, kWriteFailed };

// Creates the temporary file named by temporary_name beside name in the
// folder folder_fd (whose descriptor it borrows; target is how messages name
// it), never through a link or over an existing name, and locks it until it is
// renamed or removed, so that no other run takes it for stale. A new target gets create_mode less
// the process's umask, as open() would give it; a target that replaces a regular file keeps that
// file's permission bits (without set-user/group-id and sticky bits) and, where
// the process may set them, its owner and group. False, with errno set and
// nothing left behind, when it cannot be created or when target is a device, a
// named pipe or a socket (errno EEXIST), which a rename would replace. With
// keep_replaced_attributes false, a target that replaces a file is made as a
// new one is: the replaced file's owner, group and mode never reach the
// temporary file, not even for a moment.
bool replacing_file_open_at(ReplacingFile *file, int folder_fd, const std::string &name,
                            const std::string &target, mode_t create_mode,
                            bool keep_replaced_attributes = true);

// The same for a target given as a path: its folder is opened for the
// file's lifetime.
bool replacing_file_open(ReplacingFile *file, const std::string &target, mode_t create_mode,
                         bool keep_replaced_attributes = true);

// Appends size bytes. After the first failure it writes nothing more and
// returns false; the failure is also reported by replacing_file_commit.
bool replacing_file_write(ReplacingFile *file, const uint8_t *data, size_t size);

// Closes the temporary file and renames it over the target. On any failure the
// temporary file is removed and the target is left as it was: kWriteFailed for
// a failed write or close, kCreateFailed when the rename fails (errno set).
ReplaceResult replacing_file_commit(ReplacingFile *file);

// Flushes the bytes written so far to disk (fsync). After a failure, as after
// a failed write, it returns false and the file is not put in place.
bool replacing_file_sync(ReplacingFile *file);

// The two halves of replacing_file_commit, for callers that put several files
// in place together. finish closes the temporary file: true when every byte is
// in it; false (errno set) after removing it. rename then puts the finished
// file in place: false (errno set) after removing it.
bool replacing_file_finish(ReplacingFile *file);
bool replacing_file_rename(ReplacingFile *file);

// Closes and removes the temporary file; the target is left as it was.
void replacing_file_discard(ReplacingFile *file);

// From now on SIGINT, SIGTERM, SIGHUP and SIGPIPE remove every temporary file
// still open or finished and then end the process by the same signal, so an
// interrupted run leaves no temporary file. The handler uses only unlinkat,
// signal and raise.
void replacing_file_remove_on_signals();

// Blocks (true) or unblocks (false) those signals, so that a group of steps,
// such as a series of renames, is done either whole or not begun when one
// arrives.
void replacing_file_hold_signals(bool hold);

#endif
