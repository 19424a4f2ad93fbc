#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <memory>

namespace engine
{

// Measures peaks on the audio thread and hands them to any number of
// clients, which are read on the message thread. Either side may be
// destroyed first: they share a small control block, and the measurer only
// ever tries its lock on the audio thread (a busy lock skips the block).
class LevelMeasurer
{
public:
    class Client
    {
    public:
        Client();
        ~Client();
        Client (const Client&) = delete;
        Client& operator= (const Client&) = delete;

        // The highest level in dB (floor -100) since the previous read of
        // this side, which the read clears. -100 when not attached or when
        // the measurer has gone.
        float getAndClearAudioLevel (int side);
        bool getAndClearOverload();
        void reset();
        bool isAttached() const;

    private:
        friend class LevelMeasurer;
        void updatePeak (int side, float gain) noexcept;

        std::atomic<float> peaks[2] { { 0.0f }, { 0.0f } };
        std::atomic<bool> overload { false };
        std::shared_ptr<struct LevelMeasurerShared> attachment;
    };

    LevelMeasurer();
    ~LevelMeasurer();
    LevelMeasurer (const LevelMeasurer&) = delete;
    LevelMeasurer& operator= (const LevelMeasurer&) = delete;

    // Message thread. A client is on at most one measurer.
    void addClient (Client&);
    void removeClient (Client&);
    void clear();   // resets every attached client

    // Audio thread.
    void processBuffer (const juce::AudioBuffer<float>&, int startSample, int numSamples) noexcept;
    void pushLevels (float leftPeak, float rightPeak) noexcept;

private:
    std::shared_ptr<LevelMeasurerShared> shared;
};

struct LevelMeasurerShared
{
    juce::SpinLock lock;
    bool measurerAlive = true;
    juce::Array<LevelMeasurer::Client*> clients;
};

} // namespace engine
