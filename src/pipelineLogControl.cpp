// Live control of a running process: reloading levels from the properties, the watcher that
// reloads when a property changes, run-time patterns and the dump of every tag.
//
// Locks, in the order they are taken: sReloadMutex (one reload, reset or pattern set at a time),
// the registry's store lock, then the patterns' mutex; the values' mutex is taken alone, or
// last. Properties are read with no lock held but sReloadMutex, so _log() never waits for a
// property read of another tag.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "pipelineLog.h"
#include "pipelineLogInternal.h"
#include "pipelineLogPlatform.h"

std::atomic<bool> plog_internal::g_patternsSet{false};

namespace {

using plog_internal::Access;

using plog_internal::kLevelKeyPrefix;

// How long the watcher waits for a property before it looks for a stop request again.
constexpr timespec kWatchTimeout = {0, 200L * 1000 * 1000};

using plog_internal::LevelSource;
using plog_internal::loadLevel;
using plog_internal::setLevelFrom;

// The property key a name reads, as the constructor builds it: the name up to its first NUL.
// Tags whose keys are equal read the same values, so a reload reads each key once.
std::string keyOf(const std::string& name) {
    return std::string(kLevelKeyPrefix) + name.c_str();
}

struct Pattern {
    std::string pattern;
    pipeline_loglevel level;
    uint64_t id;  // new for every logSetLevels(), so that a tag's source names one setting
};

// The active patterns, oldest first; the newest that matches a name wins. Never destroyed:
// tags constructed during exit may consult it.
struct Patterns {
    std::mutex mutex;  // taken after the store lock, when both are held
    std::vector<Pattern> active GUARDED_BY(mutex);
    uint64_t lastId GUARDED_BY(mutex) = 0;
};

// A pattern without '*' names one tag exactly; each '*' stands for any run of bytes, so
// "CamIsp1*" covers "CamIsp1" and "CamIsp10", "*" every name and "*0" every name ending in '0'.
bool patternMatches(const std::string& pattern, const std::string& name) {
    size_t p = 0;
    size_t n = 0;
    size_t afterStar = std::string::npos;  // where the last '*' seen resumes, and its start in
    size_t starFrom = 0;                   // the name: on a mismatch it takes one byte more
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            afterStar = ++p;
            starFrom = n;
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (afterStar != std::string::npos) {
            p = afterStar;
            n = ++starFrom;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

Patterns& patterns() {
    static Patterns* const sPatterns = new Patterns;
    return *sPatterns;
}

// The newest active pattern matching `name`, or null.
const Pattern* newestMatchLocked(const Patterns& state, const std::string& name)
        REQUIRES(state.mutex) {
    for (auto it = state.active.rbegin(); it != state.active.rend(); ++it) {
        if (patternMatches(it->pattern, name)) return &*it;
    }
    return nullptr;
}

// Left alive at exit, like Logger::sMutex: a running watcher may reload while the process exits.
PLOG_NO_DESTROY std::mutex sReloadMutex;

// ---- The watcher ----

// Never destroyed, nor is the thread object of a running watcher: exit may come while it runs,
// and a joinable std::thread destroyed at exit would end the process with terminate().
struct Watcher {
    std::mutex mutex;  // start and stop hold it throughout
    std::thread* thread GUARDED_BY(mutex) = nullptr;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> running{false};  // for the dump, which must not wait for a stop's join
};

Watcher& watcher() {
    static Watcher* const sWatcher = new Watcher;
    return *sWatcher;
}

// `serial` was read before the thread was started, so a change made right after the start is
// seen.
void watchLoop(Watcher* state, uint32_t serial) {
    while (!state->stopRequested.load(std::memory_order_relaxed)) {
        uint32_t changed = serial;
        // The serial is taken before the reload reads, so a change made during the reload is
        // seen by the next wait.
        if (__system_property_wait(nullptr, serial, &changed, &kWatchTimeout)) {
            serial = changed;
            logReloadLevels();
        }
    }
}

// ---- The dump ----

// Between quotes, with every byte outside '!'..'~', and '"' and '\\', as \xHH.
void appendQuoted(std::string& out, const char* bytes, size_t size) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte < '!' || byte > '~' || byte == '"' || byte == '\\') {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += static_cast<char>(byte);
        }
    }
    out += '"';
}

struct TagLine {
    std::string name;
    bool madeByLog;
    pipeline_loglevel level, propertyLevel;
    uint64_t records, bytes;
    uint64_t source;       // what set the level (LevelSource, a pattern's id above)
    std::string rawValue;  // its own value when that is not a plain number
};

// Writes all of `text`; stops at the first error other than EINTR. SIGPIPE, should the reader
// have gone, is held back on this thread and a signal it caused is taken before returning.
void writeAll(int fd, const std::string& text) {
    sigset_t pipe, saved;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pendingBefore;
    sigemptyset(&pendingBefore);
    const bool masked = pthread_sigmask(SIG_BLOCK, &pipe, &saved) == 0;
    if (masked) sigpending(&pendingBefore);
    bool brokenPipe = false;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            brokenPipe = n < 0 && errno == EPIPE;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (!masked) return;
    if (brokenPipe && sigismember(&pendingBefore, SIGPIPE) == 0) {
        const timespec now = {0, 0};
        while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace

void plog_internal::applyPatternsToNewTag(LogPriority& tag) {
    Patterns& state = patterns();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (const Pattern* found = newestMatchLocked(state, tag.mName)) {
        setLevelFrom(tag, found->level, LevelSource::Pattern, found->id);
    }
}

// ---- Reload ---------------------------------------------------------------------------------

int logReloadLevels() {
    std::lock_guard<std::mutex> reload(sReloadMutex);
    plog_internal::recorderReadProperty();
    Logger& registry = *Logger::instance();

    // The keys of the registered tags, copied under the store lock; the properties are read
    // outside it, since caller-owned tags may go away meanwhile and _log() waits on this lock.
    std::map<std::string, pipeline_loglevel> levels;
    {
        std::lock_guard lock(Access::storeMutex(registry));
        for (const LogPriority* tag : registry.mPriorities)
            levels.emplace(keyOf(tag->mName), PLOG_DEBUG);
    }
    for (auto& [key, level] : levels) {
        level = plog_internal::levelFromProperties(key.substr(sizeof(kLevelKeyPrefix) - 1));
    }

    // Only the tags still registered are touched; one registered since has just read its
    // properties itself.
    int changed = 0;
    std::lock_guard lock(Access::storeMutex(registry));
    for (LogPriority* tag : registry.mPriorities) {
        const auto found = levels.find(keyOf(tag->mName));
        if (found == levels.end() || found->second == Access::propertyLevel(*tag)) continue;
        Access::setPropertyLevel(*tag, found->second);
        setLevelFrom(*tag, found->second, LevelSource::Property);
        ++changed;
    }
    return changed;
}

// ---- The watcher ----------------------------------------------------------------------------

bool logWatchProperties() {
    if (__system_property_wait == nullptr || __system_property_area_serial == nullptr) {
        return false;
    }
    Watcher& state = watcher();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.thread != nullptr) return true;
    state.stopRequested.store(false, std::memory_order_relaxed);
    state.thread = new std::thread(watchLoop, &state, __system_property_area_serial());
    state.running.store(true, std::memory_order_relaxed);
    return true;
}

void logStopWatching() {
    Watcher& state = watcher();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.thread == nullptr) return;
    state.running.store(false, std::memory_order_relaxed);
    state.stopRequested.store(true, std::memory_order_relaxed);
    state.thread->join();
    delete state.thread;
    state.thread = nullptr;
}

// ---- Patterns -------------------------------------------------------------------------------

namespace {

uint64_t patternSource(uint64_t id) {
    return id << 8 | static_cast<uint8_t>(LevelSource::Pattern);
}

// The level each key of the registered tags that `covers` takes computes from its properties
// now. The keys are copied under the store lock and read outside it, as the reload reads them.
template <typename Covers>
std::map<std::string, pipeline_loglevel> propertyLevelsOf(Logger& registry, Covers covers) {
    std::map<std::string, pipeline_loglevel> levels;
    {
        std::lock_guard lock(Access::storeMutex(registry));
        for (const LogPriority* tag : registry.mPriorities) {
            if (covers(tag->mName)) levels.emplace(keyOf(tag->mName), PLOG_DEBUG);
        }
    }
    for (auto& [key, level] : levels) {
        level = plog_internal::levelFromProperties(key.substr(sizeof(kLevelKeyPrefix) - 1));
    }
    return levels;
}

}  // namespace

void logSetLevels(std::string pattern, pipeline_loglevel level) {
    // Held from the property reads to the walk, so that no reload comes between them.
    std::lock_guard<std::mutex> reload(sReloadMutex);
    Logger& registry = *Logger::instance();
    // The covered tags' properties as they are now become the ones the next reload compares
    // with: a property change made before this call then stays under the pattern, whichever
    // road (an explicit reload or the watcher) would have applied it, and a later one wins.
    const auto levels = propertyLevelsOf(
            registry, [&](const std::string& name) { return patternMatches(pattern, name); });

    Patterns& state = patterns();
    std::lock_guard storeLock(Access::storeMutex(registry));
    std::lock_guard<std::mutex> lock(state.mutex);
    // Set in the same hold of the store lock as the walk below: a tag whose constructor appends
    // its rule after this hold sees the flag (see afterTagConstructed()).
    plog_internal::g_patternsSet.store(true, std::memory_order_release);
    auto& active = state.active;
    active.erase(std::remove_if(active.begin(), active.end(),
                                [&](const Pattern& p) { return p.pattern == pattern; }),
                 active.end());
    const uint64_t id = ++state.lastId;
    for (LogPriority* tag : registry.mPriorities) {
        if (!patternMatches(pattern, tag->mName)) continue;
        // A tag registered since the reads has just read its properties itself.
        const auto found = levels.find(keyOf(tag->mName));
        if (found != levels.end()) Access::setPropertyLevel(*tag, found->second);
        setLevelFrom(*tag, level, LevelSource::Pattern, id);
    }
    active.push_back(Pattern{std::move(pattern), level, id});
}

void logClearLevels(std::string pattern) {
    Logger& registry = *Logger::instance();
    Patterns& state = patterns();
    std::lock_guard storeLock(Access::storeMutex(registry));
    std::lock_guard<std::mutex> lock(state.mutex);
    auto& active = state.active;
    const auto found = std::find_if(active.begin(), active.end(),
                                    [&](const Pattern& p) { return p.pattern == pattern; });
    if (found == active.end()) return;
    const Pattern cleared = *found;
    active.erase(found);
    // Only the tags whose level this pattern set last, and that still hold it, go back.
    for (LogPriority* tag : registry.mPriorities) {
        if (Access::levelSource(*tag) != patternSource(cleared.id)) continue;
        if (loadLevel(*tag) != cleared.level) {  // stored into mLevel directly since
            Access::setLevelSource(*tag, static_cast<uint8_t>(LevelSource::Unknown));
            continue;
        }
        if (const Pattern* other = newestMatchLocked(state, tag->mName)) {
            setLevelFrom(*tag, other->level, LevelSource::Pattern, other->id);
        } else {
            setLevelFrom(*tag, Access::propertyLevel(*tag), LevelSource::Property);
        }
    }
}

// ---- Reset ----------------------------------------------------------------------------------

int logResetLevels() {
    std::lock_guard<std::mutex> reload(sReloadMutex);
    Logger& registry = *Logger::instance();
    const auto levels = propertyLevelsOf(registry, [](const std::string&) { return true; });

    Patterns& state = patterns();
    std::lock_guard storeLock(Access::storeMutex(registry));
    std::lock_guard<std::mutex> lock(state.mutex);
    state.active.clear();
    int changed = 0;
    for (LogPriority* tag : registry.mPriorities) {
        // A tag registered since the reads has just read its properties itself.
        const auto found = levels.find(keyOf(tag->mName));
        const pipeline_loglevel level =
                found != levels.end() ? found->second : Access::propertyLevel(*tag);
        Access::setPropertyLevel(*tag, level);
        if (loadLevel(*tag) != level) ++changed;
        setLevelFrom(*tag, level, LevelSource::Property);
    }
    return changed;
}

// ---- Values that are not numbers ------------------------------------------------------------

namespace {

// Never destroyed: tags constructed during exit read their properties too.
struct ValueNotes {
    std::mutex mutex;
    std::set<std::string> warned GUARDED_BY(mutex);  // key, NUL, value: one warning each
    // A level key whose value is not a plain number.
    std::map<std::string, std::string> raw GUARDED_BY(mutex);
};

ValueNotes& valueNotes() {
    static ValueNotes* const sNotes = new ValueNotes;
    return *sNotes;
}

// Set once a raw value was kept: until then a plain value costs no lock.
std::atomic<bool> gRawValuesKept{false};

// Past this many distinct warnings (someone cycling values), no more are written.
constexpr size_t kMaxWarnedValues = 1024;

enum class ValueForm {
    Plain,            // digits, with an optional '-'
    Readable,         // leading white space or a '+': read as meant, not a plain number
    NoDigits,         // no digit where the number starts: reads 0
    TextAfterDigits,  // the digits are read, the rest ignored
    OutOfRange,       // beyond the int range: saturates
};

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// As atoi reads the value: white space, a sign, the digits; then what is left over.
ValueForm formOf(const char* value) {
    const char* at = value;
    while (*at == ' ' || (*at >= '\t' && *at <= '\r')) ++at;
    const bool readable = at != value || *at == '+';
    const bool negative = *at == '-';
    if (*at == '+' || *at == '-') ++at;
    if (!isDigit(*at)) return ValueForm::NoDigits;
    while (*at == '0' && isDigit(at[1])) ++at;
    int64_t magnitude = 0;
    int digits = 0;
    for (; isDigit(*at); ++at, ++digits) {
        if (digits < 11) magnitude = magnitude * 10 + (*at - '0');
    }
    if (*at != '\0') return ValueForm::TextAfterDigits;
    if (digits > 10 || magnitude > (negative ? -int64_t{INT_MIN} : int64_t{INT_MAX})) {
        return ValueForm::OutOfRange;
    }
    return readable ? ValueForm::Readable : ValueForm::Plain;
}

// The level a liblog priority letter (or its word) stands for here, or -1.
int levelOfLetter(const char* value) {
    std::string word;
    for (const char* at = value; *at != '\0'; ++at) {
        if (*at == ' ' || (*at >= '\t' && *at <= '\r')) continue;
        word += static_cast<char>(*at >= 'A' && *at <= 'Z' ? *at - 'A' + 'a' : *at);
    }
    static const struct {
        const char* word;
        int level;
    } kWords[] = {{"v", 5}, {"verbose", 5}, {"d", 4},       {"debug", 4}, {"i", 3},    {"info", 3},
                  {"w", 2}, {"warn", 2},    {"warning", 2}, {"e", 1},     {"error", 1}};
    for (const auto& entry : kWords) {
        if (word == entry.word) return entry.level;
    }
    return -1;
}

// The key as text for a record: bytes outside '!'..'~' as \xHH, as in the dump.
std::string printable(const char* key) {
    std::string quoted;
    appendQuoted(quoted, key, std::strlen(key));
    return quoted.substr(1, quoted.size() - 2);
}

std::string warningText(const char* key, const char* value, int reads, bool isSwitch,
                        ValueForm form) {
    const std::string name = printable(key);
    std::string text = name + " is ";
    appendQuoted(text, value, std::strlen(value));
    switch (form) {
        case ValueForm::NoDigits:
            text += ", which is not a number";
            break;
        case ValueForm::TextAfterDigits:
            text += ", which has text after its digits";
            break;
        default:
            text += ", which is beyond the range of a level";
            break;
    }
    if (isSwitch) {
        text += ": the switch reads it as " + std::to_string(reads) +
                (reads != 0 ? ", on" : ", off");
        text += ".\nWrite 1 to turn it on (tags at the default 4 then log errors only) or 0 for "
                "off.";
        return text;
    }
    text += ": the tag reads it as level " + std::to_string(reads);
    if (reads == PLOG_FATAL) text += ", fatal messages only";
    text += ".\nWrite the level in digits instead";
    int suggested = levelOfLetter(value);
    if (suggested < 0 && form == ValueForm::TextAfterDigits) suggested = reads;
    if (suggested >= 0) text += ": setprop " + name + " " + std::to_string(suggested);
    text += " (0 fatal, 1 error, 2 warn, 3 info, 4 debug, 5 verbose, 6 trace)";
    text += "\nliblog's letters are these levels: V=5 D=4 I=3 W=2 E=1";
    return text;
}

}  // namespace

void plog_internal::noteValueRead(const char* key, const char* value, int reads, bool isSwitch) {
    const ValueForm form = formOf(value);
    const bool plain = form == ValueForm::Plain;
    const bool warns = form != ValueForm::Plain && form != ValueForm::Readable;
    // The dump keeps the raw text of tags' own values only, so a plain switch needs nothing.
    if (plain && (isSwitch || !gRawValuesKept.load(std::memory_order_relaxed))) return;
    if (isSwitch && !warns) return;
    ValueNotes& notes = valueNotes();
    {
        std::lock_guard<std::mutex> lock(notes.mutex);
        if (!isSwitch && plain) {
            notes.raw.erase(key);
        } else if (!isSwitch) {
            notes.raw[key] = value;
            gRawValuesKept.store(true, std::memory_order_relaxed);
        }
        if (!warns) return;
        if (notes.warned.size() >= kMaxWarnedValues) return;
        if (!notes.warned.insert(std::string(key) + '\0' + value).second) return;
    }
    // Written where the value is read, also inside a lookup that creates the tag: once per key
    // and value, one record, which is what a device's log write costs.
    const std::string text = warningText(key, value, reads, isSwitch, form);
    (void)__android_log_write(ANDROID_LOG_WARN, "pipelinelog", text.c_str());
}

// ---- The dump -------------------------------------------------------------------------------

namespace {

bool watcherRuns() {
    return watcher().running.load(std::memory_order_relaxed);
}

// What set the level, as the dump's set= field gives it.
void appendSource(std::string& out, uint64_t source, const std::vector<Pattern>& active) {
    switch (static_cast<LevelSource>(source & 0xFF)) {
        case LevelSource::Property:
            out += "property";
            return;
        case LevelSource::Rule:
            out += "rule";
            return;
        case LevelSource::SetLevel:
            out += "setLevel";
            return;
        case LevelSource::LogSetLevel:
            out += "logSetLevel";
            return;
        case LevelSource::ChangePerm:
            out += "changePerm";
            return;
        case LevelSource::Override:
            out += "override";
            return;
        case LevelSource::Pattern:
            for (const Pattern& p : active) {
                if (p.id != source >> 8) continue;
                out += "pattern:";
                appendQuoted(out, p.pattern.data(), p.pattern.size());
                return;
            }
            break;  // no longer active
        case LevelSource::Unknown:
            break;
    }
    out += "unknown";
}

// The dump's text from what the walk copied: the header line, one line per tag, then the
// process-wide lines. Sorts `tags`.
std::string dumpText(std::vector<TagLine>& tags, size_t rules, const std::vector<Pattern>& active) {
    std::sort(tags.begin(), tags.end(), [](const TagLine& a, const TagLine& b) {
        return std::tie(a.name, b.madeByLog) < std::tie(b.name, a.madeByLog);
    });
    {
        // The raw text of each tag's own value that is not a plain number, as last read.
        ValueNotes& notes = valueNotes();
        std::lock_guard<std::mutex> lock(notes.mutex);
        if (!notes.raw.empty()) {
            for (TagLine& tag : tags) {
                const auto found = notes.raw.find(keyOf(tag.name));
                if (found != notes.raw.end()) tag.rawValue = found->second;
            }
        }
    }

    std::string out = "pipelinelog-dump 2\n";
    char numbers[160];
    for (const TagLine& tag : tags) {
        out += "tag ";
        appendQuoted(out, tag.name.data(), tag.name.size());
        out += " level=" + std::to_string(static_cast<int>(tag.level)) +
               " property=" + std::to_string(static_cast<int>(tag.propertyLevel));
        if (!tag.rawValue.empty()) {
            out += " value=";
            appendQuoted(out, tag.rawValue.data(), tag.rawValue.size());
        }
        out += " set=";
        appendSource(out, tag.source, active);
        (void)std::snprintf(numbers, sizeof(numbers), " made=%s records=%llu bytes=%llu\n",
                            tag.madeByLog ? "log" : "caller",
                            static_cast<unsigned long long>(tag.records),
                            static_cast<unsigned long long>(tag.bytes));
        out += numbers;
    }
    const char digit = __atomic_load_n(&g_log_level[1], __ATOMIC_RELAXED);
    out += "override ";
    appendQuoted(out, &digit, 1);
    out += watcherRuns() ? "\nwatcher on" : "\nwatcher off";
    out += "\nrules " + std::to_string(rules) + "\n";
    for (const Pattern& p : active) {
        out += "pattern ";
        appendQuoted(out, p.pattern.data(), p.pattern.size());
        out += " level=" + std::to_string(static_cast<int>(p.level)) + "\n";
    }
    if (plog_detail::recorderArmed()) {
        const plog_internal::RecorderFigures recorder = plog_internal::recorderFigures();
        for (const auto& [pattern, level] : recorder.patterns) {
            out += "record ";
            appendQuoted(out, pattern.data(), pattern.size());
            out += " level=" + std::to_string(static_cast<int>(level)) + "\n";
        }
        char figures[320];
        (void)std::snprintf(figures, sizeof(figures),
                            "recorder rings=%llu bytes=%llu kept=%llu overwritten=%llu "
                            "written=%llu skipped=%llu dropped=%llu\n",
                            static_cast<unsigned long long>(recorder.rings),
                            static_cast<unsigned long long>(recorder.bytes),
                            static_cast<unsigned long long>(recorder.kept),
                            static_cast<unsigned long long>(recorder.overwritten),
                            static_cast<unsigned long long>(recorder.written),
                            static_cast<unsigned long long>(recorder.skipped),
                            static_cast<unsigned long long>(recorder.dropped));
        out += figures;
    }
    return out;
}

}  // namespace

std::string logDumpString() {
    Logger& registry = *Logger::instance();
    std::vector<TagLine> tags;
    size_t rules = 0;
    std::vector<Pattern> active;
    {
        // Copied under the locks, formatted outside them.
        std::lock_guard storeLock(Access::storeMutex(registry));
        tags.reserve(registry.mPriorities.size());
        for (const LogPriority* tag : registry.mPriorities) {
            const auto made = registry.mPriorityMap.find(tag->mName);
            tags.push_back(TagLine{tag->mName,
                                   made != registry.mPriorityMap.end() && made->second == tag,
                                   loadLevel(*tag),
                                   Access::propertyLevel(*tag),
                                   Access::recordsWritten(*tag),
                                   Access::bytesWritten(*tag),
                                   Access::levelSource(*tag),
                                   {}});
        }
        rules = registry.mLevelList.size();
        Patterns& state = patterns();
        std::lock_guard<std::mutex> lock(state.mutex);
        active = state.active;
    }
    return dumpText(tags, rules, active);
}

void logDump(int fd) {
    writeAll(fd, logDumpString());
}
