// Asks by name from heap blocks exactly a name's size (1 to 40 bytes and the NUL), each name new
// at its first ask and asked again from the same block, through logIsLoggable() and _log(). Under
// valgrind's memcheck (the test memcheck.heapNames) a read past a name's NUL is an error; a wrong
// answer fails the program on its own.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "pipelineLog.h"

namespace {

int gFailures = 0;

void expect(bool good, const std::string& name, const char* what) {
    if (good) return;
    std::fprintf(stderr, "heapNamesCheck: \"%s\": %s\n", name.c_str(), what);
    ++gFailures;
}

// A copy of `name` in a block of its own, with no byte past its NUL.
std::unique_ptr<char[]> onHeap(const std::string& name) {
    std::unique_ptr<char[]> copy(new char[name.size() + 1]);
    std::memcpy(copy.get(), name.c_str(), name.size() + 1);
    return copy;
}

}  // namespace

int main() {
    const std::string base = "HeapNameAbcdefghijklmnopqrstuvwxyz0123456789";
    for (size_t length = 1; length <= 40; ++length) {
        const std::string name = base.substr(0, length);
        const auto level = static_cast<pipeline_loglevel>(length % 7);
        const auto above = static_cast<pipeline_loglevel>(level + 1);
        {
            // The first ask makes the tag, at the default level 4.
            const std::unique_ptr<char[]> first = onHeap(name);
            expect(logIsLoggable(first.get(), PLOG_DEBUG), name, "a new tag suppresses debug");
            expect(!logIsLoggable(first.get(), PLOG_VERBOSE), name, "a new tag permits verbose");
            Logger::instance()->findPriority(name)->setLevel(level);
        }
        const std::unique_ptr<char[]> asked = onHeap(name);
        for (int round = 0; round < 3; ++round) {  // again and again from the same address
            expect(logIsLoggable(asked.get(), level), name, "suppresses its own level");
            expect(!logIsLoggable(asked.get(), above), name, "permits the level above");
            expect(_log(asked.get(), above).mSilent, name, "_log() permits the level above");
        }
    }
    return gFailures == 0 ? 0 : 1;
}
