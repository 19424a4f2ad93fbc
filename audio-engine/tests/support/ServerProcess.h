#pragma once

// Black-box harness: runs the real server binary as a child process on a
// free loopback port with the virtual audio device and a private HOME, and
// talks JSON lines to it.
//
//   ServerProcess server;
//   auto reply = server.client().call ("transport.play");
//   server.sendSignal (SIGTERM);
//   EXPECT_EQ (server.waitForExit(), 0);

#include "tests/support/TemporaryFolder.h"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nuvtest
{
using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// A free loopback TCP port (bound once to port 0, then released).
int findFreePort();

// True for the notification "event." + name (a message without an id).
inline bool isEvent (const nlohmann::json& message, const std::string& name)
{
    return message.is_object() && ! message.contains ("id") && message.value ("method", "") == "event." + name;
}

// One TCP connection to 127.0.0.1:port speaking newline-terminated JSON.
class JsonLineClient
{
public:
    explicit JsonLineClient (int port, Millis connectTimeout = 5000ms);
    ~JsonLineClient();

    JsonLineClient (const JsonLineClient&) = delete;
    JsonLineClient& operator= (const JsonLineClient&) = delete;

    bool isConnected() const { return fd >= 0; }

    // Writes every byte (waiting while the socket is full); false on error.
    bool sendRaw (const std::string& bytes);
    bool sendLine (const std::string& line) { return sendRaw (line + "\n"); }
    bool sendJson (const nlohmann::json& value) { return sendLine (value.dump()); }

    // The next line without its newline, or nothing after the timeout or when
    // the peer closed the connection.
    std::optional<std::string> readLine (Millis timeout = 5000ms);
    std::optional<nlohmann::json> readJson (Millis timeout = 5000ms);

    // Sends a request with the next id and returns the reply with that id.
    // Notifications read on the way are kept in events(). Returns null on timeout.
    nlohmann::json call (const std::string& method, const nlohmann::json& params = nlohmann::json::object(),
                         Millis timeout = 5000ms);

    // Messages that call() read while waiting for its reply (notifications).
    std::deque<nlohmann::json>& events() { return pendingEvents; }

    // The next notification "event." + name, from events() or the socket;
    // other messages read on the way stay in events(). Null on timeout.
    nlohmann::json waitForEvent (const std::string& name, Millis timeout = 5000ms);

    // True when the server closes the connection within the timeout.
    bool waitForClose (Millis timeout = 5000ms);

    void close();

private:
    bool fillBuffer (Millis timeout);   // true when bytes arrived

    // Reads until a message matches; the others wait in events(). Null on timeout.
    nlohmann::json readUntil (const std::function<bool (const nlohmann::json&)>& matches, Millis timeout);

    int fd = -1;
    int nextId = 1;
    bool peerClosed = false;
    std::string buffer;
    std::deque<nlohmann::json> pendingEvents;
};

struct ExitResult
{
    bool exited = false;        // false: still running after the timeout
    int exitCode = -1;          // when it exited normally
    int terminatingSignal = 0;  // when a signal ended it
};

class ServerProcess
{
public:
    struct Options
    {
        std::vector<std::string> extraArgs;
        bool useDummyDevice = true;
        bool passPort = true;        // add "--port <free port>"
        bool waitForReady = true;    // wait for "Ready and listening" and connect client()
        std::optional<std::string> home;   // default: a fresh private directory
        std::optional<std::string> display;   // the child's DISPLAY; default: none
        std::vector<std::string> environment;   // "NAME=value" entries set for the child

        // For a child that opens plug-in editor windows: a window loads the X
        // library, which the server's shutdown unloads again with its own
        // caches still allocated. Leak checking would report those, so under
        // AddressSanitizer only memory errors are checked in this child.
        void withoutLeakChecks();
        Millis readyTimeout { 20000 };
    };

    ServerProcess();
    explicit ServerProcess (Options options);
    ~ServerProcess();

    ServerProcess (const ServerProcess&) = delete;
    ServerProcess& operator= (const ServerProcess&) = delete;

    // Runs the binary with exactly these arguments until it exits (or the
    // timeout passes) and returns the result; stdout()/stderr() hold its output.
    static ServerProcess runToExit (std::vector<std::string> args, Millis timeout = 20000ms);

    int port() const { return serverPort; }
    pid_t pid() const { return childPid; }
    const std::string& home() const { return homeDir; }
    bool isReady() const { return ready; }

    // The connection made at start-up (connects on first use otherwise).
    JsonLineClient& client();
    std::unique_ptr<JsonLineClient> connect();

    bool sendSignal (int signalNumber);
    ExitResult waitForExit (Millis timeout = 10000ms);

    std::string stdoutText();
    std::string stderrText();
    // Waits until the text appears in stdout (or stderr) of the child.
    bool waitForStdout (const std::string& text, Millis timeout = 5000ms);
    bool waitForStderr (const std::string& text, Millis timeout = 5000ms);

private:
    struct RunAndExit {};
    ServerProcess (RunAndExit, std::vector<std::string> args, Millis timeout);

    void launch (const std::vector<std::string>& args);
    void collectOutput();
    bool waitForText (const std::string& stream, const std::string& text, Millis timeout);
    void makePrivateHome();

    Options options;
    std::string homeDir;
    std::unique_ptr<TemporaryFolder> ownHome;   // when no home was given
    int serverPort = -1;
    pid_t childPid = -1;
    bool ready = false;
    std::optional<ExitResult> exitResult;

    int stdoutFd = -1, stderrFd = -1;
    std::thread outputThread;
    std::mutex outputMutex;
    std::condition_variable outputChanged;
    std::string collectedStdout, collectedStderr;
    bool outputClosed = false;

    std::unique_ptr<JsonLineClient> defaultClient;
};

// Every expected line appears in output, in this order, with anything in
// between.
void expectLinesInOrder (const std::string& output, const std::vector<std::string>& expected);

} // namespace nuvtest
