#include "dsp/AmpModel.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace
{
// Decibels to a linear gain; -100 dB or less is silence.
double dbToGain(double db) noexcept
{
    return db <= -100.0 ? 0.0 : std::pow(10.0, db / 20.0);
}

// Coefficient of a trapezoidal one-pole: G = g / (1 + g), g = tan(pi f / fs).
double onePoleG(double frequencyHz, double fs) noexcept
{
    const double g = std::tan(std::numbers::pi * std::min(frequencyHz, 0.45 * fs) / fs);
    return g / (1.0 + g);
}

// Envelope coefficient for a time constant of T seconds.
double timeConstantCoefficient(double seconds, double fs) noexcept
{
    return 1.0 - std::exp(-1.0 / (seconds * fs));
}

// Asymmetric saturator: tanh on the positive side, n tanh(v / n) on the negative.
double saturate(double v, double n) noexcept
{
    return v >= 0.0 ? std::tanh(v) : n * std::tanh(v / n);
}

void flushTiny(double& v) noexcept
{
    if (v > -1.0e-30 && v < 1.0e-30) v = 0.0;
}

std::complex<double> toneStackResponse(const ToneStackCoefficients& c, double frequencyHz, double fs) noexcept
{
    const double w = 2.0 * std::numbers::pi * frequencyHz / fs;
    const std::complex<double> z1 = std::polar(1.0, -w);
    const std::complex<double> z2 = z1 * z1;
    const std::complex<double> z3 = z2 * z1;
    const auto num = c.b0 + c.b1 * z1 + c.b2 * z2 + c.b3 * z3;
    const auto den = c.a0 + c.a1 * z1 + c.a2 * z2 + c.a3 * z3;
    return num / den;
}
} // namespace

void AmpModel::setSampleRate(double oversampledRate) noexcept
{
    sampleRate = (std::isfinite(oversampledRate) && oversampledRate > 0.0) ? oversampledRate : 192000.0;
}

void AmpModel::reset() noexcept
{
    for (Biquad* f : {&inputHighPass, &voicePeak, &brightShelf, &driveShelf, &bassShelf, &midPeak,
                      &trebleShelf, &depthPeak, &presenceShelf, &outputHighPass})
        f->reset();
    for (int i = 0; i < 4; ++i)
    {
        couplingLowPass[i].s = 0.0;
        stageLowPass[i].s = 0.0;
    }
    toneS1 = toneS2 = toneS3 = 0.0;
    sagEnvelope = 0.0;
    compEnvelope = 0.0;
    flushCounter = 0;
}

void AmpModel::update(int voicing, double gain, double bass, double mid, double treble,
                      double presence, double depth, double master) noexcept
{
    voicingIndex = std::clamp(voicing, 0, kNumAmpVoicings - 1);
    const AmpVoicing& row = kAmpVoicings[(size_t) voicingIndex];
    const double fs = sampleRate;

    // 1. Input high-pass and voice peak.
    designHighPass(inputHighPass, fs, row.inputHighPassHz, 0.6);
    designPeak(voicePeak, fs, row.voicePeakHz, row.voicePeakQ, row.voicePeakDb);

    // 2. Drive curve: below 0 dB the signal is attenuated before stage 2 and made up
    // (partly, per voicing) after the stages; above 0 dB it drives the stages harder.
    const double c = 96.8 * gain - 62.0 - 20.8 * gain * gain;
    const double d = std::max(c, 0.0);
    preStage2Gain = dbToGain(std::min(c, 0.0));
    lowGainCompensation = dbToGain(-std::min(c, 0.0) * row.lowGainCompensation);
    driveGain = dbToGain(0.35 * d);
    designHighShelf(driveShelf, fs, 650.0, 0.6, 0.65 * d);

    // 3. Bright boost, fading out as the gain rises.
    const double o = dbToGain(c);
    const double u = std::pow(std::max(0.0, (std::min(o, 1.0) - 0.006) / 0.994), 1.0 / 2.6);
    designHighShelf(brightShelf, fs, 2200.0, 0.7, (1.0 - u) * (1.0 - u) * row.brightBoostDb);

    // 4. Stage filters.
    for (int i = 0; i < 4; ++i)
    {
        couplingLowPass[i].g = onePoleG(row.stageCouplingHz[i], fs);
        stageLowPass[i].g = onePoleG(row.stageLowPassHz[i], fs);
        stageRest[i] = saturate(row.stageBias[i], row.stageNegativeScale[i]);
    }

    // 5. Tone stack.
    computeToneStack(tone, row.toneR1, row.toneR2, row.toneR3, row.toneR4, row.toneC1, row.toneC2, row.toneC3,
                     treble, mid, 0.3 * std::pow(std::max(bass, 0.0), 1.5), fs);

    // 6. Normalise the stack's mean magnitude at its centre setting to 1, once per
    // voicing (and again when the rate changed, since the discretisation depends on it).
    if (normalisedVoicing != voicingIndex || normalisedRate != fs)
    {
        ToneStackCoefficients centre;
        computeToneStack(centre, row.toneR1, row.toneR2, row.toneR3, row.toneR4, row.toneC1, row.toneC2,
                         row.toneC3, 0.5, 0.5, 0.3 * std::pow(0.5, 1.5), fs);
        double sum = 0.0;
        int points = 0;
        for (double f = 150.0; f < 4000.0; f *= 1.12)
        {
            sum += std::abs(toneStackResponse(centre, f, fs));
            ++points;
        }
        normalisationGain = (points > 0 && sum > 0.0) ? points / sum : 1.0;
        normalisedVoicing = voicingIndex;
        normalisedRate = fs;
    }

    // 7. Equaliser and output high-pass.
    designLowShelf(bassShelf, fs, 110.0, 0.7, (bass - 0.5) * 14.0);
    designPeak(midPeak, fs, 750.0, 0.7, (mid - 0.5) * 10.0);
    designHighShelf(trebleShelf, fs, 2800.0, 0.7, (treble - 0.5) * 8.0);
    designPeak(depthPeak, fs, row.depthPeakHz, 0.9, std::pow(std::max(depth, 0.0), 1.5) * 16.0);
    designHighShelf(presenceShelf, fs, row.presenceShelfHz, 0.6, (presence - 0.5) * 18.0 + 2.0);
    designHighPass(outputHighPass, fs, 25.0, 0.7);

    // 8. Output level and sag.
    outputGain = dbToGain(26.0 * master - 16.0 + row.outputLevelDb);
    sagAmount = row.clean != 0 ? 0.0 : row.sag;

    // 9. Envelope coefficients.
    sagAttack = timeConstantCoefficient(0.004, fs);
    sagRelease = timeConstantCoefficient(0.15, fs);
    compAttack = timeConstantCoefficient(0.002, fs);
    compRelease = timeConstantCoefficient(0.25, fs);
}

double AmpModel::process(double x) noexcept
{
    const AmpVoicing& row = kAmpVoicings[(size_t) voicingIndex];

    // A non-finite sample would poison every filter state for good; it is taken as
    // silence. Absurdly large input is limited so that nothing downstream overflows.
    if (! (std::abs(x) <= 1.0e9))
        x = ! std::isfinite(x) ? 0.0 : (x > 0.0 ? 1.0e9 : -1.0e9);

    // 1. Input compression.
    const double p = row.inputCompression;
    if (p > 0.0)
    {
        const double ax = std::abs(x);
        compEnvelope += (ax - compEnvelope) * (ax > compEnvelope ? compAttack : compRelease);
        x = x * (1.0 + 2.5 * p) * (compEnvelope > 0.04 ? std::pow(0.04 / compEnvelope, p) : 1.0);
    }

    // 2. Pre-stage filters and drive.
    x = inputHighPass.process(x);
    x *= driveGain;
    x = driveShelf.process(x);
    x = voicePeak.process(x);
    x = brightShelf.process(x);

    // 3. Gain stages. The bias term is subtracted again (s(b)), so silence stays silence.
    const bool clean = row.clean != 0;
    for (int i = 0; i < row.stageCount; ++i)
    {
        x *= row.stageGain[i];
        if (i == 1)
            x *= preStage2Gain;

        double y;
        if (clean)
        {
            const double x2 = x * x;
            y = -x / std::sqrt(std::sqrt(1.0 + x2 * x2));
        }
        else
        {
            const double b = row.stageBias[i];
            const double n = row.stageNegativeScale[i];
            y = -(saturate(x + b, n) - stageRest[i]);
        }

        y = y - couplingLowPass[i].lowPass(y);
        x = stageLowPass[i].lowPass(y);
    }

    // 4. Make-up and tone stack.
    x *= lowGainCompensation;
    {
        const double y = tone.b0 * x + toneS1;
        toneS1 = tone.b1 * x - tone.a1 * y + toneS2;
        toneS2 = tone.b2 * x - tone.a2 * y + toneS3;
        toneS3 = tone.b3 * x - tone.a3 * y;
        x = y;
    }

    // 5. Equaliser.
    x *= normalisationGain;
    x = bassShelf.process(x);
    x = midPeak.process(x);
    x = trebleShelf.process(x);
    x = depthPeak.process(x);
    x = presenceShelf.process(x);

    // 6. Power stage with supply sag.
    const double a = x * outputGain / (1.0 + sagAmount * sagEnvelope);
    const double aa = std::abs(a);
    sagEnvelope += (aa - sagEnvelope) * (aa > sagEnvelope ? sagAttack : sagRelease);
    double y;
    if (clean)
    {
        const double v = 0.9 * a;
        const double v2 = v * v;
        y = a / std::sqrt(std::sqrt(1.0 + v2 * v2));
    }
    else
    {
        y = 0.8 * std::tanh(a) + 0.2 * a / (1.0 + aa);
    }

    // 7. Output high-pass.
    y = outputHighPass.process(y);

    // Every 64 samples, a signal path that has decayed below 1e-20 is cleared, so that
    // a ringing-out tail ends in exact silence and never in subnormal numbers, even
    // without flush-to-zero on the processor. Outputs below 1e-30 are silence for the
    // same reason.
    if ((++flushCounter & 63u) == 0)
        flushTinyStates();
    if (y > -1.0e-30 && y < 1.0e-30)
        y = 0.0;
    return y;
}

void AmpModel::flushTinyStates() noexcept
{
    // The signal path is cleared only as a whole: flushing single states would keep
    // exciting the others (the tone stack has a pole close to DC) and leave a floor
    // of tiny noise instead of silence.
    Biquad* const filters[] = {&inputHighPass, &voicePeak, &brightShelf, &driveShelf, &bassShelf,
                               &midPeak, &trebleShelf, &depthPeak, &presenceShelf, &outputHighPass};
    double largest = std::max({std::abs(toneS1), std::abs(toneS2), std::abs(toneS3)});
    for (const Biquad* f : filters)
        largest = std::max({largest, std::abs(f->z1), std::abs(f->z2)});
    for (int i = 0; i < 4; ++i)
        largest = std::max({largest, std::abs(couplingLowPass[i].s), std::abs(stageLowPass[i].s)});

    if (largest < 1.0e-20)
    {
        for (Biquad* f : filters)
            f->reset();
        for (int i = 0; i < 4; ++i)
            couplingLowPass[i].s = stageLowPass[i].s = 0.0;
        toneS1 = toneS2 = toneS3 = 0.0;
    }

    // The envelopes only decay towards zero and never feed the other states.
    flushTiny(sagEnvelope);
    flushTiny(compEnvelope);
}

void AmpModel::computeToneStack(ToneStackCoefficients& out,
                                double R1, double R2, double R3, double R4,
                                double C1, double C2, double C3,
                                double t, double m, double l, double sampleRate) noexcept
{
    m = std::clamp(m, 0.001, 0.999);
    const double fs = (std::isfinite(sampleRate) && sampleRate > 0.0) ? sampleRate : 192000.0;

    const double b1 = t * C1 * R1 + m * C3 * R3 + l * (C1 * R2 + C2 * R2) + (C1 * R3 + C2 * R3);

    const double b2 = t * (C1 * C2 * R1 * R4 + C1 * C3 * R1 * R4)
                    - m * m * (C1 * C3 * R3 * R3 + C2 * C3 * R3 * R3)
                    + m * (C1 * C3 * R1 * R3 + C1 * C3 * R3 * R3 + C2 * C3 * R3 * R3)
                    + l * (C1 * C2 * R1 * R2 + C1 * C2 * R2 * R4 + C1 * C3 * R2 * R4)
                    + l * m * (C1 * C3 * R2 * R3 + C2 * C3 * R2 * R3)
                    + (C1 * C2 * R1 * R3 + C1 * C2 * R3 * R4 + C1 * C3 * R3 * R4);

    const double C123 = C1 * C2 * C3;
    const double b3 = l * m * (C123 * R1 * R2 * R3 + C123 * R2 * R3 * R4)
                    - m * m * (C123 * R1 * R3 * R3 + C123 * R3 * R3 * R4)
                    + m * (C123 * R1 * R3 * R3 + C123 * R3 * R3 * R4)
                    + t * C123 * R1 * R3 * R4
                    - t * m * C123 * R1 * R3 * R4
                    + t * l * C123 * R1 * R2 * R4;

    const double a1 = (C1 * R1 + C1 * R3 + C2 * R3 + C2 * R4 + C3 * R4) + m * C3 * R3
                    + l * (C1 * R2 + C2 * R2 + C3 * R2);

    const double a2 = m * (C1 * C3 * R1 * R3 - C2 * C3 * R3 * R4 + C1 * C3 * R3 * R3 + C2 * C3 * R3 * R3)
                    + l * m * (C1 * C3 * R2 * R3 + C2 * C3 * R2 * R3)
                    - m * m * (C1 * C3 * R3 * R3 + C2 * C3 * R3 * R3)
                    + l * (C1 * C3 * R2 * R4 + C1 * C2 * R1 * R2 + C1 * C2 * R2 * R4 + C2 * C3 * R2 * R4)
                    + (C1 * C2 * R1 * R4 + C1 * C3 * R1 * R4 + C1 * C2 * R3 * R4 + C1 * C2 * R1 * R3
                       + C1 * C3 * R3 * R4 + C2 * C3 * R3 * R4);

    const double a3 = l * m * (C123 * R1 * R2 * R3 + C123 * R2 * R3 * R4)
                    - m * m * (C123 * R1 * R3 * R3 + C123 * R3 * R3 * R4)
                    + m * (C123 * R3 * R3 * R4 + C123 * R1 * R3 * R3 - C123 * R1 * R3 * R4)
                    + l * C123 * R1 * R2 * R4 + C123 * R1 * R3 * R4;

    // Bilinear transform without pre-warping.
    const double k = 2.0 * fs;
    const double k2 = k * k;
    const double k3 = k2 * k;
    const double D = 1.0 + a1 * k + a2 * k2 + a3 * k3;

    out.b0 = (b1 * k + b2 * k2 + b3 * k3) / D;
    out.b1 = (b1 * k - b2 * k2 - 3.0 * b3 * k3) / D;
    out.b2 = (-b1 * k - b2 * k2 + 3.0 * b3 * k3) / D;
    out.b3 = (-b1 * k + b2 * k2 - b3 * k3) / D;
    out.a0 = 1.0;
    out.a1 = (3.0 + a1 * k - a2 * k2 - 3.0 * a3 * k3) / D;
    out.a2 = (3.0 - a1 * k - a2 * k2 + 3.0 * a3 * k3) / D;
    out.a3 = (1.0 - a1 * k + a2 * k2 - a3 * k3) / D;
}
