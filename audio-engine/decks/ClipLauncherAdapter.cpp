/*
 * Launches, stops and tracks looping clips on three decks, each made of the audio tracks inside
 * one folder track of the Edit. A launch makes sure slot 0 of the deck's tracks is filled, starts
 * those clips through their launch handles, and records the handles as the deck's active or queued
 * set. update() has to be called regularly: it promotes a queued set once it plays, and compares
 * the beats played with the deck's loop length to report loop boundaries to listeners. State
 * queries derive phase, bar and beat from the same handles. The decks share the Edit's one
 * transport, tempo and launch quantisation.
 */
#include "decks/ClipLauncherAdapter.h"
#include "decks/ClipLauncherPositions.h"

#include "support/Log.h"

#include "engine/ClipSlot.h"
#include "engine/DeviceManager.h"
#include "engine/Edit.h"
#include "engine/EditPlaybackContext.h"
#include "engine/Engine.h"
#include "engine/LaunchHandle.h"
#include "engine/MidiClip.h"
#include "engine/OutputDevice.h"
#include "engine/WaveAudioClip.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace
{
constexpr serverlog::Logger logger ("ClipLauncherAdapter");

// Highest slot index accepted, so at most 100 slots are ever asked for. Larger numbers are treated
// as ids rather than positions and fall back to slot 0.
constexpr int maxSlotIndex = 99;

// True only for a clip that is sounding now. One that is merely queued does not count, which is
// why getState() checks the queued status separately.
bool reportsPlaying (const engine::LaunchHandle& handle)
{
    return handle.getPlayingStatus() == engine::LaunchHandle::PlayState::playing;
}

// The clip of a slot that exists and holds one, else null.
engine::Clip* clipInSlot (engine::AudioTrack& track, int index)
{
    const auto slots = track.getClipSlotList().getClipSlots();
    if (index < 0 || index >= slots.size() || slots[index] == nullptr)
        return nullptr;
    return slots[index]->getClip();
}

// An empty string means "no scene" inside this class, and clients receive it as JSON null.
nlohmann::json textOrNull (const std::string& text)
{
    return text.empty() ? nlohmann::json() : nlohmann::json (text);
}

void logDeckSlots (const std::vector<engine::AudioTrack*>& tracks)
{
    logger.info ("Found ", tracks.size(), " tracks for deck");
    for (auto* track : tracks)
    {
        const auto slots = track->getClipSlotList().getClipSlots();
        logger.info ("Track '", track->getName(), "' has ", slots.size(), " slots");
        for (int i = 0; i < slots.size(); ++i)
            if (auto* slot = slots[i])
                logger.info ("  Slot ", i, ": ", slot->getClip() != nullptr ? slot->getClip()->getName() : juce::String ("empty"));
    }
}

// A deck with a scene, or with a clip still sounding, is busy: a launch
// there is queued for the next loop.
bool isDeckBusy (const ClipLauncherAdapter::DeckInfo& deck)
{
    // The scene id alone is enough: a deck stays busy after its clips have ended, until
    // stopScene() clears the id.
    bool busy = ! deck.activeSceneId.empty();
    for (const auto& handle : deck.activeLaunchHandles)
        busy = busy || reportsPlaying (*handle);
    return busy;
}

void logAudioClip (const engine::WaveAudioClip& wave, const engine::LaunchHandle& handle)
{
    const auto position = wave.getPosition();
    const auto loopRange = wave.getLoopRangeBeats();
    logger.info ("Audio clip (no modifications):");
    serverlog::info ("  - Name: ", wave.getName());
    serverlog::info ("  - Clip itemID: ", wave.itemID.toString());
    serverlog::info ("  - LaunchHandle ptr: ", static_cast<const void*> (&handle));
    serverlog::info ("  - Clip position: ", position.getStart().inSeconds(), "s to ", position.getEnd().inSeconds(), "s");
    serverlog::info ("  - Loop range (beats): ", loopRange.getStart().inBeats(), " to ", loopRange.getEnd().inBeats());
    serverlog::info ("  - AutoTempo: ", wave.getAutoTempo() ? "ON" : "OFF");
    serverlog::info ("  - Offset: ", position.getOffset().inSeconds(), "s");
}

// Plays each track's slot 0 clip, looping for the deck's loop, after
// stopping the clips of its other slots at the launch beat. Tracks whose
// slot 0 is empty contribute no handle.
std::vector<std::shared_ptr<engine::LaunchHandle>> launchSlotZeroClips (const std::vector<engine::AudioTrack*>& tracks,
                                                                        engine::MonotonicBeat launchBeat, double beats)
{
    std::vector<std::shared_ptr<engine::LaunchHandle>> newHandles;
    for (auto* track : tracks)
    {
        auto* clip = clipInSlot (*track, 0);
        if (clip == nullptr)
            continue;

        const auto slots = track->getClipSlotList().getClipSlots();
        // Begins at 1 because slot 0 is the one being launched. A clip whose handle was never
        // created cannot be playing, so no handle is made just to stop it.
        for (int i = 1; i < slots.size(); ++i)
            if (auto* other = slots[i]->getClip())
                if (auto handle = other->getLaunchHandleIfCreated())
                    handle->stop (launchBeat);

        auto handle = clip->getLaunchHandle();
        if (handle == nullptr)
            continue;

        if (auto* wave = dynamic_cast<engine::WaveAudioClip*> (clip))
            logAudioClip (*wave, *handle);

        logger.info ("Setting looping to ", beats, " beats");
        // The length comes from the deck, not from the clip: a deck of 2 bars makes each launched
        // clip loop every 8 beats.
        handle->setLooping (engine::BeatDuration::fromBeats (beats));
        logger.info ("Playing immediately (transport was reset to 0)");
        handle->play (std::nullopt);
        newHandles.push_back (handle);
        logger.info ("Launched clip: ", clip->getName());
    }
    return newHandles;
}

// On a busy deck the launched clips wait as the queued scene; on an idle
// one they are the deck's scene from now on.
void takeLaunchedScene (ClipLauncherAdapter::DeckInfo& deck, const std::string& sceneId, bool busy,
                        std::vector<std::shared_ptr<engine::LaunchHandle>> newHandles)
{
    // A queued set waits for update(), which makes it active once one of its handles reports
    // playing. A further launch before that replaces the queued id and handles.
    if (busy)
    {
        deck.queuedSceneId = sceneId;
        deck.queuedLaunchHandles = std::move (newHandles);
        logger.info ("Scene ", sceneId, " queued (current: ", deck.activeSceneId, ")");
        return;
    }

    deck.activeSceneId = sceneId;
    deck.queuedSceneId.reset();
    deck.activeLaunchHandles = std::move (newHandles);
    deck.queuedLaunchHandles.clear();
    // Counting starts afresh for the new scene, so its first boundary is reported as loop 1. A
    // count left over from the previous scene would suppress events until it was passed.
    deck.lastLoopCount = 0;
}
} // namespace

namespace cliplauncher
{
// Keeps the bar number and drops the beats within the bar. At 120 BPM in 4/4, 5 s is beat 10,
// which is two whole bars plus 2 beats; the result is the start of that bar, 4 s.
engine::TimePosition getStartTimeOfBar (engine::TransportControl& transport, engine::TimePosition t)
{
    auto& tempo = transport.getEdit().getTempoSequence();
    auto barsAndBeats = tempo.toBarsAndBeats (t);
    barsAndBeats.beats = engine::BeatDuration();
    return tempo.toTime (barsAndBeats);
}

// Works with two clocks. Quantisation is computed on the Edit's beat, which jumps back when the
// transport loops, while launch handles take the monotonic beat, which keeps counting. Only the
// distance is carried over: with Edit beat 5, monotonic beat 21 and bar quantisation in 4/4, the
// next bar is beat 8, the offset is 3 and the result is 24.
engine::MonotonicBeat getLaunchPositionImpl (engine::Edit& edit, const engine::LaunchQuantisation& quantisation)
{
    auto& transport = edit.getTransport();
    auto* context = transport.getCurrentPlaybackContext();
    // Without a playback context or a sync point there is no clock to measure from, and callers
    // get a default-constructed beat.
    if (context == nullptr)
        return {};
    const auto syncPoint = context->getSyncPoint();
    if (! syncPoint)
        return {};

    std::optional<engine::BeatRange> loopRange;
    // The loop matters only while looping is on. It is stored in time and converted, because the
    // quantisation works in beats.
    if (transport.isLooping())
        loopRange = edit.getTempoSequence().toBeats (transport.getLoopRange());

    const auto offset = getLaunchOffset (quantisation, syncPoint->beat, loopRange);
    return { syncPoint->monotonicBeat.v + offset };
}

// Distance in beats from syncBeat to the next quantisation point the playhead will really reach,
// taking into account that a looping transport jumps back at the loop end.
engine::BeatDuration getLaunchOffset (const engine::LaunchQuantisation& quantisation, engine::BeatPosition syncBeat,
                                      std::optional<engine::BeatRange> loopRange)
{
    auto next = syncBeat;
    // Runs more than once only for positions before the Edit's start. From beat -5 with a point
    // every 4 beats it finds -4, nudges to -3.999 so as not to find the same point again, and then
    // accepts 0.
    for (;;)
    {
        next = quantisation.getNext (next);
        if (next >= engine::BeatPosition())
            break;
        next = next + engine::BeatDuration::fromBeats (0.001);   // step over points before the Edit's start
    }

    // The loop end itself is excluded: a point exactly there is never played, because the playhead
    // has already jumped to the loop start.
    if (! loopRange || next < loopRange->getEnd())
        return next - syncBeat;

    // The next point is at or past the loop end: the first point inside the
    // loop, or its start when none lies inside.
    auto firstInLoop = quantisation.getNext (loopRange->getStart());
    // A loop can be shorter than the grid. With points every 4 beats and a loop from 1 to 3, the
    // first point is 4, outside the loop, so the loop start is used.
    if (! loopRange->contains (firstInLoop))
        firstInLoop = loopRange->getStart();

    // The rest of this pass plus the way into the next one. In a loop from 2 to 10 with points
    // every 4 beats, sync beat 9 would give 12; the first point inside is 4, so the offset is (10
    // - 9) + (4 - 2) = 3.
    if (loopRange->contains (syncBeat))
        return (loopRange->getEnd() - syncBeat) + (firstInLoop - loopRange->getStart());
    // Outside the loop there is no pass to finish, so this is the plain difference. It is negative
    // when syncBeat lies beyond the target.
    return firstInLoop - syncBeat;
}
} // namespace cliplauncher

ClipLauncherAdapter::ClipLauncherAdapter (engine::Edit& e, engine::Engine& eng)
    : edit (e), engine (eng)
{
    logger.info ("Initializing clip launcher adapter");
    // These ids are the whole set. The other methods look decks up with find(), so an unknown id
    // is rejected or ignored and never creates an entry.
    for (const char* id : { "loop-a", "loop-b", "transition" })
        decks[id] = DeckInfo();
    logger.info ("Initialized with ", decks.size(), " decks");
}

ClipLauncherAdapter::~ClipLauncherAdapter()
{
    logger.info ("Destroying clip launcher adapter");
}

// The resolver is consulted for loop-a and loop-b only. An empty one is allowed and leaves the
// lookup by folder name.
void ClipLauncherAdapter::setFolderResolver (FolderResolver resolver)
{
    folderResolver = std::move (resolver);
}

// The result is compared with the folder track's name character for character, so renaming a
// folder or changing a text here breaks the lookup by name.
std::string ClipLauncherAdapter::folderNameForDeck (const std::string& deckId)
{
    if (deckId == "loop-a")
        return "Deck: Deck A";
    if (deckId == "loop-b")
        return "Deck: Deck B";
    if (deckId == "transition")
        return "Deck: Transition";
    return "Deck: " + deckId;
}

// A bar always counts as four beats here, whatever the Edit's time signature. The result divides
// the played beats in the count and phase calculations, so it must not be zero; setLoopBars()
// keeps loopBars at 1 or more.
double ClipLauncherAdapter::loopBeats (const DeckInfo& deck)
{
    return static_cast<double> (deck.loopBars) * 4.0;
}

//==============================================================================
std::vector<engine::AudioTrack*> ClipLauncherAdapter::getTracksForDeck (const std::string& deckId)
{
    const auto folderName = folderNameForDeck (deckId);
    logger.info ("Looking for folder track: ", folderName);
    logger.info ("Available folder tracks:");

    engine::Track* folder = nullptr;
    // The tracks are looked up from the Edit on each call rather than cached, so added, moved or
    // deleted tracks are picked up without any notification.
    for (auto* track : engine::getAllTracks (edit))
    {
        if (dynamic_cast<engine::FolderTrack*> (track) == nullptr)
            continue;
        serverlog::info ("  - \"", track->getName(), "\"");
        if (track->getName().toStdString() == folderName)
            folder = track;   // the last match wins
    }

    // The deck's own folder, where the deck manager knows it.
    if (folderResolver && (deckId == "loop-a" || deckId == "loop-b"))
        if (auto* own = folderResolver (deckId); own != nullptr && own->isLive())
            folder = own;

    // Filled in the Edit's track order. An empty result means there is no folder or no audio track
    // below it, and callers treat both alike.
    std::vector<engine::AudioTrack*> tracks;
    if (folder == nullptr)
    {
        logger.info ("NO FOLDER TRACK FOUND for deck: ", deckId, " (expected: \"", folderName, "\")");
        return tracks;
    }

    logger.info ("Found folder track: ", folder->getName());
    for (auto* track : engine::getAudioTracks (edit))
    {
        // Walks up through all parents, so a track in a folder nested inside the deck's folder
        // belongs to the deck too.
        for (auto* parent = track->getParentTrack(); parent != nullptr; parent = parent->getParentTrack())
        {
            if (parent == folder)
            {
                tracks.push_back (track);
                logger.info ("  Track \"", track->getName(), "\" belongs to deck ", deckId);
                break;
            }
        }
    }

    logger.info ("Found ", tracks.size(), " tracks for deck: ", deckId);
    const auto deck = decks.find (deckId);
    // Channel numbers count from 1, so a left channel of 0 or less means that no pair was set. It
    // affects only the log here.
    if (deck != decks.end() && deck->second.outputLeftChannel > 0)
        logger.info ("Deck ", deckId, " output channels: ", deck->second.outputLeftChannel, "-", deck->second.outputRightChannel);
    else
        logger.info ("Deck ", deckId, " has NO output channel configured!");
    return tracks;
}

// Returns how many of the deck's tracks have a clip in the slot afterwards, whether it was there
// before or was moved in now. It is not the number of slots created, and repeating the call gives
// the same count as long as nothing else changes the clips.
int ClipLauncherAdapter::ensureClipSlotsForDeck (const std::string& deckId, int sceneIndex)
{
    logger.info ("ensureClipSlotsForDeck: deckId=", deckId, ", sceneIndex=", sceneIndex);
    if (sceneIndex < 0 || sceneIndex > maxSlotIndex)
    {
        logger.error ("REJECTED: sceneIndex ", sceneIndex, " is out of reasonable range (0-", maxSlotIndex,
                      "). This is likely an engine ID, not a slot index. Using slot 0 instead.");
        sceneIndex = 0;
    }

    auto tracks = getTracksForDeck (deckId);
    if (tracks.empty())
    {
        logger.info ("No tracks found for deck: ", deckId);
        return 0;
    }

    // Index and size differ by one: slot index 3 needs four slots.
    for (auto* track : tracks)
        if (track != nullptr)
            track->getClipSlotList().ensureNumberOfSlots (sceneIndex + 1);
    // The tracks are looked up again after the slot lists have grown, so the loop below works from
    // a fresh result.
    tracks = getTracksForDeck (deckId);

    int count = 0;
    for (auto* track : tracks)
    {
        if (track == nullptr)
        {
            logger.error ("Null track pointer in tracks list, skipping");
            continue;
        }
        const auto trackName = track->getName();
        const auto slots = track->getClipSlotList().getClipSlots();
        if (sceneIndex >= slots.size())
        {
            logger.error ("Failed to access slot ", sceneIndex, " on track ", trackName);
            continue;
        }
        auto* slot = slots[sceneIndex];
        if (slot == nullptr)
        {
            logger.error ("Null slot at index ", sceneIndex, " on track ", trackName);
            continue;
        }

        // Slots own their clips, so a clip found here is always live.
        if (auto* clip = slot->getClip())
        {
            logger.info ("Slot ", sceneIndex, " on track ", trackName, " already has clip: ", clip->getName());
            // A slot already filled counts as a success; otherwise preparing a ready scene a
            // second time would report failure.
            ++count;
            continue;
        }

        // Takes the first MIDI or wave clip from the track's timeline and passes over other kinds.
        // The clip is moved, not copied, so it leaves the timeline. The loop must end after one
        // move, because the list being walked has changed.
        for (auto* clip : track->getClips())
        {
            const bool isMidi = dynamic_cast<engine::MidiClip*> (clip) != nullptr;
            if (! isMidi && dynamic_cast<engine::WaveAudioClip*> (clip) == nullptr)
                continue;
            engine::Clip::Ptr moved (clip);   // the move takes it out of the list being walked
            slot->setClip (moved.get());
            logger.info ("Added ", isMidi ? "MIDI" : "wave", " clip '", moved->getName(), "' to slot ", sceneIndex,
                         " on track ", trackName);
            ++count;
            break;
        }
    }

    logger.info ("ensureClipSlotsForDeck complete: added ", count, " clips to slots");
    return count;
}

// Succeeds when at least one track has a clip in slot 0; the others may stay empty. The scene id
// is used only for logging.
bool ClipLauncherAdapter::prepareSceneForLaunch (const std::string& sceneId, const std::string& deckId)
{
    logger.info ("prepareSceneForLaunch: sceneId=", sceneId, ", deckId=", deckId);
    logger.info ("Using slot 0 for scene launch (cloned scenes use slot 0)");
    const int count = ensureClipSlotsForDeck (deckId, 0);
    if (count <= 0)
    {
        logger.info ("No clips found to prepare for scene ", sceneId);
        return false;
    }
    logger.info ("Scene ", sceneId, " prepared for launch on deck ", deckId, " with ", count, " clips");
    return true;
}

int ClipLauncherAdapter::sceneIdToSlotIndex (const std::string& text)
{
    logger.info ("sceneIdToSlotIndex called with: ", text);
    auto& scenes = edit.getSceneList();
    // Names are tried before numbers, so a scene named "7" is found by its name even when it
    // stands at another index. With duplicate names the first one wins.
    for (int i = 0; i < scenes.getNumScenes(); ++i)
    {
        if (scenes.getSceneName (i).toStdString() == text)
        {
            logger.info ("sceneIdToSlotIndex: found in SceneList at index ", i);
            return i;
        }
    }

    int n = 0;
    const auto* end = text.data() + text.size();
    const auto parsed = std::from_chars (text.data(), end, n);
    // The whole text has to be a number that fits an int. "12" passes, while an empty text,
    // "12abc" and an overflowing number give slot 0. "-3" parses but is caught by the range check
    // below.
    if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end)
    {
        logger.info ("sceneIdToSlotIndex: not a number, using slot 0");
        return 0;
    }
    logger.info ("sceneIdToSlotIndex: parsed as int ", n);
    if (n >= 0 && n <= maxSlotIndex)
    {
        logger.info ("sceneIdToSlotIndex: using small int ", n);
        return n;
    }
    logger.info ("sceneIdToSlotIndex: int too large (", n, " >= 100), using slot 0");
    return 0;
}

//==============================================================================
bool ClipLauncherAdapter::launchScene (const std::string& sceneId, const std::string& deckId)
{
    logger.info ("launchScene: sceneId=", sceneId, ", deckId=", deckId);
    // False is returned only for an unknown deck or one without tracks. A deck whose slots are all
    // empty still launches: the transport starts and the scene is recorded with no handles.
    const auto found = decks.find (deckId);
    if (found == decks.end())
    {
        logger.error ("Unknown deck: ", deckId);
        return false;
    }
    auto& deck = found->second;

    logger.info ("Current deck state - activeSceneId: '", deck.activeSceneId, "', launchHandles: ", deck.activeLaunchHandles.size());
    logger.info ("Using slot 0 for launch (cloned scenes use slot 0)");

    const auto tracks = getTracksForDeck (deckId);
    if (tracks.empty())
    {
        logger.error ("No tracks for deck: ", deckId);
        return false;
    }

    logDeckSlots (tracks);
    prepareEmptySlotsForLaunch (sceneId, deckId, tracks);

    // Determined once, before any clip is started, so that the transport step and the bookkeeping
    // at the end act on the same answer.
    const bool busy = isDeckBusy (deck);
    lineUpIdleTransportWithBar (busy);
    // Read after the transport has been lined up, because moving it changes the sync point this
    // position is computed from.
    const auto launchBeat = getLaunchPosition();

    // Launching the scene a deck already has is a successful no-op, so a repeated request neither
    // restarts the clips nor resets the loop count.
    if (deck.activeSceneId == sceneId && busy)
    {
        logger.info ("Scene ", sceneId, " already playing, ignoring");
        return true;
    }

    auto newHandles = launchSlotZeroClips (tracks, launchBeat, loopBeats (deck));

    auto& transport = edit.getTransport();
    // Started only after the handles have been told to play, so the clips are already waiting when
    // the transport begins to run.
    if (! transport.isPlaying())
        transport.play (false);

    takeLaunchedScene (deck, sceneId, busy, std::move (newHandles));
    return true;
}

void ClipLauncherAdapter::prepareEmptySlotsForLaunch (const std::string& sceneId, const std::string& deckId,
                                                      const std::vector<engine::AudioTrack*>& tracks)
{
    for (auto* track : tracks)
    {
        // One empty slot is enough to prepare the whole deck, since the preparation goes through
        // every track of it. That is why the loop ends after the first.
        if (clipInSlot (*track, 0) == nullptr)
        {
            logger.info ("Track '", track->getName(), "' needs preparation (slot 0 missing or empty)");
            logger.info ("Auto-preparing scene ", sceneId, " for launch");
            prepareSceneForLaunch (sceneId, deckId);   // tracks left empty contribute no handle
            break;
        }
    }
}

// Start from a bar: a new launch on an idle deck lines up with the grid.
void ClipLauncherAdapter::lineUpIdleTransportWithBar (bool deckBusy)
{
    // A stopped transport is always moved back to the start of its bar. A running one is moved
    // only when this deck is idle, as a jump would disturb the clips sounding on a busy deck.
    auto& transport = edit.getTransport();
    const bool transportPlaying = transport.isPlaying();
    if (! transportPlaying || ! deckBusy)
    {
        if (transportPlaying)
            logger.info ("Resetting transport to bar start (nothing playing on deck)");
        transport.setPosition (cliplauncher::getStartTimeOfBar (transport, transport.getPosition()));
        // Waits until the audio side has published a sync point that reflects the new position;
        // without the wait, the launch beat would be computed from the old one. With no context
        // there is nothing to wait for.
        if (auto* context = transport.getCurrentPlaybackContext())
            context->blockUntilSyncPointChange();
    }
}

bool ClipLauncherAdapter::stopScene (const std::string& deckId, bool quantized)
{
    logger.info ("stopScene: deckId=", deckId, ", quantized=", quantized ? 1 : 0);
    const auto found = decks.find (deckId);
    if (found == decks.end())
    {
        logger.error ("Unknown deck: ", deckId);
        return false;
    }
    auto& deck = found->second;

    auto& transport = edit.getTransport();
    // Left empty when there is no context or sync point, in which case the handles are told to
    // stop without a beat.
    std::optional<engine::MonotonicBeat> stopBeat;
    if (auto* context = transport.getCurrentPlaybackContext())
        if (const auto syncPoint = context->getSyncPoint())
            stopBeat = syncPoint->monotonicBeat;
    if (stopBeat)
        logger.info ("Immediate stop at beat: ", stopBeat->v.inBeats());
    else
        logger.info ("No sync point available, stopping immediately");

    int count = 0;
    for (auto* track : getTracksForDeck (deckId))
    {
        // Looks at the clips themselves rather than at the deck's recorded handles, so anything
        // sounding on its tracks is stopped, however it was started.
        for (auto* slot : track->getClipSlotList().getClipSlots())
        {
            auto* clip = slot->getClip();
            if (clip == nullptr)
                continue;
            auto handle = clip->getLaunchHandleIfCreated();
            if (handle == nullptr || ! reportsPlaying (*handle))
                continue;

            if (const auto played = handle->getPlayedRange())
                logger.info ("Stopping clip - played range: ", played->getStart().inBeats(), " to ", played->getEnd().inBeats(), " beats");
            handle->stop (stopBeat);
            ++count;
            logger.info ("Stopped clip: ", clip->getName());
            if (auto* wave = dynamic_cast<engine::WaveAudioClip*> (clip))
            {
                const auto loopRange = wave->getLoopRangeBeats();
                logger.info ("Audio clip after stop:");
                serverlog::info ("  - Loop range (beats): ", loopRange.getStart().inBeats(), " to ", loopRange.getEnd().inBeats());
            }
        }

        // Clips on the track's timeline are not in a slot and need their own pass.
        for (auto* clip : track->getClips())
        {
            auto handle = clip->getLaunchHandleIfCreated();
            if (handle == nullptr || ! reportsPlaying (*handle))
                continue;
            handle->stop (stopBeat);
            ++count;
            logger.info ("Stopped timeline clip: ", clip->getName());
        }
    }
    logger.info ("Stopped ", count, " clips on deck: ", deckId);

    // Cleared even when nothing was playing. This is what makes the deck idle again, so the next
    // launch becomes active directly instead of being queued.
    deck.activeSceneId.clear();
    deck.queuedSceneId.reset();
    deck.activeLaunchHandles.clear();
    deck.queuedLaunchHandles.clear();

    // The transport belongs to the Edit, not to the deck, so stopping any known deck halts it and
    // rewinds it to 0 for all of them.
    transport.stop (false, false);
    transport.setPosition (engine::TimePosition());
    logger.info ("Stopped transport and reset to position 0");
    return true;
}

void ClipLauncherAdapter::stopAll (bool quantized)
{
    logger.info ("stopAll: quantized=", quantized ? 1 : 0);
    // stopScene() changes the decks' contents but neither adds nor removes entries, so walking the
    // map meanwhile is valid.
    for (const auto& [id, deck] : decks)
        stopScene (id, quantized);
}

//==============================================================================
void ClipLauncherAdapter::update()
{
    for (auto& [id, deck] : decks)
    {
        // One sounding clip is enough to promote the whole queued set. This comes before the loop
        // count, so that the count and phase below are taken from the new handles.
        if (deck.queuedSceneId && ! deck.queuedLaunchHandles.empty()
            && std::any_of (deck.queuedLaunchHandles.begin(), deck.queuedLaunchHandles.end(),
                            [] (const auto& handle) { return reportsPlaying (*handle); }))
        {
            logger.info ("Queued scene ", *deck.queuedSceneId, " is now active on deck ", id);
            deck.activeSceneId = *deck.queuedSceneId;
            deck.queuedSceneId.reset();
            deck.activeLaunchHandles = std::move (deck.queuedLaunchHandles);
            // A moved-from vector is valid but its contents are unspecified, so it is emptied
            // explicitly.
            deck.queuedLaunchHandles.clear();
            deck.lastLoopCount = 0;
        }

        if (! deck.activeSceneId.empty())
        {
            const int count = computeLoopCount (id);
            // Only growth is reported. If the count goes from 2 to 5 between two calls, listeners
            // get one event carrying 5, not three. A falling count sends nothing and leaves the
            // stored one unchanged.
            if (count > deck.lastLoopCount)
            {
                emitBoundaryEvent (id, count);
                deck.lastLoopCount = count;
            }
            // Remembered as the answer computePhase() falls back on when no active handle has a
            // played range.
            deck.lastPhase = computePhase (id);
        }
    }
}

namespace
{
// The end of the played range of the first active handle that plays and has one.
std::optional<double> playedBeats (const ClipLauncherAdapter::DeckInfo& deck)
{
    // A single handle speaks for the whole deck, whose clips are launched together with the same
    // loop length.
    for (const auto& handle : deck.activeLaunchHandles)
        if (reportsPlaying (*handle))
            if (const auto range = handle->getPlayedRange())
                return range->getEnd().inBeats();
    return std::nullopt;
}
} // namespace

int ClipLauncherAdapter::computeLoopCount (const std::string& deckId) const
{
    const auto found = decks.find (deckId);
    if (found == decks.end())
        return 0;
    const auto beats = playedBeats (found->second);
    // With nothing measurable the last known count is kept, so a short gap does not look like a
    // new start.
    if (! beats)
        return found->second.lastLoopCount;
    // Whole loops completed: on a deck of 2 bars, or 8 beats, 19 played beats give 19 / 8 = 2.375,
    // so 2. The result is clamped while still a double, because converting a value that does not
    // fit an int is undefined.
    const double loops = std::trunc (*beats / loopBeats (found->second));
    return static_cast<int> (std::clamp (loops, 0.0, static_cast<double> (std::numeric_limits<int>::max())));
}

double ClipLauncherAdapter::computePhase (const std::string& deckId) const
{
    const auto found = decks.find (deckId);
    // A deck without handles is at phase 0. This differs from a deck whose handles have no played
    // range at the moment, which keeps its last phase.
    if (found == decks.end() || found->second.activeLaunchHandles.empty())
        return 0.0;
    const auto beats = playedBeats (found->second);
    if (! beats)
        return found->second.lastPhase;
    const double length = loopBeats (found->second);
    // Position within the current loop, from 0 up to but not including 1: 19 beats in a loop of 8
    // leave 3, so 3 / 8 = 0.375.
    return std::fmod (*beats, length) / length;
}

void ClipLauncherAdapter::emitBoundaryEvent (const std::string& deckId, int loopCount)
{
    const auto found = decks.find (deckId);
    if (found == decks.end())
        return;

    const double bpm = getBPM();
    // At 120 BPM a loop of 2 bars lasts 8 * 60 / 120 = 4 s, so loop 3 has its boundary at 12 s and
    // the next at 16 s. These times are counted from the start of the scene at the current tempo
    // and are not transport positions.
    const double loopSeconds = loopBeats (found->second) * 60.0 / bpm;
    ClipLauncherBoundaryEvent event;
    event.deckId = deckId;
    event.loopCount = loopCount;
    event.boundaryTime = loopCount * loopSeconds;
    event.nextBoundaryTime = loopCount * loopSeconds + loopSeconds;
    event.loopBars = found->second.loopBars;
    event.bpm = bpm;

    logger.info ("Emitting boundary event: deckId=", deckId, ", loopCount=", loopCount);
    const auto listeners = boundaryListeners;   // a listener may remove itself
    // Because a copy is walked, a listener removed by another one during this round may still
    // receive this event.
    for (const auto& [id, listener] : listeners)
        listener (event);
}

//==============================================================================
ClipLauncherPlaybackState ClipLauncherAdapter::getState (const std::string& deckId)
{
    ClipLauncherPlaybackState state;
    const auto found = decks.find (deckId);
    // An unknown deck yields a default-constructed state instead of an error.
    if (found == decks.end())
        return state;
    const auto& deck = found->second;

    state.playingSceneId = deck.activeSceneId;
    state.queuedSceneId = deck.queuedSceneId;
    state.loopBars = deck.loopBars;
    state.bpm = getBPM();
    // Phase and count are computed now rather than taken from the last update(), so a query
    // between two updates is current.
    state.phase = computePhase (deckId);
    state.loopCount = computeLoopCount (deckId);

    for (auto* track : getTracksForDeck (deckId))
    {
        for (auto* slot : track->getClipSlotList().getClipSlots())
        {
            auto* clip = slot->getClip();
            auto handle = clip != nullptr ? clip->getLaunchHandleIfCreated() : nullptr;
            // A clip that is queued to play already counts, so the deck reports playing as soon as
            // it has been launched, before any sound is heard.
            if (handle != nullptr
                && (reportsPlaying (*handle) || handle->getQueuedStatus() == engine::LaunchHandle::PlayState::playing))
            {
                state.isPlaying = true;
                break;
            }
        }
        if (state.isPlaying)
            break;
    }

    // Bars and beats are numbered from 1. A phase of 0.375 in a loop of 2 bars is 0.75 bars in:
    // bar 1, and 0.75 * 4 = 3 whole beats, so beat 4. As the phase stays below 1, the bar does not
    // exceed loopBars.
    const double barsIn = state.phase * deck.loopBars;
    state.currentBar = static_cast<int> (std::trunc (barsIn)) + 1;
    state.currentBeat = static_cast<int> (std::trunc (std::fmod (barsIn, 1.0) * 4.0)) + 1;
    return state;
}

// Every key is always present; a missing playing or queued scene shows up as null, so clients need
// not test for absent keys.
nlohmann::json ClipLauncherAdapter::getStateJson (const std::string& deckId)
{
    const auto state = getState (deckId);
    return {
        { "playingSceneId", textOrNull (state.playingSceneId) },
        { "queuedSceneId", state.queuedSceneId ? nlohmann::json (*state.queuedSceneId) : nlohmann::json() },
        { "phase", state.phase },
        { "currentBar", state.currentBar },
        { "currentBeat", state.currentBeat },
        { "isPlaying", state.isPlaying },
        { "loopCount", state.loopCount },
        { "bpm", state.bpm },
        { "loopBars", state.loopBars },
    };
}

nlohmann::json ClipLauncherAdapter::getAllStatesJson()
{
    auto all = nlohmann::json::object();
    for (const auto& [id, deck] : decks)
        all[id] = getStateJson (id);
    return all;
}

double ClipLauncherAdapter::getBPM() const
{
    // Only the Edit's first tempo is read, so later tempo changes do not affect the reported BPM
    // or the boundary times. 120 stands in when there is no tempo at all.
    auto& tempo = edit.getTempoSequence();
    if (tempo.getNumTempos() > 0)
        if (auto* first = tempo.getTempo (0))
            return first->getBpm();
    return 120.0;
}

void ClipLauncherAdapter::setBPM (double bpm)
{
    // Changes the same first tempo that getBPM() reads, and thereby the Edit as a whole, not one
    // deck. With no tempo present the call has no effect.
    auto& tempo = edit.getTempoSequence();
    if (tempo.getNumTempos() > 0)
        if (auto* first = tempo.getTempo (0))
            first->setBpm (bpm);
}

void ClipLauncherAdapter::setLoopBars (const std::string& deckId, int bars)
{
    // Phase and loop count use the new length from the next query on, while handles already
    // launched keep the loop length they were given at launch.
    const auto found = decks.find (deckId);
    if (found != decks.end())
        found->second.loopBars = std::max (1, bars);   // a loop of no bars would divide by zero
}

//==============================================================================
void ClipLauncherAdapter::setOutputChannelPair (const std::string& deckId, int left, int right)
{
    const auto found = decks.find (deckId);
    if (found == decks.end())
    {
        logger.error ("setOutputChannelPair: Unknown deck ", deckId);
        return;
    }
    // Stored before looking for tracks or devices, so the wish survives when either is missing and
    // reapplyAllOutputRouting() can fulfil it later.
    found->second.outputLeftChannel = left;
    found->second.outputRightChannel = right;
    logger.info ("Set output channel pair for ", deckId, ": ", left, "-", right);

    const auto tracks = getTracksForDeck (deckId);
    if (tracks.empty())
    {
        logger.info ("No tracks found for deck ", deckId);
        return;
    }

    auto& devices = engine.getDeviceManager();
    engine::OutputDevice* device = nullptr;
    // Callers count channels from 1 and devices from 0, so the pair 3-4 matches a device with
    // channels 2 and 3. Both sides must match, and the first such device ends the search.
    for (int i = 0; i < devices.getNumWaveOutDevices() && device == nullptr; ++i)
    {
        auto* wave = devices.getWaveOutDevice (i);
        if (wave != nullptr && wave->getLeftChannel() + 1 == left && wave->getRightChannel() + 1 == right)
        {
            device = wave;
            logger.info ("Found matching device: ", wave->getName());
        }
    }
    if (device == nullptr)
    {
        logger.error ("No WaveOutputDevice found for channels ", left, "-", right, ", using default");
        // Falling back keeps the deck audible. The stored pair is not altered, so a later
        // re-application can still find the device that was asked for.
        device = devices.getDefaultWaveOutDevice();
    }
    if (device == nullptr)
    {
        logger.error ("No audio output device available");
        return;
    }

    // The default device may be disabled at this point, as may a matching one, so it is switched
    // on before tracks are routed to it.
    if (! device->isEnabled())
        device->setEnabled (true);
    for (auto* track : tracks)
    {
        track->getOutput().setOutputToDeviceID (device->getDeviceID());
        logger.info ("Routed track ", track->getName(), " to ", device->getName());
    }
}

void ClipLauncherAdapter::reapplyAllOutputRouting()
{
    logger.info ("Re-applying output routing for all decks");
    // Repeats the stored choice for each deck, which is needed once the set of output devices has
    // changed. Decks that never had a pair keep their present routing.
    for (const auto& [id, deck] : decks)
    {
        if (deck.outputLeftChannel > 0 && deck.outputRightChannel > 0)
        {
            const int left = deck.outputLeftChannel, right = deck.outputRightChannel;
            logger.info ("Re-applying routing for ", id, ": channels ", left, "-", right);
            setOutputChannelPair (id, left, right);
        }
        else
        {
            logger.info ("Skipping ", id, " - no routing configured");
        }
    }
}

int ClipLauncherAdapter::addBoundaryListener (BoundaryListener listener)
{
    // Ids only count upwards and are not handed out again, so a stale id can never remove somebody
    // else's listener.
    const int id = nextListenerId++;
    boundaryListeners[id] = std::move (listener);
    return id;
}

void ClipLauncherAdapter::removeBoundaryListener (int id)
{
    // Erasing an id that is unknown or already removed does nothing.
    boundaryListeners.erase (id);
}

//==============================================================================
engine::LaunchQType ClipLauncherAdapter::stringToLaunchQType (const std::string& name) const
{
    using engine::LaunchQType;
    // Built once, on first use. Singular and plural spellings are both accepted, but only the
    // plural comes back from launchQTypeToString(): "fourBar" goes in and "fourBars" comes out.
    static const std::map<std::string, LaunchQType> names {
        { "none", LaunchQType::none },
        { "eightBars", LaunchQType::eightBars }, { "eightBar", LaunchQType::eightBars },
        { "fourBars", LaunchQType::fourBars },   { "fourBar", LaunchQType::fourBars },
        { "twoBars", LaunchQType::twoBars },     { "twoBar", LaunchQType::twoBars },
        { "bar", LaunchQType::bar },
        { "half", LaunchQType::half },
        { "quarter", LaunchQType::quarter },
        { "eighth", LaunchQType::eighth },
        { "sixteenth", LaunchQType::sixteenth },
    };
    const auto found = names.find (name);
    // An unknown name, including one in different letter case, means one bar.
    return found != names.end() ? found->second : LaunchQType::bar;
}

std::string ClipLauncherAdapter::launchQTypeToString (engine::LaunchQType type) const
{
    using engine::LaunchQType;
    // The reverse of stringToLaunchQType(); a name added there needs its case here, or it will be
    // read back as "bar".
    switch (type)
    {
        case LaunchQType::none:       return "none";
        case LaunchQType::eightBars:  return "eightBars";
        case LaunchQType::fourBars:   return "fourBars";
        case LaunchQType::twoBars:    return "twoBars";
        case LaunchQType::bar:        return "bar";
        case LaunchQType::half:       return "half";
        case LaunchQType::quarter:    return "quarter";
        case LaunchQType::eighth:     return "eighth";
        case LaunchQType::sixteenth:  return "sixteenth";
        default:                      return "bar";   // triplets, dotted values and shorter notes have no name here
    }
}

void ClipLauncherAdapter::setQuantisation (const std::string& name)
{
    logger.info ("setQuantisation: ", name);
    // The setting lives in the Edit, so it applies to every deck. A name that is not recognised is
    // not refused but sets one bar, and getQuantisation() then shows that.
    edit.getLaunchQuantisation().setType (stringToLaunchQType (name));
}

std::string ClipLauncherAdapter::getQuantisation() const
{
    return launchQTypeToString (edit.getLaunchQuantisation().getType());
}

engine::MonotonicBeat ClipLauncherAdapter::getLaunchPosition() const
{
    // Computed anew on each call from the present sync point, so the result is good only for a
    // launch made right away.
    return cliplauncher::getLaunchPositionImpl (edit, edit.getLaunchQuantisation());
}

engine::MonotonicBeat ClipLauncherAdapter::getStopPosition() const
{
    // Uses the same calculation as getLaunchPosition(), so both fall on the same grid point when
    // asked at the same moment.
    return cliplauncher::getLaunchPositionImpl (edit, edit.getLaunchQuantisation());
}
