// The metering family. Every read is destructive (see MeterManager), so a
// controller polling two of these methods sees each peak once.

#include "methods/MeteringMethods.h"

#include "meters/MeterManager.h"
#include "rpc/IPCServer.h"
#include "support/Log.h"
#include "support/Params.h"

#include <algorithm>
#include <stdexcept>

using nlohmann::json;

namespace
{
constexpr serverlog::Logger logger ("IPCServer");
} // namespace

// The handlers keep a reference to the meter manager, so it must outlive the last request the
// server answers.
void registerMeteringMethods (IPCServer& server, MeterManager& meters)
{
    server.registerMethod ("audio.getMeterLevel", [&meters] (const json& params) -> json {
        const auto trackId = readParam (params, "trackId", "");
        // The id is checked before the levels are read: a read uses up the held peak, and a
        // request without a trackId must not cost another client its reading.
        requireText (trackId, "trackId");
        const auto level = meters.getTrackLevel (trackId);
        return { { "overloaded", level.overloaded },
                 { "peakLeft", level.peakLeft },
                 { "peakRight", level.peakRight },
                 { "rmsLeft", level.rmsLeft },
                 { "rmsRight", level.rmsRight } };
    });

    server.registerMethod ("deck.getMeterLevel", [&meters] (const json& params) -> json {
        const auto deckId = readParam (params, "deckId", "");
        requireText (deckId, "deckId");
        const auto level = meters.getDeckLevel (deckId);
        return { { "overloaded", level.overloaded },
                 { "peak", std::max (level.peakLeft, level.peakRight) },
                 { "peakLeft", level.peakLeft },
                 { "peakRight", level.peakRight },
                 { "rms", std::max (level.rmsLeft, level.rmsRight) } };
    });

    server.registerMethod ("audio.getChannelLevels", [&meters] (const json&) -> json {
        // One call fetches all four channels, so the reply comes from a single destructive read.
        const auto levels = meters.getOutputChannelLevels();
        return { { "channel1", levels.channel1 },
                 { "channel2", levels.channel2 },
                 { "channel3", levels.channel3 },
                 { "channel4", levels.channel4 } };
    });

    server.registerMethod ("audio.resetMeters", [&meters] (const json&) -> json {
        // Whatever peaks were held are dropped without being returned to anyone.
        meters.reset();
        return { { "success", true } };
    });

    logger.info ("Registered metering methods (audio.getMeterLevel, deck.getMeterLevel, audio.getChannelLevels)");
}
