/*
 * Provides a volume control from -100 to +6 dB whose gain is exactly 1 at 0 dB, zero at -100 dB
 * and 10^(dB/20) otherwise, so -20 dB gives 0.1.
 */
#include "engine/VCAPlugin.h"

#include "engine/Identifiers.h"

#include <cmath>

namespace engine
{

VCAPlugin::VCAPlugin (const PluginCreationInfo& info) : Plugin (info)
{
    volParam = addParameter (new AutomatableParameter (state, "vca", "Volume", { -100.0f, 6.0f }, 0.0f, IDs::volumeDb));
}

float VCAPlugin::getGain() const noexcept
{
    const float dB = getVolumeDb();
    if (dB == 0.0f)
        return 1.0f;
    if (dB <= -100.0f)
        return 0.0f;
    return std::pow (10.0f, dB / 20.0f);
}

} // namespace engine
