#pragma once

// The sections of the signal chain. Each owns its DSP block, its settings and their
// glides, its on/off fade and its switch fade, and has the same face:
//   prepare(rate, ...)  off the audio thread: sizes everything, and snaps every glide
//                        and fade to the parameters as they stand;
//   setTargets(params)   once per chunk: what the knobs and switches ask for now;
//   settle()             the first block after prepareToPlay: every glide and fade
//                        takes its target at once, as prepare would have;
//   process(...)         the chunk, sample by sample, settings gliding while they move;
// and, privately, settleKnobs(): every knob at its setting at once, which a section that
// isn't heard does in every chunk (SectionLevel::runs) and settle() does too.
// Settled glides and fades hold exactly their targets (a level its value, a switch 0 or
// 1), and a section whose knobs stand still takes the same path, with the same
// settings, that it takes without any glide. A section that isn't heard takes its
// settings at once, and starts on them when it is switched on. (The amp stage, which
// has the same face, is in AmpStage.h.)

#include "dsp/Biquad.h"
#include "dsp/ChorusFlanger.h"
#include "dsp/Compressor.h"
#include "dsp/DelayRing.h"
#include "dsp/DetunePair.h"
#include "dsp/EchoDelay.h"
#include "dsp/FdnReverb.h"
#include "dsp/FiniteGuard.h"
#include "dsp/MovingTap.h"
#include "dsp/OctaveDown.h"
#include "dsp/VhsTape.h"
#include "dsp/VolumeSwell.h"
#include "plugin/RawParameters.h"
#include "plugin/SectionControls.h"

#include <array>
#include <tuple>
#include <vector>

namespace velvane
{
using dsp::dbToGain;

// The host's tempo and transport as processBlock read them.
struct Transport
{
    double tempo = 120.0, ppq = 0.0;
    bool playing = false;
};

// Input gain, tuner feed, input peak and noise gate, on the mono signal.
class InputStage
{
public:
    void prepare(double rate, float a, const RawParameters& p);
    void setTargets(const RawParameters& p) noexcept;
    void settle() noexcept;
    // push(x) feeds the tuner. Returns the chunk's input peak; gateOpen() then says
    // whether the gate was open at any sample, or is switched off.
    template <typename Push>
    float process(float* mono, int n, Push&& push) noexcept;
    bool gateOpen() const noexcept { return wasOpen || gateOn.target() < 0.5f; }

private:
    void settleKnobs() noexcept;
    void applyGateSettings() noexcept;
    auto knobs() noexcept
    {
        return std::tuple { Knob { threshold, &RawParameters::gateThresh, glideTime::level },
                            Knob { release, &RawParameters::gateRelease, glideTime::tone } };
    }

    float fs = 48000.0f;
    SectionLevel gain, gateOn;
    Glide<> threshold, release; // dB, ms
    float envelope = 0.0f, gateGain = 0.0f;
    float envAttack = 0.0f, envRelease = 0.0f, gainAttack = 0.0f, gainRelease = 0.0f;
    float openThreshold = 0.0f, closeThreshold = 0.0f;
    int holdCounter = 0, holdLength = 0;
    bool open = false, wasOpen = false;
};

template <typename Push>
float InputStage::process(float* mono, int n, Push&& push) noexcept
{
    float peak = 0.0f;
    wasOpen = false;
    for (int i = 0; i < n; ++i)
    {
        if (stepKnobs(knobs()))
            applyGateSettings();
        const float g = gain.next();
        const float on = gateOn.next();
        const float x = g * mono[i];
        push(x);
        const float level = std::abs(x);
        peak = std::max(peak, level);
        envelope += (level - envelope) * (level > envelope ? envAttack : envRelease);
        if (envelope > openThreshold)
        {
            open = true;
            holdCounter = holdLength;
        }
        else if (envelope < closeThreshold || holdCounter > 0)
        {
            if (holdCounter > 0)
                --holdCounter;
            else
                open = false;
        }
        const float o = open ? 1.0f : 0.0f;
        gateGain += (o - gateGain) * (o > gateGain ? gainAttack : gainRelease);
        wasOpen = wasOpen || open;
        mono[i] = x * (1.0f - (1.0f - gateGain) * on);
    }
    // An output out of range (the input gain carried a sample past the float range)
    // has left the envelope beyond use: the gate starts again from closed.
    dsp::recoverIfOutOfRange(mono, n, [this] {
        envelope = gateGain = 0.0f;
        holdCounter = 0;
        open = false;
    });
    return peak;
}

// The octave below, mixed with the dry signal (mono, before the amp).
class OctaveSection
{
public:
    void prepare(double rate, float a, const RawParameters& p);
    void setTargets(const RawParameters& p) noexcept;
    void settle() noexcept;
    void process(float* mono, int n) noexcept;
    template <typename Visit>
    void forEachRing(Visit&& visit) const { octave.forEachRing(visit); }

private:
    void settleKnobs() noexcept;
    void apply() noexcept;
    OctaveDown octave;
    auto knobs() noexcept
    {
        return std::tuple { Knob { level, &RawParameters::octLevel, glideTime::level },
                            Knob { dry, &RawParameters::octDry, glideTime::level },
                            Knob { tone, &RawParameters::octTone, glideTime::tone } };
    }
    SectionLevel on;
    Glide<> level, dry, tone; // %, %, 0..10
};

// The compressor (mono, before the amp).
class CompressorSection
{
public:
    void prepare(double rate, float a, const RawParameters& p);
    void setTargets(const RawParameters& p) noexcept;
    void settle() noexcept;
    // Returns whether it ran; reductionDb() is then its gain reduction.
    bool process(float* mono, int n) noexcept;
    float reductionDb() const noexcept { return compressor.getGainReductionDb(); }

private:
    void settleKnobs() noexcept;
    void apply() noexcept;
    Compressor compressor;
    auto knobs() noexcept
    {
        return std::tuple { Knob { sustain, &RawParameters::compSustain, glideTime::level },
                            Knob { attack, &RawParameters::compAttack, glideTime::tone },
                            Knob { level, &RawParameters::compLevel, glideTime::level } };
    }
    SectionLevel on;
    Glide<> sustain, attack, level; // 0..10, ms, dB
};

// The volume swell (mono, before the amp).
class SwellSection
{
public:
    void prepare(double rate, float a, const RawParameters& p);
    void setTargets(const RawParameters& p) noexcept;
    void settle() noexcept;
    void process(float* mono, int n) noexcept;

private:
    void settleKnobs() noexcept;
    void apply() noexcept;
    VolumeSwell swell;
    auto knobs() noexcept
    {
        return std::tuple { Knob { rise, &RawParameters::swellRise, glideTime::tone },
                            Knob { sensitivity, &RawParameters::swellSens, glideTime::level } };
    }
    SectionLevel on;
    Glide<> rise, sensitivity; // ms, dB
};

// The microphone-position filters of the cabinet, and the cabinet's on/off fade.
class CabinetSection
{
public:
    void prepare(double rate, float a, const RawParameters& p);
    void setTargets(const RawParameters& p) noexcept;
    void settle() noexcept;
    // Whether the cabinet runs in this chunk; when it doesn't, its convolution isn't fed.
    // When it has just stopped, clearHistory() empties the convolution, which then
    // starts again from silence.
    template <typename ClearHistory>
    bool runs(ClearHistory&& clearHistory) noexcept
    {
        return on.runs(
            [&] {
                clearHistory();
                startFromSilence();
                shelf.reset();
                peak.reset();
            },
            [this] { settleKnobs(); });
    }
    // The convolution's input: `mono`, faded in after the convolution was emptied. The
    // cabinet then runs unheard for its warm-up before its level rises, so that it
    // takes a low note in without a step, and an offset under the note (a capture's)
    // without a thump: its own low cut has settled on the offset by then.
    void feed(const float* mono, float* convolutionInput, int n) noexcept;
    // Mixes the convolved signal `cab`, through the microphone filters, into `mono`.
    void process(float* mono, const float* cab, int n) noexcept;

private:
    void settleKnobs() noexcept;
    void startInputFade() noexcept;
    void startFromSilence() noexcept;
    void design() noexcept;
    double sampleRate = 48000.0;
    SectionLevel on;
    dsp::SwitchFade inputFade;
    int warmUp = 0; // samples left before the level may rise
    auto knobs() noexcept { return std::tuple { Knob { micPosition, &RawParameters::micPos, glideTime::cutoff } }; }
    SmoothGlide micPosition; // 0..100
    Biquad shelf, peak;
};

// The low and high cut after the cabinet.
class CutFilters
{
public:
    void prepare(double rate, const RawParameters& p);
    void setTargets(const RawParameters& p) noexcept;
    void settle() noexcept;
    void process(float* mono, int n) noexcept;

private:
    void settleKnobs() noexcept;
    void designLowCut() noexcept;
    auto knobs() noexcept
    {
        return std::tuple { Knob { lowCut, &RawParameters::lowCut, glideTime::cutoff },
                            Knob { highCut, &RawParameters::highCut, glideTime::cutoff } };
    }
    void designHighCut() noexcept;
    double sampleRate = 48000.0;
    PitchGlide lowCut, highCut; // Hz
    std::array<Biquad, 2> lowCutFilters, highCutFilters;
};

// Chorus or flanger: the mono signal into the two channels.
class ModulationSection
{
public:
    void prepare(double rate, float a, const RawParameters& p);
    void setTargets(const RawParameters& p) noexcept;
    void settle() noexcept;
    void process(const float* mono, float* left, float* right, int n) noexcept;
    template <typename Visit>
    void forEachRing(Visit&& visit) const { modulation.forEachRing(visit); }

private:
    void settleKnobs() noexcept;
    void apply() noexcept;
    ChorusFlanger modulation;
    auto knobs() noexcept
    {
        return std::tuple { Knob { speed, &RawParameters::modRate, glideTime::tone },
                            Knob { depth, &RawParameters::modDepth, glideTime::depth },
                            Knob { mix, &RawParameters::modMix, glideTime::level } };
    }
    SectionLevel on;
    SwitchedChoice mode;
    Glide<> speed, mix;  // Hz, %
    SmoothGlide depth;   // 0..10
};

// The tremolo, free or synced to the host's tempo.
class TremoloSection
{
public:
    void prepare(double rate, float a, const RawParameters& p);
    void setTargets(const RawParameters& p) noexcept;
    void settle() noexcept;
    // `start` is the chunk's first sample within the host's block (the phase locks to
    // the host's position there). Returns whether it ran; phase() is then its phase.
    bool process(float* left, float* right, int n, const Transport& host, int start) noexcept;
    float phase() const noexcept { return static_cast<float>(cyclePhase); }

private:
    void settleKnobs() noexcept;
    // The rate source and stereo switch, as one number.
    static int key(const RawParameters& p) noexcept;
    void applyShape() noexcept;
    auto knobs() noexcept
    {
        return std::tuple { Knob { freeRate, &RawParameters::tremRate, glideTime::tone },
                            Knob { depth, &RawParameters::tremDepth, glideTime::level },
                            Knob { shape, &RawParameters::tremShape, glideTime::tone } };
    }
    void configure(const Transport& host, int offset) noexcept;
    float gainAt(double phase) const noexcept;

    double sampleRate = 48000.0;
    SectionLevel on;
    SwitchedChoice source;
    Glide<> freeRate, depth, shape; // Hz (when not synced), %, 0..10
    double cyclePhase = 0.0, increment = 0.0;
    float depthFactor = 0.0f, k = 1.0f, norm = 1.0f, depthScale = 1.0f, smoothing = 0.0f;
    float gainLeft = 1.0f, gainRight = 1.0f;
    bool stereo = false;
};

// Two pitch shifters, left up and right down.
class DetuneSection
{
public:
    void prepare(double rate, float a, const RawParameters& p);
    void setTargets(const RawParameters& p) noexcept;
    void settle() noexcept;
    void process(float* left, float* right, int n) noexcept;
    template <typename Visit>
    void forEachRing(Visit&& visit) const { detune.forEachRing(visit); }

private:
    void settleKnobs() noexcept;
    void apply() noexcept;
    DetunePair detune;
    auto knobs() noexcept
    {
        return std::tuple { Knob { cents, &RawParameters::detuneCents, glideTime::tone },
                            Knob { delay, &RawParameters::detuneDelay, glideTime::length },
                            Knob { mix, &RawParameters::detuneMix, glideTime::level } };
    }
    SectionLevel on;
    Glide<> cents, mix; // cents, %
    SmoothGlide delay;  // ms
};

// The echo. Its mix is its wet level and its fade, a level that moves 0.3 of the way to
// its target every 512 samples, in per-sample steps.
class EchoSection
{
public:
    void prepare(double rate, const RawParameters& p);
    void setTargets(const RawParameters& p) noexcept;
    void settle() noexcept;
    void process(float* left, float* right, int n, const Transport& host) noexcept;
    template <typename Visit>
    void forEachRing(Visit&& visit) const { echo.forEachRing(visit); }

private:
    void settleKnobs() noexcept;
    // The character, routing and rate source, as one number.
    static int key(const RawParameters& p) noexcept;
    void apply(const Transport& host) noexcept;
    auto knobs() noexcept
    {
        return std::tuple { Knob { feedback, &RawParameters::delayFeedback, glideTime::level },
                            Knob { tone, &RawParameters::delayTone, glideTime::tone },
                            Knob { modulation, &RawParameters::delayMod, glideTime::depth } };
    }
    EchoDelay echo;
    SectionLevel mix;
    SwitchedChoice character;
    Glide<> feedback, tone; // %, 0..10
    SmoothGlide modulation; // 0..10
    float time = 380.0f;    // ms: the echo glides its time itself
};

// The reverb: the wet sides mixed in while the dry side dips by 30% of the mix.
class ReverbSection
{
public:
    void prepare(double rate, float a, const RawParameters& p);
    void setTargets(const RawParameters& p) noexcept;
    void settle() noexcept;
    void process(float* left, float* right, int n) noexcept;
    template <typename Visit>
    void forEachRing(Visit&& visit) const { reverb.forEachRing(visit); }

private:
    void settleKnobs() noexcept;
    void apply() noexcept;
    FdnReverb reverb;
    auto knobs() noexcept
    {
        return std::tuple { Knob { size, &RawParameters::reverbSize, glideTime::room },
                            Knob { tone, &RawParameters::reverbTone, glideTime::tone } };
    }
    SectionLevel mix;
    SwitchedChoice mode;
    SmoothGlide size; // 0..10
    Glide<> tone;     // 0..10
    float preDelay = 0.0f; // ms: the reverb crossfades a new pre-delay itself
};

// The VHS tape, crossfaded with the signal by its mix.
class TapeSection
{
public:
    void prepare(double rate, float a, const RawParameters& p);
    void setTargets(const RawParameters& p) noexcept;
    void settle() noexcept;
    // Returns whether it ran.
    bool process(float* left, float* right, int n) noexcept;
    const VhsTape& getTape() const noexcept { return tape; }
    template <typename Visit>
    void forEachRing(Visit&& visit) const { tape.forEachRing(visit); }

private:
    void settleKnobs() noexcept;
    void apply() noexcept;
    VhsTape tape;
    auto knobs() noexcept
    {
        return std::tuple { Knob { amount, &RawParameters::vhsAmount, glideTime::tone },
                            Knob { wobble, &RawParameters::vhsWobble, glideTime::depth },
                            Knob { noise, &RawParameters::vhsNoise, glideTime::level } };
    }
    SectionLevel mix;
    Glide<> amount, noise; // 0..10 each
    SmoothGlide wobble;    // 0..10
};

// The dry signal for the bypass, delayed by the chain's latency: when the latency
// changes, the read crossfades to the new delay.
class DryPath
{
public:
    void prepare(double rate, int maxBlock, int latency);
    // Reads at `latency` at once (the first block after prepareToPlay).
    void settle(int latency) noexcept;
    // Takes the chunk's input (left, and right or left again; null for none) and fills
    // the dry channels, delayed by `latency` samples (0..8000).
    void process(const float* left, const float* right, int n, int latency) noexcept;
    const float* channel(int c) const noexcept { return dry[(size_t) c].data(); }

private:
    static constexpr int kRing = 8192;
    std::array<std::vector<float>, 2> rings, dry;
    int write = 0;
    dsp::MovingTap tap;
};

// Output gain, bypass fade and the tuner's mute.
class OutputStage
{
public:
    void prepare(double rate, float a, const RawParameters& p, bool tunerOpen);
    void setTargets(const RawParameters& p, bool tunerOpen) noexcept;
    void settle() noexcept;
    // Writes the output over the chain's two sides; a mono output gets their mean in
    // `left`. A chunk out of range becomes silence (recoverIfOutOfRange). Returns the
    // peak of what it leaves.
    float process(float* left, float* right, bool monoOutput, const DryPath& dryPath, int n) noexcept;

private:
    SectionLevel gain;
    // Their gains are the wet signal's share (1 unless bypassed) and the output's
    // (0 while the tuner is open).
    dsp::SwitchFade wet, unmuted;
    bool bypassed = false, muted = false;
};
} // namespace velvane
