// Transport on a real engine::Edit (no audio device: the context gets no
// blocks, so positions only move when set).

#include "devices/DummyAudioDevice.h"
#include "devices/VirtualDeviceSetup.h"
#include "project/Transport.h"
#include "tests/support/LogCapture.h"

#include "engine/DeviceManager.h"
#include "engine/Edit.h"
#include "engine/EditPlaybackContext.h"
#include "engine/Engine.h"
#include "engine/PluginCache.h"
#include "engine/ToneGeneratorPlugin.h"

#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>

namespace
{
// The members are built top to bottom and destroyed in reverse, and this order matters: JUCE has
// to be running before the engine exists, the Edit needs the engine, and transport is handed a
// bare pointer to the Edit, so it must go first at teardown.
struct TransportTest : public ::testing::Test
{
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    engine::Engine engine { "TransportTests" };
    std::unique_ptr<engine::Edit> edit = engine::Edit::createSingleTrackEdit (engine);
    Transport transport { edit.get() };
};

// setBPM limits the request to 20..960 and logs that figure, and what ends up stored is further
// limited to 20..300. A request of 1000 is therefore logged as 960 and read back as 300, while 10
// becomes 20 in both places.
TEST_F (TransportTest, TempoIsClampedTwiceAndTheLogShowsTheValuePassed)
{
    const struct
    {
        double requested;
        const char* logged;
        double stored;
    } cases[] = {
        { 10.0, "20", 20.0 },
        { 20.0, "20", 20.0 },
        { 90.5, "90.5", 90.5 },
        { 300.0, "300", 300.0 },
        { 960.0, "960", 300.0 },
        { 1000.0, "960", 300.0 },
    };

    for (const auto& c : cases)
    {
        // Capture restarts for each case because the comparison is with the whole output, so even
        // one additional log line fails it.
        nuvtest::captureLogOutput();
        EXPECT_TRUE (transport.setBPM (c.requested));
        EXPECT_EQ (nuvtest::takeLogOutput(), std::string ("[Transport] Set BPM: ") + c.logged + "\n");
        EXPECT_DOUBLE_EQ (transport.getBPM(), c.stored) << c.requested;
        // Read from the Edit itself, to show that getBPM reports what the Edit holds rather than a
        // number remembered by the Transport.
        EXPECT_DOUBLE_EQ (edit->getTempoSequence().getTempo (0)->getBpm(), c.stored);
    }
}

TEST_F (TransportTest, StateReportsPausedOnlyWhenStoppedAwayFromZero)
{
    // A signature other than 4/4, so that the dump below shows the reported one is not taken from
    // the tempo sequence.
    edit->getTempoSequence().setTimeSignature (3, 8);

    auto state = transport.getState();
    // The dump is compact and its keys are sorted by name, so adding, removing or renaming a key
    // in the state changes this literal.
    EXPECT_EQ (state.dump(), R"({"bpm":120.0,"isPaused":false,"isPlaying":false,"isRecording":false,"looping":false,)"
                             R"("position":0.0,"timeSignatureDenominator":4,"timeSignatureNumerator":4})");

    ASSERT_TRUE (transport.play());
    // Set while playing. No audio blocks arrive in this fixture, so the value is still exactly 2.5
    // when stop is checked further down.
    ASSERT_TRUE (transport.setPosition (2.5));
    state = transport.getState();
    EXPECT_TRUE (state["isPlaying"].get<bool>());
    EXPECT_FALSE (state["isPaused"].get<bool>()) << "playing is not paused";

    ASSERT_TRUE (transport.stop());
    state = transport.getState();
    EXPECT_FALSE (state["isPlaying"].get<bool>());
    EXPECT_TRUE (state["isPaused"].get<bool>());
    EXPECT_DOUBLE_EQ (state["position"].get<double>(), 2.5) << "stop keeps the position";

    // Being stopped is not enough to count as paused: the position must also be away from zero, so
    // a rewind clears the flag.
    transport.setPosition (0.0);
    EXPECT_FALSE (transport.getState()["isPaused"].get<bool>());
}

// The lines are compared as one string, which fixes their order as well as their text. No context
// was allocated beforehand, hence the null entry, and the Edit already reports itself as playing
// by the last state line.
TEST_F (TransportTest, PlayLogsTheStateAroundStarting)
{
    nuvtest::captureLogOutput();
    EXPECT_TRUE (transport.play());
    EXPECT_EQ (nuvtest::takeLogOutput(),
               "[Transport] Before play - isPlaying: false\n"
               "[Transport] Before play - position: 0s\n"
               "[Transport] Edit shouldPlay: true\n"
               "[Transport] PlaybackContext: null\n"
               "[Transport] After play - isPlaying: true\n"
               "[Transport] Play\n");
    EXPECT_TRUE (transport.isPlaying());
    EXPECT_FALSE (transport.isRecording());
}

// The start lies after the end on purpose: 5 s to 2 s has to come back as 5 and 2, neither swapped
// nor rejected.
TEST_F (TransportTest, LoopRangeIsStoredAsGiven)
{
    nuvtest::captureLogOutput();
    EXPECT_TRUE (transport.setLoopRange (5.0, 2.0));
    EXPECT_TRUE (transport.setLooping (true));
    EXPECT_EQ (nuvtest::takeLogOutput(),
               "[Transport] Set loop range: 5s - 2s\n[Transport] Set looping: true\n");

    const auto range = edit->getTransport().getLoopRange();
    EXPECT_DOUBLE_EQ (range.getStart().inSeconds(), 5.0);
    EXPECT_DOUBLE_EQ (range.getEnd().inSeconds(), 2.0);
    EXPECT_TRUE (transport.isLooping());

    EXPECT_TRUE (transport.setLooping (false));
    EXPECT_FALSE (transport.isLooping());
}

TEST_F (TransportTest, PrepareAllocatesAFreedContextAndReportsTheGraph)
{
    // Allocating and then freeing gives a definite starting point without a context, whatever
    // creating the Edit left behind. That forces prepare into its allocating branch.
    edit->getTransport().ensureContextAllocated (false);
    edit->getTransport().freePlaybackContext();
    ASSERT_FALSE (transport.isGraphReady());

    nuvtest::captureLogOutput();
    EXPECT_TRUE (transport.prepare());
    EXPECT_EQ (nuvtest::takeLogOutput(),
               "[Transport] Preparing audio graph for playback...\n"
               "[Transport] Edit shouldPlay: true\n"
               "[Transport] Warning: No playback context available\n"
               "[Transport] Attempting to allocate context...\n"
               "[Transport] Context allocated successfully\n"
               "[Transport] Calling prepareForPlaying at position 0s\n"
               "[Transport] Audio graph prepared and ready for instant playback\n"
               "[Transport] isPlaybackGraphAllocated: true\n");
    EXPECT_TRUE (transport.isGraphReady());

    // With a context already there, prepare just re-prepares it.
    nuvtest::captureLogOutput();
    // The warning belongs to the allocating branch alone, so its absence shows that the existing
    // context was found and used.
    EXPECT_TRUE (transport.prepare());
    EXPECT_EQ (nuvtest::takeLogOutput().find ("No playback context"), std::string::npos);
}

TEST (TransportWithoutEdit, EveryOperationReturnsItsFallback)
{
    // Capture starts before the constructor because the first expected line is logged there. The
    // single comparison below then covers all the calls in between, and shows that of these only
    // the constructor and prepare log anything.
    nuvtest::captureLogOutput();
    Transport transport (nullptr);
    EXPECT_FALSE (transport.play());
    EXPECT_FALSE (transport.stop());
    EXPECT_FALSE (transport.setPosition (1.0));
    EXPECT_FALSE (transport.setBPM (100.0));
    EXPECT_FALSE (transport.setLoopRange (0.0, 1.0));
    EXPECT_FALSE (transport.setLooping (true));
    EXPECT_FALSE (transport.prepare());
    EXPECT_EQ (nuvtest::takeLogOutput(),
               "[Transport] Warning: No Edit provided\n[Transport] prepare() failed: m_edit is null\n");

    // The getters have nothing to ask, so they answer with fixed defaults: position 0, tempo 120
    // and false for each flag.
    EXPECT_DOUBLE_EQ (transport.getPosition(), 0.0);
    EXPECT_DOUBLE_EQ (transport.getBPM(), 120.0);
    EXPECT_FALSE (transport.isPlaying());
    EXPECT_FALSE (transport.isRecording());
    EXPECT_FALSE (transport.isLooping());
    EXPECT_FALSE (transport.isGraphReady());
}

//==============================================================================
// Peaks of what the engine wrote into the virtual device's channels, seen
// from its post-process callback on the device thread.
struct DeviceOutputProbe
{
    // Atomic because the device thread raises these values while the test thread reads and clears
    // them.
    std::array<std::atomic<float>, DummyAudioDevice::maxOutputChannels> peaks {};
    std::atomic<int> blocks { 0 };

    void operator() (float* const* channels, int numChannels, int numSamples)
    {
        // Channels beyond the array are ignored, so a wider device cannot write past its end.
        for (int c = 0; c < numChannels && c < (int) peaks.size(); ++c)
        {
            const auto range = juce::FloatVectorOperations::findMinAndMax (channels[c], numSamples);
            const float peak = juce::jmax (std::abs (range.getStart()), std::abs (range.getEnd()));
            float seen = peaks[(size_t) c].load();
            // Raises the stored peak without a lock. When the exchange fails, seen is reloaded
            // with the current value, so the loop ends once this peak is stored or a higher one is
            // already there. A reset to zero in between just causes another try.
            while (peak > seen && ! peaks[(size_t) c].compare_exchange_weak (seen, peak)) {}
        }
        // Counted last, so a thread that sees the new count also sees the peaks of that block.
        blocks.fetch_add (1);
    }

    // Peaks of whole blocks that started after this call.
    void measureFreshBlocks (int count)
    {
        waitForBlocks (1);   // a block already running may predate the caller's change
        for (auto& p : peaks)
            p.store (0.0f);
        waitForBlocks (count);
    }

    // The target is relative to the count on entry. Waiting runs the message loop in 5 ms slices
    // instead of sleeping, so work posted to the message thread still gets done, and the deadline
    // keeps a dead device from hanging the test. A failed ASSERT here leaves only this function;
    // the calling test goes on.
    void waitForBlocks (int count)
    {
        const int target = blocks.load() + count;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (5);
        while (blocks.load() < target && std::chrono::steady_clock::now() < deadline)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        ASSERT_GE (blocks.load(), target) << "the virtual device stopped calling back";
    }

    // The floor of -200 dB stands in for minus infinity when a channel is silent. A peak of 0.5
    // gives about -6.02 dB.
    float peakDb (int channel) const { return juce::Decibels::gainToDecibels (peaks[(size_t) channel].load(), -200.0f); }
};

// The entry point's virtual path with a real Edit: the device thread runs the
// engine's callback, which plays the published playback context.
TEST (TransportOnTheVirtualDevice, ToneIsHeardThroughTheDeviceCallbackAndThePositionAdvances)
{
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    engine::Engine engine { "TransportTests" };
    auto& devices = engine.getDeviceManager();
    devices.initialise (0, 512);
    devices.enableAllWaveOutputs();

    auto& juceDevices = devices.deviceManager;
    ASSERT_EQ (setUpVirtualDevice (juceDevices), juce::String());
    auto* dummy = dynamic_cast<DummyAudioDevice*> (juceDevices.getCurrentAudioDevice());
    ASSERT_NE (dummy, nullptr);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (100);
    // The track is routed by this ID further down, so the pair has to be known to the device
    // manager first.
    ASSERT_NE (devices.findOutputDeviceForID ("out:1-2"), nullptr);

    auto edit = engine::Edit::createSingleTrackEdit (engine);
    edit->setPlayInStopEnabled (true);
    edit->getTransport().ensureContextAllocated (false);
    auto track = engine::getAudioTracks (*edit).getFirst();
    track->getOutput().setOutputToDeviceID ("out:1-2");
    auto tone = edit->getPluginCache().createNewPlugin (engine::ToneGeneratorPlugin::xmlTypeName, {});
    track->getPluginList().insertPlugin (tone, 0, nullptr);

    DeviceOutputProbe probe;
    // Passed by reference because the probe holds atomics and cannot be copied, and because the
    // test must read the same object that the device thread fills.
    dummy->setPostProcessCallback (std::ref (probe));

    // Stopped, with play-in-stop on: the tone sounds at once, a centred 0.5
    // sine on the track's pair only.
    probe.measureFreshBlocks (4);
    EXPECT_NEAR (probe.peakDb (0), -6.02f, 0.05f);
    EXPECT_NEAR (probe.peakDb (1), -6.02f, 0.05f);
    EXPECT_EQ (probe.peaks[2].load(), 0.0f);
    EXPECT_EQ (probe.peaks[3].load(), 0.0f);

    track->setMute (true);
    // Measured afresh, since the peaks only ever rise and would otherwise still show the tone from
    // before the mute.
    probe.measureFreshBlocks (3);
    EXPECT_EQ (probe.peaks[0].load(), 0.0f) << "muting silences the track";
    track->setMute (false);

    // Playing, the clock advances by each device block's length: position
    // and block count agree within the blocks in flight at either end.
    Transport transport (edit.get());
    EXPECT_EQ (transport.getPosition(), 0.0);
    constexpr double blockSeconds = 512 / 44100.0;
    // Taken before play, so blocks that pass while playback is starting are counted, and the
    // one-block margins below absorb the difference.
    const int blocksAtPlay = probe.blocks.load();
    ASSERT_TRUE (transport.play());

    // The second round shows that the clock keeps moving. After 8 blocks of about 11.6 ms the
    // position must be at least 7 blocks, roughly 0.081 s; after 16 it must be at least 15,
    // roughly 0.174 s.
    for (int round = 0; round < 2; ++round)
    {
        probe.waitForBlocks (8);
        // The device thread may finish a block between any two of these reads, so the position is
        // taken between two counts: the earlier one gives the lower bound and the later one the
        // upper.
        const int blocksBefore = probe.blocks.load();
        const double position = transport.getPosition();
        const int blocksAfter = probe.blocks.load();

        EXPECT_GE (position, (blocksBefore - blocksAtPlay - 1) * blockSeconds) << round;
        EXPECT_LE (position, (blocksAfter - blocksAtPlay + 1) * blockSeconds) << round;
    }
    EXPECT_TRUE (transport.isPlaying());

    ASSERT_TRUE (transport.stop());
    // Lets a block that was in flight at the stop finish before the resting position is read; four
    // further blocks must then leave it unchanged.
    probe.waitForBlocks (2);
    const double stoppedAt = transport.getPosition();
    probe.waitForBlocks (4);
    EXPECT_EQ (transport.getPosition(), stoppedAt) << "stopped, the clock stays";
    EXPECT_TRUE (transport.getState()["isPaused"].get<bool>());

    // The callback refers to the local probe, so it is detached while the probe still exists. The
    // Edit is then released explicitly while the engine is alive.
    dummy->setPostProcessCallback ({});
    edit.reset();
}
} // namespace
