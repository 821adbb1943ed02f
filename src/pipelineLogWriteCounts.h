// The write counts: each tag's records and text bytes written, in per-thread shards of a pool kept
// apart from the tags, and the serial that names a tag for as long as it lives.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace plog_internal {

// One shard of a tag's counts of records and text bytes written. A thread adds to one shard for
// as long as it lives: one of its own while a shard is free, else the last one, which every
// thread without a shard of its own shares. A tag's shards lie kCountStride counts apart in a
// pooled block, so that each shard's counts of many tags fill lines that only its thread writes,
// and no count shares a line with any tag: a written message stores nothing near a tag's level.
// The pool keeps 16 bytes per shard, 256 per tag, reused when a tag is destroyed.
struct WriteCount {
    std::atomic<uint64_t> records;
    std::atomic<uint64_t> bytes;
};
inline constexpr size_t kCountShards = 16;
inline constexpr size_t kSharedShard = kCountShards - 1;
inline constexpr size_t kCountStride = 64;  // tags per block; a shard's row is 16 lines

// The calling thread's shard, kNoShard until its first write picks one: a plain TLS word, read on
// every written message (a pthread key's lookup cost as much as the rest of the count).
inline constexpr uint8_t kNoShard = kCountShards;
extern __thread uint8_t tWriterShard;
size_t pickWriterShard();
inline size_t writerShard() {
    const size_t shard = tWriterShard;
    if (__builtin_expect(shard == kNoShard, 0)) return pickWriterShard();
    return shard;
}

// Beside a tag's shards in the pool, at kCountStride * kIdentityRow from its shard 0, a cell that
// is no count: `records` holds the tag's serial while it lives (0 once it is destroyed), `bytes`
// the last serial given at that place. A serial is the place's number in its low 32 bits and
// how many tags have had the place in its high ones, so no two tags ever share one, even where
// one is made at the address of another destroyed.
inline constexpr size_t kIdentityRow = kCountShards;

// A tag's counts, zero, from the pool: its shard 0; shard s is at kCountStride * s from it. Gives
// the tag a serial of its own.
WriteCount* acquireWriteCounts();
// Gives a destroyed tag's counts back to the pool; never allocates.
void releaseWriteCounts(WriteCount* counts) noexcept;
// The pool's lock is 11 of the lock table (writeCountsMutex()).
// Whether the tag of `serial` still lives; without a lock, from any thread.
bool tagAlive(uint64_t serial);
// The counts of the tag of `serial` while it lives, else null. The pool never frees them: a count
// added as the tag ends is one more on its slot, which only a later tag reuses.
WriteCount* liveCounts(uint64_t serial);
// How many tags have been destroyed so far: a tag seen alive is alive still while it is unchanged.
extern std::atomic<uint64_t> g_tagsDestroyed;

}  // namespace plog_internal
