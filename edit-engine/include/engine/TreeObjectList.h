#pragma once

#include "engine/EditObject.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace engine
{

// Keeps one wrapper per suitable child node of a container node, in tree
// order. The container is either the anchor node itself or the anchor's first
// child of a given type (which may come and go). Listening happens on the
// anchor, so raw edits of the tree (a project load, a copy) are followed.
template <typename ObjectType>
class TreeObjectList : private juce::ValueTree::Listener
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<ObjectType>;
    using Filter = std::function<bool (const juce::ValueTree&)>;
    using Factory = std::function<Ptr (const juce::ValueTree&)>;
    using AttachCallback = std::function<void (ObjectType&, bool attached)>;

    TreeObjectList (Graveyard& g, juce::ValueTree anchorNode, juce::Identifier containerType,
                    Filter isSuitable, Factory create, AttachCallback attachCallback)
        : graveyard (g), anchor (std::move (anchorNode)), container (containerType),
          filter (std::move (isSuitable)), factory (std::move (create)), onAttach (std::move (attachCallback))
    {
        anchor.addListener (this);
    }

    ~TreeObjectList() override { anchor.removeListener (this); }

    const juce::ReferenceCountedArray<ObjectType>& getObjects() const noexcept { return objects; }

    // Called after every change of the list (wrappers added, removed or
    // moved), once the list is in line with the tree again.
    void setChangeCallback (std::function<void()> callback) { onChange = std::move (callback); }

    juce::ValueTree getContainer() const
    {
        return container.isValid() ? anchor.getChildWithName (container) : anchor;
    }

    // Brings the wrappers in line with the tree. Linear in the number of
    // children for the changes trees see (one child added, removed or moved):
    // each child is first looked for where the previous one was found.
    void sync()
    {
        juce::ReferenceCountedArray<ObjectType> next;
        auto node = getContainer();
        int cursor = 0;

        for (auto child : node)
        {
            if (! filter (child))
                continue;

            Ptr object = find (child, cursor);

            if (object == nullptr)
                if (auto reclaimed = graveyard.reclaim (child))
                    object = dynamic_cast<ObjectType*> (reclaimed.get());

            if (object == nullptr)
                object = factory (child);

            if (object != nullptr)
                next.add (object);
        }

        const auto kept = sortedPointers (next);
        const auto previous = sortedPointers (objects);
        const auto holds = [] (const std::vector<const ObjectType*>& list, const ObjectType* o) {
            return std::binary_search (list.begin(), list.end(), o);
        };

        for (auto* old : objects)
        {
            if (! holds (kept, old))
            {
                onAttach (*old, false);
                graveyard.retire (old);
            }
        }

        for (auto* object : next)
            if (! holds (previous, object))
                onAttach (*object, true);

        objects.swapWith (next);
        changed();
    }

private:
    static std::vector<const ObjectType*> sortedPointers (const juce::ReferenceCountedArray<ObjectType>& list)
    {
        std::vector<const ObjectType*> pointers (list.begin(), list.end());
        std::sort (pointers.begin(), pointers.end());
        return pointers;
    }

    // Where the wrapper of a node is; -1 when it has none.
    int indexOf (const juce::ValueTree& node) const
    {
        for (int i = 0; i < objects.size(); ++i)
            if (objects.getUnchecked (i)->state == node)
                return i;
        return -1;
    }

    // The wrapper of a node, searched from `cursor` on (wrapping round), and
    // the cursor moved past it.
    Ptr find (const juce::ValueTree& node, int& cursor) const
    {
        const int n = objects.size();
        for (int i = 0; i < n; ++i)
        {
            const int at = (cursor + i) % n;
            if (objects.getUnchecked (at)->state == node)
            {
                cursor = at + 1;
                return objects.getUnchecked (at);
            }
        }
        return {};
    }

    bool concerns (const juce::ValueTree& parent) const
    {
        return parent == anchor || (container.isValid() && parent == getContainer());
    }

    // A child added to the container or removed from it is followed
    // without a walk over every child; anything else syncs.
    void valueTreeChildAdded (juce::ValueTree& parent, juce::ValueTree& child) override
    {
        if (! concerns (parent))
            return;
        const auto node = getContainer();
        if (parent != node || indexOf (child) >= 0)
            return sync();
        if (! filter (child))
            return;

        // Its place: before the wrapper of the next suitable child.
        int insertAt = objects.size();
        for (int i = node.indexOf (child) + 1; i < node.getNumChildren(); ++i)
        {
            const auto sibling = node.getChild (i);
            if (! filter (sibling))
                continue;
            insertAt = indexOf (sibling);
            if (insertAt < 0)
                return sync();
            break;
        }

        Ptr object;
        if (auto reclaimed = graveyard.reclaim (child))
            object = dynamic_cast<ObjectType*> (reclaimed.get());
        if (object == nullptr)
            object = factory (child);
        if (object == nullptr)
            return;
        objects.insert (insertAt, object.get());
        onAttach (*object, true);
        changed();
    }

    void valueTreeChildRemoved (juce::ValueTree& parent, juce::ValueTree& child, int) override
    {
        if (! concerns (parent))
            return;
        if (parent != getContainer())
            return sync();

        const int at = indexOf (child);
        if (at < 0)
            return;
        Ptr old = objects.getUnchecked (at);
        objects.remove (at);
        onAttach (*old, false);
        graveyard.retire (old.get());
        changed();
    }

    // One child moved within the container: its wrapper moves to the place
    // of its node among the suitable ones.
    void valueTreeChildOrderChanged (juce::ValueTree& parent, int, int newIndex) override
    {
        if (! concerns (parent))
            return;
        const auto node = getContainer();
        const auto moved = node.getChild (newIndex);
        const int from = indexOf (moved);
        if (parent != node || from < 0)
            return sync();

        int to = 0;
        juce::ValueTree previous;
        for (int i = 0; i < newIndex; ++i)
            if (const auto sibling = node.getChild (i); filter (sibling))
            {
                previous = sibling;
                ++to;
            }
        objects.move (from, to);

        // Every suitable node has its wrapper, so the one before is the
        // previous node's; anything else is set right by a sync.
        if (to > 0 && (to > objects.size() || objects.getUnchecked (to - 1)->state != previous))
            return sync();
        changed();
    }

    void changed()
    {
        if (onChange)
            onChange();
    }

    Graveyard& graveyard;
    juce::ValueTree anchor;
    juce::Identifier container;
    Filter filter;
    Factory factory;
    AttachCallback onAttach;
    std::function<void()> onChange;
    juce::ReferenceCountedArray<ObjectType> objects;
};

} // namespace engine
