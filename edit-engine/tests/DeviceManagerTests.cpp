/*
 * Checks how output channels turn into a list of wave outputs, how that list lives through device
 * changes, and what the audio callback writes into the driver's buffers. The fixture registers
 * fake devices with the real JUCE device manager, so opening and switching follow JUCE's own path;
 * other tests set channel names or call the engine callback directly, without a device. Change
 * notices and configuration callbacks travel through the message loop, so tests pump it before
 * they read a counter. Published sources are locals of the test and are unpublished before they go
 * out of scope.
 */
#include "TestDeviceType.h"

#include "engine/DeviceManager.h"
#include "engine/Engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using engine_test::makeChannelNames;
using engine_test::TestAudioDevice;
using engine_test::TestDeviceType;

namespace
{

// Runs the message loop so that posted messages arrive. Tests that expect no notice pump as well,
// because a notice still in the queue would go unseen.
void pump (int milliseconds = 40)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

// Counts delivered messages, not requests: JUCE merges change messages that are pending together
// into one. It registers for its whole lifetime, so the broadcaster has to outlive it.
class ChangeCounter : private juce::ChangeListener
{
public:
    explicit ChangeCounter (juce::ChangeBroadcaster& b) : broadcaster (b) { broadcaster.addChangeListener (this); }
    ~ChangeCounter() override { broadcaster.removeChangeListener (this); }

    int count = 0;

private:
    void changeListenerCallback (juce::ChangeBroadcaster*) override { ++count; }
    juce::ChangeBroadcaster& broadcaster;
};

// Writes channel c, sample i as c + i / 1000, so every sample is known.
class PatternSource : public engine::AudioRenderSource
{
public:
    // The checks call this same function, so they can compare floats exactly. Channel 2, sample 5
    // is 2.005.
    static float expected (int channel, int sample) { return (float) channel + (float) sample / 1000.0f; }

    void processBlock (float* const* outputs, int numChannels, int numSamples) noexcept override
    {
        for (int c = 0; c < numChannels; ++c)
            if (outputs[c] != nullptr)
                for (int i = 0; i < numSamples; ++i)
                    outputs[c][i] = expected (c, i);
    }

    void deviceConfigurationChanged() override
    {
        ++configurationChanges;
        // The flag is and-ed with its old value, so one call on a wrong thread keeps it false for
        // good.
        calledOnMessageThread = calledOnMessageThread
                                && juce::MessageManager::getInstance()->isThisTheMessageThread();
    }

    int configurationChanges = 0;
    bool calledOnMessageThread = true;
};

// A second JUCE callback, like the decks' one: adds a constant everywhere.
class ConstantWriter : public juce::AudioIODeviceCallback
{
public:
    void audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs, int numOutputs,
                                           int numSamples, const juce::AudioIODeviceCallbackContext&) override
    {
        // Overwrites instead of adding; the summing is left to JUCE, which mixes the callbacks.
        for (int c = 0; c < numOutputs; ++c)
            if (outputs[c] != nullptr)
                juce::FloatVectorOperations::fill (outputs[c], 0.5f, numSamples);
    }

    void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}
};

// Buffers full of garbage, as a driver may hand them over.
struct GarbageBlock
{
    GarbageBlock (int channels, int samples) : buffer (channels, samples) { refill(); }

    void refill()
    {
        // 1234.5 is far from anything the sources here write, so a sample nobody touched is easy
        // to tell apart.
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (c), 1234.5f, buffer.getNumSamples());
    }

    float* const* pointers() { return buffer.getArrayOfWritePointers(); }

    juce::AudioBuffer<float> buffer;
};

// Each entry differs from "Quad" in one respect: Hexa adds a pair, Stereo drops one, QuadRenamed
// changes only the channel names, and QuadTwin has the same channels under another device name.
const std::vector<std::pair<juce::String, juce::StringArray>> testDevices {
    { "Quad", makeChannelNames (4) },
    { "Hexa", makeChannelNames (6) },
    { "Stereo", makeChannelNames (2) },
    { "QuadRenamed", makeChannelNames (4, "Line ") },
    { "QuadTwin", makeChannelNames (4) },
};

class DeviceManagerTest : public ::testing::Test
{
protected:
    // Opens the first test device ("Quad") through the real JUCE device manager.
    void initialiseWithTestDevices()
    {
        // The type is registered before initialise() so that the device it opens comes from this
        // list.
        devices.deviceManager.addAudioDeviceType (std::make_unique<TestDeviceType> (testDevices));
        devices.initialise (0, 512);
        pump();
        // A fatal assertion leaves only this helper, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_NE (testDevice(), nullptr);
    }

    void switchTo (const juce::String& deviceName)
    {
        auto setup = devices.deviceManager.getAudioDeviceSetup();
        setup.outputDeviceName = deviceName;
        // Lets JUCE choose the channels for the new device. Otherwise the old channel mask would
        // carry over, and going from Stereo to Quad would open only two channels.
        setup.useDefaultOutputChannels = true;
        // JUCE reports success as an empty error string.
        EXPECT_EQ (devices.deviceManager.setAudioDeviceSetup (setup, true), juce::String());
        pump();
    }

    // Null when no device is open. Ask again after a switch, since the current device is then
    // another object.
    TestAudioDevice* testDevice()
    {
        return dynamic_cast<TestAudioDevice*> (devices.deviceManager.getCurrentAudioDevice());
    }

    // The order of these members matters. JUCE has to be running before the manager is built and
    // until it is gone, and the counter has to unregister before its broadcaster is destroyed.
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    engine::DeviceManager devices;
    ChangeCounter changes { devices };
};

// Channels count from 0 while the IDs count from 1, so "out:3-4" has left 2 and right 3. A right
// channel of -1 marks a mono output.
struct ExpectedOutput
{
    const char* id;
    const char* name;
    int left, right;
};

TEST_F (DeviceManagerTest, OutputTableFollowsChannelCount)
{
    // The index of a row is its channel count. Channels pair up from the front and an odd last one
    // stays mono: five channels give 1-2, 3-4 and 5.
    const std::vector<std::vector<ExpectedOutput>> cases {
        {},
        { { "out:1", "Out 1", 0, -1 } },
        { { "out:1-2", "Out 1 + Out 2", 0, 1 } },
        { { "out:1-2", "Out 1 + Out 2", 0, 1 }, { "out:3", "Out 3", 2, -1 } },
        { { "out:1-2", "Out 1 + Out 2", 0, 1 }, { "out:3-4", "Out 3 + Out 4", 2, 3 } },
        { { "out:1-2", "Out 1 + Out 2", 0, 1 }, { "out:3-4", "Out 3 + Out 4", 2, 3 }, { "out:5", "Out 5", 4, -1 } },
    };

    for (int channels = 0; channels < (int) cases.size(); ++channels)
    {
        SCOPED_TRACE ("channels: " + std::to_string (channels));
        // The same manager is rescanned on each pass, so outputs also have to give way: going from
        // one channel to two replaces "out:1" with "out:1-2".
        devices.setChannelNamesForTesting (makeChannelNames (channels));
        const auto& expected = cases[(size_t) channels];

        // Fatal on a mismatch, because the loop below indexes by the expected size.
        ASSERT_EQ (devices.getNumWaveOutDevices(), (int) expected.size());
        EXPECT_EQ (devices.getNumOutputDevices(), (int) expected.size());
        EXPECT_EQ (devices.getWaveOutDevice (-1), nullptr);
        EXPECT_EQ (devices.getWaveOutDevice ((int) expected.size()), nullptr);
        // With no channels both sides are null, so this holds for the empty row too.
        EXPECT_EQ (devices.getDefaultWaveOutDevice(), devices.getWaveOutDevice (0));

        for (int i = 0; i < (int) expected.size(); ++i)
        {
            auto* output = devices.getWaveOutDevice (i);
            ASSERT_NE (output, nullptr);
            EXPECT_EQ (output->getDeviceID(), expected[(size_t) i].id);
            EXPECT_EQ (output->getName(), expected[(size_t) i].name);
            EXPECT_EQ (output->getLeftChannel(), expected[(size_t) i].left);
            EXPECT_EQ (output->getRightChannel(), expected[(size_t) i].right);
            EXPECT_EQ (output->isStereoPair(), expected[(size_t) i].right >= 0);
            EXPECT_TRUE (output->isEnabled());
            EXPECT_EQ (devices.findOutputDeviceForID (expected[(size_t) i].id), output);
        }
    }
}

TEST_F (DeviceManagerTest, DefaultIsFirstEnabledOutputAndLookupIsExact)
{
    devices.setChannelNamesForTesting (makeChannelNames (6));
    auto* first = devices.getWaveOutDevice (0);
    auto* second = devices.getWaveOutDevice (1);

    // The default is looked up at each call and not remembered: it moves on when the first output
    // is disabled and comes back when that one is enabled again.
    first->setEnabled (false);
    EXPECT_EQ (devices.getDefaultWaveOutDevice(), second);
    EXPECT_EQ (devices.findOutputDeviceForID ("out:1-2"), first) << "a disabled output stays listed";

    for (int i = 0; i < devices.getNumWaveOutDevices(); ++i)
        devices.getWaveOutDevice (i)->setEnabled (false);

    EXPECT_EQ (devices.getDefaultWaveOutDevice(), nullptr);
    EXPECT_EQ (devices.getNumWaveOutDevices(), 3);

    devices.enableAllWaveOutputs();
    EXPECT_EQ (devices.getDefaultWaveOutDevice(), first);

    // Near misses for a six-channel list: half of a pair, wrong case, a trailing space, a pair
    // across two outputs, an empty ID, and a pair past the last channel.
    for (auto* id : { "out:1", "OUT:1-2", "out:1-2 ", "out:2-3", "", "out:7-8" })
        EXPECT_EQ (devices.findOutputDeviceForID (id), nullptr) << id;
}

TEST (DeviceManagerWithoutDevice, ReportsNothing)
{
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    // initialise() is not called, so no device is open and the getters have to answer without one.
    engine::DeviceManager devices;

    EXPECT_EQ (devices.getSampleRate(), 0.0);
    EXPECT_EQ (devices.getBlockSize(), 0);
    EXPECT_EQ (devices.getDefaultWaveOutDevice(), nullptr);
    EXPECT_EQ (devices.getNumWaveOutDevices(), 0);
    EXPECT_EQ (devices.getPublishedContext(), nullptr);
}

TEST_F (DeviceManagerTest, DeviceChangeRescanKeepsSurvivingOutputs)
{
    ASSERT_NO_FATAL_FAILURE (initialiseWithTestDevices());
    EXPECT_EQ (devices.getSampleRate(), testDevice()->getCurrentSampleRate());
    EXPECT_EQ (devices.getBlockSize(), testDevice()->getCurrentBufferSizeSamples());
    ASSERT_EQ (devices.getNumWaveOutDevices(), 2);

    auto* pair12 = devices.getWaveOutDevice (0);
    auto* pair34 = devices.getWaveOutDevice (1);
    // Disabling is a change of its own. Its notice is delivered and the counter reset here, so the
    // next count belongs to the switch alone.
    pair34->setEnabled (false);
    pump();
    changes.count = 0;

    switchTo ("Hexa");
    EXPECT_EQ (changes.count, 1);
    ASSERT_EQ (devices.getNumWaveOutDevices(), 3);
    // Comparing pointers shows that the output object itself is kept, not replaced by an equal
    // one.
    EXPECT_EQ (devices.getWaveOutDevice (0), pair12);
    EXPECT_EQ (devices.getWaveOutDevice (1), pair34);
    EXPECT_FALSE (pair34->isEnabled()) << "a surviving output keeps its flag";
    EXPECT_EQ (devices.getWaveOutDevice (2)->getDeviceID(), "out:5-6");
    EXPECT_TRUE (devices.getWaveOutDevice (2)->isEnabled()) << "a new output starts enabled";

    changes.count = 0;
    switchTo ("Stereo");
    EXPECT_EQ (changes.count, 1);
    ASSERT_EQ (devices.getNumWaveOutDevices(), 1);
    EXPECT_EQ (devices.getWaveOutDevice (0), pair12);
    EXPECT_EQ (devices.findOutputDeviceForID ("out:3-4"), nullptr);
    EXPECT_EQ (pair34->getDeviceID(), "out:3-4") << "a vanished output stays valid";
    pair34->setEnabled (true);   // callers may still use it; not listed, so not announced
    pump();
    EXPECT_EQ (changes.count, 1);

    changes.count = 0;
    switchTo ("QuadRenamed");
    EXPECT_EQ (changes.count, 1);
    EXPECT_EQ (devices.getWaveOutDevice (0), pair12);
    // The ID "out:1-2" is unchanged, so the kept object takes on the new name.
    EXPECT_EQ (pair12->getName(), "Line 1 + Line 2");
    // The ID went away with the Stereo device, which ended the old object's place in the list. The
    // old object is still alive, so the new one cannot have the same address.
    EXPECT_NE (devices.getWaveOutDevice (1), pair34) << "a returning id is a new output";

    changes.count = 0;
    switchTo ("Quad");
    switchTo ("QuadTwin");   // same outputs, other device: still a change
    // switchTo() pumps after each change, so the two notices cannot merge into one.
    EXPECT_EQ (changes.count, 2);
}

TEST_F (DeviceManagerTest, BroadcastsOncePerRealChangeOnly)
{
    ASSERT_NO_FATAL_FAILURE (initialiseWithTestDevices());
    auto* output = devices.getWaveOutDevice (0);
    changes.count = 0;

    // These four calls ask for what is already so: outputs enabled, in stereo pairs, with the
    // channel names of the open device. None may announce anything.
    output->setEnabled (true);
    devices.enableAllWaveOutputs();
    devices.setAllWaveOutputsToStereoPair();
    devices.setChannelNamesForTesting (makeChannelNames (4));

    ConstantWriter other;
    // Adding a callback to a running device starts that callback only; the device and its outputs
    // stay as they are.
    devices.deviceManager.addAudioCallback (&other);
    devices.deviceManager.removeAudioCallback (&other);

    // A restart at another rate is the same device with the same outputs.
    auto setup = devices.deviceManager.getAudioDeviceSetup();
    // Picks whichever rate is not in use, since JUCE does nothing when the setup is unchanged.
    setup.sampleRate = setup.sampleRate == 44100.0 ? 48000.0 : 44100.0;
    EXPECT_EQ (devices.deviceManager.setAudioDeviceSetup (setup, true), juce::String());
    pump();
    // One check covers every step since the reset, as nothing before the pump could be delivered.
    EXPECT_EQ (changes.count, 0);

    output->setEnabled (false);
    // The second call changes nothing, so a single notice is expected.
    output->setEnabled (false);
    pump();
    EXPECT_EQ (changes.count, 1);

    devices.enableAllWaveOutputs();
    pump();
    EXPECT_EQ (changes.count, 2);
}

TEST_F (DeviceManagerTest, CallbackWritesEveryChannel)
{
    ASSERT_NO_FATAL_FAILURE (initialiseWithTestDevices());
    auto* device = testDevice();
    ASSERT_NE (device, nullptr);
    const int channels = device->getNumActiveOutputs();
    // Fatal, because the block with the gap below is written out for four channels.
    ASSERT_EQ (channels, 4);
    constexpr int samples = 64;
    GarbageBlock block (channels, samples);

    // Runs before anything is published: the callback has to clear the garbage itself, as a driver
    // need not hand over silent buffers.
    device->runBlock (block.pointers(), channels, samples);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            ASSERT_EQ (block.buffer.getSample (c, i), 0.0f) << "no source: silence, channel " << c;

    PatternSource source;
    devices.publishContext (&source);
    EXPECT_EQ (devices.getPublishedContext(), &source);

    block.refill();
    device->runBlock (block.pointers(), channels, samples);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            ASSERT_EQ (block.buffer.getSample (c, i), PatternSource::expected (c, i));

    // JUCE sums a second callback from its scratch buffer onto ours.
    ConstantWriter other;
    devices.deviceManager.addAudioCallback (&other);

    // Runs twice to show that the sum does not build up between blocks: channel 0, sample 0 is 0.5
    // both times.
    for (int run = 0; run < 2; ++run)
    {
        block.refill();
        device->runBlock (block.pointers(), channels, samples);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < samples; ++i)
                ASSERT_EQ (block.buffer.getSample (c, i), PatternSource::expected (c, i) + 0.5f);
    }

    devices.deviceManager.removeAudioCallback (&other);

    // Null channel pointers are left alone.
    block.refill();
    float* withGap[] = { block.pointers()[0], nullptr, block.pointers()[2], block.pointers()[3] };
    // Calls the engine callback directly, as the gap is meant for it and not for JUCE's mixing.
    devices.getEngineCallback().audioDeviceIOCallbackWithContext (nullptr, 0, withGap, 4, samples, {});
    // Channel 1 still holds the garbage, and channel 2 below has its own pattern, so the gap does
    // not shift later channels.
    EXPECT_EQ (block.buffer.getSample (1, 0), 1234.5f);
    EXPECT_EQ (block.buffer.getSample (2, 5), PatternSource::expected (2, 5));

    devices.publishContext (nullptr);
    EXPECT_EQ (devices.getPublishedContext(), nullptr);
}

TEST_F (DeviceManagerTest, DisabledOutputIsSilent)
{
    devices.setChannelNamesForTesting (makeChannelNames (5));
    PatternSource source;
    devices.publishContext (&source);
    constexpr int samples = 16;
    GarbageBlock block (5, samples);

    // No device is open in this test, so the block goes straight to the engine callback. Refilling
    // each time keeps an earlier result from passing as a new one.
    auto render = [&]
    {
        block.refill();
        devices.getEngineCallback().audioDeviceIOCallbackWithContext (nullptr, 0, block.pointers(), 5, samples, {});
    };

    devices.findOutputDeviceForID ("out:3-4")->setEnabled (false);
    devices.findOutputDeviceForID ("out:5")->setEnabled (false);
    render();
    // PatternSource fills every channel it is given, so the silence has to come from the engine.
    // Sample 7 is used because the pattern is not zero there, even on channel 0 (0.007).
    for (int c = 0; c < 5; ++c)
        EXPECT_EQ (block.buffer.getSample (c, 7), c < 2 ? PatternSource::expected (c, 7) : 0.0f) << c;

    devices.enableAllWaveOutputs();
    render();
    for (int c = 0; c < 5; ++c)
        EXPECT_EQ (block.buffer.getSample (c, 7), PatternSource::expected (c, 7)) << c;

    devices.publishContext (nullptr);
}

TEST_F (DeviceManagerTest, ConfigurationChangesReachSourceLaterOnMessageThread)
{
    ASSERT_NO_FATAL_FAILURE (initialiseWithTestDevices());
    PatternSource source;
    devices.publishContext (&source);

    // A callback added from a job thread starts there; the rebuild must not.
    std::thread job ([this] { devices.getEngineCallback().audioDeviceAboutToStart (testDevice()); });
    // The thread has finished but the message loop has not run. A count of 0 here and 1 after the
    // pump shows that the call was posted.
    job.join();
    EXPECT_EQ (source.configurationChanges, 0);
    pump();
    EXPECT_EQ (source.configurationChanges, 1);

    // A restart on the message thread (new rate) is posted too.
    auto setup = devices.deviceManager.getAudioDeviceSetup();
    setup.sampleRate = setup.sampleRate == 44100.0 ? 48000.0 : 44100.0;
    EXPECT_EQ (devices.deviceManager.setAudioDeviceSetup (setup, true), juce::String());
    // Still 1, although the restart has returned: the notice waits for the loop even when it
    // starts on the message thread.
    EXPECT_EQ (source.configurationChanges, 1);
    pump();
    // At least one more is expected; the test does not fix how many posts a restart makes.
    EXPECT_GE (source.configurationChanges, 2);
    EXPECT_EQ (devices.getSampleRate(), setup.sampleRate);

    // A changed output list rebuilds.
    const int before = source.configurationChanges;
    devices.setChannelNamesForTesting (makeChannelNames (6));
    pump();
    EXPECT_EQ (source.configurationChanges, before + 1);
    EXPECT_TRUE (source.calledOnMessageThread);

    // Unpublished before delivery: nothing arrives.
    devices.getEngineCallback().audioDeviceAboutToStart (testDevice());
    // A notice is already in the queue at this point, so its receiver has to be looked up on
    // delivery and not when it is posted.
    devices.publishContext (nullptr);
    pump();
    EXPECT_EQ (source.configurationChanges, before + 1);
}

// Notes any block that overlaps or follows the return of an unpublish.
class GuardedSource : public engine::AudioRenderSource
{
public:
    void processBlock (float* const* outputs, int numChannels, int numSamples) noexcept override
    {
        // Both values are read before entered is raised, because the test thread unpublishes as
        // soon as it sees entered move.
        const bool publishedAtStart = published.load();
        const int unpublishesAtStart = unpublishes.load();
        entered.fetch_add (1);

        // Long enough for an unpublish to overlap the block if it does not wait.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds (20);
        while (std::chrono::steady_clock::now() < until)
            for (int c = 0; c < numChannels; ++c)
                if (outputs[c] != nullptr)
                    juce::FloatVectorOperations::fill (outputs[c], 0.25f, numSamples);

        // Catches a block that began after an unpublish and one during which an unpublish
        // returned. The counter is needed besides the flag, since the next round may set published
        // to true again before the block ends.
        if (! publishedAtStart || unpublishes.load() != unpublishesAtStart)
            lateBlocks.fetch_add (1);
    }

    void deviceConfigurationChanged() override {}

    std::atomic<bool> published { false };
    std::atomic<int> unpublishes { 0 };
    std::atomic<int> entered { 0 };
    std::atomic<int> lateBlocks { 0 };
};

TEST_F (DeviceManagerTest, UnpublishWaitsOutRunningBlock)
{
    ASSERT_NO_FATAL_FAILURE (initialiseWithTestDevices());
    auto* device = testDevice();
    ASSERT_NE (device, nullptr);
    device->startThread();

    GuardedSource source;
    int roundsWithBlocks = 0;

    // The overlap depends on timing, so many rounds are run to hit it.
    for (int round = 0; round < 1000; ++round)
    {
        // Set before publishing, so that even the first block finds it true.
        source.published = true;
        devices.publishContext (&source);

        // Unpublish while the device thread is most likely inside processBlock.
        const int before = source.entered.load();
        // Waits at most 20 ms, so the test cannot hang if the device thread runs no block in time.
        const auto giveUp = juce::Time::getMillisecondCounter() + 20;
        while (source.entered.load() == before && juce::Time::getMillisecondCounter() < giveUp)
            std::this_thread::yield();

        if (source.entered.load() != before)
            ++roundsWithBlocks;

        // The flags change only after this returns. Changed earlier, they would mark blocks that
        // the unpublish was still rightly waiting for as late.
        devices.publishContext (nullptr);
        source.published = false;
        source.unpublishes.fetch_add (1);
    }

    // The thread is stopped before the counters are judged and before the source goes out of
    // scope.
    device->stopThread();
    EXPECT_EQ (source.lateBlocks.load(), 0);
    // Without a single round that saw a block, zero late blocks would prove nothing.
    EXPECT_GT (roundsWithBlocks, 0);
    EXPECT_GT (device->blocksRun.load(), 0);
}

TEST (EngineTest, OwnsServicesAndBasicAudioFormats)
{
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    engine::Engine engine ("NUV Audio Engine");

    EXPECT_EQ (engine.getApplicationName(), "NUV Audio Engine");
    // Building an engine opens no device by itself, so there are no outputs yet.
    EXPECT_EQ (engine.getDeviceManager().getNumWaveOutDevices(), 0);

    auto& formats = engine.getAudioFileFormatManager();
    for (auto* extension : { ".wav", ".aiff", ".flac", ".ogg" })
        EXPECT_NE (formats.findFormatForFileExtension (extension), nullptr) << extension;

    EXPECT_EQ (formats.findFormatForFileExtension (".mp3"), nullptr);
}

} // namespace
