// The cabinet response curve: its shape against the cabinets' own responses, the
// microphone EQ and cuts, the response window, and when the display recomputes it.

#include "dsp/CabinetIr.h"
#include "plugin/ParamIDs.h"
#include "plugin/PluginProcessor.h"
#include "ui/CabDisplay.h"

#include "UiTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>

namespace
{
// The microphone position at which the high shelf is flat (1.5 - 8.5 m = 0); the presence
// peak is then +0.35 dB at 1.2 kHz.
constexpr float kFlatShelfMic = 100.0f * 1.5f / 8.5f;

// The curve's value at a frequency, interpolated on the log axis.
double curveAt(const std::vector<float>& curve, double hz)
{
    const double position = std::log(hz / 40.0) / std::log(400.0) * (velvane::cabinetCurvePoints - 1);
    const int j = std::clamp((int) std::floor(position), 0, velvane::cabinetCurvePoints - 2);
    const double t = position - j;
    return curve[(size_t) j] * (1.0 - t) + curve[(size_t) j + 1] * t;
}

std::vector<float> curveOf(const std::vector<float>& ir, double rate, float mic, float lowCut, float highCut)
{
    std::vector<float> curve;
    velvane::computeCabinetCurve(curve, ir, rate, mic, lowCut, highCut);
    return curve;
}

// The response's magnitude in dB, by a zero-padded FFT of the whole response (interpolated
// between bins on the same log axis as the curve).
struct FftResponse
{
    static constexpr size_t size = 1 << 17;
    std::vector<std::complex<double>> bins;
    double rate;

    FftResponse(const std::vector<float>& ir, double sampleRate) : bins(size), rate(sampleRate)
    {
        for (size_t i = 0; i < ir.size() && i < size; ++i)
            bins[i] = ir[i];
        fftInPlace(bins, false);
    }

    double dbAt(double hz) const
    {
        const double position = hz * size / rate;
        const auto k = (size_t) position;
        const double t = position - k;
        return 20.0 * std::log10(std::abs(bins[k]) * (1.0 - t) + std::abs(bins[k + 1]) * t);
    }
};

TEST(CabinetCurve, FollowsEachBuiltInCabinetsOwnResponse)
{
    for (int cab = 0; cab < 4; ++cab)
    {
        const auto ir = buildCabinetIr(cab);
        const FftResponse reference(ir, 48000.0);
        // Wide-open cuts and a flat shelf: only the presence peak's +0.35 dB at 1.2 kHz is
        // added to the response.
        const auto curve = curveOf(ir, 48000.0, kFlatShelfMic, 20.0f, 20000.0f);
        for (int j = 10; j < velvane::cabinetCurvePoints; j += 11) // 60 Hz to 11 kHz
        {
            const double hz = velvane::cabinetCurveFrequency(j);
            const double presence = 20.0 * std::log10(analogPeakMagnitude(hz, 1200.0, 0.8, 0.02 * kFlatShelfMic));
            EXPECT_NEAR(curve[(size_t) j], reference.dbAt(hz) + presence, 0.05) << "cabinet " << cab << " at " << hz << " Hz";
        }

        // And the guitarist's view of it: the cabinet's designed low-end roll-off and treble
        // cut show up, relative to 1 kHz, within the ripple of the baffle reflection.
        const auto designed = [cab](double hz)
        { return 20.0 * std::log10(cabinetCurveMagnitude(cab, hz) / cabinetCurveMagnitude(cab, 1000.0)); };
        for (double hz : { 60.0, 8000.0, 12000.0 })
            EXPECT_NEAR(curveAt(curve, hz) - curveAt(curve, 1000.0), designed(hz), 3.0)
                << "cabinet " << cab << " at " << hz << " Hz";
    }
}

TEST(CabinetCurve, MicPositionAndCutsShapeTheCurve)
{
    const std::vector<float> impulse { 1.0f };
    const auto base = curveOf(impulse, 48000.0, 0.0f, 20.0f, 20000.0f);

    struct Case
    {
        const char* what;
        float mic, lowCut, highCut;
        double hz, changeDb, tolerance;
    };
    // Changes against the micPos 0, wide-open curve. The shelf goes from +1.5 dB (micPos 0)
    // to -7 dB (micPos 100); each cut is a fourth-order Butterworth, -3 dB at its corner.
    const Case cases[] = {
        { "mic at the edge, treble", 100.0f, 20.0f, 20000.0f, 16000.0, -8.5, 0.3 },
        { "mic at the edge, bass", 100.0f, 20.0f, 20000.0f, 40.0, 0.0, 0.1 },
        { "low cut at its corner", 0.0f, 300.0f, 20000.0f, 300.0, -3.01, 0.1 },
        { "low cut an octave above", 0.0f, 300.0f, 20000.0f, 600.0, -0.07, 0.1 },
        { "high cut at its corner", 0.0f, 20.0f, 2000.0f, 2000.0, -3.01, 0.1 },
        { "high cut an octave below", 0.0f, 20.0f, 2000.0f, 1000.0, -0.07, 0.1 },
    };
    for (const auto& c : cases)
    {
        const auto curve = curveOf(impulse, 48000.0, c.mic, c.lowCut, c.highCut);
        EXPECT_NEAR(curveAt(curve, c.hz) - curveAt(base, c.hz), c.changeDb, c.tolerance) << c.what;
    }

    // At micPos 0 the shelf adds its +1.5 dB to a unit impulse's flat 0 dB in the treble.
    EXPECT_NEAR(curveAt(base, 16000.0), 1.5, 0.2);

    // Far below a 300 Hz cut the curve stops at its floor of -60 dB.
    const auto steep = curveOf({ 0.01f }, 48000.0, 0.0f, 300.0f, 20000.0f);
    EXPECT_EQ(steep.front(), -60.0f);
    for (float v : steep)
        EXPECT_GE(v, -60.0f);
}

TEST(CabinetCurve, UsesTheFirst80MillisecondsAtTheResponsesOwnRate)
{
    // A second impulse at sample 3600: past 80 ms at 44.1 kHz (3528 samples), inside it at
    // 48 kHz (3840 samples), where it adds a comb.
    std::vector<float> echo(3601, 0.0f);
    echo[0] = 1.0f;
    echo[3600] = 1.0f;
    const std::vector<float> single { 1.0f };

    const auto at44 = curveOf(echo, 44100.0, kFlatShelfMic, 20.0f, 20000.0f);
    const auto single44 = curveOf(single, 44100.0, kFlatShelfMic, 20.0f, 20000.0f);
    for (int j = 0; j < velvane::cabinetCurvePoints; ++j)
        ASSERT_NEAR(at44[(size_t) j], single44[(size_t) j], 1e-4) << j;

    const auto at48 = curveOf(echo, 48000.0, kFlatShelfMic, 20.0f, 20000.0f);
    const auto [low, high] = std::minmax_element(at48.begin(), at48.end());
    EXPECT_GT(*high - *low, 10.0f);

    // A response shorter than the window is used whole, at its own level.
    EXPECT_NEAR(curveAt(curveOf({ 0.5f }, 48000.0, kFlatShelfMic, 20.0f, 20000.0f), 200.0), -6.02, 0.05);

    // Nothing to transform, or no usable rate: the floor everywhere.
    for (const auto& [ir, rate] : { std::pair { std::vector<float> {}, 48000.0 }, { single, 0.0 },
                                    { single, std::numeric_limits<double>::quiet_NaN() } })
    {
        const auto curve = curveOf(ir, rate, 25.0f, 60.0f, 12000.0f);
        ASSERT_EQ(curve.size(), (size_t) velvane::cabinetCurvePoints);
        for (float v : curve)
            EXPECT_EQ(v, -60.0f);
    }
}

TEST(CabinetCurve, AxesClampToTheDrawingArea)
{
    const float h = 140.0f;
    EXPECT_FLOAT_EQ(CabDisplay::yForDecibels(12.0f, h), 4.0f);
    EXPECT_FLOAT_EQ(CabDisplay::yForDecibels(40.0f, h), 4.0f);
    EXPECT_FLOAT_EQ(CabDisplay::yForDecibels(-30.0f, h), h - 4.0f);
    EXPECT_FLOAT_EQ(CabDisplay::yForDecibels(-60.0f, h), h - 4.0f);
    EXPECT_FLOAT_EQ(CabDisplay::yForDecibels(0.0f, h), 4.0f + (h - 8.0f) * 12.0f / 42.0f);
    EXPECT_FLOAT_EQ(CabDisplay::xForFrequency(40.0, 234.0f), 0.0f);
    EXPECT_NEAR(CabDisplay::xForFrequency(800.0, 234.0f), 117.0f, 1e-4);
    EXPECT_NEAR(CabDisplay::xForFrequency(16000.0, 234.0f), 234.0f, 1e-4);
}

void setPlain(VelvaneProcessor& p, const juce::String& id, float plain)
{
    auto* param = p.valueTreeState.getParameter(id);
    param->setValueNotifyingHost(param->convertTo0to1(plain));
}

class CabDisplayTest : public ::testing::Test
{
protected:
    VelvaneProcessor processor;
    CabDisplay display { processor };

    std::vector<float> expectedFor(int cabinet)
    {
        auto raw = [this](const juce::String& id) { return processor.valueTreeState.getRawParameterValue(id)->load(); };
        return curveOf(buildCabinetIr(cabinet), 48000.0, raw(ParamIDs::micPos), raw(ParamIDs::lowCut),
                       raw(ParamIDs::highCut));
    }
};

TEST_F(CabDisplayTest, RecomputesOnlyWhenTheCabinetSettingsChange)
{
    EXPECT_TRUE(display.getCurve().empty());
    display.update();
    EXPECT_EQ(display.getCurve(), expectedFor(0));
    const auto key = display.getCabinetKey();
    EXPECT_TRUE(key.endsWith("|0")) << key;

    // Amp, gain and effects settings and the host's sample rate leave the key alone.
    setPlain(processor, ParamIDs::amp, 3.0f);
    setPlain(processor, ParamIDs::gain, 9.0f);
    setPlain(processor, ParamIDs::reverbMix, 50.0f);
    processor.prepareToPlay(44100.0, 256);
    display.update();
    EXPECT_EQ(display.getCabinetKey(), key);

    setPlain(processor, ParamIDs::micPos, 80.0f);
    display.update();
    EXPECT_NE(display.getCabinetKey(), key);
    EXPECT_EQ(display.getCurve(), expectedFor(0));

    setPlain(processor, ParamIDs::cab, 2.0f);
    display.update();
    EXPECT_EQ(display.getCurve(), expectedFor(2));

    // Custom IR without a loaded file plays, and shows, cabinet 0.
    setPlain(processor, ParamIDs::cab, 4.0f);
    display.update();
    EXPECT_EQ(display.getCurve(), expectedFor(0));
}

TEST_F(CabDisplayTest, ShowsAUserResponseAtItsOwnRate)
{
    // A user response at 44.1 kHz: a single tap of 0.5 followed by a second one at 3600
    // samples, past the 80 ms window at that rate.
    const auto file = juce::File::createTempFile(".wav");
    {
        juce::AudioBuffer<float> data(1, 3700);
        data.clear();
        data.setSample(0, 0, 0.5f);
        data.setSample(0, 3600, 0.5f);
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer(
            wav.createWriterFor(new juce::FileOutputStream(file), 44100.0, 1, 24, {}, 0));
        ASSERT_NE(writer, nullptr);
        writer->writeFromAudioSampleBuffer(data, 0, data.getNumSamples());
    }
    ASSERT_TRUE(processor.loadImpulseResponseFile(file));
    display.update();
    EXPECT_TRUE(display.getCabinetKey().endsWith(file.getFileNameWithoutExtension() + "|1"));

    // The loader normalises the response's level; the window leaves the echo out, so the
    // curve is as flat as the microphone EQ and cuts allow: within a dB from 150 Hz to 2 kHz.
    const auto& curve = display.getCurve();
    for (double hz : { 150.0, 300.0, 700.0, 2000.0 })
        EXPECT_NEAR(curveAt(curve, hz), curveAt(curve, 500.0), 1.0) << hz;
    file.deleteFile();
}
} // namespace

TEST_F(CabDisplayTest, AxisLabelsStayWhollyInsideTheDisplay)
{
    // At the display's size in the view the 10 kHz line is 18 px from the right edge:
    // "10k" no longer fits after it and sits before it instead; every label is whole.
    for (const float w : { 234.0f, 180.0f, 120.0f })
    {
        float previousEnd = 0.0f;
        for (int i = 0; i < CabDisplay::axisLabelCount; ++i)
        {
            const auto place = CabDisplay::axisLabelPlace(i, w, 140.0f);
            const float text = juce::GlyphArrangement::getStringWidth(CabDisplay::axisLabelFont(), CabDisplay::axisLabel(i));
            const bool right = place.justification.testFlags(juce::Justification::right);
            const float start = right ? place.area.getRight() - text : place.area.getX();
            EXPECT_GE(start, previousEnd) << w << " " << CabDisplay::axisLabel(i);
            EXPECT_LE(start + text, w - 2.0f) << w << " " << CabDisplay::axisLabel(i);
            previousEnd = start + text;
        }
    }

    // And painted: the label's glyphs stand clear of the right edge, left of the line.
    display.setSize(234, 140);
    const auto image = velvane::test::paintComponent(display);
    const int line = juce::roundToInt(CabDisplay::xForFrequency(10000.0, 234.0f));
    int textLeftOfLine = 0, textAtEdge = 0;
    for (int y = 126; y < 138; ++y)
        for (int x = 150; x < 234; ++x)
        {
            if (x == line || image.getPixelAt(x, y).getBrightness() <= 0.3f)
                continue;
            if (x < line)
                ++textLeftOfLine;
            else
                ++textAtEdge;
        }
    EXPECT_GT(textLeftOfLine, 10);
    EXPECT_EQ(textAtEdge, 0);
}
