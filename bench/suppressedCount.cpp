// Runs one suppressed road (a macro shape, a limit's skip, _log(), logIsLoggable()) a given
// number of times, for instruction counts: run under
// `valgrind --tool=callgrind` with N and with 2N, the difference over N is the cost of one pass,
// the set-up and the process's start cancelled (scripts/suppressed-instructions does it).
// Usage: suppressedCount <case> <count>; with no arguments, lists the cases.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "countCases.h"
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

// Four camera objects' names of 8 to 16 bytes, each in a string of its own, as a member function
// that logs under its object's name (PLOGV(mName.c_str(), ...)) sees them.
const std::string kCameras[] = {"CamIspPipe0", "CamSensorNode1", "CamHal3Manager02", "CamJpeg3"};
const char* const volatile gCameraName = kCameras[2].c_str();

const char* const kCameraNamesOf[] = {kCameras[0].c_str(), kCameras[1].c_str(), kCameras[2].c_str(),
                                      kCameras[3].c_str()};

const char* cameraOf(long i) {
    return kCameraNamesOf[i & 3];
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
PLOG_COUNT_CASE_(logByNameCounter,
                 keep(_log("CamSuppressedName", PLOG_VERBOSE).__print_log_("frame %ld", i)))
PLOG_COUNT_CASE_(heldHandle, keep(LogMessage(tag, PLOG_VERBOSE).__print_log_("frame %ld", i)))
PLOG_COUNT_CASE_(heldFirstNSpent, keep(PLOGI_FIRST_N(tag, 1, "frame %ld", i)))
PLOG_COUNT_CASE_(nameFirstNSpent, keep(PLOGI_FIRST_N("CamSuppressedName", 1, "frame %ld", i)))
PLOG_COUNT_CASE_(nameEveryNSkipped,
                 keep(PLOGI_EVERY_N("CamSuppressedName", 1 << 30, "frame %ld", i)))
PLOG_COUNT_CASE_(nameEveryMsSkipped,
                 keep(PLOGI_EVERY_MS("CamSuppressedName", 1 << 30, "frame %ld", i)))
PLOG_COUNT_CASE_(nameIfFalse, keep(PLOGI_IF(i < 0, "CamSuppressedName", "frame %ld", i)))
PLOG_COUNT_CASE_(variableName, keep(PLOGV(gCameraName, "frame %ld", i)))
PLOG_COUNT_CASE_(variableNames, keep(PLOGV(cameraOf(i), "frame %ld", i)))
PLOG_COUNT_CASE_(variableNamesEveryN, keep(PLOGV_EVERY_N(cameraOf(i), 4, "frame %ld", i)))
PLOG_COUNT_CASE_(variableNamesEnabled, keep(PLOG_ENABLED(cameraOf(i), PLOG_VERBOSE)))
#undef PLOG_COUNT_CASE_

// The four names of variableNames, one of them selected at this line with a level that still
// suppresses: that name's passes go to the library, the other three's stay inline.
[[gnu::noinline]] void variableNamesOneSelected(long count, LogPriority* /*tag*/) {
    static const int kSelected =
            logSetSiteLevel("func=variableNamesOneSelected,tag=CamHal3Manager02", PLOG_DEBUG);
    (void)kSelected;
    for (long i = 0; i < count; ++i) keep(PLOGV(cameraOf(i), "frame %ld", i));
}

using Case = count_cases::Case<void (*)(long, LogPriority*)>;
constexpr Case kCases[] = {
        PLOG_COUNT_ENTRY_(loopAlone),
        PLOG_COUNT_ENTRY_(heldNoArgument),
        PLOG_COUNT_ENTRY_(heldCounter),
        PLOG_COUNT_ENTRY_(nameNoArgument),
        PLOG_COUNT_ENTRY_(nameCounter),
        PLOG_COUNT_ENTRY_(heldEveryNCounter),
        PLOG_COUNT_ENTRY_(nameEveryNCounter),
        PLOG_COUNT_ENTRY_(heldIfCounter),
        PLOG_COUNT_ENTRY_(nameIfCounter),
        PLOG_COUNT_ENTRY_(twoCallers),
        PLOG_COUNT_ENTRY_(heldEnabled),
        PLOG_COUNT_ENTRY_(nameEnabled),
        PLOG_COUNT_ENTRY_(isLoggableName),
        PLOG_COUNT_ENTRY_(isLoggableNames),
        PLOG_COUNT_ENTRY_(isLoggableLongName),
        PLOG_COUNT_ENTRY_(logByName),
        PLOG_COUNT_ENTRY_(logByNames),
        PLOG_COUNT_ENTRY_(logByNameCounter),
        PLOG_COUNT_ENTRY_(heldHandle),
        PLOG_COUNT_ENTRY_(heldFirstNSpent),
        PLOG_COUNT_ENTRY_(nameFirstNSpent),
        PLOG_COUNT_ENTRY_(nameEveryNSkipped),
        PLOG_COUNT_ENTRY_(nameEveryMsSkipped),
        PLOG_COUNT_ENTRY_(nameIfFalse),
        PLOG_COUNT_ENTRY_(variableName),
        PLOG_COUNT_ENTRY_(variableNames),
        PLOG_COUNT_ENTRY_(variableNamesEveryN),
        PLOG_COUNT_ENTRY_(variableNamesEnabled),
        PLOG_COUNT_ENTRY_(variableNamesOneSelected),
};

}  // namespace

int main(int argc, char** argv) {
    // A case named ...Seasoned runs in a process that has suppressed a message before (the
    // "default" tag made), where a name site's inline check reads its tag's level from its first
    // pass on; the others in one that has not, unless the case itself suppresses.
    constexpr char kSeasoned[] = "Seasoned";
    if (argc != 3) {
        for (const Case& c : kCases) std::printf("%s\n%s%s\n", c.name, c.name, kSeasoned);
        return argc == 1 ? 0 : 2;
    }
    std::string asked = argv[1];
    if (count_cases::takeSuffix(asked, kSeasoned)) (void)_log("CamSuppressedOther", PLOG_VERBOSE);
    // Every tag at its default level, which suppresses PLOG_VERBOSE; each site's first passes
    // (the ones the library decides, and the tags of the names asked in turn) run before the
    // counted ones.
    LogPriority* tag = heldTag();
    const long count = std::atol(argv[2]);
    const Case* c = count_cases::find(kCases, asked);
    if (c == nullptr) {
        std::fprintf(stderr, "suppressedCount: no case %s\n", argv[1]);
        return 2;
    }
    c->run(kCameraNameCount, tag);
    c->run(count, tag);
    return 0;
}
