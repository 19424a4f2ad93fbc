#pragma once

class IPCServer;
class Transport;
class TrackManager;
class PluginManager;

// "ping", the "transport.*" methods and "audio.testTone". Message thread only, like every
// registration; the handlers run inside the server's read pass.
void registerTransportMethods (IPCServer& server, Transport& transport, TrackManager& tracks, PluginManager& plugins);
