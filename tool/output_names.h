// The names of what the tool leaves in an output folder, shared by the tool,
// which writes them, and its companion, which finds and checks them.
#ifndef CFGCRYPT_OUTPUT_NAMES_H
#define CFGCRYPT_OUTPUT_NAMES_H

#include <string>
#include <vector>

// The key log: one "input:key" line appended for every input.
inline constexpr char kKeyLogName[] = "Aeskey.txt";
// An encrypted copy keeps its input's base name; its wrapped key file's name
// is that name with the first ".cfg" replaced.
inline constexpr char kNamePattern[] = ".cfg";
inline constexpr char kNameReplacement[] = "_Security.enc";

// The name of an input's encrypted copy: the input argument's base name, the
// part after its last "/" (all of it when it has none). Key-log lines name
// their copy the same way.
inline std::string copy_name_of(const std::string &argument) {
    return argument.substr(argument.rfind('/') + 1);
}

// The wrapped key file's name for an encrypted copy named base_name (a name,
// never a path: a folder's ".cfg" is not the file's). A name without ".cfg" is
// returned unchanged: such a copy has no wrapped key file of its own.
inline std::string wrapped_key_name(const std::string &base_name) {
    const std::string pattern = kNamePattern;
    const size_t found = base_name.find(pattern);
    if (found == std::string::npos) return base_name;
    return base_name.substr(0, found) + kNameReplacement + base_name.substr(found + pattern.size());
}

// The names whose wrapped key file name is name, other than name itself: the
// encrypted copies whose key would stand in a file of that name.
inline std::vector<std::string> copies_wrapped_by(const std::string &name) {
    std::vector<std::string> copies;
    const std::string replacement = kNameReplacement;
    for (size_t at = name.find(replacement); at != std::string::npos;
         at = name.find(replacement, at + 1)) {
        const std::string copy =
            name.substr(0, at) + kNamePattern + name.substr(at + replacement.size());
        if (wrapped_key_name(copy) == name) copies.push_back(copy);
    }
    return copies;
}

// True when the last component of path (all of it, for a bare name) is the key
// log's name: writing there would destroy every key of a folder.
inline bool is_key_log_name(const std::string &path) {
    return path.substr(path.rfind('/') + 1) == kKeyLogName;
}

// True when the last component of path holds kNameReplacement, as every
// wrapped key file's name does: no such file is ever an input of the tool, no
// copy is ever named so, and the companion never writes over one.
inline bool is_wrapped_key_name(const std::string &path) {
    return path.substr(path.rfind('/') + 1).find(kNameReplacement) != std::string::npos;
}

#endif
