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

// A reader for a regular audio file whose lengthInSamples is no more than the
// file really holds: a header may claim far more frames than follow it (a
// damaged or hostile file), and callers size whole-file buffers by the length.
// Uncompressed formats are capped by what the file's size can hold after the
// smallest header; compressed ones are decoded once to count their frames.
// Null for a missing, non-regular, unreadable or empty file, or one with more
// than maxAudioFileChannels channels. Any thread (the format manager is only read).
std::unique_ptr<juce::AudioFormatReader> createReaderSizedByContent (juce::AudioFormatManager&, const juce::File&);

} // namespace engine
