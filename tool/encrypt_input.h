// One input's trip through a run: its facts gathered, its plan made, its
// key-log line, wrapped key and copy written, and the copy put in place in the
// plan's order. Everything in the output folder goes through the run's one
// descriptor of it. Prints nothing: the outcome comes back for the program to
// report.
#ifndef CFGCRYPT_ENCRYPT_INPUT_H
#define CFGCRYPT_ENCRYPT_INPUT_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "block_stream.h"
#include "cfgcrypt/aes.h"
#include "input_plan.h"
#include "key_log.h"
#include "key_text.h"
#include "locked_folder.h"

// What one run keeps across its inputs.
struct RunFolder {
    OutputFolder folder;
    // Every input of the list as found once the folder was locked, and every
    // copy that has taken its input's place since: an output of another input
    // may replace neither, or a content would be lost.
    std::vector<FileId> inputs;
    std::vector<FileId> placed_over_inputs;
    // The copy names of the run's inputs, and their newest keys in the key
    // log, read once when an input in place is first asked whether it is a copy
    // already, then kept up to date with the run's own lines. Wiped by
    // run_folder_wipe_keys.
    std::set<std::string> copy_names;
    std::map<std::string, KeyText> logged_keys;
    bool logged_keys_read = false;
};

// Wipes the keys a run folder holds in memory.
void run_folder_wipe_keys(RunFolder *run);

enum class OutputResult { kNone, kPlaced, kDropped, kCreateFailed, kWriteFailed };

enum class ReadResult {
    kNotRead,
    kReadThrough,  // read to its end
    kStopped,      // no longer read once its copy failed
    kReadFailed,   // a read failed after its first byte
};

struct InputOutcome {
    InputPlan plan;
    bool logged_tried = false;
    KeyLogAppend logged = KeyLogAppend::kOpenFailed;
    OutputResult wrapped = OutputResult::kNone;
    ReadResult read = ReadResult::kNotRead;
    OutputResult copy = OutputResult::kNone;
    Ending ending = Ending::kDone;
    std::string wrapped_path;  // as messages name them
    std::string copy_path;
};

// The key one input is encrypted under: its text (wiped once logged when
// wipe_text is set), the text wrapped under the master key, and the key
// expanded.
struct FileKey {
    char *text;
    bool wipe_text;
    const uint8_t *wrapped;
    const aes_enc_ctx *ctx;
};

// Encrypts the input named by argument into the run's folder under key, as
// plan_input and commit_steps decide.
InputOutcome encrypt_input(const char *argument, const FileKey &key, RunFolder *run);

#endif
