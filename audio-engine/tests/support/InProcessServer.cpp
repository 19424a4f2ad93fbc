/*
 * Runs the server and its test client on one thread by alternating a server poll with a short turn
 * of JUCE's message loop. start() has to succeed first, since connect(), call() and pump() use app
 * without a null check. Waits are loops against a deadline, because blocking this thread would
 * also stop the server that has to answer.
 */
#include "tests/support/InProcessServer.h"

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
    // Another process may take the free port before the server binds it.
    for (int attempt = 0; attempt < 5 && app == nullptr; ++attempt)
    {
        ServerOptions options;
        options.port = findFreePort();
        options.useDummyDevice = true;
        app = std::make_unique<ServerApp>();
        if (app->start (options))
            port = options.port;
        else
            app.reset();
    }
    if (app == nullptr)
        return fail ("the server did not start (see its log)");

    // The pointer is borrowed from the device manager, so it is good only while app lives.
    device = dynamic_cast<DummyAudioDevice*> (getEngine().getDeviceManager().deviceManager.getCurrentAudioDevice());
    if (device == nullptr || ! deckAudio().usesVirtualDevice())
        return fail ("the virtual device is not current");
    return true;
}

InProcessServer::~InProcessServer()
{
    // app is null if every attempt failed, but still set when only the device check failed.
    if (app != nullptr)
        app->shutdown();
}

std::unique_ptr<JsonLineClient> InProcessServer::connect()
{
    // Counted before the client exists, so that its acceptance shows as a change.
    const int before = server().getClientCount();
    auto client = std::make_unique<JsonLineClient> (port);
    const auto deadline = Clock::now() + 5s;
    while (server().getClientCount() == before && Clock::now() < deadline)
        pump (1ms);
    EXPECT_EQ (server().getClientCount(), before + 1) << "the server did not accept the client";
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
            // Without exceptions, a malformed line parses to a discarded value, which is no object
            // and so lands among the events.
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

void InProcessServer::pollAsTheMainLoopDoes()
{
    app->serviceRequests();
}

void InProcessServer::pump (Millis duration)
{
    const auto deadline = Clock::now() + duration;
    // The body runs first, so even a zero duration gives one full turn.
    do
    {
        pollAsTheMainLoopDoes();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    } while (Clock::now() < deadline);
}
} // namespace nuvtest
