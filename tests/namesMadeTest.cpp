// Tags made by name are counted for the process: many of them are a caller building names per
// call, and the library says so, naming the most recent. A binary of its own, so that it starts
// with no tag made by name.
#include <memory>
#include <string>
#include <vector>

#include "testSupport.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::vector<std::string> manyNamesWarnings(const RecordCapture& capture) {
    std::vector<std::string> texts;
    for (const plog_host::Record& record : capture.records()) {
        if (record.tag == "pipelinelog" &&
            record.text.find("tags made by name") != std::string::npos)
            texts.push_back(record.text);
    }
    return texts;
}

// The tag a frame's name makes, as a caller who builds names per call does.
std::string frameName(int frame) {
    return "NmFrame_" + std::to_string(frame);
}

TEST(NamesMadeTest, WarnsOnceAtTenThousandAndAtOneHundredThousandNamingTheNewest) {
    Logger& registry = *Logger::instance();
    ASSERT_EQ(registry.mPriorityMap.size(), 0u) << "this binary's only test makes the names";
    RecordCapture capture;
    int frame = 0;
    const auto makeUpTo = [&](size_t count) {
        while (registry.mPriorityMap.size() < count) {
            if (frame % 2 == 0) {
                _log(frameName(frame).c_str(), PLOG_VERBOSE);
            } else {
                (void)registry.findPriority(frameName(frame));
            }
            ++frame;
        }
    };
    // Neither a caller's own tags nor names made already count.
    std::vector<std::unique_ptr<LogPriority>> owned;
    for (int i = 0; i < 20; ++i) owned.push_back(std::make_unique<LogPriority>("NmOwned"));
    makeUpTo(9999);
    _log(frameName(0).c_str(), PLOG_VERBOSE);
    (void)registry.findPriority(frameName(1));
    EXPECT_TRUE(manyNamesWarnings(capture).empty());

    makeUpTo(10000);
    std::vector<std::string> warnings = manyNamesWarnings(capture);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("10000 tags made by name", 0), 0u) << warnings[0];
    EXPECT_THAT(warnings[0], HasSubstr("for the life of the process"));
    // The newest first: the caller can be found by them.
    std::string newest;
    for (int back = 1; back <= 8; ++back) newest += " \"" + frameName(frame - back) + "\"";
    EXPECT_THAT(warnings[0], HasSubstr("newest first:" + newest)) << warnings[0];
    EXPECT_THAT(warnings[0], Not(HasSubstr(frameName(frame - 9) + "\"")));

    makeUpTo(99999);
    EXPECT_EQ(manyNamesWarnings(capture).size(), 1u);
    makeUpTo(100000);
    warnings = manyNamesWarnings(capture);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[1].rfind("100000 tags made by name", 0), 0u) << warnings[1];
    EXPECT_THAT(warnings[1], HasSubstr("newest first: \"" + frameName(frame - 1) + "\""));
    makeUpTo(100100);
    EXPECT_EQ(manyNamesWarnings(capture).size(), 2u);
    EXPECT_EQ(capture.records().size(), 2u);  // nothing else was written
}

}  // namespace
