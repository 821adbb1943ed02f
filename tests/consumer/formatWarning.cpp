// Compiled by scripts/consume only for its warnings: each function passes a text that is not a
// string literal as the format, with no arguments, and the compiler must say so
// (-Wformat-security) for the macro as for _log(), however the project takes the library.
#include "pipelineLog.h"

void logThroughEntry(const char* text) {
    _log("Consumer", PLOG_INFO).__print_log_(text);
}
void logThroughMacro(const char* text) {
    PLOGI("Consumer", text);
}
