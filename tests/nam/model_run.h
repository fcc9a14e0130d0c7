#pragma once
// Runs a model over a whole float signal in blocks, for tests that compare
// models (block_runner.h does the work).

#include "block_runner.h"
#include "wavenet_writer.h"

namespace nam_test
{

// Runs x (InputChannels() x T) through the model in blocks of `block` frames;
// returns OutputChannels() x T.
inline Mat run_blocks(nam::DSP& model, const Mat& x, int block)
{
  return run_in_blocks(model, x.cast<double>(), {block}).cast<float>();
}

inline float relative_error(const Mat& y, const Mat& reference)
{
  return static_cast<float>(relative_error(Signal(y.cast<double>()), Signal(reference.cast<double>())));
}

} // namespace nam_test
