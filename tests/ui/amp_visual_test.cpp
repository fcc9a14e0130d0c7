// The amplifier screen: reading the waveform history, transients, particles, its seeded
// random sequence, the bounds of one frame's work, and painting at any size.

#include "plugin/ReadOuts.h"
#include "ui/AmpVisual.h"

#include "AllocationCounter.h"
#include "VirtualDisplay.h"
#include "UiTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

namespace
{
constexpr double kFrame = 1.0 / 60.0;
constexpr size_t kMask = AmpVisual::ringSize - 1;

// The same 48-bit sequence from the C library: jrand48 returns the state's upper 32 bits.
struct ReferenceSequence
{
    unsigned short x[3];

    explicit ReferenceSequence(std::uint64_t seed)
    {
        x[0] = (unsigned short) (seed & 0xffff);
        x[1] = (unsigned short) ((seed >> 16) & 0xffff);
        x[2] = (unsigned short) ((seed >> 32) & 0xffff);
    }
    float next()
    {
        const auto bits = (std::uint32_t) jrand48(x);
        const float r = (float) bits * 0x1p-32f;
        return r < 0.99999988f ? r : 0.99999988f;
    }
    void skip(int draws)
    {
        for (int i = 0; i < draws; ++i)
            next();
    }
    std::uint64_t state() const { return (std::uint64_t) x[0] | ((std::uint64_t) x[1] << 16) | ((std::uint64_t) x[2] << 32); }
};

// Completes slots the way the audio thread does: values first, then the counter.
void pushSlots(velvane::WaveFeed& feed, int count, float maximum, float minimum)
{
    auto n = feed.writeCount.load();
    for (int i = 0; i < count; ++i, ++n)
    {
        feed.slotMax[(size_t) (n & kMask)].store(maximum);
        feed.slotMin[(size_t) (n & kMask)].store(minimum);
    }
    feed.writeCount.store(n);
}

class AmpVisualTest : public ::testing::Test
{
protected:
    AmpVisualTest()
    {
        // The screen's size and baseline in the view.
        visual.setSize(854, 194);
        visual.setBaseline(129.5f);
    }

    // Frames of silence (two slots each, as at 120 slots a second) until the trace is
    // fully present.
    void warmUp()
    {
        for (int i = 0; i < 12; ++i)
        {
            pushSlots(feed, 2, 0.0f, 0.0f);
            visual.advanceFrame(kFrame);
        }
        ASSERT_GT(visual.signalPresence, 0.5f);
    }

    velvane::WaveFeed feed;
    AmpVisual visual { feed };
};

TEST_F(AmpVisualTest, FramesRunAtMost62TimesASecondAndOnlyWhileShowing)
{
    visual.tick(100.0); // the first callback only records its time
    EXPECT_EQ(visual.lastFrameTime, 100.0);
    visual.tick(100.016); // less than 1/62 s later: nothing
    EXPECT_EQ(visual.lastFrameTime, 100.0);
    visual.tick(100.017);
    EXPECT_EQ(visual.lastFrameTime, 100.017);
    // Not on screen: the frame is timed but does nothing.
    EXPECT_EQ(visual.frameCount, 0u);
    EXPECT_EQ(visual.clock, 0.0);

    visual.advanceFrame(0.017);
    EXPECT_EQ(visual.frameCount, 1u);
    // A frame's step is limited to 0.1 s, whatever the gap.
    visual.advanceFrame(5.0);
    EXPECT_NEAR(visual.clock, 0.117, 1e-12);
}

TEST_F(AmpVisualTest, PrimingShowsTheLastFourHundredSlots)
{
    // An empty feed: primed at 0, nothing read, the scroll left alone, no signal shown.
    for (int i = 0; i < 30; ++i)
        visual.advanceFrame(kFrame);
    EXPECT_TRUE(visual.primed);
    EXPECT_EQ(visual.readPosition, 0u);
    EXPECT_EQ(visual.scrollPosition, -3.0);
    EXPECT_LT(visual.signalPresence, 1e-3f);

    // A counter of 1000 at the next frame: slots 600 to 999 are read.
    pushSlots(feed, 1000, 0.5f, -0.5f);
    visual.primed = false;
    visual.advanceFrame(kFrame);
    EXPECT_EQ(visual.readPosition, 1000u);
    EXPECT_EQ(visual.displayMax[599], 0.0f);
    EXPECT_GT(visual.displayMax[600], 0.0f);
    EXPECT_GT(visual.displayMax[999], 0.0f);
    EXPECT_GE(visual.scrollPosition, 997.0);
    EXPECT_LE(visual.scrollPosition, 999.0);

    // A counter that went backwards (a new feed) re-primes.
    feed.writeCount.store(500);
    visual.advanceFrame(kFrame);
    EXPECT_EQ(visual.readPosition, 500u);
}

TEST_F(AmpVisualTest, ABacklogOf1984IsReadButOneMoreReprimes)
{
    for (const std::uint64_t leap : { AmpVisual::maxBacklog, AmpVisual::maxBacklog + 1 })
    {
        velvane::WaveFeed localFeed;
        AmpVisual screen(localFeed);
        screen.setSize(854, 194);
        pushSlots(localFeed, 1000, 0.0f, 0.0f);
        screen.advanceFrame(kFrame);
        ASSERT_EQ(screen.readPosition, 1000u);

        pushSlots(localFeed, (int) leap, 0.5f, -0.5f);
        screen.advanceFrame(kFrame);
        EXPECT_EQ(screen.readPosition, 1000u + leap);
        const bool firstOfLeapRead = screen.displayMax[1000] > 0.0f;
        EXPECT_EQ(firstOfLeapRead, leap == AmpVisual::maxBacklog) << leap;
    }
}

TEST_F(AmpVisualTest, NonFiniteSlotsReadAsSilence)
{
    warmUp();
    const auto inf = std::numeric_limits<float>::infinity();
    const auto nan = std::numeric_limits<float>::quiet_NaN();
    for (const auto& [maximum, minimum] : { std::pair { inf, -0.5f }, { 0.5f, nan }, { nan, -inf } })
    {
        pushSlots(feed, 1, maximum, minimum);
        visual.advanceFrame(kFrame);
        const auto i = (size_t) ((visual.readPosition - 1) & kMask);
        EXPECT_EQ(visual.displayMax[i], 0.0f);
        EXPECT_EQ(visual.displayMin[i], 0.0f);
        EXPECT_EQ(visual.level, 0.0f);
        EXPECT_TRUE(std::isfinite(visual.peakEnvelope));
    }
}

TEST_F(AmpVisualTest, TransientsNeedARiseAndWaitElevenSlots)
{
    visual.setStyle(5); // CAPTURE: one ring per transient
    visual.styleMix = 1.0f;
    warmUp();

    // A steady signal fires no transient after its onset.
    pushSlots(feed, 1, 0.5f, -0.5f);
    visual.advanceFrame(kFrame);
    EXPECT_EQ(visual.particles.size(), 1u);
    EXPECT_EQ(visual.cooldown, 10);
    for (int i = 0; i < 30; ++i)
    {
        pushSlots(feed, 2, 0.5f, -0.5f);
        visual.advanceFrame(kFrame);
    }
    EXPECT_EQ(visual.particles.size(), 1u);
    EXPECT_LT(visual.cooldown, 0);

    // Pulses out of silence: every pulse fires when they are 11 slots apart, every other
    // one when they are 10 apart.
    for (const auto& [period, expected] : { std::pair { 11, 4 }, { 10, 2 } })
    {
        for (int i = 0; i < 60; ++i) // let the earlier rings die and the envelope fall
        {
            pushSlots(feed, 2, 0.0f, 0.0f);
            visual.advanceFrame(kFrame);
        }
        ASSERT_TRUE(visual.particles.empty());
        for (int pulse = 0; pulse < 4; ++pulse)
        {
            pushSlots(feed, 1, 0.5f, -0.5f);
            pushSlots(feed, period - 1, 0.0f, 0.0f);
            visual.advanceFrame(kFrame);
        }
        EXPECT_EQ((int) visual.particles.size(), expected) << period;
    }
}

TEST_F(AmpVisualTest, TransientsWithoutPresenceOrWidthSpawnNothing)
{
    // The first frame: the trace is not yet present, so the transient arms the cooldown but
    // spawns nothing.
    pushSlots(feed, 10, 0.0f, 0.0f);
    pushSlots(feed, 1, 0.5f, -0.5f);
    visual.advanceFrame(kFrame);
    EXPECT_EQ(visual.cooldown, 10);
    EXPECT_TRUE(visual.particles.empty());

    // A screen of width 0 reads and shapes slots and keeps its level and cooldown, but
    // spawns nothing.
    velvane::WaveFeed localFeed;
    AmpVisual narrow(localFeed);
    narrow.setSize(0, 194);
    for (int i = 0; i < 12; ++i)
    {
        pushSlots(localFeed, 2, 0.0f, 0.0f);
        narrow.advanceFrame(kFrame);
    }
    const auto state = narrow.rngState;
    pushSlots(localFeed, 1, 0.5f, -0.5f);
    narrow.advanceFrame(kFrame);
    EXPECT_GT(narrow.level, 0.9f);
    EXPECT_EQ(narrow.cooldown, 10);
    EXPECT_TRUE(narrow.particles.empty());
    EXPECT_EQ(narrow.rngState, state);
}

TEST_F(AmpVisualTest, SettersLimitAndKeepTheirValues)
{
    struct Case
    {
        int requested, style;
    };
    for (const auto& c : { Case { 9, 5 }, Case { -2, 0 }, Case { 3, 3 } })
    {
        visual.setStyle(c.requested);
        EXPECT_EQ(visual.style, c.style) << c.requested;
    }
    // A change starts a crossfade from the style before; setting the same style again
    // leaves it running.
    EXPECT_EQ(visual.previousStyle, 0);
    EXPECT_EQ(visual.styleMix, 0.0f);
    visual.styleMix = 0.4f;
    visual.setStyle(3);
    EXPECT_EQ(visual.styleMix, 0.4f);
    EXPECT_EQ(visual.previousStyle, 0);

    visual.setVhs(true, 0.7f, 0.5f);
    EXPECT_EQ(visual.vhsLevel, 0.7f);
    EXPECT_EQ(visual.vhsDepth, 0.5f);
    visual.setVhs(false, 0.7f, 0.5f);
    EXPECT_FALSE(visual.vhsEnabled);
    EXPECT_EQ(visual.vhsLevel, 0.0f);
    EXPECT_EQ(visual.vhsDepth, 0.0f);

    // Layout: the scales follow the baseline and height, at least 8 px each.
    EXPECT_FLOAT_EQ(visual.upperScale, (129.5f - 6.0f) * 0.55f);
    EXPECT_FLOAT_EQ(visual.lowerScale, (194.0f - 129.5f - 6.0f) * 0.65f);
    visual.setBaseline(2.0f);
    EXPECT_EQ(visual.upperScale, 8.0f);
}

TEST_F(AmpVisualTest, RandomSequenceIsTheSeeded48BitOne)
{
    ReferenceSequence reference(AmpVisual::rngSeed);
    for (int i = 0; i < 5000; ++i)
        ASSERT_EQ(visual.nextRandom(), reference.next()) << i;
    EXPECT_EQ(visual.rngState, reference.state());

    // The clamp below 1: a state whose next output bits are all ones gives 0.99999988.
    std::uint64_t state = 0;
    // Solve for a state whose successor has bits 16..47 all set: s' = a s + c (mod 2^48).
    const std::uint64_t target = 0xffffffffull << 16;
    std::uint64_t inverse = 1;
    for (int i = 0; i < 6; ++i) // Newton's iteration for the inverse of a modulo 2^48
        inverse = (inverse * (2 - 25214903917ull * inverse)) & ((1ull << 48) - 1);
    state = ((target - 11ull) * inverse) & ((1ull << 48) - 1);
    EXPECT_EQ(velvane::lcg48Float(state), 0.99999988f);
}

TEST_F(AmpVisualTest, EachStyleSpawnsItsParticlesWithItsDraws)
{
    struct Case
    {
        int style;
        int kind;
        // Particles and draws for a transient of strength M (level x presence).
        int (*count)(float M);
        int drawsEach;
        int drawsBefore; // draws not tied to a particle
    };
    const Case cases[] = {
        { 0, AmpVisual::spark, [](float M) { return 4 + (int) (8.0f * M); }, 9, 0 },
        { 1, AmpVisual::ray, [](float) { return 7; }, 2, 0 },
        { 2, AmpVisual::glint, [](float M) { return 2 + (int) (3.0f * M); }, 5, 1 }, // +1: the ambient glint test
        { 3, AmpVisual::bolt, [](float M) { return M > 0.6f ? 2 : 1; }, 3, 0 },
        { 4, AmpVisual::streak, [](float M) { return 3 + (int) (4.0f * M); }, 6, 0 },
        { 5, AmpVisual::ring, [](float) { return 1; }, 1, 0 },
    };
    for (const auto& c : cases)
    {
        velvane::WaveFeed localFeed;
        AmpVisual screen(localFeed);
        screen.setSize(854, 194);
        screen.setBaseline(129.5f);
        screen.setStyle(c.style);
        for (int i = 0; i < 12; ++i)
        {
            pushSlots(localFeed, 2, 0.0f, 0.0f);
            screen.advanceFrame(kFrame);
        }
        ASSERT_TRUE(screen.particles.empty());

        // The reference takes over the generator's state before the transient.
        ReferenceSequence reference(screen.rngState);

        const float presence = screen.signalPresence;
        pushSlots(localFeed, 1, 0.8f, -0.8f);
        screen.advanceFrame(kFrame);
        const float M = screen.level * presence;
        const int count = c.count(M);

        int matching = 0;
        for (const auto& p : screen.particles)
            matching += p.kind == c.kind ? 1 : 0;
        EXPECT_EQ(matching, count) << "style " << c.style;
        // LASER adds its burst in front of the streaks.
        EXPECT_EQ((int) screen.particles.size(), count + (c.style == 4 ? 1 : 0)) << "style " << c.style;

        reference.skip(c.drawsBefore + count * c.drawsEach);
        EXPECT_EQ(screen.rngState, reference.state()) << "style " << c.style;
        if (c.style == 3 || c.style == 4)
        {
            EXPECT_GT(screen.flash, 0.9f);
        }
    }
}

TEST_F(AmpVisualTest, AFullParticleListStillConsumesTheDraws)
{
    visual.setStyle(0);
    warmUp();
    AmpVisual::Particle p;
    p.kind = AmpVisual::glint;
    p.x = 400.0f;
    p.y = 100.0f;
    p.life = 100.0f;
    for (int i = 0; i < AmpVisual::maxParticles + 5; ++i)
        visual.spawnParticle(p);
    ASSERT_EQ(visual.particles.size(), (size_t) AmpVisual::maxParticles);

    ReferenceSequence reference(visual.rngState);
    const float presence = visual.signalPresence;
    pushSlots(feed, 1, 0.8f, -0.8f);
    visual.advanceFrame(kFrame);
    reference.skip((4 + (int) (8.0f * visual.level * presence)) * 9);
    EXPECT_EQ(visual.rngState, reference.state());
    EXPECT_EQ(visual.particles.size(), (size_t) AmpVisual::maxParticles);
}

TEST_F(AmpVisualTest, ParticlesMoveBounceAndLeave)
{
    AmpVisual::Particle spark;
    spark.kind = AmpVisual::spark;
    spark.x = 400.0f;
    spark.y = 194.0f - 3.5f;
    spark.vx = -40.0f;
    spark.vy = 100.0f;
    spark.spin = 2.0f;
    spark.life = 5.0f;
    AmpVisual::Particle ray = spark;
    ray.kind = AmpVisual::ray;
    ray.y = 50.0f;
    AmpVisual::Particle expired = ray;
    expired.life = 0.01f;
    AmpVisual::Particle offLeft = ray;
    offLeft.x = -118.0f;
    for (const auto& p : { spark, expired, offLeft, ray })
        visual.spawnParticle(p);

    visual.advanceFrame(kFrame);
    ASSERT_EQ(visual.particles.size(), 2u); // the others are gone; the order is kept
    const auto& bounced = visual.particles[0];
    EXPECT_EQ(bounced.kind, AmpVisual::spark);
    EXPECT_FLOAT_EQ(bounced.y, 191.0f);
    EXPECT_FLOAT_EQ(bounced.vy, -0.3f * (100.0f + 320.0f * (float) kFrame));
    EXPECT_FLOAT_EQ(bounced.vx, -20.0f);
    EXPECT_FLOAT_EQ(bounced.spin, 1.0f);
    // Every other kind drifts left with the trace at 300 px a second.
    EXPECT_FLOAT_EQ(visual.particles[1].x, 400.0f - 300.0f * (float) kFrame);
}

TEST_F(AmpVisualTest, AFrameAllocatesNothingAndReadsABoundedBacklog)
{
    visual.setStyle(0);
    warmUp();
    // A loud, spiky signal with transients spawning sparks, then a backlog of 1984 slots.
    for (int frame = 0; frame < 40; ++frame)
    {
        pushSlots(feed, 1, 0.9f, -0.9f);
        pushSlots(feed, 11, 0.0f, 0.0f);
        velvane::test::ScopedAllocationCheck check;
        visual.advanceFrame(kFrame);
        ASSERT_EQ(check.allocations(), 0u) << frame;
    }
    EXPECT_GT(visual.particles.size(), 20u);

    pushSlots(feed, (int) AmpVisual::maxBacklog, 0.3f, -0.3f);
    velvane::test::ScopedAllocationCheck check;
    visual.advanceFrame(kFrame);
    EXPECT_EQ(check.allocations(), 0u);
    EXPECT_EQ(visual.readPosition, feed.writeCount.load());
}

TEST_F(AmpVisualTest, TraceValueAtStaysInsideTheReadSlots)
{
    EXPECT_EQ(visual.traceValueAt(850.0f), 0.0f); // nothing read yet
    warmUp();
    pushSlots(feed, 30, 0.5f, -0.5f);
    for (int i = 0; i < 20; ++i)
        visual.advanceFrame(kFrame);
    EXPECT_GT(visual.traceValueAt(850.0f), 0.5f);
    // Positions far outside the screen, or not numbers, never reach past the ring.
    for (float x : { 1.0e9f, -1.0e9f, 1.0e30f, -std::numeric_limits<float>::infinity(),
                     std::numeric_limits<float>::quiet_NaN() })
        EXPECT_EQ(visual.traceValueAt(x), 0.0f) << x;
}

TEST_F(AmpVisualTest, EarlySlotsAreDrawnBeforeTheRingHasFilled)
{
    // Fewer slots written than the ring holds: the readable range starts below zero,
    // which must not wrap round and hide them.
    pushSlots(feed, 100, 0.5f, -0.5f);
    for (int i = 0; i < 20; ++i)
        visual.advanceFrame(kFrame);
    visual.buildTracePoints();
    int shown = 0;
    for (const auto& p : visual.tracePoints)
    {
        EXPECT_LE(p.slot, (std::int64_t) visual.readPosition);
        if (p.slot >= 0 && p.slot < 100)
            shown += p.upper > 0.4f ? 1 : 0;
        else
            EXPECT_EQ(p.upper, 0.0f) << p.slot;
    }
    EXPECT_GT(shown, 40);
}

TEST_F(AmpVisualTest, ClockKeepsAdvancingAfterDaysOpen)
{
    visual.clock = 5.0 * 86400.0 + 0.25;
    const double before = visual.clock;
    visual.advanceFrame(kFrame);
    EXPECT_NEAR(visual.clock - before, kFrame, 1e-9);
    // The floor grid's phase and the tape counter move with it.
    EXPECT_EQ(AmpVisual::tapeCounterText(754.9), "SP  2:34");
    EXPECT_EQ(AmpVisual::tapeCounterText(5.0 * 86400.0 + 61.0), "SP  1:01");
    EXPECT_EQ(AmpVisual::tapeCounterText(-3.0), "SP  0:00");
}

TEST_F(AmpVisualTest, AFlatTraceIsThickenedByEachStylesOffsets)
{
    struct Case
    {
        int style;
        float lowest, highest;
    };
    // Before any slot is read every column is 0; each style adds its fixed thickness.
    const Case cases[] = { { 0, 0.01f, 0.03f },   { 1, 0.025f, 0.025f }, { 2, 0.05f, 0.05f },
                           { 3, 0.02f, 0.0408f }, { 4, 0.007f, 0.023f }, { 5, 0.02f, 0.02f } };
    juce::Image image(juce::Image::ARGB, 854, 194, true, juce::SoftwareImageType());
    for (const auto& c : cases)
    {
        visual.setStyle(c.style);
        visual.styleMix = 1.0f;
        juce::Graphics g(image);
        visual.paint(g);
        ASSERT_EQ(visual.upperEnvelope.size(), visual.tracePoints.size());
        for (size_t k = 0; k < visual.upperEnvelope.size(); ++k)
        {
            ASSERT_GE(visual.upperEnvelope[k], c.lowest - 1e-6f) << c.style;
            ASSERT_LE(visual.upperEnvelope[k], c.highest + 1e-6f) << c.style;
            ASSERT_LE(visual.lowerEnvelope[k], -0.007f + 1e-6f) << c.style;
        }
    }
}

TEST_F(AmpVisualTest, CrossfadeDrawsTheOldStyleUntilItEnds)
{
    // STATIC's snow takes five draws per dot from the shared sequence, 50 dots on a quiet
    // trace: while it fades out it still draws them, and not once the fade is over.
    juce::Image image(juce::Image::ARGB, 854, 194, true, juce::SoftwareImageType());
    visual.setStyle(3);
    visual.setStyle(0);
    ReferenceSequence reference(visual.rngState);
    visual.styleMix = 0.5f;
    {
        juce::Graphics g(image);
        visual.paint(g);
    }
    reference.skip(250);
    EXPECT_EQ(visual.rngState, reference.state());

    visual.styleMix = 1.0f;
    const auto state = visual.rngState;
    {
        juce::Graphics g(image);
        visual.paint(g);
    }
    EXPECT_EQ(visual.rngState, state);
}

TEST_F(AmpVisualTest, PaintsEveryStyleAtAnySizeAndKeepsItsTapeImageSized)
{
    warmUp();
    for (int i = 0; i < 20; ++i)
    {
        pushSlots(feed, 1, 0.9f, -0.7f);
        pushSlots(feed, 11, 0.05f, -0.04f);
        visual.advanceFrame(kFrame);
    }
    visual.setVhs(true, 0.0f, 0.0f);
    {
        juce::Image image(juce::Image::ARGB, 854, 194, true, juce::SoftwareImageType());
        juce::Graphics g(image);
        visual.paint(g);
    }
    EXPECT_FALSE(visual.vhsImage.isValid()); // no wear and no depth: no tape treatment

    const std::pair<int, int> sizes[] = { { 854, 194 }, { 0, 0 }, { 1, 1 }, { 2, 194 }, { 3, 194 }, { 854, 3 }, { 400, 120 } };
    for (int style = 0; style < 6; ++style)
        for (const auto& [w, h] : sizes)
            for (const float wear : { 0.0f, 1.1f })
            {
                visual.setStyle(style);
                visual.setVhs(wear > 0.0f, wear, 0.5f);
                visual.setSize(w, h);
                visual.setBaseline(std::min(129.5f, (float) h));
                const auto image = velvane::test::paintComponent(visual);
                if (wear > 0.0f && w > 0 && h > 0)
                {
                    EXPECT_EQ(visual.vhsImage.getWidth(), w);
                    EXPECT_EQ(visual.vhsImage.getHeight(), h);
                }
            }
}

TEST(AmpVisualTape, ComposedPictureMatchesDrawingGhostsThenTornBands)
{
    // A picture with soft and hard edges, fully and partly covered pixels, of a width that
    // leaves a tail after the rows' four-pixel steps.
    constexpr int width = 122;
    juce::Image scene(juce::Image::ARGB, width, 40, true, juce::SoftwareImageType());
    {
        juce::Graphics g(scene);
        g.setColour(juce::Colour(0xccffe14d));
        g.fillEllipse(20.5f, 5.3f, 40.0f, 28.0f);
        g.setColour(juce::Colours::white);
        g.drawLine(70.0f, 3.0f, 110.0f, 37.0f, 2.5f);
    }
    const juce::Colour left = juce::Colour(0xff22e6ff).withAlpha(0.13f);
    const juce::Colour right = juce::Colour(0xffff4fd8).withAlpha(0.13f);
    // Bands of a few rows moved either way, some off the picture's edge.
    std::vector<int> shifts(40);
    for (int y = 0; y < 40; ++y)
        shifts[(size_t) y] = (y / 5) % 3 == 0 ? 0 : ((y / 5) % 2 == 0 ? 7 : -4);
    juce::Image tape(juce::Image::ARGB, width, 40, true, juce::SoftwareImageType());
    AmpVisual::composeTape(scene, tape, 5, left, right, shifts);

    const juce::Colour ground(0xff100b29);
    juce::Image composed(juce::Image::ARGB, width, 40, true, juce::SoftwareImageType());
    juce::Image direct(juce::Image::ARGB, width, 40, true, juce::SoftwareImageType());
    {
        juce::Graphics g(composed);
        g.fillAll(ground);
        g.drawImageAt(tape, 0, 0);
    }
    {
        juce::Graphics g(direct);
        g.fillAll(ground);
        g.setColour(left);
        g.drawImageAt(scene, -5, 0, true);
        g.setColour(right);
        g.drawImageAt(scene, 5, 0, true);
        g.setOpacity(1.0f);
        for (int y = 0; y < 40; ++y)
            g.drawImage(scene, shifts[(size_t) y], y, width, 1, 0, y, width, 1);
    }
    int differing = 0;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < width; ++x)
            differing += velvane::test::near(composed.getPixelAt(x, y), direct.getPixelAt(x, y)) ? 0 : 1;
    EXPECT_EQ(differing, 0);
    // And the ghosts are there: blue left of the ellipse, pink right of it (in rows that
    // are not moved).
    EXPECT_GT(composed.getPixelAt(17, 19).getBlue(), ground.getBlue() + 20);
    EXPECT_GT(composed.getPixelAt(63, 19).getRed(), ground.getRed() + 20);
}

TEST(AmpVisualOnScreen, FramesComeFromTheDisplayAndStopWithTheScreen)
{
    velvane::test::prepareVirtualDisplay();
    velvane::WaveFeed feed;
    juce::Component window;
    window.setSize(854, 194);
    window.addToDesktop(0);
    window.setVisible(true);

    // On screen, the display's refresh drives the frames.
    auto screen = std::make_unique<AmpVisual>(feed);
    screen->setBounds(window.getLocalBounds());
    window.addAndMakeVisible(*screen);
    pushSlots(feed, 600, 0.4f, -0.4f);
    ASSERT_TRUE(velvane::test::pumpMessagesUntil([&] { return screen->frameCount >= 3; }, 5000));
    EXPECT_EQ(screen->readPosition, 600u);

    // Hidden (as behind the tuner): refreshes go on but frames do nothing.
    screen->setVisible(false);
    const auto frames = screen->frameCount;
    velvane::test::pumpMessages(150);
    EXPECT_EQ(screen->frameCount, frames);

    // Destroyed while the window goes on refreshing, then the window itself goes.
    screen->setVisible(true);
    velvane::test::pumpMessages(50);
    screen.reset();
    velvane::test::pumpMessages(100);
    window.removeFromDesktop();
    velvane::test::pumpMessages(50);
}
} // namespace
