/*
 * Hands out one line per call from a fixed buffer, where the bytes from start up to end are read
 * but not yet returned. next() searches that window for an LF and calls fill() only when it finds
 * none, so one read can serve many calls. The eof flag set by fill() lets the last bytes go out as
 * a line without LF before the input counts as ended.
 */
#include "support/line_reader.h"

#include "support/fs.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace pelvane::support
{

LineReader::LineReader (int fd_, std::size_t capacity) : fd (fd_), buf (capacity) {}

// Reads more bytes after the buffered ones; false on a read error.
bool LineReader::fill (std::string& error)
{
    // Moving the unread bytes to the front frees room behind them; next() has ruled out a full
    // buffer with start at 0, so the read below is never asked for zero bytes, which would look
    // like end of input.
    if (start > 0)
    {
        std::memmove (buf.data(), buf.data() + start, end - start);
        end -= start;
        start = 0;
    }
    for (;;)
    {
        const ssize_t n = ::read (fd, buf.data() + end, buf.size() - end);
        if (n > 0)
        {
            end += static_cast<std::size_t> (n);
            return true;
        }
        // End of input counts as success here; next() loops once more and decides whether a last
        // line is left.
        if (n == 0)
        {
            eof = true;
            return true;
        }
        if (errno == EINTR)
            continue;
        // On a non-blocking descriptor this waits without a time limit until poll returns, then
        // tries the read again.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
        {
            pollfd p { fd, POLLIN, 0 };
            ::poll (&p, 1, -1);
            continue;
        }
        error = errnoText (errno);
        return false;
    }
}

bool LineReader::next (std::string& line, std::string& error)
{
    error.clear();
    for (;;)
    {
        const char* begin = buf.data() + start;
        if (const void* lf = std::memchr (begin, '\n', end - start))
        {
            std::size_t len = static_cast<std::size_t> (static_cast<const char*> (lf) - begin);
            // Counted before the CR is dropped, so that start moves past both CR and LF.
            const std::size_t consumed = len + 1;
            if (len > 0 && begin[len - 1] == '\r')
                --len;
            line.assign (begin, len);
            start += consumed;
            return true;
        }
        // Tested before the capacity check and before another fill, so nothing is read after the
        // end was seen.
        if (eof)
        {
            if (end == start)
                return false;
            std::size_t len = end - start;
            if (begin[len - 1] == '\r')
                --len;
            line.assign (begin, len);
            start = end;
            return true;
        }
        // No LF among the buffered bytes and no room left for one.
        if (start == 0 && end == buf.size())
        {
            error = "line longer than " + std::to_string (buf.size()) + " bytes";
            return false;
        }
        if (! fill (error))
            return false;
    }
}

} // namespace pelvane::support
