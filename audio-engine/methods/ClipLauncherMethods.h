#pragma once

class IPCServer;
class DeckManager;
class Transport;

// "clipLauncher.*": the deck manager's clip-launcher mode and its adapter.
// Message thread only.
void registerClipLauncherMethods (IPCServer& server, DeckManager& decks, Transport& transport);
