// Black-box tests of the track methods: the real server on a free port with
// the virtual device. The new tracks go into the deck folders, which exist
// from start-up and which the scene manager finds by id as it finds any
// folder. What only a look inside the Edit shows (where a track made in a
// scene ends up) is tested in-process (DeckScenesTests.cpp).

#include "tests/support/MethodCalls.h"
#include "tests/support/ServerProcess.h"

#include <gtest/gtest.h>

using nlohmann::json;
using namespace nuvtest;

namespace
{
// Id of the audio track that is already there before a test creates one; it sits at the top level,
// outside the deck folders, so the tests expect it last in the list.
const std::string firstTrack = "1001";

// GoogleTest builds a new fixture object for each test, so each test gets its own server process.
// Mutes, solos, deletions and ids from one test therefore cannot reach another.
struct TrackServer : public ::testing::Test, public MethodCalls
{
    ServerProcess server;

    // A fatal failure in SetUp keeps the test body from running, so a server that did not start is
    // reported once, with its stderr, and not as a string of failed calls.
    void SetUp() override { ASSERT_TRUE (server.isReady()) << server.stderrText(); }

    // Passes on what the client answers as it is. stateEvents goes to the client directly instead,
    // because it needs the events around the call.
    json request (const std::string& method, const json& params) override
    {
        return server.client().call (method, params);
    }

    // Gets a deck folder's id out of the server's start-up log. With the line "[Deck:loop-b]
    // Created folder track: 1005" the result is "1005". An id whose line is not in the log gives
    // an empty string, which track.create refuses as a missing sceneId.
    std::string folderOf (const std::string& deckId)
    {
        const std::string mark = "[Deck:" + deckId + "] Created folder track: ";
        const auto text = server.stdoutText();
        const auto at = text.find (mark);
        if (at == std::string::npos)
            return {};
        const auto from = at + mark.size();
        // The count runs up to the newline. If the log ends before one, find returns npos, the
        // count becomes huge, and substr cuts it to the rest of the text.
        return text.substr (from, text.find ('\n', from) - from);
    }

    // Uses EXPECT because GoogleTest's ASSERT macros need a function that returns void. If the
    // answer is not a string, the failure is recorded with the answer's text and an empty id goes
    // back, so get does not throw.
    std::string createIn (const std::string& folderId, const std::string& name)
    {
        const auto id = call ("track.create", { { "name", name }, { "sceneId", folderId } });
        EXPECT_TRUE (id.is_string()) << id.dump();
        return id.is_string() ? id.get<std::string>() : std::string();
    }

    // Keeps the order of the reply, since the tests compare whole lists to check where a new or
    // moved track landed.
    std::vector<std::string> listedIds()
    {
        std::vector<std::string> ids;
        for (const auto& info : call ("track.list"))
            ids.push_back (info["id"]);
        return ids;
    }

    // The trackStateChanged events a handler sent before its reply, as
    // [trackId, property, value] triples, in order.
    json stateEvents (const std::string& method, const json& params, json& result)
    {
        auto& client = server.client();
        // Drops events left from earlier calls, such as the ones createIn may have caused, so that
        // the result belongs to this call alone.
        client.events().clear();
        const auto reply = client.call (method, params);
        // An error reply has no "result", so the caller then sees null and its comparison with the
        // expected object fails.
        result = reply.value ("result", json());
        // Starts as an empty array, not null, so that a call without events compares equal to
        // json::array().
        auto events = json::array();
        // Other kinds of event are passed over here, so these tests say nothing about them.
        for (const auto& message : client.events())
            if (isEvent (message, "trackStateChanged"))
                events.push_back ({ message["params"]["trackId"], message["params"]["property"], message["params"]["value"] });
        client.events().clear();
        return events;
    }
};

//==============================================================================
TEST_F (TrackServer, ErrorsAnswerTheirMessageAndLeaveNoTrackBehind)
{
    // Compared again after all the refused calls. The creation cases matter most: the log lines
    // checked below show that the track exists before its scene is checked, and must be deleted
    // again.
    const auto before = call ("track.list");
    struct Case
    {
        std::string method;
        json params;
        std::string message;   // a part of it for the reader's type errors
    };
    // Some rows also fix which check comes first. A bad index or name sent with the unknown scene
    // "Nowhere" must give the parameter's error, not the scene's, and setOutputDevice without
    // parameters must complain about trackId before deviceId.
    const std::vector<Case> cases = {
        { "track.create", json::object(), "track.create requires sceneId. Every track must belong to a scene." },
        { "track.create", { { "name", "Bass" }, { "sceneId", "" } },
          "track.create requires sceneId. Every track must belong to a scene." },
        { "track.create", { { "sceneId", "Nowhere" } }, "Failed to assign track to scene Nowhere — track creation rolled back" },
        { "track.create", { { "sceneId", "Nowhere" }, { "index", 1e20 } }, "must be a number from" },
        { "track.create", { { "name", 3 }, { "sceneId", "Nowhere" } }, "type must be string" },
        { "track.delete", json::object(), "trackId is required" },
        { "track.info", { { "trackId", "" } }, "trackId is required" },
        { "track.info", { { "trackId", "999999" } }, "Track not found: 999999" },
        { "track.diagnose", json::object(), "trackId is required" },
        { "track.diagnose", { { "trackId", "999999" } }, "Track not found: 999999" },
        { "track.setName", { { "name", "X" } }, "trackId is required" },
        { "track.setMute", { { "muted", true } }, "trackId is required" },
        { "track.setMute", { { "trackId", firstTrack }, { "muted", "yes" } }, "type must be boolean" },
        { "track.setSolo", { { "solo", true } }, "trackId is required" },
        { "track.setVolume", { { "trackId", firstTrack }, { "volumeDb", "loud" } }, "type must be number" },
        { "track.setVolume", { { "volumeDb", 3 } }, "trackId is required" },
        { "track.setPan", { { "pan", 0.5 } }, "trackId is required" },
        { "track.move", { { "afterTrackId", firstTrack } }, "trackId is required" },
        { "track.clearAllSolos", { { "deckId", 5 } }, "type must be string" },
        { "track.setOutputDevice", { { "deviceId", "out" } }, "trackId is required" },
        { "track.setOutputDevice", { { "trackId", firstTrack } }, "deviceId is required" },
        { "track.setOutputDevice", json::object(), "trackId is required" },
    };
    for (const auto& c : cases)
    {
        const auto message = internalErrorOf (c.method, c.params);
        // Looks for a substring, so a full message and a fragment of a type error fit the same
        // table. EXPECT lets the remaining rows run after a mismatch.
        EXPECT_NE (message.find (c.message), std::string::npos) << c.method << " " << c.params.dump() << ": " << message;
    }
    // The text stops before the track's id, which the test does not know.
    EXPECT_TRUE (server.waitForStderr ("[IPCServer] track.create: REJECTED — no sceneId provided. Deleting orphan track "));
    // The id stands in the middle of this log line, so the parts before and after it are awaited
    // separately.
    EXPECT_TRUE (server.waitForStderr ("[IPCServer] track.create: Failed to assign track "));
    EXPECT_TRUE (server.waitForStderr (" to scene Nowhere — deleting orphan\n"));
    EXPECT_EQ (call ("track.list"), before);

    // Failures of the manager are outcomes, not errors, and send nothing.
    json result;
    // An unknown id gets success false here, whereas a missing id, or an unknown one in track.info
    // and track.diagnose, is an error reply.
    EXPECT_EQ (stateEvents ("track.setSolo", { { "trackId", "999999" }, { "solo", true } }, result), json::array());
    EXPECT_EQ (result, json ({ { "success", false } }));
    EXPECT_EQ (stateEvents ("track.setMute", { { "trackId", "999999" }, { "muted", true } }, result), json::array());
    EXPECT_EQ (result, json ({ { "success", false } }));
    EXPECT_EQ (call ("track.setOutputDevice", { { "trackId", firstTrack }, { "deviceId", "no such output" } }),
               json ({ { "success", false } }));
    EXPECT_EQ (call ("track.delete", { { "trackId", "999999" } }), json ({ { "success", false } }));
}

TEST_F (TrackServer, EventsCarryTheRequestedValuesAndSoloAnnouncesEveryTrack)
{
    const auto folderB = folderOf ("loop-b");
    // An empty folder id would make both creations below fail, so the test ends here.
    ASSERT_FALSE (folderB.empty());
    const auto bass = createIn (folderB, "Bass");
    const auto keys = createIn (folderB, "Keys");
    // Audio-track order: the deck folders come before the top-level track,
    // and each new track goes first in its scene.
    ASSERT_EQ (listedIds(), (std::vector<std::string> { keys, bass, firstTrack }));

    json result;
    EXPECT_EQ (stateEvents ("track.setMute", { { "trackId", bass }, { "muted", true } }, result),
               json::array ({ { bass, "muted", true } }));
    EXPECT_EQ (result, json ({ { "success", true } }));
    EXPECT_EQ (call ("track.info", { { "trackId", bass } })["muted"], true);
    // Leaving out "muted" means false, so this call unmutes the track muted above.
    EXPECT_EQ (stateEvents ("track.setMute", { { "trackId", bass } }, result), json::array ({ { bass, "muted", false } }));

    // The event echoes the request; the track is clamped to +6 dB and full right.
    EXPECT_EQ (stateEvents ("track.setVolume", { { "trackId", keys }, { "volumeDb", 12 } }, result),
               json::array ({ { keys, "volume", 12.0 } }));
    // The reading for a request of 12 is kept and compared with the reading for 6. Equal values
    // show the clamp without the test relying on the scale that track.info uses.
    const auto at12 = call ("track.info", { { "trackId", keys } })["volume"];
    call ("track.setVolume", { { "trackId", keys }, { "volumeDb", 6 } });
    EXPECT_EQ (call ("track.info", { { "trackId", keys } })["volume"], at12);
    EXPECT_EQ (stateEvents ("track.setPan", { { "trackId", keys }, { "pan", 5 } }, result),
               json::array ({ { keys, "pan", 5.0 } }));
    EXPECT_EQ (call ("track.info", { { "trackId", keys } })["pan"], 1.0);
    // Without "volumeDb" the request counts as 0 dB, and the event says so.
    EXPECT_EQ (stateEvents ("track.setVolume", { { "trackId", keys } }, result), json::array ({ { keys, "volume", 0.0 } }));

    // One solo event, then the mute flag of every audio track in list order.
    const auto soloed = stateEvents ("track.setSolo", { { "trackId", bass }, { "solo", true } }, result);
    EXPECT_EQ (result, json ({ { "success", true } }));
    // Must be fatal, as the lines below index into the array. Three audio tracks give 1 solo event
    // plus 3 mute events.
    ASSERT_EQ (soloed.size(), 4u) << soloed.dump();
    EXPECT_EQ (soloed[0], json ({ bass, "solo", true }));
    // No call muted this track; the flag is true because another track is soloed.
    EXPECT_EQ (soloed[1], json ({ keys, "muted", true }));
    EXPECT_EQ (soloed[2], json ({ bass, "muted", false }));
    EXPECT_EQ (soloed[3], json ({ firstTrack, "muted", true }));

    // Two events per track, muted then solo, whatever the deck id.
    const auto cleared = stateEvents ("track.clearAllSolos", json::object(), result);
    EXPECT_EQ (result, json ({ { "success", true } }));
    EXPECT_EQ (cleared, json::array ({ { keys, "muted", false },       { keys, "solo", false },
                                       { bass, "muted", false },       { bass, "solo", false },
                                       { firstTrack, "muted", false }, { firstTrack, "solo", false } }));
    // Nothing is soloed any more and the deck is unknown, yet 3 tracks still give 2 events each.
    EXPECT_EQ (stateEvents ("track.clearAllSolos", { { "deckId", "no such deck" } }, result).size(), 6u);
    EXPECT_EQ (result, json ({ { "success", true } }));
}

TEST_F (TrackServer, NamesOrderDeletionAndDiagnosis)
{
    const auto folderA = folderOf ("loop-a");
    const auto first = createIn (folderA, "Drums");
    const auto second = createIn (folderA, "Perc");
    // Ends with the newline, so the whole folder id has to match and not just its beginning.
    EXPECT_TRUE (server.waitForStdout ("[IPCServer] track.create: Created track " + first + " in scene " + folderA + "\n"));
    EXPECT_EQ (call ("track.info", { { "trackId", first } })["parentId"], folderA);

    // No "afterTrackId": first among its siblings.
    EXPECT_EQ (listedIds(), (std::vector<std::string> { second, first, firstTrack }));
    // Perc was created last and stands first; the move turns [second, first] into [first, second],
    // and the next one, with "afterTrackId", turns it back.
    EXPECT_EQ (call ("track.move", { { "trackId", first } }), json ({ { "success", true } }));
    EXPECT_EQ (listedIds(), (std::vector<std::string> { first, second, firstTrack }));
    EXPECT_EQ (call ("track.move", { { "trackId", first }, { "afterTrackId", second } }), json ({ { "success", true } }));
    EXPECT_EQ (listedIds(), (std::vector<std::string> { second, first, firstTrack }));

    EXPECT_EQ (call ("track.setName", { { "trackId", first }, { "name", "Kit" } }), json ({ { "success", true } }));
    EXPECT_EQ (call ("track.info", { { "trackId", first } })["name"], "Kit");
    // A missing name is accepted too; what the track is called afterwards is not checked.
    EXPECT_EQ (call ("track.setName", { { "trackId", first } }), json ({ { "success", true } }));

    const auto diagnosis = call ("track.diagnose", { { "trackId", first } });
    EXPECT_EQ (diagnosis["trackId"], first);
    EXPECT_EQ (diagnosis["hasOutput"], true);

    // Deleting a track leaves the deck's record of it as it was.
    call ("deck.addTrack", { { "trackId", second }, { "deckId", "loop-b" } });
    EXPECT_EQ (call ("track.delete", { { "trackId", second } }), json ({ { "success", true } }));
    EXPECT_EQ (listedIds(), (std::vector<std::string> { first, firstTrack }));
    // The track is gone from the list but still maps to the deck it was added to.
    EXPECT_EQ (call ("deck.getTrackDeck", { { "trackId", second } }), json ({ { "deckId", "loop-b" } }));

    // The two are Drums and the top-level track. The deck folders are not counted.
    EXPECT_EQ (call ("track.deleteAll"), json ({ { "deleted", 2 } }));
    EXPECT_EQ (call ("track.list"), json::array());
    // With no tracks left the call still succeeds and reports zero.
    EXPECT_EQ (call ("track.deleteAll"), json ({ { "deleted", 0 } }));
}
} // namespace
