// The deck and track methods on real scenes: an in-process server (built as
// start-up builds it) whose scenes are made through the scene manager, and
// whose Edit the test inspects directly.

#include "decks/Deck.h"
#include "decks/DeckManager.h"
#include "decks/ClipLauncherAdapter.h"
#include "renders/SceneRenderer.h"
#include "plugins/PluginManager.h"
#include "project/SceneManager.h"
#include "project/TrackManager.h"
#include "tests/support/HeldRender.h"
#include "tests/support/InProcessMethodTest.h"
#include "tests/support/InProcessServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryFolder.h"

#include "engine/ClipSlot.h"
#include "engine/OutputDevice.h"
#include "engine/Edit.h"
#include "engine/Plugin.h"
#include "engine/PluginList.h"
#include "engine/Track.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

using nlohmann::json;
using namespace nuvtest;

namespace
{
// The text form of an item id is what the protocol calls a track, scene or clone id, so the result
// can be compared with replies directly and handed to track() below.
std::string idOf (const engine::Track& track)
{
    return track.itemID.toString().toStdString();
}

// The requests go through the protocol while the results are checked on the Edit itself, which is
// possible because server and test share a process. The helpers translate between the two: ids
// from replies become tracks, and tracks become ids.
class DeckScenes : public InProcessMethodTest
{
protected:
    // The events a request raised before its reply, by name.
    std::vector<json> eventsOf (const std::string& name)
    {
        // The list is read and not cleared, so a test has to clear the client's events before the
        // request it wants to look at. The parameters come back in order of arrival.
        std::vector<json> found;
        for (const auto& message : client->events())
            if (isEvent (message, name))
                found.push_back (message["params"]);
        return found;
    }

    // The scene may be given by id or by name. A failed creation is recorded without stopping the
    // test and gives an empty string, so the JSON conversion does not throw.
    std::string newTrack (const std::string& name, const std::string& sceneId)
    {
        const auto id = call ("track.create", { { "name", name }, { "sceneId", sceneId } });
        EXPECT_TRUE (id.is_string()) << id.dump();
        return id.is_string() ? id.get<std::string>() : std::string();
    }

    // Gives null when the Edit has no such track, which the tests use to show that a clone is
    // gone. The pointer is not an owning one: do not use it once the track may have been deleted.
    engine::Track* track (const std::string& id)
    {
        return app.getEdit().findTrackForID (engine::EditItemID::fromString (id)).get();
    }

    // The deck is not checked for null, so the id must be that of an existing deck.
    engine::Track* deckFolder (const std::string& deckId) { return app.decks().getDeck (deckId)->getFolderTrack(); }

    // The audio tracks directly inside a folder, in Edit order.
    std::vector<engine::AudioTrack*> tracksIn (const std::string& folderId)
    {
        // Only the direct parent counts: a track in a folder nested inside this one is not found.
        // Top-level tracks have no parent, hence the null test before the comparison.
        std::vector<engine::AudioTrack*> found;
        for (auto* t : engine::getAudioTracks (app.getEdit()))
            if (t->getParentFolderTrack() != nullptr && idOf (*t->getParentFolderTrack()) == folderId)
                found.push_back (t);
        return found;
    }
};

//==============================================================================
TEST_F (DeckScenes, ANewTrackIsTheScenesFirstOnItsDeckAndRoutedToItsOutput)
{
    // Set before the tracks are made, so what is checked below is that a new track takes over the
    // output its deck already has.
    call ("deck.setChannelPair", { { "deckId", "loop-b" }, { "leftChannel", 3 }, { "rightChannel", 4 } });
    const auto verse = app.scenes().createScene ("Verse", "loop-b");
    ASSERT_FALSE (verse.empty());

    captureLogOutput();
    const auto bass = newTrack ("Bass", verse);
    const auto printed = takeLogOutput();
    EXPECT_NE (printed.find ("[IPCServer] track.create: Created track " + bass + " in scene " + verse + "\n"),
               std::string::npos);
    // By name as well; each new track goes first.
    const auto keys = newTrack ("Keys", "Verse");

    const auto inScene = tracksIn (verse);
    ASSERT_EQ (inScene.size(), 2u);
    // Keys was made after Bass and stands before it, which shows that a new track goes to the
    // front of its scene.
    EXPECT_EQ (idOf (*inScene[0]), keys);
    EXPECT_EQ (idOf (*inScene[1]), bass);
    for (const auto& id : { bass, keys })
    {
        EXPECT_EQ (call ("deck.getTrackDeck", { { "trackId", id } }), json ({ { "deckId", "loop-b" } }));
        auto* audio = dynamic_cast<engine::AudioTrack*> (track (id));
        ASSERT_NE (audio, nullptr);
        auto* output = dynamic_cast<engine::WaveOutputDevice*> (audio->getOutput().getOutputDevice (false));
        ASSERT_NE (output, nullptr);
        // The expected id is taken from the deck's own state, so track and deck are tested for
        // agreement and no device name is written into the test.
        EXPECT_EQ (output->getDeviceID().toStdString(), call ("deck.getState", { { "deckId", "loop-b" } })["outputDeviceId"]);
        // Channel 3 of the protocol is index 2 in the engine.
        EXPECT_EQ (output->getLeftChannel(), 2);
    }
    // The deck lists its tracks in the order they joined, Bass then Keys, which is the reverse of
    // their order in the scene.
    EXPECT_EQ (call ("deck.getState", { { "deckId", "loop-b" } })["trackIds"], json::array ({ bass, keys }));
}

// Two scenes of one name: the track joins the deck of the folder the scene
// manager put it in, not the first folder of that name.
TEST_F (DeckScenes, ATrackJoinsTheDeckOfTheFolderItSitsIn)
{
    // The order of the next steps matters. The scene on loop-b has to be looked up by name before
    // the second Verse exists, so that the name stands for this one from then on.
    const auto verseB = app.scenes().createScene ("Verse", "loop-b");
    ASSERT_EQ (idOf (*app.scenes().findSceneById ("Verse")), verseB);   // now cached under the name
    const auto verseA = app.scenes().createScene ("Verse", "loop-a");
    ASSERT_FALSE (verseA.empty());
    // The deck A folder comes first in the Edit, and so does its Verse.
    ASSERT_EQ (track (verseA)->getParentFolderTrack(), deckFolder ("loop-a"));

    const auto lead = newTrack ("Lead", "Verse");
    ASSERT_EQ (idOf (*track (lead)->getParentFolderTrack()), verseB);
    // A search by name through the Edit would meet loop-a's Verse first and put the track on the
    // wrong deck. The deck has to follow from the folder the track really sits in.
    EXPECT_EQ (call ("deck.getTrackDeck", { { "trackId", lead } }), json ({ { "deckId", "loop-b" } }));
}

TEST_F (DeckScenes, ATrackStandsInASceneOnNoDeckAndAMissingSceneRollsItBack)
{
    const auto tracksBefore = call ("track.list");
    // A scene outside the decks takes the track, which joins no deck.
    const auto loose = app.scenes().createScene ("Loose", "loop-z");
    // Asking for a deck that does not exist still makes the scene, just not inside a deck folder.
    ASSERT_FALSE (loose.empty());
    const auto id = newTrack ("Pad", loose);
    EXPECT_EQ (call ("deck.getTrackDeck", { { "trackId", id } }), json ({ { "deckId", nullptr } }));
    EXPECT_EQ (call ("track.list").size(), tracksBefore.size() + 1);

    captureLogErrors();
    // The track is made first and assigned second, so a missing scene is noticed when there is
    // already something to take back.
    EXPECT_EQ (errorOf ("track.create", { { "sceneId", "Missing" } }),
               "Failed to assign track to scene Missing — track creation rolled back");
    const auto errors = takeLogErrors();
    EXPECT_NE (errors.find ("[SceneManager] Scene not found: Missing\n"), std::string::npos) << errors;
    EXPECT_NE (errors.find (" to scene Missing — deleting orphan\n"), std::string::npos) << errors;
    // The one track more is Pad from above; the rolled back track has left nothing behind.
    EXPECT_EQ (call ("track.list").size(), tracksBefore.size() + 1);
}

TEST_F (DeckScenes, AssigningASceneMovesItIntoTheDeckFolderWithItsTracks)
{
    const auto chorus = app.scenes().createScene ("Chorus", "loop-a");
    const auto vox = newTrack ("Vox", chorus);
    // Checks the starting point, so that the folder found later is known to be the result of a
    // move.
    ASSERT_EQ (track (chorus)->getParentFolderTrack(), deckFolder ("loop-a"));

    client->events().clear();
    EXPECT_EQ (call ("deck.assignScene", { { "sceneId", "Chorus" }, { "deckId", "loop-b" } }), json ({ { "success", true } }));
    // The event repeats the scene as the request named it: "Chorus" and not its item id.
    EXPECT_EQ (eventsOf ("sceneAssignedToDeck"), (std::vector<json> { { { "deckId", "loop-b" }, { "sceneId", "Chorus" } } }));
    EXPECT_EQ (track (chorus)->getParentFolderTrack(), deckFolder ("loop-b"));
    EXPECT_EQ (call ("deck.getTrackDeck", { { "trackId", vox } }), json ({ { "deckId", "loop-b" } }));
    // The track has to leave the old deck along with the scene, or two decks would claim it.
    EXPECT_EQ (call ("deck.getState", { { "deckId", "loop-a" } })["trackIds"], json::array());

    // An unknown deck is an outcome, not an error.
    client->events().clear();
    EXPECT_EQ (call ("deck.assignScene", { { "sceneId", chorus }, { "deckId", "loop-z" } }), json ({ { "success", false } }));
    EXPECT_TRUE (eventsOf ("sceneAssignedToDeck").empty());
}

//==============================================================================
TEST_F (DeckScenes, ClonesAreMadeAnnouncedAndDeletedOverTheProtocol)
{
    const auto verse = app.scenes().createScene ("Verse", "loop-a");
    const auto bass = newTrack ("Bass", verse);
    // Gives the source a plug-in besides the defaults, so that the clone has something to copy.
    ASSERT_TRUE (app.plugins().loadToneGenerator (bass, 110.0, 0.5));
    auto* source = dynamic_cast<engine::AudioTrack*> (track (bass));
    ASSERT_NE (source, nullptr);
    // The ids are noted before cloning and compared with those of the copies: two plug-ins in one
    // Edit must not share an id.
    std::set<std::string> sourcePluginIds;
    for (auto* plugin : source->getPluginList().getPlugins())
        sourcePluginIds.insert (plugin->itemID.toString().toStdString());

    client->events().clear();
    captureLogOutput();
    const auto cloned = call ("deck.cloneScene", { { "sourceSceneId", "Verse" }, { "deckId", "loop-b" }, { "loopBars", 2 } });
    const auto printed = takeLogOutput();
    ASSERT_EQ (cloned.value ("success", false), true) << cloned.dump();
    const auto cloneId = cloned["clonedSceneId"].get<std::string>();
    EXPECT_NE (printed.find ("[IPCServer] deck.cloneScene: cloned Verse to deck loop-b as " + cloneId + "\n"), std::string::npos);
    EXPECT_EQ (eventsOf ("sceneClonedToDeck"), (std::vector<json> { { { "clonedSceneId", cloneId },
                                                                      { "deckId", "loop-b" },
                                                                      { "sourceSceneId", "Verse" } } }));

    auto* clone = track (cloneId);
    ASSERT_NE (clone, nullptr);
    EXPECT_EQ (clone->getName(), "perf_Verse");
    EXPECT_EQ (clone->getParentFolderTrack(), deckFolder ("loop-b"));
    // The clone is a folder track of its own, so its copied tracks are found the same way as those
    // of a scene.
    const auto copies = tracksIn (cloneId);
    ASSERT_EQ (copies.size(), 1u);
    auto* copy = copies.front();
    EXPECT_EQ (copy->getName(), "perf_Bass");
    // The copy alone is on loop-b; the source track stays on loop-a.
    EXPECT_EQ (call ("deck.getState", { { "deckId", "loop-b" } })["trackIds"], json::array ({ idOf (*copy) }));

    // The tone generator's copy, like every copied plug-in, has an id of its own.
    const auto& plugins = copy->getPluginList().getPlugins();
    ASSERT_EQ (plugins.size(), 4) << "two defaults, the tone generator and the volume-and-pan copy";
    std::set<std::string> cloneIds;
    for (auto* plugin : plugins)
    {
        const auto id = plugin->itemID.toString().toStdString();
        EXPECT_EQ (sourcePluginIds.count (id), 0u) << plugin->getName() << " kept the source's id " << id;
        cloneIds.insert (id);
    }
    // A set drops duplicates, so four entries for four plug-ins mean that the copies also differ
    // from one another.
    EXPECT_EQ (cloneIds.size(), 4u);

    const auto slots = copy->getClipSlotList().getClipSlots();
    ASSERT_EQ (slots.size(), 1);
    ASSERT_NE (slots[0]->getClip(), nullptr);
    // 2 bars of 4 beats give a loop that ends at beat 8.
    EXPECT_DOUBLE_EQ (slots[0]->getClip()->getLoopRangeBeats().getEnd().inBeats(), 8.0);

    // A transition clone next to it: the scene clone stays.
    client->events().clear();
    // The source is named by its id here and by its name above, and each event repeats the form
    // that was sent.
    const auto transition = call ("deck.cloneTransition", { { "sourceTransitionSceneId", verse }, { "deckId", "loop-b" } });
    ASSERT_EQ (transition.value ("success", false), true) << transition.dump();
    const auto transitionId = transition["clonedTransitionId"].get<std::string>();
    EXPECT_EQ (eventsOf ("transitionClonedToDeck"), (std::vector<json> { { { "clonedTransitionId", transitionId },
                                                                           { "deckId", "loop-b" },
                                                                           { "sourceTransitionSceneId", verse } } }));
    EXPECT_EQ (track (transitionId)->getName(), "perf_trans_Verse");
    EXPECT_NE (track (cloneId), nullptr);

    // Deleting the clone takes its tracks off the deck.
    client->events().clear();
    EXPECT_EQ (call ("deck.deleteClone", { { "clonedSceneId", cloneId } }), json ({ { "success", true } }));
    EXPECT_EQ (eventsOf ("clonedSceneDeleted"), (std::vector<json> { { { "clonedSceneId", cloneId } } }));
    // The clone and copy pointers from above are not used from here on, as their tracks have left
    // the Edit.
    EXPECT_EQ (track (cloneId), nullptr);
    const auto copyId = idOf (*tracksIn (transitionId).front());
    // What remains on loop-b is the transition's copy, so deleting one clone has not touched the
    // tracks of the other.
    EXPECT_EQ (call ("deck.getState", { { "deckId", "loop-b" } })["trackIds"], json::array ({ copyId }));

    // A scene's name is no clone id.
    client->events().clear();
    // Deletion goes by item id alone. The name does belong to an existing clone, and the request
    // is refused all the same.
    EXPECT_EQ (call ("deck.deleteClone", { { "clonedSceneId", "perf_trans_Verse" } }), json ({ { "success", false } }));
    EXPECT_TRUE (eventsOf ("clonedSceneDeleted").empty());
}

// A loop of INT_MAX bars is far beyond the int range in beats; it is
// computed in floating point.
TEST_F (DeckScenes, AHugeCloneLoopIsComputedWithoutOverflow)
{
    const auto verse = app.scenes().createScene ("Verse", "loop-a");
    const auto bass = newTrack ("Bass", verse);
    ASSERT_TRUE (app.plugins().loadToneGenerator (bass, 110.0, 0.5));

    const auto cloned = call ("deck.cloneScene", { { "sourceSceneId", verse }, { "deckId", "loop-a" }, { "loopBars", INT_MAX } });
    ASSERT_EQ (cloned.value ("success", false), true) << cloned.dump();
    const auto copies = tracksIn (cloned["clonedSceneId"]);
    ASSERT_EQ (copies.size(), 1u);
    const auto slots = copies.front()->getClipSlotList().getClipSlots();
    ASSERT_FALSE (slots.isEmpty());
    ASSERT_NE (slots[0]->getClip(), nullptr);
    // 4 × 2147483647 is 8589934588, which a double holds exactly. The 4.0 matters: with an integer
    // 4 the expected value itself would overflow.
    EXPECT_DOUBLE_EQ (slots[0]->getClip()->getLoopRangeBeats().getEnd().inBeats(), 4.0 * INT_MAX);
    call ("deck.mute", { { "deckId", "loop-a" } });
    EXPECT_EQ (call ("ping"), "pong");
}

// 1024 stops reach the queue between two ticks: the tick applies 1023 and
// reports the one it lost; the replies were all the same.
TEST_F (DeckScenes, AQueueOverflowIsReportedOnceWithItsCounts)
{
    // All the requests are the same stop for loop-a, so losing one of them does not change the
    // state checked at the end.
    std::string lines;
    for (int i = 0; i < 1024; ++i)
        lines += json ({ { "jsonrpc", "2.0" }, { "id", 5000 + i }, { "method", "deck.stop" }, { "params", { { "deckId", "loop-a" } } } })
                     .dump()
                 + "\n";
    ASSERT_TRUE (client->sendRaw (lines));

    // Only the server is polled: no tick runs until every reply is in.
    int replies = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (replies < 1024 && std::chrono::steady_clock::now() < deadline)
    {
        // Replies are written here while the command queue stays untouched. Pumping the app
        // instead would let a tick empty the queue and the overflow would not occur.
        app.server().poll();
        // Client and server share this thread, so the read must not wait: while it blocked, nobody
        // would poll the server.
        while (auto line = client->readLine (0ms))
        {
            const auto message = json::parse (*line);
            // Each stop also raises an event. Events have no id and are skipped, so the count
            // covers the replies alone.
            if (message.contains ("id"))
            {
                EXPECT_EQ (message["result"], json ({ { "success", true } })) << *line;
                ++replies;
            }
        }
    }
    ASSERT_EQ (replies, 1024);
    // The queue holds 1023 commands, so of the 1024 exactly one found no room, although its reply
    // said success.
    EXPECT_EQ (app.decks().getCommandQueueSize(), 1023u);

    // Capturing begins before the first tick, as that is when the loss is reported. The comparison
    // below is with the whole text, so a second report would fail the test.
    captureLogErrors();
    app.pump (100ms);
    EXPECT_EQ (app.decks().getCommandQueueSize(), 0u);
    EXPECT_EQ (takeLogErrors(), "[DeckManager] Command queue overflow: dropped 1 command(s) this tick (total since start: 1, "
                                "capacity 1023). Deck state may be inconsistent.\n");
    EXPECT_EQ (call ("deck.getState", { { "deckId", "loop-a" } })["state"]["isPlaying"], false);
}

// In clip-launcher mode the deck clocks stand still and the boundaries come
// from the adapter's loops, counted from 1, out to every client.
TEST_F (DeckScenes, ClipLauncherBoundariesReachTheClients)
{
    const auto verse = app.scenes().createScene ("Verse", "loop-a");
    const auto bass = newTrack ("Bass", verse);
    ASSERT_TRUE (app.plugins().loadToneGenerator (bass, 110.0, 0.5));
    const auto cloned = call ("deck.cloneScene", { { "sourceSceneId", verse }, { "deckId", "loop-a" }, { "loopBars", 1 } });
    ASSERT_EQ (cloned.value ("success", false), true) << cloned.dump();

    auto& decks = app.decks();
    decks.setUseClipLauncher (true);
    // Without quantisation the launch does not wait for a musical boundary.
    decks.setLaunchQuantisation ("none");
    auto* launcher = decks.getClipLauncher();
    // At 240 BPM a beat takes a quarter of a second, so a loop of one bar lasts one second. That
    // gives the boundary times 1.0 and 2.0 below.
    launcher->setBPM (240.0);
    launcher->setLoopBars ("loop-a", 1);
    ASSERT_TRUE (launcher->launchScene (cloned["clonedSceneId"], "loop-a"));

    std::vector<json> boundaries;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (boundaries.size() < 2 && std::chrono::steady_clock::now() < deadline)
    {
        // Pumping lets the ticks run that move the loops on, and the zero wait below then collects
        // what has been sent without holding them up.
        app.pump (5ms);
        while (auto line = client->readLine (0ms))
            if (const auto message = json::parse (*line); isEvent (message, "deckBoundary"))
                boundaries.push_back (message["params"]);
    }
    ASSERT_EQ (boundaries.size(), 2u);
    EXPECT_EQ (boundaries[0], json ({ { "bpm", 240.0 }, { "boundaryTime", 1.0 }, { "deckId", "loop-a" },
                                      { "loopBars", 1 }, { "loopCount", 1 }, { "nextBoundaryTime", 2.0 } }));
    EXPECT_EQ (boundaries[1]["loopCount"], 2);
    EXPECT_EQ (boundaries[1]["boundaryTime"], 2.0);
    // The adapter has counted two loops by now while the deck's own count is still 0, so the two
    // counters are not interchangeable.
    EXPECT_EQ (call ("deck.getState", { { "deckId", "loop-a" } })["state"]["loopCount"], 0) << "the deck clock stood still";
    // Shut down while the adapter still holds the clone's launch handles.
}

//==============================================================================
// A render on another thread holds the Edit while requests come in: the
// methods that would change the Edit are refused and change nothing, reads
// and clock-only commands go on.
class DeckRenderGateThreadTest : public DeckScenes
{
};

TEST_F (DeckRenderGateThreadTest, EditChangingTrackAndDeckMethodsAreRefusedWhileARenderHoldsTheEdit)
{
    const auto verse = app.scenes().createScene ("Verse", "loop-a");
    const auto bass = newTrack ("Bass", verse);
    // Taken before the render starts, as the state that the refused requests must leave untouched.
    const auto tracksBefore = call ("track.list");
    const auto decksBefore = call ("deck.list");

    // Declared before the render, so it is destroyed after it and the folder still exists as long
    // as the render may use it.
    TemporaryFolder folder { "nuv-deck-render-gate" };
    HeldRender held (app, "Verse", (folder.path() / "held.wav").string());
    // The requests must not start before the render has the Edit, otherwise the first of them
    // might still be accepted.
    ASSERT_TRUE (held.waitUntilHolding()) << held.why();
    client->events().clear();

    EXPECT_EQ (errorOf ("track.setMute", { { "trackId", "1001" }, { "muted", true } }), "Render in progress");
    EXPECT_FALSE (app.tracks().getTrackInfo ("1001")->muted);

    // Some rows would fail for other reasons too: the device "x" is made up, and the scene is no
    // clone that could be deleted. They must still answer "Render in progress", so the gate comes
    // before any look at what the arguments refer to.
    const std::vector<std::pair<std::string, json>> refused = {
        { "track.create", { { "sceneId", verse } } },
        { "track.delete", { { "trackId", "1001" } } },
        { "track.deleteAll", json::object() },
        { "track.setName", { { "trackId", "1001" }, { "name", "X" } } },
        { "track.setSolo", { { "trackId", "1001" }, { "solo", true } } },
        { "track.setVolume", { { "trackId", "1001" }, { "volumeDb", -6 } } },
        { "track.setPan", { { "trackId", "1001" }, { "pan", 1 } } },
        { "track.move", { { "trackId", "1001" } } },
        { "track.clearAllSolos", json::object() },
        { "track.setOutputDevice", { { "trackId", "1001" }, { "deviceId", "x" } } },
        { "deck.addTrack", { { "trackId", "1001" }, { "deckId", "loop-b" } } },
        { "deck.assignScene", { { "sceneId", verse }, { "deckId", "loop-b" } } },
        { "deck.setChannelPair", { { "deckId", "loop-b" }, { "leftChannel", 3 }, { "rightChannel", 4 } } },
        { "deck.setOutputDevice", { { "deckId", "loop-a" }, { "deviceId", "x" } } },
        { "audio.updateDeviceForAllDecks", { { "deviceId", "x" } } },
        { "deck.mute", { { "deckId", "loop-a" } } },
        { "deck.unmute", { { "deckId", "loop-a" } } },
        { "deck.setGlobalBPM", { { "bpm", 90 } } },
        { "deck.cloneScene", { { "sourceSceneId", verse }, { "deckId", "loop-b" } } },
        { "deck.cloneTransition", { { "sourceTransitionSceneId", verse }, { "deckId", "loop-b" } } },
        { "deck.deleteClone", { { "clonedSceneId", verse } } },
    };
    for (const auto& [method, params] : refused)
        EXPECT_EQ (errorOf (method, params), "Render in progress") << method;
    EXPECT_TRUE (client->events().empty());
    // For queued commands such as deck.mute the refusal has to come before queueing. A command
    // accepted now would change the Edit at a later tick.
    EXPECT_EQ (app.decks().getCommandQueueSize(), 0u);

    // Reads and the clock-only commands go on.
    EXPECT_EQ (call ("track.info", { { "trackId", bass } })["name"], "Bass");
    EXPECT_EQ (call ("track.diagnose", { { "trackId", bass } })["trackName"], "Bass");
    EXPECT_EQ (call ("deck.getTrackDeck", { { "trackId", bass } }), json ({ { "deckId", "loop-a" } }));
    // The tempo of one deck concerns just its clock and is allowed, while deck.setGlobalBPM, which
    // sets the transport too, is refused above.
    EXPECT_EQ (call ("deck.setBPM", { { "deckId", "loop-b" }, { "bpm", 100 } }), json ({ { "success", true } }));

    held.release();
    // The held render is not expected to succeed; it serves to occupy the Edit.
    EXPECT_FALSE (held.result().success);
    EXPECT_EQ (call ("track.list"), tracksBefore);
    // The whole deck list cannot be compared here, because loop-b's tempo was changed on purpose
    // during the render.
    EXPECT_EQ (call ("deck.list")["globalBPM"], decksBefore["globalBPM"]);
    EXPECT_EQ (call ("deck.getState", { { "deckId", "loop-b" } })["state"]["bpm"], 100.0);

    // Once the render is over the same request goes through.
    EXPECT_EQ (call ("track.setMute", { { "trackId", "1001" }, { "muted", true } }), json ({ { "success", true } }));
    // Together with the same request before the render ended, this shows that the refusal was due
    // to the render and not to the request.
    EXPECT_TRUE (app.tracks().getTrackInfo ("1001")->muted);
}
} // namespace
