// The whole encrypting program against its floors, measured in one run:
// copying the same files with cp, and the library's own ECB encryption of the
// same bytes in memory. Prints the ratios and the large file's peak memory at the end,
// then the large file's ratio from interleaved runs, the figure to quote.
#include <benchmark/benchmark.h>
#include <cfgcrypt/aes.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

extern char **environ;

namespace {

const std::string kTool = CFGCRYPT_TOOL;
const char kKey[] = "Given0Key1Text23";
constexpr int kBatchFiles = 1000;
constexpr size_t kBatchFileBytes = 4096;
constexpr size_t kLargeBytes = 256u << 20;

std::string scratch_root() {
    static const std::string root = [] {
        std::string pattern = std::filesystem::temp_directory_path() / "cfgcrypt-bench-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        return pattern;
    }();
    return root;
}

// Written in small pieces: the child's ru_maxrss also counts the spawning
// process's own peak (the child runs on its memory until it execs), so this
// process keeps its peak small until the large file has been measured.
void write_file(const std::string &path, size_t size, unsigned seed) {
    std::vector<char> piece(4096);
    FILE *file = fopen(path.c_str(), "wb");
    bool ok = file != nullptr;
    for (size_t at = 0; ok && at < size; at += piece.size()) {
        const size_t length = std::min(piece.size(), size - at);
        for (size_t i = 0; i < length; ++i)
            piece[i] = static_cast<char>('a' + ((at + i) * 7 + seed) % 26);
        ok = fwrite(piece.data(), 1, length, file) == length;
    }
    if (file == nullptr || fclose(file) != 0 || !ok)
        throw std::runtime_error("cannot write " + path);
}

const std::vector<std::string> &batch_inputs() {
    static const std::vector<std::string> inputs = [] {
        const std::string dir = scratch_root() + "/batch";
        std::filesystem::create_directories(dir);
        std::vector<std::string> paths;
        for (int i = 0; i < kBatchFiles; ++i) {
            paths.push_back(dir + "/device" + std::to_string(i) + ".cfg");
            write_file(paths.back(), kBatchFileBytes, i);
        }
        return paths;
    }();
    return inputs;
}

const std::string &large_input() {
    static const std::string path = [] {
        const std::string large = scratch_root() + "/large.cfg";
        write_file(large, kLargeBytes, 3);
        return large;
    }();
    return path;
}

// Runs argv with standard output discarded; returns the child's resource usage.
struct rusage run_for_usage(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const auto &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child;
    if (posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot run " + args[0]);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    struct rusage usage = {};
    wait4(child, &status, 0, &usage);
    return usage;
}

// As above; returns the child's peak memory (KiB).
long run(const std::vector<std::string> &args) {
    return run_for_usage(args).ru_maxrss;
}

std::string fresh_output(const std::string &name) {
    const std::string dir = scratch_root() + "/" + name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

void BM_ToolBatch(benchmark::State &state) {
    std::vector<std::string> args = {kTool, "-k", kKey, "-p", "", "-f"};
    args.insert(args.end(), batch_inputs().begin(), batch_inputs().end());
    for (auto _ : state) {
        state.PauseTiming();
        args[4] = fresh_output("tool-batch");
        state.ResumeTiming();
        run(args);
    }
    state.SetBytesProcessed(state.iterations() * kBatchFiles * kBatchFileBytes);
}
BENCHMARK(BM_ToolBatch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The same files encrypted in their own folder, so that each encrypted copy
// replaces its input: the tool then flushes the copy, its wrapped key and its
// key-log line to disk first. Set against BM_ToolBatch, this is what the
// flushing costs.
void BM_ToolBatchInPlace(benchmark::State &state) {
    std::vector<std::string> args = {kTool, "-k", kKey, "-p", "", "-f"};
    for (auto _ : state) {
        state.PauseTiming();
        const std::string dir = fresh_output("tool-in-place");
        args.resize(6);
        args[4] = dir;
        for (const std::string &input : batch_inputs()) {
            const std::string copy = dir + "/" + std::filesystem::path(input).filename().string();
            std::filesystem::copy_file(input, copy);
            args.push_back(copy);
        }
        state.ResumeTiming();
        run(args);
    }
    state.SetBytesProcessed(state.iterations() * kBatchFiles * kBatchFileBytes);
}
BENCHMARK(BM_ToolBatchInPlace)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_CopyBatch(benchmark::State &state) {
    std::vector<std::string> args = {"cp"};
    args.insert(args.end(), batch_inputs().begin(), batch_inputs().end());
    args.push_back("");
    for (auto _ : state) {
        state.PauseTiming();
        args.back() = fresh_output("copy-batch");
        state.ResumeTiming();
        run(args);
    }
    state.SetBytesProcessed(state.iterations() * kBatchFiles * kBatchFileBytes);
}
BENCHMARK(BM_CopyBatch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_ToolLarge(benchmark::State &state) {
    long peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string out = fresh_output("tool-large");
        state.ResumeTiming();
        peak = run({kTool, "-k", kKey, "-p", out, "-f", large_input()});
    }
    state.counters["peak_KiB"] = static_cast<double>(peak);
    state.SetBytesProcessed(state.iterations() * kLargeBytes);
}
BENCHMARK(BM_ToolLarge)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

void BM_CopyLarge(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        const std::string out = fresh_output("copy-large");
        state.ResumeTiming();
        run({"cp", large_input(), out});
    }
    state.SetBytesProcessed(state.iterations() * kLargeBytes);
}
BENCHMARK(BM_CopyLarge)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The cipher work the tool cannot avoid: the library's ECB over the same
// bytes, in place, in one call.
void ecb_encrypt_in_place(std::vector<uint8_t> *data, const aes_enc_ctx *ctx) {
    aes_ecb_encrypt(data->data(), data->data(), static_cast<int32_t>(data->size()), ctx);
    benchmark::DoNotOptimize(data->data());
    benchmark::ClobberMemory();
}

void BM_AesEcb(benchmark::State &state) {
    std::vector<uint8_t> data(kLargeBytes, 'x');
    alignas(16) aes_enc_ctx ctx;
    aes_encrypt_key128(reinterpret_cast<const uint8_t *>(kKey), &ctx);
    for (auto _ : state) ecb_encrypt_in_place(&data, &ctx);
    state.SetBytesProcessed(state.iterations() * kLargeBytes);
}
BENCHMARK(BM_AesEcb)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

double seconds(const timeval &t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double process_cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The 256 MiB file's ratio once more, the tool and the library's ECB over the
// same bytes in memory taking turns, in elapsed time and in processor time
// (user and system). Two readings: the best of each side, and the median of
// each round's own ratio, whose two runs are next to each other in time and so
// share the neighbours' load; on a busy machine the two readings part, the
// median being the steadier. Runs last, since its buffer would count towards
// the tool's peak memory.
void print_interleaved_large_ratio(int rounds) {
    std::vector<uint8_t> data(kLargeBytes, 'x');
    alignas(16) aes_enc_ctx ctx;
    aes_encrypt_key128(reinterpret_cast<const uint8_t *>(kKey), &ctx);
    double tool_wall = 1e9, tool_cpu = 1e9, ecb_wall = 1e9, ecb_cpu = 1e9;
    std::vector<double> wall_ratios, cpu_ratios;
    for (int i = 0; i < rounds; ++i) {
        const std::string out = fresh_output("tool-large");
        auto start = std::chrono::steady_clock::now();
        const struct rusage usage =
            run_for_usage({kTool, "-k", kKey, "-p", out, "-f", large_input()});
        const double round_tool_wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double round_tool_cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);

        start = std::chrono::steady_clock::now();
        const double cpu_start = process_cpu_seconds();
        ecb_encrypt_in_place(&data, &ctx);
        const double round_ecb_cpu = process_cpu_seconds() - cpu_start;
        const double round_ecb_wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        tool_wall = std::min(tool_wall, round_tool_wall);
        tool_cpu = std::min(tool_cpu, round_tool_cpu);
        ecb_wall = std::min(ecb_wall, round_ecb_wall);
        ecb_cpu = std::min(ecb_cpu, round_ecb_cpu);
        wall_ratios.push_back(round_tool_wall / round_ecb_wall);
        cpu_ratios.push_back(round_tool_cpu / round_ecb_cpu);
    }
    printf(
        "256 MiB file, interleaved, %d rounds: tool / ECB in memory = %.3f elapsed, %.3f "
        "processor time as best of each; %.3f elapsed, %.3f processor time as median of the "
        "rounds (goal <= 1.1)\n",
        rounds, tool_wall / ecb_wall, tool_cpu / ecb_cpu, median(wall_ratios), median(cpu_ratios));
}

// Keeps every run's time per iteration so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
   public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &run : runs) {
            seconds[run.benchmark_name()] = run.GetAdjustedRealTime();
            if (run.counters.count("peak_KiB")) peak_kib = run.counters.at("peak_KiB");
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
    double peak_kib = 0;
};

double time_of(const RatioReporter &reporter, const std::string &prefix) {
    for (const auto &[name, time] : reporter.seconds)
        if (name.rfind(prefix, 0) == 0) return time;
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double tool_large = time_of(reporter, "BM_ToolLarge");
    const double ecb = time_of(reporter, "BM_AesEcb");
    const double tool_batch = time_of(reporter, "BM_ToolBatch");
    const double copy_batch = time_of(reporter, "BM_CopyBatch");
    const double in_place_batch = time_of(reporter, "BM_ToolBatchInPlace");
    const double copy_large = time_of(reporter, "BM_CopyLarge");
    if (tool_large > 0 && ecb > 0)
        printf("256 MiB file: tool / ECB in memory = %.3f (goal <= 1.1)\n", tool_large / ecb);
    if (tool_large > 0 && copy_large > 0)
        printf("256 MiB file: tool / cp = %.2f\n", tool_large / copy_large);
    if (tool_batch > 0 && copy_batch > 0)
        printf("1,000 x 4 KiB: tool / cp = %.2f (goal <= 4)\n", tool_batch / copy_batch);
    if (in_place_batch > 0 && tool_batch > 0)
        printf("1,000 x 4 KiB: tool in place (flushed) / into another folder = %.2f\n",
               in_place_batch / tool_batch);
    if (reporter.peak_kib > 0)
        printf("256 MiB file: peak memory of the tool = %.1f MiB (goal < 16)\n",
               reporter.peak_kib / 1024);
    print_interleaved_large_ratio(16);
    std::filesystem::remove_all(scratch_root());
    benchmark::Shutdown();
    return 0;
}
