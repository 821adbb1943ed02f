// The live-control API against a model of what each tag's level must be: sequences of property
// and switch changes, reloads, patterns, tags by name and by component, level changes, the
// override digit and messages, with the dump parsed and checked field by field.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "fuzzSupport.h"
#include "pipelineLog.h"
#include "pipelineLogHost.h"

namespace {

const std::string kKeyPrefix = "persist.vendor.cam.plog.";
const std::string kOffKey = "persist.vendor.cam.plog.off";

// A few names that overlap as prefixes, one the dump must quote, and "default", the built-in
// tag's. _log() takes C strings; a component's tag may also have a NUL inside its name, which
// its key stops at.
const std::vector<std::string> kLogNames = {
        "FzCam", "FzCamIsp", "FzJpeg", "Fz*", "Fz \"q\"", "default",
};
const std::vector<std::string> kNames = {
        "FzCam", "FzCamIsp", "FzJpeg", "Fz*", "Fz \"q\"", "default", std::string("FzCam\0Nul", 9),
};
const std::vector<std::string> kPatterns = {
        "",
        "*",
        "Fz",
        "Fz*",
        "FzCam",
        "FzCam*",
        "FzCamIsp",
        "FzC*p",
        "*Isp",
        "Fz*Cam*",
        "default",
        "Fz*\"*",
        std::string("FzCam\0Nul", 9),
};
const std::vector<std::string> kValues = {
        "", "0", "1", "2", "3", "4", "5", "6", "9", "-1", " 3", "x", "+2y", "2147483648",
};
constexpr size_t kMaxOps = 64;
constexpr size_t kMaxComponents = 4;
constexpr size_t kMaxText = 40;

// ---- The model ----

// Which names a pattern covers: without '*' exactly one; each '*' stands for any run of bytes.
bool patternCovers(const std::string& pattern, const std::string& name, size_t p = 0,
                   size_t n = 0) {
    if (p == pattern.size()) return n == name.size();
    if (pattern[p] == '*') {
        for (size_t rest = n; rest <= name.size(); ++rest) {
            if (patternCovers(pattern, name, p + 1, rest)) return true;
        }
        return false;
    }
    return n < name.size() && pattern[p] == name[n] && patternCovers(pattern, name, p + 1, n + 1);
}

struct ModelTag {
    std::string name;
    bool byName;
    int level, property;
    uint64_t records, bytes;
    uint64_t setBy = 0;  // the id of the pattern that set the level last, else 0
};

struct ModelPattern {
    std::string pattern;
    int level;
    uint64_t id;
};

struct Model {
    std::map<std::string, std::string> values;  // property key -> value, unset when absent
    std::vector<ModelPattern> patterns;         // oldest first
    uint64_t lastId = 0;
    char digit = '4';

    std::string get(const std::string& key, const char* fallback) const {
        const auto found = values.find(key);
        return found == values.end() || found->second.empty() ? fallback : found->second;
    }
    int propertyLevel(const std::string& name) const {
        const int own = modelReadInt(get(kKeyPrefix + name.c_str(), "4"));
        const bool off = modelReadInt(get(kOffKey, "0")) != 0;
        return off && own == 4 ? 1 : own;
    }
    const ModelPattern* newestCovering(const std::string& name) const {
        for (auto it = patterns.rbegin(); it != patterns.rend(); ++it) {
            if (patternCovers(it->pattern, name)) return &*it;
        }
        return nullptr;
    }
    // A new tag: its properties, then the newest pattern that covers it.
    void construct(ModelTag& tag) const {
        tag.property = tag.level = propertyLevel(tag.name);
        tag.setBy = 0;
        if (const ModelPattern* p = newestCovering(tag.name)) set(tag, p->level, p->id);
    }
    static void set(ModelTag& tag, int level, uint64_t pattern = 0) {
        tag.level = level;
        tag.setBy = pattern;
    }
};

// ---- The dump, read by field name ----

std::string unquote(const std::string& field) {
    require(field.size() >= 2 && field.front() == '"' && field.back() == '"', "a quoted field");
    std::string out;
    for (size_t i = 1; i + 1 < field.size(); ++i) {
        if (field[i] != '\\') {
            out += field[i];
            continue;
        }
        require(i + 4 < field.size() && field[i + 1] == 'x', "an escape is \\xHH");
        out += static_cast<char>(std::stoi(field.substr(i + 2, 2), nullptr, 16));
        i += 3;
    }
    return out;
}

struct DumpLine {
    std::string kind, quoted;
    std::vector<std::string> bare;              // words that are neither quoted nor name=value
    std::map<std::string, std::string> fields;  // name=value; any others are ignored
};

// Splits every line into its kind, its quoted field (if any) and its name=value fields; lines
// of kinds this target does not know, and fields it does not check, are allowed.
std::vector<DumpLine> parseDump(const std::string& text) {
    require(text.rfind("pipelinelog-dump ", 0) == 0, "the dump starts with its version");
    require(!text.empty() && text.back() == '\n', "the dump ends with a line end");
    std::vector<DumpLine> lines;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        DumpLine parsed;
        std::istringstream words(line);
        std::string word;
        words >> parsed.kind;
        while (words >> word) {
            if (word.front() == '"') {
                parsed.quoted = unquote(word);
            } else if (const size_t equals = word.find('='); equals != std::string::npos) {
                parsed.fields[word.substr(0, equals)] = word.substr(equals + 1);
            } else {
                parsed.bare.push_back(word);
            }
        }
        lines.push_back(std::move(parsed));
    }
    return lines;
}

const std::string& field(const DumpLine& line, const char* name) {
    const auto found = line.fields.find(name);
    require(found != line.fields.end(), name);
    return found->second;
}

using TagKey = std::tuple<std::string, bool, int, int, uint64_t, uint64_t>;

TagKey keyOf(const ModelTag& tag) {
    return {tag.name, tag.byName, tag.level, tag.property, tag.records, tag.bytes};
}

// Every tag line matches a model tag (as many times as the model has it) and every pattern line
// an active pattern, in order; the override byte is the digit.
void checkDump(const Model& model, const std::vector<const ModelTag*>& tags, size_t rules) {
    std::multiset<TagKey> expected, listed;
    for (const ModelTag* tag : tags) expected.insert(keyOf(*tag));
    std::vector<std::string> patterns;
    for (const DumpLine& line : parseDump(logDumpString())) {
        if (line.kind == "tag") {
            const std::string& made = field(line, "made");
            require(made == "log" || made == "caller", "made is log or caller");
            listed.insert({line.quoted, made == "log", std::stoi(field(line, "level")),
                           std::stoi(field(line, "property")), std::stoull(field(line, "records")),
                           std::stoull(field(line, "bytes"))});
        } else if (line.kind == "override") {
            require(line.quoted == std::string(1, model.digit), "the override byte");
        } else if (line.kind == "rules") {
            require(!line.bare.empty() && std::stoull(line.bare.front()) == rules,
                    "the number of rules");
        } else if (line.kind == "pattern") {
            patterns.push_back(line.quoted + "=" + field(line, "level"));
        }
    }
    if (listed != expected) {
        for (const TagKey& k : expected) {
            std::fprintf(stderr, "model: %s log=%d level=%d property=%d records=%llu\n",
                         std::get<0>(k).c_str(), std::get<1>(k), std::get<2>(k), std::get<3>(k),
                         static_cast<unsigned long long>(std::get<4>(k)));
        }
        for (const TagKey& k : listed) {
            std::fprintf(stderr, "dump:  %s log=%d level=%d property=%d records=%llu\n",
                         std::get<0>(k).c_str(), std::get<1>(k), std::get<2>(k), std::get<3>(k),
                         static_cast<unsigned long long>(std::get<4>(k)));
        }
    }
    require(listed == expected, "every tag's line holds the model's level, property and counts");
    std::vector<std::string> active;
    for (const ModelPattern& p : model.patterns) {
        active.push_back(p.pattern + "=" + std::to_string(p.level));
    }
    require(patterns == active, "the active patterns, oldest first");
}

// ---- The real side ----

// Tags made by name live for good: the model keeps them across inputs, with their counts.
struct Persistent {
    std::vector<LogPriority*> tags;  // by name, in order of kNames; null until made
    std::vector<ModelTag> model;
    LogPriority* builtIn = nullptr;
    ModelTag builtInModel{"default", false, 4, 4, 0, 0, 0};
};

Persistent& persistent() {
    static Persistent* const sState = [] {
        auto* state = new Persistent;
        state->tags.assign(kLogNames.size(), nullptr);
        for (const std::string& name : kLogNames)
            state->model.push_back({name, true, 4, 4, 0, 0, 0});
        state->builtIn = LogPriority::defaultPriority();
        return state;
    }();
    return *sState;
}

class Input {
  public:
    Input(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
    bool more() const { return mAt < mSize; }
    uint8_t byte() { return mAt < mSize ? mData[mAt++] : 0; }
    template <typename T>
    const T& pick(const std::vector<T>& from) {
        return from[byte() % from.size()];
    }
    std::string text(size_t most) {
        std::string out;
        const size_t length = byte() % (most + 1);
        for (size_t i = 0; i < length && mAt < mSize; ++i) out += static_cast<char>(byte() | 1);
        return out;
    }

  private:
    const uint8_t* mData;
    size_t mSize;
    size_t mAt = 0;
};

}  // namespace

// Every input leaves rules and tags behind for the life of the process, by design, so each would
// send the fuzzer into a whole-heap leak scan; they are all reachable anyway.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}

// Input: a sequence of operations, one byte each, with their arguments in the bytes that follow.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Persistent& state = persistent();
    Logger& registry = *Logger::instance();
    plog_host::startCapture();  // records in memory, not on stderr; dropped at every input

    // A known start: no pattern, every property unset, the digit '4', and every tag that lives
    // on at the level its properties give.
    Model model;
    for (const DumpLine& line : parseDump(logDumpString())) {
        if (line.kind == "pattern") logClearLevels(line.quoted);
    }
    for (const std::string& name : kNames) property_set((kKeyPrefix + name.c_str()).c_str(), "");
    property_set(kOffKey.c_str(), "");
    g_log_level[1] = '4';
    logReloadLevels();
    for (size_t i = 0; i < kLogNames.size(); ++i) {
        if (state.tags[i] != nullptr) {
            state.tags[i]->setLevel(PLOG_DEBUG);
            state.model[i].level = state.model[i].property = 4;
            state.model[i].setBy = 0;
        }
    }
    state.builtIn->setLevel(PLOG_DEBUG);
    state.builtInModel.level = state.builtInModel.property = 4;
    state.builtInModel.setBy = 0;
    const size_t rulesAtStart = registry.mLevelList.size();
    size_t constructed = 0;

    std::vector<std::unique_ptr<LogPriority>> components;
    std::vector<ModelTag> componentModels;
    const auto everyModelTag = [&] {
        std::vector<ModelTag*> tags{&state.builtInModel};
        for (size_t i = 0; i < kLogNames.size(); ++i) {
            if (state.tags[i] != nullptr) tags.push_back(&state.model[i]);
        }
        for (ModelTag& tag : componentModels) tags.push_back(&tag);
        return tags;
    };
    const auto check = [&] {
        std::vector<const ModelTag*> tags;
        for (ModelTag* tag : everyModelTag()) tags.push_back(tag);
        checkDump(model, tags, rulesAtStart + constructed);
    };

    Input in(data, size);
    for (size_t op = 0; op < kMaxOps && in.more(); ++op) {
        switch (in.byte() % 12) {
            case 0: {  // a tag's own property
                const std::string key = kKeyPrefix + in.pick(kNames).c_str();
                const std::string& value = in.pick(kValues);
                require(property_set(key.c_str(), value.c_str()) == 0, "property_set");
                model.values[key] = value;
                break;
            }
            case 1: {  // the switch
                const std::string& value = in.pick(kValues);
                require(property_set(kOffKey.c_str(), value.c_str()) == 0, "property_set");
                model.values[kOffKey] = value;
                break;
            }
            case 2: {  // a reload: a tag whose properties now give another level takes it
                int changed = 0;
                for (ModelTag* tag : everyModelTag()) {
                    const int level = model.propertyLevel(tag->name);
                    if (level == tag->property) continue;
                    tag->property = level;
                    Model::set(*tag, level);
                    ++changed;
                }
                require(logReloadLevels() == changed, "a reload counts the tags it changed");
                check();
                break;
            }
            case 3: {  // a pattern set: replaces its own older entry and becomes the newest
                const std::string& pattern = in.pick(kPatterns);
                const int level = in.byte() % 8;
                logSetLevels(pattern, static_cast<pipeline_loglevel>(level));
                for (size_t i = 0; i < model.patterns.size(); ++i) {
                    if (model.patterns[i].pattern == pattern) {
                        model.patterns.erase(model.patterns.begin() + static_cast<long>(i));
                        break;
                    }
                }
                const uint64_t id = ++model.lastId;
                model.patterns.push_back({pattern, level, id});
                // The covered tags' properties as they are now are what a reload compares with.
                for (ModelTag* tag : everyModelTag()) {
                    if (!patternCovers(pattern, tag->name)) continue;
                    tag->property = model.propertyLevel(tag->name);
                    Model::set(*tag, level, id);
                }
                break;
            }
            case 4: {  // a pattern cleared: the tags it set last, still at its level, fall back
                const std::string& pattern = in.pick(kPatterns);
                logClearLevels(pattern);
                size_t at = 0;
                while (at < model.patterns.size() && model.patterns[at].pattern != pattern) ++at;
                if (at == model.patterns.size()) break;
                const ModelPattern cleared = model.patterns[at];
                model.patterns.erase(model.patterns.begin() + static_cast<long>(at));
                for (ModelTag* tag : everyModelTag()) {
                    if (tag->setBy != cleared.id) continue;
                    if (const ModelPattern* other = model.newestCovering(tag->name)) {
                        Model::set(*tag, other->level, other->id);
                    } else {
                        Model::set(*tag, tag->property);
                    }
                }
                break;
            }
            case 5: {  // a message by name, created on first use; "default" makes a second tag
                const size_t i = in.byte() % kLogNames.size();
                const int level = 1 + in.byte() % 7;  // never fatal
                const std::string text = in.text(kMaxText);
                ModelTag& tag = state.model[i];
                if (state.tags[i] == nullptr) {
                    model.construct(tag);
                    ++constructed;
                }
                LogMessage message =
                        _log(kLogNames[i].c_str(), static_cast<pipeline_loglevel>(level));
                state.tags[i] = registry.findPriority(kLogNames[i]);
                const bool permitted = tag.level >= level;
                require(message.mSilent == !permitted, "the handle is silent when suppressed");
                if (permitted && model.digit >= '0' && model.digit <= '9' && model.digit != '4') {
                    Model::set(tag, model.digit - '0');
                }
                const bool written = permitted && tag.level >= level;
                const int result = message.__print_log_("%s", text.c_str());
                require((result != 0) == written, "a permitted message is written");
                if (written) {
                    ++tag.records;
                    tag.bytes += text.size();
                }
                break;
            }
            case 6: {  // a component's own tag
                if (components.size() == kMaxComponents) break;
                ModelTag tag{in.pick(kNames), false, 0, 0, 0, 0, 0};
                model.construct(tag);
                components.push_back(std::make_unique<LogPriority>(tag.name));
                componentModels.push_back(tag);
                ++constructed;
                break;
            }
            case 7: {  // the newest component tag goes
                if (components.empty()) break;
                components.pop_back();
                componentModels.pop_back();
                break;
            }
            case 8: {  // a level set on one tag, or by name on the tag made by name
                const int level = static_cast<int>(in.byte() % 9) - 1;
                const size_t which = in.byte();
                if (which % 2 == 0 && !components.empty()) {
                    const size_t c = which / 2 % components.size();
                    components[c]->setLevel(static_cast<pipeline_loglevel>(level));
                    Model::set(componentModels[c], level);
                } else {
                    const size_t i = which / 2 % kLogNames.size();
                    registry.changePerm(kLogNames[i], static_cast<pipeline_loglevel>(level));
                    if (state.tags[i] != nullptr) Model::set(state.model[i], level);
                }
                break;
            }
            case 9: {  // the override digit, or a byte that is none
                static const char kDigits[] = "0123456789x\0";
                model.digit = kDigits[in.byte() % 12];
                g_log_level[1] = model.digit;
                break;
            }
            case 10:
                check();
                break;
            case 11: {  // a reset: every tag at its properties' level now, no pattern left
                int changed = 0;
                for (ModelTag* tag : everyModelTag()) {
                    tag->property = model.propertyLevel(tag->name);
                    if (tag->level != tag->property) ++changed;
                    Model::set(*tag, tag->property);
                }
                model.patterns.clear();
                require(logResetLevels() == changed, "a reset counts the tags it changed");
                check();
                break;
            }
        }
    }
    check();
    g_log_level[1] = '4';
    return 0;
}
