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
#include <numeric>

namespace
{
using velvane::dsp::dbToGain;

constexpr double kCaptureRate = 48000.0; // the rate the reported latency is computed for
constexpr double kFadeSeconds = 0.03;
// A capture's output past the limit: the fade from its last good sample to silence, and
// the fade back in once its model has started again, along an S-curve.
constexpr double kRecoveryFadeSeconds = 0.002;
// How long after it started again a capture whose output goes past the limit once more,
// on a guitar's input, counts as broken.
constexpr double kWatchSeconds = 0.05;
// A model that starts again runs its silence this many times faster than the host's
// time: twice the work of a chunk, as much as a crossfade between two captures costs.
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

// Finite by its bit pattern, so that the test survives any floating-point
// optimisation flags the build may use.
bool isFiniteBits(float x) noexcept
{
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return (bits & 0x7f800000u) != 0x7f800000u;
}

bool isFiniteBits(double x) noexcept
{
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return (bits & 0x7ff0000000000000ull) != 0x7ff0000000000000ull;
}

bool isPast(float x, float limit) noexcept
{
    std::uint32_t bits, limitBits;
    std::memcpy(&bits, &x, sizeof bits);
    std::memcpy(&limitBits, &limit, sizeof limitBits);
    return (bits & 0x7fffffffu) > limitBits;
}

// The first of the n samples past +-limit or not a finite number; n when there is none.
int firstPast(const float* x, int n, float limit) noexcept
{
    return static_cast<int>(std::find_if(x, x + n, [=](float v) { return isPast(v, limit); }) - x);
}

bool allFinite(const float* x, int n) noexcept
{
    return std::all_of(x, x + n, [](float v) { return isFiniteBits(v); });
}

// The S-curve from 0 to 1 over `length` samples, at its sample k (0 the first).
float sCurve(int k, int length) noexcept
{
    const float u = std::min(1.0f, static_cast<float>(k + 1) / static_cast<float>(length));
    return u * u * (3.0f - 2.0f * u);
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
    if (!isFiniteBits(x))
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
        configureSlot(slot, nullptr);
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
    recoveryFade = std::max(1, static_cast<int>(rate * kRecoveryFadeSeconds));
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
    slot.watchLeft = 0;
    slot.recentPeaks[0] = slot.recentPeaks[1] = slot.lastModelOutput = 0.0f;
    slot.rise = slot.fall = -1;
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
    // One that starts again fades in from silence after its own silence instead.
    if (flushLeft == 0)
        primeAtRest(slot);
}

void CaptureEngine::primeAtRest(ModelSlot& slot) noexcept
{
    if (!slot.resample && slot.padDelay == 0)
        return; // nothing delayed: the model's first output is heard first
    double* in = slot.modelInput.data();
    double* out = slot.modelOutput.data();
    in[0] = 0.0;
    slot.capture->model->Process(&in, &out, 1);
    const double rest = isFiniteBits(out[0]) && std::abs(out[0]) <= kCaptureLimit ? out[0] : 0.0;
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
    slot.rise = -1;
}

void CaptureEngine::restartModel(ModelSlot& slot) noexcept
{
    const double rate = usableRate(slot.capture->runSampleRate) ? slot.capture->runSampleRate : hostSampleRate;
    const int warmUp = slot.capture->model->WarmUpSampleCount();
    slot.flushLeft = std::clamp(warmUp, 0, static_cast<int>(std::min(rate * kMaxFlushSeconds, 1.0e9)));
    // Every sample the conversion reads from its rings is one written since its counts
    // were 0, so the rings keep what they hold; of the pad delay, the samples read next
    // are cleared.
    slot.inputCount = slot.modelCount = slot.outputCount = 0;
    slot.primed = false;
    for (int k = 1; k <= slot.padDelay; ++k)
        slot.padRing[(slot.padCount - static_cast<std::uint64_t>(k)) & slot.padMask] = 0.0f;
    slot.gainsSet = false;
    slot.watchLeft = watchLength;
    slot.loudInput = false;
    slot.recentPeaks[0] = slot.recentPeaks[1] = slot.lastModelOutput = 0.0f;
    slot.rise = slot.flushLeft > 0 ? -1 : 0;
}

void CaptureEngine::flushModel(ModelSlot& slot, int n) noexcept
{
    int left = std::min(slot.flushLeft, kFlushSpeed * n);
    slot.flushLeft -= left;
    double* in = slot.modelInput.data();
    double* out = slot.modelOutput.data();
    while (left > 0)
    {
        const int len = std::min(left, kModelBlock);
        std::fill(in, in + len, 0.0); // a model may overwrite its input
        slot.capture->model->Process(&in, &out, len);
        left -= len;
    }
    if (slot.flushLeft == 0)
        slot.rise = 0;
}

void CaptureEngine::restart() noexcept
{
    for (int k = 1; k <= reportedLatency; ++k)
        dryRing[(totalSamples - static_cast<std::uint64_t>(k)) & dryMask] = 0.0f;
    for (auto& slot : slots)
        if (slot.runsModel)
        {
            restartModel(slot);
            // The caller silenced what the slot last gave, and the slot's own output
            // played no part in why it starts again.
            slot.fall = -1;
            slot.watchLeft = 0;
        }
}

void CaptureEngine::applyFades(ModelSlot& slot, float* output, int n) noexcept
{
    if (slot.rise >= 0)
    {
        const int end = std::min(n, recoveryFade - slot.rise);
        for (int j = 0; j < end; ++j)
            output[j] *= sCurve(slot.rise + j, recoveryFade);
        slot.rise = end < n ? -1 : slot.rise + end;
    }
    if (slot.fall >= 0)
    {
        const int end = std::min(n, recoveryFade - slot.fall);
        for (int j = 0; j < end; ++j)
            output[j] += slot.fallFrom * (1.0f - sCurve(slot.fall + j, recoveryFade));
        slot.fall = end < n ? -1 : slot.fall + end;
    }
}

void CaptureEngine::dropFrom(ModelSlot& slot, float* output, int good, int n, bool lastDropped, bool broken) noexcept
{
    // After applyFades: the fade starts from the sample as it was heard.
    slot.fallFrom = good > 0 ? output[good - 1] : (lastDropped ? 0.0f : slot.lastOutput);
    slot.fall = 0;
    slot.rise = -1;
    std::fill(output + good, output + n, 0.0f);
    applyFades(slot, output + good, n - good);
    if (broken)
        mute(slot);
    else
        restartModel(slot);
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
        const int n = std::min(numSamples, maxBlockSize);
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
        const int n = std::min(numSamples, maxBlockSize);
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

    processSlot(active, inputCopy.data(), activeOutput.data(), n, driveDb, driveRamp, target);

    if (! crossfade.settled())
    {
        processSlot(fading, inputCopy.data(), fadingOutput.data(), n, driveDb, driveRamp, target);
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

void CaptureEngine::processSlot(ModelSlot& slot, const float* input, float* output, int n, float driveDb,
                                const float* driveRamp, std::optional<float> target) noexcept
{
    if (slot.muted || slot.flushLeft > 0)
    {
        if (!slot.muted)
            flushModel(slot, n);
        std::fill(output, output + n, 0.0f);
        applyFades(slot, output, n);
        slot.lastOutput = output[n - 1];
        return;
    }
    if (!slot.runsModel)
    {
        for (int j = 0; j < n; ++j)
            output[j] = dryRing[(totalSamples + static_cast<std::uint64_t>(j)
                                 - static_cast<std::uint64_t>(reportedLatency)) & dryMask];
        return;
    }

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

    if (slot.resample)
    {
        runConverted(slot, input, output, n, gains);
    }
    else
    {
        double* in = slot.modelInput.data();
        double* out = slot.modelOutput.data();
        for (int start = 0; start < n; start += kModelBlock)
        {
            const int len = std::min(kModelBlock, n - start);
            for (int j = 0; j < len; ++j)
                in[j] = modelInput(static_cast<double>(input[start + j]) * static_cast<double>(gains[start + j]));
            capture.model->Process(&in, &out, len);
            for (int j = 0; j < len; ++j)
                output[start + j] = toFloat(out[j]);
        }
    }

    // An output past kCaptureLimit, or not a finite number: the chunk is kept up to where
    // its output rose far above what the capture gave before (to twice the loudest
    // output of the quieter of the last two chunks, and past full scale): a note that
    // drove it there plays until then, and of a glitch upstream, which drives it there
    // within a few samples, nothing but its first plays. What follows is dropped
    // (dropFrom). The capture is broken when the output is not a finite number, or when
    // it started again just now and its input since has stayed within a guitar's reach;
    // else it starts again. (Starting a model again with its own Reset may allocate; it
    // runs silence instead.)
    if (slot.watchLeft > 0 && !velvane::dsp::allWithin(input, n, kGuitarInputPeak))
        slot.loudInput = true;
    int good = n;
    bool broken = false, lastDropped = false;
    const float peak = velvane::dsp::peakOf(output, n);
    if (!(peak <= kCaptureLimit))
    {
        const float onset =
            std::min(kCaptureLimit, std::max(1.0f, 2.0f * std::min(slot.recentPeaks[0], slot.recentPeaks[1])));
        const int first = firstPast(output, n, onset);
        lastDropped = first == 0 && isPast(slot.lastModelOutput, onset);
        broken = !allFinite(output + first, n - first) || (slot.watchLeft > 0 && !slot.loudInput);
        std::fill(output + first, output + n, 0.0f); // nothing of them enters the pad delay
        good = std::min(n, first + slot.padDelay);
    }
    slot.watchLeft = std::max(0, slot.watchLeft - n);
    slot.recentPeaks[1] = slot.recentPeaks[0];
    slot.recentPeaks[0] = peak <= kCaptureLimit ? peak : kCaptureLimit;
    slot.lastModelOutput = output[n - 1];

    // Pad to the reported latency, then level. For the processor's target the
    // levelling gain is +24 dB at most; a caller's absurd target could still carry
    // an output within the limit past the float range, and such a sample becomes 0.
    const float outStart = slot.outputGain;
    const float outStep = (outGain - outStart) / static_cast<float>(n);
    const int pad = slot.padDelay;
    for (int j = 0; j < n; ++j)
    {
        float v = output[j];
        if (pad > 0)
        {
            slot.padRing[slot.padCount & slot.padMask] = v;
            v = slot.padRing[(slot.padCount - static_cast<std::uint64_t>(pad)) & slot.padMask];
            ++slot.padCount;
        }
        const float y = v * (outStart + outStep * static_cast<float>(j + 1));
        output[j] = isFiniteBits(y) ? y : 0.0f;
    }

    slot.inputGain = inGain;
    slot.outputGain = outGain;
    applyFades(slot, output, n);
    if (good < n)
        dropFrom(slot, output, good, n, lastDropped, broken);
    slot.lastOutput = output[n - 1];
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
        slot.modelCount += len;
        if (len < kModelBlock)
            break;
    }

    // c. Back to the host rate, `latency` samples late. Before the model's first sample
    //    the output ring holds its output at rest when the slot was primed, and nothing
    //    (the reads stop at its start) when it starts again.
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
                        v = ringDot(toHost.weights.data() + p * toHost.stride, outRing, slot.outputMask, lo, count);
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
                }
            }
        }
        output[j] = toFloat(v);
    }
}
