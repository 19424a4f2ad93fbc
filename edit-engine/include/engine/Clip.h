#pragma once

#include "engine/EditItemID.h"
#include "engine/EditObject.h"
#include "engine/Time.h"

#include <atomic>
#include <memory>

namespace engine
{

class ClipTrack;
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

    // A sub-range of the material, in beats from the clip's start, that
    // launched playback wraps inside. Empty until set.
    BeatRange getLoopRangeBeats() const;
    void setLoopRangeBeats (BeatRange);

protected:
    virtual void clipStateChanged (const juce::Identifier&) {}

private:
    friend class ClipTrack;
    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;

    ClipTrack* clipTrack = nullptr;
};

} // namespace engine
