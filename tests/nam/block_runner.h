#pragma once
// For the model tests that compare with a reference written in the test: run
// whole signals of any channel count through a model in blocks of chosen
// lengths, compare, and catch the message of a refusal.

#include "channel_buffers.h"
#include "mono_run.h" // load_document
#include "nam/dsp.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace nam_test
{

using Signal = Eigen::MatrixXd; // channels x frames

// The message of the exception f throws, or "ok".
inline std::string error_of(const std::function<void()>& f)
{
  try
  {
    f();
  }
  catch (const std::exception& e)
  {
    return e.what();
  }
  return "ok";
}

inline Signal random_input(int channels, int frames, std::uint32_t seed, double amplitude = 0.5)
{
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> dist(-amplitude, amplitude);
  Signal x(channels, frames);
  for (Eigen::Index i = 0; i < x.size(); ++i)
    x.data()[i] = dist(rng);
  return x;
}

// count block lengths drawn from 1 to max.
inline std::vector<int> random_blocks(int count, int max, std::uint32_t seed)
{
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(1, max);
  std::vector<int> blocks(static_cast<std::size_t>(count));
  for (auto& b : blocks)
    b = dist(rng);
  return blocks;
}

// Runs x through the model in blocks whose lengths cycle through `blocks`
// (a length of 0 is run as an empty block), each at most the model's largest
// block.
inline Signal run_in_blocks(nam::DSP& model, const Signal& x, const std::vector<int>& blocks)
{
  const int in = model.InputChannels(), out = model.OutputChannels();
  const auto frames = static_cast<int>(x.cols());
  int largest = 1;
  for (int b : blocks)
    largest = std::max(largest, b);
  ChannelBuffers buffers(in, out, largest);
  Signal y = Signal::Zero(out, frames);
  std::size_t next = 0;
  for (int t = 0; t < frames;)
  {
    const int n = std::min(blocks[next++ % blocks.size()], frames - t);
    for (int c = 0; c < in; ++c)
      for (int j = 0; j < n; ++j)
        buffers.in[c][j] = x(c, t + j);
    model.Process(buffers.inputs(), buffers.outputs(), n);
    for (int c = 0; c < out; ++c)
      for (int j = 0; j < n; ++j)
        y(c, t + j) = buffers.out[c][j];
    t += n;
  }
  return y;
}

// The largest difference relative to the reference's largest magnitude (at
// least 1).
inline double relative_error(const Signal& y, const Signal& reference)
{
  if (y.rows() != reference.rows() || y.cols() != reference.cols())
    return 1e300;
  const double scale = std::max(1.0, reference.cwiseAbs().maxCoeff());
  return (y - reference).cwiseAbs().maxCoeff() / scale;
}

} // namespace nam_test
