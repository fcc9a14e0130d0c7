/*
 * Derives from the host rate the decimation, filter coefficients and slot length that push works
 * with.
 */
#include "plugin/ReadOuts.h"

#include <algorithm>
#include <cmath>

void TunerBuffer::prepare(double hostRate)
{
    const double fs = hostRate > 0.0 ? hostRate : 48000.0;
    decimation = std::max(1, static_cast<int>(std::nearbyint(fs / 12000.0)));
    // At 44100 Hz the decimation rounds to 4, giving 11025, not 12000.
    sampleRate.store(fs / decimation);
    // Capping at 0.45 fs keeps the tangent's argument below pi/2.
    const double g = std::tan(3.14159265358979323846 * std::min(0.45 * fs, 1500.0) / fs);
    coefficient1 = coefficient2 = g / (1.0 + g);
    counter = 0;
}

namespace velvane
{
void WaveFeed::prepare(double hostRate)
{
    const double fs = hostRate > 0.0 ? hostRate : 48000.0;
    // 48000 Hz gives 400 samples.
    samplesPerSlot = std::max(1, static_cast<int>(std::nearbyint(fs / 120.0)));
    countInSlot = 0;
    runningMax = 0.0f;
    runningMin = 0.0f;
}
} // namespace velvane
