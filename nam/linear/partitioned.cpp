/*
 * Convolves input with the taps beyond a short head in FFT blocks that grow with the taps'
 * distance from the newest sample, so the output is not delayed. The constructor turns the taps
 * into spectra along the stages of plan_linear_fft. Frame, called for each pair in every frame,
 * advances pending products, takes the due sample from the pair's output ring and, where a block
 * ends, transforms the new input. Finished blocks are added to ring slots of later frames, where
 * the results of all stages meet. The pairs share one sample counter and one set of block ends.
 */
#include "nam/linear/partitioned.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <stdexcept>

#if defined(__SSE3__)
#include <pmmintrin.h>
// When this is 0, the scalar loop of complex_multiply_add handles all bins.
#define NAM_LINEAR_SSE3 1
#else
#define NAM_LINEAR_SSE3 0
#endif

namespace nam
{
namespace linear
{

// For 2048 taps with sizes 128 and 512 the head is 128 and the stages, as offset, partition,
// count, are 128, 128, 3, then 512, 256, 2, then 1024, 512, 2. The counts keep the offset of every
// stage after the first at two partitions or more: one to gather a block and one to work on it.
LinearFftPlan plan_linear_fft(int receptive_field, int partition_size, int largest_partition)
{
  if (receptive_field < 1 || partition_size < 1 || largest_partition < partition_size)
    throw std::invalid_argument("Linear partitioned convolution needs a receptive field of at least 1");
  LinearFftPlan plan;
  plan.head = std::min(partition_size, receptive_field);
  // 64-bit so that the offset cannot overflow on the way past the last tap.
  std::int64_t offset = plan.head;
  std::int64_t partition = plan.head;
  int largestUsed = plan.head;
  while (offset < receptive_field)
  {
    // Rounded up, so the last partition may reach past the last tap.
    const std::int64_t groups = (receptive_field - offset + partition - 1) / partition;
    std::int64_t count;
    if (plan.stages.empty())
      count = std::min<std::int64_t>(groups, 3);
    else if (partition == largest_partition)
      count = groups;
    else
      count = std::min<std::int64_t>(groups, 2);
    // This product becomes the stage's totalWork, which is an int.
    if (count * (partition + 1) > INT_MAX)
      throw std::length_error("Linear impulse response is too long to partition");
    plan.stages.push_back(
      {static_cast<int>(offset), static_cast<int>(partition), static_cast<int>(count)});
    largestUsed = std::max(largestUsed, static_cast<int>(partition));
    offset += count * partition;
    if (partition < largest_partition)
      partition = std::min<std::int64_t>(largest_partition, 2 * partition);
  }
  // In the example above the ring has 2048 slots. A 512-sample block starting at frame 0 is
  // finished after frame 511 and writes to frames 1024 to 2046, so it does not wrap onto slots
  // still waiting to be read.
  plan.ringLength = 4 * largestUsed;
  return plan;
}

// Has to follow the constructor's buffers, since the memory budget relies on it. A stage of 3
// partitions of 128 has 129 bins: 774 floats of spectra per response and 256 + 774 + 258 + 256 =
// 1544 per pair.
std::int64_t LinearFftState::CountFloats(int receptive_field, int responses, int pairs, int partition_size,
                                         int largest_partition)
{
  const LinearFftPlan plan = plan_linear_fft(receptive_field, partition_size, largest_partition);
  std::int64_t floats = std::int64_t{pairs} * plan.ringLength;
  for (const auto& s : plan.stages)
  {
    const std::int64_t p = s.partition, h = s.partitions, bins = p + 1;
    floats += std::int64_t{responses} * h * bins * 2;         // response spectra
    floats += std::int64_t{pairs} * (2 * p + h * bins * 2 + bins * 2 + 2 * p); // channel states
    floats += 8 * p;                                          // transform tables and scratch
  }
  return floats;
}

LinearFftState::LinearFftState(const std::vector<std::vector<float>>& responses, int receptive_field, int pairs,
                               int partition_size, int largest_partition)
{
  const LinearFftPlan plan = plan_linear_fft(receptive_field, partition_size, largest_partition);
  _head = plan.head;
  _ringLength = plan.ringLength;
  _stages.resize(plan.stages.size());
  std::vector<float> padded;
  for (size_t s = 0; s < plan.stages.size(); ++s)
  {
    LinearFftStage& stage = _stages[s];
    // Real input needs only P + 1 of the 2P bins. The spectrum buffers are sized for that, so the
    // flag must be set before the first transform.
    stage.fft.SetFlag(Eigen::FFT<float>::HalfSpectrum);
    stage.offset = plan.stages[s].offset;
    stage.partition = plan.stages[s].partition;
    stage.fftSize = 2 * stage.partition;
    stage.bins = stage.partition + 1;
    stage.partitions = plan.stages[s].partitions;
    stage.totalWork = stage.bins * stage.partitions;
    stage.first = s == 0;
    const int P = stage.partition;
    padded.assign(static_cast<size_t>(stage.fftSize), 0.0f);
    stage.responseSpectra.resize(responses.size());
    for (size_t r = 0; r < responses.size(); ++r)
    {
      auto& spectra = stage.responseSpectra[r];
      spectra.assign(static_cast<size_t>(stage.partitions) * stage.bins, {0.0f, 0.0f});
      for (int p = 0; p < stage.partitions; ++p)
      {
        // P taps padded to 2P leave room for the 2P - 1 samples of a block's convolution, so the
        // circular product does not wrap. Clearing also removes the previous partition's taps, as
        // the last one may hold fewer than P.
        std::fill(padded.begin(), padded.end(), 0.0f);
        const std::int64_t from = std::int64_t{stage.offset} + std::int64_t{p} * P;
        for (int i = 0; i < P && from + i < receptive_field; ++i)
          padded[static_cast<size_t>(i)] = responses[r][static_cast<size_t>(from + i)];
        stage.fft.fwd(spectra.data() + static_cast<size_t>(p) * stage.bins, padded.data(), stage.fftSize);
      }
    }
    stage.channels.resize(static_cast<size_t>(pairs));
    for (auto& channel : stage.channels)
    {
      channel.inputBlock.assign(static_cast<size_t>(stage.fftSize), 0.0f);
      channel.inputSpectra.assign(static_cast<size_t>(stage.partitions) * stage.bins, {0.0f, 0.0f});
      channel.accumulator.assign(static_cast<size_t>(stage.bins), {0.0f, 0.0f});
      channel.timeBlock.assign(static_cast<size_t>(stage.fftSize), 0.0f);
      ResetChannel(channel);
    }
    // The inverse transform's tables and scratch come into being here, not on
    // the audio thread (the forward one's were made by the spectra above).
    const std::vector<std::complex<float>> silence(static_cast<size_t>(stage.bins), {0.0f, 0.0f});
    stage.fft.inv(padded.data(), silence.data(), stage.fftSize);
  }
  _outputRings.assign(static_cast<size_t>(pairs), std::vector<float>(static_cast<size_t>(_ringLength), 0.0f));
  ResetBlockEnds();
}

void LinearFftState::ResetBlockEnds()
{
  _nextBlockEnd = INT64_MAX;
  for (auto& stage : _stages)
  {
    // Later stages end their first block half a partition early, which spreads the transforms.
    // Partitions of 256 and 512 end first at frames 127 and 255 and then never on the same frame;
    // unshifted, both would end at 511.
    stage.blockEnd = stage.first ? stage.partition - 1 : stage.partition - stage.partition / 2 - 1;
    _nextBlockEnd = std::min(_nextBlockEnd, stage.blockEnd);
  }
}

void LinearFftState::AdvanceBlockEnds()
{
  _nextBlockEnd = INT64_MAX;
  for (auto& stage : _stages)
  {
    // Must run while the counter still names the frame just handled. Otherwise the block end would
    // fall behind the counter, and Frame's equality test would not match it again.
    if (stage.blockEnd == _sampleCounter)
      stage.blockEnd += stage.partition;
    _nextBlockEnd = std::min(_nextBlockEnd, stage.blockEnd);
  }
}

// Zeroed spectra make blocks not yet received count as silence, and pending = false keeps WorkStep
// idle until the first CompleteBlock.
void LinearFftState::ResetChannel(LinearFftChannel& channel) const
{
  std::fill(channel.inputBlock.begin(), channel.inputBlock.end(), 0.0f);
  std::fill(channel.inputSpectra.begin(), channel.inputSpectra.end(), std::complex<float>(0.0f, 0.0f));
  std::fill(channel.accumulator.begin(), channel.accumulator.end(), std::complex<float>(0.0f, 0.0f));
  std::fill(channel.timeBlock.begin(), channel.timeBlock.end(), 0.0f);
  channel.nextSlot = 0;
  channel.newestSlot = 0;
  channel.progress = 0;
  channel.stepsLeft = 0;
  channel.workPartition = 0;
  channel.workBin = 0;
  channel.workSlot = 0;
  channel.quota = 0;
  channel.blockStart = 0;
  channel.pending = false;
}

// Keeps the response spectra and only refills existing buffers. Counter, rings and block ends have
// to restart together, because ring positions and block ends are both measured by the counter.
void LinearFftState::Clear()
{
  _sampleCounter = 0;
  for (auto& ring : _outputRings)
    std::fill(ring.begin(), ring.end(), 0.0f);
  for (auto& stage : _stages)
    for (auto& channel : stage.channels)
      ResetChannel(channel);
  ResetBlockEnds();
}

// A NaN counts as sound and a negative zero as silence.
bool LinearFftState::RingsAreSilent() const
{
  for (const auto& ring : _outputRings)
    for (float v : ring)
      if (std::not_equal_to<>()(v, 0.0f))
        return false;
  return true;
}

namespace
{

// acc[k] += a[k] * b[k] for count complex values, written out so that short
// runs (a work step is a few bins) cost little and the library's NaN-recovery
// path for complex products is skipped.
inline void complex_multiply_add(std::complex<float>* acc, const std::complex<float>* a, const std::complex<float>* b,
                                 int count)
{
  // The standard allows a complex array to be read as pairs of real and imaginary parts.
  // __restrict promises that acc overlaps neither input.
  float* __restrict y = reinterpret_cast<float*>(acc);
  const float* __restrict x = reinterpret_cast<const float*>(a);
  const float* __restrict h = reinterpret_cast<const float*>(b);
  int k = 0;
#if NAM_LINEAR_SSE3
  // Two complex values per register: (xr hr - xi hi, xi hr + xr hi).
  for (; k + 2 <= count; k += 2)
  {
    const __m128 xv = _mm_loadu_ps(x + 2 * k);
    const __m128 hv = _mm_loadu_ps(h + 2 * k);
    // For (1 + 2i)(3 + 4i), re holds 3, 6 and im holds 8, 4; addsub subtracts in the even lane and
    // adds in the odd one, giving -5, 10. Loads are unaligned because a run may begin at any bin.
    const __m128 re = _mm_mul_ps(xv, _mm_moveldup_ps(hv));
    const __m128 im = _mm_mul_ps(_mm_shuffle_ps(xv, xv, _MM_SHUFFLE(2, 3, 0, 1)), _mm_movehdup_ps(hv));
    _mm_storeu_ps(y + 2 * k, _mm_add_ps(_mm_loadu_ps(y + 2 * k), _mm_addsub_ps(re, im)));
  }
#endif
  for (; k < count; ++k)
  {
    const float xr = x[2 * k], xi = x[2 * k + 1];
    const float hr = h[2 * k], hi = h[2 * k + 1];
    y[2 * k] += xr * hr - xi * hi;
    y[2 * k + 1] += xr * hi + xi * hr;
  }
}

} // namespace

inline void LinearFftState::WorkStep(LinearFftStage& stage, LinearFftChannel& channel, int pair, int response)
{
  if (!channel.pending)
    return;
  // This runs for every stage on every frame, so it divides nothing. The share
  // of a step is ceil(remaining / steps left); it never grows from one step to
  // the next, so the last share, lowered while a smaller one still covers the
  // remaining work, gives it.
  const int total = stage.totalWork;
  const int remaining = total - channel.progress;
  int count = remaining;
  if (channel.stepsLeft > 1)
  {
    // With 2 partitions of 257 bins, 514 products are spread over 256 steps: 3 for the first, 3
    // for 511 over 255 steps, then 2 for 508 over 254 and so on to the end.
    count = std::min(channel.quota, remaining);
    while (count > 1 && std::int64_t{count - 1} * channel.stepsLeft >= remaining)
      --count;
    channel.quota = count;
  }
  const int bins = stage.bins;
  const auto& spectra = stage.responseSpectra[static_cast<size_t>(response)];
  int p = channel.workPartition;
  int k = channel.workBin;
  int slot = channel.workSlot;
  for (int left = count; left > 0;)
  {
    // A run stops at the partition's last bin, because the next partition multiplies a different
    // input spectrum.
    const int run = std::min(left, bins - k);
    complex_multiply_add(channel.accumulator.data() + k,
                         channel.inputSpectra.data() + static_cast<size_t>(slot) * bins + k,
                         spectra.data() + static_cast<size_t>(p) * bins + k, run);
    left -= run;
    k += run;
    if (k == bins)
    {
      // On to the next partition, which pairs with the next older input block.
      k = 0;
      ++p;
      // The slots form a ring: with 3 partitions and the newest block in slot 1, the order is 1,
      // 0, 2.
      if (--slot < 0)
        slot += stage.partitions;
    }
  }
  channel.workPartition = p;
  channel.workBin = k;
  channel.workSlot = slot;
  channel.progress += count;
  channel.stepsLeft -= 1;
  if (channel.progress == total)
    FinishBlock(stage, channel, pair);
}

void LinearFftState::FinishBlock(LinearFftStage& stage, LinearFftChannel& channel, int pair)
{
  stage.fft.inv(channel.timeBlock.data(), channel.accumulator.data(), stage.fftSize);
  // The block's linear convolution has 2P - 1 samples, due from its first
  // frame plus the stage's offset.
  std::vector<float>& ring = _outputRings[static_cast<size_t>(pair)];
  const int length = _ringLength;
  const int samples = stage.fftSize - 1;
  // A later stage's first block starts before frame 0, but its offset keeps the sum positive: -256
  // + 1024 = 768 for P = 512. The next block starts at 1280 in a ring of 2048, so 768 samples run
  // to the end and 255 go on from slot 0.
  const int pos = static_cast<int>((channel.blockStart + stage.offset) % length);
  const int firstRun = std::min(samples, length - pos);
  const float* src = channel.timeBlock.data();
  // Added, not stored, because these samples overlap those of the stage's next block and of other
  // stages.
  for (int i = 0; i < firstRun; ++i)
    ring[static_cast<size_t>(pos + i)] += src[i];
  for (int i = firstRun; i < samples; ++i)
    ring[static_cast<size_t>(i - firstRun)] += src[i];
  channel.pending = false;
}

// input points at the newest sample of a contiguous history that reaches back at least P - 1
// samples for the largest partition. A pair must keep the same response, as its accumulator fills
// over many frames.
float LinearFftState::Frame(int pair, int response, const float* input)
{
  const size_t j = static_cast<size_t>(pair);
  // Comes before CompleteBlock, which clears the accumulator: a block's last step falls on the
  // frame where the next block ends. With P = 512, the block ending at frame 255 is worked on in
  // frames 256 to 767 and is due from 768.
  for (auto& stage : _stages)
    WorkStep(stage, stage.channels[j], pair, response);

  std::vector<float>& ring = _outputRings[j];
  const size_t pos = static_cast<size_t>(_sampleCounter % _ringLength);
  const float v = ring[pos];
  // Cleared once read, since the slot serves again _ringLength frames later and results are added
  // to it.
  ring[pos] = 0.0f;

  // Can follow the read, because a block ending now is due from the next frame at the earliest.
  // The shared minimum leaves one comparison on frames where no block ends.
  if (_sampleCounter == _nextBlockEnd)
    for (auto& stage : _stages)
      if (stage.blockEnd == _sampleCounter)
        CompleteBlock(stage, stage.channels[j], pair, response, input);
  return v;
}

void LinearFftState::CompleteBlock(LinearFftStage& stage, LinearFftChannel& channel, int pair, int response,
                                  const float* input)
{
  // The block's P samples are the newest of the input history (silence before
  // the first frame); the second half of the input block stays zero.
  const int P = stage.partition;
  std::copy(input - P + 1, input + 1, channel.inputBlock.begin());
  const int bins = stage.bins;
  // Overwrites the oldest spectrum, which no partition needs any more: a stage uses as many recent
  // blocks as it has partitions.
  stage.fft.fwd(channel.inputSpectra.data() + static_cast<size_t>(channel.nextSlot) * bins, channel.inputBlock.data(),
                stage.fftSize);
  channel.newestSlot = channel.nextSlot;
  channel.nextSlot = channel.nextSlot + 1 == stage.partitions ? 0 : channel.nextSlot + 1;
  std::fill(channel.accumulator.begin(), channel.accumulator.end(), std::complex<float>(0.0f, 0.0f));
  channel.progress = 0;
  // The first stage's result is due in the very next frame, so its work is done at once; the
  // others have P frames.
  channel.stepsLeft = stage.first ? 1 : P;
  channel.workPartition = 0;
  channel.workBin = 0;
  channel.workSlot = channel.newestSlot;
  // The rounded-up share is the largest this block needs, and WorkStep only lowers it.
  channel.quota = (stage.totalWork + channel.stepsLeft - 1) / channel.stepsLeft;
  channel.blockStart = _sampleCounter - P + 1;
  channel.pending = true;
  if (stage.first)
    WorkStep(stage, channel, pair, response);
}

} // namespace linear
} // namespace nam
