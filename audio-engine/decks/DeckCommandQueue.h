#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// One deck request, applied on the deck manager's next tick.
struct DeckCommand
{
    // Codes 4 and 5 (track assignment) have no factory: tracks are assigned
    // directly. 6 is unassigned; any code outside 0..9 is ignored.
    enum Code : int
    {
        playCode = 0,
        stopCode = 1,
        setLoopBarsCode = 2,
        setBPMCode = 3,
        addTrackCode = 4,
        removeTrackCode = 5,
        unassignedCode = 6,
        muteCode = 7,
        unmuteCode = 8,
        setOutputDeviceCode = 9
    };

    int type = playCode;
    std::string deckId;
    std::string trackId;    // codes 4 and 5
    std::string deviceId;   // code 9
    int loopBars = 0;       // code 2
    double bpm = 0.0;       // code 3

    static DeckCommand play (const std::string& deckId) { return make (playCode, deckId); }
    static DeckCommand stop (const std::string& deckId) { return make (stopCode, deckId); }
    static DeckCommand mute (const std::string& deckId) { return make (muteCode, deckId); }
    static DeckCommand unmute (const std::string& deckId) { return make (unmuteCode, deckId); }

    static DeckCommand setLoopBars (const std::string& deckId, int bars)
    {
        auto c = make (setLoopBarsCode, deckId);
        c.loopBars = bars;
        return c;
    }

    static DeckCommand setBPM (const std::string& deckId, double bpm)
    {
        auto c = make (setBPMCode, deckId);
        c.bpm = bpm;
        return c;
    }

    static DeckCommand setOutputDevice (const std::string& deckId, const std::string& deviceId)
    {
        auto c = make (setOutputDeviceCode, deckId);
        c.deviceId = deviceId;
        return c;
    }

private:
    static DeckCommand make (int code, const std::string& deckId)
    {
        DeckCommand c;
        c.type = code;
        c.deckId = deckId;
        return c;
    }
};

// A bounded lock-free ring for exactly one producer thread and one consumer
// thread. One slot stays empty to tell full from empty, so it holds N - 1
// elements. push and pop never block: a full ring refuses at once and counts
// the refusal. size() from any other thread is an estimate.
template <typename T, std::size_t N>
class SPSCQueue
{
    static_assert (N >= 2, "one slot always stays empty");

public:
    static constexpr std::uint64_t increment (std::uint64_t i) { return (i + 1) % N; }

    // Producer thread.
    bool push (T&& item)
    {
        const auto t = tail.load (std::memory_order_relaxed);
        const auto n = increment (t);
        if (n == head.load (std::memory_order_acquire))
        {
            overflowCount.fetch_add (1, std::memory_order_relaxed);
            return false;
        }
        slots[t] = std::move (item);
        tail.store (n, std::memory_order_release);
        return true;
    }

    // Consumer thread.
    bool pop (T& out)
    {
        const auto h = head.load (std::memory_order_relaxed);
        if (h == tail.load (std::memory_order_acquire))
            return false;
        out = std::move (slots[h]);
        head.store (increment (h), std::memory_order_release);
        return true;
    }

    std::uint64_t size() const
    {
        const auto h = head.load (std::memory_order_acquire);
        const auto t = tail.load (std::memory_order_acquire);
        return t >= h ? t - h : N - h + t;
    }

    static constexpr std::uint64_t capacity() { return N - 1; }
    std::uint64_t getOverflowCount() const { return overflowCount.load (std::memory_order_relaxed); }

private:
    std::array<T, N> slots {};
    alignas (64) std::atomic<std::uint64_t> head { 0 };
    alignas (64) std::atomic<std::uint64_t> tail { 0 };
    alignas (64) std::atomic<std::uint64_t> overflowCount { 0 };
};
