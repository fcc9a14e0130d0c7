/*
 * Recognises WaveNet configurations of one fixed shape and runs them through specialised kernels.
 * The match is made twice, on the JSON document and on what read_wavenet_config makes of it, and
 * both must agree. CreateModel turns the channel count into one of two template instances, which
 * unpack the weight stream, allocate a ring per layer and one for the head, and then point the
 * kernel state at those arrays. Process hands that state to the kernel. The first WarmUp finds the
 * settled histories and later ones only refill them.
 */
#include "nam/wavenet/a2_fast.h"

#include "nam/simd/a2_state.h"
#include "nam/simd/simd.h"
#include "nam/wavenet/config.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace nam
{
namespace wavenet
{

// Entry l of both tables belongs to layer l, which looks back (kernel size - 1) x dilation frames:
// 5 x 239 = 1195 for the widest, 14 x 13 = 182 for the layer with kernel 15 and dilation 13. A
// changed kernel size also changes how many weights the stream must hold.
const std::array<int, 23> kA2KernelSizes = {6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 15, 15, 6, 6, 6, 6, 6, 6, 6};
const std::array<int, 23> kA2Dilations = {1, 3, 7, 17, 41, 101, 239, 1, 3, 7, 17, 41, 101, 239,
                                          1, 13, 1, 3, 7, 17, 41, 101, 239};

namespace
{

using nlohmann::json;

constexpr int kLayers = simd::kA2Layers;
constexpr int kHeadTaps = simd::kA2HeadTaps;
constexpr float kSlope = 0.01f;

static_assert(kLayers == 23, "the shape tables have 23 layers");

bool absent_or_null(const json& object, const char* key)
{
  return !object.contains(key) || object.at(key).is_null();
}

bool slope_matches(double slope)
{
  // Narrowed to float first, because A2FastConfig keeps floats. A NaN fails the comparison and so
  // does not match.
  return std::fabs(static_cast<float>(slope) - kSlope) <= 1e-7f;
}

// An array of exactly 23 integers equal to the table.
bool matches_table(const json& layer, const char* key, const std::array<int, 23>& table)
{
  if (!layer.contains(key))
    return false;
  const json& a = layer.at(key);
  if (!a.is_array() || a.size() != table.size())
    return false;
  // Reading as long long keeps a huge entry from being cut down to a matching int: 4294967302
  // would become 6 in 32 bits. Only JSON integers pass, so 6.0 is refused.
  for (size_t i = 0; i < table.size(); ++i)
    if (!a[i].is_number_integer() || a[i].get<long long>() != table[i])
      return false;
  return true;
}

// The shape tests on the document, in order; the first that fails gives false.
bool document_has_a2_shape(const json& config, int& channels)
{
  if (!config.contains("layers") || !config.at("layers").is_array() || config.at("layers").size() != 1)
    return false;
  const json& L = config.at("layers")[0];
  if (!absent_or_null(config, "head") || !absent_or_null(config, "condition_dsp"))
    return false;
  if (!config.contains("head_scale")
      || !(config.at("head_scale").is_number_integer() || config.at("head_scale").is_number_float()))
    return false;
  if (config.value("in_channels", 1) != 1)
    return false;
  if (L.value("input_size", 0) != 1 || L.value("condition_size", 0) != 1)
    return false;
  const int C = L.value("channels", 0);
  // The default of 0 makes a document without a bottleneck fail here, although read_layer_array
  // would fall back on the channel count. Such a document gets the general model.
  if (L.value("bottleneck", 0) != C || (C != 3 && C != 8))
    return false;
  if (!matches_table(L, "kernel_sizes", kA2KernelSizes) || !matches_table(L, "dilations", kA2Dilations))
    return false;
  if (!L.contains("activation") || !L.at("activation").is_array() || L.at("activation").size() != kLayers)
    return false;
  for (const json& a : L.at("activation"))
    if (!a.is_object() || a.value("type", std::string()) != "LeakyReLU" || !slope_matches(a.value("negative_slope", 0.0)))
      return false;
  if (!absent_or_null(L, "gating_mode"))
  {
    const json& g = L.at("gating_mode");
    if (!g.is_array() || g.size() != kLayers)
      return false;
    for (const json& m : g)
      if (!m.is_string() || m.get<std::string>() != "none")
        return false;
  }
  if (L.contains("gated") && L.at("gated").is_boolean() && L.at("gated").get<bool>())
    return false;
  if (!absent_or_null(L, "secondary_activation"))
  {
    const json& s = L.at("secondary_activation");
    if (!s.is_array() || s.size() != kLayers)
      return false;
    for (const json& v : s)
      if (!v.is_null())
        return false;
  }
  if (L.contains("head1x1") && L.at("head1x1").is_object() && L.at("head1x1").value("active", false))
    return false;
  if (!L.contains("layer1x1") || !L.at("layer1x1").is_object() || !L.at("layer1x1").value("active", false)
      || L.at("layer1x1").value("groups", 1) != 1)
    return false;
  if (!L.contains("head") || !L.at("head").is_object())
    return false;
  const json& head = L.at("head");
  if (head.value("out_channels", 0) != 1 || head.value("kernel_size", 0) != kHeadTaps
      || head.value("head_dilation", 1) != 1 || !head.value("bias", false))
    return false;
  // These tests are looser than the general reader. A null block passes here, but read_film_params
  // throws on it; an object without an active member passes too, but is read there as active, and
  // reads_as_a2 then rejects it.
  for (const char* key : {"conv_pre_film", "conv_post_film", "input_mixin_pre_film", "input_mixin_post_film",
                          "activation_pre_film", "activation_post_film", "layer1x1_post_film", "head1x1_post_film"})
  {
    if (absent_or_null(L, key))
      continue;
    const json& f = L.at(key);
    if (f.is_boolean() && !f.get<bool>())
      continue;
    if (!f.is_object() || f.value("active", false))
      return false;
  }
  if (L.value("groups_input", 1) != 1 || L.value("groups_input_mixin", 1) != 1)
    return false;
  if (!absent_or_null(L, "slimmable"))
    return false;
  channels = C;
  return true;
}

// The general reader's reading of the configuration describes the A2 model of
// C channels.
bool reads_as_a2(const WaveNetConfig& cfg, int C)
{
  if (cfg.in_channels != 1 || cfg.layer_arrays.size() != 1 || cfg.with_head || cfg.head || cfg.condition_dsp)
    return false;
  const LayerArrayParams& p = cfg.layer_arrays[0];
  if (p.input_size != 1 || p.condition_size != 1 || p.head_size != 1 || p.head_dilation != 1
      || p.head_kernel_size != kHeadTaps || !p.head_bias || p.channels != C || p.bottleneck != C
      || p.groups_input != 1 || p.groups_input_mixin != 1 || !p.layer1x1.active || p.layer1x1.groups != 1
      || p.head1x1.active)
    return false;
  // The four-iterator form compares lengths as well, so the loop below covers all 23 layers.
  // read_layer_array gives activation_configs and gating_modes one entry per dilation, so one
  // index serves all three.
  if (!std::equal(p.kernel_sizes.begin(), p.kernel_sizes.end(), kA2KernelSizes.begin(), kA2KernelSizes.end())
      || !std::equal(p.dilations.begin(), p.dilations.end(), kA2Dilations.begin(), kA2Dilations.end()))
    return false;
  for (size_t i = 0; i < p.dilations.size(); ++i)
  {
    const ActivationSpec& a = p.activation_configs[i];
    if (a.type != activations::ActivationType::LeakyReLU || !a.negative_slope || !slope_matches(*a.negative_slope))
      return false;
    if (p.gating_modes[i] != GatingMode::NONE)
      return false;
  }
  for (const FiLMParams* f : {&p.conv_pre_film, &p.conv_post_film, &p.input_mixin_pre_film, &p.input_mixin_post_film,
                              &p.activation_pre_film, &p.activation_post_film, &p.layer1x1_post_film,
                              &p.head1x1_post_film})
    if (f->active)
      return false;
  return true;
}

// Reads the configuration as the general reader does; nothing when it refuses it.
std::optional<WaveNetConfig> general_reading(const json& config)
{
  // A refusal becomes "no match" instead of an error. parse_wavenet_config then goes on to the
  // general reader, which throws again and so tells the caller the reason.
  try
  {
    // No condition model (the shape test saw to that), so the rate is not used.
    return read_wavenet_config(config, -1.0);
  }
  catch (const std::exception&)
  {
    return std::nullopt;
  }
}

// Next power of two at or above n.
int ring_capacity(int lookback)
{
  // A power of two lets mask() wrap an index with a bitwise and. The ring needs room for the
  // lookback plus a chunk, and at least two chunks; a lookback of 1195 gives 2048 for any chunk of
  // up to 853 frames.
  const int need = std::max(lookback + simd::kA2Chunk, 2 * simd::kA2Chunk);
  int capacity = 1;
  while (capacity < need)
    capacity *= 2;
  return capacity;
}

// One channel-major ring (nam/simd/a2_state.h) of `rows` rows.
struct Ring
{
  // One chunk of slack, then the rows; row c begins at row0() + c x rowStride. allocate may move
  // these floats, so pointers into them are taken only afterwards.
  std::vector<float> storage;
  int capacity = 0;
  int rowStride = 0;
  int lookback = 0;

  void allocate(int rows, int lb)
  {
    lookback = lb;
    capacity = ring_capacity(lb);
    rowStride = simd::a2_row_stride(capacity);
    // Slack before row 0 for the kernels' partial writes.
    storage.assign(static_cast<size_t>(rows) * rowStride + simd::kA2Chunk, 0.0f);
  }
  float* row0() { return storage.data() + simd::kA2Chunk; }
  std::uint32_t mask() const { return static_cast<std::uint32_t>(capacity - 1); }
  // The frame written last, channel c, after `frames` frames since the last clear.
  float newest(int c, std::uint32_t frames)
  {
    // The first frame lies at index lookback, so after n frames the newest lies at lookback + n -
    // 1, wrapped. The frame counter itself may overflow: the capacity divides 2^32, so the
    // unsigned sum still gives the right index.
    const std::uint32_t at = (static_cast<std::uint32_t>(lookback) + frames - 1u) & mask();
    return row0()[static_cast<std::ptrdiff_t>(c) * rowStride + at];
  }
  void fill(int rows, const float* values)
  {
    for (int c = 0; c < rows; ++c)
    {
      float* begin = row0() + static_cast<std::ptrdiff_t>(c) * rowStride;
      // The mirror and the slack too, so the whole row reads as this frame.
      std::fill(begin - (c == 0 ? simd::kA2Chunk : 0), begin + rowStride, values[c]);
    }
  }
};

} // namespace

// The model itself, one class per channel count, internal to this file.
namespace a2_fast
{
namespace
{

template <int C>
class A2FastModel : public DSP
{
public:
  A2FastModel(const std::vector<float>& weights, const std::array<float, kLayers>& slopes, double sample_rate)
  : DSP(1, 1, sample_rate)
  {
    // Weights, in the kernels' layout.
    for (int l = 0; l < kLayers; ++l)
    {
      const int k = kA2KernelSizes[static_cast<size_t>(l)];
      Layer& layer = _layers[static_cast<size_t>(l)];
      layer.conv.assign(static_cast<size_t>(k) * C * C, 0.0f);
      layer.slope = slopes[static_cast<size_t>(l)];
    }
    // The weights must be in place before Wire, which makes the splatted copies and takes over the
    // head bias and scale. A stream of the wrong length throws before any ring is allocated.
    ReadWeights(weights);

    // One sample plus all the lookbacks: three runs of 5 x 409, then 14 and 182, give 6332, and
    // the head's 15 bring the total to 6347.
    int warmUp = 1;
    for (int l = 0; l < kLayers; ++l)
    {
      const int lookback = (kA2KernelSizes[static_cast<size_t>(l)] - 1) * kA2Dilations[static_cast<size_t>(l)];
      _layers[static_cast<size_t>(l)].ring.allocate(C, lookback);
      warmUp += lookback;
    }
    _headRing.allocate(C, kHeadTaps - 1);
    _warmUpSampleCount = warmUp + kHeadTaps - 1;
    Wire();
  }

  // _state holds pointers into this object's own arrays, so a copied model would go on using the
  // weights and histories of its source.
  A2FastModel(const A2FastModel&) = delete;
  A2FastModel& operator=(const A2FastModel&) = delete;

  void WarmUp() override
  {
    // Later calls skip the processing and refill the rings from the remembered frames. These still
    // hold after SetMaxBufferSize, since the weights do not change after construction.
    if (_remembered)
    {
      Restore();
      return;
    }
    DSP::WarmUp();
    // To be read before Restore, which overwrites the rings and sets back the frame counter that
    // newest() needs.
    for (Layer& layer : _layers)
      for (int c = 0; c < C; ++c)
        layer.settled[static_cast<size_t>(c)] = layer.ring.newest(c, _state.frame);
    for (int c = 0; c < C; ++c)
      _headSettled[static_cast<size_t>(c)] = _headRing.newest(c, _state.frame);
    _remembered = true;
    // Leave the histories as a later Reset restores them, so that the model is in
    // one state after any number of Resets (as the general WaveNet is).
    Restore();
  }

  void Process(double** input, double** output, int num_frames) override
  {
    if (!BlockFits(output, num_frames) || num_frames == 0)
      return;
    // Every C other than 3 takes the 8-channel kernel below, so a further channel count would need
    // a branch of its own here.
    const simd::Kernels& k = simd::kernels();
    (C == 3 ? k.a2_process_3 : k.a2_process_8)(_state, input[0], output[0], num_frames);
  }

  int WarmUpSampleCount() const override { return _warmUpSampleCount; }

  void SetMaxBufferSize(int max_buffer_size) override
  {
    DSP::SetMaxBufferSize(max_buffer_size);
    // The kernels work a chunk at a time, so the rings do not depend on the block
    // size; a new size starts from silent histories, as every model does.
    for (Layer& layer : _layers)
      std::fill(layer.ring.storage.begin(), layer.ring.storage.end(), 0.0f);
    std::fill(_headRing.storage.begin(), _headRing.storage.end(), 0.0f);
    // The counter is reset together with the rings, as newest() computes its index from it.
    // _remembered stays as it is, so the next WarmUp replaces this silence with the settled
    // frames.
    _state.frame = 0;
  }

private:
  // Each weight 4 times in a row (see simd::A2Layer).
  static std::vector<float> splat(const float* w, size_t n)
  {
    std::vector<float> s(4 * n);
    for (size_t i = 0; i < 4 * n; ++i)
      s[i] = w[i / 4];
    return s;
  }

  struct Layer
  {
    std::vector<float> conv; // [(tap x C + i) x C + o]
    std::vector<float> convSplat;
    std::vector<float> w1x1Splat;
    std::array<float, C> convBias{};
    std::array<float, C> mixin{};
    std::array<float, C * C> w1x1{}; // [i x C + o]
    std::array<float, C> b1x1{};
    float slope = kSlope;
    Ring ring;
    std::array<float, C> settled{};
  };

  void ReadWeights(const std::vector<float>& weights)
  {
    auto it = weights.begin();
    // Takes one weight and throws at the end of the stream, so a short stream stops the
    // construction instead of being read past its end.
    auto next = [&]() {
      if (it == weights.end())
        throw std::runtime_error("A2FastModel: weight stream exhausted");
      return *it++;
    };
    // The stream order is fixed: the rechannel; for each layer the convolution, its bias, the
    // mixin, the 1x1 and its bias; then the head taps, head bias and head scale. With C = 3 that
    // makes 3 + 1404 + 23 x 18 + 48 + 2 = 1871 floats.
    for (float& w : _rechannel)
      w = next();
    for (int l = 0; l < kLayers; ++l)
    {
      Layer& layer = _layers[static_cast<size_t>(l)];
      const int k = kA2KernelSizes[static_cast<size_t>(l)];
      // The tap runs fastest in the stream, while the array keeps the outputs adjacent. With C =
      // 3, the weight for tap 1 from input 2 to output 0 goes to (1 x 3 + 2) x 3 + 0 = 15.
      for (int o = 0; o < C; ++o)
        for (int i = 0; i < C; ++i)
          for (int t = 0; t < k; ++t)
            layer.conv[static_cast<size_t>((t * C + i) * C + o)] = next();
      for (float& w : layer.convBias)
        w = next();
      for (float& w : layer.mixin)
        w = next();
      for (int o = 0; o < C; ++o)
        for (int i = 0; i < C; ++i)
          layer.w1x1[static_cast<size_t>(i * C + o)] = next();
      for (float& w : layer.b1x1)
        w = next();
    }
    for (int i = 0; i < C; ++i)
      for (int t = 0; t < kHeadTaps; ++t)
        _head[static_cast<size_t>(i * kHeadTaps + t)] = next();
    _headBias = next();
    _headScale = next();
    // Left-over weights are an error too, counted at 4 bytes a float: 3 extra floats are reported
    // as 12 bytes.
    if (it != weights.end())
      throw std::runtime_error("A2FastModel: weight stream has " + std::to_string(4 * (weights.end() - it))
                               + " trailing bytes");
  }

  // Points the kernels' state at the model's arrays (which never move).
  void Wire()
  {
    for (Layer& layer : _layers)
    {
      // The splatted copies are made before their addresses are taken below, since assigning to a
      // vector later could move its data.
      layer.convSplat = splat(layer.conv.data(), layer.conv.size());
      layer.w1x1Splat = splat(layer.w1x1.data(), layer.w1x1.size());
    }
    _headSplat = splat(_head.data(), _head.size());
    for (int l = 0; l < kLayers; ++l)
    {
      Layer& layer = _layers[static_cast<size_t>(l)];
      simd::A2Layer& s = _state.layers[l];
      s.kernel_size = kA2KernelSizes[static_cast<size_t>(l)];
      s.dilation = kA2Dilations[static_cast<size_t>(l)];
      s.lookback = layer.ring.lookback;
      s.conv = layer.conv.data();
      s.conv_splat = layer.convSplat.data();
      s.w1x1_splat = layer.w1x1Splat.data();
      s.conv_bias = layer.convBias.data();
      s.mixin = layer.mixin.data();
      s.w1x1 = layer.w1x1.data();
      s.b1x1 = layer.b1x1.data();
      s.slope = layer.slope;
      s.ring = layer.ring.row0();
      s.row_stride = layer.ring.rowStride;
      s.mask = layer.ring.mask();
    }
    _state.rechannel = _rechannel.data();
    _state.head = _head.data();
    _state.head_splat = _headSplat.data();
    _state.head_bias = _headBias;
    _state.head_scale = _headScale;
    _state.head_ring = _headRing.row0();
    _state.head_row_stride = _headRing.rowStride;
    _state.head_mask = _headRing.mask();
    _state.frame = 0;
  }

  // Every history as if its remembered frame had been heard forever.
  void Restore()
  {
    // A constant row looks the same from every position, so the frame counter can go back to 0
    // without changing what the history says.
    for (Layer& layer : _layers)
      layer.ring.fill(C, layer.settled.data());
    _headRing.fill(C, _headSettled.data());
    _state.frame = 0;
  }

  std::array<Layer, kLayers> _layers;
  std::array<float, C> _rechannel{};
  std::array<float, C * kHeadTaps> _head{};
  std::vector<float> _headSplat;
  float _headBias = 0.0f;
  float _headScale = 1.0f;
  Ring _headRing;
  std::array<float, C> _headSettled{};
  simd::A2State _state{};
  int _warmUpSampleCount = 0;
  bool _remembered = false;
};

} // namespace
} // namespace a2_fast

bool matches_a2_shape(const json& config, int* channels)
{
  int C = 0;
  if (!document_has_a2_shape(config, C))
    return false;
  const std::optional<WaveNetConfig> general = general_reading(config);
  if (!general || !reads_as_a2(*general, C))
    return false;
  if (channels != nullptr)
    *channels = C;
  return true;
}

std::unique_ptr<A2FastConfig> create_a2_fast_config(const json& config, double /*sample_rate*/)
{
  int C = 0;
  if (!matches_a2_shape(config, &C))
    throw std::runtime_error("create_a2_fast_config: config does not match A2 shape");
  auto result = std::make_unique<A2FastConfig>();
  result->channels = C;
  // Read once more because matches_a2_shape hands back only the channel count. The slope of each
  // layer can be dereferenced, as reads_as_a2 required it to be set.
  const WaveNetConfig general = read_wavenet_config(config, -1.0);
  for (size_t i = 0; i < result->slopes.size(); ++i)
    result->slopes[i] = *general.layer_arrays[0].activation_configs[i].negative_slope;
  return result;
}

std::unique_ptr<DSP> A2FastConfig::CreateModel(std::vector<float> weights, double sample_rate)
{
  if (channels == 3)
    return std::make_unique<a2_fast::A2FastModel<3>>(weights, slopes, sample_rate);
  if (channels == 8)
    return std::make_unique<a2_fast::A2FastModel<8>>(weights, slopes, sample_rate);
  throw std::runtime_error("A2FastConfig: unsupported channel count " + std::to_string(channels));
}

} // namespace wavenet
} // namespace nam
