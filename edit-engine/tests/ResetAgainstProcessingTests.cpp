#include "EditTestSupport.h"

#include "engine/ExternalPlugin.h"

#include <thread>

using namespace engine;

namespace
{
    // A processor that records whether reset() ever ran while processBlock()
    // did (or the other way round).
    struct OverlapProcessor : public juce::AudioPluginInstance
    {
        // Calls now between enter() and leave(). It is 0 when idle and stays at 1 or below as long
        // as the two methods exclude each other.
        std::atomic<int> inside { 0 };
        std::atomic<int> overlaps { 0 }, blocks { 0 }, resets { 0 };

        OverlapProcessor()
            : juce::AudioPluginInstance (BusesProperties().withInput ("In", juce::AudioChannelSet::stereo())
                                                          .withOutput ("Out", juce::AudioChannelSet::stereo())) {}

        // fetch_add returns the value before the addition. A lone caller gets 0; a second caller
        // that enters before the first has left gets 1 and records one overlap.
        void enter() { if (inside.fetch_add (1) != 0) overlaps.fetch_add (1); }
        void leave() { inside.fetch_sub (1); }
        // The volatile counter keeps the compiler from removing the loop, so each call lasts long
        // enough for a missing lock to show as an overlap.
        void spin() { volatile int x = 0; for (int i = 0; i < 2000; ++i) x = x + 1; }

        // Counted after leave(), so a non-zero count means at least one whole block has finished.
        void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override { enter(); spin(); leave(); blocks++; }
        void reset() override { enter(); spin(); leave(); resets++; }

        void fillInPluginDescription (juce::PluginDescription& d) const override
        {
            // JUCE picks a format by matching pluginFormatName and fileOrIdentifier, so these
            // strings must agree with OverlapFormat::getName() and
            // fileMightContainThisPluginType().
            d.name = "Overlap";
            d.pluginFormatName = "OverlapFormat";
            d.fileOrIdentifier = "overlap";
            d.numInputChannels = d.numOutputChannels = 2;
        }
        const juce::String getName() const override { return "Overlap"; }
        void prepareToPlay (double, int) override {}
        void releaseResources() override {}
        double getTailLengthSeconds() const override { return 0.0; }
        bool acceptsMidi() const override { return false; }
        bool producesMidi() const override { return false; }
        juce::AudioProcessorEditor* createEditor() override { return nullptr; }
        bool hasEditor() const override { return false; }
        int getNumPrograms() override { return 1; }
        int getCurrentProgram() override { return 0; }
        void setCurrentProgram (int) override {}
        const juce::String getProgramName (int) override { return {}; }
        void changeProgramName (int, const juce::String&) override {}
        void getStateInformation (juce::MemoryBlock&) override {}
        void setStateInformation (const void*, int) override {}
    };

    // Hands out the one processor the test watches.
    struct OverlapFormat : public juce::AudioPluginFormat
    {
        // Not owned. It is valid only while the plugin holding the instance is alive.
        OverlapProcessor* lastCreated = nullptr;

        juce::String getName() const override { return "OverlapFormat"; }
        void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>&, const juce::String&) override {}
        bool fileMightContainThisPluginType (const juce::String& f) override { return f == "overlap"; }
        juce::String getNameOfPluginFromIdentifier (const juce::String& id) override { return id; }
        bool pluginNeedsRescanning (const juce::PluginDescription&) override { return false; }
        bool doesPluginStillExist (const juce::PluginDescription&) override { return true; }
        bool canScanForPlugins() const override { return false; }
        bool isTrivialToScan() const override { return true; }
        juce::StringArray searchPathsForPlugins (const juce::FileSearchPath&, bool, bool) override { return {}; }
        juce::FileSearchPath getDefaultLocationsToSearch() override { return {}; }
        bool requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription&) const override { return false; }

        void createPluginInstance (const juce::PluginDescription&, double, int, PluginCreationCallback callback) override
        {
            auto p = std::make_unique<OverlapProcessor>();
            // Taken before the move below, which leaves p empty. The callback runs before this
            // method returns, so the pointer is set once creation is done.
            lastCreated = p.get();
            callback (std::move (p), {});
        }
    };
}

TEST_F (EditFixture, ResetNeverOverlapsProcessing)
{
    // The format manager takes ownership; this pointer is kept only to read lastCreated.
    auto* format = new OverlapFormat();
    engine.getPluginManager().getFormatManager().addFormat (format);

    juce::PluginDescription d;
    OverlapProcessor().fillInPluginDescription (d);
    auto p = edit->getPluginCache().createNewPlugin (ExternalPlugin::xmlTypeName, d);
    ASSERT_NE (p, nullptr);
    auto* processor = format->lastCreated;
    ASSERT_NE (processor, nullptr);
    // Prepared before the thread starts, with the same 64 samples that its buffer holds.
    p->prepare (44100.0, 64);

    std::atomic<bool> stop { false };
    std::thread audio ([&]
    {
        juce::AudioBuffer<float> buffer (2, 64);
        juce::MidiBuffer midi;
        while (! stop.load())
        {
            PluginRenderContext rc { buffer, midi, true, true };
            p->process (rc);
        }
    });

    // Without this wait all the resets could finish before the first block, and the test would
    // pass without any contention.
    while (processor->blocks.load() == 0)
        std::this_thread::yield();

    for (int i = 0; i < 1000; ++i)
        p->reset();

    stop.store (true);
    audio.join();

    // Shows that each reset reached the processor. If the engine dropped some of them, zero
    // overlaps would prove little.
    EXPECT_EQ (processor->resets.load(), 1000);
    EXPECT_GT (processor->blocks.load(), 0);
    EXPECT_EQ (processor->overlaps.load(), 0);
}
