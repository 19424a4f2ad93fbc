#pragma once

class IPCServer;
class MeterManager;

// Level reads of tracks, decks and output channels. Message thread only.
void registerMeteringMethods (IPCServer& server, MeterManager& meters);
