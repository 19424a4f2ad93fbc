#pragma once

namespace engine
{
class Edit;
class Engine;
} // namespace engine

class DeckManager;

// Level reads of tracks, decks and output channels, on demand.
// Message thread only.
class MeterManager
{
public:
    MeterManager (engine::Edit* edit, engine::Engine& engine, DeckManager& deckManager);
    ~MeterManager() = default;

    MeterManager (const MeterManager&) = delete;
    MeterManager& operator= (const MeterManager&) = delete;

private:
    engine::Edit* edit;
    engine::Engine& engine;
    DeckManager& deckManager;
};
