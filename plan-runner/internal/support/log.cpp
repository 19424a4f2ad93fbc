#include "support/log.h"

#include "support/fs.h"

#include <atomic>
#include <mutex>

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
    // A log that cannot be written is not a reason to fail the request.
    (void) writeAll (logFd.load(), line);
}

int setLogFd (int fd) { return logFd.exchange (fd); }

} // namespace pelvane::support
