/*
 * Implements two convolutions over column-major channel x frame blocks: one works within a frame,
 * the other also reaches back in time through a ring of past input. Weights are kept as one padded
 * matrix per group (and per tap), or as one value per channel when the layer is depthwise.
 * Dimensions must be set first, then weights and buffer size, before any processing. For each
 * block the dilated layer places the input in its ring, reads every tap at its own delay, fills
 * _output and advances the ring. The Account methods mirror the allocations and must change
 * together with them.
 */
#include "nam/conv/conv.h"

#include "nam/checks.h"
#include "nam/dsp.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>

namespace nam
{

// The group count is tested first so that the remainders below cannot divide by zero. Zero
// channels pass. With 6 inputs and 4 outputs, 2 groups fit, while 3 groups fail on the outputs.
void check_conv_groups(int in_channels, int out_channels, int groups)
{
  if (groups < 1)
    throw std::runtime_error("Convolution group count must be positive (got " + std::to_string(groups) + ")");
  if (in_channels < 0 || out_channels < 0)
    throw std::runtime_error("Convolution channel counts must not be negative (got " + std::to_string(in_channels)
                             + " and " + std::to_string(out_channels) + ")");
  if (in_channels % groups != 0)
  {
    std::ostringstream ss;
    ss << "in_channels (" << in_channels << ") must be divisible by numGroups (" << groups << ")";
    throw std::runtime_error(ss.str());
  }
  if (out_channels % groups != 0)
  {
    std::ostringstream ss;
    ss << "out_channels (" << out_channels << ") must be divisible by numGroups (" << groups << ")";
    throw std::runtime_error(ss.str());
  }
}

// ---------------------------------------------------------------------------
// PointwiseConv

namespace
{

// The matrix of each group of a full layer, in the padded form of conv.h.
struct GroupShape
{
  int outPer;
  int inPer;
  int rows; // padded
  // Floats in one group's matrix. It is stored by columns, so row i of column j lies at j * rows +
  // i.
  std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(rows) * inPer; }
};

// Needs groups to divide both counts. For 4 inputs, 6 outputs and 2 groups, outPer is 3 and inPer
// is 2; if padding raises 3 rows to 4, each matrix takes 8 floats.
GroupShape group_shape(int in, int out, int groups)
{
  GroupShape g{out / groups, in / groups, 0};
  g.rows = simd::padded_rows(g.outPer);
  return g;
}

// Entries of the padded bias (conv.h) of a layer of these dimensions.
size_t padded_bias_size(bool depthwise, int in, int out, int groups)
{
  // In a grouped layer each group's bias starts at a multiple of the padded row count, so the
  // padding is needed once per group.
  return depthwise ? static_cast<size_t>(out) : static_cast<size_t>(group_shape(in, out, groups).rows) * groups;
}

// The product of group g of a layer of this shape into out (bias: the layer's
// padded bias, or null); the caller adds the terms.
simd::GemmArgs group_product(const GroupShape& s, int g, float* out, int out_stride, int frames, const float* bias)
{
  // Value initialisation leaves the addend, accumulate and epilogue fields empty unless the caller
  // sets them.
  simd::GemmArgs args{};
  // Output channels are packed without padding, so groups step by outPer here, whereas weights and
  // bias step by the padded rows.
  args.out = out + static_cast<std::ptrdiff_t>(g) * s.outPer;
  args.out_stride = out_stride;
  args.rows = s.outPer;
  args.frames = frames;
  args.weight_stride = s.rows;
  args.bias = bias != nullptr ? bias + static_cast<std::ptrdiff_t>(g) * s.rows : nullptr;
  return args;
}

// Most terms a product is given at once; longer kernels take several passes.
constexpr int kTermsPerPass = 16;

} // namespace

PointwiseConv::PointwiseConv(int in_channels, int out_channels, bool bias, int groups)
{
  // Must come before group_shape, which divides by the group count.
  check_conv_groups(in_channels, out_channels, groups);
  _groups = groups;
  _in = in_channels;
  _out = out_channels;
  // True when every channel is its own group, which includes a layer with one input, one output
  // and one group.
  _depthwise = in_channels == groups && in_channels == out_channels;
  if (_depthwise)
    _weights.assign(static_cast<size_t>(in_channels), 0.0f);
  else
  {
    const GroupShape g = group_shape(in_channels, out_channels, groups);
    _weights.assign(static_cast<size_t>(g.size() * groups), 0.0f);
  }
  _hasBias = bias;
  if (bias)
    _bias.assign(padded_bias_size(_depthwise, in_channels, out_channels, groups), 0.0f);
}

// Counts the values read from the weight stream, without padding. For 4 inputs, 6 outputs, 2
// groups and a bias this is 3 * 2 * 2 + 6 = 18. The group count must not be zero.
int64_t PointwiseConv::WeightCount(int in_channels, int out_channels, bool bias, int groups)
{
  const int64_t in = in_channels, out = out_channels, g = groups;
  int64_t n = (in == g && in == out) ? in : (out / g) * (in / g) * g;
  if (bias)
    n += out;
  return n;
}

// Adds up the constructor's buffers without allocating them. Unlike WeightCount it includes the
// padding, because padded rows take real memory.
void PointwiseConv::Account(int in_channels, int out_channels, bool bias, int groups, MemoryBudget& budget)
{
  check_conv_groups(in_channels, out_channels, groups);
  const bool depthwise = in_channels == groups && in_channels == out_channels;
  const int64_t padded = simd::padded_rows(out_channels / groups);
  if (depthwise)
    budget.add_floats(in_channels);
  else
    budget.add_floats(checked_mul(padded, groups, "Convolution"), in_channels / groups);
  if (bias)
    budget.add_floats(depthwise ? int64_t{out_channels} : checked_mul(padded, groups, "Convolution"));
  // The output is charged at kMaxBlockSize frames, as the actual block size only arrives with
  // SetMaxBufferSize.
  budget.add_floats(out_channels, kMaxBlockSize);
}

int64_t PointwiseConv::WeightCount() const
{
  return WeightCount(_in, _out, _hasBias, _groups);
}

// May allocate, and leaves new contents undefined until Process writes them.
void PointwiseConv::SetMaxBufferSize(int n)
{
  _output.resize(OutChannels(), n);
}

void PointwiseConv::SetWeights(WeightIterator& weights)
{
  if (_depthwise)
  {
    for (float& w : _weights)
      w = *weights++;
    // Without a bias the vector is empty, so nothing is taken from the stream.
    for (float& b : _bias)
      b = *weights++;
    return;
  }
  const GroupShape s = group_shape(_in, _out, _groups);
  for (int g = 0; g < _groups; ++g)
  {
    float* m = _weights.data() + g * s.size();
    // The stream runs along each output row, while storage runs down padded columns. With 2 inputs
    // per group and 4 padded rows, the second weight read goes to index 4 and the third to index
    // 1. Padding rows keep the zeros set by the constructor.
    for (int i = 0; i < s.outPer; ++i)
      for (int j = 0; j < s.inPer; ++j)
        m[static_cast<std::ptrdiff_t>(j) * s.rows + i] = *weights++;
  }
  // Skips the padding between groups: with 3 outputs per group padded to 4, channel 4 is the
  // second of group 1 and lands at 1 * 4 + 1 = 5.
  if (_hasBias)
    for (int c = 0; c < _out; ++c)
      _bias[static_cast<size_t>((c / s.outPer) * s.rows + c % s.outPer)] = *weights++;
}

void PointwiseConv::Process(const ConstBlockRef& input, int num_frames)
{
  ProcessInto(input, num_frames, _output.data(), static_cast<int>(_output.rows()), nullptr);
}

// Writes to the caller's memory and leaves _output alone, so it does not depend on
// SetMaxBufferSize. Consecutive output frames lie out_stride floats apart.
void PointwiseConv::ProcessInto(const ConstBlockRef& input, int num_frames, float* out, int out_stride,
                                const ConstBlockRef* addend) const
{
  if (num_frames <= 0)
    return;
  const simd::Kernels& k = simd::kernels();
  const int inStride = static_cast<int>(input.outerStride());
  if (_depthwise)
  {
    // The depthwise arguments have no addend field, so the addend is copied to the output and the
    // kernel told to accumulate.
    if (addend != nullptr)
    {
      // out = addend, then the scaled input is accumulated onto it.
      for (int t = 0; t < num_frames; ++t)
        std::copy_n(addend->col(t).data(), _out, out + static_cast<std::ptrdiff_t>(t) * out_stride);
    }
    // The kernel expects an array of source pointers, one per tap; this layer has a single tap, so
    // the address of one pointer serves.
    const float* source = input.data();
    const simd::DepthwiseArgs args{out,          out_stride, _out, num_frames, _hasBias ? _bias.data() : nullptr,
                                   _weights.data(), &source, inStride, 1,    addend != nullptr};
    k.depthwise(args);
    return;
  }
  const GroupShape s = group_shape(_in, _out, _groups);
  for (int g = 0; g < _groups; ++g)
  {
    // Each group reads only its own slice of the input rows, starting at g * inPer.
    const simd::GemmTerm term{_weights.data() + g * s.size(), input.data() + static_cast<std::ptrdiff_t>(g) * s.inPer,
                              inStride, s.inPer};
    simd::GemmArgs args = group_product(s, g, out, out_stride, num_frames, _hasBias ? _bias.data() : nullptr);
    if (addend != nullptr)
    {
      args.addend = addend->data() + static_cast<std::ptrdiff_t>(g) * s.outPer;
      args.addend_stride = static_cast<int>(addend->outerStride());
    }
    args.terms = &term;
    args.term_count = 1;
    k.gemm(args);
  }
}

// Offers this layer's product as a term that another layer can sum in its own gemm call. A term
// holds one matrix and no bias, so other shapes return false and leave term untouched. The weight
// stride is not part of the term, so the receiving product must use the same padded row count. The
// term points into the weights and the input, and both must outlive its use.
bool PointwiseConv::AsTerm(const ConstBlockRef& input, simd::GemmTerm& term) const
{
  if (_depthwise || _groups != 1 || _hasBias)
    return false;
  term = simd::GemmTerm{_weights.data(), input.data(), static_cast<int>(input.outerStride()), _in};
  return true;
}

// ---------------------------------------------------------------------------
// FrameRing

void FrameRing::Reset(int channels, int largest_block)
{
  _largestBlock = largest_block;
  // Uses the lookback set beforehand. With a lookback of 4 and a largest block of 8 there are 16
  // columns; writing starts at column 4, and the zeros before it stand for silence.
  _frames = Eigen::MatrixXf::Zero(channels, static_cast<Eigen::Index>(largest_block) + 2 * static_cast<Eigen::Index>(_lookback));
  _writePos = _lookback;
}

void FrameRing::Write(const ConstBlockRef& block, int num_frames)
{
  if (num_frames <= 0)
    return;
  // Must precede the copies, because it may move _writePos back to the front.
  float* to = Reserve(num_frames);
  const auto rows = static_cast<size_t>(_frames.rows());
  // Columns without gaps can be copied in one piece; otherwise Eigen copies them column by column.
  if (static_cast<size_t>(block.outerStride()) == rows)
    std::memcpy(to, block.data(), sizeof(float) * rows * static_cast<size_t>(num_frames));
  else
    _frames.middleCols(_writePos, num_frames) = block.leftCols(num_frames);
}

// Returns room for num_frames contiguous columns and does not advance. With a lookback of 4 and 16
// columns, a block of 8 at position 12 does not fit, so columns 8 to 11 move to 0 to 3 and writing
// resumes at 4. This keeps the history directly in front of the new block.
float* FrameRing::Reserve(int num_frames)
{
  if (static_cast<int64_t>(_writePos) + num_frames > _frames.cols())
  {
    if (_lookback > 0)
    {
      // Source and destination never overlap: the write position is beyond
      // two lookbacks whenever a block of at most the largest size overflows.
      std::memcpy(_frames.data(), _frames.col(_writePos - _lookback).data(),
                  sizeof(float) * static_cast<size_t>(_lookback) * static_cast<size_t>(_frames.rows()));
      _writePos = _lookback;
    }
    else
      _writePos = 0;
  }
  return _frames.data() + static_cast<std::ptrdiff_t>(_writePos) * _frames.rows();
}

// ---------------------------------------------------------------------------
// DilatedConv

DilatedConv::DilatedConv(int in_channels, int out_channels, int kernel_size, bool bias, int dilation, int groups)
{
  SetDimensions(in_channels, out_channels, kernel_size, bias, dilation, groups);
}

// For 2 inputs, 4 outputs, kernel size 3, one group and a bias this is 4 * 2 * 3 + 4 = 28. As for
// the pointwise layer, padding is not counted.
int64_t DilatedConv::WeightCount(int in_channels, int out_channels, int kernel_size, bool bias, int groups)
{
  const int64_t in = in_channels, out = out_channels, g = groups, k = kernel_size;
  int64_t n = (in == g && in == out) ? in * k : (out / g) * (in / g) * g * k;
  if (bias)
    n += out;
  return n;
}

int64_t DilatedConv::WeightCount() const
{
  return WeightCount(_in, _out, _kernelSize, _hasBias, _groups);
}

void DilatedConv::CheckDimensions(int in_channels, int out_channels, int kernel_size, int dilation, int groups)
{
  check_conv_groups(in_channels, out_channels, groups);
  // A kernel size of 0 is accepted; such a layer has no taps and no lookback.
  if (kernel_size < 0)
    throw std::runtime_error("Convolution kernel size must not be negative (got " + std::to_string(kernel_size) + ")");
  if (dilation < 1)
    throw std::runtime_error("Convolution dilation must be positive (got " + std::to_string(dilation) + ")");
  // Keeps the ring's capacity (largest block + two lookbacks) well inside int.
  if (static_cast<int64_t>(kernel_size - 1) * dilation > (int64_t{1} << 28))
    throw std::runtime_error("Convolution receptive field is too long");
}

void DilatedConv::Account(int in_channels, int out_channels, int kernel_size, bool bias, int dilation, int groups,
                          MemoryBudget& budget)
{
  CheckDimensions(in_channels, out_channels, kernel_size, dilation, groups);
  const bool depthwise = in_channels == groups && out_channels == groups;
  // The case for size 0 keeps the lookback from turning negative.
  const int64_t lookback = kernel_size > 0 ? static_cast<int64_t>(kernel_size - 1) * dilation : 0;
  const int64_t padded = simd::padded_rows(out_channels / groups);
  if (depthwise)
    budget.add_floats(kernel_size, in_channels);
  else
    budget.add_floats(checked_mul(kernel_size, checked_mul(padded, groups, "Convolution"), "Convolution"),
                      in_channels / groups);
  if (bias)
    budget.add_floats(depthwise ? int64_t{out_channels} : checked_mul(padded, groups, "Convolution"));
  // Same size as FrameRing::Reset allocates for the largest block. Kernel size 3 with dilation 512
  // looks back 1024 frames, so it adds 2048 columns.
  budget.add_floats(in_channels, checked_add(kMaxBlockSize, 2 * lookback, "Convolution history"));
  budget.add_floats(out_channels, kMaxBlockSize);
  // The remembered settled frame, one float per input channel.
  budget.add_floats(in_channels);
}

// Leaves the ring and the output as they were, so SetMaxBufferSize must follow before processing.
void DilatedConv::SetDimensions(int in_channels, int out_channels, int kernel_size, bool bias, int dilation,
                                int groups)
{
  CheckDimensions(in_channels, out_channels, kernel_size, dilation, groups);
  _groups = groups;
  _dilation = dilation;
  _in = in_channels;
  _out = out_channels;
  _kernelSize = kernel_size;
  _depthwise = in_channels == groups && out_channels == groups;
  if (_depthwise)
    _weights.assign(static_cast<size_t>(kernel_size) * in_channels, 0.0f);
  else
  {
    const GroupShape s = group_shape(in_channels, out_channels, groups);
    _weights.assign(static_cast<size_t>(s.size() * groups * kernel_size), 0.0f);
  }
  _hasBias = bias;
  if (!bias)
    _bias.clear();
  else
    _bias.assign(padded_bias_size(_depthwise, in_channels, out_channels, groups), 0.0f);
  _settledFrame = Eigen::VectorXf::Zero(in_channels);
  _hasSettledFrame = false;
}

void DilatedConv::SetDimensionsAndWeights(int in_channels, int out_channels, int kernel_size, int dilation,
                                          bool bias, int groups, WeightIterator& weights)
{
  SetDimensions(in_channels, out_channels, kernel_size, bias, dilation, groups);
  SetWeights(weights);
}

int DilatedConv::InChannels() const
{
  // Without taps a layer that is not depthwise reads no input, so it reports no channels and its
  // ring gets no rows.
  return _depthwise || _kernelSize > 0 ? _in : 0;
}

int DilatedConv::OutChannels() const
{
  return _depthwise || _kernelSize > 0 ? _out : 0;
}

int DilatedConv::KernelSize() const
{
  return _kernelSize;
}

int DilatedConv::Lookback() const
{
  const int k = KernelSize();
  // Kernel size 3 with dilation 4 looks back 8 frames.
  return k > 0 ? (k - 1) * _dilation : 0;
}

void DilatedConv::SetWeights(WeightIterator& weights)
{
  // A frame remembered earlier belongs to the previous weights.
  _hasSettledFrame = false;
  const int K = KernelSize();
  if (_depthwise)
  {
    // The stream lists all taps of one channel together, while storage lists all channels of one
    // tap together, as a pass needs them. With 2 channels, the second weight read goes to index 2.
    for (int c = 0; c < _in; ++c)
      for (int k = 0; k < K; ++k)
        _weights[static_cast<size_t>(k) * _in + c] = *weights++;
    for (float& b : _bias)
      b = *weights++;
    return;
  }
  const GroupShape s = group_shape(_in, _out, _groups);
  // The tap index runs fastest in the stream, but storage keeps a whole matrix per tap. With K =
  // 3, matrices of 8 floats and 4 padded rows, group 1, tap 2, input 1, output 2 goes to (3 + 2) *
  // 8 + 4 + 2 = 46.
  for (int g = 0; g < _groups; ++g)
    for (int i = 0; i < s.outPer; ++i)
      for (int j = 0; j < s.inPer; ++j)
        for (int k = 0; k < K; ++k)
          _weights[static_cast<size_t>((static_cast<std::ptrdiff_t>(g) * K + k) * s.size()
                                       + static_cast<std::ptrdiff_t>(j) * s.rows + i)] = *weights++;
  if (_hasBias)
    for (int c = 0; c < _out; ++c)
      _bias[static_cast<size_t>((c / s.outPer) * s.rows + c % s.outPer)] = *weights++;
}

void DilatedConv::SetMaxBufferSize(int n)
{
  _largestBlock = n;
  // The lookback must be set before Reset, which sizes the ring from it. Reset also clears the
  // history.
  _ring.SetLookback(Lookback());
  _ring.Reset(InChannels(), n);
  _output = Eigen::MatrixXf::Zero(_out, n);
}

void DilatedConv::Process(const ConstBlockRef& input, int num_frames, const simd::GemmTerm* extra,
                          const simd::Epilogue* epilogue)
{
  // The owner never passes more than the largest block; refuse it anyway
  // rather than run past the ring.
  if (num_frames <= 0 || num_frames > _largestBlock)
    return;
  _ring.Write(input, num_frames);
  ProcessSlot(num_frames, extra, epilogue);
}

// Lets the caller write its input straight into the ring. ProcessSlot must follow with the same
// frame count, which must not exceed the size given to SetMaxBufferSize.
float* DilatedConv::InputSlot(int num_frames)
{
  return _ring.Reserve(num_frames);
}

// Expects the input to be in the ring already, at the write position. The extra term and the
// epilogue take effect only in the gemm branch, so for a depthwise layer the caller has to apply
// them itself.
void DilatedConv::ProcessSlot(int num_frames, const simd::GemmTerm* extra, const simd::Epilogue* epilogue)
{
  if (num_frames <= 0 || num_frames > _largestBlock)
    return;
  const simd::Kernels& kern = simd::kernels();
  const int K = KernelSize();
  float* out = _output.data();
  const int outStride = static_cast<int>(_output.rows());

  if (_depthwise)
  {
    // The taps in passes; the first starts from the bias, the others add to it.
    const float* sources[kTermsPerPass];
    int first = 0;
    do
    {
      const int count = std::min(kTermsPerPass, K - first);
      // The last tap reads the current frames and the first the oldest: kernel size 3 with
      // dilation 4 gives delays 8, 4 and 0.
      for (int i = 0; i < count; ++i)
        sources[i] = _ring.ReadPointer((K - 1 - (first + i)) * _dilation);
      const simd::DepthwiseArgs args{out,
                                     outStride,
                                     _in,
                                     num_frames,
                                     first == 0 && _hasBias ? _bias.data() : nullptr,
                                     _weights.data() + static_cast<std::ptrdiff_t>(first) * _in,
                                     sources,
                                     _ring.Channels(),
                                     count,
                                     first > 0};
      kern.depthwise(args);
      first += count;
    } while (first < K);
  }
  else
  {
    const GroupShape s = group_shape(_in, _out, _groups);
    // One slot more than a pass has taps, to hold the extra term.
    simd::GemmTerm terms[kTermsPerPass + 1];
    for (int g = 0; g < _groups; ++g)
    {
      // A group's K tap matrices lie next to each other, so groups are K * s.size() floats apart.
      const float* groupWeights = _weights.data() + static_cast<std::ptrdiff_t>(g) * K * s.size();
      int first = 0;
      do
      {
        // A kernel of 40 taps takes passes of 16, 16 and 8. With no taps at all the loop still
        // runs once, which carries the bias, the extra term and the epilogue.
        const int count = std::min(kTermsPerPass, K - first);
        for (int i = 0; i < count; ++i)
        {
          const int k = first + i;
          terms[i] = simd::GemmTerm{groupWeights + k * s.size(),
                                    _ring.ReadPointer((K - 1 - k) * _dilation) + static_cast<std::ptrdiff_t>(g) * s.inPer,
                                    _ring.Channels(), s.inPer};
        }
        // The extra term must be added once, and the epilogue must see the complete sum, so both
        // wait for the last pass. The extra term is not shifted per group, so it suits a layer
        // with one group.
        const bool lastPass = first + count >= K;
        int termCount = count;
        if (extra != nullptr && lastPass)
          terms[termCount++] = *extra;
        simd::GemmArgs args =
          group_product(s, g, out, outStride, num_frames, first == 0 && _hasBias ? _bias.data() : nullptr);
        args.terms = terms;
        args.term_count = termCount;
        // Later passes add to the first, which alone brings in the bias.
        args.accumulate = first > 0;
        if (epilogue != nullptr && lastPass)
          args.epilogue = *epilogue;
        kern.gemm(args);
        first += count;
      } while (first < K);
    }
  }
  // Only after all groups have read, since the delays count back from the write position.
  _ring.Advance(num_frames);
}

void DilatedConv::RememberSettledFrame()
{
  const int wp = _ring.WritePosition();
  // The newest input frame lies just before the write position. With no lookback the position is 0
  // after a reset, so there is no such frame and zeros are kept.
  if (wp >= 1 && wp <= _ring.Capacity() && _ring.Channels() > 0)
    _settledFrame = _ring.Frames().col(wp - 1);
  else
    _settledFrame = Eigen::VectorXf::Zero(_ring.Channels());
  _hasSettledFrame = true;
}

// Fills the whole ring with the remembered frame, as if that input had been constant for the
// entire lookback. It does not test _hasSettledFrame; before anything is remembered, the zeros
// from SetDimensions give a silent history.
void DilatedConv::RestoreSettledFrame()
{
  Eigen::MatrixXf& frames = _ring.Frames();
  // The column-wise assignment below needs matching row counts.
  if (_settledFrame.size() != frames.rows())
    frames.resize(_settledFrame.size(), frames.cols());
  frames.colwise() = _settledFrame;
  _ring.SetWritePosition(_ring.GetLookback());
}

} // namespace nam
