// Reads what a run of the tool left in a folder: the keys its wrapped key
// files hold and the temporary files it may have left behind.
#ifndef CFGCRYPT_OUTPUT_FOLDER_H
#define CFGCRYPT_OUTPUT_FOLDER_H

#include <string>
#include <vector>

// The tool's built-in key, under which it wraps each file's key.
inline const std::string kMasterKey = "Nq4Tz8WbLr2XkV7m";
// The start of the name of every temporary file the programs write.
inline const std::string kTemporaryPrefix = ".rorozoduvuzeru-";

// Reads the wrapped key file at path (whole blocks) and returns the key text it
// holds, decrypted under kMasterKey.
std::string unwrap(const std::string &path);

// The paths below root, at any depth, whose names start with kTemporaryPrefix.
std::vector<std::string> temporary_files(const std::string &root);

#endif
