// Plays an Edit of N tone tracks through the same playback graph the audio
// device uses, block by block and as fast as it can, next to the same DSP
// written as one plain loop. Prints figures only; nothing is asserted.
//
// --decks lays 64 tracks out as the decks do: two plain deck folders, four
// submix scene folders in each, eight tracks per scene, deck A on out:1-2
// and deck B on out:3-4; the plain loop then applies the folder gains too.
//
// The tone generator's sine costs far more than the graph around it, so a
// second figure plays N top-level audio-clip tracks on out:1-2 (one 8 s
// stem each, decoded in memory by the clip cache) against a plain loop that
// sums the same decoded buffers with the same gains. Each pass plays the
// stems through once; each time is the median of five passes. The last
// line is "clips graph/bare:".

#include "engine/ClipAudioCache.h"
#include "engine/DeviceManager.h"
#include "engine/Edit.h"
#include "engine/EditPlaybackContext.h"
#include "engine/Engine.h"
#include "engine/ToneGeneratorPlugin.h"
#include "engine/VCAPlugin.h"
#include "engine/VolumeAndPanPlugin.h"
#include "engine/WaveAudioClip.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <chrono>
#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <vector>

namespace
{
// Shared by the engine's graph and the plain loops. The loops take tone level, frequency, rate and
// block size from here, so a change reaches both sides of each ratio.
constexpr double sampleRate = 44100.0;
constexpr int blockSize = 512;
constexpr double seconds = 60.0;
constexpr float toneLevel = 0.5f;
constexpr double toneFrequency = 440.0;

// The clip figure: stems of 8 s, five passes over them.
constexpr int clipFrames = 352800;
// Kept odd, so that median() returns a measured middle value: the third smallest of five.
constexpr int clipPasses = 5;

// The decks' layout: decks x scenes x tracks.
constexpr int numDecks = 2;
constexpr int scenesPerDeck = 4;
constexpr int tracksPerScene = 8;

// The track count also sets how many stems the clip figure writes and plays, with or without
// --decks.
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
        // A --tracks with no value after it is skipped and the default stays. atoi gives 0 for
        // text that is not a number, and the max raises 0 and negative counts to 1.
        if (arg == "--tracks" && i + 1 < argc)
            options.tracks = std::max (1, std::atoi (argv[++i]));
        else if (arg == "--decks")
            options.decks = true;
    }
    // Applied after the whole command line is read, so --decks wins over --tracks in either order:
    // 2 x 4 x 8 = 64 tracks.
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
    // Zero-based; the right side goes to leftChannel + 1, so the output buffer needs at least
    // leftChannel + 2 channels. Deck B has 2 here and fills channels 2 and 3 of four.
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
    // One phase per track in radians, carried from block to block so that each sine runs on
    // without a jump at block edges.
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
            // Fetched after clear() on each round, not once before the loops: JUCE marks a cleared
            // buffer as silent until a write pointer is asked for, and getMagnitude() would report
            // 0 for a buffer still marked so, whatever was written through an older pointer.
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
            // Wrapping once per block keeps the phase small and the sine precise over the full
            // minute. From 0, a block advances it by 512 x 440 / 44100 = 5.108 turns, or 32.10
            // rad; fmod drops the five whole turns and leaves 0.68.
            phases[(size_t) t] = std::fmod (p, juce::MathConstants<double>::twoPi);
            const float gain = 1.0f;
            // With gain 1 and pan 0 both factors come to 1, so these two calls leave the samples
            // as they are and stand for the track's own volume-and-pan stage.
            scratch.applyGain (0, 0, blockSize, gain * juce::jmin (1.0f, 1.0f - 0.0f));
            scratch.applyGain (1, 0, blockSize, gain * juce::jmin (1.0f, 1.0f + 0.0f));
            trackPeaks[(size_t) t] = std::max ({ trackPeaks[(size_t) t], scratch.getMagnitude (0, 0, blockSize),
                                                 scratch.getMagnitude (1, 0, blockSize) });
            const auto& track = tracks[(size_t) t];
            // The pan only turns down the side it moves away from: a pan of 0.25 gives 0.75 on the
            // left and 1 on the right. In the flat layout the gains are 1 and the pan 0, so both
            // factors are 1.
            const float folderL = track.vcaGain * track.submixGain * juce::jmin (1.0f, 1.0f - track.submixPan);
            const float folderR = track.vcaGain * track.submixGain * juce::jmin (1.0f, 1.0f + track.submixPan);
            juce::FloatVectorOperations::addWithMultiply (out.getWritePointer (track.leftChannel), l, folderL, blockSize);
            juce::FloatVectorOperations::addWithMultiply (out.getWritePointer (track.leftChannel + 1), r, folderR, blockSize);
        }
        // Taken on the summed output, so it can pass full scale. The flat layout's 64 tones run in
        // phase at 0.5 and add up to about 32, or 30.1 dB.
        peak = std::max (peak, out.getMagnitude (0, blockSize));
    }
    const double elapsed = now() - start;
    peakOut = peak;
    return elapsed;
}

// Inserts one track playing the same level and frequency as runBareLoop() and routes it to the
// given output. The casts are to references, so a plugin of another type throws std::bad_cast
// instead of giving a null pointer.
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
        // Each track goes in after the one before it, the first after none. Only a raw pointer is
        // kept from the returned Ptr, which relies on the edit holding the track.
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
        // Zero-based channel pairs, 0 and 1 for deck A, 2 and 3 for deck B; the same 2 * d becomes
        // leftChannel for the plain loop below.
        const auto output = engine::WaveOutputDevice::makeDeviceID (2 * d, 2 * d + 1);
        // Starts at null again for each deck, as precedingTrack does for each scene, because a
        // preceding track has to lie in the same parent folder as the new one.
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
                // The folder gains are copied as they stand now. Changing a deck or scene fader
                // after this point would alter the graph but not the plain loop, and the two would
                // no longer do the same sum.
                bare.push_back ({ 2 * d, deck->getVCAPlugin()->getGain(), volume->getGain(), volume->getPan() });
            }
            precedingScene = scene.get();
        }
        precedingDeck = deck.get();
    }
    return bare;
}

// Takes a copy, so the caller's times keep their order. The list must not be empty; for an even
// count this is the upper of the two middle values.
double median (std::vector<double> v)
{
    std::sort (v.begin(), v.end());
    return v[v.size() / 2];
}

// A 24-bit stereo sine of its own frequency at -30 dBFS.
bool writeStem (const juce::File& file, double hz)
{
    const float level = juce::Decibels::decibelsToGain (-30.0f);
    juce::AudioBuffer<float> b (2, clipFrames);
    for (int i = 0; i < clipFrames; ++i)
    {
        const float s = level * static_cast<float> (std::sin (juce::MathConstants<double>::twoPi * hz * i / sampleRate));
        b.setSample (0, i, s);
        b.setSample (1, i, s);
    }
    juce::WavAudioFormat wav;
    // JUCE's file output stream appends to an existing file, so an old one has to go first.
    file.deleteFile();
    auto stream = file.createOutputStream();
    if (stream == nullptr)
        return false;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), sampleRate, 2, 24, {}, 0));
    if (writer == nullptr)
        return false;
    // A writer that was created owns the stream and deletes it, so the unique_ptr must let go
    // here. When createWriterFor() fails it leaves the stream alone, which is why the release
    // comes after the null check. The writer finishes the file when it is destroyed on return.
    stream.release();
    return writer->writeFromAudioSampleBuffer (b, 0, clipFrames);
}

// The result of measureClips(). The times are medians for one pass, and audioSeconds is the audio
// in one pass. While ok is false the other fields must not be used: the early returns leave them
// at 0, and bareSeconds would be a zero divisor.
struct ClipFigure
{
    double graphSeconds = 0, bareSeconds = 0, audioSeconds = 0;
    float graphPeak = 0, barePeak = 0;
    bool ok = false;
};

// The graph's DSP for one clip track, without the graph: the clip's samples
// at its gain, volume-and-pan at 0 dB centred, meter peaks of both sides,
// sum into out:1-2.
double runBareClips (const std::vector<engine::ClipAudioCache::Buffer>& sources, int numBlocks, float& peakOut)
{
    const float clipGain = 1.0f;
    std::vector<float> trackPeaks (sources.size(), 0.0f);
    juce::AudioBuffer<float> scratch (2, blockSize), out (2, blockSize);
    float peak = 0.0f;

    const double start = now();
    for (int b = 0; b < numBlocks; ++b)
    {
        out.clear();
        // Every source must be non-null and hold two channels of at least numBlocks * blockSize
        // frames, since nothing is checked here. With 689 blocks the last read ends at frame
        // 352768 of 352800.
        const int from = b * blockSize;
        for (size_t t = 0; t < sources.size(); ++t)
        {
            scratch.clear();
            for (int ch = 0; ch < 2; ++ch)
                juce::FloatVectorOperations::addWithMultiply (scratch.getWritePointer (ch),
                                                              sources[t]->getReadPointer (ch, from), clipGain, blockSize);
            const float gain = 1.0f;
            scratch.applyGain (0, 0, blockSize, gain * juce::jmin (1.0f, 1.0f - 0.0f));
            scratch.applyGain (1, 0, blockSize, gain * juce::jmin (1.0f, 1.0f + 0.0f));
            trackPeaks[t] = std::max ({ trackPeaks[t], scratch.getMagnitude (0, 0, blockSize),
                                        scratch.getMagnitude (1, 0, blockSize) });
            out.addFrom (0, 0, scratch, 0, 0, blockSize);
            out.addFrom (1, 0, scratch, 1, 0, blockSize);
        }
        peak = std::max (peak, out.getMagnitude (0, blockSize));
    }
    const double elapsed = now() - start;
    peakOut = peak;
    return elapsed;
}

// Writes the stems to a temporary folder, builds a second edit with one clip track per stem, times
// the graph, then times runBareClips() on the same decoded buffers. Every way out deletes the
// folder, and a failure shows only as ok being false.
ClipFigure measureClips (engine::Engine& engine, int numTracks)
{
    ClipFigure figure;
    const auto folder = juce::File::createTempFile ("bench-playback-clips");
    folder.createDirectory();

    engine::Edit edit (engine, juce::ValueTree());
    engine::Track* preceding = nullptr;
    std::vector<juce::File> stems;
    for (int i = 0; i < numTracks; ++i)
    {
        const auto stem = folder.getChildFile ("stem" + juce::String (i) + ".wav");
        // Stem 0 is at 110 Hz and stem 63 at 3575 Hz. Unlike the tone tracks, the stems do not all
        // peak together, so their sum stays below the 64 x 0.0316 = 2.02 that equal phases would
        // give.
        if (! writeStem (stem, 110.0 + 55.0 * i))
        {
            folder.deleteRecursively();
            return figure;
        }
        stems.push_back (stem);

        auto track = edit.insertNewAudioTrack ({ nullptr, preceding }, nullptr, true);
        track->getOutput().setOutputToDeviceID ("out:1-2");
        // Covers the whole stem, from 0 to 352800 / 44100 = 8 s, with no offset into the file.
        const engine::ClipPosition position { { engine::TimePosition::fromSeconds (0.0),
                                                engine::TimePosition::fromSeconds (clipFrames / sampleRate) },
                                              {} };
        auto clip = track->insertWaveClip (stem.getFileNameWithoutExtension(), stem, position, false);
        if (clip == nullptr)
        {
            folder.deleteRecursively();
            return figure;
        }
        // Tempo following, proxies and time-stretching are all off, so the graph plays the stem's
        // samples one to one. Otherwise it would do work that the plain loop has no counterpart
        // for.
        clip->setAutoTempo (false);
        clip->setUsesProxy (false);
        clip->setTimeStretchMode (engine::TimeStretchMode::disabled);
        preceding = track.get();
    }

    auto& transport = edit.getTransport();
    // Has to come before the next line, which dereferences the current playback context without a
    // check.
    transport.ensureContextAllocated (false);
    auto& context = *edit.getCurrentPlaybackContext();

    // The buffers the graph plays, shared with the plain loop.
    std::vector<engine::ClipAudioCache::Buffer> sources;
    // Asked for at the playback rate, so block b starts at frame b * blockSize with no resampling
    // in the plain loop. An entry can be null; that is tested after the graph passes, before
    // anything reads the buffers.
    for (const auto& stem : stems)
        sources.push_back (engine.getClipAudioCache().getAudio (stem, sampleRate));

    // Whole blocks only: 352800 / 512 gives 689, so the last 32 frames are not played, and
    // audioSeconds is worked out from the 352768 that are.
    const int numBlocks = clipFrames / blockSize;
    figure.audioSeconds = numBlocks * blockSize / sampleRate;
    juce::AudioBuffer<float> out (2, blockSize);
    std::vector<double> graphTimes, bareTimes;
    for (int pass = 0; pass < clipPasses; ++pass)
    {
        // Stopping, rewinding and starting again happen before the clock is read, so they are not
        // timed and each pass covers the same stretch from 0.
        transport.stop (false, false);
        transport.setPosition (engine::TimePosition::fromSeconds (0.0));
        transport.play (false);
        const double start = now();
        for (int b = 0; b < numBlocks; ++b)
        {
            context.processBlock (out.getArrayOfWritePointers(), 2, blockSize);
            // This scan is inside the timed part, and runBareClips() does the same scan once per
            // block, so it weighs on both sides of the ratio.
            figure.graphPeak = std::max (figure.graphPeak, out.getMagnitude (0, blockSize));
        }
        graphTimes.push_back (now() - start);
    }
    transport.stop (false, false);
    // The context reference is not to be used from here on.
    transport.freePlaybackContext();

    // A stem that did not decode leaves the figure unusable, and nothing for the bare loop to read.
    figure.ok = std::none_of (sources.begin(), sources.end(), [] (const auto& s) { return s == nullptr; });
    for (int pass = 0; figure.ok && pass < clipPasses; ++pass)
        bareTimes.push_back (runBareClips (sources, numBlocks, figure.barePeak));

    figure.graphSeconds = median (graphTimes);
    figure.bareSeconds = bareTimes.empty() ? 0.0 : median (bareTimes);
    sources.clear();
    folder.deleteRecursively();
    return figure;
}
} // namespace

int main (int argc, char** argv)
{
    const auto options = parseOptions (argc, argv);
    const int numTracks = options.tracks;
    // Four channels with --decks, one pair per deck, otherwise two. The highest leftChannel + 1 in
    // the track list has to stay below this.
    const int numChannels = options.decks ? 2 * numDecks : 2;
    // Rounded up to cover the full minute: 2646000 / 512 = 5167.97 becomes 5168 blocks, so
    // audioSeconds is just over 60.
    const int numBlocks = static_cast<int> (std::ceil (seconds * sampleRate / blockSize));
    const double audioSeconds = numBlocks * blockSize / sampleRate;

    // Declared before the engine and the edit, so it is destroyed after them and JUCE's message
    // manager outlives both.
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
    // One pass over the whole minute, not a median as for the clips. Allocating the context and
    // starting the transport lie outside the timed part.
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
    // The -100 is a floor, so a silent run prints -100 dB instead of minus infinity.
    std::cout << "bare loop peak dB: " << juce::Decibels::gainToDecibels (barePeak, -100.0f) << "\n";
    std::cout << "bare loop: " << audioSeconds / bareSeconds << " x real time\n";
    std::cout << "peak dB: " << juce::Decibels::gainToDecibels (graphPeak, -100.0f) << "\n";
    std::cout << "real-time factor: " << audioSeconds / graphSeconds << std::endl;

    // Runs on the same engine with the same track count, but always as top-level tracks on the
    // first pair, even with --decks. The decoded float stems take about 2.8 MB each, some 180 MB
    // for 64 tracks.
    const auto clips = measureClips (engine, numTracks);
    // The tone figures are already printed by now; a failure here drops only the clip lines and
    // makes the exit status 1.
    if (! clips.ok)
    {
        std::cout << "bench-playback: the clip stems could not be written or decoded" << std::endl;
        return 1;
    }
    std::cout << "clips: " << numTracks << " audio-clip tracks, " << clips.audioSeconds << " s of audio per pass, median of "
              << clipPasses << " passes\n";
    std::cout << "clips graph: " << clips.graphSeconds << " s (" << clips.audioSeconds / clips.graphSeconds
              << " x real time), bare loop: " << clips.bareSeconds << " s (" << clips.audioSeconds / clips.bareSeconds
              << " x real time)\n";
    std::cout << "clips peak dB: graph " << juce::Decibels::gainToDecibels (clips.graphPeak, -100.0f) << ", bare loop "
              << juce::Decibels::gainToDecibels (clips.barePeak, -100.0f) << "\n";
    std::cout << "clips graph/bare: " << clips.graphSeconds / clips.bareSeconds << std::endl;
    return 0;
}
