// The flood view: a site's counts equal the lines it wrote, from many threads at once; one site
// writing faster than the threshold is warned once a minute, one under it never; a cap drops
// what is over it and says exactly how many lines it dropped.
#include <dlfcn.h>

#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pipelineLogTestHooks.h"
#include "testSupport.h"
#include "textPattern.h"

namespace {

std::atomic<int64_t> gNow{1'000'000'000};
int64_t fakeNow() {
    return gNow.load();
}
constexpr int64_t kMs = 1'000'000;

// The catalogue's lines and bytes of the site whose format is `format`.
std::pair<uint64_t, uint64_t> countsOf(const std::string& format) {
    static const TextPattern kSite(R"re(site .* lines=(\d+) bytes=(\d+).* format="([^ "]*)")re");
    std::istringstream lines(logSiteCatalogue());
    std::string line;
    TextMatch m;
    while (std::getline(lines, line)) {
        if (kSite.matches(line, &m) && m.str(3) == format) {
            return {std::stoull(m.str(1)), std::stoull(m.str(2))};
        }
    }
    return {0, 0};
}

int warningsAbout(const RecordCapture& capture, const std::string& what) {
    int count = 0;
    for (const plog_host::Record& record : capture.records()) {
        if (record.tag == "pipelinelog" && record.text.find(what) != std::string::npos) ++count;
    }
    return count;
}

class SiteFloodTest : public ::testing::Test {
  protected:
    void SetUp() override { plog_detail::setSiteFloodClockForTest(fakeNow); }
    void TearDown() override { plog_detail::setSiteFloodClockForTest(nullptr); }
};

TEST_F(SiteFloodTest, CountsAreTheLinesWrittenFromEightThreads) {
    const RecordCapture capture;
    constexpr int kThreads = 8;
    constexpr int kLines = 2000;
    // Every form's road counts: the first pass, the written passes of a plain line, of a limited
    // one and of a held tag's.
    const auto write = [] { return PLOGI("SiteFloodCount", "flood-count=%d", 7); };
    const auto limited = [] { return PLOGI_EVERY_N("SiteFloodCount", 1, "flood-limited=%d", 7); };
    LogPriority* const held = Logger::instance()->findPriority("SiteFloodHeld");
    const auto onHeld = [held] { return PLOGI(held, "flood-held=%d", 7); };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kLines; ++i) (void)(write() + limited() + onHeld());
        });
    }
    for (std::thread& thread : threads) thread.join();
    constexpr uint64_t kWritten = kThreads * kLines;
    EXPECT_EQ(countsOf("flood-count=%d"), std::make_pair(kWritten, kWritten * 13));
    EXPECT_EQ(countsOf("flood-limited=%d"), std::make_pair(kWritten, kWritten * 15));
    EXPECT_EQ(countsOf("flood-held=%d"), std::make_pair(kWritten, kWritten * 12));
}

int overThreshold() {
    return PLOGI("SiteFloodOver", "flood-over");
}
int underThreshold() {
    return PLOGI("SiteFloodUnder", "flood-under");
}

TEST_F(SiteFloodTest, AFastSiteIsWarnedOnceAMinuteAndASlowOneNever) {
    // The warning is off until its property names a rate.
    setProperty("persist.vendor.cam.plog.flood", "100");
    (void)logReloadLevels();
    const RecordCapture capture;
    // Five minutes: the fast site 1,000 lines a second (10 a step of 10 ms), the slow one 50.
    for (int step = 0; step < 30'000; ++step) {
        gNow += 10 * kMs;
        for (int i = 0; i < 10; ++i) (void)overThreshold();
        if (step % 2 == 0) (void)underThreshold();
    }
    EXPECT_EQ(warningsAbout(capture, "\"flood-over\""), 5);
    EXPECT_EQ(warningsAbout(capture, "\"flood-under\""), 0);
    setProperty("persist.vendor.cam.plog.flood", "");
    (void)logReloadLevels();
    // Its rate is in the dump's list of the busiest sites.
    EXPECT_NE(logDumpString().find("busy \"siteFloodTest.cpp:"), std::string::npos);
}

int capped() {
    return PLOGI("SiteFloodCapped", "flood-capped");
}

TEST_F(SiteFloodTest, ACapDropsTheExcessAndSaysHowManyLines) {
    const RecordCapture capture;
    gNow = 500'000 * 1'000'000'000LL;
    (void)capped();  // catalogued, with its tag
    ASSERT_EQ(logSetSiteCap("format=flood-capped", 10), 1);
    gNow += 1'000'000'000;
    int written = 0;
    for (int i = 0; i < 25; ++i) written += capped();
    EXPECT_EQ(written, 10);
    gNow += 1'000'000'000;
    EXPECT_EQ(capped(), 1);
    EXPECT_EQ(warningsAbout(capture, "dropped 15 lines over its cap of 10 a second"), 1);
    ASSERT_EQ(logSetSiteCap("format=flood-capped", 0), 1);
    written = 0;
    for (int i = 0; i < 25; ++i) written += capped();
    EXPECT_EQ(written, 25);
}

#if defined(PLOG_CATALOGUE_COMPONENT)
// A component loaded after the cap takes it, whether its sites are in its site section from its
// load on or join at their first pass.
TEST_F(SiteFloodTest, AComponentLoadedLaterTakesTheCapsInForce) {
    const RecordCapture capture;
    gNow = 600'000 * 1'000'000'000LL;
    EXPECT_EQ(logSetSiteCap("format=catalogue-name=%d", 2), 0);
    for (const char* path : {PLOG_CATALOGUE_COMPONENT, PLOG_CATALOGUE_JOINING_COMPONENT}) {
        void* component = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(component, nullptr) << dlerror();
        const auto run = reinterpret_cast<int (*)(int)>(dlsym(component, "plogCatalogueRun"));
        const size_t before = capture.records().size();
        gNow += 1'000'000'000;
        for (int pass = 0; pass < 5; ++pass) (void)run(pass);
        int lines = 0;
        for (size_t i = before; i < capture.records().size(); ++i) {
            lines += capture.records()[i].text.rfind("catalogue-name=", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(lines, 2) << path;
        dlclose(component);
    }
    EXPECT_EQ(logSetSiteCap("format=catalogue-name=%d", 0), 0);
}
#endif

}  // namespace
