#pragma once

#include "dsp/DelayRing.h"
#include "dsp/DspUtil.h"

// The stereo echo: two rings of 2.6 s, a delay time that glides to a new setting with
// an 80 ms time constant, a slow wow-and-flutter modulation of the read position, and
// a feedback path through a tone low-pass, a high-cut and a low-cut into a saturator.
// "Analog" feeds back harder into a softer saturator, darkens the repeats and keeps a
// little wow and flutter; ping-pong sends the input into the left ring only and
// crosses the feedback so that the repeats alternate sides.
class EchoDelay
{
public:
    // Sizes both rings (64 samples plus 2.6 s) and resets. A rate that is not a
    // positive finite number is taken as 48 kHz. Allocates.
    void prepare(double rate);

    // Settings, at the start of every chunk and every sample while a knob glides: time
    // in ms, feedback 0..1, tone frequency in Hz, ping-pong, modulation 0..1 and analog.
    // The delay is kept between 1 sample and the ring length less 40 samples; the first
    // update after a reset jumps to it, later ones glide.
    void update(double timeMs, double feedback, double toneHz, bool pingPong, double modulation, bool analog) noexcept;

    // One stereo sample, in place: each side gains its tap times `mix`, the wet level.
    void process(float& left, float& right, float mix) noexcept;

    // Clears both rings (in constant time: see DelayRing), the write index, the six
    // filter states and both LFO phases; the next update sets the delay afresh and the
    // rings' input fades in again over 5 ms.
    void reset() noexcept;

    // The delay time of a tempo-synced division: 60000 / tempo x beats, with beats for
    // 1/2, 1/4 D, 1/4, 1/4 T, 1/8 D, 1/8, 1/8 T and 1/16 (the division is clamped to
    // 0..7). The tempo is clamped to 20..400 beats a minute; a tempo that is not a
    // number counts as 120.
    static double syncedTimeMs(double tempoBpm, int division) noexcept;
    // The tone frequency of the tone knob 0..1: 1200 Hz x 10^tone (1.2 to 12 kHz).
    static double toneFrequency(double tone) noexcept { return 1200.0 * std::pow(10.0, tone); }

    int getRingLength() const noexcept { return length; }
    double getTargetDelay() const noexcept { return targetDelay; }
    double getCurrentDelay() const noexcept { return currentDelay; }
    float getFeedbackGain() const noexcept { return feedbackGain; }
    float getModulationDepth() const noexcept { return modulationDepth; }
    // Calls visit(ring) for each of the two rings, left then right.
    template <typename Visit>
    void forEachRing(Visit&& visit) const
    {
        visit(ringLeft);
        visit(ringRight);
    }

private:
    float tap(const velvane::dsp::DelayRing& ring, double delay) const noexcept;
    float feedbackOf(float tapped, velvane::dsp::OnePole& tone, velvane::dsp::OnePole& highCut,
                     velvane::dsp::OnePole& lowCut) const noexcept;

    double sampleRate = 48000.0;
    velvane::dsp::DelayRing ringLeft, ringRight;
    int length = 0;
    int writeIndex = 0;
    // Delays in samples, in double precision so that the glide lands on its target
    // even 2.6 s into the ring.
    double targetDelay = 1.0;
    double currentDelay = -1.0; // negative: not set
    double glide = 0.0;
    float feedbackGain = 0.0f;
    float modulationDepth = 0.0f;
    bool pingPong = false;
    bool analog = false;
    double wowPhase = 0.0, flutterPhase = 0.0;
    double wowStep = 0.0, flutterStep = 0.0;
    // cos and sin of 2 pi x each phase, turned by one step a sample instead of being
    // computed afresh; update and reset set them from the phases again.
    struct Phasor
    {
        double c = 1.0, s = 0.0;     // at the phase
        double stepC = 1.0, stepS = 0.0; // one step's turn
        void set(double phase) noexcept;
        void turn() noexcept
        {
            const double nc = c * stepC - s * stepS;
            s = s * stepC + c * stepS;
            c = nc;
        }
    };
    Phasor wow, flutter;
    velvane::dsp::OnePole toneLeft, toneRight, highCutLeft, highCutRight, lowCutLeft, lowCutRight;
    velvane::dsp::RingInputFade inputFade;
};
