#pragma once

namespace engine
{
class Engine;
}

class IPCServer;
class TrackManager;
class DeckManager;

// "audio.*": output devices and the routing of tracks and decks to them.
// Message thread only.
void registerAudioDeviceMethods (IPCServer& server, engine::Engine& engine, TrackManager& tracks, DeckManager& decks);
