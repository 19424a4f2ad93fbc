/*
 * Collects peak levels from audio blocks and hands them to its clients, which read and clear them
 * at their own pace. Measurer and clients share one reference-counted block holding the lock, the
 * client list and an alive flag, so either side may be destroyed first. Peaks and the overload
 * flag are atomics in the client; the lock guards the list and the alive flag.
 */
#include "engine/LevelMeasurer.h"

namespace engine
{

namespace
{
    constexpr float minDb = -100.0f;
}

LevelMeasurer::Client::Client() = default;

LevelMeasurer::Client::~Client()
{
    if (auto a = attachment)
    {
        const juce::SpinLock::ScopedLockType sl (a->lock);
        a->clients.removeAllInstancesOf (this);
    }
}

float LevelMeasurer::Client::getAndClearAudioLevel (int side)
{
    if (side < 0 || side > 1)
        return minDb;

    // Cleared even when detached, so an old peak cannot show up later.
    const float peak = peaks[side].exchange (0.0f);

    if (! isAttached())
        return minDb;

    return juce::Decibels::gainToDecibels (peak, minDb);
}

bool LevelMeasurer::Client::getAndClearOverload()
{
    const bool was = overload.exchange (false);
    return was && isAttached();
}

void LevelMeasurer::Client::reset()
{
    peaks[0].store (0.0f);
    peaks[1].store (0.0f);
    overload.store (false);
}

bool LevelMeasurer::Client::isAttached() const
{
    auto a = attachment;
    if (a == nullptr)
        return false;
    const juce::SpinLock::ScopedLockType sl (a->lock);
    return a->measurerAlive;
}

void LevelMeasurer::Client::updatePeak (int side, float gain) noexcept
{
    auto& p = peaks[side];
    float current = p.load (std::memory_order_relaxed);
    // A failed exchange reloads current, so the loop ends once gain is stored or a peak at least
    // as high is found there.
    while (gain > current && ! p.compare_exchange_weak (current, gain, std::memory_order_relaxed))
    {
    }

    if (gain > 1.0f)
        overload.store (true, std::memory_order_relaxed);
}

LevelMeasurer::LevelMeasurer() : shared (std::make_shared<LevelMeasurerShared>())
{
    shared->clients.ensureStorageAllocated (8);
}

LevelMeasurer::~LevelMeasurer()
{
    const juce::SpinLock::ScopedLockType sl (shared->lock);
    // Clients still holding the shared block see this and report minDb until they are attached
    // elsewhere.
    shared->measurerAlive = false;
    shared->clients.clear();
}

void LevelMeasurer::addClient (Client& c)
{
    if (c.attachment == shared)
        return;

    if (c.attachment != nullptr)
    {
        // The old lock is released before the new one is taken, so the two are never held
        // together.
        const juce::SpinLock::ScopedLockType sl (c.attachment->lock);
        c.attachment->clients.removeAllInstancesOf (&c);
    }

    c.reset();
    const juce::SpinLock::ScopedLockType sl (shared->lock);
    shared->clients.add (&c);
    c.attachment = shared;
}

void LevelMeasurer::removeClient (Client& c)
{
    if (c.attachment != shared)
        return;

    {
        const juce::SpinLock::ScopedLockType sl (shared->lock);
        shared->clients.removeAllInstancesOf (&c);
    }
    c.attachment.reset();
}

void LevelMeasurer::clear()
{
    const juce::SpinLock::ScopedLockType sl (shared->lock);
    for (auto* c : shared->clients)
        c->reset();
}

void LevelMeasurer::processBuffer (const juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept
{
    float left = 0.0f, right = 0.0f;

    if (buffer.getNumChannels() > 0)
        left = buffer.getMagnitude (0, startSample, numSamples);

    // Mono input shows the same level on both sides.
    right = buffer.getNumChannels() > 1 ? buffer.getMagnitude (1, startSample, numSamples) : left;
    pushLevels (left, right);
}

void LevelMeasurer::pushLevels (float leftPeak, float rightPeak) noexcept
{
    // Drops this block's peaks rather than waiting for another thread.
    const juce::SpinLock::ScopedTryLockType tl (shared->lock);
    if (! tl.isLocked())
        return;

    for (auto* c : shared->clients)
    {
        c->updatePeak (0, leftPeak);
        c->updatePeak (1, rightPeak);
    }
}

} // namespace engine
