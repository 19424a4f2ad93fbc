/*
 * Feeds the measurer with each block's peaks, or with silence when inaudible.
 */
#include "engine/LevelMeterPlugin.h"

namespace engine
{

void LevelMeterPlugin::process (PluginRenderContext& rc) noexcept
{
    if (rc.isAudible)
        measurer.processBuffer (rc.buffer, 0, rc.buffer.getNumSamples());
    else
        measurer.pushLevels (0.0f, 0.0f);
}

} // namespace engine
