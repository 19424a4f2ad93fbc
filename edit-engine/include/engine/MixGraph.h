#pragma once

#include "engine/Track.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace engine
{

class LaunchHandle;
class VCAPlugin;
class VolumeAndPanPlugin;

// A snapshot of what an Edit plays, built on the message thread from the
// live tree and then run block by block. Everything the audio thread needs
// is preallocated here; mute, solo, gains and parameters are read live
// through atomics, so only structural changes need a new graph.
class MixGraph
{
public:
    // Clip inputs, as plain data (filled by clip playback).
    struct MidiEventData
    {
        std::int64_t sample = 0;   // timeline sample
        juce::uint8 bytes[3] {};
    };

    struct AudioRegion
    {
        std::int64_t start = 0, end = 0, sourceOffset = 0;   // samples at the graph rate
        std::shared_ptr<const juce::AudioBuffer<float>> source;
        float gain = 1.0f;
        const std::atomic<bool>* clipMute = nullptr;
        Clip::Ptr clip;   // keeps clipMute alive while the graph plays, as nodes keep their tracks
    };

    // A slot clip, played through its launch handle at clip-local beats.
    struct SlotMidiEvent
    {
        double beat = 0;   // from the clip's start
        juce::uint8 bytes[3] {};
    };

    struct SlotClip
    {
        std::shared_ptr<LaunchHandle> handle;
        double lengthBeats = 0;                        // the loop without a handle loop length
        double loopStartBeats = 0, loopLengthBeats = 0;   // the clip's own loop range (0: none)
        std::shared_ptr<const juce::AudioBuffer<float>> source;
        std::int64_t sourceOffset = 0;
        float gain = 1.0f;
        const std::atomic<bool>* clipMute = nullptr;
        Clip::Ptr clip;                                // keeps clipMute alive while the graph plays
        std::vector<SlotMidiEvent> midi;               // sorted by beat
    };

    struct TrackNode
    {
        AudioTrack::Ptr track;
        juce::ReferenceCountedArray<Track> ancestors;
        std::vector<const std::atomic<bool>*> muteFlags;      // the track and its ancestors
        std::vector<const std::atomic<bool>*> soloFlags;      // the track, its ancestors and descendants
        juce::ReferenceCountedArray<Plugin> plugins;          // the chain
        juce::ReferenceCountedArray<Plugin> folderGainPlugins;
        std::vector<VCAPlugin*> vcas;                          // ancestors' gains
        std::vector<VolumeAndPanPlugin*> submixVolumes;
        // Resolved when the graph is built: -1 on the left for no output or a
        // disabled one (silent); -1 on the right for a mono output.
        int leftChannel = -1, rightChannel = -1;
        std::vector<MidiEventData> midi;     // sorted by sample; note-offs first at equal samples
        std::vector<AudioRegion> regions;
        std::array<bool, 128> soundingNotes {};   // audio thread: notes switched on and not yet off
        bool anyNoteSounding = false;
        std::vector<SlotClip> slotClips;
        const std::atomic<bool>* slotsEnabled = nullptr;
        bool playedSlots = false;                 // audio thread: the last block played slot clips
    };

    struct BlockInfo
    {
        bool isPlaying = false;
        std::int64_t timelineSample = 0;
        double monotonicStart = 0, monotonicEnd = 0;   // the beats this block adds to the monotonic count
    };

    // How an offline render differs from live playback: every taken track
    // mixes into channels 0 and 1 whatever its output, the solo rule looks
    // at the taken tracks only, and without plug-ins only volume-and-pan and
    // the level meters run.
    struct RenderMode
    {
        bool usePlugins = true;
    };

    // selection: bits over getAllTracks order; null or empty plays every
    // track. A track is taken when its bit or an ancestor's bit is set.
    static std::unique_ptr<MixGraph> build (Edit&, double sampleRate, int maxBlockSize,
                                            const juce::BigInteger* selection = nullptr,
                                            const RenderMode* render = nullptr);
    ~MixGraph();

    double getSampleRate() const noexcept { return sampleRate; }
    double getBpm() const noexcept { return bpm; }   // the tempo at the start; a tempo change rebuilds
    int getMaxBlockSize() const noexcept { return maxBlockSize; }
    const std::vector<TrackNode>& getNodes() const noexcept { return nodes; }
    juce::ReferenceCountedArray<Plugin> getAllPlugins() const;

    // Audio thread. Adds every audible track into outputs[ch][startSample ...];
    // does nothing for a negative start or a count outside 1..getMaxBlockSize().
    // Plug-ins run for every track.
    void process (float* const* outputs, int numChannels, int startSample, int numSamples,
                  const BlockInfo&) noexcept;

    // A stopped block that plays nothing: chains with sounding notes get
    // their note-offs (their audio is dropped), so instruments never hang.
    void releaseSoundingNotes (int numSamples, double monotonicBeat) noexcept;

private:
    MixGraph (double sampleRate, int maxBlockSize);

    const double sampleRate;
    const int maxBlockSize;
    double bpm = 120.0;
    std::vector<TrackNode> nodes;
    juce::ReferenceCountedArray<Track> allTracks;
    std::vector<const std::atomic<bool>*> allSoloFlags;
    void addClipInputs (TrackNode&, juce::AudioBuffer<float>&, const BlockInfo&, bool jumped) noexcept;
    static void addNoteOffs (TrackNode&, juce::MidiBuffer&, int offset = 0) noexcept;
    bool addSlotInputs (TrackNode&, juce::AudioBuffer<float>&, const BlockInfo&) noexcept;
    void addSlotSegment (TrackNode&, const SlotClip&, juce::AudioBuffer<float>&, double startBeat, int offset, int count) noexcept;
    // The clip's notes in [startBeat, startBeat + count samples) of its material, from `offset` in the block.
    void addSlotNotes (TrackNode&, const SlotClip&, double startBeat, int offset, int count) noexcept;

    juce::AudioBuffer<float> scratch;
    juce::MidiBuffer midi;
    std::int64_t expectedNextSample = -1;   // audio thread: where a block without a jump starts
    bool firstBlock = true;
};

} // namespace engine
