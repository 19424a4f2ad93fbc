// The deck command ring: bounds, wrap-around, field order, and one producer
// and one consumer thread moving a million commands (run under ThreadSanitizer).

#include "decks/DeckCommandQueue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

using DeckQueue = SPSCQueue<DeckCommand, 1024>;

// One of the 1024 slots stays empty so that a full ring can be told from an empty one, which makes
// the capacity 1023. The test fills it, forces one refusal, then drains it across the wrap.
TEST (DeckCommandQueueTest, BoundsAndWrapAround)
{
    auto queue = std::make_unique<DeckQueue>();
    DeckCommand out;
    EXPECT_EQ (queue->size(), 0u);
    EXPECT_EQ (queue->capacity(), 1023u);
    EXPECT_EQ (queue->getOverflowCount(), 0u);
    EXPECT_FALSE (queue->pop (out));

    // The bar count doubles as a sequence number, 0 to 1022, which the pops below compare against.
    for (int i = 0; i < 1023; ++i)
        ASSERT_TRUE (queue->push (DeckCommand::setLoopBars ("loop-a", i)));
    // A refused push leaves the size at 1023 and adds one to the overflow count.
    EXPECT_FALSE (queue->push (DeckCommand::play ("loop-a")));
    EXPECT_EQ (queue->size(), 1023u);
    EXPECT_EQ (queue->getOverflowCount(), 1u);

    ASSERT_TRUE (queue->pop (out));
    EXPECT_EQ (out.loopBars, 0);
    ASSERT_TRUE (queue->push (DeckCommand::stop ("loop-b")));   // tail wraps to 0, head is 1
    EXPECT_EQ (queue->size(), 1023u);

    // Value 0 was popped above, so 1 to 1022 remain ahead of the stop command, which must come out
    // last.
    for (int i = 1; i < 1023; ++i)
    {
        ASSERT_TRUE (queue->pop (out));
        EXPECT_EQ (out.loopBars, i);
    }
    ASSERT_TRUE (queue->pop (out));
    EXPECT_EQ (out.type, DeckCommand::stopCode);
    EXPECT_EQ (out.deckId, "loop-b");
    EXPECT_EQ (queue->size(), 0u);
}

TEST (DeckCommandQueueTest, FactoriesAndFieldsInPushOrder)
{
    auto queue = std::make_unique<DeckQueue>();
    queue->push (DeckCommand::play ("loop-a"));
    queue->push (DeckCommand::stop ("loop-a"));
    queue->push (DeckCommand::setLoopBars ("loop-b", 8));
    queue->push (DeckCommand::setBPM ("loop-b", 127.5));
    queue->push (DeckCommand::mute ("loop-a"));
    queue->push (DeckCommand::unmute ("loop-a"));
    queue->push (DeckCommand::setOutputDevice ("loop-b", "out:3-4"));

    // Fields that a factory does not set are expected at their defaults: 0, 0.0 or an empty
    // string. The type codes are not contiguous: after 3 comes 7.
    const struct
    {
        int type;
        const char* deck;
        int bars;
        double bpm;
        const char* device;
    } expected[] = { { 0, "loop-a", 0, 0.0, "" },  { 1, "loop-a", 0, 0.0, "" },   { 2, "loop-b", 8, 0.0, "" },
                     { 3, "loop-b", 0, 127.5, "" }, { 7, "loop-a", 0, 0.0, "" }, { 8, "loop-a", 0, 0.0, "" },
                     { 9, "loop-b", 0, 0.0, "out:3-4" } };

    for (const auto& e : expected)
    {
        // A fresh command for each pop, so a value from the previous one cannot pass for this
        // one's.
        DeckCommand c;
        ASSERT_TRUE (queue->pop (c));
        EXPECT_EQ (c.type, e.type);
        EXPECT_EQ (c.deckId, e.deck);
        EXPECT_EQ (c.loopBars, e.bars);
        EXPECT_EQ (c.bpm, e.bpm);
        EXPECT_EQ (c.deviceId, e.device);
        EXPECT_EQ (c.trackId, "");
    }
}

// Suites named *ThreadTest also run under ThreadSanitizer.
TEST (DeckCommandQueueThreadTest, MillionCommandsAcrossTwoThreads)
{
    constexpr int total = 1000000;
    auto queue = std::make_unique<DeckQueue>();
    // A plain integer is enough: the producer alone writes it, and this thread reads it after the
    // join.
    std::uint64_t refused = 0;

    // The producer retries refused pushes, so every command must arrive
    // exactly once and in order; the refusals are all counted.
    std::thread producer ([&]
    {
        for (int i = 0; i < total; ++i)
        {
            auto c = DeckCommand::setOutputDevice ("deck-" + std::to_string (i), "device " + std::to_string (i));
            // The same number travels in three fields, so a command mixed from two pushes shows as
            // a mismatch.
            c.loopBars = i;
            // A refused push leaves the command as it was.
            while (! queue->push (std::move (c)))
            {
                ++refused;
                std::this_thread::yield();
            }
        }
    });

    int next = 0;
    bool inOrder = true;
    DeckCommand c;
    while (next < total)
    {
        if (! queue->pop (c))
        {
            std::this_thread::yield();
            continue;
        }
        // A mismatch sets a flag instead of leaving the loop. The producer spins while the ring is
        // full, so a consumer that stopped early would leave it running and the join would not
        // return.
        if (c.loopBars != next || c.deckId != "deck-" + std::to_string (next)
            || c.deviceId != "device " + std::to_string (next))
            inOrder = false;
        ++next;
    }
    producer.join();

    EXPECT_TRUE (inOrder);
    EXPECT_FALSE (queue->pop (c));
    // Each failed attempt counts, so a command retried five times adds five to both numbers.
    EXPECT_EQ (queue->getOverflowCount(), refused);
    EXPECT_EQ (queue->size(), 0u);
}
