#pragma once

#include "engine/Clip.h"

#include <juce_core/juce_core.h>

namespace engine
{

enum class TimeStretchMode { disabled, defaultMode };

// What is known of a loop's material: its tempo, length in beats and root
// note. Kept, saved and copied as it is; playback does not use it.
struct LoopInfo
{
    double bpm = 0.0;
    double numBeats = 0.0;
    int rootNote = -1;   // -1: unknown

    bool operator== (const LoopInfo&) const = default;
};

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

    LoopInfo getLoopInfo() const;
    void setLoopInfo (const LoopInfo&);

    // The clip's own level, 0 dB until set; applied in playback (timeline
    // and slots) and in offline renders.
    double getGainDB() const;
    void setGainDB (double);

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
