// Recovers a file written by rorozoduvuzeru: decrypts each 16-byte block on its
// own with AES-128 under the file's key, taken from its wrapped key file
// (unwrapped with the master key), given as a key text, or read from the first
// line of a key file. The output keeps the padding spaces, since the encrypted
// file does not record the input's length. With --check it reads a whole
// output folder of the tool and says, file by file, whether it is sound. Every
// copy of a key and of the plaintext is wiped before the program ends.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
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
#include "output_names.h"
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
            "standard output. OUTPUT is the caller's, readable by the caller only; it is\n"
            "never ENCRYPTED_FILE itself, a key log or a wrapped key file.\n"
            "--check reads the output folder DIR of rorozoduvuzeru and prints \"ok NAME\" or\n"
            "\"FAIL NAME: why\" for every file: each encrypted copy must be whole blocks and\n"
            "have a wrapped key file beside it holding the key of its newest key log line;\n"
            "with --sources, it must also decrypt to SRCDIR/NAME plus padding spaces.\n"
            "Exit status: 0 when all is well, 1 on a failure, 2 for a wrong command line\n"
            "or a refused OUTPUT.\n",
            kProgram, kProgram, kProgram, kProgram, kProgram);
}

// Says what went wrong in one line on standard error; returns the exit status.
int fail(const std::string &message) {
    fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
    return kExitFailure;
}

// Reads the wrapped key file at path, following a link, and unwraps it into
// key_text (16 characters and a zero). Returns "" on success, else the reason.
std::string unwrap_key(const std::string &path, char key_text[kKeyLength + 1]) {
    const WrappedKeyRead read = read_wrapped_key(AT_FDCWD, path, key_text, true);
    const int error = errno;
    const std::string file = "wrapped key file " + printable_name(path);
    switch (read) {
        case WrappedKeyRead::kKey:
            return "";
        case WrappedKeyRead::kMissing:
            return "cannot open " + file + ": " + strerror(ENOENT);
        case WrappedKeyRead::kUnreadable:
            return "cannot read " + file + ": " + strerror(error);
        case WrappedKeyRead::kNotRegular:
        case WrappedKeyRead::kShort:
        case WrappedKeyRead::kLong:
        case WrappedKeyRead::kNoKey:
            break;
    }
    return file + " " + wrapped_key_fault(read, error);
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

// What went wrong, in one line, and the exit status it calls for; an empty
// message when all is well.
struct Failure {
    std::string message;
    int status = kExitFailure;
};

// An OUTPUT the companion never writes: the encrypted file itself, a key log,
// a wrapped key file. Like a wrong command line, it ends the run with status 2.
Failure refusal(const std::string &message) {
    return {message, kExitBadCommandLine};
}

// Where the plaintext goes: standard output; a file replaced whole through a
// temporary file beside it (a regular file, or a name not yet taken); or a
// terminal, a named pipe, a device or a socket, opened and written directly.
enum class OutputKind { kStandardOutput, kReplaced, kDirect };

struct OutputTarget {
    OutputKind kind = OutputKind::kStandardOutput;
    std::string path;  // the file replaced or opened: for a link, what it names
};

bool same_file(const struct stat &one, const struct stat &other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Settles where the plaintext of the encrypted file (input: its status) goes
// for OUTPUT given (null: standard output), before anything is written. A link
// is never replaced: the file it names is written instead, and when that is
// the file open on standard output (as for /dev/stdout), standard output is
// written. Refuses an OUTPUT that is the encrypted file itself (a regular
// file, however it is reached) or whose name, or whose link's target's name,
// is a key log's or a wrapped key file's.
Failure settle_output(const char *given, const struct stat &input, OutputTarget *target) {
    *target = OutputTarget{};
    if (given == nullptr) return {};
    const std::string name = printable_name(given);
    const auto named_as_a_key_file = [&name](const std::string &path) {
        if (is_key_log_name(path)) return refusal("OUTPUT " + name + " is named as a key log");
        if (is_wrapped_key_name(path))
            return refusal("OUTPUT " + name + " is named as a wrapped key file");
        return Failure{};
    };
    Failure refused = named_as_a_key_file(given);
    if (!refused.message.empty()) return refused;
    struct stat node;
    if (lstat(given, &node) != 0) {
        // A new name; anything else wrong with it is reported on creation.
        *target = {OutputKind::kReplaced, given};
        return {};
    }
    const bool link = S_ISLNK(node.st_mode);
    if (link && stat(given, &node) != 0) return {"cannot create " + name + ": " + strerror(errno)};
    if (S_ISREG(input.st_mode) && same_file(node, input))
        return refusal("OUTPUT " + name + " is the encrypted file itself");
    struct stat standard_output;
    if (link && fstat(STDOUT_FILENO, &standard_output) == 0 && same_file(node, standard_output))
        return {};
    if (!S_ISREG(node.st_mode)) {
        *target = {OutputKind::kDirect, given};
        return {};
    }
    if (!link) {
        *target = {OutputKind::kReplaced, given};
        return {};
    }
    // The temporary file goes beside the linked file, in its own folder.
    char *const resolved = realpath(given, nullptr);
    if (resolved == nullptr) return {"cannot create " + name + ": " + strerror(errno)};
    *target = {OutputKind::kReplaced, resolved};
    free(resolved);
    return named_as_a_key_file(target->path);
}

// Where decrypted chunks go: a replacing file, or straight into a descriptor
// (standard output, or an OUTPUT written directly).
struct PlaintextSink {
    ReplacingFile *file;
    int fd;
};

bool write_plaintext(const uint8_t *data, size_t size, void *sink) {
    const PlaintextSink *to = static_cast<const PlaintextSink *>(sink);
    return to->file != nullptr ? replacing_file_write(to->file, data, size)
                               : write_all(to->fd, data, size);
}

// Opens the sink for target: a replacing file, made as a new file of the
// caller's readable and writable by the caller only (0600 less the umask),
// whatever file it replaces; or the target opened for writing. Returns "" or
// errno's reason.
std::string open_sink(const OutputTarget &target, ReplacingFile *file, PlaintextSink *sink) {
    *sink = {nullptr, STDOUT_FILENO};
    if (target.kind == OutputKind::kReplaced) {
        if (!replacing_file_open(file, target.path, 0600, false)) return strerror(errno);
        sink->file = file;
    } else if (target.kind == OutputKind::kDirect) {
        sink->fd = open(target.path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (sink->fd < 0) return strerror(errno);
    }
    return "";
}

// Streams the encrypted file (standard input for "-") through the decryption
// into OUTPUT output_path (null: standard output), as settle_output settles
// it. Nothing is written when the file is not a whole number of blocks by its
// size, nor when OUTPUT is refused. Returns the failure, if any.
Failure decrypt_file(const std::string &encrypted_path, const aes_dec_ctx *ctx,
                     const char *output_path) {
    const bool from_stdin = encrypted_path == kStandardStream;
    const int fd = from_stdin ? STDIN_FILENO : open(encrypted_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {"cannot open encrypted file " + printable_name(encrypted_path) + ": " +
                strerror(errno)};
    const auto close_input = [fd, from_stdin] {
        if (!from_stdin) close(fd);
    };
    const std::string source = from_stdin ? "standard input" : printable_name(encrypted_path);
    const std::string not_blocks = (from_stdin ? source : "encrypted file " + source) +
                                   " is not a whole number of 16-byte blocks";
    struct stat status;
    if (fstat(fd, &status) != 0) status.st_mode = 0;
    OutputTarget target;
    const Failure refused = settle_output(output_path, status, &target);
    if (!refused.message.empty()) {
        close_input();
        return refused;
    }
    // A regular file's size tells at once whether it is whole blocks: then
    // no plaintext of it is written at all.
    if (S_ISREG(status.st_mode) && (status.st_size == 0 || status.st_size % kBlockBytes != 0)) {
        close_input();
        return {not_blocks};
    }
    ReplacingFile file;
    PlaintextSink sink;
    const std::string not_opened = open_sink(target, &file, &sink);
    if (!not_opened.empty()) {
        close_input();
        return {"cannot create " + printable_name(output_path) + ": " + not_opened};
    }
    const std::string destination =
        output_path != nullptr && target.kind != OutputKind::kStandardOutput
            ? printable_name(output_path)
            : "standard output";
    // Plaintext on a terminal would mix with the progress line: then none.
    const int progress_fd =
        target.kind == OutputKind::kStandardOutput && isatty(STDOUT_FILENO) ? -1 : STDERR_FILENO;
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
            failure = "cannot write " + destination + ": " + strerror(errno);
            break;
    }
    close_input();
    if (target.kind == OutputKind::kStandardOutput) return {failure};
    if (target.kind == OutputKind::kDirect) {
        if (close(sink.fd) != 0 && failure.empty())
            failure = "cannot write " + destination + ": " + strerror(errno);
        return {failure};
    }
    if (!failure.empty()) {
        replacing_file_discard(&file);
        return {failure};
    }
    switch (replacing_file_commit(&file)) {
        case ReplaceResult::kReplaced:
            return {};
        case ReplaceResult::kWriteFailed:
            return {"cannot write " + destination + ": " + strerror(errno)};
        case ReplaceResult::kCreateFailed:
            break;
    }
    return {"cannot create " + destination + ": " + strerror(errno)};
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

// Closes standard output at the end of every run, as GNU programs do: text the
// C library still held that cannot be written, an earlier failed write, or a
// failed close (a full disk, a network file system) is a failure of the run.
// A standard output the caller closed is not, when nothing was to go there.
// The descriptor is closed with close() itself, after the flush, so that its
// own failure is seen. Returns "" or the reason.
std::string close_standard_output() {
    const bool failed_before = ferror(stdout) != 0;
    if (fflush(stdout) != 0) return std::string("cannot write standard output: ") + strerror(errno);
    if (failed_before) return "cannot write standard output";
    if (close(STDOUT_FILENO) != 0 && errno != EBADF)
        return std::string("cannot write standard output: ") + strerror(errno);
    return "";
}

// Says what went wrong, if anything, once standard output is closed; a
// failure to close it is reported only when nothing went wrong before.
// Returns the exit status.
int finish(const Failure &failure, int status_when_well) {
    const std::string not_closed = close_standard_output();
    if (!failure.message.empty()) {
        fail(failure.message);
        return failure.status;
    }
    if (!not_closed.empty()) return fail(not_closed);
    return status_when_well;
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
        return finish({}, 0);
    }
    if (options.version) {
        printf("%s %s\n", kProgram, CFGCRYPT_VERSION);
        return finish({}, 0);
    }
    if (options.check_folder != nullptr) {
        const FolderCheck checked =
            check_folder(options.check_folder, options.sources, stdout, STDERR_FILENO);
        return finish({checked.failure}, checked.failed == 0 ? 0 : kExitFailure);
    }
    char key_text[kKeyLength + 1] = {};
    Failure failure = {settle_key(options, key_text)};
    if (failure.message.empty()) {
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
    return finish(failure, 0);
}
