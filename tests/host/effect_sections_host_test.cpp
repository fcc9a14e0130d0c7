// The octave, compressor, swell, modulation, tremolo, detune, echo, reverb and tape
// sections switched on by their parameters through the VST3 boundary, as a host (or
// `velvane render --set`) does: each changes the sound, the stereo ones (the echo by its
// wow and flutter, the tape by its right side's own hiss) make the sides differ, and the
// output stays finite and normal.
#include "JuceTestSupport.h"
#include "plugin/ParamIDs.h"
#include "tools/render/PluginHost.h"

#include <gtest/gtest.h>

namespace
{
TEST(EffectSectionsThroughTheHost, EachSectionChangesTheSound)
{
    const double rate = 48000.0;
    const int block = 256;
    juce::String error;
    auto plugin = velvane::host::loadPlugin(juce::File(VELVANE_VST3_PATH), rate, block, error);
    ASSERT_NE(plugin, nullptr) << error;
    ASSERT_TRUE(velvane::host::prepare(*plugin, 2, rate, block));
    velvane::host::settle(*plugin, 2, rate, block);

    const auto riff = velvane::host::makeRiff(rate, 1.5);
    auto render = [&] {
        juce::AudioBuffer<float> audio(2, riff.getNumSamples());
        for (int ch = 0; ch < 2; ++ch)
            audio.copyFrom(ch, 0, riff, 0, 0, riff.getNumSamples());
        velvane::host::process(*plugin, audio, block);
        // Three seconds of silence let every tail die and every section stop and reset.
        juce::AudioBuffer<float> silence(2, static_cast<int>(3.0 * rate));
        silence.clear();
        velvane::host::process(*plugin, silence, block);
        return audio;
    };
    const auto off = render();

    // sides: how far the two sides at least differ; 0 for a mono section, whose sides
    // must stay equal. The tape's sides differ only by the right side's own hiss.
    const struct
    {
        const juce::String& id;
        float sides;
    } sections[] = { { ParamIDs::octOn, 0.0f },     { ParamIDs::compOn, 0.0f },    { ParamIDs::swellOn, 0.0f },
                     { ParamIDs::modOn, 0.05f },    { ParamIDs::tremOn, 0.05f },   { ParamIDs::detuneOn, 0.05f },
                     { ParamIDs::delayOn, 0.05f },  { ParamIDs::reverbOn, 0.05f }, { ParamIDs::vhsOn, 0.001f } };
    for (const auto& s : sections)
    {
        ASSERT_TRUE(velvane::host::setPlainValue(*plugin, s.id, 1.0f, error)) << error;
        const auto on = render();
        ASSERT_TRUE(velvane::host::setPlainValue(*plugin, s.id, 0.0f, error)) << error;
        EXPECT_TRUE(velvane::test::finiteAndNormal(on)) << s.id;
        float change = 0.0f, sides = 0.0f;
        for (int i = 0; i < on.getNumSamples(); ++i)
        {
            change = std::max(change, std::abs(on.getSample(0, i) - off.getSample(0, i)));
            sides = std::max(sides, std::abs(on.getSample(0, i) - on.getSample(1, i)));
        }
        EXPECT_GT(change, 0.05f) << s.id;
        if (s.sides > 0.0f)
            EXPECT_GT(sides, s.sides) << s.id;
        else
            EXPECT_EQ(sides, 0.0f) << s.id;
    }
    plugin->releaseResources();
}
} // namespace
