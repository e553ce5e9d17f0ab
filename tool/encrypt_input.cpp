#include "encrypt_input.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <set>

#include "full_io.h"
#include "output_names.h"
#include "printable_name.h"
#include "replacing_file.h"
#include "text_content.h"
#include "wrapped_key.h"

namespace {

constexpr uint8_t kPadByte = 0x20;

// The input as opened for its facts, with the first byte read from it.
struct Source {
    int fd = -1;
    struct stat status = {};
    uint8_t first_byte = 0;
};

bool has_control_character(const char *name) {
    for (const char *c = name; *c != '\0'; ++c)
        if (is_control_byte(static_cast<unsigned char>(*c))) return true;
    return false;
}

FileId id_of(const struct stat &status) {
    return {status.st_dev, status.st_ino};
}

// Opens the input and reads its first byte. Only a regular file or a pipe is
// read; a folder, a device or a socket never is.
SourceState open_source(const char *argument, Source *source) {
    source->fd = open(argument, O_RDONLY | O_CLOEXEC);
    if (source->fd < 0) return SourceState::kOpenFailed;
    if (fstat(source->fd, &source->status) != 0) return SourceState::kReadFailed;
    if (!S_ISREG(source->status.st_mode) && !S_ISFIFO(source->status.st_mode))
        return SourceState::kNotFileOrPipe;
    const ssize_t got = read_full(source->fd, &source->first_byte, 1);
    if (got < 0) return SourceState::kReadFailed;
    return got == 0 ? SourceState::kEmpty : SourceState::kReadable;
}

// True when the regular file fd, read whole from its start, decrypts under
// key_text to text and then at most 15 padding spaces (which are text too).
bool decrypts_to_text(int fd, off_t size, const char key_text[kKeyLength + 1]) {
    alignas(16) static uint8_t chunk[kChunkBytes];
    alignas(16) aes_dec_ctx ctx;
    aes_init();
    aes_decrypt_key128(key_bytes(key_text), &ctx);
    TextScan scan;
    off_t at = 0;
    while (scan.text && at < size) {
        const size_t want = static_cast<size_t>(std::min<off_t>(size - at, kChunkBytes));
        const ssize_t got = pread(fd, chunk, want, at);
        if (got != static_cast<ssize_t>(want) ||
            aes_ecb_decrypt(chunk, chunk, static_cast<int32_t>(want), &ctx) != 0)
            scan.text = false;
        else
            text_scan(&scan, chunk, want);
        at += static_cast<off_t>(want);
    }
    explicit_bzero(chunk, sizeof chunk);
    explicit_bzero(&ctx, sizeof ctx);
    return text_scan_ended_as_text(scan);
}

// An input whose own folder is the output folder, already a copy: whole
// blocks that decrypt to text under the key of the wrapped key file beside it
// (beside_key, null when there is none) or its newest key-log line.
bool is_encrypted_copy(const Source &source, RunFolder *run, const std::string &copy_name,
                       const char *beside_key) {
    const off_t size = source.status.st_size;
    if (!S_ISREG(source.status.st_mode) || size == 0 || size % kBlockBytes != 0) return false;
    if (beside_key != nullptr && decrypts_to_text(source.fd, size, beside_key)) return true;
    // The log is read once a run, not once an input: it only grows.
    if (!run->logged_keys_read) {
        key_log_newest_keys(run->folder.fd, &run->copy_names, &run->logged_keys);
        run->logged_keys_read = true;
    }
    const auto logged = run->logged_keys.find(copy_name);
    return logged != run->logged_keys.end() &&
           decrypts_to_text(source.fd, size, logged->second.text);
}

// What stands at the wrapped key's path name, which read_wrapped_key read as
// read.
WrappedKeyPath wrapped_key_path(const RunFolder &run, const std::string &name,
                                WrappedKeyRead read) {
    const std::optional<FileId> id = output_folder_entry(run.folder, name);
    if (!id) return WrappedKeyPath::kNothing;
    if (file_listed(run.inputs, *id)) return WrappedKeyPath::kRunInput;
    switch (read) {
        case WrappedKeyRead::kKey:
            return WrappedKeyPath::kWrappedKey;
        case WrappedKeyRead::kShort:
            return WrappedKeyPath::kCutShort;
        case WrappedKeyRead::kMissing:
            return WrappedKeyPath::kNothing;
        case WrappedKeyRead::kNotRegular:
            return WrappedKeyPath::kNotRegular;
        case WrappedKeyRead::kUnreadable:
        case WrappedKeyRead::kLong:
        case WrappedKeyRead::kNoKey:
            break;
    }
    return WrappedKeyPath::kOtherFile;
}

// The facts, gathered in the order plan_input weighs them; gathering stops at
// the first that refuses the input, so a refused name is never opened.
InputFacts gather_facts(const char *argument, const std::string &copy_name,
                        const std::string &wrapped_name, RunFolder *run_folder, Source *source) {
    const RunFolder &run = *run_folder;
    InputFacts facts = {};
    facts.control_character = has_control_character(argument);
    facts.temporary_name = is_temporary_name(copy_name.c_str());
    facts.wrapped_key_name = is_wrapped_key_name(copy_name);
    facts.key_log = is_key_log_name(copy_name);
    if (facts.control_character || facts.temporary_name || facts.wrapped_key_name || facts.key_log)
        return facts;
    facts.source = open_source(argument, source);
    const std::optional<FileId> log = output_folder_entry(run.folder, kKeyLogName);
    const bool opened = source->fd >= 0 && source->status.st_nlink > 0;
    facts.key_log = opened && log && same_file(*log, id_of(source->status));
    if (facts.key_log || facts.source != SourceState::kReadable) return facts;
    const std::optional<FileId> at_copy = output_folder_entry(run.folder, copy_name);
    facts.in_place = at_copy && same_file(*at_copy, id_of(source->status));
    facts.own_wrapped_key_file = wrapped_name != copy_name;
    // The wrapped key beside it, read once for both questions it answers.
    char beside_key[kKeyLength + 1] = {};
    const WrappedKeyRead beside = facts.own_wrapped_key_file
                                      ? read_wrapped_key(run.folder.fd, wrapped_name, beside_key)
                                      : WrappedKeyRead::kMissing;
    facts.already_encrypted =
        facts.in_place && is_encrypted_copy(*source, run_folder, copy_name,
                                            beside == WrappedKeyRead::kKey ? beside_key : nullptr);
    explicit_bzero(beside_key, sizeof beside_key);
    facts.copy_path_taken = at_copy && (file_listed(run.placed_over_inputs, *at_copy) ||
                                        (!facts.in_place && file_listed(run.inputs, *at_copy)));
    if (facts.own_wrapped_key_file)
        facts.wrapped_key_path = wrapped_key_path(run, wrapped_name, beside);
    return facts;
}

// One of the two files an input gets, written under a temporary name first.
struct Output {
    std::string name;
    ReplacingFile file;
    bool ready = false;
    OutputResult result = OutputResult::kNone;
    FileId written = {};
};

bool open_output(Output *output, const RunFolder &run, mode_t mode) {
    if (!replacing_file_open_at(&output->file, run.folder.fd, output->name,
                                run.folder.path + output->name, mode)) {
        output->result = OutputResult::kCreateFailed;
        return false;
    }
    struct stat status;
    if (fstat(output->file.fd, &status) == 0) output->written = id_of(status);
    return true;
}

void finish_output(Output *output, bool flush) {
    if (flush) replacing_file_sync(&output->file);
    output->ready = replacing_file_finish(&output->file);
    if (!output->ready) output->result = OutputResult::kWriteFailed;
}

int encrypt_blocks(uint8_t *blocks, size_t size, const void *ctx) {
    return aes_ecb_encrypt(blocks, blocks, static_cast<int32_t>(size),
                           static_cast<const aes_enc_ctx *>(ctx));
}

// Where the copy streams to: its temporary file is created with the first
// chunk.
struct CopySink {
    Output *output;
    const RunFolder *run;
    mode_t mode;
    bool opened = false;
};

bool write_copy(const uint8_t *data, size_t size, void *sink) {
    CopySink *to = static_cast<CopySink *>(sink);
    if (!to->opened) {
        if (!open_output(to->output, *to->run, to->mode)) return false;
        to->opened = true;
    }
    return replacing_file_write(&to->output->file, data, size);
}

// Streams the source, from the byte already read, through the cipher into the
// copy's temporary file. A read that fails leaves no temporary file.
ReadResult write_copy_of(const Source &source, const FileKey &key, const RunFolder &run, bool flush,
                         Output *copy) {
    CopySink sink = {copy, &run, source.status.st_mode & 0777};
    BlockStream stream = {source.fd, encrypt_blocks, key.ctx,      write_copy,
                          &sink,     kPadByte,       STDERR_FILENO};
    stream.prefix = &source.first_byte;
    stream.prefix_size = 1;
    const StreamResult streamed = stream_blocks(stream);
    if (streamed.stop == StreamStop::kReadFailed) {
        if (sink.opened) replacing_file_discard(&copy->file);
        copy->result = OutputResult::kNone;
        return ReadResult::kReadFailed;
    }
    if (sink.opened && streamed.stop == StreamStop::kEnded) finish_output(copy, flush);
    if (sink.opened && streamed.stop != StreamStop::kEnded) {
        replacing_file_discard(&copy->file);
        copy->result = OutputResult::kWriteFailed;
    }
    return streamed.source_ended ? ReadResult::kReadThrough : ReadResult::kStopped;
}

void place(Output *output) {
    output->result =
        replacing_file_rename(&output->file) ? OutputResult::kPlaced : OutputResult::kCreateFailed;
    output->ready = false;
}

void drop(Output *output, OutputResult as) {
    if (!output->ready) return;
    replacing_file_discard(&output->file);
    output->ready = false;
    output->result = as;
}

// Carries out the commit's steps; a step that fails drops what was still to
// be placed. The signals that end a run are held meanwhile, so an interrupted
// run finishes the group or never begins it.
void carry_out(const Commit &commit, const RunFolder &run, Output *wrapped, Output *copy) {
    replacing_file_hold_signals(true);
    for (int i = 0; i < commit.count; ++i) {
        bool failed = false;
        switch (commit.steps[i]) {
            case CommitStep::kRemoveOldCopy:
                failed = unlinkat(run.folder.fd, copy->name.c_str(), 0) != 0 && errno != ENOENT;
                if (failed) drop(wrapped, OutputResult::kDropped);
                if (failed) drop(copy, OutputResult::kCreateFailed);
                break;
            case CommitStep::kPlaceWrappedKey:
                place(wrapped);
                failed = wrapped->result != OutputResult::kPlaced;
                if (failed) drop(copy, OutputResult::kCreateFailed);
                break;
            case CommitStep::kFlushFolder:
                failed = !output_folder_flush(run.folder);
                if (failed) drop(copy, OutputResult::kWriteFailed);
                break;
            case CommitStep::kPlaceCopy:
                place(copy);
                break;
            case CommitStep::kDropWrappedKey:
                drop(wrapped, OutputResult::kDropped);
                break;
            case CommitStep::kDropCopy:
                drop(copy, OutputResult::kDropped);
                break;
        }
        if (failed) break;
    }
    replacing_file_hold_signals(false);
}

}  // namespace

void run_folder_wipe_keys(RunFolder *run) {
    for (auto &[name, key] : run->logged_keys) explicit_bzero(key.text, sizeof key.text);
    run->logged_keys.clear();
}

InputOutcome encrypt_input(const char *argument, const FileKey &key, RunFolder *run) {
    InputOutcome outcome;
    Source source;
    const std::string copy_name = copy_name_of(argument);
    Output wrapped, copy;
    wrapped.name = wrapped_key_name(copy_name);
    copy.name = copy_name;
    const InputFacts facts = gather_facts(argument, copy_name, wrapped.name, run, &source);
    outcome.plan = plan_input(facts);
    outcome.wrapped_path = run->folder.path + wrapped.name;
    outcome.copy_path = run->folder.path + copy.name;
    if (outcome.plan.verdict != Verdict::kEncrypt) {
        if (source.fd >= 0) close(source.fd);
        if (key.wipe_text) explicit_bzero(key.text, kKeyLength);
        return outcome;
    }
    const InputPlan &plan = outcome.plan;

    std::string line = key_log_line(argument, key.text);
    outcome.logged_tried = true;
    outcome.logged = key_log_append(run->folder.fd, line, plan.flush);
    explicit_bzero(line.data(), line.size());
    if (outcome.logged == KeyLogAppend::kAppended && run->logged_keys_read) {
        KeyText &logged = run->logged_keys[copy_name];
        memcpy(logged.text, key.text, kKeyLength);
        logged.text[kKeyLength] = '\0';
    }
    if (key.wipe_text) explicit_bzero(key.text, kKeyLength);

    const mode_t mode = source.status.st_mode & 0777;
    if (plan.own_wrapped_key_file && open_output(&wrapped, *run, mode)) {
        replacing_file_write(&wrapped.file, key.wrapped, kBlockBytes);
        finish_output(&wrapped, plan.flush);
    }
    const bool beside = facts.wrapped_key_path != WrappedKeyPath::kNothing;
    if (!copy_may_follow(plan, wrapped.ready, beside)) {
        close(source.fd);
        outcome.wrapped = wrapped.result;
        outcome.ending = Ending::kCopyFailed;
        return outcome;
    }
    outcome.read = write_copy_of(source, key, *run, plan.flush, &copy);
    close(source.fd);

    const WriteOutcome written = {outcome.logged == KeyLogAppend::kAppended, wrapped.ready,
                                  copy.ready,
                                  output_folder_entry(run->folder, copy.name).has_value()};
    const Commit commit = commit_steps(plan, written);
    carry_out(commit, *run, &wrapped, &copy);
    if (plan.flush && copy.result == OutputResult::kPlaced)
        run->placed_over_inputs.push_back(copy.written);
    outcome.ending = commit.ending;
    outcome.wrapped = wrapped.result;
    outcome.copy = copy.result;
    return outcome;
}
