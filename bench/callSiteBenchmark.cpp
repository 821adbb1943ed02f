// Prices the limited and conditional call-site macros: a message the tag's level suppresses
// (the same two loads as PLOGV, against the held spdlog check of pipelineLogBenchmark.cpp) and a
// message the level lets through but the limit skips (one call into the library and, for the
// counting forms, one atomic read-modify-write), on a name and on a held tag. Registered in the
// same benchmark binary.
#include <benchmark/benchmark.h>

#include "benchRatios.h"

#include "pipelineLog.h"

namespace {

// A tag of its own, at the default level 4: debug messages pass the level, verbose ones do not.
constexpr char kTag[] = "CamBenchLimited";

enum class Form { EveryN, FirstN, EveryMs, If };

// One call site per form and level; `on` keeps the IF condition from being a constant.
template <Form kForm>
int suppressed(int frame, bool on) {
    switch (kForm) {
        case Form::EveryN:
            return PLOGV_EVERY_N(kTag, 100, "frame %d", frame);
        case Form::FirstN:
            return PLOGV_FIRST_N(kTag, 10, "frame %d", frame);
        case Form::EveryMs:
            return PLOGV_EVERY_MS(kTag, 1000, "frame %d", frame);
        case Form::If:
            return PLOGV_IF(on, kTag, "frame %d", frame);
    }
    return 0;
}

// Permitted by the level; after the first pass the limit (or the false condition) skips every
// message: n and the interval are beyond any run.
template <Form kForm>
int skipped(int frame, bool on) {
    switch (kForm) {
        case Form::EveryN:
            return PLOGD_EVERY_N(kTag, int64_t{1} << 40, "frame %d", frame);
        case Form::FirstN:
            return PLOGD_FIRST_N(kTag, 1, "frame %d", frame);
        case Form::EveryMs:
            return PLOGD_EVERY_MS(kTag, 3600 * 1000, "frame %d", frame);
        case Form::If:
            return PLOGD_IF(!on, kTag, "frame %d", frame);
    }
    return 0;
}

// The same limits on a held tag, counted per tag at the line.
template <Form kForm>
int heldSkipped(int frame, bool on) {
    static LogPriority* const sTag = Logger::instance()->findPriority(kTag);
    switch (kForm) {
        case Form::EveryN:
            return PLOGD_EVERY_N(sTag, int64_t{1} << 40, "frame %d", frame);
        case Form::FirstN:
            return PLOGD_FIRST_N(sTag, 1, "frame %d", frame);
        case Form::EveryMs:
            return PLOGD_EVERY_MS(sTag, 3600 * 1000, "frame %d", frame);
        case Form::If:
            return PLOGD_IF(!on, sTag, "frame %d", frame);
    }
    return 0;
}

template <Form kForm>
void BM_LimitSuppressed(benchmark::State& state) {
    bool on = true;
    benchmark::DoNotOptimize(on);
    int frame = 0;
    for (auto _ : state) benchmark::DoNotOptimize(suppressed<kForm>(++frame, on));
}

template <Form kForm>
void BM_LimitSkipped(benchmark::State& state) {
    bool on = true;
    benchmark::DoNotOptimize(on);
    int frame = 0;
    skipped<kForm>(frame, !on);  // the first pass, and for FIRST_N, EVERY_MS the one write
    for (auto _ : state) benchmark::DoNotOptimize(skipped<kForm>(++frame, on));
}

template <Form kForm>
void BM_HeldLimitSkipped(benchmark::State& state) {
    bool on = true;
    benchmark::DoNotOptimize(on);
    int frame = 0;
    heldSkipped<kForm>(frame, !on);  // for FIRST_N, EVERY_MS the one write
    for (auto _ : state) benchmark::DoNotOptimize(heldSkipped<kForm>(++frame, on));
}

void onOneAndEightThreads(benchmark::internal::Benchmark* bench) {
    bench->Threads(1)->Threads(8)->UseRealTime();
}

// Suppressed by level: the same two loads as a plain macro. Skipped by the limit: one call.
const bool kCallSiteRatios = addBenchRatios({
        {"suppressed EVERY_N / held spdlog check, 1 thread", "BM_LimitSuppressed<Form::EveryN>/1",
         "BM_SpdlogHeldShouldLog/1", 2},
        {"suppressed EVERY_N / held spdlog check, 8 threads", "BM_LimitSuppressed<Form::EveryN>/8",
         "BM_SpdlogHeldShouldLog/8", 2},
        {"suppressed FIRST_N / held spdlog check, 1 thread", "BM_LimitSuppressed<Form::FirstN>/1",
         "BM_SpdlogHeldShouldLog/1", 2},
        {"suppressed FIRST_N / held spdlog check, 8 threads", "BM_LimitSuppressed<Form::FirstN>/8",
         "BM_SpdlogHeldShouldLog/8", 2},
        {"suppressed EVERY_MS / held spdlog check, 1 thread", "BM_LimitSuppressed<Form::EveryMs>/1",
         "BM_SpdlogHeldShouldLog/1", 2},
        {"suppressed EVERY_MS / held spdlog check, 8 threads",
         "BM_LimitSuppressed<Form::EveryMs>/8", "BM_SpdlogHeldShouldLog/8", 2},
        {"suppressed IF / held spdlog check, 1 thread", "BM_LimitSuppressed<Form::If>/1",
         "BM_SpdlogHeldShouldLog/1", 2},
        {"suppressed IF / held spdlog check, 8 threads", "BM_LimitSuppressed<Form::If>/8",
         "BM_SpdlogHeldShouldLog/8", 2},
        {"skipped by EVERY_N, ns, 1 thread", "BM_LimitSkipped<Form::EveryN>/1", nullptr, 10},
        {"skipped by FIRST_N, ns, 1 thread", "BM_LimitSkipped<Form::FirstN>/1", nullptr, 10},
        {"skipped by EVERY_MS, ns, 1 thread", "BM_LimitSkipped<Form::EveryMs>/1", nullptr, 10},
        {"skipped by a false IF, ns, 1 thread", "BM_LimitSkipped<Form::If>/1", nullptr, 10},
        {"skipped by EVERY_N, ns, 8 threads", "BM_LimitSkipped<Form::EveryN>/8", nullptr, 0},
        {"held tag skipped by EVERY_N, ns, 1 thread", "BM_HeldLimitSkipped<Form::EveryN>/1",
         nullptr, 0},
        {"held tag skipped by FIRST_N, ns, 1 thread", "BM_HeldLimitSkipped<Form::FirstN>/1",
         nullptr, 0},
        {"held tag skipped by EVERY_MS, ns, 1 thread", "BM_HeldLimitSkipped<Form::EveryMs>/1",
         nullptr, 0},
});

BENCHMARK_TEMPLATE(BM_LimitSuppressed, Form::EveryN)->Apply(onOneAndEightThreads);
BENCHMARK_TEMPLATE(BM_LimitSuppressed, Form::FirstN)->Apply(onOneAndEightThreads);
BENCHMARK_TEMPLATE(BM_LimitSuppressed, Form::EveryMs)->Apply(onOneAndEightThreads);
BENCHMARK_TEMPLATE(BM_LimitSuppressed, Form::If)->Apply(onOneAndEightThreads);
BENCHMARK_TEMPLATE(BM_LimitSkipped, Form::EveryN)->Apply(onOneAndEightThreads);
BENCHMARK_TEMPLATE(BM_LimitSkipped, Form::FirstN)->Apply(onOneAndEightThreads);
BENCHMARK_TEMPLATE(BM_LimitSkipped, Form::EveryMs)->Apply(onOneAndEightThreads);
BENCHMARK_TEMPLATE(BM_LimitSkipped, Form::If)->Apply(onOneAndEightThreads);
BENCHMARK_TEMPLATE(BM_HeldLimitSkipped, Form::EveryN)->Threads(1)->UseRealTime();
BENCHMARK_TEMPLATE(BM_HeldLimitSkipped, Form::FirstN)->Threads(1)->UseRealTime();
BENCHMARK_TEMPLATE(BM_HeldLimitSkipped, Form::EveryMs)->Threads(1)->UseRealTime();

}  // namespace
