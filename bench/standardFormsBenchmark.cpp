// Prices each piece the library writes by hand for speed against the standard form that would
// replace it, side by side in one binary (the pieces copied in standardForms.h), beside the
// library's own case that the piece serves. Registered in the same benchmark binary; run in
// processes of their own (scripts/bench-standard-forms), as the name cases register 3000 tags.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pipelineLog.h"
#include "standardForms.h"

namespace {

namespace sf = standard_forms;

// ---- Names: suppressed _log() by name, the names in turn -------------------------------------

enum class Lookup { Index, Map, MapWithLibraryHash, Library };

// The tags of one case and both tables over them, made once per count.
struct NameSet {
    explicit NameSet(size_t count)
        : names(realisticNames("Cam", count)),
          tags(sf::tagsNamed(names)),
          indexed(tags),
          mapped(tags),
          mappedWithLibraryHash(tags) {
        for (const std::string& name : names) pointers.push_back(name.c_str());
    }
    std::vector<std::string> names;
    std::vector<LogPriority*> tags;
    std::vector<const char*> pointers;
    sf::IndexedNames indexed;
    sf::MappedNames<> mapped;
    sf::MappedNames<sf::LibraryNameHash> mappedWithLibraryHash;
};

const NameSet& nameSet(size_t count) {
    static std::mutex mutex;
    static std::map<size_t, std::unique_ptr<NameSet>> sets;
    std::lock_guard<std::mutex> lock(mutex);
    std::unique_ptr<NameSet>& set = sets[count];
    if (set == nullptr) set = std::make_unique<NameSet>(count);
    return *set;
}

template <Lookup kLookup>
void BM_StandardFormName(benchmark::State& state) {
    const NameSet& set = nameSet(static_cast<size_t>(state.range(0)));
    // Each thread starts at its own name, so that threads do not walk the names in step.
    size_t next = static_cast<size_t>(state.thread_index()) * 7919 % set.pointers.size();
    for (auto _ : state) {
        const char* name = set.pointers[next];
        if (++next == set.pointers.size()) next = 0;
        switch (kLookup) {
            case Lookup::Index:
                benchmark::DoNotOptimize(
                        sf::logByIndex(set.indexed, name, PLOG_VERBOSE).__print_log_("frame"));
                break;
            case Lookup::Map:
                benchmark::DoNotOptimize(
                        sf::logByMap(set.mapped, name, PLOG_VERBOSE).__print_log_("frame"));
                break;
            case Lookup::MapWithLibraryHash:
                benchmark::DoNotOptimize(sf::logByMap(set.mappedWithLibraryHash, name, PLOG_VERBOSE)
                                                 .__print_log_("frame"));
                break;
            case Lookup::Library:
                benchmark::DoNotOptimize(_log(name, PLOG_VERBOSE).__print_log_("frame"));
                break;
        }
    }
}

void nameCounts(benchmark::internal::Benchmark* case_) {
    case_->Arg(20)->Arg(300)->Arg(3000)->Threads(1)->Threads(8);
}

BENCHMARK_TEMPLATE(BM_StandardFormName, Lookup::Index)->Apply(nameCounts)->UseRealTime();
BENCHMARK_TEMPLATE(BM_StandardFormName, Lookup::Map)->Apply(nameCounts)->UseRealTime();
BENCHMARK_TEMPLATE(BM_StandardFormName, Lookup::MapWithLibraryHash)
        ->Apply(nameCounts)
        ->UseRealTime();
BENCHMARK_TEMPLATE(BM_StandardFormName, Lookup::Library)->Apply(nameCounts)->UseRealTime();

// ---- The coarse clock of an EVERY_MS skip ----------------------------------------------------

enum class Clock { Reader, ClockGettime };

template <Clock kClock>
void BM_StandardFormClock(benchmark::State& state) {
    if (!sf::prepareCoarseClock()) state.SetLabel("no vDSO entry: both read clock_gettime()");
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t last = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    constexpr int64_t kInterval = int64_t{3600} * 1000 * 1000000;  // as the skip case's hour
    for (auto _ : state) {
        if (kClock == Clock::Reader) {
            benchmark::DoNotOptimize(sf::surelyWithinByReader(last, kInterval));
        } else {
            benchmark::DoNotOptimize(sf::surelyWithinByClockGettime(last, kInterval));
        }
    }
}

BENCHMARK_TEMPLATE(BM_StandardFormClock, Clock::Reader);
BENCHMARK_TEMPLATE(BM_StandardFormClock, Clock::ClockGettime);

// ---- The reload's key table, over the benchmark's 200 tags -----------------------------------

enum class Keys { Copied, Mapped };

template <Keys kKeys>
void BM_StandardFormKeys(benchmark::State& state) {
    const NameSet& set = nameSet(200);
    for (auto _ : state) {
        if (kKeys == Keys::Copied) {
            benchmark::DoNotOptimize(sf::reloadRound<sf::CopiedKeyLevels>(set.tags));
        } else {
            benchmark::DoNotOptimize(sf::reloadRound<sf::MappedKeyLevels>(set.tags));
        }
    }
}

BENCHMARK_TEMPLATE(BM_StandardFormKeys, Keys::Copied)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_StandardFormKeys, Keys::Mapped)->Unit(benchmark::kMicrosecond);

// ---- A flush's 1000 records: format scans, stamps and thread ids -----------------------------

constexpr int kFlushRecords = 1000;  // as the recorder's flush case

enum class Scans { Copied, Uncached, Mapped };

template <Scans kScans>
void BM_StandardFormScans(benchmark::State& state) {
    const int formats = static_cast<int>(state.range(0));
    for (auto _ : state) {
        switch (kScans) {
            case Scans::Copied:
                benchmark::DoNotOptimize(
                        sf::flushScans<sf::CopiedFormatScans>(kFlushRecords, formats));
                break;
            case Scans::Uncached:
                benchmark::DoNotOptimize(sf::flushScans<sf::UncachedScans>(kFlushRecords, formats));
                break;
            case Scans::Mapped:
                benchmark::DoNotOptimize(sf::flushScans<sf::MappedScans>(kFlushRecords, formats));
                break;
        }
    }
}

BENCHMARK_TEMPLATE(BM_StandardFormScans, Scans::Copied)->Arg(1)->Arg(8);
BENCHMARK_TEMPLATE(BM_StandardFormScans, Scans::Uncached)->Arg(1)->Arg(8);
BENCHMARK_TEMPLATE(BM_StandardFormScans, Scans::Mapped)->Arg(1)->Arg(8);

enum class Digits { Copied, Standard, ToChars };

int64_t realtimeNow() {
    timespec now{};
    (void)clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

template <Digits kDigits>
void BM_StandardFormStamp(benchmark::State& state) {
    const int64_t start = realtimeNow();
    for (auto _ : state) {
        if (kDigits == Digits::Copied) {
            benchmark::DoNotOptimize(sf::flushStamps<sf::CopiedStamp>(start, kFlushRecords));
        } else if (kDigits == Digits::ToChars) {
            benchmark::DoNotOptimize(sf::flushStamps<sf::ToCharsStamp>(start, kFlushRecords));
        } else {
            benchmark::DoNotOptimize(sf::flushStamps<sf::SnprintfStamp>(start, kFlushRecords));
        }
    }
}

template <Digits kDigits>
void BM_StandardFormThreadId(benchmark::State& state) {
    for (auto _ : state) {
        if (kDigits == Digits::Copied) {
            benchmark::DoNotOptimize(sf::flushThreadIds<sf::copiedAppendNumber>(kFlushRecords));
        } else {
            benchmark::DoNotOptimize(sf::flushThreadIds<sf::toCharsAppendNumber>(kFlushRecords));
        }
    }
}

// The host stand-in's record heads: not on any case's road (the benchmark discards records),
// measured for what it is.
template <Digits kDigits>
void BM_StandardFormHostHead(benchmark::State& state) {
    for (auto _ : state) {
        if (kDigits == Digits::Copied) {
            benchmark::DoNotOptimize(sf::hostHeadNumbers<sf::copiedPutNumber>(kFlushRecords));
        } else {
            benchmark::DoNotOptimize(sf::hostHeadNumbers<sf::toCharsPutNumber>(kFlushRecords));
        }
    }
}

BENCHMARK_TEMPLATE(BM_StandardFormStamp, Digits::Copied);
BENCHMARK_TEMPLATE(BM_StandardFormStamp, Digits::Standard);
BENCHMARK_TEMPLATE(BM_StandardFormStamp, Digits::ToChars);
BENCHMARK_TEMPLATE(BM_StandardFormThreadId, Digits::Copied);
BENCHMARK_TEMPLATE(BM_StandardFormThreadId, Digits::Standard);
BENCHMARK_TEMPLATE(BM_StandardFormHostHead, Digits::Copied);
BENCHMARK_TEMPLATE(BM_StandardFormHostHead, Digits::Standard);

}  // namespace
