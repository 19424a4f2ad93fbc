#pragma once

namespace engine
{
class Engine;
}

class IPCServer;
class ProjectManager;
class DeckManager;

// "audio.*": output devices and the routing of tracks and decks to them.
// Message thread only.
void registerAudioDeviceMethods (IPCServer& server, engine::Engine& engine, ProjectManager& projects, DeckManager& decks);
