/*
 * Reads back what a run of the tool left in a folder. unwrap and unwrapped_key decrypt a wrapped
 * key file's blocks under kMasterKey, and temporary_files walks a tree for names that start with
 * kTemporaryPrefix. key_log_entries splits a key log into (argument, key) pairs, and
 * copy_decrypts_to checks that an encrypted copy decrypts to the given content plus padding.
 * looks_like_key_text is the shared filter that tells a real key from noise in unwrapped_key,
 * key_log_entries and copy_decrypts_to.
 */
#include "output_folder.h"

#include <filesystem>

#include "block_decryption.h"
#include "program_runner.h"

std::string unwrap(const std::string &path) {
    // No length or content check here, so whatever bytes decrypt come back as text; unwrapped_key
    // is the checked form.
    const Bytes key = decrypt_blocks(kMasterKey, read_bytes(path));
    return std::string(key.begin(), key.end());
}

std::vector<std::string> temporary_files(const std::string &root) {
    std::vector<std::string> found;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.path().filename().string().rfind(kTemporaryPrefix, 0) == 0)
            found.push_back(entry.path());
    return found;
}

bool looks_like_key_text(const std::string &text) {
    if (text.size() != 16) return false;
    // Plain range checks rather than isalnum, so the locale cannot widen the set; a 16-byte string
    // with one '-' fails.
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
            return false;
    return true;
}

std::string unwrapped_key(const Bytes &wrapped) {
    // Only a single 16-byte block is accepted, so a key file cut short or grown gives "" before
    // any decryption.
    if (wrapped.size() != 16) return "";
    const Bytes key = decrypt_blocks(kMasterKey, wrapped);
    const std::string text(key.begin(), key.end());
    return looks_like_key_text(text) ? text : "";
}

std::string wrapped_key_file_name(const std::string &base) {
    // Only the first ".cfg" is replaced, wherever it sits: "a.cfg.bak" gives "a_Security.enc.bak",
    // and "x.cfg.cfg" gives "x_Security.enc.cfg".
    const size_t found = base.find(".cfg");
    return found == std::string::npos
               ? base
               : base.substr(0, found) + "_Security.enc" + base.substr(found + 4);
}

std::vector<std::pair<std::string, std::string>> key_log_entries(const std::string &log) {
    std::vector<std::pair<std::string, std::string>> entries;
    // The loop stops when no '\n' is left, so a last line without a line feed is never read. rfind
    // keeps colons inside the argument, so "c:/x:y.cfg:KEY..." splits at the last one.
    for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos;
         start = end + 1) {
        const std::string line = log.substr(start, end - start);
        const size_t colon = line.rfind(':');
        if (colon != std::string::npos && looks_like_key_text(line.substr(colon + 1)))
            entries.push_back({line.substr(0, colon), line.substr(colon + 1)});
    }
    return entries;
}

bool copy_decrypts_to(const std::string &key, const Bytes &copy, const Bytes &content) {
    // An empty copy, or one that is not whole blocks, fails before decrypt_blocks runs.
    return looks_like_key_text(key) && !copy.empty() && copy.size() % 16 == 0 &&
           decrypt_blocks(key, copy) == padded(content);
}
