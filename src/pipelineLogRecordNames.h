// The recorder's name table: each recorded tag name's id (what a record keeps of its tag), its
// figures and its automatic write's last time.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "pipelineLogLocks.h"
#include "pipelinelog/capture.h"

namespace plog_internal::recorder {

// Per recorded tag name. Set once and never freed, for readers that hold no lock.
struct NameEntry {
    explicit NameEntry(std::string n) : name(std::move(n)) {}
    const std::string name;
    std::atomic<uint64_t> written{0};
    std::atomic<uint64_t> skipped{0};
    std::atomic<uint64_t> unwritable{0};
    std::atomic<uint64_t> freedOverwritten{0};  // of its freed lanes
    std::atomic<int64_t> lastAutoWrite{INT64_MIN};
};

// Ids are 1-based, 16 bits in a site's decision.
inline constexpr size_t kNamesMax = plog_detail::kRecordNameIdMask;

// The entry of `id`, null for 0 or an id not given out. Takes no lock.
NameEntry* nameOf(uint32_t id);
// How many ids were given out.
uint32_t nameCount();
// Recorded tags beyond the table.
uint64_t tagsRefused();

// A name's id, given out at its first call, or 0 when the table is full (the tag is then not
// recorded, and counted refused).
uint32_t internLocked(const std::string& name) REQUIRES(sPatternMutex);
// The id of a name given one, else 0.
uint32_t nameIdLocked(const std::string& name) REQUIRES(sPatternMutex);

}  // namespace plog_internal::recorder
