#pragma once

// The whole server inside the test process, started and shut down by the
// program's own ServerApp: the virtual device (four channels, 44100 Hz,
// 512-sample blocks), the project with its Edit prepared for playback, every
// manager in start-up order (the deck manager's 10 ms tick included), the
// deck audio path and the control server on a free loopback port. The
// test's thread is the message thread: call() polls the server and runs the
// message loop while it waits.
//
//   InProcessServer server;
//   ASSERT_TRUE (server.start());
//   auto client = server.connect();
//   auto reply = server.call (*client, "deck.list");   // the whole reply
//
// A fixture reaches it through MethodCalls (MethodCalls.h), with call() in
// its request().

#include "app/ServerApp.h"
#include "decks/DeckAudioPath.h"
#include "decks/DeckManager.h"
#include "devices/DummyAudioDevice.h"
#include "meters/MeterManager.h"
#include "plugins/PluginManager.h"
#include "project/ProjectManager.h"
#include "project/SceneManager.h"
#include "project/TrackManager.h"
#include "project/Transport.h"
#include "rpc/IPCServer.h"
#include "tests/support/ServerProcess.h"

#include "engine/Edit.h"
#include "engine/Engine.h"

#include <juce_events/juce_events.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace nuvtest
{
class InProcessServer
{
public:
    InProcessServer() = default;
    // The program's shutdown sequence (ServerApp::shutdown).
    ~InProcessServer();

    InProcessServer (const InProcessServer&) = delete;
    InProcessServer& operator= (const InProcessServer&) = delete;

    // False (with the reason in failure()) when any step fails.
    bool start();
    const std::string& failure() const { return why; }

    // A connected client, already accepted by the server.
    std::unique_ptr<JsonLineClient> connect();

    // Sends one request and returns the whole reply with its id (a null
    // json on time-out). Events read on the way stay in client.events().
    nlohmann::json call (JsonLineClient& client, const std::string& method,
                         const nlohmann::json& params = nlohmann::json::object(), Millis timeout = 30000ms);

    // Polls the server and runs the message loop for the given time.
    void pump (Millis duration);

    engine::Engine& getEngine() { return app->getEngine(); }
    engine::Edit& getEdit() { return app->getEdit(); }
    DummyAudioDevice& getDevice() { return *device; }
    int getPort() const { return port; }

    // The managers, for in-process set-up the protocol cannot do.
    ProjectManager& projects() { return app->getProjectManager(); }
    Transport& transport() { return app->getTransport(); }
    TrackManager& tracks() { return app->getTrackManager(); }
    PluginManager& plugins() { return app->getPluginManager(); }
    SceneManager& scenes() { return app->getSceneManager(); }
    DeckManager& decks() { return app->getDeckManager(); }
    MeterManager& meters() { return app->getMeterManager(); }
    // The performance deck on the virtual device, wired as the program wires it.
    DeckAudioPath& deckAudio() { return app->getDeckAudioPath(); }
    IPCServer& server() { return app->getServer(); }

private:
    bool fail (const std::string& reason);
    // The entry point's turn: the server's poll, then the Edit lets go of
    // what the requests removed and nothing else holds.
    void pollAsTheMainLoopDoes();

    juce::ScopedJuceInitialiser_GUI juceRuntime;
    std::unique_ptr<ServerApp> app;
    DummyAudioDevice* device = nullptr;
    int port = 0;
    int nextId = 0;
    std::string why;
};
} // namespace nuvtest
