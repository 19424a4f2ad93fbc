#include "tests/support/InProcessServer.h"

#include "devices/VirtualDeviceSetup.h"

#include "engine/DeviceManager.h"

#include <gtest/gtest.h>

using nlohmann::json;

namespace nuvtest
{
using Clock = std::chrono::steady_clock;

bool InProcessServer::fail (const std::string& reason)
{
    why = reason;
    return false;
}

bool InProcessServer::start()
{
    engine = std::make_unique<engine::Engine> ("NUV Audio Engine");
    auto& devices = engine->getDeviceManager();
    devices.initialise (0, 512);
    devices.enableAllWaveOutputs();
    devices.setAllWaveOutputsToStereoPair();
    if (const auto error = setUpVirtualDevice (devices.deviceManager); error.isNotEmpty())
        return fail ("virtual device: " + error.toStdString());
    device = dynamic_cast<DummyAudioDevice*> (devices.deviceManager.getCurrentAudioDevice());
    if (device == nullptr)
        return fail ("the virtual device is not current");
    juce::MessageManager::getInstance()->runDispatchLoopUntil (100);

    projectManager = std::make_unique<ProjectManager> (*engine);
    edit = projectManager->getCurrentEdit();
    if (edit == nullptr)
        return fail ("no Edit");
    auto& editTransport = edit->getTransport();
    editTransport.setLoopRange ({ engine::TimePosition::fromSeconds (0.0), engine::TimePosition::fromSeconds (8.0) });
    editTransport.setLooping (true);
    edit->setPlayInStopEnabled (true);
    editTransport.ensureContextAllocated (false);
    if (auto* output = devices.getDefaultWaveOutDevice())
        for (auto* track : engine::getAudioTracks (*edit))
            track->getOutput().setOutputToDeviceID (output->getDeviceID());

    transportManager = std::make_unique<Transport> (edit);
    trackManager = std::make_unique<TrackManager> (edit);
    pluginManager = std::make_unique<PluginManager> (*engine);
    pluginManager->setEdit (edit);
    sceneManager = std::make_unique<SceneManager> (edit);
    deckManager = std::make_unique<DeckManager> (edit, *engine);
    sceneManager->setDeckManager (deckManager.get());
    deckManager->startTimer (10);
    meterManager = std::make_unique<MeterManager> (edit, *engine, *deckManager);
    deckAudioPath.wire (devices.deviceManager, true, *deckManager);
    edit->resetChangedStatus();

    for (int attempt = 0; attempt < 5 && ipcServer == nullptr; ++attempt)
    {
        port = findFreePort();
        ipcServer = std::make_unique<IPCServer> (port, *transportManager, *trackManager, *pluginManager, *sceneManager,
                                                 *projectManager, *deckManager, *meterManager, *engine);
        ipcServer->registerDeviceChangeListener();
        if (! ipcServer->start())
            ipcServer.reset();
    }
    if (ipcServer == nullptr)
        return fail ("the server could not listen on a free port");
    return true;
}

InProcessServer::~InProcessServer()
{
    if (device != nullptr)
        device->setPostProcessCallback ({});
    if (ipcServer != nullptr)
        ipcServer->stop();
    ipcServer.reset();
    deckAudioPath.remove();
    if (edit != nullptr)
    {
        edit->getTransport().stop (false, false, true);
        edit->getTransport().freePlaybackContext();
    }
    if (deckManager != nullptr)
        deckManager->releaseEditReferences();
    if (pluginManager != nullptr)
        pluginManager->closeAllEditorWindows();
    if (meterManager != nullptr)
        meterManager->detachAll();
    if (projectManager != nullptr)
        projectManager->releaseEdit();
    if (pluginManager != nullptr)
        pluginManager->setEdit (nullptr);
    meterManager.reset();
    deckManager.reset();
    sceneManager.reset();
    pluginManager.reset();
    trackManager.reset();
    transportManager.reset();
    projectManager.reset();
    engine.reset();
}

std::unique_ptr<JsonLineClient> InProcessServer::connect()
{
    const int before = ipcServer->getClientCount();
    auto client = std::make_unique<JsonLineClient> (port);
    const auto deadline = Clock::now() + 5s;
    while (ipcServer->getClientCount() == before && Clock::now() < deadline)
        pump (1ms);
    EXPECT_EQ (ipcServer->getClientCount(), before + 1) << "the server did not accept the client";
    return client;
}

json InProcessServer::call (JsonLineClient& client, const std::string& method, const json& params, Millis timeout)
{
    const int id = ++nextId;
    client.sendJson ({ { "jsonrpc", "2.0" }, { "id", id }, { "method", method }, { "params", params } });
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline)
    {
        pollAsTheMainLoopDoes();
        while (auto line = client.readLine (0ms))
        {
            auto message = json::parse (*line, nullptr, false);
            if (message.is_object() && message.contains ("id") && message["id"] == id)
                return message;
            client.events().push_back (std::move (message));
        }
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    }
    ADD_FAILURE() << method << ": no reply";
    return {};
}

json InProcessServer::result (JsonLineClient& client, const std::string& method, const json& params)
{
    const auto reply = call (client, method, params);
    EXPECT_TRUE (reply.is_object() && reply.contains ("result")) << method << ": " << reply.dump();
    return reply.is_object() ? reply.value ("result", json()) : json();
}

void InProcessServer::pollAsTheMainLoopDoes()
{
    ipcServer->poll();
    edit->releaseRetiredObjects();
}

void InProcessServer::pump (Millis duration)
{
    const auto deadline = Clock::now() + duration;
    do
    {
        pollAsTheMainLoopDoes();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    } while (Clock::now() < deadline);
}
} // namespace nuvtest
