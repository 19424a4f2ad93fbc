// SceneRenderer on a real Edit: files measured with sox, the Edit checked
// after every render. Suites named *ThreadTest render off the message thread.

#include "renders/SceneRenderer.h"
#include "project/TrackManager.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryFolder.h"

#include "ClipTestSupport.h"
#include "EditTestSupport.h"

#include "engine/ClipAudioCache.h"
#include "engine/ClipSlot.h"
#include "engine/LaunchHandle.h"
#include "engine/MidiClip.h"
#include "engine/TransportControl.h"
#include "engine/WaveAudioClip.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace
{
// The arguments go in as a list, so paths with spaces need no quoting. Output is drained before
// waiting, because a child with a full pipe would never exit. If the program cannot be started the
// result is empty, which measure's atoi calls turn into 0.
std::string run (const juce::StringArray& command)
{
    juce::ChildProcess p;
    if (! p.start (command))
        return {};
    auto out = p.readAllProcessOutput().toStdString();
    p.waitForProcessToFinish (30000);
    return out;
}

// What sox reads from a file.
struct SoxFacts
{
    // Figures that cannot be read stay at zero, so a missing tool shows up as a failed frame count
    // instead of a crash.
    long long frames = 0;
    int channels = 0, bits = 0;
    double rmsDb = 0, peakDb = 0;
};

SoxFacts measure (const std::string& path)
{
    SoxFacts f;
    f.frames = std::atoll (run ({ "soxi", "-s", path }).c_str());
    f.channels = std::atoi (run ({ "soxi", "-c", path }).c_str());
    f.bits = std::atoi (run ({ "soxi", "-b", path }).c_str());
    juce::ChildProcess p;
    // The stats effect reports on stderr, so that is the stream captured, and -n discards the
    // audio itself.
    p.start (juce::StringArray { "sox", path, "-n", "stats" }, juce::ChildProcess::wantStdErr);
    juce::StringArray lines;
    lines.addLines (p.readAllProcessOutput());
    p.waitForProcessToFinish (30000);
    for (auto& line : lines)
    {
        // Takes the first column after the label, which is the overall figure; the columns for
        // single channels follow it. A line such as "RMS lev dB  -14.00  -14.02  -13.98" yields
        // -14.00. With one column there is no space to cut at and the whole remainder is used.
        if (line.startsWith ("RMS lev dB"))
            f.rmsDb = line.fromFirstOccurrenceOf ("dB", false, false).trim().upToFirstOccurrenceOf (" ", false, false).getDoubleValue();
        if (line.startsWith ("Pk lev dB"))
            f.peakDb = line.fromFirstOccurrenceOf ("dB", false, false).trim().upToFirstOccurrenceOf (" ", false, false).getDoubleValue();
    }
    return f;
}

// Amplitude of one frequency in a channel (a single-bin DFT).
double amplitudeAt (const juce::AudioBuffer<float>& b, double rate, double hz)
{
    // Correlates channel 0 with a cosine and a sine, so the result does not depend on the phase at
    // which the tone starts.
    double re = 0, im = 0;
    const int n = b.getNumSamples();
    for (int i = 0; i < n; ++i)
    {
        const double phase = juce::MathConstants<double>::twoPi * hz * i / rate;
        re += b.getSample (0, i) * std::cos (phase);
        im += b.getSample (0, i) * std::sin (phase);
    }
    // The factor 2/n turns the sum back into a peak amplitude: a sine of 0.1 that fits whole
    // cycles into the buffer gives 0.1. At 440 Hz, 8 s hold exactly 3520 cycles, so other
    // whole-number frequencies hardly leak into the result.
    return 2.0 * std::sqrt (re * re + im * im) / n;
}

// Builds a deck folder with "Scene 1" inside it and points HOME at a temporary folder, so tests
// that use the render cache stay out of the user's real one. Rendered files and their sources go
// to a second temporary folder.
struct SceneRendererTest : public EditFixture
{
    nuvtest::TemporaryFolder home { "nuv-render-home" };
    nuvtest::TemporaryFolder files { "nuv-render" };
    // Runs before the constructor body changes HOME. The null check is needed because a
    // std::string cannot be built from a null pointer.
    std::string savedHome = std::getenv ("HOME") != nullptr ? std::getenv ("HOME") : "";
    std::unique_ptr<SceneRenderer> renderer;
    std::unique_ptr<TrackManager> tracks;

    engine::FolderTrack::Ptr deck, scene;

    SceneRendererTest()
    {
        // Changed before the renderer is created, so anything it derives from HOME already points
        // into the temporary folder.
        setenv ("HOME", home.path().c_str(), 1);
        renderer = std::make_unique<SceneRenderer> (engine);
        tracks = std::make_unique<TrackManager> (edit.get());
        deck = addFolder ("Deck: Deck A", false);
        scene = addFolder ("Scene 1", false, deck.get());
    }

    ~SceneRendererTest() override
    {
        // Both helpers were given the Edit or the engine, which belong to the base class, so they
        // are released before HOME is put back and before the base is torn down.
        tracks.reset();
        renderer.reset();
        setenv ("HOME", savedHome.c_str(), 1);
    }

    std::string path (const std::string& name) const { return (files.path() / name).string(); }

    // An audio track in the scene playing an 8 s sine of its own frequency.
    engine::AudioTrack::Ptr addSineTrack (const juce::String& name, double hz, float level = 0.1f,
                                          engine::Track* parent = nullptr)
    {
        // A null parent means the scene, not the top level; tracks outside the scene are made with
        // addTrack directly.
        auto t = addTrack (name, parent != nullptr ? parent : scene.get());
        t->getOutput().setOutputToDeviceID ("out:1-2");
        // The source file is named after the track, so two tracks of the same name in one test
        // would share a file. Its 8 s match the default render length of four 4/4 bars at 120 BPM.
        const auto wav = cliptest::writeSine (juce::File (path (name.toStdString() + ".wav")), 44100, 8.0, hz, level, 2);
        // EXPECT rather than ASSERT, because a function that returns a value cannot use the fatal
        // form.
        EXPECT_TRUE (tracks->addAudioClip (t->itemID.toString().toStdString(), wav.getFullPathName().toStdString(), 0).success);
        return t;
    }

    RenderResult render (const std::string& out, const nlohmann::json& options = nlohmann::json::object(),
                         const std::string& sceneArg = "Scene 1")
    {
        return renderer->renderSceneToFile (*edit, sceneArg, out, RenderOptions::fromJson (options));
    }

    // The renderer writes its float intermediate beside the output, with this suffix added to the
    // output's name. Scanning the folder finds one left by any render of the test, not just the
    // latest.
    bool noIntermediateLeft() const
    {
        for (auto& e : std::filesystem::directory_iterator (files.path()))
            if (e.path().string().find (".float32.tmp.wav") != std::string::npos)
                return false;
        return true;
    }
};

// Runs the whole default path: one wave track and one MIDI-driven track are rendered to a float
// intermediate at the target RMS, limited, and written as 24 bit. The result struct, the file and
// the log are then checked separately.
TEST_F (SceneRendererTest, RendersTheSceneNormalisedAndLimited)
{
    addSineTrack ("a", 440);
    auto tone = addTrack ("tone", scene.get());
    addTone (*tone, 0.2f);
    // The clip spans the full 8 s and makes the scene hold both kinds of clip, which the log lines
    // below expect.
    tone->insertMIDIClip ({ engine::TimePosition(), engine::TimePosition::fromSeconds (8) }, nullptr);

    nuvtest::captureLogOutput();
    const auto out = path ("scene.wav");
    const auto result = render (out);
    const auto log = nuvtest::takeLogOutput();

    ASSERT_TRUE (result.success) << result.errorMessage;
    EXPECT_TRUE (result.peakLimitApplied);
    EXPECT_EQ (result.durationSeconds, 8.0);
    EXPECT_NEAR (result.rmsDb, -14.0, 0.1);
    EXPECT_LE (result.peakDb, -0.3f + 1e-4f);
    EXPECT_EQ (result.fileSizeBytes, juce::File (out).getSize());

    // An independent reading of the file, so the numbers in the result are not simply trusted: 8 s
    // at 44100 Hz is 352800 frames. The peak tolerance is wider here because sox prints rounded
    // decibels.
    const auto facts = measure (out);
    EXPECT_EQ (facts.frames, 352800);
    EXPECT_EQ (facts.channels, 2);
    EXPECT_EQ (facts.bits, 24);
    EXPECT_NEAR (facts.rmsDb, -14.0, 0.1);
    EXPECT_LE (facts.peakDb, -0.3 + 0.01);
    EXPECT_TRUE (noIntermediateLeft());

    // The steps' lines come in their order.
    const std::vector<std::string> inOrder = {
        "[SceneRenderer] Rendering scene 'Scene 1' to '" + out + "'\n",
        "[SceneRenderer] Got 4 tracks from Edit\n",
        "[SceneRenderer] Found scene: Scene 1\n",
        "[SceneRenderer] Found 2 tracks to render\n",
        "[SceneRenderer] Output dir: ",
        "[SceneRenderer] Time range: 0s to 8s\n",
        "[SceneRenderer] Track bits: 1100\n",
        "[SceneRenderer] ALL tracks in Edit (for index verification):\n",
        "[SceneRenderer]   [2] a <-- SELECTED\n",
        "[SceneRenderer] Tracks to render (2):\n",
        "[SceneRenderer]       - a type=WAVE (0s - 8s) file=",
        "[SceneRenderer] Applying ScopedClipSlotDisabler...\n",
        "[SceneRenderer] After ScopedClipSlotDisabler - checking timeline clips:\n",
        "[SceneRenderer] Render options: usePlugins=1, sampleRate=44100, bitDepth=24\n",
        "[SceneRenderer] >>> Calling Renderer::renderToFile...\n",
        "[SceneRenderer]   usePlugins: YES (WARNING: may hang with Surge XT)\n",
        "[SceneRenderer]   Has audio clips: YES\n[SceneRenderer]   Has MIDI clips: YES\n",
        "[SceneRenderer] Unmuting and unsoloing all tracks for render...\n",
        "[SceneRenderer] Workarounds applied: initDelay=0ms, pumpMessageLoop=NO, restorePluginState=NO, realTimeRender=NO\n",
        "[SceneRenderer] Peak limit enabled: rendering to 32-bit float intermediate\n",
        "[SceneRenderer] Render params: 44100 Hz, 32 bit, 8s duration\n",
        "[SceneRenderer] RMS normalization: ON, target=-14 dBFS\n",
        "[SceneRenderer] <<< Renderer::renderToFile returned\n",
        "[SceneRenderer] Render result: SUCCESS\n",
        "[SceneRenderer] Applying peak limiting: ceiling=-0.3 dBFS",
        "[SceneRenderer] Peak limit: wrote ",
        "[SceneRenderer] Output file exists after render: YES\n",
        "[SceneRenderer] Restoring original mute/solo states...\n",
        "[SceneRenderer] Render complete: ",
    };
    // Each search begins where the previous match ended, so other lines may appear in between but
    // the listed ones must keep their order. In the track bits the lowest bit is on the right:
    // 1100 selects indices 2 and 3, the tracks after the two folders.
    size_t at = 0;
    for (auto& line : inOrder)
    {
        const auto found = log.find (line, at);
        // Fatal, because the next search position is computed from found and would be meaningless
        // after a miss.
        ASSERT_NE (found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
        at = found + line.size();
    }
}

// Combines the states that could silence the scene: a muted track, muted parents at both levels,
// and a solo on b that would otherwise suppress a. Both frequencies must still be in the file, and
// each state must be back afterwards.
TEST_F (SceneRendererTest, MutedSceneAndDeckAreAudibleInTheRenderAndMutedAfter)
{
    auto a = addSineTrack ("a", 440);
    auto b = addSineTrack ("b", 660);
    auto outside = addTrack ("outside");
    scene->setMute (true);
    deck->setMute (true);
    a->setMute (true);
    b->setSolo (true);
    outside->setMute (true);
    // A live context is set up first, so the test can tell whether the render brings one back.
    edit->getTransport().ensureContextAllocated (true);

    const auto out = path ("muted.wav");
    const auto byId = render (out, nlohmann::json::object(), scene->itemID.toString().toStdString());
    ASSERT_TRUE (byId.success) << byId.errorMessage;
    auto contents = cliptest::readWav (juce::File (out));
    ASSERT_TRUE (contents.has_value());
    EXPECT_GT (amplitudeAt (contents->audio, 44100, 440), 0.05);
    EXPECT_GT (amplitudeAt (contents->audio, 44100, 660), 0.05);

    EXPECT_TRUE (scene->isMuted (false));
    EXPECT_TRUE (deck->isMuted (false));
    EXPECT_TRUE (a->isMuted (false));
    EXPECT_TRUE (b->isSolo (false));
    // b was soloed but not muted, so this catches a restore that mutes tracks indiscriminately.
    EXPECT_FALSE (b->isMuted (false));
    EXPECT_TRUE (outside->isMuted (false));
    EXPECT_TRUE (edit->getTransport().isPlayContextActive());

    // By name: the same file.
    const auto out2 = path ("muted-by-name.wav");
    ASSERT_TRUE (render (out2).success);
    // Equal bytes show that ID and name reach the same tracks. The second render also starts from
    // the restored states, so it confirms that they do not influence the sound.
    EXPECT_TRUE (juce::File (out).hasIdenticalContentTo (juce::File (out2)));
}

// The three tracks have separate frequencies, so the spectrum shows which were rendered. One sits
// in a nested folder, and the "of 3" in the log proves that nested tracks count as part of the
// scene.
TEST_F (SceneRendererTest, TrackIdsFilterLeavesOnlyThatTracksFrequency)
{
    addSineTrack ("low", 300);
    auto mid = addSineTrack ("mid", 500);
    auto nested = addFolder ("inner", false, scene.get());
    addSineTrack ("high", 700, 0.1f, nested.get());

    const auto id = mid->itemID.toString().toStdString();
    nuvtest::captureLogOutput();
    const auto out = path ("filtered.wav");
    // An ID that matches nothing is tolerated as long as another one matches; the log still counts
    // it among those requested.
    ASSERT_TRUE (render (out, { { "trackIds", { id, "9999" } } }).success);
    EXPECT_NE (nuvtest::takeLogOutput().find ("[SceneRenderer] trackIds filter: kept 1 of 3 tracks (2 id(s) requested)\n"),
               std::string::npos);

    auto contents = cliptest::readWav (juce::File (out));
    ASSERT_TRUE (contents.has_value());
    // Normalisation raises the remaining sine: -14 dBFS RMS is about 0.2, a peak near 0.28. With
    // all three tracks each would reach only about 0.16, which is why the unfiltered check uses a
    // lower threshold.
    EXPECT_GT (amplitudeAt (contents->audio, 44100, 500), 0.1);
    EXPECT_LT (amplitudeAt (contents->audio, 44100, 300), 1e-3);
    EXPECT_LT (amplitudeAt (contents->audio, 44100, 700), 1e-3);

    // Without the filter the nested track is rendered too.
    ASSERT_TRUE (render (path ("all.wav")).success);
    contents = cliptest::readWav (juce::File (path ("all.wav")));
    EXPECT_GT (amplitudeAt (contents->audio, 44100, 700), 0.05);

    nuvtest::captureLogErrors();
    // If no ID matches, the render fails with its own message instead of falling back to the whole
    // scene or to silence. An unknown scene gets a different message.
    const auto none = render (path ("none.wav"), { { "trackIds", { "9999" } } });
    EXPECT_FALSE (none.success);
    EXPECT_EQ (none.errorMessage, "No tracks matched the trackIds filter in scene: Scene 1");
    EXPECT_NE (nuvtest::takeLogErrors().find ("[SceneRenderer] No tracks matched the trackIds filter in scene: Scene 1\n"),
               std::string::npos);
    const auto missing = render (path ("none.wav"), nlohmann::json::object(), "Scene 9");
    EXPECT_EQ (missing.errorMessage, "No tracks found for scene: Scene 9");
}

// The live playback context's decoded stems carry the render and the
// restored context: no file is decoded again, and the file is the same,
// sample for sample, as one rendered with no live context at all.
TEST_F (SceneRendererTest, ARenderReusesTheLiveContextsDecodedAudio)
{
    addSineTrack ("low", 300);
    addSineTrack ("high", 700);
    // Rendered before any context is allocated, so it serves as the reference for the warm render.
    ASSERT_TRUE (render (path ("cold.wav")).success);

    auto& transport = edit->getTransport();
    transport.ensureContextAllocated (false);
    auto& cache = engine.getClipAudioCache();
    // The baseline is read after the live context exists, so the decoding done for it is not
    // charged to the render.
    const int decodedLive = cache.getDecodeCount();

    ASSERT_TRUE (render (path ("warm.wav")).success);
    EXPECT_EQ (cache.getDecodeCount(), decodedLive);
    EXPECT_TRUE (transport.isPlayContextActive());
    // Forces the restored context to build its graph now, so a decode it might have put off would
    // show in the count below.
    transport.getCurrentPlaybackContext()->rebuildNow();
    EXPECT_EQ (cache.getDecodeCount(), decodedLive) << "the restored context decoded again";

    const auto cold = cliptest::readWav (juce::File (path ("cold.wav")));
    const auto warm = cliptest::readWav (juce::File (path ("warm.wav")));
    ASSERT_TRUE (cold.has_value() && warm.has_value());
    // Equal lengths are made certain first, as the loop reads both buffers with the same index.
    ASSERT_EQ (cold->audio.getNumSamples(), warm->audio.getNumSamples());
    for (int ch = 0; ch < cold->audio.getNumChannels(); ++ch)
        for (int i = 0; i < cold->audio.getNumSamples(); ++i)
            ASSERT_EQ (cold->audio.getSample (ch, i), warm->audio.getSample (ch, i)) << "channel " << ch << ", sample " << i;
    transport.freePlaybackContext();
}

// A scene without clips is a valid render: the file has its full length of 352800 frames, each
// exactly zero, and normalisation must not lift anything out of the silence. The levels are
// reported as -100 dB.
TEST_F (SceneRendererTest, SceneWithoutClipsIsExactSilence)
{
    addTrack ("empty", scene.get());
    nuvtest::captureLogOutput();
    const auto out = path ("silent.wav");
    const auto result = render (out);
    EXPECT_NE (nuvtest::takeLogOutput().find ("[SceneRenderer]   WARNING: No clips found - render will be silent\n"),
               std::string::npos);
    ASSERT_TRUE (result.success);
    EXPECT_EQ (result.peakDb, -100.0f);
    EXPECT_EQ (result.rmsDb, -100.0f);
    auto contents = cliptest::readWav (juce::File (out));
    ASSERT_TRUE (contents.has_value());
    EXPECT_EQ (contents->audio.getNumSamples(), 352800);
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ (contents->audio.getMagnitude (ch, 0, contents->audio.getNumSamples()), 0.0f);

    // Without peak limiting the levels are not measured.
    const auto plain = render (path ("plain.wav"), { { "peakLimitEnabled", false } });
    ASSERT_TRUE (plain.success);
    // -100 is also what an unmeasured level reads, so peakLimitApplied is what tells silence from
    // "not measured".
    EXPECT_FALSE (plain.peakLimitApplied);
    EXPECT_EQ (plain.peakDb, -100.0f);
}

TEST_F (SceneRendererTest, SlotClipsNeverSound)
{
    auto t = addSineTrack ("slotted", 440);
    t->getClipSlotList().ensureNumberOfSlots (1);
    auto* clip = t->getClips()[0].get();
    t->getClipSlotList().getClipSlots()[0]->setClip (clip);
    // Launched on purpose: a slot clip that was merely loaded would be silent anyway, so only a
    // playing one shows that slots are disabled during the render.
    clip->getLaunchHandle()->play();

    const auto out = path ("slots.wav");
    ASSERT_TRUE (render (out).success);
    auto contents = cliptest::readWav (juce::File (out));
    EXPECT_EQ (contents->audio.getMagnitude (0, 0, contents->audio.getNumSamples()), 0.0f);
    // Slots are switched off just for the duration of the render, so they must be enabled again
    // here.
    EXPECT_TRUE (t->areClipSlotsEnabled());
}

TEST_F (SceneRendererTest, ARenderThatThrowsRestoresEverything)
{
    auto t = addSineTrack ("a", 440);
    t->setMute (true);
    t->setSolo (true);
    scene->setMute (true);
    edit->getTransport().ensureContextAllocated (true);
    // The second seam is called inside the render, after states have been changed, so its
    // exception has to pass through all the restoring steps. The first is left empty.
    renderer->setTestSeams ({ {}, [] { throw std::runtime_error ("disk on fire"); } });

    const auto result = render (path ("throws.wav"));
    EXPECT_FALSE (result.success);
    EXPECT_EQ (result.errorMessage, "Render exception: disk on fire");
    EXPECT_TRUE (noIntermediateLeft());
    EXPECT_TRUE (t->isMuted (false));
    EXPECT_TRUE (t->isSolo (false));
    EXPECT_TRUE (scene->isMuted (false));
    EXPECT_TRUE (t->areClipSlotsEnabled());
    EXPECT_TRUE (edit->getTransport().isPlayContextActive());
    // A flag left set here would make later renders look as if one were still in progress.
    EXPECT_FALSE (renderer->isRenderHoldingEdit());
}

TEST_F (SceneRendererTest, NoTaskAndAStaleIntermediateIsAFailure)
{
    addSineTrack ("a", 440);
    const auto out = path ("stale.wav");
    // A perfectly readable one-second file at the intermediate's path. A check for existence alone
    // would take it for the new render's output, so it has to be deleted and must never become the
    // result.
    cliptest::writeWav (juce::File (out + ".float32.tmp.wav"), 44100, 44100, 2, [] (int i) { return 0.5f * std::sin (0.06f * i); }, 32);
    // The seam returns no task, so nothing new is rendered.
    renderer->setTestSeams ({ [] (const engine::Renderer::Parameters&) { return std::unique_ptr<engine::Renderer::RenderTask>(); }, {} });

    const auto result = render (out);
    EXPECT_FALSE (result.success);
    EXPECT_EQ (result.errorMessage, "Render failed - output file not created");
    EXPECT_FALSE (juce::File (out + ".float32.tmp.wav").exists());
    EXPECT_FALSE (juce::File (out).exists());
}

TEST_F (SceneRendererTest, FailedPeakPassFallsBackToTheUnlimitedRender)
{
    addSineTrack ("a", 440);
    nuvtest::captureLogErrors();
    const auto out = path ("twelve.wav");
    // The WAV writer has no 12-bit format, so the limiting pass cannot create its output although
    // the float render itself worked.
    const auto result = render (out, { { "bitDepth", 12 } });
    EXPECT_NE (nuvtest::takeLogErrors().find ("[SceneRenderer] WARNING: Peak limiting failed, falling back to unlimited render\n"),
               std::string::npos);
    ASSERT_TRUE (result.success) << result.errorMessage;
    EXPECT_FALSE (result.peakLimitApplied);
    // The measurements must read as not taken, with nothing left over from the failed pass. The
    // file only has to be at least 44 bytes, the size of a plain WAV header.
    EXPECT_EQ (result.peakDb, -100.0f);
    EXPECT_EQ (result.clippedSamplesBefore, 0);
    EXPECT_GE (juce::File (out).getSize(), 44);
    EXPECT_EQ (result.fileSizeBytes, juce::File (out).getSize());
    EXPECT_TRUE (noIntermediateLeft());
}

TEST_F (SceneRendererTest, InvalidOptionsAreRefusedBeforeTheEditIsTouched)
{
    auto t = addSineTrack ("a", 440);
    t->setMute (true);
    const std::vector<nlohmann::json> cases = {
        { { "bpm", 0 } }, { { "loopBars", -1 } }, { { "blockSize", 0 } }, { { "sampleRate", 0 } },
        { { "loopBars", 1e9 } }, { { "endAllowanceSeconds", -1 } },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.dump());
        // The time limit shows that the options are refused up front: 1e9 bars at 2 s each could
        // not be rendered within it.
        const auto started = std::chrono::steady_clock::now();
        const auto result = render (path ("bad.wav"), c);
        EXPECT_LT (std::chrono::steady_clock::now() - started, std::chrono::seconds (1));
        EXPECT_FALSE (result.success);
        // rfind with position 0 can match only at the start, so this is a prefix test; the rest of
        // the message differs by case.
        EXPECT_EQ (result.errorMessage.rfind ("Invalid render options: ", 0), 0u) << result.errorMessage;
        EXPECT_TRUE (t->isMuted (false));
    }
}

TEST_F (SceneRendererTest, PeakPassClampsToTheCeiling)
{
    const auto in = path ("hot.wav");
    // A single sample of 1.5 among a hundred lies over the ceiling, so exactly one must be counted
    // as clipped.
    cliptest::writeWav (juce::File (in), 44100, 100, 1, [] (int i) { return i == 10 ? 1.5f : 0.1f; }, 32);
    RenderResult result;
    ASSERT_TRUE (renderer->applyPeakLimitingToFile (in, path ("hot-out.wav"), 24, -0.3f, result));
    EXPECT_EQ (result.clippedSamplesBefore, 1);
    EXPECT_NEAR (result.peakDb, -0.3f, 1e-4f);
    auto contents = cliptest::readWav (juce::File (path ("hot-out.wav")));
    // -0.3 dB is a gain of about 0.966. One 24-bit step is about 1.2e-7, so the tolerance leaves
    // room for rounding to the output format.
    EXPECT_NEAR (contents->audio.getSample (0, 10), juce::Decibels::decibelsToGain (-0.3f), 1e-6f);

    RenderResult missing;
    EXPECT_FALSE (renderer->applyPeakLimitingToFile (path ("nope.wav"), path ("x.wav"), 24, -0.3f, missing));
}

TEST_F (SceneRendererTest, CacheNamesValidityAndClearing)
{
    const auto dir = SceneRenderer::getDefaultCacheDirectory();
    EXPECT_EQ (dir, home.path().string() + "/Library/Application Support/quillmoor/render-cache");

    RenderOptions o;
    EXPECT_EQ (SceneRenderer::generateCachePath ("1001", o), dir + "/1001_44100_24_4_120.wav");
    // The tempo goes into the name as a whole number, cut and not rounded: 120.9 gives 120, the
    // same path as before.
    o.bpm = 120.9;
    EXPECT_EQ (SceneRenderer::generateCachePath ("1001", o), dir + "/1001_44100_24_4_120.wav");

    // Recomputes the suffix separately from the renderer: the IDs in sorted order, each followed
    // by a bar, folded in byte by byte. Unsigned arithmetic wraps at 32 bits, which the result
    // depends on.
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : std::string ("1002|1003|"))
        hash = (hash ^ c) * 16777619u;
    // Eight hex digits and the terminator.
    char hex[9];
    std::snprintf (hex, sizeof (hex), "%08x", hash);
    // Given in the opposite order to the one hashed above, so the same set of IDs leads to the
    // same cache file however it is listed.
    o.trackIds = { "1003", "1002" };
    EXPECT_EQ (SceneRenderer::generateCachePath ("1001", o), dir + "/1001_44100_24_4_120_tracks" + hex + ".wav");

    // An ID containing parent steps must not lead out of the cache folder. Normalising resolves
    // such steps on the text alone, without the file existing.
    const auto escaped = std::filesystem::path (SceneRenderer::generateCachePath ("../../x", RenderOptions())).lexically_normal();
    EXPECT_EQ (escaped.parent_path().string(), dir);

    std::filesystem::create_directories (dir);
    auto write = [&] (const std::string& name, size_t bytes)
    {
        // The stream is a temporary that closes at the end of the statement, so the file has its
        // full size before its validity is checked.
        std::ofstream (dir + "/" + name) << std::string (bytes, 'x');
        return dir + "/" + name;
    };
    EXPECT_FALSE (SceneRenderer::isCacheValid (""));
    EXPECT_FALSE (SceneRenderer::isCacheValid (dir + "/missing.wav"));
    // 43 and 44 bytes straddle the limit: a file shorter than a plain WAV header cannot be a
    // finished render.
    EXPECT_FALSE (SceneRenderer::isCacheValid (write ("a.wav", 43)));
    EXPECT_TRUE (SceneRenderer::isCacheValid (write ("b.wav", 44)));
    write ("notes.txt", 10);
    // A name that is nothing but ".wav" has no extension for std::filesystem, so it is not
    // counted. With the extension compared case-sensitively, only a.wav and b.wav remain, which
    // makes the 2 below.
    write (".wav", 10);
    write ("c.WAV", 10);

    nuvtest::captureLogOutput();
    EXPECT_EQ (renderer->clearCache(), 2);
    EXPECT_EQ (nuvtest::takeLogOutput(), "[SceneRenderer] Cleared 2 cached files\n");
    EXPECT_TRUE (std::filesystem::exists (dir + "/notes.txt"));
    EXPECT_TRUE (std::filesystem::exists (dir + "/c.WAV"));
}

//==============================================================================
using SceneRendererThreadTest = SceneRendererTest;

TEST_F (SceneRendererThreadTest, OffThreadRenderEqualsTheOnThreadOne)
{
    addSineTrack ("a", 440);
    addSineTrack ("b", 550);
    auto outside = addTrack ("outside");
    scene->setMute (true);

    const auto onThread = path ("on.wav");
    ASSERT_TRUE (render (onThread).success);

    const auto offThread = path ("off.wav");
    std::atomic<bool> done { false };
    RenderResult result;
    // The job renders while this thread keeps pumping messages below. Joining at once would block
    // the message thread for the whole render.
    std::thread job ([&]
    {
        result = renderer->renderSceneToFile (*edit, "Scene 1", offThread, RenderOptions());
        // Set after result is written, so the loop cannot end before the result is complete.
        done = true;
    });

    bool sawHolding = false;
    bool toggled = false;
    while (! done)
    {
        pump (5);
        if (renderer->isRenderHoldingEdit())
        {
            sawHolding = true;
            // The toggled track lies outside the scene, so the changes must not reach the rendered
            // file either.
            outside->setMute (! toggled);   // the message thread still owns the Edit
            toggled = ! toggled;
        }
    }
    job.join();
    pump (20);

    ASSERT_TRUE (result.success) << result.errorMessage;
    // Guards the test itself: had the flag never been seen, the toggling would not have run and
    // the comparison would prove less.
    EXPECT_TRUE (sawHolding);
    EXPECT_FALSE (renderer->isRenderHoldingEdit());
    EXPECT_TRUE (scene->isMuted (false));
    EXPECT_TRUE (juce::File (onThread).hasIdenticalContentTo (juce::File (offThread)));
}

TEST_F (SceneRendererThreadTest, OneRenderAtATime)
{
    addSineTrack ("a", 440);
    std::atomic<bool> done { false };
    RenderResult first;
    std::thread job ([&]
    {
        // The 300 ms initial delay keeps this render busy long enough for the second one to
        // collide with it.
        first = renderer->renderSceneToFile (*edit, "Scene 1", path ("first.wav"),
                                             RenderOptions::fromJson ({ { "initDelayMs", 300 }, { "pumpMessageLoop", true } }));
        done = true;
    });

    // done is checked too, so a first render that fails early ends the wait instead of hanging the
    // test.
    while (! renderer->isRenderHoldingEdit() && ! done)
        pump (2);
    nuvtest::captureLogErrors();
    const auto second = render (path ("second.wav"));
    // Ends the capture and drops the text; only the returned message matters here.
    nuvtest::takeLogErrors();
    EXPECT_FALSE (second.success);
    EXPECT_EQ (second.errorMessage, "Another render is in progress");

    // The refused call must not disturb the running one, which is left to finish and has to
    // succeed.
    while (! done)
        pump (5);
    job.join();
    EXPECT_TRUE (first.success) << first.errorMessage;
}

TEST_F (SceneRendererThreadTest, AbortEndsARenderWithinASecond)
{
    addSineTrack ("a", 440);
    auto t = addSineTrack ("b", 550);
    t->setMute (true);
    edit->getTransport().ensureContextAllocated (true);

    // Over half an hour at a low rate: far longer than the test waits, even
    // with the stems already decoded by the live context.
    const auto out = path ("aborted.wav");
    std::atomic<bool> abort { false }, done { false };
    // Both times are taken where the event happens, so the pumping intervals of this thread do not
    // add to the measured delay.
    std::atomic<std::int64_t> abortedAt { 0 }, endedAt { 0 };
    auto nowMs = [] { return juce::Time::currentTimeMillis(); };
    RenderResult result;
    std::thread job ([&]
    {
        // 1000 bars at 2 s each are 2000 s, or 16 million frames at 8000 Hz. The last argument is
        // polled for the abort request and returns the atomic set by the test.
        result = renderer->renderSceneToFile (*edit, "Scene 1", out,
                                              RenderOptions::fromJson ({ { "loopBars", 1000 }, { "sampleRate", 8000 } }),
                                              [&] { return abort.load(); });
        endedAt = nowMs();
        done = true;
    });

    while (! renderer->isRenderHoldingEdit() && ! done)
        pump (2);
    // Gives the render time to get under way, so the abort arrives in the middle of it rather than
    // before it begins.
    pump (100);
    // Read before the flag is raised, so the measured delay can only come out longer than the real
    // one, not shorter.
    abortedAt = nowMs();
    abort = true;
    while (! done)
        pump (5);
    job.join();
    pump (50);

    EXPECT_LT (endedAt - abortedAt, 1000);
    EXPECT_FALSE (result.success);
    EXPECT_EQ (result.errorMessage, "Render cancelled: shutting down");
    // A cancelled render leaves neither a partial output nor an intermediate, and the checks below
    // ask for the same restoration as after an exception.
    EXPECT_FALSE (juce::File (out).exists());
    EXPECT_TRUE (noIntermediateLeft());
    EXPECT_TRUE (t->isMuted (false));
    EXPECT_TRUE (t->areClipSlotsEnabled());
    EXPECT_TRUE (edit->getTransport().isPlayContextActive());
    EXPECT_FALSE (renderer->isRenderHoldingEdit());
}
} // namespace
