// Plays an Edit of N tone tracks through the same playback graph the audio
// device uses, block by block and as fast as it can, next to the same DSP
// written as one plain loop. Prints figures only; nothing is asserted.
//
// --decks lays 64 tracks out as the decks do: two plain deck folders, four
// submix scene folders in each, eight tracks per scene, deck A on out:1-2
// and deck B on out:3-4; the plain loop then applies the folder gains too.

#include "engine/DeviceManager.h"
#include "engine/Edit.h"
#include "engine/EditPlaybackContext.h"
#include "engine/Engine.h"
#include "engine/ToneGeneratorPlugin.h"
#include "engine/VCAPlugin.h"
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

// The decks' layout: decks x scenes x tracks.
constexpr int numDecks = 2;
constexpr int scenesPerDeck = 4;
constexpr int tracksPerScene = 8;

struct Options
{
    int tracks = 64;
    bool decks = false;
};

Options parseOptions (int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg (argv[i]);
        if (arg == "--tracks" && i + 1 < argc)
            options.tracks = std::max (1, std::atoi (argv[++i]));
        else if (arg == "--decks")
            options.decks = true;
    }
    if (options.decks)
        options.tracks = numDecks * scenesPerDeck * tracksPerScene;
    return options;
}

double now()
{
    using namespace std::chrono;
    return duration<double> (steady_clock::now().time_since_epoch()).count();
}

// Where a track plays and the gains of the folders above it.
struct BareTrack
{
    int leftChannel = 0;
    float vcaGain = 1.0f;                      // its deck folder's
    float submixGain = 1.0f, submixPan = 0.0f; // its scene folder's
};

// The graph's DSP for every track, without the graph: tone, volume-and-pan
// at 0 dB centred, meter peaks of both sides, folder gains, sum into the
// track's pair.
double runBareLoop (const std::vector<BareTrack>& tracks, int numChannels, int numBlocks, float& peakOut)
{
    const int numTracks = static_cast<int> (tracks.size());
    std::vector<double> phases (static_cast<size_t> (numTracks), 0.0);
    std::vector<float> trackPeaks (static_cast<size_t> (numTracks), 0.0f);
    juce::AudioBuffer<float> scratch (2, blockSize), out (numChannels, blockSize);
    const double increment = juce::MathConstants<double>::twoPi * toneFrequency / sampleRate;
    float peak = 0.0f;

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
            phases[(size_t) t] = std::fmod (p, juce::MathConstants<double>::twoPi);
            const float gain = 1.0f;
            scratch.applyGain (0, 0, blockSize, gain * juce::jmin (1.0f, 1.0f - 0.0f));
            scratch.applyGain (1, 0, blockSize, gain * juce::jmin (1.0f, 1.0f + 0.0f));
            trackPeaks[(size_t) t] = std::max ({ trackPeaks[(size_t) t], scratch.getMagnitude (0, 0, blockSize),
                                                 scratch.getMagnitude (1, 0, blockSize) });
            const auto& track = tracks[(size_t) t];
            const float folderL = track.vcaGain * track.submixGain * juce::jmin (1.0f, 1.0f - track.submixPan);
            const float folderR = track.vcaGain * track.submixGain * juce::jmin (1.0f, 1.0f + track.submixPan);
            juce::FloatVectorOperations::addWithMultiply (out.getWritePointer (track.leftChannel), l, folderL, blockSize);
            juce::FloatVectorOperations::addWithMultiply (out.getWritePointer (track.leftChannel + 1), r, folderR, blockSize);
        }
        peak = std::max (peak, out.getMagnitude (0, blockSize));
    }
    const double elapsed = now() - start;
    peakOut = peak;
    return elapsed;
}

engine::AudioTrack::Ptr addToneTrack (engine::Edit& edit, engine::TrackInsertPoint where, const juce::String& output)
{
    auto track = edit.insertNewAudioTrack (where, nullptr, true);
    auto tone = edit.getPluginCache().createNewPlugin (engine::ToneGeneratorPlugin::xmlTypeName, {});
    dynamic_cast<engine::ToneGeneratorPlugin&> (*tone).levelParam->setParameter (toneLevel);
    dynamic_cast<engine::ToneGeneratorPlugin&> (*tone).frequencyParam->setParameter ((float) toneFrequency);
    track->getPluginList().insertPlugin (tone, 0, nullptr);
    track->getOutput().setOutputToDeviceID (output);
    return track;
}

// numTracks top-level tracks on out:1-2.
std::vector<BareTrack> buildFlat (engine::Edit& edit, int numTracks)
{
    std::vector<BareTrack> bare;
    engine::Track* preceding = nullptr;
    for (int i = 0; i < numTracks; ++i)
    {
        preceding = addToneTrack (edit, { nullptr, preceding }, "out:1-2").get();
        bare.push_back ({});
    }
    return bare;
}

// Deck folders, submix scene folders in them, tone tracks in the scenes.
std::vector<BareTrack> buildDecks (engine::Edit& edit)
{
    std::vector<BareTrack> bare;
    engine::Track* precedingDeck = nullptr;
    for (int d = 0; d < numDecks; ++d)
    {
        auto deck = edit.insertNewFolderTrack ({ nullptr, precedingDeck }, nullptr, false);
        deck->setName (d == 0 ? "Deck: Deck A" : "Deck: Deck B");
        const auto output = engine::WaveOutputDevice::makeDeviceID (2 * d, 2 * d + 1);
        engine::Track* precedingScene = nullptr;

        for (int s = 0; s < scenesPerDeck; ++s)
        {
            auto scene = edit.insertNewFolderTrack ({ deck.get(), precedingScene }, nullptr, true);
            scene->setName ("Scene " + juce::String (s + 1));
            engine::Track* precedingTrack = nullptr;

            for (int t = 0; t < tracksPerScene; ++t)
            {
                precedingTrack = addToneTrack (edit, { scene.get(), precedingTrack }, output).get();
                auto* volume = scene->getVolumePlugin();
                bare.push_back ({ 2 * d, deck->getVCAPlugin()->getGain(), volume->getGain(), volume->getPan() });
            }
            precedingScene = scene.get();
        }
        precedingDeck = deck.get();
    }
    return bare;
}
} // namespace

int main (int argc, char** argv)
{
    const auto options = parseOptions (argc, argv);
    const int numTracks = options.tracks;
    const int numChannels = options.decks ? 2 * numDecks : 2;
    const int numBlocks = static_cast<int> (std::ceil (seconds * sampleRate / blockSize));
    const double audioSeconds = numBlocks * blockSize / sampleRate;

    juce::ScopedJuceInitialiser_GUI juceInit;
    engine::Engine engine ("bench-playback");
    juce::StringArray channelNames;
    for (int ch = 1; ch <= numChannels; ++ch)
        channelNames.add ("Out " + juce::String (ch));
    engine.getDeviceManager().setChannelNamesForTesting (channelNames);

    engine::Edit edit (engine, juce::ValueTree());
    const auto bareTracks = options.decks ? buildDecks (edit) : buildFlat (edit, numTracks);

    auto& transport = edit.getTransport();
    transport.ensureContextAllocated (false);
    transport.play (false);
    auto& context = *edit.getCurrentPlaybackContext();

    juce::AudioBuffer<float> out (numChannels, blockSize);
    float graphPeak = 0.0f;
    const double graphStart = now();
    for (int b = 0; b < numBlocks; ++b)
    {
        context.processBlock (out.getArrayOfWritePointers(), numChannels, blockSize);
        graphPeak = std::max (graphPeak, out.getMagnitude (0, blockSize));
    }
    const double graphSeconds = now() - graphStart;
    transport.stop (false, false);
    transport.freePlaybackContext();

    float barePeak = 0.0f;
    const double bareSeconds = runBareLoop (bareTracks, numChannels, numBlocks, barePeak);

    if (options.decks)
        std::cout << "layout: " << numDecks << " deck folders (out:1-2, out:3-4) x " << scenesPerDeck
                  << " submix scene folders x " << tracksPerScene << " tracks\n";
    std::cout << "tracks: " << numTracks << ", blocks: " << numBlocks << " x " << blockSize
              << " samples at " << sampleRate << " Hz (" << audioSeconds << " s of audio)\n";
    std::cout << "graph: " << graphSeconds << " s, bare loop: " << bareSeconds << " s, graph / bare: "
              << graphSeconds / bareSeconds << "\n";
    std::cout << "bare loop peak dB: " << juce::Decibels::gainToDecibels (barePeak, -100.0f) << "\n";
    std::cout << "bare loop: " << audioSeconds / bareSeconds << " x real time\n";
    std::cout << "peak dB: " << juce::Decibels::gainToDecibels (graphPeak, -100.0f) << "\n";
    std::cout << "real-time factor: " << audioSeconds / graphSeconds << std::endl;
    return 0;
}
