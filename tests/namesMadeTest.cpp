// Tags made by name are counted for the process: many of them are a caller building names per
// call, and the library says so, naming the most recent.
#include <memory>
#include <string>
#include <vector>

#include "testSupport.h"

using ::testing::HasSubstr;

namespace {

struct Warning {
    size_t madeBefore;  // names the test had made when it was written
    std::string text;
};

// Makes names as a caller who builds one per frame does, through _log() and findPriority() in
// turn, with caller-owned tags and names made already in between (neither counts), until both
// warnings were written and 100 names more, or far more names than that would take. The count
// may have started before the test (other tests of the binary make names too).
TEST(NamesMadeTest, WarnsOnceAtTenThousandAndAtOneHundredThousandNamingTheNewest) {
    Logger& registry = *Logger::instance();
    const std::string base = freshName("NmFrame") + "_";
    RecordCapture capture;
    std::vector<Warning> warnings;
    std::vector<std::unique_ptr<LogPriority>> owned;
    size_t made = 0;
    size_t after = 0;  // names made since the warning at 100,000
    int siteLine = 0;
    while (made < 100100 && after < 100) {
        const std::string name = base + std::to_string(made);
        if (made % 3 == 0) {
            _log(name.c_str(), PLOG_VERBOSE);
        } else if (made % 3 == 1) {
            (void)registry.findPriority(name);
        } else {
            siteLine = __LINE__ + 1;  // a name site's first pass at each name
            (void)PLOGV(name.c_str(), "made %zu", made);
        }
        ++made;
        if (made % 1000 == 0) {
            owned.push_back(std::make_unique<LogPriority>(base + "owned"));
            _log((base + "0").c_str(), PLOG_VERBOSE);
        }
        const auto records = capture.records();
        if (records.size() > warnings.size()) warnings.push_back({made, records.back().text});
        if (!warnings.empty() && warnings.back().text.rfind("100000 ", 0) == 0) ++after;
    }

    ASSERT_FALSE(warnings.empty()) << "no warning in " << made << " names";
    ASSERT_EQ(warnings.back().text.rfind("100000 tags made by name", 0), 0u)
            << warnings.back().text;
    if (warnings.size() == 2) {  // the count was below 10,000 as the test began
        EXPECT_EQ(warnings[0].text.rfind("10000 tags made by name", 0), 0u) << warnings[0].text;
        EXPECT_EQ(warnings[1].madeBefore - warnings[0].madeBefore, 90000u);
    }
    EXPECT_LE(warnings.size(), 2u);
    EXPECT_EQ(after, 100u);                                // no third warning
    EXPECT_EQ(capture.records().size(), warnings.size());  // nothing else was written
    for (const Warning& warning : warnings) {
        EXPECT_THAT(warning.text, HasSubstr("is a tag for the life of the process"));
        // The newest first, so that the caller can be found by them; eight of them.
        std::string newest = "newest first:";
        for (size_t back = 1; back <= 8; ++back)
            newest += " \"" + base + std::to_string(warning.madeBefore - back) + "\"";
        const size_t from = warning.text.find("newest first:");
        EXPECT_EQ(warning.text.substr(from, warning.text.find('\n', from) - from), newest);
        // The code that made them: the macro by its line, the callers of _log() and of
        // findPriority() by their image and offset.
        EXPECT_THAT(warning.text, HasSubstr("\nMade most by: "));
        EXPECT_THAT(warning.text,
                    HasSubstr("namesMadeTest.cpp:" + std::to_string(siteLine) + " ("));
        EXPECT_THAT(warning.text, HasSubstr("namesMadeTest+0x"));
    }
}

}  // namespace
