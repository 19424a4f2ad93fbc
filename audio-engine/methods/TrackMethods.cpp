#include "methods/TrackMethods.h"

#include "rpc/IPCServer.h"

void registerTrackMethods (IPCServer& server, TrackManager& tracks, SceneManager& scenes, DeckManager& decks)
{
    static_cast<void> (tracks);
    static_cast<void> (scenes);
    static_cast<void> (decks);
    static_cast<void> (server);
}
