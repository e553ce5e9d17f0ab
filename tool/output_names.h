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

// A name that holds "_Security.enc" is a wrapped key file's, or could be taken
// for one: no such file is ever an input, and no copy is ever named so.
inline bool is_wrapped_key_name(const std::string &name) {
    return name.find(kNameReplacement) != std::string::npos;
}

#endif
