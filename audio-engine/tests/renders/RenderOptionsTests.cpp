// RenderOptions read from JSON (defaults, the track filter, fractions, type
// and range errors) and RenderResult's JSON form.

#include "renders/RenderOptions.h"

#include <gtest/gtest.h>

#include <tuple>

using nlohmann::json;

namespace
{
auto fieldsOf (const RenderOptions& o)
{
    // A tuple lets one EXPECT_EQ compare whole option sets. A field added to RenderOptions has to
    // be added here too, or the defaults and round-trip tests will pass without looking at it.
    return std::make_tuple (o.sampleRate, o.bitDepth, o.blockSize, o.usePlugins, o.useMasterPlugins, o.loopBars, o.bpm,
                            o.initDelayMs, o.pumpMessageLoop, o.messageLoopMs, o.restorePluginState, o.realTimeRender,
                            o.normaliseByRMS, o.normaliseToLevelDb, o.endAllowanceSeconds, o.peakLimitEnabled,
                            o.peakLimitCeilingDb, o.trackIds);
}

// Returns the text of the json::type_error that reading these options raises, or an empty string
// when the read succeeds. An empty string contains none of the expected messages, so a case that
// wrongly reads fails the search in TypeErrors. Exceptions of other kinds pass through and fail
// the test by themselves.
std::string typeErrorOf (const json& options)
{
    try
    {
        RenderOptions::fromJson (options);
    }
    catch (const json::type_error& e)
    {
        return e.what();
    }
    return "";
}
} // namespace

TEST (RenderOptionsTest, DefaultsFromAnEmptyObject)
{
    const auto o = RenderOptions::fromJson (json::object());
    // Ties the reader's fallbacks to the struct's own initialisers. The literals below then pin
    // the values, so changing both places together still fails.
    EXPECT_EQ (fieldsOf (o), fieldsOf (RenderOptions()));
    EXPECT_EQ (o.sampleRate, 44100.0);
    EXPECT_EQ (o.bitDepth, 24);
    EXPECT_EQ (o.blockSize, 2048);
    EXPECT_TRUE (o.usePlugins);
    EXPECT_FALSE (o.useMasterPlugins);
    EXPECT_EQ (o.loopBars, 4.0);
    EXPECT_EQ (o.bpm, 120.0);
    EXPECT_EQ (o.initDelayMs, 0);
    EXPECT_FALSE (o.pumpMessageLoop);
    EXPECT_EQ (o.messageLoopMs, 100);
    EXPECT_FALSE (o.restorePluginState);
    EXPECT_FALSE (o.realTimeRender);
    EXPECT_TRUE (o.normaliseByRMS);
    EXPECT_EQ (o.normaliseToLevelDb, -14.0f);
    EXPECT_EQ (o.endAllowanceSeconds, 0.0);
    EXPECT_TRUE (o.peakLimitEnabled);
    // The f suffix matters because -0.3 has no exact binary form: a float holding it does not
    // equal the double -0.3.
    EXPECT_EQ (o.peakLimitCeilingDb, -0.3f);
    EXPECT_TRUE (o.trackIds.empty());
}

TEST (RenderOptionsTest, ValuesThatRead)
{
    // The number 7 is dropped without an error, and the strings around it keep their order.
    EXPECT_EQ (RenderOptions::fromJson (json::parse (R"({"trackIds": ["12", 7, "15"]})")).trackIds,
               (std::vector<std::string> { "12", "15" }));
    // A trackIds value that is not an array reads as the empty list, which is the same as giving
    // no filter.
    EXPECT_TRUE (RenderOptions::fromJson (json::parse (R"({"trackIds": "12"})")).trackIds.empty());
    EXPECT_TRUE (RenderOptions::fromJson (json::parse (R"({"trackIds": {"a": "12"}})")).trackIds.empty());
    // Fractions are cut toward zero: 16.9 gives 16, and -7.5 gives -7 where rounding down would
    // give -8.
    EXPECT_EQ (RenderOptions::fromJson (json::parse (R"({"bitDepth": 16.9})")).bitDepth, 16);
    EXPECT_EQ (RenderOptions::fromJson (json::parse (R"({"blockSize": -7.5})")).blockSize, -7);
    EXPECT_EQ (RenderOptions::fromJson (json::parse (R"({"bpm": 90})")).bpm, 90.0);

    // No range test beyond the field's own type: these reach the renderer.
    const auto o = RenderOptions::fromJson (json::parse (R"({"bpm": 0, "loopBars": -1, "blockSize": 0, "bitDepth": 12})"));
    // renderSceneToFile later refuses the first three of these with an "Invalid render options"
    // message, while a bitDepth of 12 gets as far as the peak pass.
    EXPECT_EQ (o.bpm, 0.0);
    EXPECT_EQ (o.loopBars, -1.0);
    EXPECT_EQ (o.blockSize, 0);
    EXPECT_EQ (o.bitDepth, 12);
}

TEST (RenderOptionsTest, TypeErrors)
{
    // The first three rows fail on the document itself, since value() works only on a JSON object.
    // The rows after them fail on a single key.
    const struct
    {
        const char* options;
        const char* message;
    } cases[] = {
        { R"([])", "cannot use value() with array" },
        { R"("x")", "cannot use value() with string" },
        { R"(null)", "cannot use value() with null" },
        { R"({"bpm": "fast"})", "type must be number, but is string" },
        { R"({"usePlugins": 1})", "type must be boolean, but is number" },
        { R"({"peakLimitEnabled": "true"})", "type must be boolean, but is string" },
        { R"({"sampleRate": true})", "type must be number, but is boolean" },
        // Out of the int range is a type error too, never a conversion.
        { R"({"blockSize": 1e20})", "\"blockSize\"" },
        { R"({"initDelayMs": -2147483649})", "\"initDelayMs\"" },
        { R"({"normaliseToLevelDb": 1e300})", "\"normaliseToLevelDb\"" },
    };
    // Only a fragment is searched for, because the library puts its own prefix around the message.
    // For the range errors the fragment is the quoted key, so the message must name the field.
    for (const auto& c : cases)
        EXPECT_NE (typeErrorOf (json::parse (c.options)).find (c.message), std::string::npos) << c.options;

    // The largest int still reads, while -2147483649 above, one below the smallest, is refused.
    EXPECT_EQ (RenderOptions::fromJson (json::parse (R"({"initDelayMs": 2147483647})")).initDelayMs, 2147483647);
}

TEST (RenderOptionsTest, RoundTripOfEveryFieldOffItsDefault)
{
    // Each value differs from its default, so a key that fromJson ignored would leave the default
    // behind and break the final comparison.
    RenderOptions o;
    o.sampleRate = 48000.0;
    o.bitDepth = 16;
    o.blockSize = 512;
    o.usePlugins = false;
    o.useMasterPlugins = true;
    o.loopBars = 2.5;
    o.bpm = 97.5;
    o.initDelayMs = 250;
    o.pumpMessageLoop = true;
    o.messageLoopMs = 40;
    o.restorePluginState = true;
    o.realTimeRender = true;
    o.normaliseByRMS = false;
    o.normaliseToLevelDb = -9.5f;
    o.endAllowanceSeconds = 1.25;
    o.peakLimitEnabled = false;
    o.peakLimitCeilingDb = -1.0f;
    o.trackIds = { "1002", "1005" };

    // The keys are spelled out by hand, which makes this list a second record of the names
    // fromJson must accept.
    const json j = { { "sampleRate", o.sampleRate },
                     { "bitDepth", o.bitDepth },
                     { "blockSize", o.blockSize },
                     { "usePlugins", o.usePlugins },
                     { "useMasterPlugins", o.useMasterPlugins },
                     { "loopBars", o.loopBars },
                     { "bpm", o.bpm },
                     { "initDelayMs", o.initDelayMs },
                     { "pumpMessageLoop", o.pumpMessageLoop },
                     { "messageLoopMs", o.messageLoopMs },
                     { "restorePluginState", o.restorePluginState },
                     { "realTimeRender", o.realTimeRender },
                     { "normaliseByRMS", o.normaliseByRMS },
                     { "normaliseToLevelDb", o.normaliseToLevelDb },
                     { "endAllowanceSeconds", o.endAllowanceSeconds },
                     { "peakLimitEnabled", o.peakLimitEnabled },
                     { "peakLimitCeilingDb", o.peakLimitCeilingDb },
                     { "trackIds", o.trackIds } };
    // Going through dump and parse makes the numbers pass through JSON text, as they would in a
    // real request.
    EXPECT_EQ (fieldsOf (RenderOptions::fromJson (json::parse (j.dump()))), fieldsOf (o));
}

TEST (RenderResultTest, JsonForm)
{
    // Comparing the whole object catches a key that is missing as well as one that is extra. The
    // -100.0 levels are what a result holds before anything is measured.
    EXPECT_EQ (RenderResult().toJson(), json::parse (R"({"success":false,"outputPath":"","errorMessage":"",
        "durationSeconds":0.0,"fileSizeBytes":0,"peakDb":-100.0,"rmsDb":-100.0,"clippedSamplesBefore":0,
        "peakLimitApplied":false})"));

    RenderResult r;
    r.success = true;
    r.outputPath = "/tmp/x.wav";
    r.durationSeconds = 8.0;
    // Above 2147483647, so a size squeezed through a 32-bit int would come out wrong.
    r.fileSizeBytes = 3000000000;
    r.peakDb = -0.3f;
    r.rmsDb = -14.0f;
    r.clippedSamplesBefore = 12;
    r.peakLimitApplied = true;
    const auto j = r.toJson();
    // errorMessage was never set, yet its key is still written, so readers can count on all nine.
    EXPECT_EQ (j.size(), 9u);
    EXPECT_EQ (j["fileSizeBytes"], 3000000000);
    // The library treats 12 and 12.0 as equal, so the stored type has to be checked separately.
    EXPECT_TRUE (j["clippedSamplesBefore"].is_number_integer());
    EXPECT_EQ (j["peakDb"].get<double>(), double (-0.3f));   // the single-precision value
    EXPECT_EQ (j["rmsDb"].get<double>(), -14.0);
    EXPECT_EQ (j["outputPath"], "/tmp/x.wav");
}
