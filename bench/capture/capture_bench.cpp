// Cost of the capture engine per host sample on every vector kernel tier: with
// a pass-through model the figures are the engine's own work (rate conversion,
// gains, delay, copies); with the standard WaveNet capture they are the whole
// capture path. items_per_second counts host samples; core_% is the share of
// one core the engine takes to keep up with the host rate (this thread's CPU
// time).

#include "capture/CaptureEngine.h"
#include "nam/dsp.h"
#include "nam/model_file.h"
#include "nam/simd/simd.h"
#include "wavenet_writer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <memory>
#include <string>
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

// The standard WaveNet capture (two layer arrays, 16 then 8 channels), trained at 48 kHz.
std::unique_ptr<oanam::LoadedCapture> standardCapture(double hostRate)
{
    auto capture = std::make_unique<oanam::LoadedCapture>();
    const auto model = nam_test::standard_model();
    nam::ModelFileRecord record;
    capture->model = nam::load_model_from_json(
        nam_test::wavenet_model_document(model, nam_test::random_weights(nam_test::ref_weight_count(model), 3, 0.2f))
            .to_json(),
        record);
    capture->sampleRate = 48000.0;
    capture->hostSampleRate = hostRate;
    capture->resample = std::abs(48000.0 - hostRate) >= 1.0;
    capture->runSampleRate = capture->resample ? 48000.0 : hostRate;
    capture->model->Reset(capture->runSampleRate, CaptureEngine::kModelBlock);
    return capture;
}

double threadSeconds()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Arguments: host rate, model rate (0: no capture, -1: the standard WaveNet at
// 48 kHz), chunk size, kernel tier.
void BM_CaptureEngine(benchmark::State& state)
{
    const double hostRate = static_cast<double>(state.range(0));
    const double modelRate = static_cast<double>(state.range(1));
    const int chunk = static_cast<int>(state.range(2));
    const auto tier = static_cast<nam::simd::Tier>(state.range(3));
    if (!nam::simd::set_active_tier(tier))
    {
        state.SkipWithError("tier not supported here");
        return;
    }
    state.SetLabel(nam::simd::tier_name(tier));

    CaptureEngine engine;
    engine.prepare(hostRate, chunk);
    if (modelRate > 0.0)
        engine.setPendingCapture(passThroughCapture(modelRate, hostRate));
    else if (modelRate < 0.0)
        engine.setPendingCapture(standardCapture(hostRate));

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
    const double start = threadSeconds();
    for (auto _ : state)
    {
        fill();
        engine.process(buffer.data(), chunk, 0.0f, -18.0f);
        benchmark::DoNotOptimize(buffer.data());
    }
    const double seconds = threadSeconds() - start;
    state.SetItemsProcessed(state.iterations() * chunk);
    state.counters["core_%"] = 100.0 * seconds / (static_cast<double>(state.iterations()) * chunk / hostRate);
    nam::simd::set_active_tier(nam::simd::best_tier());
}

} // namespace

BENCHMARK(BM_CaptureEngine)
    ->ArgNames({ "host", "model", "chunk", "tier" })
    ->ArgsProduct({ { 48000 }, { 0, 48000 }, { 256 }, { 0, 1, 2 } }) // delay line only; no conversion
    ->ArgsProduct({ { 44100, 88200, 96000, 192000 }, { 48000 }, { 256 }, { 0, 1, 2 } }) // conversion
    ->ArgsProduct({ { 48000 }, { 44100 }, { 256 }, { 0, 1, 2 } })
    ->ArgsProduct({ { 44100 }, { 48000 }, { 32, 64, 2048 }, { 0, 1, 2 } })
    // A host rate whose ratio to 48 kHz has no short period: every converted
    // sample is a windowed-sinc sum of its own (the conversion before it had a
    // polyphase form), beside the 44.1 kHz figures above.
    ->ArgsProduct({ { 44101 }, { 48000 }, { 64 }, { 0, 1, 2 } })
    // The whole capture path: the standard WaveNet capture at a 44.1 kHz host in
    // 64-sample chunks, and at 48 kHz for its cost without conversion.
    ->ArgsProduct({ { 44100, 48000 }, { -1 }, { 64 }, { 0, 1, 2 } });
