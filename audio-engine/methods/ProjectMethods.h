#pragma once

class IPCServer;
class ProjectManager;
class DeckManager;
class SceneManager;
class TrackManager;
class Transport;
class PluginManager;

// "project.*": new, load, save, info and close, keeping decks, scenes and
// routing consistent around each. Ends with the count of the method table
// so far. Message thread only.
void registerProjectMethods (IPCServer& server, ProjectManager& projects, DeckManager& decks, SceneManager& scenes,
                             TrackManager& tracks, Transport& transport, PluginManager& plugins);
