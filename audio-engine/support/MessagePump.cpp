/*
 * Runs JUCE's dispatch loop for a bounded time, provided a message manager already exists; none is
 * created.
 */
#include "support/MessagePump.h"

#include <juce_events/juce_events.h>

bool pumpMessages (int milliseconds)
{
    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    if (messageManager == nullptr)
        return false;

    messageManager->runDispatchLoopUntil (milliseconds);
    return true;
}
