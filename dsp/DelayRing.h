#pragma once

#include "dsp/SwitchFade.h"

#include <cmath>
#include <cstddef>
#include <vector>

namespace velvane::dsp
{
// The ring of samples of a delay line, cleared in constant time.
//
// Zeroing a ring of several megabytes would make the audio callback in which a section
// stops many times longer than any other, so clear() leaves the memory alone and
// forgets what it holds instead: the owner writes again from index 0, one index after
// the other, and every position above the highest index written since reads as 0,
// which is what a zeroed ring would give there. Once the writes have gone all the way
// round, every position holds a sample written since the clear and reads as it is.
class DelayRing
{
public:
    DelayRing() = default;
    explicit DelayRing(std::size_t length) { allocate(length); }

    // `length` zeroed samples, every one of them readable. Allocates.
    void allocate(std::size_t length)
    {
        samples.assign(length, 0.0f);
        written = length;
    }

    // Forgets the contents without touching them: every position reads as 0 until it is
    // written again. The owner's next write must be at index 0.
    void clear() noexcept { written = 0; }

    void write(std::size_t index, float x) noexcept
    {
        samples[index] = x;
        if (index >= written)
            written = index + 1;
    }

    float operator[](std::size_t index) const noexcept { return index < written ? samples[index] : 0.0f; }

    // Linear interpolation at position p, taken modulo the length, which must be a power
    // of two. p must be finite; the index is masked, so no read leaves the ring.
    float readFractional(double p) const noexcept
    {
        const auto size = samples.size();
        const std::size_t mask = size - 1;
        const double n = static_cast<double>(size);
        const double a = p - n * std::floor(p / n);
        const double whole = std::floor(a);
        const auto i = static_cast<std::size_t>(static_cast<long long>(whole)) & mask;
        return interpolate(i, static_cast<float>(a - whole));
    }

    // Linear interpolation `fraction` of the way from the sample at index i to the next
    // one (index 0 after the last).
    float interpolate(std::size_t i, float fraction) const noexcept
    {
        // Both samples written since the clear and the second not wrapped round: the
        // usual case, with one test.
        if (i + 1 < written)
            return samples[i] + (samples[i + 1] - samples[i]) * fraction;
        const float x0 = (*this)[i];
        const float x1 = (*this)[i + 1 == samples.size() ? 0 : i + 1];
        return x0 + (x1 - x0) * fraction;
    }

    std::size_t size() const noexcept { return samples.size(); }

    // How many positions, from index 0 up, hold samples written since the last clear
    // (all of them once the writes have gone round).
    std::size_t writtenLength() const noexcept { return written; }
    // The memory as it is, whatever clear() left in it: for inspection.
    const std::vector<float>& memory() const noexcept { return samples; }

private:
    std::vector<float> samples;
    std::size_t written = 0;
};

// The gain of a ring's input after a reset. The ring then starts from silence, and a
// signal that is already playing would enter it as a step, heard as a click when a read
// head reaches it; so the input fades in over 5 ms instead, along an S-curve: a
// straight ramp would bend sharply where it starts and ends, which a low note, read out
// of the ring while the section fades in, hears as two clicks.
class RingInputFade
{
public:
    void prepare(double rate) noexcept { fade.prepare(rate, 0.005); }
    void restart() noexcept { fade.settle(true); }
    // The gain for the next sample.
    float next() noexcept { return fade.next(false); }

private:
    SwitchFade fade;
};
} // namespace velvane::dsp
