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
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <new>

#include "pipelineLogPlatform.h"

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
    bool on = false;
    int result = 1;
    std::vector<plog_host::Record> records;
};

CaptureState& capture() {
    static CaptureState* sState = new CaptureState;  // outlives writers running at exit
    return *sState;
}
#endif  // !PLOG_HOST_LIBLOG

struct PropertyStore {
    std::mutex mutex;
    std::map<std::string, std::string> values;
    std::map<std::string, prop_info*> infos;  // every key ever set; guarded by mutex
};

// The info of `key`, made on first use. Expects the store's mutex held.
prop_info* infoLocked(PropertyStore& store, const std::string& key) {
    prop_info*& info = store.infos[key];
    if (info == nullptr) info = new prop_info;
    return info;
}

// A value changed: its own serial moves, as bionic's does on every set.
void touchLocked(PropertyStore& store, const std::string& key) {
    infoLocked(store, key)->serial.fetch_add(1, std::memory_order_release);
}

// Replaces every value, moving the serial of each key whose value changed, appeared or went.
void replaceValuesLocked(PropertyStore& store, std::map<std::string, std::string> values) {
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
    uint32_t serial = 0;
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

#if !defined(PLOG_HOST_LIBLOG)
// Writes the whole line, normally in one write(2); a short write is finished, not dropped.
int writeLine(const std::string& line) {
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(done);
}
#endif  // !PLOG_HOST_LIBLOG

}  // namespace

namespace plog_host {

#if !defined(PLOG_HOST_LIBLOG)
void startCapture(int result) {
    CaptureState& state = capture();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.on = true;
    state.result = result;
    state.records.clear();
}

void stopCapture() {
    CaptureState& state = capture();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.on = false;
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
    std::lock_guard<std::mutex> lock(store.mutex);
    return store.values;
}

// Both change values as property_set() does, so they advance the serial too and wake watchers.
void restoreProperties(std::map<std::string, std::string> values) {
    PropertyStore& store = properties();
    {
        std::lock_guard<std::mutex> lock(store.mutex);
        replaceValuesLocked(store, std::move(values));
    }
    advancePropertySerial();
}

void reloadProperties() {
    PropertyStore& store = properties();
    std::map<std::string, std::string> values;
    loadFromEnvironment(values);
    {
        std::lock_guard<std::mutex> lock(store.mutex);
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
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    const size_t length = strftime(stamp, sizeof(stamp), "%m-%d %H:%M:%S", &local);
    char prefix[96];
    // These formats cannot fail; the prefix fits, and a tag too long for tagField is used whole.
    (void)std::snprintf(prefix, sizeof(prefix), "%.*s.%03ld %5d %5ld %c ", static_cast<int>(length),
                        stamp, static_cast<long>(now.tv_usec / 1000), static_cast<int>(getpid()),
                        static_cast<long>(syscall(SYS_gettid)), priorityLetter(priority));
    std::string head = prefix;
    char tagField[16];
    (void)std::snprintf(tagField, sizeof(tagField), "%-8s", tag);
    head += std::strlen(tag) > 8 ? tag : tagField;
    head += ": ";

    std::string body = text;
    if (!body.empty() && body.back() == '\n') body.pop_back();
    std::string out;
    size_t start = 0;
    for (;;) {
        const size_t end = body.find('\n', start);
        out += head;
        out.append(body, start, end == std::string::npos ? std::string::npos : end - start);
        out += '\n';
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

}  // namespace plog_host

extern "C" {

#if !defined(PLOG_HOST_LIBLOG)
PLOG_HOST_EXPORT int __android_log_write(int prio, const char* tag, const char* text) {
    if (tag == nullptr) tag = "";
    if (text == nullptr) text = "";
    CaptureState& state = capture();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.on) {
            state.records.push_back(plog_host::Record{prio, tag, text});
            return state.result;
        }
    }
    return writeLine(plog_host::formatRecord(prio, tag, text));
}
#endif  // !PLOG_HOST_LIBLOG

PLOG_HOST_EXPORT int property_get(const char* key, char* value, const char* default_value) {
    std::string found;
    if (key != nullptr) {
        PropertyStore& store = properties();
        std::lock_guard<std::mutex> lock(store.mutex);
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
        std::lock_guard<std::mutex> lock(store.mutex);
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
    std::lock_guard<std::mutex> lock(store.mutex);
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

PLOG_HOST_EXPORT bool __system_property_wait(const prop_info* /*pi*/, uint32_t old_serial,
                                             uint32_t* new_serial_ptr,
                                             const struct timespec* relative_timeout) {
    PropertySerial& state = propertySerial();
    std::unique_lock<std::mutex> lock(state.mutex);
    const auto moved = [&] { return state.serial != old_serial; };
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
    size_t length = 0;
    char text[4096] = {};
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
// nest, so any order does.
void prepareFork() {
#if !defined(PLOG_HOST_LIBLOG)
    capture().mutex.lock();
#endif
    properties().mutex.lock();
    propertySerial().mutex.lock();
    gAbortMessage.mutex.lock();
}

void parentAfterFork() {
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
void childAfterFork() {
    new (&propertySerial().changed) std::condition_variable;
    parentAfterFork();
}

// At load, before the library registers its own handlers (with its first tag): fork runs the
// prepare handlers last-registered first, so the library's locks, under which it reads
// properties, are taken before these.
[[gnu::constructor]] void registerForkHandlers() {
    (void)pthread_atfork(prepareFork, parentAfterFork, childAfterFork);
}

}  // namespace
