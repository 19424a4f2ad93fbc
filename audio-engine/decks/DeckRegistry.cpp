/*
 * Keeps the decks by id, with a second map from track to deck, and changes them along two paths.
 * Queued commands wait for processCommands, which finds the deck and applies them; the other
 * setters act at once. updateClocks then moves the playing decks on, and each deck's clock passes
 * its loop boundaries to the shared listeners. trackMapMutex may be taken while decksMutex is
 * held, but not the other way round. As decksMutex is a plain std::mutex, code that holds it must
 * not call getDeck.
 */
#include "decks/DeckRegistry.h"

#include "decks/Deck.h"
#include "support/Log.h"

#include "engine/Edit.h"
#include "engine/TransportControl.h"

#include <exception>

namespace
{
// Uses the manager's name, so log lines from the registry and the manager carry the same tag.
constexpr serverlog::Logger logger ("DeckManager");
} // namespace

DeckRegistry::DeckRegistry (engine::Edit* e, engine::Engine& eng) : edit (e), engine (eng)
{
}

DeckRegistry::~DeckRegistry() = default;

void DeckRegistry::releaseFolderTracks()
{
    // The decks stay registered and only let go of their folders, so pointers handed out by
    // getDeck remain valid.
    std::lock_guard<std::mutex> guard (decksMutex);
    for (auto& [id, deck] : decks)
        deck->releaseFolderTrack();
}

//==============================================================================

void DeckRegistry::createDefaultDecks()
{
    // createDeck keeps a deck that already exists, so a second call leaves both decks as they are
    // and logs an error for each.
    for (const auto& [id, name] : { std::pair<const char*, const char*> { "loop-a", "Deck A" }, { "loop-b", "Deck B" } })
    {
        DeckConfig config;
        config.id = id;
        config.name = name;
        config.type = DeckType::loop;
        config.loopBars = 4;
        createDeck (config);
    }
    logger.info ("Created default decks (2 decks: loop-a, loop-b)");
}

std::string DeckRegistry::createDeck (const DeckConfig& config)
{
    const std::lock_guard lock (decksMutex);
    // For a duplicate id the existing deck is kept and the new config is ignored. The id is
    // returned just as for a new deck.
    if (decks.count (config.id) != 0)
    {
        logger.error ("Deck ", config.id, " already exists");
        return config.id;
    }

    auto deck = std::make_unique<Deck> (config, edit, engine);
    // A new deck takes the current global tempo here, since setGlobalBPM reaches only the decks
    // already in the map.
    deck->setBPM (globalBPM);
    deck->getClock().addBoundaryCallback ([this] (const DeckLoopBoundary& b) { notifyBoundaryListeners (b); });
    decks.emplace (config.id, std::move (deck));
    logger.info ("Created deck: ", config.id);
    return config.id;
}

bool DeckRegistry::deleteDeck (const std::string& deckId)
{
    // The default decks must stay: the manager's folder resolver holds raw pointers to them.
    if (deckId == "loop-a" || deckId == "loop-b")
    {
        logger.error ("Cannot delete default deck: ", deckId);
        return false;
    }

    const std::lock_guard lock (decksMutex);
    auto it = decks.find (deckId);
    if (it == decks.end())
        return false;
    {
        // Drops the deck's track entries along with the deck, so getDeckForTrack cannot name one
        // that is gone. This nests trackMapMutex inside decksMutex, as reconnectDecksAfterLoad
        // does.
        const std::lock_guard mapLock (trackMapMutex);
        std::erase_if (trackToDeck, [&] (const auto& entry) { return entry.second == deckId; });
    }
    decks.erase (it);
    logger.info ("Deleted deck: ", deckId);
    return true;
}

Deck* DeckRegistry::getDeck (const std::string& deckId)
{
    // The lock covers the lookup only. The caller uses the pointer unlocked, and it is good until
    // deleteDeck removes that id.
    const std::lock_guard lock (decksMutex);
    auto it = decks.find (deckId);
    return it == decks.end() ? nullptr : it->second.get();
}

const Deck* DeckRegistry::getDeck (const std::string& deckId) const
{
    const std::lock_guard lock (decksMutex);
    auto it = decks.find (deckId);
    return it == decks.end() ? nullptr : it->second.get();
}

std::vector<std::string> DeckRegistry::getDeckIds() const
{
    const std::lock_guard lock (decksMutex);
    std::vector<std::string> ids;
    for (const auto& entry : decks)
        ids.push_back (entry.first);
    return ids;
}

std::size_t DeckRegistry::getDeckCount() const
{
    const std::lock_guard lock (decksMutex);
    return decks.size();
}

std::string DeckRegistry::findDeckOwningFolder (const engine::Track* folder) const
{
    // The loop compares pointers, not names, so without this test a null argument would match a
    // deck that has no folder.
    if (folder == nullptr)
        return {};
    const std::lock_guard lock (decksMutex);
    for (const auto& entry : decks)
        if (entry.second->getFolderTrack() == folder)
            return entry.first;
    return {};
}

//==============================================================================

void DeckRegistry::pushCommand (DeckCommand&& command)
{
    // A refused push is counted by the queue and reported by the next tick.
    commandQueue.push (std::move (command));
}

void DeckRegistry::stopAllDecks()
{
    // pushCommand does not take decksMutex, so it can be called while the lock is held. If the
    // queue fills up part way, the remaining stops are dropped and counted.
    const std::lock_guard lock (decksMutex);
    for (const auto& entry : decks)
        pushCommand (DeckCommand::stop (entry.first));
}

void DeckRegistry::processCommands()
{
    DeckCommand command;
    // Empties the queue. getDeck locks and unlocks for each command, so applyCommand runs without
    // decksMutex. A command for an unknown deck is taken off and skipped without a log line.
    while (commandQueue.pop (command))
        if (auto* deck = getDeck (command.deckId))
            applyCommand (*deck, command);
}

void DeckRegistry::applyCommand (Deck& deck, const DeckCommand& command)
{
    // Each case reads only the payload field that belongs to its code; an unknown code does
    // nothing.
    switch (command.type)
    {
        case DeckCommand::playCode: deck.play(); break;
        case DeckCommand::stopCode: deck.stop(); break;
        case DeckCommand::setLoopBarsCode: deck.setLoopBars (command.loopBars); break;
        case DeckCommand::setBPMCode: deck.setBPM (command.bpm); break;
        case DeckCommand::addTrackCode: deck.addTrack (command.trackId); break;
        case DeckCommand::removeTrackCode: deck.removeTrack (command.trackId); break;
        case DeckCommand::muteCode: deck.setMuted (true); break;
        case DeckCommand::unmuteCode: deck.setMuted (false); break;
        case DeckCommand::setOutputDeviceCode: deck.setOutputDevice (command.deviceId); break;
        default: break;
    }
}

void DeckRegistry::updateClocks()
{
    // Read once before the loop, so all playing decks get the same time. Without an Edit it is 0
    // on every tick.
    const double t = edit != nullptr ? edit->getTransport().getPosition().inSeconds() : 0.0;
    // Held while the clocks update, so a listener that is called from inside a clock's update must
    // not use a method that locks decksMutex.
    const std::lock_guard lock (decksMutex);
    for (auto& entry : decks)
        if (entry.second->isPlaying())
            entry.second->getClock().update (t);
}

void DeckRegistry::reportOverflow()
{
    const auto overflow = commandQueue.getOverflowCount();
    // Compares totals so that each drop is reported once: with 3 reported before and 5 now, the
    // log says 2 dropped and 5 in total, and the next tick is silent if the count is still 5.
    if (overflow == lastReportedOverflow)
        return;
    logger.error ("Command queue overflow: dropped ", overflow - lastReportedOverflow,
                  " command(s) this tick (total since start: ", overflow, ", capacity ", commandQueue.capacity(),
                  "). Deck state may be inconsistent.");
    lastReportedOverflow = overflow;
}

//==============================================================================

void DeckRegistry::setGlobalBPM (double bpm)
{
    // Kept for decks created later and for getState. The decks that exist now get the tempo
    // directly, without the queue.
    globalBPM = bpm;
    const std::lock_guard lock (decksMutex);
    for (auto& entry : decks)
        entry.second->setBPM (bpm);
}

bool DeckRegistry::addTrackToDeck (const std::string& trackId, const std::string& deckId)
{
    // Done before the new deck is looked up, so a track leaves its old deck first and the map
    // never gives it two. If the add then fails, the track belongs to no deck.
    removeTrackFromDeck (trackId);

    auto* deck = getDeck (deckId);
    if (deck == nullptr)
    {
        logger.error ("Deck not found: ", deckId);
        return false;
    }
    if (! deck->addTrack (trackId))
        return false;

    // The map is written only after the deck has accepted the track, so a refused track gets no
    // entry.
    const std::lock_guard lock (trackMapMutex);
    trackToDeck[trackId] = deckId;
    return true;
}

bool DeckRegistry::removeTrackFromDeck (const std::string& trackId)
{
    std::string deckId;
    {
        const std::lock_guard lock (trackMapMutex);
        auto it = trackToDeck.find (trackId);
        if (it == trackToDeck.end())
            return false;
        // Copied out so that trackMapMutex is released before getDeck locks decksMutex. Holding
        // both here would reverse the order used in deleteDeck and could deadlock.
        deckId = it->second;
        trackToDeck.erase (it);
    }
    if (auto* deck = getDeck (deckId))
        deck->removeTrack (trackId);
    return true;
}

std::string DeckRegistry::getDeckForTrack (const std::string& trackId) const
{
    const std::lock_guard lock (trackMapMutex);
    auto it = trackToDeck.find (trackId);
    return it == trackToDeck.end() ? std::string() : it->second;
}

void DeckRegistry::setDeckOutputChannelPair (const std::string& deckId, int left, int right)
{
    const std::lock_guard lock (decksMutex);
    if (auto it = decks.find (deckId); it != decks.end())
    {
        it->second->setOutputChannelPair (left, right);
        logger.info ("Set output channel pair for ", deckId, " to ", left, "-", right);
    }
    else
    {
        logger.error ("Deck not found for channel pair: ", deckId);
    }
}

void DeckRegistry::updateOutputDeviceForAllDecks (const std::string& deviceId)
{
    logger.info ("Updating output device for all decks to: ", deviceId);
    {
        // Sets the device on each deck at once, unlike the setOutputDevice command for a single
        // deck, which waits for the tick.
        const std::lock_guard lock (decksMutex);
        for (auto& entry : decks)
        {
            entry.second->setOutputDevice (deviceId);
            logger.info ("Updated deck ", entry.first, " output device");
        }
    }
    logger.info ("All decks updated to output device: ", deviceId);
}

void DeckRegistry::clearAllDeckTracks()
{
    logger.info ("Clearing all deck track associations");
    {
        // The two locks are taken one after the other, not nested, so for a moment the map is
        // empty while the decks still hold their tracks.
        const std::lock_guard lock (trackMapMutex);
        trackToDeck.clear();
    }
    {
        const std::lock_guard lock (decksMutex);
        for (auto& entry : decks)
            entry.second->clearTracks();
    }
    logger.info ("All deck tracks cleared");
}

void DeckRegistry::reconnectDecksAfterLoad()
{
    logger.info ("Reconnecting decks after project load...");
    int count = 0;
    std::size_t total = 0;
    {
        const std::lock_guard lock (decksMutex);
        total = decks.size();
        for (auto& [id, deck] : decks)
        {
            // A deck that cannot be reconnected stays registered but adds no tracks to the map,
            // and the loop goes on. If one of two decks fails, the closing line says 1/2.
            if (! deck->reconnectToFolderTrack())
            {
                logger.error ("Failed to reconnect deck: ", id);
                continue;
            }
            // Must come before getTrackIds, so that the map receives the refreshed ids. Entries
            // are added or overwritten here; clearAllDeckTracks is what empties the map.
            deck->repopulateTrackIds();
            {
                const std::lock_guard mapLock (trackMapMutex);
                for (const auto& trackId : deck->getTrackIds())
                    trackToDeck[trackId] = id;
            }
            ++count;
        }
    }
    logger.info ("Reconnected ", count, "/", total, " decks");
}

//==============================================================================

nlohmann::json DeckRegistry::getState() const
{
    auto list = nlohmann::json::array();
    {
        const std::lock_guard lock (decksMutex);
        for (const auto& entry : decks)
            list.push_back (entry.second->getInfo().toJson());
    }
    return { { "decks", list }, { "globalBPM", globalBPM } };
}

nlohmann::json DeckRegistry::getDeckState (const std::string& deckId) const
{
    // The lock is already released when the state is read, so this relies on the deck not being
    // deleted meanwhile.
    if (const auto* deck = getDeck (deckId))
        return deck->getState();
    return nlohmann::json::object();
}

int DeckRegistry::getPlayingDeckCount() const
{
    const std::lock_guard lock (decksMutex);
    int count = 0;
    for (const auto& entry : decks)
        if (entry.second->isPlaying())
            ++count;
    return count;
}

int DeckRegistry::addBoundaryListener (BoundaryListener listener)
{
    const std::lock_guard lock (listenersMutex);
    // Counting up without reuse means that an old id, removed twice, cannot take away a listener
    // added later.
    const int id = nextListenerId++;
    boundaryListeners.emplace (id, std::move (listener));
    return id;
}

void DeckRegistry::removeBoundaryListener (int id)
{
    const std::lock_guard lock (listenersMutex);
    boundaryListeners.erase (id);
}

void DeckRegistry::notifyBoundaryListeners (const DeckLoopBoundary& boundary)
{
    // Held during all the calls, so a listener must not add or remove listeners from inside its
    // own call: both need this mutex and change the map being walked.
    const std::lock_guard lock (listenersMutex);
    for (auto& entry : boundaryListeners)
    {
        // Caught for each listener separately, so one that throws a std::exception does not keep
        // the boundary from the rest. Other thrown types pass on to the caller.
        try
        {
            entry.second (boundary);
        }
        catch (const std::exception& e)
        {
            logger.error ("Boundary listener error: ", e.what());
        }
    }
}
