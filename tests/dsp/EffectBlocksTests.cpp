// What every effect block of the chain shares: exact silence from silence, no NaN or
// infinity kept in a ring or a filter, and a usable rate whatever the host reports.
#include "SignalTools.h"
#include "dsp/ChorusFlanger.h"
#include "dsp/Compressor.h"
#include "dsp/DetunePair.h"
#include "dsp/EchoDelay.h"
#include "dsp/OctaveDown.h"
#include "dsp/VolumeSwell.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>

using namespace velvane::test;

namespace
{
// One block, prepared at a rate and set up with settings that exercise all of it,
// seen as a stereo process: (left, right) in place.
struct Block
{
    const char* name;
    std::function<std::function<void(float&, float&)>(double rate)> make;
};

template <typename Effect, typename Setup>
Block mono(const char* name, Setup setup)
{
    return { name, [setup](double rate) {
                auto fx = std::make_shared<Effect>();
                fx->prepare(rate);
                setup(*fx);
                return std::function<void(float&, float&)>([fx](float& l, float& r) {
                    l = fx->process(l);
                    r = l;
                });
            } };
}

std::vector<Block> allBlocks()
{
    return {
        mono<OctaveDown>("octave", [](OctaveDown& o) { o.setParameters(1.0f, 0.5f, 0.6); }),
        mono<Compressor>("compressor", [](Compressor& c) { c.setParameters(1.0, 0.5, 12.0); }),
        mono<VolumeSwell>("swell", [](VolumeSwell& s) { s.setParameters(40.0, -70.0); }),
        { "chorus", [](double rate) {
             auto fx = std::make_shared<ChorusFlanger>();
             fx->prepare(rate);
             fx->setParameters(ChorusFlanger::chorus, 5.0, 1.0, 1.0f);
             return std::function<void(float&, float&)>([fx](float& l, float& r) { fx->process(l, l, r); });
         } },
        { "flanger", [](double rate) {
             auto fx = std::make_shared<ChorusFlanger>();
             fx->prepare(rate);
             fx->setParameters(ChorusFlanger::flanger, 0.3, 1.0, 1.0f);
             return std::function<void(float&, float&)>([fx](float& l, float& r) { fx->process(l, l, r); });
         } },
        { "detune", [](double rate) {
             auto fx = std::make_shared<DetunePair>();
             fx->prepare(rate);
             fx->setParameters(30.0, 50.0, 1.0f);
             return std::function<void(float&, float&)>([fx](float& l, float& r) { fx->process(l, r, l, r); });
         } },
        { "analog ping-pong echo", [](double rate) {
             auto fx = std::make_shared<EchoDelay>();
             fx->prepare(rate);
             fx->update(30.0, 1.0, 8000.0, true, 1.0, true);
             return std::function<void(float&, float&)>([fx](float& l, float& r) { fx->process(l, r, 1.0f); });
         } },
        { "digital echo", [](double rate) {
             auto fx = std::make_shared<EchoDelay>();
             fx->prepare(rate);
             fx->update(25.0, 1.0, 12000.0, false, 0.0, false);
             return std::function<void(float&, float&)>([fx](float& l, float& r) { fx->process(l, r, 1.0f); });
         } },
    };
}
} // namespace

TEST(EffectBlocks, SilenceGivesExactSilence)
{
    for (const auto& block : allBlocks())
    {
        auto process = block.make(48000.0);
        for (int i = 0; i < 96000; ++i)
        {
            float l = 0.0f, r = 0.0f;
            process(l, r);
            ASSERT_EQ(l, 0.0f) << block.name << " " << i;
            ASSERT_EQ(r, 0.0f) << block.name << " " << i;
        }
    }
}

// A NaN or an infinity in the input is dropped before it reaches a ring or a filter:
// every output after the bad samples is finite (with the echo's full feedback, the
// flanger's feedback and the shifters' rings all holding signal).
TEST(EffectBlocks, NonFiniteInputDoesNotStay)
{
    const float bad[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity() };
    const auto signal = noise(48000, 0.5f);
    for (const auto& block : allBlocks())
    {
        auto process = block.make(48000.0);
        for (int i = 0; i < 24000; ++i)
        {
            float l = signal[(size_t) i], r = -l;
            process(l, r);
        }
        for (float b : bad)
        {
            float l = b, r = b;
            process(l, r);
        }
        for (int i = 24000; i < 48000; ++i)
        {
            float l = signal[(size_t) i], r = -l;
            process(l, r);
            ASSERT_TRUE(std::isfinite(l) && std::isfinite(r)) << block.name << " " << i;
        }
    }
}

// A rate of 0, below 0 or not a number is taken as 48 kHz: the block then sounds as
// one prepared at 48 kHz.
TEST(EffectBlocks, UnusableRateFallsBackTo48kHz)
{
    const auto signal = noise(24000, 0.5f, 3);
    for (const auto& block : allBlocks())
    {
        auto render = [&](double rate) {
            auto process = block.make(rate);
            std::vector<float> out;
            for (float x : signal)
            {
                float l = x, r = 0.5f * x;
                process(l, r);
                out.push_back(l);
                out.push_back(r);
            }
            return out;
        };
        const auto reference = render(48000.0);
        for (double rate : { 0.0, -44100.0, std::numeric_limits<double>::quiet_NaN() })
            EXPECT_EQ(render(rate), reference) << block.name << " " << rate;
    }
}
