// The crash handlers. Installed over whatever each fatal signal had when recording was first
// configured (on a device, the platform's crash handler, which writes the tombstone), they write
// the recorded records to the log and then hand the signal, its siginfo and context to that
// previous action, as the kernel would have: the process dies of the same signal, with the same
// tombstone or core, now with the recorded lines in the log ahead of it. Where that action is the
// default, a fault comes again as the handler returns; any other signal is sent again and ends
// the process once the handler returns, in the context it interrupted: a trap or a refused
// system call, which the thread would run past, ends it as surely as a fault.
//
// Everything that runs in a handler is async-signal-safe: atomics, sigaction, the library's own
// formatter, the log write, nanosleep. The first thread to crash writes; a thread that crashes
// meanwhile waits for that write (at most kWaitSteps milliseconds) and then passes its own
// signal on; a fault inside the write puts every previous action back and passes the first
// crash on, so the process still dies of it.
#include "pipelineLogCrash.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <ctime>

#include "pipelineLog.h"
#include "pipelineLogFormat.h"
#include "pipelineLogKeys.h"
#include "pipelineLogPlatform.h"
#include "pipelineLogTestHooks.h"

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP};
constexpr int kSignalCount = static_cast<int>(sizeof(kFatalSignals) / sizeof(kFatalSignals[0]));
// How long a second crashing thread waits for the first one's write: 2 s in 1 ms steps.
constexpr int kWaitSteps = 2000;

struct Slot {
    // The action the handler replaced. Written only while the handler is not installed for the
    // signal, before `inChain` publishes it.
    struct sigaction previous;
    // The handler is installed for the signal: on top, or under one a program installed since.
    std::atomic<bool> inChain{false};
};
Slot sSlots[kSignalCount];

// What the handlers call; null while nothing is recorded, when they only pass signals on.
std::atomic<plog_internal::CrashWriter> gWriter{nullptr};
// The thread that writes the records (0 until a crash), and whether it has finished.
std::atomic<pid_t> gWritingThread{0};
std::atomic<bool> gWriteFinished{false};
// The crash being written, for a fault inside that write (signal 0: a fatal message's write).
// Read by the writing thread only.
struct Crash {
    int signal;
    siginfo_t* info;
    void* context;
};
Crash gCrash;

int slotOf(int signal) {
    for (int i = 0; i < kSignalCount; ++i) {
        if (kFatalSignals[i] == signal) return i;
    }
    return -1;
}

const char* signalName(int signal) {
    switch (signal) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGFPE:
            return "SIGFPE";
        case SIGILL:
            return "SIGILL";
        case SIGABRT:
            return "SIGABRT";
        case SIGSYS:
            return "SIGSYS";
        case SIGTRAP:
            return "SIGTRAP";
        default:
            return "?";
    }
}

pid_t currentThread() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

void onFatalSignal(int signal, siginfo_t* info, void* context);

bool isOurs(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == onFatalSignal;
}

void setDefault(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    (void)sigaction(signal, &action, nullptr);
}

// A signal raised by the kernel for what the thread did (a fault, a trap, a refused system
// call); the kernel kills for it even where it is ignored. Else sent (kill, raise, sigqueue).
bool raisedByTheKernel(const siginfo_t* info) {
    return info->si_code > 0;
}

// SEGV_MTEAERR: a tag check fault found after the instruction that made it.
constexpr int kAsynchronousTagFault = 8;

// A fault that comes again by itself once the handler returns: the instruction that caused it
// runs again. Not a trap (int3 reports the instruction after it), a refused system call, an
// asynchronous tag check fault, a memory error found in the background, nor a sent signal.
bool comesAgain(int signal, const siginfo_t* info) {
    if (!raisedByTheKernel(info)) return false;
    switch (signal) {
        case SIGSEGV:
            return info->si_code != kAsynchronousTagFault;
        case SIGBUS:
            return info->si_code != BUS_MCEERR_AO;
        case SIGILL:
        case SIGFPE:
            return true;
        default:
            return false;
    }
}

// The default action's end, as without the library. A fault that comes again ends the process
// by itself once the handler returns to its own context. Any other signal is sent again with its
// siginfo and kept pending (blocked here, unblocked in the context the handler returns to) until
// the handler returns: the process then dies of it in that context, whether the instruction
// would not run again (a trap, a refused system call) or never ran (a sent signal). A fault is
// not sent again where it would come again: qemu's user mode takes a resent SIGSEGV with a
// fault's code for a fault of its own.
void endByDefault(int signal, const siginfo_t* info, void* context, void* returnContext) {
    setDefault(signal);
    if (context == returnContext && comesAgain(signal, info)) return;
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    (void)pthread_sigmask(SIG_BLOCK, &only, nullptr);
    if (returnContext != nullptr) {
        sigdelset(&static_cast<ucontext_t*>(returnContext)->uc_sigmask, signal);
    }
    siginfo_t again = *info;
    if (syscall(SYS_rt_tgsigqueueinfo, getpid(), currentThread(), signal, &again) != 0) {
        (void)raise(signal);  // no siginfo, but a signal below SIGRTMIN is never lost
    }
}

// A signal that the previous action ignores and that the kernel did not raise: nothing would
// have happened without the library, so nothing is written either.
bool ignoredWithoutUs(int index, const siginfo_t* info) {
    return sSlots[index].previous.sa_handler == SIG_IGN && !raisedByTheKernel(info);
}

// What the kernel would have done with the signal had the library installed nothing: the
// previous handler, called as the kernel calls it (its mask, SA_NODEFER, SA_RESETHAND, the
// siginfo and context for SA_SIGINFO); or the default action's end, also for an ignored signal
// that the kernel raised. `returnContext` is the context the running handler returns to: not
// the signal's own after a fault inside the write.
void passOn(int signal, siginfo_t* info, void* context, void* returnContext) {
    const int index = slotOf(signal);
    const struct sigaction& previous = sSlots[index].previous;
    if (previous.sa_handler == SIG_IGN || previous.sa_handler == SIG_DFL) {
        if (ignoredWithoutUs(index, info)) return;
        endByDefault(signal, info, context, returnContext);
        return;
    }
    const auto flags = static_cast<unsigned>(previous.sa_flags);  // SA_RESETHAND is the top bit
    sigset_t mask = previous.sa_mask;
    if ((flags & SA_NODEFER) == 0) sigaddset(&mask, signal);
    (void)pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    if ((flags & SA_RESETHAND) != 0) setDefault(signal);
    if ((flags & SA_SIGINFO) != 0) {
        previous.sa_sigaction(signal, info, context);
    } else {
        previous.sa_handler(signal);
    }
}

// After a fault inside the write: every signal back to its previous action where the handler
// is on top, so that nothing of the library's runs again.
void putBackAll() {
    for (int i = 0; i < kSignalCount; ++i) {
        if (!sSlots[i].inChain.load(std::memory_order_acquire)) continue;
        struct sigaction current {};
        if (sigaction(kFatalSignals[i], nullptr, &current) == 0 && isOurs(current)) {
            (void)sigaction(kFatalSignals[i], &sSlots[i].previous, nullptr);
        }
    }
}

// One line of the crash write's own (its opening and closing lines), at ANDROID_LOG_FATAL.
void writeCrashLine(const char* text) {
    (void)__android_log_write(ANDROID_LOG_FATAL, plog_internal::kLibraryTag, text);
}

// The library's formatter alone, as snprintf: the crash handler's own texts.
void crashText(char (&text)[256], const char* format, ...) __attribute__((format(printf, 2, 3)));
void crashText(char (&text)[256], const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (plog_internal::formatPrintfSignalSafe(text, sizeof(text), format, args) < 0) text[0] = '\0';
    va_end(args);
}

// The records, between a line that names the crash and one that counts them.
void writeAtCrash(plog_internal::CrashWriter writer, int signal, const siginfo_t* info) {
    char text[256];
    if (info->si_code > 0) {
        crashText(text,
                  "fatal signal %d (%s), code %d, fault address %p, in tid %d: the recorded "
                  "records follow, %zu at most, this thread's first",
                  signal, signalName(signal), info->si_code, info->si_addr,
                  static_cast<int>(currentThread()), plog_internal::kCrashWriteMax);
    } else {
        crashText(text,
                  "fatal signal %d (%s), code %d, sent by pid %d, in tid %d: the recorded "
                  "records follow, %zu at most, this thread's first",
                  signal, signalName(signal), info->si_code, static_cast<int>(info->si_pid),
                  static_cast<int>(currentThread()), plog_internal::kCrashWriteMax);
    }
    writeCrashLine(text);
    const size_t written = writer(plog_internal::kCrashWriteMax);
    crashText(text, "end of the recorded records at the crash: %zu written", written);
    writeCrashLine(text);
}

void waitForWrite() {
    for (int step = 0; step < kWaitSteps; ++step) {
        if (gWriteFinished.load(std::memory_order_acquire)) return;
        const timespec millisecond = {0, 1000000};
        (void)nanosleep(&millisecond, nullptr);
    }
}

void onFatalSignal(int signal, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    const int index = slotOf(signal);
    if (index < 0 || !sSlots[index].inChain.load(std::memory_order_acquire)) return;
    void* const returnContext = context;
    const pid_t self = currentThread();
    pid_t writing = gWritingThread.load(std::memory_order_acquire);
    const plog_internal::CrashWriter writer = gWriter.load(std::memory_order_acquire);
    if (writing == 0 && writer != nullptr && !ignoredWithoutUs(index, info) &&
        gWritingThread.compare_exchange_strong(writing, self, std::memory_order_acq_rel)) {
        gCrash = Crash{signal, info, context};
        writeAtCrash(writer, signal, info);
        gWriteFinished.store(true, std::memory_order_release);
    } else if (writing == self) {
        if (!gWriteFinished.load(std::memory_order_acquire)) {
            // A fault inside this thread's write: the crash it was writing for goes on (in a
            // fatal message's write, this fault, as the process was ending anyway).
            putBackAll();
            if (gCrash.signal != 0) {
                signal = gCrash.signal;
                info = gCrash.info;
                context = gCrash.context;
            }
        }
    } else if (writing != 0) {
        waitForWrite();
    }
    errno = savedErrno;
    passOn(signal, info, context, returnContext);
}

void install(int index) {
    Slot& slot = sSlots[index];
    const int signal = kFatalSignals[index];
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) != 0 || isOurs(current)) return;
    // Under a handler a program installed later: it still reaches ours, if it passes signals on.
    if (slot.inChain.load(std::memory_order_relaxed)) return;
    slot.previous = current;
    struct sigaction ours {};
    ours.sa_sigaction = onFatalSignal;
    // SA_NODEFER and an empty mask: a fault inside the write comes back here, and goes on.
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&ours.sa_mask);
    slot.inChain.store(true, std::memory_order_release);
    struct sigaction replaced {};
    if (sigaction(signal, &ours, &replaced) != 0) {
        slot.inChain.store(false, std::memory_order_relaxed);
        return;
    }
    // Another thread's sigaction() between the two calls: the action replaced is the previous one.
    if (replaced.sa_handler != current.sa_handler || replaced.sa_flags != current.sa_flags) {
        slot.previous = replaced;
    }
}

void restore(int index) {
    Slot& slot = sSlots[index];
    if (!slot.inChain.load(std::memory_order_relaxed)) return;
    struct sigaction current {};
    if (sigaction(kFatalSignals[index], nullptr, &current) != 0 || !isOurs(current)) return;
    if (sigaction(kFatalSignals[index], &slot.previous, nullptr) == 0) {
        slot.inChain.store(false, std::memory_order_relaxed);
    }
}

}  // namespace

void plog_internal::crashHandlersSet(CrashWriter writer) {
    if (writer != nullptr) {
        for (int i = 0; i < kSignalCount; ++i) install(i);
        gWriter.store(writer, std::memory_order_release);
    } else {
        gWriter.store(nullptr, std::memory_order_release);
        for (int i = 0; i < kSignalCount; ++i) restore(i);
    }
}

size_t plog_internal::crashWriteBeforeFatal(CrashWriter writer) {
    pid_t writing = 0;
    const pid_t self = currentThread();
    if (!gWritingThread.compare_exchange_strong(writing, self, std::memory_order_acq_rel)) return 0;
    gCrash = Crash{0, nullptr, nullptr};
    char text[256];
    crashText(text,
              "fatal message in tid %d: the recorded records follow, %zu at most, this thread's "
              "first",
              static_cast<int>(self), plog_internal::kCrashWriteMax);
    writeCrashLine(text);
    const size_t written = writer(plog_internal::kCrashWriteMax);
    crashText(text, "end of the recorded records at the fatal message: %zu written", written);
    writeCrashLine(text);
    gWriteFinished.store(true, std::memory_order_release);
    return written;
}

int plog_internal::crashHandlersArmed() {
    if (gWriter.load(std::memory_order_acquire) == nullptr) return 0;
    int armed = 0;
    for (const Slot& slot : sSlots) armed += slot.inChain.load(std::memory_order_relaxed) ? 1 : 0;
    return armed;
}

void plog_detail::setCrashWriterForTest(size_t (*writer)(size_t maxRecords)) {
    plog_internal::crashHandlersSet(writer);
}
