// What the tool does with one input, decided from facts alone: whether it is
// refused, what it flushes, and in which order its outputs go in place once
// they are written. Pure functions, no file system: every rule of an output
// folder that decides about files lives here, and the tests read it as a
// table.
//
// The rule they keep, at every instant of a run, killed or cut off at any
// step, and after any command is run twice: every input's content stays
// recoverable (the input itself, or its copy under a key the key log holds),
// and every copy decrypts under the wrapped key beside it.
#ifndef CFGCRYPT_INPUT_PLAN_H
#define CFGCRYPT_INPUT_PLAN_H

enum class SourceState {
    kOpenFailed,
    kNotFileOrPipe,  // a folder, a device, a socket
    kEmpty,
    kReadFailed,
    kReadable,  // its first bytes were read
};

// What stands at the path of an input's wrapped key file.
enum class WrappedKeyPath {
    kNothing,
    kWrappedKey,  // 16 bytes that unwrap to a key
    kCutShort,    // a regular file of fewer than 16 bytes: what a cut write leaves
    kNotRegular,  // a link (replaced), a folder or a device (the writing fails)
    kOtherFile,   // anything else: a file of the user's, never replaced
    kRunInput,    // another input of this run
};

struct InputFacts {
    bool control_character;  // its name would split a key-log line or drive a terminal
    bool temporary_name;     // its base name is shaped like a temporary file's
    bool wrapped_key_name;   // its base name is a wrapped key file's (is_wrapped_key_name)
    bool key_log;            // named as the key log, or the folder's key log itself
    SourceState source;
    // Its copy would replace the input itself: the output folder is its own.
    bool in_place;
    // In place, it decrypts to text under a key recorded for it (the wrapped
    // key beside it or its newest key-log line): it is a copy already.
    bool already_encrypted;
    // Its copy's path holds another input of the run, or a copy this run put
    // in place of its input (the input itself, named twice, when that copy is
    // not text).
    bool copy_path_taken;
    // Its name holds ".cfg": it gets a wrapped key file of its own.
    bool own_wrapped_key_file;
    WrappedKeyPath wrapped_key_path;
};

enum class Verdict {
    kEncrypt,
    kControlCharacter,
    kTemporaryName,
    kWrappedKeyName,
    kKeyLog,
    kOpenFailed,
    kReadFailed,
    kAlreadyEncrypted,
    kCopyPathTaken,
    kWrappedKeyPathTaken,
};

struct InputPlan {
    Verdict verdict;
    // What is flushed, for every kind of name alike. In place, the key-log
    // line, the wrapped key and the copy are flushed, and the folder once the
    // wrapped key is in it, before the copy replaces the input: a power cut then
    // leaves the input, or a copy whose key the log holds on disk beside its
    // wrapped key. Into another folder nothing is flushed: the input stays
    // where it was, --check names what a cut broke, and a re-run repairs it.
    bool flush;
    bool own_wrapped_key_file;
};

// The refusals come first, in the order of the facts above; nothing at all is
// written for a refused input, not even its key-log line.
InputPlan plan_input(const InputFacts &facts);

// After the key-log line and the wrapped key: false when the copy must not be
// written at all, because its wrapped key could not be written and an earlier
// one stays beside it, which a new copy would not decrypt under.
bool copy_may_follow(const InputPlan &plan, bool wrapped_key_ready, bool wrapped_key_beside);

struct WriteOutcome {
    bool logged;             // the key-log line is in the log (on disk with flush)
    bool wrapped_key_ready;  // complete under its temporary name
    bool copy_ready;         // complete under its temporary name
    bool copy_path_taken;    // something stands at the copy's path (into another folder)
};

enum class CommitStep {
    kRemoveOldCopy,  // so that no instant shows an old copy beside a new key
    kPlaceWrappedKey,
    kFlushFolder,
    kPlaceCopy,
    kDropWrappedKey,  // its temporary file removed, the path left as it was
    kDropCopy,
};

enum class Ending {
    kDone,
    kCopyFailed,      // the copy could not be written: its own failure says why
    kKeyNotRecorded,  // the copy was written, but its key is recorded nowhere
};

struct Commit {
    CommitStep steps[4];
    int count;
    Ending ending;
};

// The steps that put one input's outputs in place, in order. A step that
// fails ends the list there, the outputs not yet placed being dropped. An
// input is replaced by its copy only once its key-log line is on disk: a
// wrapped key alone does not count, as a later run may replace it. Elsewhere
// a copy goes in only with its key recorded, in the key log or beside it.
Commit commit_steps(const InputPlan &plan, const WriteOutcome &outcome);

#endif
