/*
 * Builds test signals, measures their levels and, on SSE builds, keeps the thread in the chain's
 * denormal mode while a guard object lives. The level functions take begin and an exclusive end,
 * not a count, and cut end to the vector's size, so an end past the last sample is allowed.
 */
#pragma once
// Helpers shared by the effect blocks' tests.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace velvane::test
{
// The chain runs with flush-to-zero and denormals-are-zero; the blocks' tests do too.
class FlushDenormals
{
public:
    FlushDenormals()
    {
#if defined(__SSE__)
        saved = _mm_getcsr();
        // Sets flush-to-zero (0x8000) and denormals-are-zero (0x0040); the OR keeps the rounding
        // mode and exception masks.
        _mm_setcsr(saved | 0x8040u);
#endif
    }
    ~FlushDenormals()
    {
#if defined(__SSE__)
        _mm_setcsr(saved);
#endif
    }
    FlushDenormals(const FlushDenormals&) = delete;
    FlushDenormals& operator=(const FlushDenormals&) = delete;

private:
    unsigned saved = 0;
};

inline double rms(const std::vector<float>& x, std::size_t begin, std::size_t end)
{
    end = std::min(end, x.size());
    double sum = 0.0;
    for (std::size_t i = begin; i < end; ++i)
        sum += static_cast<double>(x[i]) * x[i];
    // An empty or reversed range gives 0 instead of dividing by zero.
    return end > begin ? std::sqrt(sum / static_cast<double>(end - begin)) : 0.0;
}

inline double peak(const std::vector<float>& x, std::size_t begin = 0, std::size_t end = ~std::size_t { 0 })
{
    end = std::min(end, x.size());
    double m = 0.0;
    for (std::size_t i = begin; i < end; ++i)
        m = std::max(m, static_cast<double>(std::abs(x[i])));
    return m;
}

inline bool allFinite(const std::vector<float>& x)
{
    return std::all_of(x.begin(), x.end(), [](float v) { return std::isfinite(v); });
}

// Deterministic white noise in -level..level.
inline std::vector<float> whiteNoise(std::size_t count, float level, unsigned seed = 1)
{
    std::vector<float> v(count);
    unsigned x = seed * 2654435761u + 1u;
    for (auto& s : v)
    {
        x = x * 1664525u + 1013904223u;
        // The 24 bits kept run from 0 to 16777215 and fit a float exactly; divided by 2^23 and
        // lowered by 1 they span -1 to just under 1.
        s = level * (static_cast<float>(x >> 8) / 8388608.0f - 1.0f);
    }
    return v;
}

inline std::vector<float> sine(std::size_t count, double hz, double rate, float level)
{
    std::vector<float> v(count);
    for (std::size_t i = 0; i < count; ++i)
        v[i] = level * static_cast<float>(std::sin(2.0 * 3.14159265358979323846 * hz * static_cast<double>(i) / rate));
    return v;
}
} // namespace velvane::test
