#pragma once

#include "dsp/Biquad.h"
#include "dsp/DelayRing.h"
#include "dsp/DspUtil.h"
#include "dsp/MovingTap.h"

#include <array>

// The chain's stereo reverb: a pre-delay, an input high-pass and a tone low-pass, four
// series allpass diffusers and an eight-line feedback delay network mixed by a
// Hadamard matrix, with per-line damping and slow modulation of the even lines.
//
// Modes: Plate, Hall, and Gated (the hall network with a long decay, cut by a gate that
// opens on every pick attack and closes after a hold time).
//
// Driving it: prepare(rate) when the host prepares (the only call that allocates),
// update(...) once per chunk and every sample while a knob glides, process(...) per
// sample, reset() when the section stops.
// update, process and reset never allocate, lock or throw.
class FdnReverb
{
public:
    enum Mode
    {
        Plate = 0,
        Hall = 1,
        Gated = 2
    };

    static constexpr int kLines = 8;
    static constexpr int kAllpasses = 4;

    // Ready to run at 48 kHz until prepared for another rate.
    FdnReverb() { prepare(48000.0); }

    // Sizes every ring for the rate, designs the filters again for the last settings
    // and resets. A rate that is not a positive finite number is taken as 48 kHz.
    void prepare(double sampleRate);

    // Clears every ring (in constant time: see DelayRing) and filter state, the
    // modulation and the gate (closed). The input then fades in over 5 ms, so that the
    // empty rings never take in a step.
    void reset() noexcept;

    // mode 0..2 (clamped), size and tone 0..1 (clamped), pre-delay in ms (clamped to
    // what the pre-delay ring holds). Changes take effect at once without clearing the
    // rings; a new pre-delay crossfades from the old one over 20 ms (at once while the
    // network is empty). A pre-delay that glided would bend the pitch of the reverb's
    // input, which on a tone sweeps it across the network's resonances.
    void update(int mode, float size, float tone, float preDelayMs) noexcept;

    // One stereo sample in, the two wet outputs out. A non-finite input is taken as
    // silence so that it never enters a ring or a filter state.
    void process(float left, float right, float& wetLeft, float& wetRight) noexcept;

    double getSampleRate() const noexcept { return sampleRate; }
    int getPreDelaySamples() const noexcept { return preDelay; }
    int getPreDelayRingLength() const noexcept { return static_cast<int>(preDelayRing.size()); }
    // Calls visit(ring) for each ring: the eight lines, the four allpasses, the pre-delay.
    template <typename Visit>
    void forEachRing(Visit&& visit) const
    {
        for (const auto& ring : lines)
            visit(ring);
        for (const auto& ring : allpasses)
            visit(ring);
        visit(preDelayRing);
    }

private:
    // Every ring and filter state cleared, the rings' writes restarted at index 0.
    void clearNetwork() noexcept;
    // Every setting-dependent value, from settings already brought into range: what the
    // mode and the size set, what the tone sets, and the pre-delay.
    void design(int mode, float size, float tone, float preDelayMs) noexcept;
    void designRoom(int mode, float size) noexcept;
    void designTone(float tone) noexcept;
    void designPreDelay(float preDelayMs) noexcept;

    double sampleRate = 48000.0;
    // Modulation phases (0..1) of the even lines, which each run at their own rate;
    // each wraps on its own so that the modulated reads never jump.
    std::array<double, kLines / 2> modPhase {};
    std::array<double, kLines / 2> modIncrement {};
    double modDepth = 0.0; // samples
    int mode = Plate;

    std::array<velvane::dsp::DelayRing, kLines> lines;
    std::array<velvane::dsp::DelayRing, kAllpasses> allpasses;
    velvane::dsp::DelayRing preDelayRing;
    int lineMask = 0, allpassMask = 0, preDelayMask = 0;

    std::array<double, kLines> lineDelay {};
    std::array<float, kLines> lineGain {};
    std::array<int, kAllpasses> allpassDelay {};
    std::array<velvane::dsp::OnePole, kLines> damping {};
    Biquad inputHighPass, toneLowPass;
    float allpassCoefficient = 0.72f;
    float outputGain = 0.0f;
    // The output gain applied: it falls with outputGain at once, and rises to it no
    // faster than the network's stored sound decays (60 dB per decay time), so that a
    // smaller room doesn't play the bigger room's tail louder.
    float wetGain = 0.0f;
    float wetRise = 1.0f; // the largest factor a sample
    velvane::dsp::RingInputFade inputFade;
    int lineWrite = 0, allpassWrite = 0, preDelayWrite = 0;
    int preDelay = 0;
    velvane::dsp::MovingTap preDelayTap;
    bool fresh = true; // nothing taken in since the last reset

    float gateFast = 0.0f, gateSlow = 0.0f, gateGain = 0.0f;
    float gateAttack = 0.0f, gateRelease = 0.0f;
    float fastAttack = 0.0f, fastRelease = 0.0f, slowAttack = 0.0f, slowRelease = 0.0f;
    int gateHoldCounter = 0, gateHoldLength = 0;

    // The last settings, applied again when the rate changes.
    int lastMode = Plate;
    float lastSize = 0.5f, lastTone = 0.5f, lastPreDelayMs = 0.0f;
};
