/*
 * Renders the audio tracks below one folder of an Edit to a WAV file offline, then puts back the
 * mute, solo, clip-slot and playback state it changed. renderSceneToFile checks the options, takes
 * the render turn and hands over to renderHoldingTurn, which selects and unmutes the tracks,
 * builds a task, runs its jobs, limits the peaks and restores the Edit. Steps that touch the Edit
 * go to the message thread; the jobs and the peak pass stay on the calling thread. A shared
 * Session carries the state between these steps and records what has to be undone. The abort test
 * ends a render by throwing RenderCancelled, which is caught in renderHoldingTurn.
 */
#include "renders/SceneRenderer.h"
#include "support/Log.h"
#include "support/MainLoopTurn.h"

#include "engine/ClipAudioCache.h"
#include "engine/ClipSlot.h"
#include "engine/Edit.h"
#include "engine/Engine.h"
#include "engine/ExternalPlugin.h"
#include "engine/MessageThread.h"
#include "engine/MidiClip.h"
#include "engine/TransportControl.h"
#include "engine/VolumeAndPanPlugin.h"
#include "engine/WaveAudioClip.h"

#include <juce_events/juce_events.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

namespace
{
constexpr serverlog::Logger logger ("SceneRenderer");

const char* yesNo (bool b) { return b ? "YES" : "NO"; }

std::string idOf (const engine::Track& t) { return t.itemID.toString().toStdString(); }
std::string nameOf (const engine::Track& t) { return t.getName().toStdString(); }

// Thrown when the abort test ends a render; never leaves the renderer.
struct RenderCancelled {};

// Describes a clip for the log. For a wave clip the source file is looked up on disk, so a missing
// recording shows as exists=NO before the render starts.
std::string clipLine (const engine::Clip& clip)
{
    const auto pos = clip.getPosition();
    std::string type = "OTHER", file;
    if (auto* wave = dynamic_cast<const engine::WaveAudioClip*> (&clip))
    {
        type = "WAVE";
        const auto source = wave->getSourceFileReference().getFile();
        file = serverlog::join (" file=", source.getFullPathName().toStdString(), " exists=", yesNo (source.existsAsFile()));
    }
    else if (dynamic_cast<const engine::MidiClip*> (&clip) != nullptr)
    {
        type = "MIDI";
    }
    return serverlog::join (clip.getName().toStdString(), " type=", type, " (", pos.getStart().inSeconds(), "s - ",
                            pos.getEnd().inSeconds(), "s)", file);
}

// The messages in invalidOptionsReason spell these numbers out, so a changed bound needs its
// message changed too.
constexpr double minSampleRate = 8000.0, maxSampleRate = 384000.0;
constexpr int maxBlockSize = 65536;

// Empty when the options can be rendered; otherwise why not.
std::string invalidOptionsReason (const RenderOptions& o)
{
    // Rejects NaN and infinity along with zero and negative values, so the division by bpm and the
    // products below work on ordinary numbers.
    auto positive = [] (double v) { return std::isfinite (v) && v > 0.0; };
    if (! positive (o.sampleRate))
        return "sampleRate must be a finite number above 0";
    // Below this the effects' filters have no defined response; above, no
    // interface or file a render is for runs.
    if (o.sampleRate < minSampleRate || o.sampleRate > maxSampleRate)
        return "sampleRate must be from 8000 to 384000 Hz";
    if (! positive (o.bpm))
        return "bpm must be a finite number above 0";
    if (! positive (o.loopBars))
        return "loopBars must be a finite number above 0";
    if (o.blockSize < 1)
        return "blockSize must be at least 1";
    if (o.blockSize > maxBlockSize)
        return "blockSize must be at most 65536";
    // Zero passes here, unlike in the checks above: it is the default and adds nothing to the
    // nominal length.
    if (! std::isfinite (o.endAllowanceSeconds) || o.endAllowanceSeconds < 0.0)
        return "endAllowanceSeconds must be a finite number of at least 0";
    // Has to follow the checks above, because the duration divides by bpm. The defaults give 8 s,
    // which at 44100 Hz is 352800 samples.
    const double samples = (SceneRenderer::calculateDurationSeconds (o) + o.endAllowanceSeconds) * o.sampleRate;
    // Written as a negated <= so that a NaN would be refused as well; an infinite product, from
    // huge loopBars over a tiny bpm, fails the comparison too. At 44100 Hz the limit lies at about
    // 13.5 hours. The peak pass relies on it when it holds the length in an int.
    if (! (samples <= static_cast<double> (INT_MAX)))
        return "the render is longer than the largest sample count";
    return {};
}
} // namespace

//==============================================================================
// Everything one render changes and puts back. Shared with the closures that
// run on the message thread, so a wait that is given up leaves nothing
// dangling.
struct SceneRenderer::Session
{
    // Not owned. The Edit has to outlive the restore, even one that runs late because the wait for
    // it was given up.
    engine::Edit* edit = nullptr;
    std::string scene;
    RenderOptions options;
    std::function<bool()> shouldAbort;

    // Bit i of selection stands for allTracks[i], so the two must come from the same listing. The
    // arrays hold counted references, which keep the track objects alive as long as the session.
    juce::ReferenceCountedArray<engine::Track> allTracks;
    juce::BigInteger selection;
    juce::ReferenceCountedArray<engine::AudioTrack> selected;
    engine::FolderTrack::Ptr sceneFolder, deckFolder;
    // True when the render itself unmuted the folder. A folder that was already unmuted is left
    // alone by the restore.
    bool unmutedSceneFolder = false, unmutedDeckFolder = false;
    std::vector<std::pair<engine::Track::Ptr, bool>> wasMuted, wasSoloed;
    // contextWasActive records what createRenderTask found, while contextFreed is the flag
    // releaseTask acts on and lowers again once the context is back.
    bool contextWasActive = false;
    bool contextFreed = false;
    // The live graph's decoded clip audio, held while its context is freed
    // so that neither the render nor the restored context decodes it again.
    std::vector<engine::ClipAudioCache::Buffer> liveClipAudio;

    std::unique_ptr<engine::ScopedClipSlotDisabler> slotDisabler;
    std::unique_ptr<engine::Renderer::RenderTask> task;
    // Makes a second restoreEdit harmless. That happens when the normal restore has run, or its
    // wait was given up, and an exception then leads to the restore in the catch block.
    bool restored = false;
    bool found = false;          // the scene (and the filter) left tracks to render
    std::string notFoundMessage;

    // Message thread. Ends the render task, gives the Edit its playback
    // context back if the render freed it, and lets go of the decoded clips
    // the render kept; again does nothing.
    void releaseTask()
    {
        // The task is destroyed before the playback context is allocated again, so the offline
        // graph and the live one do not exist side by side.
        task.reset();
        if (contextFreed)
        {
            edit->getTransport().ensureContextAllocated (false);
            logger.info ("Playback context restored after render");
            contextFreed = false;
        }
        // Let go last, so that the decoded audio is still held while the playback context is being
        // allocated.
        liveClipAudio.clear();
    }

    // Message thread.
    void restoreEdit()
    {
        if (restored)
            return;
        restored = true;

        // A cancelled or failed render can arrive here with its task alive and the context still
        // freed; after a normal one this finds nothing left to do.
        releaseTask();

        logger.info ("Restoring original mute/solo states...");
        if (unmutedSceneFolder && sceneFolder != nullptr)
        {
            logger.info ("  Re-muting scene folder: ", nameOf (*sceneFolder));
            sceneFolder->setMute (true);
        }
        if (unmutedDeckFolder && deckFolder != nullptr)
        {
            logger.info ("  Re-muting deck folder: ", nameOf (*deckFolder));
            deckFolder->setMute (true);
        }
        // Just the flags that were on need writing: unmuteForRender turns flags off and sets none,
        // so a track that was unmuted and unsoloed still is.
        for (auto& [track, muted] : wasMuted)
            if (muted)
            {
                logger.info ("  Re-muting track: ", nameOf (*track));
                track->setMute (true);
            }
        for (auto& [track, soloed] : wasSoloed)
            if (soloed)
            {
                logger.info ("  Re-soloing track: ", nameOf (*track));
                track->setSolo (true);
            }

        // Released after the flags are back, mirroring prepareEditForRender, which disables the
        // slots before it unmutes.
        slotDisabler.reset();
    }
};

namespace
{
// Runs fn on the message thread (directly when already there) and waits;
// an abandoned wait ends the render. Off the message thread the step waits
// for the main loop's own turn, so it never runs inside a method handler
// that holds track pointers across a pump.
void onMessageThread (const std::shared_ptr<SceneRenderer::Session>& session, std::function<void()> fn)
{
    // Throwing skips the caller's remaining steps and leads to the catch block that restores the
    // Edit. The closures passed in capture the session by shared pointer and paths and options by
    // value, so they do not lean on the caller's stack.
    if (! callOnMainLoopTurnAndWait (std::move (fn), session->shouldAbort))
        throw RenderCancelled {};
}

// An empty function counts as no abort, so a caller may pass none.
bool aborted (const SceneRenderer::Session& s) { return s.shouldAbort && s.shouldAbort(); }
} // namespace

//==============================================================================
// The steps of one render that need nothing of the renderer but the session.
namespace
{
void prepareOutputDirectory (const juce::File& output)
{
    const auto dir = output.getParentDirectory();
    const bool existed = dir.isDirectory();
    // A directory that cannot be made is logged and does not stop the render here; it shows later,
    // when no output file is found.
    const bool created = ! existed && dir.createDirectory().wasOk() && dir.isDirectory();
    logger.info ("Output dir: ", dir.getFullPathName().toStdString(), " exists=", dir.isDirectory() ? 1 : 0,
                 " created=", created ? 1 : 0);
}

void logTracksToRender (const SceneRenderer::Session& s)
{
    logger.info ("Time range: 0s to ", SceneRenderer::calculateDurationSeconds (s.options), "s");
    // Printed in base two with track 0 as the rightmost digit: tracks 1 and 3 selected read as
    // 1010.
    logger.info ("Track bits: ", s.selection.toString (2).toStdString());

    logger.info ("ALL tracks in Edit (for index verification):");
    for (int i = 0; i < s.allTracks.size(); ++i)
        logger.info ("  [", i, "] ", nameOf (*s.allTracks.getUnchecked (i)),
                     s.selection[i] ? " <-- SELECTED" : "");
    logger.info ("Tracks to render (", s.selected.size(), "):");
    for (auto* t : s.selected)
    {
        // A track may lack a volume plug-in; the line then shows 0 dB.
        auto* volume = t->getVolumePlugin();
        logger.info ("  Track: ", nameOf (*t), " (muted=", yesNo (t->isMuted (false)),
                     ", vol=", volume != nullptr ? volume->getVolumeDb() : 0.0f, "dB", ")");
        logger.info ("    Timeline clips: ", t->getClips().size());
        for (auto* c : t->getClips())
            logger.info ("      - ", clipLine (*c));
        auto slots = t->getClipSlotList().getClipSlots();
        logger.info ("    ClipSlots: ", slots.size());
        for (auto* slot : slots)
            if (auto* c = slot->getClip())
                logger.info ("      - Slot has clip: ", c->getName().toStdString());
        logger.info ("    Plugins: ", t->getPluginList().size());
        for (auto* p : t->getPluginList().getPlugins())
            logger.info ("      - ", p->getName().toStdString());
    }
}

// Only the timeline clips sound in the render.
void disableClipSlots (SceneRenderer::Session& s)
{
    logger.info ("Applying ScopedClipSlotDisabler...");
    // Stored in the session and not in a local, because its scope has to span the whole render and
    // ends in restoreEdit.
    s.slotDisabler = std::make_unique<engine::ScopedClipSlotDisabler> (*s.edit, s.selection, s.shouldAbort);
    logger.info ("After ScopedClipSlotDisabler - checking timeline clips:");
    for (auto* t : s.selected)
    {
        logger.info ("  ", nameOf (*t), ": ", t->getClips().size(), " clips on timeline");
        for (auto* c : t->getClips())
            logger.info ("    - ", clipLine (*c));
    }
}

void logRenderStart (const SceneRenderer::Session& s, const juce::File& output)
{
    const auto& o = s.options;
    logger.info ("Starting render to: ", output.getFullPathName().toStdString());
    logger.info ("Render options: usePlugins=", o.usePlugins ? 1 : 0, ", sampleRate=", o.sampleRate,
                 ", bitDepth=", o.bitDepth);
    logger.info (">>> Calling Renderer::renderToFile...");
    logger.info ("  Output file: ", output.getFullPathName().toStdString());
    logger.info ("  Parent dir exists: ", yesNo (output.getParentDirectory().isDirectory()));
    logger.info ("  usePlugins: ", o.usePlugins ? "YES (WARNING: may hang with Surge XT)" : "NO");

    bool hasAudio = false, hasMidi = false;
    for (auto* t : s.selected)
        for (auto* c : t->getClips())
        {
            hasAudio = hasAudio || dynamic_cast<engine::WaveAudioClip*> (c) != nullptr;
            hasMidi = hasMidi || dynamic_cast<engine::MidiClip*> (c) != nullptr;
        }
    logger.info ("  Has audio clips: ", yesNo (hasAudio));
    logger.info ("  Has MIDI clips: ", yesNo (hasMidi));
    // A scene without clips is not refused: it goes through the same steps and can end as a
    // successful, silent file. Clips that are neither wave nor MIDI count as none here.
    if (! hasAudio && ! hasMidi)
        logger.info ("  WARNING: No clips found - render will be silent");
}

// What is changed here is remembered in the session for restoreEdit.
void unmuteForRender (SceneRenderer::Session& s)
{
    logger.info ("Unmuting and unsoloing all tracks for render...");
    // Null when the scene folder sits at the top level, hence the null tests wherever deckFolder
    // is used.
    s.deckFolder = s.sceneFolder->getParentFolderTrack();
    if (s.sceneFolder->isMuted (false))
    {
        logger.info ("  Unmuting scene folder: ", nameOf (*s.sceneFolder));
        s.sceneFolder->setMute (false);
        s.unmutedSceneFolder = true;
    }
    if (s.deckFolder != nullptr && s.deckFolder->isMuted (false))
    {
        logger.info ("  Unmuting parent deck folder: ", nameOf (*s.deckFolder));
        s.deckFolder->setMute (false);
        s.unmutedDeckFolder = true;
    }
    for (auto* t : s.selected)
    {
        // Both states are stored before either flag of the track changes, so a failure halfway
        // through still leaves restoreEdit what it needs for this track.
        const bool muted = t->isMuted (false), soloed = t->isSolo (false);
        s.wasMuted.emplace_back (t, muted);
        s.wasSoloed.emplace_back (t, soloed);
        if (muted)
        {
            logger.info ("  Unmuting track: ", nameOf (*t));
            t->setMute (false);
        }
        if (soloed)
        {
            logger.info ("  Unsoloing track: ", nameOf (*t));
            t->setSolo (false);
        }
    }
}

void restorePluginStates (SceneRenderer::Session& s)
{
    logger.info ("WORKAROUND 4: Restoring plugin state for all tracks...");
    for (auto* t : s.selected)
        for (auto* p : t->getPluginList().getPlugins())
            if (auto* hosted = dynamic_cast<engine::ExternalPlugin*> (p))
            {
                logger.info ("  Restoring state for: ", hosted->getName().toStdString());
                if (hosted->state.isValid())
                {
                    // The present state is written to the tree first and then loaded back from it.
                    // Without this step the load could put an older state from the tree over the
                    // plug-in's current settings.
                    hosted->flushPluginStateToValueTree();
                    logger.info ("    State size: ", hosted->getPluginStateFromTree().getSize(), " bytes");
                    hosted->restorePluginStateFromValueTree (hosted->state);
                    logger.info ("    State restored from ValueTree");
                }
                else
                {
                    logger.info ("    WARNING: No valid state tree");
                }
            }
}

// The message-loop pump and the plug-in start-up delay the options ask for,
// then the line that sums the workarounds up.
void applyWaitWorkarounds (const SceneRenderer::Session& session)
{
    const auto& options = session.options;
    if (options.pumpMessageLoop)
    {
        logger.info ("WORKAROUND 2: Pumping message loop for ", options.messageLoopMs, "ms...");
        // Returns null when no message manager exists, so asking does not bring one into being on
        // the render's thread.
        auto* mm = juce::MessageManager::getInstanceWithoutCreating();
        // Only the message thread may run its loop.
        if (mm != nullptr && engine::isMessageThread())
        {
            // Blocks for the requested time while queued messages are handled. Other work could
            // slip in here, which is why renderSceneToFile holds ScopedMessageThreadWork around a
            // render on this thread. On a job's thread the pump is skipped with a warning.
            mm->runDispatchLoopUntil (options.messageLoopMs);
            logger.info ("  Message loop pumped");
        }
        else
        {
            logger.info ("  WARNING: No MessageManager available");
        }
    }

    if (options.initDelayMs > 0)
    {
        logger.info ("WORKAROUND 1: Waiting ", options.initDelayMs, "ms for plugin initialization...");
        // A steady clock keeps the deadline unaffected by changes to the system time. Sleeping in
        // slices of at most 10 ms lets an abort be noticed quickly: a delay of 25 ms sleeps for
        // roughly 10, 10 and 5 ms.
        for (auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds (options.initDelayMs);
             std::chrono::steady_clock::now() < until;)
        {
            if (aborted (session))
                throw RenderCancelled {};
            // The time left may have run out since the loop test; sleep_for returns at once for a
            // zero or negative duration.
            std::this_thread::sleep_for (std::min<std::chrono::steady_clock::duration> (
                std::chrono::milliseconds (10), until - std::chrono::steady_clock::now()));
        }
        logger.info ("  Delay complete");
    }

    logger.info ("Workarounds applied: ", "initDelay=", options.initDelayMs, "ms, ", "pumpMessageLoop=",
                 yesNo (options.pumpMessageLoop), ", ", "restorePluginState=", yesNo (options.restorePluginState),
                 ", ", "realTimeRender=", yesNo (options.realTimeRender));
}

// The file the render task writes: the output itself, or with the peak
// limit a 32-bit float intermediate beside it that the peak pass reads.
std::string chooseRenderTarget (const juce::File& outputFile, RenderOptions& renderOptions, std::string& intermediate)
{
    auto target = outputFile.getFullPathName().toStdString();
    if (renderOptions.peakLimitEnabled)
    {
        // The full output name stays in front, so scene.wav gives scene.wav.float32.tmp.wav in the
        // same directory, from where it can be renamed into place. Filling in this string also
        // arms the remover in renderHoldingTurn, which refers to it.
        intermediate = target + ".float32.tmp.wav";
        std::remove (intermediate.c_str());   // a leftover from an earlier render must not pass as this one
        target = intermediate;
        // Changes the caller's working copy; the original options keep the requested depth for the
        // peak pass. A 24-bit request is thus rendered at 32 bits and written at 24.
        renderOptions.bitDepth = 32;
        logger.info ("Peak limit enabled: rendering to 32-bit float intermediate");
    }
    return target;
}

// On the render's own thread; the abort test is checked between jobs.
bool runRenderTask (SceneRenderer::Session& session, const std::string& target)
{
    // A session left without a task counts as a failed render, not as an exception, so the Edit is
    // restored on the normal path.
    if (session.task == nullptr)
        return false;
    bool finished = false;
    while (! finished)
    {
        if (aborted (session))
            throw RenderCancelled {};
        // Any status other than jobHasFinished leads to another call, so the loop ends when the
        // task is done, when the abort test fires or when a job throws.
        finished = session.task->runJob() == engine::Renderer::RenderTask::JobStatus::jobHasFinished;
    }
    // The file alone would prove nothing: without the peak limit, an output from an earlier render
    // may still lie at the target. The task's own report has to agree.
    return session.task->hasWrittenFile() && juce::File (target).existsAsFile();
}

void logOutputFile (const juce::File& outputFile)
{
    const bool exists = outputFile.existsAsFile();
    logger.info ("Output file exists after render: ", yesNo (exists));
    if (exists)
        logger.info ("Output file size: ", outputFile.getSize(), " bytes");
}
} // namespace

//==============================================================================
SceneRenderer::SceneRenderer (engine::Engine& e) : engine (e)
{
    logger.info ("Created");
}

SceneRenderer::~SceneRenderer()
{
    logger.info ("Destroyed");
}

double SceneRenderer::calculateDurationSeconds (const RenderOptions& options)
{
    // Divides by bpm, so a caller from outside a render must see to it that bpm is above 0. 8 bars
    // at 90 bpm give 8 * 4 * 0.6667 = 21.33 s.
    return options.loopBars * 4.0 * (60.0 / options.bpm);
}

juce::BigInteger SceneRenderer::findSceneTracks (const juce::ReferenceCountedArray<engine::Track>& tracks,
                                                 const std::string& scene) const
{
    // For callers that want the bits alone; the matched folder is dropped with this local.
    engine::FolderTrack::Ptr folder;
    return selectSceneTracks (tracks, scene, folder);
}

juce::BigInteger SceneRenderer::selectSceneTracks (const juce::ReferenceCountedArray<engine::Track>& tracks,
                                                   const std::string& scene, engine::FolderTrack::Ptr& sceneFolder) const
{
    logger.error ("Looking for scene: '", scene, "'");
    logger.error ("Scanning ", tracks.size(), " total tracks in Edit");

    // Reset first, so that the caller gets null when nothing matches, whatever the pointer held
    // before.
    sceneFolder = nullptr;
    for (auto* t : tracks)
    {
        auto* folder = dynamic_cast<engine::FolderTrack*> (t);
        if (folder == nullptr)
            continue;
        logger.error ("  FolderTrack: id='", idOf (*folder), "' name='", nameOf (*folder), "'");
        // Item id and name are equally good, and the first folder in listing order wins: a folder
        // named "12" that is listed ahead of the one with id 12 is the one taken.
        if (idOf (*folder) == scene || nameOf (*folder) == scene)
        {
            logger.error ("  -> MATCHED!");
            sceneFolder = folder;
            break;
        }
    }

    // Stays empty for an unknown scene and also for a folder without audio tracks;
    // selectTracksToRender reports both with the same message.
    juce::BigInteger bits;
    if (sceneFolder == nullptr)
    {
        logger.error ("Scene not found: ", scene);
        return bits;
    }

    logger.info ("Found scene: ", nameOf (*sceneFolder));
    for (int i = 0; i < tracks.size(); ++i)
    {
        auto* track = dynamic_cast<engine::AudioTrack*> (tracks.getUnchecked (i).get());
        if (track == nullptr)
            continue;
        // Climbs the whole parent chain, so tracks in folders nested below the match count as
        // well. Naming an outer folder selects the tracks of the folders inside it.
        for (auto* parent = track->getParentTrack(); parent != nullptr; parent = parent->getParentTrack())
        {
            if (parent == sceneFolder.get())
            {
                // The bit number is the position in the list that was passed in, and the bits
                // later go into tracksToDo unchanged. A filtered or reordered list would therefore
                // point the render at other tracks.
                bits.setBit (i);
                logger.info ("  Including track: ", nameOf (*track), " (muted=", yesNo (track->isMuted (false)),
                             ", solo=", yesNo (track->isSolo (false)), ", index=", i, ")");
                break;
            }
        }
    }

    // Keeps the lowest index of each item id, since insert reports false for a repeated one. With
    // ids 5, 7, 5 at indexes 2, 3 and 6, bit 6 is cleared. Clearing the bit just visited does not
    // disturb the walk, which goes on from i + 1.
    std::set<std::string> seen;
    const int before = bits.countNumberOfSetBits();
    int dropped = 0;
    for (int i = bits.findNextSetBit (0); i >= 0; i = bits.findNextSetBit (i + 1))
    {
        auto& track = *tracks.getUnchecked (i);
        if (! seen.insert (idOf (track)).second)
        {
            bits.clearBit (i);
            ++dropped;
            logger.info ("  DEDUPE: dropping duplicate track at index ", i, " (name=", nameOf (track), ", itemID=",
                         idOf (track), ")");
        }
    }
    if (dropped > 0)
        logger.info ("Dedupe removed ", dropped, " duplicate track(s) — ", before, " selected before, ",
                     bits.countNumberOfSetBits(), " unique after");
    return bits;
}

// Expects options that invalidOptionsReason has accepted. The bit depth is the one to render at,
// which is 32 when an intermediate is written.
engine::Renderer::Parameters SceneRenderer::createRenderParameters (engine::Edit& edit, const std::string& destination,
                                                                    const RenderOptions& options,
                                                                    const juce::BigInteger& tracks)
{
    const double duration = calculateDurationSeconds (options);
    engine::Renderer::Parameters p (edit);
    p.destFile = juce::File (destination);
    // A pointer and not a copy: wavFormat has to outlive the task built from these parameters.
    p.audioFormat = &wavFormat;
    p.bitDepth = options.bitDepth;
    p.blockSizeForAudio = options.blockSize;
    p.sampleRateForAudio = options.sampleRate;
    // Runs from the start of the timeline for the nominal length; the end allowance is handed over
    // apart from it, below.
    p.time = { engine::TimePosition(), engine::TimePosition::fromSeconds (duration) };
    p.tracksToDo = tracks;
    p.usePlugins = options.usePlugins;
    p.useMasterPlugins = options.useMasterPlugins;
    p.shouldNormalise = false;
    // Raising the RMS level can lift single peaks above full scale. The float intermediate can
    // hold them, and the peak pass then clamps them to the ceiling.
    p.shouldNormaliseByRMS = options.normaliseByRMS;
    p.normaliseToLevelDb = options.normaliseToLevelDb;
    p.canRenderInMono = false;
    p.mustRenderInMono = false;
    p.realTimeRender = false;   // an offline render is never paced
    p.ditheringEnabled = true;
    p.checkNodesForAudio = false;
    p.endAllowance = engine::TimeDuration::fromSeconds (options.endAllowanceSeconds);
    logger.info ("Render params: ", options.sampleRate, " Hz, ", options.bitDepth, " bit, ", duration, "s duration");
    return p;
}

//==============================================================================
RenderResult SceneRenderer::renderSceneToFile (engine::Edit& edit, const std::string& scene,
                                               const std::string& outputPath, const RenderOptions& options,
                                               std::function<bool()> shouldAbort)
{
    RenderResult result;
    result.outputPath = outputPath;
    logger.info ("Rendering scene '", scene, "' to '", outputPath, "'");

    // Checked before the turn is taken, so a bad request is refused at once even while another
    // render is running.
    if (const auto reason = invalidOptionsReason (options); ! reason.empty())
    {
        result.errorMessage = "Invalid render options: " + reason;
        logger.error (result.errorMessage);
        return result;
    }

    // An unowned lock means the render may not start. It is a local of this function, so the turn
    // lasts until the result has been returned.
    auto turn = takeRenderTurn (shouldAbort);
    if (! turn.owns_lock())
    {
        result.errorMessage = engine::isMessageThread() ? "Another render is in progress"
                                                        : "Render cancelled: shutting down";
        logger.error (result.errorMessage);
        return result;
    }
    // Raised while the turn is held and lowered on every way out, exceptions included. The reset
    // object is declared after the turn and so destroyed before it, which means the next holder
    // finds the flag down.
    rendering = true;
    struct RenderingReset
    {
        std::atomic<bool>& flag;
        ~RenderingReset() { flag = false; }
    } resetRendering { rendering };

    // A render on the message thread pumps and holds track pointers: a job's
    // posted steps or load must not run inside it.
    std::optional<ScopedMessageThreadWork> work;
    // The optional lets the guard last to the end of the function; a render on a job's thread goes
    // without it.
    if (engine::isMessageThread())
        work.emplace();

    auto rendered = renderHoldingTurn (edit, scene, outputPath, options, shouldAbort);
    rendered.outputPath = outputPath;
    return rendered;
}

// Returns an owned lock when the render may start, otherwise one that owns nothing. A job's thread
// tries in slices of 10 ms to look at the abort test between them; without an abort test it waits
// as long as it takes.
SceneRenderer::RenderTurn SceneRenderer::takeRenderTurn (const std::function<bool()>& shouldAbort)
{
    // The message thread never waits for a job's render.
    RenderTurn turn (renderTurn, std::defer_lock);
    // One try and no wait. Blocking here could lock up for good, because a render on a job's
    // thread needs this thread to carry out its steps on the Edit.
    if (engine::isMessageThread())
        turn.try_lock();
    else
        while (! turn.try_lock_for (std::chrono::milliseconds (10)))
            if (shouldAbort && shouldAbort())
                break;

    // The turn is recursive for callers that hold it around a render; a
    // render started from inside a running one (its message pumps) still
    // meets that one.
    if (turn.owns_lock() && rendering)
        turn.unlock();
    return turn;
}

// Needs the turn held and the rendering flag raised by renderSceneToFile. Cancellation and
// standard exceptions are turned into a failed result here, after the restore has been asked for.
RenderResult SceneRenderer::renderHoldingTurn (engine::Edit& edit, const std::string& scene,
                                               const std::string& outputPath, const RenderOptions& options,
                                               const std::function<bool()>& shouldAbort)
{
    RenderResult result;
    result.outputPath = outputPath;

    auto session = std::make_shared<Session>();
    session->edit = &edit;
    session->scene = scene;
    session->options = options;
    session->shouldAbort = shouldAbort;

    std::string intermediate;
    // Whatever ends the render, the intermediate goes.
    struct IntermediateRemover
    {
        // A reference, so the destructor sees the path that chooseRenderTarget fills in later.
        // While it is empty nothing is removed, and after a fallback rename the remove finds no
        // file and has no effect.
        std::string& path;
        ~IntermediateRemover()
        {
            if (! path.empty())
                std::remove (path.c_str());
        }
    } removeIntermediate { intermediate };

    // Puts the Edit back on the message thread; if the wait is given up the
    // restore still runs when the message loop next runs.
    auto restore = [this, session]
    {
        callOnMainLoopTurnAndWait ([session] { session->restoreEdit(); }, session->shouldAbort, true);
        holdingEdit = false;
    };

    try
    {
        // getChildFile takes an absolute path as it is, so relative and absolute output paths both
        // work.
        const auto outputFile = juce::File::getCurrentWorkingDirectory().getChildFile (outputPath);
        onMessageThread (session, [this, session, outputFile] { prepareEditForRender (*session, outputFile); });
        // No restore is needed on this way out, because prepareEditForRender returned before it
        // changed anything in the Edit.
        if (! session->found)
        {
            result.errorMessage = session->notFoundMessage;
            logger.error (result.errorMessage);
            return result;
        }

        // Not posted as a step: when the render runs on a job's thread, a start-up delay here
        // leaves the message thread free to work.
        applyWaitWorkarounds (*session);

        auto renderOptions = options;
        const auto target = chooseRenderTarget (outputFile, renderOptions, intermediate);
        onMessageThread (session, [this, session, target, renderOptions]
        {
            createRenderTask (*session, target, renderOptions);
        });
        const bool renderOk = runRenderTask (*session, target);
        // Releasing here, ahead of restoreEdit, gives the playback context back before the peak
        // pass, which works on files and needs nothing of the Edit.
        onMessageThread (session, [session] { session->releaseTask(); });
        logger.info ("<<< Renderer::renderToFile returned");
        logger.info ("Render result: ", renderOk ? "SUCCESS" : "FAILED");

        // A failed render skips the peak pass but still goes through the restore below, and
        // finishResult then reports it.
        bool outputOk = renderOk;
        if (renderOk && options.peakLimitEnabled)
        {
            if (aborted (*session))
                throw RenderCancelled {};
            outputOk = limitPeaksOrKeepUnlimited (intermediate, outputFile, options, result);
        }
        logOutputFile (outputFile);

        // Done before the result is filled in, so that the Edit is back in its old state when the
        // caller learns of success.
        onMessageThread (session, [session] { session->restoreEdit(); });
        holdingEdit = false;

        finishResult (result, outputOk, outputFile, options);
    }
    catch (const RenderCancelled&)
    {
        restore();
        // Starts afresh, since the peak pass may already have stored levels and a file size that
        // do not belong in a cancelled render's result.
        result = RenderResult();
        result.outputPath = outputPath;
        result.errorMessage = "Render cancelled: shutting down";
        logger.error (result.errorMessage);
    }
    catch (const std::exception& e)
    {
        restore();
        result = RenderResult();
        result.outputPath = outputPath;
        result.errorMessage = std::string ("Render exception: ") + e.what();
        logger.error (result.errorMessage);
    }
    return result;
}

// Steps that read or change the Edit: all on the message thread.
void SceneRenderer::prepareEditForRender (Session& s, const juce::File& output)
{
    if (! selectTracksToRender (s))
        return;
    prepareOutputDirectory (output);
    logTracksToRender (s);

    // Raised before the first change to the Edit, so the flag covers the span from there to the
    // restore. A scene that was not found does not raise it.
    holdingEdit = true;
    disableClipSlots (s);
    logRenderStart (s, output);
    unmuteForRender (s);
    if (s.options.restorePluginState)
        restorePluginStates (s);
}

// The scene's audio tracks, narrowed to the requested ids; false (and why,
// in the session) when none is left.
bool SceneRenderer::selectTracksToRender (Session& s) const
{
    const auto& o = s.options;
    s.allTracks = engine::getAllTracks (*s.edit);
    logger.info ("Got ", s.allTracks.size(), " tracks from Edit");
    s.selection = selectSceneTracks (s.allTracks, s.scene, s.sceneFolder);
    if (s.selection.isZero())
    {
        s.notFoundMessage = "No tracks found for scene: " + s.scene;
        return false;
    }

    if (! o.trackIds.empty())
    {
        const int before = s.selection.countNumberOfSetBits();
        // The filter narrows the scene and adds nothing: an id from elsewhere is ignored as long
        // as another one matches. With tracks 3, 5 and 8 in the scene and 5 and 9 requested, track
        // 5 is rendered.
        const std::set<std::string> wanted (o.trackIds.begin(), o.trackIds.end());
        for (int i = s.selection.findNextSetBit (0); i >= 0; i = s.selection.findNextSetBit (i + 1))
            if (wanted.count (idOf (*s.allTracks.getUnchecked (i))) == 0)
                s.selection.clearBit (i);
        logger.info ("trackIds filter: kept ", s.selection.countNumberOfSetBits(), " of ", before,
                     " tracks (", o.trackIds.size(), " id(s) requested)");
        if (s.selection.isZero())
        {
            s.notFoundMessage = "No tracks matched the trackIds filter in scene: " + s.scene;
            return false;
        }
    }
    s.found = true;

    // The same tracks in index order, typed for the later steps. selectSceneTracks sets bits for
    // audio tracks alone, so the cast drops none.
    for (int i = s.selection.findNextSetBit (0); i >= 0; i = s.selection.findNextSetBit (i + 1))
        if (auto* t = dynamic_cast<engine::AudioTrack*> (s.allTracks.getUnchecked (i).get()))
            s.selected.add (t);
    logger.info ("Found ", s.selected.size(), " tracks to render");
    return true;
}

void SceneRenderer::createRenderTask (Session& s, const std::string& target, const RenderOptions& renderOptions)
{
    auto params = createRenderParameters (*s.edit, target, renderOptions, s.selection);
    logger.info ("RMS normalization: ", renderOptions.normaliseByRMS ? "ON" : "OFF", ", target=",
                 renderOptions.normaliseToLevelDb, " dBFS");

    s.contextWasActive = s.edit->getTransport().isPlayContextActive();
    // An Edit without an active context is left that way: contextFreed stays false and releaseTask
    // allocates nothing.
    if (s.contextWasActive)
    {
        logger.info ("Freeing playback context for clean offline render");
        // Has to come before the context is freed, while the live graph still holds the buffers.
        s.liveClipAudio = s.edit->engine.getClipAudioCache().retainLiveAudio();
        s.edit->getTransport().freePlaybackContext();
        s.contextFreed = true;
    }

    const juce::String description = "Render scene " + juce::String (s.scene);
    // A test can supply its own task here; otherwise the engine builds one from the same
    // parameters.
    s.task = testSeams.createTask ? testSeams.createTask (params)
                                  : engine::Renderer::createRenderTask (params, description, nullptr, nullptr);
}

// Limits the peaks of the 32-bit intermediate into the output; when that
// fails, the unlimited intermediate becomes the output.
bool SceneRenderer::limitPeaksOrKeepUnlimited (const std::string& intermediate, const juce::File& outputFile,
                                               const RenderOptions& options, RenderResult& result)
{
    if (applyPeakLimitingToFile (intermediate, outputFile.getFullPathName().toStdString(), options.bitDepth,
                                 options.peakLimitCeilingDb, result))
        return true;

    logger.error ("WARNING: Peak limiting failed, falling back to unlimited render");
    const auto out = outputFile.getFullPathName().toStdString();
    std::remove (out.c_str());   // an empty or partial file from the failed pass
    // The failed pass may have stored its figures before the writing went wrong. They describe
    // clamped audio, which is not what the file will hold, so they return to their initial values.
    result.peakLimitApplied = false;
    result.peakDb = -100.0f;
    result.rmsDb = -100.0f;
    result.clippedSamplesBefore = 0;
    // Both files lie in one directory, so the rename moves no data. If it fails, the render counts
    // as failed and the remover deletes the intermediate.
    const bool outputOk = juce::File (intermediate).existsAsFile() && std::rename (intermediate.c_str(), out.c_str()) == 0;
    if (outputOk)
        result.fileSizeBytes = outputFile.getSize();
    return outputOk;
}

void SceneRenderer::finishResult (RenderResult& result, bool outputOk, const juce::File& outputFile,
                                  const RenderOptions& options)
{
    // isCacheValid serves here as a plain test that the file exists and is not too short.
    if (outputOk && isCacheValid (outputFile.getFullPathName().toStdString()))
    {
        result.success = true;
        result.durationSeconds = calculateDurationSeconds (options);
        // After a peak pass that worked, the size is already in the result, read once its writer
        // had closed the file.
        if (! options.peakLimitEnabled || ! result.peakLimitApplied)
            result.fileSizeBytes = outputFile.getSize();
        logger.info ("Render complete: ", result.fileSizeBytes, " bytes, ", result.durationSeconds, "s duration",
                     ", peak=", result.peakDb, " dBFS", ", rms=", result.rmsDb, " dBFS", ", clipped=",
                     result.clippedSamplesBefore, " samples");
    }
    else
    {
        result.errorMessage = "Render failed - output file not created";
        logger.error (result.errorMessage);
    }
}

//==============================================================================
bool SceneRenderer::applyPeakLimitingToFile (const std::string& inputPath, const std::string& outputPath, int bitDepth,
                                             float ceilingDb, RenderResult& result)
{
    if (testSeams.beforePeakPass)
        testSeams.beforePeakPass();

    const juce::File input (juce::File::getCurrentWorkingDirectory().getChildFile (inputPath));
    if (! input.existsAsFile())
    {
        logger.error ("Peak limit: input file not found: ", inputPath);
        return false;
    }

    // The limiting is a hard clamp of each sample: -0.3 dB becomes 10^(-0.3 / 20) = 0.966, and
    // anything beyond plus or minus 0.966 is set to that value. At -100 dB or below the gain is 0.
    const float ceiling = juce::Decibels::decibelsToGain (ceilingDb, -100.0f);
    logger.info ("Applying peak limiting: ceiling=", ceilingDb, " dBFS (", ceiling, " linear)");

    // Holds the whole file: it is read, measured, clamped in place and written from this one
    // buffer, so memory use grows with length and channel count.
    juce::AudioBuffer<float> audio;
    double sampleRate = 0;
    {
        juce::WavAudioFormat wav;
        // The reader takes over the released stream, and the true has the stream deleted if no
        // reader can be made. The block around it closes the input before the output is opened.
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (input.createInputStream().release(), true));
        if (reader == nullptr)
        {
            logger.error ("Peak limit: could not create reader for ", inputPath);
            return false;
        }
        // AudioBuffer counts samples in an int, and the cast below would cut a longer length
        // short.
        if (reader->lengthInSamples > INT_MAX)
        {
            logger.error ("Peak limit: could not create reader for ", inputPath);
            return false;
        }
        sampleRate = reader->sampleRate;
        audio.setSize (static_cast<int> (reader->numChannels), static_cast<int> (reader->lengthInSamples));
        reader->read (&audio, 0, audio.getNumSamples(), 0, true, true);
    }

    float peak = 0.0f;
    // Kept in 64 bits because they run over all channels: two channels near the int limit would
    // together overflow an int.
    std::int64_t clipped = 0, samples = 0;
    double sumOfSquares = 0.0;
    for (int ch = 0; ch < audio.getNumChannels(); ++ch)
    {
        auto* data = audio.getWritePointer (ch);
        for (int i = 0; i < audio.getNumSamples(); ++i)
        {
            // The peak and the clipped count look at the sample before the clamp, the sum of
            // squares after it. With a ceiling of 0.966, a sample of 1.2 raises the peak to 1.2,
            // counts as clipped and adds 0.933 to the sum. A sample exactly at the ceiling is not
            // counted.
            const float a = std::abs (data[i]);
            peak = std::max (peak, a);
            if (a > ceiling)
                ++clipped;
            data[i] = std::clamp (data[i], -ceiling, ceiling);
            sumOfSquares += static_cast<double> (data[i]) * data[i];
            ++samples;
        }
    }

    // The peak after the clamp follows from the one before it without a second pass: 1.2 gives
    // 0.966, while 0.5 stays 0.5.
    const float limitedPeak = std::min (peak, ceiling);
    result.peakDb = limitedPeak > 0.0f ? juce::Decibels::gainToDecibels (limitedPeak, -100.0f) : -100.0f;
    // One figure over all channels together. The test for no samples guards the division, and
    // silence reports the floor of -100 dB.
    result.rmsDb = (samples == 0 || sumOfSquares == 0.0)
                       ? -100.0f
                       : static_cast<float> (juce::Decibels::gainToDecibels (std::sqrt (sumOfSquares / static_cast<double> (samples)), -100.0));
    // The result field is an int, so a larger count is held at INT_MAX.
    result.clippedSamplesBefore = static_cast<int> (std::min<std::int64_t> (clipped, INT_MAX));
    // Set before the output has been written; limitPeaksOrKeepUnlimited takes it back if the
    // writing fails.
    result.peakLimitApplied = true;
    logger.info ("Peak limit stats: peakBefore=", juce::Decibels::gainToDecibels (peak, -100.0f), " dBFS, peakAfter=",
                 result.peakDb, " dBFS, rms=", result.rmsDb, " dBFS, clipped=", clipped, " samples");

    const juce::File output (juce::File::getCurrentWorkingDirectory().getChildFile (outputPath));
    // FileOutputStream opens an existing file at its end, so an old output has to go first or the
    // new audio would be appended to it.
    output.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream> (output, 32768);
    if (! stream->openedOk())
    {
        logger.error ("Peak limit: could not create output stream for ", outputPath);
        return false;
    }

    // Null for a bit depth or channel count that the format cannot write. The stream then still
    // belongs to the unique_ptr, which closes it on return.
    std::unique_ptr<juce::AudioFormatWriter> writer (wavFormat.createWriterFor (
        stream.get(), sampleRate, static_cast<unsigned> (audio.getNumChannels()), bitDepth, {}, 0));
    if (writer == nullptr)
    {
        logger.error ("Peak limit: could not create writer for ", outputPath);
        return false;
    }
    stream.release();   // the writer owns it now

    const bool written = writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    // Destroying the writer completes the WAV header and closes the stream, so the size read next
    // is that of the finished file.
    writer.reset();
    result.fileSizeBytes = output.getSize();
    if (! written)
    {
        logger.error ("Peak limit: could not write ", outputPath);
        return false;
    }
    logger.info ("Peak limit: wrote ", result.fileSizeBytes, " bytes to ", outputPath);
    return true;
}

//==============================================================================
std::string SceneRenderer::getDefaultCacheDirectory()
{
    const char* home = std::getenv ("HOME");
    // Without HOME the path begins at the root directory. Nothing is created here; a render makes
    // the directory in prepareOutputDirectory.
    return std::string (home != nullptr ? home : "") + "/Library/Application Support/quillmoor/render-cache";
}

std::string SceneRenderer::generateCachePath (const std::string& sceneId, const RenderOptions& options)
{
    // The scene text must not leave the cache directory.
    std::string scene = sceneId;
    std::replace (scene.begin(), scene.end(), '/', '_');
    // A NUL would end the path early in the C calls that later receive it.
    std::replace (scene.begin(), scene.end(), '\0', '_');

    // Drops the fraction, so 127.9 becomes 127 in the name. Expects finite values that fit a long
    // long, since the cast is undefined for others. Scene "Intro" with the default options gives
    // Intro_44100_24_4_120.wav.
    auto whole = [] (double v) { return static_cast<long long> (std::trunc (v)); };
    auto name = serverlog::join (scene, "_", whole (options.sampleRate), "_", options.bitDepth, "_",
                                 whole (options.loopBars), "_", whole (options.bpm));
    if (! options.trackIds.empty())
    {
        auto ids = options.trackIds;
        // Sorted in a copy, so the same tracks requested in another order lead to the same file.
        std::sort (ids.begin(), ids.end());
        // Computed by hand and not with std::hash, whose values may differ between runs, while the
        // file name has to be found again later. Unsigned arithmetic wraps by definition, so
        // overflow is harmless.
        std::uint32_t hash = 2166136261u;
        for (const auto& id : ids)
        {
            // The bar closes each id, so that "1" and "23" feed other bytes into the hash than
            // "12" and "3".
            for (unsigned char c : id + "|")
            {
                hash ^= c;
                hash *= 16777619u;
            }
        }
        // Room for eight hex digits and the terminating NUL.
        char hex[9];
        std::snprintf (hex, sizeof (hex), "%08x", hash);
        name += std::string ("_tracks") + hex;
    }
    return getDefaultCacheDirectory() + "/" + name + ".wav";
}

bool SceneRenderer::isCacheValid (const std::string& path)
{
    // A missing file, an empty path and a file shorter than 44 bytes all count as not valid. The
    // content is not read, so true says nothing about the audio inside.
    struct stat info {};
    return ! path.empty() && ::stat (path.c_str(), &info) == 0 && info.st_size >= 44;
}

int SceneRenderer::clearCache()
{
    const auto dir = getDefaultCacheDirectory();
    int removed = 0;
    std::error_code ec;
    std::filesystem::directory_iterator it (dir, ec);
    // A cache directory that does not exist sets ec, and the call returns 0 without throwing.
    if (! ec)
    {
        for (const auto& entry : it)
        {
            // Looks at names directly in the directory and does not descend. The length test keeps
            // compare within the string and passes over a file called just ".wav". Intermediates
            // end in .wav too and go with the rest; a file that cannot be removed is not counted.
            const auto name = entry.path().filename().string();
            if (name.size() > 4 && name.compare (name.size() - 4, 4, ".wav") == 0
                && std::remove ((dir + "/" + name).c_str()) == 0)
                ++removed;
        }
    }
    logger.info ("Cleared ", removed, " cached files");
    return removed;
}
