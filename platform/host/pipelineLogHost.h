// Host stand-in for the platform that libpipelinelog runs on: the Android log writer, the system
// property store and the camera common library's g_log_level. Link it into host programs and
// tests; on a device liblog, libcutils and the common library provide the same symbols.
//
// Records are written to stderr, one logcat "threadtime" line each, in a single write(2).
// Built with PLOG_WITH_ANDROID_LIBLOG, the host's own liblog writes them instead, and the
// capture functions below are not provided (a program that calls them does not link).
// Properties start from the file named by PLOG_PROPERTIES (key=value lines, '#' comments) and
// can be changed with property_set(). Everything here is safe to call from any thread.
#pragma once

#include <string>
#include <vector>

#define PLOG_HOST_EXPORT __attribute__((visibility("default")))

extern "C" {
// libcutils' contract: 0 on success, -1 for a null key or a value longer than 91 bytes.
PLOG_HOST_EXPORT int property_set(const char* key, const char* value);
}

namespace plog_host {

struct Record {
    int priority;
    std::string tag;
    std::string text;
};

// From now on records are kept in memory instead of written, and every write returns `result`.
PLOG_HOST_EXPORT void startCapture(int result = 1);
// Records go to stderr again; the captured ones are dropped.
PLOG_HOST_EXPORT void stopCapture();
// The records captured since startCapture(), oldest first.
PLOG_HOST_EXPORT std::vector<Record> capturedRecords();

// Formats one record as logcat's threadtime layout prints it, ending in '\n'. A text holding
// line breaks gives one line per text line, each with the same prefix.
PLOG_HOST_EXPORT std::string formatRecord(int priority, const char* tag, const char* text);

// ---- Abort message ----------------------------------------------------------------------------
// The stand-in provides bionic's android_set_abort_message() and keeps its last text: what a
// device's tombstone would show as "Abort message". Copies it into `buffer` (cut to size - 1
// bytes, always NUL-terminated when size > 0) and returns its length; empty until the first call.
// Allocates nothing, so a SIGABRT handler may call it. Texts beyond 4095 bytes are kept cut.
PLOG_HOST_EXPORT size_t lastAbortMessage(char* buffer, size_t size);

}  // namespace plog_host
