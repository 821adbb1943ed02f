// Prices live control: how long a property_set takes to be in force with the watcher running (the
// goal is 10 ms on the host), beside an explicit reload of every registered tag, its baseline.
#include <benchmark/benchmark.h>

#include <thread>

#include "benchRatios.h"

#include "pipelineLog.h"
#include "pipelineLogHost.h"

namespace {

constexpr char kWatchedKey[] = "persist.vendor.cam.plog.BenchWatched";

// One reload of every tag the benchmark registered, with no property changed.
void BM_ReloadLevels(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(logReloadLevels());
}

// From property_set() to the new level being in force, the watcher running: wait, reload, store.
void BM_WatchedPropertyInForce(benchmark::State& state) {
    static LogPriority* const sTag = new LogPriority("BenchWatched");
    if (!logWatchProperties()) {
        state.SkipWithError("no property wait on this platform");
        return;
    }
    int round = 0;
    for (auto _ : state) {
        const pipeline_loglevel wanted = ++round % 2 == 0 ? PLOG_VERBOSE : PLOG_TRACE;
        property_set(kWatchedKey, wanted == PLOG_VERBOSE ? "5" : "6");
        while (__atomic_load_n(&sTag->mLevel, __ATOMIC_RELAXED) != wanted) {
            std::this_thread::yield();
        }
    }
    logStopWatching();
    property_set(kWatchedKey, "");
    logReloadLevels();
}

const bool kControlRatios = addBenchRatios({
        {"watched property_set in force, ns (10 ms goal)", "BM_WatchedPropertyInForce/1", nullptr,
         1e7},
        {"watched property_set in force / one reload of every tag", "BM_WatchedPropertyInForce/1",
         "BM_ReloadLevels/1", 0},
});

BENCHMARK(BM_ReloadLevels)->UseRealTime();
BENCHMARK(BM_WatchedPropertyInForce)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
