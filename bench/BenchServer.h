/*
 * Starts the server with its own HOME and port, waits until its log shows it is ready, and then
 * lets a benchmark exchange lines with it over loopback TCP. ServerChild must be constructed
 * first, because its constructor returns only once the ready message is in the log; its port then
 * goes to LineConnection. Failures while starting, sending or receiving are thrown as
 * runtime_error.
 */
#pragma once

// What the benchmarks that talk to the real server share: the server binary
// as a child process (virtual device, private HOME, free port) and a
// blocking line connection to it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench
{
using Clock = std::chrono::steady_clock;

inline double millisSince (Clock::time_point start)
{
    return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
}

inline sockaddr_in loopback (int port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    address.sin_port = htons (static_cast<std::uint16_t> (port));
    return address;
}

// Binding to port 0 makes the kernel choose an unused port, which getsockname reads back. The
// socket is closed before returning so that the server can bind that number itself.
inline int freePort()
{
    const int fd = socket (AF_INET, SOCK_STREAM, 0);
    auto address = loopback (0);
    socklen_t length = sizeof (address);
    if (bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0
        || getsockname (fd, reinterpret_cast<sockaddr*> (&address), &length) != 0)
        throw std::runtime_error ("no free port");
    close (fd);
    return ntohs (address.sin_port);
}

// A blocking connection that reads and writes whole lines.
class LineConnection
{
public:
    explicit LineConnection (int port)
    {
        fd = socket (AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        // Without this, Nagle's algorithm could hold back small requests and distort the measured
        // round trips.
        setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof (on));
        const auto address = loopback (port);
        if (connect (fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0)
            throw std::runtime_error ("connect failed");
    }
    ~LineConnection() { close (fd); }

    // A copy would close the same descriptor a second time.
    LineConnection (const LineConnection&) = delete;
    LineConnection& operator= (const LineConnection&) = delete;

    // The caller supplies the newline. One ::send may take only part of the text, so the loop
    // continues from the first unsent byte. MSG_NOSIGNAL turns a closed peer into an exception
    // here instead of a SIGPIPE that ends the benchmark.
    void send (const std::string& text) const
    {
        std::size_t sent = 0;
        while (sent < text.size())
        {
            const ssize_t n = ::send (fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                throw std::runtime_error ("send failed");
            sent += static_cast<std::size_t> (n);
        }
    }

    // Bytes past the first newline stay buffered for later calls, with start marking the first
    // unread one. With "a\nb\n" buffered, the first call returns "a" and sets start to 2; the
    // second returns "b" without touching the socket, reaches the end at 4 and empties the buffer.
    std::string readLine()
    {
        for (;;)
        {
            const auto newline = buffer.find ('\n', start);
            if (newline != std::string::npos)
            {
                std::string line = buffer.substr (start, newline - start);
                start = newline + 1;
                if (start == buffer.size())
                {
                    buffer.clear();
                    start = 0;
                }
                return line;
            }
            char chunk[65536];
            const ssize_t n = recv (fd, chunk, sizeof (chunk), 0);
            if (n <= 0)
                throw std::runtime_error ("connection closed");
            buffer.append (chunk, static_cast<std::size_t> (n));
        }
    }

private:
    int fd = -1;
    std::string buffer;
    std::size_t start = 0;
};

// The real server as a child process; its output goes to a file.
class ServerChild
{
public:
    explicit ServerChild (const std::string& binary)
    {
        char pattern[] = "/tmp/nuv-bench-XXXXXX";
        if (mkdtemp (pattern) == nullptr)
            throw std::runtime_error ("mkdtemp failed");
        home = pattern;
        port = freePort();
        const auto logPath = home + "/server.log";

        std::vector<std::string> args { binary, "--use-dummy-device", "--port", std::to_string (port) };
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back (arg.data());
        argv.push_back (nullptr);

        std::vector<std::string> env;
        // The inherited HOME is left out so that the entry added below is the only one.
        for (char** entry = environ; *entry != nullptr; ++entry)
            if (std::strncmp (*entry, "HOME=", 5) != 0)
                env.emplace_back (*entry);
        env.push_back ("HOME=" + home);
        std::vector<char*> envp;
        for (auto& entry : env)
            envp.push_back (entry.data());
        envp.push_back (nullptr);

        // Opened before the fork so that the child inherits the descriptor and the log exists when
        // polling begins.
        const int logFd = open (logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid = fork();
        if (pid == 0)
        {
            dup2 (logFd, STDOUT_FILENO);
            dup2 (logFd, STDERR_FILENO);
            execve (argv[0], argv.data(), envp.data());
            // Reached only if execve fails. _exit skips the exit handlers and stdio buffers copied
            // from the parent.
            _exit (127);
        }
        close (logFd);

        const auto deadline = Clock::now() + std::chrono::seconds (30);
        // Each pass rereads the whole log, so a message written in pieces is still found.
        while (Clock::now() < deadline)
        {
            std::ifstream log (logPath);
            std::stringstream text;
            text << log.rdbuf();
            if (text.str().find ("Press Ctrl+C to stop") != std::string::npos)
                return;
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }
        throw std::runtime_error ("the server did not start; see " + logPath);
    }

    ~ServerChild()
    {
        kill (pid, SIGTERM);
        int status = 0;
        // Waiting reaps the child and ensures it no longer uses its home folder when that is
        // deleted.
        waitpid (pid, &status, 0);
        std::error_code ignored;
        std::filesystem::remove_all (home, ignored);
    }

    // User plus system time of the process, in seconds.
    double cpuSeconds() const
    {
        std::ifstream stat ("/proc/" + std::to_string (pid) + "/stat");
        std::string text;
        std::getline (stat, text);
        // Fields after the command name, which is in parentheses.
        std::istringstream fields (text.substr (text.rfind (')') + 2));
        std::string field;
        long ticks = 0;
        // The first field read is number 3, the process state; 14 and 15 are user and system time
        // in clock ticks. At 100 ticks per second, 250 and 50 give 3.0 seconds.
        for (int index = 3; fields >> field; ++index)
            if (index == 14 || index == 15)
                ticks += std::stol (field);
        return static_cast<double> (ticks) / static_cast<double> (sysconf (_SC_CLK_TCK));
    }

    int port = 0;

private:
    std::string home;
    pid_t pid = -1;
};

} // namespace bench
