/*
 * Gives engine tests a ready Edit and a way to measure its output without hardware. EditFixture
 * sets up the engine, names the output channels and then creates the Edit, and its helpers add
 * tracks, folders and tone sources to it. OutputCapture pulls blocks from a playback context into
 * one long buffer, and its level readings describe whatever the last render call left there.
 */
#pragma once

#include "engine/DeviceManager.h"
#include "engine/Edit.h"
#include "engine/EditPlaybackContext.h"
#include "engine/Engine.h"
#include "engine/Identifiers.h"
#include "engine/LevelMeterPlugin.h"
#include "engine/PluginManager.h"
#include "engine/ToneGeneratorPlugin.h"
#include "engine/VCAPlugin.h"
#include "engine/VolumeAndPanPlugin.h"

#include <gtest/gtest.h>

#include <juce_events/juce_events.h>

// An engine without an audio device and with four fake output channels
// ("out:1-2", "out:3-4"), and an Edit on it.
struct EditFixture : public ::testing::Test
{
    // Declared first and so destroyed last: JUCE stays initialised until the Edit and the engine
    // are gone.
    juce::ScopedJuceInitialiser_GUI juceInit;
    engine::Engine engine { "EditTests" };
    std::unique_ptr<engine::Edit> edit;

    EditFixture()
    {
        engine.getDeviceManager().setChannelNamesForTesting ({ "Out 1", "Out 2", "Out 3", "Out 4" });
        edit = std::make_unique<engine::Edit> (engine, juce::ValueTree());
    }

    ~EditFixture() override { edit.reset(); }

    // Blocks the caller while the message loop runs for `ms` milliseconds, so queued asynchronous
    // callbacks are delivered before a test checks their effect.
    static void pump (int ms = 20) { juce::MessageManager::getInstance()->runDispatchLoopUntil (ms); }

    // Appends the track: the last existing sibling is passed as the preceding track, or null when
    // there is none yet. addFolder always passes null there.
    engine::AudioTrack::Ptr addTrack (const juce::String& name, engine::Track* parent = nullptr)
    {
        engine::Track* preceding = nullptr;
        if (parent != nullptr && ! parent->getChildTracks().isEmpty())
            preceding = parent->getChildTracks().getLast().get();
        else if (parent == nullptr && ! edit->getTopLevelTracks().isEmpty())
            preceding = edit->getTopLevelTracks().getLast().get();
        auto t = edit->insertNewAudioTrack ({ parent, preceding }, nullptr, true);
        t->setName (name);
        return t;
    }

    engine::FolderTrack::Ptr addFolder (const juce::String& name, bool submix, engine::Track* parent = nullptr)
    {
        auto f = edit->insertNewFolderTrack ({ parent, nullptr }, nullptr, submix);
        f->setName (name);
        return f;
    }

    engine::ToneGeneratorPlugin* addTone (engine::AudioTrack& t, float level = 0.5f)
    {
        auto p = edit->getPluginCache().createNewPlugin (engine::ToneGeneratorPlugin::xmlTypeName, {});
        auto* tone = dynamic_cast<engine::ToneGeneratorPlugin*> (p.get());
        tone->levelParam->setParameter (level);
        // Index 0 puts the tone at the head of the list, so an effect inserted at index 1 comes
        // after it.
        t.getPluginList().insertPlugin (p, 0, nullptr);
        return tone;
    }

    juce::StringArray trackNames() const
    {
        juce::StringArray names;
        for (auto* t : engine::getAllTracks (*edit))
            names.add (t->getName());
        return names;
    }
};

// Four output channels driven through the context like the device does.
struct OutputCapture
{
    static constexpr int numChannels = 4;
    juce::AudioBuffer<float> buffer { numChannels, 512 };

    void render (engine::EditPlaybackContext& context, int numBlocks, int blockSize = 512)
    {
        // A new call replaces the earlier capture; 40 blocks of 512 give 20480 samples per
        // channel.
        buffer.setSize (numChannels, blockSize * numBlocks);
        juce::AudioBuffer<float> block (numChannels, blockSize);
        for (int b = 0; b < numBlocks; ++b)
        {
            context.processBlock (block.getArrayOfWritePointers(), numChannels, blockSize);
            for (int ch = 0; ch < numChannels; ++ch)
                buffer.copyFrom (ch, b * blockSize, block, ch, 0, blockSize);
        }
    }

    float peakDb (int channel) const
    {
        return juce::Decibels::gainToDecibels (buffer.getMagnitude (channel, 0, buffer.getNumSamples()), -200.0f);
    }

    // Compares with exact zero, so one tiny nonzero sample is enough to fail, where peakDb would
    // just report a very low level.
    bool isSilent (int channel) const { return buffer.getMagnitude (channel, 0, buffer.getNumSamples()) == 0.0f; }
};
