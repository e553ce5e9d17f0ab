#include "output_folder.h"

#include <filesystem>

#include "block_decryption.h"
#include "program_runner.h"

std::string unwrap(const std::string &path) {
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
