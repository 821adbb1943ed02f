#include "pipelineLog.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pipelineLogInternal.h"
#include "pipelineLogPlatform.h"

namespace {

constexpr char kLevelKeyPrefix[] = "persist.vendor.cam.plog.";
constexpr char kOffKey[] = "persist.vendor.cam.plog.off";
constexpr size_t kKeyBufferSize = 100;
constexpr size_t kTextBufferSize = 1024;

// Android priorities of the levels PLOG_ERROR..PLOG_TRACE; every other level logs at DEBUG.
constexpr int kAndroidPriority[] = {ANDROID_LOG_ERROR, ANDROID_LOG_WARN,    ANDROID_LOG_INFO,
                                    ANDROID_LOG_DEBUG, ANDROID_LOG_VERBOSE, ANDROID_LOG_VERBOSE};

using StoreLock = std::lock_guard<std::recursive_mutex>;

// Relaxed is enough: the level is one word and publishes no other data, and the tag itself
// reached the reader through a lock or a function-local static.
pipeline_loglevel loadLevel(const LogPriority& tag) {
    return __atomic_load_n(&tag.mLevel, __ATOMIC_RELAXED);
}

void storeLevel(LogPriority& tag, pipeline_loglevel level) {
    __atomic_store_n(&tag.mLevel, level, __ATOMIC_RELAXED);
}

// Only the bytes before the rule's first '*' (all of them when it has none) must start the name;
// the '*' test comes first, so "cam*" matches "cam".
bool ruleMatches(const std::string& rule, const std::string& name) {
    for (size_t i = 0; i < rule.size(); ++i) {
        if (rule[i] == '*') return true;
        if (i >= name.size() || rule[i] != name[i]) return false;
    }
    return true;
}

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

}  // namespace

// ---- Tags -----------------------------------------------------------------------------------

LogPriority::LogPriority(std::string name) : mName(std::move(name)), mLevel(PLOG_DEBUG) {
    char key[kKeyBufferSize] = {};
    char levelValue[PROPERTY_VALUE_MAX] = {};
    char offValue[PROPERTY_VALUE_MAX] = {};

    // %s stops at the first NUL of the name. A key too long for the buffer is built in full
    // rather than cut into some other tag's key.
    const int keyLength = std::snprintf(key, sizeof(key), "%s%s", kLevelKeyPrefix, mName.c_str());
    std::string longKey;
    const char* keyText = key;
    if (keyLength < 0 || static_cast<size_t>(keyLength) >= sizeof(key)) {
        longKey = std::string(kLevelKeyPrefix) + mName.c_str();
        keyText = longKey.c_str();
    }
    property_get(keyText, levelValue, "4");
    property_get(kOffKey, offValue, "0");
    const int ownLevel = parseInt(levelValue);

    Logger* registry = Logger::instance();
    registry->registerPriority(this);

    // The final level replaces whatever a matching rule gave at registration.
    const bool off = parseInt(offValue) != 0;
    const auto level =
            static_cast<pipeline_loglevel>(off && ownLevel == PLOG_DEBUG ? PLOG_ERROR : ownLevel);
    storeLevel(*this, level);
    registry->pushLevelList(mName, level);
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

std::mutex Logger::sMutex;

Logger* Logger::instance() {
    // Never destroyed, so tags and _log() keep working from atexit handlers and static
    // destructors that run after the first log call's statics are gone.
    static Logger* const sInstance = new Logger;
    return sInstance;
}

Logger::Logger() = default;

void Logger::registerPriority(LogPriority* priority) {
    StoreLock lock(mStoreMutex);
    mPriorities.insert(priority);
    for (const LevelEntry& rule : mLevelList) {
        if (ruleMatches(rule.name, priority->mName)) {
            storeLevel(*priority, rule.level);
            return;
        }
    }
}

void Logger::unregisterPriority(LogPriority* priority) {
    StoreLock lock(mStoreMutex);
    mPriorities.erase(priority);
}

void Logger::pushLevelList(std::string name, pipeline_loglevel level) {
    StoreLock lock(mStoreMutex);
    mLevelList.push_back(LevelEntry{std::move(name), level});
}

void Logger::backtrace() {
    std::abort();
}

LogPriority* Logger::findPriority(std::string name) {
    StoreLock lock(mStoreMutex);
    auto found = mPriorityMap.find(name);
    if (found != mPriorityMap.end()) return found->second;
    // Never freed: callers hold the pointer for the life of the process. The map entry goes in
    // only once the constructor has returned.
    auto* tag = new LogPriority(name);
    mPriorityMap.emplace(std::move(name), tag);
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
    if (mLevel == PLOG_FATAL) plog_internal::setAbortMessage(text);  // for the crash report
    // The tag's name never changes after construction and the tag outlives the handle.
    return __android_log_write(androidPriority(mLevel), mPriority->mName.c_str(), text);
}

// ---- Entry point ----------------------------------------------------------------------------

LogPriority* plog_internal::findForLog(const char* name) {
    // Held across the lookup so that two threads using a new name at once get one tag. The
    // tag's constructor runs in here, so nothing it calls may take sMutex again.
    std::lock_guard<std::mutex> lock(Logger::sMutex);
    return Logger::instance()->findPriority(std::string(name));
}

// The decision rests on the level before any override, and only a permitted message applies the
// override. The tag is the one findPriority() keeps under its name, so changePerm() by that name
// sets this very tag.
LogMessage plog_internal::messageFor(LogPriority* tag, pipeline_loglevel level) {
    if (tag == nullptr || loadLevel(*tag) < level) return LogMessage();

    const pipeline_loglevel forced = overrideLevel();
    if (forced != PLOG_DEBUG) Logger::instance()->changePerm(tag->mName, forced);
    return LogMessage(tag, level);
}

LogMessage _log(const char* name, pipeline_loglevel level) {
    if (name == nullptr) return LogMessage(level);
    return plog_internal::messageFor(plog_internal::findForLog(name), level);
}

LogMessage plog_detail::logFoundTag(LogPriority* tag, pipeline_loglevel level) {
    if (tag == LogPriority::defaultPriority()) return LogMessage(level);  // a null name
    return plog_internal::messageFor(tag, level);
}
