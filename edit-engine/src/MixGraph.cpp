#include "engine/MixGraph.h"

#include "engine/ClipAudioCache.h"
#include "engine/DeviceManager.h"
#include "engine/Edit.h"
#include "engine/EditObject.h"
#include "engine/Engine.h"
#include "engine/LevelMeterPlugin.h"
#include "engine/MidiClip.h"
#include "engine/VCAPlugin.h"
#include "engine/VolumeAndPanPlugin.h"
#include "engine/WaveAudioClip.h"

#include <algorithm>
#include <cmath>

namespace engine
{

namespace
{
    bool anySet (const std::vector<const std::atomic<bool>*>& flags) noexcept
    {
        for (auto* f : flags)
            if (f->load (std::memory_order_relaxed))
                return true;
        return false;
    }

    std::int64_t toSample (double seconds, double rate)
    {
        const double s = std::round (seconds * rate);
        constexpr double limit = 4.0e18;
        return static_cast<std::int64_t> (juce::jlimit (-limit, limit, std::isfinite (s) ? s : 0.0));
    }

    // Note times are fixed in samples here, so a tempo change rebuilds.
    void addMidiClip (MidiClip& clip, TempoSequence& tempo, double rate, std::vector<MixGraph::MidiEventData>& events)
    {
        const auto position = clip.getPosition();
        const double clipStartBeat = tempo.toBeats (position.getStart()).inBeats();
        const auto clipStart = toSample (position.getStart().inSeconds(), rate);
        const auto clipEnd = toSample (position.getEnd().inSeconds(), rate);

        for (auto& note : clip.getSequence().getNotes())
        {
            const double startBeat = note.getStartBeat().inBeats();
            if (startBeat < 0.0)
                continue;   // starts before the clip: never played

            const auto on = toSample (tempo.toTime (BeatPosition::fromBeats (clipStartBeat + startBeat)).inSeconds(), rate);
            const auto noteEnd = toSample (tempo.toTime (BeatPosition::fromBeats (clipStartBeat + note.getEndBeat().inBeats())).inSeconds(), rate);
            const auto off = std::min (noteEnd, clipEnd);

            if (on < clipStart || on >= clipEnd || off <= on)
                continue;

            const auto pitch = static_cast<juce::uint8> (note.getNoteNumber());
            const auto velocity = static_cast<juce::uint8> (juce::jlimit (1, 127, note.getVelocity()));
            events.push_back ({ on, { 0x90, pitch, velocity } });
            events.push_back ({ off, { 0x80, pitch, 0 } });
        }
    }

    void sortEvents (std::vector<MixGraph::MidiEventData>& events)
    {
        // Note-offs go first at equal samples, so a repeated note is retriggered.
        std::stable_sort (events.begin(), events.end(), [] (const auto& a, const auto& b)
        {
            if (a.sample != b.sample)
                return a.sample < b.sample;
            return (a.bytes[0] & 0xf0) == 0x80 && (b.bytes[0] & 0xf0) != 0x80;
        });
    }

    void addWaveClip (WaveAudioClip& clip, Engine& engine, double rate, std::vector<MixGraph::AudioRegion>& regions)
    {
        const auto position = clip.getPosition();
        MixGraph::AudioRegion region;
        region.start = toSample (position.getStart().inSeconds(), rate);
        region.end = toSample (position.getEnd().inSeconds(), rate);
        region.sourceOffset = toSample (position.getOffset().inSeconds(), rate);
        region.clipMute = &clip.getMuteFlag();
        region.source = engine.getClipAudioCache().getAudio (clip.getSourceFileReference().getFile(), rate);

        if (region.end > region.start && region.source != nullptr)
            regions.push_back (std::move (region));
    }

    void addDescendantSoloFlags (const Track& t, std::vector<const std::atomic<bool>*>& flags)
    {
        for (auto* child : t.getChildTracks())
        {
            flags.push_back (&child->getSoloFlag());
            addDescendantSoloFlags (*child, flags);
        }
    }
}

MixGraph::MixGraph (double rate, int block)
    : sampleRate (rate), maxBlockSize (juce::jmax (1, block)), scratch (2, juce::jmax (1, block))
{
    midi.ensureSize (4096);
}

MixGraph::~MixGraph()
{
    realtime::noteRelease();
}

std::unique_ptr<MixGraph> MixGraph::build (Edit& edit, double rate, int block, const juce::BigInteger* selection,
                                           const RenderMode* render)
{
    std::unique_ptr<MixGraph> graph (new MixGraph (rate > 0 ? rate : 44100.0, block > 0 ? block : 512));
    auto& dm = edit.engine.getDeviceManager();

    graph->allTracks = getAllTracks (edit);
    if (render == nullptr)
        for (auto* t : graph->allTracks)
            graph->allSoloFlags.push_back (&t->getSoloFlag());

    const bool selective = selection != nullptr && ! selection->isZero();
    std::size_t maxEvents = 0;

    for (int index = 0; index < graph->allTracks.size(); ++index)
    {
        auto* audioTrack = dynamic_cast<AudioTrack*> (graph->allTracks.getUnchecked (index).get());
        if (audioTrack == nullptr)
            continue;

        TrackNode node;
        node.track = audioTrack;
        bool selected = ! selective || (*selection)[index];

        node.muteFlags.push_back (&audioTrack->getMuteFlag());
        node.soloFlags.push_back (&audioTrack->getSoloFlag());

        for (auto* a = audioTrack->getParentTrack(); a != nullptr; a = a->getParentTrack())
        {
            node.ancestors.add (a);
            node.muteFlags.push_back (&a->getMuteFlag());
            node.soloFlags.push_back (&a->getSoloFlag());

            if (selective && (*selection)[graph->allTracks.indexOf (a)])
                selected = true;

            // Only a folder's gain reaches the tracks below it.
            if (auto* folder = dynamic_cast<FolderTrack*> (a))
            {
                if (auto* vca = folder->getVCAPlugin())
                {
                    node.folderGainPlugins.add (vca);
                    node.vcas.push_back (vca);
                }
                else if (auto* vol = folder->getVolumePlugin())
                {
                    node.folderGainPlugins.add (vol);
                    node.submixVolumes.push_back (vol);
                }
            }
        }

        if (! selected)
            continue;

        addDescendantSoloFlags (*audioTrack, node.soloFlags);

        for (auto* p : audioTrack->getPluginList().getPlugins())
            if (render == nullptr || render->usePlugins || dynamic_cast<VolumeAndPanPlugin*> (p) != nullptr
                || dynamic_cast<LevelMeterPlugin*> (p) != nullptr)
                node.plugins.add (p);

        for (auto* clip : audioTrack->getClips())
        {
            if (auto* midiClip = dynamic_cast<MidiClip*> (clip))
                addMidiClip (*midiClip, edit.getTempoSequence(), graph->sampleRate, node.midi);
            else if (auto* waveClip = dynamic_cast<WaveAudioClip*> (clip))
                addWaveClip (*waveClip, edit.engine, graph->sampleRate, node.regions);
        }
        sortEvents (node.midi);
        maxEvents = std::max (maxEvents, node.midi.size());

        // The audio thread sees channel numbers only; an output's enabled
        // flag changing rebuilds the graph.
        auto* out = dynamic_cast<WaveOutputDevice*> (dm.findOutputDeviceForID (audioTrack->getOutput().getOutputDeviceID()));
        if (render != nullptr)
        {
            node.leftChannel = 0;
            node.rightChannel = 1;
            // The solo rule over the rendered tracks: their own, their
            // ancestors' and their descendants' flags.
            for (auto* f : node.soloFlags)
                if (std::find (graph->allSoloFlags.begin(), graph->allSoloFlags.end(), f) == graph->allSoloFlags.end())
                    graph->allSoloFlags.push_back (f);
        }
        else if (out != nullptr && out->isEnabled())
        {
            node.leftChannel = out->getLeftChannel();
            node.rightChannel = out->getRightChannel();
        }

        graph->nodes.push_back (std::move (node));
    }

    // Room for every event of a track plus a note-off per pitch, so adding
    // events on the audio thread never allocates.
    graph->midi.ensureSize (static_cast<size_t> (16 * (maxEvents + 2 * 128 + 16)));
    return graph;
}

juce::ReferenceCountedArray<Plugin> MixGraph::getAllPlugins() const
{
    juce::ReferenceCountedArray<Plugin> result;
    for (auto& n : nodes)
        for (auto* p : n.plugins)
            result.addIfNotAlreadyThere (p);
    return result;
}

void MixGraph::process (float* const* outputs, int numChannels, int startSample, int numSamples,
                        const BlockInfo& info) noexcept
{
    if (numSamples <= 0 || numSamples > maxBlockSize || startSample < 0)
        return;

    const bool anySolo = anySet (allSoloFlags);
    juce::AudioBuffer<float> buffer (scratch.getArrayOfWritePointers(), 2, numSamples);
    // A loop wrap, a reposition, a stop or a new graph: notes sounding from
    // before are switched off and never retriggered.
    const bool jumped = ! info.isPlaying || info.timelineSample != expectedNextSample;

    for (auto& node : nodes)
    {
        const bool audible = ! anySet (node.muteFlags) && (! anySolo || anySet (node.soloFlags));

        buffer.clear();
        midi.clear();

        if (firstBlock && ! node.midi.empty())
            midi.addEvent (juce::MidiMessage::allNotesOff (1), 0);

        addClipInputs (node, buffer, info, jumped);

        PluginRenderContext rc { buffer, midi, info.isPlaying, audible };

        for (auto* p : node.plugins)
            if (p->isEnabled())
                p->process (rc);

        if (! audible || node.leftChannel < 0)
            continue;

        float gainL = 1.0f, gainR = 1.0f;

        for (auto* vca : node.vcas)
        {
            const float g = vca->isEnabled() ? vca->getGain() : 1.0f;
            gainL *= g;
            gainR *= g;
        }

        for (auto* vol : node.submixVolumes)
        {
            if (! vol->isEnabled())
                continue;
            const float g = vol->getGain();
            const float pan = vol->getPan();
            gainL *= g * VolumeAndPanPlugin::leftGainForPan (pan);
            gainR *= g * VolumeAndPanPlugin::rightGainForPan (pan);
        }

        const auto* left = buffer.getReadPointer (0);
        const auto* right = buffer.getReadPointer (1);
        const int l = node.leftChannel, r = node.rightChannel;

        if (l < 0 || l >= numChannels || outputs[l] == nullptr)
            continue;

        if (r < 0)
        {
            juce::FloatVectorOperations::addWithMultiply (outputs[l] + startSample, left, gainL, numSamples);
            juce::FloatVectorOperations::addWithMultiply (outputs[l] + startSample, right, gainR, numSamples);
            continue;
        }

        juce::FloatVectorOperations::addWithMultiply (outputs[l] + startSample, left, gainL, numSamples);

        if (r < numChannels && outputs[r] != nullptr)
            juce::FloatVectorOperations::addWithMultiply (outputs[r] + startSample, right, gainR, numSamples);
    }

    firstBlock = false;
    expectedNextSample = info.isPlaying ? info.timelineSample + numSamples : -1;
}

void MixGraph::addNoteOffs (TrackNode& node, juce::MidiBuffer& buffer) noexcept
{
    if (! node.anyNoteSounding)
        return;

    for (int pitch = 0; pitch < 128; ++pitch)
    {
        if (node.soundingNotes[static_cast<size_t> (pitch)])
        {
            const juce::uint8 bytes[3] { 0x80, static_cast<juce::uint8> (pitch), 0 };
            buffer.addEvent (bytes, 3, 0);
            node.soundingNotes[static_cast<size_t> (pitch)] = false;
        }
    }
    node.anyNoteSounding = false;
}

void MixGraph::addClipInputs (TrackNode& node, juce::AudioBuffer<float>& buffer, const BlockInfo& info,
                              bool jumped) noexcept
{
    if (jumped)
        addNoteOffs (node, midi);

    if (! info.isPlaying)
        return;

    const int numSamples = buffer.getNumSamples();
    const auto blockStart = info.timelineSample;
    const auto blockEnd = blockStart + numSamples;

    auto first = std::lower_bound (node.midi.begin(), node.midi.end(), blockStart,
                                   [] (const MidiEventData& e, std::int64_t s) { return e.sample < s; });

    for (auto it = first; it != node.midi.end() && it->sample < blockEnd; ++it)
    {
        const bool isOn = (it->bytes[0] & 0xf0) == 0x90;
        auto& sounding = node.soundingNotes[it->bytes[1] & 0x7f];

        // A note-off whose note-on this run never sent (playback started
        // inside the note) is not sent either.
        if (! isOn && ! sounding)
            continue;

        sounding = isOn;
        node.anyNoteSounding = node.anyNoteSounding || isOn;
        midi.addEvent (it->bytes, 3, static_cast<int> (it->sample - blockStart));
    }

    for (auto& region : node.regions)
    {
        if (region.clipMute != nullptr && region.clipMute->load (std::memory_order_relaxed))
            continue;

        const auto from = std::max (blockStart, region.start);
        const auto to = std::min (blockEnd, region.end);
        if (to <= from)
            continue;

        const auto sourceStart = region.sourceOffset + (from - region.start);
        const auto available = static_cast<std::int64_t> (region.source->getNumSamples()) - sourceStart;
        const auto count = std::min (to - from, available);
        if (count <= 0 || sourceStart < 0)
            continue;

        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::addWithMultiply (buffer.getWritePointer (ch, static_cast<int> (from - blockStart)),
                                                          region.source->getReadPointer (ch, static_cast<int> (sourceStart)),
                                                          region.gain, static_cast<int> (count));
    }
}

void MixGraph::releaseSoundingNotes (int numSamples) noexcept
{
    if (numSamples <= 0 || numSamples > maxBlockSize)
        return;

    juce::AudioBuffer<float> buffer (scratch.getArrayOfWritePointers(), 2, numSamples);

    for (auto& node : nodes)
    {
        if (! node.anyNoteSounding)
            continue;

        buffer.clear();
        midi.clear();
        addNoteOffs (node, midi);

        PluginRenderContext rc { buffer, midi, false, false };
        for (auto* p : node.plugins)
            if (p->isEnabled())
                p->process (rc);
    }

    expectedNextSample = -1;
}

} // namespace engine
