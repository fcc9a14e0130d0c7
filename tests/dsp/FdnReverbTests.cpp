#include "SignalTools.h"
#include "dsp/FdnReverb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace
{
using namespace velvane::test;

struct Wet
{
    std::vector<float> left, right;
};

// Runs `input` (the same on both sides) through the reverb.
Wet render(FdnReverb& reverb, const std::vector<float>& input)
{
    Wet wet;
    wet.left.resize(input.size());
    wet.right.resize(input.size());
    for (size_t i = 0; i < input.size(); ++i)
        reverb.process(input[i], input[i], wet.left[i], wet.right[i]);
    return wet;
}

// A fresh reverb's input fades in over its first 5 ms; test impulses come after that.
constexpr size_t kImpulseAt = 480;

std::vector<float> impulse(size_t count, float level = 1.0f)
{
    std::vector<float> v(count + kImpulseAt, 0.0f);
    v[kImpulseAt] = level;
    return v;
}

FdnReverb prepared(double rate, int mode, float size, float tone = 0.5f, float preDelayMs = 0.0f)
{
    FdnReverb reverb;
    reverb.prepare(rate);
    reverb.update(mode, size, tone, preDelayMs);
    return reverb;
}

// Energy of both wet sides per window of `window` samples.
std::vector<double> windowEnergy(const Wet& wet, size_t window)
{
    std::vector<double> energy;
    for (size_t start = 0; start + window <= wet.left.size(); start += window)
    {
        double e = 0.0;
        for (size_t i = start; i < start + window; ++i)
            e += static_cast<double>(wet.left[i]) * wet.left[i] + static_cast<double>(wet.right[i]) * wet.right[i];
        energy.push_back(e);
    }
    return energy;
}

// Decay time to -60 dB from the backward-integrated energy of an impulse response,
// fitted between -5 and -35 dB.
double measuredDecaySeconds(const Wet& wet, double rate)
{
    const auto energy = windowEnergy(wet, 1);
    std::vector<double> remaining(energy.size());
    double sum = 0.0;
    for (size_t i = energy.size(); i-- > 0;)
        remaining[i] = sum += energy[i];
    size_t at5 = 0, at35 = 0;
    for (size_t i = 0; i < remaining.size() && at35 == 0; ++i)
    {
        const double db = 10.0 * std::log10(remaining[i] / sum);
        if (at5 == 0 && db < -5.0)
            at5 = i;
        if (db < -35.0)
            at35 = i;
    }
    return static_cast<double>(at35 - at5) / rate * 2.0;
}

TEST(FdnReverb, DecayTimeFollowsModeAndSize)
{
    FlushDenormals flush;
    const double rate = 48000.0;
    // The lines' damping shortens the broadband decay a little below the network's
    // design, never beyond it.
    const struct
    {
        int mode;
        float size;
        double seconds;
    } cases[] = { { FdnReverb::Plate, 0.0f, 0.5 }, { FdnReverb::Plate, 1.0f, 4.0 },
                  { FdnReverb::Hall, 0.0f, 1.2 }, { FdnReverb::Hall, 1.0f, 15.2 } };
    for (const auto& c : cases)
    {
        auto reverb = prepared(rate, c.mode, c.size, 1.0f);
        const auto wet = render(reverb, impulse(static_cast<size_t>((c.seconds * 1.3 + 0.5) * rate)));
        const double decay = measuredDecaySeconds(wet, rate);
        EXPECT_GT(decay, 0.75 * c.seconds) << c.mode << " " << c.size;
        EXPECT_LE(decay, 1.0 * c.seconds) << c.mode << " " << c.size;
    }
}

TEST(FdnReverb, GatedModeHoldsAfterAnOnsetThenCuts)
{
    FlushDenormals flush;
    const double rate = 48000.0;
    for (const float size : { 0.0f, 1.0f })
    {
        const double holdSeconds = 0.5 * size + 0.12;
        auto reverb = prepared(rate, FdnReverb::Gated, size);
        const auto wet = render(reverb, impulse(static_cast<size_t>(rate * (holdSeconds + 0.5))));
        // Level between two times after the impulse.
        auto level = [&](double from, double to) {
            auto at = [rate](double seconds) { return static_cast<int>(kImpulseAt) + static_cast<int>(seconds * rate); };
            return rms(wet.left, at(from), at(to) - at(from));
        };
        const double early = level(0.02, 0.07);
        const double lateInHold = level(holdSeconds - 0.06, holdSeconds - 0.01);
        const double afterCut = level(holdSeconds + 0.2, holdSeconds + 0.5);
        // Under the gate the network decays slowly (6 s to -60 dB) ...
        EXPECT_GT(lateInHold, early * std::pow(10.0, -10.0 / 20.0)) << size;
        // ... and the gate's 22 ms release then cuts it.
        EXPECT_LT(afterCut, lateInHold * 1e-3) << size;
    }
}

TEST(FdnReverb, GateIgnoresQuietOnsetsAndSustainedNotes)
{
    FlushDenormals flush;
    const double rate = 48000.0;
    // An onset whose fast envelope stays below 0.004 never opens the gate: after a
    // reset the gate is closed, so the output is exactly silent.
    {
        auto reverb = prepared(rate, FdnReverb::Gated, 0.5f);
        EXPECT_EQ(peak(render(reverb, impulse(24000, 0.05f)).left), 0.0);
        auto louder = prepared(rate, FdnReverb::Gated, 0.5f);
        EXPECT_GT(peak(render(louder, impulse(24000, 0.2f)).left), 0.0);
    }
    // A held note opens the gate once; when the hold has run out the gate closes
    // although the note goes on.
    {
        auto reverb = prepared(rate, FdnReverb::Gated, 0.0f);
        const auto wet = render(reverb, sine(220.0, rate, 96000));
        const double open = rms(wet.left, 2400, 2400);
        const double late = rms(wet.left, 72000, 24000);
        EXPECT_LT(late, open * 1e-3);
    }
}

TEST(FdnReverb, EnergyStaysBoundedAtTheLongestDecay)
{
    FlushDenormals flush;
    const double rate = 48000.0;
    // Longest decay, least damping: an impulse's energy falls from every second to the next.
    {
        auto reverb = prepared(rate, FdnReverb::Hall, 1.0f, 1.0f);
        const auto energy = windowEnergy(render(reverb, impulse(static_cast<size_t>(rate * 20.0))), 48000);
        for (size_t k = 2; k < energy.size(); ++k)
            EXPECT_LT(energy[k], energy[k - 1]) << "second " << k;
    }
    // Full-scale noise for 20 seconds: the level settles and stays.
    {
        auto reverb = prepared(rate, FdnReverb::Hall, 1.0f, 1.0f);
        const auto wet = render(reverb, noise(48000 * 20, 1.0f));
        ASSERT_TRUE(allFinite(wet.left) && allFinite(wet.right));
        const double settled = rms(wet.left, 48000 * 8, 48000 * 4);
        const double last = rms(wet.left, 48000 * 16, 48000 * 4);
        EXPECT_LT(last, settled * 1.25);
        EXPECT_GT(last, settled * 0.8);
    }
}

TEST(FdnReverb, PreDelayHoldsBackTheWholeTail)
{
    FlushDenormals flush;
    const struct
    {
        double rate;
        float ms;
        int samples;
    } cases[] = { { 48000.0, 200.0f, 9600 }, { 48000.0, 0.0f, 0 }, { 44100.0, 37.5f, 1653 }, { 8000.0, 200.0f, 1600 } };
    for (const auto& c : cases)
    {
        auto reverb = prepared(c.rate, FdnReverb::Plate, 0.0f, 0.5f, c.ms);
        ASSERT_EQ(reverb.getPreDelaySamples(), c.samples);
        const auto wet = render(reverb, impulse(static_cast<size_t>(c.samples) + 4800));
        const int arrival = static_cast<int>(kImpulseAt) + c.samples;
        EXPECT_EQ(peak(wet.left, 0, arrival), 0.0) << c.rate << " " << c.ms;
        EXPECT_GT(peak(wet.left, arrival, static_cast<int>(c.rate * 0.02)), 0.0) << c.rate << " " << c.ms;
    }
}

TEST(FdnReverb, ToneDarkensTheTail)
{
    FlushDenormals flush;
    const double rate = 48000.0;
    // Share of the wet energy in the top octaves, through a first difference.
    auto brightness = [&](float tone) {
        auto reverb = prepared(rate, FdnReverb::Hall, 0.5f, tone);
        const auto wet = render(reverb, noise(48000, 0.5f));
        std::vector<float> difference(wet.left.size(), 0.0f);
        for (size_t i = 1; i < difference.size(); ++i)
            difference[i] = wet.left[i] - wet.left[i - 1];
        return rms(difference, 4800, 43200) / rms(wet.left, 4800, 43200);
    };
    EXPECT_GT(brightness(1.0f), 4.0 * brightness(0.0f));
}

TEST(FdnReverb, ModulatedReadsNeverJump)
{
    FlushDenormals flush;
    const double rate = 48000.0;
    // A low sine in gives a smooth tail: its second difference shows any jump of a read
    // position. The slowest even line's modulation wraps after 1/0.37 s; nothing may
    // change there.
    auto reverb = prepared(rate, FdnReverb::Hall, 1.0f);
    const auto wet = render(reverb, sine(150.0, rate, static_cast<int>(rate * 3.5)));
    auto roughness = [&](size_t begin, size_t end) {
        double m = 0.0;
        for (size_t i = begin; i < end; ++i)
            m = std::max(m, std::abs(static_cast<double>(wet.left[i + 1]) - 2.0 * wet.left[i] + wet.left[i - 1]));
        return m;
    };
    const auto wrap = static_cast<size_t>(rate / 0.37);
    const double steady = roughness(wrap - 48000, wrap - 1000);
    EXPECT_LT(roughness(wrap - 500, wrap + 500), 2.0 * steady);
    EXPECT_LT(roughness(wrap + 500, wrap + 30000), 2.0 * steady);
}

TEST(FdnReverb, ResetLeavesNothingBehind)
{
    FlushDenormals flush;
    auto reverb = prepared(48000.0, FdnReverb::Hall, 1.0f, 1.0f, 200.0f);
    render(reverb, noise(48000, 1.0f));
    reverb.reset();
    EXPECT_EQ(peak(render(reverb, std::vector<float>(96000, 0.0f)).left), 0.0);
}

TEST(FdnReverb, StaysFiniteAndInsideItsRingsAtEveryRate)
{
    FlushDenormals flush;
    // Sanitizer builds check every ring access; pre-delays far beyond the ring are cut
    // to what it holds.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const double rate : { 8000.0, 11025.0, 44100.0, 96000.0, 192000.0, 384000.0, 0.0, -1.0, nan })
    {
        const double usable = rate > 0.0 ? rate : 48000.0;
        for (int mode = 0; mode < 3; ++mode)
            for (const float size : { 0.0f, 1.0f })
            {
                FdnReverb reverb;
                reverb.prepare(rate);
                EXPECT_EQ(reverb.getSampleRate(), usable);
                reverb.update(mode, size, 1.0f, 1.0e9f);
                EXPECT_LE(reverb.getPreDelaySamples(), reverb.getPreDelayRingLength() - 2);
                const auto wet = render(reverb, noise(static_cast<int>(usable * 0.6), 1.0f, 3));
                EXPECT_TRUE(allFinite(wet.left) && allFinite(wet.right)) << rate << " " << mode << " " << size;
                EXPECT_GT(peak(wet.left), 0.0) << rate << " " << mode << " " << size;
            }
    }
}

TEST(FdnReverb, NonFiniteInputIsDroppedBeforeTheNetwork)
{
    FlushDenormals flush;
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto input = noise(48000, 0.5f);
    auto clean = input;
    for (const size_t i : { size_t { 100 }, size_t { 4000 }, size_t { 4001 }, size_t { 20000 } })
    {
        input[i] = i % 2 == 0 ? nan : inf;
        clean[i] = 0.0f;
    }
    input[30000] = -inf;
    clean[30000] = 0.0f;
    auto reverb = prepared(48000.0, FdnReverb::Gated, 0.7f);
    auto twin = prepared(48000.0, FdnReverb::Gated, 0.7f);
    const auto wet = render(reverb, input);
    const auto expected = render(twin, clean);
    EXPECT_EQ(wet.left, expected.left);
    EXPECT_EQ(wet.right, expected.right);

    // A finite input far beyond any audio level that overflows the network leaves it
    // silent again instead of ringing with infinities.
    auto overflow = prepared(48000.0, FdnReverb::Hall, 1.0f, 1.0f);
    std::vector<float> huge(4800, 1.0e38f);
    huge.resize(48000, 0.0f);
    const auto after = render(overflow, huge);
    EXPECT_TRUE(allFinite(after.left) && allFinite(after.right));
}
} // namespace
