#include "support/MessageLoopWait.h"

#include <juce_events/juce_events.h>
// The descriptors of JUCE's run loop, its message queue among them.
#include <juce_events/native/juce_linux_EventLoopInternal.h>

#include <algorithm>

void runMessageLoopUntilReady (std::vector<pollfd> descriptors, std::chrono::milliseconds limit)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    const auto watched = static_cast<std::ptrdiff_t> (descriptors.size());

    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    if (messageManager != nullptr)
        for (const int fd : juce::LinuxEventLoopInternal::getRegisteredFds())
            descriptors.push_back ({ fd, POLLIN, 0 });

    const auto isReady = [] (const pollfd& descriptor) { return descriptor.revents != 0; };

    for (;;)
    {
        const auto left = std::chrono::ceil<std::chrono::milliseconds> (deadline - Clock::now());
        if (left.count() <= 0)
            return;

        for (auto& descriptor : descriptors)
            descriptor.revents = 0;

        // Interrupted by a signal (or failed): the caller looks at its flags.
        if (::poll (descriptors.data(), descriptors.size(), static_cast<int> (left.count())) <= 0)
            return;

        // Something is pending in JUCE's queue, so this dispatches it
        // without its idle nap.
        if (std::any_of (descriptors.begin() + watched, descriptors.end(), isReady))
            messageManager->runDispatchLoopUntil (0);

        if (std::any_of (descriptors.begin(), descriptors.begin() + watched, isReady))
            return;
    }
}
