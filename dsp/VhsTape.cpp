/*
 * Plays a stereo signal as worn tape: each sample goes into two rings and is read back at a
 * wandering delay, may be covered by a stuck loop, and is then saturated, band-limited, dipped,
 * crushed, given a stereo fault and overlaid with noise. update turns the settings into filter
 * designs, levels and an event rate. process applies them and draws random events, which set the
 * targets, offsets and countdowns that its stages follow. It relies on the rings and mask that
 * prepare sets up. Events and noise share one generator, so an added draw changes the whole
 * sequence after it.
 */
#include "dsp/VhsTape.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace
{
using namespace velvane::dsp;

// A running mix that has faded below this is over (about -120 dB).
constexpr float kMixOff = 1.0e-6f;

// One subtraction is enough to keep the phase in 0..1 only while the increment lies between 0 and
// 1.
inline void advancePhase(double& phase, double increment) noexcept
{
    phase += increment;
    if (phase >= 1.0)
        phase -= 1.0;
}
} // namespace

// A xorshift generator, whose state must not be zero or it would stay there. The top 24 bits fit a
// float exactly, so the result lies in 0..1 and never reaches 1.
float VhsTape::uniform() noexcept
{
    std::uint32_t x = generator;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    generator = x;
    return static_cast<float>(x >> 8) * (1.0f / 16777216.0f);
}

void VhsTape::prepare(double rate)
{
    sampleRate = usableSampleRate(rate);
    const double fs = sampleRate;
    // 0.6 s covers the stuck loop, which reads a fixed stretch of the ring while writing goes on:
    // it starts less than 118 ms back and holds for at most 450 ms, so its oldest sample is under
    // 568 ms old when the fade-out begins.
    const auto length = nextPowerOfTwo(std::max<std::size_t>(static_cast<std::size_t>(0.6 * fs), 16));
    ringLeft.allocate(length);
    ringRight.allocate(length);
    ringMask = static_cast<int>(length) - 1;

    auto c = [fs](double seconds) { return static_cast<float>(timeConstantCoefficient(seconds, fs)); };
    driftCoefficient = c(0.5);
    jitterCoefficient = c(0.004);
    repeatAttack = c(0.002);
    repeatRelease = c(0.006);
    dropoutCoefficient = c(0.006);
    stereoCoefficient = c(0.003);
    inputFade.prepare(fs);

    // The filters and the event rate are designed again from the stored settings, as a new rate
    // changes the filter coefficients.
    design(amount, wobble, noise);
    reset();
}

// Ends every running event and clears the sound, but keeps the settings and the random generator,
// so the events after a reset don't repeat the earlier ones. A drift countdown of 0 makes the next
// sample pick a new target.
void VhsTape::reset() noexcept
{
    ringLeft.clear();
    ringRight.clear();
    writeIndex = 0;
    dropoutGain = dropoutTarget = 1.0f;
    drift = driftTarget = jitter = 0.0f;
    driftCountdown = 0;
    wowPhase = flutterPhase1 = flutterPhase2 = humPhase = cracklePhase = 0.0;
    heldLeft = heldRight = 0.0f;
    dropoutCountdown = 0;
    repeatCountdown = 0;
    repeatCounter = 0;
    repeatMix = 0.0f;
    crushCountdown = 0;
    crushCounter = crushedLeft = crushedRight = 0.0f;
    stereoCountdown = 0;
    stereoMix = 0.0f;
    // A restarted tape starts clean: no pitch jump or static burst carries over.
    pitchOffsetMs = 0.0f;
    burstCountdown = 0;
    activity.exchange(0.0f);
    eventLevel = 0.0f;
    for (auto& f : filters)
        f.reset();
    inputFade.restart();
}

void VhsTape::update(float newAmount, float newWobble, float newNoise) noexcept
{
    newAmount = unitRange(newAmount);
    newWobble = unitRange(newWobble);
    newNoise = unitRange(newNoise);
    // Redesigned only when a setting moved, and only what it sets: the same settings give
    // the same design, and a knob that glides costs only its own part. The wobble is read
    // as it is by process.
    wobble = newWobble;
    if (std::not_equal_to<>()(newAmount, amount))
        design(newAmount, newWobble, newNoise);
    else if (std::not_equal_to<>()(newNoise, noise))
        setNoise(newNoise);
}

void VhsTape::design(float a, float w, float n) noexcept
{
    amount = a;
    wobble = w;
    noise = n;
    const double fs = sampleRate;
    // Wear beyond an amount of 0.3, as 0..1: an amount of 0.65 gives 0.5. It scales the jitter,
    // the event rate and the event strength.
    excess = std::clamp((a - 0.3f) / 0.7f, 0.0f, 1.0f);

    // From 17600 Hz at amount 0 down to 2600 Hz at amount 1.
    bandwidthHz = 15000.0 * std::pow(1.0 - a, 1.3) + 2600.0;
    for (int side = 0; side < 2; ++side)
    {
        // Filters 0 to 5 are three stages of left and right pairs, which process indexes the same
        // way; 6 to 8 shape the noise.
        designLowPass(filters[(size_t) side], fs, bandwidthHz, 0.62);
        designLowPass(filters[(size_t) (2 + side)], fs, 1.15 * bandwidthHz, 0.9);
        designHighPass(filters[(size_t) (4 + side)], fs, 80.0 * a + 45.0, 0.7);
    }
    designLowPass(filters[6], fs, std::min(1.3 * bandwidthHz, 12000.0), 0.7);
    designHighPass(filters[7], fs, 1800.0, 0.7);
    designPeak(filters[8], fs, 3200.0, 0.8, 9.0);

    drive = 2.8f * a + 1.0f;
    setNoise(n);
    // Events per second: none up to an amount of 0.3, about 2.4 at 0.65 and 9.5 at 1.
    eventRate = a > 0.3f ? 9.5f * excess * excess : 0.0f;
}

// Reads the stored amount, so design stores that first. At full noise the hiss level runs from -56
// dB at amount 0 to -34 dB at amount 1.
void VhsTape::setNoise(float n) noexcept
{
    const float a = amount;
    noise = n;
    hissLevel = n * std::pow(10.0f, (22.0f * a - 56.0f) / 20.0f);
    humLevel = n * std::pow(10.0f, (18.0f * a - 64.0f) / 20.0f);
    crackleLevel = 0.06f * a * a * n;
}

void VhsTape::randomEvent() noexcept
{
    // The rate per second becomes a chance per sample: 9.5 / 48000 on each sample averages 9.5
    // events a second.
    if (static_cast<double>(uniform()) >= static_cast<double>(eventRate) / sampleRate)
        return;
    // Light wear gives strengths of about 0.15 to 0.3, full wear 0.6 to 1.
    const float m = std::clamp((0.6f * uniform() + 0.6f) * (0.75f * excess + 0.25f), 0.15f, 1.0f);
    const float t = uniform();
    Event kind = Event::StaticBurst;
    // Below an amount of 0.6 only dropouts (60 %) and pitch jumps (40 %) occur. Above it, static
    // bursts take the tenth that the other limits leave.
    if (amount < 0.6f)
        kind = t < 0.6f ? Event::Dropout : Event::PitchJump;
    else if (t < 0.2f)
        kind = Event::Dropout;
    else if (t < 0.42f)
        kind = Event::PitchJump;
    else if (t < 0.62f)
        kind = Event::Repeat;
    else if (t < 0.8f)
        kind = Event::BitCrush;
    else if (t < 0.9f)
        kind = Event::StereoFault;
    startEvent(kind, m);
}

void VhsTape::startEvent(Event kind, float m) noexcept
{
    m = std::max(0.15f, unitRange(m));
    eventLevel = std::max(eventLevel, m);
    ++eventCount;

    const double fs = sampleRate;
    // Durations are whole milliseconds of ms samples each.
    const int ms = static_cast<int>(0.001 * fs);
    auto milliseconds = [ms](float count) { return ms * static_cast<int>(count); };

    switch (kind)
    {
        case Event::Dropout:
            // The strongest dropout sinks to a gain of 0.15, the weakest to about 0.87.
            dropoutTarget = 1.0f - 0.85f * m;
            dropoutCountdown = milliseconds(40.0f + uniform() * (200.0f * m + 20.0f));
            break;
        case Event::PitchJump:
        {
            const float sign = uniform() < 0.5f ? -1.0f : 1.0f;
            const float jump = 1.5f + uniform() * (11.0f * m + 1.5f);
            // Jumps add up until limited. The delay steps at once and then glides back with a time
            // constant of 60 to 300 ms; the new decay also applies to what is left of earlier
            // jumps.
            pitchOffsetMs = std::clamp(pitchOffsetMs + sign * jump, -6.5f, 40.0f);
            pitchDecay = static_cast<float>(std::exp(-1.0 / ((0.06 + 0.24 * uniform()) * fs)));
            break;
        }
        case Event::Repeat:
            // A loop under way is left to finish, as new bounds would make its read position jump;
            // the event still counts and raises eventLevel.
            if (repeatRuns())
                break;
            repeatCounter = 0;
            repeatLength = milliseconds(25.0f + 85.0f * uniform());
            // The loop ends 8 ms behind the write position, so all of it has been recorded before
            // it is played.
            repeatOffset = static_cast<double>(writeIndex) - 8.0 * ms - repeatLength;
            // Two to eight passes at full strength, cut at 450 ms: eight passes of 100 ms would
            // stop there.
            repeatCountdown = std::min(static_cast<int>(0.45 * fs),
                                       repeatLength * (2 + static_cast<int>(uniform() * (4.0f * m + 3.0f))));
            break;
        case Event::BitCrush:
            crushCountdown = milliseconds(50.0f + uniform() * (250.0f * m + 30.0f));
            // The hold time in samples, fractions included: at 48 kHz from about 7.4 to 26.7.
            crushPeriod = static_cast<float>(fs / (1800.0 + 4700.0 * uniform()));
            // Between 4 and 32 steps per unit of level.
            crushLevels = 0.5f * std::exp2(3.0f + 3.0f * uniform());
            break;
        case Event::StereoFault:
            stereoType = static_cast<int>(3.0f * uniform()) % 3;
            stereoCountdown = milliseconds(60.0f + 120.0f * uniform());
            break;
        case Event::StaticBurst:
            burstLevel = 0.15f * m;
            burstCountdown = milliseconds(20.0f + 70.0f * uniform());
            break;
    }
}

void VhsTape::process(float& left, float& right) noexcept
{
    const double fs = sampleRate;
    const float a = amount;
    const float w = wobble;
    const float fade = inputFade.next();
    // Written before any read, so the delay and the loop see the current sample. Only finite
    // values enter the rings.
    ringLeft.write((size_t) writeIndex, finiteOrZero(left) * fade);
    ringRight.write((size_t) writeIndex, finiteOrZero(right) * fade);
    float l = 0.0f, r = 0.0f;

    if (eventRate > 0.0f)
        randomEvent();

    // Wow and flutter phases, then the slow drift and the fast jitter.
    advancePhase(wowPhase, (0.42 + 0.08 * drift) / fs);
    advancePhase(flutterPhase1, 6.3 / fs);
    advancePhase(flutterPhase2, 10.7 / fs);
    // A new drift target every 0.4 to 1.6 s, approached slowly by the smoothing below.
    if (--driftCountdown < 1)
    {
        driftTarget = bipolar();
        driftCountdown = static_cast<int>((1.2 * uniform() + 0.4) * fs);
    }
    drift += (driftTarget - drift) * driftCoefficient;
    jitter += (bipolar() - jitter) * jitterCoefficient;
    const float pitch = pitchOffsetMs;
    pitchOffsetMs *= pitchDecay;

    // The modulated tape delay.
    {
        double delayMs = 7.5 + 1.4 * w * a * drift + 0.35 * excess * excess * jitter + pitch;
        if (w > 0.0f)
            delayMs += (0.5 * sinOfTurns(flutterPhase2) + sinOfTurns(flutterPhase1)) * (a + 0.1) * w * 0.09
                     + sinOfTurns(wowPhase) * (a + 0.15) * w * 2.4;
        // Without the lower limit the read could pass the write position: a pitch offset of -6.5
        // ms leaves 1 ms of the 7.5, and the wow alone swings up to 2.76 ms.
        delayMs = std::clamp(delayMs, 0.6, 140.0);
        const double position = writeIndex - delayMs * 0.001 * fs;
        l = ringLeft.readFractional(position);
        r = ringRight.readFractional(position);
    }

    // Stuck tape: a short loop of the recent past, faded in and out.
    if (repeatRuns())
    {
        // Once the countdown ends the loop keeps running while its mix fades, and the mix is then
        // set to exactly 0 because the smoothing alone would only creep towards it.
        const bool holding = repeatCountdown > 0;
        repeatMix += ((holding ? 1.0f : 0.0f) - repeatMix) * (holding ? repeatAttack : repeatRelease);
        // Guards the remainder below against a length of 0.
        if (repeatLength > 0)
        {
            const auto k = static_cast<double>(repeatCounter % repeatLength);
            // Fades 1.5 ms at each end of the loop so that the seam falls on silence: at 48 kHz,
            // sample 36 of a pass has a gain of 0.5.
            const double window = std::min(1.0, std::min(repeatLength - k, k) / (0.0015 * fs));
            // The mask also wraps a negative start: with a ring of 32768, index -10 becomes 32758.
            const auto index = static_cast<long long>(std::floor(k + repeatOffset)) & ringMask;
            const auto loopLeft = static_cast<float>(ringLeft[(size_t) index] * window);
            const auto loopRight = static_cast<float>(ringRight[(size_t) index] * window);
            l += (loopLeft - l) * repeatMix;
            r += (loopRight - r) * repeatMix;
        }
        ++repeatCounter;
        if (holding)
            --repeatCountdown;
        else if (repeatMix < kMixOff)
            repeatMix = 0.0f;
    }

    // Tape saturation and band-limiting.
    {
        const float k = 0.32f * drive;
        // Dividing by the input gain keeps quiet signals near 1 + 0.25 a whatever the drive, so
        // more drive bends the peaks rather than raising the level.
        const float makeUp = (1.0f + 0.25f * a) / k;
        auto tape = [&](float s, int side) {
            double v = tanhOf(static_cast<double>(k * s)) * makeUp;
            v = filters[(size_t) side].process(v);
            v = filters[(size_t) (2 + side)].process(v);
            return static_cast<float>(filters[(size_t) (4 + side)].process(v));
        };
        l = tape(l, 0);
        r = tape(r, 1);
    }

    // Dropout: the level sinks and the highs smear while the gain is down.
    if (dropoutCountdown > 0 && --dropoutCountdown == 0)
        dropoutTarget = 1.0f;
    dropoutGain += (dropoutTarget - dropoutGain) * dropoutCoefficient;
    if (dropoutGain < 0.999f)
    {
        const float g = dropoutGain;
        // The smoothing follows the signal less closely as the gain falls: 0.94 at full gain,
        // about 0.18 at a gain of 0.15.
        const float k = 0.9f * g + 0.04f;
        heldLeft += (l - heldLeft) * k;
        heldRight += (r - heldRight) * k;
        l = (l + (heldLeft - l) * (1.0f - g)) * g;
        r = (r + (heldRight - r) * (1.0f - g)) * g;
    }
    else
    {
        // Tracking the signal between dropouts lets the next one start smearing from the current
        // level, without a step.
        heldLeft = l;
        heldRight = r;
    }

    // Bit crush: a crush event, or the permanent crush of a very worn tape.
    {
        // The permanent crush begins at an amount of 0.85 and reaches 8000 Hz with 136 steps at 1.
        // A crush event takes its place while it lasts.
        const float v = std::clamp((a - 0.85f) / 0.15f, 0.0f, 1.0f);
        float period = 0.0f, levels = 0.0f;
        if (crushCountdown > 0)
        {
            period = crushPeriod;
            levels = crushLevels;
        }
        else if (v > 0.0f)
        {
            period = static_cast<float>(fs / (11000.0 - 3000.0 * v));
            levels = 256.0f - 120.0f * v;
        }
        if (levels > 0.0f)
        {
            crushCounter += 1.0f;
            if (crushCounter >= period)
            {
                // Keeping the remainder makes the average hold time right: a period of 7.5
                // alternates between 7 and 8 samples.
                crushCounter -= period;
                if (crushCounter >= period) // a period shorter than a sample
                    crushCounter = 0.0f;
                crushedLeft = std::round(l * levels) / levels;
                crushedRight = std::round(r * levels) / levels;
            }
            l = crushedLeft;
            r = crushedRight;
        }
        if (crushCountdown > 0)
            --crushCountdown;
    }

    // Stereo fault: collapse to mono, swap the sides, or a weak, inverted right side.
    if (stereoCountdown > 0 || stereoMix > 0.0f)
    {
        const bool holding = stereoCountdown > 0;
        stereoMix += ((holding ? 1.0f : 0.0f) - stereoMix) * stereoCoefficient;
        const float m = stereoMix;
        // Copies, because the mono and swap cases need both original sides after one has been
        // overwritten.
        const float l0 = l, r0 = r;
        if (stereoType == 0)
        {
            const float mid = (l0 + r0) * 0.5f;
            l = l0 + (mid - l0) * m;
            r = r0 + (mid - r0) * m;
        }
        else if (stereoType == 1)
        {
            l = l0 + (r0 - l0) * m;
            r = r0 + (l0 - r0) * m;
        }
        else
        {
            l = l0 + (0.6f * l0 - l0) * m;
            r = r0 + (-0.8f * r0 - r0) * m;
        }
        if (holding)
            --stereoCountdown;
        else if (stereoMix < kMixOff)
            stereoMix = 0.0f;
    }

    // Hiss, hum, crackle and static bursts.
    if (noise > 0.0f || burstCountdown > 0)
    {
        // With the noise at 0 this block still runs for a burst, and the hiss, hum and crackle
        // levels are then 0.
        const auto hiss = static_cast<float>(filters[6].process(filters[7].process(bipolar()))) * hissLevel * 3.0f;
        advancePhase(humPhase, 60.0 / fs);
        // sin 2x = 2 sin x cos x and sin 3x = sin x (3 - 4 sin^2 x): one sine and one cosine.
        const double s1 = sinOfTurns(humPhase);
        const double c1 = sinOfTurns(humPhase + 0.25);
        const double s2 = 2.0 * s1 * c1;
        const double s3 = s1 * (3.0 - 4.0 * s1 * s1);
        const auto hum = static_cast<float>((s2 * 0.5 + s1 + s3 * 0.3) * humLevel);
        advancePhase(cracklePhase, 30.0 / fs);
        // A short tick 30 times a second: 0.0025 of a 1600-sample cycle is about 4 samples at 48
        // kHz.
        const float crackle = cracklePhase < 0.0025 ? bipolar() * crackleLevel : 0.0f;
        float burst = 0.0f;
        if (burstCountdown > 0)
        {
            --burstCountdown;
            const float g = uniform();
            const auto crackling = static_cast<float>(filters[8].process(bipolar()));
            // Three samples in ten, on average, are over three times as strong as the rest, which
            // makes the burst ragged.
            burst = crackling * burstLevel * (g < 0.3f ? 2.0f : 0.6f);
        }
        const float common = hum + crackle + burst;
        // The right side gets part of the left's hiss plus noise of its own, so the hiss is wide
        // but not unrelated; hum, crackle and bursts are equal on both sides.
        r += bipolar() * hissLevel * 0.6f + 0.8f * hiss + common;
        l += hiss + common;
    }

    // Fades per sample, so its time follows the rate: about 0.4 s at 48 kHz to fall to 37 %.
    eventLevel = std::max(0.0f, 0.99995f * eventLevel);
    activity.store(0.15f * a + eventLevel, std::memory_order_relaxed);
    // Advanced last, since the delay and loop positions above count from the sample just written.
    writeIndex = (writeIndex + 1) & ringMask;
    left = l;
    right = r;
}
