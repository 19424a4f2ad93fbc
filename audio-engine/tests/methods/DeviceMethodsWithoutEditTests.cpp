// The audio device and clip-launcher methods on a server whose managers
// have no Edit (so the deck manager has no clip-launcher adapter) and whose
// engine has outputs chosen by the test: mono outputs only, or none.

#include "decks/Deck.h"
#include "decks/DeckManager.h"
#include "decks/SimpleLoopPlayer.h"
#include "meters/MeterManager.h"
#include "plugins/PluginManager.h"
#include "project/ProjectManager.h"
#include "project/SceneManager.h"
#include "project/TrackManager.h"
#include "project/Transport.h"
#include "rpc/IPCServer.h"
#include "support/Log.h"
#include "tests/support/MethodCalls.h"
#include "tests/support/ServerProcess.h"

#include "engine/DeviceManager.h"
#include "engine/Engine.h"
#include "engine/OutputDevice.h"

#include <gtest/gtest.h>

#include <thread>

using nlohmann::json;
using namespace nuvtest;

namespace
{
// Runs an IPCServer inside the test process, on managers that were given a null Edit, and checks
// the replies that come back to a client on its port. Each call goes through request(), which
// polls the server from the test's own thread, so no second thread or process is needed. The tests
// first give the engine's device manager a list of channel names, which decides what outputs
// exist, then compare replies and read the deck manager directly to see what a call changed.
class DeviceMethodsWithoutEdit : public ::testing::Test, public MethodCalls
{
protected:
    // The body runs after the members are built, so what they log while being constructed still
    // reaches the earlier sink. The destructor body likewise runs before the members are
    // destroyed, so the earlier sink is back by then.
    DeviceMethodsWithoutEdit() { savedSink = serverlog::setSink ([] (serverlog::Stream, const std::string&) {}); }
    ~DeviceMethodsWithoutEdit() override { serverlog::setSink (savedSink); }

    void SetUp() override
    {
        // A port found free can be taken by another process before start() claims it, so a failed
        // start is tried again with a new port, up to five times. Resetting the pointer is what
        // keeps the loop going.
        for (int attempt = 0; attempt < 5 && server == nullptr; ++attempt)
        {
            port = findFreePort();
            server = std::make_unique<IPCServer> (port, transport, trackManager, pluginManager, sceneManager,
                                                   projectManager, deckManager, meterManager, engine);
            if (! server->start())
                server.reset();
        }
        ASSERT_NE (server, nullptr);
        // Created only once the server has started, so that there is something to connect to.
        client = std::make_unique<JsonLineClient> (port);
    }

    void TearDown() override
    {
        // The client goes before the server it is connected to. Both pointers may be null here if
        // SetUp stopped early, and reset() accepts that.
        client.reset();
        server.reset();
    }

    // The whole reply of one request, the server polled meanwhile.
    json request (const std::string& method, const json& params = json::object()) override
    {
        // Only one request is under way at a time, so the next line received is taken as its reply
        // and the id is not compared.
        client->sendJson ({ { "jsonrpc", "2.0" }, { "id", ++nextId }, { "method", method }, { "params", params } });
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline)
        {
            // Polling and reading take turns on one thread. The read waits only 1 ms because a
            // long wait would hold back the very poll that produces the reply.
            server->poll();
            if (auto line = client->readLine (1ms))
                return json::parse (*line);
        }
        ADD_FAILURE() << method << ": no reply";
        // ADD_FAILURE does not end the test, so the caller goes on with a null value.
        return {};
    }

    serverlog::Sink savedSink;
    // Members are built in this order and destroyed in reverse: JUCE must be up before the engine
    // and outlive it, and the engine must outlive the managers that are handed a reference to it.
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    engine::Engine engine { "NUV Audio Engine" };
    Transport transport { nullptr };
    TrackManager trackManager { nullptr };
    PluginManager pluginManager { engine };
    SceneManager sceneManager { nullptr };
    ProjectManager projectManager { engine };
    DeckManager deckManager { nullptr, engine };
    // Takes deckManager, so it has to be declared after it.
    MeterManager meterManager { nullptr, engine, deckManager };
    int port = 0;
    int nextId = 0;
    // Declared after everything the server is given, so it is destroyed before them even if
    // TearDown did not run.
    std::unique_ptr<IPCServer> server;
    std::unique_ptr<JsonLineClient> client;
};

// Mono outputs only: no stereo pair is listed, but the requested output
// still offers channels 1 and 2.
TEST_F (DeviceMethodsWithoutEdit, CapabilitiesFallBackToOnePairForAMatchingMonoOutput)
{
    engine.getDeviceManager().setChannelNamesForTesting ({ "Mono" });
    ASSERT_EQ (engine.getDeviceManager().getWaveOutDevice (0)->getDeviceID(), "out:1");

    // The fallback pair is counted like a real one: one pair gives a channelCount of 2, although
    // the output has a single channel.
    EXPECT_EQ (call ("audio.getDeviceCapabilities", { { "deviceId", "out:1" } }),
               json ({ { "availablePairs", { { { "left", 1 }, { "right", 2 } } } },
                       { "channelCount", 2 },
                       { "deviceId", "out:1" },
                       { "name", "Unknown" },
                       { "supportsAudienceMode", false } }));
    // With one channel there is no "out:2", so the fallback does not apply: no pairs, and a count
    // of 0.
    EXPECT_EQ (call ("audio.getDeviceCapabilities", { { "deviceId", "out:2" } }),
               json ({ { "availablePairs", json::array() },
                       { "channelCount", 0 },
                       { "deviceId", "out:2" },
                       { "name", "Unknown" },
                       { "supportsAudienceMode", false } }));

    // One stereo pair is not enough for audience mode.
    engine.getDeviceManager().setChannelNamesForTesting ({ "L", "R", "Aux" });
    // Three channels give one pair and one channel left over, so the count is 2, not 3.
    const auto one = call ("audio.getDeviceCapabilities", { { "deviceId", "out:3" } });
    EXPECT_EQ (one["availablePairs"].size(), 1u) << one.dump();
    EXPECT_EQ (one["channelCount"], 2);
    EXPECT_EQ (one["supportsAudienceMode"], false);
}

TEST_F (DeviceMethodsWithoutEdit, WithoutOutputsNothingIsListedAndRoutingIsRefused)
{
    // An empty name list leaves the engine without any output.
    engine.getDeviceManager().setChannelNamesForTesting ({});
    EXPECT_EQ (call ("audio.listDevices"), json ({ { "devices", json::array() } }));
    // Both keys are still present, with null values, and the call is not an error.
    EXPECT_EQ (call ("audio.getCurrentDevice"), json ({ { "id", nullptr }, { "name", nullptr } }));
    // The id looks like a stereo pair, but no output matches it, so no fallback pair is offered.
    EXPECT_EQ (call ("audio.getDeviceCapabilities", { { "deviceId", "out:1-2" } })["availablePairs"], json::array());
    EXPECT_EQ (errorOf ("audio.applyRoutingConfig"), "No audio output device available");
    // A complete request gets the same refusal as the empty one above.
    EXPECT_EQ (errorOf ("audio.applyRoutingConfig", { { "mode", "performance" }, { "outputDeviceId", "out:1-2" } }),
               "No audio output device available");
    // The refused routing has not moved the preview player from channel 0.
    EXPECT_EQ (deckManager.getPreviewPlayer()->getOutputLeftChannel(), 0);
}

// Without an Edit the track routing is skipped and the rest still works.
TEST_F (DeviceMethodsWithoutEdit, WithoutAnEditOutputsAndDecksAreStillSet)
{
    auto& devices = engine.getDeviceManager();
    // Four channels make two stereo outputs: index 0 is "out:1-2" and index 1 is "out:3-4".
    devices.setChannelNamesForTesting ({ "1", "2", "3", "4" });
    // Switched off first, so that finding it enabled afterwards proves that audio.setOutputDevice
    // did it.
    devices.getWaveOutDevice (1)->setEnabled (false);
    EXPECT_EQ (call ("audio.setOutputDevice", { { "deviceId", "out:3-4" } })["success"], true);
    EXPECT_TRUE (devices.getWaveOutDevice (1)->isEnabled());

    EXPECT_EQ (call ("audio.applyRoutingConfig", { { "soloOutputPair", { { "left", 3 }, { "right", 4 } } } }),
               json ({ { "success", true } }));
    // The request counts channels from 1. The deck reports that number unchanged, 3, while the
    // preview player reports the same channel counted from 0: 3 - 1 = 2.
    EXPECT_EQ (deckManager.getDeck ("loop-a")->getOutputLeftChannel(), 3);
    EXPECT_EQ (deckManager.getPreviewPlayer()->getOutputLeftChannel(), 2);
}

TEST_F (DeviceMethodsWithoutEdit, LauncherMethodsAnswerThatTheLauncherIsMissing)
{
    const std::string missing = "ClipLauncher not available";
    // Each entry carries enough parameters to pass the method's own checks, so the error that
    // comes back is the one about the launcher.
    const std::vector<std::pair<std::string, json>> cases = {
        { "clipLauncher.stopDeck", { { "deckId", "loop-a" } } },
        { "clipLauncher.stopAll", json::object() },
        { "clipLauncher.getState", { { "deckId", "loop-a" } } },
        { "clipLauncher.getAllStates", json::object() },
        { "clipLauncher.setBPM", { { "bpm", 100 } } },
        { "clipLauncher.setLoopBars", { { "deckId", "loop-a" } } },
        { "clipLauncher.prepareScene", { { "sceneId", "s1" }, { "deckId", "loop-a" } } },
        { "clipLauncher.setOutputChannelPair", { { "deckId", "loop-a" }, { "leftChannel", 1 }, { "rightChannel", 2 } } },
        { "clipLauncher.reapplyRouting", json::object() },
    };
    for (const auto& [method, params] : cases)
        EXPECT_EQ (errorOf (method, params), missing) << method;
    // Kept out of the table because its message is longer than the shared one.
    EXPECT_EQ (errorOf ("clipLauncher.launchScene", { { "sceneId", "s1" }, { "deckId", "loop-a" } }),
               "ClipLauncher not available (ensure clip launcher mode is enabled or Tracktion available)");

    // The parameter checks come first.
    EXPECT_EQ (errorOf ("clipLauncher.launchScene", { { "deckId", "loop-a" } }), "sceneId is required");
    // Channels that are left out are refused as not positive, before the absent launcher is
    // noticed.
    EXPECT_EQ (errorOf ("clipLauncher.setOutputChannelPair", { { "deckId", "loop-a" } }),
               "leftChannel and rightChannel must be positive (1-based)");
    // The refused clipLauncher.setBPM above asked for 100. The tempo is still 120, so the refusal
    // came before any change.
    EXPECT_EQ (deckManager.getGlobalBPM(), 120.0);

    // The mode cannot be switched on; the reply says so.
    EXPECT_EQ (call ("clipLauncher.setEnabled", { { "enabled", true } }), json ({ { "enabled", false }, { "success", true } }));
    // The quantisation is kept even without a launcher: the next call reads back the value set
    // here.
    EXPECT_EQ (call ("clipLauncher.setQuantisation", { { "type", "half" } }),
               json ({ { "quantisation", "half" }, { "success", true } }));
    EXPECT_EQ (call ("clipLauncher.getQuantisation"), json ({ { "quantisation", "half" } }));
}
// Without a current device the six device figures are 0, and the deck and
// track figures are still read.
TEST_F (DeviceMethodsWithoutEdit, PerformanceMetricsWithoutADeviceReadZero)
{
    // The zeros below mean something only if there is no current device, so this is checked first.
    ASSERT_EQ (engine.getDeviceManager().deviceManager.getCurrentAudioDevice(), nullptr);
    const auto metrics = call ("engine.getPerformanceMetrics");
    // A missing key would read as -1 and fail, so this checks that each figure is present as well
    // as zero.
    for (const auto* key : { "audioCpuPercent", "xrunCount", "xrunsSinceLastQuery", "bufferSizeSamples",
                             "sampleRate", "activeOutputChannels" })
        EXPECT_EQ (metrics.value (key, -1.0), 0.0) << key << " in " << metrics.dump();
    EXPECT_EQ (metrics["decksPlaying"], 0);
}
} // namespace
