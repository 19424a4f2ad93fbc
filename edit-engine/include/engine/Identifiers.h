/*
 * Defines the shared juce::Identifier constants through one macro, so the C++ name and the text
 * used in the tree cannot drift apart.
 */
#pragma once

#include <juce_data_structures/juce_data_structures.h>

// Node and property names of the Edit's state tree.
namespace engine::IDs
{
// Stringises its argument: bpm becomes an Identifier holding "bpm", so renaming an entry also
// changes the tree key. inline lets every including source file share one object.
#define ENGINE_DECLARE_ID(name) inline const juce::Identifier name { #name };
// Edit and Plugin are also classes in engine; the IDs:: qualifier tells them apart.
ENGINE_DECLARE_ID (Edit)
ENGINE_DECLARE_ID (TempoSequence)
ENGINE_DECLARE_ID (Tempo)
ENGINE_DECLARE_ID (Transport)
ENGINE_DECLARE_ID (FolderTrack)
ENGINE_DECLARE_ID (AudioTrack)
ENGINE_DECLARE_ID (Output)
ENGINE_DECLARE_ID (Plugins)
ENGINE_DECLARE_ID (Plugin)
ENGINE_DECLARE_ID (Clips)
ENGINE_DECLARE_ID (Slots)

ENGINE_DECLARE_ID (id)
ENGINE_DECLARE_ID (name)
ENGINE_DECLARE_ID (mute)
ENGINE_DECLARE_ID (solo)
ENGINE_DECLARE_ID (type)
ENGINE_DECLARE_ID (enabled)
ENGINE_DECLARE_ID (deviceID)
ENGINE_DECLARE_ID (bpm)
ENGINE_DECLARE_ID (startBeat)
ENGINE_DECLARE_ID (numerator)
ENGINE_DECLARE_ID (denominator)
ENGINE_DECLARE_ID (loopStart)
ENGINE_DECLARE_ID (loopEnd)
ENGINE_DECLARE_ID (looping)
ENGINE_DECLARE_ID (playInStop)
ENGINE_DECLARE_ID (launchQuantisation)
ENGINE_DECLARE_ID (volumeDb)
ENGINE_DECLARE_ID (pan)
ENGINE_DECLARE_ID (vcaDb)
ENGINE_DECLARE_ID (frequency)
ENGINE_DECLARE_ID (level)
#undef ENGINE_DECLARE_ID
} // namespace engine::IDs
