#pragma once

class IPCServer;
class SceneManager;
class DeckManager;

// "scene.*": scenes (folder tracks) and their renders. Message thread only.
void registerSceneMethods (IPCServer& server, SceneManager& scenes, DeckManager& decks);
