// The clip-launcher family: the deck manager's clip-launcher mode and its
// adapter. Registered after the deck methods. No event of its own: loop
// boundaries reach the clients as "deckBoundary" through the deck manager.
//
// Each handler checks its required texts first, then its channels, then
// that the adapter exists, and changes nothing before all of them pass.

#include "methods/ClipLauncherMethods.h"

#include "decks/ClipLauncherAdapter.h"
#include "decks/DeckManager.h"
#include "project/Transport.h"
#include "rpc/IPCServer.h"
#include "support/Log.h"
#include "support/Params.h"

#include <stdexcept>

using nlohmann::json;

namespace
{
constexpr serverlog::Logger logger ("IPCServer");

const char* outcome (bool ok)
{
    return ok ? "success" : "failed";
}

const char* trueFalse (bool value)
{
    return value ? "true" : "false";
}

ClipLauncherAdapter& requireAdapter (DeckManager& decks)
{
    auto* adapter = decks.getClipLauncher();
    if (adapter == nullptr)
        throw std::runtime_error ("ClipLauncher not available");
    return *adapter;
}
} // namespace

void registerClipLauncherMethods (IPCServer& server, DeckManager& decks, Transport& transport)
{
    server.registerMethod ("clipLauncher.setEnabled", [&decks] (const json& params) -> json {
        const bool enabled = readParam (params, "enabled", false);
        logger.info ("clipLauncher.setEnabled: ", trueFalse (enabled));
        // Switching on without an adapter is refused by the deck manager;
        // the reply then says the mode is still off.
        decks.setUseClipLauncher (enabled);
        return { { "enabled", decks.isUsingClipLauncher() }, { "success", true } };
    });

    server.registerMethod ("clipLauncher.isEnabled", [&decks] (const json&) -> json {
        return { { "enabled", decks.isUsingClipLauncher() } };
    });

    server.registerMethod ("clipLauncher.setQuantisation", [&decks] (const json& params) -> json {
        const std::string type = readParam (params, "type", "bar");
        decks.setLaunchQuantisation (type);
        logger.info ("clipLauncher.setQuantisation: ", type);
        return { { "quantisation", decks.getLaunchQuantisation() }, { "success", true } };
    });

    server.registerMethod ("clipLauncher.getQuantisation", [&decks] (const json&) -> json {
        return { { "quantisation", decks.getLaunchQuantisation() } };
    });

    server.registerMethod ("clipLauncher.launchScene", [&decks] (const json& params) -> json {
        const std::string sceneId = readParam (params, "sceneId", "");
        requireText (sceneId, "sceneId");
        const std::string deckId = readParam (params, "deckId", "");
        requireText (deckId, "deckId");
        auto* adapter = decks.getClipLauncher();
        if (adapter == nullptr)
            throw std::runtime_error (
                "ClipLauncher not available (ensure clip launcher mode is enabled or Tracktion available)");
        const bool ok = adapter->launchScene (sceneId, deckId);
        logger.info ("clipLauncher.launchScene: ", sceneId, " on ", deckId, " -> ", outcome (ok));
        return { { "deckId", deckId }, { "sceneId", sceneId }, { "success", ok } };
    });

    server.registerMethod ("clipLauncher.stopDeck", [&decks] (const json& params) -> json {
        const std::string deckId = readParam (params, "deckId", "");
        requireText (deckId, "deckId");
        const bool quantized = readParam (params, "quantized", true);
        auto& adapter = requireAdapter (decks);
        // Stops the deck, then the whole transport.
        const bool ok = adapter.stopScene (deckId, quantized);
        logger.info ("clipLauncher.stopDeck: ", deckId, " (quantized=", trueFalse (quantized), ") -> ", outcome (ok));
        return { { "deckId", deckId }, { "success", ok } };
    });

    server.registerMethod ("clipLauncher.stopAll", [&decks] (const json& params) -> json {
        const bool quantized = readParam (params, "quantized", true);
        auto& adapter = requireAdapter (decks);
        adapter.stopAll (quantized);
        logger.info ("clipLauncher.stopAll (quantized=", trueFalse (quantized), ")");
        return { { "success", true } };
    });

    server.registerMethod ("clipLauncher.getState", [&decks] (const json& params) -> json {
        const std::string deckId = readParam (params, "deckId", "");
        requireText (deckId, "deckId");
        return requireAdapter (decks).getStateJson (deckId);
    });

    server.registerMethod ("clipLauncher.getAllStates", [&decks] (const json&) -> json {
        return requireAdapter (decks).getAllStatesJson();
    });

    server.registerMethod ("clipLauncher.setBPM", [&decks, &transport] (const json& params) -> json {
        const double bpm = readParam (params, "bpm", 120.0);
        auto& adapter = requireAdapter (decks);
        // The Edit's tempo stops at the engine's limits; the deck manager
        // keeps the value as given and the transport applies its own.
        adapter.setBPM (bpm);
        decks.setGlobalBPM (bpm);
        transport.setBPM (bpm);
        logger.info ("clipLauncher.setBPM: ", bpm);
        return { { "bpm", adapter.getBPM() }, { "success", true } };
    });

    // Only the adapter's own record changes, not the Edit, so a render does
    // not stand in the way.
    server.registerMethod ("clipLauncher.setLoopBars", [&decks] (const json& params) -> json {
        const std::string deckId = readParam (params, "deckId", "");
        requireText (deckId, "deckId");
        const int bars = readParam (params, "bars", 4);
        // The adapter raises a length below one bar to one; the reply
        // echoes what was asked for.
        requireAdapter (decks).setLoopBars (deckId, bars);
        logger.info ("clipLauncher.setLoopBars: ", deckId, " -> ", bars, " bars");
        return { { "bars", bars }, { "deckId", deckId }, { "success", true } };
    });

    server.registerMethod ("clipLauncher.prepareScene", [&decks] (const json& params) -> json {
        const std::string sceneId = readParam (params, "sceneId", "");
        requireText (sceneId, "sceneId");
        const std::string deckId = readParam (params, "deckId", "");
        requireText (deckId, "deckId");
        const bool ok = requireAdapter (decks).prepareSceneForLaunch (sceneId, deckId);
        logger.info ("clipLauncher.prepareScene: ", sceneId, " on ", deckId, " -> ", outcome (ok));
        return { { "deckId", deckId }, { "sceneId", sceneId }, { "success", ok } };
    });

    server.registerMethod ("clipLauncher.setOutputChannelPair", [&decks] (const json& params) -> json {
        const std::string deckId = readParam (params, "deckId", "");
        requireText (deckId, "deckId");
        const int left = readParam (params, "leftChannel", 0);
        const int right = readParam (params, "rightChannel", 0);
        if (left < 1 || right < 1)
            throw std::runtime_error ("leftChannel and rightChannel must be positive (1-based)");
        requireAdapter (decks).setOutputChannelPair (deckId, left, right);
        logger.info ("clipLauncher.setOutputChannelPair: ", deckId, " -> channels ", left, "-", right);
        return { { "deckId", deckId }, { "leftChannel", left }, { "rightChannel", right }, { "success", true } };
    });

    server.registerMethod ("clipLauncher.reapplyRouting", [&decks] (const json&) -> json {
        auto& adapter = requireAdapter (decks);
        logger.info ("clipLauncher.reapplyRouting called");
        adapter.reapplyAllOutputRouting();
        return { { "success", true } };
    });

    logger.info ("Registered clip launcher methods");
}
