#include "methods/DeckMethods.h"

#include "rpc/IPCServer.h"

void registerDeckMethods (IPCServer& server, DeckManager& decks, SceneManager& scenes, Transport& transport)
{
    static_cast<void> (decks);
    static_cast<void> (scenes);
    static_cast<void> (transport);
    static_cast<void> (server);
}
