/*
 * Converts item IDs between a 64-bit number and the decimal text kept under a node's id property.
 * Readers for text, var and node end either in fromString or in a direct integer cast, and writeID
 * stores text.
 */
#include "engine/EditItemID.h"

#include "engine/Edit.h"
#include "engine/Identifiers.h"

namespace engine
{

EditItemID EditItemID::fromString (const juce::String& text)
{
    auto trimmed = text.trim();
    if (trimmed.isEmpty() || ! trimmed.containsOnly ("0123456789"))
        return {};
    return { static_cast<std::uint64_t> (std::strtoull (trimmed.toRawUTF8(), nullptr, 10)) };
}

// Accepts only text that toString would reproduce, so "007", " 7" and a number past 64 bits, which
// strtoull saturates, all give nullopt.
std::optional<EditItemID> EditItemID::fromExactText (const std::string& text)
{
    const auto id = fromString (juce::String (text));
    if (id.toString().toStdString() != text)
        return std::nullopt;
    return id;
}

EditItemID EditItemID::fromVar (const juce::var& v)
{
    if (v.isInt() || v.isInt64())
        return { static_cast<std::uint64_t> (static_cast<juce::int64> (v)) };
    return fromString (v.toString());
}

EditItemID EditItemID::fromID (const juce::ValueTree& v)
{
    return fromVar (v.getProperty (IDs::id));
}

juce::String EditItemID::toString() const
{
    return juce::String (static_cast<juce::uint64> (id));
}

void EditItemID::writeID (juce::ValueTree& v, juce::UndoManager* um) const
{
    v.setProperty (IDs::id, toString(), um);
}

void EditItemID::remapIDs (juce::ValueTree& v, juce::UndoManager* um, Edit& edit)
{
    if (v.hasProperty (IDs::id))
        edit.createNewItemID().writeID (v, um);

    for (auto child : v)
        remapIDs (child, um, edit);
}

} // namespace engine
