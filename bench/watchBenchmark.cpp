// Prices live control in a busy process: the watcher's CPU while other properties change, how
// soon a change of a key is in force (after a quiet spell, and while other keys keep changing),
// how long a stop takes, the worst _log() on a known name
// while another thread creates names and a third dumps, reloads, sets and clears a pattern or
// resets, and an explicit reload while
// properties keep changing beside one alone. scripts/bench runs each group in a process of its
// own, since every case needs a registry of a given size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "benchRatios.h"

#include "pipelineLog.h"
#include "pipelineLogHost.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kPrefix[] = "persist.vendor.cam.plog.";

// At least `count` tags made by name, "BenchLive_<i>"; made once, kept for the process.
const std::vector<LogPriority*>& tags(size_t count) {
    static std::vector<LogPriority*> sTags;
    while (sTags.size() < count) {
        sTags.push_back(
                Logger::instance()->findPriority("BenchLive_" + std::to_string(sTags.size())));
    }
    return sTags;
}

pipeline_loglevel levelOf(const LogPriority* tag) {
    return __atomic_load_n(&tag->mLevel, __ATOMIC_RELAXED);
}

std::string keyOf(const LogPriority* tag) {
    return kPrefix + tag->mName;
}

double seconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Sets the key and waits until the tag holds the level it gives.
void applyAndWait(const LogPriority* tag, pipeline_loglevel level) {
    property_set(keyOf(tag).c_str(), std::to_string(level).c_str());
    while (levelOf(tag) != level) std::this_thread::yield();
}

// Starts the watcher and waits for its first look, which reads every key.
bool startWatcher(const LogPriority* probe, benchmark::State& state) {
    if (!logWatchProperties()) {
        state.SkipWithError("no property wait on this platform");
        return false;
    }
    applyAndWait(probe, PLOG_VERBOSE);
    return true;
}

void resetKey(const LogPriority* tag) {
    property_set(keyOf(tag).c_str(), "");
    logReloadLevels();
}

// The watcher's CPU time per millisecond of wall time, 3,000 tags, while some other property is
// set every millisecond. Each iteration is a window of 200 ms; the main thread's own CPU is left
// out.
void BM_LiveWatcherCpu(benchmark::State& state) {
    const auto& all = tags(3000);
    if (!startWatcher(all.front(), state)) return;
    int round = 0;
    for (auto _ : state) {
        const double process = seconds(CLOCK_PROCESS_CPUTIME_ID);
        const double own = seconds(CLOCK_THREAD_CPUTIME_ID);
        const auto start = Clock::now();
        for (int ms = 0; ms < 200; ++ms) {
            property_set("persist.vendor.other.BenchUnrelated", std::to_string(++round).c_str());
            std::this_thread::sleep_until(start + std::chrono::milliseconds(ms + 1));
        }
        const double watcher = (seconds(CLOCK_PROCESS_CPUTIME_ID) - process) -
                               (seconds(CLOCK_THREAD_CPUTIME_ID) - own);
        state.SetIterationTime(watcher / 200);
    }
    logStopWatching();
    resetKey(all.front());
}

// How long logStopWatching() takes, with 3,000 tags and the watcher idle.
void BM_LiveStopWatching(benchmark::State& state) {
    const auto& all = tags(3000);
    for (auto _ : state) {
        state.PauseTiming();
        const bool started = startWatcher(all.front(), state);
        resetKey(all.front());
        state.ResumeTiming();
        if (!started) return;
        logStopWatching();
    }
}

// From property_set() of one tag's key to its new level in force, `count` tags registered. Each
// change comes after a quiet spell of `quiet`, longer than the watcher's pause after a look.
void liveKeyApplied(benchmark::State& state, size_t count, std::chrono::milliseconds quiet) {
    const auto& all = tags(count);
    const LogPriority* tag = all[count / 2];
    if (!startWatcher(tag, state)) return;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::this_thread::sleep_for(quiet);
        state.ResumeTiming();
        applyAndWait(tag, ++round % 2 == 0 ? PLOG_VERBOSE : PLOG_TRACE);
    }
    logStopWatching();
    resetKey(tag);
}

void BM_LiveKeyApplied1k(benchmark::State& state) {
    liveKeyApplied(state, 1000, std::chrono::milliseconds(100));
}
void BM_LiveKeyApplied20k(benchmark::State& state) {
    liveKeyApplied(state, 20000, std::chrono::milliseconds(300));
}

// From property_set() of one tag's key to its new level in force, `count` tags registered, while
// another thread sets some other tag's key every 5 ms: each look applies a change, and the pause
// after it grows with its CPU time. Each iteration is the median of 21 changes.
void liveStreamKeyApplied(benchmark::State& state, size_t count) {
    const auto& all = tags(count);
    const LogPriority* tag = all[count / 2];
    if (!startWatcher(tag, state)) return;
    std::atomic<bool> done{false};
    std::thread stream([&] {
        for (size_t i = 0; !done.load(); ++i) {
            property_set(keyOf(all[i % (count / 2)]).c_str(), i % 2 ? "5" : "");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    int round = 0;
    for (auto _ : state) {
        std::vector<double> took;
        for (int change = 0; change < 21; ++change) {
            std::this_thread::sleep_for(std::chrono::milliseconds(3));  // not in step with it
            const auto start = Clock::now();
            applyAndWait(tag, ++round % 2 == 0 ? PLOG_VERBOSE : PLOG_TRACE);
            took.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
        std::nth_element(took.begin(), took.begin() + 10, took.end());
        state.SetIterationTime(took[10]);
    }
    done = true;
    stream.join();
    logStopWatching();
    for (size_t i = 0; i < count / 2; ++i) property_set(keyOf(all[i]).c_str(), "");
    resetKey(tag);
}

void BM_LiveStreamKeyApplied300(benchmark::State& state) {
    liveStreamKeyApplied(state, 300);
}
void BM_LiveStreamKeyApplied3k(benchmark::State& state) {
    liveStreamKeyApplied(state, 3000);
}
void BM_LiveStreamKeyApplied20k(benchmark::State& state) {
    liveStreamKeyApplied(state, 20000);
}

enum class Walker { kNone, kDump, kReload, kPattern, kReset };

// The worst _log() on a known name over a 300 ms window, 100,000 tags, while another thread
// makes a new name every 10 ms and a third walks every tag again and again: a dump, a reload, a
// pattern that covers every tag set and cleared, or a reset.
void liveLogWorst(benchmark::State& state, Walker walker) {
    const auto& all = tags(100000);
    static std::atomic<int> sNewNames{0};
    for (auto _ : state) {
        std::atomic<bool> done{false};
        std::thread creator([&] {
            while (!done.load()) {
                _log(("BenchLiveNew_" + std::to_string(++sNewNames)).c_str(), PLOG_VERBOSE);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        std::thread walking([&] {
            while (walker != Walker::kNone && !done.load()) {
                if (walker == Walker::kDump) benchmark::DoNotOptimize(logDumpString());
                if (walker == Walker::kReload) benchmark::DoNotOptimize(logReloadLevels());
                if (walker == Walker::kPattern) {
                    logSetLevels("BenchLive*", PLOG_VERBOSE);
                    logClearLevels("BenchLive*");
                }
                if (walker == Walker::kReset) benchmark::DoNotOptimize(logResetLevels());
            }
        });
        const char* name = all[12345]->mName.c_str();
        Clock::duration worst{};
        const auto until = Clock::now() + std::chrono::milliseconds(300);
        for (auto now = Clock::now(); now < until;) {
            benchmark::DoNotOptimize(_log(name, PLOG_VERBOSE));
            const auto after = Clock::now();
            worst = std::max(worst, after - now);
            now = after;
        }
        done = true;
        creator.join();
        walking.join();
        state.SetIterationTime(std::chrono::duration<double>(worst).count());
    }
}

void BM_LiveLogWorstCreatingOnly(benchmark::State& state) {
    liveLogWorst(state, Walker::kNone);
}
void BM_LiveLogWorstDuringDump(benchmark::State& state) {
    liveLogWorst(state, Walker::kDump);
}
void BM_LiveLogWorstDuringReload(benchmark::State& state) {
    liveLogWorst(state, Walker::kReload);
}
void BM_LiveLogWorstDuringPatterns(benchmark::State& state) {
    liveLogWorst(state, Walker::kPattern);
}
void BM_LiveLogWorstDuringReset(benchmark::State& state) {
    liveLogWorst(state, Walker::kReset);
}

// An explicit reload of 1,000 tags, alone, and with the watcher running while another thread
// sets one of the tags' keys and some other property every 100 microseconds.
void liveReload(benchmark::State& state, bool stream) {
    const auto& all = tags(1000);
    std::atomic<bool> done{false};
    std::thread setter;
    if (stream) {
        if (!startWatcher(all.front(), state)) return;
        setter = std::thread([&] {
            for (int i = 0; !done.load(); ++i) {
                property_set(keyOf(all[static_cast<size_t>(i) % all.size()]).c_str(),
                             i % 2 ? "5" : "");
                property_set("persist.vendor.other.BenchUnrelated", std::to_string(i).c_str());
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
    }
    for (auto _ : state) benchmark::DoNotOptimize(logReloadLevels());
    done = true;
    if (setter.joinable()) setter.join();
    logStopWatching();
    for (const LogPriority* tag : all) property_set(keyOf(tag).c_str(), "");
    logReloadLevels();
}

void BM_LiveReloadAlone(benchmark::State& state) {
    liveReload(state, false);
}
void BM_LiveReloadUnderSetprops(benchmark::State& state) {
    liveReload(state, true);
}

const bool kLiveRatios = addBenchRatios({
        {"watcher CPU per ms, 3,000 tags, unrelated set each ms, ns (5%)", "BM_LiveWatcherCpu/1",
         nullptr, 5e4},
        {"logStopWatching(), 3,000 tags, ns (5 ms)", "BM_LiveStopWatching/1", nullptr, 5e6},
        {"watched key in force, 1,000 tags, ns (5 ms)", "BM_LiveKeyApplied1k/1", nullptr, 5e6},
        {"watched key in force, 20,000 tags, ns (50 ms)", "BM_LiveKeyApplied20k/1", nullptr, 5e7},
        {"watched key in force, 300 tags, another key set each 5 ms, median ns",
         "BM_LiveStreamKeyApplied300/1", nullptr, 0},
        {"watched key in force, 3,000 tags, another key set each 5 ms, median ns",
         "BM_LiveStreamKeyApplied3k/1", nullptr, 0},
        {"watched key in force, 20,000 tags, another key set each 5 ms, median ns",
         "BM_LiveStreamKeyApplied20k/1", nullptr, 0},
        {"worst _log, 100,000 tags, names made, dumps, ns (1 ms)", "BM_LiveLogWorstDuringDump/1",
         nullptr, 1e6},
        {"worst _log, 100,000 tags, names made, reloads, ns (1 ms)",
         "BM_LiveLogWorstDuringReload/1", nullptr, 1e6},
        {"worst _log, 100,000 tags, names made, patterns set and cleared, ns (1 ms)",
         "BM_LiveLogWorstDuringPatterns/1", nullptr, 1e6},
        {"worst _log, 100,000 tags, names made, resets, ns (1 ms)", "BM_LiveLogWorstDuringReset/1",
         nullptr, 1e6},
        {"worst _log during dumps / names made alone", "BM_LiveLogWorstDuringDump/1",
         "BM_LiveLogWorstCreatingOnly/1", 0},
        {"worst _log during reloads / names made alone", "BM_LiveLogWorstDuringReload/1",
         "BM_LiveLogWorstCreatingOnly/1", 0},
        {"worst _log during patterns / names made alone", "BM_LiveLogWorstDuringPatterns/1",
         "BM_LiveLogWorstCreatingOnly/1", 0},
        {"worst _log during resets / names made alone", "BM_LiveLogWorstDuringReset/1",
         "BM_LiveLogWorstCreatingOnly/1", 0},
        {"reload of 1,000 tags under setprops / alone", "BM_LiveReloadUnderSetprops/1",
         "BM_LiveReloadAlone/1", 2},
});

BENCHMARK(BM_LiveWatcherCpu)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LiveStopWatching)->UseRealTime()->Iterations(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LiveKeyApplied1k)->UseRealTime()->Iterations(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LiveKeyApplied20k)->UseRealTime()->Iterations(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LiveStreamKeyApplied300)
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LiveStreamKeyApplied3k)->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LiveStreamKeyApplied20k)
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LiveLogWorstCreatingOnly)
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LiveLogWorstDuringDump)->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LiveLogWorstDuringReload)
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LiveLogWorstDuringPatterns)
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LiveLogWorstDuringReset)
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LiveReloadAlone)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LiveReloadUnderSetprops)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
