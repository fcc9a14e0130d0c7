#pragma once
// Measurements the effect tests share: test signals, frequency estimates, levels.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <random>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace velvane::test
{
inline std::vector<float> sine(double frequency, double rate, int count, float amplitude = 0.5f)
{
    std::vector<float> x(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        x[(size_t) i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * i / rate));
    return x;
}

inline std::vector<float> noise(int count, float amplitude, unsigned seed = 11)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> d(-amplitude, amplitude);
    std::vector<float> x(static_cast<size_t>(count));
    for (auto& v : x)
        v = d(random);
    return x;
}

// The Hann-windowed segment [start, start + count).
inline std::vector<double> hannSegment(const std::vector<float>& x, int start, int count)
{
    std::vector<double> w(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        w[(size_t) i] = (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (count - 1))) * x[(size_t) (start + i)];
    return w;
}

// Magnitude of a segment at one frequency (Goertzel).
inline double magnitudeAt(const std::vector<double>& segment, double frequency, double rate)
{
    const double c = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / rate);
    double s1 = 0.0, s2 = 0.0;
    for (double v : segment)
    {
        const double s0 = v + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - c * s1 * s2));
}

// The frequency of the largest spectral peak between lo and hi, to within 0.05 Hz.
inline double peakFrequency(const std::vector<float>& x, int start, int count, double rate, double lo, double hi)
{
    const auto segment = hannSegment(x, start, count);
    double best = lo, bestMagnitude = -1.0;
    for (double step : { 1.0, 0.05 })
    {
        const bool coarse = std::equal_to<>()(step, 1.0);
        const double from = coarse ? lo : best - 1.0;
        const double to = coarse ? hi : best + 1.0;
        for (double f = from; f <= to; f += step)
            if (const double m = magnitudeAt(segment, f, rate); m > bestMagnitude)
            {
                bestMagnitude = m;
                best = f;
            }
    }
    return best;
}

// The mean frequency from the upward zero crossings in [start, start + count), each
// placed by linear interpolation.
inline double zeroCrossingFrequency(const std::vector<float>& x, int start, int count, double rate)
{
    double first = -1.0, last = -1.0;
    int crossings = 0;
    for (int i = start + 1; i < start + count; ++i)
    {
        const float a = x[(size_t) (i - 1)], b = x[(size_t) i];
        if (a < 0.0f && b >= 0.0f)
        {
            const double t = (i - 1) + a / (a - b);
            if (first < 0.0)
                first = t;
            last = t;
            ++crossings;
        }
    }
    return crossings < 2 ? 0.0 : (crossings - 1) * rate / (last - first);
}

inline double rms(const std::vector<float>& x, int start, int count)
{
    double sum = 0.0;
    for (int i = start; i < start + count; ++i)
        sum += static_cast<double>(x[(size_t) i]) * x[(size_t) i];
    return std::sqrt(sum / count);
}

// The largest magnitude in [start, start + count); a negative count runs to the end.
inline double peak(const std::vector<float>& x, int start = 0, int count = -1)
{
    const int end = count < 0 ? static_cast<int>(x.size()) : std::min(static_cast<int>(x.size()), start + count);
    double m = 0.0;
    for (int i = start; i < end; ++i)
        m = std::max(m, static_cast<double>(std::abs(x[(size_t) i])));
    return m;
}

inline bool allFinite(const std::vector<float>& x)
{
    return std::all_of(x.begin(), x.end(), [](float v) { return std::isfinite(v); });
}

// The chain runs with flush-to-zero and denormals-are-zero; a test that renders long
// decaying tails does too, for the life of this object.
class FlushDenormals
{
public:
    FlushDenormals()
    {
#if defined(__SSE__)
        saved = _mm_getcsr();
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
    std::uint32_t saved = 0;
};

inline double toDb(double gain) { return 20.0 * std::log10(gain); }
inline float fromDb(double db) { return static_cast<float>(std::pow(10.0, db / 20.0)); }

// The centre of mass of |x| over [start, start + count): where an impulse, spread over
// neighbouring samples by interpolation, sits.
inline double centroid(const std::vector<float>& x, int start, int count)
{
    double sum = 0.0, weighted = 0.0;
    for (int i = start; i < start + count; ++i)
    {
        const double v = std::abs(static_cast<double>(x[(size_t) i]));
        sum += v;
        weighted += v * i;
    }
    return sum > 0.0 ? weighted / sum : -1.0;
}
} // namespace velvane::test
