// What a power cut may leave of a run: the file-changing calls the run made,
// as the call interposer records them, replayed over the folder as it stood
// before the run into every state a disk could hold after a cut, under four
// models of what a file system keeps. No file system is touched here.
#ifndef CFGCRYPT_POWER_CUT_MODEL_H
#define CFGCRYPT_POWER_CUT_MODEL_H

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "program_runner.h"

// A folder's content: its files by path relative to it ("out/a.cfg") and the
// folders below it.
struct Tree {
    std::map<std::string, Bytes> files;
    std::set<std::string> folders;
    bool operator==(const Tree &) const = default;
};

enum class CallKind { kOpen, kWrite, kTruncate, kSync, kRename, kUnlink, kMkdir, kRmdir };

// One call that went through and changed a file. Paths are relative to the
// root the record was read for, "" being the root itself.
struct RecordedCall {
    CallKind kind;
    std::string path;
    std::string to = "";    // a rename's new path
    int flags = 0;          // an open's flags
    uint64_t offset = 0;    // where a write starts, or the length a truncate leaves
    Bytes bytes = {};       // what a write put
    std::string text = "";  // the record line, for messages
};

// Reads the interposer's record (text, and bytes: the file of written bytes
// beside it) and returns, in order, the calls on root (an absolute path with
// no trailing "/") or below it; calls elsewhere, and those on a file no longer
// linked, are left out. Throws std::runtime_error for a line it cannot read,
// or for a call below root that the model cannot replay (a link, a rename
// that swaps two names or leaves its folder, a truncate by path).
std::vector<RecordedCall> parse_record(const std::string &text, const Bytes &bytes,
                                       const std::string &root);

// The models, each keeping at least what ordered keeps:
//   ordered    a file's data is kept up to its last fsync, then as a prefix
//              of its later writes in order, the last one kept possibly cut
//              at a 4 KiB boundary of the file; a folder's entries are kept up
//              to its last fsync, then as a prefix of its later changes in
//              order; a rename is kept only with the renamed file's data
//              written before it;
//   replace    as ordered, but only a rename over an existing name carries
//              the renamed file's data (ext4's default);
//   writeback  as ordered, but no rename carries any data;
//   reorder    as replace, but a folder's changes after its last fsync are
//              kept in any subset, whatever their order: each name it holds
//              ends as it stood at its last fsync or after any later change to
//              it, and a rename's two names count as two changes (a file
//              system that writes one folder's blocks in no fixed order).
// fdatasync counts as fsync; a file's fsync keeps no folder entry.
enum class CutModel { kOrdered, kReplace, kWriteback, kReorder };

const char *cut_model_name(CutModel model);

struct CrashState {
    Tree tree;
    CutModel model;   // the first of the models above, in their order, that can leave it
    std::string how;  // the cut that leaves it, in words
};

// The tree as the run saw it after its last call.
Tree replay_all(const Tree &initial, const std::vector<RecordedCall> &calls);

// Every distinct tree a power cut at any instant of the run can leave, under
// each model, each tree once. Trees that differ only in files whose path
// unseen accepts count as one, the first found standing for them all. Throws
// std::runtime_error when a call names a file the replay does not hold, or
// when the cuts are too many to list.
std::vector<CrashState> crash_states(
    const Tree &initial, const std::vector<RecordedCall> &calls,
    const std::function<bool(const std::string &)> &unseen = [](const std::string &) {
        return false;
    });

#endif
