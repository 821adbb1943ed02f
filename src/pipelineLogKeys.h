// The system properties the library reads and the tag of its own records, spelled once.
#pragma once

namespace plog_internal {

// The start of every tag's own level property; the name follows, up to its first NUL.
inline constexpr char kLevelKeyPrefix[] = "persist.vendor.cam.plog.";
// The switch that turns every tag off.
inline constexpr char kOffKey[] = "persist.vendor.cam.plog.off";
// The recorder's list of patterns.
inline constexpr char kRecordKey[] = "persist.vendor.cam.plog.record";
// The levels per call site: "<selector>:<level>" clauses.
inline constexpr char kSitesKey[] = "persist.vendor.cam.plog.sites";
// The lines a second above which a call site is warned.
inline constexpr char kFloodKey[] = "persist.vendor.cam.plog.flood";
// The tag of the library's own warning records.
inline constexpr char kLibraryTag[] = "pipelinelog";

}  // namespace plog_internal
