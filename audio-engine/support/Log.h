#pragma once

#include <iostream>
#include <sstream>
#include <string>

// The server's log lines: progress on standard output, failures on standard
// error. Each line is built first and written whole, then flushed, so lines
// from the device thread never land inside another one.
namespace serverlog
{
template <typename... Parts>
std::string join (const Parts&... parts)
{
    std::ostringstream text;
    (text << ... << parts);
    return text.str();
}

template <typename... Parts>
void info (const Parts&... parts)
{
    std::cout << join (parts..., '\n') << std::flush;
}

template <typename... Parts>
void error (const Parts&... parts)
{
    std::cerr << join (parts..., '\n') << std::flush;
}
} // namespace serverlog
