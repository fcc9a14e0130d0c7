#include "dsp/CrossingFill.h"
#include "dsp/SwitchFade.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace
{
using velvane::dsp::CrossingFill;
using velvane::dsp::SwitchFade;

struct Crossing
{
    std::vector<double> output, from, to;
    int start = 0, end = 0; // the crossfade's first sample and the one after its last
};

// Two tones of one pitch, `to` at `phase` from `from` and `ratio` times as loud, heard
// side by side for 50 ms (the fill measures them), then crossed over along a 250 ms
// switch fade, as the amp stage crosses two voicings at 2x oversampling.
Crossing cross(double frequency, double phaseDegrees, double ratio)
{
    constexpr double rate = 96000.0;
    const int warmUp = static_cast<int>(0.05 * rate), length = static_cast<int>(0.4 * rate);
    CrossingFill fill;
    fill.prepare(rate);
    SwitchFade share;
    share.prepare(rate, 0.25, true);
    Crossing c;
    const double phase = phaseDegrees * std::numbers::pi / 180.0;
    for (int i = 0; i < length; ++i)
    {
        const double t = 2.0 * std::numbers::pi * frequency * i / rate;
        // A second harmonic on each, as an amp gives, at its own phase.
        const auto from = static_cast<float>(0.3 * std::sin(t) + 0.1 * std::sin(2.0 * t + 0.4));
        const auto to = static_cast<float>(ratio * (0.3 * std::sin(t + phase) + 0.1 * std::sin(2.0 * t + 2.0 * phase)));
        c.from.push_back(from);
        c.to.push_back(to);
        if (i < warmUp)
        {
            fill.observe(from, to);
            c.output.push_back(from);
            continue;
        }
        const float s = share.next(false);
        if (c.start == 0)
            c.start = i;
        if (c.end == 0 && share.settled())
            c.end = i + 1;
        const float out = fill.mix(from, to, s);
        c.output.push_back(out);
        // At either end the fill adds nothing: the steady sound on either side stays bit
        // for bit what it was.
        if (!(s > 0.0f) || !(s < 1.0f))
        {
            EXPECT_EQ(out, (1.0f - s) * from + s * to) << "at share " << s << ", sample " << i;
        }
    }
    return c;
}

double levelDb(const std::vector<double>& x, int centre, int window)
{
    double sum = 0.0;
    for (int i = centre - window / 2; i < centre + window / 2; ++i)
        sum += x[(size_t) i] * x[(size_t) i];
    return 10.0 * std::log10(sum / window + 1e-30);
}

// Through the whole crossfade the level (over a period) stays between the quieter of
// the two less 1.5 dB and the louder plus 0.5 dB, whatever phase the two meet at: the
// plain mix of two tones in opposite phase falls silent halfway. And it bends no more
// than twice as sharply as the louder tone itself does (the phase turns over half a
// cycle in 250 ms: the pitch moves a little while it does).
TEST(CrossingFill, TheLevelHoldsAtEveryPhaseAndNothingClicks)
{
    struct Case
    {
        double frequency, phase, ratio;
    };
    const Case cases[] = {
        { 82.0, 0.0, 1.0 },    { 82.0, 90.0, 1.0 },   { 82.0, 135.0, 1.0 }, { 82.0, 180.0, 1.0 },
        { 82.0, -150.0, 2.7 }, { 82.0, 180.0, 0.37 }, { 41.0, 180.0, 1.0 }, { 41.0, 160.0, 2.0 },
        { 330.0, 180.0, 1.0 }, { 330.0, -120.0, 0.5 },
    };
    constexpr double rate = 96000.0;
    for (const auto& c : cases)
    {
        const auto name = ::testing::Message() << c.frequency << " Hz, " << c.phase << " degrees, " << c.ratio << " times";
        const auto x = cross(c.frequency, c.phase, c.ratio);
        ASSERT_GT(x.end, x.start);
        const int period = static_cast<int>(rate / c.frequency);
        const double quieter = std::min(levelDb(x.from, period, period), levelDb(x.to, period, period));
        const double louder = std::max(levelDb(x.from, period, period), levelDb(x.to, period, period));
        double lowest = 1e9, highest = -1e9;
        for (int i = x.start; i < x.end + period; i += period / 8)
        {
            lowest = std::min(lowest, levelDb(x.output, i, period));
            highest = std::max(highest, levelDb(x.output, i, period));
        }
        EXPECT_GT(lowest, quieter - 1.5) << name;
        EXPECT_LT(highest, louder + 0.5) << name;

        auto bend = [](const std::vector<double>& y, int from, int to) {
            double most = 0.0;
            for (int i = std::max(1, from); i < to - 1; ++i)
                most = std::max(most, std::abs(y[(size_t) i + 1] - 2.0 * y[(size_t) i] + y[(size_t) i - 1]));
            return most;
        };
        const double steady = std::max(bend(x.from, 1, x.start), bend(x.to, 1, x.start));
        EXPECT_LT(bend(x.output, x.start - 2, x.end + 2), 2.0 * steady) << name;
    }
}
} // namespace
