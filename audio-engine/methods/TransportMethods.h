#pragma once

class DeckManager;
class IPCServer;
class Transport;
class TrackManager;
class PluginManager;

// "ping", the "transport.*" methods and "audio.testTone". Message thread only, like every
// registration; the handlers run inside the server's read pass. The setters
// are refused while a job render holds the Edit (the deck manager knows).
void registerTransportMethods (IPCServer& server, Transport& transport, TrackManager& tracks, PluginManager& plugins,
                               DeckManager& decks);
