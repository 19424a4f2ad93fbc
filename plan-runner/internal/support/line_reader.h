#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace pelvane::support
{

// Reads LF-terminated lines from a file descriptor with plain read(2) into a
// buffer allocated once. A CR right before the LF (or at the end of a final
// unterminated line) is dropped. A line and its LF must fit in the buffer.
// One thread at a time.
class LineReader
{
public:
    static constexpr std::size_t defaultCapacity = 1048576;

    explicit LineReader (int fd, std::size_t capacity = defaultCapacity);

    // True with the next line. False at end of input (error empty) or on a
    // failure (error set, e.g. "line longer than 1048576 bytes").
    bool next (std::string& line, std::string& error);

private:
    bool fill (std::string& error);

    int fd;
    std::vector<char> buf;
    std::size_t start = 0;
    std::size_t end = 0;
    bool eof = false;
};

} // namespace pelvane::support
