// The performance deck on a real output device: PerformanceDeckCallback as
// the second callback of a juce::AudioDeviceManager next to the engine's,
// with the engine layer's test device type standing in for hardware, driven
// block by block. Players hold constant-valued files, so every channel is
// compared exactly.
//
// The callback's once-only lines and its block counter are shared by the
// whole process: tests count lines from a known start, or over a span of
// blocks that holds a known number of status blocks whatever came before.

#include "decks/DeckAudioPath.h"
#include "decks/DeckManager.h"
#include "decks/SimpleLoopPlayer.h"
#include "renders/SceneRenderer.h"
#include "decks/PerformanceDeckCallback.h"
#include "plugins/PluginManager.h"
#include "project/ProjectManager.h"
#include "project/SceneManager.h"
#include "project/TrackManager.h"
#include "support/Log.h"
#include "tests/support/ConstantWav.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TemporaryFolder.h"

#include "engine/DeviceManager.h"
#include "engine/Edit.h"
#include "engine/Engine.h"
#include "engine/MessageThread.h"
#include "engine/TransportControl.h"

#include "TestDeviceType.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

using nlohmann::json;
using namespace nuvtest;

namespace
{
using Clock = std::chrono::steady_clock;
using engine_test::TestAudioDevice;

// Counts non-overlapping matches anywhere in the text, including inside a longer line, so callers
// end the pattern with a newline when the whole ending matters. The search resumes after the
// length of the match, so the pattern must not be empty.
int countOf (const std::string& text, const std::string& line)
{
    int n = 0;
    for (auto at = text.find (line); at != std::string::npos; at = text.find (line, at + line.size()))
        ++n;
    return n;
}

// Runs the JUCE message loop on the calling thread for the given time and returns afterwards.
// Tests call it wherever asynchronous messages, such as change notifications or work posted by
// another thread, have to be delivered before going on.
void pump (int ms = 50)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (ms);
}

// The server's managers on a test device: the engine with its device
// manager, the project's Edit, the deck manager, the deck audio path wired as
// for a real device.
class RealDeviceDeckThreadTest : public ::testing::Test
{
protected:
    // The body runs after the members are built, so the temporary folder already exists, and
    // before open() creates the engine and the managers, which therefore see only the redirected
    // HOME.
    RealDeviceDeckThreadTest()
    {
        // The value is copied into a string before setenv runs, because the pointer from getenv
        // may not survive a change to the environment.
        if (const char* h = std::getenv ("HOME"))
            savedHome = h;
        setenv ("HOME", home.string().c_str(), 1);
    }

    // Takes things down in the reverse direction of open(). The null checks matter because a
    // failed assertion in open() can leave any of the later managers uncreated.
    ~RealDeviceDeckThreadTest() override
    {
        // The deck callback comes off the device first, while the device manager, the deck manager
        // and the players it reads are all still alive.
        path.remove();
        if (edit != nullptr)
            edit->getTransport().stop (false, false, true);
        // The deck manager lets go of the Edit before the project manager, which handed it out,
        // releases it; the raw edit pointer is not used after that.
        if (decks != nullptr)
            decks->releaseEditReferences();
        if (projects != nullptr)
            projects->releaseEdit();
        if (plugins != nullptr)
            plugins->setEdit (nullptr);
        // The managers were built on the Edit and the engine, so the engine goes last. The JUCE
        // runtime is a member and outlives this body, as do the temporary folders.
        decks.reset();
        scenes.reset();
        plugins.reset();
        tracks.reset();
        projects.reset();
        engine.reset();
        setenv ("HOME", savedHome.c_str(), 1);
    }

    // Opens the named test device at 44100 Hz and the block size, then the
    // managers; wires the deck path unless asked not to.
    void open (const juce::String& deviceName, int blockSize, bool wire = true)
    {
        // The assertions below return from this function only, not from the test, so callers wrap
        // the call in ASSERT_NO_FATAL_FAILURE to stop when the set-up fails.
        engine = std::make_unique<engine::Engine> ("NUV Audio Engine");
        auto& devices = engine->getDeviceManager();
        // Registered before initialise() so that the three fake devices, with four, two and one
        // output channels, can be chosen by name in the setup below.
        devices.deviceManager.addAudioDeviceType (std::make_unique<engine_test::TestDeviceType> (
            std::vector<std::pair<juce::String, juce::StringArray>> { { "Quad", engine_test::makeChannelNames (4) },
                                                                      { "Stereo", engine_test::makeChannelNames (2) },
                                                                      { "Mono", engine_test::makeChannelNames (1) } }));
        devices.initialise (0, 512);
        // Starts from the current setup and changes only the output side, so the remaining fields
        // keep what initialise() chose.
        auto setup = devices.deviceManager.getAudioDeviceSetup();
        setup.outputDeviceName = deviceName;
        setup.sampleRate = 44100.0;
        setup.bufferSize = blockSize;
        setup.useDefaultOutputChannels = true;
        // setAudioDeviceSetup returns an error text, and an empty one means the device opened.
        // Comparing with an empty string prints the reason when it did not.
        ASSERT_EQ (devices.deviceManager.setAudioDeviceSetup (setup, true), juce::String());
        pump();
        // A borrowed pointer: the juce::AudioDeviceManager owns the device, so this is valid only
        // until the device is closed or replaced.
        device = dynamic_cast<TestAudioDevice*> (devices.deviceManager.getCurrentAudioDevice());
        ASSERT_NE (device, nullptr);
        // Tests pass the same block size to runBlocks() and expect it in log lines, so a device
        // that settled on another size must fail here.
        ASSERT_EQ (device->getCurrentBufferSizeSamples(), blockSize);

        projects = std::make_unique<ProjectManager> (*engine);
        edit = projects->getCurrentEdit();
        ASSERT_NE (edit, nullptr);
        tracks = std::make_unique<TrackManager> (edit);
        plugins = std::make_unique<PluginManager> (*engine);
        plugins->setEdit (edit);
        scenes = std::make_unique<SceneManager> (edit);
        decks = std::make_unique<DeckManager> (edit, *engine);
        scenes->setDeckManager (decks.get());
        // Wiring comes last because it needs both an open device and a finished deck manager.
        // Tests that drive their own callback, or check the unwired case, pass false.
        if (wire)
        {
            path.wire (devices.deviceManager, false, *decks);
            ASSERT_NE (path.getCallback(), nullptr);
        }
    }

    juce::AudioDeviceManager& deviceManager() { return engine->getDeviceManager().deviceManager; }

    // Writes one channel per value, each holding that value throughout, and returns the path. The
    // default length is one second at 44100 Hz.
    std::string file (const std::string& name, const std::vector<float>& values, int samples = 44100)
    {
        return writeConstantWav ((files.path() / name).string(), values, samples);
    }

    // Both players loaded with their constants and playing.
    void playBoth()
    {
        // The four constants are all different and are exact binary fractions, so a swapped
        // channel shows and sums can be compared with ==: 0.25 + 0.125 is exactly 0.375, and -0.5
        // + 0.0625 is exactly -0.4375.
        auto* performance = decks->getPerformancePlayer();
        ASSERT_TRUE (performance->loadFile (file ("performance.wav", { 0.25f, -0.5f })));
        ASSERT_TRUE (decks->getPreviewPlayer()->loadFile (file ("preview.wav", { 0.125f, 0.0625f }, 5 * 44100)));
        decks->playPerformanceDeck();
        decks->getPreviewPlayer()->play();
    }

    // Blocks through the device manager, the buffers filled with garbage
    // first; returns the last block.
    juce::AudioBuffer<float> runBlocks (int count, int numChannels, int blockSize)
    {
        // The count must be at least one, because a new AudioBuffer has undefined contents. Only
        // the last block can be inspected; a test that cares about each block calls this with a
        // count of one.
        juce::AudioBuffer<float> block (numChannels, blockSize);
        for (int b = 0; b < count; ++b)
        {
            // Channels get 3, 4, 5 and 6, values no player or tone here produces, so a channel
            // that nobody writes cannot pass for silence or for a player's constant.
            for (int c = 0; c < numChannels; ++c)
                juce::FloatVectorOperations::fill (block.getWritePointer (c), 3.0f + float (c), blockSize);
            // Runs the device's callbacks on the calling thread, so the test thread plays the part
            // of the audio thread and the output is complete on return.
            device->runBlock (block.getArrayOfWritePointers(), numChannels, blockSize);
        }
        return block;
    }

    // The minimum and maximum both equal the value only if every sample does. The comparison is
    // exact, without tolerance.
    static bool constant (const juce::AudioBuffer<float>& b, int channel, float value)
    {
        auto range = juce::FloatVectorOperations::findMinAndMax (b.getReadPointer (channel), b.getNumSamples());
        return range.getStart() == value && range.getEnd() == value;
    }

    // Text for failure messages: shows how far a channel strayed when constant() says no.
    static std::string rangeOf (const juce::AudioBuffer<float>& b, int channel)
    {
        auto range = juce::FloatVectorOperations::findMinAndMax (b.getReadPointer (channel), b.getNumSamples());
        return std::to_string (range.getStart()) + " .. " + std::to_string (range.getEnd());
    }

    std::string savedHome;
    TemporaryFolder home { "nuv-realdeck-home" };
    TemporaryFolder files { "nuv-realdeck-files" };
    // Declared before the engine and the managers, so JUCE is initialised before any of them is
    // created and shut down after the last is destroyed.
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    std::unique_ptr<engine::Engine> engine;
    TestAudioDevice* device = nullptr;
    std::unique_ptr<ProjectManager> projects;
    // Not owned: obtained from the project manager and valid until releaseEdit() is called in the
    // destructor.
    engine::Edit* edit = nullptr;
    std::unique_ptr<TrackManager> tracks;
    std::unique_ptr<PluginManager> plugins;
    std::unique_ptr<SceneManager> scenes;
    std::unique_ptr<DeckManager> decks;
    DeckAudioPath path;
};

// Checks the exact log of wiring and removal, then that the players, though still playing, no
// longer reach the device.
TEST_F (RealDeviceDeckThreadTest, WiringLogsTheDeviceAndRemovalStopsTheCallback)
{
    captureLogOutput();
    ASSERT_NO_FATAL_FAILURE (open ("Quad", 512));
    auto wired = takeLogOutput();
    // Everything before this line is engine and manager start-up output and is ignored. From here
    // to the end the text must match exactly, so any extra line logged during wiring fails the
    // test.
    const auto at = wired.find ("[PerformanceDeckCallback] Created\n");
    ASSERT_NE (at, std::string::npos) << wired;
    EXPECT_EQ (wired.substr (at), "[PerformanceDeckCallback] Created\n"
                                  "[PerformanceDeckCallback] Audio starting: 44100 Hz, 512 samples buffer, "
                                  "preview scratch reserved=2048 samples\n"
                                  "[DeckManager] Audio device callback registered for render pause/resume\n"
                                  "[NUV-AudioEngine] SimpleLoopPlayer wired to channels 3-4 (Real Device: Quad)\n");

    playBoth();
    // Capturing starts again after the players are loaded, which keeps their log lines out of the
    // exact comparison below.
    captureLogOutput();
    path.remove();
    EXPECT_EQ (takeLogOutput(), "[PerformanceDeckCallback] Audio stopped\n[NUV-AudioEngine] PerformanceDeckCallback removed\n");
    EXPECT_EQ (path.getCallback(), nullptr);
    // Only the engine's callback is left: its silence, no deck audio.
    const auto block = runBlocks (2, 4, 512);
    for (int c = 0; c < 4; ++c)
        EXPECT_TRUE (constant (block, c, 0.0f)) << c << ": " << rangeOf (block, c);
}

// The virtual path with a device that is not the virtual one, and no device
// at all: no deck audio path, and no line.
TEST_F (RealDeviceDeckThreadTest, WithoutAMatchingDeviceNothingIsWired)
{
    // Opened without wiring, so each wire() call below is the first thing that could attach a
    // callback. Both players play, so silence can only mean that no deck path exists.
    ASSERT_NO_FATAL_FAILURE (open ("Quad", 512, false));
    playBoth();
    captureLogOutput();
    path.wire (deviceManager(), true, *decks);
    EXPECT_EQ (takeLogOutput(), "");
    EXPECT_EQ (path.getCallback(), nullptr);
    EXPECT_FALSE (path.usesVirtualDevice());
    const auto block = runBlocks (2, 4, 512);
    for (int c = 0; c < 4; ++c)
        EXPECT_TRUE (constant (block, c, 0.0f)) << c << ": " << rangeOf (block, c);
    // Called although nothing was wired: remove() has to cope with an empty path, as it also does
    // in the destructor when set-up stops early.
    path.remove();

    // The device object goes away with this call, so runBlocks() must not be used in the rest of
    // the test.
    deviceManager().closeAudioDevice();
    captureLogOutput();
    path.wire (deviceManager(), false, *decks);
    EXPECT_EQ (takeLogOutput(), "");
    EXPECT_EQ (path.getCallback(), nullptr);
    EXPECT_FALSE (path.usesVirtualDevice());
    path.remove();
}

// Preview on channels 1-2 and performance on 3-4 at the same time, then the preview stopped alone.
TEST_F (RealDeviceDeckThreadTest, FourChannelsCarryEachPlayerOnItsPair)
{
    ASSERT_NO_FATAL_FAILURE (open ("Quad", 512));
    playBoth();
    auto block = runBlocks (3, 4, 512);
    EXPECT_TRUE (constant (block, 0, 0.125f)) << rangeOf (block, 0);
    EXPECT_TRUE (constant (block, 1, 0.0625f)) << rangeOf (block, 1);
    EXPECT_TRUE (constant (block, 2, 0.25f)) << rangeOf (block, 2);
    EXPECT_TRUE (constant (block, 3, -0.5f)) << rangeOf (block, 3);

    decks->getPreviewPlayer()->stop();
    // Looks at each block after the stop rather than only the last, so neither a leftover block of
    // preview nor a gap in the performance's first channel can slip by.
    for (int b = 0; b < 4; ++b)
    {
        block = runBlocks (1, 4, 512);
        EXPECT_TRUE (constant (block, 0, 0.0f) && constant (block, 1, 0.0f)) << "block " << b;
        EXPECT_TRUE (constant (block, 2, 0.25f)) << rangeOf (block, 2);
    }
}

// Two callbacks share channels 3-4 here: the device manager adds their outputs, so the engine's
// tone and the deck's constant must both be present.
TEST_F (RealDeviceDeckThreadTest, EngineToneOnTheSamePairIsSummedWithThePerformance)
{
    ASSERT_NO_FATAL_FAILURE (open ("Quad", 512));
    ASSERT_TRUE (plugins->loadToneGenerator ("1001", 440.0, 0.5));
    ASSERT_TRUE (tracks->setTrackOutputDevice ("1001", "out:3-4"));
    auto& transport = edit->getTransport();
    transport.ensureContextAllocated (false);
    transport.play (false);
    // Gives the message loop time to finish starting playback before blocks are run.
    pump (100);
    playBoth();

    // Two seconds: the tone (0.5 peak) rides on the constants.
    juce::AudioBuffer<float> all (4, 0);
    // Start values lie outside the range of the expected signal, so the first measured block
    // replaces them all.
    float low[4] = { 9, 9, 9, 9 }, high[4] = { -9, -9, -9, -9 };
    // 172 blocks of 512 samples are 88064 samples, just under two seconds. The first 20 are
    // skipped, which leaves 152 blocks, about 1.76 seconds or some 776 periods of the 440 Hz tone,
    // enough to meet its peaks closely.
    for (int b = 0; b < 172; ++b)
    {
        const auto block = runBlocks (1, 4, 512);
        if (b < 20)
            continue;   // the graph settles
        for (int c = 0; c < 4; ++c)
        {
            auto range = juce::FloatVectorOperations::findMinAndMax (block.getReadPointer (c), 512);
            low[c] = std::min (low[c], range.getStart());
            high[c] = std::max (high[c], range.getEnd());
        }
    }
    // The constant shifts the tone's swing of 0.5 either way: channel 3 runs from -0.25 to 0.75
    // and channel 4 from -1.0 to 0.0. The tolerance is there because samples need not land exactly
    // on a peak.
    EXPECT_NEAR (high[2], 0.25f + 0.5f, 0.01f);
    EXPECT_NEAR (low[2], 0.25f - 0.5f, 0.01f);
    EXPECT_NEAR (high[3], -0.5f + 0.5f, 0.01f);
    EXPECT_NEAR (low[3], -0.5f - 0.5f, 0.01f);
    // Exact again on channels 1-2: even a trace of the tone leaking into the preview's pair would
    // widen the range.
    EXPECT_EQ (low[0], 0.125f);
    EXPECT_EQ (high[0], 0.125f);
    EXPECT_EQ (low[1], 0.0625f);
    EXPECT_EQ (high[1], 0.0625f);
    transport.stop (false, false, true);
}

// Pairs the device lacks fall back to channels 1-2, each with one line.
TEST_F (RealDeviceDeckThreadTest, MissingPairsFallBackToTheFirstTwoChannels)
{
    // With two channels both players land on the same pair, so the sums are expected: 0.25 + 0.125
    // = 0.375 on the left and -0.5 + 0.0625 = -0.4375 on the right.
    ASSERT_NO_FATAL_FAILURE (open ("Stereo", 512));
    playBoth();
    captureLogOutput();
    auto block = runBlocks (3, 2, 512);
    const auto firstRun = takeLogOutput();
    EXPECT_TRUE (constant (block, 0, 0.375f)) << rangeOf (block, 0);
    EXPECT_TRUE (constant (block, 1, -0.4375f)) << rangeOf (block, 1);
    const std::string line = "[PerformanceDeckCallback] Configured channels 3-4 not available (only 2 channels) - "
                             "rendering to channels 1-2 (JUCE sums with Tracktion)\n";
    // An earlier test in the same process may already have used up the once-only line, so in a
    // full run only a repeat can be ruled out. When this is the only test selected, the line must
    // appear exactly once.
    EXPECT_LE (countOf (firstRun, line), 1);
    if (::testing::UnitTest::GetInstance()->test_to_run_count() == 1)
    {
        EXPECT_EQ (countOf (firstRun, line), 1) << firstRun;
    }

    // The preview's own fallback, on a device with four channels.
    auto callback = std::make_unique<PerformanceDeckCallback> (*decks);
    TestAudioDevice quad ("Quad", engine_test::makeChannelNames (4));
    // The outputs are a bit mask: 15 has bits 0 to 3 set, which opens all four channels.
    quad.open ({}, 15, 44100.0, 512);
    // This callback is driven by hand and never added to a device manager, so it must be told
    // about the device before its first block, which is when it reserves the preview scratch.
    callback->audioDeviceAboutToStart (&quad);
    // Channel numbers are zero-based here and one-based in the log: 4 and 5 appear as "5-6",
    // beyond the four channels available.
    decks->getPreviewPlayer()->setOutputChannels (4, 5);
    decks->getPerformancePlayer()->stop();
    juce::AudioBuffer<float> four (4, 512);
    captureLogOutput();
    for (int b = 0; b < 3; ++b)
        callback->audioDeviceIOCallbackWithContext (nullptr, 0, four.getArrayOfWritePointers(), 4, 512, {});
    const auto previewRun = takeLogOutput();
    const std::string previewLine = "[PerformanceDeckCallback] Preview configured channels 5-6 not available "
                                    "(only 4 channels) - mixing preview into channels 1-2\n";
    EXPECT_LE (countOf (previewRun, previewLine), 1);
    if (::testing::UnitTest::GetInstance()->test_to_run_count() == 1)
    {
        EXPECT_EQ (countOf (previewRun, previewLine), 1) << previewRun;
    }
    EXPECT_TRUE (constant (four, 0, 0.125f) && constant (four, 1, 0.0625f)) << rangeOf (four, 0);
    // The performance is stopped and the preview has moved to channels 1-2. The buffer was never
    // cleared by the test, so the callback itself has to silence channels 3-4.
    EXPECT_TRUE (constant (four, 2, 0.0f) && constant (four, 3, 0.0f));
}

// No stereo pair exists, not even for the fallback, so both players stay silent while the warning
// repeats at a fixed interval.
TEST_F (RealDeviceDeckThreadTest, OneChannelPlaysNothingAndWarnsEveryFiveThousandBlocks)
{
    ASSERT_NO_FATAL_FAILURE (open ("Mono", 64));
    playBoth();
    captureLogOutput();
    // Any 5000 blocks in a row hold exactly one status block.
    juce::AudioBuffer<float> mono (1, 64);
    // 10000 blocks are two full spans of 5000, so exactly two status blocks fall within them
    // wherever the process-wide counter stood at the start.
    for (int b = 0; b < 10000; ++b)
    {
        mono.clear();
        device->runBlock (mono.getArrayOfWritePointers(), 1, 64);
        // An assertion rather than an expectation, so a fault ends the test at the first bad block
        // instead of reporting thousands.
        ASSERT_EQ (mono.getMagnitude (0, 0, 64), 0.0f) << "block " << b;
    }
    const auto out = takeLogOutput();
    EXPECT_EQ (countOf (out, "[PerformanceDeckCallback] WARNING: No valid output channels! numOutputChannels=1\n"), 2) << out;
    EXPECT_EQ (countOf (out, "[PerformanceDeckCallback] audioDeviceIOCallback: 1 output channels, 64 samples, routing to ch 3-4\n"), 2);
    EXPECT_LE (countOf (out, "[PerformanceDeckCallback] Preview configured channels 1-2 not available (only 1 channels)"), 1);
    if (::testing::UnitTest::GetInstance()->test_to_run_count() == 1)
    {
        EXPECT_EQ (countOf (out, "[PerformanceDeckCallback] Preview configured channels 1-2 not available (only 1 channels) "
                                 "- mixing preview into channels 1-2\n"), 1) << out;
    }
}

// A block longer than the scratch reserved at start: the performance plays,
// the preview sits that block out.
TEST_F (RealDeviceDeckThreadTest, ABlockLongerThanTheScratchLeavesOutOnlyThePreview)
{
    // Left unwired so that the test's own callback can be given block sizes other than the
    // device's 1024.
    ASSERT_NO_FATAL_FAILURE (open ("Quad", 1024, false));
    playBoth();
    PerformanceDeckCallback callback (*decks);
    captureLogOutput();
    callback.audioDeviceAboutToStart (device);
    EXPECT_NE (takeLogOutput().find ("1024 samples buffer, preview scratch reserved=2048 samples\n"), std::string::npos);

    // The sizes cover below, above and exactly at the 2048 reserved samples. Ending with 2048 also
    // shows that the preview comes back after the block it missed.
    for (const int numSamples : { 1024, 4096, 2048 })
    {
        juce::AudioBuffer<float> block (4, numSamples);
        for (int c = 0; c < 4; ++c)
            juce::FloatVectorOperations::fill (block.getWritePointer (c), 9.0f, numSamples);
        callback.audioDeviceIOCallbackWithContext (nullptr, 0, block.getArrayOfWritePointers(), 4, numSamples, {});
        const float preview = numSamples > 2048 ? 0.0f : 0.125f;
        EXPECT_TRUE (constant (block, 0, preview)) << numSamples << ": " << rangeOf (block, 0);
        EXPECT_TRUE (constant (block, 2, 0.25f)) << numSamples << ": " << rangeOf (block, 2);
    }
}

// The callback compares the playing state at each block with the last one it saw, so a change is
// logged by the block that follows it, not by the play or stop call.
TEST_F (RealDeviceDeckThreadTest, PlaybackChangesAreLoggedOnceAtTheNextBlock)
{
    ASSERT_NO_FATAL_FAILURE (open ("Quad", 512));
    ASSERT_TRUE (decks->getPerformancePlayer()->loadFile (file ("p.wav", { 0.25f, -0.5f })));
    runBlocks (1, 4, 512);   // whatever an earlier test left in the shared state

    captureLogOutput();
    decks->playPerformanceDeck();
    // Three blocks per state: one to log the change and two more that must stay quiet.
    runBlocks (3, 4, 512);
    decks->stopPerformanceDeck();
    runBlocks (3, 4, 512);
    const auto out = takeLogOutput();
    EXPECT_EQ (countOf (out, "[PerformanceDeckCallback] PLAYBACK STATE CHANGE: isPlaying=1\n"), 1) << out;
    EXPECT_EQ (countOf (out, "[PerformanceDeckCallback] PLAYBACK STATE CHANGE: isPlaying=0\n"), 1) << out;
    // The start must be logged while the blocks run, before the stop command, and not held back
    // until later.
    EXPECT_LT (out.find ("isPlaying=1"), out.find ("[DeckManager] Performance deck: STOP\n"));
}

// Every render takes the callback off the device and puts it back, also a
// render that fails; no device change is announced for it.
TEST_F (RealDeviceDeckThreadTest, RendersDetachTheCallbackAndRestoreIt)
{
    ASSERT_NO_FATAL_FAILURE (open ("Quad", 512));
    int changes = 0;
    // Counts change messages from the engine's device manager. JUCE delivers such messages through
    // the message loop, which is why the test pumps before it reads the count and removes the
    // listener.
    struct Counter : juce::ChangeListener
    {
        int& n;
        explicit Counter (int& count) : n (count) {}
        void changeListenerCallback (juce::ChangeBroadcaster*) override { ++n; }
    } counter (changes);
    engine->getDeviceManager().addChangeListener (&counter);

    captureLogOutput();
    // Neither scene exists, so both renders fail. That is the harder case, since the callback has
    // to be restored on the failing path too.
    auto failed = decks->renderSceneOnly ("missing scene", {});
    auto loaded = decks->loadSceneToPerformanceDeck ("missing scene", {});
    pump (100);
    const auto out = takeLogOutput();
    engine->getDeviceManager().removeChangeListener (&counter);
    EXPECT_FALSE (failed.success);
    EXPECT_FALSE (loaded.success);
    EXPECT_EQ (countOf (out, "[DeckManager] Removing audio callback for clean offline render\n"), 2) << out;
    EXPECT_EQ (countOf (out, "[DeckManager] Audio callback restored after render\n"), 2) << out;
    // The order for one render: the callback stops before rendering begins and starts again before
    // the restore is reported. The cache path is computed because it lies under the temporary
    // HOME.
    const std::vector<std::string> oneRender { "[DeckManager] Removing audio callback for clean offline render",
                                               "[PerformanceDeckCallback] Audio stopped",
                                               "[SceneRenderer] Rendering scene 'missing scene' to '"
                                                   + SceneRenderer::generateCachePath ("missing scene", {}) + "'",
                                               "[PerformanceDeckCallback] Audio starting: 44100 Hz, 512 samples buffer, "
                                               "preview scratch reserved=2048 samples",
                                               "[DeckManager] Audio callback restored after render" };
    auto both = oneRender;
    // Two sequences in a row, so the first render must have restored the callback before the
    // second takes it off.
    both.insert (both.end(), oneRender.begin(), oneRender.end());
    expectLinesInOrder (out, both);
    EXPECT_EQ (changes, 0);

    // Still attached: the performance plays.
    playBoth();
    EXPECT_TRUE (constant (runBlocks (2, 4, 512), 2, 0.25f));
}

// On a job's thread the callback is still taken off and put back on the
// message thread, which the test keeps running meanwhile.
TEST_F (RealDeviceDeckThreadTest, AnOffThreadRenderMovesTheCallbackOnTheMessageThread)
{
    ASSERT_NO_FATAL_FAILURE (open ("Quad", 512));
    // Passes each start and stop on to the real callback after noting whether it came on the
    // message thread. The counters are atomic because a call from the job's thread is the very
    // thing being looked for.
    struct ThreadRecorder : PerformanceDeckCallback
    {
        using PerformanceDeckCallback::PerformanceDeckCallback;
        std::atomic<int> starts { 0 }, stops { 0 }, offThread { 0 };
        void audioDeviceAboutToStart (juce::AudioIODevice* d) override
        {
            offThread += engine::isMessageThread() ? 0 : 1;
            ++starts;
            PerformanceDeckCallback::audioDeviceAboutToStart (d);
        }
        void audioDeviceStopped() override
        {
            offThread += engine::isMessageThread() ? 0 : 1;
            ++stops;
            PerformanceDeckCallback::audioDeviceStopped();
        }
    };
    // The fixture's own callback is taken off first, so the recorder is the only deck callback on
    // the device and the one the deck manager moves.
    path.remove();
    ThreadRecorder recorder (*decks);
    deviceManager().addAudioCallback (&recorder);
    decks->setAudioDeviceCallback (&deviceManager(), &recorder);
    // Adding a callback to a running device starts it at once; that start is not the render's, so
    // the count begins again here.
    recorder.starts = 0;

    std::atomic<bool> finished { false };
    RenderResult result;
    std::thread job ([&] {
        result = decks->renderSceneOnly ("no such scene", {});
        finished = true;
    });
    const auto deadline = Clock::now() + 20s;
    // The job's render needs the message thread to move the callback, so this loop must keep
    // dispatching; joining straight away would block the thread the job is waiting for.
    while (! finished && Clock::now() < deadline)
        pump (5);
    // The result is a plain struct written by the job, so it is read only after the join.
    job.join();
    pump (20);

    EXPECT_FALSE (result.success);
    EXPECT_EQ (result.errorMessage, "No tracks found for scene: no such scene");
    // One stop and one start, none of them off the message thread: a single detach and restore,
    // although the render failed for lack of tracks.
    EXPECT_EQ (recorder.stops.load(), 1);
    EXPECT_EQ (recorder.starts.load(), 1);
    EXPECT_EQ (recorder.offThread.load(), 0);
    // The recorder lives on this stack frame. The deck manager forgets it first, so that no render
    // can put it back, and then the device lets go of it before it is destroyed.
    decks->clearAudioDeviceCallback();
    deviceManager().removeAudioCallback (&recorder);
}
} // namespace
