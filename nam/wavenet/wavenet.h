// The WaveNet model: a chain of layer arrays, an optional condition model that
// turns the input into the signal the layers are conditioned on, an optional
// post-stack head and a head scale.
#pragma once

#include "nam/activations/activations.h"
#include "nam/conv/conv.h"
#include "nam/dsp.h"
#include "nam/model_file.h"
#include "nam/wavenet/layers.h"

#include <Eigen/Dense>

#include <memory>
#include <optional>
#include <vector>

namespace nam
{
namespace wavenet
{

struct WaveNetHeadParams
{
  int in_channels = 0;
  int channels = 0;
  int out_channels = 0;
  std::vector<int> kernel_sizes;
  activations::ActivationSpec activation;
};

// The post-stack head: a chain of convolutions (dilation 1), each preceded by
// the activation.
class WaveNetHead
{
public:
  explicit WaveNetHead(const WaveNetHeadParams& params);
  // The checks the constructor makes, without building anything.
  static void Check(const WaveNetHeadParams& params, MemoryBudget& budget, int64_t& weights);

  void SetMaxBufferSize(int n);
  void SetWeights(WeightIterator& weights);
  // input: in_channels rows; it is changed (the first activation runs in place).
  void Process(Eigen::MatrixXf& input, int num_frames);
  const Eigen::MatrixXf& GetOutput() const { return _convs.back().GetOutput(); }
  std::vector<DilatedConv>& GetConvs() { return _convs; }
  int64_t WeightCount() const;

private:
  std::vector<DilatedConv> _convs;
  std::vector<std::shared_ptr<activations::Activation>> _activations;
};

class WaveNetConfig : public ModelConfig
{
public:
  int in_channels = 1;
  std::vector<LayerArrayParams> layer_arrays;
  float head_scale = 1.0f;
  bool with_head = false;
  std::optional<WaveNetHeadParams> head;
  std::unique_ptr<DSP> condition_dsp;

  std::unique_ptr<DSP> CreateModel(std::vector<float> weights, double sample_rate) override;
};

class WaveNet : public DSP
{
public:
  WaveNet(int in_channels, const std::vector<LayerArrayParams>& layer_array_params, float head_scale,
          bool with_head, std::optional<WaveNetHeadParams> head_params, std::vector<float> weights,
          std::unique_ptr<DSP> condition_dsp, double expected_sample_rate);
  ~WaveNet() override = default;

  void WarmUp() override;
  void Process(double** input, double** output, int num_frames) override;
  int WarmUpSampleCount() const override { return _warmUpSampleCount; }
  void SetWarmUpOnReset(bool value) override;
  void SetMaxBufferSize(int max_buffer_size) override;

  // Number of weights the model consumed (the head scale included).
  int64_t WeightCount() const;
  float HeadScale() const { return _headScale; }

protected:
  virtual void ComputeCondition(int num_frames);
  virtual void CopyInput(double** input, int num_frames);
  virtual int ConditionInputChannels() const { return InputChannels(); }

private:
  void SetWeights(const std::vector<float>& weights);
  std::vector<DilatedConv*> DilatedConvs();

  Eigen::MatrixXf _input;
  Eigen::MatrixXf _condition;
  std::unique_ptr<DSP> _conditionDsp;
  std::vector<std::vector<double>> _conditionInput;
  std::vector<std::vector<double>> _conditionOutput;
  std::vector<double*> _conditionInputPtrs;
  std::vector<double*> _conditionOutputPtrs;
  std::vector<WaveNetLayerArray> _layerArrays;
  float _headScale;
  std::unique_ptr<WaveNetHead> _head;
  Eigen::MatrixXf _headInput;
  int _warmUpSampleCount = 1;
};

} // namespace wavenet
} // namespace nam
