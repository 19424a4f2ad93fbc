#pragma once

class IPCServer;
class DeckManager;

// The performance deck's file loop player and the one-shot preview player.
// Registered right after the deck methods. Message thread only.
void registerPerformanceDeckMethods (IPCServer& server, DeckManager& decks);
