// The output folder of a run: opened once and locked, and from then on every
// lookup and change in it goes through that one descriptor, so a folder moved
// or replaced while the run is under way receives nothing from it. Also the
// temporary files' names, made and parsed here only, and the rule that tells
// a stale temporary from a live one: its lock is free.
#ifndef CFGCRYPT_LOCKED_FOLDER_H
#define CFGCRYPT_LOCKED_FOLDER_H

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// A file's identity: one pair, whatever path names it.
struct FileId {
    dev_t device;
    ino_t inode;
};

inline bool same_file(const FileId &a, const FileId &b) {
    return a.device == b.device && a.inode == b.inode;
}

bool file_listed(const std::vector<FileId> &ids, const FileId &id);

struct OutputFolder {
    std::string path;       // as the run names it in messages, ending with "/"
    int fd = -1;            // -1 when it could not be opened at all
    bool readable = false;  // opened for reading: it can be listed, locked and flushed
    bool locked = false;    // this process holds its exclusive lock
};

enum class FolderLock { kLocked, kBusy, kUnlocked };

// Opens path (ending with "/") as the run's folder and tries its lock without
// waiting. A folder that cannot be opened for reading (a write-only drop
// folder) is still opened for lookups and changes, unreadable and unlocked.
// kBusy: another run holds the lock; the caller says so and calls
// output_folder_wait. Never creates anything.
FolderLock output_folder_open(const std::string &path, OutputFolder *folder);

// Waits for the lock that output_folder_open found taken.
void output_folder_wait(OutputFolder *folder);

void output_folder_close(OutputFolder *folder);

// Flushes the folder's entries (fsync): true when done. An unreadable folder
// has no descriptor that fsync takes: every file system is flushed (sync)
// instead.
bool output_folder_flush(const OutputFolder &folder);

// The entry name in the folder, not what a link there points to.
std::optional<FileId> output_folder_entry(const OutputFolder &folder, const std::string &name);

// The temporary name of serial for this process: ".rorozoduvuzeru-PID-SERIAL".
std::string temporary_name(unsigned long serial);

// True for names of exactly that shape: the prefix, a process id and a serial
// in decimal digits only (no sign, no other character), and nothing else.
bool is_temporary_name(const char *name);

// Takes the lock every writer holds on its temporary file from creation to
// rename (fd open for writing on it): true when held. The lock belongs to the
// open file, so a dup of fd keeps it after fd is closed. False when another
// process holds it, which happens only when that process found the file
// stale before this one locked it.
bool temporary_lock(int fd);

// Removes from the folder the temporary files whose lock is free (their writer
// is gone, whatever process id their name holds), never one of keep. Files
// that cannot be locked at all (a file system without locks) stay.
void output_folder_remove_stale_temporaries(const OutputFolder &folder,
                                            const std::vector<FileId> &keep);

#endif
