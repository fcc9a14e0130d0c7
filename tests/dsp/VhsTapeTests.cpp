/*
 * Checks VhsTape's wear, wobble, noise and tape faults by rendering whole signals and measuring
 * the result. Each tape is prepared, then given its settings, then fed sample by sample, with an
 * optional hook that can force a fault or read the tape's state between samples. Fresh tapes draw
 * the same random sequence, so two of them can be compared sample for sample: one gets a fault or
 * altered input, the other serves as the reference. Tests of a single forced fault keep the wear
 * at 0.3, where no random events occur.
 */
#include "SignalTools.h"
#include "dsp/VhsTape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <vector>

namespace
{
using namespace velvane::test;
using Event = VhsTape::Event;

constexpr double kRate = 48000.0;

struct Stereo
{
    std::vector<float> left, right;
};

std::unique_ptr<VhsTape> makeTape(float amount, float wobble, float noise, double rate = kRate)
{
    auto tape = std::make_unique<VhsTape>();
    tape->prepare(rate);
    tape->update(amount, wobble, noise);
    return tape;
}

// Runs left and right through the tape; `beforeSample` runs before each sample.
Stereo render(VhsTape& tape, std::vector<float> left, std::vector<float> right,
              const std::function<void(size_t)>& beforeSample = {})
{
    // The vectors are the function's own copies, processed in place and then moved out. The loop
    // follows the left side, so right must be at least as long.
    for (size_t i = 0; i < left.size(); ++i)
    {
        // An empty std::function tests false; calling one would throw. The hook for sample i sees
        // the state that sample i - 1 left behind.
        if (beforeSample)
            beforeSample(i);
        tape.process(left[i], right[i]);
    }
    return { std::move(left), std::move(right) };
}

Stereo render(VhsTape& tape, const std::vector<float>& mono) { return render(tape, mono, mono); }

// A clean tape (amount 0.3: no random events; no wobble, no noise) whose sound does not
// depend on the generator, rendered with and without one forced event at `at`.
struct Twins
{
    Stereo forced, plain;
};

Twins renderTwins(Event kind, const std::vector<float>& left, const std::vector<float>& right, size_t at)
{
    auto tape = makeTape(0.3f, 0.0f, 0.0f);
    auto twin = makeTape(0.3f, 0.0f, 0.0f);
    Twins t;
    // The event starts just before sample `at` is processed, so the two renders can differ from
    // that sample on but not earlier.
    t.forced = render(*tape, left, right, [&](size_t i) {
        if (i == at)
            tape->startEvent(kind, 1.0f);
    });
    t.plain = render(*twin, left, right);
    return t;
}

void expectIdentical(const Stereo& a, const Stereo& b)
{
    EXPECT_EQ(a.left, b.left);
    EXPECT_EQ(a.right, b.right);
}

// Whole samples at kRate, fraction dropped: 48 per millisecond. It suits only tapes prepared at
// kRate.
size_t ms(double milliseconds) { return static_cast<size_t>(milliseconds * 0.001 * kRate); }

// Level of x over [begin, end).
double level(const std::vector<float>& x, size_t begin, size_t end)
{
    // rms takes a start and a count, not an end, and does not check bounds: begin must lie below
    // end, and end within x.
    return rms(x, static_cast<int>(begin), static_cast<int>(end - begin));
}

// Clicks of 0.5 every `spacing` samples.
std::vector<float> clickTrain(size_t count, size_t spacing)
{
    std::vector<float> v(count, 0.0f);
    for (size_t i = 0; i < count; i += spacing)
        v[i] = 0.5f;
    return v;
}

// Where the output's click lies after the input click at `click`, in samples.
size_t clickDelay(const std::vector<float>& out, size_t click, size_t window)
{
    // The strict comparison keeps the first of equal peaks, and an all-zero window gives 0.
    // Results stay below `window`, so a delay as long as the click spacing could not be told from
    // the next click.
    size_t best = click;
    for (size_t i = click; i < click + window && i < out.size(); ++i)
        if (std::abs(out[i]) > std::abs(out[best]))
            best = i;
    return best - click;
}

TEST(VhsTape, FreshTapesAgreeAndAPreparedTapeContinuesItsSequence)
{
    FlushDenormals flush;
    const auto input = sine(330.0, kRate, 144000, 0.4f);
    auto a = makeTape(1.0f, 1.0f, 1.0f);
    auto b = makeTape(1.0f, 1.0f, 1.0f);
    const auto first = render(*a, input);
    expectIdentical(first, render(*b, input));
    // Makes sure the match above covered faults too, not just steady playback.
    EXPECT_GT(a->getEventCount(), 0);

    // Preparing again clears the tape but not the generator: the faults go on from
    // where they were instead of repeating.
    a->prepare(kRate);
    const auto second = render(*a, input);
    EXPECT_NE(second.left, first.left);
}

TEST(VhsTape, RandomEventsOnlyAboveAThirdOfWear)
{
    FlushDenormals flush;
    const std::vector<float> silence(static_cast<size_t>(kRate * 60.0), 0.0f);
    {
        auto tape = makeTape(0.3f, 1.0f, 1.0f);
        bool steady = true;
        render(*tape, silence, silence,
               [&](size_t i) { steady = steady && (i == 0 || std::equal_to<>()(tape->activity.load(), 0.15f * 0.3f)); });
        EXPECT_EQ(tape->getEventCount(), 0);
        EXPECT_TRUE(steady); // the light shows 0.15 x amount without events
    }
    {
        // 9.5 events a second at full wear.
        auto tape = makeTape(1.0f, 1.0f, 1.0f);
        // Both start outside the expected 0.15 to 1.15, so the first reading replaces them.
        float lowest = 2.0f, highest = -1.0f;
        const std::vector<float> tenSeconds(silence.begin(), silence.begin() + static_cast<long>(kRate * 10.0));
        render(*tape, tenSeconds, tenSeconds, [&](size_t i) {
            if (i == 0)
                return;
            lowest = std::min(lowest, tape->activity.load());
            highest = std::max(highest, tape->activity.load());
        });
        // 9.5 events a second over 10 s make about 95; the limits leave 35 either way.
        EXPECT_GT(tape->getEventCount(), 60);
        EXPECT_LT(tape->getEventCount(), 130);
        // The floor is the steady 0.15 x amount at amount 1; an event may add up to 1 on top.
        EXPECT_GE(lowest, 0.15f);
        EXPECT_LE(highest, 1.15f);
        EXPECT_GT(highest, 0.5f);
        tape->reset();
        // Reset takes the light to 0, below even the steady 0.15.
        EXPECT_EQ(tape->activity.load(), 0.0f);
    }
}

TEST(VhsTape, DropoutSinksTheLevelThenRecovers)
{
    FlushDenormals flush;
    const auto input = sine(440.0, kRate, 48000, 0.4f);
    const size_t at = ms(300);
    const auto t = renderTwins(Event::Dropout, input, input, at);
    // Measuring the twin over the same samples cancels whatever the tape does to the level without
    // a dropout.
    EXPECT_LT(level(t.forced.left, at + ms(30), at + ms(40)), 0.3 * level(t.plain.left, at + ms(30), at + ms(40)));
    // At most 260 ms plus the recovery; then the tape plays exactly as before.
    const std::vector<float> after(t.forced.left.begin() + static_cast<long>(at + ms(400)), t.forced.left.end());
    const std::vector<float> plainAfter(t.plain.left.begin() + static_cast<long>(at + ms(400)), t.plain.left.end());
    // Exact equality, not a tolerance: once the dropout is over, nothing of it may linger in the
    // sound.
    EXPECT_EQ(after, plainAfter);
}

TEST(VhsTape, PitchJumpShiftsTheDelayAndDecays)
{
    FlushDenormals flush;
    const size_t spacing = ms(20);
    const auto input = clickTrain(static_cast<size_t>(kRate * 3.0), spacing);
    const size_t click = spacing * 10;
    // The jump starts one sample before the click, so the offset is measured while fresh, before
    // it has decayed.
    const auto t = renderTwins(Event::PitchJump, input, input, click - 1);
    const auto shifted = static_cast<double>(clickDelay(t.forced.left, click, spacing));
    const auto normal = static_cast<double>(clickDelay(t.plain.left, click, spacing));
    // The jump may go either way, hence the magnitude; it must reach at least 48 samples.
    EXPECT_GE(std::abs(shifted - normal), static_cast<double>(ms(1.0)));
    // The offset decays within a fraction of a second.
    const size_t late = input.size() - spacing;
    EXPECT_EQ(clickDelay(t.forced.left, late, spacing), clickDelay(t.plain.left, late, spacing));
}

TEST(VhsTape, StuckTapeRepeatsTheRecentPast)
{
    FlushDenormals flush;
    // A note that stops; the repeat starts 4 ms into the silence and loops the note's end.
    auto input = sine(440.0, kRate, static_cast<int>(ms(800)), 0.4f);
    const size_t stop = ms(500);
    std::fill(input.begin() + static_cast<long>(stop), input.end(), 0.0f);
    const size_t at = stop + ms(4);
    const auto t = renderTwins(Event::Repeat, input, input, at);
    // The plain tape has to be quiet here, or the sound in the forced one could be the note's own
    // delayed end rather than the repeat.
    EXPECT_LT(level(t.plain.left, at + ms(20), at + ms(45)), 1e-3);
    EXPECT_GT(level(t.forced.left, at + ms(20), at + ms(45)), 0.05);
    EXPECT_GT(level(t.forced.right, at + ms(20), at + ms(45)), 0.05);
}

TEST(VhsTape, BitCrushQuantisesAndHolds)
{
    FlushDenormals flush;
    const auto input = sine(440.0, kRate, 48000, 0.4f);
    const size_t at = ms(300);
    const auto t = renderTwins(Event::BitCrush, input, input, at);
    auto distinct = [&](const std::vector<float>& x) {
        return std::set<float>(x.begin() + static_cast<long>(at + ms(5)), x.begin() + static_cast<long>(at + ms(45))).size();
    };
    // At most 32 levels above zero, 32 below and zero itself make 65 values; the plain tape's 40
    // ms hold 1920 samples, more than 1000 of them different.
    EXPECT_LE(distinct(t.forced.left), 65u); // 4 to 32 levels each side of zero
    EXPECT_GT(distinct(t.plain.left), 1000u);
}

TEST(VhsTape, StereoFaultChangesTheImage)
{
    FlushDenormals flush;
    const auto left = sine(440.0, kRate, 28800, 0.4f);
    // With one side silent, a collapse or swap shows as sound where there was none.
    const std::vector<float> right(left.size(), 0.0f);
    const size_t at = ms(300);
    const auto t = renderTwins(Event::StereoFault, left, right, at);
    const size_t from = at + ms(20), to = at + ms(60);
    ASSERT_EQ(peak(t.plain.right), 0.0);
    // Collapse to mono or swap: the silent right side carries the left; weak side: the
    // left drops to 0.6.
    const bool rightFilled = level(t.forced.right, from, to) > 0.3 * level(t.plain.left, from, to);
    // A weak side at 0.6 falls under the 0.7 limit. Which kind of fault comes up is not chosen
    // here, so either sign is enough.
    const bool leftWeakened = level(t.forced.left, from, to) < 0.7 * level(t.plain.left, from, to);
    EXPECT_TRUE(rightFilled || leftWeakened);
}

TEST(VhsTape, StaticBurstAddsNoiseOnlyWhileItRuns)
{
    FlushDenormals flush;
    const std::vector<float> silence(ms(400), 0.0f);
    const size_t at = ms(100);
    const auto t = renderTwins(Event::StaticBurst, silence, silence, at);
    // With the noise at 0 the plain tape is exactly silent, so all sound in the forced one comes
    // from the burst.
    EXPECT_EQ(peak(t.plain.left) + peak(t.plain.right), 0.0);
    // The window is as long as the shortest burst, so the burst covers all of it.
    EXPECT_GT(level(t.forced.left, at, at + ms(20)), 1e-3);
    const int over = static_cast<int>(at + ms(91)); // a burst lasts 20 to 90 ms
    // With no count given, peak runs to the end: from 1 ms past the longest burst, everything must
    // be exactly zero.
    EXPECT_EQ(peak(t.forced.left, over) + peak(t.forced.right, over), 0.0);
}

TEST(VhsTape, WobbleSwingsTheDelay)
{
    FlushDenormals flush;
    const size_t spacing = ms(20);
    const auto input = clickTrain(static_cast<size_t>(kRate * 4.0), spacing);
    auto swing = [&](float wobble) {
        auto tape = makeTape(0.3f, wobble, 0.0f);
        const auto out = render(*tape, input);
        size_t lowest = spacing, highest = 0;
        // Leaves out the click at sample 0 and the last one: 198 of the 200 clicks are measured,
        // each with a full window after it.
        for (size_t click = spacing; click + spacing < input.size(); click += spacing)
        {
            const size_t d = clickDelay(out.left, click, spacing);
            lowest = std::min(lowest, d);
            highest = std::max(highest, d);
        }
        return static_cast<double>(highest - lowest);
    };
    EXPECT_LE(swing(0.0f), 1.0);
    // The wow alone swings 2 x 1.08 = 2.16 ms, about 104 samples, well over the 72 asked for.
    EXPECT_GT(swing(1.0f), static_cast<double>(ms(1.5))); // wow of +-1.08 ms and drift
}

TEST(VhsTape, SilenceStaysSilentUnlessTheTapeMakesNoise)
{
    FlushDenormals flush;
    const std::vector<float> silence(static_cast<size_t>(kRate * 2.0), 0.0f);
    // Both amounts lie below the wear where random events begin, so no static burst can break the
    // silence.
    for (const float amount : { 0.0f, 0.3f })
    {
        // Full wobble without noise: moving the read position over silent tape must not make a
        // sound.
        auto quiet = makeTape(amount, 1.0f, 0.0f);
        const auto out = render(*quiet, silence);
        EXPECT_EQ(peak(out.left) + peak(out.right), 0.0) << amount;

        auto noisy = makeTape(amount, 1.0f, 1.0f);
        const auto hiss = render(*noisy, silence);
        EXPECT_GT(level(hiss.left, 0, silence.size()), 1e-4) << amount;
        EXPECT_NE(hiss.left, hiss.right) << amount; // the right side has hiss of its own
    }
}

TEST(VhsTape, HeavyWearCrushesForGood)
{
    FlushDenormals flush;
    const auto input = sine(440.0, kRate, static_cast<int>(ms(50)), 0.4f);
    const struct
    {
        float amount;
        float levels; // 0: no crushing
    } cases[] = { { 0.85f, 0.0f }, { 0.88f, 256.0f - 120.0f * 0.2f }, { 1.0f, 136.0f } };
    for (const auto& c : cases)
    {
        // Only the samples before the first random event count.
        auto tape = makeTape(c.amount, 0.0f, 0.0f);
        std::vector<float> out;
        for (float v : input)
        {
            float right = v;
            tape->process(v, right);
            // Checked after processing, so the sample on which an event starts is left out as
            // well.
            if (tape->getEventCount() > 0)
                break;
            out.push_back(v);
        }
        // Guards against a pass on next to nothing, should an event come very early.
        ASSERT_GT(out.size(), ms(5)) << c.amount;
        size_t onGrid = 0;
        // A crushed sample times the level count is a whole number, up to rounding: 0.25 x 136 =
        // 34.
        for (const float v : out)
            onGrid += c.levels > 0.0f && std::abs(v * c.levels - std::round(v * c.levels)) < 1e-3f ? 1 : 0;
        if (c.levels > 0.0f)
            EXPECT_EQ(onGrid, out.size()) << c.amount;
        else
            EXPECT_GT(std::set<float>(out.begin(), out.end()).size(), out.size() / 2) << c.amount;
    }
}

TEST(VhsTape, EveryFaultStaysInsideTheRingsAtAnyRate)
{
    FlushDenormals flush;
    // A repeat right after preparing reaches back before the ring's start, and below
    // 1 kHz a millisecond holds no whole sample (a zero-length repeat); sanitizer
    // builds check every ring access.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const double rate : { 500.0, 8000.0, 44100.0, 384000.0, 0.0, -1.0, nan })
    {
        auto tape = makeTape(1.0f, 1.0f, 1.0f, rate);
        // A NaN rate fails the comparison like 0 and -1 do, so all three expect 48000.
        EXPECT_EQ(tape->getSampleRate(), rate > 0.0 ? rate : 48000.0);
        const auto input = noise(static_cast<int>(tape->getSampleRate() * 0.7), 0.5f);
        const auto out = render(*tape, input, input, [&](size_t i) {
            // All six faults start together before the first sample, while the rings are still
            // empty, on top of the random events of full wear.
            if (i == 0)
                for (const auto kind : { Event::Repeat, Event::Dropout, Event::PitchJump, Event::BitCrush,
                                         Event::StereoFault, Event::StaticBurst })
                    tape->startEvent(kind, 1.0f);
        });
        EXPECT_TRUE(allFinite(out.left) && allFinite(out.right)) << rate;
    }
}

TEST(VhsTape, NonFiniteInputNeverEntersTheRings)
{
    FlushDenormals flush;
    const float inf = std::numeric_limits<float>::infinity();
    auto input = noise(24000, 0.5f);
    auto clean = input;
    for (const size_t i : { size_t { 10 }, size_t { 5000 }, size_t { 5001 }, size_t { 12000 } })
    {
        // Gives NaN at 10, 5000 and 12000 and -inf at 5001, so two bad samples of different kinds
        // also come in a row.
        input[i] = i % 2 == 0 ? std::numeric_limits<float>::quiet_NaN() : -inf;
        clean[i] = 0.0f;
    }
    auto tape = makeTape(1.0f, 1.0f, 1.0f);
    auto twin = makeTape(1.0f, 1.0f, 1.0f);
    // Each bad sample must act exactly like a 0. Both tapes are fresh, so their random faults
    // match, and since NaN never equals itself, a NaN in the output would fail too.
    expectIdentical(render(*tape, input), render(*twin, clean));
}
} // namespace
