#pragma once

#include "dsp/Biquad.h"
#include "dsp/DspUtil.h"

#include <array>

// One voicing of the built-in amplifier: every frequency, gain, bias and part value.
struct AmpVoicing
{
    const char* name;
    double inputHighPassHz;
    double voicePeakHz, voicePeakQ, voicePeakDb;
    double brightBoostDb;
    int stageCount;
    double stageGain[4];
    double stageBias[4];
    double stageNegativeScale[4];
    double stageCouplingHz[4];
    double stageLowPassHz[4];
    double toneR1, toneR2, toneR3, toneR4; // ohm
    double toneC1, toneC2, toneC3;         // farad
    double depthPeakHz;
    double presenceShelfHz;
    double outputLevelDb;
    double sag;
    int clean;
    double inputCompression;
    double lowGainCompensation;
};

inline constexpr int kNumAmpVoicings = 5;

// GLASS, PRISM, CHROME, STATIC, LASER.
inline constexpr std::array<AmpVoicing, kNumAmpVoicings> kAmpVoicings {{
    {"GLASS", 70, 2600, 0.6, 2, 5, 2,
     {0.55, 6.5, 0, 0}, {0, 0, 0, 0}, {1, 1, 1, 1}, {20, 30, 20, 20}, {20000, 15000, 20000, 20000},
     250000, 1000000, 25000, 56000, 2.5e-10, 2e-8, 2e-8, 110, 4200, -6, 0, 1, 0, 0.85},
    {"PRISM", 90, 2800, 0.7, 4, 6, 3,
     {1.35, 3.6, 1.6, 0}, {0.12, 0.2, 0.1, 0}, {0.7, 0.65, 0.8, 1}, {30, 50, 40, 20}, {16000, 11000, 9000, 20000},
     220000, 1000000, 22000, 33000, 4.7e-10, 2.2e-8, 2.2e-8, 120, 3600, 5, 0.36, 0, 0, 0.7},
    {"CHROME", 130, 1500, 0.55, 6, 3, 3,
     {1.5, 5.5, 3, 0}, {0, 0.05, 0, 0}, {1, 0.9, 1, 1}, {40, 80, 60, 20}, {9500, 7000, 6500, 20000},
     250000, 1000000, 25000, 47000, 2.5e-10, 4.7e-8, 2.2e-8, 120, 3200, -2, 0.05, 0, 0.85, 0.55},
    {"STATIC", 125, 1450, 0.8, 5, 7, 3,
     {2.2, 13, 6, 0}, {0.15, 0.24, 0.3, 0}, {0.62, 0.58, 0.55, 1}, {30, 70, 45, 20}, {13000, 9500, 7500, 20000},
     250000, 1000000, 25000, 56000, 4.7e-10, 2.2e-8, 2.2e-8, 115, 3400, 3, 0.24, 0, 0, 0.35},
    {"LASER", 85, 880, 0.75, 6, 4, 4,
     {2.4, 9, 14, 4}, {0.18, 0.28, 0.32, 0.22}, {0.62, 0.55, 0.55, 0.65}, {20, 55, 35, 25}, {10000, 6600, 5400, 5000},
     250000, 1000000, 25000, 47000, 2.5e-10, 4.7e-8, 2.2e-8, 100, 3000, 1, 0.2, 0, 0, 0.1},
}};

// Output trim in dB that the signal chain applies after the amp model, per voicing
// (not part of the voicing row).
inline constexpr std::array<double, kNumAmpVoicings> kAmpOutputTrimDb {9.3, -0.4, -0.9, -4.8, -1.5};

// Discretised third-order tone stack: y = (b0 + b1 z^-1 + b2 z^-2 + b3 z^-3) x /
// (a0 + a1 z^-1 + a2 z^-2 + a3 z^-3), a0 = 1.
struct ToneStackCoefficients
{
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, b3 = 0.0;
    double a0 = 1.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
};

// The built-in voiced amplifier, run one sample at a time at the oversampled rate.
//
// Driving it from the chain:
//   - setSampleRate(oversampled rate) whenever the oversampling factor changes, then
//     reset() to start from silence, resetFilters() to keep the envelopes, or neither to
//     carry every state over to the new rate; then update(...) before the first sample;
//   - update(...) whenever the voicing or the rate changed (on a voicing change call
//     reset() first), setControls(...) or update(...) whenever a knob moved (the chain
//     glides the knobs, following them every host sample while they move);
//   - process(x) for every oversampled sample, or process(block, count) over a run
//     of samples between two updates: the same result, about three times faster.
// process never allocates, locks or throws.
class AmpModel
{
public:
    AmpModel() noexcept = default;

    // Sets the (oversampled) rate. A rate that is not a positive finite number keeps
    // the default of 192000 Hz. Coefficients are recomputed by the next update.
    void setSampleRate(double oversampledRate) noexcept;
    double getSampleRate() const noexcept { return sampleRate; }

    // Recomputes every coefficient. voicing is clamped to 0..4; knobs are 0..1.
    void update(int voicing, double gain, double bass, double mid, double treble,
                double presence, double depth, double master) noexcept;

    // Recomputes only what the knobs set, for the voicing and rate of the last update:
    // the same coefficients update gives, at a fraction of the cost, for knobs that glide.
    void setControls(double gain, double bass, double mid, double treble, double presence, double depth,
                     double master) noexcept;

    // Clears every filter state, the tone-stack states and both envelopes.
    void reset() noexcept;
    // Clears the filter and tone-stack states only: the two envelopes, which follow the
    // level of the signal and mean the same at any rate, carry over (to a new rate).
    void resetFilters() noexcept;

    // One oversampled sample in, one out.
    double process(double x) noexcept;

    // The same over a block, in place: every sample becomes exactly what
    // (float) process((double) sample) gives. Much faster, since the model then runs
    // section by section over many samples instead of one sample through the whole
    // chain at a time.
    void process(float* samples, int count) noexcept;

    static void computeToneStack(ToneStackCoefficients& out,
                                 double R1, double R2, double R3, double R4,
                                 double C1, double C2, double C3,
                                 double t, double m, double l, double sampleRate) noexcept;

    int getVoicing() const noexcept { return voicingIndex; }
    double getToneStackNormalisation() const noexcept { return normalisationGain; }

private:
    using OnePole = velvane::dsp::OnePole;

    // The code paths the voicings need: saturator type, number of stages and whether
    // the input compressor runs are fixed at compile time.
    enum class Path : unsigned char { Clean2, Biased3, Biased3Compressed, Biased4 };

    static constexpr int kChunk = 64;

    template <int Stages, bool Clean, bool Compress>
    void processChunk(double* samples, int count) noexcept;

    template <int Stages, bool Clean, bool Compress>
    double processOne(double x) noexcept;

    template <int Stages, bool Clean, bool Compress>
    void processBlock(float* samples, int count) noexcept;

    void flushTinyStates() noexcept;
    // The gain knob's part: the drive curve, the drive and bright shelves, the stage gain.
    void setDrive(const AmpVoicing& row, double gain) noexcept;

    friend struct AmpModelReference; // straightforward per-sample formulas, for the tests

    double sampleRate = 192000.0;
    int voicingIndex = 0;
    int normalisedVoicing = -1; // none
    double normalisedRate = 0.0;

    Biquad inputHighPass, voicePeak, brightShelf, driveShelf;
    Biquad bassShelf, midPeak, trebleShelf, depthPeak, presenceShelf, outputHighPass;
    OnePole couplingLowPass[4], stageLowPass[4];
    // Per stage, copied from the row (and the drive curve) by update: input gain
    // (stage 2 includes the pre-stage-2 gain), bias, negative-side scale n and 1/n,
    // and the saturator output at rest, s(bias).
    double stageGain[4] = {}, stageBias[4] = {}, stageScale[4] = {1, 1, 1, 1};
    double stageInverseScale[4] = {1, 1, 1, 1};
    double stageRest[4] = {};
    Path path = Path::Clean2;

    ToneStackCoefficients tone;
    double toneS1 = 0.0, toneS2 = 0.0, toneS3 = 0.0;

    double preStage2Gain = 0.2;
    double driveGain = 1.0;
    double normalisationGain = 1.0;
    double outputGain = 1.0;
    double lowGainCompensation = 1.0;

    double sagAmount = 0.0, sagEnvelope = 0.0, sagAttack = 0.0, sagRelease = 0.0;
    double compEnvelope = 0.0, compAttack = 0.0, compRelease = 0.0;
    double compExponent = 0.0, compMakeUp = 1.0, compKneeLog = 0.0;

    unsigned flushCounter = 0;
    // The knobs of the last design (gain, bass, mid, treble, presence, depth, master).
    std::array<double, 7> controls {};
};
