#pragma once

#include "engine/LevelMeasurer.h"
#include "engine/Plugin.h"

namespace engine
{

// Measures the signal at its place in the chain; reads silence while its
// track is muted or silenced by solo.
class LevelMeterPlugin : public Plugin
{
public:
    static constexpr const char* xmlTypeName = "level";

    explicit LevelMeterPlugin (const PluginCreationInfo& info) : Plugin (info) {}

    juce::String getName() const override { return "Level Meter"; }
    juce::String getPluginType() const override { return xmlTypeName; }

    void process (PluginRenderContext&) noexcept override;

    LevelMeasurer measurer;
};

} // namespace engine
