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
#include <cstring>
#include <ctime>
#include <mutex>

#include "pipelineLog.h"
#include "pipelineLogCatalogue.h"
#include "pipelineLogClock.h"
#include "pipelineLogCore.h"
#include "pipelineLogHooks.h"
#include "pipelineLogKeys.h"
#include "pipelineLogLocks.h"
#include "pipelineLogPlatform.h"
#include "pipelineLogRecordText.h"
#include "pipelineLogSiteFlood.h"
#include "pipelineLogTestHooks.h"
#include "pipelineLogWrite.h"
#include "pipelineLogWriteCounts.h"

using plog_detail::CallSite;
using plog_detail::SiteLimit;

namespace {

constexpr int64_t kNanosecondsPerMillisecond = 1000000;

// Set by tests only; relaxed is enough, it publishes nothing but the function.
std::atomic<int64_t (*)()> gTestClock{nullptr};

// The steady clock, or the tests' own.
int64_t nowNanoseconds() {
    if (int64_t(*clock)() = gTestClock.load(std::memory_order_relaxed); clock != nullptr) {
        return clock();
    }
    return plog_internal::monotonicNanoseconds();
}

// The coarse clock's tick in nanoseconds once known; 0 before the first limited skip asks for it,
// INT64_MAX while a test clock is set or when there is no coarse clock: then nothing is skipped
// on the coarse clock. One load on a skipped message.
std::atomic<int64_t> gCoarseTick{0};

// Its reader is set before the tick (prepareCoarseReader()).
[[gnu::cold]] int64_t coarseTick() {
    const int64_t tick = plog_internal::prepareCoarseReader();
    // Kept only from the unknown state, so a test clock set meanwhile keeps its INT64_MAX.
    int64_t unknown = 0;
    if (gTestClock.load(std::memory_order_relaxed) != nullptr ||
        !gCoarseTick.compare_exchange_strong(unknown, tick, std::memory_order_release)) {
        return unknown != 0 ? unknown : INT64_MAX;
    }
    return tick;
}

// True when `interval` has surely not passed since `last`, read from the coarse clock, which
// costs a fraction of the exact one: it is the same clock as of its last tick, about one tick
// behind. It only ever skips (a coarse clock lagging further makes a write late, never early);
// whether a message is written is decided on the exact clock alone.
[[gnu::always_inline]] inline bool surelyWithin(int64_t last, int64_t interval) {
    // Acquire pairs with the tick's release: a known tick comes with its reader.
    int64_t tick = gCoarseTick.load(std::memory_order_acquire);
    if (__builtin_expect(tick == 0, 0)) tick = coarseTick();
    if (tick >= interval) return false;
    return plog_internal::coarseReaderNanoseconds() + tick - last < interval;
}

// What makes a site's pass special (plog_detail::CallSite::mFlags). Acquire pairs with the
// selection's release: a selected site's level is stored before it is chosen.
[[gnu::always_inline]] inline uint32_t specialOf(const CallSite& site) {
    return site.mFlags.load(std::memory_order_acquire);
}

// Whether the site's first pass found a null name, read after an acquire load of mTag.
[[gnu::always_inline]] inline bool nullNameOf(const CallSite& site) {
    return (site.mFlags.load(std::memory_order_relaxed) & plog_detail::kSiteNullName) != 0;
}

// The level a string literal's site decides on: its own while a selection gives it one, else
// its tag's.
[[gnu::always_inline]] inline const pipeline_loglevel* levelSourceOf(const CallSite& site,
                                                                     LogPriority& tag,
                                                                     uint32_t special) {
    return __builtin_expect((special & plog_detail::kSiteSelected) != 0, 0)
                   ? &site.mEntry->mSiteLevel
                   : &tag.mLevel;
}
[[gnu::always_inline]] inline const pipeline_loglevel* levelSourceOf(const CallSite& site,
                                                                     LogPriority& tag) {
    return levelSourceOf(site, tag, specialOf(site));
}

// Once the inline check may read the tag's level, a pass it stops leaves the registry as _log()'s
// silent handle would: that needs the "default" tag to exist already. A null name's fatal site
// keeps reading its own level: its message is never silent, so every pass comes to the library.
void publishLevelIfSafe(CallSite& site, LogPriority& tag, pipeline_loglevel level) {
    const pipeline_loglevel* source = levelSourceOf(site, tag);
    // Stored once: a store on every pass would move the site's line between writing threads.
    // Checked first, as nearly every pass finds it stored.
    if (site.mLevel.load(std::memory_order_relaxed) == source) return;
    if (nullNameOf(site) && level == PLOG_FATAL) return;
    if (!plog_internal::defaultTagMade()) return;
    // Release pairs with the header's acquire: the tag is complete before its level is read.
    site.mLevel.store(source, std::memory_order_release);
}

// The tag _log(name, ...) would use, kept in the site.
LogPriority* firstPass(CallSite& site, const char* name) {
    plog_internal::noteSite(*site.mEntry, &site);
    LogPriority* found;
    if (name == nullptr) {
        found = LogPriority::defaultPriority();
        plog_internal::noteDefaultTagMade();
        // Published by mTag's release.
        site.mFlags.fetch_or(plog_detail::kSiteNullName, std::memory_order_relaxed);
    } else {
        found = plog_internal::findForLog(name, {site.mEntry, true});
    }
    if (found == nullptr) return nullptr;
    // Release pairs with the header's acquire loads: the tag is complete before it is seen.
    site.mTag.store(found, std::memory_order_release);
    plog_internal::siteFoundTag(*site.mEntry);  // a selection may name it by its tag
    return found;
}

// A pass the level suppresses: what _log() leaves for it, its silent handle's "default" tag.
// Returns null, the pass's target, so that callers end in a tail call.
[[gnu::noinline]] LogPriority* suppressedPass(CallSite& site, LogPriority& tag,
                                              pipeline_loglevel level) {
    (void)LogPriority::defaultPriority();
    plog_internal::noteDefaultTagMade();
    publishLevelIfSafe(site, tag, level);
    return nullptr;
}

// EveryMs past the coarse clock's skip: the exact clock decides. Only the thread whose exchange
// lands writes: at most one message per interval.
[[gnu::noinline]] bool everyMsOnExactClock(std::atomic<int64_t>& state, int64_t last,
                                           int64_t interval) {
    const int64_t now = nowNanoseconds();
    for (;;) {
        if (last != 0 && now - (last - 1) < interval) return false;
        if (state.compare_exchange_weak(last, now + 1, std::memory_order_relaxed)) return true;
    }
}

// EveryMs: within the interval, a load and the coarse clock.
[[gnu::always_inline]] inline bool everyMsPasses(std::atomic<int64_t>& state, int64_t count) {
    if (count <= 0) return true;
    const int64_t interval = count > INT64_MAX / kNanosecondsPerMillisecond
                                     ? INT64_MAX
                                     : count * kNanosecondsPerMillisecond;
    const int64_t last = state.load(std::memory_order_relaxed);
    if (last != 0 && surelyWithin(last - 1, interval)) return false;
    return everyMsOnExactClock(state, last, interval);
}

// Whether the limit lets this message through; called once per message the level lets through.
// Every decision is one atomic read-modify-write on the site's state (or, for FirstN once spent,
// a load; for EveryMs within its interval, a load and the coarse clock), so counts stay exact
// whatever the number of threads. Inlined, so that a counted skip makes no further call.
[[gnu::always_inline]] inline bool limitPasses(std::atomic<int64_t>& state, SiteLimit limit,
                                               int64_t count) {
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
        case SiteLimit::EveryMs:
            return everyMsPasses(state, count);
    }
    return false;
}

// A held-tag line's slots name their tags by serial, which no later tag shares, not by address,
// which a tag made where a destroyed one lived would share.
using Serial = uint64_t;
Serial serialOf(const LogPriority& tag) {
    return plog_internal::Access::serial(tag);
}
bool heldByLiveTag(Serial held) {
    return plog_internal::tagAlive(held);
}

// The line whose slots' tags this thread last saw all alive, and the count of destroyed tags
// then: while it stands, they still are, and a tag beyond them shares the count at once.
struct AllAlive {
    const plog_detail::TagLimits* line;
    uint64_t destroyed;
};
__thread AllAlive tAllAlive = {nullptr, 0};

// Every slot taken and none of them `mine`: the first slot of a destroyed tag becomes this tag's,
// with a fresh count, or, when every slot's tag lives, the shared count. Slots pass from one tag
// to another only under the lock, which a first look for a destroyed tag's slot keeps from
// being taken on every message of a line whose tags all live.
[[gnu::noinline]] std::atomic<int64_t>& reuseOrShare(plog_detail::TagLimits& limits, Serial mine) {
    const uint64_t destroyed = plog_internal::g_tagsDestroyed.load(std::memory_order_acquire);
    if (tAllAlive.line == &limits && tAllAlive.destroyed == destroyed) return limits.mOverflow;
    // A slot another thread's pass on this tag gave it since ownState() looked is this tag's;
    // else a slot of a destroyed tag, if any, is worth the lock.
    bool anyReusable = false;
    for (plog_detail::TagLimits::Slot& slot : limits.mSlots) {
        const Serial held = slot.mSerial.load(std::memory_order_acquire);
        if (held == mine) return slot.mState;
        if (held != 0 && !heldByLiveTag(held)) anyReusable = true;
    }
    if (!anyReusable) {
        tAllAlive = {&limits, destroyed};
        return limits.mOverflow;
    }
    std::lock_guard<std::mutex> lock(plog_internal::gSlotReuseMutex);
    for (plog_detail::TagLimits::Slot& slot : limits.mSlots) {  // given to this tag meanwhile?
        if (slot.mSerial.load(std::memory_order_acquire) == mine) return slot.mState;
    }
    for (plog_detail::TagLimits::Slot& slot : limits.mSlots) {
        const Serial held = slot.mSerial.load(std::memory_order_acquire);
        if (held == 0 || heldByLiveTag(held)) continue;  // a free slot is claimed without it
        // No thread counts on a destroyed tag's slot, and only this lock's holder changes a taken
        // slot: the count starts afresh before the release that shows the slot to the new tag.
        slot.mState.store(0, std::memory_order_relaxed);
        slot.mSerial.store(mine, std::memory_order_release);
        return slot.mState;
    }
    return limits.mOverflow;
}

// The count of `tag` at a held-tag line when it has a slot, claimed on its first counted
// message while one is free; else null, and reuseOrShare() gives it one.
[[gnu::always_inline]] inline std::atomic<int64_t>* ownState(plog_detail::TagLimits& limits,
                                                             Serial mine) {
    for (plog_detail::TagLimits::Slot& slot : limits.mSlots) {
        Serial held = slot.mSerial.load(std::memory_order_acquire);
        if (held == 0 &&
            slot.mSerial.compare_exchange_strong(held, mine, std::memory_order_acq_rel)) {
            return &slot.mState;
        }
        if (held == mine) return &slot.mState;  // after a lost exchange, `held` is the winner's
    }
    return nullptr;
}

// The common pass's end for EveryMs, out of line: its clock calls need a frame.
[[gnu::noinline]] LogPriority* everyMsTarget(std::atomic<int64_t>& state, int64_t count,
                                             LogPriority& tag, bool overridden) {
    return plog_internal::passedTarget(everyMsPasses(state, count), tag, overridden);
}

// `limit` of `count` on `state`, as the decision asks it: after the level, before the override.
// Every call it ends in is a tail call, so that a pass the limit skips pushes no frame.
[[gnu::always_inline]] inline auto limitOf(std::atomic<int64_t>& state, SiteLimit limit,
                                           int64_t count) {
    return [&state, limit, count ](LogPriority & tag, bool overridden)
            __attribute__((always_inline)) {
        if (limit == SiteLimit::EveryMs) return everyMsTarget(state, count, tag, overridden);
        return plog_internal::passedTarget(limitPasses(state, limit, count), tag, overridden);
    };
}

// The decision of a name site's pass once its tag is known: _log()'s on the tag, the site's limit
// counting what the level lets through; a suppressed pass leaves what _log()'s silent handle
// leaves. A null name's site decides as _log(nullptr, ...).
template <typename Limit>
[[gnu::always_inline]] inline LogPriority* passTarget(CallSite& site, LogPriority& tag,
                                                      pipeline_loglevel level, const Limit& limit,
                                                      const pipeline_loglevel* source) {
    if (source == nullptr) __builtin_unreachable();  // the tag's level, or the site's own
    return plog_internal::decideWrite(
            &tag, level, nullNameOf(site), [&] { return suppressedPass(site, tag, level); }, limit,
            source);
}
// passTarget() of a special site (a null name's, a selected one), out of line.
template <typename Limit>
[[gnu::noinline]] LogPriority* specialPassTarget(CallSite& site, LogPriority& tag,
                                                 pipeline_loglevel level, Limit limit) {
    return passTarget(site, tag, level, limit, levelSourceOf(site, tag));
}
template <typename Limit>
[[gnu::always_inline]] inline LogPriority* passTarget(CallSite& site, LogPriority& tag,
                                                      pipeline_loglevel level, const Limit& limit) {
    // One load and a test for a site that is not special (no null name, no selection, no cap),
    // as for the null name alone before.
    if (__builtin_expect(specialOf(site) == 0, 1)) {
        return plog_internal::decideWrite(
                &tag, level, false, [&] { return suppressedPass(site, tag, level); }, limit);
    }
    return specialPassTarget(site, tag, level, limit);
}

// A site's first pass, which finds its tag.
[[gnu::noinline]] LogPriority* decideFirstPass(CallSite* site, LogPriority* tag, const char* name,
                                               pipeline_loglevel level, SiteLimit limit,
                                               int64_t count) {
    if (tag == nullptr) tag = firstPass(*site, name);
    if (tag == nullptr) return nullptr;
    publishLevelIfSafe(*site, *tag, level);
    return passTarget(*site, *tag, level, limitOf(site->mLimitState, limit, count));
}

// The decision of siteTarget(), inlined into the calls that make it.
[[gnu::always_inline]] inline LogPriority* decide(CallSite* site, const char* name,
                                                  pipeline_loglevel level, SiteLimit limit,
                                                  int64_t count) {
    LogPriority* tag = site->mTag.load(std::memory_order_acquire);
    // Every pass but the first, whether or not the inline check reads the tag's level yet: a
    // suppressed pass lets it read the level from then on.
    if (__builtin_expect(tag == nullptr, 0)) {
        return decideFirstPass(site, tag, name, level, limit, count);
    }
    return passTarget(*site, *tag, level, limitOf(site->mLimitState, limit, count));
}

// ---- Name sites: the tags a name that may change has been seen with

using Known = plog_detail::NameSite::Known;

// Whether a name site's suppressed pass needs the library no more: once the process has the
// "default" tag, a pass the level suppresses leaves nothing, and the inline check may decide it.
bool namesQuiet() {
    return plog_internal::defaultTagMade();
}

// Notes that `known`'s tag was found at `name`, for the library's look and, when `show`, for the
// inline check's. Stored only when it changes: a store on every pass would move the site's line
// between threads. Each store after the slot's tag's, with release, so that an address seen
// comes with its tag.
// Notes that `known`'s tag was found at `name`, for the library's look and, when `show`, for the
// inline check's. Stored only when it changes: a store on every pass would move the site's line
// between threads. Each store after the slot's tag's, with release, so that an address seen
// comes with its tag. A tag a selection gives a level of its own at the site is never shown (the
// caller passes `show` false for it): its passes come to the library. An address shown as a
// selection comes is hidden again, by whichever of the two stores last (both sequentially
// consistent).
void noteAddress(plog_detail::NameSite& site, Known& known, const char* name, bool show) {
    if (known.mSeenAt.load(std::memory_order_relaxed) != name) {
        known.mSeenAt.store(name, std::memory_order_release);
    }
    if (show && known.mAt.load(std::memory_order_relaxed) != name) {
        known.mAt.store(name, std::memory_order_seq_cst);
        if (plog_internal::pairSelectedNow(*site.mEntry,
                                           known.mTag.load(std::memory_order_acquire))) {
            known.mAt.store(&site.mNoName, std::memory_order_seq_cst);
        }
    }
}

struct Found {
    Known* known;
    LogPriority* tag;
    // The level a selection gives the tag at the site, or null: the tag's own holds.
    const pipeline_loglevel* own = nullptr;
};

// Whether `tag` is named `name`. A tag's name holds no NUL (it was made from a C string), so
// strcmp() compares the two, reading neither past its NUL.
bool named(const LogPriority& tag, const char* name) {
    return std::strcmp(name, tag.mName.c_str()) == 0;
}

// The known tag whose name `name` is, by its bytes: the slot last found at this address first,
// then every slot. No lock.
Found knownByBytes(plog_detail::NameSite& site, const char* name) {
    for (Known& known : site.mKnown) {
        if (known.mSeenAt.load(std::memory_order_acquire) != name) continue;
        LogPriority* const tag = known.mTag.load(std::memory_order_acquire);
        if (named(*tag, name)) return {&known, tag};
    }
    for (Known& known : site.mKnown) {
        LogPriority* const tag = known.mTag.load(std::memory_order_acquire);
        if (tag != nullptr && named(*tag, name)) return {&known, tag};
    }
    return {nullptr, nullptr};
}

// Keeps `tag`, found by name, in the site: in its slot when another pass kept it meanwhile, else
// in a free slot, else in place of the tag of the slot next in turn.
Known* keepTag(plog_detail::NameSite& site, LogPriority& tag) {
    for (Known& known : site.mKnown) {
        LogPriority* held = known.mTag.load(std::memory_order_acquire);
        if (held == &tag) return &known;
        if (held == nullptr &&
            known.mTag.compare_exchange_strong(held, &tag, std::memory_order_acq_rel)) {
            return &known;
        }
        if (held == &tag) return &known;  // after a lost exchange, `held` is the winner's
    }
    Known& known = site.mKnown[site.mNext.fetch_add(1, std::memory_order_relaxed) %
                               plog_detail::NameSite::kNames];
    known.mTag.store(&tag, std::memory_order_release);
    return &known;
}

// The tag of `name` at a name site: a known one by its bytes, with no lock; else found as
// _log() finds it, by name under Logger::sMutex, and kept. Its address is shown to the inline
// check when `show`.
[[gnu::noinline]] Found namesFind(plog_detail::NameSite& site, const char* name, bool show) {
    Found found = knownByBytes(site, name);
    if (found.tag == nullptr) {
        plog_internal::noteSite(*site.mEntry, &site);
        found.tag = plog_internal::findForLog(name, {site.mEntry, true});
        if (found.tag == nullptr) return found;
        found.known = keepTag(site, *found.tag);
        plog_internal::siteFoundTag(*site.mEntry);  // a selection may name the site and tag
    }
    found.own = plog_internal::pairLevel(*site.mEntry, found.tag);
    noteAddress(site, *found.known, name, show && found.own == nullptr);
    return found;
}

// A name site's tag without a slot of its own at the line yet, every slot taken.
[[gnu::noinline]] LogPriority* nameTargetReusing(LogPriority& tag, plog_detail::TagLimits& limits,
                                                 SiteLimit limit, int64_t count, bool overridden) {
    return limitOf(reuseOrShare(limits, serialOf(tag)), limit, count)(tag, overridden);
}

// The count of `limit` for the tag a name site's line passes, per tag in
// `limits`: the tag's own slot while it has one, else one taken or shared.
[[gnu::always_inline]] inline auto limitByTag(plog_detail::TagLimits* limits, SiteLimit limit,
                                              int64_t count) {
    return [limits, limit, count](LogPriority& passed, bool overridden) {
        std::atomic<int64_t>* state = ownState(*limits, serialOf(passed));
        if (__builtin_expect(state == nullptr, 0)) {
            return nameTargetReusing(passed, *limits, limit, count, overridden);
        }
        return limitOf(*state, limit, count)(passed, overridden);
    };
}

// A pass of a name site the inline check did not decide: _log()'s decision on the tag of
// `name`, the limit per tag in `limits` when there are any.
template <typename Limit>
[[gnu::always_inline]] inline LogPriority* namesDecide(plog_detail::NameSite& site,
                                                       const char* name, pipeline_loglevel level,
                                                       const Limit& limit) {
    if (name == nullptr) {  // as _log(nullptr, ...): the "default" tag, never silent
        plog_internal::noteSite(*site.mEntry, &site);
        LogPriority* const tag = LogPriority::defaultPriority();
        plog_internal::noteDefaultTagMade();
        return plog_internal::decideWrite(
                tag, level, true, [] { return static_cast<LogPriority*>(nullptr); }, limit);
    }
    const Found found = namesFind(site, name, namesQuiet());
    if (found.tag == nullptr) return nullptr;
    return plog_internal::decideWrite(
            found.tag, level, false,
            [&site, &found, name] {
                // What _log()'s silent handle leaves; from now on the inline check decides.
                (void)LogPriority::defaultPriority();
                plog_internal::noteDefaultTagMade();
                noteAddress(site, *found.known, name, found.own == nullptr);
                return static_cast<LogPriority*>(nullptr);
            },
            limit, found.own);
}

// A written pass known by its site's entry alone (writeOn(), heldWrite()) whose entry says it is
// special: a site of a component without a site section joins the catalogue; returns the level
// the pass reads, the site's own where a selection gives it one, or null when the site's cap
// drops the line (never a fatal one).
[[gnu::noinline]] const pipeline_loglevel* specialSource(plog_detail::SiteEntry& site,
                                                         uint32_t special, LogPriority& tag,
                                                         pipeline_loglevel level) {
    if ((special & plog_detail::kSiteUnjoined) != 0) plog_detail::catalogueJoin(&site);
    if ((special & plog_detail::kSiteCapped) != 0 && level != PLOG_FATAL &&
        !plog_internal::siteCapPassesSlow(site)) {
        return nullptr;
    }
    if ((special & plog_detail::kSiteSelected) != 0) return &site.mSiteLevel;
    if ((special & plog_detail::kSiteTagSelected) != 0) {
        if (const pipeline_loglevel* own = plog_internal::pairLevel(site, &tag)) return own;
    }
    return &tag.mLevel;
}

}  // namespace

LogPriority* plog_detail::siteTarget(CallSite* site, const char* name, pipeline_loglevel level,
                                     SiteLimit limit, int64_t count) {
    return decide(site, name, level, limit, count);
}

int plog_detail::siteWrite(CallSite* site, const char* name, pipeline_loglevel level,
                           const char* format, ...) {
    // The caller read the tag's level, so the site has its tag: decide()'s common pass without
    // the check of that, whether or not the inline check reads the level yet.
    LogPriority* tag = site->mTag.load(std::memory_order_acquire);
    if (__builtin_expect(tag == nullptr, 0)) {
        tag = decideFirstPass(site, tag, name, level, SiteLimit::None, 0);
        if (tag == nullptr) return 0;
    }
    // The level decided on, and read again as the text is written: the tag's, unless the site
    // is special (selected, or capped), which one test tells.
    const pipeline_loglevel* source = &tag->mLevel;
    const uint32_t special = specialOf(*site);
    if (__builtin_expect(special != 0, 0)) {
        source = levelSourceOf(*site, *tag, special);
        // A fatal message is never capped: its handle ends the process whatever is written.
        if ((special & plog_detail::kSiteCapped) != 0 && level != PLOG_FATAL &&
            !plog_internal::siteCapPassesSlow(*site->mEntry)) {
            return 0;
        }
        tag = passTarget(*site, *tag, level, plog_internal::NoLimit{}, source);
    } else {
        // Not special: not a null name's site either.
        LogPriority& found = *tag;
        tag = plog_internal::decideWrite(
                &found, level, false, [&] { return suppressedPass(*site, found, level); },
                plog_internal::NoLimit{}, source);
    }
    if (tag == nullptr) return 0;  // the level changed since the caller read it
    int written;
    PLOG_WRITE_TAIL_AT_(*tag, *source, level, format, written, *site->mEntry, false);
    if (level == PLOG_FATAL) plog_internal::endFatal();
    return written;
}

// The end of a variadic write of a site's message on `tag`: the tail on the tag's level, or on
// the source a special site's state names (none: nothing is written), then a fatal message's end.
// A macro, as the tail's va_start must run in the variadic function itself.
#define PLOG_SITE_WRITE_(site, tag, level, format)                                           \
    do {                                                                                     \
        int plogWritten_;                                                                    \
        const uint32_t plogSpecial_ = (site)->mSpecial.load(std::memory_order_acquire);      \
        if (__builtin_expect(plogSpecial_ == 0, 1)) {                                        \
            PLOG_WRITE_TAIL_AT_(*(tag), (tag)->mLevel, level, format, plogWritten_, *(site), \
                                false);                                                      \
        } else {                                                                             \
            const pipeline_loglevel* const plogSource_ =                                     \
                    specialSource(*(site), plogSpecial_, *(tag), level);                     \
            if (plogSource_ == nullptr) return 0;                                            \
            PLOG_WRITE_TAIL_AT_(*(tag), *plogSource_, level, format, plogWritten_, *(site),  \
                                false);                                                      \
        }                                                                                    \
        if ((level) == PLOG_FATAL) plog_internal::endFatal();                                \
        return plogWritten_;                                                                 \
    } while (false)

int plog_detail::writeOn(SiteEntry* site, LogPriority* tag, pipeline_loglevel level,
                         const char* format, ...) {
    PLOG_SITE_WRITE_(site, tag, level, format);
}

int plog_detail::heldWrite(SiteEntry* site, LogPriority* tag, pipeline_loglevel level,
                           const char* format, ...) {
    tag = plog_internal::unlimitedTarget(tag, level);
    if (tag == nullptr) return 0;
    PLOG_SITE_WRITE_(site, tag, level, format);
}

LogPriority* plog_detail::namesTarget(NameSite* site, const char* name, pipeline_loglevel level,
                                      TagLimits* limits, SiteLimit limit, int64_t count) {
    if (limits == nullptr) return namesDecide(*site, name, level, plog_internal::NoLimit{});
    return namesDecide(*site, name, level, limitByTag(limits, limit, count));
}

LogPriority* plog_detail::namesKnown(NameSite* site, const char* name) {
    if (name == nullptr) return nullptr;
    const Found found = knownByBytes(*site, name);
    if (found.tag == nullptr) return nullptr;
    // A tag with a level of its own here is decided by the library, on that level.
    if (plog_internal::pairLevel(*site->mEntry, found.tag) != nullptr) return nullptr;
    noteAddress(*site, *found.known, name, namesQuiet());
    return found.tag;
}

bool plog_detail::namesEnabled(NameSite* site, const char* name, pipeline_loglevel level) {
    Found found{nullptr, nullptr};
    if (name == nullptr) {
        found.tag = LogPriority::defaultPriority();
        plog_internal::noteDefaultTagMade();
    } else {
        // Asking writes nothing and makes no silent handle, so the inline check may answer now.
        found = namesFind(*site, name, true);
    }
    if (found.tag == nullptr) return false;
    return plog_internal::levelPermitsAt(found.own != nullptr ? *found.own : found.tag->mLevel,
                                         level);
}

bool plog_detail::siteLevelPasses(CallSite* site, pipeline_loglevel level) {
    LogPriority* tag = site->mTag.load(std::memory_order_acquire);
    if (tag == nullptr) return true;  // not pending: the first pass decides
    if (nullNameOf(*site) && level == PLOG_FATAL) return true;
    if (!plog_internal::levelPermitsAt(*levelSourceOf(*site, *tag), level)) {
        suppressedPass(*site, *tag, level);
        return false;
    }
    publishLevelIfSafe(*site, *tag, level);
    return true;
}

bool plog_detail::siteEnabled(CallSite* site, const char* name, pipeline_loglevel level) {
    LogPriority* tag = site->mTag.load(std::memory_order_acquire);
    if (tag == nullptr) tag = firstPass(*site, name);
    if (tag == nullptr) return false;
    // Asking writes nothing and makes no silent handle, so the inline check may answer from now.
    const pipeline_loglevel* source = levelSourceOf(*site, *tag);
    site->mLevel.store(source, std::memory_order_release);
    return plog_internal::levelPermitsAt(*source, level);
}

const pipeline_loglevel plog_detail::kNullTagLevel = static_cast<pipeline_loglevel>(INT32_MIN);

namespace {

// A held tag without a slot of its own at the line yet, every slot taken.
[[gnu::noinline]] LogPriority* heldTargetReusing(LogPriority& tag, plog_detail::TagLimits& limits,
                                                 SiteLimit limit, int64_t count) {
    return limitOf(reuseOrShare(limits, serialOf(tag)), limit, count)(tag, true);
}

}  // namespace

LogPriority* plog_detail::heldTarget(LogPriority* tag, pipeline_loglevel level, TagLimits* limits,
                                     SiteLimit limit, int64_t count) {
    if (limits == nullptr) return plog_internal::unlimitedTarget(tag, level);
    // A suppressed pass on a held tag makes no handle: it leaves nothing.
    return plog_internal::decideWrite(
            tag, level, false, [] { return static_cast<LogPriority*>(nullptr); },
            [limits, limit, count](LogPriority& passed, bool overridden) {
                std::atomic<int64_t>* state = ownState(*limits, serialOf(passed));
                if (__builtin_expect(state == nullptr, 0)) {
                    return heldTargetReusing(passed, *limits, limit, count);
                }
                return limitOf(*state, limit, count)(passed, overridden);
            });
}

namespace {

[[noreturn]] void checkFailedWith(const char* name, const char* condition, const char* message);

}  // namespace

// The end of a variadic check failure: its message formatted (cut, as any record) and the
// failure written. A macro, as va_start must run in the variadic function itself.
#define PLOG_CHECK_FAILED_(name, condition, format)                   \
    do {                                                              \
        char plogMessage_[plog_internal::kTextBufferSize];            \
        plogMessage_[0] = '\0';                                       \
        if ((format) != nullptr) {                                    \
            size_t plogLength_;                                       \
            PLOG_FORMAT_VARIADIC_(plogMessage_, format, plogLength_); \
            (void)plogLength_;                                        \
        }                                                             \
        checkFailedWith(name, condition, plogMessage_);               \
    } while (false)

void plog_detail::checkFailed(const char* name, const char* condition, const char* format, ...) {
    PLOG_CHECK_FAILED_(name, condition, format);
}

void plog_detail::checkFailedAt(SiteEntry* site, const char* name, const char* condition,
                                const char* format, ...) {
    plog_internal::joinLater(*site);  // no lock: the process is ending
    PLOG_CHECK_FAILED_(name, condition, format);
}

namespace {

// "Check failed: <condition>: <message>" at ANDROID_LOG_FATAL under `name`, then the end.
void checkFailedWith(const char* name, const char* condition, const char* message) {
    // Cut to 1023 bytes like any record; the condition's text comes first.
    char text[2 * plog_internal::kTextBufferSize] = {};
    if (message[0] == '\0') {
        (void)plog_internal::formatBytes(text, sizeof(text), "Check failed: %s", condition);
    } else {
        (void)plog_internal::formatBytes(text, sizeof(text), "Check failed: %s: %s", condition,
                                         message);
    }
    text[plog_internal::kTextBufferSize - 1] = '\0';
    plog_internal::beforeFatal();
    // No tag lookup: a dying process takes no lock, and the record is written whatever the level.
    (void)__android_log_write(ANDROID_LOG_FATAL, name != nullptr ? name : "default", text);
    plog_internal::setAbortMessage(text);
    Logger::instance()->backtrace();
}

}  // namespace

void plog_detail::setSiteFloodClockForTest(int64_t (*nowNanoseconds)()) {
    plog_internal::setFloodClock(nowNanoseconds);
}

void plog_detail::setCallSiteClockForTest(int64_t (*nowNanoseconds)()) {
    gTestClock.store(nowNanoseconds, std::memory_order_relaxed);
    // A test clock turns the coarse skip off; without one the tick is asked for again.
    gCoarseTick.store(nowNanoseconds != nullptr ? INT64_MAX : 0, std::memory_order_relaxed);
}

// Never destroyed, as Logger::sMutex: a thread may still log at exit. 11a of the lock table.
PLOG_NO_DESTROY std::mutex plog_internal::gSlotReuseMutex;

void plog_internal::setAbortMessage(const char* text) {
    // Weak: null when the program provides no abort message, as before API 21 or on a host.
    if (android_set_abort_message != nullptr) android_set_abort_message(text);
}
