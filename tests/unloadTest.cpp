// A component that logs through every macro form unloads for real with dlclose(), cycle after
// cycle, while the library's other threads log, change levels and watch properties.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testSupport.h"

namespace {

// The component module is made by the CMake build, which names it here; a build without it (the
// vendor tree's test module) skips the test.
#if defined(PLOG_UNLOAD_COMPONENT)
constexpr char kComponent[] = PLOG_UNLOAD_COMPONENT;
#else
constexpr char kComponent[] = "";
#endif

// Records one component load writes over four passes with its tags at PLOG_DEBUG. Each of its
// three sets of every form (on names, on its own tag, on a found tag) writes four levels of the
// plain forms each pass, EVERY_N(2) on two passes, FIRST_N(1) and EVERY_MS(1 h) once, the IF
// forms on the even passes: 40. Then a null and a std::string name each pass, and PLOG_ENABLED
// counted as one where it is true. Limited counts start again with every load.
constexpr int kRecordsPerLoad = 3 * (4 * 4 + 4 * 2 + 4 + 4 + 4 * 2) + 4 + 4 + 4;

// The same component built against the headers of the next layout version, and the namespace
// its library calls name.
#if defined(PLOG_NEXT_LAYOUT_COMPONENT)
constexpr char kNextLayoutComponent[] = PLOG_NEXT_LAYOUT_COMPONENT;
constexpr char kNextLayoutNamespace[] = PLOG_NEXT_LAYOUT_NAMESPACE;
#else
constexpr char kNextLayoutComponent[] = "";
constexpr char kNextLayoutNamespace[] = "";
#endif
// A component that calls only _log(), linked against this library, and the same linked against
// a library of the next layout version, with that version's symbol version.
#if defined(PLOG_NEXT_VERSION_COMPONENT)
constexpr char kVersionedComponent[] = PLOG_VERSIONED_COMPONENT;
constexpr char kNextVersionComponent[] = PLOG_NEXT_VERSION_COMPONENT;
constexpr char kNextSymbolVersion[] = PLOG_NEXT_SYMBOL_VERSION;
#else
constexpr char kVersionedComponent[] = "";
constexpr char kNextVersionComponent[] = "";
constexpr char kNextSymbolVersion[] = "";
#endif

bool mappedNow() {
    return imageMapped(kComponent);
}

// Threads that log, change levels and dump until the test ends, however it ends.
class BusyThreads {
  public:
    BusyThreads() {
        for (int t = 0; t < 3; ++t) {
            mThreads.emplace_back([this, t] {
                for (int round = 0; !mStop.load(); ++round) {
                    _log("UnloadBusy", PLOG_VERBOSE).__print_log_("busy %d", round);
                    PLOGV("UnloadBusy", "busy %d", round);
                    if (t == 0) logSetLevels("UnloadBusy", round % 2 ? PLOG_DEBUG : PLOG_ERROR);
                    if (t == 1 && round % 64 == 0) (void)logDumpString();
                }
            });
        }
        mWatching = logWatchProperties();
    }
    ~BusyThreads() {
        mStop = true;
        for (std::thread& thread : mThreads) thread.join();
        if (mWatching) logStopWatching();
        logClearLevels("UnloadBusy");
    }
    BusyThreads(const BusyThreads&) = delete;
    BusyThreads& operator=(const BusyThreads&) = delete;

  private:
    std::atomic<bool> mStop{false};
    bool mWatching = false;
    std::vector<std::thread> mThreads;
};

TEST(UnloadTest, ComponentUnloadsAfterEveryMacroFormWhileOthersLog) {
    if (kComponent[0] == '\0') GTEST_SKIP() << "built without the component module";
    setProperty(levelKey("UnloadMuted"), "-1");
    RecordCapture capture;
    const BusyThreads busy;

    constexpr int kCycles = stressCount(40, 10);
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        void* component = dlopen(kComponent, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(component, nullptr) << dlerror();
        auto logPass = reinterpret_cast<int (*)(int)>(dlsym(component, "plogUnloadComponentLog"));
        ASSERT_NE(logPass, nullptr) << dlerror();
        int written = 0;
        for (int pass = 0; pass < 4; ++pass) written += logPass(pass);
        EXPECT_EQ(written, kRecordsPerLoad) << "cycle " << cycle;
        if (cycle % 8 == 0) setProperty(levelKey("UnloadWake"), std::to_string(cycle));
        ASSERT_EQ(dlclose(component), 0) << dlerror();

        // Still loaded means something pins it: an RTLD_NOLOAD open finds it, and it is mapped.
        void* again = dlopen(kComponent, RTLD_NOW | RTLD_NOLOAD);
        if (again != nullptr) dlclose(again);
        ASSERT_EQ(again, nullptr) << "still loaded after cycle " << cycle;
        ASSERT_FALSE(mappedNow()) << "still mapped after cycle " << cycle;
    }
}

// dlopen() of `path` fails, bound now or lazily, with an error that names `missing`.
void expectNoLoad(const char* path, const char* missing) {
    for (int mode : {RTLD_NOW, RTLD_LAZY}) {
        void* handle = dlopen(path, mode | RTLD_LOCAL);
        const char* error = dlerror();
        EXPECT_EQ(handle, nullptr) << "mode " << mode;
        if (handle != nullptr) {
            (void)dlclose(handle);
        } else {
            EXPECT_THAT(error != nullptr ? error : "", ::testing::HasSubstr(missing))
                    << "mode " << mode;
        }
    }
}

// A component of another layout version fails to load, naming what it misses, where the same
// source built against these headers loads.
TEST(UnloadTest, ComponentOfAnotherLayoutVersionDoesNotLoad) {
    if (kNextLayoutComponent[0] == '\0') GTEST_SKIP() << "no component of another layout version";
    void* same = dlopen(kComponent, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(same, nullptr) << dlerror();
    EXPECT_EQ(dlclose(same), 0);

    expectNoLoad(kNextLayoutComponent, kNextLayoutNamespace);
}

// A component linked against a library of the next layout version fails to load, though it
// calls nothing of the macros' machinery; linked against this library, the same source loads
// and writes.
TEST(UnloadTest, ComponentLinkedAgainstAnotherLayoutVersionDoesNotLoad) {
    if (kNextVersionComponent[0] == '\0') GTEST_SKIP() << "no component of another version";
    void* same = dlopen(kVersionedComponent, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(same, nullptr) << dlerror();
    const auto log = reinterpret_cast<int (*)()>(dlsym(same, "plogVersionedComponentLog"));
    ASSERT_NE(log, nullptr);
    {
        RecordCapture capture;
        EXPECT_GT(log(), 0);
        EXPECT_EQ(capture.records().size(), 1u);
    }
    EXPECT_EQ(dlclose(same), 0);

    expectNoLoad(kNextVersionComponent, kNextSymbolVersion);
}

}  // namespace
