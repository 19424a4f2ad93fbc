// Plays a 2-bar loop through SimpleLoopPlayer for 60 s of audio, block by
// block as fast as it can, next to a plain memcpy of the same samples held in
// memory, wrapping at the same loop end. The player's output must equal the
// copy outside the loop-end crossfades (exit 1 otherwise); the times are
// figures only.

#include "decks/SimpleLoopPlayer.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <vector>

#include <unistd.h>

namespace
{
constexpr double sampleRate = 44100.0;
constexpr int blockSize = 512;
constexpr int loopSamples = 176400;   // 2 bars of 4 at 120 BPM
constexpr double seconds = 60.0;
constexpr int runs = 5;
constexpr int crossfade = 512;

double now()
{
    using namespace std::chrono;
    return duration<double> (steady_clock::now().time_since_epoch()).count();
}

double median (std::vector<double> v)
{
    std::sort (v.begin(), v.end());
    return v[v.size() / 2];
}

bool writeLoop (const juce::File& file, const juce::AudioBuffer<float>& samples)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (new juce::FileOutputStream (file), sampleRate, 2, 32, {}, 0));
    return writer != nullptr && writer->writeFromAudioSampleBuffer (samples, 0, samples.getNumSamples());
}
} // namespace

int main()
{
    juce::ScopedJuceInitialiser_GUI juceRuntime;

    // A -6 dBFS sine of 441 Hz (a whole number of periods in the loop), so the
    // output limiter changes nothing.
    juce::AudioBuffer<float> loop (2, loopSamples);
    for (int i = 0; i < loopSamples; ++i)
    {
        const float v = 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 441.0 * i / sampleRate);
        loop.setSample (0, i, v);
        loop.setSample (1, i, -v);
    }

    const auto dir = juce::File::getSpecialLocation (juce::File::tempDirectory)
                         .getNonexistentChildFile ("bench-loop-player-" + juce::String ((int) getpid()), "");
    dir.createDirectory();
    const auto file = dir.getChildFile ("loop.wav");
    if (! writeLoop (file, loop))
    {
        std::cerr << "bench-loop-player: could not write " << file.getFullPathName() << "\n";
        return 1;
    }

    // Destroyed before the figures are printed, so they stay the last lines.
    auto owner = std::make_unique<SimpleLoopPlayer>();
    auto& player = *owner;
    const bool loaded = player.loadFile (file.getFullPathName().toStdString());
    dir.deleteRecursively();
    if (! loaded)
        return 1;
    player.setBPM (120);
    player.setBarCount (2);

    const int numBlocks = (int) std::ceil (seconds * sampleRate / blockSize);
    const int total = numBlocks * blockSize;
    std::vector<float> playerOut[2] = { std::vector<float> ((size_t) total), std::vector<float> ((size_t) total) };
    std::vector<float> copyOut[2] = { std::vector<float> ((size_t) total), std::vector<float> ((size_t) total) };

    std::vector<double> playerTimes, copyTimes;
    for (int run = 0; run < runs; ++run)
    {
        player.stopAndReset();
        player.play();
        const double start = now();
        for (int b = 0; b < numBlocks; ++b)
        {
            float* outputs[] = { playerOut[0].data() + b * blockSize, playerOut[1].data() + b * blockSize };
            player.processBlock (outputs, 2, blockSize);
        }
        playerTimes.push_back (now() - start);

        const double copyStart = now();
        int position = 0;
        for (int b = 0; b < numBlocks; ++b)
        {
            for (int done = 0; done < blockSize;)
            {
                const int n = std::min (blockSize - done, loopSamples - position);
                for (int c = 0; c < 2; ++c)
                    std::memcpy (copyOut[c].data() + b * blockSize + done, loop.getReadPointer (c, position),
                                 (size_t) n * sizeof (float));
                done += n;
                position += n;
                if (position == loopSamples)
                    position = 0;
            }
        }
        copyTimes.push_back (now() - copyStart);
    }
    owner.reset();

    int mismatches = 0;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < total; ++i)
            if (i % loopSamples < loopSamples - crossfade && playerOut[c][(size_t) i] != copyOut[c][(size_t) i])
                ++mismatches;
    if (mismatches > 0)
    {
        std::cerr << "bench-loop-player: the player differs from the copy outside the crossfades in " << mismatches
                  << " samples\n";
        return 1;
    }

    const double playerTime = median (playerTimes), copyTime = median (copyTimes);
    const double audioSeconds = total / sampleRate;
    std::cout << "loop player: " << audioSeconds / playerTime << " x real time\n"
              << "copy: " << audioSeconds / copyTime << " x real time\n"
              << "loop-player/copy: " << playerTime / copyTime << "\n";
    return 0;
}
