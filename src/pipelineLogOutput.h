// Quoting bytes for a line of text, and writing a text whole to a descriptor within a deadline:
// what the dump, the recorder's dump and the value warnings share (pipelineLogOutput.cpp).
#pragma once

#include <cstddef>
#include <string>

namespace plog_internal {

// Writes all of `text` to `fd` and returns whether it did; waits for the descriptor to drain
// until a deadline 2 s after the start, then gives up. A SIGPIPE it causes is held back on this
// thread.
bool writeAll(int fd, const std::string& text);

// Appends `size` bytes between quotes, with every byte outside '!'..'~', and '"' and '\\',
// as \xHH.
void appendQuoted(std::string& out, const char* bytes, size_t size);

}  // namespace plog_internal
