/*
 * Passes play, stop, position, tempo and loop requests to the Edit's transport control and tempo
 * sequence, and keeps no playback state of its own. With no Edit the commands and isGraphReady
 * return false, and the other reads fall back to a resting value, so callers need no null test.
 * prepare can be called before play to build the playback graph early, and isGraphReady tells
 * whether that graph is there.
 */
#include "project/Transport.h"
#include "support/Log.h"

#include "engine/Edit.h"
#include "engine/EditPlaybackContext.h"

namespace
{
constexpr serverlog::Logger logger ("Transport");

const char* boolText (bool value)
{
    return value ? "true" : "false";
}

const char* contextText (const engine::Edit& edit)
{
    // The context is created on demand, so "null" is a normal answer before the first play or
    // prepare.
    return edit.getCurrentPlaybackContext() != nullptr ? "exists" : "null";
}
} // namespace

Transport::Transport (engine::Edit* edit) : m_edit (edit)
{
    if (m_edit != nullptr)
        logger.info ("Initialized with Tracktion Edit");
    else
        logger.info ("Warning: No Edit provided");
}

bool Transport::play()
{
    if (m_edit == nullptr)
        return false;

    auto& transport = m_edit->getTransport();
    logger.info ("Before play - isPlaying: ", boolText (transport.isPlaying()));
    logger.info ("Before play - position: ", transport.getPosition().inSeconds(), "s");
    logger.info ("Edit shouldPlay: ", boolText (m_edit->shouldPlay()));
    logger.info ("PlaybackContext: ", contextText (*m_edit));

    transport.play (false);

    logger.info ("After play - isPlaying: ", boolText (transport.isPlaying()));
    logger.info ("Play");
    return true;
}

bool Transport::stop()
{
    if (m_edit == nullptr)
        return false;

    m_edit->getTransport().stop (false, false, true);
    logger.info ("Stop");
    return true;
}

double Transport::getPosition() const
{
    if (m_edit == nullptr)
        return 0.0;
    return m_edit->getTransport().getPosition().inSeconds();
}

bool Transport::setPosition (double seconds)
{
    if (m_edit == nullptr)
        return false;

    m_edit->getTransport().setPosition (engine::TimePosition::fromSeconds (seconds));
    logger.info ("Set position: ", seconds, "s");
    return true;
}

double Transport::getBPM() const
{
    if (m_edit == nullptr)
        return 120.0;

    auto& transport = m_edit->getTransport();
    // The tempo is looked up at the playhead, so in an Edit with several tempos the answer changes
    // as the position moves.
    return m_edit->getTempoSequence().getTempoAt (transport.getPosition()).getBpm();
}

bool Transport::setBPM (double bpm)
{
    if (m_edit == nullptr)
        return false;

    // Both ends are inclusive: 10 becomes 20, 1200 becomes 960, and 128 passes unchanged.
    const double clamped = bpm < 20.0 ? 20.0 : (bpm > 960.0 ? 960.0 : bpm);

    auto& tempos = m_edit->getTempoSequence();
    // Tempo entry 0 is the one that is changed; later entries keep their bpm, so getBPM can report
    // another value once the playhead is past one of them.
    if (tempos.getNumTempos() > 0)
        if (auto* first = tempos.getTempo (0))
            first->setBpm (clamped);

    logger.info ("Set BPM: ", clamped);
    return true;
}

bool Transport::isPlaying() const
{
    return m_edit != nullptr && m_edit->getTransport().isPlaying();
}

bool Transport::isRecording() const
{
    return m_edit != nullptr && m_edit->getTransport().isRecording();
}

// Pause is derived, not stored: stopped at 2.5 s reads as paused, stopped at 0 as plain stopped.
// Without an Edit the result is 120 bpm at position 0 with all flags false. The time signature is
// a constant 4/4 and is not read from the Edit.
nlohmann::json Transport::getState() const
{
    const double position = getPosition();
    const bool playing = isPlaying();

    return {
        { "bpm", getBPM() },
        { "isPaused", ! playing && position > 0.0 },
        { "isPlaying", playing },
        { "isRecording", isRecording() },
        { "looping", isLooping() },
        { "position", position },
        { "timeSignatureDenominator", 4 },
        { "timeSignatureNumerator", 4 },
    };
}

bool Transport::setLoopRange (double startSeconds, double endSeconds)
{
    if (m_edit == nullptr)
        return false;

    m_edit->getTransport().setLoopRange ({ engine::TimePosition::fromSeconds (startSeconds),
                                           engine::TimePosition::fromSeconds (endSeconds) });
    logger.info ("Set loop range: ", startSeconds, "s - ", endSeconds, "s");
    return true;
}

bool Transport::setLooping (bool shouldLoop)
{
    if (m_edit == nullptr)
        return false;

    m_edit->getTransport().setLooping (shouldLoop);
    logger.info ("Set looping: ", boolText (shouldLoop));
    return true;
}

bool Transport::isLooping() const
{
    return m_edit != nullptr && m_edit->getTransport().isLooping();
}

bool Transport::prepare()
{
    if (m_edit == nullptr)
    {
        logger.info ("prepare() failed: m_edit is null");
        return false;
    }

    logger.info ("Preparing audio graph for playback...");
    logger.info ("Edit shouldPlay: ", boolText (m_edit->shouldPlay()));

    auto& transport = m_edit->getTransport();
    // Allocation is tried just when there is no context, so an existing one is reused and a
    // repeated call merely prepares it again.
    if (m_edit->getCurrentPlaybackContext() == nullptr)
    {
        logger.info ("Warning: No playback context available");
        logger.info ("Attempting to allocate context...");
        transport.ensureContextAllocated (false);

        if (m_edit->getCurrentPlaybackContext() == nullptr)
        {
            logger.info ("Still no playback context after allocation attempt");
            return false;
        }
        logger.info ("Context allocated successfully");
    }

    // Fetched again because the allocation above may have created it; from here on it cannot be
    // null.
    auto* context = m_edit->getCurrentPlaybackContext();
    logger.info ("Calling prepareForPlaying at position ", transport.getPosition().inSeconds(), "s");
    context->prepareForPlaying (transport.getPosition());

    logger.info ("Audio graph prepared and ready for instant playback");
    logger.info ("isPlaybackGraphAllocated: ", boolText (context->isPlaybackGraphAllocated()));
    return true;
}

bool Transport::isGraphReady() const
{
    if (m_edit == nullptr)
        return false;

    auto* context = m_edit->getCurrentPlaybackContext();
    // A context can exist without a graph, so both are tested, the pointer first.
    return context != nullptr && context->isPlaybackGraphAllocated();
}
