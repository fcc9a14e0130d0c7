// Sections whose state a huge finite input drives past the float range (feedback at its
// extremes, filters, gains): each finds it in its output within the chunk, resets itself
// there and plays on from the next chunk exactly as a freshly prepared one does, instead
// of passing NaN on or staying silent.
#include "ProcessorTestSupport.h"
#include "plugin/ParamIDs.h"
#include "plugin/AmpStage.h"
#include "plugin/Sections.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <vector>

namespace
{
using velvane::RawParameters;
using velvane::test::setPlain;

constexpr double kRate = 48000.0;
// Longer than the shortest echo (20 ms), so that the echo's first repeat of the burst
// comes round within it.
constexpr int kChunk = 2048;

// A section behind one face: processes a chunk of two channels in place.
using Run = std::function<void(float* left, float* right, int n)>;
using Make = std::function<Run(const RawParameters&)>;

template <typename Section, typename Prepare, typename Process>
Make stereo(Prepare prepare, Process process)
{
    return [=](const RawParameters& p) -> Run {
        auto section = std::make_shared<Section>();
        prepare(*section, p);
        return [=](float* left, float* right, int n) {
            section->setTargets(p);
            process(*section, left, right, n);
        };
    };
}

// The mono sections run on the left channel; the right one then carries the same.
template <typename Section, typename Prepare, typename Process>
Make mono(Prepare prepare, Process process)
{
    return stereo<Section>(prepare, [=](Section& s, float* left, float* right, int n) {
        process(s, left, n);
        std::copy(left, left + n, right);
    });
}

// The per-sample step of the on/off fades, as prepareToPlay gives it.
const float kFade = 1.0f - std::exp(-1.0f / (0.015f * static_cast<float>(kRate)));

template <typename Section>
Make monoSection()
{
    return mono<Section>([](Section& s, const RawParameters& p) { s.prepare(kRate, kFade, p); },
                         [](Section& s, float* x, int n) { s.process(x, n); });
}

template <typename Section>
Make stereoSection()
{
    return stereo<Section>([](Section& s, const RawParameters& p) { s.prepare(kRate, kFade, p); },
                           [](Section& s, float* l, float* r, int n) { s.process(l, r, n); });
}

// The amp stage with a capture engine of its own (no capture: the engine passes its
// input on).
Make ampStage()
{
    return [](const RawParameters& p) -> Run {
        auto engine = std::make_shared<CaptureEngine>();
        auto stage = std::make_shared<velvane::AmpStage>();
        engine->prepare(kRate, kChunk);
        stage->prepare(kRate, kChunk, p, false);
        return [=](float* left, float* right, int n) {
            stage->setTargets(p);
            stage->process(left, n, *engine);
            std::copy(left, left + n, right);
        };
    };
}

struct Row
{
    const char* name;
    std::vector<std::pair<juce::String, float>> settings; // every other parameter at its default
    Make make;
};

// Every section but two whose state a huge input can't drive out of range: the
// compressor's envelope (it reads a sample that is not a number as silence) holds the
// compressor back for its release time after a huge input, as it should; the tape
// saturates what it plays back, and a huge input leaves a stretch of tape that plays
// out.
std::vector<Row> rows()
{
    using namespace ParamIDs;
    using velvane::Transport;
    return {
        { "input gain and gate", { { inGain, 24.0f }, { gateThresh, -20.0f } },
          mono<velvane::InputStage>([](auto& s, const auto& p) { s.prepare(kRate, kFade, p); },
                                    [](auto& s, float* x, int n) { s.process(x, n, [](float) {}); }) },
        { "octave", { { octOn, 1.0f }, { octLevel, 100.0f }, { octDry, 100.0f }, { octTone, 10.0f } },
          monoSection<velvane::OctaveSection>() },
        { "swell", { { swellOn, 1.0f }, { swellRise, 40.0f }, { swellSens, -70.0f } },
          monoSection<velvane::SwellSection>() },
        { "amp stage: capture with its tone stack and master",
          { { amp, 5.0f }, { bass, 10.0f }, { mid, 10.0f }, { treble, 10.0f }, { presence, 10.0f }, { depth, 10.0f },
            { master, 10.0f } },
          ampStage() },
        { "cabinet microphone", { { cabOn, 1.0f }, { micPos, 0.0f } },
          mono<velvane::CabinetSection>([](auto& s, const auto& p) { s.prepare(kRate, kFade, p); },
                                        [](auto& s, float* x, int n) {
                                            const std::vector<float> cab(x, x + n);
                                            if (s.runs())
                                                s.process(x, cab.data(), n);
                                        }) },
        { "low and high cut", { { lowCut, 300.0f }, { highCut, 2000.0f } },
          mono<velvane::CutFilters>([](auto& s, const auto& p) { s.prepare(kRate, p); },
                                    [](auto& s, float* x, int n) { s.process(x, n); }) },
        { "flanger", { { modOn, 1.0f }, { modMode, 1.0f }, { modDepth, 10.0f }, { modMix, 100.0f }, { modRate, 10.0f } },
          stereo<velvane::ModulationSection>([](auto& s, const auto& p) { s.prepare(kRate, kFade, p); },
                                             [](auto& s, float* l, float* r, int n) {
                                                 const std::vector<float> x(l, l + n);
                                                 s.process(x.data(), l, r, n);
                                             }) },
        { "tremolo", { { tremOn, 1.0f }, { tremDepth, 100.0f }, { tremShape, 10.0f }, { tremStereo, 1.0f } },
          stereo<velvane::TremoloSection>([](auto& s, const auto& p) { s.prepare(kRate, kFade, p); },
                                          [](auto& s, float* l, float* r, int n) { s.process(l, r, n, Transport {}, 0); }) },
        { "detune", { { detuneOn, 1.0f }, { detuneMix, 100.0f }, { detuneCents, 30.0f }, { detuneDelay, 0.0f } },
          stereoSection<velvane::DetuneSection>() },
        { "echo at full feedback",
          { { delayOn, 1.0f }, { delayTime, 20.0f }, { delayFeedback, 100.0f }, { delayMix, 100.0f }, { delayTone, 10.0f } },
          stereo<velvane::EchoSection>([](auto& s, const auto& p) { s.prepare(kRate, p); },
                                       [](auto& s, float* l, float* r, int n) { s.process(l, r, n, Transport {}); }) },
        { "analog ping-pong echo at full feedback",
          { { delayOn, 1.0f }, { delayTime, 20.0f }, { delayFeedback, 100.0f }, { delayMix, 100.0f },
            { delayAnalog, 1.0f }, { delayPing, 1.0f }, { delayMod, 10.0f } },
          stereo<velvane::EchoSection>([](auto& s, const auto& p) { s.prepare(kRate, p); },
                                       [](auto& s, float* l, float* r, int n) { s.process(l, r, n, Transport {}); }) },
        { "largest hall", { { reverbOn, 1.0f }, { reverbMode, 1.0f }, { reverbSize, 10.0f }, { reverbMix, 100.0f } },
          stereoSection<velvane::ReverbSection>() },
    };
}

// A chord of low tones on both channels, from sample `offset` of the whole run on.
void fillTone(float* left, float* right, int n, int offset)
{
    for (int i = 0; i < n; ++i)
    {
        const double t = (offset + i) / kRate;
        const double v = 0.2 * std::sin(2.0 * std::numbers::pi * 110.0 * t) + 0.1 * std::sin(2.0 * std::numbers::pi * 164.8 * t);
        left[i] = static_cast<float>(v);
        right[i] = static_cast<float>(-v);
    }
}

TEST(SectionRecovery, HugeInputResetsTheSectionWithinTheChunk)
{
    // Bursts of finite samples at the top of the float range: alternating, or steady
    // with the channels apart (a sum of the two no longer fits).
    const std::function<void(float*, float*, int)> bursts[] = {
        [](float* l, float* r, int n) {
            for (int i = 0; i < n; ++i)
                l[i] = r[i] = (i % 2 == 0 ? 3.0e38f : -3.0e38f);
        },
        [](float* l, float* r, int n) {
            for (int i = 0; i < n; ++i)
            {
                l[i] = 1.7e38f;
                r[i] = -1.1e38f;
            }
        },
    };
    for (const auto& row : rows())
        for (size_t b = 0; b < std::size(bursts); ++b)
        {
            SCOPED_TRACE(juce::String(row.name) + ", burst " + juce::String((int) b));
            VelvaneProcessor parameters;
            for (const auto& [id, value] : row.settings)
                setPlain(parameters, id, value);
            const RawParameters p(parameters.valueTreeState);

            // The section plays a tone, takes the burst in the next chunk, then the tone
            // again; its twin, prepared alike, hears only what comes after the burst.
            auto section = row.make(p);
            auto twin = row.make(p);
            std::vector<float> left(kChunk), right(kChunk), twinLeft(kChunk), twinRight(kChunk);
            fillTone(left.data(), right.data(), kChunk, 0);
            section(left.data(), right.data(), kChunk);
            bursts[b](left.data(), right.data(), kChunk);
            section(left.data(), right.data(), kChunk);
            for (int i = 0; i < kChunk; ++i)
                ASSERT_TRUE(std::isfinite(left[(size_t) i]) && std::isfinite(right[(size_t) i])) << i;

            for (int chunk = 2; chunk < 6; ++chunk)
            {
                fillTone(left.data(), right.data(), kChunk, chunk * kChunk);
                std::copy(left.begin(), left.end(), twinLeft.begin());
                std::copy(right.begin(), right.end(), twinRight.begin());
                section(left.data(), right.data(), kChunk);
                twin(twinLeft.data(), twinRight.data(), kChunk);
                ASSERT_EQ(left, twinLeft) << "chunk " << chunk;
                ASSERT_EQ(right, twinRight) << "chunk " << chunk;
            }
        }
}
} // namespace
