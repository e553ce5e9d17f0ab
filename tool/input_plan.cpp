/*
 * Turns an input's facts into a verdict, and later into the ordered steps that place its outputs,
 * reading only the arguments. plan_input comes first, copy_may_follow is asked between the wrapped
 * key and the copy, and commit_steps comes last with what the writing achieved.
 */
#include "input_plan.h"

namespace {

// A refused input neither flushes nor gets a wrapped key file of its own.
InputPlan refused(Verdict verdict) {
    return {verdict, false, false};
}

}  // namespace

InputPlan plan_input(const InputFacts &facts) {
    if (facts.control_character) return refused(Verdict::kControlCharacter);
    if (facts.temporary_name) return refused(Verdict::kTemporaryName);
    if (facts.wrapped_key_name) return refused(Verdict::kWrappedKeyName);
    if (facts.key_log) return refused(Verdict::kKeyLog);
    if (facts.source == SourceState::kOpenFailed) return refused(Verdict::kOpenFailed);
    if (facts.source != SourceState::kReadable) return refused(Verdict::kReadFailed);
    // Into another folder, already_encrypted refuses nothing.
    if (facts.in_place && facts.already_encrypted) return refused(Verdict::kAlreadyEncrypted);
    if (facts.copy_path_taken) return refused(Verdict::kCopyPathTaken);
    // Only a user's file or another input of the run at the wrapped key path refuses; nothing, a
    // link, a cut-short file or an earlier wrapped key may be replaced.
    if (facts.own_wrapped_key_file && (facts.wrapped_key_path == WrappedKeyPath::kOtherFile ||
                                       facts.wrapped_key_path == WrappedKeyPath::kRunInput))
        return refused(Verdict::kWrappedKeyPathTaken);
    // flush follows in_place, so only a copy that replaces its input is flushed.
    return {Verdict::kEncrypt, facts.in_place, facts.own_wrapped_key_file};
}

bool copy_may_follow(const InputPlan &plan, bool wrapped_key_ready, bool wrapped_key_beside) {
    // Example: a .cfg input whose wrapped key failed while an older wrapped key stands beside it
    // gives false; an input with no wrapped key file of its own always gives true.
    return !plan.own_wrapped_key_file || wrapped_key_ready || !wrapped_key_beside;
}

Commit commit_steps(const InputPlan &plan, const WriteOutcome &outcome) {
    using enum CommitStep;
    // plan_input sets flush exactly when the input is in place, so flush stands for in_place here.
    const bool in_place = plan.flush;
    const bool pair = plan.own_wrapped_key_file && outcome.wrapped_key_ready;
    if (!outcome.copy_ready) {
        // A new wrapped key alone goes in only where no copy stands that it
        // would not match: never beside an input, never beside an old copy.
        if (pair && !in_place && !outcome.copy_path_taken)
            return {{kPlaceWrappedKey}, 1, Ending::kCopyFailed};
        return {{kDropWrappedKey}, 1, Ending::kCopyFailed};
    }
    // In place, an unlogged copy is dropped even when a fresh wrapped key is ready.
    if (in_place && !outcome.logged)
        return {{kDropWrappedKey, kDropCopy}, 2, Ending::kKeyNotRecorded};
    if (in_place && pair) return {{kPlaceWrappedKey, kFlushFolder, kPlaceCopy}, 3, Ending::kDone};
    // Into another folder, a wrapped key pair records the key by itself, so a failed log line does
    // not stop it.
    if (pair) return {{kRemoveOldCopy, kPlaceWrappedKey, kPlaceCopy}, 3, Ending::kDone};
    if (!outcome.logged) return {{kDropWrappedKey, kDropCopy}, 2, Ending::kKeyNotRecorded};
    if (in_place) return {{kDropWrappedKey, kFlushFolder, kPlaceCopy}, 3, Ending::kDone};
    return {{kDropWrappedKey, kPlaceCopy}, 2, Ending::kDone};
}
