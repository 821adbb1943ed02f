# Fails when the README grows past its bound: a new feature gets a line there and its page in
# docs/. Run as cmake -DREADME=README.md -DMAX_LINES=300 -P this file.
file(READ ${README} _text)
string(REGEX MATCHALL "\n" _newlines "${_text}")
list(LENGTH _newlines _count)
if(_count GREATER MAX_LINES)
    message(FATAL_ERROR "${README} has ${_count} lines, more than ${MAX_LINES}: move the details "
                        "to the matching page of docs/ and link it")
endif()
message(STATUS "${README}: ${_count} lines")
