#include "SignalTools.h"
#include "dsp/EchoDelay.h"

#include <gtest/gtest.h>

#include <limits>

using namespace velvane::test;

namespace
{
constexpr double kRate = 48000.0;

struct Settings
{
    double timeMs = 380.0;
    double feedback = 0.0;
    double toneHz = 12000.0;
    bool pingPong = false;
    double modulation = 0.0;
    bool analog = false;
};

// Runs `left` and `right` through a fresh echo at full wet level; the dry input stays
// in the output.
void render(EchoDelay& echo, const Settings& s, std::vector<float>& left, std::vector<float>& right)
{
    for (size_t i = 0; i < left.size(); ++i)
    {
        if (i % 256 == 0)
            echo.update(s.timeMs, s.feedback, s.toneHz, s.pingPong, s.modulation, s.analog);
        echo.process(left[i], right[i], 1.0f);
    }
}

// Impulses come after the rings' 5 ms fade-in.
constexpr int kStart = 480;

std::vector<float> impulse(int count, int at = kStart)
{
    std::vector<float> x(static_cast<size_t>(count), 0.0f);
    x[(size_t) at] = 1.0f;
    return x;
}
} // namespace

// Without feedback an impulse comes back once, at the set time: milliseconds, every
// synced division at a few tempos, and the clamps at both ends.
TEST(EchoDelay, ImpulseReturnsAtTheSetTime)
{
    EchoDelay echo;
    echo.prepare(kRate);
    ASSERT_EQ(echo.getRingLength(), 124864);
    const double longest = 124864 - 40; // about 2.6 s

    struct Case
    {
        double timeMs, expectedSamples;
    };
    std::vector<Case> cases = { { 0.0, 1.0 }, { 20.0, 960.0 }, { 380.5, 18264.0 }, { 1500.0, 72000.0 } };
    const double beats[8] = { 2.0, 1.5, 1.0, 2.0 / 3.0, 0.75, 0.5, 1.0 / 3.0, 0.25 };
    for (double tempo : { 20.0, 45.0, 120.0, 133.0, 400.0 })
        for (int division = 0; division < 8; ++division)
        {
            const double ms = EchoDelay::syncedTimeMs(tempo, division);
            EXPECT_DOUBLE_EQ(ms, 60000.0 / tempo * beats[division]);
            cases.push_back({ ms, std::min(ms * 48.0, longest) });
        }
    // A half note below 46 beats a minute no longer fits and is shortened to the ring.
    EXPECT_GT(EchoDelay::syncedTimeMs(45.0, 0) * 48.0, longest);

    for (const auto& c : cases)
    {
        echo.reset();
        const int count = kStart + static_cast<int>(c.expectedSamples) + 100;
        auto left = impulse(count), right = impulse(count);
        render(echo, Settings { c.timeMs }, left, right);
        left[kStart] = right[kStart] = 0.0f; // the dry impulse
        EXPECT_NEAR(centroid(left, 0, count) - kStart, c.expectedSamples, 1e-3) << c.timeMs;
        EXPECT_NEAR(centroid(right, 0, count) - kStart, c.expectedSamples, 1e-3) << c.timeMs;
        float sum = 0.0f;
        for (float v : left)
            sum += v;
        EXPECT_NEAR(sum, 1.0f, 1e-5f) << c.timeMs; // one echo at full level, nothing else
    }
}

// Host tempos outside 20..400 and tempos that are not numbers give the clamped time.
TEST(EchoDelay, SyncedTimeClampsTheTempo)
{
    const struct
    {
        double tempo, sameAs;
    } cases[] = { { 0.0, 20.0 }, { -30.0, 20.0 }, { 10.0, 20.0 }, { 1000.0, 400.0 },
                  { std::numeric_limits<double>::infinity(), 400.0 },
                  { std::numeric_limits<double>::quiet_NaN(), 120.0 } };
    for (const auto& c : cases)
        for (int division : { -3, 0, 5, 7, 12 })
            EXPECT_DOUBLE_EQ(EchoDelay::syncedTimeMs(c.tempo, division), EchoDelay::syncedTimeMs(c.sameAs, division))
                << c.tempo << " " << division;
}

// Each repeat of a mid-band burst is the feedback times 0.92 (digital) of the one
// before; with ping-pong the repeats alternate sides, starting on the left.
TEST(EchoDelay, FeedbackDecayAndPingPong)
{
    for (bool pingPong : { false, true })
    {
        EchoDelay echo;
        echo.prepare(kRate);
        const double fb = 0.6;
        const int delay = 4800; // 100 ms
        const int count = delay * 6;
        auto left = sine(1000.0, kRate, count, 0.25f);
        for (size_t i = 0; i < left.size(); ++i)
            if (i < kStart || i >= kStart + 960)
                left[i] = 0.0f; // a 20 ms burst
        std::vector<float> right(left.size(), 0.0f);
        const auto input = left;
        render(echo, Settings { 100.0, fb, 12000.0, pingPong }, left, right);
        for (size_t i = 0; i < input.size(); ++i)
            left[i] -= input[i];

        for (int k = 1; k <= 5; ++k)
        {
            const double l = rms(left, kStart + k * delay, 960), r = rms(right, kStart + k * delay, 960);
            // Ping-pong sends the mono sum (half the burst) into the left ring.
            const double first = pingPong ? 0.5 : 1.0;
            const double expected = rms(input, kStart, 960) * first * std::pow(0.92 * fb, k - 1);
            const bool onLeft = !pingPong || k % 2 == 1;
            // the filters and the saturator take a little more each pass
            EXPECT_NEAR(onLeft ? l : r, expected, 0.01 * k * expected) << pingPong << " repeat " << k;
            EXPECT_LT(onLeft ? r : l, pingPong ? 1e-4 : 1.0) << pingPong << " repeat " << k;
        }
    }
}

// Full feedback with analog on loops at 0.98 into a 0.7-limited saturator: the repeats
// of even a loud input stay bounded and keep going after it stops.
TEST(EchoDelay, AnalogFullFeedbackStaysBounded)
{
    EchoDelay echo;
    echo.prepare(kRate);
    auto left = noise(240000, 1.0f, 4), right = noise(240000, 1.0f, 5);
    for (size_t i = 48000; i < left.size(); ++i)
        left[i] = right[i] = 0.0f;
    render(echo, Settings { 250.0, 1.0, 12000.0, false, 1.0, true }, left, right);
    float peak = 0.0f;
    for (size_t i = 48000; i < left.size(); ++i)
        peak = std::max({ peak, std::abs(left[i]), std::abs(right[i]) });
    EXPECT_LT(peak, 0.7f + 1.0f); // a saturated repeat on top of at most one input sample's worth
    EXPECT_GT(rms(left, 200000, 40000), 1e-3);
}

// Without modulation the digital echo does not wander; the analog one keeps 0.25 ms of
// wow and flutter, and the modulation knob adds up to 3 ms more. The right side swings
// by the whole depth with the slow wow; the left mixes wow and flutter within it.
TEST(EchoDelay, ModulationDepth)
{
    const struct
    {
        bool analog;
        double modulation, depthMs;
    } cases[] = { { false, 0.0, 0.0 }, { true, 0.0, 0.25 }, { false, 1.0, 3.0 } };
    for (const auto& c : cases)
    {
        EchoDelay echo;
        echo.prepare(kRate);
        const int spacing = 1200, count = 48000 * 2;
        std::vector<float> left(count, 0.0f), right(count, 0.0f);
        for (int i = 0; i < count; i += spacing)
            left[(size_t) i] = right[(size_t) i] = 1.0f;
        const auto input = left;
        render(echo, Settings { 10.0, 0.0, 12000.0, false, c.modulation, c.analog }, left, right);
        auto echoTimes = [&](const std::vector<float>& out) {
            std::vector<double> times;
            for (int k = 0; k + 1 < count / spacing; ++k)
            {
                std::vector<float> wet(out.begin() + k * spacing, out.begin() + (k + 1) * spacing);
                wet[0] -= input[(size_t) (k * spacing)];
                times.push_back(centroid(wet, 0, spacing));
            }
            return times;
        };
        const double depth = c.depthMs * 48.0;
        const auto l = echoTimes(left), r = echoTimes(right);
        const auto [rLo, rHi] = std::minmax_element(r.begin(), r.end());
        EXPECT_NEAR(*rLo, 480.0 - depth, 0.02 * depth + 0.01) << c.analog << " " << c.modulation;
        EXPECT_NEAR(*rHi, 480.0 + depth, 0.02 * depth + 0.01) << c.analog << " " << c.modulation;
        for (double t : l)
            EXPECT_LE(std::abs(t - 480.0), depth + 0.01) << c.analog << " " << c.modulation;
    }
}

// A new time glides: the delay moves smoothly to it instead of jumping, at any tempo
// the clamp allows, including the jump from the shortest to the longest time.
TEST(EchoDelay, TempoJumpsGlide)
{
    EchoDelay echo;
    echo.prepare(kRate);
    const auto tone = sine(110.0, kRate, 48000 * 8, 0.5f);
    std::vector<float> left = tone, right = tone;
    const double tempos[] = { 120.0, 100.0, 400.0, 20.0, 400.0, 60.0, 120.0, 133.0 };
    double previousDelay = -1.0, largestDelayStep = 0.0;
    for (size_t i = 0; i < left.size(); ++i)
    {
        if (i % 256 == 0)
            echo.update(EchoDelay::syncedTimeMs(tempos[(i / 48000) % 8], 0), 0.4, 6000.0, false, 0.2, false);
        echo.process(left[i], right[i], 0.5f);
        if (previousDelay >= 0.0)
            largestDelayStep = std::max(largestDelayStep, std::abs(echo.getCurrentDelay() - previousDelay));
        previousDelay = echo.getCurrentDelay();
        ASSERT_TRUE(std::isfinite(left[i]) && std::isfinite(right[i])) << i;
    }
    EXPECT_NEAR(echo.getCurrentDelay(), echo.getTargetDelay(), 0.1); // a second is plenty to arrive
    // The largest jump (400 to 20 beats a minute: 300 ms to the 2.6 s limit) moves the
    // delay by the glide coefficient times the distance at most, never all at once.
    const double glide = 1.0 - std::exp(-1.0 / (0.08 * kRate));
    EXPECT_LE(largestDelayStep, glide * (124824.0 - 14400.0) * 1.0001);
    EXPECT_GT(largestDelayStep, 1.0);
}
