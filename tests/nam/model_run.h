#pragma once
// Runs a model over a whole signal in blocks, for tests that compare models.

#include "channel_buffers.h"
#include "wavenet_writer.h"

#include "nam/dsp.h"

#include <algorithm>

namespace nam_test
{

// Runs x (InputChannels() x T) through the model in blocks of `block` frames;
// returns OutputChannels() x T.
inline Mat run_blocks(nam::DSP& model, const Mat& x, int block)
{
  const int T = static_cast<int>(x.cols());
  const int in = model.InputChannels(), out = model.OutputChannels();
  ChannelBuffers b(in, out, block);
  Mat y(out, T);
  for (int t = 0; t < T; t += block)
  {
    const int n = std::min(block, T - t);
    for (int c = 0; c < in; ++c)
      for (int j = 0; j < n; ++j)
        b.in[c][j] = x(c, t + j);
    model.Process(b.inputs(), b.outputs(), n);
    for (int c = 0; c < out; ++c)
      for (int j = 0; j < n; ++j)
        y(c, t + j) = static_cast<float>(b.out[c][j]);
  }
  return y;
}

// Largest difference relative to the reference's own size (at least 1).
inline float relative_error(const Mat& y, const Mat& ref)
{
  return (y - ref).cwiseAbs().maxCoeff() / (1.0f + ref.cwiseAbs().maxCoeff());
}

} // namespace nam_test
