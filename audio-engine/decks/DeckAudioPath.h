#pragma once

#include "decks/PerformanceDeckCallback.h"
#include "devices/DummyAudioDevice.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <memory>

class DeckManager;

// The virtual device's post-process callback for the decks: the performance
// player rendered into the block's channels 3 and 4 (replacing them); a
// block with fewer than four channels gets nothing. Device thread.
DummyAudioDevice::PostProcessCallback makeDeckPostProcessCallback (DeckManager& deckManager);

// How the performance deck reaches the output device, wired once at
// start-up after the deck manager and removed at shutdown right after the
// control server, before anything the device thread reaches is destroyed.
// Message thread.
class DeckAudioPath
{
public:
    DeckAudioPath() = default;
    ~DeckAudioPath();

    DeckAudioPath (const DeckAudioPath&) = delete;
    DeckAudioPath& operator= (const DeckAudioPath&) = delete;

    // On the virtual path with the virtual device current: its post-process
    // callback. Otherwise, with a real device current: a
    // PerformanceDeckCallback added to the device manager and handed to the
    // deck manager. In any other case nothing.
    void wire (juce::AudioDeviceManager& deviceManager, bool virtualPath, DeckManager& deckManager);
    // Undoes wire; after it returns no block reaches the deck manager.
    void remove();

    PerformanceDeckCallback* getCallback() const { return callback.get(); }
    bool usesVirtualDevice() const { return virtualDevice != nullptr; }

private:
    juce::AudioDeviceManager* devices = nullptr;
    DeckManager* decks = nullptr;
    DummyAudioDevice* virtualDevice = nullptr;
    std::unique_ptr<PerformanceDeckCallback> callback;
};
