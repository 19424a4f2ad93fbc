#pragma once

#include <juce_data_structures/juce_data_structures.h>

namespace engine
{

class AudioTrack;
class OutputDevice;

// Where an audio track plays: an output device id stored verbatim in the
// track's "Output" node. New tracks start unrouted.
class TrackOutput
{
public:
    explicit TrackOutput (AudioTrack& owner);

    void setOutputToDeviceID (const juce::String& deviceID);
    juce::String getOutputDeviceID() const;

    // The engine output with the stored id, or null. There is no
    // track-to-track routing, so both forms look the same.
    OutputDevice* getOutputDevice (bool traceThroughDestinations) const;
    juce::String getOutputName() const;   // "" without a device

private:
    AudioTrack& owner;
};

} // namespace engine
