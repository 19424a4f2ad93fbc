/*
 * Answers level queries by draining one measurer client per track, made the first time that track
 * is read. A track query reads its client directly, a deck query takes the loudest of the deck's
 * tracks, and the channel query combines three deck readings. The public calls take meterMutex and
 * the helpers rely on it being held. Since reading clears what a client holds, the order of
 * queries decides which of them sees a given peak. Master levels go only to the log, through two
 * clients of their own.
 */
#include "meters/MeterManager.h"

#include "decks/DeckManager.h"
#include "support/Log.h"

#include "engine/Edit.h"
#include "engine/EditPlaybackContext.h"
#include "engine/LevelMeterPlugin.h"
#include "engine/Track.h"
#include "engine/TransportControl.h"

#include <algorithm>

namespace
{
constexpr serverlog::Logger logger ("MeterManager");
constexpr float MIN_DB = -100.0f;
constexpr float rmsBelowPeakDb = 3.0f;

const char* yesNo (bool b)
{
    return b ? "yes" : "no";
}

// Derives rms from the peak by a fixed offset: a peak of -6 dB gives an rms of -9 dB.
AudioLevel fromPeaks (float left, float right, bool overloaded)
{
    AudioLevel level;
    level.peakLeft = left;
    level.peakRight = right;
    level.rmsLeft = left - rmsBelowPeakDb;
    level.rmsRight = right - rmsBelowPeakDb;
    level.overloaded = overloaded;
    return level;
}
} // namespace

MeterManager::MeterManager (engine::Edit* editToUse, engine::Engine& engineToUse, DeckManager& deckManagerToUse)
    : edit (editToUse), engine (engineToUse), deckManager (deckManagerToUse)
{
    logger.info ("Initialized with Tracktion Engine");
}

// A client detaches itself when destroyed, whether or not its measurer still
// exists, so clearing the map never looks at the Edit.
MeterManager::~MeterManager()
{
    clients.clear();
    logger.info ("Destroyed");
}

void MeterManager::detachAll()
{
    // Destroying the clients detaches them and also drops the counted track pointers, so the map
    // no longer keeps a removed track alive. With edit null, findTrack and attachMasterOnce take
    // their early returns.
    const std::lock_guard lock (meterMutex);
    clients.clear();
    edit = nullptr;
}

engine::AudioTrack* MeterManager::findTrack (const std::string& trackId) const
{
    if (edit == nullptr)
        return nullptr;

    for (auto* track : engine::getAudioTracks (*edit))
        if (track->itemID.toString().toStdString() == trackId)
            return track;
    return nullptr;
}

// Looks the id up on every call, so a track replaced under the same id is noticed at the next
// read. The old client is then erased, which detaches it, and whatever level it still held is
// lost.
engine::LevelMeasurer::Client& MeterManager::getOrCreateClient (const std::string& trackId)
{
    auto* track = findTrack (trackId);

    if (auto it = clients.find (trackId); it != clients.end())
    {
        // On the same track object the client stays as it is, even when a
        // meter was added to the track after the client was made.
        if (it->second.track == track)
            return *it->second.client;
        clients.erase (it);
    }

    auto& entry = clients[trackId];
    entry.track = track;
    entry.client = std::make_unique<engine::LevelMeasurer::Client>();

    // The entry stays in the map with a null track and an unattached client. Once a track with
    // this id exists, the pointers differ and the entry is rebuilt.
    if (track == nullptr)
    {
        logger.info ("ERROR: Track not found: ", trackId);
        return *entry.client;
    }

    logger.info ("Found track: ", trackId, ", name: ", track->getName());
    if (auto* meter = track->getLevelMeterPlugin())
    {
        meter->measurer.addClient (*entry.client);
        logger.info ("Registered client with LevelMeterPlugin for track: ", trackId);
        logger.info ("  LevelMeterPlugin enabled: ", yesNo (meter->isEnabled()));
    }
    else
    {
        logger.info ("WARNING: No LevelMeterPlugin found for track: ", trackId);
    }

    const auto& plugins = track->getPluginList();
    logger.info ("  Track has ", plugins.size(), " plugins");
    for (auto* plugin : plugins.getPlugins())
        logger.info ("    Plugin: ", plugin->getName());

    return *entry.client;
}

// The flag must belong to the client passed with it. The result says whether a playback context
// exists now, not whether this call attached anything.
bool MeterManager::attachMasterOnce (engine::LevelMeasurer::Client& client, bool& attached)
{
    auto* context = edit != nullptr ? edit->getCurrentPlaybackContext() : nullptr;
    if (context == nullptr)
        return false;

    if (! attached)
    {
        context->getMasterLevelMeasurer().addClient (client);
        attached = true;
    }
    return true;
}

AudioLevel MeterManager::getTrackOutputLevel (engine::AudioTrack& track)
{
    const auto trackId = track.itemID.toString().toStdString();
    auto& client = getOrCreateClient (trackId);

    const float left = client.getAndClearAudioLevel (0);
    const float right = client.getAndClearAudioLevel (1);
    const auto level = fromPeaks (left, right, client.getAndClearOverload());

    // Logs the first read and then one in ten, counted over all tracks together. With four tracks
    // polled in turn, reads 0, 10 and 20 fall on the first, third and first track.
    if (trackReadCount++ % 10 == 0)
    {
        float masterLeft = MIN_DB, masterRight = MIN_DB;
        // Uses its own master client, so this log line does not consume the peak held for
        // getOutputChannelLevels.
        if (attachMasterOnce (trackMasterClient, trackMasterAttached))
        {
            masterLeft = trackMasterClient.getAndClearAudioLevel (0);
            masterRight = trackMasterClient.getAndClearAudioLevel (1);
        }

        auto& transport = track.edit.getTransport();
        logger.info ("Transport: pos=", transport.getPosition().inSeconds(), "s, playing=", yesNo (transport.isPlaying()),
                     ", track L=", left, " R=", right, ", master L=", masterLeft, " R=", masterRight, " dB");
    }

    return level;
}

AudioLevel MeterManager::getTrackLevel (const std::string& trackId)
{
    const std::lock_guard lock (meterMutex);

    if (auto* track = findTrack (trackId))
        return getTrackOutputLevel (*track);

    logger.error ("Track not found: ", trackId);
    return {};
}

// Exists apart from getDeckLevel because meterMutex is not recursive and getOutputChannelLevels
// needs three deck readings under one lock. An unknown deck reads -100 without a log entry.
AudioLevel MeterManager::getDeckLevelUnlocked (const std::string& deckId)
{
    if (deckManager.getDeck (deckId) == nullptr)
        return {};

    float left = MIN_DB, right = MIN_DB;
    bool overloaded = false;

    const auto state = deckManager.getDeckState (deckId);
    const auto ids = state.find ("trackIds");
    if (ids != state.end() && ids->is_array())
    {
        for (const auto& id : *ids)
        {
            // Entries that are not text, or that name a track no longer in the Edit, add nothing
            // to the deck's level.
            if (! id.is_string())
                continue;
            auto* track = findTrack (id.get<std::string>());
            if (track == nullptr)
                continue;

            const auto level = getTrackOutputLevel (*track);
            // Each side takes its maximum separately: tracks at -12/-6 and -9/-20 give a deck peak
            // of -9/-6. One overloaded track marks the whole deck.
            left = std::max (left, level.peakLeft);
            right = std::max (right, level.peakRight);
            overloaded = overloaded || level.overloaded;
        }
    }

    return fromPeaks (left, right, overloaded);
}

AudioLevel MeterManager::getDeckLevel (const std::string& deckId)
{
    const std::lock_guard lock (meterMutex);

    if (deckManager.getDeck (deckId) == nullptr)
    {
        logger.error ("Deck not found: ", deckId);
        return {};
    }
    return getDeckLevelUnlocked (deckId);
}

ChannelLevels MeterManager::getOutputChannelLevels()
{
    const std::lock_guard lock (meterMutex);

    // Remembered before the call, which sets the flag, so that the registration is logged once.
    const bool hadAttached = channelMasterAttached;
    if (attachMasterOnce (channelMasterClient, channelMasterAttached))
    {
        if (! hadAttached)
            logger.info ("Registered master level client");
        const float left = channelMasterClient.getAndClearAudioLevel (0);
        const float right = channelMasterClient.getAndClearAudioLevel (1);
        logger.info ("Master levels: L=", left, " R=", right, " dB");
    }

    // Only the two loop decks exist, so channels 1 and 2 follow "loop-a".
    const auto deckA = getDeckLevelUnlocked ("loop-a");
    // Read after "loop-a" and before "loop-b": a track listed in more than one of these decks
    // gives its held peak to the first, and the later ones see only what arrived since.
    const auto transition = getDeckLevelUnlocked ("transition");
    const auto deckB = getDeckLevelUnlocked ("loop-b");

    ChannelLevels levels;
    levels.channel1 = std::max (deckA.peakLeft, transition.peakLeft);
    levels.channel2 = std::max (deckA.peakRight, transition.peakRight);
    levels.channel3 = deckB.peakLeft;
    levels.channel4 = deckB.peakRight;
    return levels;
}

void MeterManager::reset()
{
    // Drops held levels but keeps the clients attached, so the next read covers only audio after
    // the reset.
    const std::lock_guard lock (meterMutex);

    for (auto& entry : clients)
        entry.second.client->reset();

    if (auto* context = edit != nullptr ? edit->getCurrentPlaybackContext() : nullptr)
        context->getMasterLevelMeasurer().clear();

    logger.info ("Meters reset");
}
