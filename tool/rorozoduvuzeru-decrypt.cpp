// Recovers a file written by rorozoduvuzeru: decrypts each 16-byte block on its
// own with AES-128 under the file's key, taken from its wrapped key file
// (unwrapped with the master key), given as a key text, or read from the first
// line of a key file. The output keeps the padding spaces, since the encrypted
// file does not record the input's length. With --check it reads a whole
// output folder of the tool and says, file by file, whether it is sound. Every
// copy of a key and of the plaintext is wiped before the program ends.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "block_stream.h"
#include "cfgcrypt/aes.h"
#include "folder_check.h"
#include "full_io.h"
#include "key_text.h"
#include "printable_name.h"
#include "replacing_file.h"
#include "wrapped_key.h"

namespace {

const char kProgram[] = "rorozoduvuzeru-decrypt";
constexpr int kExitFailure = 1;
constexpr int kExitBadCommandLine = 2;
// "-" names standard input as the encrypted file and standard output as OUTPUT.
const std::string kStandardStream = "-";

void print_usage(FILE *to) {
    fprintf(to,
            "Usage:\n"
            "\t%s -w WRAPPED_KEY_FILE [-o OUTPUT] [--] ENCRYPTED_FILE\n"
            "\t%s -k AESKEY [-o OUTPUT] [--] ENCRYPTED_FILE\n"
            "\t%s --key-file KEY_FILE [-o OUTPUT] [--] ENCRYPTED_FILE\n"
            "\t%s --check DIR [--sources SRCDIR]\n"
            "\t%s -h | --help | --version\n"
            "Decrypts ENCRYPTED_FILE (\"-\": standard input) with the key unwrapped from its\n"
            "_Security.enc file (-w), with the 16-character key of its key log line (-k), or\n"
            "with the key on the first line of KEY_FILE (--key-file), and writes the content,\n"
            "padding spaces included, to OUTPUT (\"-\": standard output), by default to\n"
            "standard output. A new OUTPUT file is readable by its owner only.\n"
            "--check reads the output folder DIR of rorozoduvuzeru and prints \"ok NAME\" or\n"
            "\"FAIL NAME: why\" for every file: each encrypted copy must be whole blocks and\n"
            "have a wrapped key file beside it holding the key of its newest key log line;\n"
            "with --sources, it must also decrypt to SRCDIR/NAME plus padding spaces.\n"
            "Exit status: 0 when all is well, 1 on a failure, 2 for a wrong command line.\n",
            kProgram, kProgram, kProgram, kProgram, kProgram);
}

// Says what went wrong in one line on standard error; returns the exit status.
int fail(const std::string &message) {
    fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
    return kExitFailure;
}

// Reads the wrapped key file and unwraps it into key_text (16 characters and a
// zero). Returns "" on success, else the reason.
std::string unwrap_key(const std::string &path, char key_text[kKeyLength + 1]) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "cannot open wrapped key file " + printable_name(path) + ": " + strerror(errno);
    uint8_t wrapped[kBlockBytes + 1];
    const ssize_t got = read_full(fd, wrapped, sizeof wrapped);
    const int read_error = errno;
    close(fd);
    if (got < 0)
        return "cannot read wrapped key file " + printable_name(path) + ": " + strerror(read_error);
    if (got != static_cast<ssize_t>(kBlockBytes))
        return "wrapped key file " + printable_name(path) + " is not 16 bytes long";
    const bool unwrapped = unwrap_key_block(wrapped, key_text);
    explicit_bzero(wrapped, sizeof wrapped);
    if (!unwrapped)
        return "wrapped key file " + printable_name(path) + " holds no key under the master key";
    return "";
}

// Takes the key text from the first line of the file at path (ended by a line
// feed, a carriage return and a line feed, or the end of the file) into
// key_text. It is read a byte at a time so that nothing past that line is
// consumed. Returns "" on success, else the reason.
std::string read_key_file(const std::string &path, char key_text[kKeyLength + 1]) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "cannot open key file " + printable_name(path) + ": " + strerror(errno);
    char line[kKeyLength + 3];
    size_t length = 0;
    ssize_t got = 0;
    while (length < sizeof line && (got = read_full(fd, line + length, 1)) == 1) {
        if (line[length] == '\n') break;
        ++length;
    }
    const int read_error = errno;
    close(fd);
    std::string failure;
    if (got < 0) {
        failure = "cannot read key file " + printable_name(path) + ": " + strerror(read_error);
    } else {
        if (length > 0 && length < sizeof line && line[length - 1] == '\r') --length;
        if (is_key_text(line, length)) {
            memcpy(key_text, line, kKeyLength);
            key_text[kKeyLength] = '\0';
        } else {
            failure = "the first line of key file " + printable_name(path) +
                      " is not 16 letters and digits";
        }
    }
    explicit_bzero(line, sizeof line);
    return failure;
}

struct Options {
    const char *wrapped_key_path = nullptr;
    char *key_text = nullptr;  // in argv, wiped there once copied
    const char *key_file_path = nullptr;
    const char *output_path = nullptr;
    const char *encrypted_path = nullptr;
    const char *check_folder = nullptr;
    const char *sources = nullptr;
    bool help = false;
    bool version = false;
};

// Fills options from the command line; returns "" or what is wrong with it.
// Options may come anywhere before "--"; an option's value is the next
// argument whatever it looks like; "-" alone is a file name.
std::string parse_command_line(int argc, char **argv, Options *options) {
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool is_option = !options_ended && argument.size() > 1 && argument[0] == '-';
        const char *value = nullptr;
        std::string name = argument;
        const size_t equals = argument.find('=');
        if (is_option && argument.rfind("--", 0) == 0 && equals != std::string::npos &&
            (argument.compare(0, equals, "--key-file") == 0 ||
             argument.compare(0, equals, "--check") == 0 ||
             argument.compare(0, equals, "--sources") == 0)) {
            name = argument.substr(0, equals);
            value = argv[i] + equals + 1;
        } else if (is_option &&
                   (argument == "-w" || argument == "-k" || argument == "-o" ||
                    argument == "--key-file" || argument == "--check" || argument == "--sources")) {
            if (i + 1 == argc) return argument + " needs a value";
            value = argv[++i];
        }
        if (!is_option) {
            if (options->encrypted_path != nullptr)
                return "more than one encrypted file given: " + printable_name(argument);
            options->encrypted_path = argv[i];
        } else if (argument == "--") {
            options_ended = true;
        } else if (argument == "-h" || argument == "--help") {
            options->help = true;
        } else if (argument == "--version") {
            options->version = true;
        } else if (value == nullptr && argument.rfind("-k", 0) == 0) {
            // "-kTEXT" is most likely a key run together with its option: the
            // text is not repeated.
            return "unknown option beginning with -k (the key goes in the argument after -k)";
        } else if (value == nullptr) {
            return "unknown option " + printable_name(argument);
        } else if (name == "-k") {
            if (options->key_text != nullptr) return name + " given twice";
            options->key_text = argv[i];
        } else {
            const char *&slot = name == "-w"          ? options->wrapped_key_path
                                : name == "-o"        ? options->output_path
                                : name == "--check"   ? options->check_folder
                                : name == "--sources" ? options->sources
                                                      : options->key_file_path;
            if (slot != nullptr) return name + " given twice";
            slot = value;
        }
    }
    if (options->help || options->version) return "";
    if (options->sources != nullptr && options->check_folder == nullptr)
        return "--sources needs --check DIR";
    if (options->check_folder != nullptr) {
        if (*options->check_folder == '\0' ||
            (options->sources != nullptr && *options->sources == '\0'))
            return "--check and --sources need a folder name";
        if (options->wrapped_key_path != nullptr || options->key_text != nullptr ||
            options->key_file_path != nullptr || options->output_path != nullptr ||
            options->encrypted_path != nullptr)
            return "--check DIR [--sources SRCDIR] takes no other option or file";
        return "";
    }
    const int key_sources = (options->wrapped_key_path != nullptr) +
                            (options->key_text != nullptr) + (options->key_file_path != nullptr);
    if (key_sources != 1)
        return "give exactly one of -w WRAPPED_KEY_FILE, -k AESKEY and --key-file KEY_FILE";
    if (options->encrypted_path == nullptr) return "no encrypted file given";
    return "";
}

int decrypt_block(uint8_t *blocks, size_t size, const void *ctx) {
    return aes_ecb_decrypt(blocks, blocks, static_cast<int32_t>(size),
                           static_cast<const aes_dec_ctx *>(ctx));
}

// Where decrypted chunks go: a replacing file, or straight into a descriptor
// (standard output, or an OUTPUT that is a device or a pipe).
struct PlaintextSink {
    ReplacingFile *file;
    int fd;
};

bool write_plaintext(const uint8_t *data, size_t size, void *sink) {
    const PlaintextSink *to = static_cast<const PlaintextSink *>(sink);
    return to->file != nullptr ? replacing_file_write(to->file, data, size)
                               : write_all(to->fd, data, size);
}

// True when path names something other than a regular file or a directory: a
// device such as /dev/null, a named pipe or a socket. Renaming a new file over
// it would replace the device node itself, so it is written in place instead.
bool is_special_file(const char *path) {
    struct stat status;
    return stat(path, &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode);
}

// Streams the encrypted file (standard input for "-") through the decryption
// into a new file replacing output_path (or into output_path itself when it is
// a device or a pipe), or into standard output when output_path is null.
// Returns "" or the reason.
std::string decrypt_file(const std::string &encrypted_path, const aes_dec_ctx *ctx,
                         const char *output_path) {
    const bool from_stdin = encrypted_path == kStandardStream;
    const int fd = from_stdin ? STDIN_FILENO : open(encrypted_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "cannot open encrypted file " + printable_name(encrypted_path) + ": " +
               strerror(errno);
    const std::string source = from_stdin ? "standard input" : printable_name(encrypted_path);
    const std::string not_blocks = (from_stdin ? source : "encrypted file " + source) +
                                   " is not a whole number of 16-byte blocks";
    struct stat status;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
        (status.st_size == 0 || status.st_size % kBlockBytes != 0)) {
        if (!from_stdin) close(fd);
        return not_blocks;
    }
    ReplacingFile file;
    PlaintextSink sink{nullptr, STDOUT_FILENO};
    const bool in_place = output_path != nullptr && is_special_file(output_path);
    if (in_place) {
        sink.fd = open(output_path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    } else if (output_path != nullptr && replacing_file_open(&file, output_path, 0600)) {
        sink.file = &file;
    } else if (output_path != nullptr) {
        sink.fd = -1;
    }
    if (sink.fd < 0) {
        const int error = errno;
        if (!from_stdin) close(fd);
        return "cannot create " + printable_name(output_path) + ": " + strerror(error);
    }
    // Plaintext on a terminal would mix with the progress line: then none.
    const int progress_fd = output_path == nullptr && isatty(STDOUT_FILENO) ? -1 : STDERR_FILENO;
    const StreamResult streamed =
        stream_blocks({fd, decrypt_block, ctx, write_plaintext, &sink, std::nullopt, progress_fd});
    std::string failure;
    switch (streamed.stop) {
        case StreamStop::kEnded:
            if (streamed.bytes_read == 0) failure = not_blocks;
            break;
        case StreamStop::kPartialBlock:
            failure = not_blocks;
            break;
        case StreamStop::kReadFailed:
            failure = "cannot read " + source + ": " + strerror(errno);
            break;
        case StreamStop::kWriteFailed:
            failure = "cannot write " +
                      (output_path != nullptr ? printable_name(output_path) : "standard output") +
                      ": " + strerror(errno);
            break;
    }
    if (!from_stdin) close(fd);
    if (output_path == nullptr) return failure;
    if (in_place) {
        if (close(sink.fd) != 0 && failure.empty())
            failure = "cannot write " + printable_name(output_path) + ": " + strerror(errno);
        return failure;
    }
    if (!failure.empty()) {
        replacing_file_discard(&file);
        return failure;
    }
    switch (replacing_file_commit(&file)) {
        case ReplaceResult::kReplaced:
            return "";
        case ReplaceResult::kWriteFailed:
            return "cannot write " + printable_name(output_path) + ": " + strerror(errno);
        case ReplaceResult::kCreateFailed:
            break;
    }
    return "cannot create " + printable_name(output_path) + ": " + strerror(errno);
}

// Settles the key text from whichever source the options name. A -k value is
// wiped from the argument vector once copied, so it stays visible to other
// users (in the process list) for as short a time as the program can manage.
std::string settle_key(const Options &options, char key_text[kKeyLength + 1]) {
    if (options.key_text != nullptr) {
        std::string failure;
        if (is_key_text(options.key_text, strlen(options.key_text)))
            memcpy(key_text, options.key_text, kKeyLength + 1);
        else
            failure = "the key text given with -k is not 16 letters and digits";
        explicit_bzero(options.key_text, strlen(options.key_text));
        return failure;
    }
    if (options.key_file_path != nullptr) return read_key_file(options.key_file_path, key_text);
    return unwrap_key(options.wrapped_key_path, key_text);
}

}  // namespace

int main(int argc, char **argv) {
    // An interrupted run leaves no partial plaintext under a temporary name.
    replacing_file_remove_on_signals();
    Options options;
    const std::string bad_command_line = parse_command_line(argc, argv, &options);
    if (!bad_command_line.empty()) {
        if (options.key_text != nullptr) explicit_bzero(options.key_text, strlen(options.key_text));
        fprintf(stderr, "%s: %s (see %s -h)\n", kProgram, bad_command_line.c_str(), kProgram);
        return kExitBadCommandLine;
    }
    if (options.help) {
        print_usage(stdout);
        return 0;
    }
    if (options.version) {
        printf("%s %s\n", kProgram, CFGCRYPT_VERSION);
        return 0;
    }
    if (options.check_folder != nullptr) {
        const FolderCheck checked =
            check_folder(options.check_folder, options.sources, stdout, STDERR_FILENO);
        if (!checked.failure.empty()) return fail(checked.failure);
        return checked.failed == 0 ? 0 : kExitFailure;
    }
    char key_text[kKeyLength + 1] = {};
    std::string failure = settle_key(options, key_text);
    if (failure.empty()) {
        alignas(16) aes_dec_ctx ctx;
        aes_init();
        aes_decrypt_key128(key_bytes(key_text), &ctx);
        const char *output_path =
            options.output_path != nullptr && options.output_path != kStandardStream
                ? options.output_path
                : nullptr;
        failure = decrypt_file(options.encrypted_path, &ctx, output_path);
        explicit_bzero(&ctx, sizeof ctx);
    }
    explicit_bzero(key_text, sizeof key_text);
    if (!failure.empty()) return fail(failure);
    return 0;
}
