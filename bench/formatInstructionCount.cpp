// Runs one way of one camera line (cameraLines.h) `count` times, for an instruction count:
// callgrind's total for 2N messages less its total for N, over N, is one message without the
// program's start and end. `flush` records `count` messages and writes them with
// logFlushRecorded(), `record` only records them: the difference prices the flush.
// Usage: formatInstructionCount WAY LINE COUNT
//   WAY: vsnprintf formatter macro spdlog record flush; LINE: Frame Request State Exposure Buffer
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cameraLines.h"
#include "pipelineLogPlatform.h"

extern "C" [[gnu::noinline]] int __android_log_write(int prio, const char* tag, const char* text) {
    __asm__ __volatile__("" : : "r"(prio), "r"(tag), "r"(text) : "memory");
    return 1;
}

int recordFrames(int count);  // formatInstructionRecord.cpp

namespace {

template <typename Line>
int (*way(const char* name))(int) {
    if (std::strcmp(name, "vsnprintf") == 0) return Line::vsnprintfLine;
    if (std::strcmp(name, "formatter") == 0) return Line::formatterLine;
    if (std::strcmp(name, "macro") == 0) return Line::macroLine;
#if PLOG_BENCH_SPDLOG
    if (std::strcmp(name, "spdlog") == 0) {
        return [](int frame) {
            Line::spdlogLine(frame);
            return 0;
        };
    }
#endif
    return nullptr;
}

int (*lineWay(const char* wayName, const char* line))(int) {
    using namespace camera_lines;
    if (std::strcmp(line, "Frame") == 0) return way<Frame>(wayName);
    if (std::strcmp(line, "Request") == 0) return way<Request>(wayName);
    if (std::strcmp(line, "State") == 0) return way<State>(wayName);
    if (std::strcmp(line, "Exposure") == 0) return way<Exposure>(wayName);
    if (std::strcmp(line, "Buffer") == 0) return way<Buffer>(wayName);
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s WAY LINE COUNT\n", argv[0]);
        return 2;
    }
    const int count = std::atoi(argv[3]);
    // A suppressed pass first, as any camera process has made long before: the "default" tag.
    (void)_log("CamBenchLines", PLOG_VERBOSE);
    if (std::strcmp(argv[1], "record") == 0 || std::strcmp(argv[1], "flush") == 0) {
        (void)recordFrames(count);
        if (std::strcmp(argv[1], "flush") == 0) (void)logFlushRecorded();
        return 0;
    }
    int (*call)(int) = lineWay(argv[1], argv[2]);
    if (call == nullptr) {
        std::fprintf(stderr, "unknown way or line\n");
        return 2;
    }
    (void)call(0);  // the line's first pass: its call site's set-up
    int sum = 0;
    for (int frame = 1; frame <= count; ++frame) sum += call(frame);
    return sum < 0;  // keeps the calls
}
