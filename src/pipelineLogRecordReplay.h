// The text of a record: its call replayed through the formatter it was captured for, into an
// ordinary buffer or into the crash write's signal-safe line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "pipelineLogRecordImage.h"
#include "pipelineLogRecordText.h"

namespace plog_internal::recorder {

// scanFormat() of each format a flush meets, by the format's address: a flush meets the same few
// formats again and again.
class FormatScans {
  public:
    bool scan(const char* format, uint64_t* stringMask, bool* usesErrno) {
        auto found = mScans.find(format);
        if (found == mScans.end()) {
            Scan scan;
            scan.replayable = scanFormat(format, &scan.mask, &scan.usesErrno);
            found = mScans.emplace(format, scan).first;
        }
        *stringMask = found->second.mask;
        *usesErrno = found->second.usesErrno;
        return found->second.replayable;
    }

  private:
    struct Scan {
        uint64_t mask = 0;
        bool replayable = false;
        bool usesErrno = false;
    };
    std::unordered_map<const char*, Scan> mScans;
};

// Formats the record's call into `text` (kTextBufferSize bytes); false for a format that cannot
// be replayed. `scans` null: scans the format each time (no allocation). A %m is written with the
// errno the record kept.
bool replayScanned(const uint64_t* header, FormatScans* scans, char* text);

// Formats the record's call into `text` (kTextBufferSize bytes); false for a format that cannot
// be replayed. Scans the format each time (no allocation).
bool replay(const uint64_t* header, char* text);

// "[recorded HH:MM:SS.uuuuuu tid N] " into `line`; returns the end.
char* linePrefix(char* line, const char* time, size_t timeLength, int32_t tid);

// The line a crash's write formats into: text replayed into it is formatted by the library's own
// formatter alone, which is signal-safe, and a format that formatter leaves to vsnprintf is not
// formatted, which signalSafeUnformatted() then tells. Every other reader's text is formatted
// as any message is. One crash writes at a time (its caller's guard).
inline constexpr size_t kSignalSafeLineSize = 64 + plog_internal::kTextBufferSize;
char* signalSafeLine();
// Whether a replay into the signal-safe line since the last clearSignalSafeUnformatted() was
// left unformatted.
bool signalSafeUnformatted();
void clearSignalSafeUnformatted();

// The letter of a record's level in a dump's line, by its priority.
char levelLetter(int32_t level);

}  // namespace plog_internal::recorder
