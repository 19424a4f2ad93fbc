/*
 * Checks the format of a log line against fixed times, then lets four threads log into a pipe and
 * reads it back to see that lines arrive whole. Both tests change process-wide state, the time
 * zone and the log descriptor, and restore it afterwards.
 */
#include "support/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>
#include <unistd.h>

using namespace pelvane::support;

TEST (Log, PrefixInLocalTime)
{
    const char* old = std::getenv ("TZ");
    // Copied at once, because setenv may invalidate the text that getenv returned.
    const std::string saved = old ? old : "";
    ::setenv ("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ (formatLogLine ("SSE client connected: client-1", 1767621787),
               "2026/01/05 14:03:07 [Pelvane] SSE client connected: client-1\n");
    EXPECT_EQ (formatLogLine ("", 0), "1970/01/01 00:00:00 [Pelvane] \n");
    if (old)
        ::setenv ("TZ", saved.c_str(), 1);
    else
        ::unsetenv ("TZ");
    ::tzset();
}

TEST (Log, ParallelLinesNeverInterleave)
{
    int fds[2];
    ASSERT_EQ (::pipe (fds), 0);
    const int previous = setLogFd (fds[1]);
    std::vector<std::thread> writers;
    // Nothing reads until the writers are joined, so everything must fit into the pipe: 200 lines
    // of 231 bytes make 46200, below the 65536 a Linux pipe holds by default.
    for (int t = 0; t < 4; ++t)
        writers.emplace_back ([t] {
            for (int i = 0; i < 50; ++i)
                logLine (std::string (200, static_cast<char> ('a' + t)));
        });
    for (auto& w : writers)
        w.join();
    setLogFd (previous);
    ::close (fds[1]);

    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::read (fds[0], buf, sizeof buf)) > 0;)
        all.append (buf, static_cast<std::size_t> (n));
    ::close (fds[0]);

    std::size_t lines = 0;
    for (std::size_t pos = 0; pos < all.size(); ++lines)
    {
        const auto nl = all.find ('\n', pos);
        ASSERT_NE (nl, std::string::npos);
        const std::string line = all.substr (pos, nl - pos);
        const auto tag = line.find ("[Pelvane] ");
        ASSERT_NE (tag, std::string::npos);
        const std::string body = line.substr (tag + 10);
        EXPECT_EQ (body, std::string (200, body[0]));
        pos = nl + 1;
    }
    EXPECT_EQ (lines, 200u);
}
