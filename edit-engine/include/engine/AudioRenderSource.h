#pragma once

namespace engine
{

// What the device manager's audio callback plays: at most one source is
// published at a time (the Edit's playback context).
class AudioRenderSource
{
public:
    virtual ~AudioRenderSource() = default;

    // Audio thread. Must write every sample of every channel pointer that is
    // not null; never blocks, allocates or frees.
    virtual void processBlock (float* const* outputs, int numChannels, int numSamples) noexcept = 0;

    // Message thread. The device (rate, block size) or the list of wave
    // outputs changed: rebuild whatever depends on them.
    virtual void deviceConfigurationChanged() = 0;
};

} // namespace engine
