// The deck callback on a four-channel test device in a juce::AudioDeviceManager
// next to the engine's own callback (an Edit whose only tracks are the deck
// folders): the performance player loops a 10 s stereo sine on channels 3-4
// and the preview plays a 60 s sine on 1-2, 512-sample blocks at 44100 Hz for
// 60 s of audio as fast as they run. Next to it a bare loop does the same
// arithmetic over the same samples in memory: four channels zeroed, the
// performance samples copied into 3-4 and the preview samples added into 1-2,
// both clamped to +-0.966, in the plainest fast form (wrap per run, clamps
// vectorised). Figures only; the last line is "callback/bare time:".

#include "decks/DeckAudioPath.h"
#include "decks/DeckManager.h"
#include "decks/SimpleLoopPlayer.h"
#include "support/Log.h"

#include "engine/DeviceManager.h"
#include "engine/Edit.h"
#include "engine/Engine.h"

#include "TestDeviceType.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <vector>

#include <unistd.h>

namespace
{
constexpr double sampleRate = 44100.0;
constexpr int blockSize = 512;
constexpr double seconds = 60.0;
constexpr int runs = 5;
constexpr float ceiling = 0.966f;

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

juce::AudioBuffer<float> sine (int numSamples, double frequency)
{
    juce::AudioBuffer<float> b (2, numSamples);
    for (int i = 0; i < numSamples; ++i)
    {
        const float v = 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * frequency * i / sampleRate);
        b.setSample (0, i, v);
        b.setSample (1, i, v);
    }
    return b;
}

void copyClamped (float* __restrict dest, const float* __restrict source, int n)
{
    for (int i = 0; i < n; ++i)
        dest[i] = std::min (std::max (source[i], -ceiling), ceiling);
}

void addClamped (float* __restrict dest, const float* __restrict source, int n)
{
    for (int i = 0; i < n; ++i)
        dest[i] += std::min (std::max (source[i], -ceiling), ceiling);
}

bool write (const juce::File& file, const juce::AudioBuffer<float>& samples)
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
    serverlog::setSink ([] (serverlog::Stream, const std::string&) {});

    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("bench-deck-callback-" + juce::String (getpid()));
    folder.createDirectory();
    const auto loopFile = folder.getChildFile ("loop.wav"), previewFile = folder.getChildFile ("preview.wav");
    const auto loop = sine (10 * (int) sampleRate, 220.0), preview = sine (60 * (int) sampleRate, 330.0);
    if (! write (loopFile, loop) || ! write (previewFile, preview))
    {
        std::cerr << "bench-deck-callback: could not write the test files\n";
        return 1;
    }

    const int blocks = (int) (seconds * sampleRate) / blockSize;
    std::vector<double> callbackTimes, bareTimes;
    float peak = 0.0f;
    {
        engine::Engine engine ("NUV Audio Engine");
        auto& devices = engine.getDeviceManager();
        devices.deviceManager.addAudioDeviceType (std::make_unique<engine_test::TestDeviceType> (
            std::vector<std::pair<juce::String, juce::StringArray>> { { "Quad", engine_test::makeChannelNames (4) } }));
        devices.initialise (0, 4);
        auto setup = devices.deviceManager.getAudioDeviceSetup();
        setup.sampleRate = sampleRate;
        setup.bufferSize = blockSize;
        devices.deviceManager.setAudioDeviceSetup (setup, true);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
        auto* device = dynamic_cast<engine_test::TestAudioDevice*> (devices.deviceManager.getCurrentAudioDevice());
        if (device == nullptr || device->getCurrentBufferSizeSamples() != blockSize)
        {
            std::cerr << "bench-deck-callback: the test device did not open at " << blockSize << " samples\n";
            return 1;
        }

        auto edit = std::make_unique<engine::Edit> (engine, juce::ValueTree());
        auto decks = std::make_unique<DeckManager> (edit.get(), engine);
        DeckAudioPath path;
        path.wire (devices.deviceManager, false, *decks);

        auto* performance = decks->getPerformancePlayer();
        auto* previewPlayer = decks->getPreviewPlayer();
        performance->loadFile (loopFile.getFullPathName().toStdString());
        previewPlayer->loadFile (previewFile.getFullPathName().toStdString());

        juce::AudioBuffer<float> out (4, blockSize);
        for (int run = 0; run < runs; ++run)
        {
            performance->stopAndReset();
            previewPlayer->stopAndReset();
            performance->play();
            previewPlayer->play();
            const double start = now();
            for (int b = 0; b < blocks; ++b)
            {
                device->runBlock (out.getArrayOfWritePointers(), 4, blockSize);
                if (run == 0)
                    peak = std::max (peak, out.getMagnitude (2, 0, blockSize));
            }
            callbackTimes.push_back (now() - start);
        }
        path.remove();
        decks.reset();
        edit.reset();
    }

    // The same arithmetic without the device manager, the players or the
    // engine, written plainly: the loop wraps once per run of samples, not
    // per sample, and the clamps are branch-free loops the compiler vectorises.
    juce::AudioBuffer<float> out (4, blockSize);
    const int loopLength = loop.getNumSamples();
    float barePeak = 0.0f;
    for (int run = 0; run < runs; ++run)
    {
        const double start = now();
        int loopPosition = 0;
        for (int b = 0; b < blocks; ++b)
        {
            out.clear();
            int nextPosition = loopPosition;
            for (int c = 0; c < 2; ++c)
            {
                float* perf = out.getWritePointer (2 + c);
                float* prev = out.getWritePointer (c);
                const float* loopSamples = loop.getReadPointer (c);
                const float* previewSamples = preview.getReadPointer (c) + b * blockSize;
                int p = loopPosition;
                for (int done = 0; done < blockSize;)
                {
                    const int span = std::min (blockSize - done, loopLength - p);
                    copyClamped (perf + done, loopSamples + p, span);
                    done += span;
                    p += span;
                    if (p == loopLength)
                        p = 0;
                }
                addClamped (prev, previewSamples, blockSize);
                nextPosition = p;
            }
            loopPosition = nextPosition;
            if (run == 0)
                barePeak = std::max (barePeak, out.getMagnitude (2, 0, blockSize));
        }
        bareTimes.push_back (now() - start);
    }
    folder.deleteRecursively();

    const double callbackTime = median (callbackTimes), bareTime = median (bareTimes);
    const double audioSeconds = blocks * blockSize / sampleRate;
    std::cout << "callback: " << audioSeconds / callbackTime << " x real time\n"
              << "bare loop: " << audioSeconds / bareTime << " x real time\n"
              << "peak dB: " << juce::Decibels::gainToDecibels (peak, -200.0f) << "\n"
              << "bare loop peak dB: " << juce::Decibels::gainToDecibels (barePeak, -200.0f) << "\n"
              << "callback/bare time: " << callbackTime / bareTime << "\n";
    return 0;
}
