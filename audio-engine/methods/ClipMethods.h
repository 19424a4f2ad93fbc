#pragma once

class IPCServer;
class PluginManager;
class TrackManager;

// "midi.*", the audio-clip methods and "system.ping". Message thread only,
// like every registration; the handlers raise no events.
void registerMidiMethods (IPCServer& server, TrackManager& tracks, PluginManager& plugins);
