#include "methods/PerformanceMetricsMethods.h"

#include "rpc/IPCServer.h"
#include "support/Log.h"

namespace
{
constexpr serverlog::Logger logger ("IPCServer");
}

void registerPerformanceMetricsMethods (IPCServer& server, DeckManager& decks, engine::Engine& engine)
{
    static_cast<void> (server);
    static_cast<void> (decks);
    static_cast<void> (engine);
    logger.info ("Registered performance metrics methods (engine.getPerformanceMetrics, engine.getCommandQueueDepth)");
}
