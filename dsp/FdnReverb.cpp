/*
 * Makes a stereo reverb tail from the mono sum of the input. The signal passes a pre-delay, a
 * high-pass, a low-pass and a chain of allpass diffusers, then enters eight delay lines whose
 * damped outputs are mixed by a Hadamard transform and fed back. update redesigns just the parts
 * whose settings moved, while process runs the network one sample at a time. In Gated mode a gate
 * driven by the input's level also shapes the output. Ring lengths are powers of two, so the
 * integer indices wrap with a mask, and prepare must have sized the rings before process runs.
 */
#include "dsp/FdnReverb.h"

#include "dsp/DspUtil.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace
{
using namespace velvane::dsp;

constexpr double kPlateLineMs[FdnReverb::kLines] = { 4.3, 5.9, 7.3, 8.9, 10.7, 12.1, 13.9, 15.7 };
constexpr double kHallLineMs[FdnReverb::kLines] = { 23.3, 27.1, 31.7, 35.3, 41.9, 46.7, 53.1, 59.3 };
constexpr double kPlateAllpassMs[FdnReverb::kAllpasses] = { 1.7, 2.9, 4.3, 6.1 };
// Sign with which the diffused input enters each line.
constexpr double kInputSign[FdnReverb::kLines] = { 1, -1, 1, -1, -1, 1, -1, 1 };
// Scales the 8-point transform so that it keeps the energy of its input; the decay then comes from
// the line gains and the damping alone.
constexpr double kInverseSqrt8 = 0.35355339059327373;

// Starting phase of even line i's modulation: the fractional part of 0.17 i.
double modulationStart(int line) noexcept
{
    const double p = 0.17 * line;
    return p - std::floor(p);
}
} // namespace

void FdnReverb::prepare(double rate)
{
    sampleRate = usableSampleRate(rate);
    const auto fs = sampleRate;
    auto ringOf = [](double samples) {
        return nextPowerOfTwo(std::max<std::size_t>(static_cast<std::size_t>(samples), 16));
    };

    // The longest line is Hall's at full size, 59.3 ms x 1.3 = 77 ms, so 120 ms leaves room for
    // its modulation. At 48 kHz, 5824 samples round up to 8192.
    const auto lineLength = ringOf(64.0 + std::floor(0.12 * fs));
    for (auto& ring : lines)
        ring.allocate(lineLength);
    lineMask = static_cast<int>(lineLength) - 1;

    const auto allpassLength = ringOf(8.0 + std::floor(0.02 * fs));
    for (auto& ring : allpasses)
        ring.allocate(allpassLength);
    allpassMask = static_cast<int>(allpassLength) - 1;

    const auto preDelayLength = ringOf(8.0 + std::floor(0.26 * fs));
    preDelayRing.allocate(preDelayLength);
    preDelayMask = static_cast<int>(preDelayLength) - 1;

    auto c = [fs](double seconds) { return static_cast<float>(timeConstantCoefficient(seconds, fs)); };
    gateAttack = c(0.0008);
    gateRelease = c(0.022);
    fastAttack = c(0.0005);
    fastRelease = c(0.02);
    slowAttack = c(0.05);
    slowRelease = c(0.2);
    inputFade.prepare(fs);
    preDelayTap.prepare(static_cast<int>(0.02 * fs), preDelay);

    // The last settings are designed again in full because update would skip them as unchanged,
    // though their coefficients and delays depend on the rate. This has to follow the masks, which
    // limit the delays.
    design(lastMode, lastSize, lastTone, lastPreDelayMs);
    reset();
}

// process also calls this to recover from an overflow, so the modulation phases, the gate and the
// wet gain are left as they are.
void FdnReverb::clearNetwork() noexcept
{
    // The rings are read only relative to their write indices, so restarting these at 0
    // with the rings cleared sounds as rings zeroed under the old indices would.
    for (auto& ring : lines)
        ring.clear();
    for (auto& ring : allpasses)
        ring.clear();
    preDelayRing.clear();
    lineWrite = allpassWrite = preDelayWrite = 0;
    for (auto& d : damping)
        d.s = 0.0;
    inputHighPass.reset();
    toneLowPass.reset();
}

void FdnReverb::reset() noexcept
{
    clearNetwork();
    for (int j = 0; j < kLines / 2; ++j)
        modPhase[(size_t) j] = modulationStart(2 * j);
    gateFast = gateSlow = 0.0f;
    gateGain = 0.0f;
    gateHoldCounter = 0;
    inputFade.restart();
    preDelayTap.settleAt(preDelay);
    wetGain = outputGain;
    // Until the first process call, a new design takes its wet gain and pre-delay at once, as
    // there is no tail to disturb.
    fresh = true;
}

void FdnReverb::update(int newMode, float size, float tone, float preDelayMs) noexcept
{
    newMode = std::clamp(newMode, 0, 2);
    // NaN has to go before the comparisons below: it differs from everything, itself included, and
    // would force a redesign on every call.
    size = unitRange(size);
    tone = unitRange(tone);
    preDelayMs = std::isfinite(preDelayMs) ? std::max(0.0f, preDelayMs) : 0.0f;
    // Only what a setting that moved sets is designed again: the same settings give the
    // same design, and a knob that glides redesigns its own part alone.
    const std::not_equal_to<float> moved;
    if (newMode != lastMode || moved(size, lastSize))
        designRoom(newMode, size);
    if (moved(tone, lastTone))
        designTone(tone);
    if (moved(preDelayMs, lastPreDelayMs))
        designPreDelay(preDelayMs);
}

void FdnReverb::design(int newMode, float size, float tone, float preDelayMs) noexcept
{
    designRoom(newMode, size);
    designTone(tone);
    designPreDelay(preDelayMs);
}

void FdnReverb::designRoom(int newMode, float size) noexcept
{
    mode = newMode;
    lastMode = mode;
    lastSize = size;

    const double fs = sampleRate;
    const double s = size;
    const bool plate = mode == Plate;
    const bool gated = mode == Gated;

    // Decay time (to -60 dB) and the scale of the line lengths.
    double decaySeconds = 6.0;
    // Gated keeps this decay and scale at any size; there the size changes just the hold length.
    double scale = 0.75;
    if (plate)
    {
        // Size 0..1 gives 0.5 to 4 s here and 1.2 to 15.2 s in Hall.
        decaySeconds = 3.5 * std::pow(s, 1.3) + 0.5;
        scale = 1.6 * s + 1.4;
    }
    else if (mode == Hall)
    {
        decaySeconds = 14.0 * s * s + 1.2;
        scale = 0.45 * s + 0.85;
    }

    modDepth = fs * (plate ? 2.5 : 9.0) / 48000.0;
    const auto* baseMs = plate ? kPlateLineMs : kHallLineMs;
    double gainSum = 0.0;
    for (int i = 0; i < kLines; ++i)
    {
        const double seconds = baseMs[i] * scale * 0.001;
        // Reads stay in the written past of the ring, modulation included.
        const double shortest = modDepth + 1.0;
        const double longest = std::max(shortest, static_cast<double>(lineMask) - 1.0 - modDepth);
        lineDelay[(size_t) i] = std::clamp(seconds * fs, shortest, longest);
        // A trip through the line takes its share of the 60 dB decay. Hall at size 0 has a first
        // line of 19.8 ms and a decay of 1.2 s, which gives a gain of about 0.89.
        const double gain = std::pow(10.0, -3.0 * seconds / decaySeconds);
        lineGain[(size_t) i] = static_cast<float>(gain);
        gainSum += gain;
    }
    const double meanGain = gainSum / kLines;
    // Longer decays build up more energy in the lines, so the output is turned down as the mean
    // gain nears 1: a mean of 0.8 gives 0.6 / 0.3 x 0.75 = 1.5 when not gated.
    outputGain = static_cast<float>(std::sqrt(1.0 - meanGain * meanGain) / 0.3 * (gated ? 0.55 : 0.75));
    // Per-sample factor that climbs 60 dB in one decay time, the pace at which the line gains make
    // the tail fall. A raised wet gain therefore does not make the old tail swell.
    wetRise = static_cast<float>(std::pow(10.0, 3.0 / (decaySeconds * fs)));
    if (fresh)
        wetGain = outputGain;

    designHighPass(inputHighPass, fs, 160.0, 0.7);

    for (int j = 0; j < kAllpasses; ++j)
    {
        const double ms = kPlateAllpassMs[j] * (plate ? 1.0 : 1.8);
        allpassDelay[(size_t) j] = std::clamp(static_cast<int>(ms * 0.001 * fs), 0, allpassMask);
    }
    allpassCoefficient = plate ? 0.72f : 0.66f;

    for (int j = 0; j < kLines / 2; ++j)
        modIncrement[(size_t) j] = 0.37 * (0.31 * (2 * j) + 1.0) / fs;

    gateHoldLength = static_cast<int>((0.5 * s + 0.12) * fs);
}

void FdnReverb::designTone(float tone) noexcept
{
    lastTone = tone;
    const double fs = sampleRate;
    // Tone 0..1 spans 1500 Hz to about 11.9 kHz; the input low-pass sits 1.6 times higher, from
    // 2400 Hz up to its 16 kHz limit.
    const double dampingHz = 1500.0 * std::pow(10.0, 0.9 * tone);
    const double g = onePoleCoefficient(dampingHz, fs);
    for (auto& d : damping)
        d.g = g;
    designLowPass(toneLowPass, fs, std::min(1.6 * dampingHz, 16000.0), 0.7);
}

void FdnReverb::designPreDelay(float preDelayMs) noexcept
{
    lastPreDelayMs = preDelayMs;
    const double fs = sampleRate;
    const double preSamples = std::floor(static_cast<double>(preDelayMs) * 0.001 * fs);
    // The limit comes from the rounded-up ring: at 48 kHz it holds 16384 samples, so the pre-delay
    // stops at 16382, about 341 ms.
    preDelay = static_cast<int>(std::clamp(preSamples, 0.0, static_cast<double>(preDelayMask) - 1.0));
    // A jump of the pre-delay's read would be a click in the reverb's input.
    if (fresh)
        preDelayTap.settleAt(preDelay);
    else
        preDelayTap.moveTo(preDelay);
}

void FdnReverb::process(float left, float right, float& wetLeft, float& wetRight) noexcept
{
    const float a = finiteOrZero((left + right) * 0.5f);

    if (mode == Gated)
    {
        const float level = std::abs(a);
        // Under a steady input the slow envelope catches up with the fast one, so onsets cease and
        // the gate closes after the hold even though the sound goes on. The gate hears the input
        // before the pre-delay, so a long pre-delay uses up part of the hold.
        gateFast += (level - gateFast) * (level > gateFast ? fastAttack : fastRelease);
        gateSlow += (level - gateSlow) * (level > gateSlow ? slowAttack : slowRelease);
        // An onset (the fast envelope well above the slow one) restarts the hold; the gate
        // is open while the hold runs.
        const bool onset = gateFast > 0.004f && gateFast > 1.5f * gateSlow;
        gateHoldCounter = onset ? gateHoldLength : std::max(gateHoldCounter - 1, 0);
        const float target = gateHoldCounter > 0 ? 1.0f : 0.0f;
        gateGain += (target - gateGain) * (target > gateGain ? gateAttack : gateRelease);
    }

    // Pre-delay, then the input filters.
    preDelayRing.write((size_t) preDelayWrite, a * inputFade.next());
    fresh = false;
    double x = preDelayTap.read(
        [this](int delay) { return preDelayRing[(size_t) ((preDelayWrite - delay) & preDelayMask)]; });
    preDelayWrite = (preDelayWrite + 1) & preDelayMask;
    x = toneLowPass.process(inputHighPass.process(x));

    // Four allpass diffusers in series.
    {
        auto v = static_cast<float>(x);
        const float k = allpassCoefficient;
        for (int j = 0; j < kAllpasses; ++j)
        {
            auto& ring = allpasses[(size_t) j];
            // All the diffusers share one write index, which moves on only after the loop. Feeding
            // back +k and forward -k leaves the level of each frequency unchanged and smears its
            // timing.
            const float z = ring[(size_t) ((allpassWrite - allpassDelay[(size_t) j]) & allpassMask)];
            const float in = v + k * z;
            ring.write((size_t) allpassWrite, in);
            v = z - k * in;
        }
        allpassWrite = (allpassWrite + 1) & allpassMask;
        x = v;
    }
    const double diffused = x;

    for (int j = 0; j < kLines / 2; ++j)
    {
        double& p = modPhase[(size_t) j];
        p += modIncrement[(size_t) j];
        if (p >= 1.0)
            p -= 1.0;
    }

    // Read every line at its (modulated) delay, interpolating linearly, and damp it.
    std::array<double, kLines> y;
    for (int i = 0; i < kLines; ++i)
    {
        double delay = lineDelay[(size_t) i];
        // Odd lines keep a fixed delay. The limits set in designRoom keep the modulated delay at 1
        // sample or more, so the read stays behind the write.
        if ((i & 1) == 0)
            delay += modDepth * sinOfTurns(modPhase[(size_t) (i / 2)]);
        const float read = lines[(size_t) i].readFractional(static_cast<double>(lineWrite) - delay);
        y[(size_t) i] = damping[(size_t) i].lowPass(read);
    }

    const double wl = y[0] + y[1] - y[2] + y[3] - y[4] - y[5] + y[6] - y[7];
    const double wr = y[0] - y[1] + y[2] + y[3] - y[4] + y[5] - y[6] - y[7];

    // Unnormalised 8-point Walsh-Hadamard transform, then feedback and the diffused input.
    for (int stride = 1; stride < kLines; stride <<= 1)
        for (int start = 0; start < kLines; start += 2 * stride)
            for (int i = start; i < start + stride; ++i)
            {
                const double u = y[(size_t) i];
                const double v = y[(size_t) (i + stride)];
                y[(size_t) i] = u + v;
                y[(size_t) (i + stride)] = u - v;
            }
    float check = 0.0f;
    for (int i = 0; i < kLines; ++i)
    {
        const auto in = static_cast<float>(y[(size_t) i] * kInverseSqrt8 * lineGain[(size_t) i] + kInputSign[i] * diffused);
        lines[(size_t) i].write((size_t) lineWrite, in);
        // An infinity or NaN in any line's input survives in the sum, so one test covers them all.
        check += in;
    }
    lineWrite = (lineWrite + 1) & lineMask;

    // Only an input far beyond any audio level can overflow the network; it then starts
    // again from silence instead of carrying infinities forever.
    if (!std::isfinite(check) || !std::isfinite(wl + wr))
    {
        clearNetwork();
        wetLeft = wetRight = 0.0f;
        return;
    }

    // A lower target is taken at once; only a rise is paced.
    if (wetGain < outputGain && wetGain > 0.0f)
        wetGain = std::min(outputGain, wetGain * wetRise);
    else
        wetGain = outputGain;
    const double gain = wetGain * (mode == Gated ? gateGain : 1.0f);
    wetLeft = static_cast<float>(wl * gain);
    wetRight = static_cast<float>(wr * gain);
}
