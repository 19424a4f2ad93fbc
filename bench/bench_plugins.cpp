// Plays N tracks of [tone generator, hosted test gain plug-in at -6 dB,
// volume-and-pan, level meter] through the playback graph, block by block
// and as fast as it can, next to the same N hosted instances called directly
// in one bare loop. The ratio is the layer's own cost around hosting.
// Prints figures only; nothing is asserted.

#include "engine/DeviceManager.h"
#include "engine/Edit.h"
#include "engine/EditPlaybackContext.h"
#include "engine/Engine.h"
#include "engine/ExternalPlugin.h"
#include "engine/PluginManager.h"
#include "engine/ToneGeneratorPlugin.h"

#include <juce_events/juce_events.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <vector>

namespace
{
constexpr double sampleRate = 44100.0;
constexpr int blockSize = 512;
constexpr double seconds = 60.0;
constexpr float toneLevel = 0.5f;
constexpr double toneFrequency = 440.0;
constexpr float gainMinus6 = 0.75f;   // normalised Gain of the test plug-in

// The value after "--tracks", with 32 as the default. Anything below 1, including text that atoi
// reads as 0, becomes 1.
int parseTracks (int argc, char** argv)
{
    int tracks = 32;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string (argv[i]) == "--tracks")
            tracks = std::max (1, std::atoi (argv[i + 1]));
    return tracks;
}

double now()
{
    using namespace std::chrono;
    return duration<double> (steady_clock::now().time_since_epoch()).count();
}

// Times the hosted instances with nothing around them but a tone source and a sum. Each track has
// its own instance, buffer and phase, all under the same index. Returns -1.0, which no elapsed
// time can be, if an instance cannot be created.
double runBareLoop (engine::PluginManager& pm, const juce::PluginDescription& d, int numTracks, int numBlocks)
{
    std::vector<std::unique_ptr<juce::AudioPluginInstance>> instances;
    std::vector<juce::AudioBuffer<float>> buffers;
    for (int t = 0; t < numTracks; ++t)
    {
        juce::String error;
        auto instance = pm.getFormatManager().createPluginInstance (d, sampleRate, blockSize, error);
        if (instance == nullptr)
            return -1.0;
        // Parameter 0 takes a normalised value from 0 to 1. It is set before prepareToPlay, so
        // processing starts with the gain already in place.
        instance->getParameters()[0]->setValue (gainMinus6);
        instance->prepareToPlay (sampleRate, blockSize);
        instances.push_back (std::move (instance));
        buffers.emplace_back (2, blockSize);
    }

    // No events are added here; the one buffer is passed to every instance in turn.
    juce::MidiBuffer midi;
    juce::AudioBuffer<float> out (2, blockSize);
    std::vector<double> phases (static_cast<size_t> (numTracks), 0.0);
    const double increment = juce::MathConstants<double>::twoPi * toneFrequency / sampleRate;

    // Loading and preparing the instances can take far longer than a block, so it is kept out of
    // the measured time.
    const double start = now();
    for (int b = 0; b < numBlocks; ++b)
    {
        out.clear();
        for (int t = 0; t < numTracks; ++t)
        {
            auto& buffer = buffers[(size_t) t];
            double p = phases[(size_t) t];
            for (int i = 0; i < blockSize; ++i)
            {
                const float s = toneLevel * static_cast<float> (std::sin (p));
                // setSample overwrites, so the output that the plug-in left here in the previous
                // block needs no clearing. Adding instead would feed that output back in.
                buffer.setSample (0, i, s);
                buffer.setSample (1, i, s);
                p += increment;
            }
            // Carries the phase into the next block, reduced to less than one turn so that it does
            // not grow with the length of the run.
            phases[(size_t) t] = std::fmod (p, juce::MathConstants<double>::twoPi);
            // Processes in place: the buffer goes in holding the tone and comes out holding the
            // plug-in's output, which is what gets summed below.
            instances[(size_t) t]->processBlock (buffer, midi);
            out.addFrom (0, 0, buffer, 0, 0, blockSize);
            out.addFrom (1, 0, buffer, 1, 0, blockSize);
        }
    }
    const double elapsed = now() - start;

    // Runs after the elapsed time is taken, and before the vector destroys the instances on
    // return.
    for (auto& i : instances)
        i->releaseResources();
    return elapsed;
}
} // namespace

int main (int argc, char** argv)
{
    const int numTracks = parseTracks (argc, argv);
    // 2646000 samples in blocks of 512 round up to 5168 blocks, the same count for both
    // measurements.
    const int numBlocks = static_cast<int> (std::ceil (seconds * sampleRate / blockSize));
    const double audioSeconds = numBlocks * blockSize / sampleRate;

    juce::ScopedJuceInitialiser_GUI juceInit;
    engine::Engine engine ("bench-plugins");
    engine.getDeviceManager().setChannelNamesForTesting ({ "Out 1", "Out 2" });
    auto& pm = engine.getPluginManager();

    // The array owns the descriptions it collects. The plug-in file is scanned directly, without
    // going through the engine's plug-in manager.
    juce::OwnedArray<juce::PluginDescription> found;
    juce::VST3PluginFormat().findAllTypesForFile (found, NUV_TEST_GAIN_PLUGIN);
    if (found.isEmpty())
    {
        std::cerr << "cannot load " << NUV_TEST_GAIN_PLUGIN << "\n";
        return 1;
    }
    // The first type found in the file, copied out of the array. The bare loop and the tracks are
    // both built from this one description.
    const auto description = *found[0];

    // Measured before the edit exists, so the graph's own plug-in instances are not yet loaded
    // while this runs.
    const double bareSeconds = runBareLoop (pm, description, numTracks, numBlocks);

    engine::Edit edit (engine, juce::ValueTree());
    engine::Track* preceding = nullptr;
    for (int i = 0; i < numTracks; ++i)
    {
        auto track = edit.insertNewAudioTrack ({ nullptr, preceding }, nullptr, true);
        auto tone = edit.getPluginCache().createNewPlugin (engine::ToneGeneratorPlugin::xmlTypeName, {});
        dynamic_cast<engine::ToneGeneratorPlugin&> (*tone).levelParam->setParameter (toneLevel);
        dynamic_cast<engine::ToneGeneratorPlugin&> (*tone).frequencyParam->setParameter ((float) toneFrequency);
        // Position 0 puts the tone at the head of the chain, and the gain goes in at 1 directly
        // after it. The order matters: a gain ahead of the generator would not act on the tone.
        track->getPluginList().insertPlugin (tone, 0, nullptr);

        auto gain = edit.getPluginCache().createNewPlugin (engine::ExternalPlugin::xmlTypeName, description);
        if (gain == nullptr)
            return 1;
        // The same parameter index and value as in the bare loop. If one side is changed, the
        // other has to follow, or the two no longer do the same work.
        gain->getAutomatableParameters()[0]->setParameter (gainMinus6);
        track->getPluginList().insertPlugin (gain, 1, nullptr);
        track->getOutput().setOutputToDeviceID ("out:1-2");
        preceding = track.get();
    }

    auto& transport = edit.getTransport();
    // Allocate, play, then fetch: the reference below needs a context that is already there.
    transport.ensureContextAllocated (false);
    transport.play (false);
    auto& context = *edit.getCurrentPlaybackContext();

    juce::AudioBuffer<float> out (2, blockSize);
    float graphPeak = 0.0f;
    // From here the loop drives the graph itself, one call per block, with no wait between calls.
    const double graphStart = now();
    for (int b = 0; b < numBlocks; ++b)
    {
        context.processBlock (out.getArrayOfWritePointers(), 2, blockSize);
        graphPeak = std::max (graphPeak, out.getMagnitude (0, blockSize));
    }
    const double graphSeconds = now() - graphStart;
    // The reference to the context must not be used beyond this point.
    transport.stop (false, false);
    transport.freePlaybackContext();

    std::cout << "tracks: " << numTracks << ", audio: " << audioSeconds << " s in blocks of " << blockSize << "\n";
    // The quotient compares equal numbers of tracks and blocks. A value of 1.2 would mean that the
    // graph takes 20 % longer than direct calls.
    std::cout << "bare loop: " << bareSeconds << " s, graph: " << graphSeconds << " s, graph / bare: "
              << graphSeconds / bareSeconds << "\n";
    std::cout << "bare hosting: " << audioSeconds / bareSeconds << " x real time\n";
    // With 32 tracks in phase, 0.5 each and halved by the -6 dB gain, the sum is about 8, so a
    // figure near 18 dB shows that the tones and the gain took effect.
    std::cout << "peak dB: " << juce::Decibels::gainToDecibels (graphPeak, -200.0f) << "\n";
    std::cout << "real-time factor: " << audioSeconds / graphSeconds << "\n";
    return 0;
}
