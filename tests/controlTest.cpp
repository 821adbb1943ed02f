// Live control of a running process: reload, the property watcher, run-time patterns and the dump.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "patternRows.h"
#include "testSupport.h"
#include "textPattern.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Puts back the properties and patterns a test sets, then reloads so that every tag of the
// process computes from the restored properties again. The watcher is stopped.
class ControlTest : public ::testing::Test {
  protected:
    // Takes in property changes left pending before the test, so the counts that logReloadLevels()
    // returns later come from the test's own changes.
    void SetUp() override { logReloadLevels(); }
    // The watcher stops first, so no reload of its own runs between the steps below. Tags a test
    // declared as locals are gone by now, but those made through findPriority() or _log() stay
    // registered, and it is for them that patterns, properties and levels are put back.
    void TearDown() override {
        logStopWatching();
        for (const std::string& pattern : mPatterns) logClearLevels(pattern);
        // An empty value counts as unset: a tag then computes level 4 again, as
        // ReloadTakesChangedPropertiesAndKeepsRunTimeLevels shows.
        for (const std::string& key : mKeys) property_set(key.c_str(), "");
        logReloadLevels();
    }

  public:  // for the table rows' actions
    // Writes the property and nothing more: existing tags keep their levels until a reload or the
    // watcher takes the change in. The key is noted first, so TearDown() clears it whatever
    // happens afterwards.
    void setLevelProperty(const std::string& name, const char* value) {
        mKeys.insert(levelKey(name));
        setProperty(levelKey(name), value);
    }
    // The switch is one key for the whole process, so a test that left it on would change the
    // level of other tests' tags. It goes through the same bookkeeping as the level keys.
    void setSwitch(const char* value) {
        mKeys.insert("persist.vendor.cam.plog.off");
        setProperty("persist.vendor.cam.plog.off", value);
    }
    // Notes the pattern's exact text, since logClearLevels() needs the text it was set with. A
    // test may clear it itself; TearDown() clearing it a second time changes nothing.
    void setPattern(const std::string& pattern, pipeline_loglevel level) {
        mPatterns.insert(pattern);
        logSetLevels(pattern, level);
    }

  private:
    // Sets, so a key or pattern used several times in a test is put back once. They have no lock:
    // use the helpers above from the test's own thread.
    std::set<std::string> mKeys, mPatterns;
};

// True once `tag` holds `level`, waiting at most five seconds.
bool reachesLevel(const LogPriority* tag, pipeline_loglevel level) {
    // The steady clock keeps the limit at five seconds even if the system time is changed
    // meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The level is compared before the clock on each pass, so a tag that already holds the level
    // returns true at once, without a sleep.
    while (levelOf(tag) != level) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// ---- Reload ---------------------------------------------------------------------------------

TEST_F(ControlTest, ReloadTakesChangedPropertiesAndKeepsRunTimeLevels) {
    // Three ways to hold a level before the reload: two tags owned by the test and one owned by
    // the registry. All start at 4, as their properties are unset, and then get run-time levels of
    // 1, 6 and 2.
    LogPriority changed("CtlReloadChanged");
    LogPriority kept("CtlReloadKept");
    LogPriority* byName = Logger::instance()->findPriority("CtlReloadByName");
    changed.setLevel(PLOG_ERROR);
    kept.setLevel(PLOG_TRACE);
    byName->setLevel(PLOG_WARN);

    setLevelProperty("CtlReloadChanged", "6");
    setLevelProperty("CtlReloadByName", "5");
    // The count is of tags whose computed level moved: 4 to 6 and 4 to 5 make two. The tag with no
    // property change is not counted, though its run-time level differs from what its property
    // gives.
    EXPECT_EQ(logReloadLevels(), 2);
    EXPECT_EQ(levelOf(&changed), PLOG_TRACE);  // the property changed: it wins
    EXPECT_EQ(levelOf(byName), PLOG_VERBOSE);
    EXPECT_EQ(levelOf(&kept), PLOG_TRACE);  // nothing changed: the run-time level stays

    // Unchanged properties since the last reload: a run-time level set now stays.
    changed.setLevel(PLOG_INFO);
    // The property still gives 6, the same as at the last reload. The comparison is with that
    // earlier result and not with the tag's present level 3, so nothing is counted and 3 stays.
    EXPECT_EQ(logReloadLevels(), 0);
    EXPECT_EQ(levelOf(&changed), PLOG_INFO);

    // Back to unset: the level computed is 4 again, which differs from 6.
    setLevelProperty("CtlReloadChanged", "");
    // From 6 back to 4 is a change of the computed level, so it replaces the run-time level 3 as
    // well.
    EXPECT_EQ(logReloadLevels(), 1);
    EXPECT_EQ(levelOf(&changed), PLOG_DEBUG);
}

TEST_F(ControlTest, ReloadReadsAsTheConstructorDoes) {
    // The length is explicit because a plain C string would end at the NUL: 12 bytes of name, the
    // NUL and 4 bytes of tail make 17.
    const std::string withNul("CtlReloadNul\0tail", 17);
    LogPriority twinA("CtlReloadTwin");
    LogPriority twinB("CtlReloadTwin");
    LogPriority nul(withNul);  // reads the key of the bytes before the NUL
    LogPriority atFour("CtlReloadAtFour");
    LogPriority atSix("CtlReloadAtSix");
    // The properties are set after the tags exist, so the levels below can come only from the
    // reload and not from the constructors.
    setLevelProperty("CtlReloadAtSix", "6");
    // Number reading skips the leading space, takes the plus sign and stops at the first letter,
    // so this value reads 2.
    setLevelProperty("CtlReloadTwin", " +2xyz");
    setLevelProperty("CtlReloadNul", "3");
    // Tags are counted, not keys: the two twins share one key and count twice, and with the NUL
    // name and the tag at 6 that makes four. CtlReloadAtFour still computes 4 and is left out.
    EXPECT_EQ(logReloadLevels(), 4);
    EXPECT_EQ(levelOf(&twinA), PLOG_WARN);
    EXPECT_EQ(levelOf(&twinB), PLOG_WARN);
    EXPECT_EQ(levelOf(&nul), PLOG_INFO);
    EXPECT_EQ(levelOf(&atSix), PLOG_TRACE);

    // The switch turns a tag whose own value reads 4 to errors, and leaves an explicit 6.
    setSwitch("1");
    // The count is not checked here: the switch can move other tags of the process that compute 4,
    // and their number depends on which tests ran before.
    logReloadLevels();
    EXPECT_EQ(levelOf(&atFour), PLOG_ERROR);
    EXPECT_EQ(levelOf(&atSix), PLOG_TRACE);
    // Rules are not touched by a reload.
    EXPECT_EQ(ruleLevels(*Logger::instance(), "CtlReloadAtFour").back(), PLOG_DEBUG);
}

// ---- Patterns -------------------------------------------------------------------------------

TEST_F(ControlTest, PatternSetsRegisteredAndLaterTags) {
    LogPriority before("CtlPatBefore");
    LogPriority other("CtlOtherPat");
    // The star stands at the end, so names are matched by their beginning: CtlPatBefore is covered
    // and CtlOtherPat is not, although it contains "Pat".
    setPattern("CtlPat*", PLOG_VERBOSE);
    EXPECT_EQ(levelOf(&before), PLOG_VERBOSE);
    EXPECT_EQ(levelOf(&other), PLOG_DEBUG);

    setLevelProperty("CtlPatLater", "2");
    LogPriority later("CtlPatLater");  // its properties are read, then the pattern applies
    EXPECT_EQ(levelOf(&later), PLOG_VERBOSE);
    // The rule list holds the level from the property, 2, while the tag itself runs at the
    // pattern's 5. A pattern changes tags and leaves no rule behind.
    EXPECT_EQ(ruleLevels(*Logger::instance(), "CtlPatLater").back(), PLOG_WARN);
    // Verbose is above the default level 4, so this message would be silent if the pattern were
    // applied only after the tag's first message had been judged.
    LogMessage message = _log("CtlPatByName", PLOG_VERBOSE);
    ASSERT_NE(message.mPriority, nullptr);
    EXPECT_FALSE(message.mSilent);  // the first message of a new tag already sees the pattern
    EXPECT_FALSE(Logger::instance()->permission("CtlPatByName", PLOG_VERBOSE));  // rules: 4

    // A property change seen by a reload wins over the pattern; a pattern set later wins again.
    setLevelProperty("CtlPatBefore", "1");
    // Between the two reads CtlPatBefore went from 4 to 1, so the property takes over. CtlPatLater
    // was created with its property already at 2, so nothing changed for it and the pattern's 5
    // stays.
    logReloadLevels();
    EXPECT_EQ(levelOf(&before), PLOG_ERROR);
    EXPECT_EQ(levelOf(&later), PLOG_VERBOSE);
    setPattern("CtlPat*", PLOG_TRACE);
    EXPECT_EQ(levelOf(&before), PLOG_TRACE);
}

TEST_F(ControlTest, LatestOverlappingPatternWins) {
    LogPriority isp("CtlOvIsp");
    LogPriority jpeg("CtlOvJpeg");
    setPattern("CtlOv*", PLOG_VERBOSE);
    // A star also matches nothing, so this covers CtlOvIsp itself as well as longer names. It wins
    // over the first pattern for being newer.
    setPattern("CtlOvIsp*", PLOG_WARN);
    EXPECT_EQ(levelOf(&isp), PLOG_WARN);
    EXPECT_EQ(levelOf(&jpeg), PLOG_VERBOSE);
    LogPriority ispNode("CtlOvIspNode");
    EXPECT_EQ(levelOf(&ispNode), PLOG_WARN);

    // Age decides, not how narrow a pattern is: the wide pattern set again beats CtlOvIsp*, both
    // for the registered tag and for one created afterwards.
    setPattern("CtlOv*", PLOG_TRACE);  // set again: the newest now
    EXPECT_EQ(levelOf(&isp), PLOG_TRACE);
    LogPriority ispCtrl("CtlOvIspCtrl");
    EXPECT_EQ(levelOf(&ispCtrl), PLOG_TRACE);
}

TEST_F(ControlTest, ClearedPatternRestoresUntouchedTagsAndStopsApplying) {
    // Levels of this tag through the test: 3 from the property, 2 from the wide pattern, 6 from
    // the narrow one, then back to 2 and at last to 3 as the patterns are cleared, newest first.
    setLevelProperty("CtlClrIsp", "3");
    LogPriority isp("CtlClrIsp");
    LogPriority jpeg("CtlClrJpeg");
    LogPriority hal("CtlClrHal");
    setPattern("CtlClr*", PLOG_WARN);
    setPattern("CtlClrI*", PLOG_TRACE);
    setPattern("CtlClrJ*", PLOG_TRACE);
    EXPECT_EQ(levelOf(&isp), PLOG_TRACE);
    // The tag no longer holds the level its pattern gave, 6, so clearing either pattern that
    // covers it must leave the 0 alone.
    jpeg.setLevel(PLOG_FATAL);  // changed since: kept

    logClearLevels("CtlClrI*");
    logClearLevels("CtlClrJ*");
    EXPECT_EQ(levelOf(&isp), PLOG_WARN);  // the remaining older pattern
    EXPECT_EQ(levelOf(&jpeg), PLOG_FATAL);
    logClearLevels("CtlClr*");
    EXPECT_EQ(levelOf(&isp), PLOG_INFO);  // its property level
    EXPECT_EQ(levelOf(&hal), PLOG_DEBUG);
    // A tag created after the clear shows that the pattern is gone from the list applied to new
    // tags, not just undone on the old ones.
    LogPriority later("CtlClrLater");
    EXPECT_EQ(levelOf(&later), PLOG_DEBUG);

    logClearLevels("CtlClrUnknown*");  // nothing set under it: nothing changes
    EXPECT_EQ(levelOf(&jpeg), PLOG_FATAL);
}

// ---- The dump -------------------------------------------------------------------------------

struct DumpTag {
    // Kept as text, so tests compare what the dump printed digit for digit. The value field is
    // empty when the line has none, which is the case for a plain number or an unset property.
    std::string level, property, value, set, made, records, bytes;
};

// A parsed dump, filled by parseDump(). Parts the text lacks keep their defaults: empty strings,
// zero counts and no entries. The _log() tag and a caller's tag of one name are separate entries,
// but two caller tags of one name share a key, and the later line replaces the earlier.
struct Dump {
    std::map<std::string, DumpTag> tags;  // by name (as quoted) and "/log" or "/caller"
    std::string override, watcher;
    size_t rules = 0;
    std::vector<std::string> patterns;  // "<pattern>=<level>", oldest first
    size_t sites = 0;                   // the call sites catalogued
    size_t busy = 0;                    // the busiest sites listed
};

// Parses the dump, failing the test on any line outside the documented layout.
Dump parseDump(const std::string& text) {
    // Groups 1 to 8 are name, level, property, value, set, made, records and bytes, in the order
    // DumpTag takes them after the name. The set group opens in the second literal and closes in
    // the third. Names and values hold no space or quote because the dump escapes both. The "re"
    // delimiter is needed as the text itself contains a parenthesis followed by a quote.
    static const TextPattern kTag(
            R"re(tag "([^ "]*)" level=(-?\d+) property=(-?\d+)(?: value="([^ "]*)")? )re"
            R"re(set=(property|rule|setLevel|logSetLevel|changePerm|override|unknown|)re"
            R"re(pattern:"[^ "]*") made=(log|caller) records=(\d+) bytes=(\d+))re");
    static const TextPattern kOverride(R"re(override "([^ "]*)")re");
    static const TextPattern kWatcher(R"re(watcher (on|off))re");
    static const TextPattern kRules(R"re(rules (\d+))re");
    static const TextPattern kPattern(R"re(pattern "([^ "]*)" level=(-?\d+))re");
    // The uncatalogued count is optional and does not capture, so the catalogued count is group 1
    // whether it is there or not.
    static const TextPattern kSites(
            R"re(sites catalogued=(\d+)(?: uncatalogued=\d+)? flood=\d+)re");
    static const TextPattern kBusy(
            R"re(busy "[^ "]*" tags="[^ "]*" lines/s=[\d.]+ bytes/s=\d+ format="[^ "]*")re");
    Dump dump;
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a function that returns a Dump.
    EXPECT_EQ(line, "pipelinelog-dump 2");
    // A last line without its newline would still be read by getline() below, so a dump cut just
    // before it is caught here.
    EXPECT_EQ(text.back(), '\n');
    TextMatch m;
    while (std::getline(lines, line)) {
        if (kTag.matches(line, &m)) {
            // Key and fields come from the same match: for example a line for name Cam made by
            // _log() is stored under "Cam/log".
            dump.tags[m.str(1) + "/" + m.str(6)] =
                    DumpTag{m.str(2), m.str(3), m.str(4), m.str(5), m.str(6), m.str(7), m.str(8)};
        } else if (kOverride.matches(line, &m)) {
            dump.override = m.str(1);
        } else if (kWatcher.matches(line, &m)) {
            dump.watcher = m.str(1);
        } else if (kRules.matches(line, &m)) {
            dump.rules = std::stoul(m.str(1));
        } else if (kPattern.matches(line, &m)) {
            // Appended in the order of the lines, so back() is the pattern the dump lists last.
            dump.patterns.push_back(m.str(1) + "=" + m.str(2));
        } else if (kSites.matches(line, &m)) {
            dump.sites = std::stoul(m.str(1));
        } else if (kBusy.matches(line, &m)) {
            ++dump.busy;
        } else {
            // A non-fatal failure, so parsing goes on and all the odd lines are reported in one
            // run.
            ADD_FAILURE() << "line outside the layout: " << line;
        }
    }
    return dump;
}

// The dump's line of the tag _log() made for `name` (a name of plain bytes).
DumpTag dumpOfLogTag(const std::string& name) {
    // Takes a fresh dump on each call, so two calls in a row see changes made between them.
    const Dump dump = parseDump(logDumpString());
    const auto found = dump.tags.find(name + "/log");
    EXPECT_NE(found, dump.tags.end()) << name;
    // A missing tag fails the check above and gives an empty entry, so callers go on to compare
    // fields instead of reading through the end iterator.
    return found == dump.tags.end() ? DumpTag{} : found->second;
}

TEST_F(ControlTest, DumpListsEveryTagAndTheGlobalState) {
    OverrideDigit digit('4');
    RecordCapture capture;
    const std::string name = freshName("CtlDumpOwned");  // counts start at 0 on every run
    setLevelProperty(name, "6");
    LogPriority owned(name);
    // Sets the present level apart from the property: the dump must show level=5 beside property=6
    // for this tag.
    owned.setLevel(PLOG_VERBOSE);
    // Holds a space, quotes, a backslash, a newline, a NUL, DEL and a byte above ASCII, 15 bytes
    // in all, with the length given because of the NUL. Each of these bytes must come out as \x
    // and two hex digits, or the line could not be split again.
    LogPriority odd(std::string("Ctl \"Dump\"\\\n\0\x7f\xe9", 15));
    _log(name.c_str(), PLOG_ERROR).__print_log_("abc");  // made by _log, same name
    _log(name.c_str(), PLOG_ERROR).__print_log_("%s", "hello");
    _log(name.c_str(), PLOG_TRACE).__print_log_("at six");
    // Level 7 is above the tag's 6, so the message is dropped and must appear in neither count.
    _log(name.c_str(), static_cast<pipeline_loglevel>(7)).__print_log_("suppressed, not counted");
    // Goes through the caller's tag directly, so its 1 record and 4 bytes must not be added to the
    // _log() tag of the same name.
    LogMessage(&owned, PLOG_INFO).__print_log_("1234");
    setPattern("CtlDumpNone*", PLOG_FATAL);

    const Dump dump = parseDump(logDumpString());
    const auto& tags = dump.tags;
    ASSERT_EQ(tags.count(name + "/caller"), 1u);
    ASSERT_EQ(tags.count(name + "/log"), 1u);
    const DumpTag& byCaller = tags.at(name + "/caller");
    EXPECT_EQ(byCaller.level, "5");
    EXPECT_EQ(byCaller.property, "6");
    EXPECT_EQ(byCaller.set, "setLevel");
    EXPECT_EQ(byCaller.records, "1");
    EXPECT_EQ(byCaller.bytes, "4");
    const DumpTag& byLog = tags.at(name + "/log");
    // The digit 4 was in force while errors were logged on this tag, yet it stays at 6 with its
    // property as the source.
    EXPECT_EQ(byLog.level, "6");
    EXPECT_EQ(byLog.set, "property");
    EXPECT_EQ(byLog.value, "");  // a plain number
    EXPECT_EQ(byLog.records, "3");
    EXPECT_EQ(byLog.bytes, std::to_string(3 + 5 + 6));
    EXPECT_EQ(tags.count("Ctl\\x20\\x22Dump\\x22\\x5c\\x0a\\x00\\x7f\\xe9/caller"), 1u);
    EXPECT_EQ(tags.count("default/caller"), 1u);
    EXPECT_EQ(dump.override, "4");
    EXPECT_EQ(dump.watcher, "off");
    EXPECT_EQ(dump.rules, Logger::instance()->mLevelList.size());
    EXPECT_EQ(dump.patterns.back(), "CtlDumpNone*=0");
    // One entry for each registered tag. As equal keys merge in the map, this holds while no two
    // registered tags have both the same name and the same maker.
    EXPECT_EQ(tags.size(), Logger::instance()->mPriorities.size());

    ASSERT_TRUE(logWatchProperties());
    EXPECT_EQ(parseDump(logDumpString()).watcher, "on");
    logStopWatching();
    EXPECT_EQ(parseDump(logDumpString()).watcher, "off");
}

TEST_F(ControlTest, DumpToDescriptorWritesTheSameTextAndSurvivesBadOnes) {
    LogPriority tag("CtlDumpFd");
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // Nothing is logged and no level changes between this text and the dump below, so the two can
    // be compared whole.
    const std::string expected = logDumpString();
    std::string read;
    // Reads while the dump is written: a pipe holds a limited amount, and a longer dump would wait
    // for room that nobody makes.
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0) {
            read.append(buffer, static_cast<size_t>(n));
        }
    });
    logDump(pipeFds[1]);
    // The reader's loop ends when read() returns 0, which happens once the write end is closed.
    // Joining before this would wait for good.
    close(pipeFds[1]);
    reader.join();
    close(pipeFds[0]);
    EXPECT_EQ(read, expected);

    logDump(-1);  // nothing happens
    ASSERT_EQ(pipe(pipeFds), 0);
    close(pipeFds[0]);
    logDump(pipeFds[1]);  // the reader is gone: EPIPE, and no SIGPIPE ends the process
    close(pipeFds[1]);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE held back during the write and not taken away would still be pending here and
    // could end the process later.
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// A reader that takes a few bytes now and then, on a write end that is blocking or not: the
// dump gives up at its deadline. A pipe's room comes back a page at a time, here about every
// 1.3 s, so a wait for the next page alone would take the whole dump, some 30 s.
class ControlTrickleTest : public ControlTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ControlTrickleTest, DumpToATricklingReaderEndsAtItsDeadlineAndSaysItWasCut) {
    const bool nonBlocking = GetParam();
    std::vector<std::unique_ptr<LogPriority>> tags;  // a dump of many pages
    // A hundred extra characters in each of 300 names come to 30000 bytes before any other field,
    // which makes the dump large without needing more tags.
    const std::string base = freshName("CtlTrickle") + std::string(100, 'x');
    for (int i = 0; i < 300; ++i) {
        tags.push_back(std::make_unique<LogPriority>(base + std::to_string(i)));
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int flags = fcntl(fds[1], F_GETFL);
    // Non-blocking for the filling in both rows: there is no reader yet, so a blocking write to
    // the full pipe would never return.
    ASSERT_EQ(fcntl(fds[1], F_SETFL, flags | O_NONBLOCK), 0);
    size_t filled = 0;
    const std::string block(4096, 'f');
    // Writes until the pipe takes no more, so the dump starts with no room at all. The bytes are
    // counted because the reader receives them before any of the dump.
    for (ssize_t n; (n = write(fds[1], block.data(), block.size())) > 0;) filled += size_t(n);
    if (!nonBlocking) {
        // The blocking row gets its original flags back before the dump, so logDump() meets a
        // descriptor on which a plain write can wait.
        ASSERT_EQ(fcntl(fds[1], F_SETFL, flags), 0);
    }

    std::atomic<bool> stop{false};
    size_t received = 0;
    std::thread reader([&] {
        // At 16 bytes every 5 ms, a page of 4096 bytes takes 256 reads, about 1.28 s.
        char bytes[16];
        while (!stop.load()) {
            const ssize_t n = read(fds[0], bytes, sizeof(bytes));
            if (n <= 0) break;
            received += size_t(n);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // Taken to know the full length; the bound below makes sure that the dump is too long to get
    // through at the reader's pace.
    const std::string whole = logDumpString();
    ASSERT_GT(whole.size(), 40000u);
    const auto started = std::chrono::steady_clock::now();
    const bool written = logDump(fds[1]);
    const auto took = std::chrono::steady_clock::now() - started;
    // The flag ends the reader at its next pass, and the join comes before received is read, as
    // that is a plain variable written by the other thread. The descriptors are closed last, when
    // nobody uses them.
    stop.store(true);
    reader.join();
    close(fds[1]);
    close(fds[0]);
    EXPECT_FALSE(written) << "a cut dump says so";
    EXPECT_LT(received, filled + whole.size()) << "the reader had the whole dump";
    // The deadline is 2 s; the margin is for a loaded machine, not a figure to meet.
    EXPECT_LT(took, std::chrono::seconds(10));
}

// The parameter is the write end's mode during the dump; the function below turns it into the last
// part of the test name.
INSTANTIATE_TEST_SUITE_P(, ControlTrickleTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& row) {
                             return row.param ? "NonBlocking" : "Blocking";
                         });

// ---- The watcher ----------------------------------------------------------------------------

TEST_F(ControlTest, WatcherFollowsPropertySetAndStopsAndStartsAgain) {
    LogPriority tag("CtlWatch");
    // The values run 6, 2, 6, so each round asks for a level the tag does not hold yet, and
    // reaching it proves that the watcher started in this round works. The last round leaves the
    // tag at 6, which the check after the loop relies on.
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(logWatchProperties());
        EXPECT_TRUE(logWatchProperties());  // a second start is a no-op
        const char* value = round % 2 == 0 ? "6" : "2";
        // Nothing here calls logReloadLevels(), so only the watcher can bring the tag to the new
        // level.
        setLevelProperty("CtlWatch", value);
        EXPECT_TRUE(reachesLevel(&tag, static_cast<pipeline_loglevel>(std::atoi(value))))
                << "round " << round;
        logStopWatching();
        logStopWatching();  // stopped already: nothing
    }
    // Stopped: a change waits for an explicit reload.
    setLevelProperty("CtlWatch", "1");
    // Time for a watcher that had not really stopped to apply the change. The wait cannot fail a
    // correct run; it can only miss a late one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(levelOf(&tag), PLOG_TRACE);
    EXPECT_EQ(logReloadLevels(), 1);
    EXPECT_EQ(levelOf(&tag), PLOG_ERROR);
}

// The child forks from a process whose other tests stopped their watchers, so it starts its own.
TEST(ControlDeathTest, ExitWithWatcherRunningNeitherHangsNorCrashes) {
    EXPECT_EXIT(
            {
                static LogPriority sTag("CtlExitStatic");  // destroyed during exit
                logWatchProperties();
                std::thread setter([] {
                    // Endless on purpose: the thread is detached and ends with the process, so
                    // properties keep changing while exit() destroys the static tag.
                    for (int i = 0;; ++i) {
                        // Alternates between two levels, so there is a real change for the watcher
                        // to apply each time.
                        property_set("persist.vendor.cam.plog.CtlExitStatic", i % 2 ? "6" : "2");
                    }
                });
                setter.detach();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                std::exit(3);
            },
            ::testing::ExitedWithCode(3), "");
}

// ---- Exact and star patterns ----------------------------------------------------------------

class ControlPatternTest : public ControlTest, public ::testing::WithParamInterface<PatternRow> {};

TEST_P(ControlPatternTest, PatternCoversWhatItSaysAndNoMore) {
    const PatternRow& c = GetParam();
    // A fresh name keeps the row's pattern away from tags of other rows, and it joins the front of
    // both texts so the match still turns on the row's own part.
    const std::string prefix = freshName("CtlPm") + "_";  // kept in front of both
    LogPriority before(prefix + c.name);
    setPattern(prefix + c.pattern, PLOG_TRACE);
    // Same name as the first tag but created after the pattern: the two roads, applying to
    // registered tags and to new ones, must agree on what the pattern covers.
    LogPriority later(prefix + c.name);
    const pipeline_loglevel expected = c.covers ? PLOG_TRACE : PLOG_DEBUG;
    EXPECT_EQ(levelOf(&before), expected);
    EXPECT_EQ(levelOf(&later), expected);
    logClearLevels(prefix + c.pattern);
    // Holds for both kinds of row: a covered tag goes back from 6 to its property level 4, and one
    // that was not covered never left it.
    EXPECT_EQ(levelOf(&before), PLOG_DEBUG);
}

INSTANTIATE_TEST_SUITE_P(, ControlPatternTest, ::testing::ValuesIn(kPatternRows), RowName());

TEST_F(ControlTest, EmptyPatternNamesTheEmptyNameAndALoneStarEveryName) {
    LogPriority* empty = Logger::instance()->findPriority("");
    LogPriority other(freshName("CtlPmOther"));
    setPattern("", PLOG_TRACE);
    EXPECT_EQ(levelOf(empty), PLOG_TRACE);
    EXPECT_EQ(levelOf(&other), PLOG_DEBUG);
    // The newest pattern wins here too, so the tag with the empty name goes from 6 to 5, and
    // returns to 6 when the star is cleared.
    setPattern("*", PLOG_VERBOSE);
    EXPECT_EQ(levelOf(&other), PLOG_VERBOSE);
    EXPECT_EQ(levelOf(empty), PLOG_VERBOSE);
    logClearLevels("*");
    EXPECT_EQ(levelOf(&other), PLOG_DEBUG);
    EXPECT_EQ(levelOf(empty), PLOG_TRACE);  // the older pattern "" covers it still
}

TEST_F(ControlTest, ClearTakesThePatternAsItWasWritten) {
    const std::string prefix = freshName("CtlPmClr");
    LogPriority one(prefix + "1");
    LogPriority ten(prefix + "10");
    // Without a star the whole name must match, so the tag ending in 10 stays at 4.
    setPattern(prefix + "1", PLOG_TRACE);
    // Would cover both tags if it were matched against names. Clearing looks for a pattern with
    // this very text, so the one set above survives.
    logClearLevels(prefix + "1*");  // another pattern: nothing set under it
    EXPECT_EQ(levelOf(&one), PLOG_TRACE);
    EXPECT_EQ(levelOf(&ten), PLOG_DEBUG);
    logClearLevels(prefix + "1");
    EXPECT_EQ(levelOf(&one), PLOG_DEBUG);

    setPattern(prefix + "1*", PLOG_WARN);
    EXPECT_EQ(levelOf(&ten), PLOG_WARN);
    // The reverse mix-up: the text without the star matches no set pattern, so the prefix pattern
    // keeps the second tag at 2.
    logClearLevels(prefix + "1");  // set as a prefix, not as the name
    EXPECT_EQ(levelOf(&ten), PLOG_WARN);
    logClearLevels(prefix + "1*");
    EXPECT_EQ(levelOf(&ten), PLOG_DEBUG);
}

// With the watcher running, a property change and a pattern set right after it: the watcher's
// reload, which comes later, must not undo the pattern; a property change after the pattern wins.
TEST_F(ControlTest, PatternAndPropertyChangeApplyInTheOrderTheyHappened) {
    const std::string name = freshName("CtlOrder");
    const std::string syncName = freshName("CtlOrderSync");
    LogPriority tag(name);
    // A second tag used as a marker: when its level arrives, the watcher has also got past the
    // property change written earlier for the first tag.
    LogPriority sync(syncName);
    ASSERT_TRUE(logWatchProperties());
    constexpr int kRounds = stressCount(100, 20);
    for (int round = 0; round < kRounds; ++round) {
        const bool odd = round % 2 != 0;
        // The two property writes and the pattern use different levels in odd and even rounds, 1,
        // 6, 3 against 2, 5, 0, so a level left over from the previous round cannot pass for the
        // new one.
        setLevelProperty(name, odd ? "1" : "2");
        setPattern(name, odd ? PLOG_TRACE : PLOG_VERBOSE);
        // Once the watcher has applied a change made after both, it has seen the first one too.
        setLevelProperty(syncName, odd ? "6" : "5");
        ASSERT_TRUE(reachesLevel(&sync, odd ? PLOG_TRACE : PLOG_VERBOSE)) << "round " << round;
        ASSERT_EQ(levelOf(&tag), odd ? PLOG_TRACE : PLOG_VERBOSE) << "round " << round;

        // Now the property is the later event, so the watcher must take it over the pattern that
        // is still set.
        setLevelProperty(name, odd ? "3" : "0");
        ASSERT_TRUE(reachesLevel(&tag, odd ? PLOG_INFO : PLOG_FATAL)) << "round " << round;
        // The next round has to start without the pattern, or its setting would not be a new event
        // on a tag that is free of it. The tag already holds its property level, so the clear does
        // not move it.
        logClearLevels(name);
    }
}

// The explicit road: a reload after a pattern that came after the property change keeps it.
TEST_F(ControlTest, ReloadAfterAPatternKeepsItOverAnEarlierPropertyChange) {
    const std::string name = freshName("CtlOrderReload");
    LogPriority tag(name);
    setLevelProperty(name, "2");
    setPattern(name, PLOG_TRACE);
    // The property went from unset to 2 before the pattern came, so the reload has nothing newer
    // than the pattern to apply and reports no changed tag.
    EXPECT_EQ(logReloadLevels(), 0);
    EXPECT_EQ(levelOf(&tag), PLOG_TRACE);
    logClearLevels(name);
    EXPECT_EQ(levelOf(&tag), PLOG_WARN);  // the property level it had taken in by then
}

// ---- What set each level --------------------------------------------------------------------

struct SourceCase {
    const char* label;
    // A plain function pointer, so the rows' lambdas capture nothing and get all they need as
    // arguments. Setting through the fixture is what has TearDown() undo the row's properties and
    // patterns.
    void (*change)(ControlTest& test, const std::string& name, LogPriority* tag);
    const char* set;  // "pattern" stands for pattern:"<name>*"
    int level;
};

class ControlSourceTest : public ControlTest, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(ControlSourceTest, DumpNamesWhatSetTheLevel) {
    const SourceCase& c = GetParam();
    const std::string name = freshName("CtlSrc");
    // Made through the registry, so its dump line says made=log, the entry that dumpOfLogTag()
    // looks up.
    LogPriority* tag = Logger::instance()->findPriority(name);
    c.change(*this, name, tag);
    const DumpTag line = dumpOfLogTag(name);
    EXPECT_EQ(line.set, std::string(c.set) == "pattern" ? "pattern:\"" + name + "*\"" : c.set);
    EXPECT_EQ(line.level, std::to_string(c.level));
    // The printed level is compared above and the tag's own here, so a dump that merely repeats a
    // stale number would not pass.
    EXPECT_EQ(levelOf(tag), c.level);
}

INSTANTIATE_TEST_SUITE_P(, ControlSourceTest,
                         ::testing::ValuesIn(std::vector<SourceCase>{
                                 {"Creation", [](ControlTest&, const std::string&, LogPriority*) {},
                                  "property", PLOG_DEBUG},
                                 {"Reload",
                                  [](ControlTest& test, const std::string& name, LogPriority* tag) {
                                      // Leaves setLevel as the source, so the row passes only if
                                      // the reload replaces both the level and what is named as
                                      // its origin.
                                      tag->setLevel(PLOG_ERROR);
                                      test.setLevelProperty(name, "6");
                                      logReloadLevels();
                                  },
                                  "property", PLOG_TRACE},
                                 {"RuleAtRegistration",
                                  [](ControlTest&, const std::string& name, LogPriority* tag) {
                                      Logger registry;  // a private one: no other test's rules
                                      // The rule has to be in the list before the tag is
                                      // registered, as registration is the moment it is applied.
                                      registry.pushLevelList(name, PLOG_WARN);
                                      registry.registerPriority(tag);
                                  },
                                  "rule", PLOG_WARN},
                                 {"SetLevel",
                                  [](ControlTest&, const std::string&, LogPriority* tag) {
                                      tag->setLevel(PLOG_VERBOSE);
                                  },
                                  "setLevel", PLOG_VERBOSE},
                                 {"LogSetLevel",
                                  [](ControlTest&, const std::string& name, LogPriority*) {
                                      logSetLevel(name, PLOG_VERBOSE);
                                  },
                                  "logSetLevel", PLOG_VERBOSE},
                                 {"ChangePerm",
                                  [](ControlTest&, const std::string& name, LogPriority*) {
                                      Logger::instance()->changePerm(name, PLOG_WARN);
                                  },
                                  "changePerm", PLOG_WARN},
                                 {"Pattern",
                                  [](ControlTest& test, const std::string& name, LogPriority*) {
                                      test.setPattern(name + "*", PLOG_TRACE);
                                  },
                                  "pattern", PLOG_TRACE},
                                 {"OlderPatternAfterANewerOneIsCleared",
                                  [](ControlTest& test, const std::string& name, LogPriority*) {
                                      test.setPattern(name + "*", PLOG_TRACE);
                                      test.setPattern(name, PLOG_ERROR);
                                      // The exact pattern was the newer one. With it gone the
                                      // wider one applies again, and the dump must name that one
                                      // and not the one just cleared.
                                      logClearLevels(name);
                                  },
                                  "pattern", PLOG_TRACE},
                                 {"PropertiesAfterThePatternIsCleared",
                                  [](ControlTest& test, const std::string& name, LogPriority*) {
                                      test.setPattern(name, PLOG_ERROR);
                                      logClearLevels(name);
                                  },
                                  "property", PLOG_DEBUG},
                                 {"OverrideAfterTheDigitWentBack",
                                  [](ControlTest&, const std::string& name, LogPriority*) {
                                      // The digit goes back when this lambda returns, before the
                                      // dump is taken. Level and source must outlast it.
                                      OverrideDigit digit('6');
                                      // No text is printed: making the message at error level is
                                      // enough for the override to set the tag.
                                      _log(name.c_str(), PLOG_ERROR);
                                  },
                                  "override", PLOG_TRACE},
                                 {"OverrideOfTheLevelTheTagHasAlready",
                                  [](ControlTest&, const std::string& name, LogPriority* tag) {
                                      // The override will ask for the level the tag has already,
                                      // so nothing but the source changes, from setLevel to
                                      // override.
                                      tag->setLevel(PLOG_TRACE);
                                      OverrideDigit digit('6');
                                      _log(name.c_str(), PLOG_ERROR);
                                  },
                                  "override", PLOG_TRACE},
                                 {"OverrideThroughAMacro",
                                  [](ControlTest&, const std::string& name, LogPriority*) {
                                      // The same macro line runs twice, first with the tag's name
                                      // and then with a null name. After both, the named tag must
                                      // still show level 2 with the override as its source.
                                      OverrideDigit digit('2');
                                      RecordCapture capture;
                                      for (int i = 0; i < 2; ++i)
                                          PLOGE(i == 0 ? name.c_str() : nullptr, "x");
                                  },
                                  "override", PLOG_WARN},
                         }),
                         RowName());

// ---- Reset ----------------------------------------------------------------------------------

struct ResetCase {
    const char* label;
    void (*change)(ControlTest& test, const std::string& name, LogPriority* tag);
    // For most rows this is 2, from the property the test sets first. PropertyNotReloaded writes 5
    // afterwards, and the reset has to read that new value.
    int level;  // what the properties give once the change is made
};

class ControlResetTest : public ControlTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ControlResetTest, ResetPutsTheTagBackOnItsProperties) {
    const ResetCase& c = GetParam();
    const std::string name = freshName("CtlReset");
    // Written before the tag exists, so the tag starts at 2. This differs from the default 4, so a
    // reset to the default instead of the property would show.
    setLevelProperty(name, "2");
    LogPriority* tag = Logger::instance()->findPriority(name);
    // Without this, tags left at run-time levels by other tests would be counted by the reset
    // under test, and its result could not be compared with 1.
    logResetLevels();  // every other tag of the process on its properties first
    const char digit = g_log_level[1];

    c.change(*this, name, tag);
    // Guards against a row that proves nothing: if the tag already held the expected level, a
    // reset that did nothing would pass.
    ASSERT_NE(levelOf(tag), c.level) << "the change changed nothing";
    EXPECT_EQ(logResetLevels(), 1);
    EXPECT_EQ(levelOf(tag), c.level);
    const Dump dump = parseDump(logDumpString());
    EXPECT_EQ(dump.tags.at(name + "/log").set, "property");
    EXPECT_EQ(dump.tags.at(name + "/log").property, std::to_string(c.level));
    EXPECT_TRUE(dump.patterns.empty());
    EXPECT_EQ(g_log_level[1], digit);    // the digit is the common library's
    // Its name starts with the tag's name, so the Patterns row's prefix pattern would give it 6 if
    // the reset had left it in place.
    LogPriority later(name + "_later");  // no pattern applies any more
    EXPECT_EQ(levelOf(&later), PLOG_DEBUG);
    // All tags are on their properties now, the new one included, so a second reset finds nothing
    // to move.
    EXPECT_EQ(logResetLevels(), 0);
}

INSTANTIATE_TEST_SUITE_P(, ControlResetTest,
                         ::testing::ValuesIn(std::vector<ResetCase>{
                                 {"SetLevel",
                                  [](ControlTest&, const std::string&, LogPriority* tag) {
                                      tag->setLevel(PLOG_TRACE);
                                  },
                                  PLOG_WARN},
                                 {"LogSetLevel",
                                  [](ControlTest&, const std::string& name, LogPriority*) {
                                      logSetLevel(name, PLOG_TRACE);
                                  },
                                  PLOG_WARN},
                                 {"ChangePerm",
                                  [](ControlTest&, const std::string& name, LogPriority*) {
                                      Logger::instance()->changePerm(name, PLOG_FATAL);
                                  },
                                  PLOG_WARN},
                                 {"Patterns",
                                  [](ControlTest& test, const std::string& name, LogPriority*) {
                                      test.setPattern(name + "*", PLOG_TRACE);
                                      // Set on top of the wider pattern, so the reset has two
                                      // overlapping patterns to drop, and must not fall back to
                                      // the older one as a clear would.
                                      test.setPattern(name, PLOG_VERBOSE);
                                  },
                                  PLOG_WARN},
                                 {"Override",
                                  [](ControlTest&, const std::string& name, LogPriority*) {
                                      OverrideDigit digit('6');
                                      _log(name.c_str(), PLOG_ERROR);
                                  },
                                  PLOG_WARN},
                                 {"RuleAtRegistration",
                                  [](ControlTest&, const std::string& name, LogPriority* tag) {
                                      Logger registry;
                                      registry.pushLevelList(name, PLOG_ERROR);
                                      registry.registerPriority(tag);
                                  },
                                  PLOG_WARN},
                                 {"PropertyNotReloaded",
                                  [](ControlTest& test, const std::string& name, LogPriority*) {
                                      test.setLevelProperty(name, "5");
                                  },
                                  PLOG_VERBOSE},
                         }),
                         RowName());

TEST_F(ControlTest, ResetUndoesTheOverrideWhichTheNextMessageAppliesAgain) {
    const std::string name = freshName("CtlResetDigit");
    OverrideDigit digit('6');
    // The message is a temporary, but the tag it points to belongs to the registry, so the pointer
    // stays good for the rest of the test.
    LogPriority* tag = _log(name.c_str(), PLOG_ERROR).mPriority;
    EXPECT_EQ(levelOf(tag), PLOG_TRACE);
    // Drops the level the override gave but not the digit itself, so the tag is at 4 until the
    // next error message meets the digit 6 again.
    logResetLevels();
    EXPECT_EQ(levelOf(tag), PLOG_DEBUG);
    EXPECT_EQ(g_log_level[1], '6');
    _log(name.c_str(), PLOG_ERROR);
    EXPECT_EQ(levelOf(tag), PLOG_TRACE);
}

// ---- Values that are not numbers ------------------------------------------------------------

std::vector<plog_host::Record> warningsIn(const RecordCapture& capture) {
    std::vector<plog_host::Record> warnings;
    for (const plog_host::Record& record : capture.records()) {
        // The library writes its own warnings under this tag, so messages logged by the test or by
        // others are left out of the counts.
        if (record.tag == "pipelinelog") warnings.push_back(record);
    }
    return warnings;
}

struct ValueCase {
    const char* label;
    const char* value;
    // The level the tag really gets, which for a letter or word is 0, since the text has no
    // leading digits.
    int reads;
    bool warns;
    // In the dump's escaped form, so a leading space shows as \x20. The warning quotes the value
    // in this form too.
    const char* dumped;   // the dump's value= field; empty: none
    const char* suggest;  // the level the warning suggests, in digits; null: none
    bool letters;         // whether it adds the line on liblog's letters
};

class ControlValueTest : public ControlTest, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(ControlValueTest, ValueThatIsNotANumberWarnsOncePerKeyAndValue) {
    const ValueCase& c = GetParam();
    // A warning is given once per key and value in the life of the process, so the name must be
    // new on each run or a repeated run would find none.
    const std::string name = freshName(std::string("CtlValue") + c.label);
    setLevelProperty(name, c.value);
    RecordCapture capture;
    LogPriority* tag = Logger::instance()->findPriority(name);
    EXPECT_EQ(levelOf(tag), c.reads);
    // Three reads of one key and value in all: by the registry's tag, by this one and by the
    // reload. At most one warning may come of them.
    LogPriority again(name);  // the same key and value again
    logReloadLevels();
    EXPECT_EQ(dumpOfLogTag(name).value, c.dumped);
    EXPECT_EQ(dumpOfLogTag(name).property, std::to_string(c.reads));

    const auto warnings = warningsIn(capture);
    // Fatal, as the code below reads warnings[0].
    ASSERT_EQ(warnings.size(), c.warns ? 1u : 0u);
    if (!c.warns) return;
    EXPECT_EQ(warnings[0].priority, ANDROID_LOG_WARN);
    const std::string& text = warnings[0].text;
    EXPECT_THAT(text, HasSubstr(levelKey(name) + " is \"" + c.dumped + "\""));
    EXPECT_THAT(text, HasSubstr("reads it as level " + std::to_string(c.reads)));
    const std::string letters = "\nliblog's letters are these levels: V=5 D=4 I=3 W=2 E=1 F=0 A=0";
    if (c.letters) {
        EXPECT_THAT(text, HasSubstr(letters));
    } else {
        EXPECT_THAT(text, Not(HasSubstr("liblog's letters")));
    }
    const std::string setprop = "setprop " + levelKey(name) + " ";
    const size_t at = text.find(setprop);
    // For a word with no level to suggest, the text must not contain a command at all.
    if (c.suggest == nullptr) {
        EXPECT_EQ(at, std::string::npos) << text;
        return;
    }
    ASSERT_NE(at, std::string::npos) << text;
    const size_t digits = at + setprop.size();
    // The suggestion runs from behind the key to the next comma or space: in "setprop <key> 5 ("
    // that is "5". Comparing the whole piece tells 1 from 16.
    EXPECT_EQ(text.substr(digits, text.find_first_of(", ", digits) - digits), c.suggest) << text;
}

// The rows pair what the decimal reading gives with what the warning proposes. 0x10 reads 0, as
// reading stops at the x, but 16 is proposed. 6x reads 6 and proposes the same. 99999999999 is
// held at INT_MAX and proposes 6. 0x1g is no hex number, so the proposal is just the 0 that was
// read. A leading space or a minus sign is part of a number and gives no warning.
INSTANTIATE_TEST_SUITE_P(
        , ControlValueTest,
        ::testing::ValuesIn(std::vector<ValueCase>{
                {"Letter", "V", 0, true, "V", "5", true},
                {"Word", "verbose", 0, true, "verbose", "5", true},
                {"LowerCaseLetter", "d", 0, true, "d", "4", true},
                {"FatalLetter", "F", 0, true, "F", "0", true},
                {"SilentLetterKeepsFatalMessages", "S", 0, true, "S", "0", true},
                {"OtherWord", "loud", 0, true, "loud", nullptr, false},
                {"Empty", "", 4, false, "", nullptr, false},
                {"LeadingSpace", " 6", 6, false, "\\x206", nullptr, false},
                {"TextAfterDigits", "6x", 6, true, "6x", "6", false},
                {"Hex", "0x10", 0, true, "0x10", "16", false},
                {"NegativeHex", "-0x2", 0, true, "-0x2", "-2", false},
                {"HexBeyondInt", "0x100000000", 0, true, "0x100000000", "6", false},
                {"HexWithOtherText", "0x1g", 0, true, "0x1g", "0", false},
                {"Negative", "-1", -1, false, "", nullptr, false},
                {"BeyondInt", "99999999999", INT_MAX, true, "99999999999", "6", false},
                {"BelowInt", "-99999999999", INT_MIN, true, "-99999999999", "-1", false},
        }),
        RowName());

TEST_F(ControlTest, EveryNewValueWarnsOnceAndTheSwitchToo) {
    const std::string name = freshName("CtlValueSeq");
    setLevelProperty(name, "W");
    RecordCapture capture;
    LogPriority tag(name);
    setLevelProperty(name, "E");
    logReloadLevels();
    // The third change brings back a value already warned of for this key, so W, E, W gives two
    // warnings, not three.
    setLevelProperty(name, "W");  // warned of already
    logReloadLevels();
    setLevelProperty(name, "3");
    logReloadLevels();
    EXPECT_EQ(levelOf(&tag), PLOG_INFO);
    auto warnings = warningsIn(capture);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_THAT(warnings[0].text, HasSubstr("\"W\""));
    EXPECT_THAT(warnings[0].text, HasSubstr("setprop " + levelKey(name) + " 2 ("));
    EXPECT_THAT(warnings[1].text, HasSubstr("\"E\""));
    EXPECT_THAT(warnings[1].text, HasSubstr("setprop " + levelKey(name) + " 1 ("));
    // The value is a plain number now, so the dump drops the field even though earlier values of
    // this key were warned of.
    EXPECT_EQ(parseDump(logDumpString()).tags.at(name + "/caller").value, "");

    // The switch has one fixed key, so here the value has to be new for the process, or an earlier
    // run's warning would suppress this one.
    const std::string word = freshName("on");
    setSwitch(word.c_str());
    LogPriority other(freshName("CtlValueSwitch"));
    EXPECT_EQ(levelOf(&other), PLOG_DEBUG);  // the switch reads 0: off
    warnings = warningsIn(capture);
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_THAT(warnings[2].text, HasSubstr("persist.vendor.cam.plog.off is \"" + word + "\""));
    EXPECT_THAT(warnings[2].text, HasSubstr("the switch reads it as 0, off"));
    EXPECT_THAT(warnings[2].text, HasSubstr("Write 1 to turn it on"));
}

// ---- Stress ---------------------------------------------------------------------------------

constexpr int kStressRounds = stressCount(2000, 200);

TEST_F(ControlTest, ReloadsWatcherAndPatternsWhileOthersLogAndCreateTags) {
    RecordCapture capture;
    constexpr int kNames = 8;
    const auto nameOf = [](int i) { return "CtlStress" + std::to_string(i % kNames); };
    // Nothing changes yet, but the keys are noted for TearDown(). The threads below write with
    // property_set() and logSetLevels() directly, as the fixture's sets have no lock.
    for (int i = 0; i < kNames; ++i) setLevelProperty(nameOf(i), "");
    ASSERT_TRUE(logWatchProperties());
    // Every level a tag can hold here: the property values and the pattern levels.
    const std::set<int> possible = {PLOG_ERROR, PLOG_WARN,    PLOG_INFO,
                                    PLOG_DEBUG, PLOG_VERBOSE, PLOG_TRACE};
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> control;
    control.emplace_back([&] {  // properties, for the watcher
        static const char* const kValues[] = {"2", "5", "6", ""};
        for (int round = 0; !done.load(); ++round) {
            property_set(levelKey(nameOf(round)).c_str(), kValues[round % 4]);
        }
    });
    control.emplace_back([&] {  // explicit reloads and dumps
        while (!done.load()) {
            logReloadLevels();
            // The header must stand at position 0; a search result further on, or none, counts as
            // bad.
            if (logDumpString().find("pipelinelog-dump 2\n") != 0) ++bad;
        }
    });
    control.emplace_back([&] {  // patterns set and cleared
        for (int round = 0; !done.load(); ++round) {
            const std::string pattern = round % 2 ? "CtlStress*" : nameOf(round);
            // Writes 3 or 1, two levels that no property here gives; with 2, 5, 6 and the unset 4
            // from the properties they make up the set of possible levels.
            logSetLevels(pattern, round % 3 ? PLOG_ERROR : PLOG_INFO);
            // Rounds 3, 7, 11 and so on are odd, so it is the wide pattern that is cleared here.
            // Patterns on single names stay set until the end of the test.
            if (round % 4 == 3) logClearLevels(pattern);
        }
    });
    std::vector<std::thread> users;
    for (int u = 0; u < 4; ++u) {
        users.emplace_back([&, u] {
            for (int round = 0; round < kStressRounds; ++round) {
                const std::string name = nameOf(round + u);
                _log(name.c_str(), PLOG_INFO).__print_log_("round %d", round);
                LogPriority owned(name);  // constructed and destroyed while the others run
                if (possible.count(levelOf(&owned)) == 0) ++bad;
                // Looks at the registry's tag, which lives on, while the check above looks at a
                // tag that other threads may be changing during its short life.
                if (possible.count(levelOf(Logger::instance()->findPriority(name))) == 0) ++bad;
            }
        });
    }
    for (auto& thread : users) thread.join();
    // The control threads loop until this is set, so it comes after the users are joined, to keep
    // the disturbance going for all of their rounds, and before the control threads are joined.
    done = true;
    for (auto& thread : control) thread.join();
    logStopWatching();
    EXPECT_EQ(bad.load(), 0);
    // These patterns were set without the fixture, so TearDown() does not know them and they would
    // apply to tags in later tests.
    logClearLevels("CtlStress*");
    for (int i = 0; i < kNames; ++i) logClearLevels(nameOf(i));
}

}  // namespace
