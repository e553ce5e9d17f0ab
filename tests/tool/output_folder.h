// Reads what a run of the tool left in a folder: the keys its wrapped key
// files hold, the lines of its key log and the temporary files it may have
// left behind.
#ifndef CFGCRYPT_OUTPUT_FOLDER_H
#define CFGCRYPT_OUTPUT_FOLDER_H

#include <string>
#include <utility>
#include <vector>

#include "program_runner.h"

// The tool's built-in key, under which it wraps each file's key.
inline const std::string kMasterKey = "Nq4Tz8WbLr2XkV7m";
// The start of the name of every temporary file the programs write.
inline const std::string kTemporaryPrefix = ".rorozoduvuzeru-";

// Reads the wrapped key file at path (whole blocks) and returns the key text it
// holds, decrypted under kMasterKey.
std::string unwrap(const std::string &path);

// The paths below root, at any depth, whose names start with kTemporaryPrefix.
std::vector<std::string> temporary_files(const std::string &root);

// The key log's name in its folder.
inline const std::string kKeyLogFile = "Aeskey.txt";

// text is 16 ASCII letters and digits.
bool looks_like_key_text(const std::string &text);

// The key text that wrapped (a wrapped key file's content) holds under
// kMasterKey, or "" when it is not 16 bytes or holds no key text.
std::string unwrapped_key(const Bytes &wrapped);

// The name of the wrapped key file beside an encrypted copy named base: its
// first ".cfg" replaced by "_Security.enc", or base itself when it has none.
std::string wrapped_key_file_name(const std::string &base);

// The "argument:key" lines of a key log's text, in order, as (argument, key):
// only lines ended by a line feed whose last 16 characters after the last
// colon are a key text.
std::vector<std::pair<std::string, std::string>> key_log_entries(const std::string &log);

// key is a key text and copy is whole blocks that decrypt under it to content
// and 0 to 15 padding spaces.
bool copy_decrypts_to(const std::string &key, const Bytes &copy, const Bytes &content);

#endif
