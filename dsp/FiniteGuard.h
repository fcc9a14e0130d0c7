#pragma once

// Keeping numbers that are not finite, or absurdly large, out of the chain. A section
// whose state has gone bad (a feedback path or a filter that a huge input carried
// towards or past the float range) shows it in its output; one scan of the output per
// chunk finds it, and the section is reset there, so that it recovers within the chunk
// instead of staying silent, deafening, or passing NaN on. That chunk of its output,
// made by the bad state, is silenced: nothing of it reaches the sections after. The
// scan compares the samples' bit patterns as integers, which vectorises and needs no
// floating-point comparison that a build's optimisation flags could fold away.

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <cstring>

namespace velvane::dsp
{
// Far beyond any signal the chain carries, +400 dB over full scale, yet far enough
// below the float range that no gain of the chain carries a signal within it past that
// range: a sample beyond it comes from a state that has gone bad, as a NaN does.
inline constexpr float kSignalLimit = 1.0e20f;

namespace detail
{
inline std::uint32_t magnitudeBits(float x) noexcept
{
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits & 0x7fffffffu;
}

// Signed, so that the largest of many is found with the vector unit's signed comparisons
// (a magnitude's top bit is clear).
inline std::int64_t magnitudeBits(double x) noexcept
{
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return static_cast<std::int64_t>(bits & 0x7fffffffffffffffull);
}
} // namespace detail

// The largest magnitude among the n samples (0 for none); a NaN when one is not a number.
inline float peakOf(const float* x, int n) noexcept
{
    // For non-negative floats the order of the bit patterns is the order of the values,
    // and NaN patterns lie above every other.
    std::uint32_t largest = 0;
    for (int i = 0; i < n; ++i)
    {
        const std::uint32_t m = detail::magnitudeBits(x[i]);
        largest = m > largest ? m : largest;
    }
    float peak;
    std::memcpy(&peak, &largest, sizeof peak);
    return peak;
}

// Whether each of the n samples lies within +-limit (limit >= 0). NaN never does, and an
// infinity only when the limit is infinite.
inline bool allWithin(const float* x, int n, float limit) noexcept
{
    return detail::magnitudeBits(peakOf(x, n)) <= detail::magnitudeBits(limit);
}

// The first of the n samples beyond +-limit (limit >= 0) or not a number; n when none is.
// One pass over all of them, which vectorises, finds that none is: the usual case.
inline int firstBeyond(const float* x, int n, float limit) noexcept
{
    if (allWithin(x, n, limit))
        return n;
    const std::uint32_t bound = detail::magnitudeBits(limit);
    int i = 0;
    while (detail::magnitudeBits(x[i]) <= bound)
        ++i;
    return i;
}

inline int firstBeyond(const double* x, int n, double limit) noexcept
{
    std::int64_t largest = 0;
    for (int i = 0; i < n; ++i)
        largest = std::max(largest, detail::magnitudeBits(x[i]));
    const std::int64_t bound = detail::magnitudeBits(limit);
    if (largest <= bound)
        return n;
    int i = 0;
    while (detail::magnitudeBits(x[i]) <= bound)
        ++i;
    return i;
}

// Whether x is a finite number (neither infinite nor NaN).
inline bool isFinite(float x) noexcept { return detail::magnitudeBits(x) < 0x7f800000u; }

inline bool isFinite(double x) noexcept { return detail::magnitudeBits(x) < 0x7ff0000000000000ll; }

// x limited to +-limit; 0 when it is not a finite number.
inline float finiteWithin(float x, float limit) noexcept
{
    if (detail::magnitudeBits(x) > detail::magnitudeBits(FLT_MAX))
        return 0.0f;
    return x > limit ? limit : (x < -limit ? -limit : x);
}

namespace detail
{
// The rare path, kept out of the sections' own loops.
template <typename Reset>
[[gnu::cold, gnu::noinline]] void recover(float* left, float* right, int n, Reset& reset) noexcept
{
    reset();
    std::fill(left, left + n, 0.0f);
    if (right != nullptr)
        std::fill(right, right + n, 0.0f);
}

// One copy of the scan for every section.
[[gnu::noinline]] inline bool withinSignalLimit(const float* x, int n) noexcept
{
    return allWithin(x, n, kSignalLimit);
}
} // namespace detail

// After a section has run on a chunk: when any of its output samples is not finite or
// lies beyond kSignalLimit, its state has gone bad; reset() clears it, and the chunk
// becomes silence. `right` may be null (a mono section).
template <typename Reset>
inline void recoverIfOutOfRange(float* left, float* right, int n, Reset&& reset) noexcept
{
    if (detail::withinSignalLimit(left, n) && (right == nullptr || detail::withinSignalLimit(right, n)))
        return;
    detail::recover(left, right, n, reset);
}

template <typename Reset>
inline void recoverIfOutOfRange(float* mono, int n, Reset&& reset) noexcept
{
    recoverIfOutOfRange(mono, nullptr, n, reset);
}
} // namespace velvane::dsp
