/*
 * Builds and runs one stack of dilated convolution layers on blocks of frames. LayerArrayParams
 * holds the settings of a stack, LayerParams picks out those of one layer, and the Check functions
 * validate them and count memory and weights before anything is built. After construction the
 * weights are read in a fixed order and SetMaxBufferSize sizes the buffers, which must happen
 * before any Process call and bounds its frame count. A block then passes through the input 1x1
 * and from layer to layer, while each layer's head signal is summed into a shared accumulator that
 * the head convolution reads at the end.
 */
#include "nam/wavenet/layers.h"

#include "nam/checks.h"
#include "nam/dsp.h"

#include <sstream>
#include <stdexcept>
#include <string>

namespace nam
{
namespace wavenet
{
namespace
{

// The caller passes the text between the two numbers, so one function serves every list. With 3
// dilations and 2 kernel sizes the message reads "LayerArrayParams: dilations size (3) must match
// kernel_sizes size (2)".
void check_list_length(size_t dilations, size_t found, const char* middle)
{
  if (found != dilations)
  {
    std::ostringstream ss;
    ss << "LayerArrayParams: dilations size (" << dilations << middle << found << ")";
    throw std::invalid_argument(ss.str());
  }
}

// Rows of the mixed signal z.
int mixed_rows(GatingMode mode, int bottleneck)
{
  // Gated and blended layers split z into two halves of b rows, the upper for the primary and the
  // lower for the secondary activation. A bottleneck of 8 gives 16 rows, or 8 when ungated.
  return mode == GatingMode::NONE ? bottleneck : 2 * bottleneck;
}

// An ungated layer applies its activation flat over z (so a PReLU's slope count
// must divide the rows, or its output would depend on the block length); a gated or
// blended one applies both of its activations row by row over b rows.
std::shared_ptr<activations::Activation> make_layer_activation(const ActivationSpec& setting, GatingMode mode,
                                                               int rows)
{
  if (mode == GatingMode::NONE)
    activations::check_activation_channels(setting, rows, activations::SlopeRows::Flat,
                                           "an ungated WaveNet layer");
  auto activation = mode == GatingMode::NONE ? activations::make_activation(setting)
                                             : activations::make_row_activation(setting, rows);
  // Stopping a null activation here lets the layers dereference their activation pointers without
  // a test of their own.
  if (!activation)
    throw std::runtime_error("WaveNet layer: unsupported activation");
  return activation;
}

// The kind of an activation a product can apply itself, or None.
simd::ActivationKind product_activation(const ActivationSpec& spec, float& slope)
{
  using activations::ActivationType;
  using simd::ActivationKind;
  // The slope is written for LeakyReLU alone; for the other kinds the caller's value stays as it
  // was.
  switch (spec.type)
  {
    case ActivationType::Tanh: return ActivationKind::Tanh;
    case ActivationType::Sigmoid: return ActivationKind::Sigmoid;
    case ActivationType::SiLU: return ActivationKind::SiLU;
    case ActivationType::Fasttanh: return ActivationKind::FastTanh;
    case ActivationType::Hardtanh: return ActivationKind::HardTanh;
    case ActivationType::ReLU: return ActivationKind::ReLU;
    case ActivationType::Softsign: return ActivationKind::Softsign;
    case ActivationType::Hardswish: return ActivationKind::HardSwish;
    case ActivationType::LeakyReLU:
      slope = spec.negative_slope.value_or(0.01f);
      return ActivationKind::LeakyReLU;
    // None makes the layer run its own activation object over z after the product, so a type
    // missing from this switch is slower to apply but still applied.
    case ActivationType::PReLU:
    case ActivationType::LeakyHardtanh:
    default: return ActivationKind::None;
  }
}

} // namespace

// An empty block returns before the virtual-style call, for example when the bottleneck or the
// frame count is 0. The count is in values, not frames, and the values must be consecutive in
// memory.
void apply_activation(const activations::Activation& activation, float* data, long count)
{
  if (count <= 0)
    return;
  activation.Apply(data, count);
}

// ---------------------------------------------------------------------------
// Parameter records

LayerArrayParams::LayerArrayParams(int input_size_, int condition_size_, int head_size_, int head_dilation_,
                                   int head_kernel_size_, int channels_, int bottleneck_,
                                   std::vector<int> kernel_sizes_, std::vector<int> dilations_,
                                   std::vector<ActivationSpec> activation_configs_,
                                   std::vector<GatingMode> gating_modes_, bool head_bias_, int groups_input_,
                                   int groups_input_mixin_, Layer1x1Params layer1x1_, Head1x1Params head1x1_,
                                   std::vector<ActivationSpec> secondary_activation_configs_,
                                   FiLMParams conv_pre_film_, FiLMParams conv_post_film_,
                                   FiLMParams input_mixin_pre_film_, FiLMParams input_mixin_post_film_,
                                   FiLMParams activation_pre_film_, FiLMParams activation_post_film_,
                                   FiLMParams layer1x1_post_film_, FiLMParams head1x1_post_film_)
: input_size(input_size_)
, condition_size(condition_size_)
, head_size(head_size_)
, head_dilation(head_dilation_)
, head_kernel_size(head_kernel_size_)
, channels(channels_)
, bottleneck(bottleneck_)
, kernel_sizes(std::move(kernel_sizes_))
, dilations(std::move(dilations_))
, activation_configs(std::move(activation_configs_))
, gating_modes(std::move(gating_modes_))
, head_bias(head_bias_)
, groups_input(groups_input_)
, groups_input_mixin(groups_input_mixin_)
, layer1x1(layer1x1_)
, head1x1(head1x1_)
, secondary_activation_configs(std::move(secondary_activation_configs_))
, conv_pre_film(conv_pre_film_)
, conv_post_film(conv_post_film_)
, input_mixin_pre_film(input_mixin_pre_film_)
, input_mixin_post_film(input_mixin_post_film_)
, activation_pre_film(activation_pre_film_)
, activation_post_film(activation_post_film_)
, layer1x1_post_film(layer1x1_post_film_)
, head1x1_post_film(head1x1_post_film_)
{
  // The checks read the members, not the constructor's arguments, because the vectors among the
  // arguments have already been moved from.
  if (head_kernel_size < 1)
    throw std::invalid_argument("LayerArrayParams: head_kernel_size must be >= 1");
  if (kernel_sizes.empty())
    throw std::invalid_argument("LayerArrayParams: kernel_sizes must not be empty");
  // Each list holds one entry per layer, indexed together by layer number. As kernel_sizes is not
  // empty and must be as long as dilations, an array that passes has at least one layer.
  const size_t d = dilations.size();
  check_list_length(d, kernel_sizes.size(), ") must match kernel_sizes size (");
  check_list_length(d, activation_configs.size(), ") must match activation_configs size (");
  check_list_length(d, gating_modes.size(), ") must match gating_modes size (");
  check_list_length(d, secondary_activation_configs.size(), ") must match secondary_activation_configs size (");
}

// Takes entry i of the five per-layer lists and copies the settings that all layers of the array
// share. An index past the end of a list throws std::out_of_range through at().
LayerParams::LayerParams(const LayerArrayParams& a, size_t i)
: condition_size(a.condition_size)
, channels(a.channels)
, bottleneck(a.bottleneck)
, kernel_size(a.kernel_sizes.at(i))
, dilation(a.dilations.at(i))
, activation(a.activation_configs.at(i))
, gating_mode(a.gating_modes.at(i))
, groups_input(a.groups_input)
, groups_input_mixin(a.groups_input_mixin)
, layer1x1(a.layer1x1)
, head1x1(a.head1x1)
, secondary_activation(a.secondary_activation_configs.at(i))
, conv_pre_film(a.conv_pre_film)
, conv_post_film(a.conv_post_film)
, input_mixin_pre_film(a.input_mixin_pre_film)
, input_mixin_post_film(a.input_mixin_post_film)
, activation_pre_film(a.activation_pre_film)
, activation_post_film(a.activation_post_film)
, layer1x1_post_film(a.layer1x1_post_film)
, head1x1_post_film(a.head1x1_post_film)
{
}

// ---------------------------------------------------------------------------
// FiLM

FiLM::FiLM(int condition_size, int target_channels, const FiLMParams& params)
: _conv(condition_size, params.shift ? 2 * target_channels : target_channels, true, params.groups)
, _shift(params.shift)
, _channels(target_channels)
{
}

// Counts what a FiLM would need without building one. The output rows must be derived as in the
// constructor, or the budget and the weight total would not fit the real object: 4 target channels
// need 8 rows with a shift and 4 without.
void FiLM::Account(int condition_size, int target_channels, const FiLMParams& params, MemoryBudget& budget,
                   int64_t& weights)
{
  const int out = params.shift ? 2 * target_channels : target_channels;
  PointwiseConv::Account(condition_size, out, true, params.groups, budget);
  // This is the _output matrix, taken at the largest block size.
  budget.add_floats(target_channels, kMaxBlockSize);
  weights = checked_add(weights, PointwiseConv::WeightCount(condition_size, out, true, params.groups), "Weight count");
}

void FiLM::SetMaxBufferSize(int n)
{
  _conv.SetMaxBufferSize(n);
  _output.resize(_channels, n);
}

// The 1x1 turns the condition into one scale per channel and frame in its top rows and, with a
// shift, one offset in the rows below. An input of 3 with scale 2 and shift 1 becomes 7. The input
// is left alone and the result stays in _output until the next call.
void FiLM::Apply(const ConstBlockRef& input, const ConstBlockRef& condition, int num_frames)
{
  _conv.Process(condition, num_frames);
  const auto& c = _conv.GetOutput();
  auto out = _output.leftCols(num_frames);
  if (_shift)
    out.array() = c.topLeftCorner(_channels, num_frames).array() * input.leftCols(num_frames).array()
                  + c.block(_channels, 0, _channels, num_frames).array();
  else
    out.array() = c.topLeftCorner(_channels, num_frames).array() * input.leftCols(num_frames).array();
}

// Computes into _output first and then copies back, so _output must be sized even for a FiLM used
// in place. Columns past num_frames keep their old values.
void FiLM::ApplyInPlace(Eigen::Ref<Eigen::MatrixXf> input, const ConstBlockRef& condition, int num_frames)
{
  Apply(input, condition, num_frames);
  input.leftCols(num_frames) = _output.leftCols(num_frames);
}

// ---------------------------------------------------------------------------
// Gating and blending

GatingActivation::GatingActivation(std::shared_ptr<activations::Activation> primary,
                                   std::shared_ptr<activations::Activation> secondary, int channels)
: _primary(std::move(primary))
, _secondary(std::move(secondary))
, _channels(channels)
{
  // WaveNetLayer::Check makes the same test with the same message, so a gated layer with a zero
  // bottleneck already fails there.
  if (channels <= 0)
    throw std::invalid_argument("GatingActivation: number of input channels must be positive");
}

void GatingActivation::SetMaxBufferSize(int n)
{
  _scratch0.resize(_channels, n);
  _scratch1.resize(_channels, n);
}

// The activations are element-wise (PReLU by row, with one slope or one per
// row), so applying them to a whole block of b x n values gives the same result
// as applying them column by column.
void GatingActivation::Apply(const ConstBlockRef& source, Eigen::Ref<Eigen::MatrixXf> destination, int num_frames)
{
  // The upper b rows go through the primary and the lower b rows through the secondary activation,
  // and the results are multiplied: 0.5 and a gate of 0.25 give 0.125. Source needs at least 2 * b
  // rows.
  const int b = _channels;
  // Copying both halves out first serves two ends. The layer passes the top of z as destination
  // while z is also the source, and the scratch matrices have exactly b rows, so b * num_frames
  // values lie consecutively, which a half of z does not offer.
  _scratch0.leftCols(num_frames) = source.topLeftCorner(b, num_frames);
  _scratch1.leftCols(num_frames) = source.block(b, 0, b, num_frames);
  apply_activation(*_primary, _scratch0.data(), static_cast<long>(b) * num_frames);
  apply_activation(*_secondary, _scratch1.data(), static_cast<long>(b) * num_frames);
  destination.leftCols(num_frames) = _scratch0.leftCols(num_frames).cwiseProduct(_scratch1.leftCols(num_frames));
}

BlendingActivation::BlendingActivation(std::shared_ptr<activations::Activation> primary,
                                       std::shared_ptr<activations::Activation> secondary, int channels)
: _primary(std::move(primary))
, _secondary(std::move(secondary))
, _channels(channels)
{
}

void BlendingActivation::SetMaxBufferSize(int n)
{
  _scratch0.resize(_channels, n);
  _scratch1.resize(_channels, n);
  // Blending needs a third matrix because the signal before activation is part of the result too.
  _scratch2.resize(_channels, n);
}

// Mixes the upper half before and after its activation, with the activated lower half as weight a.
// For raw 2, activated 1 and a = 0.25 the result is 0.75 * 2 + 0.25 * 1 = 1.75.
void BlendingActivation::Apply(const ConstBlockRef& source, Eigen::Ref<Eigen::MatrixXf> destination, int num_frames)
{
  const int b = _channels;
  // A zero bottleneck is accepted here, unlike in GatingActivation, and leaves the destination
  // untouched.
  if (b <= 0 || num_frames <= 0)
    return;
  _scratch0.leftCols(num_frames) = source.topLeftCorner(b, num_frames);
  _scratch1.leftCols(num_frames) = _scratch0.leftCols(num_frames);
  _scratch2.leftCols(num_frames) = source.block(b, 0, b, num_frames);
  apply_activation(*_primary, _scratch1.data(), static_cast<long>(b) * num_frames);
  apply_activation(*_secondary, _scratch2.data(), static_cast<long>(b) * num_frames);
  // These three are views of the scratch matrices, not copies. Writing to the destination cannot
  // disturb them even when it is part of the source, since the scratch matrices are separate
  // storage.
  const auto raw = _scratch0.leftCols(num_frames).array();
  const auto activated = _scratch1.leftCols(num_frames).array();
  const auto a = _scratch2.leftCols(num_frames).array();
  destination.leftCols(num_frames).array() = (1.0f - a) * raw + a * activated;
}

// ---------------------------------------------------------------------------
// WaveNetLayer

void WaveNetLayer::Check(const LayerParams& p, MemoryBudget& budget, int64_t& weights)
{
  // Validates one layer and adds its needs to budget and weights. It has to follow the constructor
  // and SetMaxBufferSize part by part: a product or buffer added there must be counted here as
  // well.
  check_range("kernel_size", p.kernel_size);
  check_range("dilation", p.dilation);
  const int m = mixed_rows(p.gating_mode, p.bottleneck);
  const int b = p.bottleneck;

  // Both products have m output rows because their results are added to form z.
  DilatedConv::Account(p.channels, m, p.kernel_size, true, p.dilation, p.groups_input, budget);
  PointwiseConv::Account(p.condition_size, m, false, p.groups_input_mixin, budget);
  int64_t w = DilatedConv::WeightCount(p.channels, m, p.kernel_size, true, p.groups_input);
  w = checked_add(w, PointwiseConv::WeightCount(p.condition_size, m, false, p.groups_input_mixin), "Weight count");

  if (!p.layer1x1.active && p.bottleneck != p.channels)
  {
    std::ostringstream ss;
    ss << "When layer1x1.active is false, bottleneck (" << p.bottleneck << ") must equal channels (" << p.channels
       << ")";
    throw std::invalid_argument(ss.str());
  }
  // Such a FiLM would have no 1x1 output to scale, so the setting is refused instead of being
  // ignored.
  if (!p.layer1x1.active && p.layer1x1_post_film.active)
    throw std::invalid_argument("layer1x1_post_film cannot be active when layer1x1 is not active");
  if (!p.head1x1.active && p.head1x1_post_film.active)
    throw std::invalid_argument("Do not use post-head 1x1 FiLM if there is no head 1x1");

  if (p.layer1x1.active)
  {
    PointwiseConv::Account(b, p.channels, true, p.layer1x1.groups, budget);
    w = checked_add(w, PointwiseConv::WeightCount(b, p.channels, true, p.layer1x1.groups), "Weight count");
  }
  if (p.head1x1.active)
  {
    // The channel count is checked just when the head 1x1 is active, as an inactive one does not
    // use it.
    check_range("head1x1.out_channels", p.head1x1.out_channels);
    PointwiseConv::Account(b, p.head1x1.out_channels, true, p.head1x1.groups, budget);
    w = checked_add(w, PointwiseConv::WeightCount(b, p.head1x1.out_channels, true, p.head1x1.groups),
                    "Weight count");
  }
  // Counted for every layer, although _z stays empty when the mixin is folded into the
  // convolution; the budget is then a little higher than the real use.
  budget.add_floats(m, kMaxBlockSize);                                             // z
  budget.add_floats(p.channels, kMaxBlockSize);                                    // layer output
  budget.add_floats(p.head1x1.active ? p.head1x1.out_channels : b, kMaxBlockSize); // head output

  // The primary activation acts on z (m rows) when ungated, else on b rows.
  make_layer_activation(p.activation, p.gating_mode, p.gating_mode == GatingMode::NONE ? m : b);
  if (p.gating_mode != GatingMode::NONE)
  {
    // The returned activation is dropped. The call is made for its exceptions, so that an unusable
    // activation is reported before the layer is built.
    make_layer_activation(p.secondary_activation, p.gating_mode, b);
    if (p.gating_mode == GatingMode::GATED && b <= 0)
      throw std::invalid_argument("GatingActivation: number of input channels must be positive");
    // These are the scratch matrices, two for gating and three for blending: a bottleneck of 8
    // adds 16 or 24 rows. The 64-bit factor keeps the multiplication from overflowing int.
    budget.add_floats(p.gating_mode == GatingMode::GATED ? 2 * int64_t{b} : 3 * int64_t{b}, kMaxBlockSize);
  }

  const FiLMParams* films[] = {&p.conv_pre_film,        &p.conv_post_film,       &p.input_mixin_pre_film,
                               &p.input_mixin_post_film, &p.activation_pre_film,  &p.activation_post_film,
                               &p.layer1x1_post_film,    &p.head1x1_post_film};
  // Entry i is the row count of the signal that films[i] scales, so both lists must keep the same
  // order and agree with the targets in the constructor. In a gated layer with bottleneck 8 the
  // FiLM before the activation has 16 rows and the one after it 8.
  const int targets[] = {p.channels, m, p.condition_size, m, m, b, p.channels, p.head1x1.out_channels};
  for (int i = 0; i < 8; ++i)
    if (films[i]->active)
      FiLM::Account(p.condition_size, targets[i], *films[i], budget, w);
  weights = checked_add(weights, w, "Weight count");
}

WaveNetLayer::WaveNetLayer(const LayerParams& p)
: _gatingMode(p.gating_mode)
, _bottleneck(p.bottleneck)
{
  {
    // The totals are discarded; Check runs here so that a layer built on its own is validated
    // before its products are created.
    MemoryBudget budget;
    int64_t weights = 0;
    Check(p, budget, weights);
  }
  const int m = mixed_rows(p.gating_mode, p.bottleneck);
  const int b = p.bottleneck;
  _conv = DilatedConv(p.channels, m, p.kernel_size, true, p.dilation, p.groups_input);
  _inputMixin = PointwiseConv(p.condition_size, m, false, p.groups_input_mixin);
  if (p.layer1x1.active)
    _layer1x1 = std::make_unique<PointwiseConv>(b, p.channels, true, p.layer1x1.groups);
  if (p.head1x1.active)
    _head1x1 = std::make_unique<PointwiseConv>(b, p.head1x1.out_channels, true, p.head1x1.groups);
  // In this case z already is the head signal, and Run leaves _headOutput unwritten.
  _headIsZ = !p.head1x1.active && p.gating_mode == GatingMode::NONE;

  _activation = make_layer_activation(p.activation, p.gating_mode, p.gating_mode == GatingMode::NONE ? m : b);
  if (p.gating_mode == GatingMode::GATED)
    _gating = std::make_unique<GatingActivation>(
      _activation, make_layer_activation(p.secondary_activation, p.gating_mode, b), b);
  else if (p.gating_mode == GatingMode::BLENDED)
    _blending = std::make_unique<BlendingActivation>(
      _activation, make_layer_activation(p.secondary_activation, p.gating_mode, b), b);

  // An inactive FiLM becomes a null pointer, which is what the later methods test, so the active
  // flag is not needed after construction.
  auto film = [&](const FiLMParams& fp, int target) {
    return fp.active ? std::make_unique<FiLM>(p.condition_size, target, fp) : nullptr;
  };
  _convPreFilm = film(p.conv_pre_film, p.channels);
  _convPostFilm = film(p.conv_post_film, m);
  _inputMixinPreFilm = film(p.input_mixin_pre_film, p.condition_size);
  _inputMixinPostFilm = film(p.input_mixin_post_film, m);
  _activationPreFilm = film(p.activation_pre_film, m);
  _activationPostFilm = film(p.activation_post_film, b);
  _layer1x1PostFilm = film(p.layer1x1_post_film, p.channels);
  _head1x1PostFilm = film(p.head1x1_post_film, p.head1x1.out_channels);
  // Without a FiLM between them, z = convolution + mixin is one product, which
  // also applies an ungated layer's activation, and adds z to the head, as it
  // stores its results.
  _mixinInConv = !_convPostFilm && !_inputMixinPreFilm && !_inputMixinPostFilm && _conv.CanTakeExtraTerm()
                 && !_inputMixin.IsDepthwise() && _inputMixin.Groups() == 1 && !_inputMixin.HasBias();
  // The product may apply the activation when nothing has to happen to z in between, hence no FiLM
  // before the activation.
  if (_mixinInConv && _gatingMode == GatingMode::NONE && !_activationPreFilm)
  {
    _convEpilogue.activation = product_activation(p.activation, _convEpilogue.slope);
    // Adding to the head inside the product is right only if z is final at that moment. A FiLM
    // after the activation would still change z, and a head 1x1 or a gate would make the head a
    // different signal.
    _headInConv = _convEpilogue.activation != simd::ActivationKind::None && _headIsZ && !_activationPostFilm;
  }
}

int64_t WaveNetLayer::WeightCount() const
{
  int64_t n = _conv.WeightCount() + _inputMixin.WeightCount();
  if (_layer1x1)
    n += _layer1x1->WeightCount();
  if (_head1x1)
    n += _head1x1->WeightCount();
  for (const auto* f : {&_convPreFilm, &_convPostFilm, &_inputMixinPreFilm, &_inputMixinPostFilm,
                        &_activationPreFilm, &_activationPostFilm, &_layer1x1PostFilm, &_head1x1PostFilm})
    if (*f)
      n += (*f)->WeightCount();
  return n;
}

// Must run before the first block, with n at least as large as any later frame count, as Run does
// not resize anything itself.
void WaveNetLayer::SetMaxBufferSize(int n)
{
  _conv.SetMaxBufferSize(n);
  _inputMixin.SetMaxBufferSize(n);
  // With the mixin folded in, the convolution's own output serves as z and no second matrix is
  // needed.
  if (_mixinInConv)
    _z.resize(0, 0);
  else
    _z.resize(_conv.OutChannels(), n);
  if (_layer1x1)
    _layer1x1->SetMaxBufferSize(n);
  // Run takes the channel count from the rows of _output, so this size matters even when the
  // result is written elsewhere.
  _output.resize(_conv.InChannels(), n);
  if (_head1x1)
  {
    _head1x1->SetMaxBufferSize(n);
    _headOutput.resize(_head1x1->OutChannels(), n);
  }
  else
    _headOutput.resize(_bottleneck, n);
  if (_gating)
    _gating->SetMaxBufferSize(n);
  if (_blending)
    _blending->SetMaxBufferSize(n);
  for (auto* f : {&_convPreFilm, &_convPostFilm, &_inputMixinPreFilm, &_inputMixinPostFilm, &_activationPreFilm,
                  &_activationPostFilm, &_layer1x1PostFilm, &_head1x1PostFilm})
    if (*f)
      (*f)->SetMaxBufferSize(n);
}

// All parts read from one running iterator, so this order is the layout of the weights:
// convolution, input mixin, layer 1x1, head 1x1, then the eight FiLMs. Swapping two calls would
// load wrong values without any error as long as the total is unchanged.
void WaveNetLayer::SetWeights(WeightIterator& weights)
{
  _conv.SetWeights(weights);
  _inputMixin.SetWeights(weights);
  if (_layer1x1)
    _layer1x1->SetWeights(weights);
  if (_head1x1)
    _head1x1->SetWeights(weights);
  for (auto* f : {&_convPreFilm, &_convPostFilm, &_inputMixinPreFilm, &_inputMixinPostFilm, &_activationPreFilm,
                  &_activationPostFilm, &_layer1x1PostFilm, &_head1x1PostFilm})
    if (*f)
      (*f)->SetWeights(weights);
}

// The standalone way to run a layer: the convolution takes the input as an argument, the output
// goes to _output, and nothing is added to an outside head.
void WaveNetLayer::Process(const ConstBlockRef& input, const ConstBlockRef& condition, int num_frames)
{
  Run(input, condition, num_frames, false, _output.data(), nullptr);
}

// Gives the place in the convolution's history where the previous stage can write this layer's
// input directly. With a FiLM before the convolution there is none, since the history must then
// hold the scaled input, not the plain one.
float* WaveNetLayer::InputSlot(int num_frames)
{
  return _convPreFilm ? nullptr : _conv.InputSlot(num_frames);
}

// Without a FiLM before the convolution, the input must already have been written to the slot from
// InputSlot for the same frame count; the input argument then serves the residual sum. A null
// output_to selects the layer's own _output. The result is true when the head signal was already
// added to head_to, and the caller must not add it again.
bool WaveNetLayer::ProcessChained(const ConstBlockRef& input, const ConstBlockRef& condition, int num_frames,
                                  float* output_to, float* head_to)
{
  return Run(input, condition, num_frames, !_convPreFilm, output_to != nullptr ? output_to : _output.data(), head_to);
}

bool WaveNetLayer::Run(const ConstBlockRef& input, const ConstBlockRef& condition, int num_frames, bool in_slot,
                       float* output_to, float* head_to)
{
  const int n = num_frames;
  const int b = _bottleneck;
  const int channels = static_cast<int>(_output.rows());

  // 1-2. Dilated convolution, with its optional FiLMs. Without a FiLM between
  // them, the input mixin is a term of the same product, and z is the
  // convolution's output.
  simd::GemmTerm mixin;
  if (_mixinInConv)
    _inputMixin.AsTerm(condition, mixin);
  // Works on a copy, so that the head pointer of this call does not remain in the member for the
  // next one.
  simd::Epilogue epilogue = _convEpilogue;
  const bool headAdded = _headInConv && head_to != nullptr;
  if (headAdded)
  {
    epilogue.add_to = head_to;
    // Consecutive frames in head_to must lie b values apart; z has b rows here, as the head is
    // added this way for ungated layers only.
    epilogue.add_stride = b;
  }
  // A null pointer also tells the switch further down that the activation still has to be applied.
  const simd::Epilogue* convEpilogue = epilogue.activation != simd::ActivationKind::None ? &epilogue : nullptr;
  if (in_slot)
    _conv.ProcessSlot(n, _mixinInConv ? &mixin : nullptr, convEpilogue);
  else
  {
    // The scaled signal feeds the convolution alone; the residual sum at the end still uses the
    // original input.
    if (_convPreFilm)
      _convPreFilm->Apply(input, condition, n);
    _conv.Process(_convPreFilm ? ConstBlockRef(_convPreFilm->GetOutput()) : input, n,
                  _mixinInConv ? &mixin : nullptr, convEpilogue);
  }
  if (!_mixinInConv)
  {
    if (_convPostFilm)
      _convPostFilm->ApplyInPlace(_conv.GetOutput(), condition, n);

    // 3. Input mixin from the condition.
    if (_inputMixinPreFilm)
    {
      // Here the condition is both the signal being scaled and the source of the scales.
      _inputMixinPreFilm->Apply(condition, condition, n);
      _inputMixin.Process(_inputMixinPreFilm->GetOutput(), n);
    }
    else
      _inputMixin.Process(condition, n);
    if (_inputMixinPostFilm)
      _inputMixinPostFilm->ApplyInPlace(_inputMixin.GetOutput(), condition, n);

    // 4. z = convolution + mixin.
    _z.leftCols(n).noalias() = _conv.GetOutput().leftCols(n) + _inputMixin.GetOutput().leftCols(n);
  }
  Eigen::MatrixXf& z = Z();

  // 5-6. Activation; the activated signal is the top b rows of z.
  if (_activationPreFilm)
    _activationPreFilm->ApplyInPlace(z, condition, n);
  // Gating and blending write their b rows over the top half of z, which leaves the lower half
  // stale; the code below therefore reads z through its top b rows.
  switch (_gatingMode)
  {
    case GatingMode::GATED: _gating->Apply(z, z.topRows(b), n); break;
    case GatingMode::BLENDED: _blending->Apply(z, z.topRows(b), n); break;
    case GatingMode::NONE:
      if (convEpilogue == nullptr) // else already applied by the product
        apply_activation(*_activation, z.data(), static_cast<long>(z.rows()) * n);
      break;
  }
  // This is a view of z, not a copy, so a FiLM applied to it changes z itself, and with it the
  // head signal of a layer whose head is z. It spans all allocated columns, of which the first n
  // are valid.
  auto activated = z.topRows(b);
  if (_activationPostFilm)
    _activationPostFilm->ApplyInPlace(activated, condition, n);

  // 9. Head output (z itself when ungated without head1x1).
  if (_head1x1)
  {
    _head1x1->Process(activated, n);
    if (_head1x1PostFilm)
      _head1x1PostFilm->ApplyInPlace(_head1x1->GetOutput(), condition, n);
    _headOutput.leftCols(n) = _head1x1->GetOutput().leftCols(n);
  }
  else if (_gatingMode != GatingMode::NONE)
    _headOutput.leftCols(n) = activated.leftCols(n);

  // 8 and 10. Output 1x1 and the residual output.
  Eigen::Map<Eigen::MatrixXf> output(output_to, channels, n);
  if (_layer1x1 && !_layer1x1PostFilm)
  {
    // input + 1x1 in one product, written straight to the layer output.
    const ConstBlockRef residual(input);
    _layer1x1->ProcessInto(activated, n, output_to, channels, &residual);
  }
  else if (_layer1x1)
  {
    // The FiLM must scale the 1x1 result but not the residual, so the two cannot share a product.
    // With input 1, 1x1 result 0.5 and scale 2 the output is 1 + 1 = 2; scaling the sum would give
    // 3.
    _layer1x1->Process(activated, n);
    _layer1x1PostFilm->ApplyInPlace(_layer1x1->GetOutput(), condition, n);
    output.noalias() = input.leftCols(n) + _layer1x1->GetOutput().leftCols(n);
  }
  else
    output = input.leftCols(n);
  return headAdded;
}

// ---------------------------------------------------------------------------
// WaveNetLayerArray

void WaveNetLayerArray::Check(const LayerArrayParams& p, MemoryBudget& budget, int64_t& weights)
{
  check_range("input_size", p.input_size);
  check_range("condition_size", p.condition_size);
  check_range("head_size", p.head_size);
  check_range("head_dilation", p.head_dilation);
  check_range("head_kernel_size", p.head_kernel_size);
  check_range("channels", p.channels);
  check_range("bottleneck", p.bottleneck, 0);
  // The rows of the head signal that every layer delivers, and so also of the accumulator and of
  // the head convolution's input.
  const int h = p.HeadInputSize();
  if (p.head1x1.active)
    check_range("head1x1.out_channels", h);

  PointwiseConv::Account(p.input_size, p.channels, false, 1, budget);
  DilatedConv::Account(h, p.head_size, p.head_kernel_size, p.head_bias, p.head_dilation, 1, budget);
  budget.add_floats(p.channels, kMaxBlockSize); // array output
  budget.add_floats(h, kMaxBlockSize);          // head accumulator
  int64_t w = PointwiseConv::WeightCount(p.input_size, p.channels, false, 1);
  w = checked_add(w, DilatedConv::WeightCount(h, p.head_size, p.head_kernel_size, p.head_bias, 1), "Weight count");
  // Layers add to the same budget and to the local count w, so the limits apply to the array as a
  // whole. The caller's total changes once every layer has passed.
  for (size_t i = 0; i < p.dilations.size(); ++i)
    WaveNetLayer::Check(LayerParams(p, i), budget, w);
  weights = checked_add(weights, w, "Weight count");
}

// Counts the past frames that influence an output frame, without the current one. Kernel size 3
// with dilations 1, 2 and 4 gives 2 + 4 + 8 = 14, and a head kernel of 1 adds 0. The cast comes
// before the multiplication so that large settings do not overflow int.
int64_t WaveNetLayerArray::ReceptiveFieldFrames(const LayerArrayParams& p)
{
  int64_t n = 0;
  for (size_t i = 0; i < p.dilations.size(); ++i)
    n += static_cast<int64_t>(p.kernel_sizes[i] - 1) * p.dilations[i];
  n += static_cast<int64_t>(p.head_kernel_size - 1) * p.head_dilation;
  return n;
}

WaveNetLayerArray::WaveNetLayerArray(const LayerArrayParams& p)
{
  {
    MemoryBudget budget;
    int64_t weights = 0;
    // Each layer checks itself again when built, but with a fresh budget; this call is the one
    // that sees the sum over all layers.
    Check(p, budget, weights);
  }
  _headInputSize = p.HeadInputSize();
  _rechannel = PointwiseConv(p.input_size, p.channels, false, 1);
  _headRechannel = DilatedConv(_headInputSize, p.head_size, p.head_kernel_size, p.head_bias, p.head_dilation, 1);
  _layers.reserve(p.dilations.size());
  for (size_t i = 0; i < p.dilations.size(); ++i)
    _layers.emplace_back(LayerParams(p, i));
}

int64_t WaveNetLayerArray::WeightCount() const
{
  int64_t n = _rechannel.WeightCount() + _headRechannel.WeightCount();
  for (const auto& layer : _layers)
    n += layer.WeightCount();
  return n;
}

void WaveNetLayerArray::SetMaxBufferSize(int n)
{
  _rechannel.SetMaxBufferSize(n);
  _headRechannel.SetMaxBufferSize(n);
  for (auto& layer : _layers)
    layer.SetMaxBufferSize(n);
  _output.resize(_rechannel.OutChannels(), n);
  // Exactly h rows, so that the first n columns are consecutive and can be added to as one run of
  // values.
  _headAccumulator.resize(_headInputSize, n);
}

// The head convolution comes last in the weights, after all layers, although it is built before
// them.
void WaveNetLayerArray::SetWeights(WeightIterator& weights)
{
  _rechannel.SetWeights(weights);
  for (auto& layer : _layers)
    layer.SetWeights(weights);
  _headRechannel.SetWeights(weights);
}

// Adds to the head accumulator without clearing it, so its first num_frames columns must hold the
// intended starting values before each call. The array's results are _output and the output of the
// head convolution.
void WaveNetLayerArray::Process(const ConstBlockRef& input, const ConstBlockRef& condition, int num_frames)
{
  const int n = num_frames;
  const int channels = static_cast<int>(_output.rows());
  // Each stage writes its output straight into the next layer's history when
  // that layer reads it unchanged; else into its own output matrix.
  float* slot = _layers.empty() ? nullptr : _layers[0].InputSlot(n);
  if (slot != nullptr)
    _rechannel.ProcessInto(input, n, slot, channels, nullptr);
  else
    _rechannel.Process(input, n);
  // From here on, previous points at the current layer's input, channels x n consecutive values,
  // wherever the stage before wrote them.
  const float* previous = slot != nullptr ? slot : _rechannel.GetOutput().data();
  for (size_t i = 0; i < _layers.size(); ++i)
  {
    const Eigen::Map<const Eigen::MatrixXf> layerInput(previous, channels, n);
    // The last layer has no successor, so it gets a null pointer and writes to its own matrix, as
    // does a layer whose successor offers no slot.
    float* next = i + 1 < _layers.size() ? _layers[i + 1].InputSlot(n) : nullptr;
    const bool headAdded = _layers[i].ProcessChained(layerInput, condition, n, next, _headAccumulator.data());
    previous = next != nullptr ? next : _layers[i].GetOutput().data();
    // Both hold h rows: their first n columns are h x n consecutive values.
    if (!headAdded)
      simd::kernels().add(_headAccumulator.data(), _layers[i].GetHeadOutput().data(),
                          static_cast<long>(_headInputSize) * n);
  }
  // Copies the last layer's result out, giving the array an output matrix of its own.
  _output.leftCols(n) = Eigen::Map<const Eigen::MatrixXf>(previous, channels, n);
  // Runs after the loop because it needs the sum over all layers.
  _headRechannel.Process(_headAccumulator, n);
}

} // namespace wavenet
} // namespace nam
