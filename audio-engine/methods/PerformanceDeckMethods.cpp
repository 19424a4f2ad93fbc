// The performance deck's file loop player and the one-shot preview player.
// Each handler reads its parameters, tests the required ones, then looks the
// player up; none goes through the deck command queue. The player methods
// keep working while a render holds the Edit: they never touch it.

#include "methods/PerformanceDeckMethods.h"

#include "decks/DeckManager.h"
#include "decks/SimpleLoopPlayer.h"
#include "project/SceneManager.h"
#include "renders/RenderOptions.h"
#include "rpc/EventNames.h"
#include "rpc/IPCServer.h"
#include "support/Log.h"
#include "support/Params.h"

#include <stdexcept>

using nlohmann::json;

namespace
{
constexpr serverlog::Logger logger ("IPCServer");
// Play state, queued loop and output pair all travel under this one event name. Clients tell them
// apart by the "property" field, so a new kind of change needs its own property text.
constexpr const char* stateChanged = events::performanceDeckStateChanged;

// The lookup is made on each call and the reference is not kept between requests. A missing player
// becomes an exception here, which spares the callers a null test. The loadFile handler does its
// own lookup because it answers a missing player with a reply instead.
SimpleLoopPlayer& performancePlayer (DeckManager& decks)
{
    auto* player = decks.getPerformancePlayer();
    if (player == nullptr)
        throw std::runtime_error ("Performance player not available");
    return *player;
}

SimpleLoopPlayer& previewPlayer (DeckManager& decks)
{
    auto* player = decks.getPreviewPlayer();
    if (player == nullptr)
        throw std::runtime_error ("Preview player not available");
    return *player;
}

// A failed load is an ordinary reply with "success" false, not an exception, so clients of both
// loadFile methods must look at the reply to notice it.
json loadFailure (const char* message)
{
    return { { "success", false }, { "errorMessage", message } };
}

// The value is what the handler just asked for; it is not read back from the player.
json playingEvent (bool playing)
{
    return { { "property", "playing" }, { "value", playing } };
}

// Both channels are read back from the player after the change, so the caller sees the pair the
// player holds and not merely an echo of its request.
json channelsReply (const SimpleLoopPlayer& player)
{
    return { { "success", true },
             { "leftChannel", player.getOutputLeftChannel() },
             { "rightChannel", player.getOutputRightChannel() } };
}

// The handlers hold references to the server and the deck manager, so both must live as long as
// requests can arrive.
void registerPerformanceDeck (IPCServer& server, DeckManager& decks)
{
    server.registerMethod ("performanceDeck.loadScene", [&server, &decks] (const json& params) -> json {
        const std::string sceneId = readParam (params, "sceneId", "");
        requireText (sceneId, "sceneId");
        // Options are parsed before the deck is asked for anything. Without an "options" key the
        // scene is rendered with a default RenderOptions.
        const auto options = params.contains ("options") ? RenderOptions::fromJson (params["options"]) : RenderOptions {};

        // The deck manager gets the name that SceneManager derives from the id. The event below
        // carries the id as the client sent it, so clients can match it with their own.
        const auto stored = SceneManager::storedName (sceneId);
        logger.info ("performanceDeck.loadScene: loading ", stored);
        const auto result = decks.loadSceneToPerformanceDeck (stored, options);
        // Other clients hear only of loads that worked; the caller gets the result in either case.
        if (result.success)
            server.broadcastEvent (events::performanceDeckLoaded, { { "sceneId", sceneId },
                                                               { "outputPath", result.outputPath },
                                                               { "durationSeconds", result.durationSeconds } });
        return result.toJson();
    });

    // The scene id is optional here and serves as a label for the file. Unlike loadScene, this
    // handler broadcasts nothing, so only the caller learns of the new file and its duration.
    server.registerMethod ("performanceDeck.loadFile", [&decks] (const json& params) -> json {
        const std::string filePath = readParam (params, "filePath", "");
        const std::string sceneId = readParam (params, "sceneId", "");
        requireText (filePath, "filePath");

        if (sceneId.empty())
            logger.info ("performanceDeck.loadFile: loading ", filePath);
        else
            logger.info ("performanceDeck.loadFile: loading ", filePath, " (sceneId: ", sceneId, ")");

        // The plain pointer is used instead of performancePlayer, because a missing player has to
        // come back as a loadFailure reply.
        auto* player = decks.getPerformancePlayer();
        if (player == nullptr)
            return loadFailure ("Performance player not available");
        if (! player->loadFile (filePath))
            return loadFailure ("Failed to load file");
        // The scene id is held twice, by the deck manager and by the player, and both are set
        // together so they agree. This happens only after the file has loaded: a failed load
        // relabels nothing. Without a sceneId neither copy is written here, and the reply carries
        // an empty one.
        if (! sceneId.empty())
        {
            decks.setPerformanceDeckSceneId (sceneId);
            player->setCurrentSceneId (sceneId);
        }
        return { { "success", true },
                 { "durationSeconds", player->getDurationSeconds() },
                 { "filePath", filePath },
                 { "sceneId", sceneId } };
    });

    server.registerMethod ("performanceDeck.play", [&server, &decks] (const json&) -> json {
        // Play, stop and stopAndReset go through the deck manager and not straight to the player,
        // so they do not throw through performancePlayer when there is none.
        decks.playPerformanceDeck();
        server.broadcastEvent (stateChanged, playingEvent (true));
        return { { "success", true } };
    });

    server.registerMethod ("performanceDeck.stop", [&server, &decks] (const json&) -> json {
        logger.info ("performanceDeck.stop called!");
        decks.stopPerformanceDeck();
        server.broadcastEvent (stateChanged, playingEvent (false));
        logger.info ("performanceDeck.stop completed");
        return { { "success", true } };
    });

    server.registerMethod ("performanceDeck.stopAndReset", [&server, &decks] (const json&) -> json {
        decks.stopAndResetPerformanceDeck();
        server.broadcastEvent (stateChanged, playingEvent (false));
        return { { "success", true } };
    });

    server.registerMethod ("performanceDeck.getState", [&decks] (const json&) -> json {
        return decks.getPerformanceDeckState();
    });

    server.registerMethod ("performanceDeck.queueLoop", [&server, &decks] (const json& params) -> json {
        // The path is tested before the rest is read: a bad "bpm" without a
        // path still answers that the path is missing.
        const std::string filePath = readParam (params, "filePath", "");
        requireText (filePath, "filePath");
        const std::string sceneId = readParam (params, "sceneId", "");
        // A request that gives only a path queues the loop as 120 BPM and 4 bars, and the reply
        // repeats these values as read.
        const double bpm = readParam (params, "bpm", 120.0);
        const int barCount = readParam (params, "barCount", 4);

        auto& player = performancePlayer (decks);
        const bool queued = player.queueLoop (filePath, sceneId, bpm, barCount);
        // The event and the reply answer different questions: "value" tells whether any loop is
        // waiting after the call, "success" whether this request was accepted.
        server.broadcastEvent (stateChanged, { { "property", "queuedLoop" },
                                               { "value", player.hasQueuedLoop() },
                                               { "filePath", filePath },
                                               { "sceneId", sceneId } });
        return { { "success", queued },
                 { "filePath", filePath },
                 { "sceneId", sceneId },
                 { "bpm", bpm },
                 { "barCount", barCount } };
    });

    server.registerMethod ("performanceDeck.clearQueue", [&server, &decks] (const json&) -> json {
        auto& player = performancePlayer (decks);
        // Read before clearing, so the reply names the loop that was dropped.
        const auto info = player.getQueuedLoopInfo();
        // The sceneId counts only when the player reports a waiting loop. Info with
        // "hasQueuedLoop" true and "sceneId" "intro" gives "intro"; with the flag false or absent
        // the result is empty, whatever else the info holds.
        const std::string cleared = info.value ("hasQueuedLoop", false) ? info.value ("sceneId", "") : "";
        // Clearing an empty queue is no error: the event is still sent and the reply succeeds with
        // an empty clearedSceneId.
        player.clearQueue();
        server.broadcastEvent (stateChanged, { { "property", "queuedLoop" }, { "value", false } });
        return { { "success", true }, { "clearedSceneId", cleared } };
    });

    server.registerMethod ("performanceDeck.getMusicalPosition", [&decks] (const json&) -> json {
        return performancePlayer (decks).getMusicalPosition();
    });

    server.registerMethod ("performanceDeck.setOutputChannels", [&server, &decks] (const json& params) -> json {
        // The defaults 2 and 3 differ from the preview player's 0 and 1, so with both left at
        // their defaults the two players use separate outputs.
        const int left = readParam (params, "leftChannel", 2);
        const int right = readParam (params, "rightChannel", 3);
        auto& player = performancePlayer (decks);
        player.setOutputChannels (left, right);
        // The event names the pair asked for; the reply the pair in force.
        server.broadcastEvent (stateChanged,
                               { { "property", "outputChannels" }, { "leftChannel", left }, { "rightChannel", right } });
        return channelsReply (player);
    });

    server.registerMethod ("performanceDeck.getQueuedLoopInfo", [&decks] (const json&) -> json {
        return performancePlayer (decks).getQueuedLoopInfo();
    });

    server.registerMethod ("performanceDeck.setBPM", [&decks] (const json& params) -> json {
        const double bpm = readParam (params, "bpm", 120.0);
        auto& player = performancePlayer (decks);
        player.setBPM (bpm);
        // The tempo is read back after the call, so the reply shows the value the player holds
        // even where that differs from the request. The bar count below is handled the same way.
        // Neither change raises an event.
        return { { "success", true }, { "bpm", player.getBPM() } };
    });

    server.registerMethod ("performanceDeck.setBarCount", [&decks] (const json& params) -> json {
        const int barCount = readParam (params, "barCount", 4);
        auto& player = performancePlayer (decks);
        player.setBarCount (barCount);
        return { { "success", true }, { "barCount", player.getBarCount() } };
    });

    server.registerMethod ("performanceDeck.checkTransitionEvent", [&decks] (const json&) -> json {
        // Reading takes the transition away: of two polls with no new transition between them, the
        // second finds nothing left. Two clients polling this method would therefore share out the
        // transitions between them.
        return performancePlayer (decks).getAndClearTransitionEvent().toJson();
    });

    server.registerMethod ("performanceDeck.getCurrentSceneId", [&decks] (const json&) -> json {
        return { { "success", true }, { "sceneId", performancePlayer (decks).getCurrentSceneId() } };
    });

    server.registerMethod ("performanceDeck.setCurrentSceneId", [&decks] (const json& params) -> json {
        // The player is fetched first, so that when there is none the exception leaves the deck
        // manager's copy of the scene id unchanged too.
        auto& player = performancePlayer (decks);
        const std::string sceneId = readParam (params, "sceneId", "");
        // An empty or absent sceneId is accepted and blanks both copies; loadFile, in contrast,
        // skips an empty one. Whoever changes one copy has to change the other.
        player.setCurrentSceneId (sceneId);
        decks.setPerformanceDeckSceneId (sceneId);
        return { { "success", true } };
    });
}

// None of the preview handlers broadcasts, so a client that wants to follow the preview has to
// poll preview.getState.
void registerPreview (IPCServer& server, DeckManager& decks)
{
    server.registerMethod ("preview.loadFile", [&decks] (const json& params) -> json {
        const std::string filePath = readParam (params, "filePath", "");
        requireText (filePath, "filePath");
        auto* player = decks.getPreviewPlayer();
        if (player == nullptr)
            return loadFailure ("Preview player not available");
        if (! player->loadFile (filePath))
            return loadFailure ("Failed to load file");
        return { { "success", true }, { "durationSeconds", player->getDurationSeconds() }, { "filePath", filePath } };
    });

    server.registerMethod ("preview.play", [&decks] (const json&) -> json {
        previewPlayer (decks).play();
        return { { "success", true } };
    });

    server.registerMethod ("preview.stop", [&decks] (const json&) -> json {
        previewPlayer (decks).stop();
        return { { "success", true } };
    });

    server.registerMethod ("preview.stopAndReset", [&decks] (const json&) -> json {
        previewPlayer (decks).stopAndReset();
        return { { "success", true } };
    });

    server.registerMethod ("preview.getState", [&decks] (const json&) -> json {
        auto* player = decks.getPreviewPlayer();
        // A missing player is a normal answer here, not an error, so the state can be polled at
        // any time.
        if (player == nullptr)
            return { { "available", false } };
        auto state = player->getState();
        // The flag is added to the player's own state object, which lets a client test one key
        // before it reads the others.
        state["available"] = true;
        return state;
    });

    server.registerMethod ("preview.setOutputChannels", [&decks] (const json& params) -> json {
        const int left = readParam (params, "leftChannel", 0);
        const int right = readParam (params, "rightChannel", 1);
        auto& player = previewPlayer (decks);
        player.setOutputChannels (left, right);
        return channelsReply (player);
    });
}
} // namespace

void registerPerformanceDeckMethods (IPCServer& server, DeckManager& decks)
{
    registerPerformanceDeck (server, decks);
    registerPreview (server, decks);
}
