/*
 * Declares the registration of two engine queries, with forward declarations so that includers
 * need none of the managers' headers.
 */
#pragma once

namespace engine
{
class Engine;
}

class IPCServer;
class TrackManager;
class SceneManager;
class DeckManager;

// "engine.getPerformanceMetrics" and "engine.getCommandQueueDepth".
// Message thread only.
void registerPerformanceMetricsMethods (IPCServer& server, TrackManager& tracks, SceneManager& scenes,
                                        DeckManager& decks, engine::Engine& engine);
