#pragma once

class IPCServer;
class TrackManager;
class SceneManager;
class DeckManager;

// "track.*": create, delete, list, describe, name, mute, solo, volume, pan,
// order and output of audio tracks. Message thread only, like every
// registration.
void registerTrackMethods (IPCServer& server, TrackManager& tracks, SceneManager& scenes, DeckManager& decks);
