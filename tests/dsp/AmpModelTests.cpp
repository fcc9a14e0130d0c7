/*
 * Checks AmpModel by prediction and by comparison. One side works out small-signal gains from the
 * voicing table and the filter designs and holds measured sine amplitudes against them; the other
 * runs plain formulas on a second model's own states and compares sample by sample. The remaining
 * cases feed silence, overdriven, non-finite or huge input and look at bounds and exact zeros.
 * Where two models are compared for equality, both must get the same updates and equally many
 * samples. The tuning constants of the model are repeated here in predictedSmallSignalGain and in
 * AmpModelReference, so a change of tuning has to reach both.
 */
#include "dsp/AmpModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <limits>
#include <numbers>
#include <vector>

namespace
{
using cd = std::complex<double>;

// Defaults sit at mid position except depth. A test overrides only the knobs it cares about.
struct Knobs
{
    double gain = 0.5, bass = 0.5, mid = 0.5, treble = 0.5, presence = 0.5, depth = 0.3, master = 0.5;
};

// The filter designs take the sample rate, so it is set before update. Because reset comes in
// between, one amp can be prepared again for a second measurement without a tail from the first.
void prepare(AmpModel& amp, double fs, int voicing, const Knobs& k)
{
    amp.setSampleRate(fs);
    amp.reset();
    amp.update(voicing, k.gain, k.bass, k.mid, k.treble, k.presence, k.depth, k.master);
}

// The value of z^-1 on the unit circle at f, a delay of one sample.
cd zInv(double f, double fs) { return std::polar(1.0, -2.0 * std::numbers::pi * f / fs); }

// Evaluates the transfer function with the leading denominator coefficient taken as 1, which is
// why only a1 and a2 appear.
cd biquadResponse(const Biquad& b, double f, double fs)
{
    const cd z = zInv(f, fs);
    return (b.b0 + b.b1 * z + b.b2 * z * z) / (1.0 + b.a1 * z + b.a2 * z * z);
}

// Third-order response in nested form. Dividing by a polynomial that includes a0 gives the right
// result whether or not the coefficients were scaled to a0 = 1.
cd toneResponse(const ToneStackCoefficients& c, double f, double fs)
{
    const cd z = zInv(f, fs);
    return (c.b0 + z * (c.b1 + z * (c.b2 + z * c.b3))) / (c.a0 + z * (c.a1 + z * (c.a2 + z * c.a3)));
}

// Trapezoidal one-pole low-pass: the bilinear image of wc / (s + wc), pre-warped.
cd onePoleLowPass(double fc, double f, double fs)
{
    // The cap keeps the tangent's argument below pi/2, so g stays finite and positive for a corner
    // near or above half the rate. At 96 kHz no corner goes above 43.2 kHz.
    const double g = std::tan(std::numbers::pi * std::min(fc, 0.45 * fs) / fs);
    const cd z = zInv(f, fs);
    return g * (1.0 + z) / ((1.0 + g) + (g - 1.0) * z);
}

// Decibels to an amplitude factor: 20 gives 10, -62 gives about 0.0008.
double db(double v) { return std::pow(10.0, v / 20.0); }

// Small-signal gain of a voicing at frequency f, from the voicing table alone: every
// saturator is replaced by its slope at rest, every filter by its response.
double predictedSmallSignalGain(int v, const Knobs& k, double f, double fs)
{
    const AmpVoicing& row = kAmpVoicings[(size_t) v];
    cd h = 1.0;
    // Each call designs into a fresh Biquad and multiplies its complex response into h, so phase
    // is carried along and the magnitude is taken only at the end.
    auto times = [&](auto design) { Biquad b; design(b); h *= biquadResponse(b, f, fs); };

    // The gain reduction starts at an envelope of 0.04. Far below that only the fixed make-up
    // factor is left.
    if (row.inputCompression > 0)
        h *= 1.0 + 2.5 * row.inputCompression; // quiet input: below the compressor's knee
    times([&](Biquad& b) { designHighPass(b, fs, row.inputHighPassHz, 0.6); });
    // Drive curve in dB: -62 at gain 0, -18.8 at 0.5 and +14 at 1. The positive part d is split
    // into 35 % flat gain and 65 % high shelf, so full gain adds 4.9 dB everywhere and up to 9.1
    // dB more in the highs. The negative part is applied later, before the second stage.
    const double c = 96.8 * k.gain - 62.0 - 20.8 * k.gain * k.gain;
    const double d = std::max(c, 0.0);
    h *= db(0.35 * d);
    times([&](Biquad& b) { designHighShelf(b, fs, 650, 0.6, 0.65 * d); });
    times([&](Biquad& b) { designPeak(b, fs, row.voicePeakHz, row.voicePeakQ, row.voicePeakDb); });
    // The bright boost fades as the drive rises. At gain 0, db(-62) is below 0.006, so u is 0 and
    // the boost is full; at 0.5, u is about 0.43 and a third of the boost in dB remains; from 0 dB
    // upwards u is 1 and the shelf is flat.
    const double u = std::pow(std::max(0.0, (std::min(db(c), 1.0) - 0.006) / 0.994), 1.0 / 2.6);
    times([&](Biquad& b) { designHighShelf(b, fs, 2200, 0.7, (1 - u) * (1 - u) * row.brightBoostDb); });

    for (int i = 0; i < row.stageCount; ++i)
    {
        h *= row.stageGain[i];
        // Only the cut is applied here, between the first and second stage; a positive c has
        // already been spent as d.
        if (i == 1)
            h *= db(std::min(c, 0.0));
        // A biased tanh has slope 1 - tanh(bias)^2 at rest, while the clean curve has slope 1.
        // This takes the positive branch of the saturator, so it holds for a bias of zero or more.
        // The minus sign is the inversion of each stage.
        const double t = std::tanh(row.stageBias[i]);
        h *= row.clean ? -1.0 : -(1.0 - t * t);
        // One minus a low-pass is the matching high-pass, which stands for the coupling between
        // stages.
        h *= 1.0 - onePoleLowPass(row.stageCouplingHz[i], f, fs);
        h *= onePoleLowPass(row.stageLowPassHz[i], f, fs);
    }
    // Gives back a share of the cut made before stage 2. With c = -18.8 and a compensation of 0.5
    // that would be +9.4 dB.
    h *= db(-std::min(c, 0.0) * row.lowGainCompensation);

    // The bass knob goes through a taper, 0.3 times its 1.5th power, so mid position enters the
    // tone stack as about 0.106.
    ToneStackCoefficients tone, centre;
    AmpModel::computeToneStack(tone, row.toneR1, row.toneR2, row.toneR3, row.toneR4, row.toneC1, row.toneC2,
                               row.toneC3, k.treble, k.mid, 0.3 * std::pow(k.bass, 1.5), fs);
    AmpModel::computeToneStack(centre, row.toneR1, row.toneR2, row.toneR3, row.toneR4, row.toneC1, row.toneC2,
                               row.toneC3, 0.5, 0.5, 0.3 * std::pow(0.5, 1.5), fs);
    // The stack's loss is made up by dividing by its mean magnitude with all knobs centred. The
    // mean is fixed per voicing and rate, so moving a tone knob still changes the level.
    double sum = 0;
    int points = 0;
    for (double p = 150; p < 4000; p *= 1.12, ++points)
        sum += std::abs(toneResponse(centre, p, fs));
    // From 150 Hz in steps of 1.12 the last point is near 3583 Hz and the next, near 4012, falls
    // outside. The model's average has to use the same grid or the predicted level shifts.
    EXPECT_EQ(points, 29);
    h *= toneResponse(tone, f, fs) * (points / sum);

    // Active tone filters on top of the passive stack, each with its gain in dB linear in the knob
    // around 0.5, except depth, which only boosts. Presence has a 2 dB offset, so it is not flat
    // at mid position.
    times([&](Biquad& b) { designLowShelf(b, fs, 110, 0.7, (k.bass - 0.5) * 14); });
    times([&](Biquad& b) { designPeak(b, fs, 750, 0.7, (k.mid - 0.5) * 10); });
    times([&](Biquad& b) { designHighShelf(b, fs, 2800, 0.7, (k.treble - 0.5) * 8); });
    times([&](Biquad& b) { designPeak(b, fs, row.depthPeakHz, 0.9, std::pow(k.depth, 1.5) * 16); });
    times([&](Biquad& b) { designHighShelf(b, fs, row.presenceShelfHz, 0.6, (k.presence - 0.5) * 18 + 2); });
    h *= db(26 * k.master - 16 + row.outputLevelDb); // both power clippers have slope 1 at rest
    times([&](Biquad& b) { designHighPass(b, fs, 25, 0.7); });
    return std::abs(h);
}

// Amplitude at frequency f of the amp's response to a sine of the given amplitude,
// measured over whole periods after the filters have settled.
double measuredAmplitude(AmpModel& amp, double f, double fs, double amplitude)
{
    const int settle = (int) (0.3 * fs);
    const int periods = 50;
    // The window must hold whole periods, or DC and the mirror frequency leak into the sum. At 1
    // kHz and 192 kHz it is exactly 9600 samples; at 300 Hz and 96 kHz, 16000.
    const int window = (int) std::lround(periods * fs / f);
    cd acc = 0.0;
    for (int i = 0; i < settle + window; ++i)
    {
        const double phase = 2.0 * std::numbers::pi * f * i / fs;
        const double y = amp.process(amplitude * std::sin(phase));
        // Correlates the output with the input's own phase. Harmonics and any offset cancel over
        // the window, and a sine of amplitude A sums to A x window / 2, hence the factor 2 in the
        // result.
        if (i >= settle)
            acc += y * std::polar(1.0, -phase);
    }
    return 2.0 * std::abs(acc) / window;
}

// Two, four and eight times 44.1 and 48 kHz.
const double kOversampledRates[] = {88200, 96000, 176400, 192000, 352800, 384000};
} // namespace

TEST(AmpModel, SmallSignalGainFollowsTheVoicingTable)
{
    const double fs = 192000; // 1 kHz is a whole number of samples per period
    for (int v = 0; v < kNumAmpVoicings; ++v)
        for (double gain : {0.0, 0.5, 1.0})
        {
            SCOPED_TRACE(testing::Message() << kAmpVoicings[(size_t) v].name << " gain " << gain);
            Knobs k;
            k.gain = gain;
            k.bass = 0.7; k.mid = 0.3; k.treble = 0.6; k.presence = 0.4; k.depth = 0.5; k.master = 0.6;
            AmpModel amp;
            prepare(amp, fs, v, k);
            const double expected = predictedSmallSignalGain(v, k, 1000, fs);
            // Small enough to keep the saturators at their slope at rest, yet far above the 1e-30
            // below which output is replaced by zero. The tolerance of 2e-3 on the ratio is about
            // 0.017 dB.
            const double amplitude = 1e-9;
            EXPECT_NEAR(measuredAmplitude(amp, 1000, fs, amplitude) / amplitude / expected, 1.0, 2e-3);
        }
}

TEST(AmpModel, GainZeroAttenuates62dBAndCompensatesPerVoicing)
{
    // Against a gain knob that puts the drive curve at exactly 0 dB, gain 0 loses
    // 62 dB before stage 2, wins back 62 x compensation dB after the stages
    // (52.7 dB for GLASS, 6.2 dB for LASER) and adds the full bright boost.
    const double fs = 96000, f = 300;
    // The smaller root of 20.8 g^2 - 96.8 g + 62 = 0, about 0.767; the other, near 3.89, is
    // outside the knob's range. Here cut, drive and bright boost all vanish, so the remaining
    // filters and stages cancel in the ratio.
    const double unityGain = (96.8 - std::sqrt(96.8 * 96.8 - 4 * 20.8 * 62)) / (2 * 20.8);
    for (int v = 0; v < kNumAmpVoicings; ++v)
    {
        const AmpVoicing& row = kAmpVoicings[(size_t) v];
        SCOPED_TRACE(row.name);
        Knobs k;
        AmpModel amp;
        k.gain = 0.0;
        prepare(amp, fs, v, k);
        const double atZero = measuredAmplitude(amp, f, fs, 1e-9);
        k.gain = unityGain;
        prepare(amp, fs, v, k);
        const double atUnity = measuredAmplitude(amp, f, fs, 1e-9);

        Biquad bright;
        designHighShelf(bright, fs, 2200, 0.7, row.brightBoostDb);
        const double expectedDb = -62.0 + 62.0 * row.lowGainCompensation
                                + 20 * std::log10(std::abs(biquadResponse(bright, f, fs)));
        EXPECT_NEAR(20 * std::log10(atZero / atUnity), expectedDb, 0.01);
    }
}

TEST(AmpModel, OutputIsHeldByThePowerStageCeiling)
{
    // Clean voicing: a / (1 + (0.9 a)^4)^(1/4) tends to 1/0.9; the others:
    // 0.8 tanh(a) + 0.2 a / (1 + |a|) tends to 1. Only the 25 Hz output high-pass
    // follows, so at any time |output| <= ceiling x (sum of |its impulse response|),
    // and a driven 2 kHz tone, which it barely tilts, peaks close to the ceiling.
    const double fs = 96000;
    Biquad outputHighPass;
    designHighPass(outputHighPass, fs, 25, 0.7);
    // Sums one second of the absolute impulse response, the largest factor by which the filter can
    // raise a bounded signal.
    double l1 = 0;
    for (int i = 0; i < (int) fs; ++i)
        l1 += std::abs(outputHighPass.process(i == 0 ? 1.0 : 0.0));

    for (int v = 0; v < kNumAmpVoicings; ++v)
        for (double level : {1.0, 100.0, 1e6})
        {
            SCOPED_TRACE(testing::Message() << kAmpVoicings[(size_t) v].name << " level " << level);
            Knobs k;
            k.gain = 1.0;
            k.master = 1.0;
            k.depth = 1.0;
            const double ceiling = kAmpVoicings[(size_t) v].clean ? 1.0 / 0.9 : 1.0;
            for (double f : {220.0, 2000.0})
            {
                AmpModel amp;
                prepare(amp, fs, v, k);
                double peak = 0, steadyPeak = 0;
                for (int i = 0; i < (int) fs / 2; ++i)
                {
                    const double y = amp.process(level * std::sin(2 * std::numbers::pi * f * i / fs));
                    ASSERT_TRUE(std::isfinite(y));
                    peak = std::max(peak, std::abs(y));
                    // The first quarter second is left out so that the settling of the filters and
                    // of the supply sag does not count as the steady peak.
                    if (i > (int) fs / 4)
                        steadyPeak = std::max(steadyPeak, std::abs(y));
                }
                EXPECT_LE(peak, ceiling * l1);
                // The low tone is held only to the hard bound, since the high-pass tilts its flat
                // tops more. The exact comparison is sound because f comes from the same literal.
                if (std::equal_to<>()(f, 2000.0))
                {
                    EXPECT_LT(steadyPeak, ceiling * 1.05);
                    EXPECT_GT(steadyPeak, ceiling * 0.9);
                }
            }
        }
}

TEST(AmpModel, SilenceGivesExactSilenceAtEveryRate)
{
    for (double fs : kOversampledRates)
        for (int v = 0; v < kNumAmpVoicings; ++v)
            for (double gain : {0.0, 0.5, 1.0})
            {
                Knobs k;
                k.gain = gain;
                k.depth = 1.0;
                AmpModel amp;
                prepare(amp, fs, v, k);
                for (int i = 0; i < 2048; ++i)
                {
                    const float y = (float) amp.process(0.0);
                    // The comparison is on the float value, and a negative zero passes as well.
                    ASSERT_EQ(y, 0.0f) << kAmpVoicings[(size_t) v].name << " fs " << fs << " gain " << gain;
                }
            }
}

TEST(AmpModel, TailDecaysToExactSilenceWithoutSubnormals)
{
    const double fs = 88200;
    for (int v = 0; v < kNumAmpVoicings; ++v)
    {
        SCOPED_TRACE(kAmpVoicings[(size_t) v].name);
        Knobs k;
        k.gain = 0.8;
        AmpModel amp;
        prepare(amp, fs, v, k);
        for (int i = 0; i < (int) (0.2 * fs); ++i)
            amp.process(0.5 * std::sin(2 * std::numbers::pi * 110 * i / fs));
        const int silence = (int) (3.0 * fs);
        // Stays -1 if every sample is zero, which also satisfies the check after the loop.
        int lastNonZero = -1;
        for (int i = 0; i < silence; ++i)
        {
            const double y = amp.process(0.0);
            const float yf = (float) y;
            // Both widths are checked because a value can be normal as a double and subnormal as a
            // float, 1e-40 for example.
            ASSERT_NE(std::fpclassify(y), FP_SUBNORMAL);
            ASSERT_NE(std::fpclassify(yf), FP_SUBNORMAL);
            if (std::not_equal_to<>()(y, 0.0))
                lastNonZero = i;
        }
        EXPECT_LT(lastNonZero, silence - (int) (0.5 * fs)); // the last half second is exactly 0
    }
}

TEST(AmpModel, NonFiniteInputIsSilenceAndHugeInputStaysFinite)
{
    const double fs = 192000;
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    for (int v = 0; v < kNumAmpVoicings; ++v)
    {
        SCOPED_TRACE(kAmpVoicings[(size_t) v].name);
        // NaN and infinities are taken as silence: afterwards the model plays exactly
        // as one that never saw them.
        AmpModel hit, fresh;
        prepare(hit, fs, v, Knobs {});
        prepare(fresh, fs, v, Knobs {});
        for (double x : {nan, inf, -inf})
            for (int i = 0; i < 64; ++i)
                ASSERT_EQ(hit.process(x), 0.0);
        // The fresh model plays the same 192 samples as zeros, so that anything that counts
        // samples, such as the periodic flush, stands at the same place in both.
        for (int i = 0; i < 64 * 3; ++i)
            fresh.process(0.0);
        for (int i = 0; i < 4000; ++i)
        {
            const double x = 0.3 * std::sin(2 * std::numbers::pi * 440 * i / fs);
            ASSERT_EQ(hit.process(x), fresh.process(x));
        }

        // Huge finite input saturates without overflowing anywhere.
        for (double level : {100.0, 1e6, 1e300})
            for (int i = 0; i < 2000; ++i)
            {
                // The sign flips on every sample, the fastest swing the rate allows, and the
                // states carry over from one level to the next. The limit of 3.0 leaves room above
                // the clipper ceilings for overshoot of the output high-pass.
                const double y = hit.process(i % 2 ? level : -level);
                ASSERT_TRUE(std::isfinite(y));
                ASSERT_LT(std::abs(y), 3.0);
            }
    }
}

TEST(AmpModel, InvalidSampleRateFallsBackToDefault)
{
    for (double fs : {0.0, -96000.0, std::nan(""), std::numeric_limits<double>::infinity()})
    {
        AmpModel amp;
        prepare(amp, fs, 4, Knobs {});
        EXPECT_EQ(amp.getSampleRate(), 192000.0);
        for (int i = 0; i < 1000; ++i)
            ASSERT_TRUE(std::isfinite(amp.process(0.5 * std::sin(i * 0.01))));
    }
}

TEST(AmpModel, VoicingIsClampedAndMidIsLimited)
{
    AmpModel amp;
    amp.update(-3, 0.5, 0.5, 0.5, 0.5, 0.5, 0.3, 0.5);
    EXPECT_EQ(amp.getVoicing(), 0);
    amp.update(9, 0.5, 0.5, 0.5, 0.5, 0.5, 0.3, 0.5);
    EXPECT_EQ(amp.getVoicing(), 4);

    // Mid 0 and 1 are evaluated as 0.001 and 0.999.
    const AmpVoicing& r = kAmpVoicings[1];
    // Equality can be exact, since after limiting both calls do the same arithmetic on the same
    // numbers.
    for (auto [given, limited] : {std::pair {0.0, 0.001}, std::pair {1.0, 0.999}})
    {
        ToneStackCoefficients a, b;
        AmpModel::computeToneStack(a, r.toneR1, r.toneR2, r.toneR3, r.toneR4, r.toneC1, r.toneC2, r.toneC3, 0.4,
                                   given, 0.1, 96000);
        AmpModel::computeToneStack(b, r.toneR1, r.toneR2, r.toneR3, r.toneR4, r.toneC1, r.toneC2, r.toneC3, 0.4,
                                   limited, 0.1, 96000);
        EXPECT_EQ(a.b0, b.b0);
        EXPECT_EQ(a.b3, b.b3);
        EXPECT_EQ(a.a1, b.a1);
        EXPECT_EQ(a.a3, b.a3);
    }
}

TEST(AmpModel, ResetClearsEveryState)
{
    // After reset the model answers a signal exactly as a fresh one does.
    const double fs = 176400;
    for (int v = 0; v < kNumAmpVoicings; ++v)
    {
        AmpModel used, fresh;
        prepare(used, fs, v, Knobs {});
        prepare(fresh, fs, v, Knobs {});
        for (int i = 0; i < 5000; ++i)
            used.process(0.8 * std::sin(i * 0.02));
        // No update follows, so reset has to clear the states while leaving the coefficients as
        // they are. After 5000 samples a count modulo 64 stands at 8, so a reset also meets the
        // flush counter part-way through its cycle.
        used.reset();
        for (int i = 0; i < 5000; ++i)
        {
            const double x = 0.3 * std::sin(i * 0.013);
            ASSERT_EQ(used.process(x), fresh.process(x)) << kAmpVoicings[(size_t) v].name << " at " << i;
        }
    }
}

// The model's straightforward formulas, with the library's tanh, pow and roots, run
// on the coefficients and states of an AmpModel. The optimised process must follow it
// to within rounding noise.
struct AmpModelReference
{
    // The negative side levels off at -n instead of -1. Both halves have slope 1 at zero, so the
    // curve has no kink there.
    static double saturate(double v, double n) { return v >= 0.0 ? std::tanh(v) : n * std::tanh(v / n); }

    // Advances the states inside m by one sample, so a model driven this way needs the same
    // updates as the one it is compared with. The order of the steps mirrors the signal path and
    // cannot be changed freely, as the nonlinear stages do not commute with the filters.
    static double process(AmpModel& m, double x)
    {
        const AmpVoicing& row = kAmpVoicings[(size_t) m.voicingIndex];
        // Written as a negated comparison so that NaN, which fails every comparison, enters the
        // branch too. NaN and infinities become 0, while 1e300 becomes 1e9, which keeps the fourth
        // powers further on within range.
        if (! (std::abs(x) <= 1.0e9))
            x = ! std::isfinite(x) ? 0.0 : (x > 0.0 ? 1.0e9 : -1.0e9);

        const double p = row.inputCompression;
        if (p > 0.0)
        {
            const double ax = std::abs(x);
            m.compEnvelope += (ax - m.compEnvelope) * (ax > m.compEnvelope ? m.compAttack : m.compRelease);
            // With p = 0.5 and an envelope of 0.16, the make-up is 2.25 and the reduction (0.04 /
            // 0.16)^0.5 = 0.5, giving 1.125. At 0.04 the power is 1, so the gain is continuous at
            // the knee.
            x = x * (1.0 + 2.5 * p) * (m.compEnvelope > 0.04 ? std::pow(0.04 / m.compEnvelope, p) : 1.0);
        }

        x = m.inputHighPass.process(x);
        x *= m.driveGain;
        x = m.driveShelf.process(x);
        x = m.voicePeak.process(x);
        x = m.brightShelf.process(x);

        const bool clean = row.clean != 0;
        for (int i = 0; i < row.stageCount; ++i)
        {
            x *= row.stageGain[i];
            if (i == 1)
                x *= m.preStage2Gain;
            double y;
            // The fourth root of 1 + x^4 leaves small signals alone and holds large ones within 1.
            if (clean)
                y = -x / std::sqrt(std::sqrt(1.0 + x * x * x * x));
            else
                y = -(saturate(x + row.stageBias[i], row.stageNegativeScale[i])
                      - saturate(row.stageBias[i], row.stageNegativeScale[i]));
            y = y - m.couplingLowPass[i].lowPass(y);
            x = m.stageLowPass[i].lowPass(y);
        }

        x *= m.lowGainCompensation;
        const double t = m.tone.b0 * x + m.toneS1;
        // Each state is built from the next one's old value, so toneS1, toneS2 and toneS3 must be
        // updated in this order. a0 does not appear: the coefficients are used as already scaled
        // to a0 = 1.
        m.toneS1 = m.tone.b1 * x - m.tone.a1 * t + m.toneS2;
        m.toneS2 = m.tone.b2 * x - m.tone.a2 * t + m.toneS3;
        m.toneS3 = m.tone.b3 * x - m.tone.a3 * t;
        x = t * m.normalisationGain;
        for (Biquad* f : {&m.bassShelf, &m.midPeak, &m.trebleShelf, &m.depthPeak, &m.presenceShelf})
            x = f->process(x);

        // The gain uses the envelope left by the previous sample, and the envelope then follows
        // the already reduced level. This feedback depends on reading sagEnvelope before it is
        // updated.
        const double a = x * m.outputGain / (1.0 + m.sagAmount * m.sagEnvelope);
        const double aa = std::abs(a);
        m.sagEnvelope += (aa - m.sagEnvelope) * (aa > m.sagEnvelope ? m.sagAttack : m.sagRelease);
        const double v = 0.9 * a;
        double y = clean ? a / std::sqrt(std::sqrt(1.0 + v * v * v * v)) : 0.8 * std::tanh(a) + 0.2 * a / (1.0 + aa);
        y = m.outputHighPass.process(y);

        // Runs on every 64th sample, after that sample's output has been computed.
        if ((++m.flushCounter & 63u) == 0)
            m.flushTinyStates();
        return (y > -1.0e-30 && y < 1.0e-30) ? 0.0 : y;
    }
};

namespace
{
// Guitar-like material at the oversampled rate: a plucked, decaying tone that sweeps
// 80 Hz .. 1.3 kHz, louder plucks up to 1.0, noise at +-0.3 and +-1.0, a quiet passage
// (for CHROME's compressor below its knee) and silence.
std::vector<double> variedSignal(double fs, double seconds)
{
    std::vector<double> x((size_t) (seconds * fs));
    // The fixed seed makes the noise the same on every run. The generator relies on unsigned
    // wrap-around, and its top 24 bits are scaled to the range from -1 up to just below 1.
    uint32_t seed = 12345;
    auto noise = [&] {
        seed = seed * 1664525u + 1013904223u;
        return (double) (seed >> 8) / (double) (1u << 23) - 1.0;
    };
    double phase = 0;
    for (size_t i = 0; i < x.size(); ++i)
    {
        const double t = (double) i / fs, section = t / seconds;
        // Time since the last pluck, which restarts every 0.1 s. By then the envelope exp(-30 x
        // 0.1) is down to about 5 %.
        const double pluck = std::fmod(t, 0.1);
        const double f = 80.0 * std::pow(16.0, section);
        // The phase is accumulated rather than computed from f x t, so the changing frequency
        // causes no jumps.
        phase += 2 * std::numbers::pi * f / fs;
        if (section < 0.4)
            x[i] = (section < 0.2 ? 0.3 : 1.0) * std::exp(-30 * pluck) * std::sin(phase);
        else if (section < 0.55)
            x[i] = 0.3 * noise();
        else if (section < 0.65)
            x[i] = 1.0 * noise();
        else if (section < 0.8)
            x[i] = 0.01 * std::sin(phase) + 0.001 * noise();
        else
            x[i] = 0.0;
    }
    return x;
}
} // namespace

TEST(AmpModel, OptimisedProcessFollowsTheReferenceFormulas)
{
    // Every voicing at gain 0, 0.5 and 1, with the tone knobs moving during the run as
    // the chain moves them (updates every 16 host samples at 4x).
    const double fs = 192000;
    const std::vector<double> input = variedSignal(fs, 0.6);
    for (int v = 0; v < kNumAmpVoicings; ++v)
        for (double gain : {0.0, 0.5, 1.0})
        {
            SCOPED_TRACE(testing::Message() << kAmpVoicings[(size_t) v].name << " gain " << gain);
            // fast and reference take the input as doubles; block takes it as floats and is
            // compared only with a copy of itself.
            AmpModel fast, reference, block;
            for (AmpModel* m : {&fast, &reference, &block})
            {
                m->setSampleRate(fs);
                m->reset();
            }
            double peak = 0, largestError = 0;
            std::vector<float> blockIn(64 * 4);
            for (size_t start = 0; start < input.size(); start += blockIn.size())
            {
                const double k = (double) start / (double) input.size();
                // All three models get the same knobs before each 256 samples. Since k runs from 0
                // towards 1, bass and depth fall while the others rise.
                for (AmpModel* m : {&fast, &reference, &block})
                    m->update(v, gain, 1.0 - k, k, 0.5 + 0.5 * k, 0.2 + 0.8 * k, 1.0 - k, 0.3 + 0.7 * k);

                const size_t n = std::min(blockIn.size(), input.size() - start);
                for (size_t i = 0; i < n; ++i)
                {
                    const double x = input[start + i];
                    const double y = fast.process(x);
                    const double r = AmpModelReference::process(reference, x);
                    ASSERT_TRUE(std::isfinite(y));
                    peak = std::max(peak, std::abs(r));
                    largestError = std::max(largestError, std::abs(y - r));
                }

                // The block form gives bit for bit what the per-sample form gives, with
                // blocks that cut across the model's internal 64-sample chunks.
                AmpModel perSample = block;
                for (size_t i = 0; i < n; ++i)
                    blockIn[i] = (float) input[start + i];
                std::vector<float> blockOut(blockIn.begin(), blockIn.begin() + (long) n);
                for (size_t done = 0; done < n;)
                {
                    // A full 256 samples split into six blocks of 37 and one of 34.
                    const int count = (int) std::min<size_t>(n - done, 37);
                    block.process(blockOut.data() + done, count);
                    done += (size_t) count;
                }
                for (size_t i = 0; i < n; ++i)
                    ASSERT_EQ(blockOut[i], (float) perSample.process((double) blockIn[i])) << "sample " << start + i;
            }
            // The error limit is relative to the peak, so the peak must first be shown to be a
            // real signal and not near silence.
            EXPECT_GT(peak, 0.1);
            EXPECT_LT(largestError, 1e-8 * peak);
        }
}
