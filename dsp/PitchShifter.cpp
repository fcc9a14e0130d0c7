/*
 * Sizes the shifter's ring and holds both read heads inside it, keeping the requested delays apart
 * from the limited ones so that a longer ring can honour them later.
 */
#include "dsp/PitchShifter.h"

#include <algorithm>

using namespace velvane::dsp;

void PitchShifter::prepare(double rate, double maxMs, double extraMs)
{
    sampleRate = usableSampleRate(rate);
    double span = (maxMs + extraMs + 10.0) * 0.001 * sampleRate;
    if (!std::isfinite(span) || span < 0.0)
        span = 0.0;
    // A power of two lets the write index wrap with a mask: 60 ms at 48 kHz needs 3368 samples and
    // gets 4096.
    const auto length = nextPowerOfTwo(8 + static_cast<std::size_t>(span));
    ring.allocate(length);
    mask = static_cast<int>(length - 1);
    inputFade.prepare(sampleRate);
    limitDelays();
    reset();
}

void PitchShifter::setWindow(double samples) noexcept
{
    if (std::isfinite(samples))
        requestedWindow = samples;
    limitDelays();
}

void PitchShifter::setBaseDelay(double samples) noexcept
{
    if (std::isfinite(samples))
        requestedBaseDelay = samples;
    limitDelays();
}

void PitchShifter::setIncrement(double value) noexcept
{
    increment = std::isfinite(value) ? value : 0.0;
}

void PitchShifter::limitDelays() noexcept
{
    const double longest = static_cast<double>(ring.size()) - 2.0;
    // The window is served first and the base delay gets the rest: in a 4096 ring, a window of
    // 4000 leaves at most 94.
    window = std::clamp(requestedWindow, 1.0, std::max(1.0, longest));
    baseDelay = std::clamp(requestedBaseDelay, 0.0, std::max(0.0, longest - window));
}

void PitchShifter::reset() noexcept
{
    ring.clear();
    writeIndex = 0;
    phase = 0.0;
    inputFade.restart();
}
