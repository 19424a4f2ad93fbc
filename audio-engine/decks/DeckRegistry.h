#pragma once

#include "decks/DeckClock.h"
#include "decks/DeckCommandQueue.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace engine
{
class Edit;
class Engine;
class Track;
} // namespace engine

class Deck;

// The decks by id, the queue of deck commands the tick applies, which deck
// holds which track, the global tempo and the loop-boundary listeners.
//
// Message thread only: the queue has its one producer and its one consumer
// there. Locks, taken only in this order: decksMutex, then trackMapMutex or
// listenersMutex; none is recursive, so code inside a boundary listener must
// not call anything that takes decksMutex or changes the listeners. Deck
// pointers are used after the lock is released: decks are created at start
// and never deleted while the program runs.
class DeckRegistry
{
public:
    using BoundaryListener = std::function<void (const DeckLoopBoundary&)>;

    DeckRegistry (engine::Edit* edit, engine::Engine& engine);
    ~DeckRegistry();   // each deck logs as it goes

    DeckRegistry (const DeckRegistry&) = delete;
    DeckRegistry& operator= (const DeckRegistry&) = delete;

    // Drops the decks' counted references into the Edit.
    void releaseFolderTracks();

    void createDefaultDecks();
    std::string createDeck (const DeckConfig&);
    bool deleteDeck (const std::string& deckId);
    Deck* getDeck (const std::string& deckId);
    const Deck* getDeck (const std::string& deckId) const;
    std::vector<std::string> getDeckIds() const;
    std::size_t getDeckCount() const;
    // The deck (id order) whose own folder is the given folder, or "".
    std::string findDeckOwningFolder (const engine::Track* folder) const;

    // A full queue drops the command; the tick reports drops.
    void pushCommand (DeckCommand&&);
    void stopAllDecks();
    std::uint64_t getCommandQueueSize() const { return commandQueue.size(); }
    std::uint64_t getCommandQueueCapacity() const { return commandQueue.capacity(); }
    std::uint64_t getCommandQueueOverflowCount() const { return commandQueue.getOverflowCount(); }

    // The tick's steps: queued commands, the playing decks' clocks at the
    // Edit's transport position, the drops since the last report.
    void processCommands();
    void updateClocks();
    void reportOverflow();

    void setGlobalBPM (double bpm);   // stored as given; each clock clamps its own
    double getGlobalBPM() const { return globalBPM; }
    bool addTrackToDeck (const std::string& trackId, const std::string& deckId);
    bool removeTrackFromDeck (const std::string& trackId);
    std::string getDeckForTrack (const std::string& trackId) const;
    // 1-based device channels; an unknown deck is logged.
    void setDeckOutputChannelPair (const std::string& deckId, int left, int right);
    void updateOutputDeviceForAllDecks (const std::string& deviceId);

    // Around a project load: forget every track, then rebuild the decks'
    // folders, track lists and the track map from the Edit.
    void clearAllDeckTracks();
    void reconnectDecksAfterLoad();

    nlohmann::json getState() const;
    nlohmann::json getDeckState (const std::string& deckId) const;   // {} for an unknown id
    int getPlayingDeckCount() const;
    int addBoundaryListener (BoundaryListener);   // ids from 1, never reused
    void removeBoundaryListener (int id);
    void notifyBoundaryListeners (const DeckLoopBoundary&);

private:
    void applyCommand (Deck&, const DeckCommand&);

    engine::Edit* edit;
    engine::Engine& engine;
    std::map<std::string, std::unique_ptr<Deck>> decks;
    mutable std::mutex decksMutex;
    SPSCQueue<DeckCommand, 1024> commandQueue;
    std::uint64_t lastReportedOverflow = 0;
    std::map<std::string, std::string> trackToDeck;
    mutable std::mutex trackMapMutex;
    double globalBPM = 120.0;
    std::map<int, BoundaryListener> boundaryListeners;
    int nextListenerId = 1;
    std::mutex listenersMutex;
};
