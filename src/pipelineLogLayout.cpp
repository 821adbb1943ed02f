// The table of the layout version (pipelinelog/abi.h): every size, offset and constant of what a
// component compiles in, as that version has it. A layout changed without a new version, or a
// version bumped without its table, stops the library's build here. A field added where padding
// was changes no size or offset: give it its line here all the same.
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_set>

#include "pipelineLog.h"
#include "pipelinelog/capture.h"

// Works wholly at compile time: the static_asserts compare what the included headers declare with
// figures worked out here, and nothing is left to run. Positions are mostly formulas over the size
// of a pointer and of the standard library's types, so one table serves 32-bit and 64-bit builds.
// place() turns the end of one field into the start of the next, and the constants ending in At
// carry that position on to the fields behind it. A class's last assertion is usually its size,
// which also covers the padding at its end.
static_assert(PLOG_ABI_VERSION == 4,
              "a new layout version: write its table here in place of version 4's");

namespace {

using namespace plog_detail;

// Where a field of `align` goes after fields that end at `end`.
constexpr size_t place(size_t end, size_t align) {
    // Rounds up by whole division, so `align` must not be zero: place(36, 8) is 43 / 8 * 8 = 40,
    // while place(40, 8) stays 40.
    return (end + align - 1) / align * align;
}
constexpr size_t kPointer = sizeof(void*);
// Measured, not written as a number, because standard libraries differ: on 64-bit, std::string
// takes 32 bytes in libstdc++ and 24 in libc++.
constexpr size_t kString = sizeof(std::string);

// Offsets of classes that are not standard-layout (private fields, or the standard library's
// members): GCC and Clang give them as for any class without virtual bases.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

// ---- pipelineLog.h ----
static_assert(sizeof(pipeline_loglevel) == 4 &&
              std::is_same<std::underlying_type<pipeline_loglevel>::type, int32_t>::value);

// With a 32-byte string the level sits at 32 and ends at 36, and the string's alignment of 8
// rounds the whole entry up to 40.
static_assert(offsetof(LevelEntry, name) == 0);
static_assert(offsetof(LevelEntry, level) == kString);
static_assert(sizeof(LevelEntry) == place(kString + 4, alignof(std::string)));

// mName, mLevel, then the private mPropertyLevel, mLevelSource and mWriteCounts.
static_assert(offsetof(LogPriority, mName) == 0);
static_assert(offsetof(LogPriority, mLevel) == kString);
// offsetof cannot name the private fields from here, so the total size stands in for their places.
// With a 32-byte string and 8-byte pointers: 32 + 8 = 40, already a multiple of 8, then 8 + 8 more
// make 56.
static_assert(sizeof(LogPriority) == place(place(kString + 8, 8) + 8 + kPointer, 8));
static_assert(alignof(LogPriority) == 8);

using PriorityStore = std::unordered_set<LogPriority*>;
using RuleStore = std::list<LevelEntry>;
using NameStore = std::map<std::string, LogPriority*>;
// The aliases must name the same container types as Logger's fields, since their sizes give the
// offsets. With sizes of 56, 24 and 48 and 8-byte pointers, the list starts at 56, the map at 80
// and the index at 128, which makes Logger 144 bytes.
constexpr size_t kRulesAt = place(sizeof(PriorityStore), alignof(RuleStore));
constexpr size_t kNamesAt = place(kRulesAt + sizeof(RuleStore), alignof(NameStore));
constexpr size_t kIndexAt = place(kNamesAt + sizeof(NameStore), kPointer);
static_assert(offsetof(Logger, mPriorities) == 0);
static_assert(offsetof(Logger, mLevelList) == kRulesAt);
static_assert(offsetof(Logger, mPriorityMap) == kNamesAt);
static_assert(sizeof(Logger) == kIndexAt + 2 * kPointer);  // the index and its deleter

static_assert(offsetof(LogMessage, mPriority) == 0);
static_assert(offsetof(LogMessage, mLevel) == kPointer);
static_assert(offsetof(LogMessage, mSilent) == kPointer + 4);
// The 5 bytes after the pointer are the level's 4 and one for mSilent: 13 rounds up to 16 with
// 8-byte pointers, 9 to 12 with 4-byte ones.
static_assert(sizeof(LogMessage) == place(kPointer + 5, kPointer));

// ---- pipelinelog/detail.h ----
static_assert(sizeof(SiteLimit) == 4 && static_cast<int>(SiteLimit::None) == 0 &&
              static_cast<int>(SiteLimit::EveryN) == 1 &&
              static_cast<int>(SiteLimit::FirstN) == 2 &&
              static_cast<int>(SiteLimit::EveryMs) == 3);

// The numbers are pinned as well as the names: a kind inserted in the middle would renumber those
// after it and fail here.
static_assert(sizeof(SiteKind) == 4 && static_cast<int>(SiteKind::Name) == 0 &&
              static_cast<int>(SiteKind::Names) == 1 && static_cast<int>(SiteKind::Held) == 2 &&
              static_cast<int>(SiteKind::Enabled) == 3 &&
              static_cast<int>(SiteKind::EnabledNames) == 4 &&
              static_cast<int>(SiteKind::Check) == 5 && static_cast<int>(SiteKind::Raw) == 6);
static_assert(kSiteLevelNone == INT32_MIN);
// Plain numbers serve here because no offset depends on the size of a pointer. mCap and mCapLines
// take four bytes each, at 72 and 76, so mCapSecond still starts on a multiple of 8.
static_assert(offsetof(SiteCounts, mLines) == 0 && offsetof(SiteCounts, mBytes) == 8 &&
              offsetof(SiteCounts, mWindowStart) == 16 &&
              offsetof(SiteCounts, mWindowLines) == 24 &&
              offsetof(SiteCounts, mWindowBytes) == 32 && offsetof(SiteCounts, mLastLines) == 40 &&
              offsetof(SiteCounts, mLastBytes) == 48 && offsetof(SiteCounts, mLastDuration) == 56 &&
              offsetof(SiteCounts, mWarnedAt) == 64 && offsetof(SiteCounts, mCap) == 72 &&
              offsetof(SiteCounts, mCapLines) == 76 && offsetof(SiteCounts, mCapSecond) == 80 &&
              offsetof(SiteCounts, mDropped) == 88 && sizeof(SiteCounts) == 96);
static_assert(offsetof(SiteEntry, mModule) == 0);
static_assert(offsetof(SiteEntry, mFile) == kPointer);
static_assert(offsetof(SiteEntry, mFunction) == 2 * kPointer);
static_assert(offsetof(SiteEntry, mFormat) == 3 * kPointer);
static_assert(offsetof(SiteEntry, mLine) == 4 * kPointer);
static_assert(offsetof(SiteEntry, mLevel) == 4 * kPointer + 4);
static_assert(offsetof(SiteEntry, mLimit) == 4 * kPointer + 8);
static_assert(offsetof(SiteEntry, mKind) == 4 * kPointer + 12);
constexpr size_t kEntryStateAt = place(4 * kPointer + 16, kPointer);
static_assert(offsetof(SiteEntry, mState) == kEntryStateAt);
// The counts need 8-byte alignment even where pointers have 4 bytes: there the state ends at 36
// and the counts start at 40. With 8-byte pointers the state ends at 56 and they follow at once.
static_assert(offsetof(SiteEntry, mCounts) == place(kEntryStateAt + kPointer, 8));
constexpr size_t kEntryJoinedAt = place(kEntryStateAt + kPointer, 8) + sizeof(SiteCounts);
static_assert(offsetof(SiteEntry, mJoined) == kEntryJoinedAt);
static_assert(offsetof(SiteEntry, mInSection) == kEntryJoinedAt + 1);
static_assert(offsetof(SiteEntry, mSpecial) == kEntryJoinedAt + 4);
static_assert(offsetof(SiteEntry, mSiteLevel) == kEntryJoinedAt + 8);
// With 8-byte pointers the counts run from 56 to 152, the last fields end at 164, and the size
// rounds up to 168.
static_assert(sizeof(SiteEntry) == place(kEntryJoinedAt + 12, 8));
// The value 4, left out here, is kSiteNullName, checked below with CallSite; the four values are
// separate single bits.
static_assert(kSiteSelected == 1 && kSiteCapped == 2 && kSiteUnjoined == 8);

constexpr size_t kSiteLevelAt = place(4, kPointer);
static_assert(offsetof(CallSite, mNoLevel) == 0);
static_assert(offsetof(CallSite, mLevel) == kSiteLevelAt);
static_assert(offsetof(CallSite, mTag) == kSiteLevelAt + kPointer);
// With 8-byte pointers mLevel is at 8, mTag at 16, the limit state at 24, the flags at 32 and the
// entry at 40, 48 bytes in all. With 4-byte pointers mTag ends at 12, and the state moves up to
// 16.
constexpr size_t kSiteStateAt = place(kSiteLevelAt + 2 * kPointer, 8);
static_assert(offsetof(CallSite, mLimitState) == kSiteStateAt);
static_assert(offsetof(CallSite, mFlags) == kSiteStateAt + 8);
static_assert(kSiteNullName == 4);
static_assert(offsetof(CallSite, mEntry) == place(kSiteStateAt + 12, kPointer));
static_assert(sizeof(CallSite) == place(place(kSiteStateAt + 12, kPointer) + kPointer, 8));

static_assert(TagLimits::kTags == 16);
static_assert(offsetof(TagLimits::Slot, mSerial) == 0);
static_assert(offsetof(TagLimits::Slot, mState) == 8);
static_assert(sizeof(TagLimits::Slot) == 16);
static_assert(offsetof(TagLimits, mSlots) == 0);
// Sixteen slots of 16 bytes put the overflow state at 256, and its 8 bytes end the class at 264,
// whatever the size of a pointer.
static_assert(offsetof(TagLimits, mOverflow) == size_t{16} * 16);
static_assert(sizeof(TagLimits) == size_t{16} * 16 + 8);

static_assert(NameSite::kNames == 4);
static_assert(offsetof(NameSite::Known, mAt) == 0);
static_assert(offsetof(NameSite::Known, mSeenAt) == kPointer);
static_assert(offsetof(NameSite::Known, mTag) == 2 * kPointer);
static_assert(sizeof(NameSite::Known) == 3 * kPointer);
static_assert(offsetof(NameSite, mNoName) == 0);
static_assert(offsetof(NameSite, mKnown) == kPointer);
// One pointer for mNoName, then four Known entries of three pointers: 8 + 96 = 104 with 8-byte
// pointers. mNext ends at 108, mEntry goes to 112, and NameSite takes 120 bytes.
constexpr size_t kNameSiteNextAt = kPointer + size_t{4} * 3 * kPointer;
static_assert(offsetof(NameSite, mNext) == kNameSiteNextAt);
static_assert(offsetof(NameSite, mEntry) == place(kNameSiteNextAt + 4, kPointer));
static_assert(sizeof(NameSite) == place(place(kNameSiteNextAt + 4, kPointer) + kPointer, 8));
static_assert(offsetof(LimitedNameSite, mLimits) == sizeof(NameSite));
// NameSite's size is already a multiple of 8, so the limits follow it without a gap: 120 + 264 =
// 384 with 8-byte pointers.
static_assert(sizeof(LimitedNameSite) == sizeof(NameSite) + sizeof(TagLimits));

// decltype of a plain name gives its declared type, const included, so dropping the const fails
// here too.
static_assert(std::is_same<decltype(kNullTagLevel), const pipeline_loglevel>::value);

// ---- pipelinelog/capture.h ----
static_assert(alignof(RecordGeneration) == 64 && sizeof(RecordGeneration) == 64);
// The value fills only the first 8 of the 64 aligned bytes; the rest keeps other objects out of
// its block.
static_assert(offsetof(RecordGeneration, value) == 0 && sizeof(RecordGeneration::value) == 8);

static_assert(offsetof(RecordSite, mDecision) == 0);
static_assert(offsetof(RecordSite, mChange) == 8);
static_assert(offsetof(RecordSite, mTag) == place(12, kPointer));
static_assert(offsetof(RecordSite, mFormat) == place(12, kPointer) + kPointer);
static_assert(offsetof(RecordSite, mRejected) == place(12, kPointer) + 2 * kPointer);
static_assert(offsetof(RecordSite, mErrnoFormat) == place(12, kPointer) + 3 * kPointer);
// The first two fields end at 12. With 8-byte pointers the four pointers run from 16 to 48; with
// 4-byte ones they run from 12 to 28, and the size rounds up to 32.
static_assert(sizeof(RecordSite) == place(place(12, kPointer) + 4 * kPointer, 8));

// The decision word and the record words.
static_assert(kDecisionGenerationShift == 24 && kDecisionNameIdShift == 8);
// The errno flag is bit 16, the first above the name id's mask, so the two fit in one word without
// overlapping. The mask's 16 bits also fit exactly between the decision word's shifts of 8 and 24.
static_assert(kRecordHeaderWords == 5 && kRecordFormatWord == 2 && kRecordReplayWord == 3 &&
              kRecordNameWord == 4 && kRecordNameIdMask == 0xFFFF &&
              kRecordKeepsErrno == uint64_t{1} << 16);
static_assert(static_cast<int>(FormatAccepted::Refused) == 0 &&
              static_cast<int>(FormatAccepted::Kept) == 1 &&
              static_cast<int>(FormatAccepted::KeptWithErrno) == 2 &&
              sizeof(FormatAccepted) == sizeof(int));
static_assert(kRecordedStringMax == 64 && kRecordedArgsMax == 32);
// Both flags lie above the low 32 bits, so a 32-bit value can share their word.
static_assert(kStringCut == uint64_t{1} << 32 && kStringNull == uint64_t{1} << 33);
// 70 is the 64 of kRecordedStringMax and the 6 of the cut mark, so a change to either must be
// weighed against the buffer.
static_assert(sizeof(kCutMark) == 6 && kStringBufferSize == 70);
// is_same wants the exact pointer type: another parameter type, order or return type fails, even
// where a call would still convert.
static_assert(std::is_same<ReplayFunction,
                           void (*)(char*, const char*, const uint64_t*, uint64_t)>::value);
static_assert(static_cast<int>(SlotKind::None) == 0 && static_cast<int>(SlotKind::Word) == 1 &&
              static_cast<int>(SlotKind::TwoWords) == 2 && static_cast<int>(SlotKind::String) == 3);

#pragma GCC diagnostic pop

}  // namespace
