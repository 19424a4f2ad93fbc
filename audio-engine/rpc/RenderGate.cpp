#include "rpc/RenderGate.h"

#include "decks/DeckManager.h"
#include "renders/SceneRenderer.h"
#include "rpc/IPCServer.h"
#include "support/Params.h"

#include <stdexcept>

using nlohmann::json;

namespace
{
void refuseWhileRendering (DeckManager& decks)
{
    if (auto* renderer = decks.getSceneRenderer(); renderer != nullptr && renderer->isRenderHoldingEdit())
        throw std::runtime_error ("Render in progress");
}

// The project methods read their parameters before the gate, so a request
// the method cannot take is told so even while a render runs.
void readProjectNew (const json& params)
{
    static_cast<void> (readParam (params, "name", "Untitled"));
}

void readProjectLoad (const json& params)
{
    if (readParam (params, "filePath", "").empty())
        throw NuvIpcError ("INVALID_PARAMS", "filePath is required");
}

void readProjectSave (const json& params)
{
    static_cast<void> (readParam (params, "filePath", ""));
}

void readProjectClose (const json& params)
{
    static_cast<void> (readParam (params, "saveChanges", false));
}

// Family by family, in the order the server registers them. Every method not
// listed reads, queues deck commands, drives the file players or runs jobs,
// and is answered as usual while a render runs.
// clang-format off
const RenderGatedMethod renderGatedMethods[] = {
    // Transport and test tone.
    { "transport.play" }, { "transport.stop" }, { "transport.setPosition" }, { "transport.setBPM" },
    { "transport.setLoopRange" }, { "transport.setLooping" }, { "transport.prepare" },
    // Each call adds a tone generator and a clip to the first track.
    { "audio.testTone" },

    // Tracks.
    { "track.create" }, { "track.delete" }, { "track.deleteAll" }, { "track.setName" }, { "track.setMute" },
    { "track.setSolo" }, { "track.setVolume" }, { "track.setPan" }, { "track.move" }, { "track.clearAllSolos" },
    { "track.setOutputDevice" },

    // Plug-ins.
    { "plugin.load" }, { "plugin.remove" }, { "plugin.setState" }, { "plugin.setEnabled" }, { "plugin.setRawState" },
    { "plugin.setCurrentProgram" }, { "plugin.loadFxpPreset" }, { "plugin.loadToneGenerator" },
    { "plugin.loadBuiltIn" }, { "plugin.setParameter" },

    // Scenes. "scene.renderOnly" is not here: the renderer itself turns it
    // down in its result while another render runs.
    { "scene.create" }, { "scene.getOrCreate" }, { "scene.delete" }, { "scene.deleteAll" }, { "scene.rename" },
    { "scene.duplicate" }, { "scene.addTrack" }, { "scene.removeTrack" }, { "scene.setMute" }, { "scene.setSolo" },
    { "scene.activate" },

    // MIDI and audio clips; a panic resets processors a render plays.
    { "midi.panic" }, { "midi.createClip" }, { "midi.clearClips" }, { "audio.clearClips" }, { "audio.addClip" },

    // Projects.
    { "project.new", readProjectNew }, { "project.load", readProjectLoad }, { "project.save", readProjectSave },
    { "project.close", readProjectClose },

    // Audio devices and routing.
    { "audio.setOutputDevice" }, { "audio.applyRoutingConfig" },

    // Decks: the queued deck commands touch the decks, not the Edit, and are
    // not here.
    { "deck.setGlobalBPM" }, { "deck.addTrack" }, { "deck.assignScene" }, { "deck.setOutputDevice" },
    { "deck.setChannelPair" }, { "audio.updateDeviceForAllDecks" }, { "deck.mute" }, { "deck.unmute" },
    { "deck.cloneScene" }, { "deck.cloneTransition" }, { "deck.deleteClone" },

    // Clip launcher. "clipLauncher.setLoopBars" changes only the adapter's
    // own record.
    { "clipLauncher.setEnabled" }, { "clipLauncher.setQuantisation" }, { "clipLauncher.launchScene" },
    { "clipLauncher.stopDeck" }, { "clipLauncher.stopAll" }, { "clipLauncher.setBPM" },
    { "clipLauncher.prepareScene" }, { "clipLauncher.setOutputChannelPair" }, { "clipLauncher.reapplyRouting" },
};
// clang-format on
} // namespace

const RenderGatedMethod* findRenderGatedMethod (const std::string& name)
{
    for (const auto& method : renderGatedMethods)
        if (name == method.name)
            return &method;
    return nullptr;
}

std::vector<std::string> getRenderGatedMethodNames()
{
    std::vector<std::string> names;
    for (const auto& method : renderGatedMethods)
        names.emplace_back (method.name);
    return names;
}

std::function<json (const json&)> withRenderGate (DeckManager& decks, const RenderGatedMethod& method,
                                                  std::function<json (const json&)> handler)
{
    return [&decks, readBeforeGate = method.readBeforeGate, handler = std::move (handler)] (const json& params) {
        if (readBeforeGate != nullptr)
            readBeforeGate (params);
        refuseWhileRendering (decks);
        return handler (params);
    };
}
