// Levels per call site. A selected string literal's site reads a level of its own, kept in its
// catalogue entry: its inline check's level pointer points there, and the library decides and
// writes its passes on that level, while the tag keeps its level at every other site. A site on
// a name that may change takes a level per (site, tag), kept by the catalogue.
#include "pipelineLogSiteLevels.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "pipelineLog.h"
#include "pipelineLogCatalogue.h"
#include "pipelineLogCore.h"
#include "pipelineLogKeys.h"
#include "pipelineLogPlatform.h"
#include "pipelineLogRecordText.h"
#include "pipelineLogSiteFlood.h"
#include "pipelineLogSiteSelector.h"

namespace plog_internal {
namespace {

using plog_detail::CallSite;
using plog_detail::NameSite;
using plog_detail::SiteKind;

// The selection whose level a site takes: the newest that matches, the calls' before the
// property's; null when none does.
const SiteSelection* chosenLocked(Catalogue& store, const SiteEntry& entry, const char* tag)
        REQUIRES(store.mutex) {
    const SiteSelection* chosen = nullptr;
    for (const std::vector<SiteSelection>* set : {&store.property, &store.calls}) {
        for (const SiteSelection& selection : *set) {
            if (siteSelected(selection.selector, entry.mFile, entry.mLine, entry.mFunction,
                             entry.mFormat, tag)) {
                chosen = &selection;
            }
        }
    }
    return chosen;
}

// Gives `entry` the level of the selection that chooses it, or its tag's again when none does.
// Only a string literal's site takes a level of its own. Returns whether a selection chose it.
// A site on a name that may change: each tag it knows takes the level of the selection that
// chooses the (site, tag) pair, kept by the catalogue; the inline check no longer finds such a
// tag's address, so its passes come to the library, which decides them on the pair's level.
// The site's other tags keep theirs. Returns whether a selection chose any of its tags.
bool applyNamesLocked(Catalogue& store, SiteEntry& entry) REQUIRES(store.mutex) {
    auto* site = static_cast<NameSite*>(entry.mState.load(std::memory_order_acquire));
    if (site == nullptr) return false;
    bool any = false;
    for (NameSite::Known& known : site->mKnown) {
        LogPriority* tag = known.mTag.load(std::memory_order_acquire);
        if (tag == nullptr) continue;
        const SiteSelection* chosen = chosenLocked(store, entry, tag->mName.c_str());
        const bool on = chosen != nullptr;
        if (on) {
            (void)setPairLevelLocked(store, entry, tag, true, chosen->level);
            // Marked before the address is hidden: a pass that finds the address hidden finds
            // the pair.
            setSiteBitsLocked(entry, plog_detail::kSiteTagSelected, true);
            known.mAt.store(&site->mNoName, std::memory_order_seq_cst);
            any = true;
        } else {
            // The tag's address comes back to the inline check at the library's next pass.
            (void)setPairLevelLocked(store, entry, tag, false, PLOG_INFO);
        }
    }
    if (!any) setSiteBitsLocked(entry, plog_detail::kSiteTagSelected, false);
    return any;
}

bool applyLocked(Catalogue& store, SiteEntry& entry) REQUIRES(store.mutex) {
    if (entry.mKind == SiteKind::Names) return applyNamesLocked(store, entry);
    if (entry.mKind != SiteKind::Name) return false;
    auto* site = static_cast<CallSite*>(entry.mState.load(std::memory_order_acquire));
    LogPriority* tag = site != nullptr ? site->mTag.load(std::memory_order_acquire) : nullptr;
    const SiteSelection* chosen =
            chosenLocked(store, entry, tag != nullptr ? tag->mName.c_str() : nullptr);
    if (chosen != nullptr) {
        __atomic_store_n(&entry.mSiteLevel, chosen->level, __ATOMIC_RELAXED);
        // Release pairs with the library's acquire: the level is stored before it is chosen.
        setSiteBitsLocked(entry, plog_detail::kSiteSelected, true);
        // An inline check that reads the tag's level reads the site's from now on; one that
        // reads the site's own placeholder goes to the library, which publishes the site's.
        if (tag != nullptr) {
            const pipeline_loglevel* expected = &tag->mLevel;
            site->mLevel.compare_exchange_strong(expected, &entry.mSiteLevel,
                                                 std::memory_order_release);
        }
        return true;
    }
    if ((entry.mSpecial.load(std::memory_order_relaxed) & plog_detail::kSiteSelected) != 0) {
        setSiteBitsLocked(entry, plog_detail::kSiteSelected, false);
        if (tag != nullptr) {
            const pipeline_loglevel* expected = &entry.mSiteLevel;
            site->mLevel.compare_exchange_strong(expected, &tag->mLevel, std::memory_order_release);
        }
    }
    return false;
}

// Whether `selection` chooses a site on a name that may change with one of the tags it knows.
bool namesMatched(const SiteSelection& selection, const SiteEntry& entry) {
    auto* site = static_cast<NameSite*>(entry.mState.load(std::memory_order_acquire));
    if (site == nullptr) return false;
    for (const NameSite::Known& known : site->mKnown) {
        LogPriority* tag = known.mTag.load(std::memory_order_acquire);
        if (tag != nullptr && siteSelected(selection.selector, entry.mFile, entry.mLine,
                                           entry.mFunction, entry.mFormat, tag->mName.c_str())) {
            return true;
        }
    }
    return false;
}

// The name of the tag a site's selection matches a tag term against: the tag a string
// literal's site (or its PLOG_ENABLED) found; null for any other site, or before it has one.
const char* tagNameOf(const SiteEntry& entry) {
    if (entry.mKind != SiteKind::Name && entry.mKind != SiteKind::Enabled) return nullptr;
    auto* site = static_cast<CallSite*>(entry.mState.load(std::memory_order_acquire));
    LogPriority* tag = site != nullptr ? site->mTag.load(std::memory_order_acquire) : nullptr;
    return tag != nullptr ? tag->mName.c_str() : nullptr;
}

bool capSelects(const SiteSelector& selector, const SiteEntry& entry) {
    return siteSelected(selector, entry.mFile, entry.mLine, entry.mFunction, entry.mFormat,
                        tagNameOf(entry));
}

void setCapLocked(Catalogue& store, SiteEntry& entry, int32_t cap) REQUIRES(store.mutex) {
    (void)store;
    entry.mCounts.mCap.store(cap, std::memory_order_relaxed);
    setSiteBitsLocked(entry, plog_detail::kSiteCapped, cap != 0);
}

// Gives `entry` the cap of the newest cap that matches it; a site none matches keeps its own.
void applyCapLocked(Catalogue& store, SiteEntry& entry) REQUIRES(store.mutex) {
    const SiteCapRule* chosen = nullptr;
    for (const SiteCapRule& rule : store.caps) {
        if (capSelects(rule.selector, entry)) chosen = &rule;
    }
    if (chosen != nullptr) setCapLocked(store, entry, chosen->cap);
}

void noteSelectionsLocked(Catalogue& store) REQUIRES(store.mutex) {
    store.anySelection.store(!store.calls.empty() || !store.property.empty() || !store.caps.empty(),
                             std::memory_order_release);
}

void siteAdded(SiteEntry& entry) NO_THREAD_SAFETY_ANALYSIS {
    // Called by the catalogue with its lock held, which the hook's type cannot say.
    Catalogue& store = catalogue();
    if (!store.anySelection.load(std::memory_order_relaxed)) return;
    (void)applyLocked(store, entry);
    applyCapLocked(store, entry);
}

// Every catalogued site again; returns how many of them `only` (when not null) chose.
int applyEverywhereLocked(Catalogue& store, const SiteSelection* only) REQUIRES(store.mutex) {
    noteSelectionsLocked(store);
    int matched = 0;
    for (CatalogueModule& module : store.modules) {
        const auto apply = [&](SiteEntry& entry) NO_THREAD_SAFETY_ANALYSIS {
            (void)applyLocked(store, entry);
            if (only == nullptr) return;
            if (entry.mKind == SiteKind::Names) {
                if (namesMatched(*only, entry)) ++matched;
                return;
            }
            if (entry.mKind != SiteKind::Name) return;
            auto* site = static_cast<CallSite*>(entry.mState.load(std::memory_order_acquire));
            LogPriority* tag =
                    site != nullptr ? site->mTag.load(std::memory_order_acquire) : nullptr;
            if (siteSelected(only->selector, entry.mFile, entry.mLine, entry.mFunction,
                             entry.mFormat, tag != nullptr ? tag->mName.c_str() : nullptr)) {
                ++matched;
            }
        };
        for (SiteEntry* const* at = module.begin; at != module.end; ++at) {
            if (*at != nullptr) apply(**at);
        }
        for (SiteEntry* entry : module.joined) apply(*entry);
    }
    return matched;
}

[[gnu::cold]] void warnSelection(const char* what, const std::string& text,
                                 const std::string& why) {
    char line[kTextBufferSize];
    (void)std::snprintf(line, sizeof(line), "%s \"%s\": %s", what, text.c_str(), why.c_str());
    (void)__android_log_write(ANDROID_LOG_WARN, kLibraryTag, line);
}

[[gnu::constructor]] void subscribe() {
    g_catalogueHooks.siteAdded.store(siteAdded, std::memory_order_relaxed);
}

}  // namespace

void readSiteProperty() {
    readFloodProperty();
    char value[PROPERTY_VALUE_MAX] = {};
    property_get(kSitesKey, value, "");
    std::vector<SiteSelection> selections;
    std::string error;
    Catalogue& store = catalogue();
    std::lock_guard<std::mutex> lock(store.mutex);
    if (store.propertyValue == value) return;
    store.propertyValue = value;
    if (!parseSiteSelections(value, selections, error)) {
        warnSelection(kSitesKey, value, error + "; the sites keep their levels");
        return;
    }
    store.property = std::move(selections);
    (void)applyEverywhereLocked(store, nullptr);
}

void clearSiteSelections() {
    Catalogue& store = catalogue();
    std::lock_guard<std::mutex> lock(store.mutex);
    store.calls.clear();
    store.property.clear();
    (void)applyEverywhereLocked(store, nullptr);
}

}  // namespace plog_internal

int logSetSiteLevel(const std::string& selector, pipeline_loglevel level) {
    plog_internal::SiteSelection selection;
    std::string error;
    if (!plog_internal::parseSiteSelector(selector, selection.selector, error)) {
        plog_internal::warnSelection("site selector", selector, error + "; nothing changed");
        return -1;
    }
    selection.level = level;
    selection.text = selector;
    plog_internal::Catalogue& store = plog_internal::catalogue();
    int matched;
    {
        std::lock_guard<std::mutex> lock(store.mutex);
        store.calls.push_back(std::move(selection));
        matched = plog_internal::applyEverywhereLocked(store, &store.calls.back());
    }
    if (matched == 0) {
        plog_internal::warnSelection("site selector", selector,
                                     "matches no call site yet; it applies to sites that do");
    }
    return matched;
}

void logClearSiteLevels() {
    plog_internal::Catalogue& store = plog_internal::catalogue();
    std::lock_guard<std::mutex> lock(store.mutex);
    store.calls.clear();
    (void)plog_internal::applyEverywhereLocked(store, nullptr);
}

int logSetSiteCap(const std::string& selector, int linesPerSecond) {
    plog_internal::SiteCapRule rule;
    std::string error;
    if (!plog_internal::parseSiteSelector(selector, rule.selector, error)) {
        plog_internal::warnSelection("site selector", selector, error + "; nothing changed");
        return -1;
    }
    rule.cap = linesPerSecond > 0 ? linesPerSecond : 0;
    rule.text = selector;
    plog_internal::Catalogue& store = plog_internal::catalogue();
    int matched = 0;
    {
        std::lock_guard<std::mutex> lock(store.mutex);
        // The newest cap on a selector replaces the one before it, and is the newest.
        auto& caps = store.caps;
        caps.erase(std::remove_if(caps.begin(), caps.end(),
                                  [&selector](const plog_internal::SiteCapRule& held) {
                                      return held.text == selector;
                                  }),
                   caps.end());
        caps.push_back(rule);
        plog_internal::noteSelectionsLocked(store);
        plog_internal::forEachSiteLocked(
                store, [&](plog_detail::SiteEntry& entry) NO_THREAD_SAFETY_ANALYSIS {
                    if (!plog_internal::capSelects(rule.selector, entry)) return;
                    plog_internal::setCapLocked(store, entry, rule.cap);
                    ++matched;
                });
    }
    if (matched == 0) {
        plog_internal::warnSelection("site selector", selector,
                                     "matches no call site yet; it applies to sites that do");
    }
    return matched;
}
