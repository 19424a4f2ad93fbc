/*
 * Starts the server binary in a child process, gathers its output and exchanges JSON lines with it
 * over loopback TCP. The constructor picks a port, forks, waits for the ready text and then
 * connects the default client. A background thread appends both output pipes to strings guarded by
 * outputMutex, and the text waits sleep on outputChanged until that thread adds something or sees
 * both pipes end. The client keeps unread bytes in one buffer and sets aside messages that a wait
 * did not want, so a later wait can find them. Reaping the child also joins the output thread, so
 * its text is complete after a successful waitForExit().
 */
#include "tests/support/ServerProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace nuvtest
{
// Appends to the test process's own options instead of replacing them, because a later setting
// wins: "verbosity=1" becomes "ASAN_OPTIONS=verbosity=1:detect_leaks=0". launch() then puts this
// entry in place of the inherited one.
void ServerProcess::Options::withoutLeakChecks()
{
    const char* asan = std::getenv ("ASAN_OPTIONS");
    environment.push_back (std::string ("ASAN_OPTIONS=") + (asan != nullptr ? std::string (asan) + ":" : "")
                           + "detect_leaks=0");
}

namespace
{
using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll() takes a negative timeout as "wait forever". Fractions are dropped,
// so 0.9 ms left gives 0.
int millisLeft (Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<Millis> (deadline - Clock::now()).count();
    return left > 0 ? static_cast<int> (left) : 0;
}

// Address and port are stored in network byte order. Port 0 asks the kernel to choose one when
// binding.
sockaddr_in loopbackAddress (int port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    address.sin_port = htons (static_cast<std::uint16_t> (port));
    return address;
}
} // namespace

// The port is released before it is returned, so another process may take it; the ServerProcess
// constructor retries for that reason.
int findFreePort()
{
    const int fd = socket (AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        throw std::runtime_error ("socket() failed");

    auto address = loopbackAddress (0);
    socklen_t length = sizeof (address);
    // bind() makes the kernel choose the port, and getsockname() writes the choice back into
    // address.
    if (bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0
        || getsockname (fd, reinterpret_cast<sockaddr*> (&address), &length) != 0)
    {
        ::close (fd);
        throw std::runtime_error ("could not bind a free port");
    }

    ::close (fd);
    return ntohs (address.sin_port);
}

// ---------------------------------------------------------------------------

JsonLineClient::JsonLineClient (int port, Millis connectTimeout)
{
    // Retries until the server accepts or time runs out. Failure does not throw: fd stays -1 and
    // isConnected() is false.
    const auto deadline = Clock::now() + connectTimeout;

    // The loop tests the time last, so even a zero timeout gets one attempt.
    do
    {
        const int candidate = socket (AF_INET, SOCK_STREAM, 0);
        auto address = loopbackAddress (port);
        if (candidate >= 0 && connect (candidate, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0)
        {
            // Made non-blocking after connecting, so that connect() itself can finish normally
            // while later sends and reads wait in poll() under a deadline.
            fcntl (candidate, F_SETFL, fcntl (candidate, F_GETFL, 0) | O_NONBLOCK);
            fd = candidate;
            return;
        }
        // A socket whose connect failed is dropped, and the next attempt starts with a new one.
        if (candidate >= 0)
            ::close (candidate);
        std::this_thread::sleep_for (20ms);
    } while (Clock::now() < deadline);
}

JsonLineClient::~JsonLineClient()
{
    close();
}

// Resetting fd makes a second call harmless, including the one from the destructor.
void JsonLineClient::close()
{
    if (fd >= 0)
        ::close (fd);
    fd = -1;
}

bool JsonLineClient::sendRaw (const std::string& bytes)
{
    if (fd < 0)
        return false;

    std::size_t sent = 0;
    // The limit is on silence, not on the total: a large message may take longer than 30 s as long
    // as bytes keep moving.
    auto deadline = Clock::now() + 30s;   // since the last progress

    while (sent < bytes.size())
    {
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would end the
        // test process. send() may take part of the bytes, so sent marks where the next call goes
        // on.
        const ssize_t n = send (fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0)
        {
            sent += static_cast<std::size_t> (n);
            deadline = Clock::now() + 30s;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // The socket buffer is full: wait until it can take more, then retry from the same offset.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            pollfd waitFor { fd, POLLOUT, 0 };
            if (::poll (&waitFor, 1, millisLeft (deadline)) <= 0)
                return false;
            continue;
        }
        return false;
    }
    return true;
}

// Does one poll and at most one read. False can mean a timeout, an interrupted call or a closed
// peer; peerClosed tells the last apart.
bool JsonLineClient::fillBuffer (Millis timeout)
{
    if (fd < 0 || peerClosed)
        return false;

    pollfd waitFor { fd, POLLIN, 0 };
    if (::poll (&waitFor, 1, static_cast<int> (timeout.count())) <= 0)
        return false;

    char chunk[65536];
    const ssize_t n = recv (fd, chunk, sizeof (chunk), 0);
    if (n > 0)
    {
        buffer.append (chunk, static_cast<std::size_t> (n));
        return true;
    }
    // End of stream and lasting errors both count as closed, while the three errors listed just
    // mean "try again".
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        peerClosed = true;
    return false;
}

std::optional<std::string> JsonLineClient::readLine (Millis timeout)
{
    const auto deadline = Clock::now() + timeout;

    for (;;)
    {
        // The buffer is searched before peerClosed is tested, so whole lines received before the
        // close are still handed out. Bytes after the newline stay for the next call: "a\nb"
        // returns "a" and leaves "b".
        const auto newline = buffer.find ('\n');
        if (newline != std::string::npos)
        {
            std::string line = buffer.substr (0, newline);
            buffer.erase (0, newline + 1);
            return line;
        }
        if (peerClosed)
            return std::nullopt;
        // At least one look at the socket, even with no time left.
        const bool expired = Clock::now() >= deadline;
        // expired is taken before this read, so a zero timeout still picks up data that is already
        // waiting.
        fillBuffer (Millis (millisLeft (deadline)));
        if (expired && buffer.find ('\n') == std::string::npos)
            return std::nullopt;
    }
}

// A line that is not valid JSON throws the library's parse error instead of giving an empty
// result.
std::optional<nlohmann::json> JsonLineClient::readJson (Millis timeout)
{
    const auto line = readLine (timeout);
    if (! line)
        return std::nullopt;
    return nlohmann::json::parse (*line);
}

nlohmann::json JsonLineClient::call (const std::string& method, const nlohmann::json& params, Millis timeout)
{
    // Ids count up from 1 per connection, so a late reply to a call that timed out cannot be taken
    // for this one; it goes to pendingEvents.
    const int id = nextId++;
    if (! sendJson ({ { "jsonrpc", "2.0" }, { "id", id }, { "method", method }, { "params", params } }))
        return nullptr;

    return readUntil ([id] (const nlohmann::json& message) { return message.contains ("id") && message["id"] == id; },
                      timeout);
}

nlohmann::json JsonLineClient::readUntil (const std::function<bool (const nlohmann::json&)>& matches, Millis timeout)
{
    const auto deadline = Clock::now() + timeout;
    // One deadline covers all messages, so a steady flow of unrelated ones cannot extend the wait.
    while (Clock::now() < deadline)
    {
        auto message = readJson (Millis (millisLeft (deadline)));
        if (! message)
            break;
        if (matches (*message))
            return *message;
        pendingEvents.push_back (std::move (*message));
    }
    return nullptr;
}

nlohmann::json JsonLineClient::waitForEvent (const std::string& name, Millis timeout)
{
    const std::string method = "event." + name;
    // Looks at set-aside messages first, oldest first. A match is removed, so the same event is
    // not returned twice.
    for (auto it = pendingEvents.begin(); it != pendingEvents.end(); ++it)
        if (it->value ("method", "") == method)
        {
            auto event = std::move (*it);
            pendingEvents.erase (it);
            return event;
        }

    return readUntil ([&method] (const nlohmann::json& message) { return message.value ("method", "") == method; },
                      timeout);
}

bool JsonLineClient::waitForClose (Millis timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (! peerClosed && Clock::now() < deadline)
    {
        fillBuffer (Millis (millisLeft (deadline)));
        // Incoming data is thrown away while waiting for the close, so lines not read before this
        // call are lost.
        buffer.clear();
    }
    return peerClosed;
}

// ---------------------------------------------------------------------------

ServerProcess::ServerProcess() : ServerProcess (Options {})
{
}

// Leaves ready false when the start fails, without throwing; tests can check isReady().
ServerProcess::ServerProcess (Options opts) : options (std::move (opts))
{
    makePrivateHome();

    // A port picked as free can be taken before the child binds it: retry.
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        std::vector<std::string> args;
        if (options.useDummyDevice)
            args.push_back ("--use-dummy-device");
        // The caller's arguments come before the generated --port pair.
        args.insert (args.end(), options.extraArgs.begin(), options.extraArgs.end());
        if (options.passPort)
        {
            serverPort = findFreePort();
            args.push_back ("--port");
            args.push_back (std::to_string (serverPort));
        }

        launch (args);
        if (! options.waitForReady)
            return;

        const std::string readyLine = "[NUV-AudioEngine] Ready and listening on port ";
        // Both waits also end when the child's output closes, so a server that dies at once does
        // not use up readyTimeout.
        if (waitForStdout (readyLine, options.readyTimeout) && waitForStdout ("Press Ctrl+C", 5000ms))
        {
            // The port actually used, also when the test passed its own --port.
            const auto out = stdoutText();
            // atoi() starts right behind the fixed text and stops at the first non-digit: "port
            // 40123" gives 40123.
            serverPort = std::atoi (out.c_str() + out.find (readyLine) + readyLine.size());
            ready = true;
            defaultClient = std::make_unique<JsonLineClient> (serverPort);
            return;
        }

        const bool portTaken = stderrText().find ("Failed to bind") != std::string::npos;
        // A child that is still running but not ready is killed and reaped here, so it cannot
        // outlive a failed start or a retry.
        if (waitForExit (0ms).exited == false)
        {
            sendSignal (SIGKILL);
            waitForExit (5000ms);
        }
        if (! portTaken)
            return;

        // The cached result belongs to the dead child. Left in place, waitForExit() would report
        // it for the next one and sendSignal() would refuse to act; old stderr text would also
        // look like another port conflict.
        exitResult.reset();
        std::lock_guard<std::mutex> guard (outputMutex);
        collectedStdout.clear();
        collectedStderr.clear();
    }
}

// Passes the arguments on unchanged, with no dummy-device or port option added. If the timeout
// passes, the child runs on until the destructor kills it.
ServerProcess::ServerProcess (RunAndExit, std::vector<std::string> args, Millis timeout)
{
    options.waitForReady = false;
    makePrivateHome();
    launch (args);
    waitForExit (timeout);
}

ServerProcess ServerProcess::runToExit (std::vector<std::string> args, Millis timeout)
{
    // The class cannot be copied; returning a temporary works because it is built directly in the
    // caller's object.
    return ServerProcess (RunAndExit {}, std::move (args), timeout);
}

ServerProcess::~ServerProcess()
{
    defaultClient.reset();

    // An exitResult means the child was already reaped and its pid may belong to another process,
    // so it must not be signalled.
    if (childPid > 0 && ! exitResult)
    {
        kill (childPid, SIGKILL);
        waitForExit (5000ms);
    }
    // The thread reads from both descriptors, so it has to end before they are closed.
    if (outputThread.joinable())
        outputThread.join();
    if (stdoutFd >= 0)
        ::close (stdoutFd);
    if (stderrFd >= 0)
        ::close (stderrFd);
}

void ServerProcess::makePrivateHome()
{
    if (options.home)
    {
        homeDir = *options.home;
        return;
    }

    ownHome = std::make_unique<TemporaryFolder> ("nuv-test-home");
    homeDir = ownHome->string();
}

void ServerProcess::launch (const std::vector<std::string>& args)
{
    // On a retry, the previous thread must finish before its descriptors are closed and their
    // numbers can be used again.
    if (outputThread.joinable())
        outputThread.join();
    if (stdoutFd >= 0)
        ::close (stdoutFd);
    if (stderrFd >= 0)
        ::close (stderrFd);

    // Index 0 is the read end, 1 the write end. The parent has to close its write ends after the
    // fork, or the reader would never see end of stream.
    int outPipe[2], errPipe[2];
    // Close-on-exec keeps the original pipe descriptors out of the server program; the copies
    // dup2() makes do not carry the flag.
    if (pipe2 (outPipe, O_CLOEXEC) != 0 || pipe2 (errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error ("pipe2 failed");

    // Everything the child needs is built before fork: no allocation after it.
    std::vector<std::string> argStrings { NUV_SERVER_BINARY };
    argStrings.insert (argStrings.end(), args.begin(), args.end());
    // Holds pointers into argStrings, which must not change from here until execve().
    std::vector<char*> argv;
    for (auto& arg : argStrings)
        argv.push_back (arg.data());
    argv.push_back (nullptr);

    // Only a server given a display sees one: the others run headless
    // whatever the test process's own environment holds.
    std::vector<std::string> envStrings;
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::strncmp (*entry, "HOME=", 5) != 0 && std::strncmp (*entry, "DISPLAY=", 8) != 0)
            envStrings.emplace_back (*entry);
    envStrings.push_back ("HOME=" + homeDir);
    if (options.display)
        envStrings.push_back ("DISPLAY=" + *options.display);
    for (const auto& entry : options.environment)
    {
        // The name keeps its "=", so "PATH=" does not match "PATHS=x". Removing older entries
        // first leaves one value per name, and lets this list override even HOME and DISPLAY.
        const auto name = entry.substr (0, entry.find ('=') + 1);
        std::erase_if (envStrings, [&name] (const std::string& e) { return e.rfind (name, 0) == 0; });
        envStrings.push_back (entry);
    }
    std::vector<char*> envp;
    for (auto& entry : envStrings)
        envp.push_back (entry.data());
    envp.push_back (nullptr);

    const pid_t parentPid = getpid();
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error ("fork failed");

    if (pid == 0)
    {
        // Has the kernel kill the server when the thread that forked it ends, so a crashed test
        // leaves none behind.
        prctl (PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl() took effect, no signal would come; a changed parent
        // pid reveals that. _exit() skips exit handlers and stdio buffers copied from the test
        // process.
        if (getppid() != parentPid)
            _exit (127);

        // Crash tests end the child with a fatal signal: no core files.
        rlimit noCore { 0, 0 };
        setrlimit (RLIMIT_CORE, &noCore);

        const int devNull = open ("/dev/null", O_RDONLY);
        dup2 (devNull, STDIN_FILENO);
        dup2 (outPipe[1], STDOUT_FILENO);
        dup2 (errPipe[1], STDERR_FILENO);
        execve (argv[0], argv.data(), envp.data());
        // Reached only if execve() failed; waitForExit() then reports exit code 127.
        _exit (127);
    }

    ::close (outPipe[1]);
    ::close (errPipe[1]);
    childPid = pid;
    stdoutFd = outPipe[0];
    stderrFd = errPipe[0];
    {
        // Cleared before the thread starts, since a value left from an earlier launch would make
        // text waits give up at once.
        std::lock_guard<std::mutex> guard (outputMutex);
        outputClosed = false;
    }
    outputThread = std::thread ([this] { collectOutput(); });
}

void ServerProcess::collectOutput()
{
    pollfd fds[2] = { { stdoutFd, POLLIN, 0 }, { stderrFd, POLLIN, 0 } };
    int open = 2;

    while (open > 0)
    {
        if (::poll (fds, 2, 1000) < 0 && errno != EINTR)
            break;

        for (int i = 0; i < 2; ++i)
        {
            // Any event leads to a read, not just POLLIN: a hang-up may come alone, and read()
            // then returns the remaining bytes or 0.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;

            char chunk[8192];
            const ssize_t n = read (fds[i].fd, chunk, sizeof (chunk));
            if (n > 0)
            {
                std::lock_guard<std::mutex> guard (outputMutex);
                (i == 0 ? collectedStdout : collectedStderr).append (chunk, static_cast<std::size_t> (n));
            }
            else if (n == 0 || errno != EINTR)
            {
                // poll() skips negative descriptors, so the other pipe is still served; the loop
                // ends when both are done.
                fds[i].fd = -1;
                --open;
            }
        }
        outputChanged.notify_all();
    }

    // Set under the lock so that a waiter cannot miss it between testing its condition and going
    // to sleep.
    std::lock_guard<std::mutex> guard (outputMutex);
    outputClosed = true;
    outputChanged.notify_all();
}

JsonLineClient& ServerProcess::client()
{
    if (defaultClient == nullptr)
        defaultClient = std::make_unique<JsonLineClient> (serverPort);
    return *defaultClient;
}

// Gives the caller a separate connection with its own ids, buffer and events.
std::unique_ptr<JsonLineClient> ServerProcess::connect()
{
    return std::make_unique<JsonLineClient> (serverPort);
}

bool ServerProcess::sendSignal (int signalNumber)
{
    // Returns false once the child is reaped, because its pid may have been reused.
    return childPid > 0 && ! exitResult && kill (childPid, signalNumber) == 0;
}

ExitResult ServerProcess::waitForExit (Millis timeout)
{
    // A child can be reaped once, so the result is kept for later calls.
    if (exitResult)
        return *exitResult;
    if (childPid <= 0)
        return {};

    const auto deadline = Clock::now() + timeout;
    for (;;)
    {
        int status = 0;
        // WNOHANG returns 0 while the child runs, so a zero timeout is a plain check and longer
        // ones look again every 10 ms.
        const pid_t result = waitpid (childPid, &status, WNOHANG);
        if (result == childPid)
        {
            ExitResult exited;
            exited.exited = true;
            if (WIFEXITED (status))
                exited.exitCode = WEXITSTATUS (status);
            if (WIFSIGNALED (status))
                exited.terminatingSignal = WTERMSIG (status);
            exitResult = exited;

            // The pipes reach end of stream now; take everything left in them.
            if (outputThread.joinable())
                outputThread.join();
            return exited;
        }
        if (result < 0 || Clock::now() >= deadline)
            return {};
        std::this_thread::sleep_for (10ms);
    }
}

std::string ServerProcess::stdoutText()
{
    std::lock_guard<std::mutex> guard (outputMutex);
    return collectedStdout;
}

std::string ServerProcess::stderrText()
{
    std::lock_guard<std::mutex> guard (outputMutex);
    return collectedStderr;
}

bool ServerProcess::waitForText (const std::string& stream, const std::string& text, Millis timeout)
{
    std::unique_lock<std::mutex> guard (outputMutex);
    const std::string& collected = stream == "stdout" ? collectedStdout : collectedStderr;
    // Text collected before the call counts too. The second find is needed because the wait also
    // ends when the output closes, which alone is not success.
    return outputChanged.wait_for (guard, timeout, [&] {
        return collected.find (text) != std::string::npos || outputClosed;
    }) && collected.find (text) != std::string::npos;
}

bool ServerProcess::waitForStdout (const std::string& text, Millis timeout)
{
    return waitForText ("stdout", text, timeout);
}

bool ServerProcess::waitForStderr (const std::string& text, Millis timeout)
{
    return waitForText ("stderr", text, timeout);
}

void expectLinesInOrder (const std::string& output, const std::vector<std::string>& expected)
{
    std::size_t from = 0;
    for (const auto& line : expected)
    {
        // Searching on from the end of the last match enforces the order: for "a\nx\nb\n" and
        // {"a", "b"}, "a" is found at 0, from becomes 2 and "b" is found at 4.
        const auto found = output.find (line + "\n", from);
        ASSERT_NE (found, std::string::npos) << "missing (or out of order): " << line << "\n--- output ---\n" << output;
        from = found + line.size() + 1;
    }
}

} // namespace nuvtest
