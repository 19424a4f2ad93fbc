#include "methods/SceneMethods.h"

#include "rpc/IPCServer.h"

void registerSceneMethods (IPCServer& server, SceneManager& scenes, DeckManager& decks, TrackManager& tracks)
{
    static_cast<void> (scenes);
    static_cast<void> (decks);
    static_cast<void> (tracks);
    static_cast<void> (server);
}
