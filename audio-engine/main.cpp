/*
 * Starts the audio engine process, keeps it running and shuts it down. main sets up X error, JUCE
 * and signal handling, lets the command line fill a ServerOptions and hands that to
 * ServerApp::start. The main thread then works in short turns, serving control requests and
 * running the message loop, until g_running reads false. An exception that escapes a turn is
 * logged and the next turn follows; app.shutdown() comes after the loop.
 */
#include "app/ServerApp.h"
#include "rpc/IPCServer.h"
#include "support/Log.h"
#include "support/MessageLoopWait.h"
#include "support/SignalHandlers.h"
#include "support/XErrorHandlers.h"

#include <juce_events/juce_events.h>

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
constexpr serverlog::Logger logger ("NUV-AudioEngine");

void printBanner()
{
    // The bar character takes several bytes in UTF-8, so it is appended as a string; std::string
    // (count, char) can repeat only a single byte.
    const std::string horizontal = [] {
        std::string line;
        for (int i = 0; i < 55; ++i)
            line += "═";
        return line;
    }();

    // Pads by byte count: the 23-character title gets 11 spaces before it and 55 - 11 - 23 = 21
    // after. Text must be ASCII and at most 44 characters, because the subtraction is unsigned and
    // would wrap.
    auto boxLine = [] (const std::string& text) {
        return "║" + std::string (11, ' ') + text + std::string (55 - 11 - text.size(), ' ') + "║";
    };

    serverlog::write (serverlog::Stream::output,
                      serverlog::join ("\n", "╔", horizontal, "╗\n", boxLine ("NUV Audio Engine v1.0.0"), "\n",
                                       boxLine ("Powered by Tracktion Engine"), "\n", "╚", horizontal, "╝\n\n"));
    logger.info ("Tracktion Engine: ENABLED");
}

void installSignalHandlers()
{
    std::signal (SIGINT, signalHandler);
    std::signal (SIGTERM, signalHandler);
    // A write to a socket whose peer has gone then returns an error instead of ending the process.
    std::signal (SIGPIPE, SIG_IGN);
    installCrashHandlers();
}

void printUsage()
{
    serverlog::write (serverlog::Stream::output,
                      "Usage: nuv-audio-engine [options]\n"
                      "Options:\n"
                      "  --port <port>       TCP port to listen on (default: 9998)\n"
                      "  --use-dummy-device  Use virtual audio device for testing (no hardware required)\n"
                      "  --help, -h          Show this help message\n");
}

// A refused value leaves options.port as it was and start-up continues. 70000 parses but fails the
// range check; 99999999999 does not fit an int and arrives as std::out_of_range.
void readPortValue (const std::string& value, ServerOptions& options)
{
    auto refuse = [&] (const char* reason) {
        logger.error ("Invalid --port value: ", value, " (", reason, "). Using default port ", options.port);
    };

    try
    {
        // A TCP port outside 1..65535 would be bound as its low 16 bits (or as
        // an ephemeral port) under a number the ready line does not name.
        const int port = std::stoi (value);
        if (port < 1 || port > 65535)
            refuse ("out of range");
        else
            options.port = port;
    }
    catch (const std::invalid_argument&)
    {
        refuse ("invalid argument");
    }
    catch (const std::out_of_range&)
    {
        refuse ("out of range");
    }
}

// Returns false when the program should end at once (after --help).
bool readCommandLine (int argc, char* argv[], ServerOptions& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];

        // As the last argument, --port matches no branch and is ignored, like unknown arguments.
        // Otherwise ++i consumes the value, so it is not read as an option.
        if (argument == "--port" && i + 1 < argc)
        {
            readPortValue (argv[++i], options);
        }
        else if (argument == "--use-dummy-device")
        {
            options.useDummyDevice = true;
            logger.info ("DummyAudioDevice mode enabled");
        }
        else if (argument == "--help" || argument == "-h")
        {
            printUsage();
            return false;
        }
    }
    return true;
}

// One turn: the control server's poll, then up to 10 ms of the message
// loop, cut short as soon as a socket has work for the next poll.
void runMainLoopTurn (ServerApp& app)
{
    app.serviceRequests();

    std::vector<pollfd> sockets;
    app.getServer().appendPollDescriptors (sockets);
    runMessageLoopUntilReady (std::move (sockets), std::chrono::milliseconds (10));
}

void runMainLoop (ServerApp& app)
{
    while (g_running.load())
    {
        try
        {
            runMainLoopTurn (app);
        }
        catch (const std::exception& e)
        {
            logger.error ("FATAL: Uncaught std::exception in main loop: ", e.what(), " — continuing");
        }
        catch (...)
        {
            logger.error ("FATAL: Uncaught non-std exception in main loop — continuing");
        }
    }
}
} // namespace

int main (int argc, char* argv[])
{
    // Before any X connection opens: the windowing library's or a plug-in's.
    xerrors::install();
    // Declared before app, so JUCE is torn down after it on every return path.
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    printBanner();
    installSignalHandlers();

    ServerOptions options;
    if (! readCommandLine (argc, argv, options))
        return 0;

    ServerApp app;
    if (! app.start (options))
        return 1;

    runMainLoop (app);

    app.shutdown();
    return 0;
}
