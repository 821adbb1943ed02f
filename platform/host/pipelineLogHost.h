// Host stand-in for the platform that libpipelinelog runs on: the Android log writer, the system
// property store and the camera common library's g_log_level. Link it into host programs and
// tests; on a device liblog, libcutils and the common library provide the same symbols.
//
// Records are written to stderr, one logcat "threadtime" line each, in a single write(2).
// Built with PLOG_WITH_ANDROID_LIBLOG, the host's own liblog writes them instead, and the
// capture functions below are not provided (a program that calls them does not link).
// Properties start from the file named by PLOG_PROPERTIES (key=value lines, '#' comments) and
// can be changed with property_set(). Only a regular file of at most 16 MiB is read; lines that
// cannot be a property are skipped, and a level that is not a number is reported, each with a
// warning on stderr (a few per file, then a count). Everything here is safe to call from any
// thread, and in a child forked while other threads used it: its locks are held across fork().
// Each key has its own serial (__system_property_find, __system_property_serial), which moves
// whenever its value is set, restored or reloaded, as bionic's does.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#define PLOG_HOST_EXPORT __attribute__((visibility("default")))

extern "C" {
// libcutils' contract: 0 on success, -1 for a null key or a value longer than 91 bytes. A
// successful set advances the serial of __system_property_area_serial() and wakes every
// __system_property_wait(), as bionic's do.
PLOG_HOST_EXPORT int property_set(const char* key, const char* value);

// The camera common library's level string, "44" at start. Index 1 is the global override
// digit: g_log_level[1] = '6' sets it, '4' means none. A program's own definition takes its place.
PLOG_HOST_EXPORT extern char g_log_level[];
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

// For test fixtures: every property in the store, and putting such a set back whole.
PLOG_HOST_EXPORT std::map<std::string, std::string> propertySnapshot();
PLOG_HOST_EXPORT void restoreProperties(std::map<std::string, std::string> values);
// For tests: drops every property and reads the file PLOG_PROPERTIES names again, with the same
// checks and warnings as on first use.
PLOG_HOST_EXPORT void reloadProperties();

// For tests: how many times property_get() has been called in this process.
PLOG_HOST_EXPORT uint64_t propertyReads();
// For tests: `hook` (null for none) is called by every property_get() with its key, once the
// value is read and no lock of the stand-in is held, so a test can hold a reader there.
PLOG_HOST_EXPORT void setPropertyReadHookForTest(void (*hook)(const char* key));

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
