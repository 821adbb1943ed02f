// Prices the flight recorder: a suppressed message kept in the thread's ring against formatting
// the same message; a suppressed message on a tag that is not recorded, with recording
// configured for other tags and with none configured; and writing recorded messages against
// formatting and writing them one by one. Registered in the same benchmark binary.
// The macros of this unit record: the recorder's hook is compiled in only where asked for.
#define PLOG_RECORDER 1

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>

#include "benchRatios.h"

#include "pipelineLog.h"
#include "pipelineLogPlatform.h"

namespace {

constexpr char kRecordedTag[] = "CamBenchRecorded";  // at PLOG_WARN, recorded up to PLOG_TRACE
constexpr char kUnrecordedTag[] = "CamBenchPlain";   // at PLOG_WARN, never recorded
constexpr char kFormat[] = "frame %d: exposure %d us, gain %.2f";
constexpr int kFlushBatch = 1000;

LogPriority* tagAtWarn(const char* name) {
    LogPriority* tag = Logger::instance()->findPriority(name);
    tag->setLevel(PLOG_WARN);
    return tag;
}

LogPriority* recordedTag() {
    static LogPriority* const sTag = [] {
        LogPriority* tag = tagAtWarn(kRecordedTag);
        logRecordLevels(kRecordedTag, PLOG_TRACE);
        return tag;
    }();
    return sTag;
}

[[gnu::noinline]] int recordOne(int frame) {
    return PLOGV(kRecordedTag, kFormat, frame, 8000, 1.5);
}

// The same message written: formatted into the library's buffer and handed to the (discarding)
// log writer, what recording it saves.
LogPriority* writtenTag() {
    static LogPriority* const sTag = tagAtWarn("CamBenchWritten");
    return sTag;
}

[[gnu::noinline]] int formatOne(int frame) {
    return LogMessage(writtenTag(), PLOG_WARN).__print_log_(kFormat, frame, 8000, 1.5);
}

void BM_RecordedMessage(benchmark::State& state) {
    (void)recordedTag();
    int frame = 0;
    for (auto _ : state) benchmark::DoNotOptimize(recordOne(++frame));
}

void BM_FormatRecordedMessage(benchmark::State& state) {
    int frame = 0;
    for (auto _ : state) benchmark::DoNotOptimize(formatOne(++frame));
}

// Suppressed on a tag that is not recorded. "None configured" puts the recorder's generation
// back to 0 for the case, as in a process that never asked for recording.
std::atomic<uint64_t> gSavedGeneration{0};
void noRecording(const benchmark::State&) {
    (void)recordedTag();
    gSavedGeneration = plog_detail::gRecordGeneration.value.exchange(0);
}
void restoreRecording(const benchmark::State&) {
    plog_detail::gRecordGeneration.value.store(gSavedGeneration.load());
}
void othersRecorded(const benchmark::State&) {
    (void)recordedTag();
}

[[gnu::noinline]] int suppressedPlain(int frame) {
    return PLOGV(kUnrecordedTag, kFormat, frame, 8000, 1.5);
}

void BM_SuppressedUnrecorded(benchmark::State& state) {
    static LogPriority* const sTag = tagAtWarn(kUnrecordedTag);
    benchmark::DoNotOptimize(sTag);
    int frame = 0;
    for (auto _ : state) benchmark::DoNotOptimize(suppressedPlain(++frame));
}

// Each iteration writes kFlushBatch recorded messages, against formatting and writing them one
// by one through a permitted handle.
void BM_FlushRecorded(benchmark::State& state) {
    (void)recordedTag();
    int frame = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < kFlushBatch; ++i) (void)recordOne(++frame);
        state.ResumeTiming();
        benchmark::DoNotOptimize(logFlushRecorded());
    }
    state.SetItemsProcessed(state.iterations() * kFlushBatch);
}

void flushFirst(const benchmark::State&) {
    (void)recordedTag();
    (void)logFlushRecorded();  // what the other cases recorded
}

void BM_WriteOneByOne(benchmark::State& state) {
    int frame = 0;
    for (auto _ : state) {
        for (int i = 0; i < kFlushBatch; ++i) benchmark::DoNotOptimize(formatOne(++frame));
    }
    state.SetItemsProcessed(state.iterations() * kFlushBatch);
}

void onOneAndEightThreads(benchmark::internal::Benchmark* bench) {
    bench->Threads(1)->Threads(8)->UseRealTime();
}

BENCHMARK(BM_RecordedMessage)->Apply(onOneAndEightThreads);
BENCHMARK(BM_FormatRecordedMessage)->Apply(onOneAndEightThreads);
BENCHMARK(BM_SuppressedUnrecorded)
        ->Name("BM_SuppressedUnrecordedNoneConfigured")
        ->Setup(noRecording)
        ->Teardown(restoreRecording)
        ->Apply(onOneAndEightThreads);
BENCHMARK(BM_SuppressedUnrecorded)
        ->Name("BM_SuppressedUnrecordedOthersConfigured")
        ->Setup(othersRecorded)
        ->Apply(onOneAndEightThreads);
BENCHMARK(BM_FlushRecorded)->Setup(flushFirst)->Threads(1);
BENCHMARK(BM_WriteOneByOne)->Threads(1);

const bool kRecorderRatios = addBenchRatios({
        {"recorded message, 1 thread (ns)", "BM_RecordedMessage/1", nullptr, 25},
        {"recorded message, 8 threads (ns a thread)", "BM_RecordedMessage/8", nullptr, 30 / 8.0},
        {"recorded message / formatting it, 1 thread", "BM_RecordedMessage/1",
         "BM_FormatRecordedMessage/1", 0.1},
        {"recorded message / formatting it, 8 threads", "BM_RecordedMessage/8",
         "BM_FormatRecordedMessage/8", 0.1},
        {"suppressed, others recorded / none configured, 1 thread",
         "BM_SuppressedUnrecordedOthersConfigured/1", "BM_SuppressedUnrecordedNoneConfigured/1",
         1.5},
        {"suppressed, others recorded / none configured, 8 threads",
         "BM_SuppressedUnrecordedOthersConfigured/8", "BM_SuppressedUnrecordedNoneConfigured/8",
         1.5},
        {"writing recorded / formatting and writing one by one", "BM_FlushRecorded/1",
         "BM_WriteOneByOne/1", 1.5},
});

}  // namespace
