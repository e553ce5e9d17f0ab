// The key log "Aeskey.txt" of an output folder: the one record no run
// replaces. One line per encrypted input, "ARGUMENT:KEY" and a line feed, where
// ARGUMENT is the input as the command line named it and KEY its 16-character
// key text. Lines are only ever appended. Written by the tool, read by the
// companion's folder check and by the tool itself when it looks for the key of
// a copy; both go through this file only.
#ifndef CFGCRYPT_KEY_LOG_H
#define CFGCRYPT_KEY_LOG_H

#include <map>
#include <set>
#include <string>

#include "key_text.h"

// "ARGUMENT:KEY" without its line feed. The caller wipes it.
std::string key_log_line(const char *argument, const char *key_text);

// Splits a line without its line feed: the key is the 16 characters after the
// last ":", which must be a key text; the argument is everything before that
// ":" (an argument may itself hold ":"). False for anything else.
bool key_log_parse_line(const std::string &line, std::string *argument,
                        char key_text[kKeyLength + 1]);

enum class KeyLogAppend { kAppended, kOpenFailed, kWriteFailed };

// Appends line and a line feed to the key log in the folder folder_fd, opened
// only as a regular file (never through a link, never blocking on a pipe),
// created readable by its owner only. When the log's last byte is not a line
// feed (an append cut short), one is written first, so the new line always
// starts a line of its own. A failed append is cut off again. With flush, the
// line's data is on disk before this returns (a log it created is in the
// folder on disk once the caller flushes the folder). Wipes its own copy of
// the line.
KeyLogAppend key_log_append(int folder_fd, const std::string &line, bool flush);

struct KeyText {
    char text[kKeyLength + 1];
};

// Reads the whole lines of the key log in folder_fd and keeps, for every copy
// name in wanted (all names when wanted is null), the key of its newest line.
// A last line without its line feed was cut off and is ignored. Returns "" or
// why the log could not be read. The caller wipes the keys.
std::string key_log_newest_keys(int folder_fd, const std::set<std::string> *wanted,
                                std::map<std::string, KeyText> *newest);

#endif
