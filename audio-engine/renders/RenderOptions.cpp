/*
 * Turns a request's JSON options into a RenderOptions value, and a finished RenderResult back into
 * JSON. Reading starts from a default-constructed object and passes each field's present value as
 * the fallback, so the defaults are written down once, in the header.
 */
#include "renders/RenderOptions.h"

#include "support/Params.h"

RenderOptions RenderOptions::fromJson (const nlohmann::json& options)
{
    RenderOptions o;
    o.sampleRate = readParam (options, "sampleRate", o.sampleRate);
    o.bitDepth = readParam (options, "bitDepth", o.bitDepth);
    o.blockSize = readParam (options, "blockSize", o.blockSize);
    o.usePlugins = readParam (options, "usePlugins", o.usePlugins);
    o.useMasterPlugins = readParam (options, "useMasterPlugins", o.useMasterPlugins);
    o.loopBars = readParam (options, "loopBars", o.loopBars);
    o.bpm = readParam (options, "bpm", o.bpm);
    o.initDelayMs = readParam (options, "initDelayMs", o.initDelayMs);
    o.pumpMessageLoop = readParam (options, "pumpMessageLoop", o.pumpMessageLoop);
    o.messageLoopMs = readParam (options, "messageLoopMs", o.messageLoopMs);
    o.restorePluginState = readParam (options, "restorePluginState", o.restorePluginState);
    o.realTimeRender = readParam (options, "realTimeRender", o.realTimeRender);
    o.normaliseByRMS = readParam (options, "normaliseByRMS", o.normaliseByRMS);
    o.normaliseToLevelDb = readParam (options, "normaliseToLevelDb", o.normaliseToLevelDb);
    o.endAllowanceSeconds = readParam (options, "endAllowanceSeconds", o.endAllowanceSeconds);
    o.peakLimitEnabled = readParam (options, "peakLimitEnabled", o.peakLimitEnabled);
    o.peakLimitCeilingDb = readParam (options, "peakLimitCeilingDb", o.peakLimitCeilingDb);

    // A missing key or a value that is not an array is no error here: the list stays empty, which
    // selects the whole scene. An array such as ["12", 7, "15"] yields "12" and "15".
    const auto ids = options.find ("trackIds");
    if (ids != options.end() && ids->is_array())
        for (const auto& id : *ids)
            if (id.is_string())
                o.trackIds.push_back (id.get<std::string>());
    return o;
}

nlohmann::json RenderResult::toJson() const
{
    // peakLimitApplied tells the reader whether the two levels and the clipped count were
    // measured; without the peak pass they go out at their initial values.
    return { { "success", success },
             { "outputPath", outputPath },
             { "errorMessage", errorMessage },
             { "durationSeconds", durationSeconds },
             { "fileSizeBytes", fileSizeBytes },
             { "peakDb", peakDb },
             { "rmsDb", rmsDb },
             { "clippedSamplesBefore", clippedSamplesBefore },
             { "peakLimitApplied", peakLimitApplied } };
}
