// The amp selector's rows and clicks, and the reduction meter's bar.

#include "plugin/ParamIDs.h"
#include "plugin/PluginProcessor.h"
#include "ui/AmpSelector.h"
#include "ui/ReductionMeter.h"
#include "ui/VelvaneLook.h"

#include "UiTestSupport.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace
{
// What the host hears of the "amp" parameter: gesture begins and ends and set values.
struct HostRecorder : juce::AudioProcessorListener
{
    explicit HostRecorder(int parameterIndex) : index(parameterIndex) {}

    void audioProcessorParameterChanged(juce::AudioProcessor*, int i, float value) override
    {
        if (i == index)
            events.push_back("set " + juce::String(value, 2));
    }
    void audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int i) override
    {
        if (i == index)
            events.push_back("begin");
    }
    void audioProcessorParameterChangeGestureEnd(juce::AudioProcessor*, int i) override
    {
        if (i == index)
            events.push_back("end");
    }
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}

    int index;
    std::vector<juce::String> events;
};

class AmpSelectorTest : public ::testing::Test
{
protected:
    AmpSelectorTest()
    {
        // The selector's size in the view: rows 22.17 px high with 5 px gaps.
        selector.setSize(176, 158);
        processor.addListener(&host);
    }
    ~AmpSelectorTest() override { processor.removeListener(&host); }

    float amp() const { return processor.valueTreeState.getRawParameterValue(ParamIDs::amp)->load(); }

    // A release at `up` after a press at `down`, as the framework delivers it.
    void click(juce::Point<int> down, juce::Point<int> up)
    {
        const auto now = juce::Time::getCurrentTime();
        const juce::MouseEvent e(juce::Desktop::getInstance().getMainMouseSource(), up.toFloat(), {},
                                 juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f, &selector, &selector,
                                 now, down.toFloat(), now, 1, down != up);
        selector.mouseUp(e);
    }

    VelvaneProcessor processor;
    AmpSelector selector { processor };
    HostRecorder host { processor.valueTreeState.getParameter(ParamIDs::amp)->getParameterIndex() };
};

TEST_F(AmpSelectorTest, RowsAndGaps)
{
    struct Case
    {
        int x, y, row;
    };
    // Row i spans (h + 5) i <= y < (h + 5) i + h with h = 133 / 6.
    const Case cases[] = { { 0, 0, 0 },     { 175, 22, 0 },  { 100, 23, -1 }, { 100, 27, -1 }, { 100, 28, 1 },
                           { 100, 49, 1 },  { 100, 54, -1 }, { 100, 55, 2 },  { 100, 136, 5 }, { 100, 157, 5 },
                           { 100, 158, -1 }, { -1, 10, -1 },  { 176, 10, -1 }, { 100, -1, -1 } };
    for (const auto& c : cases)
        EXPECT_EQ(selector.rowAt(c.x, c.y), c.row) << c.x << ", " << c.y;
}

TEST_F(AmpSelectorTest, ReleaseChoosesTheAmpInsideOneGesture)
{
    // Press on GLASS, release on STATIC: the release decides.
    click({ 50, 5 }, { 50, 3 * 27 + 5 });
    EXPECT_EQ(amp(), 3.0f);
    EXPECT_EQ(host.events, (std::vector<juce::String> { "begin", "set 0.60", "end" }));

    // Releases in a gap or outside the component change nothing.
    host.events.clear();
    click({ 50, 5 }, { 50, 25 });
    click({ 50, 5 }, { 300, 5 });
    click({ 50, 5 }, { 50, 400 });
    EXPECT_EQ(amp(), 3.0f);
    EXPECT_TRUE(host.events.empty());

    // Clicking the selected row sets the same value again, inside a gesture.
    click({ 50, 3 * 27 + 5 }, { 50, 3 * 27 + 5 });
    EXPECT_EQ(host.events, (std::vector<juce::String> { "begin", "set 0.60", "end" }));

    // CAPTURE is the last row.
    click({ 50, 150 }, { 50, 150 });
    EXPECT_EQ(amp(), 5.0f);
    EXPECT_EQ(selector.selectedRow(), 5);
}

TEST_F(AmpSelectorTest, SelectedRowIsLitInItsAccentColour)
{
    const auto rowColourAt = [this](int row)
    {
        // The bright bar inside the glow at the row's left edge.
        const auto image = velvane::test::paintComponent(selector);
        return image.getPixelAt(7, row * 27 + 11);
    };
    for (int row : { 0, 4, 5 })
    {
        selector.selectRow(row);
        EXPECT_EQ(selector.selectedRow(), row);
        EXPECT_TRUE(velvane::test::near(rowColourAt(row), ampAccentColour(row), 2)) << row;
        // The other rows show only a dim dot there.
        EXPECT_FALSE(velvane::test::near(rowColourAt((row + 1) % 6), ampAccentColour((row + 1) % 6), 30)) << row;
    }
}

TEST(ReductionMeter, BarHangsFromTheTopAndFillsTheTrackAt24Db)
{
    struct Case
    {
        float db, fraction;
    };
    const Case cases[] = { { 0.0f, 0.0f }, { -3.0f, 0.0f }, { 6.0f, 0.25f }, { 12.0f, 0.5f }, { 24.0f, 1.0f },
                           { 40.0f, 1.0f }, { std::numeric_limits<float>::quiet_NaN(), 0.0f },
                           { std::numeric_limits<float>::infinity(), 1.0f } };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(ReductionMeter::fillFraction(c.db), c.fraction) << c.db;

    // In the COMP section the meter is 76 x 89: the track runs from y = 3 to 72, x = 34..41.
    ReductionMeter meter;
    meter.setSize(76, 89);
    const auto barAt = [&meter](int y)
    { return velvane::test::near(velvane::test::paintComponent(meter).getPixelAt(37, y), palette::comp, 2); };

    meter.reductionDb = 0.0f;
    EXPECT_FALSE(barAt(6));
    meter.reductionDb = 12.0f;
    EXPECT_TRUE(barAt(6));
    EXPECT_TRUE(barAt(34));
    EXPECT_FALSE(barAt(45));
    meter.reductionDb = 30.0f;
    EXPECT_TRUE(barAt(69));
}
} // namespace
