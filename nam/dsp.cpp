/*
 * Common base of the models: checks sizes, runs silence through a model to settle its state, and
 * keeps the recent input of models that look back in time. Reset validates the block size, has the
 * buffers sized, then may call WarmUp, which drives the virtual Process. In Buffer, inputOffset
 * marks where the current block starts in every channel's history, with receptiveField older
 * samples kept readable before it. A derived Process calls BlockFits, then UpdateBuffers, reads
 * from inputOffset, and advances the offset last.
 */
#include "nam/dsp.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace nam
{

namespace
{
// One value per thread, so a change here does not reach models built on other threads.
thread_local bool tWarmUpDefault = true;
}

bool GetWarmUpDefault()
{
  return tWarmUpDefault;
}

void SetWarmUpDefault(bool value)
{
  tWarmUpDefault = value;
}

WarmUpDefaultGuard::WarmUpDefaultGuard(bool value)
: previous(tWarmUpDefault)
{
  tWarmUpDefault = value;
}

WarmUpDefaultGuard::~WarmUpDefaultGuard()
{
  tWarmUpDefault = previous;
}

// The warm-up default is copied at construction; changing it later leaves this object as it is.
DSP::DSP(int in_channels, int out_channels, double expected_sample_rate)
: expectedSampleRate(expected_sample_rate)
, warmUpOnReset(tWarmUpDefault)
, inputChannels(in_channels)
, outputChannels(out_channels)
{
  if (in_channels <= 0 || out_channels <= 0)
    throw std::runtime_error("Channel counts must be positive");
}

void DSP::CheckBlockSize(int max_buffer_size)
{
  if (max_buffer_size < 0 || max_buffer_size > kMaxBlockSize)
    throw std::invalid_argument("Block size out of range: " + std::to_string(max_buffer_size));
}

void DSP::Reset(double sample_rate, int max_buffer_size)
{
  // Checked first, so a refused size throws before any state changes.
  CheckBlockSize(max_buffer_size);
  sampleRate = sample_rate;
  SetMaxBufferSize(max_buffer_size);
  if (warmUpOnReset)
    WarmUp();
}

void DSP::WarmUp()
{
  if (maxBufferSize == 0)
    SetMaxBufferSize(4096);
  const int n = WarmUpSampleCount();
  if (n <= 0)
    return;
  // Whole blocks are run, so the count is rounded up: 5000 samples in blocks of 4096 process 8192
  // frames.
  const int block = std::max(maxBufferSize, 1);
  std::vector<std::vector<double>> in(static_cast<size_t>(inputChannels), std::vector<double>(block, 0.0));
  std::vector<std::vector<double>> out(static_cast<size_t>(outputChannels), std::vector<double>(block, 0.0));
  std::vector<double*> inPtrs, outPtrs;
  for (auto& v : in)
    inPtrs.push_back(v.data());
  for (auto& v : out)
    outPtrs.push_back(v.data());
  // Counted in 64 bits so that a count near INT_MAX cannot overflow.
  for (long long done = 0; done < n; done += block)
  {
    // A model may overwrite its input; keep feeding silence.
    for (auto& v : in)
      std::fill(v.begin(), v.end(), 0.0);
    Process(inPtrs.data(), outPtrs.data(), block);
  }
}

// An oversized block is answered with silence and false, a negative count with false alone. Zero
// frames fit, so callers test for that themselves.
bool DSP::BlockFits(double** output, int num_frames) const
{
  if (num_frames >= 0 && num_frames <= maxBufferSize)
    return true;
  if (num_frames > 0)
    for (int c = 0; c < outputChannels; ++c)
      std::fill(output[c], output[c] + num_frames, 0.0);
  return false;
}

void DSP::Process(double** input, double** output, int num_frames)
{
  if (num_frames <= 0)
    return;
  const int common = std::min(inputChannels, outputChannels);
  for (int c = 0; c < common; ++c)
  {
    // Element by element in increasing order, so that overlapping buffers
    // behave as the forward copy they are documented to be.
    const double* src = input[c];
    double* dst = output[c];
    for (int i = 0; i < num_frames; ++i)
      dst[i] = src[i];
  }
  for (int c = common; c < outputChannels; ++c)
    std::fill(output[c], output[c] + num_frames, 0.0);
}

Buffer::Buffer(int in_channels, int out_channels, int receptive_field, double expected_sample_rate)
: DSP(in_channels, out_channels, expected_sample_rate)
{
  // The upper bound of 2^24 also keeps the product 32 * receptive_field, at most 2^29, within an
  // int.
  if (receptive_field < 1 || receptive_field > (1 << 24))
    throw std::runtime_error("Receptive field out of range: " + std::to_string(receptive_field));
  SetReceptiveField(receptive_field, 32 * receptive_field);
}

void Buffer::SetReceptiveField(int receptive_field, int input_buffer_size)
{
  receptiveField = receptive_field;
  inputHistory.assign(static_cast<size_t>(inputChannels),
                      std::vector<float>(static_cast<size_t>(std::max(input_buffer_size, 0)), 0.0f));
  outputBuffers.resize(static_cast<size_t>(outputChannels));
  inputOffset = receptiveField;
}

// Histories only grow, to a power of two: 4096 frames with a receptive field of 512 need 131584
// samples and get 262144. Growing zeroes the past input but leaves inputOffset alone, which stays
// valid in the longer history.
void Buffer::GrowHistories(int num_frames)
{
  const long long minimum = 32LL * num_frames + receptiveField;
  for (auto& history : inputHistory)
  {
    if (static_cast<long long>(history.size()) < minimum)
    {
      long long size = 2;
      while (size < minimum)
        size *= 2;
      history.assign(static_cast<size_t>(size), 0.0f);
    }
  }
}

void Buffer::SetMaxBufferSize(int max_buffer_size)
{
  DSP::SetMaxBufferSize(max_buffer_size);
  GrowHistories(max_buffer_size);
  for (auto& b : outputBuffers)
    b.reserve(static_cast<size_t>(max_buffer_size));
}

void Buffer::UpdateBuffers(double** input, int num_frames)
{
  // Sized in SetMaxBufferSize for any block that BlockFits admits, so this
  // grows nothing on the audio thread.
  GrowHistories(num_frames);
  // A block ending exactly at the end of the history still fits. Channel 0 stands for all, since
  // every history has the same length.
  if (static_cast<long long>(inputOffset) + num_frames > static_cast<long long>(inputHistory[0].size()))
    RewindBuffers();
  for (int c = 0; c < inputChannels; ++c)
  {
    float* dst = inputHistory[c].data() + inputOffset;
    for (int j = 0; j < num_frames; ++j)
      dst[j] = static_cast<float>(input[c][j]);
  }
  // Stays within the capacity reserved by SetMaxBufferSize, so no allocation happens here.
  for (auto& b : outputBuffers)
    b.assign(static_cast<size_t>(num_frames), 0.0f);
}

void Buffer::RewindBuffers()
{
  for (auto& history : inputHistory)
  {
    // The samples just before inputOffset move to the front, so this must precede the offset's
    // reset. Copying forward is correct even if the ranges overlap, as the destination never lies
    // after the source.
    const int from = inputOffset - receptiveField;
    for (int i = 0; i < receptiveField; ++i)
      history[i] = history[from + i];
  }
  inputOffset = receptiveField;
}

} // namespace nam
