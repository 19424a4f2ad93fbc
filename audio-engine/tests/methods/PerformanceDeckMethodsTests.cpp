// Black-box tests of the performance-deck and preview methods: the real
// server on a free port with the virtual device, files made by the test.

#include "tests/support/ConstantWav.h"
#include "tests/support/MethodCalls.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

using nlohmann::json;
using namespace nuvtest;

namespace
{
// Drives a freshly started server process through JSON calls and compares whole replies, announced
// events and log lines with the expected ones. A test's calls go through the helpers of
// MethodCalls into request, which hands them to the server's client. Events arriving ahead of a
// reply collect in that client's list until takeEvents removes them, so a test drains old events
// before it checks for new ones. The test framework builds a new fixture object per test, so deck
// state builds up within one test but does not carry over to the next.
struct PerformanceDeckServer : public ::testing::Test, public MethodCalls
{
    ServerProcess server;
    TemporaryFolder files { "nuv-perfdeck-files" };

    // A fatal failure in SetUp makes the framework skip the test body, so no test talks to a
    // server that never came up, and the captured stderr says why.
    void SetUp() override { ASSERT_TRUE (server.isReady()) << server.stderrText(); }

    // The hook that MethodCalls leaves to the fixture. A render runs inside its request, so the 30
    // seconds must cover a whole render and not just a quick answer.
    json request (const std::string& method, const json& params) override
    {
        return server.client().call (method, params, 30000ms);
    }

    // The events of that name that arrived before the last reply, taken out.
    std::vector<json> takeEvents (const std::string& name)
    {
        std::vector<json> found;
        // Bound by reference, so erasing below shrinks the client's own list. A copy would leave
        // the events in place and the next check would count them again.
        auto& pending = server.client().events();
        for (auto it = pending.begin(); it != pending.end();)
        {
            if (isEvent (*it, name))
            {
                found.push_back ((*it)["params"]);
                // erase returns the element after the removed one, which is why the iterator is
                // advanced only in the other branch. Advancing here as well would skip an event
                // whenever two matching ones stand side by side. The params are copied out first,
                // because the event is gone after this.
                it = pending.erase (it);
            }
            else
                ++it;
        }
        return found;
    }

    // The sample count sets the length however many values are given: two values with 22050
    // samples load as 0.5 seconds, one value with 44100 samples as 1.0. The returned path is what
    // the tests send as filePath.
    std::string file (const std::string& name, const std::vector<float>& values, int samples = 44100)
    {
        return writeConstantWav ((files.path() / name).string(), values, samples);
    }

    // Built from the server's own home folder, so the paths expected in replies match the running
    // process and not the home of the user who runs the tests.
    std::string cacheDir() const { return server.home() + "/Library/Application Support/quillmoor/render-cache"; }
};

TEST_F (PerformanceDeckServer, StateBeforeAnyLoad)
{
    // The whole object is compared, so an added, dropped or renamed field fails here just as a
    // changed default does. The numbers compare by value, so 120 and 120.0 count as equal.
    EXPECT_EQ (call ("performanceDeck.getState"), json ({ { "sceneId", "" },
                                                          { "currentSceneId", "" },
                                                          { "isPlaying", false },
                                                          { "hasAudioLoaded", false },
                                                          { "playPositionSeconds", 0.0 },
                                                          { "durationSeconds", 0.0 },
                                                          { "sampleRate", 44100.0 },
                                                          { "outputLeftChannel", 2 },
                                                          { "outputRightChannel", 3 },
                                                          { "bpm", 120.0 },
                                                          { "barCount", 4 },
                                                          { "beatsPerBar", 4 },
                                                          { "currentBar", 1 },
                                                          { "currentBeat", 1 },
                                                          { "hasQueuedLoop", false } }));
    EXPECT_EQ (call ("performanceDeck.checkTransitionEvent"),
               json ({ { "occurred", false }, { "previousSceneId", "" }, { "newSceneId", "" }, { "loopCount", 0 } }));
    EXPECT_EQ (call ("performanceDeck.getQueuedLoopInfo"), json ({ { "hasQueuedLoop", false } }));
    EXPECT_EQ (call ("performanceDeck.getCurrentSceneId"), json ({ { "success", true }, { "sceneId", "" } }));

    // Playing with nothing loaded still answers and announces; the player stays stopped.
    EXPECT_EQ (call ("performanceDeck.play"), json ({ { "success", true } }));
    EXPECT_EQ (takeEvents ("performanceDeckStateChanged"), std::vector<json> ({ { { "property", "playing" }, { "value", true } } }));
    EXPECT_EQ (call ("performanceDeck.getState")["isPlaying"], false);

    auto preview = call ("preview.getState");
    // Only the number of preview fields is pinned, plus the three values below. Adding a field to
    // the reply means changing this count.
    EXPECT_EQ (preview.size(), 20u) << preview.dump();
    EXPECT_EQ (preview["available"], true);
    // The preview starts on channels 0 and 1 and the performance deck on 2 and 3, so by default
    // the two do not share an output.
    EXPECT_EQ (preview["outputLeftChannel"], 0);
    EXPECT_EQ (preview["outputRightChannel"], 1);
}

// The refusals here are errors of the call itself. A well-formed request that merely fails, such
// as one for a missing file, is answered with a result whose success is false.
TEST_F (PerformanceDeckServer, RequiredTextsAndWrongTypesAreErrors)
{
    struct Case
    {
        const char* method;
        json params;
        std::string message;   // empty: any type error
    };
    // A missing text and an empty one give the same message. In the queueLoop row with bpm "fast"
    // the absent filePath is what gets reported, so the path is checked before the tempo is read.
    // 1e20 and 3e9 are valid JSON numbers, but they lie beyond 2147483647, the largest 32-bit int,
    // and so count as type errors.
    const std::vector<Case> cases {
        { "performanceDeck.loadScene", json::object(), "sceneId is required" },
        { "performanceDeck.loadScene", { { "sceneId", "" } }, "sceneId is required" },
        { "performanceDeck.loadScene", { { "sceneId", 5 } }, "" },
        { "performanceDeck.loadScene", { { "sceneId", "s" }, { "options", 5 } }, "" },
        { "performanceDeck.loadScene", { { "sceneId", "s" }, { "options", nullptr } }, "" },
        { "performanceDeck.loadScene", { { "sceneId", "s" }, { "options", { { "blockSize", 1e20 } } } }, "" },
        { "performanceDeck.loadScene", { { "sceneId", "s" }, { "options", { { "bitDepth", "24" } } } }, "" },
        { "performanceDeck.loadFile", json::object(), "filePath is required" },
        { "performanceDeck.loadFile", { { "filePath", "" }, { "sceneId", "x" } }, "filePath is required" },
        { "performanceDeck.queueLoop", { { "bpm", "fast" } }, "filePath is required" },
        { "performanceDeck.queueLoop", { { "filePath", "/x.wav" }, { "barCount", 1e20 } }, "" },
        { "performanceDeck.setOutputChannels", { { "leftChannel", "2" } }, "" },
        { "performanceDeck.setBPM", { { "bpm", true } }, "" },
        { "preview.loadFile", json::object(), "filePath is required" },
        { "preview.setOutputChannels", { { "rightChannel", 3e9 } }, "" },
    };
    for (const auto& c : cases)
    {
        const auto message = internalErrorOf (c.method, c.params);
        // Type errors carry wording from the JSON reader, so only the word "type" is looked for.
        // The server's own messages must match in full.
        if (c.message.empty())
            EXPECT_NE (message.find ("type"), std::string::npos) << c.method << " " << c.params.dump() << ": " << message;
        else
            EXPECT_EQ (message, c.message) << c.method << " " << c.params.dump();
    }
    // Nothing was rendered for the refused options.
    EXPECT_FALSE (std::filesystem::exists (cacheDir() + "/s_44100_24_4_120.wav"));
    // A reply that is not null shows that the server outlived the whole series of refused calls.
    EXPECT_EQ (call ("system.ping").is_null(), false);
}

// The scene id can be read in three places: sceneId and currentSceneId in getState, and the reply
// of getCurrentSceneId. A successful load moves them together, and a failed one must leave them
// alone.
TEST_F (PerformanceDeckServer, LoadFileSetsBothSceneIdsOnlyOnSuccess)
{
    // 22050 samples at 44100 per second make the 0.5 seconds expected below. The second file lasts
    // 1.0 second, so the reported duration tells which of the two is loaded.
    const auto first = file ("first.wav", { 0.25f, -0.5f }, 22050);
    const auto second = file ("second.wav", { 0.125f }, 44100);

    EXPECT_EQ (call ("performanceDeck.loadFile", { { "filePath", files.string() + "/missing.wav" }, { "sceneId", "m" } }),
               json ({ { "success", false }, { "errorMessage", "Failed to load file" } }));

    EXPECT_EQ (call ("performanceDeck.loadFile", { { "filePath", first } }),
               json ({ { "success", true }, { "durationSeconds", 0.5 }, { "filePath", first }, { "sceneId", "" } }));
    EXPECT_EQ (call ("performanceDeck.getState")["sceneId"], "");
    // Without a sceneId the log line ends after the path; the suffix "(sceneId: two)" further down
    // appears only when one was given. The log does not travel with the reply, so the line is
    // waited for.
    EXPECT_TRUE (server.waitForStdout ("[IPCServer] performanceDeck.loadFile: loading " + first + "\n"));

    EXPECT_EQ (call ("performanceDeck.loadFile", { { "filePath", second }, { "sceneId", "two" } })["sceneId"], "two");
    EXPECT_TRUE (server.waitForStdout ("[IPCServer] performanceDeck.loadFile: loading " + second + " (sceneId: two)\n"));
    EXPECT_EQ (call ("performanceDeck.getState")["sceneId"], "two");
    EXPECT_EQ (call ("performanceDeck.getState")["currentSceneId"], "two");
    EXPECT_EQ (call ("performanceDeck.getCurrentSceneId")["sceneId"], "two");

    // A file that is not audio fails while the earlier one plays on.
    call ("performanceDeck.play");
    const auto text = (files.path() / "notes.wav").string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the server is asked to open it.
    std::ofstream (text) << "not audio at all";
    EXPECT_EQ (call ("performanceDeck.loadFile", { { "filePath", text }, { "sceneId", "bad" } }),
               json ({ { "success", false }, { "errorMessage", "Failed to load file" } }));
    auto state = call ("performanceDeck.getState");
    EXPECT_EQ (state["isPlaying"], true);
    // 1.0 is the length of second.wav, so the failed load replaced neither the audio nor the ids.
    EXPECT_EQ (state["durationSeconds"], 1.0);
    EXPECT_EQ (state["sceneId"], "two");
    EXPECT_EQ (call ("performanceDeck.getCurrentSceneId")["sceneId"], "two");

    // Changes the ids without loading anything; both ways of reading the id must follow.
    EXPECT_EQ (call ("performanceDeck.setCurrentSceneId", { { "sceneId", "three" } }), json ({ { "success", true } }));
    EXPECT_EQ (call ("performanceDeck.getState")["sceneId"], "three");
    EXPECT_EQ (call ("performanceDeck.getCurrentSceneId")["sceneId"], "three");
}

TEST_F (PerformanceDeckServer, PlayStopAndResetAnnounceBeforeTheReply)
{
    // 441000 samples last 10 seconds, far more than the two plays of 300 ms, so the position
    // cannot wrap round to the start before it is checked.
    call ("performanceDeck.loadFile", { { "filePath", file ("loop.wav", { 0.25f, -0.5f }, 441000) } });
    // Drops whatever the load may have announced, so that each step below finds just its own
    // event.
    takeEvents ("performanceDeckStateChanged");

    const json playing = { { "property", "playing" }, { "value", true } };
    const json stopped = { { "property", "playing" }, { "value", false } };
    // The order matters: the first play gives stop a position to keep, and the second gives
    // stopAndReset one to rewind.
    for (const auto& [method, event] : std::vector<std::pair<std::string, json>> {
             { "performanceDeck.play", playing }, { "performanceDeck.stop", stopped },
             { "performanceDeck.play", playing }, { "performanceDeck.stopAndReset", stopped } })
    {
        EXPECT_EQ (call (method), json ({ { "success", true } })) << method;
        // Nothing is waited for between the reply and this check, so the event must already have
        // arrived when the reply did. An event sent after the reply would fail here.
        EXPECT_EQ (takeEvents ("performanceDeckStateChanged"), std::vector<json> ({ event })) << method;
        // 300 ms of playing against the 0.1 seconds required below leaves room for a device that
        // is slow to start.
        if (method == "performanceDeck.play")
            std::this_thread::sleep_for (300ms);
        if (method == "performanceDeck.stop")
        {
            // Stop keeps the position, the reset rewinds.
            EXPECT_GT (call ("performanceDeck.getState")["playPositionSeconds"].get<double>(), 0.1);
        }
    }
    EXPECT_EQ (call ("performanceDeck.getState")["playPositionSeconds"], 0.0);
    // Waits for the last of the three lines before the whole output is read, since the earlier two
    // must then be there for the order check.
    ASSERT_TRUE (server.waitForStdout ("[IPCServer] performanceDeck.stop completed\n"));
    expectLinesInOrder (server.stdoutText(), { "[IPCServer] performanceDeck.stop called!",
                                               "[DeckManager] Performance deck: STOP",
                                               "[IPCServer] performanceDeck.stop completed" });
}

TEST_F (PerformanceDeckServer, QueueAndClearAlwaysAnnounceTheQueuedFlag)
{
    const auto loop = file ("next.wav", { 0.125f, 0.0625f });
    const auto missing = files.string() + "/gone.wav";
    // Requires exactly one event per call and returns its params. With none it returns a null
    // value, so the comparison in the test fails normally instead of front() being called on an
    // empty vector.
    auto queued = [this] (const std::string& path) {
        const auto events = takeEvents ("performanceDeckStateChanged");
        EXPECT_EQ (events.size(), 1u) << path;
        return events.empty() ? json() : events.front();
    };

    // The reply repeats the request with the gaps filled in: no bpm or barCount was sent, and
    // 120.0 and 4 come back.
    EXPECT_EQ (call ("performanceDeck.queueLoop", { { "filePath", missing }, { "sceneId", "g" } }),
               json ({ { "success", false }, { "filePath", missing }, { "sceneId", "g" }, { "bpm", 120.0 }, { "barCount", 4 } }));
    EXPECT_EQ (queued (missing), json ({ { "property", "queuedLoop" }, { "value", false }, { "filePath", missing }, { "sceneId", "g" } }));

    // Extreme values that still fit their types are taken and returned unchanged: 2147483647 is
    // the largest 32-bit int, while a barCount of 1e20 is refused as a type error.
    EXPECT_EQ (call ("performanceDeck.queueLoop", { { "filePath", loop }, { "sceneId", "n" }, { "bpm", 1e-300 }, { "barCount", 2147483647 } }),
               json ({ { "success", true }, { "filePath", loop }, { "sceneId", "n" }, { "bpm", 1e-300 }, { "barCount", 2147483647 } }));
    EXPECT_EQ (queued (loop)["value"], true);

    // A failed queue leaves the earlier loop pending, and the event says so.
    EXPECT_EQ (call ("performanceDeck.queueLoop", { { "filePath", missing } })["success"], false);
    EXPECT_EQ (queued (missing)["value"], true);
    // The pending entry keeps the path, scene, tempo and bars of the call that worked; the failed
    // one changed none of them.
    EXPECT_EQ (call ("performanceDeck.getQueuedLoopInfo"),
               json ({ { "hasQueuedLoop", true }, { "filePath", loop }, { "sceneId", "n" }, { "bpm", 1e-300 }, { "barCount", 2147483647 } }));
    EXPECT_EQ (call ("performanceDeck.getState")["hasQueuedLoop"], true);

    // clearedSceneId names the loop that was dropped. Clearing an empty queue also succeeds and
    // announces, with an empty id, and the event of a clear carries no filePath or sceneId.
    EXPECT_EQ (call ("performanceDeck.clearQueue"), json ({ { "success", true }, { "clearedSceneId", "n" } }));
    EXPECT_EQ (queued ("clear"), json ({ { "property", "queuedLoop" }, { "value", false } }));
    EXPECT_EQ (call ("performanceDeck.clearQueue"), json ({ { "success", true }, { "clearedSceneId", "" } }));
    EXPECT_EQ (queued ("clear again"), json ({ { "property", "queuedLoop" }, { "value", false } }));
    EXPECT_EQ (call ("performanceDeck.getQueuedLoopInfo"), json ({ { "hasQueuedLoop", false } }));
}

TEST_F (PerformanceDeckServer, ChannelsTempoAndBarsAnswerWhatIsInForce)
{
    // With -1 on the left the pair stays at 2 and 3; the 5 on the right is not taken either. The
    // call still reports success, so a caller has to read the channels in the reply.
    EXPECT_EQ (call ("performanceDeck.setOutputChannels", { { "leftChannel", -1 }, { "rightChannel", 5 } }),
               json ({ { "success", true }, { "leftChannel", 2 }, { "rightChannel", 3 } }));
    // The event carries the channels as requested, -1 and 5, while the reply carries the ones in
    // force.
    EXPECT_EQ (takeEvents ("performanceDeckStateChanged"),
               std::vector<json> ({ { { "property", "outputChannels" }, { "leftChannel", -1 }, { "rightChannel", 5 } } }));
    EXPECT_EQ (call ("performanceDeck.setOutputChannels", { { "leftChannel", 0 }, { "rightChannel", 1 } }),
               json ({ { "success", true }, { "leftChannel", 0 }, { "rightChannel", 1 } }));
    // Left-out channels mean 2 and 3 here, not the 0 and 1 set just before, so an empty call acts
    // as a return to the defaults.
    EXPECT_EQ (call ("performanceDeck.setOutputChannels"), json ({ { "success", true }, { "leftChannel", 2 }, { "rightChannel", 3 } }));

    // A tempo outside the accepted range is ignored without an error: 5 leaves 120 in force, and
    // 1e308 leaves the 960 that was accepted in between.
    EXPECT_EQ (call ("performanceDeck.setBPM", { { "bpm", 5 } }), json ({ { "success", true }, { "bpm", 120.0 } }));
    EXPECT_EQ (call ("performanceDeck.setBPM", { { "bpm", 960 } }), json ({ { "success", true }, { "bpm", 960.0 } }));
    EXPECT_EQ (call ("performanceDeck.setBPM", { { "bpm", 1e308 } })["bpm"], 960.0);
    // Bar counts behave the same way: 0 leaves 4 in force, 8 replaces it.
    EXPECT_EQ (call ("performanceDeck.setBarCount", { { "barCount", 0 } }), json ({ { "success", true }, { "barCount", 4 } }));
    EXPECT_EQ (call ("performanceDeck.setBarCount", { { "barCount", 8 } }), json ({ { "success", true }, { "barCount", 8 } }));
    // 32 beats remain because 8 bars of 4 beats lie ahead of bar 1, beat 1. The figure follows the
    // bar count set just above.
    EXPECT_EQ (call ("performanceDeck.getMusicalPosition"),
               json ({ { "currentBar", 1 }, { "currentBeat", 1 }, { "totalBars", 8 }, { "beatsPerBar", 4 }, { "bpm", 960.0 }, { "beatsUntilLoopEnd", 32.0 } }));

    // The setters above left events that nobody took. Without this the emptiness check below would
    // see those instead of the preview's.
    server.client().events().clear();
    EXPECT_EQ (call ("preview.setOutputChannels", { { "leftChannel", 2 }, { "rightChannel", 3 } }),
               json ({ { "success", true }, { "leftChannel", 2 }, { "rightChannel", 3 } }));
    EXPECT_EQ (call ("preview.setOutputChannels"), json ({ { "success", true }, { "leftChannel", 0 }, { "rightChannel", 1 } }));
    EXPECT_TRUE (server.client().events().empty()) << "the preview raises no events";
}

TEST_F (PerformanceDeckServer, PreviewPlaysOnceAndSurvivesDamagedFiles)
{
    // Five seconds of audio, long enough for the preview to be still in the middle of it when the
    // damaged files are loaded.
    const auto sample = file ("sample.wav", { 0.5f }, 44100 * 5);
    EXPECT_EQ (call ("preview.loadFile", { { "filePath", sample } }),
               json ({ { "success", true }, { "durationSeconds", 5.0 }, { "filePath", sample } }));
    EXPECT_EQ (call ("preview.play"), json ({ { "success", true } }));

    // A FLAC whose frames are garbage, then a file that is no audio at all.
    const auto flac = (files.path() / "damaged.flac").string();
    {
        // Binary mode keeps the bytes as written, and the enclosing block closes the stream before
        // the file is loaded.
        std::ofstream out (flac, std::ios::binary);
        const unsigned char header[] = { 'f', 'L', 'a', 'C', 0x80, 0, 0, 34, 0x10, 0, 0x10, 0, 0, 0, 0x10, 0, 0x10, 0,
                                         0x0a, 0xc4, 0x40, 0xf0, 0, 0, 0xff, 0xff };
        out.write (reinterpret_cast<const char*> (header), sizeof (header));
        // The cast keeps the low 8 bits, so i = 7 gives 259 and is written as 3. The garbage is
        // the same on every run, which keeps a failure repeatable.
        for (int i = 0; i < 4000; ++i)
            out.put (char (i * 37));
    }
    // The reply is left unchecked on purpose: whether such a file counts as loaded is not pinned
    // here, only that the server goes on answering.
    call ("preview.loadFile", { { "filePath", flac } });
    const auto text = (files.path() / "readme.txt").string();
    std::ofstream (text) << "hello";
    EXPECT_EQ (call ("preview.loadFile", { { "filePath", text } }),
               json ({ { "success", false }, { "errorMessage", "Failed to load file" } }));
    EXPECT_EQ (call ("system.ping").is_null(), false) << "the server still serves";

    auto state = call ("preview.getState");
    EXPECT_EQ (state["available"], true);
    // Holds whether the damaged file was accepted or the sample stayed: the failed load of the
    // text file must not unload what was there.
    EXPECT_EQ (state["hasAudioLoaded"], true);

    EXPECT_EQ (call ("preview.stop"), json ({ { "success", true } }));
    EXPECT_EQ (call ("preview.getState")["isPlaying"], false);
    EXPECT_EQ (call ("preview.stopAndReset"), json ({ { "success", true } }));
    EXPECT_EQ (call ("preview.getState")["playPositionSamples"], 0);
}

// Renders here come from scenes the Edit does not have, and refused options:
// each a failure inside the result, with no event, no file left behind.
TEST_F (PerformanceDeckServer, FailedRendersAnswerTheResultWithoutAnEvent)
{
    // The request is well formed, so the failure comes back in the result. outputPath is filled in
    // even so, with the name the render would have had.
    const auto unknown = call ("performanceDeck.loadScene", { { "sceneId", "nope" } });
    EXPECT_EQ (unknown["success"], false);
    EXPECT_EQ (unknown["errorMessage"], "No tracks found for scene: nope");
    EXPECT_EQ (unknown["outputPath"], cacheDir() + "/nope_44100_24_4_120.wav");
    EXPECT_TRUE (takeEvents ("performanceDeckLoaded").empty());
    EXPECT_TRUE (server.waitForStdout ("[IPCServer] performanceDeck.loadScene: loading nope\n"));

    // Only the third number of the file name changes, from 4 to 8, so it is the one that follows
    // loopBars.
    EXPECT_EQ (call ("performanceDeck.loadScene", { { "sceneId", "nope" }, { "options", { { "loopBars", 8 } } } })["outputPath"],
               cacheDir() + "/nope_44100_24_8_120.wav");
    // Each slash in the scene id becomes an underscore while the dots stay, so "../../x" turns
    // into the single file name ".._.._x" directly inside the cache folder.
    EXPECT_EQ (call ("performanceDeck.loadScene", { { "sceneId", "../../x" }, { "options", json::object() } })["outputPath"],
               cacheDir() + "/.._.._x_44100_24_4_120.wav");

    // These values have the right type and get past the reader, unlike 1e20 in the earlier test;
    // 1e9 still fits an int. At 120 BPM and 4 beats a bar it would ask for about two billion
    // seconds of audio.
    for (const json& options : { json ({ { "bpm", 0 } }), json ({ { "loopBars", -1 } }), json ({ { "blockSize", 0 } }),
                                 json ({ { "sampleRate", 0 } }), json ({ { "loopBars", 1e9 } }) })
    {
        const auto start = std::chrono::steady_clock::now();
        const auto refused = call ("performanceDeck.loadScene", { { "sceneId", "nope" }, { "options", options } });
        // An answer within a second shows that the options are turned down before rendering
        // starts.
        EXPECT_LT (std::chrono::steady_clock::now() - start, 1s) << options.dump();
        EXPECT_EQ (refused["success"], false);
        // rfind with position 0 can match only at the very start, so a result of 0 means the
        // message begins with this text; the rest may vary with the option.
        EXPECT_EQ (refused["errorMessage"].get<std::string>().rfind ("Invalid render options: ", 0), 0u) << refused.dump();
    }
    EXPECT_TRUE (takeEvents ("performanceDeckLoaded").empty());

    std::error_code ec;
    // With the error code passed in, a folder that was never created yields an empty loop instead
    // of an exception, and counts as nothing left behind.
    for (const auto& entry : std::filesystem::directory_iterator (cacheDir(), ec))
        ADD_FAILURE() << "left in the cache: " << entry.path();
    EXPECT_EQ (call ("performanceDeck.getState")["sceneId"], "");
}
// A scene made over the protocol, copied to the other deck, rendered and
// played: the renders are silent (no clips yet) but whole files, and the
// performance deck plays the loaded one in real time.
TEST_F (PerformanceDeckServer, SceneMadeOverTheProtocolIsRenderedLoadedAndPlayed)
{
    const auto scene = call ("scene.create", { { "name", "Flow" }, { "deckId", "loop-a" } }).get<std::string>();
    const auto track = call ("track.create", { { "name", "Flow track" }, { "sceneId", scene } }).get<std::string>();
    // track.create was given only the scene, so the track must have got its deck from there.
    EXPECT_EQ (call ("deck.getTrackDeck", { { "trackId", track } })["deckId"], "loop-a");
    const std::string copy = call ("scene.duplicate", { { "sourceSceneId", scene }, { "newName", "Flow B" }, { "targetDeckId", "loop-b" } })["sceneId"];
    EXPECT_EQ (call ("deck.cloneScene", { { "sourceSceneId", copy }, { "deckId", "loop-b" }, { "loopBars", 2 } })["success"], true);

    const json twoBars = { { "loopBars", 2 } };
    // Leaves a file in the cache under the very name that loadScene needs for the same scene and
    // options, which sets up the stale-file check below.
    const auto rendered = call ("scene.renderOnly", { { "sceneId", copy }, { "options", twoBars } });
    ASSERT_EQ (rendered["success"], true) << rendered.dump();
    // Silence has no finite level in decibels, and JSON has no infinity, so -100 stands as the
    // floor for both figures.
    EXPECT_EQ (rendered["peakDb"], -100.0);
    EXPECT_EQ (rendered["rmsDb"], -100.0);
    EXPECT_EQ (rendered["peakLimitApplied"], true);
    EXPECT_EQ (rendered["outputPath"], cacheDir() + "/" + copy + "_44100_24_2_120.wav");

    takeEvents ("performanceDeckLoaded");
    const auto loaded = call ("performanceDeck.loadScene", { { "sceneId", copy }, { "options", twoBars } });
    ASSERT_EQ (loaded["success"], true) << loaded.dump();
    // Two bars of four beats at 120 BPM: 8 beats of half a second each.
    EXPECT_EQ (loaded["durationSeconds"], 4.0);
    EXPECT_EQ (takeEvents ("performanceDeckLoaded"),
               std::vector<json> ({ { { "sceneId", copy }, { "outputPath", loaded["outputPath"] }, { "durationSeconds", 4.0 } } }));
    // Shows that loadScene did not reuse the file from scene.renderOnly but deleted it and
    // rendered again, although the names are the same.
    EXPECT_TRUE (server.waitForStdout ("[DeckManager] Deleting stale cache (no content hash yet): " + rendered["outputPath"].get<std::string>() + "\n"));
    EXPECT_EQ (call ("performanceDeck.getState")["sceneId"], copy);

    call ("performanceDeck.play");
    const double before = call ("performanceDeck.getState")["playPositionSeconds"];
    std::this_thread::sleep_for (500ms);
    const double after = call ("performanceDeck.getState")["playPositionSeconds"];
    // Half a second of waiting has to move the position by more than 0.2 seconds. The file lasts 4
    // seconds and has only just started, so the position cannot wrap between the two readings.
    EXPECT_GT (after - before, 0.2) << "the position follows the device's blocks";
    EXPECT_EQ (call ("performanceDeck.getState")["isPlaying"], true);
}

} // namespace
