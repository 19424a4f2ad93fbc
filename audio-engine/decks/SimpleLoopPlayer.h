#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

// What the queued buffer holds.
struct QueuedLoop
{
    std::string filePath;
    std::string sceneId;
    double bpm = 0.0;
    int barCount = 0;
};

// The last swap to a queued loop, kept until read.
struct TransitionEvent
{
    bool occurred = false;
    std::string previousSceneId;
    std::string newSceneId;
    int loopCount = 0;

    nlohmann::json toJson() const;
};

// Plays one audio file held wholly in memory, looping over a musical length
// (bars of beats at a tempo) or the whole file, or once. A next loop can be
// pre-loaded and swapped in exactly at the loop end. Knows nothing of decks
// or scenes: a scene id is only a stored label.
//
// Every operation is for the message thread except the two processBlock
// overloads, which are for the audio thread. Outside a swap the audio path
// allocates nothing and never waits: a busy play buffer costs one silent
// block.
class SimpleLoopPlayer
{
public:
    static constexpr float LIMITER_CEILING = 0.966f;

    SimpleLoopPlayer();
    ~SimpleLoopPlayer();

    SimpleLoopPlayer (const SimpleLoopPlayer&) = delete;
    SimpleLoopPlayer& operator= (const SimpleLoopPlayer&) = delete;

    // False when the file is missing, unreadable or longer than an int count
    // of samples; the previous audio then plays on.
    bool loadFile (const std::string& path);
    void play();
    void stop();            // keeps the position
    void stopAndReset();
    void clearBuffer();

    bool isPlaying() const { return playing.load(); }
    bool hasAudioLoaded() const { return duration.load() > 0; }
    std::int64_t getDurationSamples() const { return duration.load(); }
    double getDurationSeconds() const;
    double getSampleRate() const { return sampleRate.load(); }
    int getNumChannels() const { return playChannels.load(); }
    double getPlayPositionSeconds() const;
    void setPlayPositionSamples (std::int64_t samples);
    void setPlayPositionSeconds (double seconds);
    void setLoopEnabled (bool shouldLoop) { loopEnabled.store (shouldLoop); }

    // Replaces the samples of every non-null output pointer.
    void processBlock (float** outputs, int numChannels, int numSamples);
    // Adds into channels startChannel .. startChannel + numChannels - 1 of the
    // buffer, over its whole length.
    void processBlock (juce::AudioBuffer<float>& buffer, int startChannel, int numChannels);

    void setBPM (double bpm);          // ignored outside 20..960
    void setBarCount (int bars);       // ignored below 1
    void setBeatsPerBar (int beats);   // ignored below 1
    double getBPM() const { return bpm.load(); }
    int getBarCount() const { return barCount.load(); }
    int getBeatsPerBar() const { return beatsPerBar.load(); }
    int getCurrentBar() const { return currentBar.load(); }
    int getCurrentBeat() const { return currentBeat.load(); }
    double getBeatsUntilLoopEnd() const;

    bool queueLoop (const std::string& filePath, const std::string& sceneId, double bpm, int barCount);
    void clearQueue();
    bool hasQueuedLoop() const { return queued.load(); }
    nlohmann::json getQueuedLoopInfo() const;
    TransitionEvent getAndClearTransitionEvent();

    void setCurrentSceneId (const std::string& sceneId);
    std::string getCurrentSceneId() const;

    void setOutputChannels (int left, int right);   // 0-based; ignored if either is negative
    int getOutputLeftChannel() const { return outputLeft.load(); }
    int getOutputRightChannel() const { return outputRight.load(); }

    nlohmann::json getState() const;
    nlohmann::json getMusicalPosition() const;

    // The formats files are opened with; tests register extra ones here.
    juce::AudioFormatManager& getFormatManager() { return formatManager; }

private:
    // A reader for the file; null when the path holds a NUL, names no regular
    // file, no format opens it, it has more than 64 channels, it claims more
    // samples than an int counts or claims samples and holds none. The length
    // is what the file really holds.
    std::unique_ptr<juce::AudioFormatReader> createReader (const std::string& path);
    static float peakInFirst10k (const juce::AudioBuffer<float>&);
    // Empty (the reason logged) when memory for the samples cannot be had.
    static std::optional<juce::AudioBuffer<float>> allocate (int channels, int length, const std::string& path);

    std::int64_t loopLength (std::int64_t durationSamples) const;
    void recalculateMusicalLoopSamples();
    void updateMusicalPosition();
    bool checkQueueTransition();
    void startNewPass() { newPassPending.store (true); }
    // Audio thread, play-buffer lock held; true when a queued loop was installed.
    bool swapInQueuedLoop (int sampleIndex, int numSamples);

    template <bool addToOutput, typename DestinationAt>
    int renderSamples (DestinationAt destinationAt, int numDestinations, int numSamples, bool allowSwap);

    juce::AudioBuffer<float> playBuffer;
    juce::AudioFormatManager formatManager;
    juce::SpinLock playBufferLock;
    std::atomic<int> playChannels { 0 };   // channels of the play buffer, kept with it
    std::atomic<std::int64_t> playPosition { 0 };
    std::atomic<bool> playing { false };
    std::atomic<std::int64_t> duration { 0 };
    std::atomic<double> sampleRate { 44100.0 };
    std::string loadedFilePath;
    mutable std::mutex pathMutex;
    std::atomic<double> bpm { 120.0 };
    std::atomic<int> barCount { 4 };
    std::atomic<int> beatsPerBar { 4 };
    std::atomic<int> currentBar { 1 };
    std::atomic<int> currentBeat { 1 };
    std::atomic<std::int64_t> musicalLoopSamples { 0 };
    std::atomic<bool> queued { false };
    QueuedLoop queuedLoop;
    mutable std::mutex queueMutex;
    // The bar the previous rendered block ended in; the bar-1 swap needs it
    // to have come from the same pass. Audio thread only.
    std::atomic<int> lastBar { 1 };
    // Set on the message thread when a new pass starts (stop, play from a
    // stop, a load); the next block then forgets the bar of the old pass.
    // Taken at the start of a block, so a block already running when the
    // pass changed cannot hand its stale bar on.
    std::atomic<bool> newPassPending { false };
    juce::AudioBuffer<float> queuedBuffer;
    juce::SpinLock queuedBufferLock;
    std::atomic<std::int64_t> queuedLength { 0 };
    std::atomic<double> queuedSampleRate { 44100.0 };
    std::atomic<int> outputLeft { 2 };
    std::atomic<int> outputRight { 3 };
    std::atomic<bool> loopEnabled { true };
    TransitionEvent transition;
    std::mutex transitionMutex;
    std::string currentSceneId;
    mutable std::mutex sceneIdMutex;
};
