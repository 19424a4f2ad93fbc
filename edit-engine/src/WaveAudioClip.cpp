/*
 * Stores the settings of audio clips in their state tree and resolves the source file of wave
 * clips. Most getters read the tree directly and supply a default for an absent property. Mute is
 * also cached in an atomic flag, which is loaded at construction and refreshed when the property
 * changes.
 */
#include "engine/WaveAudioClip.h"

#include "engine/Identifiers.h"

namespace engine
{

AudioClipBase::AudioClipBase (Edit& e, const juce::ValueTree& v) : Clip (e, v)
{
    muteFlag.store (static_cast<bool> (state.getProperty (IDs::mute, false)));
}

void AudioClipBase::setAutoTempo (bool b) { state.setProperty (IDs::autoTempo, b, nullptr); }
bool AudioClipBase::getAutoTempo() const { return state.getProperty (IDs::autoTempo, false); }
void AudioClipBase::setUsesProxy (bool b) { state.setProperty (IDs::usesProxy, b, nullptr); }
// An absent property counts as true here, whereas auto-tempo defaults to false.
bool AudioClipBase::usesProxy() const { return state.getProperty (IDs::usesProxy, true); }

void AudioClipBase::setTimeStretchMode (TimeStretchMode m)
{
    state.setProperty (IDs::timeStretch, m == TimeStretchMode::disabled ? "disabled" : "default", nullptr);
}

TimeStretchMode AudioClipBase::getTimeStretchMode() const
{
    // Any stored text other than "disabled" selects the default mode.
    return state.getProperty (IDs::timeStretch, "disabled").toString() == "disabled" ? TimeStretchMode::disabled
                                                                                     : TimeStretchMode::defaultMode;
}

LoopInfo AudioClipBase::getLoopInfo() const
{
    LoopInfo info;
    info.bpm = state.getProperty (IDs::loopBpm, 0.0);
    info.numBeats = state.getProperty (IDs::loopNumBeats, 0.0);
    // A root note of -1 is what a clip without stored loop information reports.
    info.rootNote = state.getProperty (IDs::loopRootNote, -1);
    return info;
}

void AudioClipBase::setLoopInfo (const LoopInfo& info)
{
    state.setProperty (IDs::loopBpm, info.bpm, nullptr);
    state.setProperty (IDs::loopNumBeats, info.numBeats, nullptr);
    state.setProperty (IDs::loopRootNote, info.rootNote, nullptr);
}

double AudioClipBase::getGainDB() const
{
    return state.getProperty (IDs::gainDb, 0.0);
}

void AudioClipBase::setGainDB (double db)
{
    state.setProperty (IDs::gainDb, db, nullptr);
}

void AudioClipBase::setMuted (bool shouldMute)
{
    state.setProperty (IDs::mute, shouldMute, nullptr);
    muteFlag.store (shouldMute);
}

void AudioClipBase::clipStateChanged (const juce::Identifier& property)
{
    // Keeps the cached flag right when the property is changed by something other than setMuted.
    if (property == IDs::mute)
        muteFlag.store (static_cast<bool> (state.getProperty (IDs::mute, false)));
}

SourceFileReference WaveAudioClip::getSourceFileReference() const
{
    const auto path = state.getProperty (IDs::source).toString();
    if (path.isEmpty())
        return SourceFileReference (juce::File());
    // A relative path is resolved against the process's working directory, so the same clip can
    // point to another file when the program is started elsewhere. An empty path was already
    // turned into an empty File above.
    return SourceFileReference (juce::File::isAbsolutePath (path) ? juce::File (path)
                                                                  : juce::File::getCurrentWorkingDirectory().getChildFile (path));
}

} // namespace engine
