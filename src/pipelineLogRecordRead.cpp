// The recorder's readers: a flush or a dump copies every ring under the list lock, orders the
// records by capture time, and claims each record it writes in the ring itself, so that two
// readers never write one record.
//
// A read orders records by capture time, and records of equal time (the counter ticks slower
// than a thread records on some CPUs) by the order in which their rings were taken, then by
// position: a thread's older ring before its newer one. The list lock keeps every thread on its
// rings while a read copies them: a thread's older ring is always read by the same read as its
// newer one, or by an earlier one.
#include "pipelineLogRecordRead.h"
#include "pipelineLogRecordReplay.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pipelineLog.h"
#include "pipelineLogCrash.h"
#include "pipelineLogDeferred.h"
#include "pipelineLogLocks.h"
#include "pipelineLogNeverDestroyed.h"
#include "pipelineLogOutput.h"
#include "pipelineLogPlatform.h"
#include "pipelineLogRecordCapture.h"
#include "pipelineLogRecordDecision.h"
#include "pipelineLogRecordImage.h"
#include "pipelineLogRecordNames.h"
#include "pipelineLogRecordTime.h"
#include "pipelineLogWrite.h"
#include "pipelinelog/capture.h"

namespace plog_internal::recorder {

PLOG_NO_DESTROY std::mutex sFlushMutex;

namespace {

std::atomic<uint64_t> gSkipped{0};
thread_local bool tInFlush = false;

struct RingCopy {
    Ring* ring;
    std::vector<uint64_t> words;  // positions [begin, end)
    uint64_t begin = 0, start = 0, end = 0;
    // The ring's count of records and of its foreign ones, read before the copy.
    uint64_t sequence = 0, foreign = 0;
    uint64_t takenAt = 0;
    // The read's cut for the ring's thread: its records stamped up to it are all in the copies.
    uint64_t cut = UINT64_MAX;
    int32_t tid = 0;
};

struct Entry {
    uint64_t ticks;
    uint64_t takenAt;  // its ring's: orders records of equal time
    size_t ring;
    uint64_t position;
    uint64_t* words;  // the record's header, inside its RingCopy
};

// Copies the records of `ring` not consumed yet that no writer overwrote meanwhile.
void copyRing(Ring* ring, RingCopy* copy) {
    copy->ring = ring;
    copy->tid = ring->tid.load(std::memory_order_relaxed);
    copy->takenAt = ring->takenAt.load(std::memory_order_relaxed);
    // First: a record counted is in the copy or gone; one stored meanwhile may be copied
    // uncounted, which makes the overwritten figure low by it for this look, never high.
    copy->sequence = ring->sequence.load(std::memory_order_relaxed);
    copy->foreign = ring->foreign.load(std::memory_order_relaxed);
    const uint64_t commit = ring->commit.load(std::memory_order_acquire);
    const uint64_t tail = ring->tail.load(std::memory_order_relaxed);
    uint64_t begin = std::max(ring->consumed.load(std::memory_order_relaxed), tail);
    if (begin > commit) begin = commit;
    if (commit - begin > ring->capacity) begin = commit - ring->capacity;  // never, by the tail
    const size_t mask = ring->capacity - 1;
    copy->words.resize(static_cast<size_t>(commit - begin));
    for (uint64_t p = begin; p < commit; ++p) {
        copy->words[static_cast<size_t>(p - begin)] = loadWord(&ring->data[p & mask]);
    }
    // A word copied above that a writer changed means this load sees the tail it moved first.
    const uint64_t tailAfter = ring->tail.load(std::memory_order_relaxed);
    copy->begin = begin;
    copy->start = std::min(std::max(begin, tailAfter), commit);
    copy->end = commit;
}

// Calls `each(header, position)` for every record of the copy, padding left out.
template <typename Each>
void forEachRecord(RingCopy& copy, const Each& each) {
    uint64_t p = copy.start;
    while (p < copy.end) {
        uint64_t* header = &copy.words[static_cast<size_t>(p - copy.begin)];
        const uint64_t size = header[0] & kSizeMask;
        if (size == 0 || p + size > copy.end) break;  // cannot happen; never loop on it
        if ((header[0] & kPadding) == 0 && size >= kHeaderWords) each(header, p);
        p += size;
    }
}

bool earlier(const Entry& a, const Entry& b) {
    if (a.ticks != b.ticks) return a.ticks < b.ticks;
    if (a.takenAt != b.takenAt) return a.takenAt < b.takenAt;
    return a.position < b.position;
}

// The records of the copies that no reader wrote or took yet, up to each thread's cut, in
// capture order.
std::vector<Entry> entriesOf(std::vector<RingCopy>& copies) {
    std::vector<Entry> entries;
    for (size_t r = 0; r < copies.size(); ++r) {
        forEachRecord(copies[r], [&](uint64_t* header, uint64_t p) {
            const uint64_t stamp = header[kStampWord];
            if ((stamp & (kWritten | kClaimed)) == 0 && (stamp & kTicksMask) <= copies[r].cut) {
                entries.push_back(Entry{stamp & kTicksMask, copies[r].takenAt, r, p, header});
            }
        });
    }
    // Each ring is in order already; often only one has records.
    if (!std::is_sorted(entries.begin(), entries.end(), earlier)) {
        std::sort(entries.begin(), entries.end(), earlier);
    }
    return entries;
}

// Copies every ring, holding the list lock (no ring changes hands meanwhile). A thread goes on
// recording into its rings while they are copied one after another, so that a copy could hold a
// record of one of its rings and miss an earlier one of another: each thread's cut, the highest
// of its rings' last stamps read before any copy, leaves out what it recorded after that. So a
// read writes a prefix of each thread's records, and the next read goes on from there.
std::vector<RingCopy> copyRings() {
    std::vector<RingCopy> copies;
    const ListHold hold;
    std::unordered_map<uint64_t, uint64_t> cuts;  // by the thread's serial
    for (Ring* ring = rings().head.load(std::memory_order_acquire); ring != nullptr;
         ring = ring->next.load(std::memory_order_acquire)) {
        uint64_t& cut = cuts[ring->owner.load(std::memory_order_relaxed)];
        cut = std::max(cut, ring->lastStamp.load(std::memory_order_acquire));
    }
    // From the head as it is now: a ring pushed (without the lock) before a cut was read may
    // hold records up to that cut, and is copied; one pushed after holds none.
    for (Ring* ring = rings().head.load(std::memory_order_acquire); ring != nullptr;
         ring = ring->next.load(std::memory_order_acquire)) {
        copies.emplace_back();
        copyRing(ring, &copies.back());
        copies.back().cut = cuts[ring->owner.load(std::memory_order_relaxed)];
    }
    return copies;
}

}  // namespace

namespace {

// Rings handed over (their thread exited, took a ring of a new size, or no longer records their
// tag) that are now fully written go back for reuse, their pages given back, or are freed; not
// while a reader that holds no lock walks the list.
void freeWrittenRings(const std::vector<RingCopy>& copies) {
    const ListHold hold;
    size_t freeRings = 0;
    for (Ring* ring = rings().head.load(std::memory_order_acquire); ring != nullptr;
         ring = ring->next.load(std::memory_order_acquire)) {
        if (ring->state.load(std::memory_order_relaxed) == RingState::Free) ++freeRings;
    }
    for (const RingCopy& copy : copies) {
        Ring* ring = copy.ring;
        if (ring->state.load(std::memory_order_relaxed) != RingState::Orphaned ||
            ring->commit.load(std::memory_order_relaxed) !=
                    ring->consumed.load(std::memory_order_relaxed)) {
            continue;
        }
        if (freeRings < kFreeRingsKept && ring->capacity == ringWords()) {
            retireCountsLocked(ring);
            // Nothing left to overwrite: its next thread's first record moves no tail over
            // the words given back (which read as zero).
            ring->tail.store(ring->commit.load(std::memory_order_relaxed),
                             std::memory_order_relaxed);
            releaseWords(ring);
            ring->state.store(RingState::Free, std::memory_order_relaxed);
            ++freeRings;
            continue;
        }
        if (!unlinkRing(ring)) continue;
        // A reader without the lock that began before the unlink may still read it.
        if (gLockFreeReaders.load(std::memory_order_seq_cst) != 0) {
            relinkRing(ring);
            continue;
        }
        retireCountsLocked(ring);
        freeRing(ring);  // no writer: orphaned; no reader: this one holds sFlushMutex
    }
}

// Moves each copied ring's `consumed` past the written records at its start.
void advanceConsumed(std::vector<RingCopy>& copies) {
    for (RingCopy& copy : copies) {
        uint64_t consumed = copy.start;
        bool open = false;
        forEachRecord(copy, [&](const uint64_t* header, uint64_t p) {
            if (open) return;
            if ((header[kStampWord] & kWritten) == 0) {
                open = true;
                consumed = p;
            }
        });
        if (!open) consumed = copy.end;
        if (consumed > copy.ring->consumed.load(std::memory_order_relaxed)) {
            copy.ring->consumed.store(consumed, std::memory_order_relaxed);
        }
    }
}

uint64_t* stampIn(const RingCopy& copy, uint64_t position) {
    return &copy.ring->data[(position + kStampWord) & (copy.ring->capacity - 1)];
}

// Claims the record for this reader (sets kClaimed in the ring and in the copy): false when
// another reader took it or the writer overwrote it.
bool claim(RingCopy& copy, uint64_t position, uint64_t* header) {
    if (!flagRecord(stampIn(copy, position), header[kStampWord], kClaimed)) return false;
    header[kStampWord] |= kClaimed;
    return true;
}

// Marks a claimed record done: written, or found unwritable. Nothing when a crash's write took
// it over meanwhile (or its ring overwrote it, which the claim does not hold back).
void finish(RingCopy& copy, uint64_t position, uint64_t* header) {
    (void)flagRecord(stampIn(copy, position), header[kStampWord], kWritten);
    header[kStampWord] |= kWritten;
}

// Writes the records not written yet, each under its own tag and priority. Mode::All: all of
// them, in capture order. Mode::ForTag: the newest `limit` of tag `id`'s first, then, within what
// is left of the limit, the newest of other tags, each group in capture order; the records left
// out stay for a later write (counted skipped, once). Expects sFlushMutex held.
int flushLocked(Mode mode, int limit, uint32_t id) REQUIRES(sFlushMutex) {
    std::vector<RingCopy> copies = copyRings();
    std::vector<Entry> entries = entriesOf(copies);
    std::vector<Entry> chosen;
    if (mode == Mode::All) {
        chosen.swap(entries);
    } else {
        const size_t bound = static_cast<size_t>(std::max(limit, 0));
        std::vector<Entry> own, others;
        for (const Entry& entry : entries) {
            (nameIdOf(entry.words) == id ? own : others).push_back(entry);
        }
        const size_t ownCount = std::min(bound, own.size());
        const size_t otherCount = std::min(bound - ownCount, others.size());
        chosen.assign(own.end() - static_cast<long>(ownCount), own.end());
        chosen.insert(chosen.end(), others.end() - static_cast<long>(otherCount), others.end());
        // Left out: flagged once, so that each counts skipped once.
        const auto passOver = [&](const std::vector<Entry>& group, size_t keptFrom) {
            for (size_t i = 0; i < keptFrom; ++i) {
                const Entry& entry = group[i];
                if ((entry.words[kStampWord] & kPassedOver) != 0) continue;
                if (!flagRecord(stampIn(copies[entry.ring], entry.position),
                                entry.words[kStampWord], kPassedOver)) {
                    continue;
                }
                entry.words[kStampWord] |= kPassedOver;
                gSkipped.fetch_add(1, std::memory_order_relaxed);
                if (NameEntry* name = nameOf(nameIdOf(entry.words))) {
                    name->skipped.fetch_add(1, std::memory_order_relaxed);
                }
            }
        };
        passOver(own, own.size() - ownCount);
        passOver(others, others.size() - otherCount);
    }

    TimeConverter time;
    FormatScans scans;
    int written = 0;
    char line[64 + kTextBufferSize];
    char stamp[32];
    for (Entry& entry : chosen) {
        RingCopy& copy = copies[entry.ring];
        if (!claim(copy, entry.position, entry.words)) continue;
        NameEntry* name = nameOf(nameIdOf(entry.words));
        char* const stampEnd = time.format(time.realtime(entry.ticks), false, stamp);
        char* const text = linePrefix(line, stamp, static_cast<size_t>(stampEnd - stamp), copy.tid);
        if (name == nullptr || !replayScanned(entry.words, &scans, text)) {
            finish(copy, entry.position, entry.words);
            if (name != nullptr) name->unwritable.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        (void)plog_internal::writeToLog(static_cast<pipeline_loglevel>(levelOf(entry.words)),
                                        name->name.c_str(), line);
        finish(copy, entry.position, entry.words);
        name->written.fetch_add(1, std::memory_order_relaxed);
        ++written;
    }
    advanceConsumed(copies);
    freeWrittenRings(copies);
    return written;
}

// Writes with the flush lock, unless this thread is inside a flush already. Outside the
// analysis: `acquire` takes the lock by blocking or trying.
template <typename Lock>
NO_THREAD_SAFETY_ANALYSIS int flushWith(Lock&& acquire, Mode mode, int limit, uint32_t id) {
    if (tInFlush) return 0;
    std::unique_lock<std::mutex> lock(sFlushMutex, std::defer_lock);
    if (!acquire(lock)) return 0;
    tInFlush = true;
    const int written = flushLocked(mode, limit, id);
    tInFlush = false;
    return written;
}

}  // namespace

int flushRecords(Mode mode, int limit, uint32_t id) {
    return flushWith([](auto& lock) { return lock.lock(), true; }, mode, limit, id);
}

}  // namespace plog_internal::recorder

// The format was checked where the message was recorded; declared so here, the library's own
// formatting call is checked too.

using namespace plog_internal::recorder;
using plog_internal::kTextBufferSize;

int logFlushRecorded() {
    // The deferred writer's pending lines were written before any record is written now.
    (void)plog_internal::deferred::flushPending();
    return plog_internal::recorder::flushRecords(plog_internal::recorder::Mode::All, 0, 0);
}

void logDumpRecorded(int fd) {
    std::string out = "pipelinelog-recorded 1\n";
    {
        std::lock_guard<std::mutex> lock(sFlushMutex);
        std::vector<RingCopy> copies = copyRings();
        TimeConverter time;
        FormatScans scans;
        char text[kTextBufferSize];
        for (const Entry& entry : entriesOf(copies)) {
            NameEntry* name = nameOf(nameIdOf(entry.words));
            if (name == nullptr || !replayScanned(entry.words, &scans, text)) continue;
            char prefix[64];
            char* end = time.format(time.realtime(entry.ticks), true, prefix);
            (void)std::snprintf(end, static_cast<size_t>(prefix + sizeof(prefix) - end), " %5d %c ",
                                copies[entry.ring].tid, levelLetter(levelOf(entry.words)));
            out += prefix;
            out += name->name;
            out += ": ";
            // One line a record: a newline inside the text is written as the two bytes "\n".
            for (const char* c = text; *c != '\0'; ++c) {
                if (*c == '\n') {
                    out += "\\n";
                } else {
                    out += *c;
                }
            }
            out += '\n';
        }
    }
    (void)plog_internal::writeAll(fd, out);
}

plog_internal::RecorderFigures plog_internal::recorderFigures() {
    RecorderFigures figures;
    {
        std::lock_guard<std::mutex> lock(sPatternMutex);
        for (const RecordPattern& p : recording().active) {
            figures.patterns.emplace_back(p.pattern, p.level);
        }
    }
    const uint32_t names = nameCount();
    std::vector<TagFigures> tags(names);
    std::vector<bool> named(names);     // false for an id that no name took
    std::vector<uint64_t> made(names);  // records made, by the tags' and the rings' counts
    std::vector<uint64_t> unwritable(names);
    {
        // Under the flush lock: no reader changes what a ring holds, or retires a ring's counts
        // into its tag's, while they are read. Each tag's records are written, found unwritable,
        // kept, or else overwritten (or given up with a ring another thread took over).
        std::lock_guard<std::mutex> flush(sFlushMutex);
        for (uint32_t id = 1; id <= names; ++id) {
            TagFigures& tag = tags[id - 1];
            NameEntry* name = nameOf(id);
            if (name != nullptr && !name->unused.load(std::memory_order_acquire)) {
                named[id - 1] = true;
                tag.name = name->name;
                tag.written = name->written.load(std::memory_order_relaxed);
                tag.skipped = name->skipped.load(std::memory_order_relaxed);
                unwritable[id - 1] = name->unwritable.load(std::memory_order_relaxed);
                made[id - 1] = name->retired.load(std::memory_order_relaxed) +
                               name->foreign.load(std::memory_order_relaxed);
            }
        }
        std::vector<RingCopy> copies = copyRings();
        for (RingCopy& copy : copies) {
            Ring* ring = copy.ring;
            ++figures.rings;
            figures.bytes += ring->capacity * sizeof(uint64_t);
            forEachRecord(copy, [&](const uint64_t* header, uint64_t) {
                if ((header[kStampWord] & kWritten) != 0) return;
                const uint32_t id = nameIdOf(header);
                if (id >= 1 && id <= names) ++tags[id - 1].kept;
            });
            const uint32_t lane = ring->nameId.load(std::memory_order_relaxed);
            // (A foreign record counts before it is stored: one may be counted ahead.)
            if (lane >= 1 && lane <= names && copy.sequence > copy.foreign) {
                made[lane - 1] += copy.sequence - copy.foreign;
            }
        }
    }
    uint64_t unwritableAll = 0;
    for (uint32_t id = 1; id <= names; ++id) {
        if (!named[id - 1]) continue;
        TagFigures& tag = tags[id - 1];
        // A record stored while the rings were copied may be kept and not yet counted made.
        const uint64_t gone = tag.written + unwritable[id - 1] + tag.kept;
        tag.overwritten = made[id - 1] > gone ? made[id - 1] - gone : 0;
        figures.kept += tag.kept;
        figures.written += tag.written;
        figures.overwritten += tag.overwritten;
        unwritableAll += unwritable[id - 1];
        figures.tags.push_back(std::move(tag));
    }
    figures.skipped = gSkipped.load(std::memory_order_relaxed);
    figures.dropped = gDroppedAtCapture.load(std::memory_order_relaxed) + unwritableAll;
    figures.names = figures.tags.size();
    figures.tagsRefused = tagsRefused();
    return figures;
}

void plog_internal::appendRecorderDump(std::string& out) {
    if (!plog_detail::recorderArmed()) return;
    const plog_internal::RecorderFigures recorder = plog_internal::recorderFigures();
    for (const auto& [pattern, level] : recorder.patterns) {
        out += "record ";
        plog_internal::appendQuoted(out, pattern.data(), pattern.size());
        out += " level=" + std::to_string(static_cast<int>(level)) + "\n";
    }
    char figures[320];
    (void)std::snprintf(figures, sizeof(figures),
                        "recorder rings=%llu bytes=%llu kept=%llu overwritten=%llu "
                        "written=%llu skipped=%llu dropped=%llu names=%llu refused=%llu\n",
                        static_cast<unsigned long long>(recorder.rings),
                        static_cast<unsigned long long>(recorder.bytes),
                        static_cast<unsigned long long>(recorder.kept),
                        static_cast<unsigned long long>(recorder.overwritten),
                        static_cast<unsigned long long>(recorder.written),
                        static_cast<unsigned long long>(recorder.skipped),
                        static_cast<unsigned long long>(recorder.dropped),
                        static_cast<unsigned long long>(recorder.names),
                        static_cast<unsigned long long>(recorder.tagsRefused));
    out += figures;
    for (const plog_internal::TagFigures& tag : recorder.tags) {
        out += "recorded ";
        plog_internal::appendQuoted(out, tag.name.data(), tag.name.size());
        (void)std::snprintf(figures, sizeof(figures),
                            " kept=%llu written=%llu overwritten=%llu skipped=%llu\n",
                            static_cast<unsigned long long>(tag.kept),
                            static_cast<unsigned long long>(tag.written),
                            static_cast<unsigned long long>(tag.overwritten),
                            static_cast<unsigned long long>(tag.skipped));
        out += figures;
    }
    out += plog_internal::crashHandlersArmed() > 0 ? "crash handlers on\n" : "crash handlers off\n";
}
