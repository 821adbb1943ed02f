// A camera pipeline for a few frames: four components on their own threads log through _log()
// at different levels; halfway through, one tag's level is changed by name, and for the last
// frame the global override digit is set. Its output is the log records themselves. With --watch,
// a property changes halfway too and the watched level follows without a restart; with --dump,
// the state of every tag is printed at the end. With --record, CamIsp's suppressed detail is kept
// in memory, and an error injected halfway writes the frames before it first. With --crash,
// CamSensor's suppressed lines are recorded too, and its thread writes into a null buffer in the
// last frame: the library's crash handler writes what was recorded to the log, and the process
// dies of SIGSEGV as it would have without the library. With --sites, CamHal3 polls its queue and
// logs every poll, the frames paced so that the flood view can take its rate: halfway, the
// control thread finds that line among the busiest sites of the dump, silences it alone, turns
// one verbose line of CamIsp on, and at the end prints the catalogue of the demo's sites.
// The demo's macros record with --record: the recorder's hook is compiled in only where asked
// for.
#define PLOG_RECORDER 1

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pipelineLog.h"
#include "pipelineLogHost.h"

namespace {

constexpr char kUsage[] =
        "usage: pipelineDemo [--frames N] [--set TAG=LEVEL]... [--off] [--override DIGIT]\n"
        "                    [--watch] [--dump] [--record] [--crash] [--sites]\n"
        "  --frames N        frames to run, 1 to 1000 (default 7)\n"
        "  --set TAG=LEVEL   set persist.vendor.cam.plog.TAG before the pipeline starts\n"
        "  --off             set persist.vendor.cam.plog.off=1 (tags at 4 drop to errors)\n"
        "  --override DIGIT  the global override digit set for the last frame (default 2;\n"
        "                    4 means no override)\n"
        "  --watch           follow property changes live: halfway, a control thread sets\n"
        "                    persist.vendor.cam.plog.CamSensor=4 and its debug lines appear\n"
        "  --dump            write the dump of every tag (logDump()) to stdout at the end\n"
        "  --record          record CamIsp's suppressed lines up to verbose in memory; an error\n"
        "                    injected halfway writes them before itself\n"
        "  --crash           --record, and CamSensor's debug lines too; CamSensor's thread then\n"
        "                    writes into a null buffer in the last frame: the recorded lines\n"
        "                    reach the log before the process dies of SIGSEGV\n"
        "  --sites           CamHal3 floods the log with a poll line, frames paced at 300 ms:\n"
        "                    halfway the busiest line is found in the dump and silenced\n"
        "                    alone, one verbose CamIsp line turned on; then the catalogue\n"
        "Properties are read from the file named by PLOG_PROPERTIES.\n";

struct Options {
    int frames = 7;  // with every third line written, the last frame is one that shows
    char overrideDigit = '2';
    bool watch = false;
    bool dump = false;
    bool record = false;
    bool crash = false;
    bool sites = false;
};

// With --sites: the polls CamHal3 logs each frame, and the time a frame takes.
int gPollsPerFrame = 0;
constexpr int kPolls = 100;
constexpr auto kPacedFrame = std::chrono::milliseconds(300);

// The frame at which the ISP reports an injected error (--record), or 0.
int gErrorFrame = 0;
// The frame at which the sensor writes into a null buffer (--crash), or 0: the bug the crash
// handler is for, a buffer that never came back from the driver.
int gCrashFrame = 0;
unsigned char gFrameBuffer[64];
unsigned char* volatile gLostBuffer = nullptr;

bool parseInt(const char* text, long low, long high, long* out) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < low || value > high) return false;
    *out = value;
    return true;
}

// Returns false, with a message, for anything it does not understand.
bool parseArguments(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        long number = 0;
        if (arg == "--frames" && hasValue) {
            if (!parseInt(argv[++i], 1, 1000, &number)) {
                std::fprintf(stderr, "pipelineDemo: --frames wants 1 to 1000, not '%s'\n", argv[i]);
                return false;
            }
            options->frames = static_cast<int>(number);
        } else if (arg == "--set" && hasValue) {
            const std::string assignment = argv[++i];
            const size_t equals = assignment.find('=');
            if (equals == 0 || equals == std::string::npos ||
                !parseInt(assignment.c_str() + equals + 1, -1000, 1000, &number)) {
                std::fprintf(stderr, "pipelineDemo: --set wants TAG=LEVEL, not '%s'\n",
                             assignment.c_str());
                return false;
            }
            const std::string key = "persist.vendor.cam.plog." + assignment.substr(0, equals);
            if (property_set(key.c_str(), assignment.c_str() + equals + 1) != 0) {
                std::fprintf(stderr, "pipelineDemo: cannot set %s\n", key.c_str());
                return false;
            }
        } else if (arg == "--off") {
            property_set("persist.vendor.cam.plog.off", "1");
        } else if (arg == "--watch") {
            options->watch = true;
        } else if (arg == "--dump") {
            options->dump = true;
        } else if (arg == "--record") {
            options->record = true;
        } else if (arg == "--sites") {
            options->sites = true;
        } else if (arg == "--crash") {
            options->record = true;
            options->crash = true;
        } else if (arg == "--override" && hasValue) {
            const char* digit = argv[++i];
            if (std::strlen(digit) != 1 || digit[0] < '0' || digit[0] > '9') {
                std::fprintf(stderr, "pipelineDemo: --override wants one digit, not '%s'\n", digit);
                return false;
            }
            options->overrideDigit = digit[0];
        } else {
            std::fprintf(stderr, "pipelineDemo: unknown or incomplete argument '%s'\n", argv[i]);
            return false;
        }
    }
    return true;
}

// Lets the components take their turns in pipeline order, so the output reads frame by frame.
class Turns {
  public:
    void wait(int turn) {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait(lock, [&] { return mTurn == turn; });
    }
    void next() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ++mTurn;
        }
        mChanged.notify_all();
    }

  private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    int mTurn = 0;
};

using Stage = std::function<void(int frame)>;

// Per-frame lines go out once every kEveryFrames frames of those each tag's level lets through,
// so that a pipeline at 30 frames a second does not flood the log.
constexpr int kEveryFrames = 3;

void sensor(int frame) {
    PLOGI_EVERY_N("CamSensor", kEveryFrames, "frame %d: exposure %d us, gain %.2f", frame,
                  8000 + 250 * frame, 1.0 + 0.125 * frame);
    PLOGD_EVERY_N("CamSensor", kEveryFrames, "frame %d: readout done", frame);
    unsigned char* const buffer = frame == gCrashFrame ? gLostBuffer : gFrameBuffer;
    PLOGD("CamSensor", "frame %d: buffer %p queued", frame, static_cast<void*>(buffer));
    buffer[0] = static_cast<unsigned char>(frame);  // null at gCrashFrame: SIGSEGV
}

void isp(int frame) {
    PLOGW_EVERY_N("CamIsp", kEveryFrames, "frame %d: AWB not converged yet", frame);
    PLOGD_EVERY_N("CamIsp", kEveryFrames, "frame %d: 3A stats ready", frame);
    PLOGV_EVERY_N("CamIsp", kEveryFrames, "frame %d: lens shading table %d", frame, frame % 3);
    if (frame == gErrorFrame) {
        PLOGE("CamIsp", "frame %d: injected error: 3A statistics timed out", frame);
    }
}

void hal3(int frame) {
    for (int poll = 0; poll < gPollsPerFrame; ++poll) {
        PLOGD("CamHal3", "frame %d: queue polled %d", frame, poll);
    }
    PLOGI_EVERY_N("CamHal3", kEveryFrames, "frame %d: capture result sent", frame);
    PLOGD_EVERY_N("CamHal3", kEveryFrames, "frame %d: %d buffers in flight", frame, 2 + frame % 2);
}

void jpeg(int frame) {
    PLOGD_EVERY_N("CamJpeg", kEveryFrames, "frame %d: encoded %d KiB", frame, 900 + 13 * frame);
    PLOGV_EVERY_N("CamJpeg", kEveryFrames, "frame %d: quality 95, thumbnail 320x240", frame);
}

// The property change of --watch, made the way `adb shell setprop` would, then waited for: the
// watcher puts it in force within milliseconds. Without a watcher, an explicit reload does.
void changeWatchedProperty(int frame, bool watching) {
    property_set("persist.vendor.cam.plog.CamSensor", "4");
    if (!watching) logReloadLevels();
    for (int waited = 0; waited < 2000 && _log("CamSensor", PLOG_DEBUG).mSilent; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    _log("PipelineDemo", PLOG_INFO)
            .__print_log_("frame %d: setprop persist.vendor.cam.plog.CamSensor 4 (%s)", frame,
                          watching ? "watched" : "reloaded");
}

// --sites, halfway: the busiest line of the dump, silenced by its file and line alone, and one
// verbose line of CamIsp turned on by its tag and format.
void controlSites(int frame) {
    const std::string dump = logDumpString();
    const size_t busy = dump.find("\nbusy \"");
    if (busy == std::string::npos) {
        _log("PipelineDemo", PLOG_INFO).__print_log_("frame %d: no busy site in the dump", frame);
        return;
    }
    const std::string line = dump.substr(busy + 1, dump.find('\n', busy + 1) - busy - 1);
    _log("PipelineDemo", PLOG_INFO)
            .__print_log_("frame %d: the dump's busiest site: %s", frame, line.c_str());
    // "busy \"<file>:<line>\" ...": the selector of that one site.
    const size_t from = line.find('"') + 1;
    const std::string where = line.substr(from, line.find('"', from) - from);
    const size_t colon = where.rfind(':');
    const std::string selector =
            "file=" + where.substr(0, colon) + ",line=" + where.substr(colon + 1);
    const int silenced = logSetSiteLevel(selector, PLOG_ERROR);
    _log("PipelineDemo", PLOG_INFO)
            .__print_log_("frame %d: logSetSiteLevel(\"%s\", %d): %d site", frame, selector.c_str(),
                          PLOG_ERROR, silenced);
    const int verbose = logSetSiteLevel("tag=CamIsp,format=*lens shading*", PLOG_VERBOSE);
    _log("PipelineDemo", PLOG_INFO)
            .__print_log_(
                    "frame %d: logSetSiteLevel(\"tag=CamIsp,format=*lens shading*\", %d): "
                    "%d site",
                    frame, PLOG_VERBOSE, verbose);
}

// --sites, at the end: the catalogue's lines of this file's sites.
void printCatalogue() {
    const std::string catalogue = logSiteCatalogue();
    size_t at = 0;
    while (at < catalogue.size()) {
        const size_t end = catalogue.find('\n', at);
        const std::string line = catalogue.substr(at, end - at);
        if (line.find("pipelineDemo.cpp\"") != std::string::npos) std::printf("%s\n", line.c_str());
        at = end == std::string::npos ? catalogue.size() : end + 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    Options options;
    if (!parseArguments(argc, argv, &options)) {
        std::fputs(kUsage, stderr);
        return 2;
    }

    const bool watching = options.watch && logWatchProperties();
    if (options.watch && !watching) {
        std::fputs("pipelineDemo: this platform cannot watch properties; reloading instead\n",
                   stderr);
    }

    const std::vector<Stage> stages = {sensor, isp, hal3, jpeg};
    const int count = static_cast<int>(stages.size());
    const int halfway = (options.frames + 1) / 2;
    if (options.record) {
        // Kept in memory, not formatted: written only when the error comes.
        logRecordLevels("CamIsp", PLOG_VERBOSE);
        _log("PipelineDemo", PLOG_INFO)
                .__print_log_("logRecordLevels(\"CamIsp\", %d); error injected at frame %d",
                              PLOG_VERBOSE, halfway);
        gErrorFrame = halfway;
    }
    if (options.crash) {
        logRecordLevels("CamSensor", PLOG_DEBUG);
        _log("PipelineDemo", PLOG_INFO)
                .__print_log_("logRecordLevels(\"CamSensor\", %d); null buffer at frame %d",
                              PLOG_DEBUG, options.frames);
        gCrashFrame = options.frames;
    }
    if (options.sites) {
        // Reads the flood view's threshold from the properties: its warning is off until then.
        (void)logReloadLevels();
        gPollsPerFrame = kPolls;
    }
    Turns turns;
    std::vector<std::thread> threads;
    for (int s = 0; s < count; ++s) {
        threads.emplace_back([&, s] {
            for (int frame = 1; frame <= options.frames; ++frame) {
                turns.wait((frame - 1) * (count + 1) + s + 1);
                stages[static_cast<size_t>(s)](frame);
                turns.next();
            }
        });
    }
    // The control thread takes the first turn of every frame.
    for (int frame = 1; frame <= options.frames; ++frame) {
        turns.wait((frame - 1) * (count + 1));
        if (options.sites) std::this_thread::sleep_for(kPacedFrame);
        if (frame == halfway + 1 && options.sites) {
            controlSites(frame);
        } else if (frame == halfway + 1) {
            logSetLevel("CamIsp", PLOG_VERBOSE);
            _log("PipelineDemo", PLOG_INFO)
                    .__print_log_("frame %d: logSetLevel(\"CamIsp\", %d)", frame, PLOG_VERBOSE);
            if (options.watch) changeWatchedProperty(frame, watching);
        }
        if (frame == options.frames && frame > 1) {
            _log("PipelineDemo", PLOG_INFO)
                    .__print_log_("frame %d: global override digit '%c'", frame,
                                  options.overrideDigit);
            g_log_level[1] = options.overrideDigit;
        }
        turns.next();
    }
    for (auto& thread : threads) thread.join();
    if (options.sites) printCatalogue();
    // Dumped while the watcher still runs, so the dump shows the process as it ran.
    if (options.dump) logDump(STDOUT_FILENO);  // as a HAL's dump(fd) would
    if (watching) logStopWatching();
    return 0;
}
