// The audio device family: the engine's wave outputs, and where tracks,
// decks and the file players play. Registered after the project methods.
// The handlers keep no state.

#include "methods/AudioDeviceMethods.h"

#include "decks/DeckManager.h"
#include "project/ProjectManager.h"
#include "rpc/IPCServer.h"
#include "support/Log.h"
#include "support/Params.h"

#include "engine/DeviceManager.h"
#include "engine/Edit.h"
#include "engine/Engine.h"
#include "engine/OutputDevice.h"
#include "engine/Track.h"
#include "engine/TrackOutput.h"

#include <stdexcept>

using nlohmann::json;

namespace
{
constexpr serverlog::Logger logger ("IPCServer");

// A 1-based channel pair as a controller sends it.
struct ChannelPair
{
    int left = 0;
    int right = 0;
};

// {"left": n, "right": n}, each member with its own default. A pair that is
// present but not an object, or a member of the wrong type, throws the
// reader's type error.
ChannelPair readPair (const json& params, const std::string& key, ChannelPair fallback)
{
    // On a value that is not an object, find returns end(), so the whole fallback is used.
    const auto it = params.find (key);
    if (it == params.end())
        return fallback;
    // With a fallback of 1-2, {"left": 3} gives 3-2: a missing member is filled in alone, and the
    // two are not checked against each other.
    return { readParam (*it, "left", fallback.left), readParam (*it, "right", fallback.right) };
}

std::string pairText (ChannelPair pair)
{
    return serverlog::join (pair.left, "-", pair.right);
}

// The first wave output in index order with this id, or null.
engine::WaveOutputDevice* findWaveOutput (engine::DeviceManager& devices, const std::string& id)
{
    // The id must match exactly. Slots that hold no device are passed over.
    for (int i = 0; i < devices.getNumWaveOutDevices(); ++i)
        if (auto* device = devices.getWaveOutDevice (i); device != nullptr && device->getDeviceID().toStdString() == id)
            return device;
    return nullptr;
}

// Covers every audio track of the Edit, deck tracks included. Callers enable the device first, so
// the tracks are pointed at an output that has already been asked to open.
void routeAllAudioTracks (engine::Edit& edit, const engine::OutputDevice& device)
{
    for (auto* track : engine::getAudioTracks (edit))
        track->getOutput().setOutputToDeviceID (device.getDeviceID());
}

json listDevices (engine::DeviceManager& devices)
{
    const int count = devices.getNumWaveOutDevices();
    const auto* defaultDevice = devices.getDefaultWaveOutDevice();
    logger.info ("audio.listDevices: Found ", count, " wave output devices");

    auto list = json::array();
    for (int i = 0; i < count; ++i)
    {
        const auto* device = devices.getWaveOutDevice (i);
        // Empty slots are left out, so the reply can hold fewer devices than the logged count.
        if (device == nullptr)
            continue;
        // Compares the device objects themselves, not their ids. Without a default output the
        // pointer is null and no entry is marked.
        const bool isDefault = device == defaultDevice;
        logger.info ("  Device ", i, ": ", device->getName(), " (default=", isDefault ? 1 : 0,
                     ", enabled=", device->isEnabled() ? 1 : 0, ")");
        list.push_back ({ { "id", device->getDeviceID().toStdString() },
                          { "isDefault", isDefault },
                          { "isEnabled", device->isEnabled() },
                          { "name", device->getName().toStdString() } });
    }
    return { { "devices", list } };
}

json getCurrentDevice (engine::DeviceManager& devices)
{
    const auto* device = devices.getDefaultWaveOutDevice();
    // With no default output, id and name are JSON null and the isDefault and isEnabled members
    // are absent, so a client has to test id first.
    if (device == nullptr)
        return { { "id", nullptr }, { "name", nullptr } };
    return { { "id", device->getDeviceID().toStdString() },
             { "isDefault", true },
             { "isEnabled", device->isEnabled() },
             { "name", device->getName().toStdString() } };
}

// A missing or unknown deviceId is answered with success false and an error text, and nothing has
// changed by then. A deviceId of the wrong type throws from the reader instead. No call here sets
// the engine's default output.
json setOutputDevice (engine::DeviceManager& devices, ProjectManager& projects, const json& params)
{
    if (! params.is_object() || ! params.contains ("deviceId"))
        return { { "error", "Missing deviceId parameter" }, { "success", false } };

    const std::string deviceId = readParam (params, "deviceId", "");
    auto* device = findWaveOutput (devices, deviceId);
    if (device == nullptr)
    {
        logger.error ("audio.setOutputDevice: Device not found: ", deviceId);
        return { { "error", "Device not found" }, { "success", false } };
    }

    logger.info ("audio.setOutputDevice: Switching to device: ", device->getName());
    device->setEnabled (true);

    // Deck tracks move too; they go back to their deck's device the next
    // time the deck's routing is applied.
    if (auto* edit = projects.getCurrentEdit())
    {
        routeAllAudioTracks (*edit, *device);
        logger.info ("audio.setOutputDevice: Re-assigned track outputs");
    }

    return { { "device", { { "id", device->getDeviceID().toStdString() }, { "name", device->getName().toStdString() } } },
             { "success", true } };
}

// The pairs are gathered from all wave outputs, not just the requested one. deviceId is echoed in
// the reply and otherwise matters only when no stereo pair is found; name is that of the audio
// device currently open.
json getDeviceCapabilities (engine::DeviceManager& devices, const json& params)
{
    const std::string deviceId = readParam (params, "deviceId", "");
    requireText (deviceId, "deviceId");

    auto* audioDevice = devices.deviceManager.getCurrentAudioDevice();
    const std::string name = audioDevice != nullptr ? audioDevice->getName().toStdString() : "Unknown";

    const int count = devices.getNumWaveOutDevices();
    logger.info ("audio.getDeviceCapabilities: Found ", count, " wave output devices");

    auto pairs = json::array();
    int channelCount = 0;
    for (int i = 0; i < count; ++i)
    {
        const auto* device = devices.getWaveOutDevice (i);
        if (device == nullptr || ! device->isStereoPair())
            continue;
        // The engine counts channels from 0 and clients from 1, so engine channels 2 and 3 are
        // reported as 3-4.
        const int left = device->getLeftChannel() + 1;
        const int right = device->getRightChannel() + 1;
        pairs.push_back ({ { "deviceId", device->getDeviceID().toStdString() },
                           { "deviceName", device->getName().toStdString() },
                           { "left", left },
                           { "right", right } });
        // The highest channel number reached, not the number of channels found: pairs 1-2 and 5-6
        // give 6.
        channelCount = std::max (channelCount, right);
        logger.info ("  Stereo pair: ", device->getName(), " (channels ", left, "-", right, ")");
    }

    // Without stereo pairs, the requested output still offers the first two
    // channels.
    if (pairs.empty() && findWaveOutput (devices, deviceId) != nullptr)
    {
        pairs.push_back ({ { "left", 1 }, { "right", 2 } });
        channelCount = 2;
    }

    // Cue and master need a pair each: 1-2 with 3-4 qualifies, while a single pair, the fallback
    // one included, does not.
    const bool audienceMode = pairs.size() >= 2;
    logger.info ("audio.getDeviceCapabilities: ", channelCount, " total channels, ", pairs.size(), " stereo pairs, ",
                 "audience mode: ", audienceMode ? "yes" : "no");

    return { { "availablePairs", pairs },
             { "channelCount", channelCount },
             { "deviceId", deviceId },
             { "name", name },
             { "supportsAudienceMode", audienceMode } };
}

// Reads the parameters, picks and enables a device, then sets channel pairs for both loop decks
// and the preview player. Solo gives all three the same pair and also moves every track to the
// device; any other mode text takes the split path, where decks follow their roles.
json applyRoutingConfig (engine::DeviceManager& devices, ProjectManager& projects, DeckManager& decks,
                         const json& params)
{
    // Everything but the deck roles is read here, so a wrong type fails
    // before anything changes.
    const std::string mode = readParam (params, "mode", "solo");
    const std::string outputDeviceId = readParam (params, "outputDeviceId", "");
    const bool solo = mode == "solo";
    // Read once more with zero defaults just for the log, so that a pair the client left out shows
    // as 0-0 and not as the default applied below.
    const auto cueLogged = readPair (params, "cueOutputPair", {});
    const auto masterLogged = readPair (params, "masterOutputPair", {});
    const auto soloLogged = readPair (params, "soloOutputPair", {});
    logger.info ("audio.applyRoutingConfig: mode=", mode, ", deviceId=", outputDeviceId, ", cue=", pairText (cueLogged),
                 ", master=", pairText (masterLogged), ", solo=", pairText (soloLogged));

    // These are the values applied. When the client sends no pairs, cue gets 1-2 and master 3-4,
    // so the two do not overlap.
    const auto soloPair = readPair (params, "soloOutputPair", { 1, 2 });
    const auto cuePair = readPair (params, "cueOutputPair", { 1, 2 });
    const auto masterPair = readPair (params, "masterOutputPair", { 3, 4 });
    const auto assignments = params.value ("deckAssignments", json::object());

    // An empty or unknown id falls back to the default output, whereas audio.setOutputDevice
    // refuses an unknown one.
    engine::WaveOutputDevice* device = outputDeviceId.empty() ? nullptr : findWaveOutput (devices, outputDeviceId);
    if (device == nullptr)
        device = devices.getDefaultWaveOutDevice();
    // Thrown before any device, track or deck has been touched.
    if (device == nullptr)
        throw std::runtime_error ("No audio output device available");
    device->setEnabled (true);

    if (solo)
    {
        const auto pair = pairText (soloPair);
        logger.info ("Solo mode: routing all to channels ", pair);
        // Comes before the deck calls because it moves deck tracks as well; run afterwards, it
        // would override any output those calls had given them.
        if (auto* edit = projects.getCurrentEdit())
            routeAllAudioTracks (*edit, *device);

        decks.setDeckOutputChannelPair ("loop-a", soloPair.left, soloPair.right);
        decks.setDeckOutputChannelPair ("loop-b", soloPair.left, soloPair.right);
        logger.info ("Solo mode: set all deck channel pairs to ", pair);

        decks.setPreviewOutputChannelPair (soloPair.left, soloPair.right);
        logger.info ("Solo mode: preview channels set to ", pair);
        return { { "success", true } };
    }

    // Tracks are not routed in bulk on this path; the chosen device has only been enabled, and the
    // decks and preview get their channel pairs below.
    logger.info (mode, " mode: cue=", pairText (cuePair), ", master=", pairText (masterPair));

    // A role other than "cue" means the master pair. A non-text role fails
    // here, after the decks before it were set.
    for (const auto& [deckId, tableRole] : { std::pair<const char*, const char*> { "loop-a", "cue" }, { "loop-b", "main" } })
    {
        // A deck missing from the assignments keeps its table role, and so do both decks when
        // deckAssignments is not an object. For example, {"loop-a": "main"} puts both decks on the
        // master pair, as "loop-b" is "main" by default.
        const std::string role = assignments.is_object() ? readParam (assignments, deckId, tableRole) : tableRole;
        const auto pair = role == "cue" ? cuePair : masterPair;
        logger.info ("Deck ", deckId, " -> ", role, " (channels ", pairText (pair), ")");
        decks.setDeckOutputChannelPair (deckId, pair.left, pair.right);
    }

    // The preview follows the cue pair whatever roles the decks were given.
    decks.setPreviewOutputChannelPair (cuePair.left, cuePair.right);
    logger.info (mode, " mode: preview channels set to cue ", pairText (cuePair));
    return { { "success", true } };
}
} // namespace

// The handlers hold references, so the engine, the project manager and the deck manager must
// outlive the methods registered on the server.
void registerAudioDeviceMethods (IPCServer& server, engine::Engine& engine, ProjectManager& projects, DeckManager& decks)
{
    // A reference to the engine's own device manager. Capturing it by reference below binds to
    // that object, not to this local name, so the handlers stay valid after this function returns.
    auto& devices = engine.getDeviceManager();

    server.registerMethod ("audio.listDevices", [&devices] (const json&) -> json { return listDevices (devices); });

    server.registerMethod ("audio.getCurrentDevice", [&devices] (const json&) -> json { return getCurrentDevice (devices); });

    // Handlers that change routing also capture the project manager, and ask it for the current
    // Edit on each call instead of keeping a pointer that a project load could leave stale.
    server.registerMethod ("audio.setOutputDevice", [&devices, &projects] (const json& params) -> json {
        return setOutputDevice (devices, projects, params);
    });

    server.registerMethod ("audio.getDeviceCapabilities", [&devices] (const json& params) -> json {
        return getDeviceCapabilities (devices, params);
    });

    server.registerMethod ("audio.applyRoutingConfig", [&devices, &projects, &decks] (const json& params) -> json {
        return applyRoutingConfig (devices, projects, decks, params);
    });

    logger.info ("Registered audio device methods");
}
