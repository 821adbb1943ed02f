// The call-site macros' side in the library: a name site's first pass, the decision of a pass on
// a name or on a held tag, the limits (per site on a name, per tag on a held tag), PLOG_ENABLED's
// lookup, the changed-name warning, PLOG_CHECK's failure, and the abort message that a written
// fatal message leaves for the crash report. It lives here, not in the header, so that a fix
// reaches programs without a rebuild.
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "pipelineLog.h"
#include "pipelineLogInternal.h"
#include "pipelineLogPlatform.h"

using plog_detail::CallSite;
using plog_detail::SiteLimit;

namespace {

using plog_internal::kTextBufferSize;
constexpr char kLibraryTag[] = "pipelinelog";  // the library's own records
constexpr int64_t kNanosecondsPerMillisecond = 1000000;

// Set by tests only; relaxed is enough, it publishes nothing but the function.
std::atomic<int64_t (*)()> gTestClock{nullptr};

int64_t nanoseconds(clockid_t clock) {
    timespec now{};
    (void)clock_gettime(clock, &now);  // cannot fail for these two clocks
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The steady clock, or the tests' own.
int64_t nowNanoseconds() {
    if (int64_t(*clock)() = gTestClock.load(std::memory_order_relaxed); clock != nullptr) {
        return clock();
    }
    return nanoseconds(CLOCK_MONOTONIC);
}

// True when `interval` has surely not passed since `last`, read from the coarse clock, which
// costs a fraction of the exact one: it is the same clock as of its last tick, about one tick
// behind. It only ever skips (a coarse clock lagging further makes a write late, never early);
// whether a message is written is decided on the exact clock alone.
bool surelyWithin(int64_t last, int64_t interval) {
    if (gTestClock.load(std::memory_order_relaxed) != nullptr) return false;
    static const int64_t sTick = [] {
        timespec resolution{};
        if (clock_getres(CLOCK_MONOTONIC_COARSE, &resolution) != 0) return INT64_MAX;
        return static_cast<int64_t>(resolution.tv_sec) * 1000000000 + resolution.tv_nsec;
    }();
    if (sTick >= interval) return false;
    return nanoseconds(CLOCK_MONOTONIC_COARSE) + sTick - last < interval;
}

using plog_internal::loadLevel;

// Once the inline check may read the tag's level, a pass it stops leaves the registry as _log()'s
// silent handle would: that needs the "default" tag to exist already. A null name's fatal site
// keeps reading its own level: its message is never silent, so every pass comes to the library.
void publishLevelIfSafe(CallSite& site, LogPriority& tag, pipeline_loglevel level) {
    if (site.mNullName.load(std::memory_order_relaxed) && level == PLOG_FATAL) return;
    if (!plog_internal::defaultTagMade()) return;
    // Release pairs with the header's acquire: the tag is complete before its level is read.
    // Stored once: a store on every pass would move the site's line between writing threads.
    if (site.mLevel.load(std::memory_order_relaxed) == &tag.mLevel) return;
    site.mLevel.store(&tag.mLevel, std::memory_order_release);
}

// The tag _log(name, ...) would use, kept in the site.
LogPriority* firstPass(CallSite& site, const char* name) {
    LogPriority* found;
    if (name == nullptr) {
        found = LogPriority::defaultPriority();
        plog_internal::noteDefaultTagMade();
        site.mNullName.store(true, std::memory_order_relaxed);  // published by mTag's release
    } else {
        found = plog_internal::findForLog(name);
    }
    if (found == nullptr) return nullptr;
    // Release pairs with the header's acquire loads: the tag is complete before it is seen.
    site.mTag.store(found, std::memory_order_release);
    return found;
}

// A pass the level suppresses: what _log() leaves for it, its silent handle's "default" tag.
void suppressedPass(CallSite& site, LogPriority& tag, pipeline_loglevel level) {
    (void)LogPriority::defaultPriority();
    plog_internal::noteDefaultTagMade();
    publishLevelIfSafe(site, tag, level);
}

struct LimitContext {
    std::atomic<int64_t>* state;
    SiteLimit limit;
    int64_t count;
};

// Whether the limit lets this message through; called once per message the level lets through.
// Every decision is one atomic read-modify-write on the site's state (or, for FirstN once spent,
// a load), so counts stay exact whatever the number of threads.
bool limitPasses(std::atomic<int64_t>& state, SiteLimit limit, int64_t count) {
    switch (limit) {
        case SiteLimit::None:
            return true;
        case SiteLimit::EveryN:
            if (count <= 1) return true;
            return static_cast<uint64_t>(state.fetch_add(1, std::memory_order_relaxed)) %
                           static_cast<uint64_t>(count) ==
                   0;
        case SiteLimit::FirstN:
            // The load keeps a spent site from counting on (and from ever wrapping around).
            if (count <= 0 || state.load(std::memory_order_relaxed) >= count) return false;
            return state.fetch_add(1, std::memory_order_relaxed) < count;
        case SiteLimit::EveryMs: {
            if (count <= 0) return true;
            const int64_t interval = count > INT64_MAX / kNanosecondsPerMillisecond
                                             ? INT64_MAX
                                             : count * kNanosecondsPerMillisecond;
            int64_t last = state.load(std::memory_order_relaxed);
            if (last != 0 && surelyWithin(last - 1, interval)) return false;
            const int64_t now = nowNanoseconds();
            // Only the thread whose exchange lands writes: at most one per interval.
            for (;;) {
                if (last != 0 && now - (last - 1) < interval) return false;
                if (state.compare_exchange_weak(last, now + 1, std::memory_order_relaxed)) {
                    return true;
                }
            }
        }
    }
    return false;
}

bool keepByLimit(void* context) {
    const auto& limit = *static_cast<const LimitContext*>(context);
    return limitPasses(*limit.state, limit.limit, limit.count);
}

// The count of `tag` at a held-tag line: its own slot, claimed on its first counted message, or
// the shared one once every slot is taken.
std::atomic<int64_t>& stateFor(plog_detail::TagLimits& limits, LogPriority* tag) {
    for (plog_detail::TagLimits::Slot& slot : limits.mSlots) {
        LogPriority* held = slot.mTag.load(std::memory_order_acquire);
        if (held == nullptr &&
            slot.mTag.compare_exchange_strong(held, tag, std::memory_order_acq_rel)) {
            return slot.mState;
        }
        if (held == tag) return slot.mState;  // after a lost exchange, `held` is the winner's
    }
    return limits.mOverflow;
}

struct HeldLimit {
    plog_detail::TagLimits* limits;
    LogPriority* tag;
    SiteLimit limit;
    int64_t count;
};

bool keepByHeldLimit(void* context) {
    const auto& held = *static_cast<const HeldLimit*>(context);
    return limitPasses(stateFor(*held.limits, held.tag), held.limit, held.count);
}

}  // namespace

LogPriority* plog_detail::siteTarget(CallSite* site, const char* name, pipeline_loglevel level,
                                     SiteLimit limit, int64_t count) {
    LogPriority* tag = site->mTag.load(std::memory_order_acquire);
    if (tag == nullptr) tag = firstPass(*site, name);
    if (tag == nullptr) return nullptr;

    if (site->mNullName.load(std::memory_order_relaxed)) {
        // As _log(nullptr, ...): no override, and a fatal message whatever the tag's level.
        publishLevelIfSafe(*site, *tag, level);
        if (level != PLOG_FATAL && loadLevel(*tag) < level) return nullptr;
        return limitPasses(site->mLimitState, limit, count) ? tag : nullptr;
    }
    if (loadLevel(*tag) < level) {
        suppressedPass(*site, *tag, level);
        return nullptr;
    }
    publishLevelIfSafe(*site, *tag, level);
    LimitContext context{&site->mLimitState, limit, count};
    return plog_internal::writeTarget(tag, level, &keepByLimit, &context);
}

bool plog_detail::siteLevelPasses(CallSite* site, pipeline_loglevel level) {
    LogPriority* tag = site->mTag.load(std::memory_order_acquire);
    if (tag == nullptr) return true;  // not pending: the first pass decides
    if (site->mNullName.load(std::memory_order_relaxed) && level == PLOG_FATAL) return true;
    if (loadLevel(*tag) < level) {
        suppressedPass(*site, *tag, level);
        return false;
    }
    publishLevelIfSafe(*site, *tag, level);
    return true;
}

void plog_detail::siteCheckName(CallSite* site, const char* name) {
    const LogPriority* tag = site->mTag.load(std::memory_order_acquire);
    if (tag == nullptr) return;
    const bool firstNull = site->mNullName.load(std::memory_order_relaxed);
    const bool same =
            firstNull ? name == nullptr : name != nullptr && tag->mName.compare(name) == 0;
    if (same || site->mNameWarned.load(std::memory_order_relaxed) ||
        site->mNameWarned.exchange(true, std::memory_order_relaxed)) {
        return;
    }
    char text[kTextBufferSize];
    (void)std::snprintf(text, sizeof(text),
                        "%s:%d: a log macro's tag name \"%s\" differs from \"%s\" of its first "
                        "pass, whose tag the line keeps writing to; hold one tag per name "
                        "(Logger::findPriority) or use _log() for a name that changes",
                        site->mFile, site->mLine, name != nullptr ? name : "(null)",
                        firstNull ? "(null)" : tag->mName.c_str());
    (void)__android_log_write(ANDROID_LOG_WARN, kLibraryTag, text);
}

bool plog_detail::siteEnabled(CallSite* site, const char* name, pipeline_loglevel level) {
    LogPriority* tag = site->mTag.load(std::memory_order_acquire);
    if (tag == nullptr) tag = firstPass(*site, name);
    if (tag == nullptr) return false;
    // Asking writes nothing and makes no silent handle, so the inline check may answer from now.
    site->mLevel.store(&tag->mLevel, std::memory_order_release);
    return loadLevel(*tag) >= level;
}

const pipeline_loglevel plog_detail::kNullTagLevel = static_cast<pipeline_loglevel>(INT32_MIN);

LogPriority* plog_detail::heldTarget(LogPriority* tag, pipeline_loglevel level, TagLimits* limits,
                                     SiteLimit limit, int64_t count) {
    if (limits == nullptr) return plog_internal::writeTarget(tag, level);
    HeldLimit held{limits, tag, limit, count};
    return plog_internal::writeTarget(tag, level, &keepByHeldLimit, &held);
}

void plog_detail::checkFailed(const char* name, const char* condition, const char* format, ...) {
    char message[kTextBufferSize];
    message[0] = '\0';
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        const size_t length = plog_internal::formatText(message, format, args);  // cut, as any
        va_end(args);
        if (length == plog_internal::kFormatError) {
            va_start(args, format);
            (void)plog_internal::formatTextAfterError(message, format, args);
            va_end(args);
        }
    }
    // Cut to 1023 bytes like any record; the condition's text comes first.
    char text[kTextBufferSize + sizeof(message)] = {};
    if (message[0] == '\0') {
        (void)std::snprintf(text, sizeof(text), "Check failed: %s", condition);
    } else {
        (void)std::snprintf(text, sizeof(text), "Check failed: %s: %s", condition, message);
    }
    text[kTextBufferSize - 1] = '\0';
    plog_internal::recorderBeforeFatal();
    // No tag lookup: a dying process takes no lock, and the record is written whatever the level.
    (void)__android_log_write(ANDROID_LOG_FATAL, name != nullptr ? name : "default", text);
    plog_internal::setAbortMessage(text);
    Logger::instance()->backtrace();
}

void plog_detail::setCallSiteClockForTest(int64_t (*nowNanoseconds)()) {
    gTestClock.store(nowNanoseconds, std::memory_order_relaxed);
}

void plog_internal::setAbortMessage(const char* text) {
    // Weak: null when the program provides no abort message, as before API 21 or on a host.
    if (android_set_abort_message != nullptr) android_set_abort_message(text);
}
