// The capture file reader: messages, names, run-rate decisions, warm-up,
// loudness and its bounds, on a small test architecture and on a real WaveNet.
#include "JuceTestSupport.h"
#include "capture/CaptureLoudness.h"
#include "capture/CaptureReader.h"
#include "nam/dsp.h"
#include "nam/model_file.h"
#include "tests/nam/model_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace
{

using nam_test::json;

// "CaptureTestGain": y = weight * x on one channel (or NaN when "nan" is set).
// Counts its warm-ups and the frames it processed. Config keys beyond the
// writer's: "adapts" (AdaptsToSampleRate), "no_model" (the config builds nothing).
class CaptureTestGain : public nam::DSP
{
public:
    // The rate goes only to the base class, which holds it for SampleRate(). The channel counts go
    // there too, so a document asking for two channels yields a model that reports two.
    CaptureTestGain(int in, int out, int warmUp, bool adaptsToRate, bool makesNan, float factor, double rate)
    : nam::DSP(in, out, rate), warmUpSamples(warmUp), adapts(adaptsToRate), nan(makesNan), gain(factor)
    {
    }

    // Counts the call before passing it on. The base warm-up runs its silence through Process, so
    // each warm-up also adds to framesProcessed: the tests below expect 1 warm-up and 512 frames
    // together.
    void WarmUp() override
    {
        ++warmUps;
        nam::DSP::WarmUp();
    }
    int WarmUpSampleCount() const override { return warmUpSamples; }
    bool AdaptsToSampleRate() const override { return adapts; }

    // Every output channel gets input channel 0 scaled by the gain, so further input channels have
    // no effect on the result.
    void Process(double** input, double** output, int numFrames) override
    {
        // A refused block leaves both the output and framesProcessed untouched, so the counter
        // holds only frames that were really written.
        if (!BlockFits(output, numFrames))
            return;
        for (int c = 0; c < OutputChannels(); ++c)
            for (int i = 0; i < numFrames; ++i)
                output[c][i] = nan ? std::numeric_limits<double>::quiet_NaN() : gain * input[0][i];
        // Counted once per block whatever the number of output channels, so the total compares
        // directly with a phrase length in samples.
        framesProcessed += numFrames;
    }

    // Both counters run for the life of the object, and nothing in this class clears them on
    // Reset. A test can therefore read the whole loading history from them: warm-up alone, or
    // warm-up, measurement and second warm-up.
    int warmUps = 0;
    long long framesProcessed = 0;

private:
    int warmUpSamples;
    bool adapts;
    bool nan;
    // Held as double although the weight arrives as float. With a weight of 1e30f the squared
    // output is near 1e60, which a double still holds but a float would turn into infinity.
    double gain;
};

// Carries the parsed settings from the config parser to CreateModel, where the weights and the
// sample rate first become available.
class CaptureTestGainConfig : public nam::ModelConfig
{
public:
    std::unique_ptr<nam::DSP> CreateModel(std::vector<float> weights, double rate) override
    {
        // Checked before the weights, so a "no_model" document gives a null model however many
        // weights it has. FileErrorsHaveTheirMessages expects the engine to turn that null into an
        // error message.
        if (noModel)
            return nullptr;
        // The single weight is the gain, and this check is what makes reading weights[0] valid.
        if (weights.size() != 1)
            throw std::runtime_error("Weight mismatch");
        return std::make_unique<CaptureTestGain>(in, out, warmUp, adapts, nan, weights[0], rate);
    }
    // The parser overwrites the channel counts in every case, as their keys are required. The
    // other defaults match the fallbacks the parser uses for missing keys.
    int in = 1, out = 1, warmUp = 0;
    bool adapts = false, nan = false, noModel = false;
};

// at() throws when a channel count is missing, while value() falls back to its second argument
// when an optional key is missing. The unnamed rate is ignored here because CreateModel receives
// the rate itself.
std::unique_ptr<nam::ModelConfig> parseCaptureTestGain(const json& config, double)
{
    auto c = std::make_unique<CaptureTestGainConfig>();
    c->in = config.at("in_channels").get<int>();
    c->out = config.at("out_channels").get<int>();
    c->warmUp = config.value("warm_up", 0);
    c->adapts = config.value("adapts", false);
    c->nan = config.value("nan", false);
    c->noModel = config.value("no_model", false);
    return c;
}

// Constructing this object during static initialisation registers the parser before main runs any
// test. The name must stay equal to the architecture set in gainDocument, or the documents would
// fail like the "NoSuchArchitecture" case.
const nam::ConfigParserRegistrar registerCaptureTestGain("CaptureTestGain", parseCaptureTestGain);

// Takes the writer's test gain document and changes its architecture, so that loading it builds
// the counting model above. It returns a fresh value each time, which lets a test alter its copy
// without affecting others.
nam_test::ModelDocument gainDocument(float gain = 1.0f)
{
    auto d = nam_test::test_gain_document(gain, 64);
    d.architecture = "CaptureTestGain";
    return d;
}

juce::String textOf(const nam_test::ModelDocument& d)
{
    return juce::String::fromUTF8(d.text().c_str());
}

// Casting to a reference throws std::bad_cast if the capture holds another kind of model, so a
// wrong architecture fails the test instead of giving a bad pointer. The result refers into the
// capture and must not outlive it.
CaptureTestGain& testModel(const oanam::LoadedCapture& capture)
{
    return dynamic_cast<CaptureTestGain&>(*capture.model);
}

// A fresh folder for the test's files, removed afterwards.
class CaptureFiles : public ::testing::Test
{
protected:
    // GoogleTest makes a new fixture for each test, so each one starts with its own call here and
    // may reuse file names from other tests.
    void SetUp() override
    {
        folder = velvane::test::freshTemporaryFolder("velvane-capture-files");
    }
    // Runs after a failed ASSERT in the test body as well, so the large files of the size test do
    // not stay behind.
    void TearDown() override { folder.deleteRecursively(); }

    // A file stream in JUCE starts at the end of an existing file, so a second write to the same
    // name within a test would append. Use a new name for each file.
    juce::File write(const juce::String& name, const std::string& text)
    {
        auto f = folder.getChildFile(name);
        juce::FileOutputStream out(f);
        // EXPECT rather than ASSERT, because ASSERT macros return without a value and cannot be
        // used in a function that returns a file.
        EXPECT_TRUE(out.openedOk());
        // Writes exactly text.size() raw bytes with no newline conversion or terminator.
        // SizeLimitIsExactAndHoldsForEndlessFiles depends on this to hit the limit to the byte.
        out.write(text.data(), text.size());
        out.flush();
        return f;
    }

    juce::File folder;
};

// The loudness the measurement should find for a model that passes its input
// through with the given gain: the phrase's own RMS after 20 ms.
double phraseLoudness(double rate, double gain)
{
    const auto phrase = oanam::makeTestPhrase(rate);
    // The phrase is silent up to this point, and counting the silence would lower the RMS. At
    // 48000 Hz, 960 of the 76800 samples are skipped and 75840 are averaged.
    const auto skip = static_cast<std::size_t>(rate * 0.02);
    double sum = 0.0;
    for (std::size_t i = skip; i < phrase.size(); ++i)
        sum += (gain * phrase[i]) * (gain * phrase[i]);
    // The divisor is the number of samples summed, not the phrase length. A gain of 0.5 lowers the
    // result by about 6.02 dB, from -19.99 to about -26.01 at 48000 Hz. A gain of 0 would give
    // minus infinity here, so the silent cases compare with fixed values instead.
    return 20.0 * std::log10(std::sqrt(sum / static_cast<double>(phrase.size() - skip)));
}

} // namespace

// Each failing case must return null and replace the error text. One valid file is loaded at the
// end to show that the same setup can succeed.
TEST_F(CaptureFiles, FileErrorsHaveTheirMessages)
{
    const auto good = write("good.nam", gainDocument().text());
    const auto notJson = write("text.nam", "this is not json");
    const auto empty = write("empty.nam", "");
    auto unsupported = gainDocument();
    unsupported.version = "0.9.0";
    const auto oldVersion = write("version.nam", unsupported.text());
    auto stereoOut = gainDocument();
    stereoOut.config["out_channels"] = 2;
    auto stereoIn = gainDocument();
    stereoIn.config["in_channels"] = 2;
    // A configuration that builds nothing: the engine reports it as an error.
    auto nothing = gainDocument();
    nothing.config["no_model"] = true;
    auto unknown = gainDocument();
    unknown.architecture = "NoSuchArchitecture";

    struct Case
    {
        juce::String path;
        juce::String message;
        // Set for malformed JSON, where only the start of the message is compared and the parser's
        // own details after it are left open.
        bool prefixOnly = false;
    };
    // The first four rows name no loadable file: an empty path, a missing file, a folder, and a
    // bare name whose file does exist in the test folder. The remaining rows get as far as reading
    // a file and fail on its content.
    const Case cases[] = {
        {"", "File not found"},
        {folder.getChildFile("missing.nam").getFullPathName(), "File not found"},
        {folder.getFullPathName(), "File not found"},
        {"good.nam", "File not found"}, // relative paths name no file
        {notJson.getFullPathName(), "Couldn't read the capture: [json.exception.parse_error", true},
        {empty.getFullPathName(), "Couldn't read the capture: [json.exception.parse_error", true},
        {oldVersion.getFullPathName(), "Couldn't read the capture: Model config is an unsupported version 0.9.0."},
        {write("out2.nam", stereoOut.text()).getFullPathName(), "Only mono captures are supported"},
        {write("in2.nam", stereoIn.text()).getFullPathName(), "Only mono captures are supported"},
        {write("none.nam", nothing.text()).getFullPathName(),
         "Couldn't read the capture: Model could not be created for architecture: CaptureTestGain"},
        {write("unknown.nam", unknown.text()).getFullPathName(),
         "Couldn't read the capture: No config parser registered for architecture: NoSuchArchitecture"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.path.toStdString());
        // The starting text makes a loader that fails without setting a message show up, since
        // "earlier" matches none of the expected messages.
        juce::String error = "earlier";
        EXPECT_EQ(oanam::loadCaptureFromFile(c.path, 48000.0, error), nullptr);
        if (c.prefixOnly)
            EXPECT_TRUE(error.startsWith(c.message)) << error;
        else
            EXPECT_EQ(error, c.message);
    }

    juce::String error = "earlier";
    EXPECT_NE(oanam::loadCaptureFromFile(good.getFullPathName(), 48000.0, error), nullptr);
    EXPECT_EQ(error, "earlier"); // success leaves the error text alone
}

TEST_F(CaptureFiles, SizeLimitIsExactAndHoldsForEndlessFiles)
{
    // A valid document padded with spaces to exactly 64 MiB loads; one byte more is refused.
    std::string text = gainDocument().text();
    // Trailing whitespace is valid JSON, so the padding changes the size and not the meaning. The
    // count is the limit minus the text already there, which lands exactly on the limit.
    text.append(static_cast<std::size_t>(oanam::kMaxCaptureFileBytes) - text.size(), ' ');
    const auto exact = write("exact.nam", text);
    // Confirms the size on disk first; if the file were shorter, the load below would pass without
    // testing the limit.
    ASSERT_EQ(exact.getSize(), oanam::kMaxCaptureFileBytes);
    juce::String error;
    EXPECT_NE(oanam::loadCaptureFromFile(exact.getFullPathName(), 48000.0, error), nullptr) << error;

    // The document is still valid JSON, so only its size can be the reason for the refusal.
    text.push_back(' ');
    const auto over = write("over.nam", text);
    text.clear();
    error.clear();
    EXPECT_EQ(oanam::loadCaptureFromFile(over.getFullPathName(), 48000.0, error), nullptr);
    EXPECT_EQ(error, "That file is too big to be a .nam capture");

#if JUCE_LINUX || JUCE_MAC
    // A device reports no size and never ends: the read stops one byte past the limit.
    error.clear();
    EXPECT_EQ(oanam::loadCaptureFromFile("/dev/zero", 48000.0, error), nullptr);
    EXPECT_EQ(error, "That file is too big to be a .nam capture");
#endif
}

TEST_F(CaptureFiles, NamesFromPathAndMetadata)
{
    auto named = gainDocument();
    named.metadata = {{"name", "Metadata Name"}};
    // The name has two dots, so the expected "My.Amp v2" shows that only the last extension is
    // removed.
    const auto file = write("My.Amp v2.nam", named.text());

    juce::String error;
    auto fromPath = oanam::loadCaptureFromFile(file.getFullPathName(), 48000.0, error);
    ASSERT_NE(fromPath, nullptr) << error;
    EXPECT_EQ(fromPath->fileName, "My.Amp v2");
    EXPECT_EQ(fromPath->displayName, "My.Amp v2"); // a path always shows the file name
    EXPECT_EQ(fromPath->name, "Metadata Name");
    EXPECT_EQ(fromPath->path, file.getFullPathName());
    EXPECT_EQ(fromPath->fileText, textOf(named));
    EXPECT_EQ(fromPath->architecture, "CaptureTestGain");

    // With no path there is no file name, so fileName becomes "Capture" and displayName prefers
    // the metadata name. The -20.0 is a saved loudness, which spares the measurement in a test
    // that is only about names.
    auto fromText = oanam::loadCaptureFromText(textOf(named), {}, 48000.0, -20.0, error);
    ASSERT_NE(fromText, nullptr) << error;
    EXPECT_EQ(fromText->fileName, "Capture");
    EXPECT_EQ(fromText->displayName, "Metadata Name");

    // With neither a path nor a metadata name, both names fall back to "Capture".
    auto unnamed = oanam::loadCaptureFromText(textOf(gainDocument()), {}, 48000.0, -20.0, error);
    ASSERT_NE(unnamed, nullptr) << error;
    EXPECT_EQ(unnamed->fileName, "Capture");
    EXPECT_EQ(unnamed->displayName, "Capture");
}

TEST(CaptureReader, MetadataFieldsAndWrongTypes)
{
    auto d = gainDocument();
    // Mixes usable values with wrong types: a number for gear_type and name, and null for
    // loudness. The wrong ones must read as absent without failing the load, while the integer
    // output level 4 must be accepted as 4.0.
    d.metadata = {{"gear_type", 3},          {"gear_make", "Acme"},   {"gear_model", "Model 1"},
                  {"tone_type", "crunch"},   {"modeled_by", "Sam"},   {"loudness", nullptr},
                  {"input_level_dbu", 18.5}, {"output_level_dbu", 4}, {"name", 7}};
    juce::String error;
    auto c = oanam::loadCaptureFromText(textOf(d), {}, 48000.0, std::nullopt, error);
    ASSERT_NE(c, nullptr) << error;
    EXPECT_EQ(c->gearType, "");
    EXPECT_EQ(c->gearMake, "Acme");
    EXPECT_EQ(c->gearModel, "Model 1");
    EXPECT_EQ(c->toneType, "crunch");
    EXPECT_EQ(c->modeledBy, "Sam");
    EXPECT_EQ(c->name, "");
    EXPECT_FALSE(c->loudness.has_value());
    EXPECT_EQ(c->inputLevelDbu, 18.5);
    EXPECT_EQ(c->outputLevelDbu, 4.0);
    // An absent loudness in the file: measured (a pass-through model measures the phrase).
    EXPECT_NEAR(c->playbackLoudness, phraseLoudness(48000.0, 1.0), 1e-9);

    // The readers also accept metadata that is not an object: an array gives an empty string and
    // null gives no number. The last check covers an unsigned integer, which JSON stores as a type
    // of its own.
    EXPECT_EQ(oanam::readMetadataString(json::array(), "name"), "");
    EXPECT_EQ(oanam::readMetadataNumber(json(nullptr), "loudness"), std::nullopt);
    EXPECT_EQ(oanam::readMetadataNumber(json::object({{"n", 5u}}), "n"), 5.0);
}

TEST(CaptureReader, RunRateAndResampleDecisions)
{
    struct Case
    {
        // The first three fields are the input and the last three the expected outcome. sampleRate
        // is the capture's own rate, while runRate is the one its model is reset to.
        std::optional<double> modelRate; // absent: the document states none
        bool adapts;
        double hostRate;
        double sampleRate, runRate;
        bool resample;
    };
    // A capture without a usable rate counts as 48000 Hz. In the adapting row sampleRate stays
    // 48000 while the model runs at 44100, so the two must be kept apart.
    const Case cases[] = {
        {std::nullopt, false, 48000.0, 48000.0, 48000.0, false},
        {48000.0, false, 44100.0, 48000.0, 48000.0, true},
        {48000.0, false, 48000.0, 48000.0, 48000.0, false},
        {48000.0, false, 48000.9, 48000.0, 48000.9, false}, // less than 1 Hz away: host rate
        {48000.0, false, 48001.0, 48000.0, 48000.0, true},  // 1 Hz away: converted
        {44100.0, false, 96000.0, 44100.0, 44100.0, true},
        {48000.0, true, 44100.0, 48000.0, 44100.0, false}, // adapts: always the host rate
        {-1.0, false, 96000.0, 48000.0, 48000.0, true},
        {0.0, false, 96000.0, 48000.0, 48000.0, true},   // a rate of 0 or below states none
        {-44100.0, false, 44100.0, 48000.0, 48000.0, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.modelRate.value_or(0) << " at " << c.hostRate);
        auto d = gainDocument();
        d.sample_rate = c.modelRate;
        d.config["adapts"] = c.adapts;
        juce::String error;
        // The saved loudness of -18.0 prevents a measurement, which would add a second warm-up and
        // the phrase's frames to the counters checked below.
        auto capture = oanam::loadCaptureFromText(textOf(d), {}, c.hostRate, -18.0, error);
        ASSERT_NE(capture, nullptr) << error;
        EXPECT_EQ(capture->sampleRate, c.sampleRate);
        EXPECT_EQ(capture->runSampleRate, c.runRate);
        EXPECT_EQ(capture->hostSampleRate, c.hostRate);
        EXPECT_EQ(capture->resample, c.resample);
        // Ready to play: reset for the run rate and blocks of 512, warmed up once.
        auto& model = testModel(*capture);
        EXPECT_EQ(model.SampleRate(), c.runRate);
        EXPECT_EQ(model.MaxBufferSize(), 512);
        EXPECT_TRUE(model.WarmUpOnReset());
        EXPECT_EQ(model.warmUps, 1);
        EXPECT_EQ(model.framesProcessed, 512); // one block of warm-up silence, no measurement
    }
}

TEST(CaptureReader, SampleRatesOutsideTheSupportedRangeAreRefused)
{
    struct Case
    {
        double modelRate;
        bool adapts;
        double hostRate;
        const char* message;
    };
    // Rows with adapts set run at the host rate, so it is the host rate that is refused there
    // although the capture's 48000 Hz is fine. In the 7999 Hz row both rates agree, so no
    // conversion is involved and the limit alone causes the refusal.
    const Case cases[] = {
        {1e12, false, 48000.0, "Couldn't read the capture: "}, // refused by the document reader already
        {100.0, false, 48000.0,
         "Couldn't read the capture: The capture's sample rate of 100 Hz is out of range (8000 to 768000 Hz)"},
        {7999.0, false, 7999.0,
         "Couldn't read the capture: The capture's sample rate of 7999 Hz is out of range (8000 to 768000 Hz)"},
        {48000.0, true, 0.0,
         "Couldn't read the capture: The host sample rate of 0 Hz is out of range (8000 to 768000 Hz)"},
        {48000.0, true, 1e9,
         "Couldn't read the capture: The host sample rate of 1e+09 Hz is out of range (8000 to 768000 Hz)"},
    };
    for (const auto& c : cases)
    {
        auto d = gainDocument();
        d.sample_rate = c.modelRate;
        d.config["adapts"] = c.adapts;
        juce::String error;
        EXPECT_EQ(oanam::loadCaptureFromText(textOf(d), {}, c.hostRate, std::nullopt, error), nullptr);
        // Only the 1e12 row takes this branch. Its refusal comes from the document reader, so just
        // the common prefix is compared, while the range messages must match in full.
        if (c.modelRate > oanam::kMaxCaptureSampleRate)
            EXPECT_TRUE(error.startsWith(c.message)) << error;
        else
            EXPECT_EQ(error, juce::String(c.message));
    }
    // The edges of the range are accepted.
    for (double rate : {oanam::kMinCaptureSampleRate, oanam::kMaxCaptureSampleRate})
    {
        auto d = gainDocument();
        d.sample_rate = rate;
        juce::String error;
        // The same edge value serves as capture rate and host rate, so each limit is shown to be
        // inclusive for both at once.
        EXPECT_NE(oanam::loadCaptureFromText(textOf(d), {}, rate, -18.0, error), nullptr) << error;
    }
}

// Loads one document twice, with and without a saved loudness. The file states -3.0, and neither
// playbackLoudness may come from it.
TEST(CaptureReader, SavedLoudnessSkipsTheMeasurementAndFileLoudnessIsOnlyRecorded)
{
    auto d = gainDocument(0.5f);
    d.metadata = {{"loudness", -3.0}};
    juce::String error;

    auto saved = oanam::loadCaptureFromText(textOf(d), {}, 48000.0, -25.5, error);
    ASSERT_NE(saved, nullptr) << error;
    EXPECT_EQ(saved->playbackLoudness, -25.5);
    EXPECT_EQ(saved->loudness, -3.0);
    EXPECT_EQ(testModel(*saved).framesProcessed, 512); // warm-up only

    auto measured = oanam::loadCaptureFromText(textOf(d), {}, 48000.0, std::nullopt, error);
    ASSERT_NE(measured, nullptr) << error;
    EXPECT_EQ(measured->loudness, -3.0);
    // The gain of 0.5 puts the expected value near -26.01 dB, far from both the -3.0 in the file
    // and the -25.5 saved before.
    EXPECT_NEAR(measured->playbackLoudness, phraseLoudness(48000.0, 0.5), 1e-9);
    // Reset and warmed up again after the measurement.
    auto& model = testModel(*measured);
    EXPECT_EQ(model.warmUps, 2);
    // The initial warm-up, the 76800 phrase samples and the final warm-up give 77824 frames. The
    // exact count also shows that the phrase passes through once, with no padding up to a whole
    // block.
    EXPECT_EQ(model.framesProcessed, 512 + static_cast<long long>(48000 * 1.6) + 512);
}

TEST(CaptureReader, LevellingLoudnessIsBounded)
{
    auto nanDoc = gainDocument();
    nanDoc.config["nan"] = true;
    struct Case
    {
        juce::String text;
        std::optional<double> saved;
        double expected;
    };
    // The first three rows bound a measured value and the others a saved one. The 1e30 gain
    // measures about 580 dB and is cut to the maximum. An infinite saved value is bounded like a
    // large number, while NaN has no order and takes the default.
    const Case cases[] = {
        {textOf(gainDocument(0.0f)), std::nullopt, oanam::kMinPlaybackLoudness}, // silence: -120 measured
        {textOf(nanDoc), std::nullopt, oanam::kDefaultPlaybackLoudness},         // NaN output: no levelling
        {textOf(gainDocument(1e30f)), std::nullopt, oanam::kMaxPlaybackLoudness}, // absurdly loud
        {textOf(gainDocument()), -1000.0, oanam::kMinPlaybackLoudness},
        {textOf(gainDocument()), std::numeric_limits<double>::infinity(), oanam::kMaxPlaybackLoudness},
        {textOf(gainDocument()), std::numeric_limits<double>::quiet_NaN(), oanam::kDefaultPlaybackLoudness},
        {textOf(gainDocument()), oanam::kMinPlaybackLoudness, oanam::kMinPlaybackLoudness},
        {textOf(gainDocument()), oanam::kMaxPlaybackLoudness, oanam::kMaxPlaybackLoudness},
    };
    for (const auto& c : cases)
    {
        juce::String error;
        auto capture = oanam::loadCaptureFromText(c.text, {}, 48000.0, c.saved, error);
        ASSERT_NE(capture, nullptr) << error;
        EXPECT_EQ(capture->playbackLoudness, c.expected);
    }
    // So the levelling gain towards the -18 dB target stays within +24 / -48 dB.
    EXPECT_EQ(oanam::kDefaultPlaybackLoudness - oanam::kMinPlaybackLoudness, 24.0);
    EXPECT_EQ(oanam::kDefaultPlaybackLoudness - oanam::kMaxPlaybackLoudness, -48.0);
}

// Checks the phrase by itself, then the measurement with a pass-through and a silent model, at
// three rates. The fixed values at the end tie the phrase to numbers computed elsewhere.
TEST(CaptureLoudness, TestPhraseAndMeasurement)
{
    for (double rate : {44100.0, 48000.0, 96000.0})
    {
        SCOPED_TRACE(rate);
        const auto phrase = oanam::makeTestPhrase(rate);
        // The length is 1.6 seconds: 70560, 76800 and 153600 samples at the three rates.
        ASSERT_EQ(phrase.size(), static_cast<std::size_t>(rate * 1.6));
        double peak = 0.0;
        for (double x : phrase)
            peak = std::max(peak, std::abs(x));
        EXPECT_NEAR(peak, 0.5, 1e-15);
        // Nothing sounds before the first note at 20 ms.
        for (std::size_t i = 0; i < static_cast<std::size_t>(rate * 0.02); ++i)
            ASSERT_EQ(phrase[i], 0.0);
        // Equal phrases are what make saved and repeated measurements comparable; a random seed
        // that varied between calls would fail here.
        EXPECT_EQ(phrase, oanam::makeTestPhrase(rate)); // reproducible to the bit

        CaptureTestGain passThrough(1, 1, 0, false, false, 1.0f, rate);
        // These models are built directly, without the capture loader, so the test has to prepare
        // them for the rate and block size itself.
        passThrough.Reset(rate, 512);
        const double db = oanam::estimateLoudness(passThrough, rate);
        EXPECT_NEAR(db, phraseLoudness(rate, 1.0), 1e-9);
        // The bound is about -9.02 dB, and the phrase measures -19.99 at 48000 Hz. A measurement
        // that returned the peak, about -6.02 dB, would fail.
        EXPECT_LT(db, 20.0 * std::log10(0.5) - 3.0); // RMS well below the 0.5 peak

        CaptureTestGain silent(1, 1, 0, false, false, 0.0f, rate);
        silent.Reset(rate, 512);
        // Silence has no finite level in decibels, so the measurement reports a floor of -120. The
        // loader's own lower bound is applied separately and is not part of this result.
        EXPECT_EQ(oanam::estimateLoudness(silent, rate), -120.0);
    }
    // Values from a separate straightforward implementation of the phrase
    // (its own Mersenne Twister), so that a slip in the draws, the filters or
    // the rounding shows up.
    EXPECT_DOUBLE_EQ(oanam::makeTestPhrase(48000.0)[5000], -0.08469744440601903);
    EXPECT_DOUBLE_EQ(oanam::makeTestPhrase(44100.0)[5000], 0.11465935535027089);
    // Sample 5000 alone checks one point about 0.1 s into the phrase; the loudness covers all of
    // it after the first 20 ms, so a change elsewhere shows up too.
    EXPECT_DOUBLE_EQ(phraseLoudness(48000.0, 1.0), -19.99341936767781);
    EXPECT_DOUBLE_EQ(phraseLoudness(44100.0, 1.0), -18.315253342200897);
}

TEST_F(CaptureFiles, WaveNetCaptureLoadsReadyToPlay)
{
    auto d = nam_test::wavenet_document(3);
    d.metadata = {{"gear_type", "amp"}, {"modeled_by", "Sam"}};
    const auto file = write("Tiny WaveNet.nam", d.text());

    juce::String error;
    // The host runs at 44100 Hz and this WaveNet does not adapt, so the capture keeps its 48000 Hz
    // run rate and is marked for resampling.
    auto a = oanam::loadCaptureFromFile(file.getFullPathName(), 44100.0, error);
    ASSERT_NE(a, nullptr) << error;
    EXPECT_EQ(a->architecture, "WaveNet");
    EXPECT_TRUE(a->resample);
    EXPECT_EQ(a->runSampleRate, 48000.0);
    EXPECT_TRUE(std::isfinite(a->playbackLoudness));
    // The description capitalises the gear type, leaves out the make and model the metadata lacks,
    // and gives the rate in kHz.
    EXPECT_EQ(oanam::describeCapture(*a), "Amp  |  by Sam  |  48 kHz");

    // The measurement leaves no state: a second load and a second measurement agree.
    auto b = oanam::loadCaptureFromFile(file.getFullPathName(), 44100.0, error);
    ASSERT_NE(b, nullptr) << error;
    EXPECT_EQ(a->playbackLoudness, b->playbackLoudness);
    const double again = oanam::estimateLoudness(*b->model, 48000.0);
    // estimateLoudness returns the raw level while playbackLoudness is already bounded, so the
    // same bound is applied before comparing. Exact equality is intended: any state left in the
    // model by the first measurement could shift the result.
    EXPECT_EQ(oanam::boundPlaybackLoudness(again), a->playbackLoudness);

    // It plays blocks of 512 with finite output.
    std::vector<double> in(512), out(512, 99.0);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = 0.3 * std::sin(0.05 * static_cast<double>(i));
    // Process takes an array of channel pointers; for a mono model the address of a single pointer
    // serves as that array.
    double* ip = in.data();
    double* op = out.data();
    a->model->Process(&ip, &op, 512);
    for (double y : out)
        ASSERT_TRUE(std::isfinite(y));
}
