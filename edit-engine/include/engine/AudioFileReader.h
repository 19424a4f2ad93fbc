#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

namespace engine
{

// Files with more channels than this are refused: no source the engine plays
// has them, and a damaged header claiming thousands would size buffers by it.
constexpr unsigned int maxAudioFileChannels = 64;

// True when the path names a regular file (symlinks followed). Asks the file
// system only, never opens, so a FIFO or device cannot make the caller wait.
// Any thread.
bool isRegularFile (const juce::File&);

// A reader for a regular audio file, its length as the header claims it.
// Null for a missing, non-regular or unreadable file, or one with no channels
// or more than maxAudioFileChannels. Any thread (the manager is only read).
std::unique_ptr<juce::AudioFormatReader> createReaderForRegularFile (juce::AudioFormatManager&, const juce::File&);

// How many frames the reader's file really holds, at most the header's claim:
// a header may claim far more than follows it (a damaged or hostile file), and
// whole-file buffers are sized by the length. Uncompressed formats are capped
// by what the file's size can hold after the sample data's start; compressed ones
// are decoded once to count their frames. Any thread.
juce::int64 framesHeldBy (const juce::AudioFormatReader&, const juce::File&);

// createReaderForRegularFile with lengthInSamples cut to framesHeldBy; null
// as well when the file holds no frames. Any thread.
std::unique_ptr<juce::AudioFormatReader> createReaderSizedByContent (juce::AudioFormatManager&, const juce::File&);

} // namespace engine
