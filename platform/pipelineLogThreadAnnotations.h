// Clang's thread-safety attributes for the library and the host stand-in, which both see this
// directory. They expand to nothing for other compilers. Checked by Clang's -Wthread-safety; with
// libc++ built with _LIBCPP_ENABLE_THREAD_SAFETY_ANNOTATIONS, std::mutex and std::lock_guard are
// a capability and a scoped guard, so the standard types can be used as they are.
#pragma once

#if defined(__clang__)
#define PLOG_THREAD_ATTRIBUTE_(x) __attribute__((x))
#else
#define PLOG_THREAD_ATTRIBUTE_(x)
#endif

// A datum read or written only with the given lock held.
#define GUARDED_BY(x) PLOG_THREAD_ATTRIBUTE_(guarded_by(x))
// The object a pointer points to is read or written only with the given lock held.
#define PT_GUARDED_BY(x) PLOG_THREAD_ATTRIBUTE_(pt_guarded_by(x))
// A function called with the given locks held (its name ends in Locked).
#define REQUIRES(...) PLOG_THREAD_ATTRIBUTE_(requires_capability(__VA_ARGS__))
// A function that takes the given locks itself, so its caller must not hold them.
#define EXCLUDES(...) PLOG_THREAD_ATTRIBUTE_(locks_excluded(__VA_ARGS__))
// The lock order: this lock is taken only while the given ones are held or not at all.
#define ACQUIRED_AFTER(...) PLOG_THREAD_ATTRIBUTE_(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) PLOG_THREAD_ATTRIBUTE_(acquired_before(__VA_ARGS__))
// A function that returns a reference to the given lock.
#define RETURN_CAPABILITY(x) PLOG_THREAD_ATTRIBUTE_(lock_returned(x))
// A lock type, and a guard that holds a lock for its own lifetime.
#define CAPABILITY(x) PLOG_THREAD_ATTRIBUTE_(capability(x))
#define SCOPED_CAPABILITY PLOG_THREAD_ATTRIBUTE_(scoped_lockable)
#define ACQUIRE(...) PLOG_THREAD_ATTRIBUTE_(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PLOG_THREAD_ATTRIBUTE_(release_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) PLOG_THREAD_ATTRIBUTE_(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) PLOG_THREAD_ATTRIBUTE_(release_shared_capability(__VA_ARGS__))
// For the few functions whose locking the analysis cannot follow; each says why.
#define NO_THREAD_SAFETY_ANALYSIS PLOG_THREAD_ATTRIBUTE_(no_thread_safety_analysis)
