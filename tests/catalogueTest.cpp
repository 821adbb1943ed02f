// The catalogue of call sites: a component's sites are listed with their file, line, calling
// function and format (before they run, where its toolchain names them in a site section; at
// their first pass otherwise), and an unloaded component's sites are gone.
#include <dlfcn.h>
#include <unistd.h>

#include <csetjmp>
#include <csignal>

#include <map>
#include <sstream>
#include <string>

#include "testSupport.h"
#include "textPattern.h"

namespace {

#if defined(PLOG_CATALOGUE_COMPONENT)
constexpr char kSectioned[] = PLOG_CATALOGUE_COMPONENT;
constexpr char kJoining[] = PLOG_CATALOGUE_JOINING_COMPONENT;
#else
constexpr char kSectioned[] = "";
constexpr char kJoining[] = "";
#endif

struct Site {
    std::string file, function, kind, level, limit, tags, lines, format;
    int line = 0;
};

// The catalogue's sites of files ending in `suffix`, by format (as quoted), failing the test on
// any line outside the layout.
std::map<std::string, Site> sitesOf(const std::string& suffix) {
    static const TextPattern kSite(
            R"re(site file="([^ "]*)" line=(\d+) function="([^ "]*)" )re"
            R"re(kind=(name|names|held|enabled|check|raw)(?: level=(-?\d+))? )re"
            R"re(limit=(none|everyN|firstN|everyMs) tags="([^ "]*)" lines=(\d+) bytes=\d+ )re"
            R"re(format="([^ "]*)")re");
    std::map<std::string, Site> sites;
    std::istringstream lines(logSiteCatalogue());
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "pipelinelog-sites 1");
    TextMatch m;
    while (std::getline(lines, line)) {
        if (!kSite.matches(line, &m)) {
            if (line.rfind("uncatalogued ", 0) != 0)
                ADD_FAILURE() << "outside the layout: " << line;
            continue;
        }
        const std::string file = m.str(1);
        if (file.size() < suffix.size() ||
            file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        sites[m.str(9)] = Site{file,     m.str(3), m.str(4), m.str(5),           m.str(6),
                               m.str(7), m.str(8), m.str(9), std::stoi(m.str(2))};
    }
    return sites;
}

class Component {
  public:
    explicit Component(const char* path) : mHandle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
    ~Component() { close(); }
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;
    bool loaded() const { return mHandle != nullptr; }
    template <typename Function>
    Function* get(const char* name) const {
        return reinterpret_cast<Function*>(dlsym(mHandle, name));
    }
    void close() {
        if (mHandle != nullptr) dlclose(mHandle);
        mHandle = nullptr;
    }

  private:
    void* mHandle;
};

// The component's sites as it declares them, by format; level "" where the site has none.
struct Expected {
    const char* format;
    const char* kind;
    const char* level;
    const char* limit;
};
constexpr Expected kExpected[] = {
        {"catalogue-name=%d", "name", "3", "none"},   {"catalogue-names=%d", "names", "4", "none"},
        {"catalogue-held=%d", "held", "2", "none"},   {"catalogue-every=%d", "name", "5", "everyN"},
        {"catalogue-check=%d", "check", "0", "none"}, {"catalogue-raw=%d", "raw", "", "none"},
};

// Checks the component's sites: each of kExpected once, in plogCatalogueRun(), at a line of its
// own; the run-time fields as far as `ran`.
void expectSites(const std::map<std::string, Site>& sites, bool ran) {
    std::map<int, std::string> lines;
    for (const Expected& expected : kExpected) {
        SCOPED_TRACE(expected.format);
        const auto found = sites.find(expected.format);
        const std::string kind = expected.kind;
        // Without a site section, PLOG_RAW joins at its first write and PLOG_CHECK at its
        // failure, which the component's never is.
        if (kind == "check" && found == sites.end()) continue;
        if (kind == "raw" && !ran && found == sites.end()) continue;
        ASSERT_NE(found, sites.end());
        const Site& site = found->second;
        EXPECT_EQ(site.function, "plogCatalogueRun");
        EXPECT_EQ(site.kind, expected.kind);
        EXPECT_EQ(site.level, expected.level);
        EXPECT_EQ(site.limit, expected.limit);
        EXPECT_TRUE(lines.emplace(site.line, expected.format).second) << site.line;
        if (kind == "name" && ran) {
            EXPECT_EQ(site.tags, "CatalogueName");
        }
        if (!ran) {
            EXPECT_EQ(site.tags, kind == "held" || kind == "raw" || kind == "check" ? "held" : "");
        }
    }
}

class CatalogueTest : public ::testing::TestWithParam<const char*> {};

TEST_P(CatalogueTest, ComponentSitesAreListedUntilItIsUnloaded) {
    const char* path = GetParam()[0] == 's' ? kSectioned : kJoining;
    if (path[0] == '\0') GTEST_SKIP() << "no catalogue component in this build";
    const std::string suffix = "catalogueComponent.cpp";
    ASSERT_TRUE(sitesOf(suffix).empty());
    {
        Component component(path);
        ASSERT_TRUE(component.loaded()) << dlerror();
        const bool inSection = component.get<bool()>("plogCatalogueInSection")();
        if (inSection) {
            expectSites(sitesOf(suffix), false);
        } else {
            EXPECT_TRUE(sitesOf(suffix).empty());
        }
        const RecordCapture capture;
        (void)component.get<int(int)>("plogCatalogueRun")(1);
        (void)component.get<int(int)>("plogCatalogueRun")(2);
        const auto sites = sitesOf(suffix);
        expectSites(sites, true);
        ASSERT_EQ(sites.count("catalogue-names=%d"), 1U);
        EXPECT_EQ(sites.at("catalogue-names=%d").tags, "CatalogueNames1,CatalogueNames0");
        component.close();
        EXPECT_FALSE(imageMapped(path));
    }
    // Gone with the component, and nothing of it is read: the catalogue lists what is left.
    EXPECT_TRUE(sitesOf(suffix).empty());
}

INSTANTIATE_TEST_SUITE_P(, CatalogueTest, ::testing::Values("sectioned", "joining"),
                         [](const ::testing::TestParamInfo<const char*>& row) {
                             return std::string(row.param);
                         });

// This unit's own sites: a site's function is its caller's, also inside a lambda of the caller.
TEST(CatalogueOwnTest, SiteNamesTheFunctionThatHoldsIt) {
    const RecordCapture capture;
    const auto inLambda = [] { return PLOGE("CatalogueOwn", "catalogue-own-lambda"); };
    EXPECT_EQ(inLambda(), 1);
    EXPECT_EQ(PLOGE("CatalogueOwn", "catalogue-own"), 1);
    const auto sites = sitesOf("catalogueTest.cpp");
    ASSERT_EQ(sites.count("catalogue-own"), 1U);
    EXPECT_EQ(sites.at("catalogue-own").function, "TestBody");
    ASSERT_EQ(sites.count("catalogue-own-lambda"), 1U);
    EXPECT_EQ(sites.at("catalogue-own-lambda").function, "operator()");
    EXPECT_EQ(sites.at("catalogue-own").tags, "CatalogueOwn");
}

sigjmp_buf gAborted;
void leaveTheAbort(int /*signal*/) {
    siglongjmp(gAborted, 1);
}

volatile bool gChecked = false;

// A failed check's site is in the catalogue by the time the process ends, whether it was listed
// from the start (a site section) or joined at the failure: what a crash reporter would find,
// read once the abort is left.
TEST(CatalogueDeathTest, AFailedCheckIsListedAsTheProcessEnds) {
    EXPECT_EXIT(
            {
                if (sigsetjmp(gAborted, 1) != 0) {
                    const std::string text = logSiteCatalogue();
                    (void)!write(STDERR_FILENO, text.data(), text.size());
                    _exit(0);
                }
                (void)std::signal(SIGABRT, leaveTheAbort);
                (void)PLOG_CHECK(gChecked, "CatalogueCheck", "catalogue-own-check");
            },
            ::testing::ExitedWithCode(0), "kind=check level=0 [^\n]*catalogue-own-check");
}

}  // namespace
