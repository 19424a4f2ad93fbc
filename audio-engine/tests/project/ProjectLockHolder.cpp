// Helper process of the cross-process project lock tests: a second
// ProjectManager, in a process of its own, that loads (and optionally saves)
// a project and holds it until its stdin closes.
//
//   nuv-project-lock-holder <project file> <save: 0 or 1>
//
// It prints "HOLDER load=<0|1> save=<0|1>" once the project is loaded.

#include "project/ProjectManager.h"

#include "engine/Engine.h"

#include <juce_events/juce_events.h>

#include <unistd.h>

#include <cstdio>
#include <string>

int main (int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf (stderr, "usage: %s <project file> <save: 0 or 1>\n", argv[0]);
        return 2;
    }

    juce::ScopedJuceInitialiser_GUI juceRuntime;
    engine::Engine engine { "LockHolder" };
    ProjectManager holder (engine);

    const bool loaded = holder.load (argv[1]);
    const bool wantSave = std::string (argv[2]) == "1";
    const bool saved = wantSave && loaded && holder.save ("");

    std::printf ("HOLDER load=%d save=%d\n", loaded ? 1 : 0, saved ? 1 : 0);
    std::fflush (stdout);

    char byte;
    while (::read (0, &byte, 1) > 0)
    {
    }
    return 0;
}
