// The level-rule match against a model of it: a private registry with a few rules from the
// input, one tag registered with it, and the level the first matching rule gives. Each rule is
// also read as a run-time pattern, whose grammar ('*' any run of bytes) is checked against a
// model of its own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzzSupport.h"
#include "pipelineLog.h"
#include "pipelineLogPattern.h"

namespace {

constexpr size_t kMaxRules = 8;
constexpr int kFirstRuleLevel = 100;  // rule i gives 100 + i, so the level names the rule
constexpr int kUnmatchedLevel = -7;   // what the tag holds when no rule matches

// A rule is a prefix up to its first '*' (or all of it); the rest is ignored. Every other byte,
// NUL included, is compared as it stands.
bool modelMatches(const std::string& rule, const std::string& name) {
    const std::string prefix = rule.substr(0, rule.find('*'));
    return name.size() >= prefix.size() && name.compare(0, prefix.size(), prefix) == 0;
}

// A pattern: '*' any run of bytes, none included; every other byte, NUL included, itself. Built
// up from the ends: matches[j] says whether the pattern from byte i on matches the name from
// byte j on. (Trying every split at each '*' takes exponential time on a run of them.)
bool modelPatternMatches(const char* pattern, size_t p, const char* name, size_t n) {
    std::vector<char> matches(n + 1, 0);  // the empty pattern matches the empty name only
    matches[n] = 1;
    for (size_t i = p; i-- > 0;) {
        std::vector<char> longer(n + 1, 0);
        for (size_t j = n + 1; j-- > 0;) {
            if (pattern[i] == '*') {
                longer[j] = matches[j] || (j < n && longer[j + 1]);
            } else {
                longer[j] = j < n && pattern[i] == name[j] && matches[j + 1];
            }
        }
        matches.swap(longer);
    }
    return matches[0] != 0;
}

int modelLevel(const std::vector<std::string>& rules, const std::string& name) {
    for (size_t i = 0; i < rules.size(); ++i) {
        if (modelMatches(rules[i], name)) return kFirstRuleLevel + static_cast<int>(i);
    }
    return kUnmatchedLevel;
}

int levelOf(const LogPriority& tag) {
    return __atomic_load_n(&tag.mLevel, __ATOMIC_RELAXED);
}

}  // namespace

// Input: a separator byte, then the rules and last the tag name, separated by it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> fields = splitFields(data, size);
    if (fields.empty()) return 0;
    const std::string name = fields.back();
    fields.pop_back();
    if (fields.size() > kMaxRules) fields.resize(kMaxRules);

    // A tag of the input's name. Its construction also appends a rule to the process-wide
    // registry, which grows with every input (scripts/fuzz runs a target in processes of a
    // while); only the private registry below is asked for a match.
    LogPriority tag(name);

    Logger registry;
    for (size_t i = 0; i < fields.size(); ++i) {
        registry.pushLevelList(
                fields[i], static_cast<pipeline_loglevel>(kFirstRuleLevel + static_cast<int>(i)));
    }
    const int expected = modelLevel(fields, name);

    tag.setLevel(static_cast<pipeline_loglevel>(kUnmatchedLevel));
    registry.registerPriority(&tag);
    require(levelOf(tag) == expected, "first matching rule gives the level");
    require(registry.mPriorities.size() == 1 && registry.mPriorities.count(&tag) == 1,
            "the tag is registered once");

    // Registering again runs the match again over a level changed in between.
    tag.setLevel(static_cast<pipeline_loglevel>(kUnmatchedLevel));
    registry.registerPriority(&tag);
    require(levelOf(tag) == expected, "registering again gives the same level");
    require(registry.mPriorities.size() == 1, "registering again keeps one entry");
    registry.unregisterPriority(&tag);

    for (const std::string& pattern : fields) {
        require(plog_internal::patternMatches(pattern, name) ==
                        modelPatternMatches(pattern.data(), pattern.size(), name.data(),
                                            name.size()),
                "a run-time pattern covers what its model does");
    }
    return 0;
}
