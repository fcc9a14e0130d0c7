// The one-line description of a capture.
#include "capture/CaptureLoudness.h"

#include <gtest/gtest.h>

namespace
{
// The recorded name stays empty and the display name equals the file name, so the texts expected
// from this base hold no name, only the rate and whatever a test adds.
oanam::CaptureInfo infoAt(double rate)
{
    oanam::CaptureInfo info;
    info.fileName = info.displayName = "Capture";
    info.sampleRate = rate;
    return info;
}
} // namespace

TEST(CaptureDescription, FullMetadataWithTheNameLeftOut)
{
    oanam::CaptureInfo info = infoAt(48000.0);
    info.path = "/captures/Plexi.nam";
    // All three names agree here, so the text expected below leaves the name out; once info.name
    // alone differs, it is expected in quotes at the front.
    info.fileName = info.displayName = info.name = "Plexi";
    info.gearType = "amp_cab";
    info.gearMake = "Acme";
    info.gearModel = "Model 1";
    info.modeledBy = "Sam";
    info.inputLevelDbu = 12.0;
    info.loudness = -9.0; // recorded, never shown
    EXPECT_EQ(oanam::describeCapture(info), "Amp + cab  |  Acme Model 1  |  by Sam  |  48 kHz  |  calibrated at 12.0 dBu");

    info.name = "Plexi Crunch";
    EXPECT_EQ(oanam::describeCapture(info),
              "\"Plexi Crunch\"  |  Amp + cab  |  Acme Model 1  |  by Sam  |  48 kHz  |  calibrated at 12.0 dBu");
}

TEST(CaptureDescription, EmptyMetadataShowsTheRateAlone)
{
    EXPECT_EQ(oanam::describeCapture(infoAt(48000.0)), "48 kHz");
    // A default-constructed info, with no rate set by the test, must read the same as one at
    // 48000.
    EXPECT_EQ(oanam::describeCapture(oanam::CaptureInfo{}), "48 kHz");
}

TEST(CaptureDescription, PartsOneByOne)
{
    struct Case
    {
        const char* gearType;
        const char* make;
        const char* model;
        double rate;
        // Empty means that no calibration part is expected; a negative level still counts as one,
        // as the -3.0 row shows.
        std::optional<double> inputLevel;
        const char* expected;
    };
    // Rows that set a single field show its wording alone beside the rate. Gear types match in
    // either case and word order: "AMP_CAB" reads as amp_cab would, and amp_pedal and pedal_amp
    // both give "Pedal + amp". Spaces around the make are trimmed. A whole number of kHz has no
    // decimals, others have one: 22050 Hz is 22.05 kHz and is expected as "22.1 kHz".
    const Case cases[] = {
        {"amp", "", "", 48000.0, {}, "Amp  |  48 kHz"},
        {"AMP_CAB", "", "", 48000.0, {}, "Amp + cab  |  48 kHz"},
        {"amp_pedal", "", "", 48000.0, {}, "Pedal + amp  |  48 kHz"},
        {"amp_pedal_cab", "", "", 48000.0, {}, "Pedal + amp + cab  |  48 kHz"},
        {"Pedal", "", "", 48000.0, {}, "Pedal  |  48 kHz"},
        {"pedal_amp", "", "", 48000.0, {}, "Pedal + amp  |  48 kHz"},
        {"preamp", "", "", 48000.0, {}, "Preamp  |  48 kHz"},
        {"studio", "", "", 48000.0, {}, "Studio gear  |  48 kHz"},
        {"Fuzz_Box", "", "", 48000.0, {}, "Fuzz_Box  |  48 kHz"}, // unknown: as stored
        {"", "  Acme ", "", 48000.0, {}, "Acme  |  48 kHz"},
        {"", "", "Model 1", 48000.0, {}, "Model 1  |  48 kHz"},
        {"", "", "", 44100.0, {}, "44.1 kHz"},
        {"", "", "", 96000.0, {}, "96 kHz"},
        {"", "", "", 48000.5, {}, "48 kHz"}, // less than 1 Hz from a whole kHz
        {"", "", "", 22050.0, {}, "22.1 kHz"},
        {"", "", "", 48000.0, -3.0, "48 kHz  |  calibrated at -3.0 dBu"},
    };
    for (const auto& c : cases)
    {
        // Built anew for each row, so no field set by one row reaches the next.
        oanam::CaptureInfo info = infoAt(c.rate);
        info.gearType = c.gearType;
        info.gearMake = c.make;
        info.gearModel = c.model;
        info.inputLevelDbu = c.inputLevel;
        EXPECT_EQ(oanam::describeCapture(info), c.expected);
    }
}
