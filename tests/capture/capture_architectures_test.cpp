// Every neural architecture plays as a capture: a capture file of it loads
// through the capture reader and its model processes the capture engine's
// blocks with finite output and without allocating.
#include "JuceTestSupport.h"
#include "capture/CaptureReader.h"
#include "nam/dsp.h"
#include "tests/nam/model_writer.h"

#include "AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace
{

// One row of the table the test loops over. Its document is a function rather than a finished
// model, so each model is built only when its row's turn comes.
struct ArchitectureCase
{
    const char* what;
    std::function<nam_test::ModelDocument()> document;
    const char* architecture;
    // Selects both rate expectations at a host rate of 44100: true expects the model to run at
    // 44100 without resampling, false expects it to run at 48000 with resampling.
    bool adaptsToHostRate;
};

std::vector<ArchitectureCase> architectureCases()
{
    return {
        { "WaveNet", [] { return nam_test::wavenet_document(4); }, "WaveNet", false },
        { "Linear, direct", [] { return nam_test::linear_document({ 300, true }, 4); }, "Linear", true },
        { "Linear, partitioned", [] { return nam_test::linear_document({ 6000, true, 1, 1, "fft" }, 4); }, "Linear",
          true },
        { "LSTM", [] { return nam_test::lstm_document({ 2, 1, 12 }, 4); }, "LSTM", false },
        { "ConvNet",
          [] { return nam_test::convnet_document({ 8, { 1, 2, 4, 8, 16 }, true, "Tanh" }, 4); },
          "ConvNet", false },
    };
}

} // namespace

TEST(CaptureArchitectures, EveryArchitectureLoadsAndPlays)
{
    const auto folder = velvane::test::freshTemporaryFolder("velvane-capture-architectures");
    for (const auto& c : architectureCases())
    {
        SCOPED_TRACE(c.what);
        // The file is named after the case, not the architecture, because two rows share "Linear";
        // without its comma, "Linear, direct" becomes "Linear direct.nam".
        const auto file = folder.getChildFile(juce::String(c.what).replace(",", "") + ".nam");
        ASSERT_TRUE(file.replaceWithText(juce::String::fromUTF8(c.document().text().c_str())));

        juce::String error;
        auto capture = oanam::loadCaptureFromFile(file.getFullPathName(), 44100.0, error);
        // An ASSERT, since the lines below dereference the capture and a failed load must end the
        // test here.
        ASSERT_NE(capture, nullptr) << error;
        EXPECT_EQ(capture->architecture, c.architecture);
        EXPECT_TRUE(std::isfinite(capture->playbackLoudness));
        EXPECT_EQ(capture->runSampleRate, c.adaptsToHostRate ? 44100.0 : 48000.0);
        EXPECT_EQ(capture->resample, !c.adaptsToHostRate);

        // The engine's blocks: at most 512 frames, of any length.
        std::vector<double> in(512), out(512);
        // Process takes an array of channel pointers; with a single channel, the address of one
        // pointer serves as that array.
        double* ip = in.data();
        double* op = out.data();
        std::size_t allocations = 0;
        bool finite = true;
        // Runs on across the blocks, so the sine has no jump between them: the second block, of
        // one frame, plays t = 512.
        long long t = 0;
        // No length may exceed the 512 samples the buffers hold. The empty block must be accepted
        // too, with a full one after it.
        for (int n : { 512, 1, 37, 512, 300, 512, 0, 512 })
        {
            for (int i = 0; i < n; ++i, ++t)
                in[static_cast<std::size_t>(i)] = 0.4 * std::sin(0.01 * static_cast<double>(t));
            // Created after the input is filled and read straight after Process, so that only that
            // call is counted.
            velvane::test::ScopedAllocationCheck check;
            capture->model->Process(&ip, &op, n);
            allocations += check.allocations();
            // Only the first n samples belong to this block; those after them are left from
            // earlier ones.
            for (int i = 0; i < n; ++i)
                finite = finite && std::isfinite(out[static_cast<std::size_t>(i)]);
        }
        EXPECT_EQ(allocations, 0u);
        EXPECT_TRUE(finite);
    }
    folder.deleteRecursively();
}
