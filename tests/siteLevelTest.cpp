// Levels per call site: a selection by file, line, function, format or tag, alone or combined,
// turns one site on or off while its tag keeps its level at its other sites; a bad selector
// changes nothing and is warned; reset ends every selection; a component loaded later takes it.
#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testSupport.h"

namespace {

// Five sites: four on one tag, one on another; both tags at their default level, 4, so the
// verbose ones are suppressed and the info ones written.
constexpr int kLineA = __LINE__ + 2;
int siteA() {
    return PLOGV("SiteLvlIsp", "isp-verbose-a");
}
constexpr int kLineB = __LINE__ + 2;
int siteB() {
    return PLOGV("SiteLvlIsp", "isp-verbose-b");
}
int siteC() {
    return PLOGI("SiteLvlIsp", "isp-info-c");
}
int siteD() {
    return PLOGV("SiteLvlJpeg", "jpeg-verbose-d");
}
int siteE() {
    return PLOGI("SiteLvlIsp", "isp-info-e");
}

// Which of the five wrote, as a string of their letters.
std::string written() {
    std::string out;
    if (siteA() != 0) out += 'A';
    if (siteB() != 0) out += 'B';
    if (siteC() != 0) out += 'C';
    if (siteD() != 0) out += 'D';
    if (siteE() != 0) out += 'E';
    return out;
}

class SiteLevelTest : public ::testing::Test {
  protected:
    void TearDown() override {
        logClearSiteLevels();
        plog_host::restoreProperties(mProperties);
        (void)logReloadLevels();
    }
    const std::map<std::string, std::string> mProperties = plog_host::propertySnapshot();
};

struct SelectCase {
    const char* label;
    std::string selector;
    int level;
    int matched;
    const char* writes;
};

class SiteSelectTest : public SiteLevelTest, public ::testing::WithParamInterface<SelectCase> {};

TEST_P(SiteSelectTest, SelectedSitesTakeTheLevelAndTheTagKeepsItsOwnElsewhere) {
    const SelectCase& c = GetParam();
    const RecordCapture capture;
    ASSERT_EQ(written(), "CE");  // every site has run, and found its tag
    EXPECT_EQ(logSetSiteLevel(c.selector, c.level), c.matched);
    EXPECT_EQ(written(), c.writes);
    logClearSiteLevels();
    EXPECT_EQ(written(), "CE");
}

const std::string kFile = "file=siteLevelTest.cpp";
INSTANTIATE_TEST_SUITE_P(
        , SiteSelectTest,
        ::testing::ValuesIn(std::vector<SelectCase>{
                {"ByFileAndLine", kFile + ",line=" + std::to_string(kLineA), 5, 1, "ACE"},
                {"ByLineRange", "line=" + std::to_string(kLineA) + "-" + std::to_string(kLineB), 5,
                 2, "ABCE"},
                {"ByFileGlob", "file=site*Test.cpp,func=siteD", 5, 1, "CDE"},
                {"ByFunction", "func=siteB", 5, 1, "BCE"},
                {"ByFormat", "format=isp-verbose-*", 5, 2, "ABCE"},
                {"ByTag", "tag=SiteLvlJ*", 5, 1, "CDE"},
                {"Combined", "tag=SiteLvlIsp,format=*-b," + kFile, 5, 1, "BCE"},
                {"OneLineOff", "func=siteC", 1, 1, "E"},
                {"MatchesNone", "func=noSuchFunction", 5, 0, "CE"},
                {"OtherFileMatchesNone", "file=other.cpp", 5, 0, "CE"},
        }),
        RowName{});

TEST_F(SiteLevelTest, NewestSelectionWinsAndResetEndsThemAll) {
    const RecordCapture capture;
    ASSERT_EQ(written(), "CE");
    EXPECT_EQ(logSetSiteLevel("format=isp-*", 6), 4);
    EXPECT_EQ(logSetSiteLevel("func=siteA", 1), 1);
    EXPECT_EQ(written(), "BCE");
    (void)logResetLevels();
    EXPECT_EQ(written(), "CE");
}

struct BadCase {
    const char* label;
    const char* selector;
};
class SiteBadSelectorTest : public SiteLevelTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(SiteBadSelectorTest, IsWarnedAndChangesNothing) {
    const RecordCapture capture;
    ASSERT_EQ(written(), "CE");
    EXPECT_EQ(logSetSiteLevel(GetParam().selector, 5), -1);
    EXPECT_EQ(written(), "CE");
    int warnings = 0;
    for (const plog_host::Record& record : capture.records()) {
        if (record.tag == "pipelinelog" && record.text.find("site selector") == 0) ++warnings;
    }
    EXPECT_EQ(warnings, 1);
}

INSTANTIATE_TEST_SUITE_P(, SiteBadSelectorTest,
                         ::testing::ValuesIn(std::vector<BadCase>{
                                 {"Empty", ""},
                                 {"UnknownTerm", "colour=red"},
                                 {"NoEquals", "file"},
                                 {"TermTwice", "func=a,func=b"},
                                 {"LineNotANumber", "line=12a"},
                                 {"LineRangeBackwards", "line=20-10"},
                                 {"LineZero", "line=0"},
                                 {"EmptyTerm", "func=a,"},
                         }),
                         RowName{});

TEST_F(SiteLevelTest, PropertyClausesApplyAtReloadAndABadValueChangesNothing) {
    const RecordCapture capture;
    ASSERT_EQ(written(), "CE");
    setProperty("persist.vendor.cam.plog.sites", "func=siteA:5;tag=SiteLvlJpeg:6");
    (void)logReloadLevels();
    EXPECT_EQ(written(), "ACDE");
    setProperty("persist.vendor.cam.plog.sites", "func=siteA:5;line=x:6");
    (void)logReloadLevels();
    EXPECT_EQ(written(), "ACDE");  // kept as it was
    setProperty("persist.vendor.cam.plog.sites", "");
    (void)logReloadLevels();
    EXPECT_EQ(written(), "CE");
    bool warned = false;
    for (const plog_host::Record& record : capture.records()) {
        warned |= record.tag == "pipelinelog" &&
                  record.text.find("persist.vendor.cam.plog.sites") != std::string::npos;
    }
    EXPECT_TRUE(warned);
}

TEST_F(SiteLevelTest, FloodThresholdComesFromItsPropertyAtReload) {
    const RecordCapture capture;
    setProperty("persist.vendor.cam.plog.flood", "5");
    (void)logReloadLevels();
    EXPECT_NE(logDumpString().find(" flood=5\n"), std::string::npos);
    setProperty("persist.vendor.cam.plog.flood", "many");  // not a number: the default, off
    (void)logReloadLevels();
    EXPECT_NE(logDumpString().find(" flood=0\n"), std::string::npos);
}

int siteNeverRunBefore() {
    return PLOGV("SiteLvlLate", "late-verbose");
}
int limitedSite() {
    return PLOGV_EVERY_N("SiteLvlIsp", 2, "limited-verbose");
}

TEST_F(SiteLevelTest, ALimitedSiteCountsOnlyWhatItsOwnLevelLetsThrough) {
    const RecordCapture capture;
    EXPECT_EQ(limitedSite(), 0);
    EXPECT_EQ(logSetSiteLevel("format=limited-verbose", 5), 1);
    int lines = 0;
    for (int i = 0; i < 6; ++i) lines += limitedSite();
    EXPECT_EQ(lines, 3);  // the 1st, 3rd and 5th its level let through
    EXPECT_EQ(written(), "CE");
}

TEST_F(SiteLevelTest, ASiteThatRunsLaterOrAComponentLoadedLaterTakesTheSelection) {
    const RecordCapture capture;
    (void)logSetSiteLevel("format=late-verbose", 5);
    EXPECT_EQ(siteNeverRunBefore(), 1);
#if defined(PLOG_CATALOGUE_COMPONENT)
    // Its info line, written at its tag's default level, off by the selection made before it
    // was loaded.
    (void)logSetSiteLevel("format=catalogue-name=%d", 1);
    void* component = dlopen(PLOG_CATALOGUE_COMPONENT, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(component, nullptr) << dlerror();
    const auto run = reinterpret_cast<int (*)(int)>(dlsym(component, "plogCatalogueRun"));
    const size_t before = capture.records().size();
    (void)run(1);
    bool nameLine = false;
    for (size_t i = before; i < capture.records().size(); ++i) {
        nameLine |= capture.records()[i].text.find("catalogue-name=") == 0;
    }
    EXPECT_FALSE(nameLine);
    dlclose(component);
#endif
}

// Four cameras sharing one member function's sites: a name that may change at one line.
struct Camera {
    std::string mName;
    int verbose() const { return PLOGV(mName.c_str(), "cam-verbose"); }
    int info() const { return PLOGI(mName.c_str(), "cam-info"); }
    int limited() const { return PLOGV_EVERY_N(mName.c_str(), 2, "cam-every"); }
};
const Camera kCameras[] = {{"SiteLvlCam0"}, {"SiteLvlCam1"}, {"SiteLvlCam2"}, {"SiteLvlCam3"}};

int literalCam2() {
    return PLOGV("SiteLvlCam2", "cam2-literal-verbose");
}

// Which cameras wrote at `line`, as their digits, each record checked for its own tag.
template <typename Line>
std::string camerasWriting(const RecordCapture& capture, Line line) {
    std::string out;
    for (const Camera& camera : kCameras) {
        const size_t before = capture.records().size();
        if (line(camera) == 0) continue;
        out += camera.mName.back();
        EXPECT_EQ(capture.records().size(), before + 1);
        EXPECT_EQ(capture.records().back().tag, camera.mName);
    }
    return out;
}

// One buffer rewritten with another camera's name between passes.
int reusedBuffer(char* buffer, const char* name) {
    std::strcpy(buffer, name);
    return PLOGV(buffer, "buffer-verbose");
}

struct PairCase {
    const char* label;
    const char* selector;
    int level;
    const char* verbose;  // the cameras whose verbose line writes, then whose info line does
    const char* info;
};
class SitePairTest : public SiteLevelTest, public ::testing::WithParamInterface<PairCase> {};

TEST_P(SitePairTest, ASelectedSiteAndTagWritesAtItsLevelAndTheSitesOtherTagsKeepTheirs) {
    const PairCase& c = GetParam();
    const RecordCapture capture;
    const auto verbose = [](const Camera& camera) { return camera.verbose(); };
    const auto info = [](const Camera& camera) { return camera.info(); };
    // Twice before: the second pass of each camera is the inline check's on its known tag.
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_EQ(camerasWriting(capture, verbose), "");
        ASSERT_EQ(camerasWriting(capture, info), "0123");
    }
    EXPECT_GE(logSetSiteLevel(c.selector, c.level), 1);
    for (int pass = 0; pass < 3; ++pass) {
        EXPECT_EQ(camerasWriting(capture, verbose), c.verbose) << pass;
        EXPECT_EQ(camerasWriting(capture, info), c.info) << pass;
    }
    EXPECT_EQ(literalCam2(), 0);  // the tag keeps its level at its other sites
    logClearSiteLevels();
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(camerasWriting(capture, verbose), "");
        EXPECT_EQ(camerasWriting(capture, info), "0123");
    }
}

INSTANTIATE_TEST_SUITE_P(, SitePairTest,
                         ::testing::ValuesIn(std::vector<PairCase>{
                                 {"OneCameraOn", "func=verbose,tag=SiteLvlCam2", 5, "2", "0123"},
                                 {"OneCameraOff", "format=cam-info,tag=SiteLvlCam1", 1, "", "023"},
                                 {"TwoByPattern", "tag=SiteLvlCam*,format=cam-verb*", 5, "0123",
                                  "0123"},
                                 {"EveryTagOfTheSite", "func=info", 1, "", ""},
                         }),
                         RowName{});

TEST_F(SiteLevelTest, FourCameraThreadsEachWriteUnderTheirOwnPairsLevel) {
    const RecordCapture capture;
    constexpr int kPasses = 2000;
    (void)logSetLevels("SiteLvlCam3", 5);  // a tag whose own level lets it through
    EXPECT_GE(logSetSiteLevel("func=verbose,tag=SiteLvlCam2", 5), 0);
    EXPECT_GE(logSetSiteLevel("func=verbose,tag=SiteLvlCam3", 1), 0);
    // Another camera's pair comes and goes meanwhile, every site applied again each time.
    std::thread toggling([] {
        for (int round = 0; round < 100; ++round) {
            (void)logSetSiteLevel("func=verbose,tag=SiteLvlCam1", round % 2 == 0 ? 5 : 4);
        }
    });
    int written[4] = {};
    std::vector<std::thread> cameras;
    for (int camera = 0; camera < 4; ++camera) {
        cameras.emplace_back([camera, &written] {
            for (int pass = 0; pass < kPasses; ++pass)
                written[camera] += kCameras[camera].verbose();
        });
    }
    for (std::thread& thread : cameras) thread.join();
    toggling.join();
    (void)logResetLevels();
    EXPECT_EQ(written[2], kPasses);
    EXPECT_EQ(written[3], 0);  // selected off at the line, on everywhere else
    EXPECT_EQ(written[0], 0);
    EXPECT_LE(written[1], kPasses);
}

TEST_F(SiteLevelTest, APairSelectedBeforeItsTagReachesTheSiteOrThroughAReusedBuffer) {
    const RecordCapture capture;
    EXPECT_EQ(logSetSiteLevel("func=reusedBuffer,tag=SiteLvlBuf2", 5), 0);
    char buffer[16];
    for (int pass = 0; pass < 3; ++pass) {
        EXPECT_EQ(reusedBuffer(buffer, "SiteLvlBuf1"), 0);
        EXPECT_EQ(reusedBuffer(buffer, "SiteLvlBuf2"), 1);
        EXPECT_EQ(capture.records().back().tag, "SiteLvlBuf2");
    }
    EXPECT_NE(logSiteCatalogue().find("tagLevels=\"SiteLvlBuf2:5\""), std::string::npos);
    int lines = 0;
    for (int pass = 0; pass < 4; ++pass) lines += kCameras[3].limited();
    EXPECT_EQ(lines, 0);
    EXPECT_EQ(logSetSiteLevel("func=limited,tag=SiteLvlCam3", 5), 1);
    for (int pass = 0; pass < 4; ++pass) {
        lines += kCameras[3].limited();
        EXPECT_EQ(kCameras[2].limited(), 0);
    }
    EXPECT_EQ(lines, 2);  // every second line its own level lets through
}

}  // namespace
