#include "plugins/PluginCopySkipList.h"

#include <gtest/gtest.h>

// Whole names only: the engine's own volume plug-in ("Volume & Pan Plugin")
// is copied with its settings, the level meter is not.
TEST (PluginCopySkipList, SkipsExactlyTheFourNames)
{
    const struct
    {
        const char* name;
        bool skipped;
    } cases[] = {
        { "Volume & Pan", true },         { "Level Meter", true },    { "volume", true },
        { "level", true },                { "Volume & Pan Plugin", false }, { "Level Meter 2", false },
        { "Volume", false },              { "LEVEL", false },         { "", false },
        { "Engine Test Gain", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (isSkippedOnCopy (c.name), c.skipped) << c.name;
}
