/*
 * Renders an Edit offline into memory and then to an audio file. createRenderTask checks the
 * parameters and builds the task on the message thread, where it snapshots the mix graph, claims
 * the graph's plug-ins and allocates the whole output. Repeated runJob calls fill that buffer, and
 * the last one applies gain and dither and writes the file. The claims sit in one message-thread
 * list, which lets playback contexts wait for a rebuild until the last claim ends. A separate
 * scoped object turns off clip slots on chosen tracks and restores them afterwards.
 */
#include "engine/Renderer.h"

#include "engine/Edit.h"
#include "engine/EditPlaybackContext.h"
#include "engine/MessageThread.h"
#include "engine/MixGraph.h"
#include "engine/Track.h"

#include <cmath>
#include <limits>

namespace engine
{

//==============================================================================
struct ScopedClipSlotDisabler::Saved
{
    // Parallel lists: previous[i] is the earlier setting of tracks[i]. The struct is shared with
    // the message-thread callbacks, so it may outlive the disabler.
    juce::ReferenceCountedArray<ClipTrack> tracks;
    std::vector<bool> previous;

    void restore()
    {
        for (int i = 0; i < tracks.size(); ++i)
            tracks.getUnchecked (i)->setClipSlotsEnabled (previous[static_cast<size_t> (i)]);
        tracks.clear();   // released here, on the message thread
        previous.clear();
    }
};

ScopedClipSlotDisabler::ScopedClipSlotDisabler (Edit& edit, const juce::BigInteger& selection,
                                                std::function<bool()> abortTest)
    : saved (std::make_shared<Saved>()), shouldAbort (std::move (abortTest))
{
    // The callback captures the shared state rather than this, so what it writes to stays valid
    // however the wait ends.
    auto s = saved;
    auto* e = &edit;
    callOnMessageThreadAndWait ([s, e, selection]
    {
        auto all = getAllTracks (*e);
        for (int i = 0; i < all.size(); ++i)
        {
            // Bits index the full track list, so tracks of other types take up a number although
            // they are skipped below.
            if (! selection[i])
                continue;
            if (auto* t = dynamic_cast<AudioTrack*> (all.getUnchecked (i).get()))
            {
                s->tracks.add (t);
                // Saved before the change, so a track whose slots were already off stays off after
                // restore().
                s->previous.push_back (t->areClipSlotsEnabled());
                t->setClipSlotsEnabled (false);
            }
        }
    }, shouldAbort);
}

ScopedClipSlotDisabler::~ScopedClipSlotDisabler()
{
    auto s = std::move (saved);
    try
    {
        // Destructors are noexcept by default, so an exception leaving this one would end the
        // program.
        postToMessageThreadAndWait ([s] { s->restore(); }, shouldAbort);
    }
    catch (...)
    {
    }
}

//==============================================================================
namespace
{
    // Message thread only, like the tasks' creation and release.
    struct RenderHolds
    {
        // Not owned: a task's graph keeps its plug-ins alive until releasePlugins has run.
        std::vector<const Plugin*> plugins;
        std::vector<EditPlaybackContext*> waiting;
    };

    RenderHolds& holds()
    {
        static RenderHolds h;
        return h;
    }
}

bool Renderer::isAnyPluginHeldByRenderTask (const juce::ReferenceCountedArray<Plugin>& plugins)
{
    auto& held = holds().plugins;
    for (auto* p : plugins)
        if (std::find (held.begin(), held.end(), p) != held.end())
            return true;
    return false;
}

void Renderer::rebuildWhenRenderTasksEnd (EditPlaybackContext* context)
{
    // Duplicates are refused, so a context that asks twice is rebuilt once.
    auto& waiting = holds().waiting;
    if (std::find (waiting.begin(), waiting.end(), context) == waiting.end())
        waiting.push_back (context);
}

void Renderer::forgetPlaybackContext (EditPlaybackContext* context)
{
    // The list stores raw pointers, so a context must be forgotten before it is destroyed.
    auto& waiting = holds().waiting;
    waiting.erase (std::remove (waiting.begin(), waiting.end(), context), waiting.end());
}

void Renderer::holdPlugins (const juce::ReferenceCountedArray<Plugin>& plugins)
{
    // Renders are serialised by their callers; two live tasks never share one.
    jassert (! isAnyPluginHeldByRenderTask (plugins));
    for (auto* p : plugins)
        holds().plugins.push_back (p);
}

void Renderer::releasePlugins (const juce::ReferenceCountedArray<Plugin>& plugins)
{
    auto& held = holds().plugins;
    for (auto* p : plugins)
        if (auto it = std::find (held.begin(), held.end(), p); it != held.end())
            held.erase (it);

    // Waiting contexts stay waiting while another task still holds a plug-in, even one they do not
    // use.
    if (! held.empty())
        return;

    // Moved out first, so that a context which asks again during the loop joins a fresh list
    // instead of changing the one being walked.
    auto waiting = std::move (holds().waiting);
    holds().waiting.clear();
    for (auto* c : waiting)
        c->triggerRebuild();
}

//==============================================================================
Renderer::Parameters::Parameters (Edit& e) : edit (&e) {}

namespace
{
    bool isUsable (const Renderer::Parameters& p, std::int64_t& totalSamples)
    {
        // Written as ! (rate > 0) so that NaN is refused too.
        if (p.edit == nullptr || p.blockSizeForAudio <= 0 || ! (p.sampleRateForAudio > 0)
            || ! std::isfinite (p.sampleRateForAudio))
            return false;

        const double length = p.time.getLength().inSeconds();
        if (! std::isfinite (length) || length <= 0 || length > Renderer::maxRenderSeconds)
            return false;

        // A negative or non-finite allowance counts as zero and does not refuse the render.
        const double allowance = p.endAllowance.inSeconds();
        const double seconds = length + (std::isfinite (allowance) && allowance > 0 ? allowance : 0.0);
        // Rounded up to keep a partial last sample: 1.00001 s at 44100 Hz is 44100.441 samples and
        // gives 44101. The int limit is needed because AudioBuffer sizes are ints.
        const double samples = std::ceil (seconds * p.sampleRateForAudio);
        if (! (samples >= 1) || samples > std::numeric_limits<int>::max())
            return false;

        totalSamples = static_cast<std::int64_t> (samples);
        return true;
    }
}

std::unique_ptr<Renderer::RenderTask> Renderer::createRenderTask (const Parameters& params, const juce::String& description,
                                                                  std::atomic<float>* progress,
                                                                  juce::AudioFormatWriter::ThreadedWriter::IncomingDataReceiver*)
{
    std::int64_t total = 0;
    if (! isUsable (params, total))
        return {};

    // The snapshot reads the Edit, which belongs to the message thread.
    auto result = std::make_shared<std::unique_ptr<RenderTask>>();
    // The result holder is shared with the callback, so it lives as long as either side uses it.
    // It stays null until the callback has built a task.
    callOnMessageThreadAndWait ([result, params, description, progress]
    {
        result->reset (new RenderTask (params, description, progress));
    });

    return std::move (*result);
}

Renderer::RenderTask::RenderTask (const Parameters& p, const juce::String& d, std::atomic<float>* out)
    : params (p), description (d), progressOut (out)
{
    // Run again to fill in total; createRenderTask has already turned away parameters that fail.
    isUsable (params, total);

    const MixGraph::RenderMode mode { params.usePlugins };
    graph = MixGraph::build (*params.edit, params.sampleRateForAudio, params.blockSizeForAudio, &params.tracksToDo, &mode);

    const auto plugins = graph->getAllPlugins();
    // The holds must be in place first, because the test below looks for the live plug-ins among
    // them.
    holdPlugins (plugins);

    // A live graph using these plug-ins goes silent before they are
    // prepared for the render.
    if (auto* live = params.edit->getCurrentPlaybackContext())
        if (isAnyPluginHeldByRenderTask (live->getPublishedPlugins()))
            live->rebuildNow();

    // Uses the graph's own maximum block size, which is also the largest block runJob asks for.
    for (auto* plugin : plugins)
        plugin->prepare (params.sampleRateForAudio, graph->getMaxBlockSize());

    // isUsable kept total within int range, so the cast keeps its value. setSize does not clear
    // new samples by default.
    audio.setSize (2, static_cast<int> (total));
    audio.clear();
}

Renderer::RenderTask::~RenderTask()
{
    if (graph == nullptr)
        return;

    // The graph holds plug-in references: they go on the message thread.
    std::shared_ptr<MixGraph> g (graph.release());
    postToMessageThread ([g]() mutable
    {
        // The holds end while the graph still keeps the plug-ins alive; the last references may go
        // with the graph.
        releasePlugins (g->getAllPlugins());
        g.reset();
    });
}

Renderer::RenderTask::JobStatus Renderer::RenderTask::runJob()
{
    // finish() has emptied the buffer by then, so a late call must not render or write again.
    if (finished)
        return JobStatus::jobHasFinished;

    const auto rate = params.sampleRateForAudio;
    const int block = graph->getMaxBlockSize();
    // One second of audio is a goal, not a hard stop, since blocks are shortened at total and not
    // at chunkEnd. At 44100 Hz with blocks of 512, the first call of a long render ends at 87 *
    // 512 = 44544.
    const auto chunkEnd = std::min (total, rendered + static_cast<std::int64_t> (std::ceil (rate)));

    while (rendered < chunkEnd)
    {
        const int n = static_cast<int> (std::min<std::int64_t> (block, total - rendered));
        float* outputs[2] { audio.getWritePointer (0, static_cast<int> (rendered)),
                            audio.getWritePointer (1, static_cast<int> (rendered)) };
        graph->process (outputs, 2, 0, n, { true, rendered });
        rendered += n;
    }

    // Reaches 1 before finish() has processed and written the audio, so completion is told by
    // jobHasFinished and not by this value.
    progress.store (static_cast<float> (static_cast<double> (rendered) / static_cast<double> (total)));
    if (progressOut != nullptr)
        progressOut->store (progress.load());

    if (rendered < total)
        return JobStatus::jobNeedsRunningAgain;

    finish();
    return JobStatus::jobHasFinished;
}

void Renderer::RenderTask::finish()
{
    finished = true;
    const int n = audio.getNumSamples();

    // Peak normalising wins if both flags are set. A target of -6 dB is a gain of about 0.501, so
    // a peak of 0.25 is scaled by about 2. A silent render is left alone, which avoids dividing by
    // zero.
    if (params.shouldNormalise)
    {
        const float peak = audio.getMagnitude (0, n);
        if (peak > 0)
            audio.applyGain (juce::Decibels::decibelsToGain (params.normaliseToLevelDb) / peak);
    }
    else if (params.shouldNormaliseByRMS)
    {
        // One RMS over both channels and every sample.
        double sum = 0.0;
        for (int ch = 0; ch < 2; ++ch)
        {
            const auto* d = audio.getReadPointer (ch);
            for (int i = 0; i < n; ++i)
                sum += static_cast<double> (d[i]) * d[i];
        }
        // The divisor counts the samples of both channels: a constant 0.5 on the left and silence
        // on the right give sqrt (0.125), about 0.354.
        const double rms = std::sqrt (sum / (2.0 * n));
        if (rms > 0)
            audio.applyGain (static_cast<float> (juce::Decibels::decibelsToGain (static_cast<double> (params.normaliseToLevelDb)) / rms));
    }

    // Comes after the gain, which would otherwise scale the noise as well.
    if (params.ditheringEnabled && params.bitDepth > 0 && params.bitDepth < 32)
    {
        // TPDF at one LSB; a fixed seed keeps renders repeatable, and exact
        // zeros stay zero so silence stays silent.
        const float lsb = 1.0f / static_cast<float> (1 << (juce::jlimit (2, 31, params.bitDepth) - 1));
        juce::Random random (0x5eed);
        for (int ch = 0; ch < 2; ++ch)
        {
            auto* d = audio.getWritePointer (ch);
            // Two values from 0 to 1, summed and less 1, lie between -1 and 1 and cluster around
            // 0, so the noise stays within one step: 1/32768 at 16 bits.
            for (int i = 0; i < n; ++i)
                if (d[i] != 0.0f)
                    d[i] += (random.nextFloat() + random.nextFloat() - 1.0f) * lsb;
        }
    }

    // write() reads the buffer, so it must run before the buffer is emptied.
    wroteFile.store (write());
    audio.setSize (0, 0);   // the render can be large; keep it no longer
}

bool Renderer::RenderTask::write()
{
    // Without a destination the render still runs in full, and wroteFile ends up false.
    if (params.destFile == juce::File())
        return false;

    juce::WavAudioFormat wav;
    auto* format = params.audioFormat != nullptr ? params.audioFormat : &wav;

    params.destFile.getParentDirectory().createDirectory();
    // The audio goes to a temporary file that replaces the target at the end, so a failed write
    // does not leave a half-written target.
    juce::TemporaryFile temp (params.destFile);
    auto stream = std::make_unique<juce::FileOutputStream> (temp.getFile());
    if (stream->failedToOpen())
        return false;

    // On failure the writer leaves the stream to us; on success it owns it.
    std::unique_ptr<juce::AudioFormatWriter> writer (
        format->createWriterFor (stream.get(), params.sampleRateForAudio, 2,
                                 params.bitDepth, {}, 0));
    if (writer == nullptr)
        return false;   // the stream and the partial file go with their owners
    // The writer now owns the stream; without the release both would delete it.
    stream.release();

    const bool written = writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    // Destroying the writer completes and closes the file, which must happen before it replaces
    // the target.
    writer.reset();

    return written && temp.overwriteTargetFileWithTemporary();
}

} // namespace engine
