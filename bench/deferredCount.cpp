// Runs one of the five camera lines `count` times on the calling thread, for an instruction count
// of that thread alone under callgrind (--separate-threads): `vsnprintf<Line>` is the C library's
// vsnprintf of the line into a stack buffer, then the discarding write; `deferred<Line>` the
// PLOGI macro with the deferred writer running, whose thread is counted apart; `handle<Line>` a
// handle's line with the writer running (its text formatted on the caller). The queue is large
// enough for every line of the run, so the caller never waits or drops whatever the writer does.
// Usage: deferredCount CASE COUNT; with no arguments, lists the cases.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cameraLines.h"
#include "countCases.h"
#include "pipelineLog.h"
#include "pipelineLogPlatform.h"

extern "C" [[gnu::noinline]] int __android_log_write(int prio, const char* tag, const char* text) {
    __asm__ __volatile__("" : : "r"(prio), "r"(tag), "r"(text) : "memory");
    return 1;
}

namespace {

using camera_lines::Buffer;
using camera_lines::Exposure;
using camera_lines::Frame;
using camera_lines::Request;
using camera_lines::State;

[[gnu::noinline]] int handleFrame(int frame) {
    return _log("CamBenchLines", PLOG_INFO)
            .__print_log_("frame %d: %d buffers, exposure %.3f ms", frame, 4 + (frame & 3),
                          33.3333 + (frame & 7));
}

struct Way {
    const char* name;
    int (*run)(int);
    bool deferred;
};
#define PLOG_DEFERRED_WAYS_(Line)                             \
    Way{"vsnprintf" #Line, Line::vsnprintfLine, false}, Way { \
        "deferred" #Line, Line::macroLine, true               \
    }
constexpr Way kWays[] = {
        PLOG_DEFERRED_WAYS_(Frame),  PLOG_DEFERRED_WAYS_(Request),
        PLOG_DEFERRED_WAYS_(State),  PLOG_DEFERRED_WAYS_(Exposure),
        PLOG_DEFERRED_WAYS_(Buffer), {"handleFrame", handleFrame, true},
};
#undef PLOG_DEFERRED_WAYS_

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        for (const Way& way : kWays) std::printf("%s\n", way.name);
        return argc == 1 ? 0 : 2;
    }
    const Way* way = nullptr;
    for (const Way& each : kWays) {
        if (std::strcmp(each.name, argv[1]) == 0) way = &each;
    }
    if (way == nullptr) {
        std::fprintf(stderr, "deferredCount: no case %s\n", argv[1]);
        return 2;
    }
    const int count = std::atoi(argv[2]);
    if (way->deferred) {
        LogDeferOptions options;
        options.queueBytes = size_t{16} * 1024 * 1024;
        if (!logDeferWrites(options)) return 2;
    }
    int sum = way->run(0);  // the first pass: the call site's set-up, the queue, the plan
    for (int frame = 1; frame <= count; ++frame) sum += way->run(frame);
    if (way->deferred) logStopDeferring();
    return sum < 0;
}
