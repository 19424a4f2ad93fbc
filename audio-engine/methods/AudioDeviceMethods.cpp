#include "methods/AudioDeviceMethods.h"

#include "rpc/IPCServer.h"
#include "support/Log.h"

namespace
{
constexpr serverlog::Logger logger ("IPCServer");
}

void registerAudioDeviceMethods (IPCServer& server, engine::Engine& engine, TrackManager& tracks, DeckManager& decks)
{
    static_cast<void> (server);
    static_cast<void> (engine);
    static_cast<void> (tracks);
    static_cast<void> (decks);
    logger.info ("Registered audio device methods");
}
