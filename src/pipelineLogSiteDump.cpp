// The call sites in the dump and the catalogue's text: copied under the catalogue lock, as a
// component may unload once it is released, and formatted outside it.
#include "pipelineLogSiteDump.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "pipelineLog.h"
#include "pipelineLogCatalogue.h"
#include "pipelineLogOutput.h"
#include "pipelineLogSiteFlood.h"

namespace plog_internal {
namespace {

using plog_detail::SiteKind;
using plog_detail::SiteLimit;

// The dump's list of the busiest sites, and how much of each one's format it shows.
constexpr size_t kBusiestSites = 10;
// Counted in bytes: a format of 60 bytes shows as its first 48 and "...", while one of exactly 48
// shows whole.
constexpr size_t kFormatShown = 48;

// What the text of one site shows, copied from its entry and its state.
struct SiteLine {
    // Strings of their own, not pointers to the entry's, because sorting and formatting go on
    // after forEachSite() has returned.
    std::string file, function, format, tags, tagLevels;
    int32_t line, level;
    SiteLimit limit;
    SiteKind kind;
    uint64_t lines, bytes;
    // siteLevel is worth showing only when this is set; siteCatalogueText() leaves it out
    // otherwise.
    bool selected;
    pipeline_loglevel siteLevel;
    int32_t cap;
    // The two rates below count only when this is true. siteRate() leaves them untouched when it
    // has nothing to tell, so they then stay 0.
    bool rated;
    double linesPerSecond, bytesPerSecond;
};

// The names of the tags a site has found so far, comma-separated; "held" for a held tag's site,
// whose tags belong to their callers and may be gone.
// For a site on a name that may change, its tags a selection gives a level of their own there,
// as `name:level` comma-separated; empty when none.
std::string tagLevelsOf(const SiteEntry& entry) {
    // Must come before the cast below: the state is a NameSite only for some kinds. A site of kind
    // EnabledNames has one too, but gets no levels here.
    if (entry.mKind != SiteKind::Names) return "";
    const void* const state = entry.mState.load(std::memory_order_acquire);
    if (state == nullptr) return "";
    std::string levels;
    for (const auto& known : static_cast<const plog_detail::NameSite*>(state)->mKnown) {
        const LogPriority* tag = known.mTag.load(std::memory_order_acquire);
        // An empty slot of mKnown has a null tag and is passed over, as is a tag without a level
        // of its own at this site.
        const pipeline_loglevel* own = tag != nullptr ? pairLevel(entry, tag) : nullptr;
        if (own == nullptr) continue;
        if (!levels.empty()) levels += ',';
        // A tag "sensor" with level 3 gives `sensor:3`. The level is loaded atomically through the
        // pointer, as it may be stored to while the text is built.
        levels += tag->mName + ':' +
                  std::to_string(static_cast<int>(__atomic_load_n(own, __ATOMIC_RELAXED)));
    }
    return levels;
}

// The kind decides what the state is cast to: a CallSite with one tag, or a NameSite with several.
// A null state, or one without tags yet, gives an empty string.
std::string tagsOf(const SiteEntry& entry) {
    const void* const state = entry.mState.load(std::memory_order_acquire);
    switch (entry.mKind) {
        // Answered from the kind alone; the state is not looked into, so no pointer to a caller's
        // tag is followed.
        case SiteKind::Held:
        case SiteKind::Raw:
        case SiteKind::Check:
            return "held";
        case SiteKind::Name:
        case SiteKind::Enabled: {
            if (state == nullptr) return "";
            const auto& site = *static_cast<const plog_detail::CallSite*>(state);
            const LogPriority* tag = site.mTag.load(std::memory_order_acquire);
            return tag != nullptr ? tag->mName : "";
        }
        case SiteKind::Names:
        case SiteKind::EnabledNames: {
            if (state == nullptr) return "";
            const auto& site = *static_cast<const plog_detail::NameSite*>(state);
            std::string tags;
            for (const plog_detail::NameSite::Known& known : site.mKnown) {
                const LogPriority* tag = known.mTag.load(std::memory_order_acquire);
                if (tag == nullptr) continue;
                if (!tags.empty()) tags += ',';
                tags += tag->mName;
            }
            return tags;
        }
    }
    // Reached only by a value that is none of the cases above; kindName() and limitName() answer
    // "unknown" for such a value.
    return "";
}

const char* kindName(SiteKind kind) {
    switch (kind) {
        case SiteKind::Name:
            return "name";
        case SiteKind::Names:
            return "names";
        case SiteKind::Held:
            return "held";
        case SiteKind::Enabled:
        // Both kinds give the same word, so the text does not tell a fixed name from a changing
        // one here.
        case SiteKind::EnabledNames:
            return "enabled";
        case SiteKind::Check:
            return "check";
        case SiteKind::Raw:
            return "raw";
    }
    return "unknown";
}

const char* limitName(SiteLimit limit) {
    switch (limit) {
        case SiteLimit::None:
            return "none";
        case SiteLimit::EveryN:
            return "everyN";
        case SiteLimit::FirstN:
            return "firstN";
        case SiteLimit::EveryMs:
            return "everyMs";
    }
    return "unknown";
}

// Copies what the text needs of each site, and sets `refused` to the catalogue's count. This is
// more than a read: siteRate() looks at the flood window, so taking a dump can move a site's
// window on or write its rate warning.
std::vector<SiteLine> copySites(size_t& refused) {
    std::vector<SiteLine> sites;
    // Read once, so that the rates of all sites are measured to the same moment and can be
    // compared.
    const int64_t now = floodNow();
    forEachSite([&sites, now](SiteEntry& entry) {
        // Filled by position: the values must stay in the order of SiteLine's fields. Null strings
        // become empty ones, since a std::string cannot be built from null.
        SiteLine site{
                entry.mFile != nullptr ? entry.mFile : "",
                entry.mFunction != nullptr ? entry.mFunction : "",
                entry.mFormat != nullptr ? entry.mFormat : "",
                tagsOf(entry),
                tagLevelsOf(entry),
                entry.mLine,
                entry.mLevel,
                entry.mLimit,
                entry.mKind,
                linesOf(entry),
                entry.mCounts.mBytes.load(std::memory_order_relaxed),
                (entry.mSpecial.load(std::memory_order_acquire) & plog_detail::kSiteSelected) != 0,
                __atomic_load_n(&entry.mSiteLevel, __ATOMIC_RELAXED),
                entry.mCounts.mCap.load(std::memory_order_relaxed),
                false,
                0,
                0};
        // Called after the line is built because it writes through references into it.
        site.rated = siteRate(entry, now, site.linesPerSecond, site.bytesPerSecond);
        sites.push_back(std::move(site));
    });
    // Locked only now, after the walk: std::mutex is not recursive, so this lock must not be taken
    // inside a walk that holds it. The count is therefore read a moment after the sites were
    // copied.
    Catalogue& store = catalogue();
    std::lock_guard<std::mutex> lock(store.mutex);
    refused = store.refused;
    return sites;
}

// Puts the space in front, so fields can be added in any number without a trailing separator. The
// value goes through appendQuoted() with its size, while the plain numbers are appended without
// quotes.
void appendField(std::string& out, const char* key, const std::string& value) {
    out += ' ';
    out += key;
    out += '=';
    appendQuoted(out, value.data(), value.size());
}

}  // namespace

std::string siteCatalogueText() {
    size_t refused = 0;
    std::vector<SiteLine> sites = copySites(refused);
    std::sort(sites.begin(), sites.end(), [](const SiteLine& a, const SiteLine& b) {
        return std::tie(a.file, a.line, a.format) < std::tie(b.file, b.line, b.format);
    });
    std::string out = "pipelinelog-sites 1\n";
    // The longest use is the pair of totals: two labels of 7 characters and two numbers of at most
    // 20 digits, 54 in all and the terminator.
    char numbers[160];
    for (const SiteLine& site : sites) {
        out += "site";
        appendField(out, "file", site.file);
        (void)std::snprintf(numbers, sizeof(numbers), " line=%" PRId32, site.line);
        out += numbers;
        appendField(out, "function", site.function);
        out += " kind=";
        out += kindName(site.kind);
        // Fields that do not apply are left out, here and for siteLevel, tagLevels and cap below,
        // so a reader must go by the keys and not by position.
        if (site.level != plog_detail::kSiteLevelNone) {
            out += " level=" + std::to_string(site.level);
        }
        out += " limit=";
        out += limitName(site.limit);
        appendField(out, "tags", site.tags);
        (void)std::snprintf(numbers, sizeof(numbers), " lines=%" PRIu64 " bytes=%" PRIu64,
                            site.lines, site.bytes);
        out += numbers;
        if (site.selected) out += " siteLevel=" + std::to_string(static_cast<int>(site.siteLevel));
        if (!site.tagLevels.empty()) appendField(out, "tagLevels", site.tagLevels);
        if (site.cap != 0) out += " cap=" + std::to_string(site.cap);
        appendField(out, "format", site.format);
        out += '\n';
    }
    if (refused != 0) {
        out += "uncatalogued components=" + std::to_string(refused) + "\n";
    }
    return out;
}

// The count covers every copied site, while the "busy" lines cover at most kBusiestSites of them.
void appendSiteDump(std::string& out) {
    size_t refused = 0;
    std::vector<SiteLine> sites = copySites(refused);
    out += "sites catalogued=" + std::to_string(sites.size());
    if (refused != 0) out += " uncatalogued=" + std::to_string(refused);
    out += " flood=" + std::to_string(floodLinesPerSecond()) + "\n";
    // The sites that wrote most lately, by lines a second, most first.
    std::vector<const SiteLine*> busiest;
    // Holds pointers into `sites`, which must not grow or be reordered from here on. A site
    // without a rate, or with a rate of zero, is not listed.
    for (const SiteLine& site : sites) {
        if (site.rated && site.linesPerSecond > 0) busiest.push_back(&site);
    }
    std::sort(busiest.begin(), busiest.end(), [](const SiteLine* a, const SiteLine* b) {
        return a->linesPerSecond > b->linesPerSecond;
    });
    // Only after the sort, so that the cut drops the slowest; with ten sites or fewer nothing is
    // cut.
    if (busiest.size() > kBusiestSites) busiest.resize(kBusiestSites);
    char numbers[96];
    for (const SiteLine* site : busiest) {
        const char* slash = std::strrchr(site->file.c_str(), '/');
        const std::string where = (slash != nullptr ? slash + 1 : site->file.c_str()) +
                                  std::string(":") + std::to_string(site->line);
        out += "busy ";
        appendQuoted(out, where.data(), where.size());
        appendField(out, "tags", site->tags);
        (void)std::snprintf(numbers, sizeof(numbers), " lines/s=%.1f bytes/s=%.0f",
                            site->linesPerSecond, site->bytesPerSecond);
        out += numbers;
        // Cut before quoting, so the limit counts the format's own bytes and not what quoting
        // adds.
        const std::string cut = site->format.size() > kFormatShown
                                        ? site->format.substr(0, kFormatShown) + "..."
                                        : site->format;
        appendField(out, "format", cut);
        out += '\n';
    }
}

}  // namespace plog_internal

std::string logSiteCatalogue() {
    return plog_internal::siteCatalogueText();
}
