#include "capture/CaptureEngine.h"

#include "capture/MachineSettings.h"
#include "dsp/DspUtil.h"
#include "dsp/FiniteGuard.h"
#include "nam/dsp.h"
#include "nam/simd/simd.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>

namespace
{
using velvane::dsp::dbToGain;
using velvane::dsp::isFinite;

constexpr double kCaptureRate = 48000.0; // the rate the reported latency is computed for
constexpr double kFadeSeconds = 0.03;
// A capture's output past the limit: the fade from the last sample heard before it to
// silence, and the fade back in from the first sample its model plays once it has started
// again.
constexpr double kRecoveryFadeSeconds = 0.002;
// How long after it plays again a capture whose output goes past the limit once more, on a
// guitar's input, counts as broken.
constexpr double kWatchSeconds = 0.05;
// A model that starts again runs its silence this many times faster than the host's time:
// twice the work of a chunk, as much as a crossfade between two captures costs. (Where the
// model's own output showed the fault, the model has run on to the end of the engine's
// piece already: its silence runs at the host's pace for the longest piece, kModelBlock
// samples, first.)
constexpr int kFlushSpeed = 2;
// The longest silence a model that starts again runs, in seconds of its own rate.
constexpr double kMaxFlushSeconds = 1.0;
constexpr double kMaxCutoffHz = 20500.0;
constexpr double kCutoffFraction = 0.45;
// Latencies are kept well inside int range and the rings stay of sane size even
// for absurd host rates; real rates (up to 768 kHz) give at most a few hundred.
constexpr double kMaxLatency = 65536.0;
// Room for the shortest piece, in host samples, that the rings must have before
// a pair of rates counts as unusable.
constexpr double kMinConvertPiece = 16.0;

std::uint64_t nextPowerOfTwo(std::uint64_t n)
{
    std::uint64_t p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

bool usableRate(double rate)
{
    return std::isfinite(rate) && rate > 0.0;
}

// Model outputs are doubles; one beyond the float range becomes an infinity
// here (explicitly, not by an out-of-range conversion), which mutes the capture.
float toFloat(double x) noexcept
{
    return std::abs(x) <= static_cast<double>(FLT_MAX) ? static_cast<float>(x) : HUGE_VALF;
}

// A model input: limited to +-kCaptureLimit, and 0 when it is not a number (or
// infinite), which would poison the model's state for good.
double modelInput(double x) noexcept
{
    constexpr double limit = CaptureEngine::kCaptureLimit;
    if (!isFinite(x))
        return 0.0;
    return x > limit ? limit : (x < -limit ? -limit : x);
}

// I0 by its power series, 40 terms.
double besselI0(double z)
{
    double sum = 0.0;
    double term = 1.0; // (z/2)^k / k!
    for (int k = 0; k < 40; ++k)
    {
        if (k > 0)
            term *= (z * 0.5) / k;
        sum += term * term;
    }
    return sum;
}

std::vector<double> buildKernel()
{
    std::vector<double> table(CaptureEngine::kKernelSize, 0.0);
    constexpr double i0OfBeta = 1093.5883545113745;
    constexpr double pi = 3.14159265358979323846;
    for (int i = 0; i < CaptureEngine::kKernelSize; ++i)
    {
        const double x = static_cast<double>(i) / CaptureEngine::kKernelPointsPerZero;
        const double sinc = (i == 0) ? 1.0 : std::sin(pi * x) / (pi * x);
        const double r = x / CaptureEngine::kKernelZeros;
        const double window = (r < 1.0) ? besselI0(9.0 * std::sqrt(1.0 - r * r)) / i0OfBeta : 0.0;
        table[static_cast<size_t>(i)] = sinc * window;
    }
    return table;
}

// The kernel at f table points (f >= 0), linearly interpolated; 0 past the end.
inline double kernelPoint(const double* kernel, double f) noexcept
{
    if (!(f < CaptureEngine::kKernelSize - 1))
        return 0.0;
    const auto g = static_cast<int>(f);
    return kernel[g] + (kernel[g + 1] - kernel[g]) * (f - static_cast<double>(g));
}

// Sum of kernel(|centre - s| x cutoff) x ring[s] over s in [lo, hi], on the
// engine's vector kernels (the tier the machine supports).
inline double convolve(const double* kernel, const double* ring, std::uint64_t mask, double centre, std::int64_t lo,
                       std::int64_t hi, double cutoff) noexcept
{
    const nam::simd::SincDotArgs args { kernel, CaptureEngine::kKernelSize, ring, mask, centre, lo, hi,
                                        cutoff * CaptureEngine::kKernelPointsPerZero };
    return nam::simd::kernels().sinc_dot(args);
}

// Sum over i < n of weights[i] x ring[(first + i) & mask], as one or two dot
// products where the run wraps.
inline double ringDot(const double* weights, const double* ring, std::uint64_t mask, std::int64_t first, int n) noexcept
{
    const auto& k = nam::simd::kernels();
    const std::uint64_t start = static_cast<std::uint64_t>(first) & mask;
    const auto head = static_cast<long>(std::min<std::uint64_t>(static_cast<std::uint64_t>(n), mask + 1 - start));
    double sum = k.dot(weights, ring + start, head);
    if (head < n)
        sum += k.dot(weights + head, ring, n - head);
    return sum;
}

} // namespace

int resamplerLatencySamples(double hostRate, double modelRate)
{
    if (!usableRate(hostRate) || !usableRate(modelRate))
        return 0;
    if (std::abs(hostRate - modelRate) < 1.0)
        return 0;
    const double fc = std::min(std::min(hostRate, modelRate) * kCutoffFraction, kMaxCutoffHz);
    const double latency = std::ceil(hostRate * CaptureEngine::kKernelZeros / fc) + 2.0;
    return static_cast<int>(std::min(latency, kMaxLatency));
}

const double* CaptureEngine::resamplingKernel()
{
    static const std::vector<double> table = buildKernel();
    return table.data();
}

double CaptureEngine::kernelAt(double t) noexcept
{
    return kernelPoint(resamplingKernel(), std::abs(t) * kKernelPointsPerZero);
}

oanam::LoadedCapture* CaptureEngine::noCapture() noexcept
{
    // A distinct address that is never a capture; it is never dereferenced.
    alignas(std::max_align_t) static char tag;
    return reinterpret_cast<oanam::LoadedCapture*>(&tag);
}

void CaptureEngine::deleteCapture(oanam::LoadedCapture* capture)
{
    if (capture != nullptr && capture != noCapture())
        delete capture;
}

CaptureEngine::CaptureEngine() : kernel(resamplingKernel())
{
    // Buffers for the default rate and block size, so that a call before
    // prepare is safe (it passes the input through).
    allocate();
    crossfade.prepare(kCaptureRate, kFadeSeconds);
    for (auto& slot : slots)
    {
        slot.rise.prepare(kCaptureRate, kRecoveryFadeSeconds);
        slot.fall.prepare(kCaptureRate, kRecoveryFadeSeconds, true);
        configureSlot(slot, nullptr);
    }
}

CaptureEngine::~CaptureEngine()
{
    for (auto& slot : slots)
    {
        deleteCapture(slot.capture);
        slot.capture = nullptr;
    }
    deleteCapture(pending.exchange(nullptr));
    deleteCapture(retired.exchange(nullptr));
}

void CaptureEngine::allocate()
{
    const auto block = static_cast<std::uint64_t>(maxBlockSize);
    // The delay lines must hold a whole chunk plus the longest delay read back.
    const auto delaySpan = block + static_cast<std::uint64_t>(std::max(1024, reportedLatency + 1));
    for (auto& slot : slots)
    {
        slot.inputRing.assign(nextPowerOfTwo(4 * block + 4096), 0.0);
        slot.inputMask = slot.inputRing.size() - 1;
        slot.outputRing.assign(nextPowerOfTwo(16 * (block + kModelBlock)), 0.0);
        slot.outputMask = slot.outputRing.size() - 1;
        slot.modelInput.assign(kModelBlock, 0.0);
        slot.modelOutput.assign(kModelBlock, 0.0);
        slot.padRing.assign(nextPowerOfTwo(delaySpan), 0.0f);
        slot.padMask = slot.padRing.size() - 1;
        for (auto* phases : { &slot.toModel, &slot.toHost })
        {
            phases->first.assign(kMaxPhases, 0);
            phases->count.assign(kMaxPhases, 0);
            phases->weights.assign(kMaxPhaseWeights, 0.0);
            phases->active = false;
        }
    }
    inputCopy.assign(block, 0.0f);
    activeOutput.assign(block, 0.0f);
    inputGains.assign(block, 0.0f);
    fadingOutput.assign(block, 0.0f);
    dryRing.assign(nextPowerOfTwo(delaySpan), 0.0f);
    dryMask = dryRing.size() - 1;
}

void CaptureEngine::prepare(double rate, int blockSize)
{
    if (!usableRate(rate))
        rate = kCaptureRate;
    hostSampleRate = rate;
    maxBlockSize = std::max(1, blockSize);
    reportedLatency = resamplerLatencySamples(rate, kCaptureRate);
    latencySamples.exchange(reportedLatency);

    allocate();
    crossfade.prepare(rate, kFadeSeconds);
    for (auto& slot : slots)
    {
        slot.rise.prepare(rate, kRecoveryFadeSeconds);
        slot.fall.prepare(rate, kRecoveryFadeSeconds, true);
    }
    watchLength = std::max(1, static_cast<int>(rate * kWatchSeconds));

    for (auto& slot : slots)
    {
        if (slot.capture != nullptr && !(std::abs(slot.capture->hostSampleRate - rate) <= 1.0))
        {
            deleteCapture(slot.capture);
            slot.capture = nullptr;
        }
        configureSlot(slot, slot.capture);
    }
    hasCapture.store(slots[activeSlot].capture != nullptr);
    activeMuted.store(slots[activeSlot].muted);

    std::fill(dryRing.begin(), dryRing.end(), 0.0f);
    totalSamples = 0;
    crossfade.settle();
}

void CaptureEngine::ModelSlot::reset() noexcept
{
    std::fill(inputRing.begin(), inputRing.end(), 0.0);
    std::fill(outputRing.begin(), outputRing.end(), 0.0);
    std::fill(modelInput.begin(), modelInput.end(), 0.0);
    std::fill(modelOutput.begin(), modelOutput.end(), 0.0);
    std::fill(padRing.begin(), padRing.end(), 0.0f);
    inputCount = modelCount = outputCount = 0;
    faultAt = -1;
    padCount = 0;
    primed = false;
    inputGain = outputGain = 1.0f;
    gainsSet = false;
}

void CaptureEngine::configureSlot(ModelSlot& slot, oanam::LoadedCapture* capture) noexcept
{
    // A muted capture stays muted when its slot is configured again (prepare): its
    // model may hold non-finite state, and it must not burst on again.
    slot.muted = slot.muted && capture != nullptr && capture == slot.capture;
    // One that was starting again goes on running its silence: its model may still hold
    // what drove it there.
    const int flushLeft = capture == slot.capture ? slot.flushLeft : 0;
    slot.flushLeft = 0;
    slot.capture = capture;
    slot.reset();
    slot.slowLeft = 0;
    slot.watchLeft = 0;
    slot.rise.settle();
    slot.fall.settle(true);
    slot.lastOutput = 0.0f;
    slot.resample = false;
    slot.toModel.active = slot.toHost.active = false;
    slot.latency = 0;
    slot.runsModel = false;
    slot.padDelay = reportedLatency;
    if (capture == nullptr || capture->model == nullptr || slot.muted)
        return;

    if (capture->resample)
    {
        const double r = capture->runSampleRate;
        if (!usableRate(r))
            return; // nothing sensible to convert to: plays like no capture
        const double fc = std::min(std::min(r, hostSampleRate) * kCutoffFraction, kMaxCutoffHz);
        const double ratio = r / hostSampleRate;
        const double hostCutoff = 2.0 * fc / hostSampleRate;
        const double modelCutoff = 2.0 * fc / r;
        const double hostHalfWidth = kKernelZeros / hostCutoff;
        const double modelHalfWidth = kKernelZeros / modelCutoff;
        const int latency = resamplerLatencySamples(hostSampleRate, r);

        // The kernels must fit in the rings. A piece of P host samples needs the
        // input ring to hold P plus one kernel span of host samples, and the
        // output ring every model sample from the oldest one an output of the
        // piece reads up to the newest one produced: (P + latency + 2) x ratio
        // plus a half kernel. Rates so far apart that the rings have no room even
        // for a short piece are not converted at all rather than read back
        // through wrapped rings. The rings are sized from the prepared block
        // (prepare), so whether such rates convert can depend on it; the pieces
        // themselves need not, since converting sample by sample is as exact as
        // in long pieces. Chunks are converted in pieces of the largest P that
        // fits (the whole chunk for every common pair of rates).
        const double inputRoom = static_cast<double>(slot.inputRing.size()) - (2.0 * hostHalfWidth + 1.0 / ratio + 4.0);
        const double outputRoom =
            (static_cast<double>(slot.outputRing.size()) - modelHalfWidth - 4.0) / ratio - latency - 2.0;
        const double room = std::min(inputRoom, outputRoom);
        if (!(room >= kMinConvertPiece))
            return;
        const double piece = std::min(room, static_cast<double>(maxBlockSize));

        configurePhases(slot.toModel, hostSampleRate, r, hostHalfWidth, hostCutoff);
        configurePhases(slot.toHost, r, hostSampleRate, modelHalfWidth, modelCutoff);
        slot.convertPiece = static_cast<int>(piece);
        slot.resample = true;
        slot.ratio = ratio;
        slot.hostCutoff = hostCutoff;
        slot.modelCutoff = modelCutoff;
        slot.hostHalfWidth = hostHalfWidth;
        slot.modelHalfWidth = modelHalfWidth;
        slot.latency = latency;
    }
    slot.runsModel = true;
    slot.padDelay = std::max(0, reportedLatency - slot.latency);
    slot.flushLeft = flushLeft;
    // One that starts again fades in after its own silence instead, from the first sample
    // its model plays.
    if (flushLeft == 0)
        primeAtRest(slot);
    else
        waitForTheModel(slot);
}

void CaptureEngine::primeAtRest(ModelSlot& slot) noexcept
{
    if (!slot.resample && slot.padDelay == 0)
        return; // nothing delayed: the model's first output is heard first
    double* in = slot.modelInput.data();
    double* out = slot.modelOutput.data();
    in[0] = 0.0;
    slot.capture->model->Process(&in, &out, 1);
    const double rest = isFinite(out[0]) && std::abs(out[0]) <= kCaptureLimit ? out[0] : 0.0;
    if (slot.resample)
    {
        // Every model sample the first outputs read before the model's first: those of
        // the first `latency` outputs (before the conversion's start) and their kernels.
        const double before = (slot.latency + 2) * slot.ratio + slot.modelHalfWidth + 2.0;
        const auto span = std::min(static_cast<std::uint64_t>(before), slot.outputMask / 2);
        for (std::uint64_t k = 1; k <= span; ++k)
            slot.outputRing[(0 - k) & slot.outputMask] = rest;
        slot.primed = true;
    }
    for (int k = 1; k <= slot.padDelay; ++k)
        slot.padRing[(slot.padCount - static_cast<std::uint64_t>(k)) & slot.padMask] = static_cast<float>(rest);
}

void CaptureEngine::mute(ModelSlot& slot) noexcept
{
    slot.muted = true;
    slot.runsModel = false;
    slot.flushLeft = 0;
}

void CaptureEngine::waitForTheModel(ModelSlot& slot) noexcept
{
    slot.rise.settle(true);
    slot.rise.hold(slot.latency + slot.padDelay);
}

void CaptureEngine::restartModel(ModelSlot& slot, int slowHostSamples) noexcept
{
    const double rate = usableRate(slot.capture->runSampleRate) ? slot.capture->runSampleRate : hostSampleRate;
    const int warmUp = slot.capture->model->WarmUpSampleCount();
    slot.flushLeft = std::clamp(warmUp, 0, static_cast<int>(std::min(rate * kMaxFlushSeconds, 1.0e9)));
    slot.slowLeft = slowHostSamples;
    // (The model's own Reset may allocate: it runs silence instead.) Every sample the
    // conversion reads from its rings is one written since its counts were 0, so the rings
    // keep what they hold; of the pad delay, the samples read next (what the model gave
    // since the fault) are cleared.
    slot.inputCount = slot.modelCount = slot.outputCount = 0;
    slot.faultAt = -1;
    slot.primed = false;
    for (int k = 1; k <= slot.padDelay; ++k)
        slot.padRing[(slot.padCount - static_cast<std::uint64_t>(k)) & slot.padMask] = 0.0f;
    slot.watchLeft = watchLength;
    slot.loudInput = false;
    waitForTheModel(slot);
}

int CaptureEngine::flushModel(ModelSlot& slot, int n) noexcept
{
    // Model samples of silence run in the n host samples, and the host samples they take.
    const int slow = std::min(slot.slowLeft, n);
    int samples = slot.flushLeft, taken = slot.flushLeft;
    if (slot.flushLeft > slow)
    {
        const int fast = std::min(slot.flushLeft - slow, kFlushSpeed * (n - slow));
        samples = slow + fast;
        taken = slow + (fast + kFlushSpeed - 1) / kFlushSpeed;
    }
    slot.flushLeft -= samples;
    slot.slowLeft -= std::min(slot.slowLeft, taken);
    double* in = slot.modelInput.data();
    double* out = slot.modelOutput.data();
    while (samples > 0)
    {
        const int len = std::min(samples, kModelBlock);
        std::fill(in, in + len, 0.0); // a model may overwrite its input
        slot.capture->model->Process(&in, &out, len);
        samples -= len;
    }
    return taken;
}

void CaptureEngine::restart() noexcept
{
    for (int k = 1; k <= reportedLatency; ++k)
        dryRing[(totalSamples - static_cast<std::uint64_t>(k)) & dryMask] = 0.0f;
    // A capture fading out has had its part: the caller silenced it, and it isn't started
    // again, so that the recovery costs no more than one model's silence.
    crossfade.settle();
    ModelSlot& active = slots[activeSlot];
    if (active.runsModel)
    {
        restartModel(active, 0);
        // The caller silenced what the slot last gave, and the slot's own output played no
        // part in why it starts again.
        active.fall.settle(true);
        active.watchLeft = 0;
    }
}

bool CaptureEngine::isMuted() const noexcept
{
    // `pending` first: once it is found empty, the mute read next is that of the
    // capture taken from it or a later one (activeMuted is cleared before the take).
    return pending.load(std::memory_order_acquire) == nullptr && activeMuted.load(std::memory_order_acquire);
}

void CaptureEngine::configurePhases(ModelSlot::Phases& phases, double from, double to, double halfWidth,
                                    double cutoff) const noexcept
{
    phases.active = false;
    auto whole = [](double rate) { return rate >= 1.0 && rate < 1e7 && std::abs(rate - std::round(rate)) < 1e-9; };
    if (!whole(from) || !whole(to) || phases.weights.empty())
        return;
    const auto a = static_cast<std::int64_t>(std::llround(from));
    const auto b = static_cast<std::int64_t>(std::llround(to));
    const std::int64_t g = std::gcd(a, b);
    // Target sample u = k x period + j sits at source position k x advance + j x a / b.
    const std::int64_t period = b / g, advance = a / g;
    if (period > kMaxPhases)
        return;
    int stride = 0;
    for (std::int64_t j = 0; j < period; ++j)
    {
        const double centre = static_cast<double>(j * advance) / static_cast<double>(period);
        const auto lo = static_cast<std::int64_t>(std::ceil(centre - halfWidth));
        const auto hi = static_cast<std::int64_t>(std::floor(centre + halfWidth));
        phases.first[static_cast<size_t>(j)] = lo;
        phases.count[static_cast<size_t>(j)] = static_cast<int>(hi - lo + 1);
        stride = std::max(stride, static_cast<int>(hi - lo + 1));
    }
    if (stride <= 0 || period * stride > kMaxPhaseWeights)
        return;
    const double scale = cutoff * kKernelPointsPerZero;
    for (std::int64_t j = 0; j < period; ++j)
    {
        const double centre = static_cast<double>(j * advance) / static_cast<double>(period);
        double* w = phases.weights.data() + j * stride;
        const std::int64_t lo = phases.first[static_cast<size_t>(j)];
        const int count = phases.count[static_cast<size_t>(j)];
        for (int i = 0; i < stride; ++i)
            w[i] = i < count ? cutoff * kernelPoint(kernel, std::abs(centre - static_cast<double>(lo + i)) * scale) : 0.0;
    }
    phases.period = period;
    phases.advance = advance;
    phases.stride = stride;
    phases.active = true;
}

void CaptureEngine::setPendingCapture(std::unique_ptr<oanam::LoadedCapture> capture)
{
    oanam::LoadedCapture* posted = capture != nullptr ? capture.release() : noCapture();
    deleteCapture(pending.exchange(posted, std::memory_order_acq_rel));
}

std::unique_ptr<oanam::LoadedCapture> CaptureEngine::takeRetiredCapture()
{
    return std::unique_ptr<oanam::LoadedCapture>(retired.exchange(nullptr, std::memory_order_acq_rel));
}

void CaptureEngine::process(float* samples, int numSamples, float driveDb,
                            std::optional<float> targetLoudnessDb) noexcept
{
    if (samples == nullptr || numSamples <= 0)
        return;
    while (numSamples > 0)
    {
        const int n = std::min(numSamples, longestPiece());
        processChunk(samples, n, driveDb, nullptr, targetLoudnessDb);
        samples += n;
        numSamples -= n;
    }
}

void CaptureEngine::process(float* samples, int numSamples, const float* driveDb,
                            std::optional<float> targetLoudnessDb) noexcept
{
    if (samples == nullptr || driveDb == nullptr || numSamples <= 0)
        return;
    while (numSamples > 0)
    {
        const int n = std::min(numSamples, longestPiece());
        processChunk(samples, n, driveDb[n - 1], driveDb, targetLoudnessDb);
        samples += n;
        driveDb += n;
        numSamples -= n;
    }
}

void CaptureEngine::settle() noexcept
{
    retireAndTakePosted(false);
}

void CaptureEngine::retireAndTakePosted(bool fadeIn) noexcept
{
    ModelSlot* inactive = &slots[1 - activeSlot];

    // Retire a capture that has finished fading out; the timer deletes it.
    if (crossfade.settled() && inactive->capture != nullptr)
    {
        oanam::LoadedCapture* expected = nullptr;
        if (retired.compare_exchange_strong(expected, inactive->capture, std::memory_order_acq_rel))
        {
            inactive->capture = nullptr;
            inactive->runsModel = false;
            inactive->muted = false;
        }
    }

    // Take a posted capture (or the switch to none) once the way is clear. Only this
    // thread empties `pending`, so a capture seen there is still there to take.
    if (crossfade.settled() && inactive->capture == nullptr && pending.load(std::memory_order_acquire) != nullptr)
    {
        activeMuted.store(false, std::memory_order_release);
        oanam::LoadedCapture* posted = pending.exchange(nullptr, std::memory_order_acq_rel);
        oanam::LoadedCapture* capture = posted == noCapture() ? nullptr : posted;
        if (capture != nullptr && !(std::abs(capture->hostSampleRate - hostSampleRate) <= 1.0))
        {
            // Built for another host rate: never played, retired next call.
            inactive->capture = capture;
            inactive->runsModel = false;
        }
        else
        {
            configureSlot(*inactive, capture);
            crossfade.settle(fadeIn);
            activeSlot = 1 - activeSlot;
            hasCapture.store(capture != nullptr, std::memory_order_release);
        }
    }
}

void CaptureEngine::processChunk(float* samples, int n, float driveDb, const float* driveRamp,
                                 std::optional<float> target) noexcept
{
    retireAndTakePosted(true);

    ModelSlot& active = slots[activeSlot];
    ModelSlot& fading = slots[1 - activeSlot];

    for (int i = 0; i < n; ++i)
    {
        dryRing[(totalSamples + static_cast<std::uint64_t>(i)) & dryMask] = samples[i];
        inputCopy[static_cast<size_t>(i)] = samples[i];
    }

    processSlot(active, inputCopy.data(), activeOutput.data(), n, driveDb, driveRamp, target, false);

    if (! crossfade.settled())
    {
        processSlot(fading, inputCopy.data(), fadingOutput.data(), n, driveDb, driveRamp, target, true);
        for (int i = 0; i < n; ++i)
        {
            const float b = crossfade.next(false);
            samples[i] = (1.0f - b) * fadingOutput[static_cast<size_t>(i)] + b * activeOutput[static_cast<size_t>(i)];
        }
    }
    else
    {
        std::copy(activeOutput.begin(), activeOutput.begin() + n, samples);
    }

    if (active.muted)
        activeMuted.store(true, std::memory_order_release);
    totalSamples += static_cast<std::uint64_t>(n);
}

// The slot's chunk, sample by sample in what it decides (where a fault shows, where its
// model starts again and plays again), so that none of it depends on how the host cut its
// audio into chunks: in runs of samples that its model plays, runs of its model's silence
// after a fault, and silence once it is muted.
void CaptureEngine::processSlot(ModelSlot& slot, const float* input, float* output, int n, float driveDb,
                                const float* driveRamp, std::optional<float> target, bool fadingOut) noexcept
{
    if (slot.muted)
    {
        std::fill(output, output + n, 0.0f);
        fadeOut(slot, output, n);
        slot.lastOutput = output[n - 1];
        return;
    }
    if (!slot.runsModel)
    {
        playDryPath(output, n);
        return;
    }
    const GainRamp levelling = setGains(slot, n, driveDb, driveRamp, target);
    for (int j = 0; j < n;)
    {
        int done = n - j;
        Played played {};
        if (slot.muted)
        {
            std::fill(output + j, output + n, 0.0f);
        }
        else if (slot.flushLeft > 0)
        {
            done = flushModel(slot, done);
            std::fill(output + j, output + j + done, 0.0f);
        }
        else
        {
            played = playModel(slot, input + j, output + j, done, inputGains.data() + j, levelling, j);
            done = played.samples;
        }
        fadeOut(slot, output + j, done);
        j += done;
        if (played.fault)
        {
            // The output at j goes past the limit, or is not a number: it and what follows
            // are dropped, and the last sample heard fades to silence from there.
            slot.fallFrom = j > 0 ? output[j - 1] : slot.lastOutput;
            slot.fall.settle();
            output[j] = 0.0f;
            fadeOut(slot, output + j, 1);
            ++j;
            if (played.broken || fadingOut)
                mute(slot); // a capture fading out isn't started again: it has had its part
            else
                restartModel(slot, kModelBlock);
        }
    }
    slot.lastOutput = output[n - 1];
}

void CaptureEngine::playDryPath(float* output, int n) const noexcept
{
    for (int j = 0; j < n; ++j)
        output[j] = dryRing[(totalSamples + static_cast<std::uint64_t>(j) - static_cast<std::uint64_t>(reportedLatency))
                            & dryMask];
}

CaptureEngine::GainRamp CaptureEngine::setGains(ModelSlot& slot, int n, float driveDb, const float* driveRamp,
                                                std::optional<float> target) noexcept
{
    const oanam::LoadedCapture& capture = *slot.capture;
    float calibrationDb = 0.0f;
    if (capture.inputLevelDbu.has_value() && MachineSettings::calibrateInputFlag.load(std::memory_order_relaxed))
        calibrationDb = MachineSettings::interfaceDbuLevel.load(std::memory_order_relaxed)
                        - static_cast<float>(*capture.inputLevelDbu);
    const float inGain = dbToGain(driveDb + calibrationDb);
    const float outGain = target.has_value() ? dbToGain(*target - static_cast<float>(capture.playbackLoudness)) : 1.0f;
    if (!slot.gainsSet)
    {
        slot.inputGain = inGain;
        slot.outputGain = outGain;
        slot.gainsSet = true;
    }
    // The input gain of every sample: a ramp across the chunk, or the moving drive's.
    float* gains = inputGains.data();
    if (driveRamp != nullptr)
    {
        for (int j = 0; j < n; ++j)
            gains[j] = dbToGain(driveRamp[j] + calibrationDb);
    }
    else
    {
        const float inStart = slot.inputGain;
        const float inStep = (inGain - inStart) / static_cast<float>(n);
        for (int j = 0; j < n; ++j)
            gains[j] = inStart + inStep * static_cast<float>(j + 1);
    }
    const GainRamp levelling { slot.outputGain, (outGain - slot.outputGain) / static_cast<float>(n) };
    slot.inputGain = inGain;
    slot.outputGain = outGain;
    return levelling;
}

CaptureEngine::Played CaptureEngine::playModel(ModelSlot& slot, const float* input, float* output, int n,
                                               const float* gains, GainRamp levelling, int offset) noexcept
{
    runModel(slot, input, output, n, gains);
    padToLatency(slot, output, n);

    // A capture that plays again and goes past the limit within the watch, while its input
    // stayed within a guitar's reach, is broken, as is one whose output is not a number.
    const int fault = velvane::dsp::firstBeyond(output, n, kCaptureLimit);
    const int heard = std::min(n, fault + 1);
    if (slot.watchLeft > 0 && !velvane::dsp::allWithin(input, std::min(heard, slot.watchLeft), kGuitarInputPeak))
        slot.loudInput = true;
    Played played { fault, fault < n, false };
    if (played.fault)
        played.broken = !velvane::dsp::isFinite(output[fault]) || (slot.watchLeft > fault && !slot.loudInput);
    slot.watchLeft = std::max(0, slot.watchLeft - heard);

    level(slot, output, fault, levelling, offset);
    return played;
}

void CaptureEngine::runModel(ModelSlot& slot, const float* input, float* output, int n, const float* gains) noexcept
{
    if (slot.resample)
    {
        runConverted(slot, input, output, n, gains);
        return;
    }
    double* in = slot.modelInput.data();
    double* out = slot.modelOutput.data();
    for (int start = 0; start < n; start += kModelBlock)
    {
        const int len = std::min(kModelBlock, n - start);
        for (int j = 0; j < len; ++j)
            in[j] = modelInput(static_cast<double>(input[start + j]) * static_cast<double>(gains[start + j]));
        slot.capture->model->Process(&in, &out, len);
        for (int j = 0; j < len; ++j)
            output[start + j] = toFloat(out[j]);
    }
}

void CaptureEngine::padToLatency(ModelSlot& slot, float* output, int n) noexcept
{
    const int pad = slot.padDelay;
    if (pad <= 0)
        return;
    for (int j = 0; j < n; ++j)
    {
        slot.padRing[slot.padCount & slot.padMask] = output[j];
        output[j] = slot.padRing[(slot.padCount - static_cast<std::uint64_t>(pad)) & slot.padMask];
        ++slot.padCount;
    }
}

// Every sample levelled here lies within kCaptureLimit. For the processor's target the
// levelling gain is +24 dB at most; a caller's absurd target could still carry such a
// sample past the float range, and such a sample becomes 0.
void CaptureEngine::level(ModelSlot& slot, float* output, int n, GainRamp levelling, int offset) noexcept
{
    const float end = levelling.at(offset + n - 1);
    const bool finite = std::max(std::abs(levelling.start), std::abs(end)) <= FLT_MAX / kCaptureLimit;
    if (slot.rise.settled() && finite && std::equal_to<float>()(levelling.step, 0.0f))
    {
        // A steady gain (start + 0 x j, exactly): the usual case, in a loop that vectorises.
        for (int j = 0; j < n; ++j)
            output[j] *= levelling.start;
        return;
    }
    for (int j = 0; j < n; ++j)
    {
        float y = output[j] * levelling.at(offset + j);
        if (!slot.rise.settled())
            y *= slot.rise.next(false);
        output[j] = finite || velvane::dsp::isFinite(y) ? y : 0.0f;
    }
}

void CaptureEngine::fadeOut(ModelSlot& slot, float* output, int n) noexcept
{
    for (int j = 0; j < n && !slot.fall.silent(); ++j)
        output[j] += slot.fallFrom * slot.fall.next(true);
}

void CaptureEngine::runConverted(ModelSlot& slot, const float* input, float* output, int n,
                                 const float* gains) noexcept
{
    for (int start = 0; start < n; start += slot.convertPiece)
    {
        const int len = std::min(slot.convertPiece, n - start);
        convertPiece(slot, input + start, output + start, len, gains + start);
    }
}

void CaptureEngine::convertPiece(ModelSlot& slot, const float* input, float* output, int n,
                                 const float* gains) noexcept
{
    // a. Gained host-rate input into the input ring.
    for (int j = 0; j < n; ++j)
    {
        slot.inputRing[static_cast<std::uint64_t>(slot.inputCount + j) & slot.inputMask] =
            modelInput(static_cast<double>(input[j]) * static_cast<double>(gains[j]));
    }
    slot.inputCount += n;

    // b. Every model-rate sample whose kernel lies within the input so far, run
    //    through the model in blocks of at most kModelBlock.
    double* in = slot.modelInput.data();
    double* out = slot.modelOutput.data();
    const double* inRing = slot.inputRing.data();
    for (;;)
    {
        int len = 0;
        const ModelSlot::Phases& ph = slot.toModel;
        while (len < kModelBlock)
        {
            const std::int64_t m = slot.modelCount + len;
            if (ph.active)
            {
                const std::int64_t k = m / ph.period, j = m - k * ph.period;
                const std::int64_t lo = k * ph.advance + ph.first[static_cast<size_t>(j)];
                const int count = ph.count[static_cast<size_t>(j)];
                if (lo + count - 1 >= slot.inputCount)
                    break;
                if (lo >= 0)
                {
                    in[len++] = ringDot(ph.weights.data() + j * ph.stride, inRing, slot.inputMask, lo, count);
                    continue;
                }
            }
            const double centre = static_cast<double>(m) / slot.ratio;
            const auto hi = static_cast<std::int64_t>(std::floor(centre + slot.hostHalfWidth));
            if (hi >= slot.inputCount)
                break;
            const auto lo = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::ceil(centre - slot.hostHalfWidth)));
            in[len++] = slot.hostCutoff * convolve(kernel, inRing, slot.inputMask, centre, lo, hi, slot.hostCutoff);
        }
        if (len == 0)
            break;
        slot.capture->model->Process(&in, &out, len);
        for (int j = 0; j < len; ++j)
            slot.outputRing[static_cast<std::uint64_t>(slot.modelCount + j) & slot.outputMask] = out[j];
        if (slot.faultAt < 0)
        {
            const int fault = velvane::dsp::firstBeyond(out, len, static_cast<double>(kCaptureLimit));
            if (fault < len)
            {
                slot.faultAt = slot.modelCount + fault;
                slot.faultMark = isFinite(toFloat(out[fault])) ? 2.0f * kCaptureLimit : HUGE_VALF;
            }
        }
        slot.modelCount += len;
        if (len < kModelBlock)
            break;
    }

    // c. Back to the host rate, `latency` samples late. Before the model's first sample
    //    the output ring holds its output at rest when the slot was primed, and nothing
    //    (the reads stop at its start) when it starts again. An output whose kernel reaches
    //    a model sample past the limit (faultAt) is that fault, not the kernel's spread of
    //    it: the capture is dropped from the first output the fault would touch.
    const double* outRing = slot.outputRing.data();
    const ModelSlot::Phases& toHost = slot.toHost;
    for (int j = 0; j < n; ++j)
    {
        const std::int64_t o = slot.outputCount++ - slot.latency;
        double v = 0.0;
        if (o >= 0 || slot.primed)
        {
            bool done = false;
            if (toHost.active && o >= 0)
            {
                const std::int64_t k = o / toHost.period, p = o - k * toHost.period;
                const std::int64_t lo = k * toHost.advance + toHost.first[static_cast<size_t>(p)];
                const int count = toHost.count[static_cast<size_t>(p)];
                if (lo >= 0)
                {
                    if (lo + count - 1 < slot.modelCount)
                    {
                        v = ringDot(toHost.weights.data() + p * toHost.stride, outRing, slot.outputMask, lo, count);
                        if (slot.faultAt >= 0 && lo + count - 1 >= slot.faultAt)
                            v = slot.faultMark;
                    }
                    done = true;
                }
            }
            if (!done)
            {
                const double position = static_cast<double>(o) * slot.ratio;
                const auto hi = static_cast<std::int64_t>(std::floor(position + slot.modelHalfWidth));
                if (hi < slot.modelCount)
                {
                    const auto first = static_cast<std::int64_t>(std::ceil(position - slot.modelHalfWidth));
                    const auto lo = slot.primed ? first : std::max<std::int64_t>(0, first);
                    v = slot.modelCutoff * convolve(kernel, outRing, slot.outputMask, position, lo, hi, slot.modelCutoff);
                    if (slot.faultAt >= 0 && hi >= slot.faultAt)
                        v = slot.faultMark;
                }
            }
        }
        output[j] = toFloat(v);
    }
}
