// Cost of the capture engine per host sample: with a pass-through model the
// figures are the engine's own work (rate conversion, gains, delay, copies).
// items_per_second counts host samples.

#include "capture/CaptureEngine.h"
#include "nam/dsp.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace
{

std::unique_ptr<oanam::LoadedCapture> passThroughCapture(double modelRate, double hostRate)
{
    auto capture = std::make_unique<oanam::LoadedCapture>();
    capture->sampleRate = modelRate;
    capture->hostSampleRate = hostRate;
    capture->resample = std::abs(modelRate - hostRate) >= 1.0;
    capture->runSampleRate = capture->resample ? modelRate : hostRate;
    capture->model = std::make_unique<nam::DSP>(1, 1, modelRate); // the base model copies input to output
    capture->model->Reset(capture->runSampleRate, CaptureEngine::kModelBlock);
    return capture;
}

// Arguments: host rate, model rate (0: no capture), chunk size.
void BM_CaptureEngine(benchmark::State& state)
{
    const double hostRate = static_cast<double>(state.range(0));
    const double modelRate = static_cast<double>(state.range(1));
    const int chunk = static_cast<int>(state.range(2));

    CaptureEngine engine;
    engine.prepare(hostRate, chunk);
    if (modelRate > 0.0)
        engine.setPendingCapture(passThroughCapture(modelRate, hostRate));

    // A 440 Hz tone, one chunk of it per call, copied in so that making the
    // signal costs next to nothing.
    const int period = 1 << 16;
    std::vector<float> signal(static_cast<size_t>(period + chunk));
    for (size_t i = 0; i < signal.size(); ++i)
        signal[i] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / hostRate));
    std::vector<float> buffer(static_cast<size_t>(chunk));
    int position = 0;
    auto fill = [&] {
        std::copy_n(signal.begin() + position, chunk, buffer.begin());
        position = (position + chunk) % period;
    };
    // Past the fade-in, so that one slot runs.
    for (int i = 0; i < 200; ++i)
    {
        fill();
        engine.process(buffer.data(), chunk, 0.0f, -18.0f);
    }
    for (auto _ : state)
    {
        fill();
        engine.process(buffer.data(), chunk, 0.0f, -18.0f);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(state.iterations() * chunk);
}

} // namespace

BENCHMARK(BM_CaptureEngine)
    ->ArgNames({ "host", "model", "chunk" })
    ->Args({ 48000, 0, 256 })       // no capture: delay line only
    ->Args({ 48000, 48000, 256 })   // no conversion
    ->Args({ 44100, 48000, 256 })   // conversion, the common case
    ->Args({ 88200, 48000, 256 })
    ->Args({ 96000, 48000, 256 })
    ->Args({ 192000, 48000, 256 })
    ->Args({ 48000, 44100, 256 })
    ->Args({ 44100, 48000, 32 })
    ->Args({ 44100, 48000, 2048 });
