#pragma once
// Per-channel sample buffers for a model and the pointer arrays that
// nam::DSP::Process takes.
#include <vector>

namespace nam_test
{

struct ChannelBuffers
{
  ChannelBuffers(int inputs, int outputs, int frames, double input_value = 0.0)
    : in(inputs, std::vector<double>(frames, input_value)), out(outputs, std::vector<double>(frames, 0.0))
  {
    for (auto& v : in)
      in_ptrs.push_back(v.data());
    for (auto& v : out)
      out_ptrs.push_back(v.data());
  }
  // The pointer arrays point into this object's own vectors.
  ChannelBuffers(const ChannelBuffers&) = delete;
  ChannelBuffers& operator=(const ChannelBuffers&) = delete;

  double** inputs() { return in_ptrs.data(); }
  double** outputs() { return out_ptrs.data(); }

  std::vector<std::vector<double>> in, out;
  std::vector<double*> in_ptrs, out_ptrs;
};

} // namespace nam_test
