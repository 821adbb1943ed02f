// Process-wide state that outlives every user: threads still logging at exit, atexit handlers,
// static destructors and fork handlers that run after the library's own statics are gone.
#pragma once

namespace plog_internal {

// The one object of type T: made at its first use (thread-safe, as any function-local static),
// never destroyed. One per type: each singleton has a type of its own.
template <typename T>
T& neverDestroyed() {
    static T* const sObject = new T;
    return *sObject;
}

}  // namespace plog_internal

// For a static that must be there before any constructor runs, with no first-use guard (a
// constant-initialised std::mutex, say): keeps its exit-time destructor from running. Clang
// only; with libstdc++ a std::mutex has no destructor to run anyway.
#if defined(__has_cpp_attribute)
#if __has_cpp_attribute(clang::no_destroy)
#define PLOG_NO_DESTROY [[clang::no_destroy]]
#endif
#endif
#if !defined(PLOG_NO_DESTROY)
#define PLOG_NO_DESTROY
#endif
