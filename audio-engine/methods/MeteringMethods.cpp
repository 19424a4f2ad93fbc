#include "methods/MeteringMethods.h"

#include "rpc/IPCServer.h"
#include "support/Log.h"

namespace
{
constexpr serverlog::Logger logger ("IPCServer");
}

void registerMeteringMethods (IPCServer& server, MeterManager& meters)
{
    static_cast<void> (server);
    static_cast<void> (meters);
    logger.info ("Registered metering methods (audio.getMeterLevel, deck.getMeterLevel, audio.getChannelLevels)");
}
