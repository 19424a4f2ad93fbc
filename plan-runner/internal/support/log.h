#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace pelvane::support
{

// "2026/01/05 14:03:07 [Pelvane] <message>\n" in local time. Any thread.
std::string formatLogLine (std::string_view message, std::time_t when);

// Writes one log line to the log descriptor (standard error unless changed)
// with a single write under a mutex, so lines of parallel requests never mix.
// Any thread.
void logLine (std::string_view message);

// Redirects the log (tests); returns the previous descriptor. Any thread.
int setLogFd (int fd);

} // namespace pelvane::support
