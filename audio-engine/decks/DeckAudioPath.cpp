/*
 * Connects the deck manager's rendering to the current output device, through a post-process hook
 * on the virtual device or a callback added to the device manager. Wiring first undoes any earlier
 * wiring, then sets up at most one path; removal tells from the stored pointers which one to undo.
 * Destruction removes too, so both managers must outlive a wired object.
 */
#include "decks/DeckAudioPath.h"

#include "decks/DeckManager.h"
#include "decks/PerformanceDeckCallback.h"
#include "support/Log.h"

namespace
{
constexpr serverlog::Logger logger ("NUV-AudioEngine");
}

DummyAudioDevice::PostProcessCallback makeDeckPostProcessCallback (DeckManager& deckManager)
{
    return [&deckManager] (float* const* channels, int numChannels, int numSamples) {
        // The count is tested first, so a stereo block never has index 2 or 3 read.
        if (numChannels < 4 || channels[2] == nullptr || channels[3] == nullptr)
            return;
        float* pair[] = { channels[2], channels[3] };
        deckManager.processPerformanceDeckAudio (pair, 2, numSamples);
    };
}

DeckAudioPath::~DeckAudioPath()
{
    remove();
}

void DeckAudioPath::wire (juce::AudioDeviceManager& deviceManager, bool virtualPath, DeckManager& deckManager)
{
    remove();
    auto* device = deviceManager.getCurrentAudioDevice();
    if (device == nullptr)
        return;

    if (virtualPath)
    {
        virtualDevice = dynamic_cast<DummyAudioDevice*> (device);
        if (virtualDevice == nullptr)
            return;
        // Stored only after the cast succeeds: remove dereferences devices whenever virtualDevice
        // is set.
        devices = &deviceManager;
        virtualDevice->setPostProcessCallback (makeDeckPostProcessCallback (deckManager));
        logger.info ("SimpleLoopPlayer wired to channels 3-4 (DummyDevice)");
        return;
    }

    devices = &deviceManager;
    decks = &deckManager;
    callback = std::make_unique<PerformanceDeckCallback> (deckManager);
    deviceManager.addAudioCallback (callback.get());
    deckManager.setAudioDeviceCallback (&deviceManager, callback.get());
    logger.info ("SimpleLoopPlayer wired to channels 3-4 (Real Device: ", device->getName(), ")");
}

void DeckAudioPath::remove()
{
    if (callback != nullptr)
    {
        // The deck manager forgets it first, so no render puts it back.
        decks->clearAudioDeviceCallback();
        // JUCE takes its callback lock here, so no block is still inside the callback when the
        // reset destroys it.
        devices->removeAudioCallback (callback.get());
        callback.reset();
        logger.info ("PerformanceDeckCallback removed");
    }
    // A device switched to since then has destroyed the virtual device, and
    // its callback with it.
    if (virtualDevice != nullptr && devices->getCurrentAudioDevice() == virtualDevice)
        virtualDevice->setPostProcessCallback ({});
    virtualDevice = nullptr;
    devices = nullptr;
    decks = nullptr;
}
