// Convolution layers of the convolutional models: a 1x1 convolution, a dilated
// 1-D convolution over time, and the ring of input frames that gives the
// dilated convolution its memory across blocks.
//
// Signals are single-precision matrices, one row per channel and one column per
// frame (column-major). A block of n frames uses the first n columns of a
// buffer sized for the largest block.
#pragma once

#include "nam/simd/simd.h"

#include <Eigen/Dense>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nam
{
class MemoryBudget;
// Forward iterator over a model's flat weight list. Layers read their weights
// from it and advance it; the owner has checked beforehand that enough remain.
using WeightIterator = std::vector<float>::const_iterator;

// Read-only view of a channel x frame block (a matrix, its leading columns or a
// band of rows: anything with unit inner stride).
using ConstBlockRef = Eigen::Ref<const Eigen::MatrixXf>;

// Weights are kept packed for the vector kernels (nam/simd): each matrix (one
// per tap and group) column by column with its rows padded to
// simd::padded_rows, and the bias padded the same way. The products run on the
// kernels of the tier in use and never allocate.

// Throws std::runtime_error with the group-divisibility messages when in or out
// is not a multiple of groups. Also refuses counts that are not positive.
void check_conv_groups(int in_channels, int out_channels, int groups);

class PointwiseConv
{
public:
  PointwiseConv() = default;
  PointwiseConv(int in_channels, int out_channels, bool bias, int groups);

  // Number of weights SetWeights reads for these dimensions (no allocation).
  static int64_t WeightCount(int in_channels, int out_channels, bool bias, int groups);
  int64_t WeightCount() const;
  // Adds the weights and the buffers (for blocks of up to kMaxBlockSize frames)
  // of a layer of these dimensions to budget, which refuses past its limit.
  static void Account(int in_channels, int out_channels, bool bias, int groups, MemoryBudget& budget);

  void SetMaxBufferSize(int n);
  void SetWeights(WeightIterator& weights);
  // input: InChannels() rows and at least num_frames columns.
  void Process(const ConstBlockRef& input, int num_frames);
  // The same result, plus addend (OutChannels() rows), written to out
  // (OutChannels() rows, columns out_stride floats apart) instead of the
  // layer's own output.
  void ProcessInto(const ConstBlockRef& input, int num_frames, float* out, int out_stride,
                   const ConstBlockRef* addend) const;
  // The layer as one term of a product computed elsewhere (see
  // DilatedConv::Process): only a full, ungrouped layer without bias is one.
  bool AsTerm(const ConstBlockRef& input, simd::GemmTerm& term) const;

  int InChannels() const { return _in; }
  int OutChannels() const { return _out; }
  int Groups() const { return _groups; }
  bool IsDepthwise() const { return _depthwise; }
  bool HasBias() const { return _hasBias; }

  Eigen::MatrixXf& GetOutput() { return _output; }
  const Eigen::MatrixXf& GetOutput() const { return _output; }

private:
  // Full form: per group, padded_rows(out / groups) x (in / groups); depthwise:
  // one scale per channel.
  std::vector<float> _weights;
  // Full form: per group, padded_rows(out / groups); depthwise: one per channel.
  std::vector<float> _bias;
  bool _depthwise = false;
  int _groups = 1;
  Eigen::MatrixXf _output;
  bool _hasBias = false;
  int _in = 0;
  int _out = 0;
};

// A ring of input frames that keeps `lookback` frames before the current block
// readable. Capacity is the largest block plus two lookbacks, so the lookback is
// moved back to the start at most once per largest block of frames.
class FrameRing
{
public:
  void SetLookback(int lookback) { _lookback = lookback; }
  int GetLookback() const { return _lookback; }
  void Reset(int channels, int largest_block);
  // Copies the first num_frames columns of block (channels rows).
  void Write(const ConstBlockRef& block, int num_frames);
  // Makes room for the next num_frames columns, as Write does, and returns the
  // first of them (the others follow, Channels() floats apart) for the caller
  // to fill.
  float* Reserve(int num_frames);
  // Columns [write - lookback, write - lookback + num_frames).
  auto Read(int num_frames, int lookback) const
  {
    return _frames.block(0, _writePos - lookback, _frames.rows(), num_frames);
  }
  // The first of those columns (the others follow, Channels() floats apart).
  const float* ReadPointer(int lookback) const
  {
    return _frames.data() + static_cast<std::ptrdiff_t>(_writePos - lookback) * _frames.rows();
  }
  void Advance(int num_frames) { _writePos += num_frames; }

  int Channels() const { return static_cast<int>(_frames.rows()); }
  int Capacity() const { return static_cast<int>(_frames.cols()); }
  int WritePosition() const { return _writePos; }
  int LargestBlock() const { return _largestBlock; }
  Eigen::MatrixXf& Frames() { return _frames; }
  const Eigen::MatrixXf& Frames() const { return _frames; }
  void SetWritePosition(int p) { _writePos = p; }

private:
  Eigen::MatrixXf _frames;
  int _writePos = 0;
  int _lookback = 0;
  int _largestBlock = 0;
};

class DilatedConv
{
public:
  DilatedConv() = default;
  DilatedConv(int in_channels, int out_channels, int kernel_size, bool bias, int dilation, int groups);

  static int64_t WeightCount(int in_channels, int out_channels, int kernel_size, bool bias, int groups);
  int64_t WeightCount() const;
  // The checks SetDimensions makes, without building anything.
  static void CheckDimensions(int in_channels, int out_channels, int kernel_size, int dilation, int groups);
  // As PointwiseConv::Account, the input ring included.
  static void Account(int in_channels, int out_channels, int kernel_size, bool bias, int dilation, int groups,
                      MemoryBudget& budget);

  void SetDimensions(int in_channels, int out_channels, int kernel_size, bool bias, int dilation, int groups);
  void SetDimensionsAndWeights(int in_channels, int out_channels, int kernel_size, int dilation, bool bias,
                               int groups, WeightIterator& weights);
  void SetWeights(WeightIterator& weights);
  void SetMaxBufferSize(int n);
  // input: InChannels() rows and at least num_frames columns. `extra`, when
  // given, is one more term of the same product (a full ungrouped layer only,
  // see CanTakeExtraTerm): the output is then the convolution plus it, computed
  // in one pass.
  // `epilogue`, when given (same kind of layer only), is applied to the output
  // as it is stored.
  void Process(const ConstBlockRef& input, int num_frames, const simd::GemmTerm* extra = nullptr,
               const simd::Epilogue* epilogue = nullptr);
  bool CanTakeExtraTerm() const { return !_depthwise && _groups == 1; }
  // The same in two steps, for a producer that writes the input straight into
  // the history: InputSlot returns where the next num_frames input frames go
  // (InChannels() floats per frame); ProcessSlot then processes them.
  float* InputSlot(int num_frames);
  void ProcessSlot(int num_frames, const simd::GemmTerm* extra = nullptr, const simd::Epilogue* epilogue = nullptr);

  int InChannels() const;
  int OutChannels() const;
  int KernelSize() const;
  int GetDilation() const { return _dilation; }
  int Groups() const { return _groups; }
  bool IsDepthwise() const { return _depthwise; }
  bool HasBias() const { return _hasBias; }
  // (kernel size - 1) x dilation: how far back the oldest tap reads.
  int Lookback() const;

  void RememberSettledFrame();
  void RestoreSettledFrame();
  bool HasSettledFrame() const { return _hasSettledFrame; }

  Eigen::MatrixXf& GetOutput() { return _output; }
  const Eigen::MatrixXf& GetOutput() const { return _output; }
  const FrameRing& GetRing() const { return _ring; }

private:
  // Full form: per group, per tap (oldest first), padded_rows(out / groups) x
  // (in / groups); depthwise: per tap, one weight per channel.
  std::vector<float> _weights;
  // Full form: per group, padded_rows(out / groups); depthwise: one per channel.
  std::vector<float> _bias;
  bool _hasBias = false;
  bool _depthwise = false;
  int _dilation = 1;
  int _groups = 1;
  FrameRing _ring;
  Eigen::VectorXf _settledFrame;
  bool _hasSettledFrame = false;
  Eigen::MatrixXf _output;
  int _largestBlock = 0;
  int _in = 0;
  int _out = 0;
  int _kernelSize = 0;
};

} // namespace nam
