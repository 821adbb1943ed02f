#include "pipelineLog.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pipelineLogInternal.h"
#include "pipelineLogPlatform.h"

namespace {

using plog_internal::kLevelKeyPrefix;
constexpr char kOffKey[] = "persist.vendor.cam.plog.off";
constexpr size_t kKeyBufferSize = 100;
constexpr size_t kTextBufferSize = 1024;

// Android priorities of the levels PLOG_ERROR..PLOG_TRACE; every other level logs at DEBUG.
constexpr int kAndroidPriority[] = {ANDROID_LOG_ERROR, ANDROID_LOG_WARN,    ANDROID_LOG_INFO,
                                    ANDROID_LOG_DEBUG, ANDROID_LOG_VERBOSE, ANDROID_LOG_VERBOSE};

using StoreLock = std::lock_guard<std::recursive_mutex>;

using plog_internal::loadLevel;
using plog_internal::prefixLength;
using plog_internal::storeLevel;

// atoi's reading (leading space, a sign, digits, then anything), but defined for every input:
// values beyond the int range saturate instead of being undefined.
int parseInt(const char* text) {
    long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

int androidPriority(pipeline_loglevel level) {
    if (level >= PLOG_ERROR && level <= PLOG_TRACE) return kAndroidPriority[level - 1];
    return ANDROID_LOG_DEBUG;
}

// The override digit published at index 1 of g_log_level, or PLOG_DEBUG (no override) for any
// byte that is not '0'..'9', such as the NUL of an array the common library has not filled yet.
// The relaxed load keeps a concurrent writer race-free; the byte publishes nothing else.
pipeline_loglevel overrideLevel() {
    const auto byte =
            static_cast<unsigned char>(__atomic_load_n(&g_log_level[1], __ATOMIC_RELAXED));
    if (byte < '0' || byte > '9') return PLOG_DEBUG;
    return static_cast<pipeline_loglevel>(byte - '0');
}

uint64_t loadWord(const char* bytes) {
    uint64_t word;
    std::memcpy(&word, bytes, sizeof(word));
    return word;
}

uint64_t loadHalf(const char* bytes) {
    uint32_t half;
    std::memcpy(&half, bytes, sizeof(half));
    return half;
}

// One multiply folded to 64 bits: the mixing step of the name hash. 32-bit targets, which have
// no 128-bit product, mix with a 64-bit multiply and shifts instead.
uint64_t fold(uint64_t a, uint64_t b) {
#if defined(__SIZEOF_INT128__)
    __extension__ using Wide = unsigned __int128;
    const Wide product = static_cast<Wide>(a) * b;
    return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
#else
    uint64_t mixed = (a ^ (b >> 29) ^ (b << 35)) * 0xBF58476D1CE4E5B9ULL;
    mixed ^= (mixed >> 31) ^ b;
    mixed *= 0x94D049BB133111EBULL;
    return mixed ^ (mixed >> 32);
#endif
}

constexpr uint64_t kHashSeed = 0x9E3779B97F4A7C15ULL;
constexpr uint64_t kHashStep = 0xE7037ED1A0B428DBULL;

// A hash of a name's bytes, sixteen at a time as two words, the last ones overlapping those
// before: _log() hashes every name it is given, so no byte loop and one multiply up to 16 bytes.
uint64_t hashName(const char* bytes, size_t length) {
    uint64_t first = 0;
    uint64_t second = 0;
    uint64_t hash = kHashSeed ^ length;
    if (length > 2 * sizeof(uint64_t)) {
        size_t done = 0;
        for (; length - done > 2 * sizeof(uint64_t); done += 2 * sizeof(uint64_t)) {
            hash = fold(loadWord(bytes + done) ^ kHashStep,
                        loadWord(bytes + done + sizeof(uint64_t)) ^ hash);
        }
        first = loadWord(bytes + length - 2 * sizeof(uint64_t));
        second = loadWord(bytes + length - sizeof(uint64_t));
    } else if (length >= sizeof(uint64_t)) {
        first = loadWord(bytes);
        second = loadWord(bytes + length - sizeof(uint64_t));
    } else if (length >= sizeof(uint32_t)) {
        first = loadHalf(bytes);
        second = loadHalf(bytes + length - sizeof(uint32_t));
    } else if (length > 0) {
        const auto byte = [bytes](size_t at) {
            return uint64_t{static_cast<unsigned char>(bytes[at])};
        };
        first = byte(0) << 16 | byte(length / 2) << 8 | byte(length - 1);
    }
    return fold(first ^ kHashStep, second ^ hash);
}

// Equal bytes, compared a word at a time like hashName() reads them; inline, as most names are
// shorter than a call into the C library pays for.
bool sameBytes(const char* a, const char* b, size_t length) {
    if (length < sizeof(uint64_t)) return std::memcmp(a, b, length) == 0;
    size_t done = 0;
    for (; length - done > sizeof(uint64_t); done += sizeof(uint64_t)) {
        if (loadWord(a + done) != loadWord(b + done)) return false;
    }
    return loadWord(a + length - sizeof(uint64_t)) == loadWord(b + length - sizeof(uint64_t));
}

// A rule's key grows one byte at a time, so that the keys of all of a name's prefixes cost one
// pass over the name.
constexpr uint64_t kPrefixSeed = 0xCBF29CE484222325ULL;
uint64_t extendPrefix(uint64_t hash, char byte) {
    return hash * 0x100000001B3ULL + static_cast<unsigned char>(byte) + 1;
}

size_t slotOf(uint64_t hash, size_t mask) {
    hash ^= hash >> 31;
    hash *= 0x94D049BB133111EBULL;
    return static_cast<size_t>(hash ^ (hash >> 29)) & mask;
}

// fold() leaves the low bits well mixed already.
size_t nameSlotOf(uint64_t hash, size_t mask) {
    return static_cast<size_t>(hash ^ (hash >> 32)) & mask;
}

// _log()'s lookups read the name map and its index beside the store lock, not under it: taking
// it inside sMutex would move one more cache line between the logging threads' cores on every
// call. A lookup marks a reader slot (chosen by its stack address, so threads mostly keep to
// lines of their own) and reads only when no writer is active; a registry call that changes the
// map or the index marks itself a writer, under the store lock, and waits until no slot is
// marked. Lookups never wait: while a writer is active they take the store lock. Lookups run
// under sMutex, one at a time, so a slot needs no count and its release is a plain store.
constexpr size_t kReaderSlots = 64;
struct alignas(64) ReaderSlot {
    std::atomic<uint32_t> count{0};  // 1 while a lookup reads
};
ReaderSlot gReaderSlots[kReaderSlots];
alignas(64) std::atomic<uint32_t> gWriters{0};

class ReadSection {
  public:
    // Expects Logger::sMutex held.
    ReadSection() : mSlot(slotFor(this)) {
        // Sequentially consistent on both sides: a lookup and a writer each see the other.
        mSlot.store(1, std::memory_order_seq_cst);
        mOpen = gWriters.load(std::memory_order_seq_cst) == 0;
    }
    ~ReadSection() { mSlot.store(0, std::memory_order_release); }
    ReadSection(const ReadSection&) = delete;
    ReadSection& operator=(const ReadSection&) = delete;

    // Whether the map and the index may be read.
    bool open() const { return mOpen; }

  private:
    static std::atomic<uint32_t>& slotFor(const void* stack) {
        const auto address = reinterpret_cast<uintptr_t>(stack) >> 12;
        return gReaderSlots[(address * 0x9E3779B97F4A7C15ULL) >> 58].count;
    }

    std::atomic<uint32_t>& mSlot;
    bool mOpen;
};
static_assert(kReaderSlots == 64, "slotFor() keeps the top six bits");

// Held, under the store lock, around every change of the name map or of its index.
class WriteSection {
  public:
    WriteSection() {
        gWriters.fetch_add(1, std::memory_order_seq_cst);
        for (const ReaderSlot& slot : gReaderSlots) {
            while (slot.count.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
        }
    }
    ~WriteSection() { gWriters.fetch_sub(1, std::memory_order_release); }
    WriteSection(const WriteSection&) = delete;
    WriteSection& operator=(const WriteSection&) = delete;
};

}  // namespace

// ---- The registry's index -------------------------------------------------------------------

// Guarded by the registry's store lock. Holds no data of its own: tags and rules are reached
// by pointer, tags found by name are never freed and list nodes do not move.
struct plog_internal::StoreIndex {
    // Open addressing, at most half full; a slot with a null tag is empty.
    struct NameSlot {
        uint64_t hash;
        LogPriority* tag;
    };
    struct RuleSlot {
        uint64_t hash;           // extendPrefix() over the key's bytes
        size_t length;           // the key's length, the rule's bytes before its first '*'
        uint64_t order;          // position in mLevelList, as of the last rebuild or append
        const LevelEntry* rule;  // the earliest rule with this key
    };

    std::vector<NameSlot> names;
    size_t nameCount = 0;
    size_t indexedMapSize = 0;  // mPriorityMap.size() as the index last saw it

    std::vector<RuleSlot> rules;
    size_t ruleKeyCount = 0;
    std::vector<size_t> keyLengths;  // the distinct key lengths, ascending
    size_t indexedRuleCount = 0;     // mLevelList.size() as the index last saw it
    const LevelEntry* lastRule = nullptr;
    uint64_t lastRuleHash = 0;
    uint64_t nextOrder = 0;

    static void destroy(StoreIndex* index) { delete index; }

    // ---- Tags by name

    LogPriority* findName(const char* name, size_t length, uint64_t hash) const {
        if (names.empty()) return nullptr;
        const size_t mask = names.size() - 1;
        for (size_t slot = nameSlotOf(hash, mask);; slot = (slot + 1) & mask) {
            const NameSlot& entry = names[slot];
            if (entry.tag == nullptr) return nullptr;
            if (entry.hash == hash && entry.tag->mName.size() == length &&
                sameBytes(entry.tag->mName.data(), name, length)) {
                return entry.tag;
            }
        }
    }

    void addName(LogPriority* tag) {
        if ((nameCount + 1) * 2 > names.size()) growNames();
        insertName(hashName(tag->mName.data(), tag->mName.size()), tag);
    }

    bool namesCurrent(const std::map<std::string, LogPriority*>& map) const {
        return map.size() == indexedMapSize;
    }

    // A map entry whose tag carries another name stays out of the index: its lookups miss here
    // and find it in the map. Call inside a WriteSection.
    void syncNamesLocked(const std::map<std::string, LogPriority*>& map) {
        if (namesCurrent(map)) return;
        names.clear();
        nameCount = 0;
        for (const auto& entry : map) {
            if (entry.second != nullptr && entry.second->mName == entry.first) {
                addName(entry.second);
            }
        }
        indexedMapSize = map.size();
    }

    void growNames() {
        std::vector<NameSlot> old(std::max<size_t>(16, names.size() * 2), NameSlot{0, nullptr});
        old.swap(names);
        nameCount = 0;
        for (const NameSlot& entry : old) {
            if (entry.tag != nullptr) insertName(entry.hash, entry.tag);
        }
    }

    void insertName(uint64_t hash, LogPriority* tag) {
        const size_t mask = names.size() - 1;
        size_t slot = nameSlotOf(hash, mask);
        while (names[slot].tag != nullptr) slot = (slot + 1) & mask;
        names[slot] = NameSlot{hash, tag};
        ++nameCount;
    }

    // ---- Rules by prefix

    // The first rule in list order that matches `name`: the earliest rule among those whose key
    // is one of the name's prefixes, one probe per distinct key length up to the name's length.
    const LevelEntry* firstMatch(const std::string& name) const {
        const LevelEntry* best = nullptr;
        uint64_t bestOrder = UINT64_MAX;
        uint64_t hash = kPrefixSeed;
        size_t hashed = 0;
        for (size_t length : keyLengths) {
            if (length > name.size()) break;
            for (; hashed < length; ++hashed) hash = extendPrefix(hash, name[hashed]);
            const RuleSlot* entry = findKey(name.data(), length, hash);
            if (entry != nullptr && entry->order < bestOrder) {
                best = entry->rule;
                bestOrder = entry->order;
            }
        }
        return best;
    }

    const RuleSlot* findKey(const char* key, size_t length, uint64_t hash) const {
        if (rules.empty()) return nullptr;
        const size_t mask = rules.size() - 1;
        for (size_t slot = slotOf(hash, mask);; slot = (slot + 1) & mask) {
            const RuleSlot& entry = rules[slot];
            if (entry.rule == nullptr) return nullptr;
            if (entry.hash == hash && entry.length == length &&
                std::memcmp(entry.rule->name.data(), key, length) == 0) {
                return &entry;
            }
        }
    }

    // Keeps the earlier rule of a key that is there already.
    void addRule(const LevelEntry& rule) {
        const uint64_t order = nextOrder++;
        const size_t length = prefixLength(rule.name);
        uint64_t hash = kPrefixSeed;
        for (size_t i = 0; i < length; ++i) hash = extendPrefix(hash, rule.name[i]);
        if (findKey(rule.name.data(), length, hash) != nullptr) return;
        if ((ruleKeyCount + 1) * 2 > rules.size()) growRules();
        insertRule(RuleSlot{hash, length, order, &rule});
        const auto at = std::lower_bound(keyLengths.begin(), keyLengths.end(), length);
        if (at == keyLengths.end() || *at != length) keyLengths.insert(at, length);
    }

    bool rulesCurrent(const std::list<LevelEntry>& list) const {
        if (list.size() != indexedRuleCount) return false;
        if (list.empty()) return true;
        const LevelEntry& last = list.back();
        return &last == lastRule && hashName(last.name.data(), last.name.size()) == lastRuleHash;
    }

    void noteLastRule(const std::list<LevelEntry>& list) {
        indexedRuleCount = list.size();
        lastRule = list.empty() ? nullptr : &list.back();
        lastRuleHash = list.empty() ? 0 : hashName(lastRule->name.data(), lastRule->name.size());
    }

    void syncRulesLocked(const std::list<LevelEntry>& list) {
        if (rulesCurrent(list)) return;
        rules.clear();
        ruleKeyCount = 0;
        keyLengths.clear();
        nextOrder = 0;
        for (const LevelEntry& rule : list) addRule(rule);
        noteLastRule(list);
    }

    void growRules() {
        std::vector<RuleSlot> old(std::max<size_t>(16, rules.size() * 2),
                                  RuleSlot{0, 0, 0, nullptr});
        old.swap(rules);
        ruleKeyCount = 0;
        for (const RuleSlot& entry : old) {
            if (entry.rule != nullptr) insertRule(entry);
        }
    }

    void insertRule(const RuleSlot& entry) {
        const size_t mask = rules.size() - 1;
        size_t slot = slotOf(entry.hash, mask);
        while (rules[slot].rule != nullptr) slot = (slot + 1) & mask;
        rules[slot] = entry;
        ++ruleKeyCount;
    }
};

// ---- Tags -----------------------------------------------------------------------------------

pipeline_loglevel plog_internal::levelFromProperties(const std::string& name) {
    char key[kKeyBufferSize] = {};
    char levelValue[PROPERTY_VALUE_MAX] = {};
    char offValue[PROPERTY_VALUE_MAX] = {};

    // %s stops at the first NUL of the name. A key too long for the buffer is built in full
    // rather than cut into some other tag's key.
    const int keyLength = std::snprintf(key, sizeof(key), "%s%s", kLevelKeyPrefix, name.c_str());
    std::string longKey;
    const char* keyText = key;
    if (keyLength < 0 || static_cast<size_t>(keyLength) >= sizeof(key)) {
        longKey = std::string(kLevelKeyPrefix) + name.c_str();
        keyText = longKey.c_str();
    }
    property_get(keyText, levelValue, "4");
    property_get(kOffKey, offValue, "0");
    const int ownLevel = parseInt(levelValue);
    const bool off = parseInt(offValue) != 0;
    return static_cast<pipeline_loglevel>(off && ownLevel == PLOG_DEBUG ? PLOG_ERROR : ownLevel);
}

LogPriority::LogPriority(std::string name) : mName(std::move(name)), mLevel(PLOG_DEBUG) {
    // Taken before the read, so that a reload that starts meanwhile is seen at the end.
    const uint64_t epoch = plog_internal::reloadEpoch();
    const pipeline_loglevel level = plog_internal::levelFromProperties(mName);
    plog_internal::Access::setPropertyLevel(*this, level);  // published by the registration

    Logger* registry = Logger::instance();
    registry->registerPriority(this);

    // The final level replaces whatever a matching rule gave at registration.
    storeLevel(*this, level);
    registry->pushLevelList(mName, level);
    plog_internal::afterTagConstructed(*this, level, epoch);
}

LogPriority::~LogPriority() {
    Logger::instance()->unregisterPriority(this);
}

LogPriority* LogPriority::defaultPriority() {
    // Never destroyed: atexit handlers and static destructors may log through it in any order.
    static LogPriority* const sDefault = new LogPriority("default");
    return sDefault;
}

void LogPriority::setLevel(pipeline_loglevel level) {
    storeLevel(*this, level);
}

// ---- Registry -------------------------------------------------------------------------------

// Never destroyed: with libc++ on bionic ~mutex() destroys the pthread mutex, and a later lock
// (a thread still logging, a handler that runs after the library's statics) aborts the process.
PLOG_NO_DESTROY std::mutex Logger::sMutex;

namespace {

// Never destroyed, so tags and _log() keep working from atexit handlers and static destructors
// that run after the first log call's statics are gone. _log() reaches it directly rather than
// through the exported, interposable Logger::instance().
Logger* theRegistry() {
    static Logger* const sInstance = new Logger;
    return sInstance;
}

}  // namespace

Logger* Logger::instance() {
    return theRegistry();
}

Logger::Logger() : mIndex(new plog_internal::StoreIndex, &plog_internal::StoreIndex::destroy) {}

void Logger::registerPriority(LogPriority* priority) {
    StoreLock lock(mStoreMutex);
    mPriorities.insert(priority);
    mIndex->syncRulesLocked(mLevelList);
    if (const LevelEntry* rule = mIndex->firstMatch(priority->mName)) {
        storeLevel(*priority, rule->level);
    }
}

void Logger::unregisterPriority(LogPriority* priority) {
    StoreLock lock(mStoreMutex);
    mPriorities.erase(priority);
}

void Logger::pushLevelList(std::string name, pipeline_loglevel level) {
    StoreLock lock(mStoreMutex);
    const bool current = mIndex->rulesCurrent(mLevelList);
    mLevelList.push_back(LevelEntry{std::move(name), level});
    if (!current) {
        mIndex->syncRulesLocked(mLevelList);
        return;
    }
    mIndex->addRule(mLevelList.back());
    mIndex->noteLastRule(mLevelList);
}

void Logger::backtrace() {
    std::abort();
}

LogPriority* Logger::findPriority(std::string name) {
    StoreLock lock(mStoreMutex);
    if (!mIndex->namesCurrent(mPriorityMap)) {
        WriteSection write;
        mIndex->syncNamesLocked(mPriorityMap);
    }
    auto found = mPriorityMap.find(name);
    if (found != mPriorityMap.end()) return found->second;
    // Never freed: callers hold the pointer for the life of the process. The map entry goes in
    // only once the constructor has returned.
    auto* tag = new LogPriority(name);
    WriteSection write;
    mIndex->syncNamesLocked(mPriorityMap);
    mPriorityMap.emplace(std::move(name), tag);
    mIndex->addName(tag);
    mIndex->indexedMapSize = mPriorityMap.size();
    return tag;
}

bool Logger::permission(std::string name, pipeline_loglevel level) {
    StoreLock lock(mStoreMutex);
    for (const LevelEntry& rule : mLevelList) {
        if (rule.name == name && rule.level >= level) return true;
    }
    return false;
}

void Logger::changePerm(std::string name, pipeline_loglevel level) {
    StoreLock lock(mStoreMutex);
    auto found = mPriorityMap.find(name);
    if (found != mPriorityMap.end()) {
        storeLevel(*found->second, level);
        return;
    }
    for (LevelEntry& rule : mLevelList) {
        if (rule.name == name && rule.level != level) {
            rule.level = level;
            return;
        }
    }
}

void Logger::logSetLevel(std::string name, pipeline_loglevel level) {
    StoreLock lock(mStoreMutex);
    for (LogPriority* tag : mPriorities) {
        if (tag->mName == name) {
            storeLevel(*tag, level);
            return;
        }
    }
}

void logSetLevel(std::string name, pipeline_loglevel level) {
    Logger::instance()->logSetLevel(std::move(name), level);
}

// ---- Messages -------------------------------------------------------------------------------

LogMessage::LogMessage(pipeline_loglevel level)
    : mPriority(LogPriority::defaultPriority()), mLevel(level), mSilent(false) {}

LogMessage::LogMessage(LogPriority* priority, pipeline_loglevel level)
    : mPriority(priority), mLevel(level), mSilent(false) {}

LogMessage::LogMessage(bool silent)
    : mPriority(LogPriority::defaultPriority()), mLevel(PLOG_INFO), mSilent(silent) {}

LogMessage::LogMessage() : LogMessage(true) {}

LogMessage::~LogMessage() {
    if (!mSilent && mLevel == PLOG_FATAL) Logger::instance()->backtrace();
}

bool LogMessage::permission() {
    return mPriority != nullptr && loadLevel(*mPriority) >= mLevel;
}

int LogMessage::__print_log_(const char* format, ...) {
    if (mSilent || mPriority == nullptr || format == nullptr) return 0;
    // The level is checked when the text is written, so a change since _log() governs it.
    if (loadLevel(*mPriority) < mLevel) return 0;

    char text[kTextBufferSize] = {};
    va_list args;
    va_start(args, format);
    (void)std::vsnprintf(text, sizeof(text), format, args);  // a longer text is cut, by design
    va_end(args);
    plog_internal::Access::countWrite(*mPriority, std::strlen(text));
    if (mLevel == PLOG_FATAL) plog_internal::setAbortMessage(text);  // for the crash report
    // The tag's name never changes after construction and the tag outlives the handle.
    return __android_log_write(androidPriority(mLevel), mPriority->mName.c_str(), text);
}

// ---- Entry point ----------------------------------------------------------------------------

LogPriority* plog_internal::findForLog(const char* name) {
    const size_t length = std::strlen(name);
    const uint64_t hash = hashName(name, length);
    // Taken on every call by name: a caller holding sMutex keeps _log() waiting. A new tag's
    // constructor runs in here, so nothing it calls may take sMutex again.
    std::lock_guard<std::mutex> lock(Logger::sMutex);
    Logger* registry = theRegistry();
    {
        const ReadSection read;
        const StoreIndex& index = Access::storeIndex(*registry);
        if (read.open() && index.namesCurrent(registry->mPriorityMap)) {
            if (LogPriority* tag = index.findName(name, length, hash)) return tag;
        }
    }
    // A new name, an index to rebuild, or a writer at work: under the store lock.
    return registry->findPriority(std::string(name, length));
}

// The decision rests on the level before any override, and only a permitted message applies the
// override, straight to the tag found: it is the one findPriority() keeps under its name, the tag
// that changePerm() by that name would set.
LogMessage plog_internal::messageFor(LogPriority* tag, pipeline_loglevel level) {
    if (tag == nullptr || loadLevel(*tag) < level) return LogMessage();

    const pipeline_loglevel forced = overrideLevel();
    if (forced != PLOG_DEBUG) storeLevel(*tag, forced);
    return LogMessage(tag, level);
}

// Flattened: the lookup and the decision are inlined into the entry point every call takes.
[[gnu::flatten]] LogMessage _log(const char* name, pipeline_loglevel level) {
    if (name == nullptr) return LogMessage(level);
    return plog_internal::messageFor(plog_internal::findForLog(name), level);
}

LogMessage plog_detail::logFoundTag(LogPriority* tag, pipeline_loglevel level) {
    if (tag == LogPriority::defaultPriority()) return LogMessage(level);  // a null name
    return plog_internal::messageFor(tag, level);
}
