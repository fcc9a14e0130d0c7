#include "nam/conv/conv.h"

#include "nam/checks.h"
#include "nam/dsp.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string>

namespace nam
{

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

PointwiseConv::PointwiseConv(int in_channels, int out_channels, bool bias, int groups)
{
  check_conv_groups(in_channels, out_channels, groups);
  _groups = groups;
  _in = in_channels;
  if (in_channels == groups && in_channels == out_channels)
  {
    _depthwise = true;
    _channels = in_channels;
    _depthwiseWeight = Eigen::VectorXf::Zero(in_channels);
    _weight.resize(0, 0);
  }
  else
  {
    _depthwise = false;
    _channels = 0;
    _weight = Eigen::MatrixXf::Zero(out_channels, in_channels);
  }
  _hasBias = bias;
  if (bias)
    _bias = Eigen::VectorXf::Zero(out_channels);
}

int64_t PointwiseConv::WeightCount(int in_channels, int out_channels, bool bias, int groups)
{
  const int64_t in = in_channels, out = out_channels, g = groups;
  int64_t n = (in == g && in == out) ? in : (out / g) * (in / g) * g;
  if (bias)
    n += out;
  return n;
}

void PointwiseConv::Account(int in_channels, int out_channels, bool bias, int groups, MemoryBudget& budget)
{
  check_conv_groups(in_channels, out_channels, groups);
  const bool depthwise = in_channels == groups && in_channels == out_channels;
  if (depthwise)
    budget.add_floats(in_channels);
  else
    budget.add_floats(out_channels, in_channels);
  if (bias)
    budget.add_floats(out_channels);
  budget.add_floats(out_channels, kMaxBlockSize);
}

int64_t PointwiseConv::WeightCount() const
{
  return WeightCount(_in, OutChannels(), _hasBias, _groups);
}

void PointwiseConv::SetMaxBufferSize(int n)
{
  _output.resize(OutChannels(), n);
}

void PointwiseConv::SetWeights(WeightIterator& weights)
{
  if (_depthwise)
  {
    for (int c = 0; c < _channels; ++c)
      _depthwiseWeight(c) = *weights++;
  }
  else
  {
    const int outPer = static_cast<int>(_weight.rows()) / _groups;
    const int inPer = static_cast<int>(_weight.cols()) / _groups;
    for (int g = 0; g < _groups; ++g)
      for (int i = 0; i < outPer; ++i)
        for (int j = 0; j < inPer; ++j)
          _weight(g * outPer + i, g * inPer + j) = *weights++;
  }
  if (_hasBias)
    for (Eigen::Index c = 0; c < _bias.size(); ++c)
      _bias(c) = *weights++;
}

void PointwiseConv::Process(const ConstBlockRef& input, int num_frames)
{
  if (num_frames <= 0)
    return;
  auto out = _output.leftCols(num_frames);
  const auto in = input.leftCols(num_frames);
  // Start from the bias (or zero) and accumulate the products into it, which
  // saves the matrix library a separate clearing pass and the bias a pass of
  // its own.
  if (_hasBias)
    out.colwise() = _bias;
  else
    out.setZero();
  if (_depthwise)
  {
    out.array() += in.array().colwise() * _depthwiseWeight.array();
  }
  else if (_groups == 1)
  {
    out.noalias() += _weight * in;
  }
  else
  {
    // Only the diagonal blocks are non-zero; multiply those alone.
    const int outPer = static_cast<int>(_weight.rows()) / _groups;
    const int inPer = static_cast<int>(_weight.cols()) / _groups;
    for (int g = 0; g < _groups; ++g)
      out.middleRows(g * outPer, outPer).noalias()
        += _weight.block(g * outPer, g * inPer, outPer, inPer) * in.middleRows(g * inPer, inPer);
  }
}

// ---------------------------------------------------------------------------
// FrameRing

void FrameRing::Reset(int channels, int largest_block)
{
  _largestBlock = largest_block;
  _frames = Eigen::MatrixXf::Zero(channels, static_cast<Eigen::Index>(largest_block) + 2 * static_cast<Eigen::Index>(_lookback));
  _writePos = _lookback;
}

void FrameRing::Write(const ConstBlockRef& block, int num_frames)
{
  if (num_frames <= 0)
    return;
  if (static_cast<int64_t>(_writePos) + num_frames > _frames.cols())
  {
    if (_lookback > 0)
    {
      // Source and destination never overlap: the write position is beyond
      // two lookbacks whenever a block of at most the largest size overflows.
      _frames.leftCols(_lookback) = _frames.middleCols(_writePos - _lookback, _lookback);
      _writePos = _lookback;
    }
    else
      _writePos = 0;
  }
  _frames.middleCols(_writePos, num_frames) = block.leftCols(num_frames);
}

// ---------------------------------------------------------------------------
// DilatedConv

DilatedConv::DilatedConv(int in_channels, int out_channels, int kernel_size, bool bias, int dilation, int groups)
{
  SetDimensions(in_channels, out_channels, kernel_size, bias, dilation, groups);
}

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
  return WeightCount(_in, _out, _kernelSize, HasBias(), _groups);
}

void DilatedConv::CheckDimensions(int in_channels, int out_channels, int kernel_size, int dilation, int groups)
{
  check_conv_groups(in_channels, out_channels, groups);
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
  const int64_t lookback = kernel_size > 0 ? static_cast<int64_t>(kernel_size - 1) * dilation : 0;
  budget.add_floats(kernel_size, depthwise ? int64_t{in_channels} : checked_mul(in_channels, out_channels, "Convolution"));
  if (bias)
    budget.add_floats(out_channels);
  budget.add_floats(in_channels, checked_add(kMaxBlockSize, 2 * lookback, "Convolution history"));
  budget.add_floats(out_channels, kMaxBlockSize);
  budget.add_floats(in_channels);
}

void DilatedConv::SetDimensions(int in_channels, int out_channels, int kernel_size, bool bias, int dilation,
                                int groups)
{
  CheckDimensions(in_channels, out_channels, kernel_size, dilation, groups);
  _groups = groups;
  _dilation = dilation;
  _in = in_channels;
  _out = out_channels;
  _kernelSize = kernel_size;
  if (in_channels == groups && out_channels == groups)
  {
    _depthwise = true;
    _channels = in_channels;
    _depthwiseTaps.assign(kernel_size, Eigen::VectorXf::Zero(in_channels));
    _taps.clear();
    _taps.shrink_to_fit();
  }
  else
  {
    _depthwise = false;
    _taps.assign(kernel_size, Eigen::MatrixXf::Zero(out_channels, in_channels));
    _depthwiseTaps.clear();
    _depthwiseTaps.shrink_to_fit();
    _channels = 0;
  }
  if (bias)
    _bias = Eigen::VectorXf::Zero(out_channels);
  else
    _bias.resize(0);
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
  if (_depthwise)
    return _channels;
  return _taps.empty() ? 0 : static_cast<int>(_taps[0].cols());
}

int DilatedConv::OutChannels() const
{
  if (_depthwise)
    return _channels;
  return _taps.empty() ? 0 : static_cast<int>(_taps[0].rows());
}

int DilatedConv::KernelSize() const
{
  return static_cast<int>(_depthwise ? _depthwiseTaps.size() : _taps.size());
}

int DilatedConv::Lookback() const
{
  const int k = KernelSize();
  return k > 0 ? (k - 1) * _dilation : 0;
}

void DilatedConv::SetWeights(WeightIterator& weights)
{
  _hasSettledFrame = false;
  const int K = KernelSize();
  if (_depthwise)
  {
    for (int c = 0; c < _channels; ++c)
      for (int k = 0; k < K; ++k)
        _depthwiseTaps[k](c) = *weights++;
  }
  else if (K > 0)
  {
    const int outPer = static_cast<int>(_taps[0].rows()) / _groups;
    const int inPer = static_cast<int>(_taps[0].cols()) / _groups;
    for (int g = 0; g < _groups; ++g)
      for (int i = 0; i < outPer; ++i)
        for (int j = 0; j < inPer; ++j)
          for (int k = 0; k < K; ++k)
            _taps[k](g * outPer + i, g * inPer + j) = *weights++;
  }
  for (Eigen::Index c = 0; c < _bias.size(); ++c)
    _bias(c) = *weights++;
}

void DilatedConv::SetMaxBufferSize(int n)
{
  _largestBlock = n;
  _ring.SetLookback(Lookback());
  _ring.Reset(InChannels(), n);
  _output = Eigen::MatrixXf::Zero(_out, n);
}

void DilatedConv::Process(const ConstBlockRef& input, int num_frames)
{
  // The owner never passes more than the largest block; refuse it anyway
  // rather than run past the ring.
  if (num_frames <= 0 || num_frames > _largestBlock)
    return;
  _ring.Write(input, num_frames);
  auto out = _output.leftCols(num_frames);
  // Start from the bias (or zero) and accumulate every tap into it.
  if (_bias.size() > 0)
    out.colwise() = _bias;
  else
    out.setZero();
  const int K = KernelSize();
  for (int k = 0; k < K; ++k)
  {
    const auto view = _ring.Read(num_frames, (K - 1 - k) * _dilation);
    if (_depthwise)
      out.array() += view.array().colwise() * _depthwiseTaps[k].array();
    else if (_groups == 1)
      out.noalias() += _taps[k] * view;
    else
    {
      const int outPer = _out / _groups;
      const int inPer = _in / _groups;
      for (int g = 0; g < _groups; ++g)
        out.middleRows(g * outPer, outPer).noalias()
          += _taps[k].block(g * outPer, g * inPer, outPer, inPer) * view.middleRows(g * inPer, inPer);
    }
  }
  _ring.Advance(num_frames);
}

void DilatedConv::RememberSettledFrame()
{
  const int wp = _ring.WritePosition();
  if (wp >= 1 && wp <= _ring.Capacity() && _ring.Channels() > 0)
    _settledFrame = _ring.Frames().col(wp - 1);
  else
    _settledFrame = Eigen::VectorXf::Zero(_ring.Channels());
  _hasSettledFrame = true;
}

void DilatedConv::RestoreSettledFrame()
{
  Eigen::MatrixXf& frames = _ring.Frames();
  if (_settledFrame.size() != frames.rows())
    frames.resize(_settledFrame.size(), frames.cols());
  frames.colwise() = _settledFrame;
  _ring.SetWritePosition(_ring.GetLookback());
}

} // namespace nam
