#include "methods/ClipLauncherMethods.h"

#include "rpc/IPCServer.h"
#include "support/Log.h"

namespace
{
constexpr serverlog::Logger logger ("IPCServer");
}

void registerClipLauncherMethods (IPCServer& server, DeckManager& decks)
{
    static_cast<void> (server);
    static_cast<void> (decks);
    logger.info ("Registered clip launcher methods");
}
