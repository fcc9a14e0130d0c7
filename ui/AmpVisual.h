#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace velvane
{
class WaveFeed;

// One step of the 48-bit linear congruential recurrence (multiplier 25214903917,
// increment 11, modulo 2^48) on a state; returns the new state's bits 16 to 47.
inline std::uint32_t lcg48Step(std::uint64_t& state) noexcept
{
    state = (state * 25214903917ull + 11ull) & ((1ull << 48) - 1ull);
    return (std::uint32_t) (state >> 16);
}

// One step, as a float in [0, 1): the 32 output bits times 2^-32, kept below 1.
inline float lcg48Float(std::uint64_t& state) noexcept
{
    const float r = (float) lcg48Step(state) * 0x1p-32f;
    return r < 0.99999988f ? r : 0.99999988f;
}
} // namespace velvane

// The animated screen of the amp panel: the last seconds of the played signal as a waveform
// scrolling right to left over a receding floor grid, in one of six styles (one per amp),
// with particles bursting from the trace's right end on transients and an optional worn-tape
// treatment while the tape effect runs.
//
// It reads the processor's waveform history without a lock, trusting only its write counter,
// and advances once per display frame (at most 62 a second) from a display-refresh callback.
// Everything runs on the message thread: the frame callback, the view's setters, layout and
// painting. The frame update allocates nothing.
class AmpVisual : public juce::Component
{
public:
    enum ParticleKind : std::int32_t { spark = 0, ray = 1, glint = 2, bolt = 3, streak = 4, burst = 5, ring = 6 };

    struct Particle
    {
        float x = 0, y = 0;   // position
        float vx = 0, vy = 0; // velocity in px/s (spark, streak), or a direction (ray, bolt)
        float age = 0;        // seconds since spawn
        float life = 0;       // removed when age reaches it
        float size = 0;       // kind-specific size
        float seed = 0;       // random 0..1 fixed at spawn
        std::int32_t kind = spark;
        float angle = 0;      // rotation in radians (spark)
        float spin = 0;       // angular velocity in radians a second (spark)
    };

    // One drawn column.
    struct TracePoint
    {
        float x = 0, upper = 0, lower = 0;
        std::int64_t slot = 0;
    };

    static constexpr int ringSize = 2048;
    static constexpr int maxParticles = 260;
    // Slots the reader may fall behind before it jumps ahead (64 less than the ring).
    static constexpr std::uint64_t maxBacklog = 1984;
    static constexpr std::uint64_t primeSlots = 400;
    static constexpr double minFrameInterval = 1.0 / 62.0;
    static constexpr float slotWidth = 2.5f;
    static constexpr std::uint64_t rngSeed = 19840612;

    explicit AmpVisual(velvane::WaveFeed& feed);
    ~AmpVisual() override;

    // The view's setters.
    void setStyle(int index);
    void setVhs(bool on, float level, float amount);
    void setBaseline(float y);

    void resized() override;
    void paint(juce::Graphics& g) override;

    // The display-refresh callback: runs at most one frame per 1/62 s, and only while the
    // screen is showing.
    void tick(double timestampSeconds);
    // One frame's update, given the time since the last processed frame.
    void advanceFrame(double elapsedSeconds);

    // The non-negative top of the column drawn at x, scaled by the signal's presence.
    float traceValueAt(float x) const noexcept;
    // Appends a particle unless the list is full.
    void spawnParticle(const Particle& particle);
    // The next number of the screen's shared random sequence, in [0, 1).
    float nextRandom() noexcept { return velvane::lcg48Float(rngState); }

    static float hash01(std::uint64_t n) noexcept;
    // The tape deck's counter for an animation time: "SP  m:ss", the minutes wrapping at 10.
    static juce::String tapeCounterText(double clockSeconds);
    // Smooth noise in -1..1, taken in double precision so that a long-running clock keeps
    // its fraction.
    static float valueNoise(double x) noexcept;

    // Painting steps, each drawing onto the given context from the current state.
    void drawScene(juce::Graphics& g);
    void drawBackground(juce::Graphics& g);
    void drawStyle(juce::Graphics& g, int styleIndex, float weight);
    void drawParticles(juce::Graphics& g);
    void paintGlass(juce::Graphics& g, float w);
    void paintPrism(juce::Graphics& g, float w);
    void paintChrome(juce::Graphics& g, float w);
    void paintStatic(juce::Graphics& g, float w);
    void paintLaser(juce::Graphics& g, float w);
    void paintCapture(juce::Graphics& g, float w);

    // Fills ghostImage with the tape picture's two colour ghosts: the shape of vhsImage in
    // `left` moved left by offset pixels, then in `right` moved right by as many, laid
    // over it, as filling the picture's alpha with each colour in turn would draw them.
    void composeGhosts(int offset, juce::Colour left, juce::Colour right);
    // Glow strokes of the upper and then the lower envelope line.
    struct Glow
    {
        juce::Colour colour;
        float width, strength;
    };
    void glowEnvelopes(juce::Graphics& g, const Glow& upper, const Glow& lower);

    // Envelopes of the current trace points.
    void buildEnvelopes(int passes);
    // Widens both envelopes away from the baseline by base plus noise x valueNoise(slot x
    // slotRate + clock x clockRate) at every point.
    void thickenEnvelopes(float base, float noise = 0.0f, double slotRate = 0.0, double clockRate = 0.0);
    juce::Path envelopeLine(bool upper) const;
    juce::Path envelopeShape() const;
    // Rebuilds tracePoints from the shaped slots and the scroll position.
    void buildTracePoints();

    // State, read by the painting and inspected by tests; the view sets edgeColour.
    velvane::WaveFeed& feed;
    double lastFrameTime = -1.0;
    std::array<float, ringSize> displayMax {};
    std::array<float, ringSize> displayMin {};
    std::uint64_t readPosition = 0;  // next slot number to read
    bool primed = false;
    double scrollPosition = 0.0;     // fractional slot number shown at the right edge
    std::array<float, 6> recentLevels {};
    float peakEnvelope = 0.05f;
    float signalPresence = 0.0f;
    float idleTime = 10.0f;
    // Animation time. Kept in double precision: a float clock stops advancing smoothly
    // after days of an open session.
    double clock = 0.0;
    float level = 0.0f;
    float flash = 0.0f;
    int cooldown = 0;
    std::uint32_t frameCount = 0;    // wraps after years; every use takes it modulo
    int style = 0;
    int previousStyle = 0;
    float styleMix = 1.0f;
    bool vhsEnabled = false;
    float vhsLevel = 0.0f;
    float vhsDepth = 0.0f;
    juce::Image vhsImage;
    juce::Image ghostImage; // the tape treatment's colour ghosts, kept with vhsImage's size
    std::vector<Particle> particles;
    std::vector<TracePoint> tracePoints;
    std::vector<float> upperEnvelope, lowerEnvelope, smoothScratch;
    std::uint64_t rngState = rngSeed; // the shared random sequence
    float baseline = 0.0f;
    float upperScale = 1.0f;
    float lowerScale = 1.0f;
    juce::Colour edgeColour { 0xff100b29 };

private:
    void readSlot(std::uint64_t slot);
    void spawnForTransient();
    void moveParticles(float dt);
    void drawVhs(juce::Graphics& g);
    void drawEdgeFades(juce::Graphics& g);

    // The floor grid's fixed part, drawn once for the size, baseline, style and pixel
    // density it was made for.
    juce::Image backgroundImage;
    int backgroundWidth = 0, backgroundHeight = 0, backgroundStyle = -1;
    float backgroundBaseline = 0.0f, backgroundDensity = 0.0f;

    std::unique_ptr<juce::VBlankAttachment> vblank;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(AmpVisual)
};
