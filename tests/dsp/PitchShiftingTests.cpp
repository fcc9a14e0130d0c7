#include "SignalTools.h"
#include "dsp/DetunePair.h"
#include "dsp/OctaveDown.h"
#include "dsp/PitchShifter.h"

#include <gtest/gtest.h>

#include <functional>

using namespace velvane::test;

namespace
{
constexpr double kRate = 48000.0;

std::vector<float> run(const std::vector<float>& in, const std::function<float(float)>& block)
{
    std::vector<float> out(in.size());
    for (size_t i = 0; i < in.size(); ++i)
        out[i] = block(in[i]);
    return out;
}
} // namespace

// The shifted sine's spectral peak sits at the input frequency times the ratio. The
// sines have an even number of cycles per window, so each head passes its wrap without
// a phase jump and the two heads, half a window apart, are in phase: the shifted tone
// is a clean sine. (Other frequencies come out around the same pitch with the granular
// roughness of a two-head shifter; an odd number of cycles puts the heads in
// antiphase, which leaves only the sidebands of their crossfade.)
TEST(PitchShifting, ShiftedSinePeaksAtTheRatio)
{
    const double window = 0.046 * kRate; // the octave's window: 2208 samples
    const double cycle = kRate / window;  // one cycle per window, about 21.7 Hz
    struct Case
    {
        const char* name;
        double inputHz, ratio;
        std::function<std::function<float(float)>()> make;
    };
    const Case cases[] = {
        { "octave, octave only", 10 * cycle, 0.5,
          [] {
              auto octave = std::make_shared<OctaveDown>();
              octave->prepare(kRate);
              octave->setParameters(1.0f, 0.0f, 1.0);
              return [octave](float x) { return octave->process(x); };
          } },
        { "octave, default tone, low note", 4 * cycle, 0.5,
          [] {
              auto octave = std::make_shared<OctaveDown>();
              octave->prepare(kRate);
              octave->setParameters(0.7f, 0.0f, 0.4);
              return [octave](float x) { return octave->process(x); };
          } },
        { "shifter up a fifth", 20 * cycle, 1.5,
          [window] {
              auto shifter = std::make_shared<PitchShifter>();
              shifter->prepare(kRate, 60.0, 0.0);
              shifter->setWindow(window);
              shifter->setRatio(1.5);
              return [shifter](float x) { return shifter->process(x); };
          } },
    };
    for (const auto& c : cases)
    {
        auto block = c.make();
        const auto out = run(sine(c.inputHz, kRate, 96000), block);
        const double expected = c.inputHz * c.ratio;
        EXPECT_NEAR(peakFrequency(out, 48000, 48000, kRate, expected * 0.6, expected * 1.4), expected, 0.1) << c.name;
        EXPECT_NEAR(zeroCrossingFrequency(out, 48000, 48000, kRate), expected, 0.1) << c.name;
    }
}

// The left voice is raised and the right one lowered by the cents: the shifted voices,
// taken out of the mix, measured by their zero crossings.
TEST(PitchShifting, DetunePairRaisesLeftAndLowersRight)
{
    for (double cents : { 9.0, 30.0 })
    {
        DetunePair pair;
        pair.prepare(kRate);
        const float mix = 0.5f;
        pair.setParameters(cents, 12.0, mix);
        const auto in = sine(1000.0, kRate, 96000);
        std::vector<float> left(in.size()), right(in.size());
        for (size_t i = 0; i < in.size(); ++i)
        {
            float l, r;
            pair.process(in[i], in[i], l, r);
            // out = 0.8 mix shifted + (1 - 0.35 mix) input
            left[i] = (l - (1.0f - 0.35f * mix) * in[i]) / (0.8f * mix);
            right[i] = (r - (1.0f - 0.35f * mix) * in[i]) / (0.8f * mix);
        }
        const double ratio = std::exp2(cents / 1200.0);
        EXPECT_NEAR(zeroCrossingFrequency(left, 48000, 48000, kRate), 1000.0 * ratio, 0.2) << cents;
        EXPECT_NEAR(zeroCrossingFrequency(right, 48000, 48000, kRate), 1000.0 / ratio, 0.2) << cents;
    }
}

// At 0 cents both shifters are plain delays of half a window plus their base delay;
// the right one lags the left by 3.5 ms.
TEST(PitchShifting, DetuneAtZeroCentsIsTwoPlainDelays)
{
    DetunePair pair;
    pair.prepare(kRate);
    pair.setParameters(0.0, 12.0, 1.0f);
    const int window = static_cast<int>(0.028 * kRate);
    const int leftDelay = window / 2 + 12 * 48 + 2;
    const int rightDelay = leftDelay + 168;
    const int at = 480; // after the rings' 5 ms fade-in
    for (int i = 0; i < 4000; ++i)
    {
        const float x = i == at ? 1.0f : 0.0f;
        float l, r;
        pair.process(x, x, l, r);
        const float dry = i == at ? 0.65f : 0.0f;
        ASSERT_NEAR(l, dry + (i == at + leftDelay ? 0.8f : 0.0f), 1e-6f) << i;
        ASSERT_NEAR(r, dry + (i == at + rightDelay ? 0.8f : 0.0f), 1e-6f) << i;
    }
}
