// The recorder's name table: each recorded tag name's id (what a record keeps of its tag), its
// figures and its automatic write's last time. Lock-free: a decision on any thread, a signal
// handler's included, finds or adds a name without waiting for another.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "pipelinelog/capture.h"

namespace plog_internal::recorder {

// Per recorded tag name. Set once and never freed, for readers that hold no lock.
struct NameEntry {
    NameEntry(std::string n, uint64_t h, uint32_t i) : name(std::move(n)), hash(h), id(i) {}
    const std::string name;
    const uint64_t hash;
    const uint32_t id;  // 0: beyond the table, not recorded
    // Records written, left out by an automatic write, found unwritable; its records in rings
    // freed or reused, and in the shared lanes of other tags: with the rings' own counts, the
    // records made.
    std::atomic<uint64_t> written{0};
    std::atomic<uint64_t> skipped{0};
    std::atomic<uint64_t> unwritable{0};
    std::atomic<uint64_t> retired{0};
    std::atomic<uint64_t> foreign{0};
    // Set when another thread added the same name first: no record has this id.
    std::atomic<bool> unused{false};
    std::atomic<int64_t> lastAutoWrite{INT64_MIN};
};

// Ids are 1-based, 16 bits in a site's decision.
inline constexpr size_t kNamesMax = plog_detail::kRecordNameIdMask;

// The entry of `id`, null for 0 or an id not given out; one marked unused when two threads added
// its name at once (each took an id, and one of them names no record).
NameEntry* nameOf(uint32_t id);
// The highest id given out: every name's id is at most this.
uint32_t nameCount();
// Recorded tag names beyond the table.
uint64_t tagsRefused();

// A name's id, given out at its first call, or 0 when the table is full (the tag is then not
// recorded, and counted refused once). Takes no lock; a name's first call allocates.
uint32_t internName(const std::string& name);
// The id of a name given one, else 0.
uint32_t findName(const std::string& name);

}  // namespace plog_internal::recorder
