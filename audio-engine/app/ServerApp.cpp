/*
 * Brings the audio engine process up and takes it down again in a fixed order. start() opens the
 * output device, waits for the output list to fill, gets the Edit from the project manager,
 * prepares it for playback, and only then builds the managers, the deck audio path and the control
 * server, which hold references to what came before. A failure on the way destroys whatever exists
 * and returns false. shutdown() first cuts off the sources of new work (server, deck audio), then
 * stops playback and releases the Edit, and ends in the same reverse-order destruction. Between
 * the two, serviceRequests() does one turn of request work.
 */
#include "app/ServerApp.h"

#include "decks/DeckAudioPath.h"
#include "decks/DeckManager.h"
#include "devices/VirtualDeviceSetup.h"
#include "meters/MeterManager.h"
#include "plugins/PluginManager.h"
#include "project/ProjectManager.h"
#include "project/SceneManager.h"
#include "project/TrackManager.h"
#include "project/Transport.h"
#include "rpc/IPCServer.h"
#include "support/Log.h"
#include "support/MessagePump.h"

#include "engine/DeviceManager.h"
#include "engine/Edit.h"
#include "engine/Engine.h"

namespace
{
constexpr serverlog::Logger logger ("NUV-AudioEngine");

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
bool openAudioDevice (engine::DeviceManager& devices, bool useDummyDevice)
{
    // No inputs are requested, and up to 512 outputs, so that a device with many channels can
    // expose them all as output pairs.
    devices.initialise (0, 512);
    devices.enableAllWaveOutputs();
    devices.setAllWaveOutputsToStereoPair();

    auto* device = devices.deviceManager.getCurrentAudioDevice();
    const bool virtualPath = useDummyDevice || device == nullptr;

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

    // Gives up after 50 rounds: a device list that stays empty delays start-up but does not block
    // it. A false result from the pump ends the wait at once.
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
    // The range is fixed in seconds: four bars of four beats are 16 beats, which last 8 s at 120
    // BPM. At another tempo the same 8 s cover a different number of bars.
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
        // A track that already has an output keeps it. With no default device, an unassigned track
        // falls through to the last branch and stays without one.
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
} // namespace

ServerApp::ServerApp() = default;

ServerApp::~ServerApp()
{
    // After a failed start() or an earlier shutdown() this returns at once, and the destruction
    // that follows finds only empty pointers.
    shutdown();
    destroyInReverseOrder();
}

bool ServerApp::start (const ServerOptions& options)
{
    logger.info ("Initializing Tracktion Engine...");
    engine = std::make_unique<engine::Engine> ("NUV Audio Engine");
    auto& devices = engine->getDeviceManager();
    // Kept in the member because the deck audio path is wired differently for the virtual device,
    // and usesVirtualPath() reports it.
    virtualPath = openAudioDevice (devices, options.useDummyDevice);
    processDeviceUpdates (devices, virtualPath);
    printWaveOutputs (devices);

    projectManager = std::make_unique<ProjectManager> (*engine);
    edit = projectManager->getCurrentEdit();
    if (edit == nullptr)
    {
        logger.error ("FATAL: ProjectManager failed to create Edit");
        destroyInReverseOrder();
        return false;
    }

    prepareEditForPlayback (*edit);
    assignDefaultOutputs (*edit, devices);
    createManagers();

    deckAudioPath = std::make_unique<DeckAudioPath>();
    // Has to follow createManagers(), since the audio path is wired to the deck manager.
    deckAudioPath->wire (devices.deviceManager, virtualPath, *deckManager);

    // Start-up's own changes (the deck folders among them) are not the
    // user's: a controller's first look at the project must see it
    // unmodified.
    edit->resetChangedStatus();

    if (! startServer (options.port))
    {
        logger.error ("Failed to start IPC server");
        destroyInReverseOrder();
        return false;
    }

    logger.info ("Ready and listening on port ", options.port);
    logger.info ("Press Ctrl+C to stop");
    // Set only when everything is up. The failure paths above leave it false and clean up
    // themselves, so a later shutdown() does nothing.
    running = true;
    return true;
}

// The order follows the dependencies: the meter manager takes a reference to the deck manager, so
// it comes after it. The scene manager is made before the deck manager and is therefore handed its
// pointer afterwards.
void ServerApp::createManagers()
{
    transport = std::make_unique<Transport> (edit);
    trackManager = std::make_unique<TrackManager> (edit);
    pluginManager = std::make_unique<PluginManager> (*engine);
    pluginManager->setEdit (edit);
    sceneManager = std::make_unique<SceneManager> (edit);
    deckManager = std::make_unique<DeckManager> (edit, *engine);
    sceneManager->setDeckManager (deckManager.get());
    deckManager->startTimer (10);
    logger.info ("DeckManager initialized with default decks");
    meterManager = std::make_unique<MeterManager> (edit, *engine, *deckManager);
    logger.info ("MeterManager initialized");
}

bool ServerApp::startServer (int port)
{
    logger.info ("Starting IPC server on port ", port, "...");
    // The server holds references to the managers and the engine, so it is created last and must
    // be the first to go.
    server = std::make_unique<IPCServer> (port, *transport, *trackManager, *pluginManager, *sceneManager,
                                          *projectManager, *deckManager, *meterManager, *engine);
    server->registerDeviceChangeListener();
    return server->start();
}

void ServerApp::shutdown()
{
    if (! running)
        return;
    // Cleared before the teardown starts, so that a second call returns at once.
    running = false;

    logger.info ("Stopping server...");
    server->stop();
    server.reset();
    // The device thread must not reach the deck manager once it is gone.
    deckAudioPath->remove();

    // The Edit is asked for here and may be null, which stopTransport() accepts.
    stopTransport (projectManager->getCurrentEdit());
    deckManager->releaseEditReferences();

    // An editor window holds its plug-in, which must not outlive the Edit.
    pluginManager->closeAllEditorWindows();
    // Editor windows and meters let go here, while the Edit still exists; releaseEdit() below
    // comes after both.
    meterManager->detachAll();

    logger.info ("Releasing edit...");
    projectManager->releaseEdit();
    // The plug-in manager lives on until the final destruction and must not keep a pointer to the
    // released Edit.
    pluginManager->setEdit (nullptr);

    logger.info ("Shutdown complete");
    destroyInReverseOrder();
}

// Shared by failed starts, shutdown() and the destructor. Resetting an empty pointer has no
// effect, so it works from a half-built state and may run twice. The plain edit pointer is cleared
// before the project manager it came from is destroyed.
void ServerApp::destroyInReverseOrder()
{
    server.reset();
    deckAudioPath.reset();
    meterManager.reset();
    deckManager.reset();
    sceneManager.reset();
    pluginManager.reset();
    trackManager.reset();
    transport.reset();
    edit = nullptr;
    projectManager.reset();
    engine.reset();
}

void ServerApp::serviceRequests()
{
    // Both pointers are used unchecked, so this may run only between a successful start() and
    // shutdown(). Polling first lets objects retired by a request go in the same turn.
    server->poll();
    edit->releaseRetiredObjects();
}
