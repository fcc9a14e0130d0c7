#include "nam/convnet/convnet.h"

#include "nam/checks.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

namespace nam
{
namespace convnet
{

namespace
{

constexpr int kKernelSize = 2;

[[noreturn]] void weight_mismatch()
{
  throw std::runtime_error("Didn't touch all the weights when initializing ConvNet");
}

// Length of the base's input histories once sized for blocks of n frames: the
// first power of two at or above 32 n + the receptive field.
std::int64_t history_length(std::int64_t n, std::int64_t receptive_field)
{
  const std::int64_t minimum = 32 * n + receptive_field;
  std::int64_t size = 2;
  while (size < minimum)
    size *= 2;
  return size;
}

} // namespace

std::unique_ptr<ModelConfig> parse_convnet_config(const nlohmann::json& config, double)
{
  auto c = std::make_unique<ConvNetConfig>();
  c->channels = read_int(config, "channels");
  const nlohmann::json& dilations = config.at("dilations");
  if (!dilations.is_array())
    (void)dilations.get<std::vector<int>>(); // the JSON library's type error
  for (const auto& d : dilations)
    c->dilations.push_back(read_int_value(d, "dilation"));
  if (c->dilations.empty())
    throw std::runtime_error("ConvNet dilations must not be empty");
  c->batchnorm = config.at("batchnorm").get<bool>();
  c->activation = activations::parse_activation_spec(config.at("activation"));
  c->groups = read_int_or(config, "groups", 1);
  // Channel counts of 0 or below are left to the model, which refuses them
  // with "Channel counts must be positive".
  c->in_channels = read_int_or(config, "in_channels", 1, INT_MIN);
  c->out_channels = read_int_or(config, "out_channels", 1, INT_MIN);
  return c;
}

std::unique_ptr<DSP> ConvNetConfig::CreateModel(std::vector<float> weights, double sample_rate)
{
  return std::make_unique<ConvNet>(in_channels, out_channels, channels, dilations, batchnorm, activation,
                                   std::move(weights), sample_rate, groups);
}

std::int64_t ConvNet::WeightCount(int in, int out, int channels, const std::vector<int>& dilations, bool batchnorm,
                                  int groups)
{
  std::int64_t n = 0;
  for (size_t i = 0; i < dilations.size(); ++i)
  {
    n = checked_add(n, DilatedConv::WeightCount(i == 0 ? in : channels, channels, kKernelSize, !batchnorm, groups),
                    "ConvNet weight count");
    if (batchnorm)
      n = checked_add(n, 4 * std::int64_t{channels} + 1, "ConvNet weight count");
  }
  return checked_add(n, checked_mul(out, std::int64_t{channels} + 1, "ConvNet weight count"), "ConvNet weight count");
}

int ConvNet::CheckShape(int in, int out, int channels, const std::vector<int>& dilations, bool batchnorm,
                        const activations::ActivationSpec& activation, std::size_t weights, int groups)
{
  if (in <= 0 || out <= 0)
    throw std::runtime_error("Channel counts must be positive");
  check_range("channels", channels);
  if (dilations.empty())
    throw std::runtime_error("ConvNet dilations must not be empty");
  if (!activations::make_activation(activation))
    throw std::runtime_error("ConvNet: unsupported activation");
  // Each block applies its activation to the block's channels x frames at once,
  // so a PReLU's slope count must divide the channels for each value to take its
  // channel's slope (channel c takes slope c modulo the count) whatever the block
  // length.
  activations::check_activation_channels(activation, channels, activations::SlopeRows::Flat, "a ConvNet");

  MemoryBudget budget;
  budget.add_floats(static_cast<std::int64_t>(weights));
  std::int64_t receptive = 1;
  int largest = 0;
  for (size_t i = 0; i < dilations.size(); ++i)
  {
    check_range("dilation", dilations[i]);
    DilatedConv::Account(i == 0 ? in : channels, channels, kKernelSize, !batchnorm, dilations[i], groups, budget);
    budget.add_floats(channels, kMaxBlockSize); // block output
    if (batchnorm)
      budget.add_floats(2 * std::int64_t{channels});
    receptive = checked_add(receptive, dilations[i], "ConvNet receptive field");
    largest = std::max(largest, dilations[i]);
  }
  if (receptive > INT_MAX)
    throw std::runtime_error("ConvNet receptive field is too long");
  if (WeightCount(in, out, channels, dilations, batchnorm, groups) != static_cast<std::int64_t>(weights))
    weight_mismatch();

  const std::int64_t history = history_length(kMaxBlockSize, largest);
  budget.add_floats(in, 32 * std::int64_t{largest}); // the base's first histories
  budget.add_floats(in, history);                    // grown for the largest block
  budget.add_floats(channels, history);              // head input
  budget.add_floats(out, std::int64_t{channels} + 1); // head
  budget.add_floats(out, kMaxBlockSize);             // head output
  budget.add_floats(in, kMaxBlockSize);              // gathered input
  // Every model of the document being loaded shares one budget with this one.
  budget.commit();
  return largest;
}

ConvNet::ConvNet(int in, int out, int channels, const std::vector<int>& dilations, bool batchnorm,
                 const activations::ActivationSpec& activation, std::vector<float> weights,
                 double expected_sample_rate, int groups)
: Buffer(in, out, CheckShape(in, out, channels, dilations, batchnorm, activation, weights.size(), groups),
         expected_sample_rate)
{
  WeightIterator it = weights.cbegin();
  _blocks.resize(dilations.size());
  std::int64_t receptive = 1;
  for (size_t i = 0; i < dilations.size(); ++i)
  {
    ConvNetBlock& block = _blocks[i];
    block.conv.SetDimensionsAndWeights(i == 0 ? in : channels, channels, kKernelSize, dilations[i], !batchnorm,
                                       groups, it);
    block.batchnormOn = batchnorm;
    if (batchnorm)
    {
      Eigen::VectorXf mean(channels), variance(channels), weight(channels), bias(channels);
      for (Eigen::VectorXf* v : {&mean, &variance, &weight, &bias})
        for (int c = 0; c < channels; ++c)
          (*v)(c) = *it++;
      const float epsilon = *it++;
      block.batchnorm.scale = weight.array() / (variance.array() + epsilon).sqrt();
      block.batchnorm.offset = bias.array() - mean.array() * block.batchnorm.scale.array();
      // A variance (plus epsilon) at or below zero would make every output NaN
      // or infinite.
      if (!block.batchnorm.scale.allFinite() || !block.batchnorm.offset.allFinite())
        throw std::runtime_error("ConvNet batch norm of block " + std::to_string(i)
                                 + " is not finite: its variance plus epsilon must be positive");
    }
    block.activation = activations::make_activation(activation);
    receptive += dilations[i];
  }
  _head.weight.resize(out, channels);
  for (int o = 0; o < out; ++o)
    for (int c = 0; c < channels; ++c)
      _head.weight(o, c) = *it++;
  _head.bias.resize(out);
  for (int o = 0; o < out; ++o)
    _head.bias(o) = *it++;
  if (it != weights.cend())
    weight_mismatch();
  _receptiveField = static_cast<int>(receptive);
  _headInput = Eigen::MatrixXf::Zero(channels, 0);
}

void ConvNet::SetMaxBufferSize(int n)
{
  Buffer::SetMaxBufferSize(n);
  for (auto& block : _blocks)
  {
    block.conv.SetMaxBufferSize(n);
    block.output = Eigen::MatrixXf::Zero(block.conv.OutChannels(), n);
  }
  _headOutput = RowMajorMatrixXf::Zero(_head.weight.rows(), n);
  _input = Eigen::MatrixXf::Zero(inputChannels, n);
  // The head input follows the histories' length; sized here so that
  // UpdateBuffers finds it right.
  _headInput = Eigen::MatrixXf::Zero(_blocks.back().conv.OutChannels(), static_cast<Eigen::Index>(inputHistory[0].size()));
}

void ConvNet::UpdateBuffers(double** input, int num_frames)
{
  Buffer::UpdateBuffers(input, num_frames);
  const Eigen::Index rows = _blocks.back().conv.OutChannels();
  const auto cols = static_cast<Eigen::Index>(inputHistory[0].size());
  if (_headInput.rows() != rows || _headInput.cols() != cols)
    _headInput = Eigen::MatrixXf::Zero(rows, cols);
}

void ConvNet::Process(double** input, double** output, int num_frames)
{
  if (!BlockFits(output, num_frames) || num_frames == 0)
    return;
  const int n = num_frames;
  UpdateBuffers(input, n);
  for (int c = 0; c < inputChannels; ++c)
    for (int j = 0; j < n; ++j)
      _input(c, j) = inputHistory[c][static_cast<size_t>(inputOffset + j)];

  for (size_t i = 0; i < _blocks.size(); ++i)
  {
    ConvNetBlock& block = _blocks[i];
    block.conv.Process(i == 0 ? _input : _blocks[i - 1].output, n);
    auto out = block.output.leftCols(n);
    out = block.conv.GetOutput().leftCols(n);
    if (block.batchnormOn)
      out = (out.array().colwise() * block.batchnorm.scale.array()).colwise() + block.batchnorm.offset.array();
    block.activation->Apply(block.output, n);
  }

  auto headIn = _headInput.middleCols(inputOffset, n);
  headIn = _blocks.back().output.leftCols(n);
  // One output channel at a time: each is a matrix-vector product, which
  // needs no workspace from the heap however wide the model is.
  for (Eigen::Index o = 0; o < _headOutput.rows(); ++o)
  {
    _headOutput.row(o).head(n).noalias() = _head.weight.row(o) * headIn;
    _headOutput.row(o).head(n).array() += _head.bias(o);
  }
  for (int o = 0; o < outputChannels; ++o)
    for (int j = 0; j < n; ++j)
      output[o][j] = static_cast<double>(_headOutput(o, j));
  AdvanceInputBuffer(n);
}

} // namespace convnet
} // namespace nam

NAM_REGISTER_ARCHITECTURE(convnet, "ConvNet", nam::convnet::parse_convnet_config)
