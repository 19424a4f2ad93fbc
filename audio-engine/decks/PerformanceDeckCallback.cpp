/*
 * Plays the performance deck and the preview player into the audio device's output. The start
 * handler sizes two scratch buffers that the block handler depends on. Each block is cleared, the
 * performance player renders straight into its channel pair, and the preview is rendered to
 * scratch and added on top; a pair the device lacks falls back to the first two channels. Without
 * a performance player the block stays silent, preview included.
 */
#include "decks/PerformanceDeckCallback.h"

#include "decks/DeckManager.h"
#include "decks/SimpleLoopPlayer.h"
#include "support/Log.h"

#include <algorithm>
#include <cstdint>

namespace
{
constexpr serverlog::Logger logger ("PerformanceDeckCallback");

// Channels count from 0 here; the log lines add 1. The range tests come first so that outputs is
// never indexed beyond its end: with 2 outputs, the pair 2 and 3 fails at 2 < 2. JUCE may pass
// null for an inactive channel.
bool usablePair (float* const* outputs, int numOutputs, int left, int right)
{
    return left >= 0 && right >= 0 && left < numOutputs && right < numOutputs && outputs[left] != nullptr
           && outputs[right] != nullptr;
}
} // namespace

PerformanceDeckCallback::PerformanceDeckCallback (DeckManager& manager) : deckManager (manager)
{
    logger.info ("Created");
}

void PerformanceDeckCallback::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    if (device == nullptr)
        return;

    sampleRate = device->getCurrentSampleRate();
    blockSize = device->getCurrentBufferSizeSamples();
    // Room for blocks up to twice the opening size, so a device that
    // delivers a longer block than announced still hears the preview.
    const int reserve = std::max (2048, 2 * blockSize);
    // Emptied and refilled so that the size, which the block handler compares, is exactly the
    // reserve: 512 samples give 2048, 4096 give 8192. Allocating here spares the audio thread from
    // it.
    previewScratchLeft.clearQuick();
    previewScratchRight.clearQuick();
    previewScratchLeft.insertMultiple (0, 0.0f, reserve);
    previewScratchRight.insertMultiple (0, 0.0f, reserve);
    logger.info ("Audio starting: ", sampleRate, " Hz, ", blockSize, " samples buffer, ",
                 "preview scratch reserved=", reserve, " samples");
}

void PerformanceDeckCallback::audioDeviceStopped()
{
    logger.info ("Audio stopped");
}

void PerformanceDeckCallback::audioDeviceError (const juce::String& errorMessage)
{
    logger.error ("Error: ", errorMessage);
}

void PerformanceDeckCallback::audioDeviceIOCallbackWithContext (const float* const*, int,
                                                                float* const* outputs, int numOutputs,
                                                                int numSamples,
                                                                const juce::AudioIODeviceCallbackContext&)
{
    // Shared by every instance for the life of the process; audio thread only.
    static std::uint64_t callbackCount = 0;
    // Serves only to log a change of state once; rendering does not depend on it.
    static bool wasPlaying = false;
    static bool performanceWarnedOnce = false;
    static bool previewWarnedOnce = false;

    // The device manager sums this buffer into the engine's output: every
    // channel starts silent.
    for (int c = 0; c < numOutputs; ++c)
        if (outputs[c] != nullptr)
            juce::FloatVectorOperations::clear (outputs[c], numSamples);

    auto* performance = deckManager.getPerformancePlayer();
    if (performance == nullptr)
        return;

    const int left = performance->getOutputLeftChannel();
    const int right = performance->getOutputRightChannel();
    ++callbackCount;
    // True on blocks 1, 5001, 10001 and so on, about every 53 s with 512 samples at 48 kHz. Blocks
    // without a performance player are not counted.
    const bool statusBlock = callbackCount % 5000 == 1;
    if (statusBlock)
        logger.info ("audioDeviceIOCallback: ", numOutputs, " output channels, ", numSamples, " samples, ",
                     "routing to ch ", left + 1, "-", right + 1);

    const bool playingNow = deckManager.isPerformanceDeckPlaying();
    if (playingNow != wasPlaying)
    {
        logger.info ("PLAYBACK STATE CHANGE: isPlaying=", playingNow ? 1 : 0);
        wasPlaying = playingNow;
    }

    if (usablePair (outputs, numOutputs, left, right))
    {
        float* pair[] = { outputs[left], outputs[right] };
        deckManager.processPerformanceDeckAudio (pair, 2, numSamples);
    }
    else if (numOutputs >= 2 && outputs[0] != nullptr && outputs[1] != nullptr)
    {
        // Once in the life of the process, so a later change of device is not announced again.
        if (! performanceWarnedOnce)
        {
            logger.info ("Configured channels ", left + 1, "-", right + 1, " not available (only ", numOutputs,
                         " channels) - rendering to channels 1-2 (JUCE sums with Tracktion)");
            performanceWarnedOnce = true;
        }
        float* pair[] = { outputs[0], outputs[1] };
        deckManager.processPerformanceDeckAudio (pair, 2, numSamples);
    }
    else if (statusBlock)
    {
        logger.info ("WARNING: No valid output channels! ", "numOutputChannels=", numOutputs);
    }

    auto* preview = deckManager.getPreviewPlayer();
    if (preview == nullptr)
        return;

    int a = preview->getOutputLeftChannel();
    int b = preview->getOutputRightChannel();
    if (! usablePair (outputs, numOutputs, a, b))
    {
        if (! previewWarnedOnce)
        {
            logger.info ("Preview configured channels ", a + 1, "-", b + 1, " not available (only ", numOutputs,
                         " channels) - mixing preview into channels 1-2");
            previewWarnedOnce = true;
        }
        a = 0;
        b = 1;
    }

    // Tests the pair again because channels 0 and 1 may be missing too. A block longer than the
    // scratch, say 4096 samples against 2048, goes out without the preview; the performance deck
    // is already in it.
    if (! usablePair (outputs, numOutputs, a, b) || previewScratchLeft.size() < numSamples
        || previewScratchRight.size() < numSamples)
        return;

    // Rendered aside and then added, because the chosen outputs may already hold the performance
    // deck's sound.
    float* scratch[] = { previewScratchLeft.getRawDataPointer(), previewScratchRight.getRawDataPointer() };
    DeckManager::processSimpleLoopPlayerAudio (preview, scratch, 2, numSamples);
    juce::FloatVectorOperations::add (outputs[a], scratch[0], numSamples);
    juce::FloatVectorOperations::add (outputs[b], scratch[1], numSamples);
}
