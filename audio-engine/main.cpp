#include "decks/DeckAudioPath.h"
#include "decks/DeckManager.h"
#include "devices/VirtualDeviceSetup.h"
#include "meters/MeterManager.h"
#include "project/ProjectManager.h"
#include "project/SceneManager.h"
#include "project/TrackManager.h"
#include "plugins/PluginManager.h"
#include "project/Transport.h"
#include "rpc/IPCServer.h"
#include "support/Log.h"
#include "support/MessageLoopWait.h"
#include "support/MessagePump.h"
#include "support/SignalHandlers.h"
#include "support/XErrorHandlers.h"

#include "engine/DeviceManager.h"
#include "engine/Edit.h"
#include "engine/Engine.h"

#include <juce_events/juce_events.h>

#include <csignal>
#include <memory>
#include <stdexcept>
#include <string>

namespace
{
constexpr serverlog::Logger logger ("NUV-AudioEngine");

struct Options
{
    int port = 9998;
    bool useDummyDevice = false;
};

void printBanner()
{
    const std::string horizontal = [] {
        std::string line;
        for (int i = 0; i < 55; ++i)
            line += "═";
        return line;
    }();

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

void readPortValue (const std::string& value, Options& options)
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
bool readCommandLine (int argc, char* argv[], Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];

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

void printRealDevice (juce::AudioIODevice& device)
{
    logDeviceSettings (device);
    logger.info ("Active output channels: ", device.getActiveOutputChannels().countNumberOfSetBits());
    logger.info ("Output channel names:");

    const auto names = device.getOutputChannelNames();
    for (int i = 0; i < names.size(); ++i)
        logger.info ("  Channel ", i + 1, ": ", names[i]);
}

// Opens the engine's device manager and the device it plays through: the
// current one, or the virtual device when asked for or when there is none.
// Returns true when the virtual device path was taken.
bool openAudioDevice (engine::DeviceManager& devices, const Options& options)
{
    devices.initialise (0, 512);
    devices.enableAllWaveOutputs();
    devices.setAllWaveOutputsToStereoPair();

    auto* device = devices.deviceManager.getCurrentAudioDevice();
    const bool virtualPath = options.useDummyDevice || device == nullptr;

    if (virtualPath)
        setUpVirtualDevice (devices.deviceManager);
    else
        printRealDevice (*device);

    return virtualPath;
}

// The output list follows the device asynchronously: let the change
// messages through before it is read.
void processDeviceUpdates (engine::DeviceManager& devices, bool virtualPath)
{
    logger.info ("Processing async device updates...");

    if (virtualPath)
    {
        pumpMessages (100);
        return;
    }

    for (int attempt = 0; attempt < 50 && devices.getNumWaveOutDevices() == 0; ++attempt)
        if (! pumpMessages (10))
            return;
}

void printWaveOutputs (engine::DeviceManager& devices)
{
    logger.info ("Wave out devices: ", devices.getNumWaveOutDevices());
    for (int i = 0; i < devices.getNumWaveOutDevices(); ++i)
        if (auto* output = devices.getWaveOutDevice (i))
            logger.info ("  Device ", i, ": ", output->getName(), " (channels ", output->getLeftChannel() + 1, "-",
                         output->getRightChannel() + 1, ")");

    logger.info ("Output devices: ", devices.getNumOutputDevices());
    logger.info ("Tracktion Engine initialized");
}

const char* boolText (bool value)
{
    return value ? "true" : "false";
}

void printPlaybackContext (engine::Edit& edit)
{
    logger.info ("Edit playbackContext: ", edit.getCurrentPlaybackContext() != nullptr ? "exists" : "null");
}

// Loops the first four bars, keeps plug-ins running while stopped and has a
// playback graph ready before the first play.
void prepareEditForPlayback (engine::Edit& edit)
{
    auto& transport = edit.getTransport();
    transport.setLoopRange ({ engine::TimePosition::fromSeconds (0.0), engine::TimePosition::fromSeconds (8.0) });
    transport.setLooping (true);
    edit.setPlayInStopEnabled (true);

    logger.info ("Edit shouldPlay(): ", boolText (edit.shouldPlay()));
    logger.info ("Edit playInStopEnabled: ", boolText (edit.isPlayInStopEnabled()));
    printPlaybackContext (edit);

    transport.ensureContextAllocated (false);
    logger.info ("After ensureContextAllocated:");
    printPlaybackContext (edit);
    logger.info ("Transport configured for playback (looping 0-8s, 4 bars at 120 BPM)");
}

// Every track without an output plays through the default one.
void assignDefaultOutputs (engine::Edit& edit, engine::DeviceManager& devices)
{
    auto* defaultOutput = devices.getDefaultWaveOutDevice();
    if (defaultOutput != nullptr)
        logger.info ("Default wave output: ", defaultOutput->getName());
    else
        logger.error ("WARNING: No default wave output device!");

    logger.info ("Tracks in Edit:");
    for (auto* track : engine::getAudioTracks (edit))
    {
        serverlog::info ("  - Track: ", track->getName(), " (ID: ", track->itemID.toString(), ")");

        auto& output = track->getOutput();
        if (output.getOutputDevice (false) == nullptr && defaultOutput != nullptr)
        {
            output.setOutputToDeviceID (defaultOutput->getDeviceID());
            serverlog::info ("    - Assigned output: ", defaultOutput->getName());
        }
        else if (auto* current = output.getOutputDevice (false))
        {
            serverlog::info ("    - Output: ", current->getName());
        }
        else
        {
            serverlog::info ("    - Output: (none - no wave devices available)");
        }
    }
}

// After the server has gone: the transport stops and frees its playback
// context before the Edit is released.
void stopTransport (engine::Edit* edit)
{
    logger.info ("Stopping transport...");
    if (edit == nullptr)
        return;

    edit->getTransport().stop (false, false, true);
    edit->getTransport().freePlaybackContext();
}

// One turn: the control server's poll, then up to 10 ms of the message
// loop, cut short as soon as a socket has work for the next poll.
void runMainLoopTurn (IPCServer& server, engine::Edit& edit)
{
    server.poll();

    // Between requests no one keeps a plain pointer to a removed track, clip,
    // plug-in or tempo point, so the ones that only the Edit still holds go.
    edit.releaseRetiredObjects();

    std::vector<pollfd> sockets;
    server.appendPollDescriptors (sockets);
    runMessageLoopUntilReady (std::move (sockets), std::chrono::milliseconds (10));
}

void runMainLoop (IPCServer& server, engine::Edit& edit)
{
    while (g_running.load())
    {
        try
        {
            runMainLoopTurn (server, edit);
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
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    printBanner();
    installSignalHandlers();

    Options options;
    if (! readCommandLine (argc, argv, options))
        return 0;

    logger.info ("Initializing Tracktion Engine...");
    engine::Engine engine ("NUV Audio Engine");
    auto& devices = engine.getDeviceManager();
    const bool virtualPath = openAudioDevice (devices, options);
    processDeviceUpdates (devices, virtualPath);
    printWaveOutputs (devices);

    ProjectManager projectManager (engine);
    auto* edit = projectManager.getCurrentEdit();
    if (edit == nullptr)
    {
        logger.error ("FATAL: ProjectManager failed to create Edit");
        return 1;
    }

    prepareEditForPlayback (*edit);
    assignDefaultOutputs (*edit, devices);

    Transport transport (edit);
    TrackManager trackManager (edit);
    PluginManager pluginManager (engine);
    pluginManager.setEdit (edit);
    SceneManager sceneManager (edit);
    DeckManager deckManager (edit, engine);
    sceneManager.setDeckManager (&deckManager);
    deckManager.startTimer (10);
    logger.info ("DeckManager initialized with default decks");
    MeterManager meterManager (edit, engine, deckManager);
    logger.info ("MeterManager initialized");
    DeckAudioPath deckAudioPath;
    deckAudioPath.wire (devices.deviceManager, virtualPath, deckManager);

    // Start-up's own changes (the deck folders among them) are not the
    // user's: a controller's first look at the project must see it
    // unmodified.
    edit->resetChangedStatus();

    logger.info ("Starting IPC server on port ", options.port, "...");
    auto server = std::make_unique<IPCServer> (options.port, transport, trackManager, pluginManager, sceneManager,
                                               projectManager, deckManager, meterManager, engine);
    server->registerDeviceChangeListener();
    if (! server->start())
    {
        logger.error ("Failed to start IPC server");
        return 1;
    }
    logger.info ("Ready and listening on port ", options.port);
    logger.info ("Press Ctrl+C to stop");

    runMainLoop (*server, *edit);

    logger.info ("Stopping server...");
    server->stop();
    server.reset();
    // The device thread must not reach the deck manager once it is gone.
    deckAudioPath.remove();

    stopTransport (projectManager.getCurrentEdit());
    deckManager.releaseEditReferences();

    // An editor window holds its plug-in, which must not outlive the Edit.
    pluginManager.closeAllEditorWindows();
    meterManager.detachAll();

    logger.info ("Releasing edit...");
    projectManager.releaseEdit();
    pluginManager.setEdit (nullptr);

    logger.info ("Shutdown complete");
    return 0;
}
