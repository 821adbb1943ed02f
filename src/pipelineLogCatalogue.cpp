// The catalogue of call sites: the components' site sections as they load and unload, and the
// sites that join at their first pass.
#include "pipelineLogCatalogue.h"

#include <algorithm>

#include "pipelineLogNeverDestroyed.h"

namespace plog_internal {

CatalogueHooks g_catalogueHooks;

// Never destroyed: a component unloads, and its sites leave, after the library's statics may
// have gone at exit.
Catalogue& catalogue() {
    return neverDestroyed<Catalogue>();
}

namespace {

CatalogueModule* findLocked(Catalogue& store, const void* module) REQUIRES(store.mutex) {
    for (CatalogueModule& known : store.modules) {
        if (known.module == module) return &known;
    }
    return nullptr;
}

// One (site, tag) pair a selection has given a level of its own. Never freed: a pass may read
// one while a selection ends; a pair that ends is kept inactive and taken again by the same pair.
struct SitePair {
    const SiteEntry* entry;
    const LogPriority* tag;
    pipeline_loglevel level;  // atomic loads and stores
    std::atomic<bool> active{false};
    SitePair* next;
};
// The pairs, newest first; pushed under the catalogue lock, read with no lock.
std::atomic<SitePair*> gPairs{nullptr};

SitePair* pairOf(const SiteEntry& entry, const LogPriority* tag, std::memory_order order) {
    for (SitePair* pair = gPairs.load(order); pair != nullptr; pair = pair->next) {
        if (pair->entry == &entry && pair->tag == tag) return pair;
    }
    return nullptr;
}

// The sites joinLater() noted, each with its component, so that one whose component has gone
// is dropped without its entry being read. A place goes free -> filling -> full -> free.
struct PendingSite {
    std::atomic<int> state{0};
    std::atomic<SiteEntry*> entry{nullptr};
    std::atomic<const void*> module{nullptr};
};
constexpr int kPendingFree = 0, kPendingFilling = 1, kPendingFull = 2;
constexpr size_t kPendingSites = 64;
PendingSite gPending[kPendingSites];

// Drops the noted sites of `module`, which leaves the catalogue.
void dropPendingLocked(Catalogue& store, const void* module) REQUIRES(store.mutex) {
    (void)store;
    for (PendingSite& pending : gPending) {
        if (pending.state.load(std::memory_order_acquire) != kPendingFull) continue;
        if (pending.module.load(std::memory_order_relaxed) != module) continue;
        pending.state.store(kPendingFree, std::memory_order_release);
    }
}

void announceLocked(Catalogue& store, SiteEntry& entry) REQUIRES(store.mutex) {
    (void)store;
    if (auto added = g_catalogueHooks.siteAdded.load(std::memory_order_relaxed)) added(entry);
}

void joinLocked(Catalogue& store, CatalogueModule& module, SiteEntry& entry) REQUIRES(store.mutex) {
    entry.mSpecial.fetch_and(~plog_detail::kSiteUnjoined, std::memory_order_relaxed);
    module.joined.push_back(&entry);
    announceLocked(store, entry);
}

}  // namespace

void joinLater(SiteEntry& entry) {
    if (entry.mInSection || entry.mJoined.load(std::memory_order_relaxed)) return;
    // Claimed once: the catalogue sets nothing back, so a site noted is not noted again.
    if (entry.mJoined.exchange(true, std::memory_order_acq_rel)) return;
    for (PendingSite& pending : gPending) {
        int expected = kPendingFree;
        if (!pending.state.compare_exchange_strong(expected, kPendingFilling,
                                                   std::memory_order_acquire)) {
            continue;
        }
        pending.entry.store(&entry, std::memory_order_relaxed);
        pending.module.store(entry.mModule, std::memory_order_relaxed);
        // Release pairs with the catalogue's acquire: the entry and its component come with it.
        pending.state.store(kPendingFull, std::memory_order_release);
        return;
    }
    entry.mJoined.store(false, std::memory_order_relaxed);  // every place taken: a later pass
}

void takePendingLocked(Catalogue& store) {
    for (PendingSite& pending : gPending) {
        if (pending.state.load(std::memory_order_acquire) != kPendingFull) continue;
        // A component still in the catalogue is still loaded: its entry may be read.
        CatalogueModule* module = findLocked(store, pending.module.load(std::memory_order_relaxed));
        if (module != nullptr)
            joinLocked(store, *module, *pending.entry.load(std::memory_order_relaxed));
        pending.state.store(kPendingFree, std::memory_order_release);
    }
}

void setSiteBitsLocked(SiteEntry& entry, uint32_t bits, bool on) {
    // Release pairs with the passes' acquire: a selected site's level is stored before.
    if (on) {
        entry.mSpecial.fetch_or(bits, std::memory_order_release);
    } else {
        entry.mSpecial.fetch_and(~bits, std::memory_order_release);
    }
    if (entry.mKind != plog_detail::SiteKind::Name) return;
    auto* site = static_cast<plog_detail::CallSite*>(entry.mState.load(std::memory_order_acquire));
    if (site == nullptr) return;  // its first pass takes them (siteFoundTag)
    if (on) {
        site->mFlags.fetch_or(bits, std::memory_order_release);
    } else {
        site->mFlags.fetch_and(~bits, std::memory_order_release);
    }
}

const pipeline_loglevel* pairLevel(const SiteEntry& entry, const LogPriority* tag) {
    // Acquire pairs with the selection's release: a pair is pushed before its site is marked.
    if ((entry.mSpecial.load(std::memory_order_acquire) & plog_detail::kSiteTagSelected) == 0) {
        return nullptr;
    }
    SitePair* pair = pairOf(entry, tag, std::memory_order_acquire);
    return pair != nullptr && pair->active.load(std::memory_order_acquire) ? &pair->level : nullptr;
}

bool pairSelectedNow(const SiteEntry& entry, const LogPriority* tag) {
    SitePair* pair = pairOf(entry, tag, std::memory_order_seq_cst);
    return pair != nullptr && pair->active.load(std::memory_order_seq_cst);
}

bool setPairLevelLocked(Catalogue& store, SiteEntry& entry, const LogPriority* tag, bool on,
                        pipeline_loglevel level) {
    (void)store;
    SitePair* pair = pairOf(entry, tag, std::memory_order_relaxed);
    if (!on) {
        if (pair != nullptr) pair->active.store(false, std::memory_order_seq_cst);
        return false;
    }
    if (pair == nullptr) {
        pair = new SitePair{&entry, tag, level, {}, gPairs.load(std::memory_order_relaxed)};
        gPairs.store(pair, std::memory_order_release);
    }
    __atomic_store_n(&pair->level, level, __ATOMIC_RELAXED);
    // After its level; sequentially consistent with the hiding of the tag's address that
    // follows, which a pass showing the address checks against.
    pair->active.store(true, std::memory_order_seq_cst);
    return true;
}

void siteFoundTag(SiteEntry& entry) {
    Catalogue& store = catalogue();
    if (!store.anySelection.load(std::memory_order_acquire) &&
        entry.mSpecial.load(std::memory_order_acquire) == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(store.mutex);
    constexpr uint32_t kBits = plog_detail::kSiteSelected | plog_detail::kSiteCapped;
    const uint32_t bits = entry.mSpecial.load(std::memory_order_relaxed) & kBits;
    setSiteBitsLocked(entry, bits, true);
    setSiteBitsLocked(entry, kBits & ~bits, false);
    announceLocked(store, entry);
}

}  // namespace plog_internal

using plog_internal::Catalogue;
using plog_internal::CatalogueModule;

void plog_detail::catalogueAdd(const void* module, SiteEntry* const* begin, SiteEntry* const* end,
                               size_t entrySize) {
    Catalogue& store = plog_internal::catalogue();
    std::lock_guard<std::mutex> lock(store.mutex);
    // Before the component is listed: a site noted by a component that left, at the address
    // this one now has, is dropped.
    plog_internal::takePendingLocked(store);
    if (plog_internal::findLocked(store, module) != nullptr) return;
    if (begin == nullptr || end == nullptr || end < begin) begin = end = nullptr;
    if (entrySize != sizeof(SiteEntry)) {
        ++store.refused;
        begin = end = nullptr;
    }
    // A section already known (another object claiming it) is not listed twice.
    for (const CatalogueModule& known : store.modules) {
        if (begin != nullptr && known.begin == begin) begin = end = nullptr;
    }
    store.modules.push_back(CatalogueModule{module, begin, end, {}});
    for (SiteEntry* const* at = begin; at != end; ++at) {
        if (*at != nullptr) plog_internal::announceLocked(store, **at);
    }
}

void plog_detail::catalogueRemove(const void* module) {
    Catalogue& store = plog_internal::catalogue();
    std::lock_guard<std::mutex> lock(store.mutex);
    plog_internal::dropPendingLocked(store, module);
    store.modules.erase(std::remove_if(store.modules.begin(), store.modules.end(),
                                       [module](const CatalogueModule& known) {
                                           return known.module == module;
                                       }),
                        store.modules.end());
}

void plog_detail::catalogueJoin(SiteEntry* entry) {
    if (entry->mInSection) return;  // listed with its section
    Catalogue& store = plog_internal::catalogue();
    std::lock_guard<std::mutex> lock(store.mutex);
    CatalogueModule* module = plog_internal::findLocked(store, entry->mModule);
    // A site whose component has left the catalogue (a pass during its exit) stays out of it.
    if (module == nullptr) return;
    if (entry->mJoined.exchange(true, std::memory_order_relaxed)) return;
    plog_internal::joinLocked(store, *module, *entry);
}
