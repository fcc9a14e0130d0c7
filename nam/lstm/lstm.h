// The model of the architecture "LSTM": a stack of long short-term memory
// layers run one sample at a time, followed by a linear head. Its hidden and
// cell states start from values stored in the file and are the model's whole
// memory: Reset and WarmUp never return them to those values (a warm-up runs
// silence through them).
#pragma once

#include "nam/conv/conv.h"
#include "nam/dsp.h"
#include "nam/lstm/lstm_cell.h"
#include "nam/model_file.h"

#include <Eigen/Dense>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace nam
{
namespace lstm
{

// One layer. I = its input width, H = the hidden size.
class LSTMStage
{
public:
  // Reads, from the weights: the 4H x (I + H) weight matrix row by row (rows
  // are the gates i, f, g, o; columns the layer input then the hidden state),
  // the 4H biases, the initial hidden state and the initial cell state.
  LSTMStage(int input_size, int hidden_size, WeightIterator& weights);

  // Floats a layer of these sizes holds (weights and state).
  static std::int64_t FloatCount(std::int64_t input_size, std::int64_t hidden_size);
  // Weights a layer of these sizes reads.
  static std::int64_t WeightCount(std::int64_t input_size, std::int64_t hidden_size);

  // One time step on input x (I values).
  void Step(const float* x);
  // The hidden state h (H values).
  const float* Hidden() const { return _xh.data() + _inputSize; }
  const float* Cell() const { return _cell.data(); }

private:
  Eigen::MatrixXf _weights; // 4H x (I + H), column-major
  Eigen::VectorXf _bias;
  Eigen::VectorXf _xh;
  Eigen::VectorXf _gates;
  Eigen::VectorXf _cell;
  int _inputSize;
  int _hiddenSize;
};

class LSTMConfig : public ModelConfig
{
public:
  int num_layers = 0;
  int input_size = 0;
  int hidden_size = 0;
  int in_channels = 1;
  int out_channels = 1;

  std::unique_ptr<DSP> CreateModel(std::vector<float> weights, double sample_rate) override;
};

// The parser registered under "LSTM".
std::unique_ptr<ModelConfig> parse_lstm_config(const nlohmann::json& config, double sample_rate);

class LSTM : public DSP
{
public:
  // Refuses, before allocating anything: channel counts below 1 ("Channel
  // counts must be positive"), a layer count or hidden size below 1, an input
  // size that differs from the input channel count, fewer weights than the
  // layers and head read (counted in 64 bits), and a model past the engine's
  // memory budget. Weights beyond those read are ignored.
  LSTM(int in_channels, int out_channels, int num_layers, int input_size, int hidden_size,
       std::vector<float> weights, double expected_sample_rate);

  void Process(double** input, double** output, int num_frames) override;
  // Half a second at the training rate, at least 1 sample.
  int WarmUpSampleCount() const override;

  // Weights a model of these sizes reads, in 64 bits.
  static std::int64_t WeightCount(std::int64_t out_channels, std::int64_t num_layers, std::int64_t input_size,
                                  std::int64_t hidden_size);
  const std::vector<LSTMStage>& Layers() const { return _layers; }

private:
  Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> _headWeights; // out x H
  Eigen::VectorXf _headBias;
  std::vector<LSTMStage> _layers;
  Eigen::VectorXf _input;
  Eigen::VectorXf _output;
};

} // namespace lstm
} // namespace nam
