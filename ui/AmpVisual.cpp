// The amplifier screen's state and per-frame update: reading the waveform history, shaping
// the trace, detecting transients, spawning and moving particles. Painting is in
// AmpVisualPaint.cpp.

#include "ui/AmpVisual.h"

#include "dsp/DspUtil.h"
#include "plugin/ReadOuts.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace
{
// Works as a modulo only because ringSize is a power of two: slot 2050 lands at index 2050 & 2047
// = 2.
constexpr std::uint64_t kRingMask = AmpVisual::ringSize - 1;
// After a transient the next ten slots count this down to 0, so the eleventh is the first that can
// fire again.
constexpr int kCooldownSlots = 10;
constexpr float kTransientLevel = 0.3f;
constexpr float kTransientRise = 0.22f;

// True when a value's exponent bits are all ones (an infinity or a NaN).
bool nonFinite(float v) noexcept
{
    return (std::bit_cast<std::uint32_t>(v) & 0x7f800000u) == 0x7f800000u;
}

// sign(v) x min(|v|, 1)^0.85: the trace's gentle compression of its normalised slots.
float shape(float v) noexcept
{
    // Lifts quiet slots more than loud ones: 0.1 becomes about 0.14 and 0.5 about 0.56, while 1
    // stays 1.
    const float magnitude = std::pow(std::min(std::abs(v), 1.0f), 0.85f);
    return v < 0.0f ? -magnitude : (v > 0.0f ? magnitude : 0.0f);
}
} // namespace

AmpVisual::AmpVisual(velvane::WaveFeed& waveFeed) : feed(waveFeed)
{
    setOpaque(false);
    setInterceptsMouseClicks(false, false);
    // Together with the limit in spawnParticle, this keeps the list from reallocating during a
    // frame.
    particles.reserve((size_t) maxParticles);
    // Created last, when the members that tick uses are ready.
    vblank = std::make_unique<juce::VBlankAttachment>(this, [this](double timestamp) { tick(timestamp); });
}

AmpVisual::~AmpVisual()
{
    // The display-refresh callback goes first, so that it can never run on a half-destroyed
    // screen.
    vblank.reset();
}

// Starts a crossfade that advanceFrame completes in 0.35 seconds. Setting the current style again
// returns early, so it does not restart the fade.
void AmpVisual::setStyle(int index)
{
    const int s = juce::jlimit(0, 5, index);
    if (s == style)
        return;
    previousStyle = style;
    style = s;
    styleMix = 0.0f;
}

void AmpVisual::setVhs(bool on, float newLevel, float amount)
{
    vhsEnabled = on;
    vhsLevel = on ? newLevel : 0.0f;
    vhsDepth = on ? amount : 0.0f;
}

void AmpVisual::setBaseline(float y)
{
    baseline = y;
    // Both vertical scales derive from the baseline, so they are worked out again here.
    resized();
}

// With a height of 160 and a baseline of 100, the upper scale is 94 x 0.55 = 51.7 and the lower 54
// x 0.65 = 35.1. The minimum of 8 keeps both positive, which the painting needs when it divides by
// their sum.
void AmpVisual::resized()
{
    upperScale = std::max(8.0f, (baseline - 6.0f) * 0.55f);
    lowerScale = std::max(8.0f, ((float) getHeight() - baseline - 6.0f) * 0.65f);
}

void AmpVisual::tick(double t)
{
    if (lastFrameTime < 0.0)
    {
        lastFrameTime = t;
        return;
    }
    const double elapsed = t - lastFrameTime;
    // lastFrameTime stays as it was here, so skipped callbacks add up: at 120 Hz one interval of
    // 8.3 ms is too short, but two make 16.7 ms and run a frame.
    if (elapsed < minFrameInterval)
        return;
    // Stored before the visibility test, so that a screen shown again advances by one frame's time
    // and not by the whole time it was hidden.
    lastFrameTime = t;
    if (! isShowing())
        return;
    advanceFrame(elapsed);
}

void AmpVisual::advanceFrame(double elapsed)
{
    // The steps below depend on their order: the slots are read first, the scroll position then
    // follows the newest one, and glints are placed on the trace that results. At most 0.1 seconds
    // pass per frame, so a long stall does not throw the animation forward.
    ++frameCount;
    // A timestamp that went backwards counts as no time at all.
    const double step = std::clamp(elapsed, 0.0, 0.1);
    const float dt = (float) step;
    clock += step;

    // Loaded once, with acquire order, before any slot is read with relaxed order. The whole frame
    // then works up to this one count, even if more slots arrive meanwhile.
    const std::uint64_t written = feed.writeCount.load(std::memory_order_acquire);

    // A new screen, a restarted feed or a reader that fell too far behind shows the last
    // 400 slots.
    if (! primed || written < readPosition || written - readPosition > maxBacklog)
    {
        // With 1000 slots written, reading starts at 600; with 100 it starts at 0, as the unsigned
        // subtraction would wrap.
        readPosition = written > primeSlots ? written - primeSlots : 0;
        primed = true;
        scrollPosition = (double) written - 3.0;
    }

    const std::uint64_t firstSlot = readPosition;
    for (std::uint64_t n = firstSlot; n < written; ++n)
    {
        // Moved on before readSlot, because a transient may place glints through traceValueAt,
        // which accepts only slots below readPosition.
        readPosition = n + 1;
        readSlot(n);
    }

    idleTime = written > firstSlot ? 0.0f : std::min(idleTime + dt, 1.0e6f);
    const float target = idleTime < 0.25f ? 1.0f : 0.0f;
    // The trace rises faster than it sinks: in a frame of 1/60 second it closes about 13% of the
    // gap to 1, but only about 3% of the gap to 0.
    const float rate = target > signalPresence ? 8.0f : 2.0f;
    signalPresence += (target - signalPresence) * std::min(rate * dt, 1.0f);

    if (written != 0)
    {
        const double newest = (double) written;
        // Runs at 120 slots a second, which at 2.5 pixels a slot is the 300 pixels a second used
        // in moveParticles. A gentle pull towards three slots behind the newest corrects drift:
        // with newest 1000, position 990 and a step of 0.05, it moves to 996, then a fifth of the
        // way to 997, giving 996.2. The limits here are 949 and 999.
        double s = scrollPosition + 120.0 * step;
        s += ((newest - 3.0) - s) * std::min(4.0 * step, 1.0);
        s = s < newest - 51.0 ? newest - 51.0 : std::min(s, newest - 1.0);
        scrollPosition = s;
    }

    styleMix = std::min(styleMix + dt / 0.35f, 1.0f);
    flash = std::max(flash - 3.0f * dt, 0.0f);

    // CHROME's ambient glints along the trace.
    if (style == 2)
    {
        // Drawn in each CHROME frame, used or not. The chance is 1.5 x dt, so about 1.5 tries a
        // second whatever the frame rate.
        const float r1 = nextRandom();
        if (1.5f * dt > r1 && signalPresence > 0.5f)
        {
            const float width = (float) getWidth();
            const float x = 0.2f * width + (width - 0.2f * width) * nextRandom();
            const float v = traceValueAt(x);
            if (v > 0.15f)
            {
                Particle p;
                p.kind = glint;
                p.x = x;
                p.y = baseline - v * upperScale;
                p.life = 0.5f + 0.39999998f * nextRandom();
                p.size = 4.0f + 4.0f * nextRandom();
                p.seed = nextRandom();
                spawnParticle(p);
            }
        }
    }

    moveParticles(dt);
    repaint();
}

void AmpVisual::readSlot(std::uint64_t n)
{
    const auto i = (size_t) (n & kRingMask);
    float a = feed.slotMax[i].load(std::memory_order_relaxed);
    float b = feed.slotMin[i].load(std::memory_order_relaxed);
    // A slot with a value that is not a number reads as silence.
    if (nonFinite(a) || nonFinite(b))
        a = b = 0.0f;

    // The peak follows louder slots at once and falls by 0.35% a slot, halving in about 200 slots.
    // Slots are divided by it, so quiet playing also fills the screen; the floor of 0.02 keeps
    // near-silence small. With a peak of 0.5, a slot of 0.5 is normalised to 0.95.
    peakEnvelope = std::max(peakEnvelope * 0.9965f, std::max(a, -b));
    const float norm = std::max(0.02f, peakEnvelope) / 0.95f;
    displayMax[i] = shape(a / norm);
    displayMin[i] = shape(b / norm);
    const float L = std::max({ displayMax[i], -displayMin[i], 0.0f });

    // A transient: a level above 0.3 that rose more than 0.22 above the quietest of the
    // last six slots, at least 11 slots after the previous one.
    float quietest = L;
    for (float v : recentLevels)
        quietest = std::min(quietest, v);
    // Stored after the comparison, so the loop above saw the six earlier slots and not this one.
    recentLevels[(size_t) (n % recentLevels.size())] = L;
    level = L;

    if (cooldown > 0 || L <= kTransientLevel || L - quietest <= kTransientRise)
    {
        // Keeps counting below zero while nothing fires; the test stops it before the integer
        // would overflow.
        if (cooldown > std::numeric_limits<int>::min())
            --cooldown;
        return;
    }

    // Set even when nothing is spawned below, so a transient on a faded-out screen also starts the
    // pause.
    cooldown = kCooldownSlots;
    if (signalPresence > 0.5f && (float) getWidth() > 0.0f)
        spawnForTransient();
}

// M is the strength, P a point just inside the right edge and Q the height of the trace top there.
// The random numbers are drawn one statement at a time, so reordering these lines changes the
// pictures that follow from the same seed.
void AmpVisual::spawnForTransient()
{
    const float width = (float) getWidth();
    const float M = level * signalPresence;
    const float P = width - 4.0f;
    const float Q = baseline - M * upperScale;

    switch (style)
    {
        case 0: // GLASS: a fan of tumbling sparks thrown up and to the left
        {
            const int count = 4 + (int) (8.0f * M);
            for (int k = 0; k < count; ++k)
            {
                Particle p;
                p.kind = spark;
                // y grows downwards, so angles from -3 to -0.2 radians point up. At M 0.5 there
                // are 4 + 4 = 8 sparks.
                const float a = -3.0f + 2.8f * nextRandom();
                const float speed = 60.0f + 160.0f * nextRandom();
                p.x = P - 12.0f * nextRandom();
                p.y = Q - 3.0f + 9.0f * nextRandom();
                p.vx = std::cos(a) * speed - 120.0f;
                p.vy = std::sin(a) * speed;
                p.life = 0.7f + 0.7f * nextRandom();
                p.size = 2.5f + 3.5f * nextRandom();
                p.seed = nextRandom();
                p.angle = 6.28f * nextRandom();
                p.spin = -9.0f + 18.0f * nextRandom();
                spawnParticle(p);
            }
            break;
        }
        case 1: // PRISM: seven coloured rays fanning upwards
            for (int k = 0; k < 7; ++k)
            {
                Particle p;
                p.kind = ray;
                p.x = P - 4.0f;
                p.y = Q;
                const float a = (float) k * 0.36f - 2.9f + (0.1f * nextRandom() - 0.05f);
                // A unit direction and not a speed: drawParticles multiplies it by the ray's
                // reach.
                p.vx = std::cos(a);
                p.vy = std::sin(a);
                p.size = 60.0f + 90.0f * M;
                p.seed = (float) k / 6.0f;
                p.life = 0.45f + 0.25f * nextRandom();
                spawnParticle(p);
            }
            break;
        case 2: // CHROME: glints sitting on the trace
        {
            const int count = 2 + (int) (3.0f * M);
            for (int k = 0; k < count; ++k)
            {
                Particle p;
                p.kind = glint;
                p.x = P - 80.0f * nextRandom();
                const float v = traceValueAt(p.x);
                p.y = baseline - v * upperScale - (5.0f * nextRandom() - 2.0f);
                p.life = 0.5f + 0.39999998f * nextRandom();
                p.size = 5.0f + 6.0f * nextRandom();
                p.seed = nextRandom();
                spawnParticle(p);
            }
            break;
        }
        case 3: // STATIC: a flash and one or two lightning bolts
        {
            flash = 1.0f;
            const int count = M > 0.6f ? 2 : 1;
            for (int k = 0; k < count; ++k)
            {
                Particle p;
                p.kind = bolt;
                p.x = P - 10.0f * nextRandom();
                p.y = Q;
                p.vy = k == 0 ? -1.0f : 1.0f;
                p.size = M;
                p.life = 0.12f + 0.1f * nextRandom();
                p.seed = nextRandom();
                spawnParticle(p);
            }
            break;
        }
        case 4: // LASER: a flash, a burst and streaks shooting left
        {
            flash = 1.0f;
            Particle b;
            b.kind = burst;
            b.x = P;
            b.y = Q;
            b.life = 0.3f;
            b.size = M;
            spawnParticle(b);

            const int count = 3 + (int) (4.0f * M);
            for (int k = 0; k < count; ++k)
            {
                Particle p;
                p.kind = streak;
                p.x = P - 20.0f * nextRandom();
                p.y = Q + (28.0f * nextRandom() - 14.0f) * (M + 0.5f);
                p.vx = -(700.0f + 600.0f * nextRandom());
                p.life = 0.4f + 0.49999997f * nextRandom();
                p.size = 24.0f + 46.0f * nextRandom();
                p.seed = nextRandom();
                spawnParticle(p);
            }
            break;
        }
        default: // CAPTURE: an expanding ring
        {
            Particle p;
            p.kind = ring;
            p.x = P;
            p.y = Q;
            p.life = 0.7f;
            p.size = M + 0.5f;
            p.seed = nextRandom();
            spawnParticle(p);
            break;
        }
    }
}

void AmpVisual::spawnParticle(const Particle& particle)
{
    if (particles.size() < (size_t) maxParticles)
        particles.push_back(particle);
}

void AmpVisual::moveParticles(float dt)
{
    const float width = (float) getWidth();
    const float height = (float) getHeight();

    for (auto& p : particles)
    {
        p.age += dt;
        if (p.kind == streak)
        {
            p.x += p.vx * dt;
        }
        else if (p.kind == spark)
        {
            p.vy += 320.0f * dt;
            p.x += p.vx * dt;
            p.y += p.vy * dt;
            p.angle += p.spin * dt;
            // The test for downward speed keeps a spark that is already rising from being turned
            // back. A bounce keeps 30% of the fall speed and half of the sideways speed and spin.
            if (p.y > height - 3.0f && p.vy > 0.0f)
            {
                p.vy *= -0.3f;
                p.vx *= 0.5f;
                p.spin *= 0.5f;
                p.y = height - 3.0f;
            }
        }
        else
        {
            p.x -= 300.0f * dt; // moves with the trace
        }
    }

    const auto gone = [width, height](const Particle& p)
    { return p.age >= p.life || p.x < -120.0f || p.x > width + 60.0f || p.y < -60.0f || p.y > height + 60.0f; };
    particles.erase(std::remove_if(particles.begin(), particles.end(), gone), particles.end());
}

// With a width of 400 and a scroll position of 1000.4, x 395 lies two columns from the right edge
// and reads slot 998. NaN, unread slots and slots already overwritten in the ring give 0.
float AmpVisual::traceValueAt(float x) const noexcept
{
    // Column number of x counted from the right edge, in double precision and signed, so
    // that no position outside the screen can wrap into a valid slot.
    const double k = std::floor(scrollPosition) - (double) std::floor(((float) getWidth() - x) / slotWidth);
    const double read = (double) readPosition;
    if (! (k >= 0.0) || readPosition == 0 || k >= read || read - k >= (double) ringSize)
        return 0.0f;
    const auto slot = (std::uint64_t) k;
    return std::max(displayMax[(size_t) (slot & kRingMask)], 0.0f) * signalPresence;
}

float AmpVisual::hash01(std::uint64_t n) noexcept
{
    // The mixing below turns 0 into 0, so the offset keeps number 0 from hashing to 0. The low 24
    // bits are kept because a float holds them exactly.
    std::uint64_t z = n + (1ull << 40);
    z ^= z >> 33;
    z *= 0xff51afd7ed558ccdull;
    z ^= z >> 33;
    z *= 0xc4ceb9fe1a85ec53ull;
    z ^= z >> 33;
    return (float) (z & 0xffffffull) / 16777215.0f;
}

float AmpVisual::valueNoise(double x) noexcept
{
    if (! std::isfinite(x))
        return 0.0f;
    const double cell = std::floor(x);
    // Limited before the conversion, which would otherwise overflow for huge x. Negative cells
    // wrap as unsigned numbers, and i + 1 still reaches the next cell, so the noise runs on
    // through zero.
    const auto i = (std::uint64_t) (std::int64_t) std::clamp(cell, -9.0e18, 9.0e18);
    const float t = (float) (x - cell);
    const float a = 2.0f * hash01(i) - 1.0f;
    const float b = 2.0f * hash01(i + 1) - 1.0f;
    return a + (b - a) * velvane::dsp::smoothstep(t);
}
