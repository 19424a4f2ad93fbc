#pragma once

#include "engine/EditItemID.h"
#include "engine/EditObject.h"
#include "engine/Time.h"

#include <atomic>
#include <memory>

namespace engine
{

class ClipTrack;
class ClipSlot;
class LaunchHandle;

enum class ClipType { wave, midi };

// Where a clip sits on the timeline, and from where in its material it plays.
struct ClipPosition
{
    TimeRange time;
    TimeDuration offset;

    TimePosition getStart() const { return time.getStart(); }
    TimePosition getEnd() const { return time.getEnd(); }
    TimeDuration getLength() const { return time.getLength(); }
    TimeDuration getOffset() const { return offset; }
};

// A clip on a track's timeline. Its node holds the id, name and position;
// subclasses add their material. Message thread, except the atomics read by
// the playback graph.
class Clip : public EditObject, private juce::ValueTree::Listener
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<Clip>;

    Clip (Edit&, const juce::ValueTree&);
    ~Clip() override;

    static bool isClipNode (const juce::ValueTree&);
    static Ptr createForState (Edit&, const juce::ValueTree&);

    EditItemID itemID;   // follows the node's "id"

    juce::String getName() const;
    void setName (const juce::String&);

    ClipPosition getPosition() const;
    void setPosition (ClipPosition);

    // The track whose clip list holds this clip, or null once it left.
    ClipTrack* getClipTrack() const { return clipTrack; }
    void removeFromParent();
    bool isLive() const;

    // Tempo matching of audio material; other clips have none.
    virtual bool getAutoTempo() const { return false; }

    // The slot holding this clip, or null for a timeline clip.
    ClipSlot* getClipSlot() const { return clipSlot; }

    // Created on first use and the same object ever after; it outlives the
    // clip. A clip that leaves the Edit stops its handle. Message thread.
    std::shared_ptr<LaunchHandle> getLaunchHandle();
    std::shared_ptr<LaunchHandle> getLaunchHandleIfCreated() const { return launchHandle; }

    // A sub-range of the material, in beats from the clip's start, that
    // launched playback wraps inside. Empty until set.
    BeatRange getLoopRangeBeats() const;
    void setLoopRangeBeats (BeatRange);

protected:
    virtual void clipStateChanged (const juce::Identifier&) {}

private:
    friend class ClipTrack;
    friend class ClipSlot;
    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;
    void valueTreeParentChanged (juce::ValueTree&) override;

    ClipTrack* clipTrack = nullptr;
    ClipSlot* clipSlot = nullptr;
    std::shared_ptr<LaunchHandle> launchHandle;
    bool moving = false;   // between two places of the Edit: the handle keeps playing
};

} // namespace engine
