// The stdio line reader, fed by a writer thread over a UNIX socket pair (what
// the SDK gives the server as fds 0 and 1).
#include "support/line_reader.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using pelvane::support::LineReader;

namespace
{
struct Read
{
    std::vector<std::string> lines;
    std::string error;
};

// Writes the chunks (one write each, with a pause so they arrive as separate
// reads) and collects what the reader makes of them.
Read readChunks (const std::vector<std::string>& chunks, std::size_t capacity = LineReader::defaultCapacity)
{
    int fds[2];
    EXPECT_EQ (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::thread writer ([&] {
        for (const auto& c : chunks)
        {
            std::size_t done = 0;
            while (done < c.size())
            {
                // MSG_NOSIGNAL: a refused line closes the reader while this still writes.
                const ssize_t n = ::send (fds[1], c.data() + done, c.size() - done, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                done += static_cast<std::size_t> (n);
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
        ::close (fds[1]);
    });
    Read r;
    LineReader reader (fds[0], capacity);
    std::string line;
    while (reader.next (line, r.error))
        r.lines.push_back (line);
    ::close (fds[0]); // a refused line leaves the writer with EPIPE, not a hang
    writer.join();
    return r;
}
} // namespace

TEST (LineReader, Framing)
{
    const struct
    {
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    } rows[] = {
        { { "a\nb\n" }, { "a", "b" } },
        { { "a\r\nb\r\n" }, { "a", "b" } },
        { { "a\r\r\n" }, { "a\r" } },
        { { "a\nlast" }, { "a", "last" } },
        { { "a\nlast\r" }, { "a", "last" } },
        { { "\n\n" }, { "", "" } },
        { { "sp", "li", "t\nx", "y\n" }, { "split", "xy" } },
        { { "cr\r", "\nnext\n" }, { "cr", "next" } },
        { {}, {} },
    };
    for (const auto& row : rows)
    {
        const Read r = readChunks (row.chunks);
        EXPECT_EQ (r.lines, row.lines);
        EXPECT_EQ (r.error, "");
    }
}

TEST (LineReader, TheLineLimitIsTheBufferIncludingItsLineFeed)
{
    const std::size_t cap = LineReader::defaultCapacity;
    const Read fits = readChunks ({ std::string (cap - 1, 'x') + "\nok\n" });
    ASSERT_EQ (fits.lines.size(), 2u);
    EXPECT_EQ (fits.lines[0].size(), cap - 1);
    EXPECT_EQ (fits.error, "");

    const Read tooLong = readChunks ({ "first\n", std::string (cap, 'x') + "\nnever\n" });
    EXPECT_EQ (tooLong.lines, std::vector<std::string> { "first" });
    EXPECT_EQ (tooLong.error, "line longer than 1048576 bytes");

    // An unterminated last line obeys the same bound.
    EXPECT_EQ (readChunks ({ std::string (cap - 1, 'y') }).lines.size(), 1u);
    EXPECT_EQ (readChunks ({ std::string (cap, 'y') }).error, "line longer than 1048576 bytes");
}

TEST (LineReader, BufferRefillsKeepLongLinesWhole)
{
    // A small buffer forces the partial line to move to the front repeatedly.
    const Read r = readChunks ({ "abc", "defg\nhi", "jk\n" }, 8);
    EXPECT_EQ (r.lines, (std::vector<std::string> { "abcdefg", "hijk" }));
    EXPECT_EQ (readChunks ({ "abcdefgh\n" }, 8).error, "line longer than 8 bytes");
}
