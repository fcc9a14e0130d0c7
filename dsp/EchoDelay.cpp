/*
 * Echoes a stereo signal through two rings that share one write index. update turns the settings
 * into a target delay, filter coefficients, a feedback gain and a modulation depth; process then
 * glides to that delay, reads both taps, filters and saturates them, and writes them back with the
 * input. prepare has to come first: with a ring length of 0, process leaves its input untouched.
 * After a reset, update has to run before process, or the glide would set out from the unset delay
 * of -1.
 */
#include "dsp/EchoDelay.h"

#include <algorithm>

using namespace velvane::dsp;

namespace
{
constexpr double kDivisionBeats[8] = { 2.0, 1.5, 1.0, 2.0 / 3.0, 0.75, 0.5, 1.0 / 3.0, 0.25 };
constexpr double kTwoPi = 2.0 * std::numbers::pi;
} // namespace

void EchoDelay::Phasor::set(double phase) noexcept
{
    c = std::cos(kTwoPi * phase);
    s = std::sin(kTwoPi * phase);
}

double EchoDelay::syncedTimeMs(double tempoBpm, int division) noexcept
{
    // NaN is tested for apart because std::clamp would pass it through; infinities clamp to an end
    // of the range.
    const double tempo = std::isnan(tempoBpm) ? 120.0 : std::clamp(tempoBpm, 20.0, 400.0);
    // At 120 beats a minute a beat lasts 500 ms, so division 4 gives 500 x 0.75 = 375 ms.
    return 60000.0 / tempo * kDivisionBeats[std::clamp(division, 0, 7)];
}

void EchoDelay::prepare(double rate)
{
    sampleRate = usableSampleRate(rate);
    length = 64 + static_cast<int>(2.6 * sampleRate);
    ringLeft.allocate(static_cast<std::size_t>(length));
    ringRight.allocate(static_cast<std::size_t>(length));
    glide = timeConstantCoefficient(0.08, sampleRate);
    wowStep = 0.55 / sampleRate;
    flutterStep = 5.7 / sampleRate;
    wow.stepC = std::cos(kTwoPi * wowStep);
    wow.stepS = std::sin(kTwoPi * wowStep);
    flutter.stepC = std::cos(kTwoPi * flutterStep);
    flutter.stepS = std::sin(kTwoPi * flutterStep);
    inputFade.prepare(sampleRate);
    reset();
}

void EchoDelay::update(double timeMs, double feedback, double toneHz, bool newPingPong, double modulation,
                       bool newAnalog) noexcept
{
    const double fs = sampleRate;
    // Written so that a time that is not a number also lands on 1 sample.
    double target = timeMs * 0.001 * fs;
    if (!(target >= 1.0))
        target = 1.0;
    else if (target > length - 40)
        target = std::max(1.0, static_cast<double>(length - 40));
    targetDelay = target;
    if (currentDelay < 0.0)
        currentDelay = targetDelay;

    analog = newAnalog;
    pingPong = newPingPong;
    const double fb = std::isfinite(feedback) ? std::clamp(feedback, 0.0, 1.0) : 0.0;
    double tone = std::isfinite(toneHz) ? toneHz : 1200.0;
    if (analog)
    {
        feedbackGain = static_cast<float>(fb * 0.98);
        // The high cut below follows this darkened value: a 1200 Hz tone becomes 540 Hz in analog
        // mode, with the high cut at 864 Hz.
        tone = std::clamp(tone * 0.45, 500.0, 6000.0);
    }
    else
    {
        feedbackGain = static_cast<float>(fb * 0.92);
    }
    toneLeft.g = toneRight.g = onePoleCoefficient(tone, fs);
    highCutLeft.g = highCutRight.g = onePoleCoefficient(analog ? tone * 1.6 : 20000.0, fs);
    lowCutLeft.g = lowCutRight.g = onePoleCoefficient(analog ? 160.0 : 90.0, fs);
    const double m = std::isfinite(modulation) ? std::clamp(modulation, 0.0, 1.0) : 0.0;
    // Half modulation gives 3 x 0.25 = 0.75 ms; analog adds 0.25 ms, which makes 48 samples at 48
    // kHz.
    modulationDepth = static_cast<float>((3.0 * m * m + (analog ? 0.25 : 0.0)) * 0.001 * fs);
    // process moves the phases on even while the depth is 0, but turns the phasors only when there
    // is depth. Setting them here brings the two together again and drops the rounding error of
    // the repeated turns.
    wow.set(wowPhase);
    flutter.set(flutterPhase);
}

float EchoDelay::tap(const DelayRing& ring, double delay) const noexcept
{
    // delay is within 1 .. length - 4, so the position is within the ring.
    double position = static_cast<double>(writeIndex) - delay;
    if (position < 0.0)
        position += static_cast<double>(length);
    // A position a hair below zero can round to exactly length once length is added; the clamps
    // then give the last index with a fraction of 1.
    const int index = std::clamp(static_cast<int>(position), 0, length - 1);
    const auto fraction = static_cast<float>(std::clamp(position - static_cast<double>(index), 0.0, 1.0));
    return ring.interpolate(static_cast<std::size_t>(index), fraction);
}

float EchoDelay::feedbackOf(float tapped, OnePole& tone, OnePole& highCut,
                            OnePole& lowCut) const noexcept
{
    const double h = highCut.lowPass(tone.lowPass(static_cast<double>(tapped)));
    // Taking the low-passed part away from h leaves its highs, which is the low cut.
    const float f = static_cast<float>((h - lowCut.lowPass(h)) * feedbackGain);
    // Both curves have a slope of 1 near zero, so quiet repeats shrink by feedbackGain; loud ones
    // are held within 0.7 in analog mode, else within 1.
    return analog ? 0.7f * std::tanh(f / 0.7f) : std::tanh(f);
}

void EchoDelay::process(float& left, float& right, float mix) noexcept
{
    if (length == 0)
        return; // not prepared: nothing to echo
    currentDelay = glideStep(currentDelay, targetDelay, glide);
    wowPhase += wowStep;
    wowPhase -= std::floor(wowPhase);
    flutterPhase += flutterStep;
    flutterPhase -= std::floor(flutterPhase);

    double delayLeft = currentDelay;
    double delayRight = currentDelay;
    if (modulationDepth > 0.0f)
    {
        wow.turn();
        flutter.turn();
        // The weights add up to 1, so the swing stays within modulationDepth. The right side takes
        // the cosine, a quarter turn from the left's wow, so the sides drift apart.
        delayLeft += modulationDepth * (0.85 * wow.s + 0.15 * flutter.s);
        delayRight += modulationDepth * wow.c;
    }
    const double longest = static_cast<double>(length - 4);
    delayLeft = std::clamp(delayLeft, 1.0, longest);
    delayRight = std::clamp(delayRight, 1.0, longest);

    // Both taps and both feedbacks are worked out before either ring is written, since ping-pong
    // feeds each ring from the other side.
    const float tapLeft = tap(ringLeft, delayLeft);
    const float tapRight = tap(ringRight, delayRight);
    const float feedbackLeft = feedbackOf(tapLeft, toneLeft, highCutLeft, lowCutLeft);
    const float feedbackRight = feedbackOf(tapRight, toneRight, highCutRight, lowCutRight);

    const auto w = static_cast<std::size_t>(writeIndex);
    const float fade = inputFade.next();
    if (pingPong)
    {
        ringLeft.write(w, finiteOrZero((left + right) * 0.5f + feedbackRight) * fade);
        ringRight.write(w, feedbackLeft * fade);
    }
    else
    {
        ringLeft.write(w, finiteOrZero(left + feedbackLeft) * fade);
        ringRight.write(w, finiteOrZero(right + feedbackRight) * fade);
    }
    if (++writeIndex == length)
        writeIndex = 0;

    left += tapLeft * mix;
    right += tapRight * mix;
}

void EchoDelay::reset() noexcept
{
    ringLeft.clear();
    ringRight.clear();
    currentDelay = -1.0;
    writeIndex = 0;
    for (auto* f : { &toneLeft, &toneRight, &highCutLeft, &highCutRight, &lowCutLeft, &lowCutRight })
        f->s = 0.0;
    wowPhase = flutterPhase = 0.0;
    wow.set(0.0);
    flutter.set(0.0);
    inputFade.restart();
}
