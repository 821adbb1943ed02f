// Prices the paths users pay for: a suppressed message through _log() and through a call-site
// macro, a permitted message, the first use of a name and the memory a tag takes. Beside them, in
// the same run, a lock-plus-map lookup, a bare format-and-discard and spdlog's two checks, so the
// table reads as ratios that do not depend on the machine's speed. The reporter prints them last.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pipelineLog.h"
#include "pipelineLogPlatform.h"

// ---- The record sink and the allocation counter ---------------------------------------------

// Discards every record. Defined in the program, it takes precedence over the host stand-in's
// writer, as liblog's does on a device.
extern "C" int __android_log_write(int prio, const char* tag, const char* text) {
    benchmark::DoNotOptimize(prio);
    benchmark::DoNotOptimize(tag);
    benchmark::DoNotOptimize(text);
    return 1;
}

namespace {

// Counted only while a memory case runs (one thread), so other cases pay one relaxed load.
std::atomic<bool> gCounting{false};
std::atomic<long> gLiveBytes{0};
std::atomic<long> gLiveBlocks{0};

void* countedAllocate(size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    if (gCounting.load(std::memory_order_relaxed)) {
        gLiveBytes.fetch_add(static_cast<long>(malloc_usable_size(block)),
                             std::memory_order_relaxed);
        gLiveBlocks.fetch_add(1, std::memory_order_relaxed);
    }
    return block;
}

void countedFree(void* block) {
    if (block == nullptr) return;
    if (gCounting.load(std::memory_order_relaxed)) {
        gLiveBytes.fetch_sub(static_cast<long>(malloc_usable_size(block)),
                             std::memory_order_relaxed);
        gLiveBlocks.fetch_sub(1, std::memory_order_relaxed);
    }
    std::free(block);
}

}  // namespace

// Replaced for the whole program, the library included: the library's allocations bind to these.
void* operator new(size_t size) {
    return countedAllocate(size);
}
void* operator new[](size_t size) {
    return countedAllocate(size);
}
void operator delete(void* block) noexcept {
    countedFree(block);
}
void operator delete[](void* block) noexcept {
    countedFree(block);
}
void operator delete(void* block, size_t) noexcept {
    countedFree(block);
}
void operator delete[](void* block, size_t) noexcept {
    countedFree(block);
}

namespace {

// ---- The 200 registered tags ----------------------------------------------------------------

constexpr size_t kTags = 200;
constexpr int kFirstUsesPerThread = 400;

// "Cam" + component + role: 5 to 24 bytes, some within std::string's in-place size, some not.
std::vector<std::string> realisticNames(const std::string& prefix) {
    static const char* const kComponents[] = {"Isp",    "Hal3",  "Sensor", "Jpeg",    "Aec",
                                              "Awb",    "Af",    "Lsc",    "Tnr",     "Eis",
                                              "Face",   "Flash", "Meta",   "Buffer",  "Request",
                                              "Stream", "Pipe",  "Sync",   "Control", "Device"};
    static const char* const kRoles[] = {"",     "Mgr",    "Node",       "Ctrl",          "Thread",
                                         "Pool", "Worker", "Dispatcher", "ResultHandler", "Stats"};
    std::vector<std::string> names;
    for (const char* role : kRoles) {
        for (const char* component : kComponents) names.push_back(prefix + component + role);
    }
    return names;
}

const std::vector<std::string> gNames = realisticNames("Cam");
std::vector<const char*> gNamePointers;
std::mutex gBaselineMutex;
std::map<std::string, pipeline_loglevel> gBaselineMap;
spdlog::logger* gHeldSpdlog = nullptr;

// The arguments of a realistic frame message: three of them, one a double.
constexpr char kFrameFormat[] = "frame %d: exposure %d us, gain %.2f";

void registerEverything() {
    for (const std::string& name : gNames) {
        gNamePointers.push_back(name.c_str());
        _log(name.c_str(), PLOG_ERROR);  // creates the tag at its default level, 4
        gBaselineMap.emplace(name, PLOG_DEBUG);
        auto logger = std::make_shared<spdlog::logger>(
                name, std::make_shared<spdlog::sinks::null_sink_mt>());
        logger->set_level(spdlog::level::info);
        spdlog::register_logger(logger);
    }
    gHeldSpdlog = spdlog::get(gNames[17]).get();
}

// Each thread walks the names from its own starting point.
class NameCycle {
  public:
    explicit NameCycle(const benchmark::State& state)
        : mIndex(static_cast<size_t>(state.thread_index()) * 37 % kTags) {}
    const char* next() {
        const char* name = gNamePointers[mIndex];
        if (++mIndex == kTags) mIndex = 0;
        return name;
    }

  private:
    size_t mIndex;
};

// ---- Suppressed messages --------------------------------------------------------------------

void BM_SuppressedLog(benchmark::State& state) {
    NameCycle names(state);
    int frame = 0;
    for (auto _ : state) {
        ++frame;
        benchmark::DoNotOptimize(
                _log(names.next(), PLOG_VERBOSE).__print_log_(kFrameFormat, frame, 8000, 1.5));
    }
}

void BM_SuppressedMacro(benchmark::State& state) {
    int frame = 0;
    for (auto _ : state) {
        ++frame;
        benchmark::DoNotOptimize(PLOGV(gNamePointers[17], kFrameFormat, frame, 8000, 1.5));
    }
}

// The peer: spdlog's lookup by name, and a logger that the caller holds.
void BM_SpdlogGetShouldLog(benchmark::State& state) {
    NameCycle names(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(spdlog::get(names.next())->should_log(spdlog::level::debug));
    }
}

void BM_SpdlogHeldShouldLog(benchmark::State& state) {
    spdlog::logger* logger = gHeldSpdlog;
    for (auto _ : state) benchmark::DoNotOptimize(logger->should_log(spdlog::level::debug));
}

// What any lookup by name under a lock costs: lock, build the key, find, unlock, compare.
void BM_LockMapBaseline(benchmark::State& state) {
    NameCycle names(state);
    for (auto _ : state) {
        pipeline_loglevel level;
        {
            std::lock_guard<std::mutex> lock(gBaselineMutex);
            const std::string key(names.next());
            level = gBaselineMap.find(key)->second;
        }
        benchmark::DoNotOptimize(level >= PLOG_VERBOSE);
    }
}

// ---- Permitted messages ---------------------------------------------------------------------

// What writing a record costs at the least: the library's own buffer, format and write.
[[gnu::noinline]] __attribute__((format(printf, 3, 4))) int formatAndDiscard(const char* tag,
                                                                             int priority,
                                                                             const char* format,
                                                                             ...) {
    char text[1024] = {};
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return __android_log_write(priority, tag, text);
}

void BM_FormatAndDiscard(benchmark::State& state) {
    NameCycle names(state);
    int frame = 0;
    for (auto _ : state) {
        ++frame;
        benchmark::DoNotOptimize(
                formatAndDiscard(names.next(), ANDROID_LOG_INFO, kFrameFormat, frame, 8000, 1.5));
    }
}

// The least that any lookup by name adds to a permitted message: the baseline lookup, then the
// format and write.
void BM_LockMapThenFormat(benchmark::State& state) {
    NameCycle names(state);
    int frame = 0;
    for (auto _ : state) {
        ++frame;
        const char* name = names.next();
        pipeline_loglevel level;
        {
            std::lock_guard<std::mutex> lock(gBaselineMutex);
            const std::string key(name);
            level = gBaselineMap.find(key)->second;
        }
        if (level >= PLOG_INFO) {
            benchmark::DoNotOptimize(
                    formatAndDiscard(name, ANDROID_LOG_INFO, kFrameFormat, frame, 8000, 1.5));
        }
    }
}

void BM_PermittedLog(benchmark::State& state) {
    NameCycle names(state);
    int frame = 0;
    for (auto _ : state) {
        ++frame;
        benchmark::DoNotOptimize(
                _log(names.next(), PLOG_INFO).__print_log_(kFrameFormat, frame, 8000, 1.5));
    }
}

void BM_PermittedMacro(benchmark::State& state) {
    int frame = 0;
    for (auto _ : state) {
        ++frame;
        benchmark::DoNotOptimize(PLOGI(gNamePointers[17], kFrameFormat, frame, 8000, 1.5));
    }
}

// ---- New names and memory -------------------------------------------------------------------

// Every iteration uses a name never seen before: the lookup that misses, the tag's two property
// reads, its registration and rule, and the map entry.
void BM_FirstUse(benchmark::State& state) {
    static std::atomic<int> sBatch{0};
    const int batch = sBatch.fetch_add(1);
    std::vector<std::string> fresh;
    for (int64_t i = 0; i < state.max_iterations; ++i) {
        fresh.push_back(gNames[static_cast<size_t>(i) % kTags] + std::to_string(batch) + "n" +
                        std::to_string(i));
    }
    size_t next = 0;
    for (auto _ : state) benchmark::DoNotOptimize(_log(fresh[next++].c_str(), PLOG_VERBOSE));
}

// The heap a tag made by _log() keeps: the tag and its name, its registry set node, its rule and
// its map entry (usable bytes as malloc reports them, the set's buckets amortized).
void BM_MemoryPerTag(benchmark::State& state) {
    static int sBatch = 0;
    const std::vector<std::string> fresh = realisticNames("Mem" + std::to_string(sBatch++));
    long bytes = 0, blocks = 0, shortBytes = 0, longBytes = 0, shortTags = 0;
    for (auto _ : state) {
        for (const std::string& name : fresh) {
            gCounting.store(true);
            const long bytesBefore = gLiveBytes.load();
            const long blocksBefore = gLiveBlocks.load();
            _log(name.c_str(), PLOG_VERBOSE);
            const long tagBytes = gLiveBytes.load() - bytesBefore;
            blocks += gLiveBlocks.load() - blocksBefore;
            gCounting.store(false);
            bytes += tagBytes;
            if (name.size() <= std::string().capacity()) {
                shortBytes += tagBytes;
                ++shortTags;
            } else {
                longBytes += tagBytes;
            }
        }
    }
    const auto tags = static_cast<double>(fresh.size());
    state.counters["bytes_per_tag"] = static_cast<double>(bytes) / tags;
    state.counters["blocks_per_tag"] = static_cast<double>(blocks) / tags;
    state.counters["bytes_short_name"] =
            static_cast<double>(shortBytes) / static_cast<double>(shortTags);
    state.counters["bytes_long_name"] =
            static_cast<double>(longBytes) / (tags - static_cast<double>(shortTags));
}

void onThreads(benchmark::internal::Benchmark* bench) {
    bench->Threads(1)->Threads(2)->Threads(8)->UseRealTime();
}

BENCHMARK(BM_SuppressedLog)->Apply(onThreads);
BENCHMARK(BM_SuppressedMacro)->Apply(onThreads);
BENCHMARK(BM_SpdlogHeldShouldLog)->Apply(onThreads);
BENCHMARK(BM_SpdlogGetShouldLog)->Apply(onThreads);
BENCHMARK(BM_LockMapBaseline)->Apply(onThreads);
BENCHMARK(BM_FormatAndDiscard)->Apply(onThreads);
BENCHMARK(BM_LockMapThenFormat)->Apply(onThreads);
BENCHMARK(BM_PermittedLog)->Apply(onThreads);
BENCHMARK(BM_PermittedMacro)->Apply(onThreads);
BENCHMARK(BM_FirstUse)->Iterations(kFirstUsesPerThread)->Apply(onThreads);
BENCHMARK(BM_MemoryPerTag)->Iterations(1);

// ---- The ratios -----------------------------------------------------------------------------

std::string cpuModel() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0 || line.rfind("Hardware", 0) == 0) {
            return line.substr(line.find(':') + 2);
        }
    }
    return "unknown";
}

// The console table, then each target as a ratio of two figures of this run.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    // Keeps each case's time per iteration (wall time over all threads' iterations): the median
    // when repetitions were asked for, else the single run.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type != Run::RT_Iteration && !median) continue;
            const std::string key = run.run_name.function_name + "/" + std::to_string(run.threads);
            if (median || mMedians.count(key) == 0) mTimes[key] = run.GetAdjustedRealTime();
            if (median) mMedians.insert(key);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::ostream& out = GetOutputStream();
        const unsigned cores = std::thread::hardware_concurrency();
        out << "\nRatios of this run (" << cores << " cores, " << cpuModel() << "):\n";
        ratio(out, "suppressed macro / held spdlog check, 1 thread", "BM_SuppressedMacro/1",
              "BM_SpdlogHeldShouldLog/1", 2.0, false);
        ratio(out, "suppressed macro / held spdlog check, 8 threads", "BM_SuppressedMacro/8",
              "BM_SpdlogHeldShouldLog/8", 2.0, false);
        ratio(out, "suppressed _log / suppressed macro, 8 threads", "BM_SuppressedLog/8",
              "BM_SuppressedMacro/8", 100.0, true);
        ratio(out,
              cores >= 8 ? "suppressed macro, 8-thread / 1-thread throughput"
                         : "suppressed macro, 8-thread / 1-thread throughput (< 8 cores)",
              "BM_SuppressedMacro/1", "BM_SuppressedMacro/8", 6.0, true);
        ratio(out, "suppressed _log / lock-plus-map baseline, 1 thread", "BM_SuppressedLog/1",
              "BM_LockMapBaseline/1", 1.5, false);
        ratio(out, "permitted _log / format-and-discard, 1 thread", "BM_PermittedLog/1",
              "BM_FormatAndDiscard/1", 1.2, false);
        ratio(out, "permitted macro / format-and-discard, 1 thread", "BM_PermittedMacro/1",
              "BM_FormatAndDiscard/1", 1.2, false);
        out << "For reference, without targets:\n";
        ratio(out, "lock-plus-map then format / format-and-discard, 1 thread",
              "BM_LockMapThenFormat/1", "BM_FormatAndDiscard/1", 0, false);
        ratio(out, "permitted _log / lock-plus-map then format, 1 thread", "BM_PermittedLog/1",
              "BM_LockMapThenFormat/1", 0, false);
        ratio(out, "suppressed _log / lock-plus-map baseline, 8 threads", "BM_SuppressedLog/8",
              "BM_LockMapBaseline/8", 0, false);
        ratio(out, "suppressed macro / held spdlog check, 2 threads", "BM_SuppressedMacro/2",
              "BM_SpdlogHeldShouldLog/2", 0, false);
    }

  private:
    // Prints times[a] / times[b] against its target: at most `target`, or at least it; a target of
    // 0 prints the ratio alone.
    void ratio(std::ostream& out, const char* what, const std::string& a, const std::string& b,
               double target, bool atLeast) {
        char line[160];
        const auto first = mTimes.find(a);
        const auto second = mTimes.find(b);
        if (first == mTimes.end() || second == mTimes.end() || second->second <= 0) {
            std::snprintf(line, sizeof(line), "  %-62s %10s\n", what, "not run");
        } else {
            const double value = first->second / second->second;
            const bool met = atLeast ? value >= target : value <= target;
            if (target <= 0) {
                std::snprintf(line, sizeof(line), "  %-62s %10.2f\n", what, value);
            } else {
                std::snprintf(line, sizeof(line), "  %-62s %10.2f  (target %s %g: %s)\n", what,
                              value, atLeast ? ">=" : "<=", target, met ? "met" : "MISSED");
            }
        }
        out << line;
    }

    std::map<std::string, double> mTimes;
    std::set<std::string> mMedians;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    registerEverything();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
