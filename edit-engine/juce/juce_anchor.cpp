// The JUCE modules are compiled into this library; this file only gives the
// target a source of its own.
#include <juce_core/juce_core.h>
