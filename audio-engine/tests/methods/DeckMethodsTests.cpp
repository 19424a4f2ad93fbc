// Black-box tests of the deck methods: the real server on a free port with
// the virtual device. What only a look inside the Edit shows (where an
// assigned scene and a clone end up in the tracks) is tested in-process
// (DeckScenesTests.cpp).

#include "tests/support/MethodCalls.h"
#include "tests/support/ServerProcess.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <climits>
#include <functional>

using nlohmann::json;
using namespace nuvtest;

namespace
{
using Clock = std::chrono::steady_clock;

// The tests use this id without creating a track first, so the Edit the server starts with must
// hold a track with it. It sits outside the deck folders and belongs to no deck until a test
// assigns it.
const std::string firstTrack = "1001";

// Gives the request without a line end; the caller adds the newline that separates it from the
// next one.
std::string requestLine (int id, const std::string& method, const json& params)
{
    return json ({ { "jsonrpc", "2.0" }, { "id", id }, { "method", method }, { "params", params } }).dump();
}

// The item id of a deck's own folder, as start-up printed it.
std::string deckFolderIdIn (const std::string& stdoutText, const std::string& deckId)
{
    // The closing bracket and the fixed text are part of the mark, so another log line that merely
    // names the deck does not match.
    const std::string mark = "[Deck:" + deckId + "] Created folder track: ";
    const auto at = stdoutText.find (mark);
    // An empty result means the line was not printed. Callers assert on that before they use the
    // id, because an empty id would turn the later requests into "is required" errors.
    if (at == std::string::npos)
        return {};
    const auto from = at + mark.size();
    // The id runs up to the next newline. If the text ends before one, the count becomes very
    // large and substr cuts it to the rest of the text.
    return stdoutText.substr (from, stdoutText.find ('\n', from) - from);
}

// GoogleTest builds a new fixture object for each test, so each test gets its own server process,
// and decks, tempo and event lists start fresh. The helpers fall into two groups: polling ones for
// state that changes at a later tick, and exchange for checks on the exact order of messages.
struct DeckServer : public ::testing::Test, public MethodCalls
{
    ServerProcess server;

    // A fatal failure here keeps the test body from running, so a server that did not start shows
    // up once, with its error output, and not as a row of failed calls.
    void SetUp() override { ASSERT_TRUE (server.isReady()) << server.stderrText(); }

    // The hook through which the inherited helpers reach this server; the connection is the
    // server's own first client.
    json request (const std::string& method, const json& params) override
    {
        return server.client().call (method, params);
    }

    // An id without a deck gives an empty object, not an error. The matchers below index into
    // "state" through a const reference, which needs the key to exist, so waitForDeck must be
    // given a deck that exists.
    json deckState (const std::string& deckId) { return call ("deck.getState", { { "deckId", deckId } }); }

    // Commands apply at a later tick: polls until the deck's state matches.
    bool waitForDeck (const std::string& deckId, const std::function<bool (const json&)>& matches)
    {
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline)
        {
            // The state is fetched anew on each pass, because a reply is a snapshot and does not
            // follow the deck.
            if (matches (deckState (deckId)))
                return true;
            std::this_thread::sleep_for (10ms);
        }
        // Running out of time is reported as false and not as a failure, so the caller can choose
        // between EXPECT and ASSERT. ASSERT fits where later steps build on the new state.
        return false;
    }

    bool waitForPlaying (const std::string& deckId, bool playing)
    {
        return waitForDeck (deckId, [playing] (const json& s) { return s["state"]["isPlaying"] == playing; });
    }

    // Sends the requests in one write, so the server handles them in one
    // read pass, and returns every message up to the last reply, in order.
    std::vector<json> exchange (const std::vector<std::pair<std::string, json>>& requests)
    {
        // Needs at least one request. With none, lastId would be 899999, no reply would carry it,
        // and the loop would read on until a read times out.
        auto& client = server.client();
        std::string bytes;
        // Request i gets the id 900000 + i, so with two requests the replies carry 900000 and
        // 900001, and reading stops at 900001.
        const int firstId = 900000;
        for (std::size_t i = 0; i < requests.size(); ++i)
            bytes += requestLine (firstId + int (i), requests[i].first, requests[i].second) + "\n";
        client.sendRaw (bytes);

        std::vector<json> messages;
        const int lastId = firstId + int (requests.size()) - 1;
        // The 10 seconds apply to one message, not to the whole exchange. When nothing more comes,
        // the loop ends and the list is short, which is why callers check its size before they
        // index into it.
        while (auto message = client.readJson (10s))
        {
            // Device changes may be announced at any time; they are not these requests' doing.
            if (isEvent (*message, "audioDevicesChanged"))
                continue;
            messages.push_back (*message);
            // Events carry no id and yield -1 here, which matches no request. The last reply is
            // stored before the loop ends, and whatever the server sends after it stays unread, so
            // an event counts here only if it comes before that reply.
            if (message->value ("id", -1) == lastId)
                break;
        }
        return messages;
    }

    std::string deckFolderId (const std::string& deckId) { return deckFolderIdIn (server.stdoutText(), deckId); }

    // The deck events in client().events(), cleared afterwards.
    std::vector<json> takeDeckEvents()
    {
        std::vector<json> found;
        // Only the names listed here are noticed. A deck event with a new name has to be added,
        // otherwise the checks that no event was raised would pass in spite of it. "deckBoundary"
        // is not in the list; the boundary tests wait for it themselves.
        for (const auto& message : server.client().events())
            for (const char* name : { "deckStateChanged", "allDecksStopped", "trackAssignedToDeck", "sceneAssignedToDeck",
                                      "sceneClonedToDeck", "transitionClonedToDeck", "clonedSceneDeleted",
                                      "trackStateChanged" })
                if (isEvent (message, name))
                    found.push_back (message);
        // This drops the other collected events too, not just the ones returned.
        server.client().events().clear();
        return found;
    }
};

//==============================================================================
TEST_F (DeckServer, TheTwoDefaultDecksAreListedStoppedAtFourBarsAndTheirDefaultTempo)
{
    const auto list = call ("deck.list");
    // Fatal, because the loop below indexes entries 0 and 1.
    ASSERT_EQ (list["decks"].size(), 2u) << list.dump();
    EXPECT_EQ (list["globalBPM"], 120.0);
    // The position is part of the expectation: loop-a comes first and loop-b second.
    for (const auto& [index, id, name] : { std::tuple { 0, "loop-a", "Deck A" }, std::tuple { 1, "loop-b", "Deck B" } })
    {
        const auto& deck = list["decks"][index];
        EXPECT_EQ (deck["id"], id);
        EXPECT_EQ (deck["name"], name);
        EXPECT_EQ (deck["state"]["loopBars"], 4);
        EXPECT_EQ (deck["state"]["bpm"], 120.0);
        EXPECT_EQ (deck["state"]["isPlaying"], false);
        // The list entry and the single query must give the same object, so a field added to one
        // has to be added to the other.
        EXPECT_EQ (deckState (id), deck);
    }

    // For an unknown deck getState answers with an empty object, while getPhase treats the same
    // case as an error (see the bad input test).
    EXPECT_EQ (deckState ("loop-c"), json::object());
    const auto phase = call ("deck.getPhase", { { "deckId", "loop-a" } });
    // Bar and beat count from 1, while the loop count and the phase start at 0.
    EXPECT_EQ (phase, json ({ { "currentBar", 1 }, { "currentBeat", 1 }, { "loopCount", 0 }, { "phase", 0.0 } }));
    // A track on no deck gets an explicit null, so the key is present in both cases.
    EXPECT_EQ (call ("deck.getTrackDeck", { { "trackId", firstTrack } }), json ({ { "deckId", nullptr } }));
}

// The event and the reply acknowledge the request; a deck.getState in the
// same read pass still sees the deck as it was.
TEST_F (DeckServer, QueuedCommandsAnswerWithTheirEventAndTakeEffectAtTheNextTick)
{
    // Both requests have to travel in one write. Sent one after the other, a tick could run
    // between them and the second reply might already show the deck playing.
    const auto messages = exchange ({ { "deck.play", { { "deckId", "loop-a" } } },
                                      { "deck.getState", { { "deckId", "loop-a" } } } });
    // Three messages: the event of the play request, its reply, and the reply to getState. The
    // event comes before the reply of the request that raised it.
    ASSERT_EQ (messages.size(), 3u) << json (messages).dump();
    EXPECT_EQ (messages[0], json ({ { "jsonrpc", "2.0" },
                                    { "method", "event.deckStateChanged" },
                                    { "params", { { "deckId", "loop-a" }, { "property", "playing" }, { "value", true } } } }));
    EXPECT_EQ (messages[1]["result"], json ({ { "success", true } }));
    // The event has already said "playing: true" at this point, so clients may not read it as the
    // state the deck is in.
    EXPECT_EQ (messages[2]["result"]["state"]["isPlaying"], false);
    EXPECT_TRUE (waitForPlaying ("loop-a", true));

    struct Case
    {
        std::string method;
        json params;
        json eventParams;   // null: the event's params are null
        std::string event;
    };
    // loop-a is playing when this table starts, so the first stop has something to stop. The other
    // rows mainly check the acknowledgement, which repeats what was asked for and not what a deck
    // did.
    const std::vector<Case> cases = {
        { "deck.stop", { { "deckId", "loop-a" } }, { { "deckId", "loop-a" }, { "property", "playing" }, { "value", false } },
          "deckStateChanged" },
        { "deck.mute", { { "deckId", "loop-b" } }, { { "deckId", "loop-b" }, { "property", "muted" }, { "value", true } },
          "deckStateChanged" },
        { "deck.unmute", { { "deckId", "loop-b" } }, { { "deckId", "loop-b" }, { "property", "muted" }, { "value", false } },
          "deckStateChanged" },
        // No deck has the id: acknowledged all the same, dropped at the tick.
        { "deck.play", { { "deckId", "loop-z" } }, { { "deckId", "loop-z" }, { "property", "playing" }, { "value", true } },
          "deckStateChanged" },
        { "deck.stopAll", json::object(), nullptr, "allDecksStopped" },
    };
    for (const auto& c : cases)
    {
        const auto answer = exchange ({ { c.method, c.params } });
        // One event and one reply for each case, including the unknown deck and stopAll.
        ASSERT_EQ (answer.size(), 2u) << c.method << ": " << json (answer).dump();
        EXPECT_TRUE (isEvent (answer[0], c.event)) << answer[0].dump();
        EXPECT_EQ (answer[0]["params"], c.eventParams) << c.method;
        EXPECT_EQ (answer[1]["result"], json ({ { "success", true } })) << c.method;
    }
    EXPECT_TRUE (waitForPlaying ("loop-a", false));
    // The play command for loop-z has not brought a third deck into being.
    EXPECT_EQ (call ("deck.list")["decks"].size(), 2u);

    // Loop length and tempo, with and without their parameter.
    call ("deck.setLoopBars", { { "deckId", "loop-b" }, { "bars", 8 } });
    call ("deck.setBPM", { { "deckId", "loop-b" }, { "bpm", 90 } });
    // Both values are tested in one matcher, so the wait ends only when both queued commands have
    // been applied.
    EXPECT_TRUE (waitForDeck ("loop-b", [] (const json& s) {
        return s["state"]["loopBars"] == 8 && s["state"]["bpm"] == 90.0;
    }));
    // Without their parameter the commands fall back to 4 bars and 120 BPM. The 8 bars and 90 BPM
    // set before are what makes this visible: on a fresh deck the fallback would change nothing.
    call ("deck.setLoopBars", { { "deckId", "loop-b" } });
    call ("deck.setBPM", { { "deckId", "loop-b" } });
    EXPECT_TRUE (waitForDeck ("loop-b", [] (const json& s) {
        return s["state"]["loopBars"] == 4 && s["state"]["bpm"] == 120.0;
    }));

    call ("deck.mute", { { "deckId", "loop-a" } });
    EXPECT_TRUE (waitForDeck ("loop-a", [] (const json& s) { return s["state"]["isMuted"] == true; }));
    // The mute has been seen in the state before this is sent, so the second wait observes a real
    // change back and not the starting value.
    call ("deck.unmute", { { "deckId", "loop-a" } });
    EXPECT_TRUE (waitForDeck ("loop-a", [] (const json& s) { return s["state"]["isMuted"] == false; }));
}

// The global tempo is kept as given; the deck clocks and the transport each
// clamp their own copy.
TEST_F (DeckServer, GlobalTempoIsKeptAsGivenWhileClocksAndTransportClamp)
{
    // One request leads to three values: 1000 is kept as the global tempo, the deck clocks stop at
    // 960 and the transport at 300.
    EXPECT_EQ (call ("deck.setGlobalBPM", { { "bpm", 1000 } }), json ({ { "success", true } }));
    EXPECT_TRUE (server.waitForStdout ("[IPCServer] deck.setGlobalBPM: Set BPM to 1000 (decks + transport)\n"));
    const auto list = call ("deck.list");
    EXPECT_EQ (list["globalBPM"], 1000.0);
    for (const auto& deck : list["decks"])
        EXPECT_EQ (deck["state"]["bpm"], 960.0) << deck.dump();
    EXPECT_EQ (call ("transport.getBPM"), 300.0);

    // Without a tempo the request means 120, which lies inside both limits, so all the copies
    // agree again.
    call ("deck.setGlobalBPM");
    EXPECT_TRUE (server.waitForStdout ("[IPCServer] deck.setGlobalBPM: Set BPM to 120 (decks + transport)\n"));
    EXPECT_EQ (call ("deck.list")["globalBPM"], 120.0);
    EXPECT_EQ (call ("transport.getBPM"), 120.0);
}

// Only the exact text "solo" selects solo; the reply echoes the text sent.
TEST_F (DeckServer, PlaybackModeSoloStopsTheOtherDeckOnlyForTheExactText)
{
    // The capital letter makes this a different text, so the mode becomes performance although the
    // reply says "Solo". The reply therefore does not tell a client which mode is in force; the
    // log lines checked at the end do.
    EXPECT_EQ (call ("engine.setPlaybackMode", { { "mode", "Solo" } }), json ({ { "mode", "Solo" }, { "success", true } }));
    call ("deck.play", { { "deckId", "loop-a" } });
    ASSERT_TRUE (waitForPlaying ("loop-a", true));
    call ("deck.play", { { "deckId", "loop-b" } });
    ASSERT_TRUE (waitForPlaying ("loop-b", true));
    // Checked after loop-b is known to play, since before that loop-a would be playing in either
    // mode.
    EXPECT_EQ (deckState ("loop-a")["state"]["isPlaying"], true) << "performance mode lets both decks play";

    EXPECT_EQ (call ("engine.setPlaybackMode", { { "mode", "solo" } }), json ({ { "mode", "solo" }, { "success", true } }));
    // loop-a is playing already. The play command is sent again all the same, and with solo in
    // force loop-b is expected to stop while loop-a goes on.
    call ("deck.play", { { "deckId", "loop-a" } });
    EXPECT_TRUE (waitForPlaying ("loop-b", false));
    EXPECT_EQ (deckState ("loop-a")["state"]["isPlaying"], true);
    EXPECT_TRUE (server.waitForStdout ("[DeckManager] Performance deck: STOP + RESET\n"));

    // A missing mode is read as "performance", and here the reply names that default.
    EXPECT_EQ (call ("engine.setPlaybackMode"), json ({ { "mode", "performance" }, { "success", true } }));
    call ("deck.play", { { "deckId", "loop-b" } });
    ASSERT_TRUE (waitForPlaying ("loop-b", true));
    EXPECT_EQ (deckState ("loop-a")["state"]["isPlaying"], true);
    // The first line is the one for "Solo" with a capital letter. It has to read Performance, and
    // the order of the three lines ties each to its request.
    expectLinesInOrder (server.stdoutText(), { "[DeckManager] Playback mode set to: Performance",
                                               "[DeckManager] Playback mode set to: Solo",
                                               "[DeckManager] Playback mode set to: Performance" });
}

// Assignments are finished when the reply comes, unlike play, stop or mute, so the state is read
// straight away here without polling.
TEST_F (DeckServer, TracksMoveFromDeckToDeckAndAnUnknownDeckLeavesThemOnNone)
{
    auto answer = exchange ({ { "deck.addTrack", { { "trackId", firstTrack }, { "deckId", "loop-a" } } } });
    ASSERT_EQ (answer.size(), 2u) << json (answer).dump();
    EXPECT_TRUE (isEvent (answer[0], "trackAssignedToDeck"));
    EXPECT_EQ (answer[0]["params"], json ({ { "deckId", "loop-a" }, { "trackId", firstTrack } }));
    EXPECT_EQ (answer[1]["result"], json ({ { "success", true } }));
    EXPECT_EQ (deckState ("loop-a")["trackIds"], json::array ({ firstTrack }));

    // Adding a track that is already on a deck moves it. It has to vanish from loop-a's list,
    // because a track belongs to one deck at most.
    call ("deck.addTrack", { { "trackId", firstTrack }, { "deckId", "loop-b" } });
    EXPECT_EQ (call ("deck.getTrackDeck", { { "trackId", firstTrack } }), json ({ { "deckId", "loop-b" } }));
    EXPECT_EQ (deckState ("loop-a")["trackIds"], json::array());
    EXPECT_EQ (deckState ("loop-b")["trackIds"], json::array ({ firstTrack }));

    // The track leaves its deck before the unknown one is looked up.
    server.client().events().clear();
    // The failure is therefore not free of effects: the track was on loop-b before this request
    // and is on no deck after it.
    EXPECT_EQ (call ("deck.addTrack", { { "trackId", firstTrack }, { "deckId", "loop-z" } }), json ({ { "success", false } }));
    // No event goes out although loop-b has lost its track, so a client learns of this only from
    // the reply or by asking.
    EXPECT_TRUE (takeDeckEvents().empty());
    EXPECT_EQ (call ("deck.getTrackDeck", { { "trackId", firstTrack } }), json ({ { "deckId", nullptr } }));
    EXPECT_EQ (deckState ("loop-b")["trackIds"], json::array());
    // The track is on no deck now, so there is nothing to remove, and that is an outcome and not
    // an error.
    EXPECT_EQ (call ("deck.removeTrack", { { "trackId", firstTrack } }), json ({ { "success", false } }));

    // The failed assignment must not leave the track stuck: it can be put on a deck and taken off
    // again.
    call ("deck.addTrack", { { "trackId", firstTrack }, { "deckId", "loop-a" } });
    EXPECT_EQ (call ("deck.removeTrack", { { "trackId", firstTrack } }), json ({ { "success", true } }));
    EXPECT_EQ (call ("deck.getTrackDeck", { { "trackId", firstTrack } }), json ({ { "deckId", nullptr } }));
}

TEST_F (DeckServer, ChannelPairsAndOutputDevicesApply)
{
    // A track is put on loop-b before its outputs change, so the deck is not empty when the pair
    // is applied.
    call ("deck.addTrack", { { "trackId", firstTrack }, { "deckId", "loop-b" } });
    // The protocol counts channels from 1 and the player from 0, so the pair 3 and 4 shows up as
    // 2-3 in the log line below.
    EXPECT_EQ (call ("deck.setChannelPair", { { "deckId", "loop-b" }, { "leftChannel", 3 }, { "rightChannel", 4 } }),
               json ({ { "success", true } }));
    EXPECT_TRUE (server.waitForStdout ("[DeckManager] Updated SimpleLoopPlayer output channels to 2-3 (0-indexed)\n"));
    // Kept as a device id that is known to be valid, for the requests further down that take a
    // deviceId.
    const auto pairDevice = deckState ("loop-b")["outputDeviceId"].get<std::string>();
    EXPECT_FALSE (pairDevice.empty());

    // Without channels the pair is 1-2, applied before the reply.
    call ("deck.setChannelPair", { { "deckId", "loop-a" } });
    EXPECT_TRUE (server.waitForStdout ("[DeckManager] Set output channel pair for loop-a to 1-2\n"));
    // Another channel pair means another output device, so the two decks must report different ids
    // here.
    EXPECT_NE (deckState ("loop-a")["outputDeviceId"], pairDevice);

    // The reply does not tell whether the deck exists; for an unknown one the error log is the
    // sole sign.
    EXPECT_EQ (call ("deck.setChannelPair", { { "deckId", "loop-z" } }), json ({ { "success", true } }));
    EXPECT_TRUE (server.waitForStderr ("[DeckManager] Deck not found for channel pair: loop-z\n"));

    // Queued: the deck takes the id at the next tick.
    EXPECT_EQ (call ("deck.setOutputDevice", { { "deckId", "loop-a" }, { "deviceId", pairDevice } }),
               json ({ { "success", true } }));
    EXPECT_TRUE (waitForDeck ("loop-a", [&] (const json& s) { return s["outputDeviceId"] == pairDevice; }));

    EXPECT_EQ (call ("audio.updateDeviceForAllDecks", { { "deviceId", pairDevice } }), json ({ { "success", true } }));
    // Both decks have this device already, so their states alone could not show that the request
    // did anything. The log line does.
    EXPECT_TRUE (server.waitForStdout ("[DeckManager] All decks updated to output device: " + pairDevice + "\n"));
    EXPECT_EQ (deckState ("loop-b")["outputDeviceId"], pairDevice);
}

//==============================================================================
TEST_F (DeckServer, BadInputGetsAClearErrorAndChangesNothing)
{
    // Both lists are compared as a whole at the end, so the test must undo whatever it changes
    // itself in between.
    const auto decksBefore = call ("deck.list");
    const auto tracksBefore = call ("track.list");
    // Events collected so far are dropped, so whatever is found later stems from the requests of
    // this test.
    server.client().events().clear();

    struct Case
    {
        std::string method;
        json params;
        std::string message;   // a part of it for the reader's type errors
    };
    const json a = "loop-a";
    // The number cases lie outside the range of int: 1e20 is far above it and -2147483649 is one
    // below the smallest value. Several rows fix the order of the checks. A loopBars of 0 is
    // reported as such although there is no scene Verse, so the number is tested before the scene
    // is looked up, and a missing trackId is named before a missing deckId.
    const std::vector<Case> cases = {
        { "deck.getState", json::object(), "deckId is required" },
        { "deck.getState", { { "deckId", "" } }, "deckId is required" },
        { "deck.play", json::object(), "deckId is required" },
        { "deck.play", { { "deckId", 5 } }, "type must be string" },
        { "deck.play", { { "deckId", nullptr } }, "type must be string" },
        { "deck.stop", { { "deckId", "" } }, "deckId is required" },
        { "deck.setLoopBars", { { "bars", 8 } }, "deckId is required" },
        { "deck.setLoopBars", { { "deckId", a }, { "bars", 1e20 } }, "must be a number from" },
        { "deck.setLoopBars", { { "deckId", a }, { "bars", "8" } }, "type must be number" },
        // The parameters are read before the required ones are tested.
        { "deck.setLoopBars", { { "bars", 1e20 } }, "must be a number from" },
        { "deck.setBPM", { { "deckId", a }, { "bpm", "fast" } }, "type must be number" },
        { "deck.setBPM", { { "bpm", 90 } }, "deckId is required" },
        { "deck.setGlobalBPM", { { "bpm", true } }, "type must be number" },
        { "deck.getPhase", json::object(), "deckId is required" },
        { "deck.getPhase", { { "deckId", "loop-z" } }, "Deck not found: loop-z" },
        { "deck.addTrack", json::object(), "trackId is required" },
        { "deck.addTrack", { { "deckId", a } }, "trackId is required" },
        { "deck.addTrack", { { "trackId", firstTrack } }, "deckId is required" },
        { "deck.removeTrack", json::object(), "trackId is required" },
        { "deck.assignScene", json::object(), "sceneId is required" },
        { "deck.assignScene", { { "deckId", a } }, "sceneId is required" },
        { "deck.assignScene", { { "sceneId", "Verse" } }, "deckId is required" },
        { "deck.assignScene", { { "sceneId", "Verse" }, { "deckId", a } }, "Scene not found: Verse" },
        { "deck.getTrackDeck", { { "trackId", "" } }, "trackId is required" },
        { "deck.setOutputDevice", { { "deviceId", "x" } }, "deckId is required" },
        { "deck.setChannelPair", { { "leftChannel", 3 } }, "deckId is required" },
        { "deck.setChannelPair", { { "deckId", a }, { "leftChannel", 1e20 } }, "must be a number from" },
        { "deck.setChannelPair", { { "deckId", a }, { "rightChannel", -2147483649.0 } }, "must be a number from" },
        { "deck.setChannelPair", { { "deckId", a }, { "leftChannel", "3" } }, "type must be number" },
        { "audio.updateDeviceForAllDecks", { { "deviceId", 3 } }, "type must be string" },
        { "deck.mute", json::object(), "deckId is required" },
        { "deck.unmute", { { "deckId", "" } }, "deckId is required" },
        { "deck.cloneScene", { { "deckId", a } }, "sourceSceneId is required" },
        { "deck.cloneScene", { { "sourceSceneId", "Verse" } }, "deckId is required" },
        { "deck.cloneScene", { { "sourceSceneId", "Verse" }, { "deckId", a }, { "loopBars", 0 } },
          "loopBars must be a positive integer" },
        { "deck.cloneScene", { { "sourceSceneId", "Verse" }, { "deckId", a }, { "loopBars", -3 } },
          "loopBars must be a positive integer" },
        { "deck.cloneScene", { { "sourceSceneId", "Verse" }, { "deckId", a }, { "loopBars", 1e20 } }, "must be a number from" },
        { "deck.cloneScene", { { "sourceSceneId", "Verse" }, { "deckId", a } }, "Failed to clone scene: Verse to deck: loop-a" },
        { "deck.cloneScene", { { "sourceSceneId", firstTrack }, { "deckId", "loop-z" } },
          "Failed to clone scene: 1001 to deck: loop-z" },
        { "deck.cloneTransition", { { "deckId", a } }, "sourceTransitionSceneId is required" },
        { "deck.cloneTransition", { { "sourceTransitionSceneId", "Fill" } }, "deckId is required" },
        { "deck.cloneTransition", { { "sourceTransitionSceneId", "Fill" }, { "deckId", a } },
          "Failed to clone transition: Fill to deck: loop-a" },
        { "deck.deleteClone", json::object(), "clonedSceneId is required" },
        { "engine.setPlaybackMode", { { "mode", 1 } }, "type must be string" },
    };
    for (const auto& c : cases)
    {
        const auto message = internalErrorOf (c.method, c.params);
        // The expected text needs to be just a part of the message, because errors from reading a
        // parameter carry more text around it.
        EXPECT_NE (message.find (c.message), std::string::npos) << c.method << " " << c.params.dump() << ": " << message;
    }

    // Outcomes that are not errors.
    EXPECT_EQ (call ("deck.deleteClone", { { "clonedSceneId", "999999" } }), json ({ { "success", false } }));
    EXPECT_EQ (call ("deck.removeTrack", { { "trackId", "999999" } }), json ({ { "success", false } }));
    EXPECT_TRUE (server.waitForStderr ("[DeckManager] Cloned scene not found: 999999\n"));
    // Covers the whole table and the two calls above: neither an error nor a "success: false" has
    // raised a deck event.
    EXPECT_TRUE (takeDeckEvents().empty());

    // A later queued command has been applied, so anything queued before it
    // would have been too.
    call ("deck.setBPM", { { "deckId", "loop-b" }, { "bpm", 120.5 } });
    ASSERT_TRUE (waitForDeck ("loop-b", [] (const json& s) { return s["state"]["bpm"] == 120.5; }));
    // Puts the tempo back, since otherwise the comparison with decksBefore would fail on this
    // test's own change.
    call ("deck.setBPM", { { "deckId", "loop-b" }, { "bpm", 120 } });
    ASSERT_TRUE (waitForDeck ("loop-b", [] (const json& s) { return s["state"]["bpm"] == 120.0; }));
    EXPECT_EQ (call ("deck.list"), decksBefore);
    EXPECT_EQ (call ("track.list"), tracksBefore);
    EXPECT_EQ (call ("ping"), "pong");
}

// A deck's own folder is no clone to delete; naming it as a scene or a clone
// source leaves the deck working.
TEST_F (DeckServer, DeckFoldersPassedAsClonesOrScenesLeaveTheDecksWorking)
{
    // The ids come from the start-up output, as the deck states do not carry them as far as these
    // tests show.
    const auto folderA = deckFolderId ("loop-a");
    const auto folderB = deckFolderId ("loop-b");
    ASSERT_FALSE (folderA.empty());
    ASSERT_FALSE (folderB.empty());

    EXPECT_EQ (call ("deck.deleteClone", { { "clonedSceneId", folderA } }), json ({ { "success", false } }));
    EXPECT_TRUE (server.waitForStderr ("[DeckManager] Cloned scene not found: " + folderA + "\n"));
    // Muting goes to the deck whose folder was just named for deletion, so this checks that the
    // deck still reacts afterwards.
    call ("deck.mute", { { "deckId", "loop-a" } });
    EXPECT_TRUE (waitForDeck ("loop-a", [] (const json& s) { return s["state"]["isMuted"] == true; }));

    // Its own folder into itself: the move is refused, the tracks already
    // there are assigned.
    EXPECT_EQ (call ("deck.assignScene", { { "sceneId", folderA }, { "deckId", "loop-a" } }), json ({ { "success", true } }));

    // A clone of a deck folder, with a loop far past the int range in beats.
    const auto clone = call ("deck.cloneScene", { { "sourceSceneId", folderB }, { "deckId", "loop-a" },
                                                  { "loopBars", INT_MAX } });
    // Fatal, because the next line reads clonedSceneId, which is there when the clone was made.
    ASSERT_EQ (clone.value ("success", false), true) << clone.dump();
    const auto cloneId = clone["clonedSceneId"].get<std::string>();
    EXPECT_TRUE (server.waitForStdout ("[IPCServer] deck.cloneScene: cloned " + folderB + " to deck loop-a as " + cloneId + "\n"));
    // 2147483647 bars of 4 beats are 8589934588 beats, about four times what an int can hold. The
    // stream prints six significant digits, hence 8.58993e+09.
    EXPECT_TRUE (server.waitForStdout ("[DeckManager] Deck loop duration: 2147483647 bars = 8.58993e+09 beats\n"));

    server.client().events().clear();
    // Sent through exchange and not call, because the order matters here: the event first, then
    // the reply.
    const auto deleted = exchange ({ { "deck.deleteClone", { { "clonedSceneId", cloneId } } } });
    ASSERT_EQ (deleted.size(), 2u) << json (deleted).dump();
    EXPECT_TRUE (isEvent (deleted[0], "clonedSceneDeleted"));
    EXPECT_EQ (deleted[0]["params"], json ({ { "clonedSceneId", cloneId } }));
    EXPECT_EQ (deleted[1]["result"], json ({ { "success", true } }));
    EXPECT_TRUE (server.waitForStdout ("[IPCServer] deck.deleteClone: deleted " + cloneId + "\n"));
    // Once deleted, the id is no longer known as a clone, so a repeated request is refused and not
    // applied twice.
    EXPECT_EQ (call ("deck.deleteClone", { { "clonedSceneId", cloneId } }), json ({ { "success", false } }));

    // Undoes the mute from the start of the test, so that the mute in the last loop is a real
    // change for loop-a.
    call ("deck.unmute", { { "deckId", "loop-a" } });
    EXPECT_TRUE (waitForDeck ("loop-a", [] (const json& s) { return s["state"]["isMuted"] == false; }));

    // One deck's folder assigned to the other nests it there; both decks
    // still work and neither folder can be deleted as a clone.
    EXPECT_EQ (call ("deck.assignScene", { { "sceneId", folderA }, { "deckId", "loop-b" } }), json ({ { "success", true } }));
    EXPECT_EQ (call ("deck.deleteClone", { { "clonedSceneId", folderB } }), json ({ { "success", false } }));
    for (const char* deck : { "loop-a", "loop-b" })
    {
        call ("deck.mute", { { "deckId", deck } });
        EXPECT_TRUE (waitForDeck (deck, [] (const json& s) { return s["state"]["isMuted"] == true; })) << deck;
    }
    EXPECT_EQ (call ("deck.list")["decks"].size(), 2u);
}

//==============================================================================
// One-second loops on loop-a while the transport loops its first second.
TEST_F (DeckServer, BoundariesOfAPlayingDeckReachEveryClient)
{
    // Connected before anything plays, so this client can receive the first boundary as well.
    auto second = server.connect();
    // 4 bars of 4 beats are 16 beats, and 960 beats a minute are 16 a second, so one loop lasts
    // exactly one second.
    for (const char* deck : { "loop-a", "loop-b" })
        call ("deck.setBPM", { { "deckId", deck }, { "bpm", 960 } });
    // The transport jumps back to 0 after each second, yet the boundary times below go on to 2.0
    // and 3.0. They must come from time that keeps adding up and not from the transport's
    // position.
    call ("transport.setLoopRange", { { "startSeconds", 0 }, { "endSeconds", 1 } });
    call ("transport.play");
    call ("deck.play", { { "deckId", "loop-a" } });

    // The loop count is that of the loop just finished, counted from 0, and the boundary time is
    // its end: loop 0 ends at 1.0 and loop 1 at 2.0.
    const json first = { { "bpm", 960.0 },      { "boundaryTime", 1.0 }, { "deckId", "loop-a" },
                         { "loopBars", 4 },     { "loopCount", 0 },      { "nextBoundaryTime", 2.0 } };
    const json next = { { "bpm", 960.0 },       { "boundaryTime", 2.0 }, { "deckId", "loop-a" },
                        { "loopBars", 4 },      { "loopCount", 1 },      { "nextBoundaryTime", 3.0 } };
    for (auto* client : { &server.client(), second.get() })
    {
        // The two waits take the next two boundary events in turn. One from loop-b, which has the
        // same tempo, would land in one of them and break the comparison.
        const auto a = client->waitForEvent ("deckBoundary", 10s);
        const auto b = client->waitForEvent ("deckBoundary", 10s);
        // loop-b is not playing: it sends none.
        EXPECT_EQ (a.value ("params", json()), first) << a.dump();
        EXPECT_EQ (b.value ("params", json()), next) << b.dump();
    }
}

// Decks never start the transport: a playing deck on a stopped transport
// crosses no boundary.
TEST_F (DeckServer, NoBoundariesWhileTheTransportIsStopped)
{
    call ("deck.setBPM", { { "deckId", "loop-a" }, { "bpm", 960 } });
    call ("transport.setLoopRange", { { "startSeconds", 0 }, { "endSeconds", 1 } });
    call ("deck.play", { { "deckId", "loop-a" } });
    // Without this the silence below would prove nothing, since a stopped deck sends no boundaries
    // either.
    ASSERT_TRUE (waitForPlaying ("loop-a", true));
    // At one second a loop, 2.5 seconds leave room for two boundaries, had the clock been running.
    // A null value means that no event came.
    EXPECT_EQ (server.client().waitForEvent ("deckBoundary", 2500ms), json());
    EXPECT_EQ (call ("transport.isPlaying"), false);
}

//==============================================================================
// The shutdown order with clones and scene assignments in the Edit: the deck
// manager lets go of the Edit before it is released, so the process ends
// cleanly (in the sanitizer build: with no report).
TEST (DeckShutdown, EndsCleanlyAfterACloneAndASceneAssignment)
{
    // No fixture here: the test ends the process itself and checks how it exits.
    ServerProcess server;
    ASSERT_TRUE (server.isReady()) << server.stderrText();
    auto& client = server.client();

    const auto folderB = deckFolderIdIn (server.stdoutText(), "loop-b");
    ASSERT_FALSE (folderB.empty());
    // A deck folder is the one folder a controller can name as a scene yet.
    const auto created = client.call ("track.create", { { "name", "Lead" }, { "sceneId", folderB } });
    ASSERT_TRUE (created.contains ("result")) << created.dump();
    // The reply to track.create is the bare id as a string, not an object.
    const auto trackId = created["result"].get<std::string>();
    const json notes = json::array ({ { { "startBeat", 0 }, { "durationBeats", 1 }, { "pitch", 60 } } });
    EXPECT_TRUE (client.call ("midi.createClip", { { "trackId", trackId }, { "notes", notes } }).contains ("result"));
    client.call ("transport.play");
    client.call ("deck.play", { { "deckId", "loop-a" } });

    // The folder of loop-b is the source and loop-a the target, so the Edit holds a real clone,
    // with a track and its notes, when the process is told to stop.
    const auto clone = client.call ("deck.cloneScene", { { "sourceSceneId", folderB }, { "deckId", "loop-a" } });
    ASSERT_EQ (clone.value ("result", json()).value ("success", false), true) << clone.dump();
    const auto assigned = client.call ("deck.assignScene", { { "sceneId", folderB }, { "deckId", "loop-b" } });
    EXPECT_EQ (assigned.value ("result", json()), json ({ { "success", true } })) << assigned.dump();
    // Assigning the folder to its own deck has registered the track inside it, although the folder
    // itself does not move.
    EXPECT_EQ (client.call ("deck.getTrackDeck", { { "trackId", trackId } })["result"], json ({ { "deckId", "loop-b" } }));
    client.call ("transport.play");
    // The reply does not wait for the tick, so the signal may arrive while this command is still
    // queued. Shutdown has to cope with both cases.
    client.call ("deck.mute", { { "deckId", "loop-a" } });

    ASSERT_TRUE (server.sendSignal (SIGTERM));
    const auto exit = server.waitForExit (20s);
    // Tested first, because an exit code means something only if the process ended by itself and
    // not through a signal.
    ASSERT_TRUE (exit.exited);
    EXPECT_EQ (exit.exitCode, 0) << server.stderrText();
    // A sanitizer writes its report to the error output, so its name there is a failure of its
    // own, apart from the exit code.
    EXPECT_EQ (server.stderrText().find ("AddressSanitizer"), std::string::npos) << server.stderrText();
    EXPECT_NE (server.stdoutText().find ("[NUV-AudioEngine] Shutdown complete"), std::string::npos);
}

// The parent chains of tracks outside an assigned scene are a diagnostic for
// the first five in the life of the process (a fresh one here).
TEST (DeckDiagnostics, ParentChainLinesStopAfterFiveInAProcess)
{
    ServerProcess server;
    ASSERT_TRUE (server.isReady()) << server.stderrText();
    auto& client = server.client();
    const auto folderB = deckFolderIdIn (server.stdoutText(), "loop-b");
    // Puts a track into loop-b's folder, which gives the diagnostic a track with a parent to
    // print.
    ASSERT_TRUE (client.call ("track.create", { { "name", "Lead" }, { "sceneId", folderB } }).contains ("result"));

    // Creating the scene assigns it once; every assignment walks both tracks.
    ASSERT_TRUE (client.call ("scene.create", { { "name", "Empty" }, { "deckId", "loop-a" } }).contains ("result"));
    // Six assignments and the one made by scene.create are seven. With two tracks outside the
    // scene that would be fourteen lines, so the limit of five is clearly exceeded.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ (client.call ("deck.assignScene", { { "sceneId", "Empty" }, { "deckId", "loop-a" } })["result"],
                   json ({ { "success", true } }));
    ASSERT_TRUE (server.waitForStdout ("[DeckManager] Assigned scene Empty to deck loop-a (0 tracks routed)\n"));
    EXPECT_EQ (client.call ("ping")["result"], "pong");

    const auto text = server.stdoutText();
    int lines = 0;
    // The search goes on one character behind the last hit, so each line is counted once.
    for (auto at = text.find ("[DeckManager]   Track: "); at != std::string::npos; at = text.find ("[DeckManager]   Track: ", at + 1))
        ++lines;
    EXPECT_EQ (lines, 5) << text;
    EXPECT_NE (text.find ("[DeckManager]   Track: Lead parents: -> Deck: Deck B\n"), std::string::npos);
    // The top-level track has no parents to name.
    EXPECT_NE (text.find (" parents:\n"), std::string::npos);
}
} // namespace
