// The model of the architecture "ConvNet": a stack of dilated convolutions of
// kernel size 2, each followed by an optional batch normalisation (folded into
// a per-channel scale and offset) and an activation, then a 1x1 convolution
// (the head) from the last block's channels to the output channels.
#pragma once

#include "nam/activations/activations.h"
#include "nam/conv/conv.h"
#include "nam/dsp.h"
#include "nam/model_file.h"

#include <Eigen/Dense>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace nam
{
namespace convnet
{

// Batch normalisation with its statistics folded in: x -> x scale + offset.
struct FoldedBatchNorm
{
  Eigen::VectorXf scale;
  Eigen::VectorXf offset;
};

struct ConvNetBlock
{
  DilatedConv conv;
  FoldedBatchNorm batchnorm;
  bool batchnormOn = false;
  std::shared_ptr<activations::Activation> activation;
  Eigen::MatrixXf output; // channels x largest block
};

using RowMajorMatrixXf = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

struct ConvNetHead
{
  RowMajorMatrixXf weight; // out_channels x channels
  Eigen::VectorXf bias;
};

class ConvNetConfig : public ModelConfig
{
public:
  int channels = 0;
  std::vector<int> dilations;
  bool batchnorm = false;
  activations::ActivationSpec activation;
  int groups = 1;
  int in_channels = 1;
  int out_channels = 1;

  std::unique_ptr<DSP> CreateModel(std::vector<float> weights, double sample_rate) override;
};

// The parser registered under "ConvNet".
std::unique_ptr<ModelConfig> parse_convnet_config(const nlohmann::json& config, double sample_rate);

class ConvNet : public Buffer
{
public:
  // Weights, per block: the convolution (with its bias when there is no batch
  // norm), then with batch norm its running means, running variances, weights,
  // biases (channels each) and epsilon; then the head's weights row by row and
  // its biases. The count must match exactly ("Didn't touch all the weights
  // when initializing ConvNet"); it is checked, with every size and the
  // engine's memory budget, before anything is allocated.
  ConvNet(int in_channels, int out_channels, int channels, const std::vector<int>& dilations, bool batchnorm,
          const activations::ActivationSpec& activation, std::vector<float> weights, double expected_sample_rate,
          int groups);

  void Process(double** input, double** output, int num_frames) override;
  // 1 + the sum of the dilations.
  int WarmUpSampleCount() const override { return _receptiveField; }
  void SetMaxBufferSize(int max_buffer_size) override;
  void UpdateBuffers(double** input, int num_frames) override;

  // Weights a model of these sizes reads, in 64 bits.
  static std::int64_t WeightCount(int in_channels, int out_channels, int channels, const std::vector<int>& dilations,
                                  bool batchnorm, int groups);
  const std::vector<ConvNetBlock>& Blocks() const { return _blocks; }

private:
  // The checks of construction, before the base allocates anything; returns
  // the base's receptive field (the largest dilation).
  static int CheckShape(int in_channels, int out_channels, int channels, const std::vector<int>& dilations,
                        bool batchnorm, const activations::ActivationSpec& activation, std::size_t weights,
                        int groups);

  std::vector<ConvNetBlock> _blocks;
  Eigen::MatrixXf _headInput;  // channels x history length
  RowMajorMatrixXf _headOutput; // out_channels x largest block
  ConvNetHead _head;
  int _receptiveField = 1;
  Eigen::MatrixXf _input; // in_channels x largest block: the block's input, gathered
};

} // namespace convnet
} // namespace nam
