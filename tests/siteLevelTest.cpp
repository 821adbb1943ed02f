// Levels per call site: a selection by file, line, function, format or tag, alone or combined,
// turns one site on or off while its tag keeps its level at its other sites; a bad selector
// changes nothing and is warned; reset ends every selection; a component loaded later takes it.
#include <dlfcn.h>

#include <map>
#include <string>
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

}  // namespace
