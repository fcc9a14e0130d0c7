/*
 * Turns a table of analog filter sections into an impulse response for a cabinet. The sections'
 * magnitudes are multiplied into one curve, the curve is sampled on an FFT grid, and its logarithm
 * gains a minimum phase through the cepstrum. The result is cut to length, given a reflection
 * where the cabinet has one, faded, and finally scaled by the loudness normaliser. Nothing here
 * keeps state between calls, and the curve carries magnitude only.
 */
#include "dsp/CabinetIr.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace
{
using cd = std::complex<double>;

enum class SectionType { peak, highPass, lowPass };

struct Section
{
    SectionType type;
    // gainDb matters to peak sections only; the high-pass and low-pass entries carry 0 there and
    // the curve doesn't read it.
    double f0, q, gainDb;
};

// Each row needs all eight entries. A shorter one would be filled up with zeroed sections, and a
// peak with an f0 of 0 divides by zero in the curve.
constexpr int kSectionsPerCabinet = 8;

constexpr Section kCabinetSections[4][kSectionsPerCabinet] = {
    // 2x12 Open Back
    {{SectionType::peak, 150, 1.2, 1.5}, {SectionType::highPass, 85, 0.75, 0}, {SectionType::peak, 480, 1, -2},
     {SectionType::peak, 2400, 1.4, 3}, {SectionType::peak, 4300, 2, 2.5}, {SectionType::lowPass, 6200, 0.8, 0},
     {SectionType::lowPass, 8000, 0.7, 0}, {SectionType::lowPass, 10500, 0.6, 0}},
    // 2x12 Vintage Alnico
    {{SectionType::peak, 180, 1.2, 1}, {SectionType::highPass, 100, 0.8, 0}, {SectionType::peak, 800, 1.2, -1.5},
     {SectionType::peak, 2900, 1.6, 4.5}, {SectionType::peak, 4300, 2.5, -2}, {SectionType::lowPass, 5600, 0.85, 0},
     {SectionType::lowPass, 7200, 0.7, 0}, {SectionType::lowPass, 9500, 0.6, 0}},
    // 4x12 Vintage
    {{SectionType::peak, 210, 1, 1.5}, {SectionType::highPass, 75, 1.2, 0}, {SectionType::peak, 650, 1, -1},
     {SectionType::peak, 1800, 1.2, 3}, {SectionType::peak, 3300, 2.5, -2.5}, {SectionType::lowPass, 4700, 0.8, 0},
     {SectionType::lowPass, 6000, 0.7, 0}, {SectionType::lowPass, 9000, 0.6, 0}},
    // 1x12 Open Back
    {{SectionType::peak, 240, 1.2, 2}, {SectionType::highPass, 115, 0.8, 0}, {SectionType::peak, 900, 1.4, 2},
     {SectionType::peak, 2300, 1.6, 3}, {SectionType::peak, 3600, 3, -3}, {SectionType::lowPass, 5200, 0.85, 0},
     {SectionType::lowPass, 6600, 0.7, 0}, {SectionType::lowPass, 9000, 0.6, 0}},
};

int clampCabinet(int index)
{
    return (index >= 0 && index <= 2) ? index : 3;
}

// Delay of the baffle reflection in samples at 48 kHz, and its level.
constexpr int kReflectionDelay = 52;
constexpr double kReflectionLevel = 0.22;
constexpr int kFadeLength = 512;
} // namespace

// At f = f0 the real part of the denominator vanishes and the magnitude is q, so a q of 0.75 gives
// about -2.5 dB at the corner.
double analogHighPassMagnitude(double f, double f0, double q)
{
    const double u = f / f0;
    return std::abs(cd(-u * u, 0.0) / cd(1.0 - u * u, u / q));
}

double analogLowPassMagnitude(double f, double f0, double q)
{
    const double u = f / f0;
    return std::abs(cd(1.0, 0.0) / cd(1.0 - u * u, u / q));
}

// Numerator and denominator differ only in where A stands, so far from f0 the ratio tends to 1. At
// f0 it is A squared, which is why A takes gainDb / 40: 3 dB gives an A of about 1.189 and a
// magnitude of 1.413.
double analogPeakMagnitude(double f, double f0, double q, double gainDb)
{
    const double u = f / f0;
    const double A = std::pow(10.0, gainDb / 40.0);
    return std::abs(cd(1.0 - u * u, u * A / q) / cd(1.0 - u * u, u / (A * q)));
}

double cabinetCurveMagnitude(int cabinetIndex, double frequencyHz)
{
    double magnitude = 1.0;
    for (const Section& s : kCabinetSections[clampCabinet(cabinetIndex)])
    {
        switch (s.type)
        {
            case SectionType::peak:     magnitude *= analogPeakMagnitude(frequencyHz, s.f0, s.q, s.gainDb); break;
            case SectionType::highPass: magnitude *= analogHighPassMagnitude(frequencyHz, s.f0, s.q); break;
            case SectionType::lowPass:  magnitude *= analogLowPassMagnitude(frequencyHz, s.f0, s.q); break;
        }
    }
    return magnitude;
}

void fftInPlace(std::vector<std::complex<double>>& data, bool inverse)
{
    const size_t n = data.size();
    if (n < 2 || (n & (n - 1)) != 0)
        return;

    // Bit-reversal permutation.
    for (size_t i = 1, j = 0; i < n; ++i)
    {
        // Adds one to j with the carry running from the top bit down, so j stays the bit reversal
        // of i. With n = 8, i = 1, 2, 3 gives j = 4, 2, 6.
        size_t bit = n >> 1;
        for (; (j & bit) != 0; bit >>= 1)
            j ^= bit;
        j |= bit;
        if (i < j)
            std::swap(data[i], data[j]);
    }

    // Butterflies; the twiddle factor advances by multiplication.
    for (size_t len = 2; len <= n; len <<= 1)
    {
        const double angle = (inverse ? 2.0 : -2.0) * std::numbers::pi / (double) len;
        const cd step = std::polar(1.0, angle);
        const size_t half = len / 2;
        for (size_t start = 0; start < n; start += len)
        {
            cd w(1.0, 0.0);
            for (size_t k = 0; k < half; ++k)
            {
                const cd a = data[start + k];
                const cd b = data[start + k + half] * w;
                data[start + k] = a + b;
                data[start + k + half] = a - b;
                w *= step;
            }
        }
    }

    if (inverse)
    {
        const double scale = 1.0 / (double) n;
        for (auto& v : data)
            v *= scale;
    }
}

std::vector<float> buildCabinetIr(int cabinetIndex)
{
    const int index = clampCabinet(cabinetIndex);
    constexpr int N = 16384;
    constexpr int half = N / 2;
    const double fs = kCabinetIrSampleRate;

    std::vector<float> h((size_t) kCabinetIrLength, 0.0f);
    {
        std::vector<cd> x((size_t) N);

        // Log magnitude of the curve, mirrored into a real, even spectrum.
        for (int i = 0; i <= half; ++i)
        {
            // Bins are about 2.93 Hz apart. Bin 0 is evaluated at 1 Hz, since the high-pass is 0
            // at 0 Hz and has no finite logarithm there.
            const double f = std::max(i * fs / N, 1.0);
            const double logMag = std::log(std::max(cabinetCurveMagnitude(index, f), 1.0e-7));
            x[(size_t) i] = cd(logMag, 0.0);
            // Bins 0 and half are their own mirror images.
            if (i >= 1 && i < half)
                x[(size_t) (N - i)] = cd(logMag, 0.0);
        }

        // Real cepstrum, folded onto the causal side for a minimum-phase response.
        fftInPlace(x, true);
        // Doubling the positive side and clearing the negative keeps the log magnitude as the real
        // part of the spectrum and adds the matching phase as the imaginary part. Entries 0 and
        // half have no separate partner and stay as they are.
        for (int i = 1; i < half; ++i)
            x[(size_t) i] *= 2.0;
        for (int i = half + 1; i < N; ++i)
            x[(size_t) i] = cd(0.0, 0.0);

        fftInPlace(x, false);
        for (auto& v : x)
            v = std::exp(v);
        fftInPlace(x, true);

        for (int i = 0; i < kCabinetIrLength; ++i)
            h[(size_t) i] = (float) x[(size_t) i].real();
    }

    // Baffle reflection, except for the closed 4x12. Descending j reads unchanged samples.
    if (index != 2)
        for (int j = kCabinetIrLength - 1; j >= kReflectionDelay; --j)
            h[(size_t) j] = (float) (h[(size_t) j] - kReflectionLevel * h[(size_t) (j - kReflectionDelay)]);

    // Raised-cosine fade over the last 512 samples.
    for (int k = 0; k < kFadeLength; ++k)
        h[(size_t) (kCabinetIrLength - kFadeLength + k)] *=
            (float) ((std::cos(k * std::numbers::pi / kFadeLength) + 1.0) / 2.0);

    // Comes last, so that the level is measured with the reflection and the fade already in.
    normaliseIrLoudness(h.data(), kCabinetIrLength, fs);
    return h;
}

bool normaliseIrLoudness(float* samples, int count, double sampleRate)
{
    if (count < 0 || (samples == nullptr && count > 0) || ! std::isfinite(sampleRate) || sampleRate <= 0.0)
        return false;

    // Checks every sample before the first write, so a false return leaves the buffer untouched.
    float peak = 0.0f;
    for (int i = 0; i < count; ++i)
    {
        if (! std::isfinite(samples[i]))
            return false;
        peak = std::max(peak, std::abs(samples[i]));
    }

    // The minimum is taken in double, so a huge sample rate can't overflow the int. At 48 kHz the
    // window of about 2400 samples exceeds a built-in response, which is then measured whole.
    const int M = (int) std::min<double>(count, std::floor(0.05 * sampleRate));

    double sum = 0.0;
    int frequencies = 0;
    for (double f = 200.0; f < 4000.0; f *= 1.1)
    {
        const double w = -2.0 * std::numbers::pi * f / sampleRate;
        cd X(0.0, 0.0);
        for (int i = 0; i < M; ++i)
            X += (double) samples[i] * std::polar(1.0, w * i);
        sum += std::abs(X);
        ++frequencies;
    }

    if (sum > 1.0e-12 && frequencies > 0)
    {
        // Reciprocal of the mean magnitude: a sum of 64 over 32 frequencies gives 0.5.
        double g = std::min(frequencies / sum, kMaxIrNormalisationGain);
        // Never scale a (hostile) float file past the largest finite float.
        if (peak > 0.0f)
            g = std::min(g, 0.5 * (double) std::numeric_limits<float>::max() / (double) peak);
        const float gain = (float) g;
        for (int i = 0; i < count; ++i)
            samples[i] *= gain;
    }
    return true;
}
