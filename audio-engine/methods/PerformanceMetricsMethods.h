#pragma once

namespace engine
{
class Engine;
}

class IPCServer;
class DeckManager;

// "engine.getPerformanceMetrics" and "engine.getCommandQueueDepth".
// Message thread only.
void registerPerformanceMetricsMethods (IPCServer& server, DeckManager& decks, engine::Engine& engine);
