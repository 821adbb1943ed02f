// Tag construction from arbitrary property values and names, against a model of the key, of
// the value reading and of the switch. The properties go through the host stand-in's store.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fuzzSupport.h"
#include "pipelineLog.h"
#include "pipelineLogHost.h"

namespace {

const std::string kKeyPrefix = "persist.vendor.cam.plog.";
const std::string kOffKey = "persist.vendor.cam.plog.off";
constexpr size_t kLongestValue = 91;  // property_set refuses anything longer
// Every name leaves a key in the host's store for good; this bounds what one input adds while
// still reaching well past the 75 bytes that fit the library's key buffer.
constexpr size_t kMaxNameSize = 300;
constexpr auto kCatchAllLevel = static_cast<pipeline_loglevel>(77);

// The host store as the model sees it: a set keeps the text up to the first NUL and is refused
// when that is too long; an unset or empty value reads as the default.
struct ModelStore {
    std::map<std::string, std::string> values;

    int set(const std::string& key, const std::string& value) {
        const std::string text = value.substr(0, value.find('\0'));
        if (text.size() > kLongestValue) return -1;
        values[key] = text;
        return 0;
    }
    std::string get(const std::string& key, const std::string& fallback) const {
        auto found = values.find(key);
        return found == values.end() || found->second.empty() ? fallback : found->second;
    }
};

int levelOf(const LogPriority& tag) {
    return __atomic_load_n(&tag.mLevel, __ATOMIC_RELAXED);
}

// The host store keeps a key once set; an empty value makes it read as unset again.
void clearProperty(const std::string& key) {
    require(property_set(key.c_str(), "") == 0, "an empty value is accepted");
}

}  // namespace

// Input: a separator byte, then the tag name, its own value and the switch's value, separated by
// it. A missing value stays unset.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> fields = splitFields(data, size);
    if (fields.empty() || fields[0].size() > kMaxNameSize) return 0;
    fields.resize(3);
    const std::string& name = fields[0];
    const std::string& ownValue = fields[1];
    const std::string& offValue = fields[2];

    // The key holds the name up to its first NUL, however long. A name reading "off" shares the
    // switch's key, so the later set wins for both, as in the model.
    const std::string key = kKeyPrefix + name.substr(0, name.find('\0'));
    // Both keys start unset, in the host store and in the model.
    clearProperty(key);
    clearProperty(kOffKey);
    ModelStore model;
    require(property_set(key.c_str(), ownValue.c_str()) == model.set(key, ownValue),
            "property_set of the own value succeeds unless the value is too long");
    require(property_set(kOffKey.c_str(), offValue.c_str()) == model.set(kOffKey, offValue),
            "property_set of the switch succeeds unless the value is too long");

    const int own = modelReadInt(model.get(key, "4"));
    const bool off = modelReadInt(model.get(kOffKey, "0")) != 0;
    const int expected = off && own == PLOG_DEBUG ? PLOG_ERROR : own;

    Logger& registry = *Logger::instance();
    // A rule that matches every name: registration applies it, and the tag's own level must
    // replace it.
    static const bool sCatchAllRule = (registry.pushLevelList("*", kCatchAllLevel), true);
    (void)sCatchAllRule;
    const size_t registered = registry.mPriorities.size();
    {
        LogPriority tag(name);
        require(levelOf(tag) == expected, "the tag's level comes from its value and the switch");
        require(tag.mName == name, "the tag keeps its whole name");
        require(registry.mPriorities.count(&tag) == 1, "the tag is registered");
        require(!registry.mLevelList.empty() && registry.mLevelList.back().name == name &&
                        registry.mLevelList.back().level == expected,
                "the tag appends a rule with its name and level");
    }
    require(registry.mPriorities.size() == registered, "the destroyed tag is unregistered");
    // Its rule stays, as rules are only ever appended: like the property store, the list grows
    // with every input, which scripts/fuzz bounds by running a target in processes of a while.
    return 0;
}
