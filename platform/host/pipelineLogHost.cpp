#include "pipelineLogHost.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>

#include "pipelineLogPlatform.h"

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
};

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

void loadFile(const char* path, std::map<std::string, std::string>& values) {
    std::ifstream in(path);
    if (!in) {
        warn(std::string("cannot read properties file ") + path + ": " + errorText(errno));
        return;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string content = trim(line);
        if (content.empty() || content[0] == '#') continue;
        const size_t equals = content.find('=');
        const std::string key = equals == std::string::npos ? "" : trim(content.substr(0, equals));
        if (key.empty()) {
            warn(std::string(path) + ":" + std::to_string(number) +
                 ": skipped malformed line (expected key=value)");
            continue;
        }
        values[key] = trim(content.substr(equals + 1));
    }
}

// Filled once, on first use, from the file that PLOG_PROPERTIES names.
PropertyStore& properties() {
    static PropertyStore* sStore = [] {
        auto* store = new PropertyStore;  // outlives tags constructed during exit
        if (const char* path = std::getenv("PLOG_PROPERTIES"); path != nullptr && *path != '\0') {
            loadFile(path, store->values);
        }
        return store;
    }();
    return *sStore;
}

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
    return static_cast<int>(length);
}

PLOG_HOST_EXPORT int property_set(const char* key, const char* value) {
    if (key == nullptr || *key == '\0') return -1;
    if (value == nullptr) value = "";
    if (std::strlen(value) > kValueMax) return -1;
    PropertyStore& store = properties();
    std::lock_guard<std::mutex> lock(store.mutex);
    store.values[key] = value;
    return 0;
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
