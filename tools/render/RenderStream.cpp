#include "tools/render/RenderStream.h"

#include "plugin/ParamIDs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace velvane::render
{
namespace
{
// An input sample above this plays: a part's notes, not a quiet hum.
constexpr double kPlayingDb = -50.0;
// An output below this is silent to any ear; an output that ends in exact silence
// (a muted capture's) has fallen silent where it went below this for good.
constexpr double kSilentDb = -120.0;
// After an automated change, once this much audio has run (the plug-in applies some
// changes, the Quality's, once a fade is over), the message thread gets a turn of at most
// kMessagesWait, and from then on what waits there runs after every block: a real-time
// host's message thread runs every few milliseconds, and it is through it that the
// plug-in's timer reports a new latency to the host. (The timer touches no sound.)
constexpr double kMessagesAfter = 0.1;
constexpr int kMessagesWait = 250;

std::string timeText(std::int64_t frame, double rate)
{
    char text[48];
    std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(frame) / rate);
    return text;
}

// Frames whose writing waits on what follows, in order: a ring of fixed capacity.
class HeldFrames
{
public:
    HeldFrames(int channels, int capacity) : buffer(channels, std::max(capacity, 1)) {}

    int size() const { return count; }

    // Adds the first `n` frames of `from`; false when they don't fit.
    bool push(const juce::AudioBuffer<float>& from, int n)
    {
        if (count + n > buffer.getNumSamples())
            return false;
        for (int done = 0; done < n;)
        {
            const int at = (head + count) % buffer.getNumSamples();
            const int part = std::min(n - done, buffer.getNumSamples() - at);
            for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                buffer.copyFrom(ch, at, from, ch, done, part);
            done += part;
            count += part;
        }
        return true;
    }

    // Hands the first `n` frames to take(channels, first, frames), in at most two pieces,
    // and lets them go.
    template <typename Take>
    bool pop(int n, Take&& take)
    {
        while (n > 0)
        {
            const int part = std::min(n, buffer.getNumSamples() - head);
            if (!take(buffer.getArrayOfReadPointers(), head, part))
                return false;
            head = (head + part) % buffer.getNumSamples();
            count -= part;
            n -= part;
        }
        return true;
    }

private:
    juce::AudioBuffer<float> buffer;
    int head = 0, count = 0;
};

// One render: the input's blocks, then the tail's, each run through the plug-in and
// written aligned, with what the notes need followed on the way.
class Renderer
{
public:
    Renderer(juce::AudioPluginInstance& p, const Job& j, io::FloatWavWriter& w, io::Console& c, Outcome& o)
        : plugin(p), job(j), writer(w), console(c), outcome(o), automated(p, j.automation),
          work(j.channels, j.block), skip(j.latency), reported(j.latency)
    {
        for (const auto& change : job.changes)
            pauses.push_back({ change.sample + framesOf(kMessagesAfter, job.rate), change.text });
        std::stable_sort(pauses.begin(), pauses.end(),
                         [](const TimedChange& a, const TimedChange& b) { return a.sample < b.sample; });
        ampParameter = host::findParameter(plugin, ParamIDs::amp);
    }

    bool run(Source& source, std::string& error)
    {
        return runInput(source, error) && runTail(error);
    }

private:
    // The input, block by block: mapped onto the plug-in's channels (a mono input on
    // both, a stereo one mixed for one, as the plug-in's own mono input does), run with
    // its automation, and written from the latency's end on.
    bool runInput(Source& source, std::string& error)
    {
        const std::int64_t total = inputFrames = source.frames;
        juce::AudioBuffer<float> read(source.channels, job.block);
        io::ChannelDifference difference;
        const float playing = juce::Decibels::decibelsToGain(static_cast<float>(kPlayingDb));
        console.stage();
        for (std::int64_t start = 0; start < total; start += job.block)
        {
            const int n = static_cast<int>(std::min<std::int64_t>(job.block, total - start));
            if (!source.read(read.getArrayOfWritePointers(), n, error))
                return false;
            if (source.channels == 2 && !difference.found())
            {
                difference.watch(read.getReadPointer(0), read.getReadPointer(1), static_cast<std::uint64_t>(n));
                if (difference.found())
                    console.note(difference.note(source.name.empty() ? "the input" : source.name, job.rate,
                                                 "the plug-in"));
            }
            for (int ch = 0; ch < job.channels; ++ch)
                work.copyFrom(ch, 0, read, std::min(ch, source.channels - 1), 0, n);
            if (job.channels == 1 && source.channels == 2)
            {
                work.addFrom(0, 0, read, 1, 0, n);
                work.applyGain(0, 0, n, 0.5f);
            }
            // The input's peak is the file's, whatever the plug-in's channels; what plays
            // is what the plug-in hears: its one input channel, the mean.
            for (int i = 0; i < n; ++i)
            {
                for (int ch = 0; ch < source.channels; ++ch)
                    outcome.inputPeak.add(read.getSample(ch, i));
                float sum = 0.0f;
                for (int ch = 0; ch < job.channels; ++ch)
                    sum += work.getSample(ch, i);
                if (std::abs(sum / static_cast<float>(job.channels)) > playing)
                    lastPlaying = start + i;
            }

            automated.run(work, n);
            watchOutput(start, n);
            watchLatency(start + n);
            if (!emit(work.getArrayOfReadPointers(), 0, n, error))
                return false;
            console.progress(static_cast<double>(start + n) / static_cast<double>(total), [&] {
                return std::to_string(static_cast<int>(100.0 * static_cast<double>(start + n)
                                                       / static_cast<double>(total)))
                       + "% of " + (source.name.empty() ? std::string("the test riff") : source.name);
            });
        }
        return true;
    }

    // The tail: silence after the input, in blocks, `latency` frames to make up for the
    // delay and then the fixed length, or until the output has been quiet for kQuietHold
    // (at most kMaxTail). What the quiet stretch may still cut off is held back.
    bool runTail(std::string& error)
    {
        const bool automatic = job.fixedTail < 0;
        const std::int64_t latency = job.latency;
        const std::int64_t most = latency + (automatic ? framesOf(kMaxTail, job.rate) : job.fixedTail);
        const std::int64_t hold = framesOf(kQuietHold, job.rate);
        const float quiet = juce::Decibels::decibelsToGain(static_cast<float>(kQuietDb));
        HeldFrames held(job.channels, automatic ? static_cast<int>(hold) + job.block : 0);
        std::int64_t done = 0, written = 0; // processed, and written or dropped (automatic)
        std::int64_t sounding = latency;    // the end of the last frame above `quiet`
        console.stage();
        while (done < most && !(automatic && done >= sounding + hold))
        {
            const int n = static_cast<int>(std::min<std::int64_t>(job.block, most - done));
            juce::AudioBuffer<float> piece(work.getArrayOfWritePointers(), job.channels, 0, n);
            piece.clear();
            plugin.processBlock(piece, midi);
            watchOutput(inputFrames + done, n);
            watchLatency(inputFrames + done + n);
            for (int i = 0; i < n; ++i)
                for (int ch = 0; ch < job.channels; ++ch)
                    if (std::abs(piece.getSample(ch, i)) > quiet)
                    {
                        sounding = std::max(sounding, done + i + 1);
                        break;
                    }
            if (!automatic)
            {
                if (!emit(work.getArrayOfReadPointers(), 0, n, error))
                    return false;
            }
            else
            {
                if (!held.push(work, n))
                {
                    error = "the tail held back more than it can hold";
                    return false;
                }
                const auto decided = static_cast<int>(std::min(sounding, done + n) - written);
                if (decided > 0 && !held.pop(decided, [&](const float* const* data, int first, int frames) {
                        return emit(data, first, frames, error);
                    }))
                    return false;
                written += std::max(decided, 0);
            }
            done += n;
            console.progress(static_cast<double>(done) / static_cast<double>(most), [&] {
                const auto past = static_cast<double>(std::max<std::int64_t>(done - latency, 0));
                char text[64];
                std::snprintf(text, sizeof text, "the tail: %.1f s", past / job.rate);
                return std::string(text);
            });
        }
        console.endProgress();
        if (automatic)
        {
            outcome.cut = sounding + hold > done && done >= most;
            outcome.tailFrames = std::min(sounding, most) - latency;
        }
        else
            outcome.tailFrames = job.fixedTail;
        noteSilence();
        return true;
    }

    // Writes processed frames, the first `latency` of the whole render dropped.
    bool emit(const float* const* data, int first, int n, std::string& error)
    {
        const int dropped = static_cast<int>(std::min<std::int64_t>(skip, n));
        skip -= dropped;
        return n == dropped
               || writer.append(data, static_cast<std::uint64_t>(first + dropped),
                                static_cast<std::uint64_t>(n - dropped), error);
    }

    // Follows the last processed frames that are not exactly 0 and that are above
    // kSilentDb, up to the input's end in the aligned output (`latency` frames into the
    // tail), from the `n` frames of `work` processed from `processed` on.
    void watchOutput(std::int64_t processed, int n)
    {
        const auto upTo = static_cast<int>(std::clamp<std::int64_t>(inputFrames + job.latency - processed, 0, n));
        const float silent = juce::Decibels::decibelsToGain(static_cast<float>(kSilentDb), -200.0f);
        for (int i = upTo - 1; i >= 0 && lastAudible < processed + i; --i)
            for (int ch = 0; ch < job.channels; ++ch)
            {
                const float x = work.getSample(ch, i);
                if (std::fpclassify(x) != FP_ZERO)
                    lastNonZero = std::max(lastNonZero, processed + i);
                if (!(std::abs(x) <= silent))
                    lastAudible = std::max(lastAudible, processed + i);
            }
    }

    // An output that is exactly 0 from some frame to the input's end, while the input
    // still plays there, is said so: nothing else shows it but a silent file.
    void noteSilence()
    {
        const std::int64_t zeroFrom = std::max<std::int64_t>(0, lastNonZero + 1 - job.latency);
        const std::int64_t silentFrom = std::max<std::int64_t>(0, lastAudible + 1 - job.latency);
        if (zeroFrom >= inputFrames || lastPlaying < silentFrom)
            return;
        std::string cause = "the noise gate may be holding it shut, or the levels turned all the way down";
        if (ampParameter != nullptr && ampParameter->getValue() > 0.99f) // CAPTURE, the last amp
            cause = "most likely the plug-in muted the capture, whose output went out of range (infinite, not a "
                    "number, or far past full scale): load another capture";
        console.note("the output falls silent at " + timeText(silentFrom, job.rate)
                     + (zeroFrom > silentFrom ? " (every sample 0 from " + timeText(zeroFrom, job.rate) + ")"
                                              : std::string(" (every sample 0)"))
                     + " and stays so to the input's end, while the input plays on: " + cause);
    }

    // Reads the latency the host sees, giving the message thread a turn after automated
    // changes; a new one is said, with what it does to the output's alignment.
    void watchLatency(std::int64_t processed)
    {
        std::string after; // the changes that the message thread's turn follows
        if (nextPause < pauses.size() && processed >= pauses[nextPause].sample)
        {
            for (; nextPause < pauses.size() && processed >= pauses[nextPause].sample; ++nextPause)
                after += (after.empty() ? " (after " : ", ") + pauses[nextPause].text;
            after += ")";
            host::runMessagesUntil([&] { return plugin.getLatencySamples() != reported; }, kMessagesWait);
        }
        else if (nextPause > 0)
            host::runPendingMessages();
        const int latency = plugin.getLatencySamples();
        if (latency == reported)
            return;
        const int off = latency - job.latency;
        console.note("the plug-in's latency changed from " + std::to_string(reported) + " to "
                     + std::to_string(latency) + " samples by " + timeText(processed, job.rate)
                     + after + ": the render keeps the alignment of the start, so from there on the output is "
                     + (off == 0 ? std::string("aligned again")
                                 : std::to_string(std::abs(off)) + " samples " + (off > 0 ? "late" : "early")));
        reported = latency;
    }

    juce::AudioPluginInstance& plugin;
    const Job& job;
    io::FloatWavWriter& writer;
    io::Console& console;
    Outcome& outcome;
    host::AutomatedRun automated;
    juce::AudioBuffer<float> work;
    juce::MidiBuffer midi;
    juce::AudioProcessorParameter* ampParameter = nullptr;
    std::int64_t skip = 0;             // processed frames still to drop at the start
    std::int64_t inputFrames = 0;      // the input's length, once run
    std::int64_t lastNonZero = -1;     // the last processed frame that is not exactly 0
    std::int64_t lastAudible = -1;     // the last processed frame above kSilentDb
    std::int64_t lastPlaying = -1;     // the last input frame that plays
    int reported = 0;                  // the latency last seen
    std::vector<TimedChange> pauses;   // when the message thread gets a turn, after which change
    size_t nextPause = 0;
};
} // namespace

std::int64_t framesOf(double seconds, double rate) { return std::llround(seconds * rate); }

bool renderStream(juce::AudioPluginInstance& plugin, const Job& job, Source& source, io::FloatWavWriter& writer,
                  io::Console& console, Outcome& outcome, std::string& error)
{
    Renderer renderer(plugin, job, writer, console, outcome);
    return renderer.run(source, error);
}
} // namespace velvane::render
