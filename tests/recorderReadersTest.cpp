// The recorder under threads: threads that start recording together keep every record, a
// record's time is the same in every output and never steps back along a thread, and each tag's
// figures add up, beyond a thread's fourth recorded tag too, while readers run beside it.
#define PLOG_RECORDER 1

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pipelineLogTestHooks.h"
#include "recorderSupport.h"

namespace {

using recorder_test::droppedFigure;
using recorder_test::recordedText;
using recorder_test::recordedTexts;
using recorder_test::RecorderTest;

// What logDumpRecorded() writes.
std::string dumpRecorded() {
    char path[] = "/tmp/recorderReadersXXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        ADD_FAILURE() << "mkstemp";
        return {};
    }
    unlink(path);
    logDumpRecorded(fd);
    std::string text(static_cast<size_t>(lseek(fd, 0, SEEK_END)), '\0');
    text.resize(static_cast<size_t>(pread(fd, text.data(), text.size(), 0)));
    close(fd);
    return text;
}

// Threads that keep every CPU busy while they live.
class Load {
  public:
    Load() {
        const unsigned count = std::max(2u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < count; ++i) {
            mThreads.emplace_back([this] {
                while (!mDone.load(std::memory_order_relaxed)) {
                }
            });
        }
    }
    ~Load() {
        mDone = true;
        for (auto& thread : mThreads) thread.join();
    }
    Load(const Load&) = delete;
    Load& operator=(const Load&) = delete;

  private:
    std::atomic<bool> mDone{false};
    std::vector<std::thread> mThreads;
};

// Twelve threads make their first records, each on a tag of its own, at the same moment, on a
// loaded machine: each decides for its tag without waiting for the others, and none drops.
TEST_F(RecorderTest, ThreadsStartingTogetherKeepEveryRecordInOrder) {
    constexpr int kThreads = 12;
    constexpr int kEach = 400;
    const Load load;
    for (int round = 0; round < stressCount(20, 3); ++round) {
        const std::string base = freshName("RecTogether");
        record(base + "*", PLOG_TRACE);
        std::vector<LogPriority*> tags;
        for (int t = 0; t < kThreads; ++t) {
            tags.push_back(Logger::instance()->findPriority(base + "_" + std::to_string(t)));
            tags.back()->setLevel(PLOG_WARN);
        }
        const uint64_t droppedBefore = droppedFigure();
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) {
                }
                for (int i = 0; i < kEach; ++i) PLOGD(tags[static_cast<size_t>(t)], "n%d", i);
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(droppedFigure() - droppedBefore, 0u) << "round " << round;
        const auto records = flush();
        for (int t = 0; t < kThreads; ++t) {
            const std::vector<std::string> texts =
                    recordedTexts(records, tags[static_cast<size_t>(t)]->mName);
            ASSERT_EQ(texts.size(), static_cast<size_t>(kEach)) << "round " << round << " t" << t;
            for (int i = 0; i < kEach; ++i) {
                ASSERT_EQ(texts[static_cast<size_t>(i)], "n" + std::to_string(i));
            }
        }
    }
}

// "HH:MM:SS.uuuuuu" of each "n<i>" line of the dump, by i.
std::map<int, std::string> dumpTimes(const std::string& dump, const std::string& tag) {
    static const std::regex kLine(R"(\d\d-\d\d (\d\d:\d\d:\d\d\.\d{6}) +\d+ D ([^:]+): n(\d+))");
    std::map<int, std::string> times;
    for (std::sregex_iterator it(dump.begin(), dump.end(), kLine), end; it != end; ++it) {
        if ((*it)[2].str() == tag) times[std::stoi((*it)[3].str())] = (*it)[1].str();
    }
    return times;
}

// One thread records while it moves from CPU to CPU (whose counters need not agree): two dumps
// a second apart, with the clock's conversion refined between them, and then the flush print
// every record at the same time, and the thread's times never go back.
TEST_F(RecorderTest, ARecordHasOneTimeInEveryOutputAndAThreadsTimesNeverGoBack) {
    LogPriority* tag = recordedTag("RecTimes");
    constexpr int kRecords = 400;
    std::thread([&] {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        (void)sched_getaffinity(0, sizeof(allowed), &allowed);
        std::vector<int> cpus;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
        }
        for (int i = 0; i < kRecords; ++i) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpus[static_cast<size_t>(i) % cpus.size()], &one);
            (void)sched_setaffinity(0, sizeof(one), &one);
            PLOGD(tag, "n%d", i);
        }
    }).join();
    const std::map<int, std::string> first = dumpTimes(dumpRecorded(), tag->mName);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const std::map<int, std::string> second = dumpTimes(dumpRecorded(), tag->mName);
    ASSERT_EQ(first.size(), static_cast<size_t>(kRecords));
    EXPECT_EQ(first, second);
    std::map<int, std::string> flushed;
    static const std::regex kFlushed(R"(^\[recorded (\d\d:\d\d:\d\d\.\d{6}) tid \d+\] n(\d+)$)");
    for (const auto& line : flush()) {
        std::smatch match;
        if (line.tag == tag->mName && std::regex_match(line.text, match, kFlushed)) {
            flushed[std::stoi(match[2].str())] = match[1].str();
        }
    }
    EXPECT_EQ(flushed, first);
    // Text of one day's times compares as the times do; a run across midnight is let be.
    const std::string* last = nullptr;
    int backwards = 0;
    for (const auto& [n, time] : first) {
        const bool midnight =
                last != nullptr && last->rfind("23:", 0) == 0 && time.rfind("00:", 0) == 0;
        if (last != nullptr && time < *last && !midnight) ++backwards;
        last = &time;
    }
    EXPECT_EQ(backwards, 0);
}

// The figures of the recorder's line and of one tag's line in the dump.
struct Figures {
    uint64_t kept = 0, written = 0, overwritten = 0, dropped = 0;
};
Figures recorderFigures() {
    static const std::regex kLine(
            R"(recorder rings=\d+ bytes=\d+ kept=(\d+) overwritten=(\d+) written=(\d+) skipped=\d+ dropped=(\d+))");
    const std::string dump = logDumpString();
    std::smatch match;
    if (!std::regex_search(dump, match, kLine)) {
        ADD_FAILURE() << dump;
        return {};
    }
    return {std::stoull(match[1].str()), std::stoull(match[3].str()), std::stoull(match[2].str()),
            std::stoull(match[4].str())};
}
Figures tagFigures(const std::string& dump, const std::string& tag) {
    const std::regex line("recorded \"" + tag +
                          "\" kept=([0-9]+) written=([0-9]+) overwritten=([0-9]+) ");
    std::smatch match;
    if (!std::regex_search(dump, match, line)) {
        ADD_FAILURE() << "no line of " << tag << " in " << dump;
        return {};
    }
    return {std::stoull(match[1].str()), std::stoull(match[2].str()), std::stoull(match[3].str()),
            0};
}

// Threads take their rings (a first record on a tag, and on another) while a reader holds the
// list of rings: they record on without waiting for it, and the next read has each record once,
// in order.
TEST_F(RecorderTest, TakingARingNeverWaitsForAReader) {
    LogPriority* tags[] = {recordedTag("RecNoWaitA"), recordedTag("RecNoWaitB")};
    constexpr int kThreads = 4;
    constexpr int kRecords = 200;
    std::atomic<int> finished{0};
    const uint64_t droppedBefore = droppedFigure();
    plog_detail::holdRingListForTest(true);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRecords; ++i) {
                for (LogPriority* tag : tags) PLOGD(tag, "t%d n%d", t, i);
            }
            finished.fetch_add(1);
        });
    }
    // A thread that waited for the list would not finish while it is held: wait up to a minute.
    for (int i = 0; i < 60000 && finished.load() < kThreads; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const int done = finished.load();
    plog_detail::holdRingListForTest(false);
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(done, kThreads);
    const auto records = flush();
    for (LogPriority* tag : tags) {
        std::map<int, int> next;  // by thread
        size_t count = 0;
        for (const std::string& text : recordedTexts(records, tag->mName)) {
            int t = -1, n = -1;
            ASSERT_EQ(std::sscanf(text.c_str(), "t%d n%d", &t, &n), 2) << text;
            EXPECT_EQ(n, next[t]++) << tag->mName << " thread " << t;
            ++count;
        }
        EXPECT_EQ(count, size_t{kThreads} * kRecords) << tag->mName;
    }
    EXPECT_EQ(droppedFigure(), droppedBefore);
}

// A dump writes a %m with the errno of the capture, not the dump's.
TEST_F(RecorderTest, ADumpWritesPercentMWithTheErrnoOfItsCapture) {
    LogPriority* tag = recordedTag("RecDumpErrno");
    errno = EACCES;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"  // %m is a GNU and Bionic extension
    PLOGD(tag, "open: %m");
#pragma GCC diagnostic pop
    PLOGD(tag, "plain %d", 1);
    errno = ENOENT;
    const std::string dump = dumpRecorded();
    EXPECT_NE(dump.find(std::string(": open: ") + std::strerror(EACCES) + "\n"), std::string::npos)
            << dump;
    EXPECT_NE(dump.find(": plain 1\n"), std::string::npos) << dump;
    EXPECT_EQ(errno, ENOENT);
}

// A thread records on six tags (two beyond its four lanes share the last one) into small rings
// while two threads flush all the time: every tag's kept, written and overwritten add up to the
// records it made, and the recorder's to all of them, dropped included, exactly.
TEST_F(RecorderTest, FiguresAddUpForEveryTagOfAThreadWithReadersAtWork) {
    const std::string base = freshName("RecSixTags");
    record(base + "*", PLOG_TRACE);
    logSetRecorderSize(4096);
    constexpr int kTags = 6;
    std::vector<LogPriority*> tags;
    for (int t = 0; t < kTags; ++t) {
        tags.push_back(Logger::instance()->findPriority(base + "_" + std::to_string(t)));
        tags.back()->setLevel(PLOG_WARN);
    }
    (void)flush();
    const Figures before = recorderFigures();
    std::atomic<bool> done{false};
    std::vector<std::thread> flushers;
    for (int f = 0; f < 2; ++f) {
        flushers.emplace_back([&] {
            RecordCapture quiet;
            while (!done.load()) (void)logFlushRecorded();
        });
    }
    const int rounds = stressCount(3000, 300);
    std::thread([&] {
        for (int i = 0; i < rounds; ++i) {
            for (int t = 0; t < kTags; ++t) {
                // Tag t makes t + 1 records a round.
                for (int k = 0; k <= t; ++k) PLOGD(tags[static_cast<size_t>(t)], "t%d i%d", t, i);
            }
        }
    }).join();
    const std::string during = logDumpString();  // the flushers still at work
    done = true;
    for (auto& flusher : flushers) flusher.join();
    const std::string after = logDumpString();
    uint64_t made = 0;
    for (int t = 0; t < kTags; ++t) {
        const uint64_t records = static_cast<uint64_t>(rounds) * static_cast<uint64_t>(t + 1);
        made += records;
        for (const std::string* dump : {&during, &after}) {
            const Figures figures = tagFigures(*dump, tags[static_cast<size_t>(t)]->mName);
            EXPECT_EQ(figures.kept + figures.written + figures.overwritten, records)
                    << "tag " << t << (dump == &during ? " during" : " after");
        }
    }
    const Figures total = recorderFigures();
    EXPECT_EQ((total.kept - before.kept) + (total.written - before.written) +
                      (total.overwritten - before.overwritten) + (total.dropped - before.dropped),
              made);
    EXPECT_GT(total.overwritten - before.overwritten, 0u);  // the rings did overwrite
}

// The rings' count in the dump.
int ringCount() {
    static const std::regex kRings(" rings=([0-9]+) ");
    const std::string dump = logDumpString();
    std::smatch match;
    if (!std::regex_search(dump, match, kRings)) {
        ADD_FAILURE() << dump;
        return 0;
    }
    return std::stoi(match[1].str());
}

// Rings are given back once nothing in them is left to write: those of 64 threads that exited
// with their records unwritten once a flush wrote them (a few stay for reuse, their pages given
// back), and a live thread's ring of a tag no longer recorded once the thread changed lanes and
// a flush wrote it; each tag's figures still add up.
TEST_F(RecorderTest, RingsAreGivenBackOnceWrittenAndFiguresStillAddUp) {
    LogPriority* tag = recordedTag("RecGivenBack");
    (void)flush();
    const int before = ringCount();
    constexpr int kThreads = 64;
    for (int i = 0; i < kThreads; ++i) {
        std::thread([&] { PLOGD(tag, "thread %d", i); }).join();
    }
    EXPECT_GE(ringCount(), kThreads);  // a few free ones reused
    EXPECT_EQ(recordedTexts(flush(), tag->mName).size(), static_cast<size_t>(kThreads));
    EXPECT_LE(ringCount(), before + 4);

    // One thread records on two tags; the first stops being recorded.
    LogPriority* stopped = recordedTag("RecGivenBackStopped");
    LogPriority* going = recordedTag("RecGivenBackGoing");
    std::atomic<int> step{0};
    std::thread thread([&] {
        PLOGD(stopped, "first");
        PLOGD(going, "first");
        step = 1;
        while (step.load() != 2) std::this_thread::yield();
        PLOGD(going, "second");  // changes lanes: the lane of the tag no longer recorded goes
        PLOGD(stopped, "not recorded");
        step = 3;
        while (step.load() != 4) std::this_thread::yield();
    });
    while (step.load() != 1) std::this_thread::yield();
    const int withBoth = ringCount();
    logClearRecording(stopped->mName);
    step = 2;
    while (step.load() != 3) std::this_thread::yield();
    const auto records = flush();
    EXPECT_EQ(recordedTexts(records, stopped->mName), std::vector<std::string>{"first"});
    EXPECT_EQ(recordedTexts(records, going->mName), (std::vector<std::string>{"first", "second"}));
    // Handed over and written: kept for reuse or freed, either way no longer the thread's.
    const std::string dump = logDumpString();
    for (LogPriority* each : {stopped, going}) {
        const std::regex line("recorded \"" + each->mName +
                              "\" kept=0 written=([0-9]+) overwritten=0 ");
        std::smatch match;
        ASSERT_TRUE(std::regex_search(dump, match, line)) << dump;
    }
    EXPECT_LE(ringCount(), withBoth);
    step = 4;
    thread.join();
}

}  // namespace
