// The flight recorder: exact text against formatting at capture time, capture order across
// threads, the ring's overwrite, when records are written and how often, the property list, and
// readers racing recording threads that come and go.
// The macros of this unit record: the recorder's hook is compiled in only where asked for.
#define PLOG_RECORDER 1

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "recorderSupport.h"

namespace {

using recorder_test::droppedFigure;
using recorder_test::recordedText;
using recorder_test::recordedTexts;
using recorder_test::RecorderTest;

using ::testing::HasSubstr;
using ::testing::KilledBySignal;
using ::testing::Not;

std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char* format, ...) {
    char text[1024] = {};
    va_list args;
    va_start(args, format);
    (void)std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return text;
}

// ---- Exact text ----

struct TextCase {
    const char* label;
    // Records one message on `tag` and returns what formatting it then gave.
    std::function<std::string(LogPriority* tag)> recordAndFormat;
};

#define ROW(label, ...)                    \
    TextCase {                             \
        label, [](LogPriority* tag) {      \
            PLOGD(tag, __VA_ARGS__);       \
            return formatted(__VA_ARGS__); \
        }                                  \
    }

enum Color { kRed = 3 };
enum class Mode : int16_t { kFast = -2 };

const std::string kLong(100, 'x');
const std::string k64(64, 'y');
char gBuffer[] = "in a buffer";
const char* volatile gNullText = nullptr;  // null, without the compiler knowing it

#if defined(__clang__)
#pragma clang diagnostic ignored "-Wformat-pedantic"
#endif

class RecordedTextTest : public RecorderTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(RecordedTextTest, SameBytesAsFormattingAtCaptureTime) {
    LogPriority* tag = recordedTag("RecText");
    const std::string expected = GetParam().recordAndFormat(tag);
    const auto texts = recordedTexts(flush(), tag->mName);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], expected);
}

INSTANTIATE_TEST_SUITE_P(
        , RecordedTextTest,
        ::testing::ValuesIn(std::vector<TextCase>{
                ROW("Int8", "%hhd %hhu", static_cast<signed char>(-5),
                    static_cast<unsigned char>(250)),
                ROW("Int16", "%hd %hu", static_cast<short>(-30000),
                    static_cast<unsigned short>(65000)),
                ROW("Int32", "%d %u %x %o", INT32_MIN, UINT32_MAX, 0xBEEFu, 8u),
                ROW("Int64", "%" PRId64 " %" PRIu64, INT64_MIN, UINT64_MAX),
                ROW("LongAndSize", "%ld %lu %zu %zd %td %jd", -1L, ULONG_MAX, size_t{7},
                    ssize_t{-7}, ptrdiff_t{-9}, intmax_t{42}),
                ROW("BoolEnumChar", "%d %d %d %c%c", true, kRed, static_cast<int>(Mode::kFast), 'a',
                    static_cast<char>('Z')),
                ROW("Doubles", "%f %.3e %g %a %10.4f", 3.14159, -2.5e-300, 1e20, 0.1, 2.0 / 3),
                ROW("FloatWidened", "%f %.1f", 1.5f, -0.25f),
                ROW("LongDouble", "%Lf %.20Lg", 1.25L, 1.0L / 3),
                ROW("ShortString", "[%s] [%s]", "abc", ""),
                ROW("StringOf64IsWhole", "%s", k64.c_str()),
                ROW("NullString", "[%s]", gNullText),
                ROW("StringPrecision", "[%.3s] [%-6s] [%6.2s]", "abcdef", "ab", "xyz"),
                ROW("StarWidthAndPrecision", "[%*d] [%-*.*f] [%.*s]", 6, 42, 9, 2, 1.0, 2, "hello"),
                ROW("Pointers", "%p %p %p", static_cast<void*>(gBuffer),
                    static_cast<const void*>(&kLong), static_cast<const void*>(nullptr)),
                // A char pointer given to %p: the pointer, not the copy. (Pedantic about the type.)
                ROW("CharPointerAsPointer", "%p then %s", static_cast<const char*>(gBuffer),
                    gBuffer),
                ROW("Percent", "100%% of %d%%", 5),
                ROW("UnsignedCharString", "%s", reinterpret_cast<const unsigned char*>("uc")),
                ROW("CutAt1023", "%01100d|", 5),
                ROW("LongTextOfShortStrings", "%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s", k64.c_str(),
                    k64.c_str(), k64.c_str(), k64.c_str(), k64.c_str(), k64.c_str(), k64.c_str(),
                    k64.c_str(), k64.c_str(), k64.c_str(), k64.c_str(), k64.c_str(), k64.c_str(),
                    k64.c_str(), k64.c_str(), k64.c_str(), k64.c_str()),
                ROW("NoArguments", "plain text"),
        }),
        [](const auto& row) { return std::string(row.param.label); });

TEST_F(RecorderTest, LongStringIsCutAtTheBoundAndMarked) {
    LogPriority* tag = recordedTag("RecCut");
    std::string text = kLong;
    PLOGD(tag, "<%s> %d", text.c_str(), 1);
    text.assign(100, 'z');  // the record keeps its copy, not the caller's buffer
    const auto texts = recordedTexts(flush(), tag->mName);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "<" + std::string(64, 'x') + "[...]> 1");
}

TEST_F(RecorderTest, RecordedLineKeepsTagPriorityAndThread) {
    LogPriority* tag = recordedTag("RecPrio");
    PLOGV(tag, "v %d", 1);
    PLOGI(tag, "i %d", 2);
    const auto records = flush();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].priority, ANDROID_LOG_VERBOSE);
    EXPECT_EQ(records[1].priority, ANDROID_LOG_INFO);
    long tid = 0;
    EXPECT_EQ(recordedText(records[0].text, &tid), "v 1");
    EXPECT_EQ(tid, static_cast<long>(gettid()));
}

// ---- What is recorded ----

TEST_F(RecorderTest, OnlyMatchingTagsAtOrBelowThePatternLevel) {
    const std::string base = freshName("RecMatch");
    LogPriority* isp = Logger::instance()->findPriority(base + "Isp");
    LogPriority* other = Logger::instance()->findPriority("X" + base);
    LogPriority* exact = Logger::instance()->findPriority(base);
    LogPriority* longer = Logger::instance()->findPriority(base + "Longer");
    for (LogPriority* tag : {isp, other, exact, longer}) tag->setLevel(PLOG_WARN);  // suppresses
    record(base + "I*", PLOG_VERBOSE);
    record(base, PLOG_DEBUG);  // exact: no '*'
    PLOGV(isp, "isp %d", 5);
    PLOGT(isp, "isp %d", 6);  // above the pattern's level
    PLOGD(other, "other");
    PLOGD(exact, "exact");
    PLOGD(longer, "longer");
    const auto records = flush();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(recordedText(records[0].text), "isp 5");
    EXPECT_EQ(recordedText(records[1].text), "exact");

    logClearRecording(base);
    PLOGD(exact, "exact");  // no longer recorded
    PLOGD(isp, "isp again");
    const auto after = flush();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(recordedText(after[0].text), "isp again");
}

TEST_F(RecorderTest, NewestPatternWinsAndTagsMadeLaterAreRecorded) {
    const std::string base = freshName("RecLater");
    record(base + "*", PLOG_DEBUG);
    record(base + "B*", PLOG_WARN);
    LogPriority* made = Logger::instance()->findPriority(base + "B");
    made->setLevel(PLOG_ERROR);  // suppresses both messages
    PLOGD(made, "debug");
    PLOGW(made, "warn");
    const auto records = flush();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(recordedText(records[0].text), "warn");
}

// ---- Through the macros ----

// A null name in a variable is the "default" tag's, for the recorder too.
TEST_F(RecorderTest, NullNameInAVariableRecordsUnderTheDefaultTag) {
    ASSERT_LT(LogPriority::defaultPriority()->mLevel, PLOG_VERBOSE);
    record("default", PLOG_VERBOSE);
    const char* name = nullptr;
    for (int frame = 1; frame <= 3; ++frame) PLOGV(name, "null-name frame %d", frame);
    std::vector<std::string> texts;
    for (const std::string& text : recordedTexts(flush(), "default")) {
        if (text.rfind("null-name ", 0) == 0) texts.push_back(text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"null-name frame 1", "null-name frame 2",
                                               "null-name frame 3"}));
}

TEST_F(RecorderTest, MacrosRecordWhatTheirTagSuppressesAndLogDoesNot) {
    LogPriority* tag = recordedTag("RecMacro", PLOG_VERBOSE);
    const char* name = tag->mName.c_str();
    for (int frame = 1; frame <= 3; ++frame) {
        PLOGV(name, "frame %d: %s", frame, "verbose");
        PLOGT(name, "frame %d: trace, above the pattern", frame);
        PLOGD_EVERY_N(name, 100, "frame %d: every 100th written, each recorded", frame);
        PLOGD_IF(frame == 2, name, "frame %d: only when the condition holds", frame);
        PLOGW(name, "frame %d: written", frame);  // permitted: written, not recorded
        _log(name, PLOG_DEBUG).__print_log_("frame %d: a handle's varargs cannot be kept", frame);
    }
    RecordCapture capture;  // the written lines so far went to stderr
    const auto texts = recordedTexts(flush(), tag->mName);
    EXPECT_THAT(texts, ::testing::ElementsAre(
                               "frame 1: verbose", "frame 1: every 100th written, each recorded",
                               "frame 2: verbose", "frame 2: every 100th written, each recorded",
                               "frame 2: only when the condition holds", "frame 3: verbose",
                               "frame 3: every 100th written, each recorded"));
}

TEST_F(RecorderTest, SuppressedMacroEvaluatesArgumentsOnlyWhenItsTagIsRecorded) {
    LogPriority* recorded = recordedTag("RecEval");
    LogPriority* plain = Logger::instance()->findPriority(freshName("RecEvalPlain"));
    plain->setLevel(PLOG_WARN);
    int evaluated = 0;
    const auto count = [&evaluated] { return ++evaluated; };
    for (int i = 0; i < 4; ++i) {
        if (i == 1) evaluated = 0;  // a first pass of the _IF form tests its condition anyway
        PLOGV(plain->mName.c_str(), "%d", count());
        PLOGV_IF(count() > 0, plain->mName.c_str(), "condition");
    }
    EXPECT_EQ(evaluated, 0);  // recording is configured, but not for this tag
    for (int i = 0; i < 3; ++i) PLOGV(recorded->mName.c_str(), "%d", count());
    EXPECT_EQ(evaluated, 3);
    EXPECT_EQ(recordedTexts(flush(), recorded->mName), (std::vector<std::string>{"1", "2", "3"}));
}

// The recorder's hook of a suppressed pass on tags that vary at the line, as a name site's, its
// tag counted as it is evaluated.
void recordOnVaryingTags(LogPriority* tag, int& evaluated, int pass) {
    PLOG_RECORD_SITE_(sPlogRecordSite_);
    PLOG_RECORD_SUPPRESSED_(sPlogRecordSite_, (++evaluated, tag), true, PLOG_VERBOSE, true,
                            "varying pass %d", pass);
}

TEST_F(RecorderTest, SuppressedPassEvaluatesItsTagOnce) {
    LogPriority* recorded = recordedTag("RecTagOnce");
    LogPriority* plain = Logger::instance()->findPriority(freshName("RecTagOncePlain"));
    plain->setLevel(PLOG_WARN);
    int evaluated = 0;
    for (int pass = 0; pass < 4; ++pass) {
        recordOnVaryingTags(pass % 2 == 0 ? recorded : plain, evaluated, pass);
        EXPECT_EQ(evaluated, pass + 1);
    }
    EXPECT_EQ(recordedTexts(flush(), recorded->mName),
              (std::vector<std::string>{"varying pass 0", "varying pass 2"}));
    // Through the macro on a name that may change: the name's expression once a pass.
    const auto name = [&evaluated, recorded] {
        ++evaluated;
        return recorded->mName.c_str();
    };
    evaluated = 0;
    for (int pass = 0; pass < 3; ++pass) PLOGV(name(), "named pass %d", pass);
    EXPECT_EQ(evaluated, 3);
    EXPECT_EQ(recordedTexts(flush(), recorded->mName).size(), 3u);
}

// One macro line on held tags, handed a recorded tag and another in turn.
int logOnHeld(LogPriority* tag, int pass) {
    return PLOGV(tag, "held pass %d", pass);
}

TEST_F(RecorderTest, MacroOnHeldTagsRecordsEachUnderItsOwnTag) {
    LogPriority* recorded = recordedTag("RecHeldMacro");
    LogPriority held(freshName("RecHeldOwn"));  // a caller's own tag, recorded too
    held.setLevel(PLOG_WARN);
    record(held.mName, PLOG_VERBOSE);
    LogPriority* plain = Logger::instance()->findPriority(freshName("RecHeldMacroPlain"));
    plain->setLevel(PLOG_WARN);
    LogPriority* const tags[] = {recorded, plain, &held};
    for (int pass = 0; pass < 6; ++pass) (void)logOnHeld(tags[pass % 3], pass);
    const auto records = flush();
    ASSERT_EQ(records.size(), 4u);
    const std::string names[] = {recorded->mName, held.mName, recorded->mName, held.mName};
    const int passes[] = {0, 2, 3, 5};
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].tag, names[i]);
        EXPECT_EQ(recordedText(records[i].text), formatted("held pass %d", passes[i]));
    }
}

// A held tag destroyed and another made at its address: the site decides for the new one.
TEST_F(RecorderTest, HeldTagSiteDecidesAgainForATagAtAFreedAddress) {
    const std::string base = freshName("RecReused");
    record(base + "Recorded", PLOG_TRACE);
    alignas(LogPriority) unsigned char storage[sizeof(LogPriority)];
    const auto pass = [&](const std::string& name, int n) {  // one macro line for every pass
        LogPriority* tag = new (storage) LogPriority(name);
        tag->setLevel(PLOG_WARN);
        PLOGD(tag, "pass %d", n);
        tag->~LogPriority();
    };
    pass(base + "Recorded", 1);
    pass(base + "Other", 2);  // same address, not recorded
    pass(base + "Recorded", 3);
    const auto records = flush();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].tag, base + "Recorded");
    EXPECT_EQ(recordedText(records[1].text), "pass 3");
}

// A call site on held tags may be handed a different tag at every pass.
TEST_F(RecorderTest, HeldTagSiteDecidesForEachTag) {
    LogPriority* recorded = recordedTag("RecHeld");
    LogPriority* plain = Logger::instance()->findPriority(freshName("RecHeldPlain"));
    plain->setLevel(PLOG_WARN);
    for (int i = 0; i < 6; ++i) {
        LogPriority* tag = i % 2 == 0 ? recorded : plain;
        PLOGD(tag, "pass %d", i);
    }
    const auto records = flush();
    ASSERT_EQ(records.size(), 3u);
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].tag, recorded->mName);
        EXPECT_EQ(recordedText(records[i].text), formatted("pass %zu", 2 * i));
    }
}

TEST_F(RecorderTest, FormatOutsideEveryImageIsNotRecorded) {
    LogPriority* tag = recordedTag("RecFormat");
    for (int i = 0; i < 3; ++i) {
        char format[16];
        std::snprintf(format, sizeof(format), "on stack %%d");
        // A format in a buffer is the point here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        PLOGD(tag, format, i);
#pragma GCC diagnostic pop
    }
    static_assert(!plog_detail::recordable<const wchar_t*>(), "a wide string is not kept");
    static_assert(plog_detail::recordable<const char*, double, void*>());
    EXPECT_TRUE(flush().empty());
    EXPECT_THAT(logDumpString(), HasSubstr(" dropped="));
}

TEST_F(RecorderTest, FormatWithPercentNIsNeverReplayed) {
    LogPriority* tag = recordedTag("RecPercentN");
    int written = 0;
    PLOGD(tag, "abc%n", &written);
    PLOGD(tag, "after");
    const auto texts = recordedTexts(flush(), tag->mName);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "after");
    EXPECT_EQ(written, 0);
}

// %m takes no argument and shows the errno of the capture, whatever errno is when the record is
// written: a record of a format with %m keeps it; one without is as it was.
TEST_F(RecorderTest, PercentMIsWrittenWithTheErrnoOfItsCapture) {
    LogPriority* tag = recordedTag("RecPercentM");
    const uint64_t droppedBefore = droppedFigure();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"  // %m is a GNU and Bionic extension
    {
        std::string gone(40, 'g');
        errno = EACCES;
        PLOGD(tag, "open %s: %m (%d%%m)", gone.c_str(), 7);
    }
    for (const int error : {ENOENT, EBADF}) {
        errno = error;
        PLOGD(tag, "%m");
    }
    errno = 12345;
    PLOGD(tag, "[%m]");
#pragma GCC diagnostic pop
    errno = EINTR;
    PLOGD(tag, "after %s", "m");
    errno = EPERM;
    const auto texts = recordedTexts(flush(), tag->mName);
    EXPECT_EQ(errno, EPERM);
    const std::string unknown = formatted("[%s]", std::strerror(12345));
    EXPECT_EQ(texts, (std::vector<std::string>{std::string(40, 'g').insert(0, "open ") + ": " +
                                                       std::strerror(EACCES) + " (7%m)",
                                               std::strerror(ENOENT), std::strerror(EBADF), unknown,
                                               "after m"}));
    EXPECT_EQ(droppedFigure(), droppedBefore);
}

char gWritableFormat[] = "writable %d";
const char kReadOnlyFormat[] = "read-only %d";

// A format is kept by its address: only one that nothing can change by the time it is written
// is recorded.
TEST_F(RecorderTest, OnlyFormatsInReadOnlyImagesAreRecorded) {
    LogPriority* tag = recordedTag("RecWritable");
    static char localWritable[] = "local writable %d";
    struct Case {
        const char* format;
        bool recorded;
    };
    const Case cases[] = {
            {gWritableFormat, false},
            {localWritable, false},
            {kReadOnlyFormat, true},
            {"literal %d", true},
    };
    std::vector<std::string> expected;
    int value = 0;
    for (const Case& row : cases) {
        ++value;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        PLOGD(tag, row.format, value);
        if (row.recorded) expected.push_back(formatted(row.format, value));
#pragma GCC diagnostic pop
    }
    // A flush of a changed buffer would read an int as a string.
    std::strcpy(gWritableFormat, "%s%s%s");
    std::strcpy(localWritable, "%s%s%s%s%s");
    EXPECT_EQ(recordedTexts(flush(), tag->mName), expected);
    std::strcpy(gWritableFormat, "writable %d");
    std::strcpy(localWritable, "local writable %d");
}

// ---- Rings ----

TEST_F(RecorderTest, CaptureOrderAcrossThreads) {
    LogPriority* tag = recordedTag("RecOrder");
    constexpr int kThreads = 4;
    constexpr int kSteps = 200;
    std::atomic<int> turn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int step = t; step < kSteps; step += kThreads) {
                while (turn.load(std::memory_order_acquire) != step) std::this_thread::yield();
                PLOGD(tag, "step %d on %d", step, t);
                // Records within one tick of the counter (16 ns under qemu, 52 ns on a 19.2 MHz
                // device) have no order across threads: hand over once it has moved on.
                const uint64_t stamped = plogCpuTicks();
                while (plogCpuTicks() == stamped) {
                }
                turn.store(step + 1, std::memory_order_release);
            }
        });
    }
    for (auto& thread : threads) thread.join();  // rings of exited threads are written too
    const auto records = flush();
    ASSERT_EQ(records.size(), static_cast<size_t>(kSteps));
    std::set<long> tids;
    for (int step = 0; step < kSteps; ++step) {
        long tid = 0;
        EXPECT_EQ(recordedText(records[static_cast<size_t>(step)].text, &tid),
                  formatted("step %d on %d", step, step % kThreads));
        tids.insert(tid);
    }
    EXPECT_EQ(tids.size(), static_cast<size_t>(kThreads));
}

TEST_F(RecorderTest, FullRingOverwritesItsOldestRecords) {
    LogPriority* tag = recordedTag("RecRing");
    logSetRecorderSize(1);  // the smallest: 4 KiB
    std::thread([&] {
        for (int i = 0; i < 1000; ++i) PLOGD(tag, "record %d", i);
    }).join();
    const auto texts = recordedTexts(flush(), tag->mName);
    ASSERT_GT(texts.size(), 20u);
    ASSERT_LT(texts.size(), 1000u);
    for (size_t i = 0; i < texts.size(); ++i) {  // the newest, in order, none missing
        EXPECT_EQ(texts[i], formatted("record %zu", 1000 - texts.size() + i));
    }
    EXPECT_THAT(logDumpString(), ::testing::ContainsRegex(" overwritten=[1-9]"));
}

TEST_F(RecorderTest, FlushWritesEachRecordOnceAndDumpLeavesThem) {
    LogPriority* tag = recordedTag("RecOnce");
    PLOGD(tag, "first %s", "one");
    PLOGI(tag, "second");

    char path[] = "/tmp/recorderTestXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    {
        RecordCapture capture;
        logDumpRecorded(fd);
        EXPECT_TRUE(capture.records().empty());  // the log is not touched
    }
    std::string dumped(4096, '\0');
    dumped.resize(static_cast<size_t>(pread(fd, dumped.data(), dumped.size(), 0)));
    close(fd);
    EXPECT_THAT(dumped, ::testing::ContainsRegex("^pipelinelog-recorded 1\n"
                                                 "[0-9]{2}-[0-9]{2} [0-9:.]{15} +[0-9]+ D " +
                                                 tag->mName +
                                                 ": first one\n"
                                                 "[0-9]{2}-[0-9]{2} [0-9:.]{15} +[0-9]+ I " +
                                                 tag->mName + ": second\n$"));

    int count = 0;
    EXPECT_EQ(flush(&count).size(), 2u);
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(flush(&count).empty());
    EXPECT_EQ(count, 0);
}

TEST_F(RecorderTest, RingsOfExitedThreadsAreReused) {
    LogPriority* tag = recordedTag("RecReuse");
    const TextPattern rings(" rings=([0-9]+) ");
    const auto ringCount = [&] {
        TextMatch match;
        const std::string dump = logDumpString();
        EXPECT_TRUE(rings.occursIn(dump, &match)) << dump;
        return std::stoi(match.str(1));
    };
    std::thread([&] { PLOGD(tag, "warm up"); }).join();
    (void)flush();
    const int before = ringCount();
    for (int i = 0; i < 40; ++i) {
        std::thread([&] { PLOGD(tag, "thread %d", i); }).join();
        const auto texts = recordedTexts(flush(), tag->mName);
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0], formatted("thread %d", i));
    }
    EXPECT_LE(ringCount(), before + 1);
}

// A message logged in a thread's exit after its ring was handed back (by a thread-specific
// destructor of a later pass) is not recorded, and takes no ring. The records before it are.
TEST_F(RecorderTest, MessageAfterTheThreadsExitBeganIsNotRecorded) {
    static LogPriority* sTag = recordedTag("RecExiting");
    static pthread_key_t sLate;
    ASSERT_EQ(pthread_key_create(&sLate,
                                 [](void* pass) {
                                     // The first pass runs every key's destructor, the
                                     // recorder's too; this one logs in the next.
                                     if (pass == &sLate) {
                                         (void)pthread_setspecific(sLate, &sTag);
                                         return;
                                     }
                                     PLOGD(sTag, "in exit");
                                 }),
              0);
    std::thread([] {
        PLOGD(sTag, "before exit");
        (void)pthread_setspecific(sLate, &sLate);
    }).join();
    EXPECT_EQ(recordedTexts(flush(), sTag->mName), std::vector<std::string>{"before exit"});
    std::thread([] { PLOGD(sTag, "next thread"); }).join();
    EXPECT_EQ(recordedTexts(flush(), sTag->mName), std::vector<std::string>{"next thread"});
    (void)pthread_key_delete(sLate);
}

// ---- Written before an error ----

// Through a macro's error first, a second later through _log(): the records the first write
// left out are not lost, the second writes the newest of them.
TEST_F(RecorderTest, ErrorOnRecordedTagWritesContextFirstBoundedAndAtMostOnceASecond) {
    LogPriority* tag = recordedTag("RecAuto");
    LogPriority* plain = Logger::instance()->findPriority(freshName("RecPlain"));
    const char* name = tag->mName.c_str();
    logSetRecordedWriteLimit(3);
    for (int i = 0; i < 10; ++i) PLOGD(name, "context %d", i);

    RecordCapture capture;
    LogMessage(plain, PLOG_ERROR).__print_log_("not recorded tag");  // writes nothing recorded
    PLOGE(name, "the error");
    PLOGD(name, "later");
    LogMessage(tag, PLOG_ERROR).__print_log_("again");  // within the second: no write
    auto records = capture.records();
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(records[0].text, "not recorded tag");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(recordedText(records[static_cast<size_t>(1 + i)].text),
                  formatted("context %d", 7 + i));
    }
    EXPECT_EQ(records[4].text, "the error");
    EXPECT_EQ(records[4].priority, ANDROID_LOG_ERROR);
    EXPECT_EQ(records[5].text, "again");
    EXPECT_THAT(logDumpString(), HasSubstr("recorded \"" + tag->mName +
                                           "\" kept=8 written=3 overwritten=0 skipped=7\n"));

    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    _log(name, PLOG_ERROR).__print_log_("a second later");
    records = capture.records();
    ASSERT_EQ(records.size(), 10u);
    EXPECT_EQ(recordedText(records[6].text), "context 5");
    EXPECT_EQ(recordedText(records[7].text), "context 6");
    EXPECT_EQ(recordedText(records[8].text), "later");
    EXPECT_EQ(records[9].text, "a second later");
    // Skipped once each, and kept: a flush writes the rest.
    EXPECT_EQ(recordedTexts(flush(), tag->mName),
              (std::vector<std::string>{"context 0", "context 1", "context 2", "context 3",
                                        "context 4"}));
    EXPECT_THAT(logDumpString(), HasSubstr("recorded \"" + tag->mName +
                                           "\" kept=0 written=11 overwritten=0 skipped=7\n"));
}

// ---- Each tag's own context ----

// The crowd case: on one thread, a quiet tag's few records survive a chatty tag's flood, and its
// error writes them first, then the newest of the chatty tag within the limit; what the error
// left out stays for the next flush.
TEST_F(RecorderTest, ErrorWritesItsOwnTagsRecordsFirstAndLeavesTheRestKept) {
    LogPriority* quiet = recordedTag("RecQuiet");
    LogPriority* chatty = recordedTag("RecChatty");
    logSetRecordedWriteLimit(10);
    for (int i = 0; i < 5; ++i) PLOGD(quiet, "quiet %d", i);
    for (int i = 0; i < 500; ++i) PLOGD(chatty, "chatty %d", i);
    std::vector<plog_host::Record> written;
    {
        RecordCapture capture;
        PLOGE(quiet, "the error");
        written = capture.records();
    }
    std::vector<std::string> expected;
    for (int i = 0; i < 5; ++i) expected.push_back(formatted("quiet %d", i));
    for (int i = 495; i < 500; ++i) expected.push_back(formatted("chatty %d", i));
    ASSERT_EQ(written.size(), 11u);
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(written[i].tag, i < 5 ? quiet->mName : chatty->mName);
        EXPECT_EQ(recordedText(written[i].text), expected[i]);
    }
    EXPECT_EQ(written[10].text, "the error");
    EXPECT_THAT(logDumpString(), HasSubstr("recorded \"" + chatty->mName +
                                           "\" kept=495 written=5 overwritten=0 skipped=495\n"));
    const auto rest = recordedTexts(flush(), chatty->mName);
    ASSERT_EQ(rest.size(), 495u);
    for (size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(rest[i], formatted("chatty %zu", i));
}

// A tag's records have a ring of their own on the thread: the chatty tag overwrites only its own.
TEST_F(RecorderTest, ChattyTagOverwritesOnlyItsOwnRecordsOnASharedThread) {
    LogPriority* quiet = recordedTag("RecQuietSmall");
    LogPriority* chatty = recordedTag("RecChattySmall");
    logSetRecorderSize(1);  // 4 KiB: some 80 records
    std::thread([&] {
        for (int i = 0; i < 5; ++i) PLOGD(quiet, "quiet %d", i);
        for (int i = 0; i < 2000; ++i) PLOGD(chatty, "chatty %d", i);
    }).join();
    const std::string dump = logDumpString();
    TextMatch match;
    ASSERT_TRUE(TextPattern("recorded \"" + chatty->mName +
                            "\" kept=([0-9]+) written=0 overwritten=([0-9]+) ")
                        .occursIn(dump, &match))
            << dump;
    EXPECT_EQ(std::stoi(match.str(1)) + std::stoi(match.str(2)), 2000);
    EXPECT_THAT(dump, HasSubstr("recorded \"" + quiet->mName +
                                "\" kept=5 written=0 overwritten=0 skipped=0\n"));
    EXPECT_EQ(recordedTexts(flush(), quiet->mName),
              (std::vector<std::string>{"quiet 0", "quiet 1", "quiet 2", "quiet 3", "quiet 4"}));
}

// The four-camera load: 12 threads, three a camera, at 30 frames a second (run as fast as they
// go), every camera recorded, and one thread of each camera also busy on a bus tag of its own.
// Each camera's error carries its own newest records up to the limit, first.
TEST_F(RecorderTest, FourCamerasEachErrorCarriesItsOwnLastRecords) {
    constexpr int kCameras = 4;
    constexpr int kThreadsPerCamera = 3;
    constexpr int kFrames = 60;  // two seconds of frames
    constexpr int kLimit = 200;
    logSetRecordedWriteLimit(kLimit);
    const std::string base = freshName("RecCam");
    record(base + "*", PLOG_TRACE);
    std::vector<LogPriority*> cameras, buses;
    for (int c = 0; c < kCameras; ++c) {
        for (auto* list : {&cameras, &buses}) {
            LogPriority* tag = Logger::instance()->findPriority(
                    base + (list == &cameras ? "Camera" : "Bus") + std::to_string(c));
            tag->setLevel(PLOG_WARN);
            list->push_back(tag);
        }
    }
    // One frame of a camera's thread; thread 0 is the chatty one, ten lines a frame on its bus.
    const auto frameOf = [&](int c, int t, int frame) {
        for (int line = 0; line < 3; ++line) {
            PLOGV(cameras[static_cast<size_t>(c)], "cam %d thread %d frame %d line %d", c, t, frame,
                  line);
        }
        if (t != 0) return;
        for (int line = 0; line < 10; ++line) {
            PLOGV(buses[static_cast<size_t>(c)], "bus %d frame %d line %d", c, frame, line);
        }
    };
    // As a HAL's cameras open before they stream: every tag decided and named once before the
    // threads start (ThreadsStartingTogetherKeepEveryRecordInOrder starts threads on new tags).
    for (int c = 0; c < kCameras; ++c) frameOf(c, 0, -1);
    (void)flush();
    std::vector<std::thread> threads;
    for (int c = 0; c < kCameras; ++c) {
        for (int t = 0; t < kThreadsPerCamera; ++t) {
            threads.emplace_back([&, c, t] {
                for (int frame = 0; frame < kFrames; ++frame) frameOf(c, t, frame);
            });
        }
    }
    for (auto& thread : threads) thread.join();
    constexpr int kOwnHeld = kThreadsPerCamera * kFrames * 3;  // 540, all still in their rings
    double carried = 0;
    for (int c = 0; c < kCameras; ++c) {
        LogPriority* camera = cameras[static_cast<size_t>(c)];
        RecordCapture capture;
        PLOGE(camera, "camera %d failed", c);
        const auto records = capture.records();
        ASSERT_EQ(records.size(), static_cast<size_t>(kLimit + 1));
        for (const auto& record : records) {  // each record under the tag it was made on
            const std::string text =
                    record.text.find("[recorded") == 0 ? recordedText(record.text) : std::string();
            for (int k = 0; k < kCameras && !text.empty(); ++k) {
                if (record.tag == cameras[static_cast<size_t>(k)]->mName) {
                    EXPECT_EQ(text.rfind(formatted("cam %d ", k), 0), 0u) << text;
                }
                if (record.tag == buses[static_cast<size_t>(k)]->mName) {
                    EXPECT_EQ(text.rfind(formatted("bus %d ", k), 0), 0u) << text;
                }
            }
        }
        int own = 0;
        while (own < kLimit && records[static_cast<size_t>(own)].tag == camera->mName) ++own;
        EXPECT_EQ(own, std::min(kLimit, kOwnHeld)) << "camera " << c;
        // The newest of its own: its last frames.
        EXPECT_THAT(recordedText(records[static_cast<size_t>(own - 1)].text),
                    ::testing::MatchesRegex(".* frame 59 line 2"));
        carried += own;
    }
    std::printf(
            "four cameras: each error carried %.1f of its own last records on average "
            "(limit %d)\n",
            carried / kCameras, kLimit);
    RecordProperty("OwnRecordsCarriedPerError", static_cast<int>(carried / kCameras));
    (void)flush();
}

// ---- Order and counts with readers at work ----

// Threads record numbered lines on two tags in turn (a ring for each) while two threads flush,
// one dumps and one changes the ring size: every thread's lines come out of the flushes, each
// once, and of each dump, in the order recorded.
TEST_F(RecorderTest, EachThreadsLinesInOrderAcrossSizeChangesAndConcurrentFlushes) {
    LogPriority* tag = recordedTag("RecSizes");
    LogPriority* other = recordedTag("RecSizesOther");
    constexpr int kThreads = 8;
    const int perThread = stressCount(20000, 2000);
    std::atomic<bool> done{false};
    std::vector<std::string> dumps;
    RecordCapture capture;
    std::vector<std::thread> readers;
    for (int f = 0; f < 2; ++f) {
        readers.emplace_back([&] {
            while (!done.load()) (void)logFlushRecorded();
        });
    }
    readers.emplace_back([&] {
        char path[] = "/tmp/recorderOrderXXXXXX";
        const int fd = mkstemp(path);
        unlink(path);
        for (int i = 0; !done.load(); ++i) {
            (void)ftruncate(fd, 0);
            (void)lseek(fd, 0, SEEK_SET);
            logDumpRecorded(fd);
            if (i % 16 == 0) {
                std::string text(static_cast<size_t>(lseek(fd, 0, SEEK_END)), '\0');
                text.resize(static_cast<size_t>(pread(fd, text.data(), text.size(), 0)));
                dumps.push_back(std::move(text));
            }
        }
        close(fd);
    });
    readers.emplace_back([&] {
        const size_t sizes[] = {4096, 8192, 16384};
        for (int i = 0; !done.load(); ++i) {
            logSetRecorderSize(sizes[i % 3]);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) PLOGD(i % 2 == 0 ? tag : other, "t%d n%d", t, i);
        });
    }
    for (auto& writer : writers) writer.join();
    done = true;
    for (auto& reader : readers) reader.join();
    (void)logFlushRecorded();

    const TextPattern shape(R"(t(\d+) n(\d+))");
    const auto inOrder = [&](const std::vector<std::string>& texts, const std::string& what) {
        std::map<int, int> last;
        int disordered = 0;
        for (const std::string& text : texts) {
            TextMatch match;
            if (!shape.matches(text, &match)) {
                ADD_FAILURE() << what << ": torn: " << text;
                continue;
            }
            const int thread = std::stoi(match.str(1));
            const int n = std::stoi(match.str(2));
            const auto found = last.find(thread);
            if (found != last.end() && n <= found->second) ++disordered;
            last[thread] = n;
        }
        EXPECT_EQ(disordered, 0) << what;
        return last.size();
    };
    // A thread's rings left behind by size changes are taken over, their records given up, when
    // more than a few wait unwritten: not every thread need be in the flushes.
    std::vector<std::string> flushed;
    for (const auto& record : capture.records()) {
        if (record.tag == tag->mName || record.tag == other->mName) {
            flushed.push_back(recordedText(record.text));
        }
    }
    EXPECT_GT(inOrder(flushed, "flushes"), 0u);
    for (const std::string& dump : dumps) {
        std::vector<std::string> texts;
        size_t at = 0;
        while ((at = dump.find(": t", at)) != std::string::npos) {
            const size_t name = dump.rfind(' ', at) + 1;
            const std::string tagName = dump.substr(name, at - name);
            at += 2;
            if (tagName == tag->mName || tagName == other->mName) {
                texts.push_back(dump.substr(at, dump.find('\n', at) - at));
            }
        }
        (void)inOrder(texts, "a dump");
    }
}

// Every record is written, overwritten or kept, each counted once, while a flush runs beside the
// writer all the time.
TEST_F(RecorderTest, FiguresAddUpUnderConcurrentFlushes) {
    LogPriority* tag = recordedTag("RecFigures");
    logSetRecorderSize(1);
    const int records = stressCount(200000, 20000);
    std::atomic<bool> done{false};
    std::thread flusher([&] {
        RecordCapture quiet;
        while (!done.load()) (void)logFlushRecorded();
    });
    std::thread([&] {
        for (int i = 0; i < records; ++i) PLOGD(tag, "n%d", i);
    }).join();
    const TextPattern figures("recorded \"" + tag->mName +
                              "\" kept=([0-9]+) written=([0-9]+) overwritten=([0-9]+) ");
    TextMatch match;
    std::string dump = logDumpString();  // with the flusher still at work
    ASSERT_TRUE(figures.occursIn(dump, &match)) << dump;
    EXPECT_EQ(std::stoll(match.str(1)) + std::stoll(match.str(2)) + std::stoll(match.str(3)),
              records)
            << dump;
    done = true;
    flusher.join();
    {
        RecordCapture quiet;
        (void)logFlushRecorded();
    }
    dump = logDumpString();
    ASSERT_TRUE(figures.occursIn(dump, &match)) << dump;
    EXPECT_EQ(match.str(1), "0");
    EXPECT_EQ(std::stoll(match.str(2)) + std::stoll(match.str(3)), records);
}

// ---- Limits of the tables ----

TEST_F(RecorderTest, ManyMoreRecordedTagsThanTheOldNameTableHeld) {
    const std::string base = freshName("RecNames");
    record(base + "*", PLOG_TRACE);
    // One thread: its tags beyond the fourth share a ring, large enough here for all of them.
    logSetRecorderSize(1024 * 1024);
    constexpr int kTags = 4200;
    for (int i = 0; i < kTags; ++i) {
        LogPriority* tag = Logger::instance()->findPriority(base + std::to_string(i));
        tag->setLevel(PLOG_WARN);
        PLOGD(tag, "tag %d", i);
    }
    const auto records = flush();
    ASSERT_EQ(records.size(), static_cast<size_t>(kTags));
    for (int i = 0; i < kTags; ++i) {
        EXPECT_EQ(records[static_cast<size_t>(i)].tag, base + std::to_string(i));
    }
    EXPECT_THAT(logDumpString(), HasSubstr(" refused=0\n"));
}

// A site's decision from before 2^20 - 1 changes is still stale afterwards.
TEST_F(RecorderTest, DecisionStaysStaleAcrossAMillionChanges) {
    LogPriority* tag = recordedTag("RecGeneration");
    const auto pass = [&](int n) { PLOGD(tag, "pass %d", n); };  // one site for every pass
    pass(1);                                                     // decided: recorded
    logClearRecording(tag->mName);
    const std::string other = freshName("RecChurn");
    for (int i = 0; i < (1 << 20) - 2; ++i) logRecordLevels(other, i % 2 == 0 ? 4 : 5);
    logClearRecording(other);
    pass(2);  // no pattern matches
    EXPECT_EQ(recordedTexts(flush(), tag->mName), std::vector<std::string>{"pass 1"});
}

// ---- The dump's lines ----

TEST_F(RecorderTest, DumpWritesATextWithANewlineAsOneLine) {
    LogPriority* tag = recordedTag("RecNewline");
    PLOGD(tag, "first\nsecond %d", 2);
    char path[] = "/tmp/recorderNewlineXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    logDumpRecorded(fd);
    std::string dumped(4096, '\0');
    dumped.resize(static_cast<size_t>(pread(fd, dumped.data(), dumped.size(), 0)));
    close(fd);
    EXPECT_THAT(dumped, ::testing::ContainsRegex("^pipelinelog-recorded 1\n[^\n]* D " + tag->mName +
                                                 ": first\\\\nsecond 2\n$"));
}

// ---- Signal handlers ----

LogPriority* gHandlerTag = nullptr;
std::atomic<int> gHandled{0};

void onSignal(int) {
    const int n = gHandled.fetch_add(1) + 1;
    PLOGV(gHandlerTag, "handler %d", n);
}

// A handler's message on a recorded held tag while its thread records, patterns change and
// flushes run: every record whole, and nothing hangs (the test's timeout would tell).
TEST_F(RecorderTest, SignalHandlersMessageIsRecordedWholeOrNotAtAll) {
    LogPriority* tag = recordedTag("RecHandler");
    gHandlerTag = recordedTag("RecHandlerOwn");
    struct sigaction action {};
    action.sa_handler = onSignal;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    std::atomic<bool> done{false};
    RecordCapture capture;
    std::atomic<bool> warm{false};
    std::thread recorder([&] {
        // The handler's first pass decides, checks its format and takes a ring for its tag:
        // once, outside a signal, as the header asks.
        onSignal(0);
        warm = true;
        for (int i = 0; !done.load(); ++i) {
            PLOGD(tag, "main %d %s %d", i, "abcdefghijklmnopqrstuvwxyz0123456789", -i);
        }
    });
    while (!warm.load()) std::this_thread::yield();
    std::thread churn([&] {
        const std::string other = freshName("RecHandlerChurn");
        for (int i = 0; !done.load(); ++i) {
            logRecordLevels(other + std::to_string(i % 8), PLOG_TRACE);
            if (i % 64 == 0) (void)logFlushRecorded();
        }
        for (int i = 0; i < 8; ++i) logClearRecording(other + std::to_string(i));
    });
    const pthread_t target = recorder.native_handle();
    for (int i = 0; i < stressCount(20000, 2000); ++i) {
        (void)pthread_kill(target, SIGUSR1);
        if (i % 100 == 0) std::this_thread::yield();
    }
    done = true;
    recorder.join();
    churn.join();
    ASSERT_EQ(sigaction(SIGUSR1, &previous, nullptr), 0);
    (void)logFlushRecorded();
    const TextPattern mainShape(R"(main (\d+) abcdefghijklmnopqrstuvwxyz0123456789 -?(\d+))");
    int handlerLines = 0;
    for (const auto& record : capture.records()) {
        if (record.tag == gHandlerTag->mName) {
            EXPECT_THAT(recordedText(record.text), ::testing::MatchesRegex("handler [0-9]+"));
            ++handlerLines;
        } else if (record.tag == tag->mName) {
            TextMatch match;
            const std::string text = recordedText(record.text);
            ASSERT_TRUE(mainShape.matches(text, &match)) << text;
            EXPECT_EQ(match.str(1), match.str(2)) << text;
        }
    }
    EXPECT_GT(handlerLines, 0);
    EXPECT_GT(gHandled.load(), 0);
}

// ---- Written before the process ends ----

TEST(RecorderDeathTest, FailedCheckWritesRecordingFirst) {
    EXPECT_EXIT(
            {
                LogPriority* tag = Logger::instance()->findPriority("RecDeathCheck");
                tag->setLevel(PLOG_WARN);
                logRecordLevels("RecDeathCheck", PLOG_TRACE);
                logSetRecordedWriteLimit(0);  // a check writes everything regardless
                PLOGD("RecDeathCheck", "state %d", 41);
                std::thread([] { PLOGV("RecDeathCheck", "other thread"); }).join();
                PLOG_CHECK(1 == 2, "RecDeathCheck", "broken");
            },
            KilledBySignal(SIGABRT),
            "RecDeathCheck: \\[recorded [^]]*\\] state 41\n"
            "(.|\n)*RecDeathCheck: \\[recorded [^]]*\\] other thread\n"
            "(.|\n)*RecDeathCheck: Check failed: 1 == 2: broken");
}

TEST(RecorderDeathTest, FatalMessageWritesRecordingBeforeItself) {
    EXPECT_EXIT(
            {
                Logger::instance()->findPriority("RecDeathFatal")->setLevel(PLOG_WARN);
                logRecordLevels("RecDeath*", PLOG_TRACE);
                PLOGD("RecDeathFatal", "before the end %s", "x");
                PLOGF("RecDeathFatal", "the end");
            },
            KilledBySignal(SIGABRT),
            "RecDeathFatal: \\[recorded [^]]*\\] before the end x\n"
            "(.|\n)*RecDeathFatal: the end");
}

TEST(RecorderDeathTest, FatalHandleNeverPrintedStillWritesRecording) {
    EXPECT_EXIT(
            {
                LogPriority* tag = Logger::instance()->findPriority("RecDeathHandle");
                tag->setLevel(PLOG_WARN);
                logRecordLevels("RecDeathHandle", PLOG_TRACE);
                PLOGV("RecDeathHandle", "last words %d", 9);
                LogMessage fatal(tag, PLOG_FATAL);
            },
            KilledBySignal(SIGABRT), "RecDeathHandle: \\[recorded [^]]*\\] last words 9\n");
}

// Four threads record flat out when a fatal message comes: recording stops before the rings are
// read, so the write carries the threads' most recent held records, as many as a crash writes,
// none missing between a thread's lines, between one header and one footer. The child's SIGABRT
// handler counts what was written.
TEST(RecorderDeathTest, FatalMessageUnderFlatOutRecordingWritesWhatWasHeld) {
#if defined(__SANITIZE_THREAD__)
    // The child starts threads after the fork and handles SIGABRT while they spin, which
    // ThreadSanitizer's runtime does not survive (it hangs or refuses the threads).
    GTEST_SKIP() << "threads in a forked child under ThreadSanitizer";
#endif
    EXPECT_EXIT(
            {
                LogPriority* tag = Logger::instance()->findPriority("RecDeathFlatOut");
                tag->setLevel(PLOG_WARN);
                logRecordLevels("RecDeathFlatOut", PLOG_TRACE);
                static RecordCapture* capture = nullptr;
                std::signal(SIGABRT, [](int) {
                    const TextPattern shape(R"(t(\d) n(\d+))");
                    std::map<int, std::vector<int>> lines;
                    size_t total = 0, pairs = 0;
                    for (const auto& record : capture->records()) {
                        TextMatch match;
                        const std::string text = recordedText(record.text);
                        pairs += text.find("the recorded records follow") != text.npos;
                        if (record.tag != "RecDeathFlatOut") continue;
                        if (!shape.matches(text, &match)) continue;
                        lines[std::stoi(match.str(1))].push_back(std::stoi(match.str(2)));
                        ++total;
                    }
                    bool gapless = !lines.empty();
                    for (const auto& [thread, numbers] : lines) {
                        for (size_t i = 1; i < numbers.size(); ++i) {
                            gapless &= numbers[i] == numbers[i - 1] + 1;
                        }
                    }
                    std::fprintf(stderr, "total=%zu pairs=%zu gapless=%d\n", total, pairs,
                                 gapless ? 1 : 0);
                    std::_Exit(0);
                });
                std::atomic<int> running{0};
                for (int t = 0; t < 4; ++t) {
                    std::thread([&running, tag, t] {
                        running.fetch_add(1);
                        for (int n = 0;; ++n) PLOGD(tag, "t%d n%d", t, n);
                    }).detach();
                }
                while (running.load() < 4) std::this_thread::yield();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the rings full
                capture = new RecordCapture;
                PLOGF(tag, "the end");
            },
            ::testing::ExitedWithCode(0), "total=1000 pairs=1 gapless=1\n");
}

// ---- The property ----

TEST_F(RecorderTest, PropertyListThroughTheWatcher) {
    const std::string base = freshName("RecProp");
    LogPriority* isp = Logger::instance()->findPriority(base + "Isp");
    LogPriority* sensor = Logger::instance()->findPriority(base + "Sensor0");
    isp->setLevel(PLOG_WARN);
    sensor->setLevel(PLOG_WARN);
    const auto waitForDump = [](const std::string& wanted, bool present) {
        for (int i = 0; i < 500; ++i) {
            if ((logDumpString().find(wanted) != std::string::npos) == present) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    const bool watching = logWatchProperties();
    if (!watching) GTEST_SKIP() << "no property wait on this platform";
    setProperty("persist.vendor.cam.plog.record",
                base + "I*:6, " + base + "Sensor0 : 5,junk,:3," + base + "X:abc");
    ASSERT_TRUE(waitForDump("record \"" + base + "Sensor0\" level=5\n", true)) << logDumpString();
    EXPECT_THAT(logDumpString(), HasSubstr("record \"" + base + "I*\" level=6\n"));
    EXPECT_THAT(logDumpString(), Not(HasSubstr(base + "X")));
    PLOGT(isp, "isp");
    PLOGT(sensor, "sensor trace");  // above 5
    PLOGV(sensor, "sensor");
    auto records = flush();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(recordedText(records[0].text), "isp");
    EXPECT_EQ(recordedText(records[1].text), "sensor");

    // A pattern set by the API belongs to it: the property's change does not end it.
    logRecordLevels(base + "I*", PLOG_DEBUG);
    setProperty("persist.vendor.cam.plog.record", "");
    EXPECT_TRUE(waitForDump("record \"" + base + "Sensor0\"", false)) << logDumpString();
    EXPECT_THAT(logDumpString(), HasSubstr("record \"" + base + "I*\" level=4\n"));
    logClearRecording(base + "I*");
    logStopWatching();
}

// ---- Unloading ----

// The component module of the unload test, named by the CMake build.
#if defined(PLOG_UNLOAD_COMPONENT)
constexpr char kComponent[] = PLOG_UNLOAD_COMPONENT;
#else
constexpr char kComponent[] = "";
#endif

bool componentMapped() {
    return imageMapped(kComponent);
}

// What the header asks of a component that records: a flush after its last message, before
// dlclose(). Its records are written then, and no later flush or dump reads them.
TEST_F(RecorderTest, ComponentFlushedBeforeUnloadIsNeverReadAgain) {
    if (kComponent[0] == '\0') GTEST_SKIP() << "built without the component module";
    setProperty(levelKey("UnloadMuted"), "-1");
    record("UnloadComponent", PLOG_TRACE);
    logSetRecordedWriteLimit(0);  // its errors write nothing: the once-a-second limit stays free
    LogPriority* mine = recordedTag("RecAfterUnload");
    for (int cycle = 0; cycle < 3; ++cycle) {
        void* component = dlopen(kComponent, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(component, nullptr) << dlerror();
        using Log = int (*)(int);
        const auto log = reinterpret_cast<Log>(dlsym(component, "plogUnloadComponentLog"));
        ASSERT_NE(log, nullptr);
        for (int pass = 0; pass < 2; ++pass) (void)log(pass);
        const auto texts = recordedTexts(flush(), "UnloadComponent");
        EXPECT_THAT(texts, ::testing::Contains("verbose 1"));
        EXPECT_THAT(texts, ::testing::Contains("trace 0"));
        ASSERT_EQ(dlclose(component), 0);
        ASSERT_FALSE(componentMapped()) << "the component stayed loaded";

        PLOGD(mine, "after unload %d", cycle);
        const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        logDumpRecorded(devNull);  // reads no record of the unloaded component
        close(devNull);
        EXPECT_EQ(recordedTexts(flush(), mine->mName),
                  (std::vector<std::string>{formatted("after unload %d", cycle)}));
    }
}

// ---- Readers against writers ----

// 8 threads record (some exit and are replaced), while flushes and dumps run. Every record a
// flush writes is whole (its text matches what its numbers say), each is written at most once,
// and each thread's records come in the order it made them.
TEST_F(RecorderTest, StressFlushesAndDumpsAgainstRecordingThreadsThatComeAndGo) {
    LogPriority* tag = recordedTag("RecStress");
    logSetRecorderSize(8 * 1024);  // small: writers lap readers often
    constexpr int kThreads = 8;
    const int generations = stressCount(6, 3);
    const int perThread = stressCount(4000, 400);
    std::atomic<bool> done{false};

    std::vector<std::string> written;
    std::thread reader([&] {
        const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        RecordCapture capture;
        while (!done.load()) {
            (void)logFlushRecorded();
            logDumpRecorded(devNull);
            (void)logDumpString();
        }
        (void)logFlushRecorded();
        for (const auto& record : capture.records()) written.push_back(record.text);
        close(devNull);
    });
    for (int g = 0; g < generations; ++g) {
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
            const int id = g * kThreads + t;
            writers.emplace_back([&, id] {
                for (int i = 0; i < perThread; ++i) {
                    const std::string word(static_cast<size_t>(i % 70),
                                           static_cast<char>('a' + id % 26));
                    PLOGD(tag, "w%d n%d %s %d", id, i, word.c_str(), id * i);
                }
            });
        }
        for (auto& writer : writers) writer.join();
    }
    done = true;
    reader.join();

    const TextPattern shape(R"(w(\d+) n(\d+) ([a-z]*)(\[\.\.\.\])? (-?\d+))");
    std::map<int, int> last;
    for (const std::string& line : written) {
        TextMatch match;
        const std::string text = recordedText(line);
        ASSERT_TRUE(shape.matches(text, &match)) << text;
        const int id = std::stoi(match.str(1));
        const int i = std::stoi(match.str(2));
        const size_t length = static_cast<size_t>(i % 70);
        EXPECT_EQ(match.str(3),
                  std::string(std::min<size_t>(length, 64), static_cast<char>('a' + id % 26)))
                << text;
        EXPECT_EQ(match.matched(4), length > 64) << text;
        EXPECT_EQ(std::stoi(match.str(5)), id * i) << text;
        const auto previous = last.find(id);
        if (previous != last.end()) {
            EXPECT_GT(i, previous->second) << text;
        }
        last[id] = i;
    }
    EXPECT_FALSE(written.empty());
}

}  // namespace
