#include "pipelineLogHost.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include "pipelineLogPlatform.h"
#include "pipelineLogThreadAnnotations.h"

// One property as __system_property_find() hands it out: made when the key is first set and
// never freed, so that it stays valid for the life of the process, as bionic's does.
struct prop_info {
    std::atomic<uint32_t> serial{0};
};

// The global override digit at index 1: '4' means none, until a program changes it.
PLOG_HOST_EXPORT char g_log_level[PROPERTY_VALUE_MAX] = "44";

namespace {

constexpr size_t kValueMax = PROPERTY_VALUE_MAX - 1;

// Built with PLOG_HOST_LIBLOG, the host's own liblog writes the records: this file then has no
// writer and no capture, only the properties, g_log_level and formatRecord().
#if !defined(PLOG_HOST_LIBLOG)
struct CaptureState {
    std::mutex mutex;
    bool on GUARDED_BY(mutex) = false;
    int result GUARDED_BY(mutex) = 1;
    std::vector<plog_host::Record> records GUARDED_BY(mutex);
};

CaptureState& capture() {
    static CaptureState* sState = new CaptureState;  // outlives writers running at exit
    return *sState;
}

// Whether capture may be on, read by the writer before it takes the capture lock.
std::atomic<bool> gCaptureOn{false};
#endif  // !PLOG_HOST_LIBLOG

// A lock that readers share and a writer holds alone. Reads never queue behind one another, as
// a device's property_get() takes no lock at all; writes (sets, replacements) are rare and short.
// Built on a mutex and two counters rather than a pthread read-write lock: that one knows its
// writer by thread id, so the child of a fork, whose forking thread held it, could not release
// it. A reader counts itself in, then looks for a writer; a writer marks itself, then waits for
// the readers counted in to leave: one of the two always sees the other. The inner mutex is
// held from lock() to unlock(), which the analysis cannot follow inside the class. Its place in
// the lock table is with the platform's locks (src/pipelineLogLocks.h).
class CAPABILITY("mutex") ReadWriteLock {
  public:
    // The writer waits for the readers counted in when it marked itself, each in one look-up of
    // a key; a reader that comes later counts itself out at once and waits on mWriters. So the
    // wait is bounded by one look-up per reading thread. It yields, then sleeps a little, so
    // that readers preempted on a busy machine get the CPU back.
    void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
        mWriters.lock();
        mWriting.store(true);
        for (int spins = 0; mReaders.load() != 0; ++spins) {
            if (spins < 64) {
                std::this_thread::yield();
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
    }
    void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
        mWriting.store(false);
        mWriters.unlock();
    }
    void lockShared() ACQUIRE_SHARED() {
        for (;;) {
            mReaders.fetch_add(1);
            if (!mWriting.load()) return;
            mReaders.fetch_sub(1);
            // Waits for the writer to finish.
            std::lock_guard<std::mutex> wait(mWriters);
        }
    }
    void unlockShared() RELEASE_SHARED() { mReaders.fetch_sub(1, std::memory_order_release); }

    // In a forked child, held by its only thread: readers counted in then are not there.
    void childAfterFork() NO_THREAD_SAFETY_ANALYSIS {
        mReaders.store(0);
        unlock();
    }

  private:
    std::mutex mWriters;
    std::atomic<bool> mWriting{false};
    std::atomic<int> mReaders{0};
};

struct PropertyStore {
    ReadWriteLock mutex;
    std::map<std::string, std::string> values GUARDED_BY(mutex);
    // Every key ever set; found by a C string without building a std::string, as the watcher
    // looks for each key not set yet at every look.
    std::map<std::string, prop_info*, std::less<>> infos GUARDED_BY(mutex);
};

// Holds a property store's lock shared, for reading.
class SCOPED_CAPABILITY SharedLock {
  public:
    explicit SharedLock(ReadWriteLock& lock) ACQUIRE_SHARED(lock) : mLock(lock) {
        mLock.lockShared();
    }
    ~SharedLock() RELEASE() { mLock.unlockShared(); }
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;

  private:
    ReadWriteLock& mLock;
};

// The info of `key`, made on first use.
prop_info* infoLocked(PropertyStore& store, const std::string& key) REQUIRES(store.mutex) {
    prop_info*& info = store.infos[key];
    if (info == nullptr) info = new prop_info;
    return info;
}

// A value changed: its own serial moves, as bionic's does on every set.
void touchLocked(PropertyStore& store, const std::string& key) REQUIRES(store.mutex) {
    infoLocked(store, key)->serial.fetch_add(1, std::memory_order_release);
}

// Replaces every value, moving the serial of each key whose value changed, appeared or went.
void replaceValuesLocked(PropertyStore& store, std::map<std::string, std::string> values)
        REQUIRES(store.mutex) {
    for (const auto& [key, value] : store.values) {
        const auto found = values.find(key);
        if (found == values.end() || found->second != value) touchLocked(store, key);
    }
    for (const auto& [key, value] : values) {
        if (store.values.count(key) == 0) touchLocked(store, key);
    }
    store.values = std::move(values);
}

std::atomic<uint64_t> gPropertyReads{0};
std::atomic<void (*)(const char*)> gPropertyReadHook{nullptr};

void warn(const std::string& message) {
    std::string line = "plog-host: " + message + "\n";
    (void)!write(STDERR_FILENO, line.data(), line.size());
}

// strerror_r, unlike strerror, is safe while other threads report errors. The C library gives
// either the GNU form (returns the text) or the POSIX one (fills the buffer, returns 0).
[[maybe_unused]] const char* errorText(const char* text, const char* /*buffer*/) {
    return text;
}
[[maybe_unused]] const char* errorText(int result, const char* buffer) {
    return result == 0 ? buffer : "unknown error";
}

std::string errorText(int error) {
    char buffer[128] = {};
    return errorText(strerror_r(error, buffer, sizeof(buffer)), buffer);
}

std::string trim(const std::string& text) {
    const char* space = " \t\r";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

constexpr off_t kMaxFileSize = 16 << 20;  // a properties file is a few kilobytes
constexpr size_t kMaxLineLength = 4096;   // far past any key and a 91-byte value
constexpr int kMaxWarningsPerFile = 5;
constexpr char kLevelKeyPrefix[] = "persist.vendor.cam.plog.";

// The warnings about one file: the first few are written, the rest only counted.
class FileWarnings {
  public:
    explicit FileWarnings(const char* path) : mPath(path) {}
    ~FileWarnings() {
        if (mSkipped > 0) {
            warn(mPath + ": " + std::to_string(mSkipped) + " more warnings skipped");
        }
    }
    FileWarnings(const FileWarnings&) = delete;
    FileWarnings& operator=(const FileWarnings&) = delete;

    void line(size_t number, const std::string& message) {
        if (mWritten == kMaxWarningsPerFile) {
            ++mSkipped;
            return;
        }
        ++mWritten;
        warn(mPath + ":" + std::to_string(number) + ": " + message);
    }

  private:
    std::string mPath;
    int mWritten = 0;
    int mSkipped = 0;
};

const char* fileKind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "of an unknown kind";
}

// What the library's atoi-style reading takes as a number: optional white space, an optional
// sign, then a digit.
bool startsLikeNumber(const std::string& value) {
    size_t i = value.find_first_not_of(" \t\n\v\f\r");
    if (i == std::string::npos) return false;
    if (value[i] == '+' || value[i] == '-') ++i;
    return i < value.size() && value[i] >= '0' && value[i] <= '9';
}

// The whole of a regular file of at most kMaxFileSize bytes, or false after one warning. Opened
// with O_NONBLOCK so that a FIFO put in place after the stat() cannot block, and checked again
// on the open descriptor.
bool readWholeFile(const char* path, std::string& text) {
    struct stat info {};
    if (stat(path, &info) != 0) {
        warn(std::string("cannot read properties file ") + path + ": " + errorText(errno));
        return false;
    }
    int fd = -1;
    if (S_ISREG(info.st_mode)) fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (S_ISREG(info.st_mode) && fd < 0) {
        warn(std::string("cannot read properties file ") + path + ": " + errorText(errno));
        return false;
    }
    if (fd >= 0 && fstat(fd, &info) != 0) info.st_mode = 0;
    if (!S_ISREG(info.st_mode)) {
        if (fd >= 0) close(fd);
        warn(std::string("ignored properties file ") + path + ": " + fileKind(info.st_mode) +
             ", not a regular file");
        return false;
    }
    bool tooLarge = info.st_size > kMaxFileSize;
    while (!tooLarge) {  // reads at most one byte past the bound, also for a growing file
        char buffer[8192];
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            warn(std::string("cannot read properties file ") + path + ": " + errorText(errno));
            close(fd);
            return false;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
        tooLarge = text.size() > static_cast<size_t>(kMaxFileSize);
    }
    close(fd);
    if (tooLarge) {
        warn(std::string("ignored properties file ") + path + ": larger than 16 MiB");
        text.clear();
        return false;
    }
    return true;
}

void loadFile(const char* path, std::map<std::string, std::string>& values) {
    std::string text;
    if (!readWholeFile(path, text)) return;
    FileWarnings warnings(path);
    size_t number = 0;
    for (size_t start = 0; start < text.size();) {
        ++number;
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const size_t length = end - start;
        const size_t lineStart = start;
        start = end + 1;
        if (length > kMaxLineLength) {
            warnings.line(number,
                          "skipped line longer than " + std::to_string(kMaxLineLength) + " bytes");
            continue;
        }
        const std::string content = trim(text.substr(lineStart, length));
        if (content.empty() || content[0] == '#') continue;
        if (content.find('\0') != std::string::npos) {
            warnings.line(number, "skipped line holding a NUL byte");
            continue;
        }
        const size_t equals = content.find('=');
        const std::string key = equals == std::string::npos ? "" : trim(content.substr(0, equals));
        if (key.empty()) {
            warnings.line(number, "skipped malformed line (expected key=value)");
            continue;
        }
        const std::string value = trim(content.substr(equals + 1));
        if (value.size() > kValueMax) {
            warnings.line(number, "skipped " + key + ": value longer than " +
                                          std::to_string(kValueMax) + " bytes");
            continue;
        }
        // An empty value reads as unset, so the tag's default applies.
        if (key.compare(0, sizeof(kLevelKeyPrefix) - 1, kLevelKeyPrefix) == 0 && !value.empty() &&
            !startsLikeNumber(value)) {
            std::string message = key;
            message += "=";
            message += value;
            message += key == "persist.vendor.cam.plog.off"
                               ? " is not a number: the switch reads it as 0 (off)"
                               : " is not a number: the tag reads it as level 0 (fatal only)";
            warnings.line(number, message);
        }
        values[key] = value;
    }
}

// Filled on first use (and by reloadProperties()) from the file that PLOG_PROPERTIES names.
void loadFromEnvironment(std::map<std::string, std::string>& values) {
    if (const char* path = std::getenv("PLOG_PROPERTIES"); path != nullptr && *path != '\0') {
        loadFile(path, values);
    }
}

PropertyStore& properties() {
    static PropertyStore* sStore = [] {
        auto* store = new PropertyStore;  // outlives tags constructed during exit
        std::map<std::string, std::string> values;
        loadFromEnvironment(values);
        std::lock_guard<ReadWriteLock> lock(store->mutex);
        replaceValuesLocked(*store, std::move(values));
        return store;
    }();
    return *sStore;
}

// ---- The property serial and its wait ----
// The global serial that property_set() advances after storing a value, and the waiters it
// wakes. Never destroyed: a watcher thread may wait on it while the process exits.
struct PropertySerial {
    std::mutex mutex;
    std::condition_variable changed;
    uint32_t serial GUARDED_BY(mutex) = 0;
};

PropertySerial& propertySerial() {
    static PropertySerial* sSerial = new PropertySerial;
    return *sSerial;
}

void advancePropertySerial() {
    PropertySerial& state = propertySerial();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        ++state.serial;
    }
    state.changed.notify_all();
}
// ---- end of the property serial ----

char priorityLetter(int priority) {
    static const char kLetters[] = "??VDIWEFS";
    return priority >= 0 && priority <= ANDROID_LOG_SILENT ? kLetters[priority] : '?';
}

// ---- Records in the threadtime layout, with no lock and no allocation ----
// The writer formats on the stack and calls only write(2), clock_gettime() and gettid, as a
// device's log write neither allocates nor waits for a lock: a signal handler that writes a
// record while its thread was in the middle of another cannot deadlock here.

// The local time's offset from UTC, taken when the stand-in is loaded: localtime_r() takes the
// C library's time-zone lock, so the writer never calls it. Before the load's initialisers run
// (another library's static constructor), times are UTC.
std::atomic<long> gUtcOffset{0};
const bool kUtcOffsetTaken = [] {
    const time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local) != nullptr) gUtcOffset.store(local.tm_gmtoff);
    return true;
}();

// Appends `value` in decimal, at least `width` digits wide, padded with `pad` on the left:
// std::to_chars (async-signal-safe, as the writer must be) in place, then moved right and padded.
char* putNumber(char* at, unsigned long value, int width, char pad) {
    char* const end = std::to_chars(at, at + 20, value).ptr;
    const int count = static_cast<int>(end - at);
    if (count >= width) return end;
    for (int i = count - 1; i >= 0; --i) at[i + width - count] = at[i];
    for (int i = 0; i < width - count; ++i) at[i] = pad;
    return at + width;
}

// "MM-DD hh:mm:ss.mmm  pid   tid P " for the current time, into `out` (at least 64 bytes);
// returns its length.
size_t recordHead(char* out, int priority) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const long long local = static_cast<long long>(now.tv_sec) + gUtcOffset.load();
    long long days = local / 86400;
    long long second = local % 86400;
    if (second < 0) {
        second += 86400;
        --days;
    }
    // The civil date of a count of days since 1970-01-01 (proleptic Gregorian).
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long dayOfEra = days - era * 146097;
    const long long yearOfEra =
            (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long long shifted = (5 * dayOfYear + 2) / 153;
    const auto day = static_cast<unsigned long>(dayOfYear - (153 * shifted + 2) / 5 + 1);
    const auto month = static_cast<unsigned long>(shifted < 10 ? shifted + 3 : shifted - 9);

    char* at = out;
    at = putNumber(at, month, 2, '0');
    *at++ = '-';
    at = putNumber(at, day, 2, '0');
    *at++ = ' ';
    at = putNumber(at, static_cast<unsigned long>(second / 3600), 2, '0');
    *at++ = ':';
    at = putNumber(at, static_cast<unsigned long>(second / 60 % 60), 2, '0');
    *at++ = ':';
    at = putNumber(at, static_cast<unsigned long>(second % 60), 2, '0');
    *at++ = '.';
    at = putNumber(at, static_cast<unsigned long>(now.tv_nsec / 1000000), 3, '0');
    *at++ = ' ';
    at = putNumber(at, static_cast<unsigned long>(getpid()), 5, ' ');
    *at++ = ' ';
    at = putNumber(at, static_cast<unsigned long>(syscall(SYS_gettid)), 5, ' ');
    *at++ = ' ';
    *at++ = priorityLetter(priority);
    *at++ = ' ';
    return static_cast<size_t>(at - out);
}

// Emits one record through `sink(bytes, length)`, one line per line of the text, each with the
// same head: the time, the ids, the priority and the tag padded to 8 bytes.
template <typename Sink>
void formatRecordTo(int priority, const char* tag, const char* text, Sink&& sink) {
    char head[64];
    const size_t headLength = recordHead(head, priority);
    const size_t tagLength = std::strlen(tag);
    static const char kSpaces[] = "        ";
    size_t textLength = std::strlen(text);
    if (textLength > 0 && text[textLength - 1] == '\n') --textLength;
    size_t start = 0;
    for (;;) {
        const void* found = std::memchr(text + start, '\n', textLength - start);
        const size_t end = found != nullptr
                                   ? static_cast<size_t>(static_cast<const char*>(found) - text)
                                   : textLength;
        sink(head, headLength);
        sink(tag, tagLength);
        if (tagLength < 8) sink(kSpaces, 8 - tagLength);
        sink(": ", 2);
        sink(text + start, end - start);
        sink("\n", 1);
        if (found == nullptr) break;
        start = end + 1;
    }
}

#if !defined(PLOG_HOST_LIBLOG)
// Writes all of `bytes` to stderr; false after an error other than EINTR, with errno set.
bool writeAll(const char* bytes, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = write(STDERR_FILENO, bytes + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Gathers a record's pieces on the stack and writes them in one write(2) when they fit, as
// every record of the library does (1023 bytes of text); a longer one goes in several.
class StderrRecord {
  public:
    void operator()(const char* bytes, size_t length) {
        if (mError != 0) return;
        if (mUsed + length > sizeof(mBuffer)) {
            flush();
            if (length > sizeof(mBuffer)) {
                if (!writeAll(bytes, length)) mError = errno;
                mWritten += length;
                return;
            }
        }
        std::memcpy(mBuffer + mUsed, bytes, length);
        mUsed += length;
    }

    // The bytes written, or a negative errno.
    int finish() {
        flush();
        return mError != 0 ? -mError : static_cast<int>(mWritten);
    }

  private:
    void flush() {
        if (mUsed == 0 || mError != 0) return;
        if (!writeAll(mBuffer, mUsed)) mError = errno;
        mWritten += mUsed;
        mUsed = 0;
    }

    char mBuffer[4096];
    size_t mUsed = 0;
    size_t mWritten = 0;
    int mError = 0;
};
#endif  // !PLOG_HOST_LIBLOG

}  // namespace

namespace plog_host {

#if !defined(PLOG_HOST_LIBLOG)
void startCapture(int result) {
    CaptureState& state = capture();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.on = true;
    gCaptureOn.store(true, std::memory_order_release);
    state.result = result;
    state.records.clear();
}

void stopCapture() {
    CaptureState& state = capture();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.on = false;
    gCaptureOn.store(false, std::memory_order_release);
    state.records.clear();
}

std::vector<Record> capturedRecords() {
    CaptureState& state = capture();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.records;
}
#endif  // !PLOG_HOST_LIBLOG

std::map<std::string, std::string> propertySnapshot() {
    PropertyStore& store = properties();
    SharedLock lock(store.mutex);
    return store.values;
}

// Both change values as property_set() does, so they advance the serial too and wake watchers.
void restoreProperties(std::map<std::string, std::string> values) {
    PropertyStore& store = properties();
    {
        std::lock_guard<ReadWriteLock> lock(store.mutex);
        replaceValuesLocked(store, std::move(values));
    }
    advancePropertySerial();
}

void reloadProperties() {
    PropertyStore& store = properties();
    std::map<std::string, std::string> values;
    loadFromEnvironment(values);
    {
        std::lock_guard<ReadWriteLock> lock(store.mutex);
        replaceValuesLocked(store, std::move(values));
    }
    advancePropertySerial();
}

uint64_t propertyReads() {
    return gPropertyReads.load(std::memory_order_relaxed);
}

void setPropertyReadHookForTest(void (*hook)(const char* key)) {
    gPropertyReadHook.store(hook, std::memory_order_release);
}

std::string formatRecord(int priority, const char* tag, const char* text) {
    std::string out;
    formatRecordTo(priority, tag, text,
                   [&out](const char* bytes, size_t length) { out.append(bytes, length); });
    return out;
}

}  // namespace plog_host

extern "C" {

#if !defined(PLOG_HOST_LIBLOG)
PLOG_HOST_EXPORT int __android_log_write(int prio, const char* tag, const char* text) {
    if (tag == nullptr) tag = "";
    if (text == nullptr) text = "";
    // Capture, a test's facility, locks and allocates; the plain road to stderr does neither.
    if (gCaptureOn.load(std::memory_order_acquire)) {
        CaptureState& state = capture();
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.on) {
            state.records.push_back(plog_host::Record{prio, tag, text});
            return state.result;
        }
    }
    StderrRecord record;
    formatRecordTo(prio, tag, text, record);
    return record.finish();
}
#endif  // !PLOG_HOST_LIBLOG

PLOG_HOST_EXPORT int property_get(const char* key, char* value, const char* default_value) {
    std::string found;
    if (key != nullptr) {
        PropertyStore& store = properties();
        SharedLock lock(store.mutex);
        auto it = store.values.find(key);
        if (it != store.values.end()) found = it->second;
    }
    if (found.empty() && default_value != nullptr) found = default_value;
    const size_t length = std::min(found.size(), kValueMax);
    std::memcpy(value, found.data(), length);
    value[length] = '\0';
    gPropertyReads.fetch_add(1, std::memory_order_relaxed);
    if (auto* hook = gPropertyReadHook.load(std::memory_order_acquire); hook != nullptr) {
        hook(key != nullptr ? key : "");
    }
    return static_cast<int>(length);
}

PLOG_HOST_EXPORT int property_set(const char* key, const char* value) {
    if (key == nullptr || *key == '\0') return -1;
    if (value == nullptr) value = "";
    if (std::strlen(value) > kValueMax) return -1;
    {
        PropertyStore& store = properties();
        std::lock_guard<ReadWriteLock> lock(store.mutex);
        store.values[key] = value;
        touchLocked(store, key);
    }
    advancePropertySerial();  // after the store, so a woken waiter reads the new value
    return 0;
}

// bionic's contract: the info of a key that was ever set, or null. It stays valid for good.
PLOG_HOST_EXPORT const prop_info* __system_property_find(const char* name) {
    if (name == nullptr) return nullptr;
    PropertyStore& store = properties();
    SharedLock lock(store.mutex);
    const auto found = store.infos.find(name);
    return found == store.infos.end() ? nullptr : found->second;
}

// Moves whenever the key's value is set; read without the store's lock, like bionic's.
PLOG_HOST_EXPORT uint32_t __system_property_serial(const prop_info* pi) {
    return pi == nullptr ? 0 : pi->serial.load(std::memory_order_acquire);
}

// bionic's contract. Every wait is on the global serial, whatever `pi` says.
PLOG_HOST_EXPORT uint32_t __system_property_area_serial(void) {
    PropertySerial& state = propertySerial();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.serial;
}

// Unchecked, with its predicate: the std::unique_lock that the condition variable needs carries
// no annotation.
PLOG_HOST_EXPORT bool __system_property_wait(
        const prop_info* /*pi*/, uint32_t old_serial, uint32_t* new_serial_ptr,
        const struct timespec* relative_timeout) NO_THREAD_SAFETY_ANALYSIS {
    PropertySerial& state = propertySerial();
    std::unique_lock<std::mutex> lock(state.mutex);
    const auto moved = [&]() NO_THREAD_SAFETY_ANALYSIS { return state.serial != old_serial; };
    if (relative_timeout == nullptr) {
        state.changed.wait(lock, moved);
    } else {
        const auto timeout = std::chrono::seconds(relative_timeout->tv_sec) +
                             std::chrono::nanoseconds(relative_timeout->tv_nsec);
        if (!state.changed.wait_for(lock, timeout, moved)) return false;
    }
    if (new_serial_ptr != nullptr) *new_serial_ptr = state.serial;
    return true;
}

}  // extern "C"

// ---- Abort message ----------------------------------------------------------------------------

namespace {

// Constant-initialized, so that a SIGABRT handler can read it without any allocation. Texts
// longer than the buffer (the library's are at most 1023 bytes) are cut.
struct AbortMessage {
    std::mutex mutex;
    size_t length GUARDED_BY(mutex) = 0;
    char text[4096] GUARDED_BY(mutex) = {};
};

AbortMessage gAbortMessage;

}  // namespace

namespace plog_host {

size_t lastAbortMessage(char* buffer, size_t size) {
    std::lock_guard<std::mutex> lock(gAbortMessage.mutex);
    if (size > 0) {
        const size_t length = std::min(gAbortMessage.length, size - 1);
        std::memcpy(buffer, gAbortMessage.text, length);
        buffer[length] = '\0';
    }
    return gAbortMessage.length;
}

}  // namespace plog_host

// Weak, as the platform header declares it for the library; the program's own, if any, wins.
extern "C" PLOG_HOST_EXPORT void android_set_abort_message(const char* msg) {
    if (msg == nullptr) msg = "";
    std::lock_guard<std::mutex> lock(gAbortMessage.mutex);
    gAbortMessage.length = std::min(std::strlen(msg), sizeof(gAbortMessage.text) - 1);
    std::memcpy(gAbortMessage.text, msg, gAbortMessage.length);
    gAbortMessage.text[gAbortMessage.length] = '\0';
}

// ---- fork -------------------------------------------------------------------------------------

namespace {

// Every lock of the stand-in is held across fork(), so that a child forked while other threads
// log or read and set properties finds each one free and what it guards whole. The locks never
// nest, so any order does (they are the last entry of src/pipelineLogLocks.h). Taken here and
// released after fork, which the analysis cannot pair.
void prepareFork() NO_THREAD_SAFETY_ANALYSIS {
#if !defined(PLOG_HOST_LIBLOG)
    capture().mutex.lock();
#endif
    properties().mutex.lock();
    propertySerial().mutex.lock();
    gAbortMessage.mutex.lock();
}

void parentAfterFork() NO_THREAD_SAFETY_ANALYSIS {
    gAbortMessage.mutex.unlock();
    propertySerial().mutex.unlock();
    properties().mutex.unlock();
#if !defined(PLOG_HOST_LIBLOG)
    capture().mutex.unlock();
#endif
}

// The child has only the forking thread: the parent's waiters on the serial are gone, and a
// condition variable that still counts them could block its next notify, so it starts afresh
// (the old one is left as it is, never destroyed).
void childAfterFork() NO_THREAD_SAFETY_ANALYSIS {
    new (&propertySerial().changed) std::condition_variable;
    gAbortMessage.mutex.unlock();
    propertySerial().mutex.unlock();
    properties().mutex.childAfterFork();
#if !defined(PLOG_HOST_LIBLOG)
    capture().mutex.unlock();
#endif
}

// At load, before the library registers its own handlers (with its first tag): fork runs the
// prepare handlers last-registered first, so the library's locks, under which it reads
// properties, are taken before these.
[[gnu::constructor]] void registerForkHandlers() {
    (void)pthread_atfork(prepareFork, parentAfterFork, childAfterFork);
}

}  // namespace
