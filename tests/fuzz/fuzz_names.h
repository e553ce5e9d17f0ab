// The parts the programs' fuzz target makes names of, shared with the seed
// writer: hostile ones among them (a newline, a forged key-log line, ".cfg"
// folders, the key log's, wrapped keys' and temporaries' names, an empty and a
// long name).
#ifndef CFGCRYPT_FUZZ_NAMES_H
#define CFGCRYPT_FUZZ_NAMES_H

#include <cstddef>

inline const char *const kNameParts[] = {
    "a.cfg",
    "b.cfg",
    "a",
    "c.txt",
    "sub",
    "out",
    ".",
    "d.cfg",
    "Aeskey.txt",
    "a_Security.enc",
    "a.cfg.bak",
    ".rorozoduvuzeru-a",
    "n\nl.cfg",
    "-a.cfg",
    "sp ace.cfg",
    "out.cfg",
    "z\nsub/a.cfg:AAAAAAAAAAAAAAAA\n/y.cfg",
    "a.cfgx",
    "caf\xc3\xa9.cfg",
    "b_Security.enc",
    "a.cfg.cfg",
    "a_Security.enc.cfg",
    "sub/a.cfg",
    "",
    "long-name-long-name-long-name-long-name-long-name-long-name-"
    "long-name-long-name-long-name-long-name-long-name-long-name-"
    "long-name-long-name-long-name-long-name-long-name-long-name-"
    "long-name-long-name-long-name-long-name-long-name-.cfg",
    ".rorozoduvuzeru-2147483647-1"};
inline constexpr size_t kNamePartCount = sizeof kNameParts / sizeof kNameParts[0];

#endif
