#pragma once

class IPCServer;
class DeckManager;
class SceneManager;
class Transport;

// "deck.*" for the two loop decks, "audio.updateDeviceForAllDecks" and
// "engine.setPlaybackMode". Message thread only.
void registerDeckMethods (IPCServer& server, DeckManager& decks, SceneManager& scenes, Transport& transport);
