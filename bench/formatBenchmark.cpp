// Prices the five camera lines of cameraLines.h four ways, on 1 and 8 threads: the C library's
// vsnprintf and the discarding write, the library's formatter the same way, the call-site
// macro, and spdlog's null-sink logger. Registered in the same benchmark binary.
#include <benchmark/benchmark.h>

#include <string>

#include "benchRatios.h"
#include "cameraLines.h"

namespace {

using namespace camera_lines;

void runLine(benchmark::State& state, int (*line)(int)) {
    int frame = 0;
    for (auto _ : state) benchmark::DoNotOptimize(line(++frame));
}

template <typename Line>
bool registerLine() {
    const std::string name = std::string("BM_") + Line::kName;
    auto both = [](benchmark::internal::Benchmark* bench) {
        bench->Threads(1)->Threads(8)->UseRealTime();
    };
    both(benchmark::RegisterBenchmark((name + "Vsnprintf").c_str(), runLine, Line::vsnprintfLine));
    both(benchmark::RegisterBenchmark((name + "Formatter").c_str(), runLine, Line::formatterLine));
    both(benchmark::RegisterBenchmark((name + "Macro").c_str(), runLine, Line::macroLine));
#if PLOG_BENCH_SPDLOG
    both(benchmark::RegisterBenchmark((name + "Spdlog").c_str(), [](benchmark::State& state) {
        int frame = 0;
        for (auto _ : state) Line::spdlogLine(++frame);
    }));
#endif
    return true;
}

const bool kLines = registerLine<Frame>() && registerLine<Request>() && registerLine<State>() &&
                    registerLine<Exposure>() && registerLine<Buffer>();

// The written macro's target against vsnprintf (0.5) is in instructions
// (scripts/format-instructions): in wall time its ratio moves with where the library's copy of
// the formatter's loops lands, so it is shown for reference.
#define PLOG_LINE_RATIOS_(Name)                                                              \
    {"written macro / bare vsnprintf, " #Name ", 1 thread", "BM_" #Name "Macro/1",           \
     "BM_" #Name "Vsnprintf/1", 0},                                                          \
            {"formatter / bare vsnprintf, " #Name ", 1 thread", "BM_" #Name "Formatter/1",   \
             "BM_" #Name "Vsnprintf/1", 0},                                                  \
            {"written macro / spdlog null sink, " #Name ", 1 thread", "BM_" #Name "Macro/1", \
             "BM_" #Name "Spdlog/1", 1.0},                                                   \
    {                                                                                        \
        "written macro / spdlog null sink, " #Name ", 8 threads", "BM_" #Name "Macro/8",     \
                "BM_" #Name "Spdlog/8", 1.0                                                  \
    }

const bool kLineRatios = addBenchRatios({
        PLOG_LINE_RATIOS_(Frame),
        PLOG_LINE_RATIOS_(Request),
        PLOG_LINE_RATIOS_(State),
        PLOG_LINE_RATIOS_(Exposure),
        PLOG_LINE_RATIOS_(Buffer),
});

}  // namespace
