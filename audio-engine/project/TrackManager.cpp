/*
 * Creates, lists, edits and deletes the audio tracks of one Edit, and the MIDI and audio clips on
 * them, with string ids as the handles callers pass in. Edits to an existing track start with
 * findTrackById, which returns null when there is no Edit or no such track, and the method turns
 * that into its own failure value. Solo is kept here rather than in the engine: deckSolos maps a
 * deck id to the set of its soloed track ids, and setTrackSolo and clearAllSolos turn those sets
 * into mute flags on the tracks. The deck of a track is its outermost folder, and the empty id
 * stands for the top level. Changes to routing are read back from the engine, so a success value
 * reflects what the track reports.
 */
#include "project/TrackManager.h"
#include "support/Log.h"
#include "support/MessagePump.h"

#include "engine/DeviceManager.h"
#include "engine/Edit.h"
#include "engine/AudioFile.h"
#include "engine/AudioFileReader.h"
#include "engine/Engine.h"
#include "engine/MidiClip.h"
#include "engine/OutputDevice.h"
#include "engine/VolumeAndPanPlugin.h"
#include "engine/WaveAudioClip.h"

#include <algorithm>
#include <sstream>

namespace
{
constexpr serverlog::Logger logger ("TrackManager");

std::string idOf (const engine::Track& track)
{
    return track.itemID.toString().toStdString();
}

std::string nameOf (const engine::Track& track)
{
    return track.getName().toStdString();
}

// For log text only. The empty deck id, which is the real key in deckSolos for top-level tracks,
// would otherwise print as nothing.
std::string deckText (const std::string& deckId)
{
    return deckId.empty() ? "root" : deckId;
}

// The immediate folder, or "" at the top level. This differs from findDeckId, which climbs to the
// outermost folder: for a track in a scene inside a deck, this gives the scene's id.
std::string parentFolderId (const engine::Track& track)
{
    auto* parent = track.getParentFolderTrack();
    return parent != nullptr ? idOf (*parent) : std::string();
}
} // namespace

//==============================================================================
nlohmann::json TrackInfo::toJson() const
{
    // A braced list of pairs that each begin with a string becomes a JSON object, not an array.
    return {
        { "id", id },
        { "index", index },
        { "name", name },
        { "muted", muted },
        { "solo", solo },
        { "volume", volume },
        { "pan", pan },
        { "parentId", parentId },
    };
}

//==============================================================================
TrackManager::TrackManager (engine::Edit* editToUse) : edit (editToUse)
{
    // A null Edit is accepted: lookups then find nothing, and the methods return their failure or
    // empty value instead of dereferencing it.
    if (edit != nullptr)
        logger.info ("Initialized with Tracktion Edit");
    else
        logger.info ("Warning: No Edit provided");
}

// Searches audio tracks only, so the id of a folder track gives null. A non-null result also
// proves that edit is non-null, which the callers rely on when they use edit without a check of
// their own.
engine::AudioTrack* TrackManager::findTrackById (const std::string& id) const
{
    if (edit == nullptr)
        return nullptr;

    // The text is parsed once and compared as an item id. Text that does not parse can match no
    // track, so the search ends here.
    const auto wanted = engine::EditItemID::fromExactText (id);
    if (! wanted)
        return nullptr;
    for (auto* track : engine::getAudioTracks (*edit))
        if (track->itemID == *wanted)
            return track;

    return nullptr;
}

//==============================================================================
std::string TrackManager::createTrack (const std::string& name, int /*index*/)
{
    // The index argument is ignored. The new track is inserted with the last audio track as its
    // predecessor, and its id is returned, or "" when there is no Edit or the insertion fails.
    if (edit == nullptr)
        return {};

    const auto tracks = engine::getAudioTracks (*edit);
    logger.info ("Current track count before creation: ", tracks.size());

    // Null when the Edit has no audio tracks yet, in which case no predecessor is given.
    engine::Track* preceding = tracks.isEmpty() ? nullptr : tracks.getLast().get();
    auto track = edit->insertNewAudioTrack ({ nullptr, preceding }, nullptr, true);
    if (track == nullptr)
    {
        logger.error ("Failed to create track");
        return {};
    }

    track->setName (name);

    // A missing output device is logged but does not fail the call: the track exists by now, and
    // assignDefaultOutputsToAllTracks can route it later.
    if (auto* output = edit->engine.getDeviceManager().getDefaultWaveOutDevice())
    {
        track->getOutput().setOutputToDeviceID (output->getDeviceID());
        logger.info ("Assigned output device: ", output->getName());

        if (auto* routed = track->getOutput().getOutputDevice (false))
            logger.info ("Verified output: ", routed->getName());
        else
            logger.error ("WARNING: Output device not assigned after setOutputToDeviceID!");
    }
    else
    {
        logger.error ("WARNING: No default wave output device available");
    }

    const auto id = idOf (*track);
    logger.info ("Created track: ", name, " (ID: ", id, ")");
    logger.info ("Track count after creation: ", engine::getAudioTracks (*edit).size());
    return id;
}

// Success is judged by looking the id up again after the deletion, so true means the Edit no
// longer lists the track.
bool TrackManager::deleteTrack (const std::string& id)
{
    auto* track = findTrackById (id);
    if (track == nullptr)
    {
        logger.error ("Track not found: ", id);
        return false;
    }

    // Keeps the wrapper readable for the log lines after the deletion.
    engine::AudioTrack::Ptr keep (track);

    const auto before = engine::getAudioTracks (*edit);
    logger.info ("Attempting to delete track: ", id, " (name: ", nameOf (*track), ", itemID: ", idOf (*track), ")");
    logger.info ("Edit contains track pointer: ", before.contains (track) ? "YES" : "NO");
    logger.info ("Track state parent type: ", track->state.getParent().getType().toString());

    // The id is taken out of every deck's set, whichever deck it was soloed under. A leftover id
    // would keep a set non-empty, and setTrackSolo would go on muting tracks in favour of one that
    // is gone.
    for (auto& [deck, ids] : deckSolos)
        ids.erase (id);
    // Empty sets are not kept in deckSolos. clearAllSolos depends on this when it takes a
    // non-empty map to mean that something is soloed.
    std::erase_if (deckSolos, [] (const auto& entry) { return entry.second.empty(); });

    edit->deleteTrack (track);

    const auto after = engine::getAudioTracks (*edit);
    if (auto* still = findTrackById (id))
    {
        logger.error ("WARNING: Track ", id, " still exists after delete! Before: ", before.size(),
                      ", After: ", after.size());
        logger.error ("Still exists pointer: ", static_cast<const void*> (still),
                      ", original pointer: ", static_cast<const void*> (track));
        return false;
    }

    logger.info ("Deleted track: ", id, " (count: ", before.size(), " -> ", after.size(), ")");
    return true;
}

// Deletes in one pass and then up to three retries, pumping messages after each pass before the
// Edit is read again. The result counts deletion calls, so a track that needs a second attempt
// adds two: five tracks with one retried give 6.
int TrackManager::deleteAllTracks()
{
    if (edit == nullptr)
        return 0;

    // Cleared before the early return below, so no solo outlives this call even if the Edit has no
    // audio tracks.
    deckSolos.clear();

    auto tracks = engine::getAudioTracks (*edit);
    if (tracks.isEmpty())
    {
        logger.info ("deleteAllTracks: No tracks to delete");
        return 0;
    }

    logger.info ("deleteAllTracks: Deleting ", tracks.size(), " tracks by pointer...");

    int deletions = 0;
    // Counts down from the last track. With three tracks, i takes the values 2, 1, 0.
    for (int i = tracks.size(); --i >= 0;)
    {
        auto* track = tracks.getObjectPointer (i);
        if (track == nullptr)
            continue;

        // Name and id are copied before the deletion because the log line after it needs them.
        const auto name = nameOf (*track);
        const auto trackId = idOf (*track);
        edit->deleteTrack (track);
        ++deletions;
        logger.info ("Deleted track [", i, "]: ", name, " (id: ", trackId, ")");
    }

    // Lets queued messages run before the remaining tracks are counted, so work the engine has
    // posted gets a chance to finish first.
    pumpMessages (50);

    auto remaining = engine::getAudioTracks (*edit);
    for (int retry = 1; retry <= 3 && ! remaining.isEmpty(); ++retry)
    {
        logger.info ("Retry #", retry, ": Deleting ", remaining.size(), " remaining tracks...");
        for (int i = remaining.size(); --i >= 0;)
        {
            edit->deleteTrack (remaining.getObjectPointer (i));
            ++deletions;
        }
        pumpMessages (50);
        remaining = engine::getAudioTracks (*edit);
    }

    if (remaining.isEmpty())
        logger.info ("✓ All ", deletions, " tracks deleted successfully");
    else
        logger.error ("WARNING: ", remaining.size(), " tracks still remain after deleteAllTracks!");

    return deletions;
}

//==============================================================================
TrackInfo TrackManager::makeInfo (engine::AudioTrack& track, int index) const
{
    // Gathers one track's state for getTrackList and getTrackInfo. The caller supplies the index,
    // as the track itself is not asked for its position.
    TrackInfo info;
    info.id = idOf (track);
    info.index = index;
    info.name = nameOf (track);
    info.muted = track.isMuted (false);
    // Solo comes from deckSolos, not from the engine's own solo flag, which this class does not
    // set.
    info.solo = isSoloedInAnyDeck (info.id);

    // Without a volume plugin, volume and pan keep the defaults of TrackInfo. The volume reported
    // here is a slider position, not the decibels that setTrackVolume takes.
    if (auto* volume = track.getVolumePlugin())
    {
        info.volume = volume->getSliderPos();
        info.pan = volume->getPan();
    }

    info.parentId = parentFolderId (track);
    return info;
}

std::vector<TrackInfo> TrackManager::getTrackList() const
{
    std::vector<TrackInfo> list;
    if (edit == nullptr)
        return list;

    // A track whose id has already been listed is skipped. The index is the length of the list so
    // far, so a skipped entry leaves no gap: ids a, b, a, c give a=0, b=1, c=2.
    std::set<std::string> seen;
    for (auto* track : engine::getAudioTracks (*edit))
    {
        if (! seen.insert (idOf (*track)).second)
            continue;
        list.push_back (makeInfo (*track, static_cast<int> (list.size())));
    }
    return list;
}

// Compares ids as text, so the id must be spelled exactly as idOf writes it. No match, or no Edit,
// gives nullopt.
std::optional<TrackInfo> TrackManager::getTrackInfo (const std::string& id) const
{
    if (edit == nullptr)
        return std::nullopt;

    const auto tracks = engine::getAudioTracks (*edit);
    for (int i = 0; i < tracks.size(); ++i)
        if (idOf (*tracks[i]) == id)
            return makeInfo (*tracks[i], i);

    return std::nullopt;
}

//==============================================================================
bool TrackManager::setTrackName (const std::string& id, const std::string& name)
{
    auto* track = findTrackById (id);
    if (track == nullptr)
        return false;

    track->setName (name);
    logger.info ("Renamed track ", id, " to: ", name);
    return true;
}

bool TrackManager::setTrackMute (const std::string& id, bool muted)
{
    // Sets the track's mute flag directly and leaves deckSolos alone. Solo works through the same
    // flag, so a later solo change in scope can overwrite what is set here.
    auto* track = findTrackById (id);
    if (track == nullptr)
    {
        logger.error ("setTrackMute: Track NOT FOUND: ", id);
        return false;
    }

    // Already in the wanted state counts as success, and the Edit is not written to.
    if (track->isMuted (false) == muted)
    {
        logger.info ("Track ", id, " already ", muted ? "muted" : "unmuted", ", skipping");
        return true;
    }

    track->setMute (muted);
    logger.info ("Track ", id, " mute: ", muted ? "on" : "off");
    return true;
}

//==============================================================================
std::string TrackManager::findDeckId (engine::AudioTrack* track) const
{
    // Climbs the parent folders and keeps the last one seen. For a track inside scene S inside
    // deck D the loop visits S, then D, and returns D's id. A null track or one at the top level
    // gives "", which is also the deckSolos key for the top level.
    if (track == nullptr)
        return {};

    engine::FolderTrack* outermost = nullptr;
    for (auto* folder = track->getParentFolderTrack(); folder != nullptr; folder = folder->getParentFolderTrack())
        outermost = folder;

    return outermost != nullptr ? idOf (*outermost) : std::string();
}

// Checks the sets of all decks rather than the track's present deck, since the key was chosen when
// the track was soloed.
bool TrackManager::isSoloedInAnyDeck (const std::string& id) const
{
    return std::any_of (deckSolos.begin(), deckSolos.end(),
                        [&id] (const auto& entry) { return entry.second.count (id) > 0; });
}

// The union of all decks' sets. It is used to avoid unmuting a track that is still soloed
// somewhere.
std::set<std::string> TrackManager::allSoloedIds() const
{
    std::set<std::string> all;
    for (const auto& [deck, ids] : deckSolos)
        all.insert (ids.begin(), ids.end());
    return all;
}

// Drops ids from one deck's set that no audio track carries any longer, for example after a track
// was deleted by other means than deleteTrack. Does nothing if the deck has no entry.
void TrackManager::pruneOrphanedSolos (const std::string& deckId)
{
    auto entry = deckSolos.find (deckId);
    if (entry == deckSolos.end() || edit == nullptr)
        return;

    std::set<std::string> existing;
    for (auto* track : engine::getAudioTracks (*edit))
        existing.insert (idOf (*track));

    auto& ids = entry->second;
    for (auto it = ids.begin(); it != ids.end();)
    {
        if (existing.count (*it) == 0)
        {
            logger.info ("Pruning orphaned solo: ", *it, " from deck ", deckText (deckId));
            // Erasing invalidates the iterator, so the loop continues from the one erase returns
            // and must not advance it again.
            it = ids.erase (it);
        }
        else
        {
            ++it;
        }
    }

    // Nothing may use ids after this, as the reference points into the erased entry.
    if (ids.empty())
        deckSolos.erase (entry);
}

// Updates the deck's set, then rewrites mute flags to match. Say deck D holds A and B, deck E
// holds C, and R is at the top level. Soloing A unmutes A, mutes B and R, and leaves C alone.
// Turning A's solo off leaves D's set empty, so A, B and R are unmuted unless soloed elsewhere.
bool TrackManager::setTrackSolo (const std::string& id, bool solo)
{
    auto* track = findTrackById (id);
    if (track == nullptr)
        return false;

    const auto deck = findDeckId (track);
    // Must come before the set is read. If a dead id stayed behind when the last live solo was
    // turned off, the set would not be empty and all tracks in scope would end up muted.
    pruneOrphanedSolos (deck);

    if (solo)
    {
        deckSolos[deck].insert (id);
    }
    else if (auto entry = deckSolos.find (deck); entry != deckSolos.end())
    {
        entry->second.erase (id);
        if (entry->second.empty())
            deckSolos.erase (entry);
    }

    const auto entry = deckSolos.find (deck);
    // A copy, empty when the deck has no entry. An empty set here means that the deck's last solo
    // has just gone, or that there was none.
    const auto deckSet = entry != deckSolos.end() ? entry->second : std::set<std::string>();
    const auto allSoloed = allSoloedIds();

    int affected = 0;
    for (auto* other : engine::getAudioTracks (*edit))
    {
        const auto otherDeck = findDeckId (other);
        // A solo inside a deck reaches that deck and the top-level tracks. A solo at the top
        // level, where deck is "", reaches all audio tracks.
        const bool inScope = deck.empty() || otherDeck == deck || otherDeck.empty();
        if (! inScope)
            continue;

        ++affected;
        const auto otherId = idOf (*other);

        // With solos in this deck, the mute flag of each track in scope is set outright: unmuted
        // if in the set, muted if not. With none, tracks are only ever unmuted, and those soloed
        // under another deck are passed over.
        if (! deckSet.empty())
            other->setMute (deckSet.count (otherId) == 0);
        else if (allSoloed.count (otherId) == 0)
            other->setMute (false);
    }

    logger.info ("Track ", id, " solo: ", solo ? "on" : "off", " (deck: ", deckText (deck),
                 ", soloed: ", deckSet.size(), ", affected: ", affected, ")");
    return true;
}

// An empty deck id clears the solos of all decks, not just those of the top level. Returns false
// only when there is no Edit; having nothing to clear is a success.
bool TrackManager::clearAllSolos (const std::string& deckId)
{
    if (edit == nullptr)
        return false;

    bool hadSolos = false;
    if (deckId.empty())
    {
        hadSolos = ! deckSolos.empty();
        deckSolos.clear();
    }
    else if (auto entry = deckSolos.find (deckId); entry != deckSolos.end())
    {
        hadSolos = ! entry->second.empty();
        deckSolos.erase (entry);
    }

    const std::string deckName = deckId.empty() ? "ALL" : deckId;
    // Without this return, a call with nothing soloed would unmute tracks that were muted by hand.
    if (! hadSolos)
    {
        logger.info ("clearAllSolos deck=", deckName, " hadSolos=0, skipping unmute");
        return true;
    }

    // Read after the erase above, so it holds only solos that survive the call. Taken earlier, it
    // would still contain the ids being cleared, and those tracks would be skipped.
    const auto remaining = allSoloedIds();
    int unmuted = 0;
    for (auto* track : engine::getAudioTracks (*edit))
    {
        if (! deckId.empty() && findDeckId (track) != deckId)
            continue;

        if (remaining.count (idOf (*track)) == 0)
        {
            track->setMute (false);
            ++unmuted;
        }
    }

    logger.info ("clearAllSolos deck=", deckName, " hadSolos=1 unmuted=", unmuted);
    return true;
}

//==============================================================================
bool TrackManager::setTrackVolume (const std::string& id, double volumeDb)
{
    // Takes decibels and limits them to -60 to 6: a request for 12 sets 6, and one for -90 sets
    // -60. An out-of-range value is not an error. Fails only when the track or its volume plugin
    // is missing.
    auto* track = findTrackById (id);
    if (track == nullptr)
    {
        logger.error ("setTrackVolume: Track NOT FOUND: ", id);
        return false;
    }

    auto* volume = track->getVolumePlugin();
    if (volume == nullptr)
    {
        logger.error ("Track ", id, " has no volume plugin");
        return false;
    }

    const float was = volume->getVolumeDb();
    const double clamped = std::clamp (volumeDb, -60.0, 6.0);
    volume->setVolumeDb (static_cast<float> (clamped));
    // Read back from the plugin, so the log shows the level it actually holds next to the one
    // requested.
    const float now = volume->getVolumeDb();

    logger.info ("Track ", id, " (", nameOf (*track), ")", " setVolumeDb: ", clamped, " dB", " (was: ", was,
                 " dB, now: ", now, " dB)");

    std::ostringstream plugins;
    const auto& list = track->getPluginList();
    for (int i = 0; i < list.size(); ++i)
        if (auto* plugin = list[i])
            plugins << "[" << i << "]" << plugin->getName() << " ";
    logger.info ("Track ", id, " plugins: ", plugins.str());

    if (auto* output = track->getOutput().getOutputDevice (false))
        logger.info ("Track ", id, " output: ", output->getName());
    else
        logger.info ("Track ", id, " output: NO OUTPUT ASSIGNED!");

    logger.info ("Track ", id, " muted: ", track->isMuted (false) ? "YES" : "NO");
    return true;
}

bool TrackManager::setTrackPan (const std::string& id, double pan)
{
    auto* track = findTrackById (id);
    if (track == nullptr)
        return false;

    auto* volume = track->getVolumePlugin();
    if (volume == nullptr)
    {
        logger.error ("Track ", id, " has no volume plugin");
        return false;
    }

    // Pan runs from -1 to 1, and values outside are pulled to the nearer end: -1.5 becomes -1.
    const double clamped = std::clamp (pan, -1.0, 1.0);
    volume->setPan (static_cast<float> (clamped));
    logger.info ("Track ", id, " pan: ", clamped);
    return true;
}

//==============================================================================
bool TrackManager::moveTrackAfter (const std::string& id, const std::string& afterId)
{
    // Reorders a track among its siblings and does not move it between folders, so its deck and
    // the key of any solo it has stay valid. An empty afterId means first place within the present
    // folder, not first in the Edit.
    auto* track = findTrackById (id);
    if (track == nullptr)
    {
        logger.error ("moveTrackAfter: Track not found: ", id);
        return false;
    }

    auto* parent = track->getParentFolderTrack();

    if (afterId.empty())
    {
        // The insert point is a pair of parent and predecessor. A null parent is the top level,
        // and a null predecessor puts the track first.
        edit->moveTrack (track, { parent, nullptr });
        logger.info ("Moved track ", id, " to first position");
        return true;
    }

    auto* after = findTrackById (afterId);
    if (after == nullptr)
    {
        logger.error ("moveTrackAfter: afterTrack not found: ", afterId);
        return false;
    }

    auto* afterParent = after->getParentFolderTrack();
    // Compared by pointer, and two top-level tracks match because both parents are null. Using a
    // predecessor from another folder would give an insert point whose two halves disagree.
    if (parent != afterParent)
    {
        logger.error ("moveTrackAfter: Tracks have different parents (",
                      parent != nullptr ? idOf (*parent) : "ROOT", " vs ",
                      afterParent != nullptr ? idOf (*afterParent) : "ROOT", ")");
        return false;
    }

    edit->moveTrack (track, { parent, after });
    logger.info ("Moved track ", id, " after ", afterId);
    return true;
}

bool TrackManager::setTrackOutputDevice (const std::string& id, const std::string& deviceId)
{
    auto* track = findTrackById (id);
    if (track == nullptr)
    {
        logger.error ("setTrackOutputDevice: Track not found: ", id);
        return false;
    }

    track->getOutput().setOutputToDeviceID (deviceId);

    // The device id is not checked beforehand. Whether the track now reports an output device
    // decides the result.
    if (auto* output = track->getOutput().getOutputDevice (false))
    {
        logger.info ("Track ", id, " output set to: ", output->getName());
        return true;
    }

    logger.error ("WARNING: Failed to set output device for track ", id);
    return false;
}

// Does two jobs for each track: moves its volume and pan plugin to the end of the chain, then
// gives it the default output if it has none. Returns how many tracks were newly routed: of four
// tracks, one already routed and one failing, the result is 2. Without a default device it returns
// 0 before either job starts.
int TrackManager::assignDefaultOutputsToAllTracks()
{
    if (edit == nullptr)
    {
        logger.error ("assignDefaultOutputsToAllTracks: No edit available");
        return 0;
    }

    auto* defaultOutput = edit->engine.getDeviceManager().getDefaultWaveOutDevice();
    if (defaultOutput == nullptr)
    {
        logger.error ("assignDefaultOutputsToAllTracks: No default wave output device");
        return 0;
    }

    const auto tracks = engine::getAudioTracks (*edit);
    logger.info ("Assigning default output to ", tracks.size(), " tracks");

    int routed = 0;
    for (auto* track : tracks)
    {
        const auto id = idOf (*track);
        const auto name = nameOf (*track);
        auto& plugins = track->getPluginList();

        // Runs even for tracks that already have an output, as that check comes later. Audio
        // passes through the plugins in order, so at the end of the chain the fader acts on the
        // result of all the others. Only the first such plugin is handled.
        for (int i = 0; i < plugins.size(); ++i)
        {
            if (dynamic_cast<engine::VolumeAndPanPlugin*> (plugins[i]) == nullptr)
                continue;

            if (i != plugins.size() - 1)
            {
                logger.info ("Track ", name, ": Moving Volume & Pan Plugin from index ", i, " to end of chain (size=",
                             plugins.size(), ")");
                // The counted pointer keeps the plugin alive while it is in no list. The size is
                // read again after the removal: in a chain of three, two remain, so it goes in at
                // index 2, the new end.
                engine::Plugin::Ptr volume (plugins[i]);
                volume->removeFromParent();
                plugins.insertPlugin (volume, plugins.size(), nullptr);
            }
            break;
        }

        if (auto* current = track->getOutput().getOutputDevice (false))
        {
            logger.info ("Track ", id, " (", name, ")", " already has output: ", current->getName());
            continue;
        }

        track->getOutput().setOutputToDeviceID (defaultOutput->getDeviceID());
        ++routed;

        if (auto* output = track->getOutput().getOutputDevice (false))
        {
            logger.info ("Track ", id, " (", name, ")", " assigned output: ", output->getName());
        }
        else
        {
            logger.error ("WARNING: Failed to assign output to track ", id);
            // Takes back the increment above, so the count covers only tracks that report an
            // output.
            --routed;
        }
    }

    logger.info ("Assigned default outputs to ", routed, " tracks");
    return routed;
}

//==============================================================================
nlohmann::json TrackManager::MidiClipNotes::toJson() const
{
    // Starts as an explicit array so that a clip without notes gives [] rather than null.
    auto list = nlohmann::json::array();
    for (const auto& n : notes)
        list.push_back ({ { "pitch", n.pitch },
                          { "startBeat", n.startBeat },
                          { "durationBeats", n.durationBeats },
                          { "velocity", n.velocity },
                          { "channel", n.channel } });
    return { { "startTime", startTime }, { "endTime", endTime }, { "notes", list } };
}

nlohmann::json TrackManager::TrackDiagnostics::toJson() const
{
    return {
        { "trackId", trackId },
        { "trackName", trackName },
        { "midiClipCount", midiClipCount },
        { "audioClipCount", audioClipCount },
        { "totalNoteCount", totalNoteCount },
        { "pluginCount", pluginCount },
        { "pluginNames", pluginNames },
        { "hasOutput", hasOutput },
        { "clipStartTime", clipStartTime },
        { "clipEndTime", clipEndTime },
        { "audioClips", audioClips },
    };
}

// Returns the number of notes added, or -1 on failure. An empty note list still creates the clip
// and returns 0, so callers must test for a negative value, not for zero. The clip's range is in
// seconds while note positions and lengths are in beats. The unnamed fourth argument is not used.
int TrackManager::createMidiClip (const std::string& trackId, double startSeconds, double endSeconds, double,
                                  const std::vector<MidiNote>& notes)
{
    auto* track = findTrackById (trackId);
    if (track == nullptr)
    {
        logger.error ("Track not found for MIDI clip: ", trackId);
        return -1;
    }

    auto clip = track->insertNewClip (engine::ClipType::midi,
                                      { engine::TimePosition::fromSeconds (startSeconds),
                                        engine::TimePosition::fromSeconds (endSeconds) },
                                      nullptr);
    if (clip == nullptr)
    {
        logger.error ("Failed to create MIDI clip");
        return -1;
    }

    auto* midiClip = dynamic_cast<engine::MidiClip*> (clip.get());
    if (midiClip == nullptr)
    {
        logger.error ("Created clip is not a MIDI clip");
        return -1;
    }

    int added = 0;
    for (const auto& note : notes)
    {
        midiClip->getSequence().addNote (note.pitch, engine::BeatPosition::fromBeats (note.startBeat),
                                         engine::BeatDuration::fromBeats (note.durationBeats), note.velocity, 0,
                                         nullptr);
        ++added;
    }

    logger.info ("Created MIDI clip with ", added, " notes on track ", trackId);
    return added;
}

// One entry per MIDI clip, with clips of other kinds passed over. A missing track gives nullopt,
// whereas a track with no MIDI clips gives an empty vector.
std::optional<std::vector<TrackManager::MidiClipNotes>> TrackManager::getMidiClipNotes (const std::string& trackId) const
{
    auto* track = findTrackById (trackId);
    if (track == nullptr)
    {
        logger.error ("Track not found for getMidiClipNotes: ", trackId);
        return std::nullopt;
    }

    std::vector<MidiClipNotes> result;
    for (auto* clip : track->getClips())
    {
        auto* midiClip = dynamic_cast<engine::MidiClip*> (clip);
        if (midiClip == nullptr)
            continue;

        MidiClipNotes clipNotes;
        clipNotes.startTime = clip->getPosition().getStart().inSeconds();
        clipNotes.endTime = clip->getPosition().getEnd().inSeconds();
        for (const auto& n : midiClip->getSequence().getNotes())
            clipNotes.notes.push_back ({ n.getStartBeat().inBeats(), n.getLengthBeats().inBeats(), n.getNoteNumber(),
                                         n.getVelocity(), n.getColour() });
        result.push_back (std::move (clipNotes));
    }

    logger.info ("getMidiClipNotes: track=", trackId, ", clips=", result.size());
    return result;
}

namespace
{
// Shared by clearMidiClips and clearAudioClips. The dynamic_cast picks out clips of the wanted
// kind, classes derived from it included, and the rest stay on the track. Returns how many were
// removed.
template <typename ClipKind>
int removeClipsOfKind (engine::AudioTrack& track)
{
    auto clips = track.getClips();   // a copy: removal changes the list
    int removed = 0;
    for (int i = clips.size(); --i >= 0;)
    {
        if (dynamic_cast<ClipKind*> (clips.getUnchecked (i).get()) != nullptr)
        {
            clips.getUnchecked (i)->removeFromParent();
            ++removed;
        }
    }
    return removed;
}
} // namespace

// -1 means the track was not found, and 0 that it had no MIDI clips to remove.
int TrackManager::clearMidiClips (const std::string& trackId)
{
    auto* track = findTrackById (trackId);
    if (track == nullptr)
    {
        logger.error ("Track not found: ", trackId);
        return -1;
    }

    const int removed = removeClipsOfKind<engine::MidiClip> (*track);
    logger.info ("Cleared ", removed, " MIDI clips from track ", trackId);
    return removed;
}

// Removes only WaveAudioClip clips. The return value follows clearMidiClips: -1 for an unknown
// track, otherwise the number removed.
int TrackManager::clearAudioClips (const std::string& trackId)
{
    auto* track = findTrackById (trackId);
    if (track == nullptr)
    {
        logger.error ("Track not found: ", trackId);
        return -1;
    }

    const int removed = removeClipsOfKind<engine::WaveAudioClip> (*track);
    logger.info ("Cleared ", removed, " audio clips from track ", trackId);
    return removed;
}

// Places a whole audio file on the track, starting at the given second. The track, the file and
// its length are checked before anything is inserted, so a failure in those checks leaves the Edit
// unchanged, with the reason in the result's error field.
TrackManager::AudioClipResult TrackManager::addAudioClip (const std::string& trackId, const std::string& filePath,
                                                          double positionSeconds)
{
    AudioClipResult result;
    // Logs the message, then moves it into the result. The order matters, since the string may be
    // empty after the move. The lambda returns a copy of result, so each failure is a single
    // return statement.
    auto fail = [&result] (std::string error)
    {
        logger.error (error);
        result.error = std::move (error);
        return result;
    };

    auto* track = findTrackById (trackId);
    if (track == nullptr)
        return fail ("Track not found: " + trackId);

    // A path cut at a NUL would name another file; only a regular file is
    // opened, so a FIFO or device cannot hold the message thread.
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (filePath);
    if (filePath.empty() || filePath.find ('\0') != std::string::npos || ! engine::isRegularFile (file))
        return fail ("Audio file not found: " + filePath);

    const double length = engine::AudioFile (edit->engine, file).getLength();
    // Written as a negated comparison so that NaN is refused along with zero and negative lengths.
    // Such a length could not give the clip a usable end time.
    if (! (length > 0.0))
        return fail ("Could not determine audio file duration: " + filePath);

    logger.info ("Audio file duration: ", length, "s");

    // The end is the start plus the file's length: a 4.5 second file placed at 10 ends at 14.5.
    // The empty braces leave the offset into the source at its default.
    const engine::ClipPosition position { { engine::TimePosition::fromSeconds (positionSeconds),
                                            engine::TimePosition::fromSeconds (positionSeconds + length) },
                                          {} };
    auto clip = track->insertWaveClip (file.getFileNameWithoutExtension(), file, position, false);
    if (clip == nullptr)
        return fail ("Failed to insert audio clip");

    // These settings keep the clip at the file's own speed, so the length in seconds worked out
    // above stays right whatever the Edit's tempo.
    clip->setAutoTempo (false);
    clip->setUsesProxy (false);
    clip->setTimeStretchMode (engine::TimeStretchMode::disabled);

    result.success = true;
    result.clipId = clip->itemID.toString().toStdString();
    const auto placed = clip->getPosition();
    logger.info ("Added audio clip: ", result.clipId, " from ", filePath);
    logger.info ("  Clip name: ", clip->getName().toStdString());
    logger.info ("  Clip start: ", placed.getStart().inSeconds(), "s");
    logger.info ("  Clip end: ", placed.getEnd().inSeconds(), "s");
    logger.info ("  Clip length: ", placed.getLength().inSeconds(), "s");

    // Comes last, after the clip has its final settings, so that the restarted playback is built
    // with them.
    edit->restartPlayback();
    logger.info ("Restarted playback after adding clip");
    return result;
}

// Takes a snapshot of one track for troubleshooting and changes nothing on it. Returns nullopt if
// the track is not found.
std::optional<TrackManager::TrackDiagnostics> TrackManager::diagnoseTrack (const std::string& trackId) const
{
    auto* track = findTrackById (trackId);
    if (track == nullptr)
    {
        logger.error ("Track not found for diagnostics: ", trackId);
        return std::nullopt;
    }

    TrackDiagnostics d;
    d.trackId = trackId;
    d.trackName = nameOf (*track);
    d.hasOutput = track->getOutput().getOutputDevice (false) != nullptr;

    // The first clip sets the range outright, so that the fields' initial values take no part in
    // the min and max. Clips at 4 to 8 and 2 to 6 give 2 to 8.
    bool firstClip = true;
    for (auto* clip : track->getClips())
    {
        const auto pos = clip->getPosition();
        const double start = pos.getStart().inSeconds(), end = pos.getEnd().inSeconds();
        d.clipStartTime = firstClip ? start : std::min (d.clipStartTime, start);
        d.clipEndTime = firstClip ? end : std::max (d.clipEndTime, end);
        firstClip = false;

        // Clips of any other kind still widen the range above but appear in neither count.
        if (auto* midiClip = dynamic_cast<engine::MidiClip*> (clip))
        {
            ++d.midiClipCount;
            d.totalNoteCount += midiClip->getSequence().getNumNotes();
        }
        else if (auto* wave = dynamic_cast<engine::WaveAudioClip*> (clip))
        {
            ++d.audioClipCount;
            // The path comes from the clip's source reference, and the file may have been moved or
            // deleted since, which sourceExists reveals.
            const auto source = wave->getSourceFileReference().getFile();
            d.audioClips.push_back ({ { "clipId", clip->itemID.toString().toStdString() },
                                      { "name", clip->getName().toStdString() },
                                      { "start", start },
                                      { "end", end },
                                      { "length", pos.getLength().inSeconds() },
                                      { "sourceFile", source.getFullPathName().toStdString() },
                                      { "sourceExists", source.existsAsFile() },
                                      { "isMuted", wave->isMuted() } });
        }
    }

    // Counts the whole chain in order, the volume and pan plugin included.
    for (auto* plugin : track->getPluginList().getPlugins())
    {
        ++d.pluginCount;
        d.pluginNames.push_back (plugin->getName().toStdString());
    }

    logger.info ("Diagnostics for track ", trackId, ":");
    serverlog::info ("  - Name: ", d.trackName);
    serverlog::info ("  - MIDI clips: ", d.midiClipCount);
    serverlog::info ("  - Audio clips: ", d.audioClipCount);
    serverlog::info ("  - Total notes: ", d.totalNoteCount);
    serverlog::info ("  - Plugins: ", d.pluginCount);
    serverlog::info ("  - Clip range: ", d.clipStartTime, "s to ", d.clipEndTime, "s");
    return d;
}
