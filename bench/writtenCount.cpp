// Runs one written road of the Frame camera line `count` times, for an instruction count under
// callgrind: its total for 2N messages less its total for N, over N, is one message without the
// program's start and the road's first pass (scripts/written-instructions does it). Every road
// writes "frame %d: %d buffers, exposure %.3f ms" at PLOG_INFO on a tag at its default level to
// a discarding writer; `formatterBare` is the floor they are priced against: the library's
// formatter into a stack buffer of the library's size, then the write (`vsnprintfBare` the same
// with the C library's). A road named ...Fresh runs in a process that has never suppressed a
// message, so the "default" tag is not made: a line that has only ever written, as a camera
// process's INFO, WARN and ERROR lines at their tags' default level are. Usage: writtenCount ROAD
// COUNT; with no arguments, lists the roads.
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

#define PLOG_FRAME_ "frame %d: %d buffers, exposure %.3f ms"
#define PLOG_FRAME_ARGUMENTS_ frame, 4 + (frame & 3), 33.3333 + (frame & 7)

// A name the compiler cannot see through, as a line that names its tag by a variable.
const char* volatile gName = "CamWrittenPointer";
LogPriority* gHeld = nullptr;
// Four camera objects' names, in turn: one line that four cameras share.
const std::string kCameras[] = {"CamWrittenIsp0", "CamWrittenSensor1", "CamWrittenHal3Mgr",
                                "CamWrittenJpeg3"};
const char* cameraOf(int frame) {
    return kCameras[frame & 3].c_str();
}
bool volatile gTrue = true;

LogPriority* held() {
    if (gHeld == nullptr) gHeld = Logger::instance()->findPriority("CamWrittenHeld");
    return gHeld;
}

// Each road a function of its own, never inlined into the loop.
#define PLOG_WRITTEN_ROAD_(name, body)      \
    [[gnu::noinline]] int name(int frame) { \
        return body;                        \
    }
PLOG_WRITTEN_ROAD_(vsnprintfBare,
                   camera_lines::vsnprintfAndDiscard(PLOG_FRAME_, PLOG_FRAME_ARGUMENTS_))
PLOG_WRITTEN_ROAD_(formatterBare,
                   camera_lines::formatterAndDiscard(PLOG_FRAME_, PLOG_FRAME_ARGUMENTS_))
PLOG_WRITTEN_ROAD_(nameLiteral, PLOGI("CamWrittenLiteral", PLOG_FRAME_, PLOG_FRAME_ARGUMENTS_))
PLOG_WRITTEN_ROAD_(namePointer, PLOGI(gName, PLOG_FRAME_, PLOG_FRAME_ARGUMENTS_))
PLOG_WRITTEN_ROAD_(heldTag, PLOGI(held(), PLOG_FRAME_, PLOG_FRAME_ARGUMENTS_))
PLOG_WRITTEN_ROAD_(nameCameras, PLOGI(cameraOf(frame), PLOG_FRAME_, PLOG_FRAME_ARGUMENTS_))
PLOG_WRITTEN_ROAD_(nameEveryN,
                   PLOGI_EVERY_N("CamWrittenLimited", 1, PLOG_FRAME_, PLOG_FRAME_ARGUMENTS_))
PLOG_WRITTEN_ROAD_(nameFirstN,
                   PLOGI_FIRST_N("CamWrittenLimited", 1 << 30, PLOG_FRAME_, PLOG_FRAME_ARGUMENTS_))
PLOG_WRITTEN_ROAD_(nameIf, PLOGI_IF(gTrue, "CamWrittenLimited", PLOG_FRAME_, PLOG_FRAME_ARGUMENTS_))
PLOG_WRITTEN_ROAD_(heldEveryN, PLOGI_EVERY_N(held(), 1, PLOG_FRAME_, PLOG_FRAME_ARGUMENTS_))
PLOG_WRITTEN_ROAD_(heldFirstN, PLOGI_FIRST_N(held(), 1 << 30, PLOG_FRAME_, PLOG_FRAME_ARGUMENTS_))
PLOG_WRITTEN_ROAD_(heldIf, PLOGI_IF(gTrue, held(), PLOG_FRAME_, PLOG_FRAME_ARGUMENTS_))
PLOG_WRITTEN_ROAD_(logByName, _log("CamWrittenLog", PLOG_INFO)
                                      .__print_log_(PLOG_FRAME_, PLOG_FRAME_ARGUMENTS_))
PLOG_WRITTEN_ROAD_(handle,
                   LogMessage(held(), PLOG_INFO).__print_log_(PLOG_FRAME_, PLOG_FRAME_ARGUMENTS_))
PLOG_WRITTEN_ROAD_(
        enabledThenHandle,
        PLOG_ENABLED("CamWrittenEnabled", PLOG_INFO)
                ? LogMessage(held(), PLOG_INFO).__print_log_(PLOG_FRAME_, PLOG_FRAME_ARGUMENTS_)
                : 0)
#undef PLOG_WRITTEN_ROAD_

using Road = count_cases::Case<int (*)(int)>;
constexpr Road kRoads[] = {
        PLOG_COUNT_ENTRY_(vsnprintfBare),
        PLOG_COUNT_ENTRY_(formatterBare),
        PLOG_COUNT_ENTRY_(nameLiteral),
        PLOG_COUNT_ENTRY_(namePointer),
        PLOG_COUNT_ENTRY_(heldTag),
        PLOG_COUNT_ENTRY_(nameCameras),
        PLOG_COUNT_ENTRY_(nameEveryN),
        PLOG_COUNT_ENTRY_(nameFirstN),
        PLOG_COUNT_ENTRY_(nameIf),
        PLOG_COUNT_ENTRY_(heldEveryN),
        PLOG_COUNT_ENTRY_(heldFirstN),
        PLOG_COUNT_ENTRY_(heldIf),
        PLOG_COUNT_ENTRY_(logByName),
        PLOG_COUNT_ENTRY_(handle),
        PLOG_COUNT_ENTRY_(enabledThenHandle),
};

constexpr char kFresh[] = "Fresh";

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        for (const Road& road : kRoads) {
            std::printf("%s\n", road.name);
            if (road.run != vsnprintfBare && road.run != formatterBare)
                std::printf("%s%s\n", road.name, kFresh);
        }
        return argc == 1 ? 0 : 2;
    }
    const int count = std::atoi(argv[2]);
    std::string asked = argv[1];
    // A suppressed message first, as a camera process has written long before its steady state:
    // it makes the "default" tag.
    if (!count_cases::takeSuffix(asked, kFresh)) (void)_log("CamWrittenOther", PLOG_VERBOSE);
    const Road* road = count_cases::find(kRoads, asked);
    if (road == nullptr) {
        std::fprintf(stderr, "writtenCount: no road %s\n", argv[1]);
        return 2;
    }
    int sum = road->run(0);  // the road's first pass: its call site's set-up
    for (int frame = 1; frame <= count; ++frame) sum += road->run(frame);
    return sum < 0;  // keeps the calls
}
