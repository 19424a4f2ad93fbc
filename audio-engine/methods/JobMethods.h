#pragma once

class IPCServer;

// "jobs.*", "render.start" and "project.loadAsync": work on background
// threads. Message thread only.
void registerJobMethods (IPCServer& server);
