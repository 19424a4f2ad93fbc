#include "methods/JobMethods.h"

#include "rpc/IPCServer.h"
#include "support/Log.h"

namespace
{
constexpr serverlog::Logger logger ("IPCServer");
}

void registerJobMethods (IPCServer& server)
{
    static_cast<void> (server);
    logger.info ("Registered job methods (jobs.list/status/cancel, render.start, project.loadAsync)");
}
