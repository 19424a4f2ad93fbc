#pragma once

class IPCServer;
class PluginManager;

// The "plugin.*" methods. Message thread only, like every registration; the
// handlers run inside the server's read pass and raise no events.
void registerPluginMethods (IPCServer& server, PluginManager& plugins);
