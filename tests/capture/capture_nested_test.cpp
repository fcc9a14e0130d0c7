// Chains and containers of models load through the capture reader and play as
// the engine plays them.
#include "capture/CaptureReader.h"
#include "nam/dsp.h"
#include "nam/model_file.h"
#include "tests/nam/model_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace
{

using nam_test::json;

// 512 frames of a sine through the model.
std::vector<double> play(nam::DSP& model)
{
    std::vector<double> in(512), out(512, 99.0);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = 0.3 * std::sin(0.05 * static_cast<double>(i));
    double* ip = in.data();
    double* op = out.data();
    model.Process(&ip, &op, 512);
    return out;
}

// The document loaded directly, warmed up at `rate` as the capture reader does.
std::vector<double> playDirectly(const json& doc, double rate)
{
    nam::ModelFileRecord record;
    auto model = nam::load_model_from_json(doc, record, false);
    model->SetWarmUpOnReset(true);
    model->Reset(rate, 512);
    return play(*model);
}

std::unique_ptr<oanam::LoadedCapture> loadCapture(const json& doc, double hostRate)
{
    juce::String error;
    auto capture = oanam::loadCaptureFromText(juce::String::fromUTF8(doc.dump().c_str()), {}, hostRate,
                                              std::nullopt, error);
    EXPECT_NE(capture, nullptr) << error;
    return capture;
}

void expectAudible(const std::vector<double>& y)
{
    double peak = 0.0;
    for (double v : y)
    {
        ASSERT_TRUE(std::isfinite(v));
        peak = std::max(peak, std::abs(v));
    }
    EXPECT_GT(peak, 1e-4);
}

} // namespace

TEST(CaptureNestedModels, ChainPlaysThroughTheCapturePath)
{
    const json chain = nam_test::sequential_document({nam_test::wavenet_document(1).to_json(),
                                                      nam_test::wavenet_document(2).to_json()})
                           .to_json();
    auto capture = loadCapture(chain, 48000.0);
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(capture->architecture, "Sequential");
    EXPECT_FALSE(capture->resample);
    EXPECT_TRUE(std::isfinite(capture->playbackLoudness));
    const std::vector<double> y = play(*capture->model);
    expectAudible(y);
    EXPECT_EQ(y, playDirectly(chain, 48000.0));
}

// A container without a rate of its own plays at its submodels' rate, so the
// capture is resampled to it, and plays its last submodel.
TEST(CaptureNestedModels, ContainerPlaysItsLastSubmodelAtItsRate)
{
    auto submodel = [](std::uint32_t seed) {
        auto d = nam_test::wavenet_document(seed);
        d.sample_rate = 44100.0;
        return d.to_json();
    };
    auto container = nam_test::container_document({{0.5, submodel(1)}, {1.0, submodel(2)}});
    container.sample_rate.reset();
    auto capture = loadCapture(container.to_json(), 48000.0);
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(capture->architecture, "SlimmableContainer");
    EXPECT_EQ(capture->sampleRate, 44100.0);
    EXPECT_TRUE(capture->resample);
    EXPECT_EQ(capture->runSampleRate, 44100.0);
    const std::vector<double> y = play(*capture->model);
    expectAudible(y);
    EXPECT_EQ(y, playDirectly(submodel(2), 44100.0));
}
