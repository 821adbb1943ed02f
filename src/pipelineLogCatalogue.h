// The catalogue of call sites: every site of every loaded component, from its site section or
// joined by its first pass, kept by component so that an unloaded component takes its sites out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "pipelineLog.h"
#include "pipelineLogLocks.h"
#include "pipelineLogSiteSelector.h"
#include "pipelineLogThreadAnnotations.h"

namespace plog_internal {

using plog_detail::SiteEntry;

// One component's sites: the range of its site section and the sites that joined by a pass.
struct CatalogueModule {
    const void* module;
    SiteEntry* const* begin;
    SiteEntry* const* end;
    std::vector<SiteEntry*> joined;
};

// What the units above the catalogue are told, stored by them when the library is loaded.
struct CatalogueHooks {
    // A site entered the catalogue (its component loaded, or it joined), or found its tag; under
    // the catalogue lock.
    std::atomic<void (*)(SiteEntry& entry)> siteAdded{nullptr};
};
extern CatalogueHooks g_catalogueHooks;

// A cap of logSetSiteCap(): the sites its selector matches write at most `cap` lines a second
// (0: no cap), sites of components loaded later included.
struct SiteCapRule {
    SiteSelector selector;
    int32_t cap;
    std::string text;  // the selector as written: a later cap on the same text replaces it
};

struct Catalogue : CatalogueLock {
    std::vector<CatalogueModule> modules GUARDED_BY(mutex);
    // Components whose section holds entries of another size, which cannot be catalogued.
    size_t refused GUARDED_BY(mutex) = 0;
    // The selections in force, oldest first (the newest that matches a site gives its level):
    // those of logSetSiteLevel(), then the property's.
    std::vector<SiteSelection> calls GUARDED_BY(mutex);
    std::vector<SiteSelection> property GUARDED_BY(mutex);
    std::string propertyValue GUARDED_BY(mutex);
    // The caps in force, oldest first (the newest that matches a site gives its cap).
    std::vector<SiteCapRule> caps GUARDED_BY(mutex);
    // Whether any selection or cap is in force: until one is, a site's first pass takes no lock
    // for it.
    std::atomic<bool> anySelection{false};
};
Catalogue& catalogue();

// Takes in the sites joinLater() noted: those whose component is still in the catalogue.
void takePendingLocked(Catalogue& store) REQUIRES(store.mutex);

// Calls `visit(SiteEntry&)` for every catalogued site, under the catalogue lock: `visit` takes
// no lock and calls nothing that may load or unload a component.
template <typename Visit>
void forEachSiteLocked(Catalogue& store, Visit visit) REQUIRES(store.mutex) {
    takePendingLocked(store);
    for (CatalogueModule& module : store.modules) {
        for (SiteEntry* const* at = module.begin; at != module.end; ++at) {
            if (*at != nullptr) visit(**at);
        }
        for (SiteEntry* entry : module.joined) visit(*entry);
    }
}
template <typename Visit>
void forEachSite(Visit visit) {
    Catalogue& store = catalogue();
    std::lock_guard<std::mutex> lock(store.mutex);
    forEachSiteLocked(store, visit);
}

// Notes the site's state (its CallSite or NameSite) in its entry, and joins a site of a component
// without a site section: called by the library's first look at a site. One load once done.
inline void noteSite(SiteEntry& entry, void* state) {
    if (__builtin_expect(entry.mState.load(std::memory_order_acquire) != nullptr, 1)) return;
    entry.mState.store(state, std::memory_order_release);
    if (!entry.mJoined.load(std::memory_order_relaxed)) plog_detail::catalogueJoin(&entry);
}

// A site of a component without a site section whose pass may not lock or allocate (PLOG_RAW
// in a signal handler, a failed PLOG_CHECK in a dying process): noted, with no lock, for the
// catalogue to take in at its next look under its lock. Async-signal-safe. A site noted while
// every place for one is taken tries again at its next pass.
void joinLater(SiteEntry& entry);
// A site whose first pass found its tag: the selections in force that name tags are applied to
// it, and a string literal's site takes what its entry says of it (selected, capped). No lock
// while no selection is in force and the entry says nothing.
void siteFoundTag(SiteEntry& entry);

// Sets or clears `bits` (kSiteSelected, kSiteCapped) of a site: in its entry and, for a string
// literal's site that has run, in its CallSite, which its written pass reads. Under the
// catalogue lock, which every change of these bits holds.
void setSiteBitsLocked(SiteEntry& entry, uint32_t bits, bool on);

// The level a selection gives `tag` at a site on a name that may change, or null while none
// does: one load for a site no selection names, no lock.
const pipeline_loglevel* pairLevel(const SiteEntry& entry, const LogPriority* tag);
// The same, read in the order of the selections' own stores (sequentially consistent), for a
// pass that has just shown a tag's address to the inline check and must hide it again if a
// selection came meanwhile.
bool pairSelectedNow(const SiteEntry& entry, const LogPriority* tag);
// Gives `tag` at `entry` the level `level`, or ends its own level when `on` is false; under the
// catalogue lock. Returns whether the pair has a level of its own now.
bool setPairLevelLocked(Catalogue& store, SiteEntry& entry, const LogPriority* tag, bool on,
                        pipeline_loglevel level) REQUIRES(store.mutex);

}  // namespace plog_internal
