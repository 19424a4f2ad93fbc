#pragma once

#include "engine/AudioRenderSource.h"
#include "engine/LevelMeasurer.h"
#include "engine/MixGraph.h"
#include "engine/Time.h"

#include <juce_events/juce_events.h>

#include <cstdint>
#include <memory>

namespace engine
{

class Edit;
class TransportControl;

// Plays an Edit: owns the current MixGraph, runs the transport clock and
// the master meter. The device callback, tests and benchmarks all drive it
// through processBlock. It rebuilds when the device manager announces a
// change (output list, names, enabled flags), because graphs hold channel
// numbers resolved at build time.
class EditPlaybackContext : public AudioRenderSource,
                            private juce::AsyncUpdater,
                            private juce::ChangeListener
{
public:
    explicit EditPlaybackContext (TransportControl&);
    ~EditPlaybackContext() override;

    Edit& edit;
    TransportControl& transport;

    // Builds and publishes a graph at the device's rate and block size
    // (44100 Hz and 512 without a device), preparing its plug-ins.
    void prepareForPlaying (TimePosition);
    bool isPlaybackGraphAllocated() const;
    LevelMeasurer& getMasterLevelMeasurer() { return masterMeasurer; }

    void processBlock (float* const* outputs, int numChannels, int numSamples) noexcept override;
    void deviceConfigurationChanged() override;

    // Structural changes: coalesced, rebuilt on the next message-loop turn.
    void triggerRebuild();
    // Message thread. Swaps in a new graph; false when the audio thread kept
    // the graph for longer than a bounded wait, and the rebuild is retried
    // on a later message-loop turn.
    bool rebuildNow();

    double getSampleRate() const { return graphRate; }
    int getBlockSize() const { return graphBlockSize; }

private:
    void handleAsyncUpdate() override;
    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void applyPendingReposition (double rate) noexcept;
    void measureMaster (float* const* outputs, int numChannels, int numSamples) noexcept;

    juce::SpinLock graphLock;   // the audio thread only tries it
    std::unique_ptr<MixGraph> graph;
    double graphRate = 44100.0;
    int graphBlockSize = 512;

    std::int64_t samplePosition = 0;   // audio thread
    LevelMeasurer masterMeasurer;
};

} // namespace engine
