// Prices the paths users pay for: a suppressed message through _log() and through a call-site
// macro, a permitted message, the first use of a name (also after 100,000 tags came and went)
// and the memory a tag takes. Beside them, in the same run, one lock and unlock of a mutex, a
// lock-plus-map lookup, a bare format-and-discard and spdlog's two checks, so the table reads as
// ratios that do not depend on the machine's speed. The reporter prints them last.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "benchNames.h"
#include "benchRatios.h"
#include "benchSpdlog.h"
#include "pipelineLog.h"
#include "pipelineLogPlatform.h"

// ---- The record sink and the allocation counter ---------------------------------------------

// Discards every record. Defined in the program, it takes precedence over the host stand-in's
// writer, as liblog's does on a device. Never inlined: the baseline calls it as the library does.
extern "C" [[gnu::noinline]] int __android_log_write(int prio, const char* tag, const char* text) {
    benchmark::DoNotOptimize(prio);
    benchmark::DoNotOptimize(tag);
    benchmark::DoNotOptimize(text);
    return 1;
}

namespace {

// Counted only while a memory case runs (one thread), so other cases pay one relaxed load. Each
// block carries its requested size in front, so that a free subtracts what its allocation added.
std::atomic<bool> gCounting{false};
std::atomic<long> gLiveBytes{0};
std::atomic<long> gLiveBlocks{0};
constexpr size_t kSizeHeader = alignof(std::max_align_t);

void* countedAllocate(size_t size) {
    char* raw = static_cast<char*>(std::malloc(size + kSizeHeader));
    if (raw == nullptr) throw std::bad_alloc();
    std::memcpy(raw, &size, sizeof(size));
    if (gCounting.load(std::memory_order_relaxed)) {
        gLiveBytes.fetch_add(static_cast<long>(size), std::memory_order_relaxed);
        gLiveBlocks.fetch_add(1, std::memory_order_relaxed);
    }
    return raw + kSizeHeader;
}

void countedFree(void* block) {
    if (block == nullptr) return;
    char* raw = static_cast<char*>(block) - kSizeHeader;
    if (gCounting.load(std::memory_order_relaxed)) {
        size_t size;
        std::memcpy(&size, raw, sizeof(size));
        gLiveBytes.fetch_sub(static_cast<long>(size), std::memory_order_relaxed);
        gLiveBlocks.fetch_sub(1, std::memory_order_relaxed);
    }
    std::free(raw);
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
// Over-aligned blocks (the pool of write counts): a whole alignment in front holds the size and
// the alignment, so the block keeps its alignment.
void* operator new(size_t size, std::align_val_t alignment) {
    const auto align = std::max(static_cast<size_t>(alignment), kSizeHeader);
    char* raw =
            static_cast<char*>(std::aligned_alloc(align, (size + 2 * align - 1) / align * align));
    if (raw == nullptr) throw std::bad_alloc();
    std::memcpy(raw + align - sizeof(size_t), &size, sizeof(size));
    std::memcpy(raw + align - 2 * sizeof(size_t), &align, sizeof(align));
    if (gCounting.load(std::memory_order_relaxed)) {
        gLiveBytes.fetch_add(static_cast<long>(size), std::memory_order_relaxed);
        gLiveBlocks.fetch_add(1, std::memory_order_relaxed);
    }
    return raw + align;
}
void operator delete(void* block, std::align_val_t) noexcept {
    if (block == nullptr) return;
    char* start = static_cast<char*>(block);
    size_t size;
    size_t align;
    std::memcpy(&size, start - sizeof(size_t), sizeof(size));
    std::memcpy(&align, start - 2 * sizeof(size_t), sizeof(align));
    if (gCounting.load(std::memory_order_relaxed)) {
        gLiveBytes.fetch_sub(static_cast<long>(size), std::memory_order_relaxed);
        gLiveBlocks.fetch_sub(1, std::memory_order_relaxed);
    }
    std::free(start - align);
}
void operator delete(void* block, size_t, std::align_val_t alignment) noexcept {
    operator delete(block, alignment);
}

namespace {

// ---- The 200 registered tags ----------------------------------------------------------------

constexpr size_t kTags = 200;
constexpr int kFirstUsesPerThread = 400;

const std::vector<std::string> gNames = realisticNames("Cam", kTags);
std::vector<const char*> gNamePointers;
std::mutex gBaselineMutex;
std::map<std::string, pipeline_loglevel> gBaselineMap;
#if PLOG_BENCH_SPDLOG
spdlog::logger* gHeldSpdlog = nullptr;
#endif

// The arguments of a realistic frame message: three of them, one a double.
constexpr char kFrameFormat[] = "frame %d: exposure %d us, gain %.2f";

void registerEverything() {
    for (const std::string& name : gNames) {
        gNamePointers.push_back(name.c_str());
        _log(name.c_str(), PLOG_ERROR);  // creates the tag at its default level, 4
        gBaselineMap.emplace(name, PLOG_DEBUG);
#if PLOG_BENCH_SPDLOG
        auto logger = std::make_shared<spdlog::logger>(
                name, std::make_shared<spdlog::sinks::null_sink_mt>());
        logger->set_level(spdlog::level::info);
        spdlog::register_logger(logger);
#endif
    }
    // A suppressed message, as every camera process has written long before its steady state:
    // it makes the "default" tag, after which a call site's inline check reads its tag's level.
    // Without it a name site's passes would all take the road of a process's first moments.
    (void)_log(gNamePointers[0], PLOG_VERBOSE);
#if PLOG_BENCH_SPDLOG
    gHeldSpdlog = spdlog::get(gNames[17]).get();
#endif
}

// Each thread walks the names from its own starting point.
class NameCycle {
  public:
    explicit NameCycle(const benchmark::State& state)
        : NameCycle(static_cast<size_t>(state.thread_index()) * 37) {}
    explicit NameCycle(size_t start) : mIndex(start % kTags) {}
    const char* next() {
        const char* name = gNamePointers[mIndex];
        if (++mIndex == kTags) mIndex = 0;
        return name;
    }

  private:
    size_t mIndex;
};

// ---- Floors and baselines -------------------------------------------------------------------

// The floor of any call that takes a lock: one lock and unlock of a mutex every thread shares.
std::mutex gFloorMutex;

void BM_LockFloor(benchmark::State& state) {
    for (auto _ : state) {
        gFloorMutex.lock();
        gFloorMutex.unlock();
    }
}

// What any lookup by name under a lock costs: lock, build the key, find, unlock.
pipeline_loglevel lockMapLevel(const char* name) {
    std::lock_guard<std::mutex> lock(gBaselineMutex);
    const std::string key(name);
    return gBaselineMap.find(key)->second;
}

void BM_LockMapBaseline(benchmark::State& state) {
    NameCycle names(state);
    for (auto _ : state) benchmark::DoNotOptimize(lockMapLevel(names.next()) >= PLOG_VERBOSE);
}

#if PLOG_BENCH_SPDLOG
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
#endif

// What writing a record costs at the least: a bare format into a stack buffer of the library's
// size, then the write.
[[gnu::noinline]] __attribute__((format(printf, 3, 4))) int formatAndDiscard(const char* tag,
                                                                             int priority,
                                                                             const char* format,
                                                                             ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return __android_log_write(priority, tag, text);
}

// ---- Messages -------------------------------------------------------------------------------

// One loop for every message case: a new frame number on each pass. `Emit::emit` takes the
// names in turn, or, for a call-site macro, keeps to the one name of its call site.
template <typename Emit>
void BM_Message(benchmark::State& state) {
    NameCycle names(state);
    int frame = 0;
    for (auto _ : state) benchmark::DoNotOptimize(Emit::emit(names, ++frame));
}

struct ViaFormat {
    static int emit(NameCycle& names, int frame) {
        return formatAndDiscard(names.next(), ANDROID_LOG_INFO, kFrameFormat, frame, 8000, 1.5);
    }
};

// The least that any lookup by name adds to a permitted message.
struct ViaLockMapThenFormat {
    static int emit(NameCycle& names, int frame) {
        const char* name = names.next();
        if (lockMapLevel(name) < PLOG_INFO) return 0;
        return formatAndDiscard(name, ANDROID_LOG_INFO, kFrameFormat, frame, 8000, 1.5);
    }
};

template <pipeline_loglevel kLevel>
struct ViaLog {
    static int emit(NameCycle& names, int frame) {
        return _log(names.next(), kLevel).__print_log_(kFrameFormat, frame, 8000, 1.5);
    }
};

// The write alone: a handle on a tag the caller holds, as a call site's permitted pass ends.
struct ViaHandle {
    static int emit(NameCycle&, int frame) {
        static LogPriority* const sTag = Logger::instance()->findPriority(gNames[17]);
        return LogMessage(sTag, PLOG_INFO).__print_log_(kFrameFormat, frame, 8000, 1.5);
    }
};

template <pipeline_loglevel kLevel>
struct ViaMacro {
    static int emit(NameCycle&, int frame) {
        if constexpr (kLevel == PLOG_VERBOSE) {
            return PLOGV(gNamePointers[17], kFrameFormat, frame, 8000, 1.5);
        } else {
            static_assert(kLevel == PLOG_INFO);
            return PLOGI(gNamePointers[17], kFrameFormat, frame, 8000, 1.5);
        }
    }
};

// The same with the name spelled as a string literal, as most lines name their tag: its site
// skips the changed-name check, as a literal cannot change.
struct ViaMacroOnLiteral {
    static int emit(NameCycle&, int frame) {
        return PLOGI("CamBenchLiteralName", kFrameFormat, frame, 8000, 1.5);
    }
};

// Seven threads writing PLOGI from a case's setup to its teardown, on the tag of the suppressed
// macro case (the suppressed check then reads its tag while other cores write messages on it),
// or on another tag, which busies the machine alike and leaves the suppressed tag alone.
struct ViaMacroOnAnotherTag {
    static int emit(NameCycle&, int frame) {
        return PLOGI(gNamePointers[18], kFrameFormat, frame, 8000, 1.5);
    }
};

template <typename Emit>
class TagWriters {
  public:
    static void start(const benchmark::State&) { instance().run(); }
    static void stop(const benchmark::State&) { instance().join(); }

  private:
    static constexpr int kWriters = 7;

    static TagWriters& instance() {
        static TagWriters sWriters;
        return sWriters;
    }

    void run() {
        mStop.store(false);
        mStarted.store(0);
        for (int i = 0; i < kWriters; ++i) {
            mThreads.emplace_back([this] {
                NameCycle unused(0);
                int frame = 0;
                benchmark::DoNotOptimize(Emit::emit(unused, ++frame));
                mStarted.fetch_add(1);
                while (!mStop.load(std::memory_order_relaxed)) {
                    benchmark::DoNotOptimize(Emit::emit(unused, ++frame));
                }
            });
        }
        while (mStarted.load() < kWriters) std::this_thread::yield();  // all of them write
    }

    void join() {
        mStop.store(true);
        for (std::thread& thread : mThreads) thread.join();
        mThreads.clear();
    }

    std::atomic<bool> mStop{false};
    std::atomic<int> mStarted{0};
    std::vector<std::thread> mThreads;
};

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

// The same after 100,000 tags were constructed and destroyed, each leaving its rule. Rules are
// only ever appended, so once made they stay: this case runs in a pass of its own after every
// other case (see main()), so that they run on the registry as it was.
constexpr int kManyTags = 100000;
std::atomic<bool> gManyRulesPass{false};   // set for the last pass
std::atomic<bool> gManyRulesAsked{false};  // the filter of the first pass took this case

void BM_FirstUseAfterManyRules(benchmark::State& state) {
    if (!gManyRulesPass) {
        gManyRulesAsked = true;
        state.SkipWithError("runs in a pass of its own, after every other case");
        for (auto _ : state) {
        }
        return;
    }
    BM_FirstUse(state);
}

void addManyRules(const benchmark::State&) {
    static bool sAdded = false;
    if (!gManyRulesPass || sAdded) return;
    sAdded = true;
    for (int i = 0; i < kManyTags; ++i) {
        LogPriority tag(gNames[static_cast<size_t>(i) % kTags] + "t" + std::to_string(i));
    }
}

long medianOf(std::vector<long> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// The heap a tag made by _log() keeps: the tag and its name, its registry set node, its rule and
// its map entry, in bytes asked of the allocator. Medians over the names, so that the odd tag
// that also grows the set's bucket array does not count for all.
void BM_MemoryPerTag(benchmark::State& state) {
    static int sBatch = 0;
    // A three-letter prefix, new for each repetition, keeps the lengths of the registered names.
    const char prefix[] = {'M', static_cast<char>('a' + sBatch++ % 26), 'm', '\0'};
    const std::vector<std::string> fresh = realisticNames(prefix, kTags);
    std::vector<long> all, inPlace, onHeap, blocks;
    long total = 0;
    for (auto _ : state) {
        for (const std::string& name : fresh) {
            gCounting.store(true);
            const long bytesBefore = gLiveBytes.load();
            const long blocksBefore = gLiveBlocks.load();
            _log(name.c_str(), PLOG_VERBOSE);
            const long bytes = gLiveBytes.load() - bytesBefore;
            blocks.push_back(gLiveBlocks.load() - blocksBefore);
            gCounting.store(false);
            all.push_back(bytes);
            total += bytes;
            (name.size() <= std::string().capacity() ? inPlace : onHeap).push_back(bytes);
        }
    }
    state.counters["bytes_per_tag"] = static_cast<double>(medianOf(all));
    // The mean, with the pooled blocks of write counts that every 64th tag allocates.
    state.counters["bytes_mean"] = static_cast<double>(total) / static_cast<double>(all.size());
    state.counters["blocks_per_tag"] = static_cast<double>(medianOf(blocks));
    state.counters["bytes_short_name"] = static_cast<double>(medianOf(inPlace));
    state.counters["bytes_long_name"] = static_cast<double>(medianOf(onHeap));
}

void onThreads(benchmark::internal::Benchmark* bench) {
    bench->Threads(1)->Threads(2)->Threads(8)->UseRealTime();
}

BENCHMARK(BM_LockFloor)->Apply(onThreads);
BENCHMARK_TEMPLATE(BM_Message, ViaLog<PLOG_VERBOSE>)->Name("BM_SuppressedLog")->Apply(onThreads);
BENCHMARK_TEMPLATE(BM_Message, ViaMacro<PLOG_VERBOSE>)
        ->Name("BM_SuppressedMacro")
        ->Apply(onThreads);
// The very same loop, so that the three differ only by the writers.
BENCHMARK_TEMPLATE(BM_Message, ViaMacro<PLOG_VERBOSE>)
        ->Name("BM_SuppressedMacroBesideWriters")
        ->Threads(1)
        ->UseRealTime()
        ->Setup(TagWriters<ViaMacro<PLOG_INFO>>::start)
        ->Teardown(TagWriters<ViaMacro<PLOG_INFO>>::stop);
BENCHMARK_TEMPLATE(BM_Message, ViaMacro<PLOG_VERBOSE>)
        ->Name("BM_SuppressedMacroBesideOtherWriters")
        ->Threads(1)
        ->UseRealTime()
        ->Setup(TagWriters<ViaMacroOnAnotherTag>::start)
        ->Teardown(TagWriters<ViaMacroOnAnotherTag>::stop);
#if PLOG_BENCH_SPDLOG
BENCHMARK(BM_SpdlogHeldShouldLog)->Apply(onThreads);
BENCHMARK(BM_SpdlogGetShouldLog)->Apply(onThreads);
#endif
BENCHMARK(BM_LockMapBaseline)->Apply(onThreads);
BENCHMARK_TEMPLATE(BM_Message, ViaFormat)->Name("BM_FormatAndDiscard")->Apply(onThreads);
BENCHMARK_TEMPLATE(BM_Message, ViaLockMapThenFormat)
        ->Name("BM_LockMapThenFormat")
        ->Apply(onThreads);
BENCHMARK_TEMPLATE(BM_Message, ViaLog<PLOG_INFO>)->Name("BM_PermittedLog")->Apply(onThreads);
BENCHMARK_TEMPLATE(BM_Message, ViaMacro<PLOG_INFO>)->Name("BM_PermittedMacro")->Apply(onThreads);
BENCHMARK_TEMPLATE(BM_Message, ViaMacroOnLiteral)
        ->Name("BM_PermittedMacroOnLiteral")
        ->Threads(1)
        ->UseRealTime();
BENCHMARK_TEMPLATE(BM_Message, ViaHandle)->Name("BM_PermittedHandle")->Threads(1)->UseRealTime();
BENCHMARK(BM_FirstUse)->Iterations(kFirstUsesPerThread)->Apply(onThreads);
BENCHMARK(BM_FirstUseAfterManyRules)
        ->Iterations(kFirstUsesPerThread)
        ->Apply(onThreads)
        ->Setup(addManyRules);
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

std::vector<BenchRatio>& ratioRows() {
    static std::vector<BenchRatio>* const sRows = new std::vector<BenchRatio>;
    return *sRows;
}

// The benchmark's own rows; the suppressed macro's 8-thread scaling means little on < 8 cores.
const bool kOwnRatios = addBenchRatios({
        {"suppressed _log / lock floor, 1 thread", "BM_SuppressedLog/1", "BM_LockFloor/1", 4},
        {"suppressed _log / lock floor, 8 threads", "BM_SuppressedLog/8", "BM_LockFloor/8", 5},
        {"permitted _log / format-and-discard, 1 thread", "BM_PermittedLog/1",
         "BM_FormatAndDiscard/1", 1.15},
        {"first use after 100,000 tags / first use, 1 thread", "BM_FirstUseAfterManyRules/1",
         "BM_FirstUse/1", 3},
        {"suppressed macro / held spdlog check, 1 thread", "BM_SuppressedMacro/1",
         "BM_SpdlogHeldShouldLog/1", 2},
        {"suppressed macro / held spdlog check, 8 threads", "BM_SuppressedMacro/8",
         "BM_SpdlogHeldShouldLog/8", 2},
        {"suppressed _log / suppressed macro, 8 threads", "BM_SuppressedLog/8",
         "BM_SuppressedMacro/8", 100, BenchRatio::kAtLeast},
        {"suppressed macro, 8-thread / 1-thread throughput", "BM_SuppressedMacro/1",
         "BM_SuppressedMacro/8", 6, BenchRatio::kAtLeast},
        {"suppressed _log / lock-plus-map baseline, 1 thread", "BM_SuppressedLog/1",
         "BM_LockMapBaseline/1", 1.5},
        {"permitted macro / format-and-discard, 1 thread", "BM_PermittedMacro/1",
         "BM_FormatAndDiscard/1", 1.05},
        {"permitted macro / format-and-discard, 8 threads on one tag", "BM_PermittedMacro/8",
         "BM_FormatAndDiscard/8", 1.2},
        {"suppressed macro, 7 threads writing its tag / idle tag",
         "BM_SuppressedMacroBesideWriters/1", "BM_SuppressedMacro/1", 1.5},
        {"lock-plus-map then format / format-and-discard, 1 thread", "BM_LockMapThenFormat/1",
         "BM_FormatAndDiscard/1", 0},
        {"permitted _log / lock-plus-map then format, 1 thread", "BM_PermittedLog/1",
         "BM_LockMapThenFormat/1", 0},
        {"suppressed _log / lock-plus-map baseline, 8 threads", "BM_SuppressedLog/8",
         "BM_LockMapBaseline/8", 0},
        {"first use after 100,000 tags / first use, 8 threads", "BM_FirstUseAfterManyRules/8",
         "BM_FirstUse/8", 0},
        {"suppressed macro / held spdlog check, 2 threads", "BM_SuppressedMacro/2",
         "BM_SpdlogHeldShouldLog/2", 0},
        {"permitted _log / format-and-discard, 8 threads", "BM_PermittedLog/8",
         "BM_FormatAndDiscard/8", 0},
        {"handle on a held tag / format-and-discard, 1 thread", "BM_PermittedHandle/1",
         "BM_FormatAndDiscard/1", 0},
        {"permitted macro on a literal name / format-and-discard, 1 thread",
         "BM_PermittedMacroOnLiteral/1", "BM_FormatAndDiscard/1", 0},
        {"suppressed macro, 7 threads writing its tag / writing another",
         "BM_SuppressedMacroBesideWriters/1", "BM_SuppressedMacroBesideOtherWriters/1", 0},
});

// The console table, then each target as a ratio of two figures of this run.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    // Keeps each case's time per iteration (wall time over all threads' iterations): with
    // repetitions their median, and each repetition's time for the spread of the ratios; else
    // the single run. Shown at the end, in the order of the cases, since repetitions may run
    // interleaved.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const std::string name = run.run_name.function_name + "/" + std::to_string(run.threads);
            // In nanoseconds whatever the case's display unit, for the absolute rows.
            const double nanoseconds = run.GetAdjustedRealTime() /
                                       benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Iteration && run.repetitions > 1) {
                mRounds[name].push_back(nanoseconds);
            }
            if (!single && !median) continue;
            mTimes[name] = nanoseconds;
            mShown.push_back(run);
            // The last pass counts its cases from 0 again; they are shown after the others.
            if (mLastPass) mShown.back().family_index += 1000000;
        }
    }

    // The context once, for both passes.
    bool ReportContext(const Context& context) override {
        if (mContextShown) return true;
        mContextShown = true;
        return ConsoleReporter::ReportContext(context);
    }

    // The table and the ratios come once every pass has run.
    void Finalize() override {
        if (mLastPass) finish();
    }
    void lastPass() { mLastPass = true; }

    void finish() {
        std::stable_sort(mShown.begin(), mShown.end(), [](const Run& a, const Run& b) {
            return std::make_pair(a.family_index, a.per_family_instance_index) <
                   std::make_pair(b.family_index, b.per_family_instance_index);
        });
        for (const Run& run : mShown) ConsoleReporter::ReportRuns({run});
        ConsoleReporter::Finalize();
        printRatios(GetOutputStream());
    }

  private:
    void printRatios(std::ostream& out) {
        const unsigned cores = std::thread::hardware_concurrency();
        out << "\nRatios of this run (" << cores << " cores, " << cpuModel() << "):\n";
        for (const BenchRatio& row : ratioRows()) {
            if (row.target > 0) ratio(out, row);
        }
        out << "For reference, without targets:\n";
        for (const BenchRatio& row : ratioRows()) {
            if (row.target <= 0) ratio(out, row);
        }
    }

    // Prints the ratio against its target, or alone for a target of 0.
    void ratio(std::ostream& out, const BenchRatio& row) {
        // A row whose own case did not run in this process (filtered out) is left out.
        if (mTimes.count(row.numerator) == 0) return;
        char line[200];
        const auto first = mTimes.find(row.numerator);
        const bool absolute = row.denominator == nullptr;
        const auto second = absolute ? mTimes.end() : mTimes.find(row.denominator);
        const bool atLeast = row.bound == BenchRatio::kAtLeast;
        if (first == mTimes.end() ||
            (!absolute && (second == mTimes.end() || second->second <= 0))) {
            std::snprintf(line, sizeof(line), "  %-62s %10s\n", row.what, "not run");
        } else {
            const double value = absolute ? first->second : first->second / second->second;
            const bool met = atLeast ? value >= row.target : value <= row.target;
            const std::string spread = absolute ? "" : roundSpread(row);
            if (row.target <= 0) {
                std::snprintf(line, sizeof(line), "  %-62s %10.2f%s\n", row.what, value,
                              spread.c_str());
            } else {
                std::snprintf(line, sizeof(line), "  %-62s %10.2f  (target %s %g: %s)%s\n",
                              row.what, value, atLeast ? ">=" : "<=", row.target,
                              met ? "met" : "MISSED", spread.c_str());
            }
        }
        out << line;
    }

    // The lowest and highest ratio of one round's numerator to the same round's denominator,
    // over the rounds that both ran; empty without repetitions.
    std::string roundSpread(const BenchRatio& row) const {
        const auto first = mRounds.find(row.numerator);
        const auto second = mRounds.find(row.denominator);
        if (first == mRounds.end() || second == mRounds.end()) return "";
        const size_t rounds = std::min(first->second.size(), second->second.size());
        double low = 0;
        double high = 0;
        for (size_t i = 0; i < rounds; ++i) {
            if (second->second[i] <= 0) return "";
            const double value = first->second[i] / second->second[i];
            low = i == 0 ? value : std::min(low, value);
            high = i == 0 ? value : std::max(high, value);
        }
        if (rounds < 2) return "";
        char text[64];
        std::snprintf(text, sizeof(text), "  rounds %.2f..%.2f", low, high);
        return text;
    }

    std::map<std::string, double> mTimes;
    std::map<std::string, std::vector<double>> mRounds;  // each repetition's time, in order
    std::vector<Run> mShown;
    bool mContextShown = false;
    bool mLastPass = false;
};

}  // namespace

bool addBenchRatios(std::initializer_list<BenchRatio> rows) {
    ratioRows().insert(ratioRows().end(), rows.begin(), rows.end());
    return true;
}

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    registerEverything();
    // glibc's locks skip their atomic instructions until a process starts its second thread
    // (bionic's never do), and a camera process has many: one started first makes a run of
    // 1-thread cases alone pay for its locks what the full run and a camera process pay.
    std::thread([] {}).join();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.lastPass();
    if (gManyRulesAsked.load()) {
        gManyRulesPass.store(true);
        benchmark::RunSpecifiedBenchmarks(&reporter, "^BM_FirstUseAfterManyRules/");
    } else {
        reporter.finish();
    }
    benchmark::Shutdown();
    return 0;
}
