#pragma once

#include "engine/AutomatableParameter.h"
#include "engine/EditItemID.h"
#include "engine/EditObject.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>

namespace engine
{

class Edit;
class Track;
class PluginList;

struct PluginCreationInfo
{
    Edit& edit;
    juce::ValueTree state;
    bool isNewPlugin = false;
};

// What a plug-in sees of one block (or part of one, at a loop end).
struct PluginRenderContext
{
    juce::AudioBuffer<float>& buffer;   // two channels (left, right)
    juce::MidiBuffer& midi;
    bool isPlaying = false;             // the transport is playing
    bool isAudible = true;              // the track is neither muted nor silenced by solo
};

// A plug-in on a track's list. Its node holds its type, id, enabled flag and
// parameters; the live object keeps the class it was built as.
class Plugin : public EditObject, private juce::ValueTree::Listener
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<Plugin>;

    explicit Plugin (const PluginCreationInfo&);
    ~Plugin() override;

    virtual juce::String getName() const = 0;
    virtual juce::String getPluginType() const = 0;

    EditItemID itemID;   // follows the node's "id"

    // Any thread: the audio thread reads it every block. Set on the message
    // thread.
    bool isEnabled() const noexcept { return enabled.load (std::memory_order_relaxed); }
    void setEnabled (bool);

    Track* getOwnerTrack() const { return ownerTrack; }
    // True while the node is inside the Edit's tree (a deleted track or a
    // project load takes its plug-ins out with it).
    bool isInEdit() const { return inEditTree; }

    // Told, on the message thread, when the plug-in's node leaves the Edit's
    // tree, before the plug-in lets go of anything it hosts.
    struct RemovedFromEditListener
    {
        virtual ~RemovedFromEditListener() = default;
        virtual void pluginRemovedFromEdit (Plugin&) = 0;
    };
    void addRemovedFromEditListener (RemovedFromEditListener* l) { removedListeners.add (l); }
    void removeRemovedFromEditListener (RemovedFromEditListener* l) { removedListeners.remove (l); }
    PluginList* getOwnerList() const { return ownerList; }
    void removeFromParent();

    // Fixed order, no nulls.
    juce::Array<AutomatableParameter*> getAutomatableParameters() const;

    // Built-ins keep everything in the tree at all times.
    virtual void flushPluginStateToValueTree() {}
    // Takes every property of the given tree onto this plug-in's node.
    virtual void restorePluginStateFromValueTree (const juce::ValueTree&);

    // Message thread, never while the plug-in is being processed.
    virtual void prepare (double sampleRate, int maximumBlockSize);
    // Audio thread: no locks, no allocation.
    virtual void process (PluginRenderContext&) noexcept {}
    virtual void reset() {}

    // What prepare() last saw; used by the graph to decide on re-preparing.
    double getPreparedSampleRate() const { return preparedRate; }
    int getPreparedBlockSize() const { return preparedBlockSize; }

protected:
    AutomatableParameter* addParameter (AutomatableParameter::Ptr);
    // Called on the message thread after a property of this node changed.
    virtual void stateChanged (const juce::Identifier&) {}
    // Called on the message thread when the node leaves or re-enters the Edit.
    virtual void removedFromEdit() {}
    virtual void returnedToEdit() {}

private:
    friend class PluginList;
    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;
    void valueTreeParentChanged (juce::ValueTree&) override;

    juce::ReferenceCountedArray<AutomatableParameter> parameters;
    std::atomic<bool> enabled { true };
    Track* ownerTrack = nullptr;
    PluginList* ownerList = nullptr;
    double preparedRate = 0.0;
    int preparedBlockSize = 0;
    bool inEditTree = false;
    juce::ListenerList<RemovedFromEditListener> removedListeners;
};

// A node of a type this engine cannot build: kept and saved back unchanged.
class PlaceholderPlugin : public Plugin
{
public:
    explicit PlaceholderPlugin (const PluginCreationInfo& info) : Plugin (info) {}
    juce::String getName() const override;
    juce::String getPluginType() const override;
};

} // namespace engine
