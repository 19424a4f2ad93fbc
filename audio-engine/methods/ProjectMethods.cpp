#include "methods/ProjectMethods.h"

#include "rpc/IPCServer.h"
#include "support/Log.h"

namespace
{
constexpr serverlog::Logger logger ("IPCServer");
}

void registerProjectMethods (IPCServer& server, ProjectManager& projects, DeckManager& decks, SceneManager& scenes, TrackManager& tracks, Transport& transport)
{
    static_cast<void> (projects);
    static_cast<void> (decks);
    static_cast<void> (scenes);
    static_cast<void> (tracks);
    static_cast<void> (transport);
    logger.info ("Registered ", server.getMethodNames().size(), " methods");
}
