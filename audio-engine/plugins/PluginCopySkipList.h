#pragma once

#include <juce_core/juce_core.h>

#include <array>

// The plug-ins a copied track does not take from its source, matched by the
// whole name. The copy gets its own level meter and volume plug-in when it
// is made. The engine names its volume plug-in "Volume & Pan Plugin", which
// none of these names matches, so that one is copied, with its settings, on
// purpose: a copy sounds as loud as its source.
//
// Any thread: a pure function of the name.
inline bool isSkippedOnCopy (const juce::String& pluginName)
{
    static const std::array<juce::String, 4> skipped { "Volume & Pan", "Level Meter", "volume", "level" };
    for (const auto& name : skipped)
        if (pluginName == name)
            return true;
    return false;
}
