// Runs one piece of standardForms.h (or the library's case it serves) a given number of times,
// for instruction counts: run under `valgrind --tool=callgrind` with N and with 2N, the
// difference over N is the cost of one operation, the set-up and the process's start cancelled.
// Usage: standardFormsCount <case> <count>; with no arguments, lists the cases.
#define PLOG_RECORDER 1  // the flush cases record messages

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pipelineLog.h"
#include "pipelineLogPlatform.h"
#include "standardForms.h"

// Records are discarded, as in the benchmark: the program's writer takes precedence.
extern "C" [[gnu::noinline]] int __android_log_write(int, const char*, const char* text) {
    return text != nullptr ? 1 : 0;
}

namespace {

namespace sf = standard_forms;

// Keeps a value alive without a store the compiler could drop.
template <typename T>
void keep(const T& value) {
    asm volatile("" : : "r,m"(value) : "memory");
}

// An EVERY_MS line on a name at its default level, permitted by level and skipped by its limit
// after its first pass: the case the coarse clock serves. Not inlined, so that a debugger can
// count its instructions, the vDSO's included (valgrind maps no vDSO).
[[gnu::noinline]] int skippedEveryMs(int frame) {
    return PLOGD_EVERY_MS("CamStandardFormsEveryMs", 3600 * 1000, "frame %d", frame);
}

using Operation = std::function<void(long)>;  // runs the operation `count` times

// A case whose operation is one call of `once`, its result kept.
template <typename Once>
std::function<Operation()> repeated(Once once) {
    return [once] {
        return Operation([once](long count) {
            for (long i = 0; i < count; ++i) keep(once());
        });
    };
}

// Suppressed _log() on `count` tags by name, the names in turn, through `lookup`: the index, the
// map with the standard hash or with the library's, or the library's own _log().
Operation nameCase(size_t tagCount, int lookup) {
    auto names = std::make_shared<std::vector<std::string>>(realisticNames("Cam", tagCount));
    auto tags = sf::tagsNamed(*names);
    auto indexed = std::make_shared<sf::IndexedNames>(tags);
    auto mapped = std::make_shared<sf::MappedNames<>>(tags);
    auto hashed = std::make_shared<sf::MappedNames<sf::LibraryNameHash>>(tags);
    return [=](long count) {
        size_t next = 0;
        for (long i = 0; i < count; ++i) {
            const char* name = (*names)[next].c_str();
            if (++next == names->size()) next = 0;
            int written = 0;
            if (lookup == 0) {
                written = sf::logByIndex(*indexed, name, PLOG_VERBOSE).__print_log_("frame");
            } else if (lookup == 1) {
                written = sf::logByMap(*mapped, name, PLOG_VERBOSE).__print_log_("frame");
            } else if (lookup == 2) {
                written = sf::logByMap(*hashed, name, PLOG_VERBOSE).__print_log_("frame");
            } else {
                written = _log(name, PLOG_VERBOSE).__print_log_("frame");
            }
            keep(written);
        }
    };
}

std::vector<std::pair<std::string, std::function<Operation()>>> cases() {
    std::vector<std::pair<std::string, std::function<Operation()>>> all;
    const char* const kLookups[] = {"index", "map", "hashed-map", "library"};
    for (size_t tags : {20, 300, 3000}) {
        for (int lookup = 0; lookup < 4; ++lookup) {
            all.emplace_back(std::string("name-") + kLookups[lookup] + "-" + std::to_string(tags),
                             [tags, lookup] { return nameCase(tags, lookup); });
        }
    }
    const auto reloadTags = [] {
        return std::make_shared<std::vector<LogPriority*>>(
                sf::tagsNamed(realisticNames("Cam", 200)));
    };
    all.emplace_back("keys-copied", [reloadTags] {
        return repeated(
                [tags = reloadTags()] { return sf::reloadRound<sf::CopiedKeyLevels>(*tags); })();
    });
    all.emplace_back("keys-mapped", [reloadTags] {
        return repeated(
                [tags = reloadTags()] { return sf::reloadRound<sf::MappedKeyLevels>(*tags); })();
    });
    all.emplace_back("reload", [reloadTags] {
        return repeated([tags = reloadTags()] { return logReloadLevels(); })();
    });
    // The coarse clock: under valgrind the vDSO is not mapped, so both read clock_gettime().
    all.emplace_back("clock-reader", [] {
        std::fprintf(stderr, "vDSO entry %s\n", sf::prepareCoarseClock() ? "found" : "not found");
        return repeated([] { return sf::surelyWithinByReader(0, INT64_MAX); })();
    });
    all.emplace_back("clock-gettime", [] {
        (void)sf::prepareCoarseClock();
        return repeated([] { return sf::surelyWithinByClockGettime(0, INT64_MAX); })();
    });
    all.emplace_back("every-ms", repeated([] {
                         static int frame = 0;
                         return skippedEveryMs(++frame);
                     }));
    // The flush's pieces: one operation is one flush's worth, 1000 records.
    constexpr int kRecords = 1000;
    for (int formats : {1, 8}) {
        const std::string suffix = "-" + std::to_string(formats);
        all.emplace_back("scans-copied" + suffix, repeated([formats] {
                             return sf::flushScans<sf::CopiedFormatScans>(kRecords, formats);
                         }));
        all.emplace_back("scans-uncached" + suffix, repeated([formats] {
                             return sf::flushScans<sf::UncachedScans>(kRecords, formats);
                         }));
        all.emplace_back("scans-mapped" + suffix, repeated([formats] {
                             return sf::flushScans<sf::MappedScans>(kRecords, formats);
                         }));
    }
    // The flush that these pieces serve, on the recorder benchmark's message: 1000 recorded and
    // flushed, and the same 1000 recorded alone (a full ring is reused as it is overwritten).
    constexpr char kRecordedTag[] = "CamBenchRecorded";
    const auto recordThousand = [kRecordedTag] {
        int sum = 0;
        for (int frame = 0; frame < kRecords; ++frame) {
            sum += PLOGV(kRecordedTag, "frame %d: exposure %d us, gain %.2f", frame, 8000, 1.5);
        }
        return sum;
    };
    const auto recording = [kRecordedTag] {
        Logger::instance()->findPriority(kRecordedTag)->setLevel(PLOG_WARN);
        logRecordLevels(kRecordedTag, PLOG_TRACE);
    };
    all.emplace_back("flush", [=] {
        recording();
        return repeated([=] { return recordThousand() + logFlushRecorded(); })();
    });
    all.emplace_back("record", [=] {
        recording();
        return repeated(recordThousand)();
    });
    // A fixed start: the same seconds, so the same localtime_r() calls, in every run.
    constexpr int64_t kStart = int64_t{1798243200} * 1000000000;
    all.emplace_back("stamp-copied",
                     repeated([] { return sf::flushStamps<sf::CopiedStamp>(kStart, kRecords); }));
    all.emplace_back("stamp-snprintf",
                     repeated([] { return sf::flushStamps<sf::SnprintfStamp>(kStart, kRecords); }));
    all.emplace_back("stamp-tochars",
                     repeated([] { return sf::flushStamps<sf::ToCharsStamp>(kStart, kRecords); }));
    all.emplace_back("tid-copied",
                     repeated([] { return sf::flushThreadIds<sf::copiedAppendNumber>(kRecords); }));
    all.emplace_back("tid-tochars", repeated([] {
                         return sf::flushThreadIds<sf::toCharsAppendNumber>(kRecords);
                     }));
    all.emplace_back("head-copied",
                     repeated([] { return sf::hostHeadNumbers<sf::copiedPutNumber>(kRecords); }));
    all.emplace_back("head-tochars",
                     repeated([] { return sf::hostHeadNumbers<sf::toCharsPutNumber>(kRecords); }));
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    const auto all = cases();
    const long count = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 0;
    for (const auto& [name, make] : all) {
        if (argc == 3 && name == argv[1] && count > 0) {
            const Operation operation = make();
            // One pass first, as any camera process has made: the "default" tag exists, the
            // caches hold what the case reads.
            (void)_log("CamStandardFormsWarm", PLOG_VERBOSE).__print_log_("warm");
            operation(1);
            operation(count);
            return 0;
        }
    }
    std::fprintf(stderr, "usage: %s <case> <count>; cases:\n", argv[0]);
    for (const auto& entry : all) std::fprintf(stderr, "  %s\n", entry.first.c_str());
    return argc == 1 ? 0 : 2;
}
