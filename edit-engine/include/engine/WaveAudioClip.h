#pragma once

#include "engine/Clip.h"

#include <juce_core/juce_core.h>

namespace engine
{

enum class TimeStretchMode { disabled, defaultMode };

// A clip that plays audio material. The material always plays at its own
// speed and pitch: the stretch settings are stored for later use only.
class AudioClipBase : public Clip
{
public:
    AudioClipBase (Edit&, const juce::ValueTree&);

    void setAutoTempo (bool);
    bool getAutoTempo() const override;
    void setUsesProxy (bool);
    bool usesProxy() const;
    void setTimeStretchMode (TimeStretchMode);
    TimeStretchMode getTimeStretchMode() const;

    // The clip's own mute; the graph reads the flag live.
    void setMuted (bool);
    bool isMuted() const noexcept { return muteFlag.load(); }
    const std::atomic<bool>& getMuteFlag() const noexcept { return muteFlag; }

protected:
    void clipStateChanged (const juce::Identifier&) override;

private:
    std::atomic<bool> muteFlag { false };
};

// The clip's source, as an absolute path.
class SourceFileReference
{
public:
    explicit SourceFileReference (juce::File f) : file (std::move (f)) {}
    const juce::File& getFile() const { return file; }

private:
    juce::File file;
};

class WaveAudioClip : public AudioClipBase
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<WaveAudioClip>;

    using AudioClipBase::AudioClipBase;

    SourceFileReference getSourceFileReference() const;
};

} // namespace engine
