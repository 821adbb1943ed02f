// Runs one case of the standard-form comparison (standardForms.h, standardRules.h) or the
// library's case a piece serves a given number of times, for instruction counts: run under
// `valgrind --tool=callgrind` with N and with 2N, the difference over N is the cost of one
// operation, the set-up and the process's start cancelled.
// Usage: standardFormsCount <case> <count>; with no arguments, lists the cases.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pipelineLog.h"
#include "pipelineLogPlatform.h"
#include "standardForms.h"
#include "standardRules.h"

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

// Suppressed _log() on `count` tags by name, the names in turn, through `lookup`: the map with
// the standard hash or with the library's, or the library's own _log() with its index.
Operation nameCase(size_t tagCount, int lookup) {
    auto names = std::make_shared<std::vector<std::string>>(realisticNames("Cam", tagCount));
    auto tags = sf::tagsNamed(*names);
    auto mapped = std::make_shared<sf::MappedNames<>>(tags);
    auto hashed = std::make_shared<sf::MappedNames<sf::LibraryNameHash>>(tags);
    return [=](long count) {
        size_t next = 0;
        for (long i = 0; i < count; ++i) {
            const char* name = (*names)[next].c_str();
            if (++next == names->size()) next = 0;
            int written = 0;
            if (lookup == 0) {
                written = sf::logByMap(*mapped, name, PLOG_VERBOSE).__print_log_("frame");
            } else if (lookup == 1) {
                written = sf::logByMap(*hashed, name, PLOG_VERBOSE).__print_log_("frame");
            } else {
                written = _log(name, PLOG_VERBOSE).__print_log_("frame");
            }
            keep(written);
        }
    };
}

// A name never used before, as a component's new tag has: "CamFirstUse" and a number.
std::string freshName() {
    static long next = 0;
    return "CamFirstUse" + std::to_string(next++);
}

// Registration's use of the rule table, through `Rules`: the first rule matching a new name, then
// that name's own rule appended, as a tag's constructor does; over the rules of `rules` tags.
template <typename Rules>
Operation rulesCase(size_t rules) {
    auto list = std::make_shared<std::list<LevelEntry>>();
    for (const std::string& name : realisticNames("Cam", rules)) {
        list->push_back(LevelEntry{name, PLOG_DEBUG});
    }
    auto table = std::make_shared<Rules>();
    keep(table->firstMatch(*list, "CamWarm"));
    return [list, table](long count) {
        for (long i = 0; i < count; ++i) {
            std::string name = freshName();
            keep(table->firstMatch(*list, name));
            list->push_back(LevelEntry{std::move(name), PLOG_DEBUG});
        }
    };
}

std::vector<std::pair<std::string, std::function<Operation()>>> cases() {
    std::vector<std::pair<std::string, std::function<Operation()>>> all;
    const char* const kLookups[] = {"map", "hashed-map", "library"};
    for (size_t tags : {20, 300, 3000}) {
        for (int lookup = 0; lookup < 3; ++lookup) {
            all.emplace_back(std::string("name-") + kLookups[lookup] + "-" + std::to_string(tags),
                             [tags, lookup] { return nameCase(tags, lookup); });
        }
    }
    for (size_t rules : {200, 100000}) {
        const std::string suffix = "-" + std::to_string(rules);
        all.emplace_back("rules-index" + suffix,
                         [rules] { return rulesCase<sf::IndexedRules>(rules); });
        all.emplace_back("rules-map" + suffix,
                         [rules] { return rulesCase<sf::MappedRules>(rules); });
    }
    // The case the rule table serves: _log() on a new name, after the benchmark's 200 tags, and
    // after 100,000 more rules, as tags constructed and destroyed leave them.
    for (size_t rules : {200, 100000}) {
        all.emplace_back("first-use-" + std::to_string(rules), [rules] {
            (void)sf::tagsNamed(realisticNames("Cam", 200));
            for (const std::string& name : realisticNames("CamGone", rules - 200)) {
                Logger::instance()->pushLevelList(name, PLOG_DEBUG);
            }
            return Operation([](long count) {
                for (long i = 0; i < count; ++i) {
                    keep(_log(freshName().c_str(), PLOG_VERBOSE).__print_log_("frame"));
                }
            });
        });
    }
    // The cost of the names alone, which the cases above that make names include.
    all.emplace_back("fresh-names", repeated([] { return freshName().size(); }));
    all.emplace_back("reload", [] {
        (void)sf::tagsNamed(realisticNames("Cam", 200));
        return repeated([] { return logReloadLevels(); })();
    });
    all.emplace_back("every-ms", repeated([] {
                         static int frame = 0;
                         return skippedEveryMs(++frame);
                     }));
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
