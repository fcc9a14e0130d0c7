// Capture engine: resampler latency, the delayed dry path, conversion and
// levelling of a pass-through capture, what a capture whose output runs out of range
// costs (a start again, or a mute when it is broken), the crossfade, the hand-over of captures between threads and the
// audio thread's freedom from allocation.

#include "AllocationCounter.h"
#include "capture/CaptureEngine.h"
#include "capture/CaptureInputGuard.h"
#include "capture/MachineSettings.h"
#include "nam/dsp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

namespace
{

// ---------------------------------------------------------------------------
// Test models and captures.

// Set on the test's audio thread.
thread_local bool tOnAudioThread = false;

std::atomic<int> gModelsAlive { 0 };
std::atomic<int> gModelsDestroyedOnAudioThread { 0 };

// output = input x scale + offset; counts its instances and notes when it is
// destroyed on the audio thread.
class TestModel : public nam::DSP
{
public:
    TestModel(double rate, double scale_ = 1.0, double offset_ = 0.0)
        : nam::DSP(1, 1, rate), scale(scale_), offset(offset_)
    {
        gModelsAlive.fetch_add(1);
    }
    ~TestModel() override
    {
        gModelsAlive.fetch_sub(1);
        if (tOnAudioThread)
            gModelsDestroyedOnAudioThread.fetch_add(1);
    }
    void Process(double** input, double** output, int numFrames) override
    {
        if (!BlockFits(output, numFrames))
            return;
        for (int i = 0; i < numFrames; ++i)
            output[0][i] = input[0][i] * scale + offset;
    }

private:
    double scale, offset;
};

struct CaptureSpec
{
    double modelRate = 48000.0;
    double hostRate = 48000.0;
    double scale = 1.0;
    double offset = 0.0;
    double playbackLoudness = -18.0;
    std::optional<double> inputLevelDbu {};
};

// A capture as the reader builds it: the model runs at the host rate when the
// two are less than 1 Hz apart, else at its own rate with conversion.
std::unique_ptr<oanam::LoadedCapture> makeCapture(const CaptureSpec& wanted)
{
    auto capture = std::make_unique<oanam::LoadedCapture>();
    capture->sampleRate = wanted.modelRate;
    capture->hostSampleRate = wanted.hostRate;
    capture->resample = std::abs(wanted.modelRate - wanted.hostRate) >= 1.0;
    capture->runSampleRate = capture->resample ? wanted.modelRate : wanted.hostRate;
    capture->playbackLoudness = wanted.playbackLoudness;
    capture->inputLevelDbu = wanted.inputLevelDbu;
    capture->model = std::make_unique<TestModel>(wanted.modelRate, wanted.scale, wanted.offset);
    capture->model->Reset(capture->runSampleRate, CaptureEngine::kModelBlock);
    return capture;
}

std::vector<float> noise(size_t n, unsigned seed = 1)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> x(n);
    for (auto& v : x)
        v = dist(rng);
    return x;
}

// Two tones well inside the conversion's pass band.
std::vector<float> tones(size_t n, double rate)
{
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * 997.0 * i / rate)
                                  + 0.2 * std::sin(2.0 * M_PI * std::min(4111.0, 0.1 * rate) * i / rate));
    return x;
}

// Runs the signal through the engine in chunks of the given sizes, cycling.
std::vector<float> run(CaptureEngine& engine, std::vector<float> x, std::vector<int> chunks, float drive = 0.0f,
                       std::optional<float> target = -18.0f)
{
    size_t pos = 0, c = 0;
    while (pos < x.size())
    {
        const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(chunks[c++ % chunks.size()]), x.size() - pos));
        engine.process(x.data() + pos, n, drive, target);
        pos += static_cast<size_t>(n);
    }
    return x;
}

// Sets the machine-wide calibration atomics for a test and restores them.
struct CalibrationScope
{
    bool oldFlag = MachineSettings::calibrateInputFlag.load();
    float oldLevel = MachineSettings::interfaceDbuLevel.load();
    CalibrationScope(bool on, float level)
    {
        MachineSettings::calibrateInputFlag.store(on);
        MachineSettings::interfaceDbuLevel.store(level);
    }
    ~CalibrationScope()
    {
        MachineSettings::calibrateInputFlag.store(oldFlag);
        MachineSettings::interfaceDbuLevel.store(oldLevel);
    }
};

// ---------------------------------------------------------------------------

TEST(CaptureEngineLatency, StandardHostRatesAgainstA48kModel)
{
    const struct { double host; int latency; } cases[] = {
        { 44100.0, 47 }, { 48000.0, 0 }, { 88200.0, 89 }, { 96000.0, 96 }, { 176400.0, 175 }, { 192000.0, 190 },
        { 48000.5, 0 },  // less than 1 Hz away: no conversion
    };
    for (const auto& c : cases)
        EXPECT_EQ(resamplerLatencySamples(c.host, 48000.0), c.latency) << c.host;

    EXPECT_EQ(resamplerLatencySamples(44100.0, 32000.0), 64);
    // Unusable rates convert nothing and divide by nothing.
    for (double bad : { 0.0, -44100.0, std::numeric_limits<double>::quiet_NaN() })
    {
        EXPECT_EQ(resamplerLatencySamples(bad, 48000.0), 0);
        EXPECT_EQ(resamplerLatencySamples(48000.0, bad), 0);
    }
}

TEST(CaptureEngineKernel, TableShape)
{
    const double* k = CaptureEngine::resamplingKernel();
    EXPECT_DOUBLE_EQ(k[0], 1.0);
    for (int z = 1; z < 20; ++z)
        EXPECT_NEAR(k[z * 1024], 0.0, 1e-12) << z; // sinc zero crossings
    EXPECT_EQ(k[20481], 0.0);
    EXPECT_EQ(k[20480], 0.0);
    EXPECT_NEAR(CaptureEngine::kernelAt(-0.5), CaptureEngine::kernelAt(0.5), 1e-15);
    EXPECT_EQ(CaptureEngine::kernelAt(25.0), 0.0);
}

// Without a capture the engine is a pure delay of exactly its reported latency,
// also for chunks longer than the prepared block and for unusable host rates.
TEST(CaptureEngineDryPath, PureDelayOfTheReportedLatency)
{
    const struct { double host; int latency; } cases[] = {
        { 44100.0, 47 }, { 48000.0, 0 }, { 88200.0, 89 }, { 96000.0, 96 }, { 176400.0, 175 }, { 192000.0, 190 },
        { 0.0, 0 }, { -1.0, 0 },
    };
    const auto input = noise(6000);
    for (const auto& c : cases)
    {
        CaptureEngine engine;
        engine.prepare(c.host, 256);
        EXPECT_EQ(engine.latencySamples.load(), c.latency) << c.host;
        EXPECT_FALSE(engine.hasCapture.load());
        const auto out = run(engine, input, { 100, 1000, 256, 1, 777 });
        for (size_t i = 0; i < out.size(); ++i)
        {
            const float expected = i >= static_cast<size_t>(c.latency) ? input[i - static_cast<size_t>(c.latency)] : 0.0f;
            ASSERT_EQ(out[i], expected) << "host " << c.host << " sample " << i;
        }
    }
}

TEST(CaptureEngineDryPath, UnpreparedEngineIsSafe)
{
    CaptureEngine engine;
    const auto input = noise(1500);
    const auto out = run(engine, input, { 1500 });
    EXPECT_EQ(out, input);
}

// A pass-through capture comes out as its input, delayed by the path's latency
// and levelled (a capture measured at -12 dB plays 6 dB quieter at -18 dB).
TEST(CaptureEnginePassThrough, DelayedAndLevelled)
{
    const struct { double host, model; int delay; int block; } cases[] = {
        { 44100.0, 48000.0, 47, 256 }, // converted: latency 47, no pad
        { 48000.0, 44100.0, 51, 256 }, // converted: 51 later than the reported 0
        { 44100.0, 44100.0, 47, 256 }, // runs at the host rate, padded to 47
        { 48000.0, 48000.0, 0, 256 },
        { 96000.0, 48000.0, 96, 256 },
        { 44100.0, 32000.0, 64, 256 }, // conversion slower than reported: 17 late
        { 192000.0, 96000.0, 190, 256 },
        { 44100.0, 768000.0, 47, 8192 },
        { 8000.0, 768000.0, 47, 512 }, // converted in pieces that fit the rings
    };
    const float gain = static_cast<float>(std::pow(10.0, -0.3));
    for (const auto& c : cases)
    {
        CaptureEngine engine;
        engine.prepare(c.host, c.block);
        engine.setPendingCapture(makeCapture({ c.model, c.host, 1.0, 0.0, -12.0 }));
        const size_t n = static_cast<size_t>(c.host * 0.15);
        const auto input = tones(n, c.host);
        const auto out = run(engine, input, { 1000, c.block, 37, 9000 });
        EXPECT_TRUE(engine.hasCapture.load());

        const size_t from = static_cast<size_t>(c.host * 0.05); // after the fade and the conversion's start
        double worst = 0.0;
        for (size_t i = from; i < n; ++i)
            worst = std::max(worst, std::abs(static_cast<double>(out[i]) - gain * input[i - static_cast<size_t>(c.delay)]));
        EXPECT_LT(worst, 2e-4) << "host " << c.host << " model " << c.model;

        // One sample off would be far worse: the delay is exact.
        double offByOne = 0.0;
        for (size_t i = from; i < n; ++i)
            offByOne = std::max(offByOne, std::abs(static_cast<double>(out[i]) - gain * input[i - static_cast<size_t>(c.delay) - 1]));
        EXPECT_GT(offByOne, 1e-2);
    }
}

// The conversion against the windowed-sinc sums written out directly: host
// to model rate, a pass-through model, and back, for pairs of rates converted
// in polyphase form (whole-number rates with a short period) and pairs
// converted sample by sample (a long period, a rate that is not a whole number).
TEST(CaptureEngineConversion, EqualsTheWindowedSincSums)
{
    const struct { double host, model; } cases[] = {
        { 44100.0, 48000.0 }, { 48000.0, 44100.0 }, { 88200.0, 48000.0 }, { 44100.0, 32000.0 }, { 44100.5, 48000.0 },
    };
    for (const auto& c : cases)
    {
        CaptureEngine engine;
        engine.prepare(c.host, 100);
        engine.setPendingCapture(makeCapture({ c.model, c.host }));
        const std::vector<float> x = noise(6000, 3);
        const std::vector<float> out = run(engine, x, { 64, 100, 37 });

        const double fc = std::min(std::min(c.model, c.host) * 0.45, 20500.0);
        const double ratio = c.model / c.host;
        const double hostCutoff = 2.0 * fc / c.host, modelCutoff = 2.0 * fc / c.model;
        const double hostHalf = 20.0 / hostCutoff, modelHalf = 20.0 / modelCutoff;
        const int latency = resamplerLatencySamples(c.host, c.model);
        auto sum = [](auto&& value, double centre, double half, double cutoff, std::int64_t count) {
            double s = 0.0;
            for (auto k = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::ceil(centre - half)));
                 k <= static_cast<std::int64_t>(std::floor(centre + half)) && k < count; ++k)
                s += CaptureEngine::kernelAt((centre - static_cast<double>(k)) * cutoff) * value(k);
            return cutoff * s;
        };
        const auto modelCount = static_cast<std::int64_t>(static_cast<double>(x.size()) * ratio) + 64;
        std::vector<double> model(static_cast<size_t>(modelCount));
        for (std::int64_t m = 0; m < modelCount; ++m)
            model[static_cast<size_t>(m)] = sum([&](std::int64_t k) { return static_cast<double>(x[static_cast<size_t>(k)]); },
                                                static_cast<double>(m) / ratio, hostHalf, hostCutoff,
                                                static_cast<std::int64_t>(x.size()));
        // Past the 30 ms fade-in and a kernel's reach from the end.
        for (size_t o = static_cast<size_t>(0.03 * c.host) + 2; o + 200 < out.size(); ++o)
        {
            const double expected = sum([&](std::int64_t k) { return model[static_cast<size_t>(k)]; },
                                        static_cast<double>(static_cast<std::int64_t>(o) - latency) * ratio, modelHalf,
                                        modelCutoff, modelCount);
            ASSERT_NEAR(out[o], expected, 2e-6) << c.host << " to " << c.model << ", sample " << o;
        }
    }
}

// The conversion never depends on the host's largest block: a converted
// capture prepared for blocks of 1 to 15 samples plays exactly as one prepared
// for 512 (the same sums over the same samples, only split into shorter
// pieces), both ways between 44.1 and 48 kHz. The capture is 40 dB down, so a
// path that skipped the conversion (and played the dry input) would peak 40 dB
// too loud.
TEST(CaptureEngineConversion, TinyHostBlocksConvertAsLongOnes)
{
    const struct { double host, model; } cases[] = { { 48000.0, 44100.0 }, { 44100.0, 48000.0 } };
    for (const auto& c : cases)
    {
        const auto input = tones(static_cast<size_t>(c.host * 0.2), c.host);
        auto render = [&](int block) {
            CaptureEngine engine;
            engine.prepare(c.host, block);
            EXPECT_EQ(engine.latencySamples.load(), juce::exactlyEqual(c.host, 48000.0) ? 0 : 47);
            engine.setPendingCapture(makeCapture({ c.model, c.host, 0.01 }));
            return run(engine, input, { block, 1, block });
        };
        // Peak after the fade-in, relative to the input's.
        auto peakDb = [&](const std::vector<float>& x) {
            float peak = 0.0f, inputPeak = 0.0f;
            for (size_t i = static_cast<size_t>(c.host * 0.05); i < x.size(); ++i)
            {
                peak = std::max(peak, std::abs(x[i]));
                inputPeak = std::max(inputPeak, std::abs(input[i]));
            }
            return 20.0 * std::log10(peak / inputPeak);
        };
        const std::vector<float> reference = render(512);
        for (int block = 1; block <= 15; ++block)
        {
            SCOPED_TRACE(testing::Message() << c.host << " to " << c.model << ", largest block " << block);
            const std::vector<float> out = render(block);
            EXPECT_NEAR(peakDb(out), -40.0, 0.05);
            EXPECT_TRUE(out == reference);
        }
    }
}

// A capture whose output at rest is an offset starts on it: what its latency holds before
// the model's first output (the conversion's start, the pad to the reported latency) is
// that offset too, not silence with a step to the offset a few samples in, which any
// fade over it would pass on as a thump. Host blocks of one sample and of 512.
TEST(CaptureEngineStart, ACaptureStartsOnItsOffset)
{
    const struct { double host, model; } cases[] = {
        { 44100.0, 48000.0 }, // converted
        { 44100.0, 44100.0 }, // at the host rate, padded to the reported 47
        { 44100.0, 32000.0 }, // converted, slower than reported
        { 48000.0, 8000.0 },  // converted, with a long kernel at the model's rate
        { 48000.0, 48000.0 }, // neither: the model's first output is heard first
    };
    for (const auto& c : cases)
        for (const int block : { 1, 512 })
        {
            SCOPED_TRACE(testing::Message() << "host " << c.host << ", model " << c.model << ", block " << block);
            CaptureEngine engine;
            engine.prepare(c.host, block);
            engine.setPendingCapture(makeCapture({ c.model, c.host, 0.0, 0.25 }));
            engine.settle();
            const auto out = run(engine, std::vector<float>(static_cast<size_t>(0.02 * c.host), 0.0f), { block });
            const auto [low, high] = std::minmax_element(out.begin(), out.end());
            EXPECT_NEAR(*low, 0.25f, 1e-4f);
            EXPECT_NEAR(*high, 0.25f, 1e-4f);
        }
}

TEST(CaptureEngineGains, DriveAndCalibration)
{
    const struct { bool calibrate; std::optional<double> inputDbu; float drive; double expectedDb; } cases[] = {
        { false, 18.0, 0.0f, 0.0 },
        { true, std::nullopt, 0.0f, 0.0 }, // no "input_level_dbu": no offset
        { true, 18.0, 0.0f, -6.0 },        // interface 12 dBu, capture 18 dBu
        { true, 18.0, 9.0f, 3.0 },
        { false, std::nullopt, -6.0f, -6.0 },
        { false, std::nullopt, -100.0f, -1000.0 }, // silence into the model
    };
    for (const auto& c : cases)
    {
        CalibrationScope calibration(c.calibrate, 12.0f);
        CaptureEngine engine;
        engine.prepare(48000.0, 512);
        engine.setPendingCapture(makeCapture({ 48000.0, 48000.0, 1.0, 0.0, -18.0, c.inputDbu }));
        const auto input = noise(4000);
        const auto out = run(engine, input, { 512 }, c.drive);
        const double g = c.expectedDb < -999.0 ? 0.0 : std::pow(10.0, c.expectedDb / 20.0);
        for (size_t i = 2000; i < out.size(); ++i)
            ASSERT_NEAR(out[i], g * input[i], 1e-5) << c.drive << " " << c.calibrate << " sample " << i;
    }
}

TEST(CaptureEngineGains, ChangesRampAcrossAChunk)
{
    CaptureEngine engine;
    engine.prepare(48000.0, 100);
    engine.setPendingCapture(makeCapture({}));
    run(engine, std::vector<float>(3000, 1.0f), { 100 });
    // Drive 0 -> -6 dB: the gain moves linearly over the next chunk.
    std::vector<float> ones(100, 1.0f);
    engine.process(ones.data(), 100, -6.0206f, -18.0f);
    for (int i = 0; i < 100; ++i)
        EXPECT_NEAR(ones[static_cast<size_t>(i)], 1.0 - 0.5 * (i + 1) / 100.0, 1e-4) << i;
}

// A pass-through model, with `offset` added, whose output is `value` for the model
// samples in its fault windows (counted from its first after its reset), counting the
// samples it was run on; it starts again (warms up) over `warmUp` samples.
class FaultyModel : public nam::DSP
{
public:
    struct Window
    {
        std::int64_t from, length;
    };
    FaultyModel(double rate, double value_, std::vector<Window> windows_, double offset_, std::int64_t* ran_,
                int warmUp_)
        : nam::DSP(1, 1, rate), value(value_), windows(std::move(windows_)), offset(offset_), ran(ran_),
          warmUp(warmUp_)
    {
    }
    int WarmUpSampleCount() const override { return warmUp; }
    void Process(double** input, double** output, int numFrames) override
    {
        if (!BlockFits(output, numFrames))
            return;
        for (int i = 0; i < numFrames; ++i, ++*ran)
        {
            const bool fault = std::any_of(windows.begin(), windows.end(),
                                           [&](const Window& w) { return *ran >= w.from && *ran < w.from + w.length; });
            output[0][i] = fault ? value : input[0][i] + offset;
        }
    }

private:
    double value;
    std::vector<Window> windows;
    double offset;
    std::int64_t* ran;
    int warmUp;
};

std::unique_ptr<oanam::LoadedCapture> makeFaultyCapture(const CaptureSpec& spec, double value,
                                                        std::vector<FaultyModel::Window> windows, std::int64_t* ran,
                                                        int warmUp = 0)
{
    auto capture = makeCapture(spec);
    capture->model = std::make_unique<FaultyModel>(spec.modelRate, value, std::move(windows), spec.offset, ran, warmUp);
    capture->model->Reset(capture->runSampleRate, CaptureEngine::kModelBlock);
    *ran = 0; // the fault windows count from here, past the model's warm-up
    return capture;
}

// The first sample at which two runs differ, to the bit; their length when none does.
size_t firstDifference(const std::vector<float>& a, const std::vector<float>& b)
{
    return static_cast<size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
}

// The engine's fade of a slot to silence, or back in, in host samples.
int recoveryFade(double hostRate)
{
    return static_cast<int>(hostRate * 0.002);
}

// The largest step between two neighbouring samples in [from, to).
float steepest(const std::vector<float>& x, size_t from, size_t to)
{
    float largest = 0.0f;
    for (size_t i = std::max<size_t>(from, 1); i < std::min(to, x.size()); ++i)
        largest = std::max(largest, std::abs(x[i] - x[i - 1]));
    return largest;
}

// A low tone, which a step anywhere stands far out of.
std::vector<float> lowTone(size_t n, double rate)
{
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = static_cast<float>(0.4 * std::sin(2.0 * M_PI * 110.0 * static_cast<double>(i) / rate));
    return x;
}

// An output past the capture limit, or not a finite number, costs a capture its fades and
// its model's silence, and nothing else, wherever the host's blocks fall: the samples
// heard before it play as they should (also when it shows only after the pad to the
// reported latency has delayed it into a later block); from it, the last of them fades to
// silence (no step), while the model runs silence for as long as its warm-up (at the
// host's pace for the rest of the engine's piece it ran on into, twice as fast after);
// and it fades back in from the first sample its model plays again, through the
// conversion and the pad, to play on as if nothing had happened. A capture whose output
// is not a finite number, or goes past the limit again right after it plays again, is
// broken: it stays silent, even when its model would play again, even across a new
// preparation, and its model is never run again, until another capture replaces it. Host
// blocks of 1, 32, 256 and 4,096 samples give the same output, to the bit.
TEST(CaptureEngineGuard, AFaultCostsOnlyItsFadesAndItsModelsSilence)
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    const double limit = CaptureEngine::kCaptureLimit;
    using Windows = std::vector<FaultyModel::Window>;
    // A fault at model sample 3061: at 44.1 kHz (a pad of 47) and at 96 kHz (a pad of 96),
    // heard in the block after the one the model gave it in, for blocks of 256.
    const Windows inThePad { { 3061, 1 } };
    const struct
    {
        const char* name;
        double host, model, value, loudness;
        Windows faults;
        int warmUp;
        double offset;
        bool broken;
        // The later fault comes at a model sample that depends on how far the model ran on
        // past the first (the rest of a block): outputs of different blocks differ.
        bool sameInEveryBlock = true;
    } cases[] = {
        { "one sample past the limit", 48000.0, 48000.0, -2.0 * limit, -18.0, { { 3000, 1 } }, 0, 0.0, false },
        // (Its model runs its silence past the rest of the run.)
        { "a run past the limit", 48000.0, 48000.0, 2.0 * limit, -18.0, { { 3000, 60 } }, 100, 0.25, false },
        { "the top of the float range, levelled by +6 dB", 48000.0, 48000.0, 3.0e38, -24.0, { { 3000, 1 } }, 0, 0.0,
          false },
        { "with a warm-up", 48000.0, 48000.0, 2.0 * limit, -18.0, { { 3000, 1 } }, 300, 0.25, false },
        { "with a warm-up longer than a piece", 48000.0, 48000.0, 2.0 * limit, -18.0, { { 3000, 1 } }, 2000, 0.0,
          false },
        { "at 44.1 kHz, delayed by the pad", 44100.0, 44100.0, 2.0 * limit, -18.0, { { 3000, 1 } }, 0, 0.0, false },
        { "at 44.1 kHz, in the pad's window", 44100.0, 44100.0, 2.0 * limit, -18.0, inThePad, 0, 0.25, false },
        { "at 44.1 kHz, in the pad's window, with a warm-up", 44100.0, 44100.0, 2.0 * limit, -18.0, inThePad, 300,
          0.25, false },
        { "at 96 kHz, in the pad's window, with a warm-up", 96000.0, 96000.0, 2.0 * limit, -18.0, inThePad, 700, 0.0,
          false },
        { "converted from 48 kHz at 44.1 kHz", 44100.0, 48000.0, 2.0 * limit, -18.0, { { 3000, 1 } }, 0, 0.0, false },
        { "converted from 48 kHz at 44.1 kHz, with a warm-up", 44100.0, 48000.0, 2.0 * limit, -18.0, { { 3000, 1 } },
          300, 0.25, false },
        { "converted from 48 kHz at 96 kHz, with a warm-up", 96000.0, 48000.0, 2.0 * limit, -18.0, { { 3000, 1 } },
          2000, 0.0, false },
        { "past the limit again, a while later", 48000.0, 48000.0, 2.0 * limit, -18.0, { { 3000, 1 }, { 9000, 1 } }, 0,
          0.0, false, false },
        { "past the limit again right after", 48000.0, 48000.0, 2.0 * limit, -18.0, { { 3000, 1 }, { 4000, 1 } }, 0,
          0.0, true, false },
        { "not a number", 48000.0, 48000.0, nan, -18.0, { { 3000, 1 } }, 0, 0.0, true },
        { "not a number for good", 48000.0, 48000.0, nan, -18.0, { { 3000, 1000000 } }, 0, 0.25, true },
        { "infinite", 48000.0, 48000.0, inf, -18.0, { { 3000, 1 } }, 0, 0.0, true },
        { "minus infinite", 48000.0, 48000.0, -inf, -18.0, { { 3000, 1 } }, 0, 0.0, true },
        { "beyond the float range", 48000.0, 48000.0, 1.0e300, -18.0, { { 3000, 1 } }, 0, 0.0, true },
        { "not a number at 44.1 kHz, in the pad's window", 44100.0, 44100.0, nan, -18.0, inThePad, 0, 0.25, true },
        { "not a number for good at 96 kHz, in the pad's window", 96000.0, 96000.0, nan, -18.0, { { 3061, 1000000 } },
          0, 0.0, true },
        { "not a number, converted from 48 kHz at 44.1 kHz", 44100.0, 48000.0, nan, -18.0, { { 3000, 1 } }, 0, 0.0,
          true },
        { "not a number, converted from 48 kHz at 96 kHz", 96000.0, 48000.0, nan, -18.0, { { 3000, 1 } }, 0, 0.0,
          true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CaptureSpec spec;
        spec.modelRate = c.model;
        spec.hostRate = c.host;
        spec.playbackLoudness = c.loudness;
        spec.offset = c.offset;
        const bool converted = std::abs(c.host - c.model) >= 1.0;
        const int pad = resamplerLatencySamples(c.host, 48000.0) - resamplerLatencySamples(c.host, c.model);
        const auto input = lowTone(static_cast<size_t>(0.3 * c.host), c.host);
        const size_t fade = static_cast<size_t>(recoveryFade(c.host));
        std::vector<float> firstOut;
        for (const int block : { 1, 32, 256, 4096 })
        {
            SCOPED_TRACE(testing::Message() << "blocks of " << block);
            std::int64_t ran = 0, twinRan = 0;
            CaptureEngine engine, twin; // the twin's model never misbehaves
            for (auto* e : { &engine, &twin })
                e->prepare(c.host, block);
            engine.setPendingCapture(makeFaultyCapture(spec, c.value, c.faults, &ran, c.warmUp));
            twin.setPendingCapture(makeFaultyCapture(spec, 0.0, {}, &twinRan, c.warmUp));
            engine.settle();
            twin.settle();
            const auto out = run(engine, input, { block });
            const auto expected = run(twin, input, { block });
            EXPECT_EQ(engine.isMuted(), c.broken);
            EXPECT_FALSE(twin.isMuted());
            for (float y : out)
                ASSERT_TRUE(std::isfinite(y));
            if (c.sameInEveryBlock)
            {
                if (firstOut.empty())
                {
                    firstOut = out;
                }
                else
                {
                    EXPECT_EQ(firstDifference(out, firstOut), out.size()) << "not as in blocks of 1";
                }
            }

            // Where the fault is heard: the model's sample at the host's, less the one sample
            // of silence a delayed model first runs for its output at rest, and the pad.
            // Converted, the samples before the one past the limit carry the fault, within the
            // limit, through the conversion's kernel: they play.
            const size_t first = firstDifference(out, expected);
            ASSERT_LT(first, out.size());
            const size_t heard = static_cast<size_t>(c.faults[0].from - (pad > 0 ? 1 : 0) + pad);
            if (!converted)
            {
                EXPECT_EQ(first, heard);
            }
            else
            {
                EXPECT_GE(first, static_cast<size_t>(0.9 * static_cast<double>(c.faults[0].from) * c.host / c.model));
            }
            // No step anywhere: the fades move the signal (the tone and the offset) by 1.5 / L
            // of it a sample at most, beside the tone's own steps.
            const float swing = 0.4f + static_cast<float>(std::abs(c.offset));
            EXPECT_LE(steepest(out, first, out.size()),
                      steepest(expected, first, out.size()) + 2.0f * 1.5f * swing / static_cast<float>(fade))
                << "a step";
            if (!converted && c.sameInEveryBlock)
            {
                // Exactly: from the fault on, the last sample heard before it fades to silence
                // along the shared fade; the model runs its silence, then the fade back in holds
                // until its first sample has come through the pad and rises from there, on the
                // twin's samples.
                velvane::dsp::SwitchFade fall, rise;
                fall.prepare(c.host, 0.002);
                rise.prepare(c.host, 0.002, true);
                rise.hold(pad);
                const int slow = std::min(c.warmUp, CaptureEngine::kModelBlock);
                const int silence = slow + (c.warmUp - slow + 1) / 2;
                const size_t playsAgain = c.broken ? out.size() : heard + 1 + static_cast<size_t>(silence);
                const float from = out[heard - 1];
                for (size_t i = heard; i < out.size(); ++i)
                {
                    float y = i >= playsAgain ? expected[i] * rise.next(false) : 0.0f;
                    if (!fall.silent())
                        y += from * fall.next(true);
                    ASSERT_EQ(out[i], y) << i;
                }
            }
            // It plays on as the twin (to the bit, unless converted), or stays silent.
            for (size_t i = out.size() - 2000; i < out.size(); ++i)
                ASSERT_NEAR(out[i], c.broken ? 0.0f : expected[i], converted && !c.broken ? 1e-3f : 0.0f) << i;
            if (!c.broken)
                continue;
            const std::int64_t ranWhenMuted = ran;

            engine.prepare(c.host, block); // the same rate: the same capture, still muted
            EXPECT_TRUE(engine.isMuted());
            for (float y : run(engine, input, { block }))
                ASSERT_EQ(y, 0.0f);
            EXPECT_EQ(ran, ranWhenMuted);

            std::int64_t nextRan = 0;
            engine.setPendingCapture(makeFaultyCapture(spec, 0.0, {}, &nextRan));
            EXPECT_FALSE(engine.isMuted()); // another capture waits to replace the muted one
            const auto next = run(engine, input, { block });
            EXPECT_FALSE(engine.isMuted());
            EXPECT_GT(nextRan, 0);
            EXPECT_NE(next.back(), 0.0f);
            EXPECT_EQ(ran, ranWhenMuted);
        }
    }
}

// What a fault costs in model work (the samples the models run, counted), in 64-sample
// host blocks: a capture that starts again runs its silence at most twice as fast as the
// host's time (one model's extra run), also in the block in which its output showed the
// fault, where its model had run on past it already. While one capture crossfades to
// another, a start again asked for by the amp stage (restart) ends the crossfade: only the
// new capture runs its silence; one from the new capture's own output leaves the old one
// fading out beside its silence (one extra run over the crossfade's two); and one from the
// capture fading out silences it, never started again.
TEST(CaptureEngineGuard, ARecoveryCostsAtMostOneModelsExtraRun)
{
    constexpr int kBlock = 64;
    constexpr int kWarmUp = 48000; // a second of silence: the recovery outlasts the crossfade
    const double limit = CaptureEngine::kCaptureLimit;
    enum class Fault
    {
        none,
        restart,       // the amp stage's, halfway through the crossfade
        newOne,        // in the capture fading in, at its model's 700th sample
        oldOne,        // in the capture fading out, at its model's 5000th sample
    };
    const struct
    {
        const char* name;
        Fault fault;
        bool crossfade;
        int mostPerBlock; // model samples a block may cost
    } cases[] = {
        { "a fault in the only capture", Fault::newOne, false, 2 * kBlock },
        { "a crossfade", Fault::none, true, 2 * kBlock },
        { "a restart during a crossfade", Fault::restart, true, 2 * kBlock },
        { "a fault in the capture fading in", Fault::newOne, true, 3 * kBlock },
        { "a fault in the capture fading out", Fault::oldOne, true, 2 * kBlock },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::int64_t oldRan = 0, newRan = 0;
        CaptureEngine engine;
        engine.prepare(48000.0, kBlock);
        const FaultyModel::Window never { -1, 0 };
        const FaultyModel::Window oldFault = c.fault == Fault::oldOne ? FaultyModel::Window { 5000, 1 } : never;
        const FaultyModel::Window newFault = c.fault == Fault::newOne ? FaultyModel::Window { 700, 1 } : never;
        if (c.crossfade)
        {
            engine.setPendingCapture(makeFaultyCapture({}, 2.0 * limit, { oldFault }, &oldRan, kWarmUp));
            engine.settle();
            run(engine, std::vector<float>(4800, 0.1f), { kBlock });
        }
        engine.setPendingCapture(makeFaultyCapture({}, 2.0 * limit, { newFault }, &newRan, kWarmUp));
        auto input = lowTone(48000, 48000.0);
        std::int64_t most = 0;
        bool oldSilent = false;
        for (size_t start = 0; start < input.size(); start += kBlock)
        {
            if (c.fault == Fault::restart && start == 768)
                engine.restart();
            const std::int64_t before = oldRan + newRan, oldBefore = oldRan;
            engine.process(input.data() + start, kBlock, 0.0f, -18.0f);
            most = std::max(most, oldRan + newRan - before);
            if (c.fault == Fault::oldOne && oldRan > 5000)
            {
                // Silenced for the rest of its fade, and never run again.
                EXPECT_FALSE(oldSilent && oldRan != oldBefore) << start;
                oldSilent = true;
            }
        }
        EXPECT_LE(most, c.mostPerBlock);
        EXPECT_FALSE(engine.isMuted());
        EXPECT_NE(input.back(), 0.0f) << "the new capture plays";
    }
}

// A glitch upstream never reaches the model: the amp stage takes it out of the capture's
// input first (CaptureInputGuard), before anything can spread it. A clean capture that
// amplifies (+18 dB) plays on through a sample of the chain's input limit, and through a
// glitch that rises over a few samples, as through the signal around it, in host blocks of
// any size; a run of absurd samples fades to silence instead of holding a level.
TEST(CaptureEngineGuard, AGlitchUpstreamNeverReachesTheModel)
{
    const struct
    {
        const char* name;
        std::vector<float> glitch; // from input sample 3000 on
    } cases[] = {
        { "one sample at the input limit", { 1000.0f } },
        { "a few", { 1000.0f, -1.0e6f, 1.0e9f } },
        { "a run", std::vector<float>(400, -1.0e9f) },
    };
    for (const auto& c : cases)
        for (const int block : { 1, 32, 256 })
        {
            SCOPED_TRACE(testing::Message() << c.name << ", blocks of " << block);
            CaptureEngine engine, twin;
            for (auto* e : { &engine, &twin })
            {
                e->prepare(48000.0, block);
                CaptureSpec clean;
                clean.scale = 8.0;
                e->setPendingCapture(makeCapture(clean));
                e->settle();
            }
            const auto tone = lowTone(6000, 48000.0);
            auto input = tone;
            std::copy(c.glitch.begin(), c.glitch.end(), input.begin() + 3000);
            CaptureInputGuard guard;
            guard.prepare(48000.0);
            for (size_t start = 0; start < input.size(); start += static_cast<size_t>(block))
                guard.process(input.data() + start, block);
            const auto out = run(engine, input, { block });
            const auto expected = run(twin, tone, { block });
            EXPECT_FALSE(engine.isMuted());
            const size_t end = 3000 + c.glitch.size();
            float peak = 0.0f, twinPeak = 0.0f;
            for (size_t i = 0; i < out.size(); ++i)
            {
                peak = std::max(peak, std::abs(out[i]));
                twinPeak = std::max(twinPeak, std::abs(expected[i]));
                if (i < 3000 || i >= end)
                {
                    ASSERT_EQ(out[i], expected[i]) << i;
                }
            }
            EXPECT_LE(peak, twinPeak * 1.01f);
            if (c.glitch.size() == 1)
            {
                EXPECT_LE(steepest(out, 2990, end + 10), steepest(expected, 2990, end + 10) * 1.01f) << "a kink";
            }
            if (c.glitch.size() > 100)
            {
                EXPECT_LT(std::abs(out[end - 1]), 1e-3f * twinPeak) << "a run fades to silence";
            }
        }
}

// What a guitar gives passes the guard untouched, to the bit: a hot DI at +12 dBFS, and a
// pick attack after silence through every gain before the capture (+42 dB), in blocks of
// one sample and of 512.
TEST(CaptureEngineGuard, AGuitarPassesTheInputGuardUntouched)
{
    const double rate = 48000.0;
    std::vector<float> hotDi(9600), attack(9600, 0.0f);
    for (size_t i = 0; i < hotDi.size(); ++i)
        hotDi[i] = static_cast<float>(4.0 * std::sin(2.0 * M_PI * 82.4 * static_cast<double>(i) / rate));
    const double reach = CaptureEngine::kGuitarInputPeak;
    for (size_t i = 4800; i < attack.size(); ++i) // a pluck: a steep rise, decaying
        attack[i] = static_cast<float>(reach * std::exp(-static_cast<double>(i - 4800) / 2000.0)
                                       * std::sin(2.0 * M_PI * 196.0 * static_cast<double>(i - 4800) / rate + 1.5));
    for (const auto* signal : { &hotDi, &attack })
        for (const int block : { 1, 512 })
        {
            CaptureInputGuard guard;
            guard.prepare(rate);
            auto x = *signal;
            for (size_t start = 0; start < x.size(); start += static_cast<size_t>(block))
                guard.process(x.data() + start, block);
            EXPECT_EQ(std::memcmp(x.data(), signal->data(), x.size() * sizeof(float)), 0) << block;
        }
}

// Past the limit twice in quick succession: on a guitar's input the capture is broken,
// but when its input went louder than any guitar's in between (a second glitch), it
// starts again once more and plays on.
TEST(CaptureEngineGuard, OutOfRangeAgainAfterALoudInputIsNoSignOfABrokenCapture)
{
    for (const bool loud : { false, true })
    {
        SCOPED_TRACE(loud ? "a loud input in between" : "a guitar's input");
        std::int64_t ran = 0;
        CaptureEngine engine;
        engine.prepare(48000.0, 256);
        engine.setPendingCapture(
            makeFaultyCapture({}, 2.0 * CaptureEngine::kCaptureLimit, { { 3000, 1 }, { 3600, 1 } }, &ran));
        auto input = noise(12000);
        if (loud)
            input[3400] = 2.0f * CaptureEngine::kGuitarInputPeak;
        const auto out = run(engine, input, { 256 });
        EXPECT_EQ(engine.isMuted(), !loud);
        EXPECT_EQ(std::abs(out.back()) > 0.0f, loud);
    }
}

// A model that hears far back starts again as a fresh one: it runs silence until the
// input that drove it past the limit has left its history, unheard, and fades back in;
// it doesn't go past the limit again when that input would have come round, and from
// then on plays as one that never heard it.
class EchoModel : public nam::DSP
{
public:
    EchoModel(double rate, int delay_) : nam::DSP(1, 1, rate), delay(delay_), history(8192, 0.0) {}
    int WarmUpSampleCount() const override { return delay; }
    void Process(double** input, double** output, int numFrames) override
    {
        if (!BlockFits(output, numFrames))
            return;
        for (int i = 0; i < numFrames; ++i, ++position)
        {
            history[position % history.size()] = input[0][i];
            output[0][i] = 2.0 * (input[0][i] + history[(position + history.size() - delay) % history.size()]);
        }
    }

private:
    size_t delay;
    std::vector<double> history;
    size_t position = 0;
};

TEST(CaptureEngineGuard, AModelStartsAgainAsAFreshOne)
{
    static constexpr int kDelay = 1000;
    auto make = [] {
        auto capture = makeCapture({});
        capture->model = std::make_unique<EchoModel>(48000.0, kDelay);
        capture->model->Reset(48000.0, CaptureEngine::kModelBlock);
        return capture;
    };
    auto input = noise(12000);
    CaptureEngine engine, twin;
    for (auto* e : { &engine, &twin })
    {
        e->prepare(48000.0, 256);
        e->setPendingCapture(make());
        e->settle();
    }
    const auto expected = run(twin, input, { 256 });
    input[3000] = 6000.0f; // x 2: past the limit; its echo would come round at 4000
    const auto out = run(engine, input, { 256 });
    EXPECT_FALSE(engine.isMuted());
    // Silent from the end of the fade out while the model runs its silence: 512 samples of
    // it at the host's pace, the other 488 twice as fast; it plays again from there.
    constexpr size_t playsAgain = 3001 + 512 + 244;
    for (size_t i = 3000 + static_cast<size_t>(recoveryFade(48000.0)); i < playsAgain; ++i)
        ASSERT_EQ(out[i], 0.0f) << i;
    EXPECT_NE(out[playsAgain], 0.0f);
    for (size_t i = playsAgain + kDelay; i < out.size(); ++i)
        ASSERT_EQ(out[i], expected[i]) << i;
}

// A capture carrying a DC offset in long chunks: the chunk that goes past the limit
// keeps everything before the sample that did, fades from there, and the capture fades
// back in; at no sample does the output step.
TEST(CaptureEngineGuard, NoStepWhereTheOutputWentOutOfRange)
{
    constexpr int kChunk = 4096;
    for (const bool broken : { false, true })
    {
        SCOPED_TRACE(broken ? "broken" : "starts again");
        std::int64_t ran = 0, twinRan = 0;
        CaptureSpec spec;
        spec.offset = 0.5;
        CaptureEngine engine, twin;
        for (auto* e : { &engine, &twin })
            e->prepare(48000.0, kChunk);
        const double value = broken ? std::numeric_limits<double>::quiet_NaN() : 2.0 * CaptureEngine::kCaptureLimit;
        engine.setPendingCapture(makeFaultyCapture(spec, value, { { 10000, 1 } }, &ran));
        twin.setPendingCapture(makeFaultyCapture(spec, 0.0, {}, &twinRan));
        const auto input = tones(40000, 48000.0);
        const auto out = run(engine, input, { kChunk });
        const auto expected = run(twin, input, { kChunk });
        EXPECT_EQ(firstDifference(out, expected), 10000u);
        float steepest = 0.0f, twinSteepest = 0.0f;
        for (size_t i = 2000; i < out.size(); ++i) // past the capture's fade in
        {
            steepest = std::max(steepest, std::abs(out[i] - out[i - 1]));
            twinSteepest = std::max(twinSteepest, std::abs(expected[i] - expected[i - 1]));
        }
        // The fades move the signal, at most 1 + 0.5 + 0.5 (the tones and the offset),
        // by 1.5 / 96 of it a sample at most.
        EXPECT_LE(steepest, twinSteepest + 2.0f * 1.5f / static_cast<float>(recoveryFade(48000.0)));
        EXPECT_EQ(engine.isMuted(), broken);
        EXPECT_EQ(out.back(), broken ? 0.0f : expected.back());
    }
}

// The model's input is limited to the capture limit, whatever the host and the drive
// give: a sound capture plays on. An input that is not a number feeds it silence.
TEST(CaptureEngineGuard, ModelInputIsLimited)
{
    CaptureEngine engine;
    engine.prepare(48000.0, 256);
    engine.setPendingCapture(makeCapture({ 48000.0, 48000.0, 1.0 }));
    run(engine, std::vector<float>(2000, 0.0f), { 256 }, 24.0f); // past the fade, the drive steady
    std::vector<float> x = { 1.0e6f, -1.0e30f, 3.0e38f, 0.5f, std::numeric_limits<float>::quiet_NaN(), -0.25f };
    engine.process(x.data(), static_cast<int>(x.size()), 24.0f, -18.0f);
    const float drive = std::pow(10.0f, 24.0f / 20.0f);
    const std::vector<float> expected = { CaptureEngine::kCaptureLimit, -CaptureEngine::kCaptureLimit,
                                          CaptureEngine::kCaptureLimit, 0.5f * drive, 0.0f, -0.25f * drive };
    for (size_t i = 0; i < x.size(); ++i)
        EXPECT_FLOAT_EQ(x[i], expected[i]) << i;
    EXPECT_FALSE(engine.isMuted());
}

// A new capture fades in over 30 ms of host samples along an S-curve, which leaves
// neither end with a bend: the fade's first and last steps are far smaller than the
// middle ones.
TEST(CaptureEngineFade, ThirtyMilliseconds)
{
    const struct { double host; int length; } cases[] = { { 48000.0, 1440 }, { 44100.0, 1323 }, { 96000.0, 2880 } };
    for (const auto& c : cases)
    {
        CaptureEngine engine;
        engine.prepare(c.host, 512);
        run(engine, std::vector<float>(2000, 1.0f), { 512 }); // the dry path is now a steady 1
        engine.setPendingCapture(makeCapture({ c.host, c.host, 0.0 })); // a capture that outputs 0
        const auto out = run(engine, std::vector<float>(static_cast<size_t>(c.length) + 600, 1.0f), { 512 });
        for (int k = 0; k < c.length; ++k)
        {
            const double u = static_cast<double>(k + 1) / c.length;
            ASSERT_NEAR(out[static_cast<size_t>(k)], 1.0 - u * u * (3.0 - 2.0 * u), 1e-5) << c.host << " " << k;
        }
        EXPECT_GT(out[static_cast<size_t>(c.length - 2)], 0.0f);
        EXPECT_LT(1.0f - out[0], 1e-5f);
        for (size_t k = static_cast<size_t>(c.length) - 1; k < out.size(); ++k)
            ASSERT_EQ(out[k], 0.0f) << c.host << " " << k;
    }
}

TEST(CaptureEngineHandOver, TwoQuickPostsPlayOnlyTheSecond)
{
    {
        CaptureEngine engine;
        engine.prepare(48000.0, 512);
        engine.setPendingCapture(makeCapture({ 48000.0, 48000.0, -2.0 }));
        engine.setPendingCapture(makeCapture({ 48000.0, 48000.0, 3.0 }));
        EXPECT_EQ(gModelsAlive.load(), 1); // the first one was deleted by the second post
        const auto out = run(engine, std::vector<float>(3000, 0.25f), { 512 });
        for (size_t i = 0; i < out.size(); ++i)
        {
            ASSERT_GE(out[i], 0.25f - 1e-6f) << i;  // never the first capture's -0.5
            ASSERT_LE(out[i], 0.75f + 1e-6f) << i;
        }
        EXPECT_FLOAT_EQ(out.back(), 0.75f);
    }
    EXPECT_EQ(gModelsAlive.load(), 0);
}

// Posting a capture and then no capture before the audio thread runs never
// plays the capture: the switch to no capture and the capture travel in one
// exchange.
TEST(CaptureEngineHandOver, CaptureThenNoneNeverPlaysTheCapture)
{
    CaptureEngine engine;
    engine.prepare(48000.0, 512);
    engine.setPendingCapture(makeCapture({ 48000.0, 48000.0, 0.0 }));
    engine.setPendingCapture(nullptr);
    EXPECT_EQ(gModelsAlive.load(), 0);
    const auto input = noise(3000);
    const auto out = run(engine, input, { 512 });
    for (size_t i = 0; i < out.size(); ++i) // a fade from the dry path to the dry path
        ASSERT_NEAR(out[i], input[i], 1e-6) << i;
    EXPECT_FALSE(engine.hasCapture.load());
}

TEST(CaptureEngineHandOver, UnloadFadesToTheDryPathAndRetires)
{
    CaptureEngine engine;
    engine.prepare(48000.0, 512);
    engine.setPendingCapture(makeCapture({ 48000.0, 48000.0, 0.0 }));
    run(engine, noise(3000), { 512 });
    EXPECT_TRUE(engine.hasCapture.load());
    engine.setPendingCapture(nullptr);
    const auto input = noise(4000, 7);
    const auto out = run(engine, input, { 512 });
    EXPECT_FALSE(engine.hasCapture.load());
    for (size_t i = 1600; i < out.size(); ++i)
        ASSERT_EQ(out[i], input[i]) << i;
    EXPECT_EQ(gModelsAlive.load(), 1); // still owned by the engine's retired slot
    EXPECT_NE(engine.takeRetiredCapture(), nullptr);
    EXPECT_EQ(gModelsAlive.load(), 0);
}

// A capture built for another host rate is never heard; preparing at a new rate
// drops the captures built for the old one.
TEST(CaptureEngineHandOver, CapturesForAnotherRate)
{
    CaptureEngine engine;
    engine.prepare(48000.0, 512);
    engine.setPendingCapture(makeCapture({ 48000.0, 44100.0, 0.0 }));
    const auto input = noise(3000);
    EXPECT_EQ(run(engine, input, { 512 }), input);
    EXPECT_FALSE(engine.hasCapture.load());
    EXPECT_NE(engine.takeRetiredCapture(), nullptr);

    engine.setPendingCapture(makeCapture({ 48000.0, 48000.0, 0.0 }));
    run(engine, input, { 512 });
    EXPECT_TRUE(engine.hasCapture.load());
    engine.prepare(44100.0, 512);
    EXPECT_FALSE(engine.hasCapture.load());
    EXPECT_EQ(gModelsAlive.load(), 0);
}

// Rates so far apart that not even a short piece of the conversion fits the
// rings play the delayed dry input instead of reading through wrapped rings.
TEST(CaptureEngineHandOver, RatesTooFarApartPlayTheDryPath)
{
    CaptureEngine engine;
    engine.prepare(1000.0, 512);
    const int latency = engine.latencySamples.load();
    EXPECT_EQ(latency, 47);
    engine.setPendingCapture(makeCapture({ 768000.0, 1000.0, 0.0 }));
    const auto input = noise(3000);
    const auto out = run(engine, input, { 512 });
    EXPECT_TRUE(engine.hasCapture.load());
    for (size_t i = 100; i < out.size(); ++i)
        ASSERT_NEAR(out[i], input[i - static_cast<size_t>(latency)], 1e-6) << i;
}

// An audio thread processes while another thread keeps posting captures (and no
// capture) and a timer takes the retired ones: the audio thread allocates and
// frees nothing, and every capture is deleted off it exactly once.
TEST(CaptureEngineThreads, SwapStressWithoutAllocationOnTheAudioThread)
{
    std::atomic<std::size_t> audioAllocations { 0 };
    std::atomic<std::size_t> audioFrees { 0 };
    gModelsDestroyedOnAudioThread = 0;
    {
        CaptureEngine engine;
        engine.prepare(44100.0, 256);
        std::atomic<bool> stop { false };
        std::atomic<long> blocks { 0 };

        std::thread audio([&] {
            std::vector<float> buffer(700);
            std::mt19937 rng(3);
            tOnAudioThread = true;
            velvane::test::ScopedAllocationCheck check;
            while (!stop.load(std::memory_order_relaxed))
            {
                for (auto& v : buffer)
                    v = static_cast<float>(static_cast<int>(rng() % 2001) - 1000) * 1e-4f;
                const int n = 1 + static_cast<int>(rng() % buffer.size());
                engine.process(buffer.data(), n, 3.0f, -18.0f);
                for (int i = 0; i < n; ++i)
                    if (!std::isfinite(buffer[static_cast<size_t>(i)]))
                        std::abort();
                blocks.fetch_add(1, std::memory_order_relaxed);
            }
            audioAllocations = check.allocations();
            audioFrees = check.releases();
        });

        const CaptureSpec specs[] = {
            { 48000.0, 44100.0, 1.0 }, // converted
            { 44100.0, 44100.0, 0.5 }, // at the host rate, padded
            { 32000.0, 44100.0, 2.0 }, // converted, slower than reported
            { 48000.0, 96000.0, 1.0 }, // built for another rate: never played
        };
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        int i = 0;
        while (std::chrono::steady_clock::now() < until)
        {
            if (i % 5 == 4)
                engine.setPendingCapture(nullptr);
            else
                engine.setPendingCapture(makeCapture(specs[i % 4]));
            ++i;
            for (int t = 0; t < 3; ++t)
            {
                engine.takeRetiredCapture(); // the processor's timer
                std::this_thread::sleep_for(std::chrono::milliseconds(i % 7));
            }
        }
        stop = true;
        audio.join();
        EXPECT_GT(blocks.load(), 1000);
        EXPECT_GT(i, 50);
    }
    EXPECT_EQ(audioAllocations.load(), 0u);
    EXPECT_EQ(audioFrees.load(), 0u);
    EXPECT_EQ(gModelsDestroyedOnAudioThread.load(), 0);
    EXPECT_EQ(gModelsAlive.load(), 0);
}

} // namespace
