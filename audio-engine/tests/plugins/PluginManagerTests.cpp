// The server's plug-in manager on a real Edit, with the test VST3 plug-ins
// under a private HOME.

#include "plugins/PluginManager.h"

#include "HostedPluginSupport.h"
#include "XvfbServer.h"

#include "engine/EffectPlugins.h"
#include "engine/MidiClip.h"

#include <cmath>
#include <sstream>

using namespace engine;

namespace
{
// Captures standard output and error while it lives.
struct CapturedLog
{
    std::ostringstream out, err;
    // The member initialisers do the redirect, so out and err must stay declared above these
    // pointers: members are built in declaration order, and rdbuf hands the streams a buffer that
    // has to exist already.
    std::streambuf* oldOut = std::cout.rdbuf (out.rdbuf());
    std::streambuf* oldErr = std::cerr.rdbuf (err.rdbuf());
    // Runs before out and err are destroyed, so the global streams never keep a dead buffer.
    // Captures may nest: a later one takes over the output, and destruction in reverse order gives
    // each stream back the buffer it had before.
    ~CapturedLog() { std::cout.rdbuf (oldOut); std::cerr.rdbuf (oldErr); }
    std::string all() const { return out.str() + err.str(); }
};

// Counts overlapping matches, because the search resumes one character after the last hit: "aa"
// occurs twice in "aaa".
int countOf (const std::string& text, const std::string& part)
{
    int n = 0;
    for (auto at = text.find (part); at != std::string::npos; at = text.find (part, at + 1))
        ++n;
    return n;
}

// Each part appears in the text after the one before it.
void expectInOrder (const std::string& text, const std::vector<std::string>& parts)
{
    size_t at = 0;
    for (const auto& part : parts)
    {
        // The search starts where the previous match ended, so a part listed twice needs two
        // separate occurrences. The fatal assertion leaves only this helper; the calling test is
        // marked failed but runs on.
        const auto found = text.find (part, at);
        ASSERT_NE (found, std::string::npos) << "missing, or out of order: " << part << "\n" << text;
        at = found + part.size();
    }
}

// Each test gets a fresh track and its own manager bound to the fixture's edit. Tests change
// things through the manager and check them through the engine's own objects, or the other way
// round.
struct ServerPluginManagerTest : public HostedPluginFixture
{
    // This is the server's manager, named with a leading :: to set it apart from the engine's own
    // one, which engine.getPluginManager() returns and which holds the known plug-in list.
    std::unique_ptr<::PluginManager> manager;
    std::string trackId;

    ServerPluginManagerTest()
    {
        manager = std::make_unique<::PluginManager> (engine);
        manager->setEdit (edit.get());
        auto t = addTrack ("t");
        t->getOutput().setOutputToDeviceID ("out:1-2");
        // The manager addresses tracks by this text form of the item id, and plug-ins by their
        // index in the track's chain.
        trackId = t->itemID.toString().toStdString();
    }

    // The manager is released here while the base fixture's engine and edit still exist. A test
    // may have reset it already; a second reset does nothing.
    ~ServerPluginManagerTest() override { manager.reset(); }

    // Looks the track up anew on each call and dereferences the result, so it must not be called
    // once the track has been deleted.
    AudioTrack& track() { return *manager->findTrackById (trackId); }

    std::vector<std::string> chain()
    {
        std::vector<std::string> names;
        for (auto& p : manager->getPluginList (trackId))
            names.push_back (p.name);
        return names;
    }

    // Each call runs a full scan, which also writes scan lines into any active CapturedLog.
    // Without a match the result is an empty string.
    std::string gainId()
    {
        for (auto& d : manager->scanPlugins())
            if (d.name == "Engine Test Gain")
                return d.pluginId;
        return {};
    }

    // Returns the index used for the insertion, or -1 on failure. An index of -1 leaves the
    // position to the manager.
    int addGain (int index = -1) { return manager->loadPlugin (trackId, gainId(), index); }
};
} // namespace

TEST_F (ServerPluginManagerTest, ScanReportsEveryKnownTypeAndWalksBothFormatEntries)
{
    // A candidate whose library is a text file adds nothing; the scan goes on.
    vst3Home.installBroken();
    CapturedLog log;
    const auto found = manager->scanPlugins();
    ASSERT_EQ (found.size(), 2u);

    // The order of the scan results is not relied on. Whichever entry does not match leaves the
    // other one to be checked, and the size assertion above makes both accesses valid.
    const auto& sine = found[0].name == "Engine Test Sine" ? found[0] : found[1];
    EXPECT_EQ (sine.name, "Engine Test Sine");
    EXPECT_TRUE (sine.isSynth);
    EXPECT_EQ (sine.numInputs, 0);

    const auto& gain = found[0].name == "Engine Test Gain" ? found[0] : found[1];
    const auto json = gain.toJson();
    // Pins the number of fields as well as their values, so a field added to the JSON form has to
    // be counted here.
    EXPECT_EQ (json.size(), 8u);
    EXPECT_EQ (json["type"], "vst3");
    EXPECT_EQ (json["manufacturer"], "NUV Tests");
    EXPECT_EQ (json["numInputs"], 2);
    EXPECT_EQ (json["numOutputs"], 2);
    EXPECT_EQ (json["isSynth"], false);

    const auto out = log.out.str();
    EXPECT_NE (out.find ("[PluginManager] Available formats: 2\n"), std::string::npos);
    EXPECT_EQ (countOf (out, "[PluginManager] Scanning format: VST3\n"), 2);
    // Three candidates are the gain, the sine and the broken one. Both format entries go over all
    // three, which is why these lines appear twice.
    EXPECT_EQ (countOf (out, "[PluginManager] Found 3 candidates for VST3\n"), 2);
    // The second pass reports the gain as added again, yet the total below stays at 2: a repeated
    // find does not become a second known type.
    EXPECT_EQ (countOf (out, "[PluginManager]   Added: Engine Test Gain (VST3)\n"), 2);
    EXPECT_NE (out.find ("[PluginManager] Scan complete. Total known plugins: 2\n"), std::string::npos);
    EXPECT_NE (out.find ("[PluginManager] Scanned 2 plugins\n"), std::string::npos);
}

TEST_F (ServerPluginManagerTest, PlacementKeepsVolumeAndPanLast)
{
    CapturedLog log;
    // [volume-and-pan, level meter] with -1: new first, volume-and-pan moved last.
    EXPECT_EQ (chain(), (std::vector<std::string> { "Volume & Pan Plugin", "Level Meter" }));
    // From [volume, meter] the gain goes in at 0, giving [gain, volume, meter]; then
    // volume-and-pan moves from 1 to the end. The gain stays at 0, so the result still points to
    // it.
    EXPECT_EQ (addGain(), 0);
    EXPECT_EQ (chain(), (std::vector<std::string> { "Engine Test Gain", "Level Meter", "Volume & Pan Plugin" }));
    EXPECT_NE (log.out.str().find ("[PluginManager] Found Volume & Pan Plugin at index 0, inserting new plugin before it"),
               std::string::npos);
    EXPECT_NE (log.out.str().find ("[PluginManager] Moving Volume & Pan Plugin from index 1 to end of chain"),
               std::string::npos);

    // An explicit index inside the chain: no move.
    EXPECT_EQ (manager->loadBuiltInPlugin (trackId, "reverb", 1), 1);
    // The chain is now [gain, reverb, meter, volume]. Volume-and-pan was pushed from 2 to 3 and is
    // still last, so nothing had to move.
    EXPECT_EQ (chain()[1], "Reverb");
    EXPECT_EQ (chain().back(), "Volume & Pan Plugin");

    // A second volume-and-pan at 0: the first of that type (the new one) is
    // moved last; the result is the index asked for.
    EXPECT_EQ (manager->loadBuiltInPlugin (trackId, "volume", 0), 0);
    // The insertion gave [new volume, gain, reverb, meter, old volume], then the new one went to
    // the end. Index 0 now holds the gain, so a returned index need not locate the new plug-in
    // afterwards.
    EXPECT_EQ (chain(), (std::vector<std::string> { "Engine Test Gain", "Reverb", "Level Meter",
                                                    "Volume & Pan Plugin", "Volume & Pan Plugin" }));

    // Failures change nothing.
    const auto before = chain();
    // Three separate causes give the same -1: an unknown built-in type, a name that matches only
    // when case is ignored, and an unknown track.
    EXPECT_EQ (manager->loadBuiltInPlugin (trackId, "noSuchType", -1), -1);
    EXPECT_EQ (manager->loadPlugin (trackId, "engine test gain", -1), -1);   // case differs
    EXPECT_EQ (manager->loadPlugin ("999999", gainId(), -1), -1);
    EXPECT_EQ (chain(), before);
    EXPECT_NE (log.err.str().find ("[PluginManager] Plugin not found: engine test gain"), std::string::npos);
    EXPECT_NE (log.err.str().find ("[PluginManager] Failed to create built-in plugin: noSuchType"), std::string::npos);

    // By exact name, and every registered built-in.
    EXPECT_GE (manager->loadPlugin (trackId, "Engine Test Gain", -1), 0);
    for (const char* type : { "toneGenerator", "reverb", "delay", "4bandEq", "compressor", "chorus", "phaser", "level", "vca" })
        EXPECT_GE (manager->loadBuiltInPlugin (trackId, type, -1), 0) << type;

    const auto list = manager->getPluginList (trackId);
    // The gain is still at 0 and the first reverb at 1, because the plug-ins added since with -1
    // went in before the first volume-and-pan, further down the chain.
    EXPECT_EQ (toString (list[0].type), "vst3");
    EXPECT_EQ (toString (list[1].type), "internal");
    // In a chain listing, pluginId is the item id of that one instance. In a scan result the field
    // of the same name identifies a known type, and that is the one loadPlugin takes.
    EXPECT_EQ (list[0].pluginId, track().getPluginList()[0]->itemID.toString().toStdString());
    // Valid indexes run from 0 to size - 1; this call and the next try the value just outside each
    // end.
    EXPECT_FALSE (manager->removePlugin (trackId, -1));
    EXPECT_FALSE (manager->setPluginEnabled (trackId, (int) list.size(), false));
    EXPECT_TRUE (manager->setPluginEnabled (trackId, 0, false));
    EXPECT_FALSE (manager->getPluginList (trackId)[0].enabled);
    EXPECT_TRUE (manager->removePlugin (trackId, 0));
    EXPECT_EQ (manager->getPluginList (trackId).size(), list.size() - 1);
}

TEST_F (ServerPluginManagerTest, ToneGeneratorSetUp)
{
    // Puts the fader below 0.1, the level under which loadToneGenerator resets it to 0.75. The
    // cast to a reference throws if the first plug-in is of another type.
    dynamic_cast<VolumeAndPanPlugin&> (*track().getPluginList()[0]).setSliderPos (0.05f);
    CapturedLog log;
    ASSERT_TRUE (manager->loadToneGenerator (trackId, 220.0, 0.25));
    expectInOrder (log.out.str(), { "[PluginManager] Track state before ToneGenerator:\n", "  - Plugin count: 2\n",
                                    "  - Volume slider pos: 0.05\n", "[PluginManager] Set frequencyParam to 220\n",
                                    "[PluginManager] Set levelParam to 0.25\n",
                                    "[PluginManager] ToneGenerator configured: freq=220Hz, level=0.25\n",
                                    "[PluginManager] Added MIDI clip with sustaining note to ensure track rendering\n",
                                    "[PluginManager] Track state after ToneGenerator:\n", "  - Plugin count: 3\n",
                                    "  - Plugin 0: Tone Generator (enabled: yes)\n",
                                    "[PluginManager] Loaded ToneGenerator on track: " + trackId + "\n",
                                    "[PluginManager] Track output verified: ",
                                    "[PluginManager] Volume plugin slider pos: 0.05\n",
                                    "[PluginManager] Reset volume slider to 0.75\n",
                                    "[PluginManager] Triggering playback restart to rebuild audio graph...\n" });
    // Inserted first, without the volume-and-pan rule; the clip is 0-8 s
    // with note 60 for 16 beats.
    EXPECT_EQ (chain(), (std::vector<std::string> { "Tone Generator", "Volume & Pan Plugin", "Level Meter" }));
    // The clip and its note cover the same span when the tempo is 120 beats per minute: 16 beats
    // at half a second each are 8 seconds.
    ASSERT_EQ (track().getClips().size(), 1);
    auto* clip = dynamic_cast<MidiClip*> (track().getClips()[0].get());
    ASSERT_NE (clip, nullptr);
    EXPECT_DOUBLE_EQ (clip->getPosition().getStart().inSeconds(), 0.0);
    EXPECT_DOUBLE_EQ (clip->getPosition().getEnd().inSeconds(), 8.0);
    const auto notes = clip->getSequence().getNotes();
    ASSERT_EQ (notes.size(), 1u);
    EXPECT_EQ (notes[0].getNoteNumber(), 60);
    EXPECT_DOUBLE_EQ (notes[0].getStartBeat().inBeats(), 0.0);
    EXPECT_DOUBLE_EQ (notes[0].getLengthBeats().inBeats(), 16.0);
    EXPECT_TRUE (edit->hasChangedSinceSaved());
    auto* tone = dynamic_cast<ToneGeneratorPlugin*> (track().getPluginList()[0]);
    ASSERT_NE (tone, nullptr);
    EXPECT_FLOAT_EQ (tone->frequencyParam->getCurrentValue(), 220.0f);
    EXPECT_FLOAT_EQ (tone->levelParam->getCurrentValue(), 0.25f);
    // Needs a tolerance because the slider position is converted to dB and back.
    EXPECT_NEAR (track().getPluginList().findFirstPluginOfType<VolumeAndPanPlugin>()->getSliderPos(), 0.75f, 1.0e-4);
    EXPECT_FALSE (manager->loadToneGenerator ("999999", 440.0, 0.5));

    // A fader reading 0.1 is kept. The fader is stored in dB, so the
    // position is nudged until it reads back as at least 0.1.
    auto* fader = track().getPluginList().findFirstPluginOfType<VolumeAndPanPlugin>();
    float position = 0.1f;
    // Raises the position by the smallest float step until the reading is no longer under 0.1.
    // Setting exactly 0.1 could read back slightly lower and trigger the reset this part must
    // avoid.
    for (fader->setSliderPos (position); fader->getSliderPos() < 0.1f; fader->setSliderPos (position))
        position = std::nextafter (position, 1.0f);
    const float kept = fader->getSliderPos();
    // Keeps the test at the threshold: a reading well above 0.1 would say nothing about the
    // boundary.
    ASSERT_LT (kept, 0.1001f);
    ASSERT_TRUE (manager->loadToneGenerator (trackId, 440.0, 0.5));
    // Exact equality is right here, since an untouched fader goes through no further conversion.
    EXPECT_EQ (fader->getSliderPos(), kept);
}

TEST_F (ServerPluginManagerTest, StateTextRoundTripsAndTheCopyKeepsTheTargetsId)
{
    ASSERT_EQ (addGain(), 0);
    ASSERT_TRUE (manager->setPluginParameter (trackId, 0, 0, 0.75f));
    const auto text = manager->getPluginState (trackId, 0);
    juce::MemoryBlock xml;
    ASSERT_TRUE (ExternalPlugin::decodeState (text, xml));
    EXPECT_TRUE (xml.toString().startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));

    // Moves the value away from the saved 0.75. Otherwise the restore could do nothing and the
    // check below would still pass.
    manager->setPluginParameter (trackId, 0, 0, 1.0f);
    EXPECT_TRUE (manager->setPluginState (trackId, 0, text));
    EXPECT_FLOAT_EQ (manager->getPluginParameter (trackId, 0, 0)["currentValue"].get<float>(), 0.75f);

    // Built-in copy path: the target keeps its own id and type.
    ASSERT_GE (manager->loadBuiltInPlugin (trackId, "reverb", 1), 0);
    ASSERT_GE (manager->loadBuiltInPlugin (trackId, "reverb", 2), 0);
    auto& list = track().getPluginList();
    dynamic_cast<ReverbPlugin&> (*list[1]).roomSize->setParameter (0.9f);
    // The id is read before the copy, because the source state carries the id of the reverb at
    // index 1. Taking that over would leave two plug-ins with one id in the edit.
    const auto ownID = list[2]->itemID;
    EXPECT_TRUE (manager->setPluginState (trackId, 2, manager->getPluginState (trackId, 1)));
    EXPECT_EQ (list[2]->itemID, ownID);
    EXPECT_FLOAT_EQ (dynamic_cast<ReverbPlugin&> (*list[2]).roomSize->getCurrentValue(), 0.9f);

    // Bad input changes nothing.
    CapturedLog log;
    const auto before = list[0]->state.toXmlString();
    // The first two texts fail at the base64 step and the third decodes but is no XML, which
    // accounts for the counts of 2 and 1 below.
    EXPECT_FALSE (manager->setPluginState (trackId, 0, "AAAA\nAAAA"));
    EXPECT_FALSE (manager->setPluginState (trackId, 0, "ab-c"));
    EXPECT_FALSE (manager->setPluginState (trackId, 0, juce::Base64::toBase64 ("not xml").toStdString()));
    EXPECT_EQ (list[0]->state.toXmlString(), before);
    EXPECT_EQ (countOf (log.err.str(), "[PluginManager] Failed to decode base64 state"), 2);
    EXPECT_EQ (countOf (log.err.str(), "[PluginManager] Failed to parse state XML"), 1);
}

TEST_F (ServerPluginManagerTest, RawStateProgramsPresetsAndDebugReport)
{
    ASSERT_EQ (addGain(), 0);
    const auto raw = manager->getRawVST3State (trackId, 0);
    ASSERT_FALSE (raw.empty());

    CapturedLog log;
    // Success does not require a visible change. The manager compares the state after the first
    // attempt, sees no difference because this is the current state, and goes on to the second.
    EXPECT_TRUE (manager->setRawVST3State (trackId, 0, raw));   // unchanged: the fallback is sent too
    expectInOrder (log.out.str(), { "[PluginManager] Current plugin state: ", "[PluginManager] Attempt 1: Passing raw data directly...",
                                    "[PluginManager] After attempt 1: ", "[PluginManager] Attempt 2: Using JUCE VST3 format...",
                                    "[PluginManager] After attempt 2: ", "[PluginManager] Applied VST3 state at index 0" });

    juce::MemoryBlock bytes;
    ASSERT_TRUE (ExternalPlugin::decodeState (raw, bytes));
    const auto block = ::PluginManager::makeFallbackStateBlock (bytes);
    // The block is a four-byte marker, a four-byte little-endian length, the content and a closing
    // zero byte. The length therefore sits at offset 4 and excludes the last byte.
    const auto length = juce::ByteOrder::littleEndianInt (static_cast<const char*> (block.getData()) + 4);
    // The 9 is 4 + 4 + 1: a stored length of 100 means a block of 109 bytes, with the zero at
    // index 108.
    EXPECT_EQ (block.getSize(), length + 9u);
    EXPECT_EQ (std::memcmp (block.getData(), "VC2!", 4), 0);
    EXPECT_EQ (static_cast<const char*> (block.getData())[block.getSize() - 1], 0);

    const auto report = manager->debugPluginState (trackId, 0);
    EXPECT_NE (report.find ("Has VC2!: yes\n"), std::string::npos) << report;
    EXPECT_NE (report.find ("IComponent length: "), std::string::npos) << report;
    EXPECT_NE (report.find ("Decoded to: "), std::string::npos) << report;

    EXPECT_EQ (manager->getNumPrograms (trackId, 0), 3);
    EXPECT_EQ (manager->getProgramName (trackId, 0, 2), "Minus 12");
    // Three programs have indexes 0 to 2, so 3 is the first one refused.
    EXPECT_FALSE (manager->setCurrentProgram (trackId, 0, 3));
    EXPECT_NE (log.err.str().find ("[PluginManager] Program index out of range: 3 (max: 2)"), std::string::npos);
    EXPECT_TRUE (manager->setCurrentProgram (trackId, 0, 2));
    EXPECT_EQ (manager->getCurrentProgram (trackId, 0), 2);

    // Preset bytes the processor ignores: false, node untouched.
    const auto node = track().getPluginList()[0]->state.toXmlString();
    CapturedLog presetLog;
    // The text is 17 characters long, which gives the 17 bytes in the log. It decodes without
    // trouble, so the false result comes from the unchanged state and not from the decoding.
    EXPECT_FALSE (manager->loadFxpPreset (trackId, 0, juce::Base64::toBase64 ("CcnK not a preset").toStdString()));
    expectInOrder (presetLog.out.str(), { "[PluginManager] Decoded 17 bytes of FXP data", "[PluginManager] Before state: ",
                                          "[PluginManager] After state: ", "[PluginManager] FXP preset load had no effect on state" });
    EXPECT_EQ (track().getPluginList()[0]->state.toXmlString(), node);

    // The state from before the program change, which the processor takes:
    // as a preset it is true and flushed into the node; as raw state the
    // first attempt takes it and no second is made.
    CapturedLog takenLog;
    // Works because program 2 is current while raw was taken before that change, so the
    // processor's state really differs afterwards.
    EXPECT_TRUE (manager->loadFxpPreset (trackId, 0, raw));
    EXPECT_NE (takenLog.out.str().find ("[PluginManager] FXP preset loaded - state changed!\n"), std::string::npos)
        << takenLog.out.str();
    EXPECT_NE (track().getPluginList()[0]->state.toXmlString(), node);
    // Brings the state away from raw again. Without this step, attempt 1 would change nothing and
    // the fallback would follow, as in the first call of this test.
    EXPECT_TRUE (manager->setCurrentProgram (trackId, 0, 2));
    CapturedLog rawLog;
    EXPECT_TRUE (manager->setRawVST3State (trackId, 0, raw));
    EXPECT_NE (rawLog.out.str().find ("[PluginManager] After attempt 1: "), std::string::npos) << rawLog.out.str();
    EXPECT_EQ (rawLog.out.str().find ("Attempt 2"), std::string::npos) << rawLog.out.str();
    EXPECT_EQ (manager->getRawVST3State (trackId, 0), raw);

    // Built-ins and missing plug-ins are refused.
    const int meter = 1;
    // A refusal depends on the return type: an empty string, a fixed message, -1 or false. The
    // level meter at index 1 is a built-in, and index 99 does not exist.
    EXPECT_EQ (manager->getRawVST3State (trackId, meter), "");
    EXPECT_EQ (manager->debugPluginState (trackId, meter), "Not an external plugin");
    EXPECT_EQ (manager->debugPluginState (trackId, 99), "Plugin not found");
    EXPECT_EQ (manager->getNumPrograms (trackId, meter), -1);
    EXPECT_EQ (manager->getCurrentProgram (trackId, 99), -1);
    EXPECT_FALSE (manager->hasEditor (trackId, meter));
    EXPECT_TRUE (manager->hasEditor (trackId, 0));
}

TEST_F (ServerPluginManagerTest, ParametersAndMidiPanic)
{
    ASSERT_GE (manager->loadBuiltInPlugin (trackId, "compressor", 0), 0);
    const auto params = manager->listPluginParameters (trackId, 0);
    // Five parameters make 0 to 4 the valid indexes, so the later call with 5 is just out of
    // range.
    ASSERT_EQ (params.size(), 5u);
    EXPECT_EQ (params[0]["name"], "Threshold");
    EXPECT_EQ (params[0]["rangeMin"], -60.0f);

    // Values are in the parameter's own units, not scaled to 0 to 1: 8 goes in and 8 comes back.
    EXPECT_TRUE (manager->setPluginParameter (trackId, 0, 1, 8.0f));
    EXPECT_FLOAT_EQ (manager->getPluginParameter (trackId, 0, 1)["currentValue"].get<float>(), 8.0f);
    // A value out of range is not an error. The call returns true and the parameter ends up at its
    // upper limit, 20.
    EXPECT_TRUE (manager->setPluginParameter (trackId, 0, 1, 500.0f));   // clamped by the engine
    EXPECT_FLOAT_EQ (manager->getPluginParameter (trackId, 0, 1)["currentValue"].get<float>(), 20.0f);
    EXPECT_FALSE (manager->setPluginParameter (trackId, 0, 5, 1.0f));
    EXPECT_EQ (manager->getPluginParameter (trackId, 0, -1), (nlohmann::json { { "error", "Parameter index out of range" } }));
    EXPECT_EQ (manager->getPluginParameter (trackId, 99, 0), (nlohmann::json { { "error", "Plugin not found" } }));
    // The listing answers an unknown plug-in with an empty array, unlike the single query above,
    // which returns an error object.
    EXPECT_EQ (manager->listPluginParameters (trackId, 99), nlohmann::json::array());

    // The track holds a compressor, a meter and a volume-and-pan, and none of these built-ins is
    // counted.
    EXPECT_EQ (manager->midiPanic(), 0);
    addGain();
    addGain();
    manager->loadPlugin (trackId, "Engine Test Sine", 0);
    // Two gains and one sine. The gain counts although its scan entry says it is not a synth, so
    // the number covers hosted plug-ins and not just instruments.
    EXPECT_EQ (manager->midiPanic(), 3);
}

// Where a new plug-in goes, by chain and index: volume-and-pan stays last, the
// result is the index the insertion used.
TEST_F (ServerPluginManagerTest, PlacementTable)
{
    const std::string vp = "Volume & Pan Plugin", gain = "Engine Test Gain";
    struct Case
    {
        std::vector<const char*> chain;   // built-in types
        // With -1 the new plug-in goes in where volume-and-pan stands, or at the end if there is
        // none: index 0 in the first row, 1 in the second.
        int index;
        std::vector<std::string> after;
        // The insertion index, not the final place. In the last row the gain goes in at 3, then
        // volume-and-pan leaves index 0 for the end and the gain slides to 2, yet the result stays
        // 3.
        int result;
        bool movesVolumeAndPan;
    };
    const std::vector<Case> cases = {
        { { "volume", "level" }, -1, { gain, "Level Meter", vp }, 0, true },
        { { "level" }, -1, { "Level Meter", gain }, 1, false },
        { { "reverb", "delay", "volume" }, 1, { "Reverb", gain, "Delay", vp }, 1, false },
        { { "volume", "delay", "chorus" }, 3, { "Delay", "Chorus", gain, vp }, 3, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.after.size());
        // Each row has its own track, so one row's chain cannot affect the next.
        auto t = addTrack ("table");
        auto& list = t->getPluginList();
        while (list.size() > 0)
            list[0]->removeFromParent();
        // Fills the chain through the engine directly, at the end each time. Going through the
        // manager would apply the placement rule and spoil the starting order the row asks for.
        for (const char* type : c.chain)
            list.insertPlugin (edit->getPluginCache().createNewPlugin (type, {}), list.size(), nullptr);
        const auto id = t->itemID.toString().toStdString();

        CapturedLog log;
        EXPECT_EQ (manager->loadPlugin (id, gainId(), c.index), c.result);
        std::vector<std::string> names;
        for (auto& p : manager->getPluginList (id))
            names.push_back (p.name);
        EXPECT_EQ (names, c.after);
        EXPECT_EQ (log.out.str().find ("[PluginManager] Moving Volume & Pan Plugin") != std::string::npos, c.movesVolumeAndPan);
    }
}

// Of two known types with one name, the first in the known list is loaded,
// even when only the other one could be. (The list puts new types in front.)
TEST_F (ServerPluginManagerTest, ASharedNameLoadsTheFirstKnownType)
{
    const auto id = gainId();
    auto& known = engine.getPluginManager().getKnownPluginList();
    // Takes a copy, since the entry the pointer refers to is removed from the list below.
    const auto real = *known.getTypeForIdentifierString (id);
    auto elsewhere = real;
    elsewhere.fileOrIdentifier = "/nowhere/Engine Test Gain.vst3";
    // The path and both ids must differ, or addType would take the entry for a duplicate and
    // return false. XOR with a non-zero constant is certain to change a value.
    elsewhere.uniqueId ^= 0x5a5a;
    elsewhere.deprecatedUid ^= 0x5a5a;

    known.removeType (real);
    ASSERT_TRUE (known.addType (elsewhere));
    // Added last, so it stands in front: the list is [real, elsewhere], and loading by name gets
    // the one that exists on disk.
    ASSERT_TRUE (known.addType (real));
    ASSERT_EQ (known.getTypes()[0].fileOrIdentifier, real.fileOrIdentifier);
    EXPECT_EQ (manager->loadPlugin (trackId, "Engine Test Gain", 0), 0);
    auto* loaded = dynamic_cast<ExternalPlugin*> (track().getPluginList()[0]);
    ASSERT_NE (loaded, nullptr);
    EXPECT_EQ (loaded->getPluginDescription().fileOrIdentifier, real.fileOrIdentifier);

    known.removeType (real);
    known.removeType (elsewhere);
    ASSERT_TRUE (known.addType (real));
    // Now the order is [elsewhere, real]. The load picks the entry with the missing file and fails
    // with -1, without falling back to the real one behind it, and the chain stays as it was.
    ASSERT_TRUE (known.addType (elsewhere));
    const auto before = chain();
    EXPECT_EQ (manager->loadPlugin (trackId, "Engine Test Gain", 0), -1);
    EXPECT_EQ (chain(), before);
}

// Without a display the editor cannot open; the refusal is immediate.
struct NoDisplay
{
    NoDisplay() { ::unsetenv ("DISPLAY"); }
};
// Base classes are built in the order listed, so DISPLAY is gone before the plug-in fixture is
// constructed. Swapping the two would remove it too late.
struct ServerNoDisplayTest : public NoDisplay, public ServerPluginManagerTest {};

TEST_F (ServerNoDisplayTest, ShowEditorAnswersFalse)
{
    ASSERT_EQ (addGain(), 0);
    CapturedLog log;
    // Having an editor is a property of the plug-in and does not depend on a display; only showing
    // it does.
    EXPECT_TRUE (manager->hasEditor (trackId, 0));
    EXPECT_FALSE (manager->showEditor (trackId, 0));
    EXPECT_NE (log.err.str().find ("[PluginManager] showEditor: No display available"), std::string::npos);
    // Gives a wrongly queued opening time to run, so that the zero below means something.
    pump (30);
    EXPECT_EQ (manager->getNumEditorWindows(), 0);
}

// Editor windows under the test's own X server, which outlives JUCE's GUI.
struct XvfbFirst
{
    XvfbServer xvfb;
};
// The X server comes first for the same reason as above, and because bases are destroyed in
// reverse: it stops only after the plug-in fixture is gone.
struct ServerEditorWindowTest : public XvfbFirst, public ServerPluginManagerTest {};

TEST_F (ServerEditorWindowTest, OpenBringForwardHideAndRemoval)
{
    ASSERT_TRUE (xvfb.isRunning()) << "Xvfb could not be started";
    ASSERT_EQ (addGain(), 0);
    // Windows are filed under the track id and plug-in index, joined by a colon.
    const std::string key = trackId + ":0";

    CapturedLog log;
    // Two openings queued at once: one window (the second brings it forward).
    EXPECT_TRUE (manager->showEditor (trackId, 0));
    EXPECT_TRUE (manager->showEditor (trackId, 0));
    // showEditor returning true means that the request was queued. The window itself appears only
    // when the message loop runs.
    pump (100);
    ASSERT_EQ (manager->getNumEditorWindows(), 1);
    EXPECT_EQ (countOf (log.out.str(), "[PluginManager] showEditor: Opened editor for Engine Test Gain (300x200)"), 1);
    EXPECT_EQ (countOf (log.out.str(), "[PluginManager] showEditor: Brought existing window to front"), 1);

    // The manager owns the window, so this pointer must not be used after the window has been
    // closed below.
    auto* window = manager->getEditorWindow (key);
    ASSERT_NE (window, nullptr);
    EXPECT_EQ (window->getName(), "Engine Test Gain");
    EXPECT_TRUE (window->isVisible());
    EXPECT_TRUE (window->isAlwaysOnTop());
    EXPECT_EQ (window->getContentComponent()->getWidth(), 300);

    manager->hideEditor (trackId, 0);
    pump (50);
    EXPECT_EQ (manager->getNumEditorWindows(), 0);
    EXPECT_NE (log.out.str().find ("[PluginManager] hideEditor: Closed editor window"), std::string::npos);

    // A window whose plug-in is removed goes with it, before the processor.
    EXPECT_TRUE (manager->showEditor (trackId, 0));
    pump (100);
    ASSERT_EQ (manager->getNumEditorWindows(), 1);
    EXPECT_TRUE (manager->removePlugin (trackId, 0));
    // There is no pump before this check: removing a plug-in closes its window within the call,
    // unlike hideEditor, whose effect is awaited above.
    EXPECT_EQ (manager->getNumEditorWindows(), 0);

    // A queued opening whose plug-in is gone opens nothing.
    const int at = addGain();
    // The index is kept instead of assumed to be 0: the chain is [meter, volume] at this point, so
    // the gain goes in at 1.
    ASSERT_GE (at, 0);
    EXPECT_TRUE (manager->showEditor (trackId, at));
    // Deletes the track through the edit, not through the manager, so the queued opening must
    // discover for itself that its plug-in is gone. track() cannot be used from here on.
    edit->deleteTrack (&track());
    pump (100);
    EXPECT_EQ (manager->getNumEditorWindows(), 0);
}

TEST_F (ServerEditorWindowTest, CloseButtonFlushesHidesAndRemovesLater)
{
    ASSERT_TRUE (xvfb.isRunning()) << "Xvfb could not be started";
    ASSERT_EQ (addGain(), 0);
    manager->showEditor (trackId, 0);
    pump (100);
    auto* window = manager->getEditorWindow (trackId + ":0");
    ASSERT_NE (window, nullptr);

    manager->setPluginParameter (trackId, 0, 0, 0.5f);
    CapturedLog log;
    // Calls the handler directly, as a click on the close button would. The window outlives the
    // call, because deleting it here would destroy an object whose own method is still running.
    window->closeButtonPressed();
    EXPECT_FALSE (window->isVisible());
    EXPECT_EQ (manager->getNumEditorWindows(), 1);   // removed on a later turn
    // The flush happens within the handler, so the state text is in the node before the message
    // loop turns again.
    EXPECT_TRUE (track().getPluginList()[0]->state.hasProperty ("state"));
    pump (50);
    EXPECT_EQ (manager->getNumEditorWindows(), 0);
    const auto out = log.out.str();
    // The flush must come before the save, or the project would be written without the processor's
    // latest state.
    EXPECT_LT (out.find ("[PluginManager] Flushed plugin state to ValueTree on editor close"),
               out.find ("[PluginManager] Saved project on editor close"));
    EXPECT_NE (out.find ("[PluginManager] Editor window closed by user"), std::string::npos);

    // Destroying the manager deletes whatever is open.
    manager->showEditor (trackId, 0);
    pump (100);
    EXPECT_EQ (manager->getNumEditorWindows(), 1);
    // Resets with a window still open, while the X server and the edit are alive. The fixture's
    // destructor then finds the pointer empty.
    manager.reset();
}
