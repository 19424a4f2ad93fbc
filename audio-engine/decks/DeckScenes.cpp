/*
 * Routes tracks to decks through their scene folders, and builds, replaces and deletes playable
 * copies of scenes inside a deck's folder. Both clone entry points choose a table of log words and
 * a loop length, then share cloneToDeck, which checks the deck, stops it, deletes old clones,
 * makes a folder and fills it with new tracks, clips and plugins. Which deck holds a track is kept
 * in the registry, so routing ends in its addTrackToDeck, and deleteClonedScene takes the tracks
 * out there before the folder goes. The name prefix marks a clone: replacement and clean-up search
 * by it.
 */
#include "decks/DeckScenes.h"

#include "decks/ClipLauncherAdapter.h"
#include "decks/Deck.h"
#include "decks/DeckRegistry.h"
#include "plugins/PluginCopySkipList.h"
#include "support/Log.h"
#include "support/MessagePump.h"

#include "engine/ClipSlot.h"
#include "engine/Edit.h"
#include "engine/MidiClip.h"
#include "engine/PluginCache.h"
#include "engine/WaveAudioClip.h"

namespace
{
constexpr serverlog::Logger logger ("DeckManager");

// Ids pass through the class's interface as strings, so folders are matched by comparing this
// text; addTrackToSceneDeck goes the other way, with EditItemID::fromString.
std::string idText (const engine::Track& track)
{
    return track.itemID.toString().toStdString();
}

std::string nameText (const engine::Track& track)
{
    return track.getName().toStdString();
}

// Case-sensitive, as juce::String::startsWith is: "Perf_Intro" does not count as a clone.
bool startsWith (const juce::String& text, const char* prefix)
{
    return text.startsWith (prefix);
}

// The first folder of the Edit (all tracks, Edit order) whose id text or
// name equals the text.
engine::FolderTrack::Ptr findFolderByIdOrName (engine::Edit& edit, const std::string& text)
{
    // Id and name are tested on one folder before the next is looked at, so an earlier folder
    // whose name equals the text wins over a later one whose id does.
    for (auto* track : engine::getAllTracks (edit))
        if (auto* folder = dynamic_cast<engine::FolderTrack*> (track))
            if (idText (*folder) == text || nameText (*folder) == text)
                return folder;
    return nullptr;
}
} // namespace

// Either pointer may be null: without an Edit the public methods log and report failure, without a
// launcher the stops before a clone or delete are skipped.
DeckScenes::DeckScenes (engine::Edit* e, DeckRegistry& deckRegistry, ClipLauncherAdapter* launcher)
    : edit (e), registry (deckRegistry), clipLauncher (launcher)
{
}

// The scene serves only to find the deck: from scene to parent folder to the deck owning that
// parent. With scene "Intro" inside deck "A"'s folder, the registry is asked to give the track to
// "A", and its answer is the result.
bool DeckScenes::addTrackToSceneDeck (const std::string& trackId, const std::string& sceneIdOrName)
{
    if (edit == nullptr)
    {
        logger.error ("No edit, cannot add track to scene deck");
        return false;
    }

    // With two scenes of one name, the folder the track sits in is the scene
    // meant; otherwise the first folder of that id or name.
    engine::FolderTrack::Ptr scene;
    // An unknown track id does not end the call here: the scene is then looked up by text alone,
    // and the registry decides about the track.
    if (auto track = edit->findTrackForID (engine::EditItemID::fromString (trackId)))
        if (auto* parent = track->getParentFolderTrack())
            if (idText (*parent) == sceneIdOrName || nameText (*parent) == sceneIdOrName)
                scene = parent;
    if (scene == nullptr)
        scene = findFolderByIdOrName (*edit, sceneIdOrName);
    if (scene == nullptr)
    {
        logger.error ("Scene not found for addTrackToSceneDeck: ", sceneIdOrName);
        return false;
    }

    // A scene at the top level of the Edit has no parent folder and so belongs to no deck.
    auto* parent = scene->getParentFolderTrack();
    if (parent == nullptr)
    {
        logger.error ("Scene has no parent deck: ", sceneIdOrName);
        return false;
    }

    // Just the direct parent is tried: a scene in a subfolder of a deck's folder finds no deck.
    const auto deckId = registry.findDeckOwningFolder (parent);
    if (deckId.empty())
    {
        logger.error ("No deck owns scene's parent: ", sceneIdOrName);
        return false;
    }

    logger.info ("Adding track ", trackId, " to deck ", deckId, " (scene: ", sceneIdOrName, ")");
    return registry.addTrackToDeck (trackId, deckId);
}

// Puts the scene into the deck's folder, then gives the deck the audio tracks found at any depth
// below the scene. The result is true even when no track was found or accepted; the number routed
// appears in the log alone.
bool DeckScenes::assignSceneToDeck (engine::FolderTrack* scene, const std::string& deckId)
{
    if (scene == nullptr)
    {
        logger.error ("Cannot assign null scene to deck");
        return false;
    }
    auto* deck = registry.getDeck (deckId);
    if (deck == nullptr)
    {
        logger.error ("Deck not found: ", deckId);
        return false;
    }
    auto* deckFolder = deck->getFolderTrack();
    if (deckFolder == nullptr || edit == nullptr)
    {
        logger.error ("Deck ", deckId, " has no FolderTrack");
        return false;
    }

    // A scene already in place is not moved again, so it keeps its position among the deck's other
    // folders.
    if (scene->getParentFolderTrack() != deckFolder)
        edit->moveTrack (scene, { deckFolder, nullptr });

    // Counted in the process's life: the parent chains are a diagnostic for
    // the first few misses only.
    static int debugCount = 0;

    // A list of its own, taken after the move: the walk stays steady while the registry is handed
    // track after track, and the logged parent chains show the scene's new place.
    const auto audioTracks = engine::getAudioTracks (*edit);
    logger.info ("Scene ", nameText (*scene), " (ID: ", idText (*scene), ")", " - searching ", audioTracks.size(),
                 " audio tracks");
    int count = 0;
    for (auto* track : audioTracks)
    {
        std::string chain;
        bool matched = false;
        // Climbs from the track towards the top of the Edit and stops at the scene, so a track in
        // "Drums" inside "Intro" matches "Intro" on the second step.
        for (auto* ancestor = track->getParentFolderTrack(); ancestor != nullptr;
             ancestor = ancestor->getParentFolderTrack())
        {
            chain += " -> " + nameText (*ancestor);
            if (ancestor == scene)
            {
                matched = true;
                // A track the registry refuses is not counted, but it stays marked as matched and
                // is therefore not logged as a miss below.
                if (registry.addTrackToDeck (idText (*track), deckId))
                {
                    ++count;
                    logger.info ("  MATCH: ", nameText (*track), " moved to ", deckId);
                }
                break;
            }
        }
        // Misses are logged only until the first track of this call is routed, so a call that
        // finds its tracks at once uses up none of the five lines.
        if (! matched && count == 0 && debugCount < 5)
        {
            logger.info ("  Track: ", nameText (*track), " parents:", chain);
            ++debugCount;
        }
    }

    logger.info ("Assigned scene ", nameText (*scene), " to deck ", deckId, " (", count, " tracks routed)");
    return true;
}

// The words that tell a scene clone from a transition clone in the log.
struct DeckScenes::CloneKind
{
    // More than a log word: it is put before the names of the clone's folder and tracks, and
    // deleteOldClones finds earlier clones by it.
    const char* prefix;
    const char* noEdit;
    // The leading space belongs to the text, since it follows the deck id directly in the log
    // line.
    const char* beforeClone;
    const char* existing;
    const char* sourceNotFound;
    const char* cloning;
    const char* folderFailed;
    const char* created;
    const char* duration;
    const char* cloningTrack;
    const char* waveClip;
    // Chooses the longer log lines for wave clips; the clone itself is the same either way.
    bool waveLogsFileAndId;
    const char* clonedWave;
    const char* waveFailed;
    const char* midiLoop;
    const char* trackCloned;
    const char* complete;
};

// Where the tracks of one clone go, and how long their clips loop.
struct DeckScenes::CloneTarget
{
    // The references borrow from cloneToDeck's locals and arguments, so a target must not outlive
    // that call.
    Deck& deck;
    const std::string& deckId;
    engine::FolderTrack& folder;
    // The same length as loopRange, kept as a plain number for the log lines.
    double loopBeats;
    engine::BeatRange loopRange;
};

std::string DeckScenes::cloneSceneToDeck (const std::string& sceneIdOrName, const std::string& deckId, int loopBars)
{
    // The values are matched to CloneKind's fields by position. Nearly all are strings, so two in
    // the wrong order still compile and show up only as wrong log lines, or as a wrong prefix.
    static const CloneKind kind { "perf_",
                                  "No edit, cannot clone scene",
                                  " before clone",
                                  " existing cloned scenes from deck ",
                                  "Source scene not found: ",
                                  "Cloning scene ",
                                  "Failed to create cloned scene FolderTrack",
                                  "Created cloned scene: ",
                                  "Deck loop duration: ",
                                  "  Cloning track: ",
                                  "    Wave clip: length=",
                                  true,
                                  "    Cloned wave clip with loop range 0-",
                                  "    FAILED to clone wave clip!",
                                  "    Set MIDI loop range: 0 to ",
                                  "  Track cloned: ",
                                  "Clone complete: " };
    // In floating point: loopBars x 4 leaves the int range for huge counts.
    return cloneToDeck (kind, sceneIdOrName, deckId, static_cast<double> (loopBars) * 4.0, loopBars);
}

// Takes its loop length from the deck, not from the caller: a deck set to 8 bars gives 32 beats.
// For an unknown deck the 0 is never used, because cloneToDeck looks the deck up again and returns
// "" first.
std::string DeckScenes::cloneTransitionToDeck (const std::string& sceneIdOrName, const std::string& deckId)
{
    static const CloneKind kind { "perf_trans_",
                                  "No edit, cannot clone transition",
                                  " before transition clone",
                                  " existing cloned transitions from deck ",
                                  "Source transition not found: ",
                                  "Cloning transition ",
                                  "Failed to create cloned transition FolderTrack",
                                  "Created cloned transition: ",
                                  "Transition deck loop duration: ",
                                  "  Cloning transition track: ",
                                  "    Transition wave clip: length=",
                                  false,
                                  "    Cloned transition wave clip with loop range 0-",
                                  "    FAILED to clone transition wave clip!",
                                  "    Set transition MIDI loop range: 0 to ",
                                  "  Transition track cloned: ",
                                  "Transition clone complete: " };
    const auto* deck = registry.getDeck (deckId);
    const int loopBars = deck != nullptr ? deck->getLoopBars() : 0;
    return cloneToDeck (kind, sceneIdOrName, deckId, static_cast<double> (loopBars) * 4.0, loopBars);
}

// The order matters: checks that change nothing, then the stop, then the deletion, then the
// lookups. Because the source is looked up after the deletion, an unknown scene returns "" with
// the deck already stopped and its old clones gone.
std::string DeckScenes::cloneToDeck (const CloneKind& kind, const std::string& sceneIdOrName,
                                     const std::string& deckId, double loopBeats, int loopBars)
{
    auto* deck = findDeckToCloneTo (kind, deckId);
    if (deck == nullptr)
        return {};
    stopDeckBeforeClone (kind, deckId);
    deleteOldClones (kind, *deck, deckId);

    // The pump may have run anything: look everything up afresh.
    engine::FolderTrack::Ptr deckFolder = deck->getFolderTrack();
    // A text that named one of the clones just deleted no longer finds that folder here.
    auto source = findFolderByIdOrName (*edit, sceneIdOrName);
    if (source == nullptr)
    {
        logger.error (kind.sourceNotFound, sceneIdOrName);
        return {};
    }
    // Tested a second time: findDeckToCloneTo saw a folder, but messages may have run since.
    if (deckFolder == nullptr)
    {
        logger.error ("Deck ", deckId, " has no FolderTrack");
        return {};
    }
    logger.info (kind.cloning, nameText (*source), " (ID: ", idText (*source), ")", " to deck ", deckId);

    // The counted reference keeps the folder object valid while the tracks are copied into it.
    engine::FolderTrack::Ptr clone = makeCloneFolder (kind, *source, *deckFolder);
    if (clone == nullptr)
        return {};
    const auto cloneId = idText (*clone);
    logger.info (kind.created, nameText (*clone), " (ID: ", cloneId, ")");
    logger.info (kind.duration, loopBars, " bars = ", loopBeats, " beats");

    // One range for the whole clone, so that its clips loop together whatever their own lengths: 4
    // bars give beats 0 to 16.
    const CloneTarget target { *deck, deckId, *clone, loopBeats,
                               { engine::BeatPosition(), engine::BeatPosition::fromBeats (loopBeats) } };
    int count = 0;
    // Only tracks directly inside the source are copied, unlike assignSceneToDeck, which takes any
    // depth. The new copies have the clone as parent, so this test cannot pick them up and copy
    // them again.
    for (auto* sourceTrack : engine::getAudioTracks (*edit))
        if (sourceTrack->getParentFolderTrack() == source.get() && cloneTrack (kind, target, *sourceTrack))
            ++count;

    logger.info (kind.complete, count, " tracks cloned to ", nameText (*clone));
    return cloneId;
}

// Everything that can be refused without touching the Edit is refused here, so a call with a bad
// deck leaves playback and old clones as they were. The pointer may be kept across the pump
// because the registry's decks live as long as the program.
Deck* DeckScenes::findDeckToCloneTo (const CloneKind& kind, const std::string& deckId)
{
    if (edit == nullptr)
    {
        logger.error (kind.noEdit);
        return nullptr;
    }
    auto* deck = registry.getDeck (deckId);
    if (deck == nullptr)
    {
        logger.error ("Deck not found: ", deckId);
        return nullptr;
    }
    if (deck->getFolderTrack() == nullptr)
    {
        logger.error ("Deck ", deckId, " has no FolderTrack");
        return nullptr;
    }
    return deck;
}

// Comes before the deletion because the deck may be playing the very clips that are about to go.
void DeckScenes::stopDeckBeforeClone (const CloneKind& kind, const std::string& deckId)
{
    if (clipLauncher != nullptr)
    {
        logger.info ("Stopping playback on deck ", deckId, kind.beforeClone);
        clipLauncher->stopScene (deckId, false);
    }
}

// Earlier clones of this kind on this deck make way for the new one.
void DeckScenes::deleteOldClones (const CloneKind& kind, const Deck& deck, const std::string& deckId)
{
    // Collected first and deleted afterwards, so the Edit's tracks do not change while they are
    // being walked; the counted references keep each entry valid until its turn.
    juce::ReferenceCountedArray<engine::Track> oldClones;
    for (auto* track : engine::getAllTracks (*edit))
        if (dynamic_cast<engine::FolderTrack*> (track) != nullptr && startsWith (track->getName(), kind.prefix)
            && track->getParentFolderTrack() == deck.getFolderTrack())
            oldClones.add (track);
    if (! oldClones.isEmpty())
    {
        logger.info ("Deleting ", oldClones.size(), kind.existing, deckId);
        for (auto* old : oldClones)
        {
            logger.info ("  Deleting: ", nameText (*old));
            edit->deleteTrack (old);
        }
        // Let go before the pump, so this list does not keep the deleted tracks alive while
        // messages run.
        oldClones.clear();
        // Lets work waiting on the message queue run before the new folder is made. Without old
        // clones there is no pump at all.
        pumpMessages (100);
    }
}

// "Intro" becomes "perf_Intro" or "perf_trans_Intro". The local counted reference ends with this
// method; the folder lives on as a track of the Edit, and the caller takes a reference of its own.
engine::FolderTrack* DeckScenes::makeCloneFolder (const CloneKind& kind, const engine::FolderTrack& source,
                                                  engine::FolderTrack& deckFolder)
{
    auto clone = edit->insertNewFolderTrack ({ &deckFolder, nullptr }, nullptr, true);
    if (clone == nullptr)
    {
        logger.error (kind.folderFailed);
        return nullptr;
    }
    clone->setName (juce::String (kind.prefix) + source.getName());
    return clone.get();
}

// Builds a new track and fills it, instead of duplicating the source whole. False means the track
// could not be inserted; a clip or plugin that fails is passed over, and the track still counts as
// cloned.
bool DeckScenes::cloneTrack (const CloneKind& kind, const CloneTarget& target, engine::AudioTrack& sourceTrack)
{
    logger.info (kind.cloningTrack, nameText (sourceTrack));
    auto copy = edit->insertNewAudioTrack ({ &target.folder, nullptr }, nullptr, true);
    if (copy == nullptr)
    {
        logger.error ("  Failed to create cloned track");
        return false;
    }
    copy->setName (juce::String (kind.prefix) + sourceTrack.getName());
    const auto copyName = nameText (*copy);
    auto& slots = copy->getClipSlotList();
    // A single slot is enough, since putInSlot places the clips in slot 0.
    if (slots.size() > 1)
    {
        logger.info ("  Resetting ", slots.size(), " inherited slots to 1 on ", copyName);
        slots.setNumberOfSlots (1);
    }
    // The copy is made audible even when its source is muted; the source's mute and solo are not
    // carried over.
    copy->setMute (false);
    copy->setSolo (false);
    logger.info ("  Deck ", target.deckId, " channel pair: ", target.deck.getOutputLeftChannel(), "-",
                 target.deck.getOutputRightChannel());

    // The copy is new, so no deck holds it yet: the deck takes it and the
    // track map records it.
    registry.addTrackToDeck (idText (*copy), target.deckId);

    cloneClips (kind, target, sourceTrack, *copy);
    clonePlugins (sourceTrack, *copy);
    logger.info (kind.trackCloned, copyName);
    return true;
}

// Makes each wave or MIDI clip anew on the copy, starting at time 0, sets the shared loop range
// and hands it to the slot. Clips of other types are left out.
void DeckScenes::cloneClips (const CloneKind& kind, const CloneTarget& target, engine::AudioTrack& sourceTrack,
                             engine::AudioTrack& copy)
{
    auto& slots = copy.getClipSlotList();
    const auto loopBeats = target.loopBeats;
    const auto& loopRange = target.loopRange;

    // Each clip goes to slot 0, replacing the one before it there.
    auto putInSlot = [&] (engine::Clip& clip, const char* line) {
        slots.ensureNumberOfSlots (1);
        if (auto list = slots.getClipSlots(); ! list.isEmpty())
        {
            list.getFirst()->setClip (&clip);
            logger.info (line);
        }
    };

    // Walks a counted copy of the list, so the source clips stay valid and the iteration holds
    // even if the track's own list changes meanwhile.
    for (auto* clip : juce::ReferenceCountedArray<engine::Clip> (sourceTrack.getClips()))
    {
        if (auto* wave = dynamic_cast<engine::WaveAudioClip*> (clip))
        {
            // The new clip refers to the same audio file as the source; no audio is written here.
            const auto file = wave->getSourceFileReference().getFile();
            const auto position = wave->getPosition();
            const double length = position.getLength().inSeconds();
            const double offset = position.getOffset().inSeconds();
            if (kind.waveLogsFileAndId)
                logger.info (kind.waveClip, length, "s, offset=", offset, "s, file=", file.getFileName());
            else
                logger.info (kind.waveClip, length, "s, offset=", offset, "s");

            // The place on the timeline is dropped, length and offset are kept: a clip from 10 s
            // to 18 s with an offset of 1.5 s becomes 0 s to 8 s, still with 1.5 s.
            auto made = copy.insertWaveClip (wave->getName(), file,
                                             { { engine::TimePosition(), engine::TimePosition::fromSeconds (length) },
                                               engine::TimeDuration::fromSeconds (offset) },
                                             false);
            if (made == nullptr)
            {
                logger.error (kind.waveFailed);
                continue;
            }
            // The clip is to play from its source file and not from a rendered proxy.
            made->setUsesProxy (false);
            made->setLoopInfo (wave->getLoopInfo());
            // Counted in beats, not in the clip's seconds: in a 4-bar clone, a clip of 8 s and one
            // of 3 s both get the range 0 to 16.
            made->setLoopRangeBeats (loopRange);
            made->setGainDB (wave->getGainDB());
            if (kind.waveLogsFileAndId)
                logger.info (kind.clonedWave, loopBeats, " beats", " (NEW clip itemID: ", made->itemID.toString(), ")");
            else
                logger.info (kind.clonedWave, loopBeats, " beats");
            putInSlot (*made, "    Added wave clip to ClipSlot");
            logger.info ("    Cloned clip: ", wave->getName());
        }
        else if (auto* midi = dynamic_cast<engine::MidiClip*> (clip))
        {
            const auto length = midi->getPosition().getLength().inSeconds();
            auto made = copy.insertMIDIClip ({ engine::TimePosition(), engine::TimePosition::fromSeconds (length) },
                                             nullptr);
            if (made == nullptr)
                continue;
            // Note starts and lengths are in beats within the clip, so they carry over unchanged
            // although the clip now starts at time 0. The null undo manager keeps these additions
            // out of the undo history.
            for (const auto& note : midi->getSequence().getNotes())
                made->getSequence().addNote (note.getNoteNumber(), note.getStartBeat(), note.getLengthBeats(),
                                             note.getVelocity(), note.getColour(), nullptr);
            made->setLoopRangeBeats (loopRange);
            logger.info (kind.midiLoop, loopBeats, " beats");
            putInSlot (*made, "    Added MIDI clip to ClipSlot");
            logger.info ("    Cloned MIDI clip: ", midi->getName());
        }
    }
}

// Recreates the source's plugins from copies of their saved state, except those whose names are on
// the skip list. Each is added at the end (-1), which keeps their order.
void DeckScenes::clonePlugins (engine::AudioTrack& sourceTrack, engine::AudioTrack& copy)
{
    for (auto* plugin : juce::ReferenceCountedArray<engine::Plugin> (sourceTrack.getPluginList().getPlugins()))
    {
        const auto name = plugin->getName();
        if (isSkippedOnCopy (name))
            continue;
        // Fresh ids throughout the copy: the cache keeps the id it is given.
        plugin->flushPluginStateToValueTree();
        // Taken after the flush, so the tree holds the plugin's current settings; being a copy, it
        // can get new ids without changing the source plugin.
        auto tree = plugin->state.createCopy();
        engine::EditItemID::remapIDs (tree, nullptr, *edit);
        if (auto made = edit->getPluginCache().createNewPlugin (tree))
        {
            copy.getPluginList().insertPlugin (made, -1, nullptr);
            logger.info ("    Cloned plugin: ", name);
        }
    }
}

// Wants the folder's id, not its name. The deck is stopped first, then the tracks leave the
// registry, and the folder is deleted last.
bool DeckScenes::deleteClonedScene (const std::string& cloneId)
{
    if (edit == nullptr)
    {
        logger.error ("No edit, cannot delete cloned scene");
        return false;
    }

    engine::FolderTrack::Ptr clone;
    for (auto* track : engine::getAllTracks (*edit))
        if (auto* folder = dynamic_cast<engine::FolderTrack*> (track); folder != nullptr && idText (*folder) == cloneId)
        {
            clone = folder;
            break;
        }
    // A deck's own folder is never a clone: deleting it would leave the deck
    // without its folder.
    if (clone != nullptr && ! registry.findDeckOwningFolder (clone.get()).empty())
        clone = nullptr;
    if (clone == nullptr)
    {
        logger.error ("Cloned scene not found: ", cloneId);
        return false;
    }

    logger.info ("Deleting cloned scene: ", nameText (*clone), " (ID: ", cloneId, ")");

    // A folder that sits in no deck's folder has no deck to stop and is deleted without this step.
    if (clone->getParentFolderTrack() != nullptr && clipLauncher != nullptr)
    {
        const auto deckId = registry.findDeckOwningFolder (clone->getParentFolderTrack());
        if (! deckId.empty())
        {
            logger.info ("Stopping playback on deck ", deckId, " before delete");
            clipLauncher->stopScene (deckId, false);
        }
    }

    // Must run before the deletion: the tracks are found through their parent folder, and the
    // registry would otherwise still list ids of tracks that are gone.
    for (auto* track : engine::getAudioTracks (*edit))
        if (track->getParentFolderTrack() == clone.get())
            registry.removeTrackFromDeck (idText (*track));

    edit->deleteTrack (clone.get());
    logger.info ("Cloned scene deleted");
    return true;
}

// Searches the whole Edit, whatever the deck, and takes folders and tracks alike; "perf_" also
// covers "perf_trans_". The result counts both, so a cloned scene with three tracks adds 4.
int DeckScenes::cleanupClonedTracks()
{
    if (edit == nullptr)
    {
        logger.info ("No edit, cannot cleanup cloned tracks");
        return 0;
    }

    logger.info ("Cleaning up cloned tracks (perf_* prefix)...");
    // Counted references: a track whose folder went first stays valid, and
    // the Edit ignores it.
    juce::ReferenceCountedArray<engine::Track> doomed;
    for (auto* track : engine::getAllTracks (*edit))
        if (startsWith (track->getName(), "perf_"))
        {
            logger.info ("  Will delete: ", nameText (*track));
            doomed.add (track);
        }

    for (auto* track : doomed)
        edit->deleteTrack (track);

    pumpMessages (100);
    logger.info ("Cleaned up ", doomed.size(), " cloned tracks");
    return doomed.size();
}

// Trims each audio track to the limit and adds up the surplus: 16 slots become 10 and add 6, while
// 10 or fewer stay untouched. The total comes from the sizes read before trimming.
int DeckScenes::cleanupExcessClipSlots()
{
    if (edit == nullptr)
    {
        logger.info ("No edit, cannot cleanup ClipSlots");
        return 0;
    }

    constexpr int maxSlots = 10;
    logger.info ("Cleaning up excess ClipSlots...");
    int total = 0;
    for (auto* track : engine::getAudioTracks (*edit))
    {
        auto& slots = track->getClipSlotList();
        const int n = slots.size();
        if (n <= maxSlots)
            continue;
        logger.info ("  Track '", nameText (*track), "' has ", n, " slots, trimming to ", maxSlots);
        slots.setNumberOfSlots (maxSlots);
        total += n - maxSlots;
    }

    // Runs whether or not a track was trimmed, so callers must expect other message-thread work
    // before the result arrives.
    pumpMessages (50);
    logger.info ("Removed approximately ", total, " excess ClipSlots");
    return total;
}
