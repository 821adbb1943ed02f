// The core, in the order of a log call's road: tags, the registry that knows them, the message
// that writes a record, and _log(). The registry's lookup indexes live in pipelineLogIndex.cpp.
#include "pipelineLog.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "pipelineLogCore.h"
#include "pipelineLogHooks.h"
#include "pipelineLogKeys.h"
#include "pipelineLogLocks.h"
#include "pipelineLogNameHash.h"
#include "pipelineLogPlatform.h"
#include "pipelineLogRecordText.h"
#include "pipelineLogStoreIndex.h"
#include "pipelineLogWrite.h"
#include "pipelineLogWriteCounts.h"

namespace {

using plog_internal::StoreIndex;  // named by the registry's members and the lookups by name

}  // namespace

// ---- Tags -----------------------------------------------------------------------------------

namespace plog_internal {

namespace {

constexpr size_t kKeyBufferSize = 100;

// atoi's reading (leading space, a sign, digits, then anything), but defined for every input:
// values beyond the int range saturate instead of being undefined.
int parseInt(const char* text) {
    long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

}  // namespace

std::atomic<uint64_t> g_reloadEpoch{0};
CoreHooks g_coreHooks;
std::atomic<uint32_t> g_specialLevels{PLOG_ERROR};

pipeline_loglevel levelFromProperties(const std::string& name) {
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
    const int offReading = parseInt(offValue);
    const bool off = offReading != 0;
    const auto& valueRead = g_coreHooks.valueRead;  // warns of a non-number
    callHook(valueRead, keyText, levelValue, ownLevel, false);
    callHook(valueRead, kOffKey, offValue, offReading, true);
    return static_cast<pipeline_loglevel>(off && ownLevel == PLOG_DEBUG ? PLOG_ERROR : ownLevel);
}

}  // namespace plog_internal

LogPriority::LogPriority(std::string name)
    : mName(std::move(name)),
      mLevel(PLOG_DEBUG),
      mWriteCounts(plog_internal::acquireWriteCounts()) {
    // Taken before the read, so that a reload that starts meanwhile is seen at the end.
    const uint64_t epoch = plog_internal::reloadEpoch();
    const pipeline_loglevel level = plog_internal::levelFromProperties(mName);
    plog_internal::Access::setPropertyLevel(*this, level);  // published by the registration

    Logger* registry = Logger::instance();
    registry->registerPriority(this);

    // The final level replaces whatever a matching rule gave at registration.
    plog_internal::setLevelFrom(*this, level, plog_internal::LevelSource::Property);
    registry->pushLevelList(mName, level);
    // A reload whose walk began after the read may have missed the tag, which then reads its
    // properties again; one whose walk saw it may have set the level that this replaced.
    if (epoch != plog_internal::reloadEpoch() ||
        plog_internal::Access::propertyLevel(*this) != level) {
        plog_internal::callHook(plog_internal::g_coreHooks.settleTag, *this, epoch);
    }
    plog_internal::callHook(plog_internal::g_coreHooks.applyPatterns, *this);
    plog_internal::callHook(plog_internal::g_coreHooks.watchKey, *this);
}

LogPriority::~LogPriority() {
    Logger::instance()->unregisterPriority(this);
    plog_internal::releaseWriteCounts(mWriteCounts);  // the dump no longer sees the tag
    // Call sites on held tags keep their recording decision by the tag's address.
    plog_internal::callHook(plog_internal::g_coreHooks.tagDestroyed);
}

namespace {

// The "default" tag once made. Made once under its own lock rather than as a function-local
// static (or neverDestroyed()): the fork handlers hold the lock across fork(), so a child never
// finds the tag half made, as it would find a static's guard held by a thread it does not have.
std::atomic<LogPriority*> gDefaultTag{nullptr};

[[gnu::noinline]] LogPriority* makeDefaultTag() {
    std::lock_guard<std::mutex> lock(plog_internal::gDefaultTagMutex);
    LogPriority* tag = gDefaultTag.load(std::memory_order_relaxed);
    if (tag == nullptr) {
        // Never destroyed: atexit handlers and static destructors may log through it in any order.
        tag = new LogPriority("default");
        gDefaultTag.store(tag, std::memory_order_release);
    }
    return tag;
}

}  // namespace

// 5a of the lock table.
PLOG_NO_DESTROY std::mutex plog_internal::gDefaultTagMutex;

LogPriority* LogPriority::defaultPriority() {
    // Acquire pairs with the release that published it: the tag is complete.
    LogPriority* tag = gDefaultTag.load(std::memory_order_acquire);
    if (__builtin_expect(tag != nullptr, 1)) return tag;
    return makeDefaultTag();
}

void LogPriority::setLevel(pipeline_loglevel level) {
    plog_internal::setLevelFrom(*this, level, plog_internal::LevelSource::SetLevel);
}

// ---- Registry -------------------------------------------------------------------------------

// 4 of the lock table (pipelineLogLocks.h). Never destroyed: with libc++ on bionic ~mutex()
// destroys the pthread mutex, and a later lock (a thread still logging, a handler that runs
// after the library's statics) aborts the process.
PLOG_NO_DESTROY std::mutex Logger::sMutex;

namespace {

// Never destroyed, so tags and _log() keep working from atexit handlers and static destructors
// that run after the first log call's statics are gone. _log() reaches it directly rather than
// through the exported, interposable Logger::instance(). Its index goes to gRegistryIndex.
// Not neverDestroyed(): Logger's constructor is private, and the index is published inside the
// same one-time guard that makes the registry.
Logger* theRegistry() {
    static Logger* const sInstance = [] {
        auto* registry = new Logger;
        plog_internal::gRegistryIndex.store(&plog_internal::Access::storeIndex(*registry),
                                            std::memory_order_release);
        return registry;
    }();
    return sInstance;
}

}  // namespace

Logger* Logger::instance() {
    return theRegistry();
}

Logger::Logger() : mIndex(new plog_internal::StoreIndex, &plog_internal::StoreIndex::destroy) {}

void Logger::registerPriority(LogPriority* priority) {
    StoreIndex& index = *mIndex;
    std::lock_guard<std::mutex> lock(index.mutex);
    mPriorities.insert(priority);
    if (const LevelEntry* rule = index.firstMatchLocked(mLevelList, priority->mName)) {
        plog_internal::setLevelFrom(*priority, rule->level, plog_internal::LevelSource::Rule);
    }
}

void Logger::unregisterPriority(LogPriority* priority) {
    std::lock_guard<std::mutex> lock(mIndex->mutex);
    mPriorities.erase(priority);
}

void Logger::pushLevelList(std::string name, pipeline_loglevel level) {
    StoreIndex& index = *mIndex;
    std::lock_guard<std::mutex> lock(index.mutex);
    mLevelList.push_back(LevelEntry{std::move(name), level});
    index.syncRulesLocked(mLevelList);
}

void Logger::backtrace() {
    std::abort();
}

LogPriority* Logger::findPriority(std::string name) {
    StoreIndex& index = *mIndex;
    {
        std::lock_guard<std::mutex> lock(index.mutex);
        index.syncNamesLocked(mPriorityMap);  // entries added to the map directly
        auto found = mPriorityMap.find(name);
        if (found != mPriorityMap.end()) return found->second;
    }
    // A new name. The store lock is not held across the constructor, which takes it itself to
    // register the tag and append its rule; the map entry goes in once the constructor returned.
    // Walks of every tag hold back meanwhile, so the creation waits for one step at most.
    struct Creating {
        std::atomic<int>& count;
        explicit Creating(std::atomic<int>& c) : count(c) { count.fetch_add(1); }
        ~Creating() { count.fetch_sub(1, std::memory_order_release); }
    } announced(index.creating);
    std::lock_guard<std::mutex> creating(index.creationMutex);
    {
        std::lock_guard<std::mutex> lock(index.mutex);
        auto found = mPriorityMap.find(name);  // made by another thread meanwhile
        if (found != mPriorityMap.end()) return found->second;
    }
    // Never freed: callers hold the pointer for the life of the process.
    auto* tag = new LogPriority(name);
    {
        std::lock_guard<std::mutex> lock(index.mutex);
        index.syncNamesLocked(mPriorityMap);
        mPriorityMap.emplace(std::move(name), tag);
        index.addNameLocked(tag);
    }
    plog_internal::callHook(plog_internal::g_coreHooks.madeByName, *tag);
    return tag;
}

bool Logger::permission(std::string name, pipeline_loglevel level) {
    std::lock_guard<std::mutex> lock(mIndex->mutex);
    for (const LevelEntry& rule : mLevelList) {
        if (rule.name == name && rule.level >= level) return true;
    }
    return false;
}

void Logger::changePerm(std::string name, pipeline_loglevel level) {
    std::lock_guard<std::mutex> lock(mIndex->mutex);
    auto found = mPriorityMap.find(name);
    if (found != mPriorityMap.end()) {
        plog_internal::setLevelFrom(*found->second, level, plog_internal::LevelSource::ChangePerm);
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
    std::lock_guard<std::mutex> lock(mIndex->mutex);
    for (LogPriority* tag : mPriorities) {
        if (tag->mName == name) {
            plog_internal::setLevelFrom(*tag, level, plog_internal::LevelSource::LogSetLevel);
            return;
        }
    }
}

void logSetLevel(std::string name, pipeline_loglevel level) {
    Logger::instance()->logSetLevel(std::move(name), level);
}

// ---- Record text and write counts ------------------------------------------------------------

namespace plog_internal {

size_t formatTextAfterError(char (&text)[kTextBufferSize], const char* format, va_list args) {
    std::memset(text, 0, kTextBufferSize);
    (void)formatPrintf(text, kTextBufferSize, format, args);
    return std::strlen(text);
}

namespace {

// One block of the pool: kCountStride tags' counts, one row of them per shard. Rows are whole
// lines and the block is line-aligned, so a row shares no line with another row or object.
struct alignas(64) CountBlock {
    WriteCount counts[kCountShards + 1][kCountStride];  // the shards, then the identity row
};
static_assert(kIdentityRow == kCountShards, "the identity row follows the shards");

// Every block by its number, for tagAlive(): segment s holds blocks 2^s - 1 to 2^(s+1) - 2, so
// none moves as the pool grows and readers need no lock. A serial's 32 bits of place number
// cover 2^26 blocks, some 2^32 tags at once.
constexpr size_t kBlockSegments = 26;
std::atomic<std::atomic<CountBlock*>*> gBlockSegments[kBlockSegments];

std::pair<size_t, size_t> segmentOf(uint64_t block) {
    const auto segment = static_cast<size_t>(63 - __builtin_clzll(block + 1));
    return {segment, static_cast<size_t>(block + 1 - (uint64_t{1} << segment))};
}
static_assert(sizeof(WriteCount) * kCountStride % 64 == 0, "a shard's row fills whole lines");

// The free counts of the pool. Blocks are never freed: a tag's counts are reused once it is
// destroyed, and the pool lives until exit, as tags may be destroyed at any point of it.
// Its `mutex` is 11 of the lock table.
struct CountPool : CountPoolLock {
    // Room for every count of every block, so that giving counts back never allocates: the
    // first `freeCount` entries are the free ones.
    std::vector<WriteCount*> free GUARDED_BY(mutex);
    size_t freeCount GUARDED_BY(mutex) = 0;
    uint64_t blocks GUARDED_BY(mutex) = 0;
};

CountPool& countPool() {
    return neverDestroyed<CountPool>();
}

// The shards' owners: bit s is set while a live thread owns shard s. The shared shard is never
// owned. A shard changes owner only through these bits, release and acquire, so that its new
// owner's plain adds start from its last owner's counts.
std::atomic<uint32_t> gOwnedShards{0};
static_assert(kCountShards <= 32, "one bit per shard");

// The key's value is the address of the shard's token; its destructor gives the shard back when
// the thread exits. Made once, before the first tag's counts, so every writer sees it made.
pthread_key_t gShardKey;
bool gShardKeyMade = false;
char gShardTokens[kCountShards];

void releaseShard(void* value) {
    // Runs on the exiting thread: a write after it (a later destructor's) picks a shard again.
    tWriterShard = kNoShard;
    const auto shard = static_cast<size_t>(static_cast<char*>(value) - gShardTokens);
    if (shard == kSharedShard) return;
    gOwnedShards.fetch_and(~(uint32_t{1} << shard), std::memory_order_release);
}

void makeShardKey() {
    static const bool sMade = [] {
        // Without a key (the process has used up its keys) every thread shares.
        gShardKeyMade = pthread_key_create(&gShardKey, releaseShard) == 0;
        return true;
    }();
    (void)sMade;
}

}  // namespace

__thread uint8_t tWriterShard = kNoShard;

size_t pickWriterShard() {
    constexpr uint32_t kOwnable = (uint32_t{1} << kSharedShard) - 1;
    size_t shard = kSharedShard;
    if (gShardKeyMade) {
        uint32_t owned = gOwnedShards.load(std::memory_order_relaxed);
        while ((~owned & kOwnable) != 0) {
            const auto free = static_cast<size_t>(__builtin_ctz(~owned & kOwnable));
            if (gOwnedShards.compare_exchange_weak(owned, owned | uint32_t{1} << free,
                                                   std::memory_order_acquire,
                                                   std::memory_order_relaxed)) {
                shard = free;
                break;
            }
        }
        if (pthread_setspecific(gShardKey, &gShardTokens[shard]) != 0) {
            releaseShard(&gShardTokens[shard]);  // kept by no thread: write shared
            shard = kSharedShard;
        }
    }
    tWriterShard = static_cast<uint8_t>(shard);
    return shard;
}

WriteCount* acquireWriteCounts() {
    makeShardKey();  // before any tag exists, so a write never makes it
    CountPool& pool = countPool();
    WriteCount* counts;
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        if (pool.freeCount == 0) {
            pool.free.resize(pool.free.size() + kCountStride);
            // Value-initialised: every count of a new block starts at zero.
            auto* block = new CountBlock();
            const uint64_t number = pool.blocks++;
            for (size_t tag = kCountStride; tag-- > 0;) {
                block->counts[kIdentityRow][tag].bytes.store(number * kCountStride + tag,
                                                             std::memory_order_relaxed);
                pool.free[pool.freeCount++] = &block->counts[0][tag];
            }
            const auto [segment, offset] = segmentOf(number);
            if (gBlockSegments[segment].load(std::memory_order_relaxed) == nullptr) {
                gBlockSegments[segment].store(new std::atomic<CountBlock*>[size_t{1} << segment](),
                                              std::memory_order_release);
            }
            gBlockSegments[segment].load(std::memory_order_relaxed)[offset].store(
                    block, std::memory_order_release);
        }
        counts = pool.free[--pool.freeCount];
        // The next serial of this place: one more tag has had it.
        WriteCount& identity = counts[kIdentityRow * kCountStride];
        const uint64_t serial =
                identity.bytes.load(std::memory_order_relaxed) + (uint64_t{1} << 32);
        identity.bytes.store(serial, std::memory_order_relaxed);
        identity.records.store(serial, std::memory_order_release);
    }
    for (size_t shard = 0; shard < kCountShards; ++shard) {
        counts[shard * kCountStride].records.store(0, std::memory_order_relaxed);
        counts[shard * kCountStride].bytes.store(0, std::memory_order_relaxed);
    }
    return counts;
}

std::mutex& writeCountsMutex() {
    makeShardKey();  // made, or waited for: a child must not find it being made
    return countPool().mutex;
}

void releaseWriteCounts(WriteCount* counts) noexcept {
    CountPool& pool = countPool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    // Release pairs with tagAlive()'s acquire: what the tag did is done before it reads dead.
    counts[kIdentityRow * kCountStride].records.store(0, std::memory_order_release);
    g_tagsDestroyed.fetch_add(1, std::memory_order_release);
    pool.free[pool.freeCount++] = counts;
}

std::atomic<uint64_t> g_tagsDestroyed{0};

WriteCount* liveCounts(uint64_t serial) {
    if (serial == 0) return nullptr;
    const uint64_t place = serial & UINT32_MAX;
    const auto [segment, offset] = segmentOf(place / kCountStride);
    if (segment >= kBlockSegments) return nullptr;
    const std::atomic<CountBlock*>* blocks =
            gBlockSegments[segment].load(std::memory_order_acquire);
    if (blocks == nullptr) return nullptr;
    CountBlock* block = blocks[offset].load(std::memory_order_acquire);
    if (block == nullptr || block->counts[kIdentityRow][place % kCountStride].records.load(
                                    std::memory_order_acquire) != serial) {
        return nullptr;
    }
    return &block->counts[0][place % kCountStride];
}

bool tagAlive(uint64_t serial) {
    return liveCounts(serial) != nullptr;
}

}  // namespace plog_internal

// ---- Messages -------------------------------------------------------------------------------

LogMessage::LogMessage(pipeline_loglevel level)
    : mPriority(LogPriority::defaultPriority()), mLevel(level), mSilent(false) {}

LogMessage::LogMessage(LogPriority* priority, pipeline_loglevel level)
    : mPriority(priority), mLevel(level), mSilent(false) {}

LogMessage::LogMessage(bool silent)
    : mPriority(LogPriority::defaultPriority()), mLevel(PLOG_INFO), mSilent(silent) {}

LogMessage::LogMessage() : LogMessage(true) {}

LogMessage::~LogMessage() {
    if (!mSilent && mLevel == PLOG_FATAL) plog_internal::endFatal();
}

bool LogMessage::permission() {
    return mPriority != nullptr && plog_internal::levelPermits(*mPriority, mLevel);
}

int LogMessage::__print_log_(const char* format, ...) {
    if (mSilent || mPriority == nullptr) return 0;
    int written;
    // A handle's arguments cannot be kept: while deferred, its text is formatted here.
    PLOG_WRITE_TAIL_AS_(*mPriority, mLevel, format, written, true);
    return written;
}

// ---- Entry point ----------------------------------------------------------------------------

namespace {

// A new name, or one added to the map directly: under the store lock. Out of line, so that the
// road of a known name keeps few registers to save. Never null, as findPriority() never is: the
// decision after it need not test for a missing tag.
[[gnu::noinline, gnu::cold, gnu::returns_nonnull]] LogPriority* findInMap(const char* name,
                                                                          size_t length)
        REQUIRES(Logger::sMutex) {
    LogPriority* tag = theRegistry()->findPriority(std::string(name, length));
    plog_internal::tNameOrigin = {nullptr, false};
    return tag;
}

}  // namespace

__thread plog_internal::NameOrigin plog_internal::tNameOrigin = {nullptr, false};

LogPriority* plog_internal::findForLog(const char* name, NameOrigin origin) {
    const size_t length = std::strlen(name);
    const uint64_t hash = hashName(name, length);
    // Taken on every call by name: a caller holding sMutex keeps _log() waiting. A new tag's
    // constructor runs in here, so nothing it calls may take sMutex again.
    std::lock_guard<std::mutex> lock(Logger::sMutex);
    // The index is published once the registry exists, inside its one-time guard.
    if (const StoreIndex* index = gRegistryIndex.load(std::memory_order_acquire)) {
        if (LogPriority* tag = index->findName(name, length, hash)) return tag;
    }
    // The lookup's origin, for the tag findPriority() may make: set on this road alone.
    tNameOrigin = origin;
    return findInMap(name, length);
}

namespace {
std::atomic<bool> gDefaultTagMade{false};
}  // namespace

void plog_internal::noteDefaultTagMade() {
    // A load first: every suppressed _log() comes here, and a store would bounce the line.
    if (!gDefaultTagMade.load(std::memory_order_relaxed)) {
        gDefaultTagMade.store(true, std::memory_order_relaxed);
    }
}

bool plog_internal::defaultTagMade() {
    return gDefaultTagMade.load(std::memory_order_relaxed);
}

namespace {

// The handles on the "default" tag, which make it on first use; each returns its one handle, so
// that it is made in the caller's place with no copy.
[[gnu::noinline]] LogMessage nullNameHandle(pipeline_loglevel level) {
    LogMessage message(level);
    plog_internal::noteDefaultTagMade();
    return message;
}

[[gnu::noinline]] LogMessage silentHandle() {
    LogMessage silent;
    plog_internal::noteDefaultTagMade();
    return silent;
}

}  // namespace

// Flattened: the lookup and the decision are inlined into the entry point every call takes.
[[gnu::flatten]] LogMessage _log(const char* name, pipeline_loglevel level) {
    if (__builtin_expect(name == nullptr, 0)) return nullNameHandle(level);
    if (LogPriority* tag = plog_internal::unlimitedTarget(plog_internal::findForLog(name), level)) {
        return plog_internal::Access::permittedHandle(tag, level);
    }
    return silentHandle();
}

namespace {

// A null name, or a name without a tag in the index: on the tag _log() would use, made as it
// makes it.
[[gnu::noinline]] bool isLoggableSlowly(const char* name, pipeline_loglevel level) {
    LogPriority* tag = nullptr;
    if (name == nullptr) {
        tag = LogPriority::defaultPriority();
        plog_internal::noteDefaultTagMade();
    } else {
        tag = plog_internal::findForLog(name);
    }
    return tag != nullptr && plog_internal::levelPermits(*tag, level);
}

// A name the first slot probed does not answer for: the index's whole walk, else the slow call.
[[gnu::noinline]] bool isLoggableFromIndex(const StoreIndex& index, const char* name, size_t length,
                                           uint64_t hash, pipeline_loglevel level) {
    const LogPriority* tag = index.findName(name, length, hash);
    if (tag == nullptr) return isLoggableSlowly(name, level);
    return plog_internal::levelPermits(*tag, level);
}

// A name shorter than 4 bytes or longer than 32, out of line so that the common case needs no
// frame.
[[gnu::noinline]] bool isLoggableAnyLength(const StoreIndex& index, const char* name, size_t length,
                                           pipeline_loglevel level) {
    return isLoggableFromIndex(index, name, length, plog_internal::hashName(name, length), level);
}

// A name of 4 to 32 bytes, in `Words` form: the first slot its hash probes, inline, its words read
// once for the hash and the compare.
template <typename Words>
[[gnu::always_inline]] inline bool isLoggableFirstProbe(const StoreIndex& index, const char* name,
                                                        size_t length, pipeline_loglevel level) {
    const Words words = Words::of(name, length);
    const uint64_t hash = words.hash(length);
    if (const LogPriority* tag = index.firstProbe(hash);
        __builtin_expect(tag != nullptr && tag->mName.size() == length &&
                                 words.same(tag->mName.data(), length),
                         1)) {
        return plog_internal::levelPermits(*tag, level);
    }
    return isLoggableFromIndex(index, name, length, hash, level);
}

}  // namespace

// A name that has a tag is answered from the name index without Logger::sMutex: the index is
// append-only and keeps every table it outgrew, so this lookup may run beside any change. The
// answer is the one _log() would decide on: the tag findPriority() keeps, the only one the index
// holds. No byte past the name's NUL is read.
bool logIsLoggable(const char* name, pipeline_loglevel level) {
    if (__builtin_expect(name == nullptr, 0)) return isLoggableSlowly(name, level);
    const size_t length = std::strlen(name);
    const StoreIndex* index = plog_internal::gRegistryIndex.load(std::memory_order_acquire);
    if (__builtin_expect(index == nullptr, 0)) return isLoggableSlowly(name, level);
    // Most names have 4 to 32 bytes and sit in the first slot they hash to: that case inline.
    using namespace plog_internal::name_hash;
    if (length > 2 * sizeof(uint64_t) && length <= 4 * sizeof(uint64_t)) {
        return isLoggableFirstProbe<FourWords>(*index, name, length, level);
    }
    if (length < sizeof(uint32_t) || length > 4 * sizeof(uint64_t)) {
        return isLoggableAnyLength(*index, name, length, level);
    }
    if (length >= sizeof(uint64_t)) {
        return isLoggableFirstProbe<TwoWords>(*index, name, length, level);
    }
    return isLoggableFirstProbe<TwoHalves>(*index, name, length, level);
}
