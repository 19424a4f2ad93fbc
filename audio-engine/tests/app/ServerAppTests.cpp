// The program and the in-process test server start and stop through the one
// ServerApp: the same steps in the same order, and a start-up that fails
// leaves nothing behind.

#include "app/ServerApp.h"

#include "tests/support/InProcessServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ServerProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace nuvtest;

namespace
{
// The lines of text from the first one that is `from` through the first one
// after it that is `through` (or to the end when `through` is empty), with
// the port number written as <port> so that two servers compare.
std::vector<std::string> linesBetween (const std::string& text, const std::string& from, const std::string& through,
                                       int port)
{
    const std::regex portNumber ("\\b" + std::to_string (port) + "\\b");
    std::vector<std::string> lines;
    std::istringstream stream (text);
    for (std::string line; std::getline (stream, line);)
    {
        if (lines.empty() && line != from)
            continue;
        // The virtual device's own thread logs as it starts, in no fixed
        // order with the main thread's lines.
        if (line.rfind ("[DummyAudioDevice] Audio thread started", 0) == 0)
            continue;
        lines.push_back (std::regex_replace (line, portNumber, "<port>"));
        if (line == through)
            break;
    }
    return lines;
}

// A listening loopback socket on a port of its own, which no server can bind.
class TakenPort
{
public:
    TakenPort()
    {
        fd = ::socket (AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        socklen_t length = sizeof (address);
        if (fd < 0 || ::bind (fd, reinterpret_cast<sockaddr*> (&address), length) != 0 || ::listen (fd, 1) != 0
            || ::getsockname (fd, reinterpret_cast<sockaddr*> (&address), &length) != 0)
            return;
        number = ntohs (address.sin_port);
    }
    ~TakenPort()
    {
        if (fd >= 0)
            ::close (fd);
    }
    TakenPort (const TakenPort&) = delete;
    TakenPort& operator= (const TakenPort&) = delete;

    int number = 0;

private:
    int fd = -1;
};
} // namespace

TEST (ServerAppWiring, TheInProcessServerStartsAndStopsLineForLineLikeTheProgram)
{
    const std::string startUp = "[NUV-AudioEngine] Initializing Tracktion Engine...";
    const std::string ready = "[NUV-AudioEngine] Press Ctrl+C to stop";
    const std::string stopping = "[NUV-AudioEngine] Stopping server...";

    captureLogOutput();
    auto server = std::make_unique<InProcessServer>();
    const bool started = server->start();
    const auto startUpOutput = takeLogOutput();
    ASSERT_TRUE (started) << server->failure();
    const int port = server->getPort();
    captureLogOutput();
    server.reset();
    const auto shutdownOutput = takeLogOutput();

    ServerProcess program;
    ASSERT_TRUE (program.isReady()) << program.stderrText();
    ASSERT_TRUE (program.sendSignal (SIGTERM));
    const auto exit = program.waitForExit();
    ASSERT_TRUE (exit.exited);
    EXPECT_EQ (exit.exitCode, 0);
    const auto programOutput = program.stdoutText();

    const auto inProcessStartUp = linesBetween (startUpOutput, startUp, ready, port);
    ASSERT_FALSE (inProcessStartUp.empty()) << startUpOutput;
    EXPECT_EQ (inProcessStartUp.back(), ready);
    EXPECT_EQ (inProcessStartUp, linesBetween (programOutput, startUp, ready, program.port()));

    const auto inProcessShutdown = linesBetween (shutdownOutput, stopping, "", port);
    expectLinesInOrder (shutdownOutput, {
        stopping,
        "[NUV-AudioEngine] Stopping transport...",
        "[NUV-AudioEngine] Releasing edit...",
        "[NUV-AudioEngine] Shutdown complete",
        "[DeckManager] Shutting down",
    });
    EXPECT_EQ (inProcessShutdown, linesBetween (programOutput, stopping, "", program.port()));
}

// The objects are gone when start() returns, not when the ServerApp is
// destroyed, and there is nothing left for shutdown() to do.
TEST (ServerAppWiring, AStartThatCannotListenReleasesEverythingInReverseOrderAtOnce)
{
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    TakenPort taken;
    ASSERT_NE (taken.number, 0);

    ServerApp app;
    ServerOptions options;
    options.port = taken.number;
    options.useDummyDevice = true;
    captureLogOutput();
    captureLogErrors();
    EXPECT_FALSE (app.start (options));
    const auto output = takeLogOutput();
    const auto errors = takeLogErrors();

    EXPECT_FALSE (app.isRunning());
    EXPECT_NE (errors.find ("[IPCServer] Failed to bind to port " + std::to_string (taken.number)
                            + "\n[NUV-AudioEngine] Failed to start IPC server\n"),
               std::string::npos)
        << errors;
    expectLinesInOrder (output, {
        "[NUV-AudioEngine] Starting IPC server on port " + std::to_string (taken.number) + "...",
        "[MeterManager] Destroyed",
        "[DeckManager] Shutting down",
    });
    EXPECT_EQ (output.find ("Ready and listening"), std::string::npos) << output;
    EXPECT_EQ (output.find ("Stopping server..."), std::string::npos) << output;

    captureLogOutput();
    app.shutdown();
    EXPECT_EQ (takeLogOutput(), "");
}
