// 64 level meters fed a 0.5 sine block by block (512 samples at 44100 Hz,
// 60 s of audio) as fast as they go, two clients on each, while a reader
// thread reads and clears every client every 10 ms as polling controllers
// do. The reference, in the same run, is a plain peak scan of the same
// samples. The times are figures only.

#include "engine/LevelMeasurer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

namespace
{
constexpr double sampleRate = 44100.0;
constexpr int blockSize = 512;
constexpr int meterCount = 64;
constexpr double seconds = 60.0;
constexpr int runs = 3;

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

// One second of a 441 Hz sine at 0.5, both channels: the blocks cycle
// through it, so every block holds real signal without a minute of memory.
juce::AudioBuffer<float> makeSignal()
{
    juce::AudioBuffer<float> signal (2, (int) sampleRate);
    for (int i = 0; i < signal.getNumSamples(); ++i)
    {
        const auto v = (float) (0.5 * std::sin (2.0 * juce::MathConstants<double>::pi * 441.0 * i / sampleRate));
        signal.setSample (0, i, v);
        signal.setSample (1, i, v);
    }
    return signal;
}

struct Meters
{
    Meters()
    {
        for (int i = 0; i < meterCount; ++i)
        {
            measurers.push_back (std::make_unique<engine::LevelMeasurer>());
            for (int c = 0; c < 2; ++c)
            {
                clients.push_back (std::make_unique<engine::LevelMeasurer::Client>());
                measurers.back()->addClient (*clients.back());
            }
        }
    }

    std::vector<std::unique_ptr<engine::LevelMeasurer>> measurers;
    std::vector<std::unique_ptr<engine::LevelMeasurer::Client>> clients;
};

// Feeds every meter every block; returns the seconds taken. The reader's
// highest reading goes to highestDb.
double runMeters (const juce::AudioBuffer<float>& signal, float& highestDb)
{
    Meters meters;
    std::atomic<bool> finished { false };
    float highest = -100.0f;

    std::thread reader ([&] {
        auto readAll = [&] {
            for (auto& client : meters.clients)
            {
                for (int side = 0; side < 2; ++side)
                    highest = std::max (highest, client->getAndClearAudioLevel (side));
                client->getAndClearOverload();
            }
        };
        while (! finished.load())
        {
            readAll();
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
        readAll();
    });

    const int blocks = (int) (seconds * sampleRate / blockSize);
    const int period = signal.getNumSamples() - blockSize;
    const double start = now();
    for (int b = 0; b < blocks; ++b)
    {
        const int offset = (b * blockSize) % period;
        for (auto& measurer : meters.measurers)
            measurer->processBuffer (signal, offset, blockSize);
    }
    const double elapsed = now() - start;

    finished = true;
    reader.join();
    highestDb = highest;
    return elapsed;
}

// The same samples through a plain peak scan per channel.
double runPeakScan (const juce::AudioBuffer<float>& signal, float& sink)
{
    const int blocks = (int) (seconds * sampleRate / blockSize);
    const int period = signal.getNumSamples() - blockSize;
    float peak = 0.0f;
    const double start = now();
    for (int b = 0; b < blocks; ++b)
    {
        const int offset = (b * blockSize) % period;
        for (int m = 0; m < meterCount; ++m)
            for (int c = 0; c < 2; ++c)
            {
                const auto range = juce::FloatVectorOperations::findMinAndMax (signal.getReadPointer (c, offset), blockSize);
                peak = std::max (peak, std::max (-range.getStart(), range.getEnd()));
            }
    }
    const double elapsed = now() - start;
    sink = peak;
    return elapsed;
}
} // namespace

int main()
{
    const auto signal = makeSignal();
    std::vector<double> meterTimes, scanTimes;
    float highestDb = -100.0f, scanPeak = 0.0f;

    for (int run = 0; run < runs; ++run)
    {
        scanTimes.push_back (runPeakScan (signal, scanPeak));
        meterTimes.push_back (runMeters (signal, highestDb));
    }

    const double meterTime = median (meterTimes);
    const double scanTime = median (scanTimes);
    std::cout << meterCount << " meters, 2 clients each, read every 10 ms; " << seconds << " s of audio in "
              << blockSize << "-sample blocks" << std::endl;
    std::cout << "meters: " << meterTime << " s, peak scan: " << scanTime << " s (ratio "
              << meterTime / scanTime << ", scan peak " << juce::Decibels::gainToDecibels (scanPeak) << " dB)"
              << std::endl;
    std::cout << "peak scan: " << seconds / scanTime << " x real time" << std::endl;
    std::cout << "peak dB: " << highestDb << std::endl;
    std::cout << "real-time factor: " << seconds / meterTime << std::endl;
    return 0;
}
