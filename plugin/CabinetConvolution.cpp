#include "plugin/CabinetConvolution.h"

#include "dsp/FiniteGuard.h"

#include <algorithm>
#include <cmath>

namespace velvane
{
namespace
{
// The crossover from the old response to the new one.
constexpr double kCrossingSeconds = 0.05;
// Where a response has built up: past its last sample above -100 dB of its peak. (A low
// note's steady second difference lies some 80 dB under its level, and what the new lane
// still lacks of the response's tail at the crossover shows there at the tail's level.)
constexpr float kBuiltUp = 1.0e-5f;
// Samples by which resampling to the processing rate may spread a response's end.
constexpr int kResamplingSpread = 64;

// The samples, at `rate`, that `response` (at `responseRate`) takes to build up on a
// note it joins.
int warmUpOf(const juce::AudioBuffer<float>& response, double responseRate, double rate)
{
    const int count = response.getNumSamples();
    if (count == 0)
        return 0;
    const float* h = response.getReadPointer(0);
    const float floor = response.getMagnitude(0, 0, count) * kBuiltUp;
    int end = count;
    while (end > 0 && ! (std::abs(h[end - 1]) > floor))
        --end;
    return static_cast<int>(std::ceil(static_cast<double>(end) * rate / responseRate)) + kResamplingSpread;
}
} // namespace

void CabinetConvolution::prepare(double rate, int maxBlockSize)
{
    spec = { rate, static_cast<juce::uint32>(std::max(1, maxBlockSize)), 1 };
    for (auto& lane : lanes)
        lane.built = false;
    playing = 0;
    switching = false;
    warmUpLeft = 0;
    crossing.prepare(rate, kCrossingSeconds, true);
    incoming.setSize(1, static_cast<int>(spec.maximumBlockSize));
    idleLane.store(idleFree, std::memory_order_release);
}

bool CabinetConvolution::load(juce::AudioBuffer<float>&& response, double responseRate)
{
    int state = idleLane.load(std::memory_order_acquire);
    // A response handed over that the audio thread hasn't taken up is taken back.
    if (state == idleClaimed
        || (state == idleHanded && ! idleLane.compare_exchange_strong(state, idleFree, std::memory_order_acq_rel)))
        return false;

    auto& lane = lanes[static_cast<size_t>(1 - playing)];
    const int warmUp = warmUpOf(response, responseRate, spec.sampleRate);
    lane.convolution.loadImpulseResponse(std::move(response), responseRate, juce::dsp::Convolution::Stereo::no,
                                         juce::dsp::Convolution::Trim::no, juce::dsp::Convolution::Normalise::no);
    // Runs the load queued just above on this thread (or waits for the lane's own thread
    // to finish it), builds the response for this rate and block and installs it, with an
    // empty history and no fade.
    lane.convolution.prepare(spec);
    lane.warmUp = std::min(warmUp, lane.convolution.getCurrentIRSize());
    lane.built = true;
    idleLane.store(idleHanded, std::memory_order_release);
    return true;
}

void CabinetConvolution::claimNewResponse() noexcept
{
    if (switching || idleLane.load(std::memory_order_relaxed) != idleHanded)
        return;
    int state = idleHanded;
    if (! idleLane.compare_exchange_strong(state, idleClaimed, std::memory_order_acq_rel))
        return;
    switching = true;
    warmUpLeft = lanes[static_cast<size_t>(1 - playing)].warmUp;
    crossing.settle(true);
}

void CabinetConvolution::switchAtOnce() noexcept
{
    if (! switching)
        return;
    playing = 1 - playing;
    switching = false;
    idleLane.store(idleFree, std::memory_order_release);
}

void CabinetConvolution::reset() noexcept
{
    switchAtOnce();
    lanes[static_cast<size_t>(playing)].convolution.reset();
}

void CabinetConvolution::run(Lane& lane, float* samples, int n) noexcept
{
    if (! lane.built)
        return;
    float* channels[] = { samples };
    juce::dsp::AudioBlock<float> block(channels, 1, static_cast<size_t>(n));
    lane.convolution.process(juce::dsp::ProcessContextReplacing<float>(block));
    dsp::recoverIfOutOfRange(samples, n, [&lane] { lane.convolution.reset(); });
}

void CabinetConvolution::process(float* samples, int n) noexcept
{
    auto& now = lanes[static_cast<size_t>(playing)];
    if (! switching)
    {
        run(now, samples, n);
        return;
    }
    float* next = incoming.getWritePointer(0);
    std::copy(samples, samples + n, next);
    run(now, samples, n);
    run(lanes[static_cast<size_t>(1 - playing)], next, n);
    int i = std::min(n, warmUpLeft);
    warmUpLeft -= i;
    for (; i < n; ++i)
        samples[i] += (next[i] - samples[i]) * crossing.next(false);
    if (warmUpLeft == 0 && crossing.settled())
        switchAtOnce();
}
} // namespace velvane
