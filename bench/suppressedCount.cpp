// Runs one suppressed macro shape a given number of times, for instruction counts: run under
// `valgrind --tool=callgrind` with N and with 2N, the difference over N is the cost of one pass,
// the set-up and the process's start cancelled (scripts/suppressed-instructions does it).
// Usage: suppressedCount <case> <count>; with no arguments, lists the cases.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pipelineLog.h"

namespace {

// Keeps a value alive without a store the compiler could drop.
template <typename T>
void keep(const T& value) {
    asm volatile("" : : "r"(value) : "memory");
}

LogPriority* heldTag() {
    static LogPriority* sTag = Logger::instance()->findPriority("CamSuppressedHeld");
    return sTag;
}

// Camera names of 6 to 23 bytes, asked in turn: the lookup's short, word and two-word cases.
constexpr const char* kCameraNames[] = {
        "CamIsp",     "CamHal3Mgr",   "CamSensorNode",     "CamJpegThread",
        "CamAecCtrl", "CamAwbWorker", "CamFaceDispatcher", "CamRequestResultHandler"};
constexpr long kCameraNameCount = sizeof(kCameraNames) / sizeof(kCameraNames[0]);

const char* cameraName(long i) {
    return kCameraNames[i % kCameraNameCount];
}

}  // namespace

// A name macro in an inline helper that two functions call: the shape whose helper must stay
// inlinable, with its check in each caller.
// External, as a header's helper and its callers in other units are.
int suppressedHelper(int frame);
int suppressedCallerA(int frame);
int suppressedCallerB(int frame);
inline int suppressedHelper(int frame) {
    return PLOGV("CamSuppressedShape", "frame %d", frame);
}
[[gnu::noinline]] int suppressedCallerA(int frame) {
    return suppressedHelper(frame) + 1;
}
[[gnu::noinline]] int suppressedCallerB(int frame) {
    return suppressedHelper(frame * 2) + 3;
}

namespace {

// Each case a function of its own, so that no case's code moves another's registers.
#define PLOG_COUNT_CASE_(name, body)                            \
    [[gnu::noinline]] void name(long count, LogPriority* tag) { \
        (void)tag;                                              \
        for (long i = 0; i < count; ++i) {                      \
            body;                                               \
        }                                                       \
    }
PLOG_COUNT_CASE_(loopAlone, keep(i))
PLOG_COUNT_CASE_(heldNoArgument, keep(PLOGV(tag, "frame")))
PLOG_COUNT_CASE_(heldCounter, keep(PLOGV(tag, "frame %ld", i)))
PLOG_COUNT_CASE_(nameNoArgument, keep(PLOGV("CamSuppressedName", "frame")))
PLOG_COUNT_CASE_(nameCounter, keep(PLOGV("CamSuppressedName", "frame %ld", i)))
PLOG_COUNT_CASE_(heldEveryNCounter, keep(PLOGV_EVERY_N(tag, 4, "frame %ld", i)))
PLOG_COUNT_CASE_(nameEveryNCounter, keep(PLOGV_EVERY_N("CamSuppressedName", 4, "frame %ld", i)))
PLOG_COUNT_CASE_(heldIfCounter, keep(PLOGV_IF(i > 3, tag, "frame %ld", i)))
PLOG_COUNT_CASE_(nameIfCounter, keep(PLOGV_IF(i > 3, "CamSuppressedName", "frame %ld", i)))
PLOG_COUNT_CASE_(twoCallers, keep(suppressedCallerA(static_cast<int>(i)));
                 keep(suppressedCallerB(static_cast<int>(i))))
PLOG_COUNT_CASE_(heldEnabled, keep(PLOG_ENABLED(tag, PLOG_VERBOSE)))
PLOG_COUNT_CASE_(nameEnabled, keep(PLOG_ENABLED("CamSuppressedName", PLOG_VERBOSE)))
PLOG_COUNT_CASE_(isLoggableName, keep(logIsLoggable("CamSuppressedName", PLOG_VERBOSE)))
PLOG_COUNT_CASE_(isLoggableNames, keep(logIsLoggable(cameraName(i), PLOG_VERBOSE)))
PLOG_COUNT_CASE_(isLoggableLongName,
                 keep(logIsLoggable("CamRequestResultHandlerForCamera0", PLOG_VERBOSE)))
PLOG_COUNT_CASE_(logByName, keep(_log("CamSuppressedName", PLOG_VERBOSE).__print_log_("frame")))
PLOG_COUNT_CASE_(logByNames, keep(_log(cameraName(i), PLOG_VERBOSE).__print_log_("frame")))
#undef PLOG_COUNT_CASE_

struct Case {
    const char* name;
    void (*run)(long, LogPriority*);
};
#define PLOG_COUNT_ENTRY_(name) \
    { #name, name }
constexpr Case kCases[] = {
        PLOG_COUNT_ENTRY_(loopAlone),          PLOG_COUNT_ENTRY_(heldNoArgument),
        PLOG_COUNT_ENTRY_(heldCounter),        PLOG_COUNT_ENTRY_(nameNoArgument),
        PLOG_COUNT_ENTRY_(nameCounter),        PLOG_COUNT_ENTRY_(heldEveryNCounter),
        PLOG_COUNT_ENTRY_(nameEveryNCounter),  PLOG_COUNT_ENTRY_(heldIfCounter),
        PLOG_COUNT_ENTRY_(nameIfCounter),      PLOG_COUNT_ENTRY_(twoCallers),
        PLOG_COUNT_ENTRY_(heldEnabled),        PLOG_COUNT_ENTRY_(nameEnabled),
        PLOG_COUNT_ENTRY_(isLoggableName),     PLOG_COUNT_ENTRY_(isLoggableNames),
        PLOG_COUNT_ENTRY_(isLoggableLongName), PLOG_COUNT_ENTRY_(logByName),
        PLOG_COUNT_ENTRY_(logByNames),
};
#undef PLOG_COUNT_ENTRY_

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        for (const Case& c : kCases) std::printf("%s\n", c.name);
        return argc == 1 ? 0 : 2;
    }
    // Every tag at its default level, which suppresses PLOG_VERBOSE; each site's first passes
    // (the ones the library decides, and the tags of the names asked in turn) run before the
    // counted ones.
    LogPriority* tag = heldTag();
    const long count = std::atol(argv[2]);
    for (const Case& c : kCases) {
        if (std::strcmp(argv[1], c.name) != 0) continue;
        c.run(kCameraNameCount, tag);
        c.run(count, tag);
        return 0;
    }
    std::fprintf(stderr, "suppressedCount: no case %s\n", argv[1]);
    return 2;
}
