#pragma once

class IPCServer;
class BackgroundJobQueue;
class DeckManager;
class ProjectManager;
class PluginManager;

// "jobs.*", "render.start" and "project.loadAsync": work on background
// threads of the server's job queue. Message thread only.
void registerJobMethods (IPCServer& server, BackgroundJobQueue& jobs, DeckManager& decks, ProjectManager& projects,
                         PluginManager& plugins);
