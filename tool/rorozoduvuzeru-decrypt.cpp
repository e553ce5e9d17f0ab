// Recovers a file written by rorozoduvuzeru: decrypts each 16-byte block on its
// own with AES-128 under the file's key, taken from its wrapped key file
// (unwrapped with the master key) or given as a key text. The output keeps the
// padding spaces, since the encrypted file does not record the input's length.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "cfgcrypt/aes.h"
#include "full_io.h"
#include "master_key.h"
#include "replacing_file.h"

namespace {

const char kProgram[] = "rorozoduvuzeru-decrypt";
constexpr size_t kChunkBytes = 64 * 1024;
constexpr size_t kBlockBytes = 16;
constexpr int kExitFailure = 1;
constexpr int kExitBadCommandLine = 2;

void print_usage(FILE *to) {
    fprintf(to,
            "Usage:\n"
            "\t%s -w WRAPPED_KEY_FILE [-o OUTPUT] ENCRYPTED_FILE\n"
            "\t%s -k AESKEY [-o OUTPUT] ENCRYPTED_FILE\n"
            "\t%s -h\n"
            "Decrypts ENCRYPTED_FILE with the key unwrapped from its _Security.enc file\n"
            "(-w) or with the 16-character key of its key log line (-k), and writes the\n"
            "content, padding spaces included, to OUTPUT or else to standard output.\n",
            kProgram, kProgram, kProgram);
}

// Says what went wrong in one line on standard error; returns the exit status.
int fail(const std::string &message) {
    fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
    return kExitFailure;
}

std::string quoted(const std::string &path) {
    return "'" + path + "'";
}

bool is_key_text(const char *text) {
    if (strlen(text) != static_cast<size_t>(kKeyLength)) return false;
    for (int i = 0; i < kKeyLength; ++i)
        if (!is_key_character(text[i])) return false;
    return true;
}

// Reads the wrapped key file and unwraps it into key_text (16 characters and a
// zero). Returns "" on success, else the reason.
std::string unwrap_key(const std::string &path, char key_text[kKeyLength + 1]) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "cannot open wrapped key file " + quoted(path) + ": " + strerror(errno);
    uint8_t wrapped[kBlockBytes + 1];
    const ssize_t got = read_full(fd, wrapped, sizeof wrapped);
    const int read_error = errno;
    close(fd);
    if (got < 0)
        return "cannot read wrapped key file " + quoted(path) + ": " + strerror(read_error);
    if (got != static_cast<ssize_t>(kBlockBytes))
        return "wrapped key file " + quoted(path) + " is not 16 bytes long";
    aes_dec_ctx ctx;
    aes_init();
    aes_decrypt_key128(key_bytes(kMasterKey), &ctx);
    uint8_t unwrapped[kBlockBytes];
    aes_decrypt(wrapped, unwrapped, &ctx);
    memcpy(key_text, unwrapped, kBlockBytes);
    key_text[kKeyLength] = '\0';
    if (!is_key_text(key_text))
        return "wrapped key file " + quoted(path) + " holds no key under the master key";
    return "";
}

struct Options {
    const char *wrapped_key_path = nullptr;
    const char *key_text = nullptr;
    const char *output_path = nullptr;
    const char *encrypted_path = nullptr;
    bool help = false;
};

// Fills options from the command line; returns "" or what is wrong with it.
std::string parse_command_line(int argc, char **argv, Options *options) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "-h" || argument == "--help") {
            options->help = true;
        } else if (argument == "-w" || argument == "-k" || argument == "-o") {
            if (i + 1 == argc) return argument + " needs a value";
            const char *&slot = argument == "-w"   ? options->wrapped_key_path
                                : argument == "-k" ? options->key_text
                                                   : options->output_path;
            if (slot != nullptr) return argument + " given twice";
            slot = argv[++i];
        } else if (options->encrypted_path == nullptr) {
            options->encrypted_path = argv[i];
        } else {
            return "more than one encrypted file given: " + quoted(argument);
        }
    }
    if (options->help) return "";
    if ((options->wrapped_key_path == nullptr) == (options->key_text == nullptr))
        return "give exactly one of -w WRAPPED_KEY_FILE and -k AESKEY";
    if (options->encrypted_path == nullptr) return "no encrypted file given";
    return "";
}

// Streams the encrypted file through the decryption into output_fd, or into
// a new file replacing output_path when that is given. Returns "" or the reason.
std::string decrypt_file(const char *encrypted_path, const aes_dec_ctx *ctx,
                         const char *output_path) {
    const int fd = open(encrypted_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "cannot open encrypted file " + quoted(encrypted_path) + ": " + strerror(errno);
    const std::string not_blocks =
        "encrypted file " + quoted(encrypted_path) + " is not a whole number of 16-byte blocks";
    struct stat status;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
        (status.st_size == 0 || status.st_size % kBlockBytes != 0)) {
        close(fd);
        return not_blocks;
    }
    ReplacingFile file;
    if (output_path != nullptr && !replacing_file_open(&file, output_path, 0600)) {
        const int error = errno;
        close(fd);
        return "cannot create " + quoted(output_path) + ": " + strerror(error);
    }
    static uint8_t chunk[kChunkBytes];
    uint64_t total = 0;
    std::string failure;
    for (;;) {
        const ssize_t got = read_full(fd, chunk, kChunkBytes);
        if (got < 0) {
            failure = "cannot read " + quoted(encrypted_path) + ": " + strerror(errno);
            break;
        }
        const size_t length = static_cast<size_t>(got);
        total += length;
        if (length % kBlockBytes != 0 || (length == 0 && total == 0)) {
            failure = not_blocks;
            break;
        }
        for (size_t at = 0; at < length; at += kBlockBytes)
            aes_decrypt(chunk + at, chunk + at, ctx);
        const bool written = output_path != nullptr ? replacing_file_write(&file, chunk, length)
                                                    : write_all(STDOUT_FILENO, chunk, length);
        if (!written) {
            failure = "cannot write " +
                      (output_path != nullptr ? quoted(output_path) : "standard output") + ": " +
                      strerror(errno);
            break;
        }
        if (length < kChunkBytes) break;
    }
    close(fd);
    if (output_path == nullptr) return failure;
    if (!failure.empty()) {
        replacing_file_discard(&file);
        return failure;
    }
    switch (replacing_file_commit(&file)) {
        case ReplaceResult::kReplaced:
            return "";
        case ReplaceResult::kWriteFailed:
            return "cannot write " + quoted(output_path) + ": " + strerror(errno);
        case ReplaceResult::kCreateFailed:
            break;
    }
    return "cannot create " + quoted(output_path) + ": " + strerror(errno);
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    const std::string bad_command_line = parse_command_line(argc, argv, &options);
    if (!bad_command_line.empty()) {
        fprintf(stderr, "%s: %s (see %s -h)\n", kProgram, bad_command_line.c_str(), kProgram);
        return kExitBadCommandLine;
    }
    if (options.help) {
        print_usage(stdout);
        return 0;
    }
    char key_text[kKeyLength + 1];
    if (options.key_text != nullptr) {
        if (!is_key_text(options.key_text))
            return fail("the key text " + quoted(options.key_text) +
                        " is not 16 letters and digits");
        memcpy(key_text, options.key_text, kKeyLength + 1);
    } else {
        const std::string failure = unwrap_key(options.wrapped_key_path, key_text);
        if (!failure.empty()) return fail(failure);
    }
    aes_dec_ctx ctx;
    aes_init();
    aes_decrypt_key128(key_bytes(key_text), &ctx);
    const std::string failure = decrypt_file(options.encrypted_path, &ctx, options.output_path);
    if (!failure.empty()) return fail(failure);
    return 0;
}
