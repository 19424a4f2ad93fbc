// Black-box tests of "scene.renderOnly": the real server renders into the
// render cache of its private HOME, and sox reads the files back.

#include "tests/support/MethodCalls.h"
#include "tests/support/ServerProcess.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

using nlohmann::json;
using namespace nuvtest;

namespace
{
// A track the server's Edit already holds; makeToneScene() moves it into a scene and puts the tone
// generator on it.
const std::string firstTrack = "1001";

// Returns what the command printed on the chosen streams, or an empty string if it could not be
// started. The number parsers turn that into 0, so a missing tool shows up as failed comparisons
// in the tests.
std::string run (const juce::StringArray& command, int streams = juce::ChildProcess::wantStdOut)
{
    juce::ChildProcess p;
    if (! p.start (command, streams))
        return {};
    // The output is read to its end before the wait: a child that fills its pipe with nobody
    // reading would block and never finish.
    auto out = p.readAllProcessOutput().toStdString();
    p.waitForProcessToFinish (30000);
    return out;
}

// What sox reads from a file.
struct SoxFacts
{
    // Frames count per channel, not over both: a 4 second stereo file at 44100 Hz has 176400.
    // Fields that cannot be read stay at 0.
    long long frames = 0;
    int channels = 0, bits = 0;
    double rmsDb = 0, peakDb = 0, roughHz = 0;
};

// Returns the number after the colon on the first line that starts with the label, or 0 if there
// is none. The label must match sox's own spacing, which is why "Rough   frequency" is written
// with three spaces.
double statValue (const juce::StringArray& lines, const juce::String& label)
{
    for (auto& line : lines)
        if (line.startsWith (label))
            return line.fromFirstOccurrenceOf (":", false, false).trim().getDoubleValue();
    return 0.0;
}

// Starts a separate process for each group of facts and reports no errors itself. A file that is
// missing or unreadable comes back as zeros, which the callers' comparisons must catch.
SoxFacts measure (const std::string& path)
{
    SoxFacts f;
    f.frames = std::atoll (run ({ "soxi", "-s", path }).c_str());
    f.channels = std::atoi (run ({ "soxi", "-c", path }).c_str());
    f.bits = std::atoi (run ({ "soxi", "-b", path }).c_str());
    // "stats" gives the levels over all channels, "stat" a rough frequency.
    juce::StringArray stats, stat;
    // "-n" as output means that nothing is written; the figures of both sox effects arrive on
    // stderr, so that stream is read here.
    stats.addLines (run ({ "sox", path, "-n", "stats" }, juce::ChildProcess::wantStdErr));
    for (auto& line : stats)
    {
        // For a stereo file the line holds several columns, the overall value first. From "RMS lev
        // dB    -14.00    -14.00    -14.00" this takes the first number after "dB" and cuts at the
        // next space.
        auto number = [&line] { return line.fromFirstOccurrenceOf ("dB", false, false).trim().upToFirstOccurrenceOf (" ", false, false).getDoubleValue(); };
        if (line.startsWith ("RMS lev dB"))
            f.rmsDb = number();
        if (line.startsWith ("Pk lev dB"))
            f.peakDb = number();
    }
    // Keeps only the first channel, so the frequency is estimated from one plain waveform.
    stat.addLines (run ({ "sox", path, "-n", "remix", "1", "stat" }, juce::ChildProcess::wantStdErr));
    f.roughHz = statValue (stat, "Rough   frequency");
    return f;
}

// Like the scene tests' fixture, this gives each test a fresh server, and with it a render cache
// that starts without files from other tests.
struct SceneRenderServer : public ::testing::Test, public MethodCalls
{
    ServerProcess server;
    std::string cacheDir;

    void SetUp() override
    {
        ASSERT_TRUE (server.isReady()) << server.stderrText();
        cacheDir = server.home() + "/Library/Application Support/quillmoor/render-cache";
    }

    json request (const std::string& method, const json& params) override
    {
        // Allows 60 seconds, because "scene.renderOnly" replies only when the render has ended.
        return server.client().call (method, params, 60000ms);
    }

    // Without options the key is left out of the request altogether. That is a case of its own
    // beside an empty object, which is accepted, and null, which is refused.
    json render (const std::string& scene, const std::optional<json>& options = std::nullopt)
    {
        json params { { "sceneId", scene } };
        if (options)
            params["options"] = *options;
        return call ("scene.renderOnly", params);
    }

    // A scene "Verse" in deck A whose one track plays a 440 Hz tone at 0.5.
    void makeToneScene (const std::string& name = "Verse")
    {
        // The ASSERTs below leave only this helper, not the test that called it. They also need it
        // to return void, so a result could not be handed back from here.
        call ("scene.create", { { "name", name } });
        ASSERT_EQ (call ("scene.addTrack", { { "trackId", firstTrack }, { "sceneId", name } }), json ({ { "success", true } }));
        ASSERT_EQ (call ("plugin.loadToneGenerator", { { "trackId", firstTrack }, { "level", 0.5 } })["success"], true);
    }

    // Sorted, because a directory is listed in no fixed order.
    std::vector<std::string> cacheFiles() const
    {
        std::vector<std::string> names;
        std::error_code ec;
        // With the error code, a cache directory that does not exist yet gives an empty list
        // instead of an exception. The tests that expect no files at all depend on this.
        for (const auto& entry : std::filesystem::directory_iterator (cacheDir, ec))
            names.push_back (entry.path().filename().string());
        std::sort (names.begin(), names.end());
        return names;
    }

    // A render first writes to the cache path with ".float32.tmp.wav" added to it. That file must
    // be gone afterwards, whether the render succeeded or not.
    void expectNoIntermediateLeft() const
    {
        for (const auto& name : cacheFiles())
            EXPECT_EQ (name.find (".float32.tmp.wav"), std::string::npos) << name;
    }
};

TEST_F (SceneRenderServer, AudibleSceneIsRenderedNormalisedIntoTheCache)
{
    makeToneScene();
    const auto result = render ("Verse", json { { "loopBars", 2 } });
    ASSERT_EQ (result["success"], true) << result.dump();

    // The name is built from the scene as requested, the sample rate, the bit depth, the bars and
    // the tempo. Only the 2 bars were asked for here; the rest are defaults.
    const auto path = cacheDir + "/Verse_44100_24_2_120.wav";
    EXPECT_EQ (result["outputPath"], path);
    EXPECT_EQ (result["errorMessage"], "");
    // 2 bars of 4 beats at 120 BPM are 8 beats of half a second each, so 4 seconds.
    EXPECT_EQ (result["durationSeconds"], 4.0);
    EXPECT_EQ (result["fileSizeBytes"], static_cast<std::int64_t> (std::filesystem::file_size (path)));
    EXPECT_EQ (result["clippedSamplesBefore"], 0);
    EXPECT_EQ (result["peakLimitApplied"], true);
    // RMS normalisation to -14 dBFS: a sine peaks 3.01 dB above its RMS.
    EXPECT_NEAR (result["rmsDb"].get<double>(), -14.0, 0.1);
    EXPECT_NEAR (result["peakDb"].get<double>(), -10.99, 0.1);

    const auto file = measure (path);
    // 4 seconds at 44100 Hz are 176400 frames; a tail left on the loop or a missing block would
    // change the number.
    EXPECT_EQ (file.frames, 176400);
    EXPECT_EQ (file.channels, 2);
    EXPECT_EQ (file.bits, 24);
    // The levels in the reply must describe the finished file and not a stage before
    // normalisation, so they are compared with what sox measures in it.
    EXPECT_NEAR (file.rmsDb, result["rmsDb"].get<double>(), 0.05);
    EXPECT_NEAR (file.peakDb, result["peakDb"].get<double>(), 0.05);
    EXPECT_NEAR (file.roughHz, 440.0, 5.0);
    // The finished file is the only one in the cache, so the intermediate is gone too.
    EXPECT_EQ (cacheFiles(), std::vector<std::string> { "Verse_44100_24_2_120.wav" });

    const auto rendered = "[DeckManager] Scene rendered (render-only): " + path + " (4s)";
    // Standard output reaches the test apart from the reply. Waiting for the last line makes sure
    // that the earlier ones are there before their order is checked.
    ASSERT_TRUE (server.waitForStdout (rendered));
    expectLinesInOrder (server.stdoutText(), { "[IPCServer] scene.renderOnly: rendering Verse",
                                               "[DeckManager] Rendering scene 'Verse' (render-only, no load)",
                                               rendered });
}

// Without normalisation the file holds what the track plays: the tone at
// half scale. A muted scene is heard in its render and is muted again after.
TEST_F (SceneRenderServer, UnnormalisedRenderHoldsThePlayedLevelAndMutesArePutBack)
{
    makeToneScene();
    // The scene is muted before the render, so a render that merely respected the mutes would be
    // silent and fail the level checks.
    call ("scene.setMute", { { "sceneId", "Verse" }, { "muted", true } });
    const auto before = call ("scene.list");

    const auto result = render ("Verse", json { { "loopBars", 1 }, { "normaliseByRMS", false }, { "bitDepth", 16 } });
    ASSERT_EQ (result["success"], true) << result.dump();
    // Half scale is 20 * log10(0.5) = -6.02 dB. The RMS of a sine lies 3.01 dB lower, at -9.03 dB.
    EXPECT_NEAR (result["peakDb"].get<double>(), -6.02, 0.05);
    EXPECT_NEAR (result["rmsDb"].get<double>(), -9.03, 0.05);

    const auto file = measure (result["outputPath"]);
    // One bar at 120 BPM lasts 2 seconds, so 2 * 44100 = 88200 frames.
    EXPECT_EQ (file.frames, 88200);
    EXPECT_EQ (file.channels, 2);
    EXPECT_EQ (file.bits, 16);
    EXPECT_NEAR (file.peakDb, -6.02, 0.05);
    EXPECT_NEAR (file.rmsDb, -9.03, 0.05);

    // Compares all scenes with their state before the render, so a solo or mute left behind on any
    // of them would show.
    EXPECT_EQ (call ("scene.list"), before);
    EXPECT_EQ (call ("scene.info", { { "sceneId", "Verse" } })["muted"], true);
}

TEST_F (SceneRenderServer, OptionsDefaultPerKeyAndNameTheCacheFile)
{
    makeToneScene();
    // No options, and an empty object, both render with every default.
    for (const auto& options : { std::optional<json>(), std::optional<json> (json::object()) })
    {
        const auto result = render ("Verse", options);
        ASSERT_EQ (result["success"], true) << result.dump();
        // Fixes the defaults: 44100 Hz, 24 bits, 4 bars and 120 BPM. That makes 8 seconds or
        // 352800 frames. Both rounds write to the same path, the second over the first.
        EXPECT_EQ (result["outputPath"], cacheDir + "/Verse_44100_24_4_120.wav");
        EXPECT_EQ (result["durationSeconds"], 8.0);
        EXPECT_EQ (measure (result["outputPath"]).frames, 352800);
    }

    // One key changes only what it names.
    const auto longer = render ("Verse", json { { "loopBars", 8 } });
    ASSERT_EQ (longer["success"], true) << longer.dump();
    EXPECT_EQ (longer["outputPath"], cacheDir + "/Verse_44100_24_8_120.wav");
    // 8 bars of 2 seconds each. Rate, depth and normalisation keep their defaults, as the checks
    // on the file show.
    EXPECT_EQ (longer["durationSeconds"], 16.0);
    const auto file = measure (longer["outputPath"]);
    EXPECT_EQ (file.frames, 705600);
    EXPECT_EQ (file.bits, 24);
    EXPECT_NEAR (file.rmsDb, -14.0, 0.1);

    // A track filter renders only those tracks and names its own file by
    // a hash of the sorted ids.
    const auto filtered = render ("Verse", json { { "loopBars", 1 }, { "trackIds", { "9999", firstTrack } } });
    // One of the two ids is in the scene, which is enough: the unknown "9999" is passed over. The
    // suffix is written out in full, so any change to how it is made, which would rename cached
    // files, fails here.
    ASSERT_EQ (filtered["success"], true) << filtered.dump();
    EXPECT_EQ (filtered["outputPath"], cacheDir + "/Verse_44100_24_1_120_tracks6a32b5bb.wav");
    EXPECT_NEAR (filtered["rmsDb"].get<double>(), -14.0, 0.1);
    // When the filter leaves no track at all, the render fails with a message of its own instead
    // of writing silence.
    const auto none = render ("Verse", json { { "loopBars", 1 }, { "trackIds", { "9999" } } });
    EXPECT_EQ (none["success"], false);
    EXPECT_EQ (none["errorMessage"], "No tracks matched the trackIds filter in scene: Verse");

    // The scene by its id names the file by the id.
    const std::string id = call ("scene.info", { { "sceneId", "Verse" } })["id"];
    // The same scene gets a second cache file when it is asked for by id, because the file name
    // follows the request's text and not the scene found.
    EXPECT_EQ (render (id, json { { "loopBars", 1 } })["outputPath"], cacheDir + "/" + id + "_44100_24_1_120.wav");
    expectNoIntermediateLeft();
}

TEST_F (SceneRenderServer, UnknownSceneAnswersAFailedResultAtItsCachePath)
{
    const auto result = render ("Nope");
    // A failed render is still a normal result with all its keys. The path is filled in although
    // no file exists, and both levels stand at -100 dB, so a client must look at "success" first.
    EXPECT_EQ (result, json ({ { "success", false },
                               { "outputPath", cacheDir + "/Nope_44100_24_4_120.wav" },
                               { "errorMessage", "No tracks found for scene: Nope" },
                               { "durationSeconds", 0.0 },
                               { "fileSizeBytes", 0 },
                               { "peakDb", -100.0 },
                               { "rmsDb", -100.0 },
                               { "clippedSamplesBefore", 0 },
                               { "peakLimitApplied", false } }));
    EXPECT_TRUE (cacheFiles().empty());
}

// The cache file is named by the request's text: a scene name must not
// steer it out of the cache.
TEST_F (SceneRenderServer, SceneNamedLikeAPathStaysInTheCache)
{
    makeToneScene ("../../x");
    const auto result = render ("../../x", json { { "loopBars", 1 } });
    ASSERT_EQ (result["success"], true) << result.dump();
    // Each slash becomes an underscore and the dots stay, so "../../x" turns into ".._.._x".
    // Without slashes the dots cannot lead to another directory.
    EXPECT_EQ (result["outputPath"], cacheDir + "/.._.._x_44100_24_1_120.wav");
    EXPECT_EQ (cacheFiles(), std::vector<std::string> { ".._.._x_44100_24_1_120.wav" });
    EXPECT_FALSE (std::filesystem::exists (server.home() + "/Library/x_44100_24_1_120.wav"));
}

// The engine keeps a folder name's first 64 characters: every render path
// finds a scene by the long name it was made with, or by one that differs
// only after the cut, and renders it into the cut name's one cache file.
TEST_F (SceneRenderServer, LongSceneNameRendersByTheNameItWasMadeWith)
{
    // 61 letters and three two-byte characters make 64 characters in 67 bytes, so a cut that
    // counted bytes would give another name.
    const std::string stored = std::string (61, 'v') + "\u00e9\u00e9\u00e9";
    const std::string made = stored + std::string (40, 'x');
    const std::string other = stored + " another tail";
    makeToneScene (made);

    const json options { { "loopBars", 1 } };
    const auto file = stored + "_44100_24_1_120.wav";
    // Both names are cut to the same 64 characters, so the second round renders over the first
    // file. The list below must therefore hold one entry.
    for (const auto& name : { made, other })
    {
        const auto result = render (name, options);
        EXPECT_EQ (result["success"], true) << result.dump();
        EXPECT_EQ (result["outputPath"], cacheDir + "/" + file);
    }
    EXPECT_EQ (cacheFiles(), std::vector<std::string> { file });

    // Loading into the performance deck resolves and cuts the name by the same rule, and arrives
    // at the same file as the plain render.
    const auto loaded = call ("performanceDeck.loadScene", { { "sceneId", other }, { "options", options } });
    EXPECT_EQ (loaded["success"], true) << loaded.dump();
    EXPECT_EQ (loaded["outputPath"], cacheDir + "/" + file);

    // "render.start" answers with a job id at once and renders in the background, so the outcome
    // has to be fetched through "jobs.status".
    const std::string jobId = call ("render.start", { { "sceneId", made }, { "options", options } })["jobId"];
    json job;
    // The loop ends on "done", on "failed" or after 120 seconds. The check after it then tells
    // success from the other two, and prints the job.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    do
    {
        std::this_thread::sleep_for (20ms);
        job = call ("jobs.status", { { "jobId", jobId } });
    } while (job["status"] != "done" && job["status"] != "failed" && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ (job["status"], "done") << job.dump();
    EXPECT_EQ (job["result"]["outputPath"], cacheDir + "/" + file) << job.dump();

    // Cloning takes "loopBars" directly among its parameters and not inside an options object.
    const auto clone = call ("deck.cloneScene", { { "sourceSceneId", made }, { "deckId", "loop-b" }, { "loopBars", 1 } });
    EXPECT_EQ (clone["success"], true) << clone.dump();
}

// Leftovers at the cache path and at its intermediate must not pass for this
// render: the result describes the fresh file and the intermediate goes.
TEST_F (SceneRenderServer, LeftoverFilesAtTheCachePathAreReplacedByTheFreshRender)
{
    makeToneScene();
    // Nothing has been rendered yet, so the directory has to be made before files can be planted
    // in it.
    std::filesystem::create_directories (cacheDir);
    const auto path = cacheDir + "/Verse_44100_24_1_120.wav";
    // The planted files differ from the expected render in everything measured: 3 seconds instead
    // of 2, 1000 Hz instead of 440, 32 bit float instead of 24 bit, and a far higher level.
    // Whichever part of them survived, a check below would notice.
    for (const auto& planted : { path, path + ".float32.tmp.wav" })
        run ({ "sox", "-n", "-r", "44100", "-c", "2", "-b", "32", "-e", "floating-point", planted, "synth", "3", "sine",
               "1000", "vol", "0.9" });
    // Makes sure that the planting worked (3 * 44100 = 132300 frames). If sox had written nothing,
    // the test would pass without testing anything.
    ASSERT_EQ (measure (path + ".float32.tmp.wav").frames, 132300);

    const auto result = render ("Verse", json { { "loopBars", 1 } });
    ASSERT_EQ (result["success"], true) << result.dump();
    EXPECT_NEAR (result["rmsDb"].get<double>(), -14.0, 0.1);
    const auto file = measure (path);
    EXPECT_EQ (file.frames, 88200);
    EXPECT_EQ (file.bits, 24);
    EXPECT_NEAR (file.roughHz, 440.0, 5.0);
    EXPECT_NEAR (file.rmsDb, -14.0, 0.1);
    EXPECT_EQ (cacheFiles(), std::vector<std::string> { "Verse_44100_24_1_120.wav" });
}

// Options that cannot be rendered are refused before the Edit is touched:
// no file, the mutes and solos as they were, the server still serving.
TEST_F (SceneRenderServer, NonsenseOptionsAreRefusedAndChangeNothing)
{
    makeToneScene();
    call ("scene.create", { { "name", "Chorus" } });
    // The solo on Chorus also mutes Verse, so the saved state holds both kinds of flag. A render
    // that touched them before refusing the options would be caught.
    call ("scene.setSolo", { { "sceneId", "Chorus" }, { "solo", true } });
    const auto before = call ("scene.list");

    // The limits are tried one step outside, as with 7999, 384001 and 65537. Two values pass the
    // first test and fail a later one: 1e-9 is above 0 but below the lowest rate, and a billion
    // bars are valid by themselves but come to about 8.8e13 frames at 44100 Hz.
    const std::vector<std::pair<json, std::string>> cases = {
        { { { "bpm", 0 } }, "bpm must be a finite number above 0" },
        { { { "bpm", -120 } }, "bpm must be a finite number above 0" },
        { { { "loopBars", -1 } }, "loopBars must be a finite number above 0" },
        { { { "loopBars", 0 } }, "loopBars must be a finite number above 0" },
        { { { "blockSize", 0 } }, "blockSize must be at least 1" },
        { { { "sampleRate", 0 } }, "sampleRate must be a finite number above 0" },
        { { { "sampleRate", 1e-9 } }, "sampleRate must be from 8000 to 384000 Hz" },
        { { { "sampleRate", 7999 } }, "sampleRate must be from 8000 to 384000 Hz" },
        { { { "sampleRate", 384001 } }, "sampleRate must be from 8000 to 384000 Hz" },
        { { { "blockSize", 65537 } }, "blockSize must be at most 65536" },
        { { { "loopBars", 1e9 } }, "the render is longer than the largest sample count" },
        { { { "bpm", 1e-300 } }, "the render is longer than the largest sample count" },
        { { { "endAllowanceSeconds", -1 } }, "endAllowanceSeconds must be a finite number of at least 0" },
    };
    for (const auto& [options, reason] : cases)
    {
        // These refusals are ordinary results with "success" false and a reason, unlike the
        // options further down, which make the request itself fail.
        const auto result = render ("Verse", options);
        EXPECT_EQ (result["success"], false) << options.dump();
        EXPECT_EQ (result["errorMessage"], "Invalid render options: " + reason) << options.dump();
        EXPECT_EQ (result["fileSizeBytes"], 0);
    }

    // Values the options reader cannot hold fail the request itself.
    for (const json& options : { json { { "blockSize", 1e20 } }, json { { "bitDepth", -3e9 } }, json (5), json ("x"),
                                 json (nullptr), json::array() })
    {
        const auto reply = server.client().call ("scene.renderOnly", { { "sceneId", "Verse" }, { "options", options } });
        // -32603 is JSON-RPC's code for an internal error. The defaults turn a reply without
        // "error" into code 0, which fails the check with a message instead of throwing.
        EXPECT_EQ (reply.value ("error", json::object()).value ("code", 0), -32603) << options.dump() << reply.dump();
    }

    EXPECT_TRUE (cacheFiles().empty());
    // Covers the refused options and the failed requests together: neither kind may have changed a
    // scene.
    EXPECT_EQ (call ("scene.list"), before);
    EXPECT_EQ (call ("ping"), "pong");
}

// A bit depth the WAV writer refuses either falls back to the unlimited
// render or fails; it never answers success with an empty file.
// Every built-in effect on one track renders at the lowest and highest rate
// taken; rates below, where the effects' filters are undefined, are refused
// by each method that renders, and the server goes on.
TEST_F (SceneRenderServer, BuiltInEffectsRenderAtTheRateLimitsAndBeyondAreRefused)
{
    makeToneScene();
    // The effects are added one after another to the same track, so each later render runs through
    // all six of them.
    for (const char* effect : { "reverb", "delay", "4bandEq", "compressor", "chorus", "phaser" })
        ASSERT_EQ (call ("plugin.loadBuiltIn", { { "trackId", firstTrack }, { "builtInName", effect } })["success"], true)
            << effect;

    // A quarter bar lasts half a second, which keeps the render at 384000 Hz short: 4000 frames at
    // the lowest rate and 192000 at the highest.
    for (const double rate : { 8000.0, 384000.0 })
    {
        const auto result = render ("Verse", json { { "sampleRate", rate }, { "loopBars", 0.25 } });
        ASSERT_EQ (result["success"], true) << rate << " " << result.dump();
        const auto f = measure (result["outputPath"]);
        EXPECT_EQ (f.frames, static_cast<long long> (rate / 2)) << rate;   // a quarter bar at 120 BPM
        EXPECT_GT (f.peakDb, -20.0) << rate;
    }

    // Brings the methods to one form. Two of them answer with the refusal directly; "render.start"
    // answers with a job id, and the refusal is then found in the job's status.
    const auto refusedBy = [this] (const std::string& method, const json& options) -> json {
        const json params { { "sceneId", "Verse" }, { "options", options } };
        if (method != "render.start")
            return call (method, params);
        const std::string jobId = call (method, params)["jobId"];
        // Up to 1000 rounds of 10 ms, so about 10 seconds at least, before the job counts as
        // stuck. Any status other than "queued" or "running" counts as the end.
        for (int i = 0; i < 1000; ++i)
        {
            auto status = call ("jobs.status", { { "jobId", jobId } });
            if (status["status"] != "queued" && status["status"] != "running")
                return status;
            std::this_thread::sleep_for (10ms);
        }
        ADD_FAILURE() << jobId << " did not end";
        return json::object();
    };
    for (const std::string method : { "scene.renderOnly", "render.start", "performanceDeck.loadScene" })
        for (const json& options : { json { { "sampleRate", 7 } }, json { { "sampleRate", 1e-9 } },
                                     json { { "sampleRate", 1 } }, json { { "sampleRate", 100 } },
                                     json { { "blockSize", 65537 } } })
        {
            const auto refused = refusedBy (method, options);
            // A reply without "success" also counts as refused here, so it is the message check
            // below that proves the reason.
            EXPECT_EQ (refused.value ("success", false), false) << method << " " << options.dump();
            const std::string message = refused.value ("errorMessage", "");
            // rfind() with start position 0 matches only at the very beginning, so this tests for
            // the prefix.
            EXPECT_EQ (message.rfind ("Invalid render options: ", 0), 0u) << method << " " << refused.dump();
        }

    EXPECT_EQ (call ("plugin.loadBuiltIn", { { "trackId", firstTrack }, { "builtInName", "reverb" } })["success"], true);
    // A wait of 0 ms only asks whether the process has ended, without giving it time to do so.
    EXPECT_FALSE (server.waitForExit (0ms).exited) << server.stderrText();
}

TEST_F (SceneRenderServer, UnwritableBitDepthNeverSucceedsWithAnEmptyFile)
{
    makeToneScene();
    const auto result = render ("Verse", json { { "loopBars", 1 }, { "bitDepth", 12 } });
    // Both outcomes are accepted for 12 bits. The test only ties each to its conditions: success
    // needs a complete file, and failure needs a message.
    if (result["success"] == true)
    {
        EXPECT_EQ (result["peakLimitApplied"], false) << result.dump();
        // 44 bytes is the size of a plain WAV header, so anything smaller cannot be a usable file.
        // The frame count below then shows that the whole bar was written.
        EXPECT_GE (std::filesystem::file_size (result["outputPath"].get<std::string>()), 44u);
        EXPECT_EQ (measure (result["outputPath"]).frames, 88200);
    }
    else
    {
        EXPECT_FALSE (result["errorMessage"].get<std::string>().empty());
        // A failed render may leave a file behind, but not an empty one that could later be taken
        // for a cached render.
        for (const auto& name : cacheFiles())
            EXPECT_GE (std::filesystem::file_size (cacheDir + "/" + name), 44u) << name;
    }
    expectNoIntermediateLeft();
}
// A scene made over the protocol, copied to deck B, cloned there, rendered
// and played on the performance deck.
TEST_F (SceneRenderServer, SceneMadeOverTheProtocolIsClonedRenderedAndPlayed)
{
    call ("scene.create", { { "name", "Verse" } });
    const auto track = call ("track.create", { { "name", "Lead" }, { "sceneId", "Verse" } });
    ASSERT_TRUE (track.is_string()) << track.dump();
    // Neither the scene nor the track was given a deck, so the track must have landed in the
    // default one. The copy below is then moved to the other.
    EXPECT_EQ (call ("deck.getTrackDeck", { { "trackId", track } }), json ({ { "deckId", "loop-a" } }));
    ASSERT_EQ (call ("plugin.loadToneGenerator", { { "trackId", track }, { "level", 0.5 } })["success"], true);

    const auto copy = call ("scene.duplicate", { { "sourceSceneId", "Verse" }, { "newName", "Verse B" },
                                                 { "targetDeckId", "loop-b" } });
    const auto copiedTracks = call ("scene.info", { { "sceneId", copy["sceneId"] } })["trackIds"];
    ASSERT_EQ (copiedTracks.size(), 1u);
    // The copied track is found in deck B, so a target deck takes the scene's tracks along with
    // it.
    EXPECT_EQ (call ("deck.getTrackDeck", { { "trackId", copiedTracks[0] } }), json ({ { "deckId", "loop-b" } }));

    const auto clone = call ("deck.cloneScene", { { "sourceSceneId", "Verse B" }, { "deckId", "loop-b" }, { "loopBars", 2 } });
    ASSERT_EQ (clone["success"], true) << clone.dump();
    const std::string cloneId = clone["clonedSceneId"];

    const json options { { "loopBars", 2 } };
    const auto rendered = call ("scene.renderOnly", { { "sceneId", cloneId }, { "options", options } });
    ASSERT_EQ (rendered["success"], true) << rendered.dump();
    // The clone is addressed by its id, and so the id and not a name stands in the file name.
    EXPECT_EQ (rendered["outputPath"], cacheDir + "/" + cloneId + "_44100_24_2_120.wav");
    EXPECT_NEAR (rendered["rmsDb"].get<double>(), -14.0, 0.1);
    const auto file = measure (rendered["outputPath"]);
    EXPECT_EQ (file.frames, 176400);
    EXPECT_EQ (file.channels, 2);
    // The 440 Hz tone comes from the generator put on the very first track. Finding it here shows
    // that the plugin went along through the duplicate and the clone.
    EXPECT_NEAR (file.roughHz, 440.0, 5.0);

    // A render leaves the performance deck alone.
    const auto idle = call ("performanceDeck.getState");
    EXPECT_EQ (idle["hasAudioLoaded"], false);
    EXPECT_EQ (idle["sceneId"], "");

    const auto loaded = call ("performanceDeck.loadScene", { { "sceneId", cloneId }, { "options", options } });
    ASSERT_EQ (loaded["success"], true) << loaded.dump();
    // With the same scene and options, loading arrives at the same cache file as the render before
    // it.
    EXPECT_EQ (loaded["outputPath"], rendered["outputPath"]);
    EXPECT_NEAR (loaded["durationSeconds"].get<double>(), 4.0, 1e-6);
    EXPECT_EQ (call ("performanceDeck.getState")["sceneId"], cloneId);

    call ("performanceDeck.play");
    // Taken before the first position is read, so the elapsed time covers at least the span
    // between the two positions compared below.
    const auto started = std::chrono::steady_clock::now();
    const double first = call ("performanceDeck.getState")["playPositionSeconds"];
    double now = first;
    // Waits until the position has moved on by a quarter of a second, or gives up after 20
    // seconds. The check after the loop tells the two apart.
    while (now < first + 0.25 && std::chrono::steady_clock::now() - started < 20s)
    {
        std::this_thread::sleep_for (20ms);
        const auto state = call ("performanceDeck.getState");
        EXPECT_EQ (state["isPlaying"], true);
        now = state["playPositionSeconds"];
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_GE (now, first + 0.25);
    // Played in time, not faster (a busy machine may only make it slower).
    EXPECT_LE (now - first, elapsed.count() + 0.1);
    call ("performanceDeck.stop");
}
} // namespace
