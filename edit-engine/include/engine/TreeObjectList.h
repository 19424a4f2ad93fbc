#pragma once

#include "engine/EditObject.h"

#include <functional>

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

    juce::ValueTree getContainer() const
    {
        return container.isValid() ? anchor.getChildWithName (container) : anchor;
    }

    // Brings the wrappers in line with the tree.
    void sync()
    {
        juce::ReferenceCountedArray<ObjectType> next;
        auto node = getContainer();

        for (auto child : node)
        {
            if (! filter (child))
                continue;

            Ptr object = find (child);

            if (object == nullptr)
                if (auto reclaimed = graveyard.reclaim (child))
                    object = dynamic_cast<ObjectType*> (reclaimed.get());

            if (object == nullptr)
                object = factory (child);

            if (object != nullptr)
                next.add (object);
        }

        for (auto* old : objects)
        {
            if (! next.contains (old))
            {
                onAttach (*old, false);
                graveyard.retire (old);
            }
        }

        for (auto* object : next)
            if (! objects.contains (object))
                onAttach (*object, true);

        objects.swapWith (next);
    }

private:
    Ptr find (const juce::ValueTree& node) const
    {
        for (auto* o : objects)
            if (o->state == node)
                return o;
        return {};
    }

    bool concerns (const juce::ValueTree& parent) const
    {
        return parent == anchor || (container.isValid() && parent == getContainer());
    }

    void valueTreeChildAdded (juce::ValueTree& parent, juce::ValueTree&) override
    {
        if (concerns (parent)) sync();
    }

    void valueTreeChildRemoved (juce::ValueTree& parent, juce::ValueTree&, int) override
    {
        if (concerns (parent)) sync();
    }

    void valueTreeChildOrderChanged (juce::ValueTree& parent, int, int) override
    {
        if (concerns (parent)) sync();
    }

    Graveyard& graveyard;
    juce::ValueTree anchor;
    juce::Identifier container;
    Filter filter;
    Factory factory;
    AttachCallback onAttach;
    juce::ReferenceCountedArray<ObjectType> objects;
};

} // namespace engine
