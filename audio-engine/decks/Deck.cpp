/*
 * Ties a set of tracks, held by id, to one folder track, one loop clock and one output route. The
 * id list is the deck's own record: tracks are looked up in the Edit by id when they are routed,
 * so the folder is the one track the deck holds a pointer to. Loop boundaries come back from the
 * clock through a callback set in the constructor. After a project load, reconnectToFolderTrack
 * has to succeed before repopulateTrackIds, which needs the live folder to rebuild the list.
 */
#include "decks/Deck.h"

#include "support/Log.h"

#include "engine/DeviceManager.h"
#include "engine/Edit.h"
#include "engine/Engine.h"
#include "engine/OutputDevice.h"

#include <algorithm>

template <typename... Parts>
void Deck::info (const Parts&... parts) const
{
    serverlog::info ("[Deck:", config.id, "] ", parts...);
}

template <typename... Parts>
void Deck::error (const Parts&... parts) const
{
    serverlog::error ("[Deck:", config.id, "] ", parts...);
}

Deck::Deck (const DeckConfig& deckConfig, engine::Edit* e, engine::Engine& eng)
    : edit (e), engine (eng), config (deckConfig), clock (deckConfig.id)
{
    // The clock clamps the bar count to 1..64, while config keeps the number it was given;
    // getLoopBars reads the clock.
    clock.setLoopBars (config.loopBars);
    clock.setQuantizeMode (config.quantizeMode);
    createFolderTrack();
    // The captured this stays valid for as long as the clock can call it: the clock is a member,
    // and the deck cannot be copied or moved.
    clock.addBoundaryCallback ([this] (const DeckLoopBoundary& b) { onLoopBoundary (b); });
    info ("Created ", deckTypeToString (config.type), " deck '", config.name, "'");
}

Deck::~Deck()
{
    info ("Destroying deck");
}

// A failure here leaves folderTrack null. The deck still exists, but addTrack refuses new tracks
// until a reconnect succeeds.
void Deck::createFolderTrack()
{
    if (edit == nullptr)
    {
        error ("No edit, cannot create folder track");
        return;
    }

    // Not a submix: the folder carries only a VCA.
    auto folder = edit->insertNewFolderTrack ({ nullptr, nullptr }, nullptr, false);
    if (folder == nullptr)
    {
        error ("Failed to create folder track");
        return;
    }
    // reconnectToFolderTrack searches for exactly this text, so both places must build the name
    // alike.
    folder->setName ("Deck: " + juce::String (config.name));
    folderTrack = folder.get();
    info ("Created folder track: ", folder->itemID.toString());
}

engine::FolderTrack* Deck::getFolderTrack() const
{
    if (folderTrack == nullptr || ! folderTrack->isLive())
        return nullptr;
    return dynamic_cast<engine::FolderTrack*> (folderTrack.get());
}

bool Deck::addTrack (const std::string& trackId)
{
    // A repeated id counts as success before the Edit or the folder is looked at, and its routing
    // is not applied again.
    if (hasTrack (trackId))
    {
        info ("Track ", trackId, " already in deck");
        return true;
    }
    if (edit == nullptr || getFolderTrack() == nullptr)
    {
        error ("No edit or folder track");
        return false;
    }
    auto* track = findTrack (trackId);
    if (track == nullptr)
    {
        error ("Track ", trackId, " not found");
        return false;
    }

    // Only the id is recorded; the track is not moved in the Edit. A later repopulateTrackIds
    // keeps it only if the track lies below the folder.
    trackIds.push_back (trackId);
    // Other kinds of track stay in the list without being routed.
    if (auto* audio = dynamic_cast<engine::AudioTrack*> (track))
        applyOutputRouting (audio);
    info ("Added track ", trackId);
    return true;
}

bool Deck::hasTrack (const std::string& trackId) const
{
    return std::find (trackIds.begin(), trackIds.end(), trackId) != trackIds.end();
}

// Searches the whole Edit, not just this deck's list, comparing ids as text. An id that no track
// carries gives null, which the routing loops skip.
engine::Track* Deck::findTrack (const std::string& trackId) const
{
    if (edit == nullptr)
        return nullptr;
    for (auto* track : engine::getAllTracks (*edit))
        if (track->itemID.toString().toStdString() == trackId)
            return track;
    return nullptr;
}

bool Deck::removeTrack (const std::string& trackId)
{
    auto it = std::find (trackIds.begin(), trackIds.end(), trackId);
    if (it == trackIds.end())
        return false;
    // Dropping the id leaves the track's output where it was last routed.
    trackIds.erase (it);
    info ("Removed track ", trackId);
    return true;
}

void Deck::clearTracks()
{
    const auto count = trackIds.size();
    trackIds.clear();
    info ("Cleared ", count, " tracks");
}

bool Deck::reconnectToFolderTrack()
{
    if (edit == nullptr)
    {
        error ("No edit for reconnect");
        return false;
    }

    // Cleared first, so a failed search leaves the deck without a folder rather than with the one
    // from before the load.
    folderTrack = nullptr;
    const auto expected = "Deck: " + juce::String (config.name);
    for (auto* track : engine::getAllTracks (*edit))
    {
        // The type is checked as well as the name, so an audio track of the same name is passed
        // over. The first match wins.
        if (dynamic_cast<engine::FolderTrack*> (track) != nullptr && track->getName() == expected)
        {
            folderTrack = track;
            info ("Reconnected to folder track: ", track->itemID.toString());
            return true;
        }
    }

    error ("Could not find folder track '", expected, "'");
    return false;
}

void Deck::repopulateTrackIds()
{
    auto* folder = getFolderTrack();
    if (edit == nullptr || folder == nullptr)
    {
        error ("No edit or folder track for repopulate");
        return;
    }

    // Cleared only after the checks above: without a live folder the old list survives.
    trackIds.clear();
    for (auto* track : engine::getAudioTracks (*edit))
    {
        // Climbs from the track towards the top level. For a track in a subfolder of the deck's
        // folder, the first parent is the subfolder and the second one matches; the break then
        // ends the climb, so the id is added once.
        for (auto* parent = track->getParentFolderTrack(); parent != nullptr; parent = parent->getParentFolderTrack())
        {
            if (parent == folder)
            {
                const auto id = track->itemID.toString().toStdString();
                trackIds.push_back (id);
                info ("Found track: ", id);
                break;
            }
        }
    }
    info ("Repopulated with ", trackIds.size(), " tracks");
}

void Deck::play()
{
    clock.setPlaying (true);
    info ("Play");
}

void Deck::stop()
{
    clock.setPlaying (false);
    info ("Stop");
}

void Deck::setLoopBars (int bars)
{
    config.loopBars = bars;
    clock.setLoopBars (bars);
    info ("Set loop bars: ", bars);
}

void Deck::setMuted (bool muted)
{
    clock.setMuted (muted);
    // Without a live folder only the clock's flag changes.
    if (auto* folder = getFolderTrack())
        folder->setMute (muted);
    info (muted ? "Muted" : "Unmuted");
}

// Device channels count from 0 and the deck's pair from 1: the pair 3, 4 matches a device with
// left channel 2 and right channel 3. Both must match in that order, and the first such device
// wins.
engine::WaveOutputDevice* Deck::findDeviceForPair (int left, int right) const
{
    auto& devices = engine.getDeviceManager();
    for (int i = 0; i < devices.getNumWaveOutDevices(); ++i)
        if (auto* device = devices.getWaveOutDevice (i))
            // Compared on the device's side: any int a caller passes is safe there.
            if (device->getLeftChannel() + 1 == left && device->getRightChannel() + 1 == right)
                return device;
    return nullptr;
}

// Takes the first target that exists: the device of the channel pair, then the configured device
// id, then the default device. With none of them the track's output stays as it is.
void Deck::applyOutputRouting (engine::AudioTrack* track)
{
    if (track == nullptr)
        return;

    auto& devices = engine.getDeviceManager();
    // A zero or negative channel skips this step. Without a matching device, control falls through
    // to the configured id.
    if (outputLeftChannel > 0 && outputRightChannel > 0)
    {
        if (auto* device = findDeviceForPair (outputLeftChannel, outputRightChannel))
        {
            if (! device->isEnabled())
                device->setEnabled (true);
            track->getOutput().setOutputToDeviceID (device->getDeviceID());
            info ("Routed track to ", device->getName(), " (channels ", outputLeftChannel, "-", outputRightChannel, ")");
            return;
        }
    }

    if (! config.outputDeviceId.empty())
    {
        for (int i = 0; i < devices.getNumWaveOutDevices(); ++i)
        {
            auto* device = devices.getWaveOutDevice (i);
            if (device != nullptr && device->getDeviceID().toStdString() == config.outputDeviceId)
            {
                track->getOutput().setOutputToDeviceID (device->getDeviceID());
                info ("Routed track to ", device->getName());
                return;
            }
        }
    }

    if (auto* device = devices.getDefaultWaveOutDevice())
        track->getOutput().setOutputToDeviceID (device->getDeviceID());
}

void Deck::applyOutputRoutingToAllTracks()
{
    for (const auto& id : trackIds)
        if (auto* audio = dynamic_cast<engine::AudioTrack*> (findTrack (id)))
            applyOutputRouting (audio);
}

void Deck::setOutputDevice (const std::string& deviceId)
{
    // The channel pair has priority in applyOutputRouting, so this id decides the tracks' output
    // only when no device matches the pair.
    config.outputDeviceId = deviceId;
    applyOutputRoutingToAllTracks();
    info ("Set output device: ", deviceId);
}

void Deck::setOutputChannelPair (int left, int right)
{
    // Stored before the device search, so even if that fails, later calls to applyOutputRouting
    // try this pair again.
    outputLeftChannel = left;
    outputRightChannel = right;
    info ("Set output channel pair: ", left, "-", right);

    if (edit == nullptr)
        return;

    engine::WaveOutputDevice* device = findDeviceForPair (left, right);
    if (device != nullptr)
    {
        info ("Found matching device: ", device->getName());
    }
    else
    {
        error ("No WaveOutputDevice found for channels ", left, "-", right);
        device = engine.getDeviceManager().getDefaultWaveOutDevice();
        // Returning here keeps the earlier outputDeviceId and the tracks' outputs, although the
        // new pair stays set.
        if (device == nullptr)
        {
            error ("No default device available");
            return;
        }
        info ("Falling back to default: ", device->getName());
    }

    if (! device->isEnabled())
    {
        device->setEnabled (true);
        info ("Enabled device: ", device->getName());
    }

    // Records the device really used, fallback included, so getInfo reports it and
    // applyOutputRouting finds it by id when the pair has no device.
    config.outputDeviceId = device->getDeviceID().toStdString();
    for (const auto& id : trackIds)
    {
        if (auto* audio = dynamic_cast<engine::AudioTrack*> (findTrack (id)))
        {
            audio->getOutput().setOutputToDeviceID (device->getDeviceID());
            info ("Routed track ", id, " to ", device->getName());
        }
    }
}

void Deck::onLoopBoundary (const DeckLoopBoundary& boundary)
{
    info ("Loop boundary at ", boundary.boundaryTime, "s (loop ", boundary.loopCount, ")");
    // The clock's update notifies only while the deck plays; this check also covers direct calls
    // to this public method.
    if (isPlaying())
        restartClips();
}

void Deck::restartClips()
{
    // The clips restart through the transport's own loop.
    info ("Loop boundary reached (clips restart via transport loop)");
}

DeckInfo Deck::getInfo() const
{
    DeckInfo deckInfo;
    deckInfo.id = config.id;
    deckInfo.type = config.type;
    deckInfo.name = config.name;
    deckInfo.outputDeviceId = config.outputDeviceId;
    deckInfo.quantizeMode = config.quantizeMode;
    // The bar count reported is the clock's clamped one from this snapshot, not the number kept in
    // config.
    deckInfo.state = clock.getStateSnapshot();
    deckInfo.trackIds = trackIds;
    return deckInfo;
}
