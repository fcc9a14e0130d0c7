#pragma once

#include "ui/Raster.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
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

    // Where a frame is drawn: the framework's context and the screen's own rasteriser,
    // both on the same picture.
    struct Canvas
    {
        juce::Graphics& g;
        velvane::Raster& raster;
    };

    // Painting steps, each drawing onto the canvas from the current state. A scene starts
    // on a canvas prepared by startScene (the floor grid's fixed part in place).
    void startScene(Canvas& canvas);
    void drawScene(Canvas& canvas);
    void drawBackground(Canvas& canvas);
    void drawStyle(Canvas& canvas, int styleIndex, float weight);
    void drawParticles(Canvas& canvas);
    void paintGlass(Canvas& canvas, float w);
    void paintPrism(Canvas& canvas, float w);
    void paintChrome(Canvas& canvas, float w);
    void paintStatic(Canvas& canvas, float w);
    void paintLaser(Canvas& canvas, float w);
    void paintCapture(Canvas& canvas, float w);

    // The worn tape's picture: the scene's shape in `left` moved left by ghostOffset
    // pixels, in `right` moved right by as many and laid over it, as filling the scene's
    // alpha with each colour in turn would draw them; then over both, each row y of the
    // scene moved right by rowShifts[y] (0 past the list's end). Writes every pixel of
    // target that the scene covers.
    static void composeTape(const juce::Image& scene, juce::Image& target, int ghostOffset, juce::Colour left,
                            juce::Colour right, std::span<const int> rowShifts);

    // A glowing line: its colour, width and glow strength.
    struct Glow
    {
        juce::Colour colour;
        float width, strength;
    };
    // Glow strokes of the upper and then the lower envelope line.
    void glowEnvelopes(Canvas& canvas, const Glow& upper, const Glow& lower);

    // Envelopes of the current trace points.
    void buildEnvelopes(int passes);
    // Widens both envelopes away from the baseline by base plus noise x valueNoise(slot x
    // slotRate + clock x clockRate) at every point.
    void thickenEnvelopes(float base, float noise = 0.0f, double slotRate = 0.0, double clockRate = 0.0);
    // The envelopes' screen points, one per trace point: upperLine and lowerLine.
    void buildEnvelopeLines();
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
    std::vector<Particle> particles;
    std::vector<TracePoint> tracePoints;
    std::vector<float> upperEnvelope, lowerEnvelope, smoothScratch;
    std::vector<juce::Point<float>> upperLine, lowerLine;
    std::uint64_t rngState = rngSeed; // the shared random sequence
    float baseline = 0.0f;
    float upperScale = 1.0f;
    float lowerScale = 1.0f;
    juce::Colour edgeColour { 0xff100b29 };

private:
    void readSlot(std::uint64_t slot);
    void spawnForTransient();
    void moveParticles(float dt);
    void drawVhs(Canvas& canvas);
    void drawEdgeFades(Canvas& canvas);
    juce::Colour floorColour() const;
    void strokeLine(Canvas& canvas, const std::vector<juce::Point<float>>& line,
                    std::span<const velvane::Raster::StrokeLayer> layers, velvane::Raster::Ends ends,
                    juce::Point<float> shift = {});
    void glowLine(Canvas& canvas, const std::vector<juce::Point<float>>& line, const Glow& glow);
    // The band between the envelope lines, moved by shift, into `band`.
    void setEnvelopeBand(Canvas& canvas, juce::Point<float> shift = {});

    // The frame, drawn at the output's pixels and copied out whole; the tape treatment's
    // picture when it cannot be composed straight into the frame.
    juce::Image frameImage, tapeImage;
    velvane::Raster frameRaster;
    velvane::Raster::Band band;
    // Working lists kept between frames: a moved line, the closed outline, the lattice's
    // segments, a bolt, the tape's row shifts.
    std::vector<juce::Point<float>> shiftedLine, outline, lattice, boltLine;
    std::vector<int> rowShifts;
    std::vector<float> fadeLeft, fadeRight, fadeTop, fadeBottom;

    // The floor grid's fixed part, drawn once for the size, baseline, style and pixel grid
    // it was made for.
    juce::Image backgroundImage;
    int backgroundWidth = 0, backgroundHeight = 0, backgroundStyle = -1;
    float backgroundBaseline = 0.0f, backgroundScale = 0.0f;
    juce::Point<float> backgroundOffset;

    std::unique_ptr<juce::VBlankAttachment> vblank;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(AmpVisual)
};
