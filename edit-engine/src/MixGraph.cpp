#include "engine/MixGraph.h"

#include "engine/DeviceManager.h"
#include "engine/Edit.h"
#include "engine/EditObject.h"
#include "engine/Engine.h"
#include "engine/VCAPlugin.h"
#include "engine/VolumeAndPanPlugin.h"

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

std::unique_ptr<MixGraph> MixGraph::build (Edit& edit, double rate, int block, const juce::BigInteger* selection)
{
    std::unique_ptr<MixGraph> graph (new MixGraph (rate > 0 ? rate : 44100.0, block > 0 ? block : 512));
    auto& dm = edit.engine.getDeviceManager();

    graph->allTracks = getAllTracks (edit);
    for (auto* t : graph->allTracks)
        graph->allSoloFlags.push_back (&t->getSoloFlag());

    const bool selective = selection != nullptr && ! selection->isZero();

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
            node.plugins.add (p);

        // The audio thread sees channel numbers only; an output's enabled
        // flag changing rebuilds the graph.
        auto* out = dynamic_cast<WaveOutputDevice*> (dm.findOutputDeviceForID (audioTrack->getOutput().getOutputDeviceID()));
        if (out != nullptr && out->isEnabled())
        {
            node.leftChannel = out->getLeftChannel();
            node.rightChannel = out->getRightChannel();
        }

        graph->nodes.push_back (std::move (node));
    }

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
    if (numSamples <= 0 || numSamples > maxBlockSize)
        return;

    const bool anySolo = anySet (allSoloFlags);
    juce::AudioBuffer<float> buffer (scratch.getArrayOfWritePointers(), 2, numSamples);

    for (auto& node : nodes)
    {
        const bool audible = ! anySet (node.muteFlags) && (! anySolo || anySet (node.soloFlags));

        buffer.clear();
        midi.clear();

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
}

} // namespace engine
