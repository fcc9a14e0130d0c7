// Sections whose state a huge finite input drives past the float range (feedback at its
// extremes, filters, gains): each finds it in its output within the chunk, resets itself
// there and plays on from the next chunk exactly as a freshly prepared one does, instead
// of passing NaN on or staying silent (the capture path never hears it: its input guard
// takes it out first). At 48 kHz, and at 44.1 kHz, where the amp stage
// carries the capture engine's conversion delay.
#include "HostileCaptures.h"
#include "ProcessorTestSupport.h"
#include "capture/CaptureInputGuard.h"
#include "capture/CaptureReader.h"
#include "plugin/ParamIDs.h"
#include "plugin/AmpStage.h"
#include "plugin/Sections.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace
{
using velvane::RawParameters;
using velvane::test::setPlain;

// Longer than the shortest echo (20 ms), so that the echo's first repeat of the burst
// comes round within it.
constexpr int kChunk = 2048;

// A section behind one face: processes a chunk of two channels in place.
using Run = std::function<void(float* left, float* right, int n)>;
using Make = std::function<Run(const RawParameters&, double rate)>;

template <typename Section, typename Prepare, typename Process>
Make stereo(Prepare prepare, Process process)
{
    return [=](const RawParameters& p, double rate) -> Run {
        auto section = std::make_shared<Section>();
        prepare(*section, p, rate);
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
float fadeStep(double rate)
{
    return 1.0f - std::exp(-1.0f / (0.015f * static_cast<float>(rate)));
}

template <typename Section>
Make monoSection()
{
    return mono<Section>([](Section& s, const RawParameters& p, double rate) { s.prepare(rate, fadeStep(rate), p); },
                         [](Section& s, float* x, int n) { s.process(x, n); });
}

template <typename Section>
Make stereoSection()
{
    return stereo<Section>([](Section& s, const RawParameters& p, double rate) { s.prepare(rate, fadeStep(rate), p); },
                           [](Section& s, float* l, float* r, int n) { s.process(l, r, n); });
}

// The amp stage with a capture engine of its own, which plays the capture of
// `captureText` from the start (none when empty: the engine passes its input on).
Make ampStage(const std::string& captureText = {})
{
    return [=](const RawParameters& p, double rate) -> Run {
        auto engine = std::make_shared<CaptureEngine>();
        auto stage = std::make_shared<velvane::AmpStage>();
        engine->prepare(rate, kChunk);
        if (!captureText.empty())
        {
            juce::String error;
            auto capture = oanam::loadCaptureFromText(juce::String::fromUTF8(captureText.c_str()), {}, rate,
                                                      std::nullopt, error);
            EXPECT_NE(capture, nullptr) << error;
            engine->setPendingCapture(std::move(capture));
        }
        stage->prepare(rate, kChunk, p, false);
        stage->settle(*engine);
        return [=](float* left, float* right, int n) {
            stage->setTargets(p);
            stage->process(left, n, *engine);
            std::copy(left, left + n, right);
        };
    };
}

struct Row
{
    std::string name;
    std::vector<std::pair<juce::String, float>> settings; // every other parameter at its default
    Make make;
    // The section never hears the burst: the capture's input guard plays, in its place,
    // the line the tone was on (CaptureInputGuard), and nothing in it resets.
    bool guarded = false;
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
          mono<velvane::InputStage>([](auto& s, const auto& p, double rate) { s.prepare(rate, fadeStep(rate), p); },
                                    [](auto& s, float* x, int n) { s.process(x, n, [](float) {}); }) },
        { "octave", { { octOn, 1.0f }, { octLevel, 100.0f }, { octDry, 100.0f }, { octTone, 10.0f } },
          monoSection<velvane::OctaveSection>() },
        { "swell", { { swellOn, 1.0f }, { swellRise, 40.0f }, { swellSens, -70.0f } },
          monoSection<velvane::SwellSection>() },
        { "amp stage: capture with its tone stack and master",
          { { amp, 5.0f }, { bass, 10.0f }, { mid, 10.0f }, { treble, 10.0f }, { presence, 10.0f }, { depth, 10.0f },
            { master, 10.0f } },
          ampStage(), true },
        { "cabinet microphone", { { cabOn, 1.0f }, { micPos, 0.0f } },
          mono<velvane::CabinetSection>([](auto& s, const auto& p, double rate) { s.prepare(rate, fadeStep(rate), p); },
                                        [](auto& s, float* x, int n) {
                                            const std::vector<float> cab(x, x + n);
                                            if (s.runs([] {}))
                                                s.process(x, cab.data(), n);
                                        }) },
        { "low and high cut", { { lowCut, 300.0f }, { highCut, 2000.0f } },
          mono<velvane::CutFilters>([](auto& s, const auto& p, double rate) { s.prepare(rate, p); },
                                    [](auto& s, float* x, int n) { s.process(x, n); }) },
        { "flanger", { { modOn, 1.0f }, { modMode, 1.0f }, { modDepth, 10.0f }, { modMix, 100.0f }, { modRate, 10.0f } },
          stereo<velvane::ModulationSection>([](auto& s, const auto& p, double rate) { s.prepare(rate, fadeStep(rate), p); },
                                             [](auto& s, float* l, float* r, int n) {
                                                 const std::vector<float> x(l, l + n);
                                                 s.process(x.data(), l, r, n);
                                             }) },
        { "tremolo", { { tremOn, 1.0f }, { tremDepth, 100.0f }, { tremShape, 10.0f }, { tremStereo, 1.0f } },
          stereo<velvane::TremoloSection>([](auto& s, const auto& p, double rate) { s.prepare(rate, fadeStep(rate), p); },
                                          [](auto& s, float* l, float* r, int n) { s.process(l, r, n, Transport {}, 0); }) },
        { "detune", { { detuneOn, 1.0f }, { detuneMix, 100.0f }, { detuneCents, 30.0f }, { detuneDelay, 0.0f } },
          stereoSection<velvane::DetuneSection>() },
        { "echo at full feedback",
          { { delayOn, 1.0f }, { delayTime, 20.0f }, { delayFeedback, 100.0f }, { delayMix, 100.0f }, { delayTone, 10.0f } },
          stereo<velvane::EchoSection>([](auto& s, const auto& p, double rate) { s.prepare(rate, p); },
                                       [](auto& s, float* l, float* r, int n) { s.process(l, r, n, Transport {}); }) },
        { "analog ping-pong echo at full feedback",
          { { delayOn, 1.0f }, { delayTime, 20.0f }, { delayFeedback, 100.0f }, { delayMix, 100.0f },
            { delayAnalog, 1.0f }, { delayPing, 1.0f }, { delayMod, 10.0f } },
          stereo<velvane::EchoSection>([](auto& s, const auto& p, double rate) { s.prepare(rate, p); },
                                       [](auto& s, float* l, float* r, int n) { s.process(l, r, n, Transport {}); }) },
        { "largest hall", { { reverbOn, 1.0f }, { reverbMode, 1.0f }, { reverbSize, 10.0f }, { reverbMix, 100.0f } },
          stereoSection<velvane::ReverbSection>() },
    };
}

// The bursts of finite samples at the top of the float range that the sections take:
// alternating, or steady with the channels apart (a sum of the two no longer fits).
const std::function<void(float*, float*, int)> kBursts[] = {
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

// A chord of low tones on both channels, from sample `offset` of the whole run on.
void fillTone(float* left, float* right, int n, int offset, double rate)
{
    for (int i = 0; i < n; ++i)
    {
        const double t = (offset + i) / rate;
        const double v = 0.2 * std::sin(2.0 * std::numbers::pi * 110.0 * t) + 0.1 * std::sin(2.0 * std::numbers::pi * 164.8 * t);
        left[i] = static_cast<float>(v);
        right[i] = static_cast<float>(-v);
    }
}

bool finiteAndNormal(const std::vector<float>& x)
{
    return std::all_of(x.begin(), x.end(), [](float v) { return std::isfinite(v) && std::fpclassify(v) != FP_SUBNORMAL; });
}

TEST(SectionRecovery, HugeInputResetsTheSectionWithinTheChunk)
{
    for (const double rate : { 48000.0, 44100.0 })
        for (const auto& row : rows())
            for (size_t b = 0; b < std::size(kBursts); ++b)
            {
                SCOPED_TRACE(row.name + ", burst " + std::to_string(b) + ", " + std::to_string(rate) + " Hz");
                VelvaneProcessor parameters;
                for (const auto& [id, value] : row.settings)
                    setPlain(parameters, id, value);
                const RawParameters p(parameters.valueTreeState);

                // The section plays a tone, takes the burst in the next chunk, then the tone
                // again; its twin, prepared alike, hears only what comes after the burst.
                auto section = row.make(p, rate);
                auto twin = row.make(p, rate);
                std::vector<float> left(kChunk), right(kChunk), twinLeft(kChunk), twinRight(kChunk);
                fillTone(left.data(), right.data(), kChunk, 0, rate);
                section(left.data(), right.data(), kChunk);
                kBursts[b](left.data(), right.data(), kChunk);
                section(left.data(), right.data(), kChunk);
                for (int i = 0; i < kChunk; ++i)
                    ASSERT_TRUE(std::isfinite(left[(size_t) i]) && std::isfinite(right[(size_t) i])) << i;

                if (row.guarded)
                {
                    // Its twin hears the tone, and the burst as the guard plays it.
                    CaptureInputGuard guard;
                    guard.prepare(rate);
                    for (int chunk = 0; chunk < 2; ++chunk)
                    {
                        fillTone(twinLeft.data(), twinRight.data(), kChunk, chunk * kChunk, rate);
                        if (chunk == 1)
                            kBursts[b](twinLeft.data(), twinRight.data(), kChunk);
                        guard.process(twinLeft.data(), kChunk);
                        twin(twinLeft.data(), twinRight.data(), kChunk);
                    }
                }
                for (int chunk = 2; chunk < 6; ++chunk)
                {
                    fillTone(left.data(), right.data(), kChunk, chunk * kChunk, rate);
                    std::copy(left.begin(), left.end(), twinLeft.begin());
                    std::copy(right.begin(), right.end(), twinRight.begin());
                    section(left.data(), right.data(), kChunk);
                    twin(twinLeft.data(), twinRight.data(), kChunk);
                    ASSERT_EQ(left, twinLeft) << "chunk " << chunk;
                    ASSERT_EQ(right, twinRight) << "chunk " << chunk;
                }
            }
}

// Each amp, with every knob of the stage and Quality at either end, CAPTURE without a
// capture and with one: the stage takes the bursts finite and normal throughout, and
// CAPTURE plays on at its level once the chunk of the burst is over. (A built-in amp's
// envelopes, its input compressor's and its sag, may take such a burst in range, and
// then hold the amp back for their release, as the compressor section's does: the
// chain's input limit keeps them far from it.)
TEST(SectionRecovery, EveryAmpAtEitherEndOfItsKnobsStaysFiniteThroughHugeInput)
{
    using namespace ParamIDs;
    const std::string capture = nam_test::wavenet_document(3).text();
    for (const double rate : { 48000.0, 44100.0 })
        for (int choice = 0; choice <= 6; ++choice)
            for (const bool top : { false, true })
                for (size_t b = 0; b < std::size(kBursts); ++b)
                {
                    const bool withCapture = choice == 6;
                    SCOPED_TRACE((withCapture ? std::string("CAPTURE with a capture") : "amp " + std::to_string(choice))
                                 + (top ? ", knobs at 10" : ", knobs at 0") + ", burst " + std::to_string(b) + ", "
                                 + std::to_string(rate) + " Hz");
                    VelvaneProcessor parameters;
                    const float knob = top ? 10.0f : 0.0f;
                    setPlain(parameters, amp, static_cast<float>(std::min(choice, 5)));
                    for (const auto* id : { &gain, &bass, &mid, &treble, &presence, &depth, &master })
                        setPlain(parameters, *id, knob);
                    setPlain(parameters, quality, top ? 2.0f : 0.0f);
                    const RawParameters p(parameters.valueTreeState);
                    // The stage takes the burst; its twin plays the tone throughout.
                    auto stage = ampStage(withCapture ? capture : std::string())(p, rate);
                    auto twin = ampStage(withCapture ? capture : std::string())(p, rate);
                    std::vector<float> left(kChunk), right(kChunk), twinLeft(kChunk), twinRight(kChunk);
                    for (int chunk = 0; chunk < 6; ++chunk)
                    {
                        fillTone(left.data(), right.data(), kChunk, chunk * kChunk, rate);
                        fillTone(twinLeft.data(), twinRight.data(), kChunk, chunk * kChunk, rate);
                        if (chunk == 1)
                            kBursts[b](left.data(), right.data(), kChunk);
                        stage(left.data(), right.data(), kChunk);
                        twin(twinLeft.data(), twinRight.data(), kChunk);
                        ASSERT_TRUE(finiteAndNormal(left)) << "chunk " << chunk;
                    }
                    auto peak = [](const std::vector<float>& x) {
                        float m = 0.0f;
                        for (float v : x)
                            m = std::max(m, std::abs(v));
                        return m;
                    };
                    if (choice >= 5)
                    {
                        EXPECT_GT(peak(left), 0.5f * peak(twinLeft));
                    }
                }
}

// The output gain can carry a sample at the edge of the sections' range (+14 dB of a
// sample just under it) past it: the output stage silences that chunk, and the peak it
// gives the meter is of what it leaves, stereo and mono.
TEST(SectionRecovery, TheOutputStageMetersWhatItLeaves)
{
    constexpr double kRate = 48000.0;
    constexpr int kN = 256;
    VelvaneProcessor parameters;
    setPlain(parameters, ParamIDs::outGain, 24.0f);
    const RawParameters p(parameters.valueTreeState);
    for (const bool mono : { false, true })
    {
        SCOPED_TRACE(mono ? "mono" : "stereo");
        velvane::OutputStage stage;
        stage.prepare(kRate, fadeStep(kRate), p, false);
        velvane::DryPath dry;
        dry.prepare(kRate, kN, 0);
        std::vector<float> left(kN), right(kN);
        for (int chunk = 0; chunk < 3; ++chunk)
        {
            fillTone(left.data(), right.data(), kN, chunk * kN, kRate);
            if (mono) // the two sides alike: their mean is either
                right = left;
            if (chunk == 1)
                left[100] = right[100] = 0.3f * velvane::dsp::kSignalLimit;
            dry.process(left.data(), right.data(), kN, 0);
            stage.setTargets(p, false);
            const float peak = stage.process(left.data(), right.data(), mono, dry, kN);
            const float leftPeak = velvane::dsp::peakOf(left.data(), kN);
            EXPECT_EQ(peak, mono ? leftPeak : std::max(leftPeak, velvane::dsp::peakOf(right.data(), kN)))
                << "chunk " << chunk;
            EXPECT_EQ(peak > 0.0f, chunk != 1) << "chunk " << chunk;
        }
    }
}
} // namespace
