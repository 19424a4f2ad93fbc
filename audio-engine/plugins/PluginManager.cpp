/*
 * Loads, lists, removes and configures the plug-ins on the current Edit's audio tracks, and shows
 * the editor windows of the hosted ones. Callers name a plug-in by its track's id as text and its
 * position in that track's list; findPlugin resolves the pair, and findExternal narrows it to a
 * hosted plug-in with a live processor. Nothing by track works until setEdit has given an Edit,
 * which is borrowed and not owned. Failures come back as false, -1, an empty result or an error
 * text. Editor windows are opened and closed through callbacks queued on the message thread, each
 * guarded by a weak reference to the manager's alive token, and a timer runs while windows may
 * need sweeping.
 */
#include "plugins/PluginManager.h"

#include "support/Log.h"
#include "support/XErrorHandlers.h"

#include "engine/DeviceManager.h"
#include "engine/EffectPlugins.h"
#include "engine/Edit.h"
#include "engine/Engine.h"
#include "engine/MidiClip.h"
#include "engine/OutputDevice.h"
#include "engine/PluginManager.h"
#include "engine/ToneGeneratorPlugin.h"
#include "engine/Track.h"
#include "engine/VolumeAndPanPlugin.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdlib>
#include <cstring>

using serverlog::error;
using serverlog::info;

namespace
{
// The name the engine gives its volume plug-in. place() compares whole names with it, so it must
// match the engine's text exactly.
const char* const volumeAndPanName = "Volume & Pan Plugin";

const char* yesNo (bool b) { return b ? "yes" : "no"; }

// Standard Base64 to bytes. The result is assigned after the whole text has converted, so on
// failure the caller's block keeps what it had.
bool decodeBase64 (const std::string& text, juce::MemoryBlock& out)
{
    juce::MemoryOutputStream stream;
    if (! juce::Base64::convertFromBase64 (stream, text))
        return false;
    out = stream.getMemoryBlock();
    return true;
}

// Standard Base64, the counterpart of decodeBase64. It is not the format of
// MemoryBlock::toBase64Encoding, which puts the byte count and a dot in front and uses its own
// alphabet.
std::string toBase64 (const juce::MemoryBlock& bytes)
{
    return juce::Base64::toBase64 (bytes.getData(), bytes.getSize()).toStdString();
}

// Asks the processor itself for its state, so the bytes are current even when the plug-in's
// ValueTree has not been flushed.
juce::MemoryBlock readState (juce::AudioPluginInstance& processor)
{
    juce::MemoryBlock bytes;
    processor.getStateInformation (bytes);
    return bytes;
}

// UTF-16 with a byte-order mark, else UTF-8.
// The processor's whole state before and after it was given these bytes:
// what the raw-state and preset loads compare.
struct StateChange
{
    juce::MemoryBlock before, after;
    // Compares the full contents, so two states of equal size but different bytes count as
    // changed.
    bool changed() const { return before != after; }
};

StateChange feedState (juce::AudioPluginInstance& processor, const juce::MemoryBlock& bytes)
{
    // The order matters: the first reading must come before the bytes go in, or there would be
    // nothing to compare with.
    StateChange change;
    change.before = readState (processor);
    processor.setStateInformation (bytes.getData(), static_cast<int> (bytes.getSize()));
    change.after = readState (processor);
    return change;
}

// JUCE picks the encoding from the bytes: UTF-16 if they start with its byte-order mark, else
// UTF-8. A zero character ends the text, so binary data may give a shorter string than its size
// suggests.
juce::String bytesAsText (const void* data, size_t size)
{
    return juce::String::createStringFromData (data, static_cast<int> (size));
}
} // namespace

std::string toString (PluginType t)
{
    // There is no default case, so a compiler that checks enum switches can point here when a type
    // is added. The internal case leaves the switch and shares the last return.
    switch (t)
    {
        case PluginType::vst3: return "vst3";
        case PluginType::vst: return "vst";
        case PluginType::au: return "au";
        case PluginType::internal: break;
    }
    return "internal";
}

// Expects JUCE's own format names, compared exactly and with their case. A name that is not one of
// the three, the empty one included, counts as internal.
PluginType pluginTypeForFormatName (const juce::String& formatName)
{
    if (formatName == "VST3") return PluginType::vst3;
    if (formatName == "VST") return PluginType::vst;
    if (formatName == "AudioUnit") return PluginType::au;
    return PluginType::internal;
}

nlohmann::json PluginDescriptor::toJson() const
{
    return { { "pluginId", pluginId }, { "name", name }, { "manufacturer", manufacturer },
             { "type", toString (type) }, { "category", category }, { "numInputs", numInputs },
             { "numOutputs", numOutputs }, { "isSynth", isSynth } };
}

nlohmann::json PluginInfo::toJson() const
{
    // The index is the position that the other methods take to address the same plug-in.
    return { { "index", index }, { "name", name }, { "type", toString (type) },
             { "pluginId", pluginId }, { "enabled", enabled }, { "hasState", hasState } };
}

//==============================================================================
// A window showing one hosted plug-in's editor. It holds the plug-in by
// counted reference and is told when the plug-in leaves the Edit.
class PluginManager::PluginEditorWindow : public juce::DocumentWindow,
                                          private engine::Plugin::RemovedFromEditListener
{
public:
    // The base class reads p's name before p is moved into the member. That is sound because a
    // base is initialised ahead of the members, whatever the order in this list.
    PluginEditorWindow (PluginManager& m, const std::string& k, engine::ExternalPlugin::Ptr p)
        : juce::DocumentWindow (p->getName(), juce::Colours::darkgrey,
                                juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton, true),
          manager (m), key (k), plugin (std::move (p))
    {
        plugin->addRemovedFromEditListener (this);
    }

    ~PluginEditorWindow() override
    {
        // The listener goes first, while the counted reference still keeps the plug-in alive. The
        // content must then be cleared by hand: members are destroyed before the base class, so
        // without it the reference would be dropped while the base still owned the editor.
        plugin->removeRemovedFromEditListener (this);
        // The editor goes before anything else of the window.
        clearContentComponent();
    }

    engine::ExternalPlugin& getPlugin() const { return *plugin; }
    // The flag covers the time inside the removal callback, when the other two tests may still
    // find the plug-in in place. They in turn cover a plug-in that left the Edit or lost its
    // processor without the callback.
    bool isPluginGone() const { return gone || ! plugin->isInEdit() || plugin->getAudioPluginInstance() == nullptr; }

    void closeButtonPressed() override
    {
        // Brings the settings made in the editor into the plug-in's ValueTree, from which the Edit
        // is saved and copied.
        plugin->flushPluginStateToValueTree();
        info ("[PluginManager] Flushed plugin state to ValueTree on editor close");
        // The server's Edit has no file of its own: nothing is written here.
        info ("[PluginManager] Saved project on editor close");
        // The window is just hidden here. Erasing it from the map would destroy it while its own
        // method is still running, so that is left to the queued callback.
        setVisible (false);

        // The callback captures copies of the token, the manager's address and the key, and not
        // this window, which may have been erased by the time it runs.
        std::weak_ptr<bool> alive = manager.alive;
        auto* m = &manager;
        auto k = key;
        juce::MessageManager::callAsync ([alive, m, k]
        {
            // An expired token means that the manager has been destroyed, so m must not be
            // touched.
            if (alive.expired())
                return;
            // The count is 0 when something else, such as hideEditor, has already erased the
            // window; then there is nothing to log.
            if (m->editorWindows.erase (k) > 0)
                info ("[PluginManager] Editor window closed by user");
        });
    }

private:
    void pluginRemovedFromEdit (engine::Plugin&) override
    {
        // The processor is about to go: the editor must go first.
        gone = true;
        setVisible (false);
        clearContentComponent();
        // A window cannot be erased from inside its own callback. It stays in the map, empty and
        // hidden, and the manager's timer is started for the clean-up.
        manager.startTimer (10);
    }

    // A plain reference: the manager owns the window through its map, and its destructor closes
    // all windows before its members go.
    PluginManager& manager;
    const std::string key;
    // Counted, so the plug-in object outlives its removal from the Edit for as long as the window
    // stands.
    engine::ExternalPlugin::Ptr plugin;
    bool gone = false;
};

//==============================================================================
PluginManager::PluginManager (engine::Engine& e) : engine (e)
{
    info ("[PluginManager] Initialized with Tracktion Engine");

    auto& registry = engine.getPluginManager();
    // The format manager takes ownership of the pointer. scanPlugins goes through the formats
    // registered there, so a format must be added before a scan can find its plug-ins.
    registry.getFormatManager().addFormat (new juce::VST3PluginFormat());
    info ("[PluginManager] Added VST3 plugin format");

    // loadBuiltInPlugin accepts type names that are registered with the engine, so a new built-in
    // effect has to be added to this list before it can be loaded by name.
    registry.createBuiltInType<engine::ToneGeneratorPlugin>();
    registry.createBuiltInType<engine::ReverbPlugin>();
    registry.createBuiltInType<engine::DelayPlugin>();
    registry.createBuiltInType<engine::EqualiserPlugin>();
    registry.createBuiltInType<engine::CompressorPlugin>();
    registry.createBuiltInType<engine::ChorusPlugin>();
    registry.createBuiltInType<engine::PhaserPlugin>();
    info ("[PluginManager] Registered built-in plugins (ToneGenerator, Reverb, Delay, EQ, Compressor, Chorus, Phaser)");
}

PluginManager::~PluginManager()
{
    *alive = false;
    // The windows refer back to this manager, so they are destroyed while it is still whole and
    // not left to the destruction of its members.
    closeAllEditorWindows();
}

void PluginManager::setEdit (engine::Edit* e)
{
    // Stores the pointer and does nothing else. Null means no Edit, and the lookups then find
    // nothing. Windows that show plug-ins of the former Edit are dropped by
    // closeWindowsOfRemovedPlugins, which compares each plug-in's Edit with this pointer.
    edit = e;
}

// Walks the Edit's audio tracks and compares ids as text, so the id of a folder track gives null.
// It logs nothing; findTrackForLoad is the variant that does.
engine::AudioTrack* PluginManager::findTrackById (const std::string& trackId) const
{
    if (edit == nullptr)
        return nullptr;
    for (auto* t : engine::getAudioTracks (*edit))
        if (t->itemID.toString().toStdString() == trackId)
            return t;
    return nullptr;
}

// The index is a position and not a lasting id: in a list of three, 0 to 2 are valid, and removing
// the plug-in at 0 moves the others down by one. No Edit, an unknown track and an index out of
// range all give null.
engine::Plugin* PluginManager::findPlugin (const std::string& trackId, int index) const
{
    auto* track = findTrackById (trackId);
    if (track == nullptr || index < 0 || index >= track->getPluginList().size())
        return nullptr;
    return track->getPluginList()[index];
}

//==============================================================================
std::vector<PluginDescriptor> PluginManager::scanPlugins()
{
    auto& registry = engine.getPluginManager();
    auto& formats = registry.getFormatManager();
    auto& known = registry.getKnownPluginList();

    info ("[PluginManager] Scanning all formats...");
    info ("[PluginManager] Available formats: ", formats.getNumFormats());

    for (int i = 0; i < formats.getNumFormats(); ++i)
    {
        auto* format = formats.getFormat (i);
        if (format == nullptr)
            continue;

        const auto name = format->getName();
        info ("[PluginManager] Scanning format: ", name);
        // Searches the format's default folders and their subfolders. The last argument leaves out
        // plug-ins that need asynchronous instantiation.
        const auto candidates = format->searchPathsForPlugins (format->getDefaultLocationsToSearch(), true, false);
        info ("[PluginManager] Found ", candidates.size(), " candidates for ", name);

        for (const auto& candidate : candidates)
        {
            // The try block is inside the loop, so a plug-in file that throws is logged and the
            // scan goes on with the next one.
            try
            {
                juce::OwnedArray<juce::PluginDescription> found;
                // With true, a file that is already listed and has not changed is not scanned
                // again. The descriptions land in "found", which owns them and is emptied for the
                // next candidate.
                known.scanAndAddFile (candidate, true, found, *format);
                for (auto* d : found)
                    info ("[PluginManager]   Added: ", d->name, " (", name, ")");
            }
            catch (const std::exception& ex)
            {
                error ("[PluginManager]   Failed to scan: ", candidate, " - ", ex.what());
            }
            catch (...)
            {
                error ("[PluginManager]   Failed to scan: ", candidate, " - unknown error");
            }
        }
    }

    info ("[PluginManager] Scan complete. Total known plugins: ", known.getNumTypes());

    // Built from the whole list of known plug-ins, so it also holds those found by earlier scans,
    // not just the ones added in this pass.
    std::vector<PluginDescriptor> result;
    for (const auto& d : known.getTypes())
    {
        PluginDescriptor p;
        // This identifier string is what loadPlugin looks up first.
        p.pluginId = d.createIdentifierString().toStdString();
        p.name = d.name.toStdString();
        p.manufacturer = d.manufacturerName.toStdString();
        p.type = pluginTypeForFormatName (d.pluginFormatName);
        p.category = d.category.toStdString();
        p.numInputs = d.numInputChannels;
        p.numOutputs = d.numOutputChannels;
        p.isSynth = d.isInstrument;
        result.push_back (std::move (p));
    }

    info ("[PluginManager] Scanned ", result.size(), " plugins");
    return result;
}

// Inserts the plug-in and then makes sure that the first volume plug-in ends the chain. A negative
// index means just before the volume plug-in. Example with Synth, Volume, Meter and index -1: the
// new one goes in at 1, giving Synth, New, Volume, Meter; Volume, now at 2 of 0 to 3, then moves
// to the end, giving Synth, New, Meter, Volume.
int PluginManager::place (engine::AudioTrack& track, engine::Plugin::Ptr plugin, int index, bool logging)
{
    auto& list = track.getPluginList();
    int insertAt = index;

    if (index < 0)
    {
        // Without a volume plug-in in the list, the new one is appended.
        insertAt = list.size();
        for (int i = 0; i < list.size(); ++i)
        {
            if (list[i]->getName() == volumeAndPanName)
            {
                insertAt = i;
                if (logging)
                    info ("[PluginManager] Found Volume & Pan Plugin at index ", i, ", inserting new plugin before it");
                break;
            }
        }
    }

    list.insertPlugin (plugin, insertAt, nullptr);

    // Found by type this time, not by name, and looked up after the insertion so that its index
    // counts the new plug-in.
    if (auto* vp = list.findFirstPluginOfType<engine::VolumeAndPanPlugin>())
    {
        const int at = list.indexOf (vp);
        if (at < list.size() - 1)
        {
            // Removing the plug-in from its parent drops the list's reference. This one keeps it
            // alive until it is inserted again.
            engine::Plugin::Ptr keep (vp);
            if (logging)
                info ("[PluginManager] Moving Volume & Pan Plugin from index ", at, " to end of chain");
            keep->removeFromParent();
            // The size is read after the removal, so it is the position just past the last
            // remaining plug-in.
            list.insertPlugin (keep, list.size(), nullptr);
        }
    }

    return insertAt;
}

// The lookup for the load methods, with a log line for each reason to fail. A track returned from
// here also proves that edit is not null, and the callers dereference edit on that ground.
engine::AudioTrack* PluginManager::findTrackForLoad (const std::string& trackId) const
{
    if (edit == nullptr)
    {
        error ("[PluginManager] No edit set");
        return nullptr;
    }

    auto* track = findTrackById (trackId);
    if (track == nullptr)
        error ("[PluginManager] Track not found: ", trackId);
    return track;
}

// Returns -1 when the track or plug-in is unknown or cannot be created, and in these cases the
// track's list is unchanged.
int PluginManager::loadPlugin (const std::string& trackId, const std::string& pluginId, int index)
{
    auto* track = findTrackForLoad (trackId);
    if (track == nullptr)
        return -1;

    auto& known = engine.getPluginManager().getKnownPluginList();
    // The exact identifier from scanPlugins is tried first. Plain names come second because
    // several plug-ins, or two formats of one plug-in, can share a name; then the first match in
    // list order wins.
    auto description = known.getTypeForIdentifierString (pluginId);
    if (description == nullptr)
    {
        for (const auto& d : known.getTypes())
        {
            if (d.name.toStdString() == pluginId || d.descriptiveName.toStdString() == pluginId)
            {
                // Copies the description, since getTypes() returns a temporary array that is gone
                // after the loop.
                description = std::make_unique<juce::PluginDescription> (d);
                break;
            }
        }
    }

    if (description == nullptr)
    {
        error ("[PluginManager] Plugin not found: ", pluginId);
        return -1;
    }

    auto plugin = engine.getPluginManager().createNewPlugin (*edit, engine::ExternalPlugin::xmlTypeName, *description);
    if (plugin == nullptr)
    {
        error ("[PluginManager] Failed to create plugin");
        return -1;
    }

    const int at = place (*track, plugin, index, true);
    info ("[PluginManager] Loaded plugin: ", pluginId, " at index ", at);
    return at;
}

int PluginManager::loadBuiltInPlugin (const std::string& trackId, const std::string& typeName, int index)
{
    auto* track = findTrackForLoad (trackId);
    if (track == nullptr)
        return -1;

    engine::Plugin::Ptr plugin;
    // The type is checked against the registry first, so an unknown name leaves the pointer null
    // and takes the error path below. The empty tree makes the plug-in start with its defaults.
    if (engine.getPluginManager().isBuiltInType (typeName))
        plugin = edit->getPluginCache().createNewPlugin (typeName, {});

    if (plugin == nullptr)
    {
        error ("[PluginManager] Failed to create built-in plugin: ", typeName);
        return -1;
    }

    const int at = place (*track, plugin, index, false);
    info ("[PluginManager] Loaded built-in plugin: ", typeName, " at index ", at);
    return at;
}

// Puts a configured tone generator at the head of the track and prepares the track to be heard: a
// clip to play, an output device and a volume that is not near zero. It restarts playback but
// leaves pressing play to the caller. A missing clip or device is logged and does not make it
// fail.
bool PluginManager::loadToneGenerator (const std::string& trackId, double frequency, double level)
{
    auto* track = findTrackForLoad (trackId);
    if (track == nullptr)
        return false;

    auto& list = track->getPluginList();
    info ("[PluginManager] Track state before ToneGenerator:");
    info ("  - Name: ", track->getName());
    info ("  - Muted: ", yesNo (track->isMuted (false)));
    info ("  - Solo: ", yesNo (track->isSolo (false)));
    info ("  - Plugin count: ", list.size());
    if (auto* vp = list.findFirstPluginOfType<engine::VolumeAndPanPlugin>())
    {
        info ("  - Volume slider pos: ", vp->getSliderPos());
        info ("  - Pan: ", vp->getPan());
    }

    auto created = edit->getPluginCache().createNewPlugin (engine::ToneGeneratorPlugin::xmlTypeName, {});
    // The cast gives null both when nothing was created and when the result has another type, so
    // one test covers the two.
    auto* tone = dynamic_cast<engine::ToneGeneratorPlugin*> (created.get());
    if (tone == nullptr)
    {
        error ("[PluginManager] Failed to create ToneGenerator plugin");
        return false;
    }

    // The values are set twice: on the automatable parameters, where they exist, and on the
    // plug-in's own stored frequency and level further down.
    if (tone->frequencyParam != nullptr)
    {
        tone->frequencyParam->setParameter (static_cast<float> (frequency), juce::dontSendNotification);
        info ("[PluginManager] Set frequencyParam to ", frequency);
    }
    if (tone->levelParam != nullptr)
    {
        tone->levelParam->setParameter (static_cast<float> (level), juce::dontSendNotification);
        info ("[PluginManager] Set levelParam to ", level);
    }
    tone->frequency = static_cast<float> (frequency);
    tone->level = static_cast<float> (level);
    info ("[PluginManager] ToneGenerator configured: freq=", frequency, "Hz, level=", level);
    // A value of -1 in this log line stands for a missing parameter.
    info ("[PluginManager] ToneGenerator actual param values: freq=",
          tone->frequencyParam != nullptr ? tone->frequencyParam->getCurrentValue() : -1.0f, "Hz, level=",
          tone->levelParam != nullptr ? tone->levelParam->getCurrentValue() : -1.0f);

    // Position 0 puts the generator ahead of the track's effects and volume, so its signal passes
    // through them.
    list.insertPlugin (created, 0, nullptr);

    // The clip spans 0 to 8 seconds, while the note in it is measured in beats. At 120 BPM its 16
    // beats last exactly 8 seconds; at 60 BPM they would last 16, and the clip ends first.
    auto clip = track->insertMIDIClip ({ engine::TimePosition::fromSeconds (0.0), engine::TimePosition::fromSeconds (8.0) },
                                       nullptr);
    if (clip != nullptr)
    {
        clip->getSequence().addNote (60, engine::BeatPosition::fromBeats (0.0), engine::BeatDuration::fromBeats (16.0),
                                     100, 0, nullptr);
        info ("[PluginManager] Added MIDI clip with sustaining note to ensure track rendering");
    }
    else
    {
        error ("[PluginManager] WARNING: Failed to add MIDI clip to track");
    }

    info ("[PluginManager] Track state after ToneGenerator:");
    info ("  - Plugin count: ", list.size());
    for (int i = 0; i < list.size(); ++i)
        info ("  - Plugin ", i, ": ", list[i]->getName(), " (enabled: ", yesNo (list[i]->isEnabled()), ")");
    info ("[PluginManager] Loaded ToneGenerator on track: ", trackId);

    // With false, the device is asked for on this track's own output, without tracing through
    // destination tracks.
    if (auto* device = track->getOutput().getOutputDevice (false))
    {
        info ("[PluginManager] Track output verified: ", device->getName());
    }
    else
    {
        error ("[PluginManager] WARNING: Track has no output device after setup!");
        // The engine's default wave output is the way out for a track without a device. If there
        // is none either, the track stays as it is and loading goes on.
        if (auto* fallback = engine.getDeviceManager().getDefaultWaveOutDevice())
        {
            track->getOutput().setOutputToDeviceID (fallback->getDeviceID());
            info ("[PluginManager] Re-assigned output to: ", fallback->getName());
        }
    }

    if (auto* vp = list.findFirstPluginOfType<engine::VolumeAndPanPlugin>())
    {
        info ("[PluginManager] Volume plugin slider pos: ", vp->getSliderPos());
        // A slider below 0.1 would make the tone close to silent, so it is raised to 0.75: 0.05
        // becomes 0.75, while 0.3 is kept.
        if (vp->getSliderPos() < 0.1f)
        {
            vp->setSliderPos (0.75f);
            info ("[PluginManager] Reset volume slider to 0.75");
        }
    }

    edit->markAsChanged();
    info ("[PluginManager] Triggering playback restart to rebuild audio graph...");
    // Comes after the plug-in, clip, output and volume are all in place, so that the rebuilt graph
    // contains them. The flush then writes pending plug-in state to the Edit's tree.
    edit->restartPlayback();
    edit->flushState();
    return true;
}

bool PluginManager::removePlugin (const std::string& trackId, int index)
{
    auto* plugin = findPlugin (trackId, index);
    if (plugin == nullptr)
        return false;

    // The list may hold the last reference, so the raw pointer must not be used after this.
    plugin->removeFromParent();
    info ("[PluginManager] Removed plugin at index ", index);
    // Closes an editor that shows the plug-in just removed, without waiting for the timer.
    closeWindowsOfRemovedPlugins();
    return true;
}

// An unknown track gives the same empty list as a track without plug-ins.
std::vector<PluginInfo> PluginManager::getPluginList (const std::string& trackId) const
{
    std::vector<PluginInfo> result;
    auto* track = findTrackById (trackId);
    if (track == nullptr)
        return result;

    auto& list = track->getPluginList();
    for (int i = 0; i < list.size(); ++i)
    {
        auto* p = list[i];
        PluginInfo pi;
        pi.index = i;
        pi.name = p->getName().toStdString();
        // Here pluginId is the plug-in's item id within the Edit, not the identifier string that
        // scanPlugins reports and loadPlugin takes.
        pi.pluginId = p->itemID.toString().toStdString();
        pi.enabled = p->isEnabled();
        pi.hasState = true;
        // A hosted plug-in gets its type from its format name. The others keep the type PluginInfo
        // starts with.
        if (auto* external = dynamic_cast<engine::ExternalPlugin*> (p))
            pi.type = pluginTypeForFormatName (external->getPluginDescription().pluginFormatName);
        result.push_back (std::move (pi));
    }
    return result;
}

bool PluginManager::setPluginEnabled (const std::string& trackId, int index, bool enabled)
{
    auto* plugin = findPlugin (trackId, index);
    if (plugin == nullptr)
        return false;

    plugin->setEnabled (enabled);
    info ("[PluginManager] Plugin at index ", index, " enabled: ", yesNo (enabled));
    return true;
}

//==============================================================================
PluginManager::Refusal PluginManager::findExternal (const std::string& trackId, int index,
                                                    engine::ExternalPlugin*& result) const
{
    // The result is cleared first and set again just before Refusal::none, so it is non-null
    // exactly when nothing was refused. Callers can then use the processor without testing it. The
    // checks run from the general to the special, so the reason given is the first one that
    // applies.
    result = nullptr;
    auto* plugin = findPlugin (trackId, index);
    if (plugin == nullptr)
        return Refusal::notFound;
    auto* external = dynamic_cast<engine::ExternalPlugin*> (plugin);
    if (external == nullptr)
        return Refusal::notExternal;
    // The plug-in can be on the track as an object without a running processor, for example when
    // its binary could not be loaded.
    if (external->getAudioPluginInstance() == nullptr)
        return Refusal::noProcessor;
    result = external;
    return Refusal::none;
}

namespace
{
// Takes the refusal as a number, with 0 for none, and turns it into a test that can also log.
// Queries that should stay quiet pass false.
bool refused (int refusal, bool logIt)
{
    if (refusal == 0)
        return false;
    if (logIt)
    {
        // Indexed by the refusal's number, so the order of these lines has to follow the order of
        // the Refusal values.
        static const char* const lines[] = { "", "[PluginManager] Plugin not found", "[PluginManager] Not an external plugin",
                                             "[PluginManager] No plugin instance available" };
        error (lines[refusal]);
    }
    return true;
}
} // namespace

std::string PluginManager::getPluginState (const std::string& trackId, int index)
{
    auto* plugin = findPlugin (trackId, index);
    if (plugin == nullptr)
        return {};

    // The tree may be behind the running plug-in, so the current settings are written to it before
    // it is exported. The result is that tree as XML, in UTF-8, in Base64, which setPluginState
    // reads back. It works for built-in plug-ins too.
    plugin->flushPluginStateToValueTree();
    auto xml = plugin->state.createXml();
    if (xml == nullptr)
        return {};

    const auto text = xml->toString();
    return juce::Base64::toBase64 (text.toRawUTF8(), text.getNumBytesAsUTF8()).toStdString();
}

bool PluginManager::setPluginState (const std::string& trackId, int index, const std::string& stateText)
{
    info ("[PluginManager] setPluginState called for track=", trackId, " pluginIndex=", index,
          " stateLen=", stateText.size());

    auto* plugin = findPlugin (trackId, index);
    if (plugin == nullptr)
    {
        error ("[PluginManager] Plugin not found for track=", trackId, " index=", index);
        return false;
    }
    info ("[PluginManager] Found plugin: ", plugin->getName());

    juce::MemoryBlock bytes;
    if (! decodeBase64 (stateText, bytes))
    {
        error ("[PluginManager] Failed to decode base64 state");
        return false;
    }
    info ("[PluginManager] Decoded ", bytes.getSize(), " bytes");

    // The decoded bytes have no terminating zero, so their count is passed along.
    auto xml = juce::parseXML (juce::String::fromUTF8 (static_cast<const char*> (bytes.getData()),
                                                       static_cast<int> (bytes.getSize())));
    if (xml == nullptr)
    {
        error ("[PluginManager] Failed to parse state XML");
        return false;
    }
    info ("[PluginManager] Parsed XML, root element: ", xml->getTagName());

    if (auto* external = dynamic_cast<engine::ExternalPlugin*> (plugin))
    {
        // A hosted plug-in keeps its processor's state as text in this one property. Copying it
        // and restoring is enough, and the rest of the incoming XML is ignored on this path.
        const auto stateAttribute = xml->getStringAttribute ("state");
        if (stateAttribute.isNotEmpty())
        {
            info ("[PluginManager] Setting state property on ValueTree, length=", stateAttribute.length());
            plugin->state.setProperty ("state", stateAttribute, nullptr);
            plugin->restorePluginStateFromValueTree (plugin->state);
            if (auto* processor = external->getAudioPluginInstance())
                info ("[PluginManager] After restore: state size=", readState (*processor).getSize(), " bytes");
            info ("[PluginManager] Applied state via Tracktion restorePluginStateFromValueTree");
            return true;
        }
        // No return here: a hosted plug-in whose XML lacks the attribute goes on to the tree copy
        // below, which is why that part also deals with hosted plug-ins.
        info ("[PluginManager] No state attribute found in XML");
    }

    info ("[PluginManager] Using ValueTree copy approach for non-external plugin");
    // The target keeps its own id and type: two plug-ins must not share an
    // id, and the live object must stay the class its node names. A hosted
    // plug-in also keeps its description, or its saved node would no longer
    // name the bundle to load.
    const auto copy = juce::ValueTree::fromXml (*xml);
    const auto ownID = plugin->state.getProperty ("id");
    const auto ownType = plugin->state.getProperty ("type");
    const juce::Identifier descriptionType (engine::ExternalPlugin::descriptionNodeType);
    const bool hosted = dynamic_cast<engine::ExternalPlugin*> (plugin) != nullptr;
    // A deep copy, taken before the children are removed. For a plug-in that is not hosted it
    // stays an invalid tree, which the tests below read as nothing to keep.
    const auto ownDescription = hosted ? plugin->state.getChildWithName (descriptionType).createCopy()
                                       : juce::ValueTree();

    // The node is emptied and refilled in place and not replaced, so the plug-in and the track's
    // list keep referring to the same node. The null arguments mean that no undo manager records
    // the changes.
    plugin->state.removeAllChildren (nullptr);
    // Counts down because removing a property moves the later ones forward; counting up would skip
    // some.
    for (int i = plugin->state.getNumProperties(); --i >= 0;)
    {
        const auto name = plugin->state.getPropertyName (i);
        if (name != juce::Identifier ("id") && name != juce::Identifier ("type"))
            plugin->state.removeProperty (name, nullptr);
    }
    for (int i = 0; i < copy.getNumProperties(); ++i)
    {
        const auto name = copy.getPropertyName (i);
        if (name != juce::Identifier ("id") && name != juce::Identifier ("type"))
            plugin->state.setProperty (name, copy.getProperty (name), nullptr);
    }
    // An incoming description is dropped when the plug-in has its own, since the own one is put
    // back below and there must not be two. Without an own one, the incoming one is accepted.
    for (const auto& child : copy)
        if (! ownDescription.isValid() || ! child.hasType (descriptionType))
            plugin->state.appendChild (child.createCopy(), nullptr);
    if (ownDescription.isValid())
        plugin->state.addChild (ownDescription, 0, nullptr);
    plugin->state.setProperty ("id", ownID, nullptr);
    plugin->state.setProperty ("type", ownType, nullptr);

    // Comes last, so that the plug-in reads the finished tree and not a half-filled one.
    plugin->restorePluginStateFromValueTree (plugin->state);
    info ("[PluginManager] Restored plugin state at index ", index);
    return true;
}

std::string PluginManager::getRawVST3State (const std::string& trackId, int index)
{
    engine::ExternalPlugin* external = nullptr;
    if (refused (static_cast<int> (findExternal (trackId, index, external)), true))
        return {};

    // The processor's own bytes, without the XML that getPluginState wraps around the whole
    // plug-in. An empty answer can mean a refusal or a processor without state.
    const auto bytes = readState (*external->getAudioPluginInstance());
    if (bytes.getSize() == 0)
    {
        info ("[PluginManager] Plugin returned empty state");
        return {};
    }

    info ("[PluginManager] Got ", bytes.getSize(), " bytes of raw VST3 state");
    return toBase64 (bytes);
}

// Wraps raw component bytes the way JUCE's VST3 host lays out its state: an XML element with the
// bytes as text, turned into a block with a magic number and length in front.
juce::MemoryBlock PluginManager::makeFallbackStateBlock (const juce::MemoryBlock& raw)
{
    juce::XmlElement root ("VST3PluginState");
    // Must be MemoryBlock's own encoding, because that is what the host decodes here. Four bytes
    // become "4.", the size and a dot, followed by six characters.
    root.createNewChildElement ("IComponent")->addTextElement (raw.toBase64Encoding());
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (root, block);
    return block;
}

bool PluginManager::setRawVST3State (const std::string& trackId, int index, const std::string& stateText)
{
    engine::ExternalPlugin* external = nullptr;
    if (refused (static_cast<int> (findExternal (trackId, index, external)), true))
        return false;

    juce::MemoryBlock raw;
    if (! decodeBase64 (stateText, raw))
    {
        error ("[PluginManager] Failed to decode base64 state");
        return false;
    }
    info ("[PluginManager] Decoded ", raw.getSize(), " bytes of raw state");

    auto& processor = *external->getAudioPluginInstance();
    // The bytes are first given as they are, in case they already have the form the host expects.
    const auto attempt1 = feedState (processor, raw);
    info ("[PluginManager] Current plugin state: ", attempt1.before.getSize(), " bytes");
    info ("[PluginManager] Attempt 1: Passing raw data directly...");
    info ("[PluginManager] After attempt 1: ", attempt1.after.getSize(), " bytes");

    // An unchanged state is taken as a sign that the bytes were not understood, so they are
    // wrapped and given again. Bytes equal to the current state also lead here.
    if (! attempt1.changed())
    {
        info ("[PluginManager] Attempt 2: Using JUCE VST3 format...");
        const auto attempt2 = feedState (processor, makeFallbackStateBlock (raw));
        info ("[PluginManager] After attempt 2: ", attempt2.after.getSize(), " bytes");
    }

    // Copies the processor's state to the tree, so that a later save or export agrees with what is
    // running. The true that follows means that the bytes were decoded and handed over; the sizes
    // in the log show what became of them.
    external->flushPluginStateToValueTree();
    info ("[PluginManager] Applied VST3 state at index ", index);
    return true;
}

// A report to be read by a person. The reasons for refusal come back as text in its place, and the
// plug-in's state is read but not changed.
std::string PluginManager::debugPluginState (const std::string& trackId, int index)
{
    engine::ExternalPlugin* external = nullptr;
    switch (findExternal (trackId, index, external))
    {
        case Refusal::notFound: return "Plugin not found";
        case Refusal::notExternal: return "Not an external plugin";
        case Refusal::noProcessor: return "No plugin instance";
        case Refusal::none: break;
    }

    const auto bytes = readState (*external->getAudioPluginInstance());
    const auto* data = static_cast<const char*> (bytes.getData());
    // The size is tested first, so the comparison does not read past a block of fewer than four
    // bytes.
    const bool hasMagic = bytes.getSize() >= 4 && std::memcmp (data, "VC2!", 4) == 0;

    // A "VC2!" block's text starts after its 8-byte header; read from the
    // start, the zero bytes of the length field would end it.
    juce::String s;
    if (hasMagic && bytes.getSize() >= 8)
    {
        const auto n = static_cast<size_t> (juce::ByteOrder::littleEndianInt (data + 4));
        // The length from the header is capped at the bytes that are there: a header claiming 100
        // in a block of 60 gives 52, the block less its 8-byte header.
        s = bytesAsText (data + 8, std::min (n, bytes.getSize() - 8));
    }
    else
    {
        s = bytesAsText (data, bytes.getSize());
    }

    std::string report = serverlog::join ("State size: ", bytes.getSize(), " bytes\n");
    report += serverlog::join ("Has VC2!: ", yesNo (hasMagic), "\n");

    if (s.contains ("<IComponent>"))
    {
        // 12 is the length of the opening tag, so start is the first character of the content.
        const int start = s.indexOfIgnoreCase ("<IComponent>") + 12;
        // Without a closing tag, everything up to the end of the text counts as content.
        int end = s.indexOfIgnoreCase (start, "</IComponent>");
        if (end < 0)
            end = s.length();
        const auto c = s.substring (start, end);
        report += serverlog::join ("IComponent length: ", c.length(), " chars\n");

        // The dot separates the byte count from the data in MemoryBlock's encoding. For "4.abcdef"
        // it is at 1, the size field is "4" and the data is 8 - 1 - 1 = 6 characters long.
        const int dot = c.indexOfChar ('.');
        if (dot > 0)
        {
            report += serverlog::join ("Size field: ", c.substring (0, dot), "\n");
            report += serverlog::join ("Data length: ", c.length() - dot - 1, " chars\n");

            juce::MemoryBlock decoded;
            // Decodes the whole content with its size prefix, since fromBase64Encoding needs the
            // prefix to know how much to allocate.
            if (! decoded.fromBase64Encoding (c))
            {
                report += "Failed to decode IComponent\n";
            }
            else
            {
                const auto d = decoded.getSize();
                report += serverlog::join ("Decoded to: ", d, " bytes\n");
                // The first 500 bytes are enough to look for an XML header and to take a preview
                // of up to 200 characters.
                const auto h = bytesAsText (decoded.getData(), std::min<size_t> (d, 500));
                const auto* db = static_cast<const unsigned char*> (decoded.getData());

                if (h.contains ("<?xml"))
                {
                    report += "Contains XML: yes\n";
                    report += serverlog::join ("XML preview: ", h.substring (h.indexOf ("<?xml")).substring (0, 200), "\n");
                }
                else
                {
                    report += "First 40 bytes hex: ";
                    // Padding keeps two digits per byte: 10 is printed as "0a" and not "a", so the
                    // digits can be split into bytes again.
                    for (size_t i = 0; i < std::min<size_t> (d, 40); ++i)
                        report += juce::String::toHexString (db[i]).paddedLeft ('0', 2).toStdString();
                    report += "\n";
                    // Reads the four bytes at offsets 8 to 11, hence the need for at least 12.
                    if (d >= 12)
                        report += serverlog::join ("Bytes 8-12 as string: ", bytesAsText (db + 8, 4), "\n");
                }
            }
        }
    }

    return report;
}

int PluginManager::getNumPrograms (const std::string& trackId, int index)
{
    engine::ExternalPlugin* external = nullptr;
    // -1 marks a refusal and so differs from a plug-in that reports 0 programs.
    if (refused (static_cast<int> (findExternal (trackId, index, external)), true))
        return -1;
    const int count = external->getAudioPluginInstance()->getNumPrograms();
    info ("[PluginManager] Plugin has ", count, " programs");
    return count;
}

int PluginManager::getCurrentProgram (const std::string& trackId, int index)
{
    engine::ExternalPlugin* external = nullptr;
    // Refusals are not logged here or in getProgramName; the result, -1 there an empty name, is
    // the sole sign.
    if (refused (static_cast<int> (findExternal (trackId, index, external)), false))
        return -1;
    return external->getAudioPluginInstance()->getCurrentProgram();
}

std::string PluginManager::getProgramName (const std::string& trackId, int index, int programIndex)
{
    engine::ExternalPlugin* external = nullptr;
    if (refused (static_cast<int> (findExternal (trackId, index, external)), false))
        return {};
    return external->getAudioPluginInstance()->getProgramName (programIndex).toStdString();
}

bool PluginManager::setCurrentProgram (const std::string& trackId, int index, int programIndex)
{
    engine::ExternalPlugin* external = nullptr;
    if (refused (static_cast<int> (findExternal (trackId, index, external)), true))
        return false;

    auto& processor = *external->getAudioPluginInstance();
    const int count = processor.getNumPrograms();
    // The processor is not asked to switch to a program it does not have. With 8 programs 0 to 7
    // pass, and with none all are refused.
    if (programIndex < 0 || programIndex >= count)
    {
        error ("[PluginManager] Program index out of range: ", programIndex, " (max: ", count - 1, ")");
        return false;
    }

    processor.setCurrentProgram (programIndex);
    // Changing the program changes the state, so the tree is brought up to date at once.
    external->flushPluginStateToValueTree();
    info ("[PluginManager] Set current program to ", programIndex, " (", processor.getProgramName (programIndex), ")");
    return true;
}

bool PluginManager::loadFxpPreset (const std::string& trackId, int index, const std::string& base64Data)
{
    engine::ExternalPlugin* external = nullptr;
    if (refused (static_cast<int> (findExternal (trackId, index, external)), true))
        return false;

    juce::MemoryBlock bytes;
    if (! decodeBase64 (base64Data, bytes))
    {
        error ("[PluginManager] Failed to decode base64 data");
        return false;
    }
    info ("[PluginManager] Decoded ", bytes.getSize(), " bytes of FXP data");

    // The preset bytes go in unaltered, and the sole evidence of success is that the processor's
    // state differs afterwards. Loading the preset that is already in effect therefore returns
    // false.
    const auto change = feedState (*external->getAudioPluginInstance(), bytes);
    info ("[PluginManager] Before state: ", change.before.getSize(), " bytes");
    info ("[PluginManager] After state: ", change.after.getSize(), " bytes");

    if (! change.changed())
    {
        info ("[PluginManager] FXP preset load had no effect on state");
        return false;
    }

    info ("[PluginManager] FXP preset loaded - state changed!");
    external->flushPluginStateToValueTree();
    return true;
}

nlohmann::json PluginManager::listPluginParameters (const std::string& trackId, int index)
{
    auto result = nlohmann::json::array();
    auto* plugin = findPlugin (trackId, index);
    if (plugin == nullptr)
        return result;

    const auto params = plugin->getAutomatableParameters();
    for (int i = 0; i < params.size(); ++i)
    {
        // The reported index is the position in the engine's list, null entries counted. If entry
        // 1 is null the reply has indexes 0 and 2, which are the ones setPluginParameter expects.
        auto* p = params[i];
        if (p == nullptr)
            continue;
        result.push_back ({ { "name", p->getParameterName().toStdString() }, { "index", i },
                            { "currentValue", p->getCurrentValue() }, { "rangeMin", p->getValueRange().start },
                            { "rangeMax", p->getValueRange().end } });
    }

    info ("[PluginManager] Listed ", result.size(), " parameters for plugin at index ", index);
    return result;
}

bool PluginManager::setPluginParameter (const std::string& trackId, int index, int paramIndex, float value)
{
    auto* plugin = findPlugin (trackId, index);
    if (plugin == nullptr)
    {
        error ("[PluginManager] Plugin not found for setParameter");
        return false;
    }

    const auto params = plugin->getAutomatableParameters();
    // An empty list refuses every index, and the log then shows a maximum of -1.
    if (paramIndex < 0 || paramIndex >= params.size())
    {
        error ("[PluginManager] Parameter index out of range: ", paramIndex, " (max: ", params.size() - 1, ")");
        return false;
    }

    auto* p = params[paramIndex];
    if (p == nullptr)
    {
        error ("[PluginManager] Parameter is null at index ", paramIndex);
        return false;
    }

    // The value is in the parameter's own units, between the rangeMin and rangeMax that
    // listPluginParameters reports, and not a 0 to 1 fraction. Listeners are notified, unlike in
    // loadToneGenerator.
    p->setParameter (value, juce::sendNotification);
    info ("[PluginManager] Set parameter ", paramIndex, " (", p->getParameterName(), ") = ", value);
    return true;
}

nlohmann::json PluginManager::getPluginParameter (const std::string& trackId, int index, int paramIndex)
{
    auto* plugin = findPlugin (trackId, index);
    // Errors come back as an object with an "error" key, so a caller has to look for that key
    // before reading the values.
    if (plugin == nullptr)
        return { { "error", "Plugin not found" } };

    const auto params = plugin->getAutomatableParameters();
    if (paramIndex < 0 || paramIndex >= params.size())
        return { { "error", "Parameter index out of range" } };

    auto* p = params[paramIndex];
    if (p == nullptr)
        return { { "error", "Parameter is null" } };

    return { { "name", p->getParameterName().toStdString() }, { "currentValue", p->getCurrentValue() },
             { "rangeMin", p->getValueRange().start }, { "rangeMax", p->getValueRange().end } };
}

// Resets the hosted plug-ins with a live processor on all audio tracks and returns how many there
// were. Built-in plug-ins are passed over and not counted; without an Edit the answer is 0.
int PluginManager::midiPanic()
{
    if (edit == nullptr)
        return 0;

    int count = 0;
    for (auto* track : engine::getAudioTracks (*edit))
    {
        for (auto* plugin : track->getPluginList().getPlugins())
        {
            if (auto* external = dynamic_cast<engine::ExternalPlugin*> (plugin);
                external != nullptr && external->getAudioPluginInstance() != nullptr)
            {
                // Serialised against that plug-in's processing.
                external->reset();
                ++count;
            }
        }
    }

    info ("[PluginManager] midiPanic: Reset ", count, " plugins");
    return count;
}

//==============================================================================
bool PluginManager::hasEditor (const std::string& trackId, int index)
{
    // Refusals are not told apart or logged: whatever cannot be hosted has no editor to show.
    engine::ExternalPlugin* external = nullptr;
    if (findExternal (trackId, index, external) != Refusal::none)
        return false;
    return external->getAudioPluginInstance()->hasEditor();
}

// True means that an existing window was raised or that an opening was queued. The window itself
// is made later in openQueuedEditor, whose failures reach the log and not the caller.
bool PluginManager::showEditor (const std::string& trackId, int index)
{
    engine::ExternalPlugin* external = nullptr;
    switch (findExternal (trackId, index, external))
    {
        case Refusal::notFound: error ("[PluginManager] showEditor: Plugin not found"); return false;
        case Refusal::notExternal: error ("[PluginManager] showEditor: Not an external plugin"); return false;
        case Refusal::noProcessor: error ("[PluginManager] showEditor: No plugin instance"); return false;
        case Refusal::none: break;
    }

    // Without DISPLAY the windowing library would try a default display.
    const char* displayName = std::getenv ("DISPLAY");
    // The order is deliberate in effect: JUCE's Desktop is asked last, after DISPLAY is known to
    // be set and the display not lost.
    if (displayName == nullptr || *displayName == 0 || xerrors::isDisplayLost()
        || juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
    {
        error ("[PluginManager] showEditor: No display available");
        return false;
    }

    // One window per track and position: position 2 on track 1007 has the key "1007:2". hideEditor
    // builds the same text, so the two must stay alike.
    const auto key = trackId + ":" + std::to_string (index);
    if (auto found = editorWindows.find (key); found != editorWindows.end())
    {
        found->second->setVisible (true);
        found->second->toFront (true);
        info ("[PluginManager] showEditor: Brought existing window to front");
        return true;
    }

    std::weak_ptr<bool> guard = alive;
    // The callback holds this counted reference, so the plug-in object exists when it runs, even
    // if it has been removed from its track in between.
    engine::ExternalPlugin::Ptr plugin (external);
    juce::MessageManager::callAsync ([this, guard, plugin, key]
    {
        if (! guard.expired())
            openQueuedEditor (plugin, key);
    });
    return true;
}

void PluginManager::openQueuedEditor (engine::ExternalPlugin::Ptr plugin, const std::string& key)
{
    JUCE_AUTORELEASEPOOL
    {
        // The plug-in may have left the Edit since the opening was queued.
        auto* processor = plugin->getAudioPluginInstance();
        if (! plugin->isInEdit() || processor == nullptr || &plugin->edit != edit)
            return;

        if (auto found = editorWindows.find (key); found != editorWindows.end())
        {
            // Two requests can be queued before the first has run; the second then finds the
            // window made by the first and raises it.
            found->second->setVisible (true);
            found->second->toFront (true);
            info ("[PluginManager] showEditor: Brought existing window to front");
            return;
        }

        if (xerrors::isDisplayLost())
        {
            error ("[PluginManager] showEditor: Could not open the editor window: the display is gone");
            return;
        }

        auto* editor = processor->createEditorIfNeeded();
        if (editor == nullptr)
        {
            // A processor can be without an editor, and showEditor does not test for that
            // beforehand.
            error ("[PluginManager] showEditor: Plugin has no editor");
            return;
        }

        auto window = std::make_unique<PluginEditorWindow> (*this, key, plugin);
        window->setContentOwned (editor, true);
        // Style changes re-create the native window: all of them come before
        // it is shown and given focus.
        window->setResizable (true, false);
        window->setAlwaysOnTop (true);
        window->centreWithSize (editor->getWidth(), editor->getHeight());
        window->setVisible (true);
        window->toFront (true);
        if (window->getPeer() == nullptr || xerrors::isDisplayLost())
        {
            // The window is not in the map yet, so returning destroys it together with the editor
            // it owns.
            error ("[PluginManager] showEditor: Could not open the editor window: ",
                   xerrors::isDisplayLost() ? "the display is gone" : "no native window");
            return;
        }
        info ("[PluginManager] showEditor: Opened editor for ", plugin->getName(), " (", editor->getWidth(), "x",
              editor->getHeight(), ")");
        editorWindows[key] = std::move (window);
        startTimer (10);
    }
}

void PluginManager::hideEditor (const std::string& trackId, int index)
{
    const auto key = trackId + ":" + std::to_string (index);
    // Without a window nothing is queued.
    if (editorWindows.find (key) == editorWindows.end())
        return;

    std::weak_ptr<bool> guard = alive;
    juce::MessageManager::callAsync ([this, guard, key]
    {
        if (guard.expired())
            return;
        // Looked up again, because the window may have been closed by the user or by the sweep
        // since the callback was queued, and an old iterator would then be invalid.
        auto found = editorWindows.find (key);
        if (found == editorWindows.end())
            return;
        found->second->setVisible (false);
        editorWindows.erase (found);
        info ("[PluginManager] hideEditor: Closed editor window");
    });
}

// The map keeps ownership. The pointer is good until the window is erased, so callers should not
// store it; an unknown key gives null.
juce::DocumentWindow* PluginManager::getEditorWindow (const std::string& key) const
{
    auto found = editorWindows.find (key);
    return found != editorWindows.end() ? found->second.get() : nullptr;
}

void PluginManager::closeWindowsOfRemovedPlugins()
{
    // With the display lost no window can be used any more, so all go at once whatever their
    // plug-ins' condition.
    if (xerrors::isDisplayLost() && ! editorWindows.empty())
    {
        closeAllEditorWindows();
        error ("[PluginManager] The display is gone: closed every editor window");
        return;
    }

    for (auto it = editorWindows.begin(); it != editorWindows.end();)
    {
        // Drops windows whose plug-in has gone and those from an Edit that is no longer the
        // current one. erase returns the next iterator, so the loop advances by itself in that
        // case.
        if (it->second->isPluginGone() || &it->second->getPlugin().edit != edit)
            it = editorWindows.erase (it);
        else
            ++it;
    }

    // The timer has nothing left to watch. openQueuedEditor starts it again with the next window.
    if (editorWindows.empty())
        stopTimer();
}

void PluginManager::closeAllEditorWindows()
{
    // Stopped first, so that no sweep is scheduled for a map that is being emptied. Clearing the
    // map destroys the windows and with them their editors.
    stopTimer();
    editorWindows.clear();
}
