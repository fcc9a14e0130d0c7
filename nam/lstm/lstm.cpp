/*
 * Runs a stack of recurrent layers one sample at a time and turns the last layer's hidden state
 * into output channels through a linear head. The parser fills a configuration, whose CreateModel
 * builds the model. The constructor checks sizes, weight count and memory before one iterator
 * walks the weights in order: layers, head weights, head biases. Processing advances the layers'
 * states in place, so the output depends on the samples already run, not only on the current
 * block.
 */
#include "nam/lstm/lstm.h"

#include "nam/checks.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

namespace nam
{
namespace lstm
{

// ---------------------------------------------------------------------------
// LSTMStage

std::int64_t LSTMStage::WeightCount(std::int64_t I, std::int64_t H)
{
  // With I = 1 and H = 16: 64 x 17 matrix weights, 64 biases and 32 initial state values, 1184 in
  // all.
  const std::int64_t gates = checked_mul(4, H, "LSTM weight count");
  return checked_add(checked_mul(gates, checked_add(I, H, "LSTM weight count"), "LSTM weight count"),
                     checked_add(gates, 2 * H, "LSTM weight count"), "LSTM weight count");
}

std::int64_t LSTMStage::FloatCount(std::int64_t I, std::int64_t H)
{
  // Weights and biases, xh, gates and cell.
  return checked_add(WeightCount(I, H), checked_add(I + H, 4 * H + H, "LSTM size"), "LSTM size");
}

// The iterator is taken by reference and left just past this layer's values, where the next layer
// or the head starts reading. Nothing here tests for the end, so the caller must have checked the
// count first.
LSTMStage::LSTMStage(int I, int H, WeightIterator& weights)
: _weights(4 * H, I + H)
, _bias(4 * H)
, _xh(Eigen::VectorXf::Zero(I + H))
, _gates(Eigen::VectorXf::Zero(4 * H))
, _cell(H)
, _inputSize(I)
, _hiddenSize(H)
{
  // The weights arrive by rows but the matrix is stored by columns, so they are placed by index
  // rather than copied as a block.
  for (int r = 0; r < 4 * H; ++r)
    for (int c = 0; c < I + H; ++c)
      _weights(r, c) = *weights++;
  for (int r = 0; r < 4 * H; ++r)
    _bias(r) = *weights++;
  for (int k = 0; k < H; ++k)
    _xh(I + k) = *weights++;
  for (int k = 0; k < H; ++k)
    _cell(k) = *weights++;
}

void LSTMStage::Step(const float* x)
{
  std::copy(x, x + _inputSize, _xh.data());
  lstm_cell_step({_weights.data(), _bias.data(), _xh.data(), _gates.data(), _cell.data(), _inputSize, _hiddenSize});
}

// ---------------------------------------------------------------------------
// Configuration

std::unique_ptr<ModelConfig> parse_lstm_config(const nlohmann::json& config, double)
{
  auto c = std::make_unique<LSTMConfig>();
  c->num_layers = read_int(config, "num_layers");
  c->input_size = read_int(config, "input_size");
  c->hidden_size = read_int(config, "hidden_size");
  // Channel counts of 0 or below are left to the model, which refuses them
  // with "Channel counts must be positive".
  c->in_channels = read_int_or(config, "in_channels", 1, INT_MIN);
  c->out_channels = read_int_or(config, "out_channels", 1, INT_MIN);
  return c;
}

std::unique_ptr<DSP> LSTMConfig::CreateModel(std::vector<float> weights, double sample_rate)
{
  return std::make_unique<LSTM>(in_channels, out_channels, num_layers, input_size, hidden_size, std::move(weights),
                                sample_rate);
}

// ---------------------------------------------------------------------------
// LSTM

std::int64_t LSTM::WeightCount(std::int64_t out, std::int64_t L, std::int64_t I, std::int64_t H)
{
  // For one output, two layers, I = 1 and H = 16: 1184 + 2144 + 17 = 3345.
  std::int64_t n = 0;
  for (std::int64_t l = 0; l < L; ++l)
    n = checked_add(n, LSTMStage::WeightCount(l == 0 ? I : H, H), "LSTM weight count");
  const std::int64_t head = checked_add(checked_mul(out, H, "LSTM weight count"), out, "LSTM weight count");
  return checked_add(n, head, "LSTM weight count");
}

LSTM::LSTM(int in, int out, int L, int I, int H, std::vector<float> weights, double expected_sample_rate)
: DSP(in, out, expected_sample_rate)
{
  check_range("num_layers", L);
  check_range("hidden_size", H);
  check_range("input_size", I);
  if (I != in)
    throw std::runtime_error("LSTM input_size (" + std::to_string(I) + ") must equal in_channels ("
                             + std::to_string(in) + ")");
  check_enough_weights(WeightCount(out, L, I, H), weights.size());

  // The weight vector is counted beside the layers because both exist until construction ends.
  MemoryBudget budget;
  budget.add_floats(static_cast<std::int64_t>(weights.size()));
  for (int l = 0; l < L; ++l)
    budget.add_floats(LSTMStage::FloatCount(l == 0 ? I : H, H));
  budget.add_floats(out, H + 1); // head
  budget.add_floats(in + out);   // input and output vectors
  // Every model of the document being loaded shares one budget with this one.
  budget.commit();

  WeightIterator it = weights.cbegin();
  _input = Eigen::VectorXf::Zero(in);
  _output = Eigen::VectorXf::Zero(out);
  _layers.reserve(static_cast<size_t>(L));
  for (int l = 0; l < L; ++l)
    _layers.emplace_back(l == 0 ? I : H, H, it);
  _headWeights.resize(out, H);
  for (int o = 0; o < out; ++o)
    for (int k = 0; k < H; ++k)
      _headWeights(o, k) = *it++;
  _headBias.resize(out);
  for (int o = 0; o < out; ++o)
    _headBias(o) = *it++;
}

int LSTM::WarmUpSampleCount() const
{
  const double half = 0.5 * expectedSampleRate;
  // An unknown rate of -1 gives -0.5 and so 1 sample; 48000 gives 24000.
  if (!std::isfinite(half) || half < 1.0)
    return 1;
  // The limit is applied before the cast, since converting a double beyond int's range is
  // undefined.
  return static_cast<int>(std::min(std::trunc(half), static_cast<double>(INT_MAX)));
}

void LSTM::Process(double** input, double** output, int num_frames)
{
  if (!BlockFits(output, num_frames))
    return;
  const int H = static_cast<int>(_headWeights.cols());
  for (int t = 0; t < num_frames; ++t)
  {
    for (int c = 0; c < inputChannels; ++c)
      _input(c) = static_cast<float>(input[c][t]);
    _layers[0].Step(_input.data());
    // Each layer reads the state its predecessor has just updated, so stacking adds no delay.
    for (size_t l = 1; l < _layers.size(); ++l)
      _layers[l].Step(_layers[l - 1].Hidden());
    const Eigen::Map<const Eigen::VectorXf> h(_layers.back().Hidden(), H);
    _output = _headBias;
    _output.noalias() += _headWeights * h;
    for (int c = 0; c < outputChannels; ++c)
      output[c][t] = static_cast<double>(_output(c));
  }
}

} // namespace lstm
} // namespace nam

// The registrar is a function-local static, so calling the generated function again does not
// register the name twice.
NAM_REGISTER_ARCHITECTURE(lstm, "LSTM", nam::lstm::parse_lstm_config)
