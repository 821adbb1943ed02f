// The deferred writer's capture: format plans, the per-thread queues and the records a written
// message leaves in them while the writer runs.
#include "pipelineLogDeferredQueue.h"

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "pipelineLogCore.h"
#include "pipelineLogHooks.h"
#include "pipelineLogNeverDestroyed.h"
#include "pipelineLogPlatform.h"
#include "pipelineLogRecordImage.h"

static_assert(sizeof(long) == sizeof(uint64_t) && sizeof(void*) == sizeof(uint64_t),
              "a 64-bit ABI: one word per long, size_t or pointer argument");

namespace plog_internal::deferred {

PLOG_NO_DESTROY std::mutex sDeferredControlMutex;
PLOG_NO_DESTROY std::mutex sDeferredWriteMutex;
PLOG_NO_DESTROY std::mutex sDeferredPlanMutex;

std::atomic<size_t> gQueueBytes{0};
std::atomic<size_t> gNextQueueBytes{kDefaultQueueBytes};
std::atomic<size_t> gTotalBytesAllowed{kDefaultTotalBytes};
std::atomic<uint32_t> gFullWaitMicroseconds{0};
std::atomic<uint64_t> gUnqueuedThreads{0};
std::atomic<uint32_t> gState{0};

std::atomic<NotQueued> gNotQueued{nullptr};

std::atomic<Queue*>& queueList() {
    static std::atomic<Queue*> sHead{nullptr};
    return sHead;
}

void wakeWriter() {
    (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(&gState), FUTEX_WAKE_PRIVATE, 1, nullptr,
                  nullptr, 0);
}

namespace {

// ---- Plans ----

// Plans by the text of their format. Never destroyed: threads write during exit.
struct PlanTable {
    std::unordered_map<std::string, std::unique_ptr<FormatPlan>> plans
            GUARDED_BY(sDeferredPlanMutex);
    size_t bytes GUARDED_BY(sDeferredPlanMutex) = 0;
};
// The most bytes of format copies the table holds; a new format beyond it is formatted on its
// caller, as before.
constexpr size_t kPlanBytesMax = size_t{1} << 20;

bool isLengthLetter(char c) {
    return c == 'h' || c == 'l' || c == 'z' || c == 'j' || c == 't';
}

ArgKind integerKind(char length, bool isSigned) {
    switch (length) {
        case 'l':
            return isSigned ? ArgKind::Long : ArgKind::ULong;
        case 'L':
            return isSigned ? ArgKind::LongLong : ArgKind::ULongLong;
        case 'z':
            return isSigned ? ArgKind::SSize : ArgKind::Size;
        case 'j':
            return isSigned ? ArgKind::IntMax : ArgKind::UIntMax;
        case 't':
            return isSigned ? ArgKind::PtrDiff : ArgKind::UPtrDiff;
        default:
            return isSigned ? ArgKind::Int : ArgKind::UInt;  // none, h, hh: promoted to int
    }
}

// Parses one conversion at `at` (just past its '%'); false for one the plan does not take.
bool parseConversion(const char*& at, Conversion& conversion) {
    while (*at == '-' || *at == '+' || *at == ' ' || *at == '#' || *at == '0') ++at;
    conversion.stars = 0;
    conversion.starPrecision = false;
    conversion.precision = -1;
    const auto number = [&at](int32_t* value) {
        int32_t n = 0;
        while (*at >= '0' && *at <= '9') {
            n = n * 10 + (*at++ - '0');
            if (n > (1 << 20)) return false;
        }
        if (value != nullptr) *value = n;
        return *at != '$';  // a positional argument
    };
    if (*at == '*') {
        ++at;
        ++conversion.stars;
        if (*at >= '0' && *at <= '9') return false;
    } else if (!number(nullptr)) {
        return false;
    }
    if (*at == '.') {
        ++at;
        if (*at == '*') {
            ++at;
            ++conversion.stars;
            conversion.starPrecision = true;
            if (*at >= '0' && *at <= '9') return false;
        } else if (!number(&conversion.precision)) {
            return false;
        }
    }
    char length = 0;
    if (isLengthLetter(*at)) {
        length = *at++;
        if ((length == 'h' || length == 'l') && *at == length) {
            length = length == 'h' ? 'h' : 'L';  // hh reads an int as h does; ll a 64-bit word
            ++at;
        }
    }
    const char letter = *at++;
    switch (letter) {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            conversion.kind = integerKind(length, letter == 'd' || letter == 'i');
            return true;
        case 'c':
            conversion.kind = ArgKind::Int;
            return length == 0;  // %lc is a wide character
        case 's':
            conversion.kind = ArgKind::String;
            return length == 0;  // %ls is a wide string
        case 'p':
            conversion.kind = ArgKind::Pointer;
            return length == 0;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            conversion.kind = ArgKind::Double;
            return length == 0 || length == 'l';
        default:
            return false;  // %n, %m, %%-with-flags, a long double, an unknown letter
    }
}

// The plan of `format`'s text, or false when it takes a conversion the plan does not.
bool makePlan(const char* format, FormatPlan& plan) {
    const size_t length = strnlen(format, kPlanFormatMax + 1);
    if (length > kPlanFormatMax) return false;
    plan.length = length;
    plan.count = 0;
    plan.wordsMost = 0;
    plan.plain = true;
    for (const char* at = format; (at = std::strchr(at, '%')) != nullptr;) {
        const char* start = at++;
        if (*at == '%') {
            ++at;
            continue;  // the literal text keeps it; the writer formats it as a conversion alone
        }
        if (plan.count == kPlanConversionsMax) return false;
        Conversion& conversion = plan.conversions[plan.count++];
        if (!parseConversion(at, conversion)) return false;
        conversion.start = static_cast<uint16_t>(start - format);
        conversion.end = static_cast<uint16_t>(at - format);
        plan.wordsMost += conversion.stars + 1u;
        if (conversion.kind == ArgKind::String) plan.wordsMost += wordsFor(kStringMax);
        plan.kinds[plan.count - 1] = conversion.kind;
        plan.plain &= conversion.stars == 0 && conversion.kind != ArgKind::String;
    }
    return true;
}

// The table's plan for a format first met on this thread; null when there is none to make.
const FormatPlan* sharedPlan(const char* format) {
    if (!recorder::inReadOnlyImage(format)) return nullptr;
    FormatPlan made{};
    if (!makePlan(format, made)) return nullptr;
    PlanTable& table = neverDestroyed<PlanTable>();
    const std::lock_guard<std::mutex> lock(sDeferredPlanMutex);
    std::string text(format, made.length);
    auto found = table.plans.find(text);
    if (found != table.plans.end()) return found->second.get();
    if (table.bytes + 2 * made.length + made.count + 2 > kPlanBytesMax) return nullptr;
    table.bytes += 2 * made.length + made.count + 2;
    auto plan = std::make_unique<FormatPlan>(made);
    char* copy = new char[made.length + 1];
    std::memcpy(copy, format, made.length + 1);
    plan->copy = copy;
    char* pieces = new char[made.length + made.count + 1];
    size_t at = 0;
    for (size_t i = 0; i < made.count; ++i) {
        Conversion& conversion = plan->conversions[i];
        const size_t length = static_cast<size_t>(conversion.end - conversion.start);
        std::memcpy(pieces + at, format + conversion.start, length);
        pieces[at + length] = '\0';
        conversion.piece = static_cast<uint16_t>(at);
        at += length + 1;
    }
    plan->pieces = pieces;
    const FormatPlan* kept = plan.get();
    table.plans.emplace(std::move(text), std::move(plan));
    return kept;
}

// Tag names as the records keep them, by their bytes. Never destroyed.
struct NameTable {
    std::unordered_map<std::string, std::unique_ptr<char[]>> names GUARDED_BY(sDeferredPlanMutex);
    size_t bytes GUARDED_BY(sDeferredPlanMutex) = 0;
};

// The kept copy of `tag`'s name, NUL-terminated; null once the table holds kPlanBytesMax.
const char* sharedName(const LogPriority& tag) {
    NameTable& table = neverDestroyed<NameTable>();
    const std::lock_guard<std::mutex> lock(sDeferredPlanMutex);
    auto found = table.names.find(tag.mName);
    if (found != table.names.end()) return found->second.get();
    if (table.bytes + tag.mName.size() + 1 > kPlanBytesMax) return nullptr;
    table.bytes += tag.mName.size() + 1;
    auto copy = std::make_unique<char[]>(tag.mName.size() + 1);
    std::memcpy(copy.get(), tag.mName.c_str(), tag.mName.size() + 1);
    const char* kept = copy.get();
    table.names.emplace(tag.mName, std::move(copy));
    return kept;
}

// ---- A thread's state ----

constexpr size_t kCacheEntries = 64;
// A cached answer for a format with no plan: it is formatted on its caller.
const FormatPlan kNoPlan{};

constexpr size_t kNameEntries = 16;

struct ThreadState {
    Queue* queue = nullptr;
    struct Entry {
        const char* format = nullptr;
        const FormatPlan* plan = nullptr;
    } cache[kCacheEntries];
    // A tag is known by its address and its serial, which no other tag ever has.
    struct NameEntry {
        const LogPriority* tag = nullptr;
        uint64_t serial = 0;
        const char* name = nullptr;
    } names[kNameEntries];
};

// A plain TLS word each: read on every deferred message.
__thread ThreadState* tState = nullptr;
__thread bool tStateRefused = false;  // the thread ended, or found no room for a queue

// Hands the thread's queue to the consumer when the thread ends; lines written after that (by
// later thread-local destructors) are written at once.
struct StateOwner {
    ~StateOwner() {
        if (ThreadState* state = tState) {
            tState = nullptr;
            state->queue->orphaned.store(true, std::memory_order_release);
            delete state;
        }
        tStateRefused = true;
    }
};

[[gnu::noinline]] ThreadState* makeState() {
    if (tStateRefused) return nullptr;
    const size_t bytes = gNextQueueBytes.load(std::memory_order_relaxed);
    if (gQueueBytes.fetch_add(bytes, std::memory_order_relaxed) + bytes >
        gTotalBytesAllowed.load(std::memory_order_relaxed)) {
        gQueueBytes.fetch_sub(bytes, std::memory_order_relaxed);
        gUnqueuedThreads.fetch_add(1, std::memory_order_relaxed);
        tStateRefused = true;
        return nullptr;
    }
    void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) {
        gQueueBytes.fetch_sub(bytes, std::memory_order_relaxed);
        tStateRefused = true;
        return nullptr;
    }
    auto* queue = new Queue;
    queue->words = static_cast<uint64_t*>(pages);
    queue->capacity = bytes / sizeof(uint64_t);
    queue->tid = static_cast<int32_t>(syscall(SYS_gettid));
    static thread_local StateOwner sOwner;
    (void)sOwner;
    auto* state = new ThreadState;
    state->queue = queue;
    tState = state;
    std::atomic<Queue*>& list = queueList();
    Queue* head = list.load(std::memory_order_relaxed);
    do {
        queue->next.store(head, std::memory_order_relaxed);
    } while (!list.compare_exchange_weak(head, queue, std::memory_order_release,
                                         std::memory_order_relaxed));
    return state;
}

inline ThreadState* threadState() {
    ThreadState* state = tState;
    if (__builtin_expect(state == nullptr, 0)) state = makeState();
    return state;
}

inline const FormatPlan* cachedPlan(ThreadState& state, const char* format) {
    ThreadState::Entry& entry =
            state.cache[(reinterpret_cast<uintptr_t>(format) >> 3) % kCacheEntries];
    if (__builtin_expect(entry.format == format, 1)) {
        if (entry.plan == &kNoPlan) return nullptr;
        // The same address may hold another text by now (a component unloaded, another loaded).
        if (__builtin_expect(std::strcmp(format, entry.plan->copy) == 0, 1)) return entry.plan;
    }
    const FormatPlan* plan = sharedPlan(format);
    entry.format = format;
    entry.plan = plan != nullptr ? plan : &kNoPlan;
    return plan;
}

// The tag as a record keeps it; null when its name cannot be kept.
inline const ThreadState::NameEntry* cachedName(ThreadState& state, const LogPriority& tag) {
    ThreadState::NameEntry& entry =
            state.names[(reinterpret_cast<uintptr_t>(&tag) >> 6) % kNameEntries];
    const uint64_t serial = Access::serial(tag);
    if (__builtin_expect(entry.tag == &tag && entry.serial == serial, 1)) return &entry;
    const char* name = sharedName(tag);
    if (name == nullptr) return nullptr;
    entry = ThreadState::NameEntry{&tag, serial, name};
    return &entry;
}

// ---- Records ----

// Room for `words` words in one piece from the head on: the start of the record, or null. A
// record that would run past the ring's end starts at its beginning, after a padding record.
inline uint64_t* reserve(Queue& queue, size_t words, uint64_t& start) {
    const uint64_t head = queue.head.load(std::memory_order_relaxed);
    const size_t mask = queue.capacity - 1;
    const size_t offset = head & mask;
    const size_t gap = offset + words > queue.capacity ? queue.capacity - offset : 0;
    const size_t needed = gap + words;
    // Also refuses a record larger than the ring: the head never trails the tail.
    if (head + needed - queue.tailSeen > queue.capacity) {
        queue.tailSeen = queue.tail.load(std::memory_order_acquire);
        if (head + needed - queue.tailSeen > queue.capacity) return nullptr;
    }
    if (gap > 0) queue.words[offset] = firstWord(gap, Kind::Padding, PLOG_FATAL);
    start = head + gap;
    uint64_t* const record = &queue.words[start & mask];
    if (record == nullptr) __builtin_unreachable();  // a queue always has its words
    return record;
}

// Waits, up to the waiting option's bound, for room the writer makes; false when none came.
bool waitForRoom(Queue& queue, size_t words, uint64_t& start, uint64_t*& at) {
    const uint32_t bound = gFullWaitMicroseconds.load(std::memory_order_relaxed);
    for (uint32_t waited = 0; waited < bound; waited += 50) {
        if ((gState.load(std::memory_order_seq_cst) & kOn) == 0) return false;
        wakeWriter();
        const timespec pause{0, 50L * 1000};
        (void)nanosleep(&pause, nullptr);
        at = reserve(queue, words, start);
        if (at != nullptr) return true;
    }
    return false;
}

// Fills in the header; returns the first word after it.
inline size_t writeHeader(uint64_t* record, const ThreadState::NameEntry& tag, uint64_t third) {
    record[kTicksWord] = plogCpuTicks();
    record[kThirdWord] = third;
    record[kSerialWord] = tag.serial;
    record[kNameWord] = reinterpret_cast<uintptr_t>(tag.name);
    return kHeaderWords;
}

// Publishes the record of `words` words at `start`; what the producer must do next.
inline Taken commit(Queue& queue, uint64_t* record, Kind kind, uint64_t start, size_t words,
                    pipeline_loglevel level) {
    record[0] = firstWord(words, kind, level);
    // Sequentially consistent, as the read of the state after it: see gState.
    queue.head.store(start + words, std::memory_order_seq_cst);
    const uint32_t state = gState.load(std::memory_order_seq_cst);
    if (__builtin_expect(state == kOn, 1)) return Taken::Queued;
    if ((state & kOn) == 0) return Taken::QueuedAfterStop;
    // An error level never waits for the writer's linger; other lines wake it only from sleep.
    const uint32_t wakeOn = level <= PLOG_ERROR ? (kWaiting | kAsleep) : kAsleep;
    if ((state & wakeOn) != 0 &&
        (gState.fetch_and(~(kWaiting | kAsleep), std::memory_order_seq_cst) &
         (kWaiting | kAsleep)) != 0) {
        wakeWriter();
    }
    return Taken::Queued;
}

inline uint64_t* reserveOrDrop(Queue& queue, size_t words, uint64_t& start) {
    uint64_t* record = reserve(queue, words, start);
    if (__builtin_expect(record == nullptr, 0) &&
        (gFullWaitMicroseconds.load(std::memory_order_relaxed) == 0 ||
         !waitForRoom(queue, words, start, record))) {
        queue.dropped.store(queue.dropped.load(std::memory_order_relaxed) + 1,
                            std::memory_order_relaxed);
        return nullptr;
    }
    return record;
}

}  // namespace

namespace {

[[gnu::always_inline]] inline Taken takeArguments(const LogPriority& tag, pipeline_loglevel level,
                                                  const char* format, va_list args)
        __attribute__((format(printf, 3, 0)));
[[gnu::always_inline]] inline Taken takeArguments(const LogPriority& tag, pipeline_loglevel level,
                                                  const char* format, va_list args) {
    ThreadState* state = threadState();
    if (state == nullptr) return Taken::NotTaken;
    const FormatPlan* plan = cachedPlan(*state, format);
    if (plan == nullptr) return Taken::NotPlanned;
    const ThreadState::NameEntry* kept = cachedName(*state, tag);
    if (kept == nullptr) return Taken::NotTaken;
    Queue& queue = *state->queue;
    uint64_t start;
    uint64_t* record = reserveOrDrop(queue, kHeaderWords + plan->wordsMost, start);
    if (record == nullptr) {
        // Its arguments are left unread: the caller's va_end is all a va_list needs.
        return Taken::Dropped;
    }
    size_t at = writeHeader(record, *kept, reinterpret_cast<uintptr_t>(plan));
    // A conversion's argument other than a string, as the word a record keeps.
    const auto takeWord = [&args](ArgKind kind) -> uint64_t {
        switch (kind) {
            case ArgKind::Int:
                return static_cast<uint64_t>(static_cast<int64_t>(va_arg(args, int)));
            case ArgKind::UInt:
                return va_arg(args, unsigned);
            case ArgKind::Long:
                return static_cast<uint64_t>(va_arg(args, long));
            case ArgKind::ULong:
                return va_arg(args, unsigned long);
            case ArgKind::LongLong:
                return static_cast<uint64_t>(va_arg(args, long long));
            case ArgKind::ULongLong:
                return va_arg(args, unsigned long long);
            case ArgKind::SSize:
                return static_cast<uint64_t>(va_arg(args, std::make_signed_t<size_t>));
            case ArgKind::Size:
                return va_arg(args, size_t);
            case ArgKind::IntMax:
                return static_cast<uint64_t>(va_arg(args, intmax_t));
            case ArgKind::UIntMax:
                return va_arg(args, uintmax_t);
            case ArgKind::PtrDiff:
                return static_cast<uint64_t>(va_arg(args, ptrdiff_t));
            case ArgKind::UPtrDiff:
                return va_arg(args, std::make_unsigned_t<ptrdiff_t>);
            case ArgKind::Double: {
                const double value = va_arg(args, double);
                uint64_t word;
                std::memcpy(&word, &value, sizeof(value));
                return word;
            }
            case ArgKind::Pointer:
                return reinterpret_cast<uintptr_t>(va_arg(args, void*));
            case ArgKind::String:
            case ArgKind::None:
                break;
        }
        return 0;
    };
    if (__builtin_expect(plan->plain, 1)) {
        // No '*' and no string: a word each.
        for (size_t i = 0; i < plan->count; ++i) record[at++] = takeWord(plan->kinds[i]);
        return commit(queue, record, Kind::Arguments, start, at, level);
    }
    for (size_t i = 0; i < plan->count; ++i) {
        const Conversion& conversion = plan->conversions[i];
        int32_t precision = conversion.precision;
        if (__builtin_expect(conversion.stars != 0, 0)) {
            for (uint8_t star = 0; star < conversion.stars; ++star) {
                const int value = va_arg(args, int);
                record[at++] = static_cast<uint64_t>(static_cast<int64_t>(value));
                if (conversion.starPrecision && star + 1 == conversion.stars) precision = value;
            }
        }
        if (conversion.kind != ArgKind::String) {
            record[at++] = takeWord(conversion.kind);
            continue;
        }
        const char* text = va_arg(args, const char*);
        if (text == nullptr) {
            record[at++] = kNullString;
            continue;
        }
        // Read as printf reads it: no further than its precision, nor than a text shows.
        const size_t limit =
                precision >= 0 ? std::min(static_cast<size_t>(precision), kStringMax) : kStringMax;
        // Its length word, then its bytes: one bounded scan, then one copy, with only the
        // record's place for them kept across the two calls.
        uint64_t* const place = &record[at];
        const size_t length = strnlen(text, limit);
        std::memcpy(place + 1, text, length);
        *place = length;
        at += 1 + wordsFor(length);
    }
    return commit(queue, record, Kind::Arguments, start, at, level);
}

// The deferWrite hook: a macro's line queued here at once, anything else by the writer's side.
int deferMessage(LogPriority& tag, pipeline_loglevel level, const char* format, va_list args)
        __attribute__((format(printf, 3, 0)));
int deferMessage(LogPriority& tag, pipeline_loglevel level, const char* format, va_list args) {
    const Taken taken = takeArguments(tag, level, format, args);
    if (__builtin_expect(taken == Taken::Queued, 1)) return 1;
    return gNotQueued.load(std::memory_order_relaxed)(tag, level, format, args, taken);
}

// The deferText hook: a handle's line, whose text the writer's side formats and queues.
int deferText(LogPriority& tag, pipeline_loglevel level, const char* format, va_list args)
        __attribute__((format(printf, 3, 0)));
int deferText(LogPriority& tag, pipeline_loglevel level, const char* format, va_list args) {
    return gNotQueued.load(std::memory_order_relaxed)(tag, level, format, args, Taken::NotPlanned);
}

[[gnu::constructor]] void subscribe() {
    g_coreHooks.deferWrite.function.store(deferMessage, std::memory_order_relaxed);
    g_coreHooks.deferText.store(deferText, std::memory_order_relaxed);
}

}  // namespace

Taken takeText(const LogPriority& tag, pipeline_loglevel level, const char* text, size_t length) {
    ThreadState* state = threadState();
    if (state == nullptr) return Taken::NotTaken;
    const ThreadState::NameEntry* kept = cachedName(*state, tag);
    if (kept == nullptr) return Taken::NotTaken;
    Queue& queue = *state->queue;
    const size_t words = kHeaderWords + wordsFor(length);
    uint64_t start;
    uint64_t* record = reserveOrDrop(queue, words, start);
    if (record == nullptr) return Taken::Dropped;
    const size_t at = writeHeader(record, *kept, length);
    std::memcpy(&record[at], text, length);
    queue.texts.store(queue.texts.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return commit(queue, record, Kind::Text, start, words, level);
}

void adoptQueuesInChild() {
    Queue* const own = tState != nullptr ? tState->queue : nullptr;
    for (Queue* queue = queueList().load(std::memory_order_relaxed); queue != nullptr;
         queue = queue->next.load(std::memory_order_relaxed)) {
        queue->tail.store(queue->head.load(std::memory_order_relaxed), std::memory_order_relaxed);
        queue->droppedReported = queue->dropped.load(std::memory_order_relaxed);
        if (queue == own) {
            queue->tid = static_cast<int32_t>(syscall(SYS_gettid));
        } else {
            queue->orphaned.store(true, std::memory_order_relaxed);
        }
    }
}

void freeQueue(Queue* queue) {
    (void)munmap(queue->words, queue->capacity * sizeof(uint64_t));
    gQueueBytes.fetch_sub(queue->capacity * sizeof(uint64_t), std::memory_order_relaxed);
    delete queue;
}

}  // namespace plog_internal::deferred
