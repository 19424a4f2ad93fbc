#pragma once

#include <memory>

namespace engine
{
class Edit;
class Engine;
} // namespace engine

class DeckAudioPath;
class DeckManager;
class IPCServer;
class MeterManager;
class PluginManager;
class ProjectManager;
class SceneManager;
class TrackManager;
class Transport;

// The only configuration of the server.
struct ServerOptions
{
    int port = 9998;
    bool useDummyDevice = false;
};

// The running server and the one owner of its long-lived objects, for the
// program and for the in-process tests alike:
//
//   ServerApp app;
//   if (! app.start (options))     // engine, device, Edit, managers, deck audio, server
//       return 1;
//   ...app.serviceRequests() and the message loop until asked to stop...
//   app.shutdown();                // the reverse, in shutdown order
//
// - start() creates the engine on its output device (the virtual one when
//   asked for or when there is none), the project with its Edit prepared for
//   playback, every manager, the performance deck's audio path and the
//   listening control server, in that order, logging each step.
// - shutdown() stops the server (its jobs joined), detaches the deck audio
//   path, stops the transport, releases the Edit and then destroys the rest
//   in reverse order of creation. The destructor runs it when start() has
//   succeeded and shutdown() was not called.
// - The getters are valid between a successful start() and shutdown().
//
// Message thread only; the JUCE runtime must be initialised before start()
// and outlive the ServerApp.
class ServerApp
{
public:
    ServerApp();
    ~ServerApp();

    ServerApp (const ServerApp&) = delete;
    ServerApp& operator= (const ServerApp&) = delete;

    // False when the project has no Edit or the server cannot listen (both
    // logged); everything made so far has then been destroyed in reverse
    // order of creation. Call once.
    bool start (const ServerOptions& options);
    // Does nothing unless start() succeeded and shutdown() has not run yet.
    void shutdown();

    // One main-loop turn's request work: the control server's poll, then the
    // Edit lets go of the removed tracks, clips, plug-ins and tempo points
    // that nothing else holds (between requests no plain pointer to one is
    // kept).
    void serviceRequests();

    bool isRunning() const { return running; }
    // True when start-up took the virtual device path.
    bool usesVirtualPath() const { return virtualPath; }

    engine::Engine& getEngine() { return *engine; }
    engine::Edit& getEdit() { return *edit; }
    ProjectManager& getProjectManager() { return *projectManager; }
    Transport& getTransport() { return *transport; }
    TrackManager& getTrackManager() { return *trackManager; }
    PluginManager& getPluginManager() { return *pluginManager; }
    SceneManager& getSceneManager() { return *sceneManager; }
    DeckManager& getDeckManager() { return *deckManager; }
    MeterManager& getMeterManager() { return *meterManager; }
    DeckAudioPath& getDeckAudioPath() { return *deckAudioPath; }
    IPCServer& getServer() { return *server; }

private:
    void createManagers();
    bool startServer (int port);
    void destroyInReverseOrder();

    // In creation order; destroyed in the reverse order.
    std::unique_ptr<engine::Engine> engine;
    std::unique_ptr<ProjectManager> projectManager;
    engine::Edit* edit = nullptr;
    std::unique_ptr<Transport> transport;
    std::unique_ptr<TrackManager> trackManager;
    std::unique_ptr<PluginManager> pluginManager;
    std::unique_ptr<SceneManager> sceneManager;
    std::unique_ptr<DeckManager> deckManager;
    std::unique_ptr<MeterManager> meterManager;
    std::unique_ptr<DeckAudioPath> deckAudioPath;
    std::unique_ptr<IPCServer> server;

    bool virtualPath = false;
    bool running = false;
};
