// One absurd sample from the host (a glitch upstream: 1e3, 1e6 or 1e9, read by the chain as
// its input limit, +60 dBFS) in a steady tone through the VST3 boundary. Through a clean
// capture that amplifies (a one-tap Linear capture of +12 dB, which passes all it hears)
// it jumps out no more than it does out of the built-in amps: the output's peak stays
// within 14 dB of the render without it, at every gain, host block size and rate, with the
// same result at every block size; and the capture plays on as before within 100 ms,
// without a click. The built-in amps are measured beside it for the record.
#include "HostileCaptures.h"
#include "ToneThroughHost.h"
#include "plugin/ParamIDs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

namespace
{
using velvane::test::Combination;

// What the glitch leaves in the output, against the render without it: the peak from
// the glitch on over the clean render's peak; the click, the largest second difference
// from the glitch on over the largest in the steady sound before it; and when the output
// is back to the clean render (within -60 dB of its peak, for good).
struct GlitchFigures
{
    double peakDb = 0.0;
    double ratio = 0.0;
    double backAfterMs = 0.0;

    juce::String text() const
    {
        return juce::String::formatted("%+6.1f dB  %8.2f  back after %6.1f ms", peakDb, ratio, backAfterMs);
    }
};

struct GlitchRow
{
    float amp; // 5: CAPTURE, with the clean capture
    float gain;
    Combination at;
    float glitch = 1.0e6f;
    bool cabinet = false;
};

juce::String nameOf(const GlitchRow& row)
{
    const char* amps[] = { "GLASS", "PRISM", "CHROME", "STATIC", "LASER", "CAPTURE" };
    auto name = juce::String(amps[static_cast<int>(row.amp)]) + ", gain " + juce::String(row.gain, 1) + ", "
                + velvane::test::combinationText(row.at) + ", glitch " + juce::String(row.glitch, 0, false);
    if (row.cabinet)
        name << ", cabinet";
    return name;
}

juce::AudioBuffer<float> render(const GlitchRow& row, const juce::File& capture, int glitchAt, bool withGlitch)
{
    using namespace ParamIDs;
    velvane::test::Player player(row.at);
    player.set(amp, row.amp);
    player.set(gain, row.gain);
    player.set(cabOn, row.cabinet ? 1.0f : 0.0f);
    juce::String error;
    if (row.amp >= 5.0f)
    {
        EXPECT_TRUE(velvane::host::restoreCapture(*player.plugin, capture, error)) << error;
    }
    const int samples = velvane::test::samplesOf(1.0, row.at.rate);
    juce::AudioBuffer<float> output(2, samples);
    EXPECT_TRUE(velvane::host::prepare(*player.plugin, 2, row.at.rate, row.at.block));
    velvane::test::SteadySine tone { 110.0, row.at.rate };
    tone.fill(output);
    if (withGlitch)
        for (int ch = 0; ch < 2; ++ch)
            output.setSample(ch, glitchAt, row.glitch);
    velvane::host::process(*player.plugin, output, row.at.block);
    player.plugin->releaseResources();
    EXPECT_TRUE(velvane::test::finiteAndNormal(output));
    return output;
}

GlitchFigures measure(const GlitchRow& row, const juce::File& capture)
{
    const int glitchAt = velvane::test::samplesOf(0.5, row.at.rate) + velvane::test::kOffCycle;
    const auto clean = render(row, capture, glitchAt, false);
    const auto glitched = render(row, capture, glitchAt, true);
    const int end = glitched.getNumSamples();
    GlitchFigures f;
    const float cleanPeak = velvane::test::peakIn(clean, glitchAt - velvane::test::samplesOf(0.4, row.at.rate), end);
    const float peak = velvane::test::peakIn(glitched, glitchAt, end);
    f.peakDb = juce::Decibels::gainToDecibels(peak, -200.0f) - juce::Decibels::gainToDecibels(cleanPeak, -200.0f);
    const double steady =
        velvane::test::largestSecondDifference(glitched, glitchAt - velvane::test::samplesOf(0.4, row.at.rate), glitchAt);
    f.ratio = velvane::test::switchRatio(glitched, glitchAt, end - glitchAt, steady);
    int lastAway = glitchAt - 1;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = glitchAt; i < end; ++i)
            if (std::abs(glitched.getSample(ch, i) - clean.getSample(ch, i)) > 1.0e-3f * cleanPeak)
                lastAway = std::max(lastAway, i);
    f.backAfterMs = 1000.0 * (lastAway + 1 - glitchAt) / row.at.rate;
    ::testing::Test::RecordProperty(nameOf(row).toStdString(), f.text().toStdString());
    return f;
}

TEST(CaptureGlitchThroughTheHost, AGlitchJumpsOutOfACaptureNoMoreThanOutOfTheAmps)
{
    const juce::TemporaryFile file(".nam");
    nam_test::LinearShape oneTap;
    oneTap.receptive_field = 1;
    oneTap.bias = false;
    ASSERT_TRUE(velvane::test::writeCaptureFile(file.getFile(), nam_test::linear_document(oneTap, std::vector<float> { 4.0f }).text()));

    std::vector<GlitchRow> rows;
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
        for (const int block : { 1, 2, 16, 64, 512, 4096 })
            for (const float gain : { 0.0f, 5.0f, 7.5f, 10.0f })
                rows.push_back({ 5.0f, gain, { rate, block } });
    for (const float glitch : { 1.0e3f, 1.0e9f })
        rows.push_back({ 5.0f, 7.5f, { 48000.0, 64 }, glitch });
    rows.push_back({ 5.0f, 7.5f, { 48000.0, 512 }, 1.0e6f, true });
    for (const float amp : { 0.0f, 1.0f, 2.0f, 3.0f, 4.0f })
        for (const float gain : { 5.0f, 10.0f })
            rows.push_back({ amp, gain, { 48000.0, 512 } });

    std::printf("%-58s %s\n", "glitch", "peak over clean, click ratio, back to the clean render");
    // The figures of each setting in the first block size it was played in.
    std::map<juce::String, GlitchFigures> firstBlock;
    for (const auto& row : rows)
    {
        const auto name = nameOf(row);
        const auto f = measure(row, file.getFile());
        auto setting = row;
        setting.at.block = 0;
        const auto [first, isFirst] = firstBlock.emplace(nameOf(setting), f);
        if (!isFirst && row.amp >= 5.0f)
        {
            EXPECT_NEAR(f.peakDb, first->second.peakDb, 0.1) << name << ": not as in blocks of 1";
            EXPECT_NEAR(f.backAfterMs, first->second.backAfterMs, 1.0) << name;
        }
        std::printf("%-58s %s\n", name.toRawUTF8(), f.text().toRawUTF8());
        std::fflush(stdout);
        EXPECT_LT(f.peakDb, 14.0) << name << ": " << f.text();
        if (row.amp >= 5.0f)
        {
            EXPECT_LT(f.ratio, 2.0) << name << ": " << f.text();
            EXPECT_LT(f.backAfterMs, 100.0) << name << ": " << f.text();
        }
    }
}
} // namespace
