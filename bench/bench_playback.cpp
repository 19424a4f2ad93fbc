// Plays an Edit of N tone tracks through the same playback graph the audio
// device uses, block by block and as fast as it can, next to the same DSP
// written as one plain loop. Prints figures only; nothing is asserted.

#include "engine/DeviceManager.h"
#include "engine/Edit.h"
#include "engine/EditPlaybackContext.h"
#include "engine/Engine.h"
#include "engine/ToneGeneratorPlugin.h"
#include "engine/VolumeAndPanPlugin.h"

#include <juce_events/juce_events.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <vector>

namespace
{
constexpr double sampleRate = 44100.0;
constexpr int blockSize = 512;
constexpr double seconds = 60.0;
constexpr float toneLevel = 0.5f;
constexpr double toneFrequency = 440.0;

// Returns the number that follows "--tracks", or 64 without one. The loop stops one short of argc,
// so argv[i + 1] is an argument even when the flag comes last. atoi gives 0 for text, so "--tracks
// abc" runs 1 track, not 64, and when the flag is repeated the last one wins.
int parseTracks (int argc, char** argv)
{
    int tracks = 64;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string (argv[i]) == "--tracks")
            tracks = std::max (1, std::atoi (argv[i + 1]));
    return tracks;
}

// Seconds on a steady clock. The starting point is arbitrary, so only the difference between two
// calls means anything.
double now()
{
    using namespace std::chrono;
    return duration<double> (steady_clock::now().time_since_epoch()).count();
}

// The graph's DSP for every track, without the graph: tone, volume-and-pan
// at 0 dB centred, meter peak, sum into the stereo output.
double runBareLoop (int numTracks, int numBlocks, float& peakOut)
{
    std::vector<double> phases (static_cast<size_t> (numTracks), 0.0);
    std::vector<float> trackPeaks (static_cast<size_t> (numTracks), 0.0f);
    juce::AudioBuffer<float> scratch (2, blockSize), out (2, blockSize);
    // Phase step per sample in radians: 2 pi x 440 / 44100 is about 0.0627, roughly 100 samples to
    // a cycle.
    const double increment = juce::MathConstants<double>::twoPi * toneFrequency / sampleRate;
    float peak = 0.0f;

    // The clock starts after the buffers are allocated, so the loop is timed without its setup.
    const double start = now();
    for (int b = 0; b < numBlocks; ++b)
    {
        out.clear();
        for (int t = 0; t < numTracks; ++t)
        {
            scratch.clear();
            auto* l = scratch.getWritePointer (0);
            auto* r = scratch.getWritePointer (1);
            double p = phases[(size_t) t];
            for (int i = 0; i < blockSize; ++i)
            {
                const float s = toneLevel * static_cast<float> (std::sin (p));
                l[i] += s;
                r[i] += s;
                p += increment;
            }
            // Wrapping keeps the phase small over thousands of blocks without a jump in the sine.
            // One block from phase 0 advances 32.097 rad, which is five full turns plus 0.681, and
            // 0.681 is what is stored.
            phases[(size_t) t] = std::fmod (p, juce::MathConstants<double>::twoPi);
            const float gain = 1.0f;
            // Both factors come to 1 at centre pan, so the tone's level is unchanged.
            scratch.applyGain (0, 0, blockSize, gain * juce::jmin (1.0f, 1.0f - 0.0f));
            scratch.applyGain (1, 0, blockSize, gain * juce::jmin (1.0f, 1.0f + 0.0f));
            // The left channel alone is measured here; the right one carries the same samples.
            trackPeaks[(size_t) t] = std::max (trackPeaks[(size_t) t], scratch.getMagnitude (0, 0, blockSize));
            juce::FloatVectorOperations::addWithMultiply (out.getWritePointer (0), l, 1.0f, blockSize);
            juce::FloatVectorOperations::addWithMultiply (out.getWritePointer (1), r, 1.0f, blockSize);
        }
        // Taken on the sum of the tracks, over both channels. The tones run in phase, so 64 tracks
        // at 0.5 add up to about 32, or 30.1 dB.
        peak = std::max (peak, out.getMagnitude (0, blockSize));
    }
    const double elapsed = now() - start;
    peakOut = peak;
    return elapsed;
}
} // namespace

int main (int argc, char** argv)
{
    const int numTracks = parseTracks (argc, argv);
    // Rounded up to whole blocks: 60 x 44100 / 512 is 5167.97, so 5168 blocks are run. The audio
    // length is then worked out again from the blocks, giving slightly over 60 s.
    const int numBlocks = static_cast<int> (std::ceil (seconds * sampleRate / blockSize));
    const double audioSeconds = numBlocks * blockSize / sampleRate;

    // Declared before the engine and the edit, so it is destroyed after them and JUCE outlives
    // both.
    juce::ScopedJuceInitialiser_GUI juceInit;
    engine::Engine engine ("bench-playback");
    engine.getDeviceManager().setChannelNamesForTesting ({ "Out 1", "Out 2" });

    engine::Edit edit (engine, juce::ValueTree());
    // Each new track is placed after the one before it; null stands for the first. This is a raw
    // pointer, so it relies on the edit to keep the track alive once the loop's own handle is
    // gone.
    engine::Track* preceding = nullptr;
    for (int i = 0; i < numTracks; ++i)
    {
        auto track = edit.insertNewAudioTrack ({ nullptr, preceding }, nullptr, true);
        auto tone = edit.getPluginCache().createNewPlugin (engine::ToneGeneratorPlugin::xmlTypeName, {});
        // The cast to a reference throws std::bad_cast if the cache hands back another plug-in
        // type.
        dynamic_cast<engine::ToneGeneratorPlugin&> (*tone).levelParam->setParameter (toneLevel);
        dynamic_cast<engine::ToneGeneratorPlugin&> (*tone).frequencyParam->setParameter ((float) toneFrequency);
        track->getPluginList().insertPlugin (tone, 0, nullptr);
        track->getOutput().setOutputToDeviceID ("out:1-2");
        preceding = track.get();
    }

    auto& transport = edit.getTransport();
    // The context has to exist before it is fetched below. The reference taken from it is last
    // used in the timed loop, ahead of freePlaybackContext.
    transport.ensureContextAllocated (false);
    transport.play (false);
    auto& context = *edit.getCurrentPlaybackContext();

    juce::AudioBuffer<float> out (2, blockSize);
    float graphPeak = 0.0f;
    // Building the tracks and starting the transport stay outside the timing. The peak scan is
    // inside it, as it is in the bare loop.
    const double graphStart = now();
    for (int b = 0; b < numBlocks; ++b)
    {
        context.processBlock (out.getArrayOfWritePointers(), 2, blockSize);
        graphPeak = std::max (graphPeak, out.getMagnitude (0, blockSize));
    }
    const double graphSeconds = now() - graphStart;
    // The graph is stopped and released before the bare loop starts, so the two are timed one
    // after the other.
    transport.stop (false, false);
    transport.freePlaybackContext();

    float barePeak = 0.0f;
    const double bareSeconds = runBareLoop (numTracks, numBlocks, barePeak);

    std::cout << "tracks: " << numTracks << ", blocks: " << numBlocks << " x " << blockSize
              << " samples at " << sampleRate << " Hz (" << audioSeconds << " s of audio)\n";
    // Above 1 means that the graph took longer than the plain loop for the same number of blocks.
    std::cout << "graph: " << graphSeconds << " s, bare loop: " << bareSeconds << " s, graph / bare: "
              << graphSeconds / bareSeconds << "\n";
    // The second argument is the floor: a silent result prints as -100 rather than minus infinity.
    std::cout << "bare loop peak dB: " << juce::Decibels::gainToDecibels (barePeak, -100.0f) << "\n";
    std::cout << "bare loop: " << audioSeconds / bareSeconds << " x real time\n";
    std::cout << "peak dB: " << juce::Decibels::gainToDecibels (graphPeak, -100.0f) << "\n";
    std::cout << "real-time factor: " << audioSeconds / graphSeconds << std::endl;
    return 0;
}
