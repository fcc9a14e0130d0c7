#pragma once
// The render itself, in pieces: the input is read, run through the plug-in and written a
// block at a time, then the tail, so that what the render holds in memory is the same
// whatever the input's length.
//
// The output is aligned with the input: the plug-in's reported latency is dropped at the
// start and rendered as many more frames at the end. Past the input's end the plug-in
// runs on silence for the tail: a fixed length, or until the output has stayed below
// -90 dBFS for 2 s (at most 30 s), ending at its last sample above -90 dBFS; the stretch
// below it that may still end the output is held back (2 s at most) until it is decided.
//
// On the way it notes what the output can't show: a stereo input whose channels differ
// (the plug-in plays one input channel, their mean), a latency the plug-in reports anew
// after an automated change, and an output that falls to exact silence for the rest of
// the input while the input plays on (a capture the plug-in muted, most likely), from
// where it fell below -120 dBFS for good.

#include "tools/io/AudioFile.h"
#include "tools/io/Console.h"
#include "tools/render/PluginHost.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velvane::render
{
// Where the input's frames come from, in order.
struct Source
{
    std::string name;        // for the notes: the file as the user named it, or empty
    int channels = 1;        // 1 or 2
    std::int64_t frames = 0; // the input's length
    // Reads the next `n` frames of every channel into `into`.
    std::function<bool(float* const* into, int n, std::string& error)> read;
};

// An automated change as the user wrote it, for the notes: "--at 2.5 quality=2".
struct TimedChange
{
    std::int64_t sample = 0;
    std::string text;
};

struct Job
{
    int channels = 2; // the plug-in's
    int block = 512;
    double rate = 48000.0;
    int latency = 0;          // as the plug-in reports it once it has settled
    std::int64_t fixedTail = -1; // frames past the input's end, or below 0 until quiet
    std::vector<host::ParameterChange> automation;
    std::vector<TimedChange> changes; // the same, as the user wrote them
};

struct Outcome
{
    io::PeakMeter inputPeak; // of the input's channels read (the first two), before any mix
    std::int64_t tailFrames = 0; // the output's length past the input's end
    bool cut = false;            // the automatic tail reached its most while the output still sounded
};

// The output quieter than this for kQuietHold ends the automatic tail, which lasts at
// most kMaxTail.
constexpr double kQuietDb = -90.0;
constexpr double kQuietHold = 2.0;
constexpr double kMaxTail = 30.0;

// The frames that `seconds` take at `rate`.
std::int64_t framesOf(double seconds, double rate);

// Runs `source` through `plugin` (prepared and settled) into `writer` (started), with
// progress and notes on `console`. False with `error` set when reading or writing fails.
bool renderStream(juce::AudioPluginInstance& plugin, const Job& job, Source& source, io::FloatWavWriter& writer,
                  io::Console& console, Outcome& outcome, std::string& error);
} // namespace velvane::render
