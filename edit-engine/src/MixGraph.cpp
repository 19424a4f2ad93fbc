/*
 * Turns an edit into a flat list of track nodes on build, and mixes that list into the output
 * channels on each process() call. Building fixes timeline notes and clips in samples and gathers
 * pointers to live mute, solo and slot flags, so those can change without a rebuild. For each
 * node, process() collects notes and audio from slots or from the timeline, runs the plug-ins in
 * list order, then applies folder gains and adds the result to the outputs. The nodes share one
 * scratch buffer and one MIDI buffer, while each keeps its own record of sounding notes.
 */
#include "engine/MixGraph.h"

#include "engine/ClipAudioCache.h"
#include "engine/DeviceManager.h"
#include "engine/Edit.h"
#include "engine/EditObject.h"
#include "engine/Engine.h"
#include "engine/LaunchHandle.h"
#include "engine/LevelMeterPlugin.h"
#include "engine/MidiClip.h"
#include "engine/VCAPlugin.h"
#include "engine/VolumeAndPanPlugin.h"
#include "engine/WaveAudioClip.h"

#include <algorithm>
#include <unordered_set>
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

    // Rounds to the nearest sample: 1.5 s at 44100 Hz gives 66150. NaN and infinity become 0, and
    // the clamp keeps the value within what int64 can hold, as casting a larger double is
    // undefined.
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
        // Notes are stored in beats from the clip start, so each goes through the tempo map at the
        // clip's start beat plus its own. With the clip at beat 8 and a note at beat 1.5, the map
        // is asked for beat 9.5.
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

            // Notes that start at or after the clip end are dropped, and so are those whose on and
            // off fall on the same sample.
            if (on < clipStart || on >= clipEnd || off <= on)
                continue;

            const auto pitch = static_cast<juce::uint8> (note.getNoteNumber());
            // Velocity stays at 1 or more, because a note-on with velocity 0 counts as a note-off
            // in MIDI.
            const auto velocity = static_cast<juce::uint8> (juce::jlimit (1, 127, note.getVelocity()));
            events.push_back ({ on, { 0x90, pitch, velocity } });
            events.push_back ({ off, { 0x80, pitch, 0 } });
        }
    }

    // addClipInputs finds its first event by binary search, so the list must be in sample order.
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
        // The floor of -1000 replaces JUCE's default of -100 dB, so very low gains are still
        // computed and not cut to zero.
        region.gain = juce::Decibels::decibelsToGain (static_cast<float> (clip.getGainDB()), -1000.0f);
        region.clipMute = &clip.getMuteFlag();
        region.clip = &clip;
        region.source = engine.getClipAudioCache().getAudio (clip.getSourceFileReference().getFile(), rate);

        // Regions without audio are dropped here, so addClipInputs can read the source without a
        // null check.
        if (region.end > region.start && region.source != nullptr)
            regions.push_back (std::move (region));
    }

    // Slot clips play at clip-local beats; their material is fixed here.
    void addSlotClip (Clip& clip, Edit& edit, double rate, std::vector<MixGraph::SlotClip>& slots)
    {
        auto& tempo = edit.getTempoSequence();
        const auto position = clip.getPosition();
        const double startBeat = tempo.toBeats (position.getStart()).inBeats();
        const double lengthBeats = tempo.toBeats (position.getEnd()).inBeats() - startBeat;

        MixGraph::SlotClip slot;
        slot.handle = clip.getLaunchHandle();
        slot.lengthBeats = lengthBeats;
        const auto loop = clip.getLoopRangeBeats();
        slot.loopStartBeats = loop.getStart().inBeats();
        slot.loopLengthBeats = loop.getLength().inBeats();

        if (auto* wave = dynamic_cast<WaveAudioClip*> (&clip))
        {
            slot.source = edit.engine.getClipAudioCache().getAudio (wave->getSourceFileReference().getFile(), rate);
            slot.sourceOffset = toSample (position.getOffset().inSeconds(), rate);
            slot.gain = juce::Decibels::decibelsToGain (static_cast<float> (wave->getGainDB()), -1000.0f);
            slot.clipMute = &wave->getMuteFlag();
            slot.clip = &clip;
        }
        else if (auto* midiClip = dynamic_cast<MidiClip*> (&clip))
        {
            for (auto& note : midiClip->getSequence().getNotes())
            {
                const double on = note.getStartBeat().inBeats();
                // Slot notes stay in beats from the clip start, as the launch time is not known
                // here, and are cut to the clip's length.
                const double off = std::min (note.getEndBeat().inBeats(), lengthBeats);
                if (on < 0 || on >= lengthBeats || off <= on)
                    continue;
                const auto pitch = static_cast<juce::uint8> (note.getNoteNumber());
                slot.midi.push_back ({ on, { 0x90, pitch, static_cast<juce::uint8> (juce::jlimit (1, 127, note.getVelocity())) } });
                slot.midi.push_back ({ off, { 0x80, pitch, 0 } });
            }
            std::stable_sort (slot.midi.begin(), slot.midi.end(), [] (const auto& a, const auto& b)
            {
                if (a.beat != b.beat)
                    return a.beat < b.beat;
                return (a.bytes[0] & 0xf0) == 0x80 && (b.bytes[0] & 0xf0) != 0x80;
            });
        }

        // The slot is kept even without audio or notes, so addSlotInputs still advances its launch
        // handle.
        slots.push_back (std::move (slot));
    }

    // Walks the whole subtree, so a solo at any depth below a track keeps that track audible.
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

// selection holds one bit per index in allTracks. Null or all zero selects each audio track, and a
// set bit for an ancestor selects the audio tracks below it. A null render means live playback;
// otherwise tracks go to channels 0 and 1 whatever their output device.
std::unique_ptr<MixGraph> MixGraph::build (Edit& edit, double rate, int block, const juce::BigInteger* selection,
                                           const RenderMode* render)
{
    std::unique_ptr<MixGraph> graph (new MixGraph (rate > 0 ? rate : 44100.0, block > 0 ? block : 512));
    auto& dm = edit.engine.getDeviceManager();

    // The tempo at time zero is the single tempo used for slot playback and for counting a block's
    // beats.
    graph->bpm = edit.getTempoSequence().getTempoAt (TimePosition()).getBpm();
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

        // Walks up to the root. The ancestors' mute flags join the node's own, so muting a folder
        // silences the tracks below it.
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
                // A folder's VCA takes precedence over its volume plug-in; with both present, only
                // the VCA's gain is applied.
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

        // With usePlugins off, the volume and level meter plug-ins still stay, so track level and
        // pan remain part of the render.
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

        // Renders play the timeline only.
        if (render == nullptr)
        {
            node.slotsEnabled = &audioTrack->getClipSlotsEnabledFlag();
            for (auto* slot : audioTrack->getClipSlotList().getClipSlots())
                if (auto* clip = slot->getClip())
                    addSlotClip (*clip, edit, graph->sampleRate, node.slotClips);
        }
        std::size_t slotEvents = 0;
        for (const auto& slot : node.slotClips)
            slotEvents += slot.midi.size();
        // A track plays either slots or the timeline in one chunk, so the larger of the two counts
        // is taken and not their sum.
        maxEvents = std::max ({ maxEvents, node.midi.size(), slotEvents });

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

// Lists each plug-in once, in node order. The entries of folderGainPlugins are not added;
// process() only reads their gain, pan and enabled state.
juce::ReferenceCountedArray<Plugin> MixGraph::getAllPlugins() const
{
    juce::ReferenceCountedArray<Plugin> result;
    std::unordered_set<const Plugin*> seen;
    for (auto& n : nodes)
        for (auto* p : n.plugins)
            if (seen.insert (p).second)
                result.add (p);
    return result;
}

// Mixes one chunk into outputs from startSample on. It adds to what is there, so the caller clears
// the outputs first. A chunk longer than maxBlockSize is ignored, as scratch holds no more.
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
        // A mute on the track or an ancestor silences it. Once any flag in allSoloFlags is set,
        // the track needs a solo of its own, of an ancestor or of a descendant: soloing a folder
        // keeps its children audible and silences its neighbours.
        const bool audible = ! anySet (node.muteFlags) && (! anySolo || anySet (node.soloFlags));

        buffer.clear();
        midi.clear();

        // This graph has no record of notes that the graph before it left sounding in the same
        // plug-ins, so its first block tells them to stop.
        if (firstBlock && ! node.midi.empty())
            midi.addEvent (juce::MidiMessage::allNotesOff (1), 0);

        // While a slot handle of the track plays, the timeline is not heard.
        const bool slots = addSlotInputs (node, buffer, info);
        if (slots != node.playedSlots)
            addNoteOffs (node, midi);
        node.playedSlots = slots;
        if (! slots)
            addClipInputs (node, buffer, info, jumped);

        PluginRenderContext rc { buffer, midi, info.isPlaying, audible };

        // Plug-ins run on inaudible tracks too, so their tails and internal state move on; only
        // the mix below is skipped.
        for (auto* p : node.plugins)
            if (p->isEnabled())
                p->process (rc);

        if (! audible || node.leftChannel < 0)
            continue;

        float gainL = 1.0f, gainR = 1.0f;

        // Gains multiply through nested folders: VCAs of 0.5 and 0.8 give 0.4. A disabled one
        // counts as 1.
        for (auto* vca : node.vcas)
        {
            const float g = vca->isEnabled() ? vca->getGain() : 1.0f;
            gainL *= g;
            gainR *= g;
        }

        // Folders have no bus of their own in this graph, so a folder's pan is applied to each
        // track below it as separate left and right gains.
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

        // A negative right channel means a mono output, so both sides are summed into the left
        // channel.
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
    // With a loop of 1000 to 5000, the chunk before the wrap leaves 5000 here; the next one starts
    // at 1000, which counts as a jump. While stopped, -1 stands for no expected position.
    expectedNextSample = info.isPlaying ? info.timelineSample + numSamples : -1;
}

// Advances each slot's handle through the chunk and renders the segments it returns. True means
// that a handle is playing or returned a segment, which makes process() leave out the timeline for
// this track.
bool MixGraph::addSlotInputs (TrackNode& node, juce::AudioBuffer<float>& buffer, const BlockInfo& info) noexcept
{
    if (node.slotClips.empty() || node.slotsEnabled == nullptr || ! node.slotsEnabled->load (std::memory_order_relaxed))
        return false;

    const int numSamples = buffer.getNumSamples();
    const double blockBeats = info.monotonicEnd - info.monotonicStart;
    // 512 samples at 48000 Hz and 120 BPM span about 0.0213 beats, giving 24000 samples per beat.
    // A stopped chunk spans no beats, so the result is 0 and no segment is rendered.
    const double samplesPerBeat = blockBeats > 0 ? numSamples / blockBeats : 0.0;
    bool anyPlaying = false;

    for (auto& clip : node.slotClips)
    {
        LaunchHandle::Segment segments[LaunchHandle::maxSegments];
        const int count = clip.handle->advance (info.monotonicStart, info.monotonicEnd, info.isPlaying,
                                                clip.lengthBeats, segments);
        anyPlaying = anyPlaying || clip.handle->getPlayingStatus() == LaunchHandle::PlayState::playing || count > 0;

        for (int i = 0; i < count && samplesPerBeat > 0; ++i)
        {
            const auto& seg = segments[i];
            // Start and end are each rounded from their own beat, so segments that meet in beats
            // also meet on the same sample, without a gap or overlap.
            const int from = juce::jlimit (0, numSamples, static_cast<int> (std::lround (seg.blockOffsetBeats * samplesPerBeat)));
            const int to = juce::jlimit (0, numSamples, static_cast<int> (std::lround ((seg.blockOffsetBeats + seg.length) * samplesPerBeat)));

            // A wrap back to the loop start ends the notes of the pass before.
            if (seg.start == 0.0 && i > 0)
                addNoteOffs (node, midi, from);

            if (to > from)
                addSlotSegment (node, clip, buffer, seg.start, from, to - from);
        }
    }

    return anyPlaying;
}

// Renders count samples of one slot clip at offset, cutting them wherever the clip's own loop
// wraps. With 24000 samples per beat, a 4-beat loop and a start at beat 3.99, 512 samples split
// into 240 up to the loop end and 272 from loopStartBeats, with note-offs at the join.
void MixGraph::addSlotSegment (TrackNode& node, const SlotClip& clip, juce::AudioBuffer<float>& buffer,
                               double startBeat, int offset, int count) noexcept
{
    const double samplesPerBeat = sampleRate * 60.0 / bpm;
    const bool playsAudio = clip.source != nullptr
                            && ! (clip.clipMute != nullptr && clip.clipMute->load (std::memory_order_relaxed));

    // No stretching: the material plays at its own speed, from the clip's
    // offset. Notes and material wrap again inside the clip's own loop range
    // when it has one.
    double beat = startBeat;
    while (count > 0)
    {
        double local = beat;
        int span = count;
        if (clip.loopLengthBeats > 0)
        {
            // beat moves in whole samples, so it can land a fraction short of the wrap. The test
            // below then treats it as the wrap and not as a sliver of the old pass.
            double into = std::fmod (beat, clip.loopLengthBeats);
            // Less than half a sample before the loop end is the next pass.
            if ((clip.loopLengthBeats - into) * samplesPerBeat < 0.5)
                into = 0.0;
            // A new pass ends the notes of the pass before (the handle's own
            // wrap to beat 0 is handled by its caller).
            if (into * samplesPerBeat < 0.5 && beat * samplesPerBeat >= 0.5)
                addNoteOffs (node, midi, offset);
            local = clip.loopStartBeats + into;
            // At least 1, so the loop makes progress even when rounding gives 0.
            span = juce::jlimit (1, count, static_cast<int> (std::lround ((clip.loopLengthBeats - into) * samplesPerBeat)));
        }

        addSlotNotes (node, clip, local, offset, span);

        if (playsAudio)
        {
            const auto sourceStart = clip.sourceOffset + static_cast<std::int64_t> (std::llround (local * samplesPerBeat));
            // Once the material has run out, available is zero or negative, n becomes 0 and the
            // clip adds nothing for the rest of the span.
            const auto available = static_cast<std::int64_t> (clip.source->getNumSamples()) - sourceStart;
            const int n = static_cast<int> (std::min<std::int64_t> (span, std::max<std::int64_t> (0, available)));

            if (n > 0 && sourceStart >= 0)
                for (int ch = 0; ch < 2; ++ch)
                    juce::FloatVectorOperations::addWithMultiply (buffer.getWritePointer (ch, offset),
                                                                  clip.source->getReadPointer (ch, static_cast<int> (sourceStart)),
                                                                  clip.gain, n);
        }

        offset += span;
        count -= span;
        beat += span / samplesPerBeat;
    }
}

// Sends the clip's events from startBeat up to but not including the end of count samples. An
// event 0.01 beats after startBeat, at 24000 samples per beat and offset 100, lands at sample 340.
// The search relies on the beat order set in addSlotClip.
void MixGraph::addSlotNotes (TrackNode& node, const SlotClip& clip, double startBeat, int offset, int count) noexcept
{
    const double samplesPerBeat = sampleRate * 60.0 / bpm;
    const double endBeat = startBeat + count / samplesPerBeat;

    auto first = std::lower_bound (clip.midi.begin(), clip.midi.end(), startBeat,
                                   [] (const SlotMidiEvent& e, double b) { return e.beat < b; });

    for (auto it = first; it != clip.midi.end() && it->beat < endBeat; ++it)
    {
        const bool isOn = (it->bytes[0] & 0xf0) == 0x90;
        auto& sounding = node.soundingNotes[it->bytes[1] & 0x7f];
        // A note-off is passed on only while its pitch is marked as sounding, which leaves out
        // those of notes that began before playback entered the clip.
        if (! isOn && ! sounding)
            continue;
        sounding = isOn;
        node.anyNoteSounding = node.anyNoteSounding || isOn;
        // Rounding could reach the sample after the span, so the position is held inside it.
        const int at = juce::jlimit (offset, offset + count - 1,
                                     offset + static_cast<int> (std::lround ((it->beat - startBeat) * samplesPerBeat)));
        midi.addEvent (it->bytes, 3, at);
    }
}

// Sends a note-off for each pitch marked as sounding and clears the marks, which timeline and slot
// notes share. anyNoteSounding saves the scan of 128 pitches when nothing was played; it stays
// true after single note-offs and is cleared here.
void MixGraph::addNoteOffs (TrackNode& node, juce::MidiBuffer& buffer, int offset) noexcept
{
    if (! node.anyNoteSounding)
        return;

    for (int pitch = 0; pitch < 128; ++pitch)
    {
        if (node.soundingNotes[static_cast<size_t> (pitch)])
        {
            const juce::uint8 bytes[3] { 0x80, static_cast<juce::uint8> (pitch), 0 };
            buffer.addEvent (bytes, 3, offset);
            node.soundingNotes[static_cast<size_t> (pitch)] = false;
        }
    }
    node.anyNoteSounding = false;
}

// Note-offs for a jump are written before the stop test, so a stopped transport still ends its
// notes; new notes and audio need it to be playing.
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

        // Overlap of chunk and region: for samples 1000 to 1512 and a long region starting at 1200
        // with source offset 500, from is 1200, sourceStart is 500, and 312 samples go in at
        // buffer position 200.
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

// Stands in for process() while the transport is stopped and plug-ins need not run. Only nodes
// with sounding notes run their plug-ins, with just the note-offs; that clears their marks, so
// later calls pass over them. The scratch audio reaches no output.
void MixGraph::releaseSoundingNotes (int numSamples, double monotonicBeat) noexcept
{
    if (numSamples <= 0 || numSamples > maxBlockSize)
        return;

    // Handles see the stopped block too (a start becomes [0, 0)).
    for (auto& node : nodes)
    {
        for (auto& clip : node.slotClips)
        {
            LaunchHandle::Segment segments[LaunchHandle::maxSegments];
            clip.handle->advance (monotonicBeat, monotonicBeat, false, clip.lengthBeats, segments);
        }
    }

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
