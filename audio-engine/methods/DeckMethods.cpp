// The deck family: the two loop decks over the protocol. Every handler reads
// all its parameters first, so a wrong JSON type fails before any check, then
// checks the required ones in order. Queued commands are acknowledged, not
// applied: the event and the reply go out now, the deck changes at the deck
// manager's next tick (also for an id that names no deck, whose command the
// tick drops). Handlers that change the Edit are refused while an off-thread
// render holds it; rpc/RenderGate.cpp lists them.

#include "methods/DeckMethods.h"

#include "decks/Deck.h"
#include "decks/DeckManager.h"
#include "project/SceneManager.h"
#include "project/Transport.h"
#include "rpc/Announce.h"
#include "rpc/EventNames.h"
#include "rpc/IPCServer.h"
#include "support/Log.h"
#include "support/Params.h"

#include <stdexcept>

using nlohmann::json;

namespace
{
// Turns deck requests into DeckManager calls and tells the clients about the outcome. Play, stop
// and mute requests are passed on, then broadcast and acknowledged without waiting for the deck.
// Assigning and cloning have a result at once: a flag that goes to announceIfDone, or a new id
// whose absence becomes an exception. Source scene ids pass through SceneManager::storedName
// before they are looked up or cloned, while events carry the id as the client sent it.
constexpr serverlog::Logger serverLogger ("IPCServer");

// Says that the request was passed on, not that a deck has changed.
json success()
{
    return { { "success", true } };
}

// One event describes one property of one deck. Playing deck "A" sends deckId "A", property
// "playing" and value true.
json deckStateEvent (const std::string& deckId, const char* property, bool value)
{
    return { { "deckId", deckId }, { "property", property }, { "value", value } };
}
} // namespace

// The handlers hold references to all four objects, so each must outlive the last dispatched
// request. The scene manager serves only deck.assignScene and the transport only
// deck.setGlobalBPM; the server is captured where a handler broadcasts.
void registerDeckMethods (IPCServer& server, DeckManager& decks, SceneManager& scenes, Transport& transport)
{
    server.registerMethod ("deck.list", [&decks] (const json&) -> json { return decks.getState(); });

    server.registerMethod ("deck.getState", [&decks] (const json& params) -> json {
        // A missing id is read as the empty text, so requireText treats a missing and an empty id
        // alike.
        const auto deckId = readParam (params, "deckId", "");
        requireText (deckId, "deckId");
        return decks.getDeckState (deckId);
    });

    server.registerMethod ("deck.play", [&server, &decks] (const json& params) -> json {
        const auto deckId = readParam (params, "deckId", "");
        requireText (deckId, "deckId");
        // The command goes in before the event, so a throw here leaves clients untold. A client
        // that asks for the deck's state straight after the event may still see the old one, as
        // the tick has yet to run.
        decks.playDeck (deckId);
        server.broadcastEvent (events::deckStateChanged, deckStateEvent (deckId, "playing", true));
        return success();
    });

    server.registerMethod ("deck.stop", [&server, &decks] (const json& params) -> json {
        const auto deckId = readParam (params, "deckId", "");
        requireText (deckId, "deckId");
        decks.stopDeck (deckId);
        server.broadcastEvent (events::deckStateChanged, deckStateEvent (deckId, "playing", false));
        return success();
    });

    server.registerMethod ("deck.stopAll", [&server, &decks] (const json&) -> json {
        decks.stopAllDecks();
        // One event without a payload stands for all decks. No deckStateChanged is sent from here,
        // so a client that tracks "playing" per deck must handle this event too.
        server.broadcastEvent (events::allDecksStopped, nullptr);
        return success();
    });

    server.registerMethod ("deck.setLoopBars", [&decks] (const json& params) -> json {
        const auto deckId = readParam (params, "deckId", "");
        const int bars = readParam (params, "bars", 4);
        requireText (deckId, "deckId");
        decks.setDeckLoopBars (deckId, bars);
        return success();
    });

    server.registerMethod ("deck.setBPM", [&decks] (const json& params) -> json {
        const auto deckId = readParam (params, "deckId", "");
        const double bpm = readParam (params, "bpm", 120.0);
        requireText (deckId, "deckId");
        // Changes the one deck's tempo and leaves the transport alone, unlike deck.setGlobalBPM.
        decks.setDeckBPM (deckId, bpm);
        return success();
    });

    // No limit here: each deck clock and the transport clamp their own.
    server.registerMethod ("deck.setGlobalBPM", [&decks, &transport] (const json& params) -> json {
        const double bpm = readParam (params, "bpm", 120.0);
        // Decks and transport get the same number, so that they start from one tempo. The reply
        // carries no tempo, so the caller does not learn from it whether a clock clamped the
        // value.
        decks.setGlobalBPM (bpm);
        transport.setBPM (bpm);
        serverLogger.info ("deck.setGlobalBPM: Set BPM to ", bpm, " (decks + transport)");
        return success();
    });

    server.registerMethod ("deck.getPhase", [&decks] (const json& params) -> json {
        const auto deckId = readParam (params, "deckId", "");
        requireText (deckId, "deckId");
        auto* deck = decks.getDeck (deckId);
        // A query needs a real deck to read from, so an unknown id is an error here, whereas the
        // queued commands accept one.
        if (deck == nullptr)
            throw std::runtime_error ("Deck not found: " + deckId);
        // One snapshot, so the four values belong to the same moment.
        const auto snapshot = deck->getClock().getStateSnapshot();
        return { { "phase", snapshot.phase },
                 { "currentBar", snapshot.currentBar },
                 { "currentBeat", snapshot.currentBeat },
                 { "loopCount", snapshot.loopCount } };
    });

    server.registerMethod ("deck.addTrack", [&server, &decks] (const json& params) -> json {
        const auto trackId = readParam (params, "trackId", "");
        const auto deckId = readParam (params, "deckId", "");
        requireText (trackId, "trackId");
        requireText (deckId, "deckId");
        // A refused assignment is not an exception: the flag goes to announceIfDone together with
        // the event and its payload, and that call builds the reply.
        const bool ok = decks.addTrackToDeck (trackId, deckId);
        return announceIfDone (server, ok, events::trackAssignedToDeck, { { "deckId", deckId }, { "trackId", trackId } });
    });

    server.registerMethod ("deck.removeTrack", [&decks] (const json& params) -> json {
        const auto trackId = readParam (params, "trackId", "");
        requireText (trackId, "trackId");
        // No event is sent from here, so the flag in the reply is the only notice, and only the
        // caller gets it.
        return { { "success", decks.removeTrackFromDeck (trackId) } };
    });

    server.registerMethod ("deck.assignScene", [&server, &decks, &scenes] (const json& params) -> json {
        const auto sceneId = readParam (params, "sceneId", "");
        const auto deckId = readParam (params, "deckId", "");
        requireText (sceneId, "sceneId");
        requireText (deckId, "deckId");
        // The lookup needs the stored form of the id, and the error text shows that form. The
        // event below keeps the sent id, so clients can match it with their own.
        const auto stored = SceneManager::storedName (sceneId);
        auto* folder = scenes.getSceneFolderTrack (stored);
        if (folder == nullptr)
            throw std::runtime_error ("Scene not found: " + stored);
        // The deck manager takes the folder track itself, not an id, which is why the scene must
        // be found first.
        const bool ok = decks.assignSceneToDeck (folder, deckId);
        return announceIfDone (server, ok, events::sceneAssignedToDeck, { { "deckId", deckId }, { "sceneId", sceneId } });
    });

    server.registerMethod ("deck.getTrackDeck", [&decks] (const json& params) -> json {
        const auto trackId = readParam (params, "trackId", "");
        requireText (trackId, "trackId");
        const auto deckId = decks.getDeckForTrack (trackId);
        // An empty id means the track is on no deck and is sent as JSON null, so clients need not
        // treat an empty text as a deck. Both branches are wrapped in json because the conditional
        // needs one common type.
        return { { "deckId", deckId.empty() ? json() : json (deckId) } };
    });

    server.registerMethod ("deck.setOutputDevice", [&decks] (const json& params) -> json {
        const auto deckId = readParam (params, "deckId", "");
        const auto deviceId = readParam (params, "deviceId", "");
        requireText (deckId, "deckId");
        // Only deckId is required; a missing deviceId reaches the deck manager as an empty text.
        decks.setDeckOutputDevice (deckId, deviceId);
        return success();
    });

    server.registerMethod ("deck.setChannelPair", [&decks] (const json& params) -> json {
        const auto deckId = readParam (params, "deckId", "");
        // The two defaults are independent of each other: sending only leftChannel 3 gives the
        // pair 3 and 2. A caller that moves a deck to another pair must send both.
        const int left = readParam (params, "leftChannel", 1);
        const int right = readParam (params, "rightChannel", 2);
        requireText (deckId, "deckId");
        decks.setDeckOutputChannelPair (deckId, left, right);
        return success();
    });

    server.registerMethod ("audio.updateDeviceForAllDecks", [&decks] (const json& params) -> json {
        const auto deviceId = readParam (params, "deviceId", "");
        // Nothing is required here: there is no deck to name, and a missing device id is passed on
        // as an empty text.
        decks.updateOutputDeviceForAllDecks (deviceId);
        return success();
    });

    server.registerMethod ("deck.mute", [&server, &decks] (const json& params) -> json {
        const auto deckId = readParam (params, "deckId", "");
        requireText (deckId, "deckId");
        decks.muteDeck (deckId);
        // Muting is announced under its own property, "muted", so it says nothing about whether
        // the deck is playing. deck.unmute sends the same property with false.
        server.broadcastEvent (events::deckStateChanged, deckStateEvent (deckId, "muted", true));
        return success();
    });

    server.registerMethod ("deck.unmute", [&server, &decks] (const json& params) -> json {
        const auto deckId = readParam (params, "deckId", "");
        requireText (deckId, "deckId");
        decks.unmuteDeck (deckId);
        server.broadcastEvent (events::deckStateChanged, deckStateEvent (deckId, "muted", false));
        return success();
    });

    server.registerMethod ("deck.cloneScene", [&server, &decks] (const json& params) -> json {
        const auto sourceId = readParam (params, "sourceSceneId", "");
        const auto deckId = readParam (params, "deckId", "");
        const int loopBars = readParam (params, "loopBars", 4);
        requireText (sourceId, "sourceSceneId");
        requireText (deckId, "deckId");
        // Checked before the clone is made, so 0 or -2 fails with nothing created; 1 is the
        // shortest loop accepted.
        if (loopBars < 1)
            throw std::runtime_error ("loopBars must be a positive integer");

        const auto storedSource = SceneManager::storedName (sourceId);
        // The deck manager chooses the clone's id, and an empty one is its failure signal.
        // Throwing on it keeps the event below from announcing a clone that does not exist.
        const auto cloneId = decks.cloneSceneToDeck (storedSource, deckId, loopBars);
        if (cloneId.empty())
            throw std::runtime_error ("Failed to clone scene: " + storedSource + " to deck: " + deckId);
        serverLogger.info ("deck.cloneScene: cloned ", storedSource, " to deck ", deckId, " as ", cloneId);
        server.broadcastEvent (events::sceneClonedToDeck,
                               { { "clonedSceneId", cloneId }, { "deckId", deckId }, { "sourceSceneId", sourceId } });
        // The caller needs this id later, as deck.deleteClone takes the clone's id and not the
        // source's.
        return { { "clonedSceneId", cloneId }, { "success", true } };
    });

    // The loop length is the deck's own.
    server.registerMethod ("deck.cloneTransition", [&server, &decks] (const json& params) -> json {
        const auto sourceId = readParam (params, "sourceTransitionSceneId", "");
        const auto deckId = readParam (params, "deckId", "");
        requireText (sourceId, "sourceTransitionSceneId");
        requireText (deckId, "deckId");

        const auto storedSource = SceneManager::storedName (sourceId);
        const auto cloneId = decks.cloneTransitionToDeck (storedSource, deckId);
        if (cloneId.empty())
            throw std::runtime_error ("Failed to clone transition: " + storedSource + " to deck: " + deckId);
        serverLogger.info ("deck.cloneTransition: cloned ", storedSource, " to deck ", deckId, " as ", cloneId);
        // The new id is called "clonedTransitionId" in both event and reply, not "clonedSceneId"
        // as in deck.cloneScene, so clients must read the key that fits the method.
        server.broadcastEvent (events::transitionClonedToDeck, { { "clonedTransitionId", cloneId },
                                                           { "deckId", deckId },
                                                           { "sourceTransitionSceneId", sourceId } });
        return { { "clonedTransitionId", cloneId }, { "success", true } };
    });

    server.registerMethod ("deck.deleteClone", [&server, &decks] (const json& params) -> json {
        const auto cloneId = readParam (params, "clonedSceneId", "");
        requireText (cloneId, "clonedSceneId");
        // The id is used as sent, without storedName, because the clone methods hand out the deck
        // manager's own ids.
        const bool ok = decks.deleteClonedScene (cloneId);
        if (ok)
            serverLogger.info ("deck.deleteClone: deleted ", cloneId);
        return announceIfDone (server, ok, events::clonedSceneDeleted, { { "clonedSceneId", cloneId } });
    });

    // Only the exact text "solo" selects solo; the reply echoes what was sent.
    server.registerMethod ("engine.setPlaybackMode", [&decks] (const json& params) -> json {
        const auto mode = readParam (params, "mode", "performance");
        // "Solo" with a capital, an unknown word and a missing mode all select performance. For
        // "Solo" the reply still says "Solo", so it does not show which mode is in force.
        decks.setPlaybackMode (mode == "solo" ? PlaybackMode::solo : PlaybackMode::performance);
        return { { "mode", mode }, { "success", true } };
    });
}
