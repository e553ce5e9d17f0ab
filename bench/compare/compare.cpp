// Our block functions and modes against OpenSSL's EVP interface, AES-128 over
// a 16 KiB buffer, measured in one process. Each row's two contestants run in
// turn, one pass over the buffer each, many times over, and the fastest pass of
// each is kept: on a shared machine a neighbour slows some passes down but
// never speeds one up, so the best passes repeat where averages wander.
//
// OpenSSL chooses its code path from OPENSSL_ia32cap when it is loaded, so the
// program runs itself once per path (its table code, then its SSSE3
// vector-permute code) and prints one table of speed ratios. Run with
// OPENSSL_ia32cap already set, it measures that one path alone.
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "aes.h"
#include "modes_table.h"
#include "pattern.h"
#include "sp800_38a.h"

namespace {

constexpr size_t kBufferBytes = 16 * 1024;
constexpr int32_t kLength = static_cast<int32_t>(kBufferBytes);
constexpr int kRounds = 20;
constexpr int kWarmupPasses = 10;
constexpr int kDefaultPasses = 3000;

struct Path {
    const char *mask;
    const char *title;
};

// The table path lacks AES-NI and SSSE3; the vector-permute path lacks AES-NI.
const Path kPaths[] = {
    {"~0x200020200000000", "÷ table path"},
    {"~0x200000200000000", "÷ vector-permute"},
};

struct Buffers {
    alignas(64) uint8_t in[kBufferBytes];
    alignas(64) uint8_t out[kBufferBytes];
    alignas(16) uint8_t iv[16];
    Keys keys;
};

struct Row {
    const char *name;
    Mode mode;        // ours runs this mode, the peer is OpenSSL's same mode
    bool block_loop;  // ours is instead the block function, one call a block
};

// The block-function loops are set against OpenSSL's ECB over the same bytes,
// then every mode against its own.
std::vector<Row> rows() {
    std::vector<Row> rows = {{"aes_encrypt loop", Mode::ecb_encrypt, true},
                             {"aes_decrypt loop", Mode::ecb_decrypt, true}};
    for (const ModeInfo &info : MODES) rows.push_back({info.label, info.mode, false});
    return rows;
}

void run_ours(const Row &row, Buffers &b) {
    if (!row.block_loop) {
        run_mode(row.mode, b.keys, b.in, b.out, kLength, b.iv, ctr_step);
    } else if (mode_info(row.mode).encrypts) {
        for (size_t i = 0; i < kBufferBytes; i += 16) aes_encrypt(b.in + i, b.out + i, &b.keys.enc);
    } else {
        for (size_t i = 0; i < kBufferBytes; i += 16) aes_decrypt(b.in + i, b.out + i, &b.keys.dec);
    }
}

const EVP_CIPHER *peer_cipher(Mode mode) {
    const EVP_CIPHER *cipher =
        EVP_get_cipherbyname((std::string("aes-128-") + mode_info(mode).openssl_mode).c_str());
    if (cipher == nullptr) {
        std::fprintf(stderr, "compare: OpenSSL lacks aes-128-%s\n", mode_info(mode).openssl_mode);
        std::exit(1);
    }
    return cipher;
}

template <typename F>
double seconds_of(F &&f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Best {
    double ours;
    double peer;
};

// One OpenSSL path: a line per row, "name<TAB>our seconds<TAB>peer seconds".
// The rows are measured in rounds, a few hundred passes of each row per round,
// so that every row samples the whole run rather than one stretch of it.
void measure_this_path(int passes) {
    const uint8_t *key = sp800_38a().keys[0].data();
    static Buffers b;
    const auto data = pattern(kBufferBytes, 7);
    std::copy(data.begin(), data.end(), b.in);
    std::memset(b.iv, 0x5a, sizeof b.iv);
    expand_keys(b.keys, key, 16);

    const std::vector<Row> all = rows();
    std::vector<EVP_CIPHER_CTX *> peers(all.size());
    std::vector<Best> best(all.size(), Best{1e9, 1e9});
    for (size_t r = 0; r < all.size(); ++r) {
        peers[r] = EVP_CIPHER_CTX_new();
        EVP_CipherInit_ex(peers[r], peer_cipher(all[r].mode), nullptr, key, b.iv,
                          mode_info(all[r].mode).encrypts ? 1 : 0);
        EVP_CIPHER_CTX_set_padding(peers[r], 0);
    }
    const int per_round = passes < kRounds ? 1 : passes / kRounds;
    for (int round = 0; round < kRounds; ++round) {
        for (size_t r = 0; r < all.size(); ++r) {
            const auto ours = [&] { run_ours(all[r], b); };
            const auto peer = [&] {
                int written = 0;
                EVP_CipherUpdate(peers[r], b.out, &written, b.in, kLength);
            };
            for (int i = 0; i < kWarmupPasses; ++i) {
                ours();
                peer();
            }
            for (int i = 0; i < per_round; ++i) {
                best[r].ours = std::min(best[r].ours, seconds_of(ours));
                best[r].peer = std::min(best[r].peer, seconds_of(peer));
            }
        }
    }
    for (size_t r = 0; r < all.size(); ++r) {
        std::printf("%s\t%.9g\t%.9g\n", all[r].name, best[r].ours, best[r].peer);
        EVP_CIPHER_CTX_free(peers[r]);
    }
}

// Runs this program again with OpenSSL limited by `mask` and returns its rows.
std::map<std::string, Best> measure_path(const char *mask, int passes) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    const pid_t child = fork();
    if (child == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        setenv("OPENSSL_ia32cap", mask, 1);
        const std::string count = std::to_string(passes);
        execl("/proc/self/exe", "compare", "--passes", count.c_str(), static_cast<char *>(nullptr));
        std::perror("compare: exec");
        _exit(127);
    }
    close(fds[1]);
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) text.append(chunk, n);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "compare: the run with OPENSSL_ia32cap=%s failed\n", mask);
        std::exit(1);
    }
    std::map<std::string, Best> rows;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        const size_t tab1 = line.find('\t');
        const size_t tab2 = line.find('\t', tab1 + 1);
        if (tab1 == std::string::npos || tab2 == std::string::npos) continue;
        rows[line.substr(0, tab1)] = {std::stod(line.substr(tab1 + 1, tab2 - tab1 - 1)),
                                      std::stod(line.substr(tab2 + 1))};
    }
    return rows;
}

double megabytes_per_second(double seconds) {
    return kBufferBytes / seconds / 1e6;
}

}  // namespace

int main(int argc, char **argv) {
    int passes = kDefaultPasses;
    if (argc == 3 && std::strcmp(argv[1], "--passes") == 0) {
        passes = std::atoi(argv[2]);
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: compare [--passes N]\n");
        return 2;
    }
    if (passes < 1) passes = 1;
    if (std::getenv("OPENSSL_ia32cap") != nullptr) {
        measure_this_path(passes);
        return 0;
    }

    std::vector<std::map<std::string, Best>> results;
    for (const Path &path : kPaths) results.push_back(measure_path(path.mask, passes));
    std::printf("AES-128, %zu KiB, best of %d passes each; our speed divided by OpenSSL's\n\n",
                kBufferBytes / 1024, passes);
    std::printf("| %-16s | %8s | %-14s | %-16s |\n", "", "our MB/s", kPaths[0].title,
                kPaths[1].title);
    std::printf("|%s|%s|%s|%s|\n", "------------------", "----------", "--------------",
                "------------------");
    for (const Row &row : rows()) {
        const Best &table = results[0][row.name];
        const Best &vperm = results[1][row.name];
        const double ours = std::min(table.ours, vperm.ours);
        std::printf("| %-16s | %8.0f | %12.2f | %16.2f |\n", row.name, megabytes_per_second(ours),
                    table.peer / table.ours, vperm.peer / vperm.ours);
    }
    return 0;
}
