#include "methods/PerformanceDeckMethods.h"

#include "rpc/IPCServer.h"

void registerPerformanceDeckMethods (IPCServer& server, DeckManager& decks)
{
    static_cast<void> (decks);
    static_cast<void> (server);
}
