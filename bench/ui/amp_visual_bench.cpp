// Milliseconds per frame of the amplifier screen at its size in the view (854 x 194), with
// the software renderer on one thread: one frame's update plus one paint, in each style and
// with the worn-tape treatment, while a plucked riff scrolls through. The reference beside
// it, measured in the same run, copies a full image of the same size onto the same target.
// Goal: under 2 ms a frame, an eighth of the message thread at 60 frames a second.

#include "plugin/ReadOuts.h"
#include "ui/AmpVisual.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

namespace
{
constexpr int kWidth = 854;
constexpr int kHeight = 194;
constexpr float kBaseline = 129.5f;
constexpr double kFrame = 1.0 / 60.0;

// A riff as the waveform history holds it, 120 slots a second: eighth-note plucks at
// 110 beats a minute, each jumping up and decaying with a slight wobble between slots.
std::vector<std::pair<float, float>> riffSlots()
{
    std::vector<std::pair<float, float>> slots;
    juce::Random random(12345);
    const double slotsPerPluck = 120.0 * 60.0 / 110.0 / 2.0;
    for (int n = 0; n < 120 * 8; ++n)
    {
        const double sinceP = std::fmod((double) n, slotsPerPluck);
        const int pluck = (int) ((double) n / slotsPerPluck);
        const float peak = 0.25f + 0.1f * (float) (pluck % 3);
        const auto amplitude = (float) (peak * std::exp(-sinceP / 30.0));
        slots.emplace_back(amplitude * (0.85f + 0.15f * random.nextFloat()),
                           -amplitude * (0.8f + 0.2f * random.nextFloat()));
    }
    return slots;
}

struct Screen
{
    Screen(int style, bool tape)
    {
        screen.setSize(kWidth, kHeight);
        screen.setBaseline(kBaseline);
        screen.setStyle(style);
        screen.setVhs(tape, tape ? 0.8f : 0.0f, tape ? 0.5f : 0.0f);
        for (int i = 0; i < 240; ++i) // four seconds in: crossfade done, particles flying
            frame();
    }

    void frame()
    {
        const auto n = feed.writeCount.load();
        for (std::uint64_t k = n; k < n + 2; ++k)
        {
            const auto& [high, low] = slots[(size_t) (k % slots.size())];
            feed.slotMax[(size_t) (k % velvane::WaveFeed::size)].store(high);
            feed.slotMin[(size_t) (k % velvane::WaveFeed::size)].store(low);
        }
        feed.writeCount.store(n + 2);
        screen.advanceFrame(kFrame);
        juce::Graphics g(target);
        screen.paint(g);
    }

    std::vector<std::pair<float, float>> slots = riffSlots();
    velvane::WaveFeed feed;
    AmpVisual screen { feed };
    juce::Image target { juce::Image::ARGB, kWidth, kHeight, true, juce::SoftwareImageType() };
};

void AmpScreenFrame(benchmark::State& state)
{
    Screen screen((int) state.range(0), state.range(1) != 0);
    for (auto _ : state)
    {
        screen.frame();
        benchmark::DoNotOptimize(screen.target.getPixelAt(kWidth / 2, (int) kBaseline));
    }
    state.counters["particles"] = (double) screen.screen.particles.size();
}

void ReferenceFullImageCopy(benchmark::State& state)
{
    juce::Image source(juce::Image::ARGB, kWidth, kHeight, true, juce::SoftwareImageType());
    source.clear(source.getBounds(), juce::Colour(0x80ff2fd6));
    juce::Image target(juce::Image::ARGB, kWidth, kHeight, true, juce::SoftwareImageType());
    for (auto _ : state)
    {
        juce::Graphics g(target);
        g.drawImageAt(source, 0, 0);
        benchmark::DoNotOptimize(target.getPixelAt(kWidth / 2, kHeight / 2));
    }
}
} // namespace

BENCHMARK(ReferenceFullImageCopy)->Unit(benchmark::kMillisecond);
// Arguments: style (0 GLASS, 1 PRISM, 2 CHROME, 3 STATIC, 4 LASER, 5 CAPTURE), tape on.
BENCHMARK(AmpScreenFrame)
    ->ArgNames({ "style", "tape" })
    ->ArgsProduct({ { 0, 1, 2, 3, 4, 5 }, { 0 } })
    ->Args({ 4, 1 })
    ->Args({ 3, 1 })
    ->Unit(benchmark::kMillisecond);
