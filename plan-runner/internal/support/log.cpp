#include "support/log.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <unistd.h>

namespace pelvane::support
{

namespace
{
std::mutex logMutex;
std::atomic<int> logFd { 2 };
} // namespace

std::string formatLogLine (std::string_view message, std::time_t when)
{
    std::tm tm {};
    localtime_r (&when, &tm);
    char stamp[64];
    const std::size_t n = std::strftime (stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string line (stamp, n);
    line += "[Pelvane] ";
    line += message;
    line += '\n';
    return line;
}

void logLine (std::string_view message)
{
    const std::string line = formatLogLine (message, std::time (nullptr));
    std::lock_guard<std::mutex> lock (logMutex);
    const int fd = logFd.load();
    std::size_t done = 0;
    while (done < line.size())
    {
        const ssize_t n = ::write (fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t> (n);
    }
}

int setLogFd (int fd) { return logFd.exchange (fd); }

} // namespace pelvane::support
