#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The value types of the performance decks and the clock that gives each
// deck its loop phase.

enum class DeckType : int
{
    loop = 0
};

enum class QuantizeMode : int
{
    none = 0,
    beat = 1,
    bar = 2,
    twoBars = 3,
    fourBars = 4
};

enum class PlaybackMode : int
{
    solo = 0,
    performance = 1
};

// "loop"; any other value "unknown".
std::string deckTypeToString (DeckType);
// "none", "beat", "bar", "2bar", "4bar"; any other value "bar".
std::string quantizeModeToString (QuantizeMode);

// The creation parameters of a deck.
struct DeckConfig
{
    std::string id;
    DeckType type = DeckType::loop;
    std::string name;
    std::string outputDeviceId;   // used when no device matches the deck's channel pair
    int loopBars = 4;
    QuantizeMode quantizeMode = QuantizeMode::bar;
};

// The live state of one clock. Each field is its own sequentially consistent
// atomic, so any thread may read it; a reader of several fields may see them
// from different moments.
struct DeckState
{
    std::atomic<double> bpm { 120.0 };
    std::atomic<int> timeSigNumerator { 4 };
    std::atomic<int> timeSigDenominator { 4 };
    std::atomic<int> loopBars { 4 };
    std::atomic<double> loopLengthSeconds { 8.0 };
    std::atomic<double> phase { 0.0 };
    std::atomic<bool> isPlaying { false };
    std::atomic<bool> isMuted { false };
    std::atomic<std::uint64_t> loopCount { 0 };

    // loopBars x numerator beats at bpm; unchanged when bpm is not positive.
    void recalculateLoopLength();
    int getCurrentBar() const;    // 1 .. loopBars
    int getCurrentBeat() const;   // 1 .. timeSigNumerator
};

struct DeckStateSnapshot
{
    double bpm = 120.0;
    int timeSigNumerator = 4;
    int timeSigDenominator = 4;
    int loopBars = 4;
    double loopLengthSeconds = 8.0;
    double phase = 0.0;
    bool isPlaying = false;
    bool isMuted = false;
    std::uint64_t loopCount = 0;
    int currentBar = 1;
    int currentBeat = 1;

    static DeckStateSnapshot fromState (const DeckState&);
    nlohmann::json toJson() const;
};

// The JSON state of one deck; filled by Deck::getInfo.
struct DeckInfo
{
    std::string id;
    DeckType type = DeckType::loop;
    std::string name;
    std::string outputDeviceId;
    QuantizeMode quantizeMode = QuantizeMode::bar;
    DeckStateSnapshot state;
    std::vector<std::string> trackIds;

    nlohmann::json toJson() const;
};

// From a deck clock, loopCount is the number of loops completed before this
// boundary (0 at the first one) and boundaryTime is (loopCount + 1) x loop
// length; the clip launcher counts from 1 and uses loopCount x loop length.
struct DeckLoopBoundary
{
    std::string deckId;
    std::uint64_t loopCount = 0;
    double boundaryTime = 0.0;
    double nextBoundaryTime = 0.0;
    int loopBars = 0;
    double bpm = 0.0;

    nlohmann::json toJson() const;
};

// One deck's loop phase, advanced with the transport position. A boundary is
// reported when the position falls back by more than half a loop, which is
// what a looping transport does; running on past the loop length only wraps
// the phase.
//
// update, notifyBoundary, the setters and the callback list are for the
// message thread (callbacks run on the thread that calls update); the state
// and snapshots may be read from any thread.
class DeckClock
{
public:
    using BoundaryCallback = std::function<void (const DeckLoopBoundary&)>;

    explicit DeckClock (std::string deckId);

    DeckClock (const DeckClock&) = delete;
    DeckClock& operator= (const DeckClock&) = delete;

    void setBPM (double);                            // clamped to 20..960
    void setTimeSig (int numerator, int denominator);   // each clamped to 1..16
    void setLoopBars (int);                          // clamped to 1..64
    void setQuantizeMode (QuantizeMode);
    void setPlaying (bool);
    void setMuted (bool);

    double getPhase() const { return state.phase.load(); }
    double getLoopLengthSeconds() const { return state.loopLengthSeconds.load(); }
    int getLoopBars() const { return state.loopBars.load(); }
    double getBPM() const { return state.bpm.load(); }
    std::uint64_t getLoopCount() const { return state.loopCount.load(); }
    int getCurrentBar() const { return state.getCurrentBar(); }
    int getCurrentBeat() const { return state.getCurrentBeat(); }
    QuantizeMode getQuantizeMode() const { return quantizeMode.load(); }

    const DeckState& getState() const { return state; }
    DeckStateSnapshot getStateSnapshot() const { return DeckStateSnapshot::fromState (state); }

    // Stores the phase of the transport position; true when a boundary was
    // detected. The first call after construction or reset only records it.
    bool update (double transportSeconds);
    void notifyBoundary (double boundaryTime);
    void reset();

    bool isAtBoundary (double tolerance) const;
    double getNextBoundaryTime (double t) const;
    double getTimeToNextBoundary (double t) const;
    // The next grid point of the mode at or after t.
    double quantizeToNext (double t, QuantizeMode mode) const;

    void addBoundaryCallback (BoundaryCallback);
    void clearBoundaryCallbacks();

private:
    const std::string deckId;
    DeckState state;
    std::atomic<QuantizeMode> quantizeMode { QuantizeMode::bar };
    std::vector<BoundaryCallback> boundaryCallbacks;
    double lastTime = 0.0;
    bool firstUpdate = true;
};
