// The model of the architecture "Linear": a finite impulse response filter,
// one response per channel pair plus an optional bias per output channel, run
// either as a direct convolution or as a partitioned convolution
// (nam/linear/partitioned.h), chosen from a dispatch table by the response's
// length unless the configuration names one. When the file states its training
// rate, the responses are resampled to the rate given to every Reset.
#pragma once

#include "nam/dsp.h"
#include "nam/linear/partitioned.h"
#include "nam/model_file.h"

#include <nlohmann/json.hpp>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace nam
{
namespace linear
{

enum class LinearImplementation
{
  Auto = 0,
  Direct = 1,
  PartitionedFft = 2,
};

// "auto"; "direct", "legacy", "old"; "fft", "partitioned_fft",
// "partitioned-fft", in any mix of case. Anything else:
// "Unsupported Linear implementation: <text as written>".
LinearImplementation parse_linear_implementation(const std::string& text);

struct LinearDispatchRow
{
  int max_receptive_field;
  LinearImplementation implementation; // what "auto" runs
  int partition_size;
  int largest_partition;
};

// Searched from the top for the first row whose maximum covers the receptive
// field; the last row covers every one.
inline constexpr std::array<LinearDispatchRow, 7> LinearDispatchTable = {{
  {1024, LinearImplementation::Direct, 128, 256},
  {2048, LinearImplementation::PartitionedFft, 128, 512},
  {4096, LinearImplementation::PartitionedFft, 128, 1024},
  {8192, LinearImplementation::PartitionedFft, 128, 2048},
  {48000, LinearImplementation::PartitionedFft, 64, 4096},
  {240000, LinearImplementation::PartitionedFft, 64, 8192},
  {2147483647, LinearImplementation::PartitionedFft, 64, 8192},
}};

const LinearDispatchRow& dispatch_row(int receptive_field);

class LinearConfig : public ModelConfig
{
public:
  int receptive_field = 0;
  bool bias = false;
  int in_channels = 1;
  int out_channels = 1;
  LinearImplementation implementation = LinearImplementation::Auto;

  std::unique_ptr<DSP> CreateModel(std::vector<float> weights, double sample_rate) override;
};

// The parser registered under "Linear".
std::unique_ptr<ModelConfig> parse_linear_config(const nlohmann::json& config, double sample_rate);

// Resamples a response from rate `from` to rate `to` by Catmull-Rom
// interpolation, scaled by from / to so that the sum of the taps stays about
// the same. Length: ceil(to / from x length), at least 1; a length that is not
// finite or beyond 2147483647 is a length error
// "Resampled Linear impulse response is too large".
std::vector<float> resample_response(const std::vector<float>& response, double from, double to);
// The length resample_response would give, with the same error.
int resampled_length(std::size_t length, double from, double to);

} // namespace linear

class Linear : public Buffer
{
public:
  // Channel layouts: in = out (one response filters every channel, one bias
  // added to every output), in = 1 (one response and one bias per output), or
  // out = 1 (one response per input, summed, one bias). Weights: the responses
  // one after the other (tap 0, the current sample, first), then the biases.
  // Every size is checked, in 64 bits, against the weights given and the
  // engine's memory budget before anything is allocated.
  Linear(int in_channels, int out_channels, int receptive_field, bool bias, std::vector<float> weights,
         double expected_sample_rate, linear::LinearImplementation implementation);
  ~Linear() override;

  void WarmUp() override;
  void Process(double** input, double** output, int num_frames) override;
  bool AdaptsToSampleRate() const override;
  int WarmUpSampleCount() const override { return receptiveField; }
  void Reset(double sample_rate, int max_buffer_size) override;
  void SetMaxBufferSize(int max_buffer_size) override;

  linear::LinearImplementation RequestedImplementation() const { return _requested; }
  // Direct or PartitionedFft: what Process runs.
  linear::LinearImplementation ActiveImplementation() const { return _active; }
  const std::vector<std::vector<float>>& ActiveResponses() const { return _activeResponses; }
  const std::vector<float>& Bias() const { return _bias; }
  const linear::LinearFftState* FftState() const { return _fft.get(); }

private:
  // The checks of construction, before the base allocates anything; returns
  // the receptive field.
  static int CheckShape(int in_channels, int out_channels, int receptive_field, bool bias, std::size_t weights,
                        linear::LinearImplementation implementation);
  // Refuses, with the budget's error, a model of this receptive field and
  // largest block whose buffers would pass the engine's memory budget.
  void CheckBudget(std::int64_t receptive_field, std::int64_t max_buffer_size) const;

  int Pairs() const { return std::max(inputChannels, outputChannels); }
  int InputOf(int pair) const { return inputChannels == 1 ? 0 : pair; }
  int ResponseOf(int pair) const { return _trainingResponses.size() == 1 ? 0 : pair; }
  int OutputOf(int pair) const { return outputChannels == 1 ? 0 : pair; }

  void BuildReversed();
  void SelectImplementation();
  void ProcessDirect(double** output, int num_frames);
  void ProcessPartitioned(double** output, int num_frames);

  std::vector<std::vector<float>> _reversedResponses;
  std::vector<std::vector<float>> _reversedHeads;
  std::vector<float> _bias;
  std::vector<std::vector<float>> _trainingResponses;
  std::vector<std::vector<float>> _activeResponses;
  linear::LinearImplementation _requested;
  linear::LinearImplementation _active = linear::LinearImplementation::Direct;
  std::unique_ptr<linear::LinearFftState> _fft;
};

} // namespace nam
