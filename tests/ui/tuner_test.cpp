// Pitch detection over the tuner ring, the tuner's smoothing and its texts.

#include "plugin/PluginProcessor.h"
#include "plugin/ReadOuts.h"
#include "ui/PitchDetector.h"
#include "ui/TunerOverlay.h"
#include "ui/VelvaneLook.h"

#include "UiTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace
{
// Writes `count` samples of a sine into the ring the way the audio thread does, ending at
// the current write index.
void writeSine(TunerBuffer& buffer, double frequency, double amplitude, int count, double phase = 0.0)
{
    const double rate = buffer.sampleRate.load();
    for (int k = 0; k < count; ++k)
    {
        const int w = buffer.writeIndex.load();
        buffer.ring[(size_t) w].store((float) (amplitude * std::sin(phase + 2.0 * std::numbers::pi * frequency * k / rate)));
        buffer.writeIndex.store((w + 1) % TunerBuffer::size);
    }
}

TEST(PitchDetector, FindsSinesAcrossTheGuitarsRange)
{
    struct Case
    {
        double ringRate, frequency;
    };
    // Low B of a seven-string and the open strings of a guitar, up the neck to 1 kHz, at the
    // ring rates of 48 kHz and 44.1 kHz hosts.
    const Case cases[] = { { 12000.0, 41.2 },  { 12000.0, 82.41 }, { 12000.0, 110.0 }, { 12000.0, 146.83 },
                           { 12000.0, 196.0 }, { 12000.0, 246.94 }, { 12000.0, 329.63 }, { 12000.0, 659.26 },
                           { 12000.0, 1000.0 }, { 11025.0, 82.41 }, { 11025.0, 440.0 } };
    for (const auto& c : cases)
    {
        TunerBuffer buffer;
        buffer.sampleRate.store(c.ringRate);
        // Start the newest samples part-way round the ring, so that the copy wraps.
        buffer.writeIndex.store(1500);
        writeSine(buffer, c.frequency, 0.3, TunerBuffer::size, 0.4);
        const float f = velvane::detectPitch(buffer);
        // Within a cent and a half.
        EXPECT_NEAR(1200.0 * std::log2(f / c.frequency), 0.0, 1.5) << c.frequency << " Hz at " << c.ringRate;
    }
}

TEST(PitchDetector, AnalysesOnlyTheNewest1024Samples)
{
    TunerBuffer buffer;
    buffer.writeIndex.store(700);
    writeSine(buffer, 220.0, 0.3, 1024);  // older half: A3
    writeSine(buffer, 110.0, 0.3, 1024);  // newest half: A2
    EXPECT_NEAR(velvane::detectPitch(buffer), 110.0f, 0.3f);
}

TEST(PitchDetector, QuietUnpitchedOrBrokenInputGivesNoPitch)
{
    {
        SCOPED_TRACE("below the RMS floor of 0.0015");
        TunerBuffer buffer;
        writeSine(buffer, 110.0, 0.0015 * std::sqrt(2.0) * 0.95, TunerBuffer::size);
        EXPECT_EQ(velvane::detectPitch(buffer), 0.0f);
    }
    {
        SCOPED_TRACE("just above the floor");
        TunerBuffer buffer;
        writeSine(buffer, 110.0, 0.0015 * std::sqrt(2.0) * 1.1, TunerBuffer::size);
        EXPECT_NEAR(velvane::detectPitch(buffer), 110.0f, 0.3f);
    }
    {
        SCOPED_TRACE("a period longer than the longest lag (20 Hz)");
        TunerBuffer buffer;
        writeSine(buffer, 20.0, 0.5, TunerBuffer::size);
        EXPECT_EQ(velvane::detectPitch(buffer), 0.0f);
    }
    {
        SCOPED_TRACE("white noise");
        TunerBuffer buffer;
        juce::Random random(7);
        for (auto& s : buffer.ring)
            s.store(random.nextFloat() - 0.5f);
        EXPECT_EQ(velvane::detectPitch(buffer), 0.0f);
    }
    {
        SCOPED_TRACE("NaN and infinity in the ring");
        TunerBuffer buffer;
        writeSine(buffer, 110.0, 0.3, TunerBuffer::size);
        buffer.ring[100].store(std::numeric_limits<float>::quiet_NaN());
        buffer.ring[1900].store(std::numeric_limits<float>::infinity());
        EXPECT_EQ(velvane::detectPitch(buffer), 0.0f);
    }
    {
        SCOPED_TRACE("a ring rate too low for any lag");
        float samples[1024] = {};
        for (int k = 0; k < 1024; ++k)
            samples[k] = (float) std::sin(k * 0.5);
        for (double rate : { 0.0, -12000.0, 50.0, std::numeric_limits<double>::quiet_NaN() })
            EXPECT_EQ(velvane::detectPitch(samples, rate), 0.0f) << rate;
    }
}

TEST(PitchDetector, NotesNamesAndTexts)
{
    struct NoteCase
    {
        double semitones;
        int note;
        double cents;
    };
    // Halves round away from zero: half-way between A4 and A#4 is A#4 at -50 cents.
    const NoteCase notes[] = { { 69.0, 69, 0.0 }, { 69.5, 70, -50.0 }, { 68.5, 69, -50.0 }, { 69.49, 69, 49.0 },
                               { 45.2, 45, 20.0 } };
    for (const auto& c : notes)
    {
        const auto p = velvane::nearestNote(c.semitones);
        EXPECT_EQ(p.note, c.note) << c.semitones;
        EXPECT_NEAR(p.cents, c.cents, 1e-9) << c.semitones;
    }

    EXPECT_EQ(velvane::noteForFrequency(110.0).note, 45);
    const std::pair<int, const char*> names[] = { { 45, "A2" }, { 40, "E2" }, { 69, "A4" }, { 61, "C#4" },
                                                  { 35, "B1" }, { 60, "C4" }, { 59, "B3" } };
    for (const auto& [note, name] : names)
        EXPECT_EQ(velvane::noteNameWithOctave(note), name);

    EXPECT_EQ(velvane::tunerCentsText(0.4f, true), "IN TUNE");
    EXPECT_EQ(velvane::tunerCentsText(3.2f, false), "+3.2 cents");
    EXPECT_EQ(velvane::tunerCentsText(-12.5f, false), "-12.5 cents");
    EXPECT_EQ(velvane::tunerCentsText(3.0f, false), "+3.0 cents");
    EXPECT_EQ(velvane::tunerOctaveText("A2", 110.0f), "octave 2   110.0 Hz");
}

class TunerOverlayTest : public ::testing::Test
{
protected:
    VelvaneProcessor processor;
    TunerOverlay tuner { processor };
};

TEST_F(TunerOverlayTest, OpensWaitingAndShowsAnA2FromTheRing)
{
    // Opened before any audio ran: the waiting state.
    EXPECT_FALSE(tuner.isShowingPitch());
    tuner.update();
    EXPECT_FALSE(tuner.isShowingPitch());
    EXPECT_EQ(tuner.getMissCount(), 101);

    writeSine(processor.tunerBuffer, 110.0, 0.25, TunerBuffer::size);
    tuner.update();
    ASSERT_TRUE(tuner.isShowingPitch());
    EXPECT_EQ(tuner.getNoteName(), "A2");
    EXPECT_NEAR(tuner.getFrequency(), 110.0f, 0.05f);
    EXPECT_EQ(velvane::tunerOctaveText(tuner.getNoteName(), tuner.getFrequency()), "octave 2   110.0 Hz");
    EXPECT_TRUE(tuner.isInTune());
    EXPECT_EQ(tuner.getMissCount(), 0);
}

TEST_F(TunerOverlayTest, MedianSteadiesSmallChangesAndJumpsShowAtOnce)
{
    // The first detection after silence shows at once (the median of one entry is itself).
    tuner.acceptPitch(110.0f);
    EXPECT_EQ(tuner.getFrequency(), 110.0f);
    EXPECT_EQ(tuner.getNoteName(), "A2");

    // A small change follows the median of the entries so far: of 110 and 111 the lower.
    tuner.acceptPitch(111.0f);
    EXPECT_EQ(tuner.getFrequency(), 110.0f);
    tuner.acceptPitch(112.0f);
    EXPECT_EQ(tuner.getFrequency(), 111.0f);

    // More than a semitone away from the median: shown unsmoothed.
    tuner.acceptPitch(147.0f);
    EXPECT_EQ(tuner.getFrequency(), 147.0f);
    EXPECT_EQ(tuner.getNoteName(), "D3");

    // The needle eases towards each deviation by 0.35 of the way.
    const float before = tuner.getCents();
    const double target = velvane::noteForFrequency(147.0).cents;
    EXPECT_NEAR(tuner.getCents(), before, 1e-6);
    tuner.acceptPitch(147.0f);
    EXPECT_NEAR(tuner.getCents(), before + (target - before) * 0.35, 1e-3);
}

TEST_F(TunerOverlayTest, PitchesOutsideTheRangeAreMissesAndTheNoteFadesAfterTwentyOfThem)
{
    tuner.acceptPitch(82.41f);
    ASSERT_TRUE(tuner.isShowingPitch());

    // Limits are strict: 30 Hz and 1400 Hz are misses.
    for (float f : { 0.0f, 30.0f, 1400.0f, 2000.0f, std::numeric_limits<float>::quiet_NaN() })
    {
        tuner.acceptPitch(f);
        EXPECT_EQ(tuner.getNoteName(), "E2") << f;
    }
    EXPECT_EQ(tuner.getMissCount(), 5);

    for (int i = 5; i < TunerOverlay::missLimit; ++i)
        tuner.acceptPitch(0.0f);
    EXPECT_TRUE(tuner.isShowingPitch()); // 20 misses still show the last note
    tuner.acceptPitch(0.0f);
    EXPECT_FALSE(tuner.isShowingPitch());

    // The history was cleared: a new pitch a few cents away is shown as played, not pulled
    // towards the old median.
    tuner.acceptPitch(83.0f);
    EXPECT_EQ(tuner.getFrequency(), 83.0f);
    EXPECT_TRUE(tuner.isShowingPitch());
}

TEST_F(TunerOverlayTest, NeedleSitsOnTheScaleInTheStateColour)
{
    // At the overlay's size in the view the scale is 620 px wide from x = 294, and the
    // needle spans y = 375..407.
    tuner.setSize(1208, 694);
    const int y = 390;
    const auto needleX = [](float cents) { return (int) std::lround(294.0f + (cents + 50.0f) * 6.2f); };

    // Waiting: no needle anywhere on the centre line.
    EXPECT_FALSE(velvane::test::near(velvane::test::paintComponent(tuner).getPixelAt(needleX(0.0f), y), palette::display));

    // In tune: display green at the centre.
    for (int i = 0; i < 30; ++i)
        tuner.acceptPitch(110.0f);
    ASSERT_TRUE(tuner.isInTune());
    EXPECT_TRUE(velvane::test::near(velvane::test::paintComponent(tuner).getPixelAt(needleX(tuner.getCents()), y), palette::display));

    // 20 cents flat: pink, left of centre, once the needle has settled.
    const float flat = (float) (110.0 * std::pow(2.0, -20.0 / 1200.0));
    for (int i = 0; i < 40; ++i)
        tuner.acceptPitch(flat);
    EXPECT_NEAR(tuner.getCents(), -20.0f, 0.05f);
    const auto image = velvane::test::paintComponent(tuner);
    EXPECT_TRUE(velvane::test::near(image.getPixelAt(needleX(-20.0f), y), palette::accentPink));
    EXPECT_FALSE(velvane::test::near(image.getPixelAt(needleX(0.0f), y), palette::accentPink));
}

} // namespace
