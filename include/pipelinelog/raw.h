// PLOG_RAW's machinery, included by pipelineLog.h; see PLOG_RAW there for the contract.
#pragma once

#include "pipelinelog/detail.h"

namespace plog_detail {
inline namespace PLOG_ABI_NAMESPACE {

// The level argument of PLOG_RAW: the level type as it is, an integer as every call takes one.
constexpr pipeline_loglevel rawLevel(pipeline_loglevel level) {
    return level;
}
template <typename Level, typename = IfIntegerLevel<Level>>
constexpr pipeline_loglevel rawLevel(Level level) {
    return asLevel(level);
}

// Formats with the library's own formatter alone and writes one record of `tag` at `level`;
// returns what the log's writer returned. Async-signal-safe.
PLOG_EXPORT int rawWrite(LogPriority* tag, pipeline_loglevel level, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
// The same, for the site `site`, which joins the catalogue first where it is not in it yet (a
// component without a site section), taking no lock. Async-signal-safe.
PLOG_EXPORT int rawWriteAt(SiteEntry* site, LogPriority* tag, pipeline_loglevel level,
                           const char* format, ...) __attribute__((format(printf, 4, 5)));

}  // namespace PLOG_ABI_NAMESPACE
}  // namespace plog_detail

#define PLOG_RAW_(plogTag_, plogLevel_, ...)                                               \
    __extension__({                                                                        \
        constexpr const char* plogFunction_ = __func__;                                    \
        PLOG_SITE_ENTRY_(sPlogRawEntry_, PLOG_FORMAT_(__VA_ARGS__, 0),                     \
                         plog_detail::kSiteLevelNone, plog_detail::SiteLimit::None,        \
                         plog_detail::SiteKind::Raw);                                      \
        ([&]() -> int {                                                                    \
            LogPriority* const plogRawTag_ = (plogTag_);                                   \
            const pipeline_loglevel plogRawLevel_ = plog_detail::rawLevel(plogLevel_);     \
            if (plogRawTag_ == nullptr ||                                                  \
                __atomic_load_n(&plogRawTag_->mLevel, __ATOMIC_RELAXED) < plogRawLevel_) { \
                return 0;                                                                  \
            }                                                                              \
            return plog_detail::rawWriteAt(&sPlogRawEntry_, plogRawTag_, plogRawLevel_,    \
                                           __VA_ARGS__);                                   \
        }());                                                                              \
    })
