// Prices the library's name index in wall time against the standard form that would replace it
// (standardForms.h): the library's own suppressed _log() by name, and the same road through a
// std::unordered_map. Registered in the same benchmark binary; run in processes of their own
// (scripts/bench-standard-forms), as the name cases register 3000 tags.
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

enum class Lookup { Map, MapWithLibraryHash, Library };

// The tags of one case and the maps over them, made once per count.
struct NameSet {
    explicit NameSet(size_t count)
        : names(realisticNames("Cam", count)),
          tags(sf::tagsNamed(names)),
          mapped(tags),
          mappedWithLibraryHash(tags) {
        for (const std::string& name : names) pointers.push_back(name.c_str());
    }
    std::vector<std::string> names;
    std::vector<LogPriority*> tags;
    std::vector<const char*> pointers;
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

BENCHMARK_TEMPLATE(BM_StandardFormName, Lookup::Map)->Apply(nameCounts)->UseRealTime();
BENCHMARK_TEMPLATE(BM_StandardFormName, Lookup::MapWithLibraryHash)
        ->Apply(nameCounts)
        ->UseRealTime();
BENCHMARK_TEMPLATE(BM_StandardFormName, Lookup::Library)->Apply(nameCounts)->UseRealTime();

}  // namespace
