#pragma once
// Loading documents and running mono models over whole signals, for the tests
// of models made of other models.
#include "channel_buffers.h"

#include "nam/dsp.h"
#include "nam/model_file.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace nam_test
{

inline std::unique_ptr<nam::DSP> load_document(const nlohmann::json& doc)
{
  nam::ModelFileRecord record;
  return nam::load_model_from_json(doc, record);
}

// What loading the document throws, or "(loaded)".
inline std::string load_error(const nlohmann::json& doc)
{
  try
  {
    load_document(doc);
  }
  catch (const std::exception& e)
  {
    return e.what();
  }
  return "(loaded)";
}

// Runs x through a mono model in blocks cycling through `blocks`.
inline std::vector<double> run_mono(nam::DSP& model, const std::vector<double>& x, const std::vector<int>& blocks)
{
  const int largest = *std::max_element(blocks.begin(), blocks.end());
  ChannelBuffers buffers(1, 1, largest);
  std::vector<double> y;
  std::size_t start = 0;
  for (std::size_t k = 0; start < x.size(); ++k)
  {
    const int n = static_cast<int>(std::min<std::size_t>(blocks[k % blocks.size()], x.size() - start));
    std::copy(x.begin() + static_cast<std::ptrdiff_t>(start), x.begin() + static_cast<std::ptrdiff_t>(start + n),
              buffers.in[0].begin());
    model.Process(buffers.inputs(), buffers.outputs(), n);
    y.insert(y.end(), buffers.out[0].begin(), buffers.out[0].begin() + n);
    start += static_cast<std::size_t>(n);
  }
  return y;
}

// Two sines, one low and one high, below full scale.
inline std::vector<double> mono_signal(std::size_t n)
{
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = 0.6 * std::sin(0.021 * static_cast<double>(i)) + 0.25 * std::sin(0.37 * static_cast<double>(i));
  return x;
}

} // namespace nam_test
