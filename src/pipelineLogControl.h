// What live control tells the unit above it (the recorder), which it never calls by name: a
// reload reads the recorder's property with the others, the dump shows its state, and the fork
// handlers hold its locks.
#pragma once

#include <atomic>
#include <string>

namespace plog_internal {

// Each slot is a function of the recorder, stored by its constructor function when the library
// is loaded, before any thread can reload, dump or fork and with no lock held, and never changed
// after: a relaxed load finds it. A null slot is skipped (see callHook()).
struct ControlHooks {
    // A reload, or a look of the watcher that saw "persist.vendor.cam.plog.record" change, reads
    // it; called with the reload lock held.
    std::atomic<void (*)()> readProperty{nullptr};
    // The dump appends the recorder's lines, each ending in '\n', after its own.
    std::atomic<void (*)(std::string& out)> appendDump{nullptr};
    // The fork handlers take the recorder's locks last, under every lock of the library's, and
    // release them first.
    std::atomic<void (*)()> lockForFork{nullptr};
    std::atomic<void (*)()> unlockAfterFork{nullptr};
    // The deferred writer's lines of the dump, after the recorder's; its locks across fork(),
    // which come before the recorder's in the table, and its state in a child (`child`).
    std::atomic<void (*)(std::string& out)> appendDeferredDump{nullptr};
    std::atomic<void (*)()> deferredLockForFork{nullptr};
    std::atomic<void (*)(bool child)> deferredUnlockAfterFork{nullptr};
};
// Constant-initialised: every slot is null before any constructor function runs.
extern ControlHooks g_controlHooks;

}  // namespace plog_internal
