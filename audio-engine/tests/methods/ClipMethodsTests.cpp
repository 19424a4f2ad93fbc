// Black-box tests of the MIDI and clip methods: the real server on a free
// port with the virtual device.

#include "tests/support/MethodCalls.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestWav.h"

#include <gtest/gtest.h>

using nlohmann::json;
using namespace nuvtest;

namespace
{
// Drives a server process with JSON calls and compares the replies, mostly as whole objects, so an
// extra or missing field fails too. The fixture starts its own server for each test, which means
// clips made in one test never reach the next. Within a test the calls build on each other: clips
// are added to one existing track, read back, then cleared, and the counts depend on that order.
const std::string firstTrack = "1001";

// The inherited call helpers reach this fixture's server through the request() override.
struct ClipServer : public ::testing::Test, public MethodCalls
{
    ServerProcess server;

    // A fatal failure here makes GoogleTest skip the test body, so no call is sent to a server
    // that did not start.
    void SetUp() override { ASSERT_TRUE (server.isReady()) << server.stderrText(); }

    json request (const std::string& method, const json& params) override
    {
        return server.client().call (method, params);
    }

    // A track without clips must give an empty array here; null would not compare equal to
    // json::array().
    json clips() { return call ("midi.getTrackNotes", { { "trackId", firstTrack } })["clips"]; }
};

TEST_F (ClipServer, ErrorsAnswerTheirMessageAndChangeNothing)
{
    struct Case
    {
        std::string method;
        json params;
        std::string message;   // a part of it for the reader's type errors
    };
    // Some rows also fix the order of checks. With "notes" set to 3 and no trackId, the type error
    // is reported rather than the missing id.
    const std::vector<Case> cases = {
        { "midi.createClip", json::object(), "trackId is required" },
        { "midi.createClip", { { "trackId", "999999" } }, "Failed to create MIDI clip" },
        { "midi.createClip", { { "trackId", firstTrack }, { "notes", json::array ({ 5 }) } }, "cannot use value() with number" },
        { "midi.createClip", { { "trackId", firstTrack }, { "notes", json::array ({ { { "pitch", "C4" } } }) } },
          "type must be number" },
        { "midi.createClip", { { "notes", 3 } }, "type must be array" },
        { "midi.getTrackNotes", { { "trackId", "" } }, "trackId is required" },
        { "midi.getTrackNotes", { { "trackId", "999999" } }, "Track not found: 999999" },
        { "midi.clearClips", { { "trackId", "999999" } }, "Track not found: 999999" },
        { "audio.clearClips", { { "trackId", "999999" } }, "Track not found: 999999" },
        { "audio.clearClips", json::object(), "trackId is required" },
        { "audio.addClip", { { "filePath", "/nowhere.wav" } }, "trackId is required" },
        { "audio.addClip", { { "trackId", firstTrack } }, "filePath is required" },
        { "audio.addClip", { { "trackId", firstTrack }, { "filePath", "/nowhere/missing.wav" } },
          "Audio file not found: /nowhere/missing.wav" },
        { "audio.addClip", { { "trackId", firstTrack }, { "filePath", 7 } }, "type must be string" },
    };
    for (const auto& c : cases)
    {
        const auto message = internalErrorOf (c.method, c.params);
        EXPECT_NE (message.find (c.message), std::string::npos) << c.method << " " << c.params.dump() << ": " << message;
    }
    // Some rejected calls name the real track with bad notes, so a clip left behind by a half-done
    // creation would show up here.
    EXPECT_EQ (clips(), json::array());
}

TEST_F (ClipServer, MidiClipsAreCreatedReadBackAndCleared)
{
    EXPECT_EQ (call ("midi.createClip", { { "trackId", firstTrack } }), json ({ { "inserted", 0 }, { "success", true } }));
    // The log line shows the defaults used when only trackId is given: 0 to 4 at tempo 120.
    EXPECT_TRUE (server.waitForStdout (
        "[IPCServer] midi.createClip: trackId=1001, startTime=0, endTime=4, tempo=120, notes=0\n"));

    // The second note gives both start keys and no duration. It reads back at beat 2 with length
    // 0.25, so startBeat wins over startQn and 0.25 is the default.
    const json notes = json::array ({
        { { "startQn", 1 }, { "durationQn", 0.5 }, { "pitch", 64 } },
        { { "startBeat", 2 }, { "startQn", 1 }, { "velocity", 90 } },
    });
    EXPECT_EQ (call ("midi.createClip", { { "trackId", firstTrack }, { "startTime", 4 }, { "endTime", 8 }, { "notes", notes } }),
               json ({ { "inserted", 2 }, { "success", true } }));

    const auto read = clips();
    ASSERT_EQ (read.size(), 2u) << read.dump();
    EXPECT_EQ (read[0]["notes"], json::array());
    EXPECT_DOUBLE_EQ (read[1]["startTime"].get<double>(), 4.0);
    ASSERT_EQ (read[1]["notes"].size(), 2u) << read.dump();
    // Note starts are relative to their clip: still 1 although the clip begins at 4.
    EXPECT_DOUBLE_EQ (read[1]["notes"][0]["startBeat"].get<double>(), 1.0);
    EXPECT_DOUBLE_EQ (read[1]["notes"][0]["durationBeats"].get<double>(), 0.5);
    EXPECT_EQ (read[1]["notes"][0]["pitch"], 64);
    EXPECT_DOUBLE_EQ (read[1]["notes"][1]["startBeat"].get<double>(), 2.0);
    EXPECT_DOUBLE_EQ (read[1]["notes"][1]["durationBeats"].get<double>(), 0.25);
    EXPECT_EQ (read[1]["notes"][1]["velocity"], 90);

    EXPECT_EQ (call ("midi.clearClips", { { "trackId", firstTrack } }), json ({ { "deleted", 2 }, { "success", true } }));
    // Clearing an empty track is a success with a count of 0, not an error.
    EXPECT_EQ (call ("midi.clearClips", { { "trackId", firstTrack } }), json ({ { "deleted", 0 }, { "success", true } }));
    EXPECT_EQ (clips(), json::array());
}

TEST_F (ClipServer, AudioFilesArePlacedAndCleared)
{
    TemporaryFolder folder;
    const auto path = (folder.path() / "sine.wav").string();
    writeSineWav (path, 44100, 1.0);

    const auto added = call ("audio.addClip", { { "trackId", firstTrack }, { "filePath", path }, { "position", 1 } });
    EXPECT_EQ (added["success"], true);
    // The id is generated, so only its presence can be checked.
    EXPECT_FALSE (added["clipId"].get<std::string>().empty()) << added.dump();
    EXPECT_TRUE (server.waitForStdout ("[IPCServer] audio.addClip: trackId=1001, filePath=" + path + ", position=1\n"));

    EXPECT_EQ (call ("audio.clearClips", { { "trackId", firstTrack } }), json ({ { "deleted", 1 }, { "success", true } }));
    EXPECT_EQ (call ("audio.clearClips", { { "trackId", firstTrack } }), json ({ { "deleted", 0 }, { "success", true } }));
}

TEST_F (ClipServer, PanicCountsHostedPluginsOnlyAndPingAnswers)
{
    // With a built-in plug-in loaded, the 0 below shows it is not counted; on an empty track 0
    // would prove nothing.
    call ("plugin.loadBuiltIn", { { "trackId", firstTrack }, { "builtInName", "reverb" } });
    EXPECT_EQ (call ("midi.panic"), json ({ { "pluginsReset", 0 }, { "success", true } }));
    EXPECT_EQ (call ("system.ping"), json ({ { "pong", true } }));
    // Unknown parameters are ignored.
    EXPECT_EQ (call ("system.ping", { { "anything", 1 } }), json ({ { "pong", true } }));
}
} // namespace
