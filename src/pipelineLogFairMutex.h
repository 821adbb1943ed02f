// A mutex handed over in the order of arrival.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>

#include "pipelineLogThreadAnnotations.h"

namespace plog_internal {

// Taken in the order of arrival (a ticket each), so that a thread that takes it again and again
// cannot keep another waiting.
class CAPABILITY("mutex") FairMutex {
  public:
    void lock() ACQUIRE() {
        std::unique_lock<std::mutex> lock(mMutex);
        const uint64_t ticket = mNext++;
        // The wait holds mMutex whenever it calls the predicate, which the analysis cannot see.
        mTurn.wait(lock, [&]() NO_THREAD_SAFETY_ANALYSIS { return mServing == ticket; });
    }
    void unlock() RELEASE() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ++mServing;
        }
        mTurn.notify_all();
    }

    // Held across fork() by the forking thread, with the inner lock: taken here, released by
    // one of the two below, which the analysis cannot pair.
    void prepareFork() NO_THREAD_SAFETY_ANALYSIS {
        lock();
        mMutex.lock();
    }
    void parentAfterFork() NO_THREAD_SAFETY_ANALYSIS {
        mMutex.unlock();
        unlock();
    }
    // The child's only thread holds it and nobody waits: it starts afresh. The old condition
    // variable may still count the parent's waiters, so it is replaced, not destroyed.
    void childAfterFork() NO_THREAD_SAFETY_ANALYSIS {
        mNext = 0;
        mServing = 0;
        new (&mTurn) std::condition_variable;
        mMutex.unlock();
    }

  private:
    std::mutex mMutex;
    std::condition_variable mTurn;
    uint64_t mNext GUARDED_BY(mMutex) = 0;     // the ticket of the next arrival
    uint64_t mServing GUARDED_BY(mMutex) = 0;  // the ticket that holds the lock
};

}  // namespace plog_internal
