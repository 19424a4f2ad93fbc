/*
 * Gives tests a throwaway home folder holding real VST3 bundles, and an Edit that can host them.
 * Building the fixture creates the folder, points HOME at it, copies two bundles in and scans, so
 * the known plug-in list is filled before a test body starts. Tests then look a description up by
 * name, create a plug-in from it and render blocks to measure its level. HOME belongs to the whole
 * process, so two such homes alive at once must be destroyed in reverse order.
 */
#pragma once

#include "EditTestSupport.h"

#include "engine/ExternalPlugin.h"

#include <cstdlib>
#include <optional>
#include <unistd.h>

// The test plug-ins copied into a private HOME's ~/.vst3, where the VST3
// format's default locations find them; HOME is restored afterwards.
struct PrivateVst3Home
{
    // Named by process: test processes run side by side.
    juce::File home = juce::File::getSpecialLocation (juce::File::tempDirectory)
                          .getChildFile ("nuv-vst3-home-" + juce::String (::getpid()) + "-"
                                         + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()));
    std::optional<std::string> previousHome;

    PrivateVst3Home()
    {
        if (const char* h = std::getenv ("HOME"))
            previousHome = h;
        home.getChildFile (".vst3").createDirectory();
        ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    }

    ~PrivateVst3Home()
    {
        // A HOME that was unset is removed again, not set to an empty string, because getenv tells
        // the two apart.
        if (previousHome)
            ::setenv ("HOME", previousHome->c_str(), 1);
        else
            ::unsetenv ("HOME");
        home.deleteRecursively();
    }

    juce::File vst3Folder() const { return home.getChildFile (".vst3"); }

    juce::File install (const char* bundlePath) const
    {
        const juce::File bundle (juce::String::fromUTF8 (bundlePath));
        auto target = vst3Folder().getChildFile (bundle.getFileName());
        EXPECT_TRUE (bundle.copyDirectoryTo (target)) << bundlePath;
        return target;
    }

    // A bundle whose library is a text file.
    void installBroken() const
    {
        auto lib = vst3Folder().getChildFile ("Broken.vst3/Contents/x86_64-linux/Broken.so");
        lib.getParentDirectory().createDirectory();
        lib.replaceWithText ("not a library");
    }
};

// What a host's scan does: every format's default locations, every candidate
// offered to the known list (known files are not scanned again).
inline int scanAllFormats (engine::PluginManager& pm, int* candidatesSeen = nullptr, int* reported = nullptr)
{
    auto& formats = pm.getFormatManager();
    for (int i = 0; i < formats.getNumFormats(); ++i)
    {
        auto* format = formats.getFormat (i);
        const auto candidates = format->searchPathsForPlugins (format->getDefaultLocationsToSearch(), true, false);
        // Both counters are added to and not reset here, so the caller sets the starting value and
        // can total several scans.
        if (candidatesSeen != nullptr)
            *candidatesSeen += candidates.size();

        for (auto& c : candidates)
        {
            juce::OwnedArray<juce::PluginDescription> found;
            pm.getKnownPluginList().scanAndAddFile (c, true, found, *format);
            if (reported != nullptr)
                *reported += found.size();
        }
    }
    return pm.getKnownPluginList().getNumTypes();
}

struct HostedPluginFixture : public EditFixture
{
    // Built after the EditFixture base and destroyed before it, so HOME changes once the base
    // exists and is restored before the base is torn down.
    PrivateVst3Home vst3Home;

    HostedPluginFixture()
    {
        // Bundles must be in place before the scan. One installed later needs another
        // scanAllFormats call before describe() can find it.
        vst3Home.install (NUV_TEST_GAIN_PLUGIN);
        vst3Home.install (NUV_TEST_SINE_PLUGIN);
        scanAllFormats (engine.getPluginManager());
    }

    juce::PluginDescription describe (const juce::String& name)
    {
        for (const auto& d : engine.getPluginManager().getKnownPluginList().getTypes())
            if (d.name == name)
                return d;
        // This records a failure without ending the test, so the caller carries on with an empty
        // description.
        ADD_FAILURE() << "not scanned: " << name;
        return {};
    }

    engine::ExternalPlugin::Ptr hosted (const juce::String& name)
    {
        auto p = edit->getPluginCache().createNewPlugin (engine::ExternalPlugin::xmlTypeName, describe (name));
        // The cast gives null when the cache returns another plug-in type.
        return dynamic_cast<engine::ExternalPlugin*> (p.get());
    }

    engine::EditPlaybackContext& playContext()
    {
        // Play-in-stop lets a stopped transport sound, and the context must be allocated before
        // the last line dereferences it.
        edit->setPlayInStopEnabled (true);
        edit->getTransport().ensureContextAllocated (false);
        edit->restartPlayback();
        return *edit->getCurrentPlaybackContext();
    }

    static float measureDb (engine::EditPlaybackContext& context, int blocks = 8)
    {
        OutputCapture out;
        out.render (context, blocks);
        return out.peakDb (0);
    }

    static engine::AutomatableParameter* parameterNamed (engine::Plugin& p, const juce::String& name)
    {
        for (auto* param : p.getAutomatableParameters())
            if (param->getParameterName() == name)
                return param;
        return nullptr;
    }
};
