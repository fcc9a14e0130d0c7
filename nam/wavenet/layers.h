// Building blocks of the WaveNet model: the residual layer, the layer array,
// their parameter records, the two two-branch activations and the FiLM block
// through which the conditioning signal scales (and optionally shifts) an
// intermediate signal.
//
// Signals are single-precision channel x frame matrices sized once by
// SetMaxBufferSize; a block of n frames uses the first n columns.
#pragma once

#include "nam/activations/activations.h"
#include "nam/conv/conv.h"

#include <Eigen/Dense>

#include <cstdint>
#include <memory>
#include <vector>

namespace nam
{
class MemoryBudget;

namespace wavenet
{

enum class GatingMode
{
  NONE = 0,
  GATED = 1,
  BLENDED = 2,
};

struct FiLMParams
{
  bool active = false;
  bool shift = false;
  int groups = 1;
};

struct Layer1x1Params
{
  bool active = true;
  int groups = 1;
};

struct Head1x1Params
{
  bool active = false;
  int out_channels = 0;
  int groups = 1;
};

using activations::ActivationSpec;

// Applies an activation to count consecutive values in place (through its own
// Apply, whose Tanh, Sigmoid and SiLU are vectorised).
void apply_activation(const activations::Activation& activation, float* data, long count);

struct LayerArrayParams
{
  // Copies every field, then checks the per-layer lists (invalid-argument
  // errors "LayerArrayParams: ...").
  LayerArrayParams(int input_size, int condition_size, int head_size, int head_dilation, int head_kernel_size,
                   int channels, int bottleneck, std::vector<int> kernel_sizes, std::vector<int> dilations,
                   std::vector<ActivationSpec> activation_configs, std::vector<GatingMode> gating_modes,
                   bool head_bias, int groups_input, int groups_input_mixin, Layer1x1Params layer1x1,
                   Head1x1Params head1x1, std::vector<ActivationSpec> secondary_activation_configs,
                   FiLMParams conv_pre_film = {}, FiLMParams conv_post_film = {},
                   FiLMParams input_mixin_pre_film = {}, FiLMParams input_mixin_post_film = {},
                   FiLMParams activation_pre_film = {}, FiLMParams activation_post_film = {},
                   FiLMParams layer1x1_post_film = {}, FiLMParams head1x1_post_film = {});

  int input_size;
  int condition_size;
  int head_size;
  int head_dilation;
  int head_kernel_size;
  int channels;
  int bottleneck;
  std::vector<int> kernel_sizes;
  std::vector<int> dilations;
  std::vector<ActivationSpec> activation_configs;
  std::vector<GatingMode> gating_modes;
  bool head_bias;
  int groups_input;
  int groups_input_mixin;
  Layer1x1Params layer1x1;
  Head1x1Params head1x1;
  std::vector<ActivationSpec> secondary_activation_configs;
  FiLMParams conv_pre_film;
  FiLMParams conv_post_film;
  FiLMParams input_mixin_pre_film;
  FiLMParams input_mixin_post_film;
  FiLMParams activation_pre_film;
  FiLMParams activation_post_film;
  FiLMParams layer1x1_post_film;
  FiLMParams head1x1_post_film;

  // Rows of the head accumulator: head1x1's outputs when it is active, else the
  // bottleneck.
  int HeadInputSize() const { return head1x1.active ? head1x1.out_channels : bottleneck; }
};

struct LayerParams
{
  LayerParams(const LayerArrayParams& array, size_t index);

  int condition_size;
  int channels;
  int bottleneck;
  int kernel_size;
  int dilation;
  ActivationSpec activation;
  GatingMode gating_mode;
  int groups_input;
  int groups_input_mixin;
  Layer1x1Params layer1x1;
  Head1x1Params head1x1;
  ActivationSpec secondary_activation;
  FiLMParams conv_pre_film;
  FiLMParams conv_post_film;
  FiLMParams input_mixin_pre_film;
  FiLMParams input_mixin_post_film;
  FiLMParams activation_pre_film;
  FiLMParams activation_post_film;
  FiLMParams layer1x1_post_film;
  FiLMParams head1x1_post_film;
};

class FiLM
{
public:
  FiLM(int condition_size, int target_channels, const FiLMParams& params);
  static void Account(int condition_size, int target_channels, const FiLMParams& params, MemoryBudget& budget,
                      int64_t& weights);

  void SetMaxBufferSize(int n);
  void SetWeights(WeightIterator& weights) { _conv.SetWeights(weights); }
  // output = scale x input (+ shift), scale and shift computed from condition.
  void Apply(const ConstBlockRef& input, const ConstBlockRef& condition, int num_frames);
  void ApplyInPlace(Eigen::Ref<Eigen::MatrixXf> input, const ConstBlockRef& condition, int num_frames);

  Eigen::MatrixXf& GetOutput() { return _output; }
  int64_t WeightCount() const { return _conv.WeightCount(); }

private:
  PointwiseConv _conv;
  Eigen::MatrixXf _output;
  bool _shift;
  int _channels;
};

// top b rows := primary(top) x secondary(bottom), frame by frame.
class GatingActivation
{
public:
  GatingActivation(std::shared_ptr<activations::Activation> primary,
                   std::shared_ptr<activations::Activation> secondary, int channels);
  void SetMaxBufferSize(int n);
  // source: 2b rows; destination: b rows (may be the top rows of source).
  void Apply(const ConstBlockRef& source, Eigen::Ref<Eigen::MatrixXf> destination, int num_frames);

private:
  std::shared_ptr<activations::Activation> _primary;
  std::shared_ptr<activations::Activation> _secondary;
  int _channels;
  Eigen::MatrixXf _scratch0;
  Eigen::MatrixXf _scratch1;
};

// top b rows := (1 - a) x raw + a x primary(raw), a = secondary(bottom).
class BlendingActivation
{
public:
  BlendingActivation(std::shared_ptr<activations::Activation> primary,
                     std::shared_ptr<activations::Activation> secondary, int channels);
  void SetMaxBufferSize(int n);
  void Apply(const ConstBlockRef& source, Eigen::Ref<Eigen::MatrixXf> destination, int num_frames);

private:
  std::shared_ptr<activations::Activation> _primary;
  std::shared_ptr<activations::Activation> _secondary;
  int _channels;
  Eigen::MatrixXf _scratch0;
  Eigen::MatrixXf _scratch1;
  Eigen::MatrixXf _scratch2;
};

class WaveNetLayer
{
public:
  explicit WaveNetLayer(const LayerParams& params);
  WaveNetLayer(WaveNetLayer&&) = default;
  WaveNetLayer& operator=(WaveNetLayer&&) = default;

  // Every check the constructor makes, in the same order, without building
  // anything; adds the layer's weights to weights and its memory to budget.
  static void Check(const LayerParams& params, MemoryBudget& budget, int64_t& weights);

  void SetMaxBufferSize(int n);
  void SetWeights(WeightIterator& weights);
  // input: `channels` rows; condition: `condition_size` rows.
  void Process(const ConstBlockRef& input, const ConstBlockRef& condition, int num_frames);

  // The chained form a layer array uses to save copies. A layer whose
  // convolution reads its input unchanged (no FiLM before it) lets the
  // preceding stage write that input straight into its history: InputSlot
  // returns where (`channels` floats per frame), or null when the layer takes
  // its input through Process. ProcessChained runs the layer on the input in its
  // slot (or on `input` when it has none) and writes its output to `output_to`
  // (`channels` floats per frame) when that is given, else to GetOutput().
  // `head_to`: the array's head accumulator; a layer that can add its head
  // contribution while computing it does so and returns true.
  float* InputSlot(int num_frames);
  bool ProcessChained(const ConstBlockRef& input, const ConstBlockRef& condition, int num_frames, float* output_to,
                      float* head_to);

  Eigen::MatrixXf& GetOutput() { return _output; }
  // What the layer adds to its array's head accumulator.
  const Eigen::MatrixXf& GetHeadOutput() const { return _headIsZ ? Z() : _headOutput; }
  DilatedConv& GetConv() { return _conv; }
  int64_t WeightCount() const;

private:
  // The mixed signal z: the convolution's own output when the input mixin is
  // computed in the same product (no FiLM between them), else a buffer of its own.
  Eigen::MatrixXf& Z() { return _mixinInConv ? _conv.GetOutput() : _z; }
  const Eigen::MatrixXf& Z() const { return _mixinInConv ? _conv.GetOutput() : _z; }
  // Process, with the input already in the convolution's history when
  // `in_slot`, and the output to `output_to` (`channels` floats per frame).
  bool Run(const ConstBlockRef& input, const ConstBlockRef& condition, int n, bool in_slot, float* output_to,
           float* head_to);

  DilatedConv _conv;
  PointwiseConv _inputMixin;
  std::unique_ptr<PointwiseConv> _layer1x1;
  std::unique_ptr<PointwiseConv> _head1x1;
  Eigen::MatrixXf _z;
  Eigen::MatrixXf _output;
  Eigen::MatrixXf _headOutput;
  std::shared_ptr<activations::Activation> _activation;
  GatingMode _gatingMode;
  int _bottleneck;
  bool _headIsZ;
  bool _mixinInConv = false;
  // The activation applied by the convolution's product as it stores z (an
  // ungated layer with no FiLM around the activation), and whether the product
  // also adds z to the head accumulator (when z is the head output).
  simd::Epilogue _convEpilogue;
  bool _headInConv = false;
  std::unique_ptr<GatingActivation> _gating;
  std::unique_ptr<BlendingActivation> _blending;
  std::unique_ptr<FiLM> _convPreFilm;
  std::unique_ptr<FiLM> _convPostFilm;
  std::unique_ptr<FiLM> _inputMixinPreFilm;
  std::unique_ptr<FiLM> _inputMixinPostFilm;
  std::unique_ptr<FiLM> _activationPreFilm;
  std::unique_ptr<FiLM> _activationPostFilm;
  std::unique_ptr<FiLM> _layer1x1PostFilm;
  std::unique_ptr<FiLM> _head1x1PostFilm;
};

class WaveNetLayerArray
{
public:
  explicit WaveNetLayerArray(const LayerArrayParams& params);
  WaveNetLayerArray(WaveNetLayerArray&&) = default;
  WaveNetLayerArray& operator=(WaveNetLayerArray&&) = default;

  // Every check the constructor makes (the sizes' ranges first), in order, without
  // building anything; adds weights and memory as WaveNetLayer::Check does.
  static void Check(const LayerArrayParams& params, MemoryBudget& budget, int64_t& weights);
  // Sum over the layers of (kernel size - 1) x dilation, plus that of the head
  // rechannel.
  static int64_t ReceptiveFieldFrames(const LayerArrayParams& params);

  void SetMaxBufferSize(int n);
  void SetWeights(WeightIterator& weights);
  // input: `input_size` rows. The caller has written the head accumulator's
  // first num_frames columns.
  void Process(const ConstBlockRef& input, const ConstBlockRef& condition, int num_frames);

  Eigen::MatrixXf& GetOutput() { return _output; }
  Eigen::MatrixXf& GetHeadOutput() { return _headRechannel.GetOutput(); }
  Eigen::MatrixXf& GetHeadAccumulator() { return _headAccumulator; }
  int GetHeadInputSize() const { return _headInputSize; }
  std::vector<WaveNetLayer>& GetLayers() { return _layers; }
  DilatedConv& GetHeadRechannel() { return _headRechannel; }
  int64_t WeightCount() const;

private:
  PointwiseConv _rechannel;
  std::vector<WaveNetLayer> _layers;
  Eigen::MatrixXf _output;
  Eigen::MatrixXf _headAccumulator;
  DilatedConv _headRechannel;
  int _headInputSize;
};

} // namespace wavenet
} // namespace nam
