#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <cstdint>
#include <optional>
#include <string>

namespace engine
{

class Edit;

// Names a track, clip or plug-in of an Edit. 0 is invalid; written as
// decimal text in the "id" property of the item's node.
struct EditItemID
{
    std::uint64_t id = 0;

    static EditItemID fromRawID (std::uint64_t raw) { return { raw }; }
    static EditItemID fromString (const juce::String&);
    static EditItemID fromVar (const juce::var&);
    static EditItemID fromID (const juce::ValueTree&);   // its "id" property
    // The id whose decimal text is exactly this text (no blanks, no leading
    // zeros), for lookups that compare ids as text without building the text
    // of every candidate; nothing when no id is written so.
    static std::optional<EditItemID> fromExactText (const std::string&);

    bool isValid() const { return id != 0; }
    bool isInvalid() const { return id == 0; }
    std::uint64_t getRawID() const { return id; }
    juce::String toString() const;
    juce::var toVar() const { return toString(); }
    void writeID (juce::ValueTree&, juce::UndoManager*) const;

    // Gives every node with an "id" in the tree (root included) a fresh id.
    static void remapIDs (juce::ValueTree&, juce::UndoManager*, Edit&);

    bool operator== (const EditItemID&) const = default;
    auto operator<=> (const EditItemID&) const = default;
};

} // namespace engine
