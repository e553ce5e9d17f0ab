// Checks an output folder of the tool before it is shipped: every encrypted
// copy in it has whole blocks, a wrapped key file beside it that unwraps under
// the master key to the key of its newest key-log line, and, when the sources
// are given, decrypts to its source plus the padding spaces.
#ifndef CFGCRYPT_FOLDER_CHECK_H
#define CFGCRYPT_FOLDER_CHECK_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "block_stream.h"
#include "key_text.h"

struct FolderCheck {
    int ok = 0;           // files found sound
    int failed = 0;       // files with a fault
    std::string failure;  // the folder could not be read: why (nothing printed then)
};

// Checks every file of folder (the key log, temporaries and directories
// aside), each encrypted copy against its wrapped key file and the key log,
// and, when sources is not null, against the file of the same name in that
// folder. Prints one line per file to out, "ok NAME" or "FAIL NAME: why", in
// the order of the names, then the line "N ok, M failed" (when the folder
// could be read). Opens nothing for writing; a progress line for a long
// comparison goes to progress_fd when it is a terminal. Wipes every key and
// plaintext it held.
FolderCheck check_folder(const std::string &folder, const char *sources, FILE *out,
                         int progress_fd);

#endif
