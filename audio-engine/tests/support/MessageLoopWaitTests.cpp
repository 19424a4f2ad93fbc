// The main loop's wait: JUCE's messages run while it waits, and it ends as
// soon as a watched socket is ready. Bounds are loose: only "at once"
// against "after the whole limit" matters.

#include "support/MessageLoopWait.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

using namespace std::chrono_literals;

namespace
{
using Clock = std::chrono::steady_clock;

class MessageLoopWaitTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ (socketpair (AF_UNIX, SOCK_STREAM, 0, pair), 0); }
    void TearDown() override
    {
        close (pair[0]);
        close (pair[1]);
    }

    std::vector<pollfd> readable() const { return { { pair[0], POLLIN, 0 } }; }

    juce::ScopedJuceInitialiser_GUI juceRuntime;
    int pair[2] {};
};

TEST_F (MessageLoopWaitTest, EndsAtOnceWhenAWatchedSocketIsReady)
{
    ASSERT_EQ (write (pair[1], "x", 1), 1);
    const auto start = Clock::now();
    runMessageLoopUntilReady (readable(), 20s);
    EXPECT_LT (Clock::now() - start, 10s);

    // Ready for writing counts when writing is what is asked.
    const auto writeStart = Clock::now();
    runMessageLoopUntilReady ({ { pair[0], POLLOUT, 0 } }, 20s);
    EXPECT_LT (Clock::now() - writeStart, 10s);
}

TEST_F (MessageLoopWaitTest, WithNothingReadyItWaitsForTheLimit)
{
    const auto start = Clock::now();
    runMessageLoopUntilReady (readable(), 50ms);
    EXPECT_GE (Clock::now() - start, 50ms);
}

TEST_F (MessageLoopWaitTest, PostedCallsAndTimersRunWhileItWaits)
{
    std::atomic<int> calls { 0 };
    juce::MessageManager::callAsync ([&] { ++calls; });

    struct CountingTimer : juce::Timer
    {
        std::atomic<int> ticks { 0 };
        void timerCallback() override { ++ticks; }
    } timer;
    timer.startTimer (10);

    const auto deadline = Clock::now() + 10s;
    while ((calls == 0 || timer.ticks < 3) && Clock::now() < deadline)
        runMessageLoopUntilReady (readable(), 10ms);
    timer.stopTimer();

    EXPECT_EQ (calls, 1);
    EXPECT_GE (timer.ticks, 3);
}

// A socket that turns readable while the loop waits cuts the wait short.
TEST_F (MessageLoopWaitTest, ASocketThatBecomesReadableWakesTheWait)
{
    juce::Timer::callAfterDelay (20, [this] { ASSERT_EQ (write (pair[1], "x", 1), 1); });
    const auto start = Clock::now();
    while (Clock::now() - start < 20s)
    {
        runMessageLoopUntilReady (readable(), 20s);
        char byte = 0;
        if (recv (pair[0], &byte, 1, MSG_DONTWAIT) == 1)
            break;
    }
    EXPECT_LT (Clock::now() - start, 10s);
}
} // namespace
