/*
 * Runs a WaveNet at full width or cut down to fewer channels per layer array, switching between
 * widths while audio is processed. The full parameters and weights are kept for good, and every
 * narrower model is built from the leading rows and columns of the full weight blocks. A size
 * request turns into channel counts, a model is built and reset on the control side, then handed
 * over through one atomic pointer. Process picks it up at the start of a block and pushes the old
 * model onto a retired list, which later control calls free. Control methods share their
 * bookkeeping under a mutex that Process doesn't take.
 */
#include "nam/wavenet/slimmable.h"

#include "nam/checks.h"
#include "nam/wavenet/config.h"
#include "nam/wavenet/wavenet.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

using nlohmann::json;

namespace nam
{
namespace slimmable_wavenet
{
namespace
{

using wavenet::FiLMParams;
using wavenet::GatingMode;

// Copies the kept part of each weight block from the full list, walking it in
// the order the layers read their weights. Never reads past the list's end.
class WeightSlicer
{
public:
  // Holds the list by reference, so the full weights must outlive the slicer.
  explicit WeightSlicer(const std::vector<float>& weights) : w(weights) {}

  // A block of rows x cols x taps stored row by row, column by column within a
  // row, tap by tap within a column; keeps the rows below r and columns below q.
  void Block(std::int64_t rows, std::int64_t cols, std::int64_t taps, std::int64_t r, std::int64_t q)
  {
    // The size goes through checked_mul before it is compared, so the bounds test works on a
    // checked product rather than a raw one. The subtraction can't wrap, because pos only advances
    // past blocks that have passed this test.
    const std::int64_t size = checked_mul(checked_mul(rows, cols, "Weight block"), taps, "Weight block");
    if (size > static_cast<std::int64_t>(w.size() - pos))
      throw std::runtime_error("SlimmableWavenet: the weights are too short for the layer arrays");
    for (std::int64_t o = 0; o < r; ++o)
      for (std::int64_t i = 0; i < q; ++i)
      {
        // With rows 4, cols 3, taps 2 and r 2, q 1, the copies start at pos + 0 and pos + 6 and
        // take two values each, giving 4 of the 24.
        const auto from = w.begin() + static_cast<std::ptrdiff_t>(pos + (o * cols + i) * taps);
        out.insert(out.end(), from, from + taps);
      }
    // The position moves past the whole block, dropped rows included, so the next call starts at
    // the next block of the full list.
    pos += static_cast<std::size_t>(size);
  }
  // A bias of `rows` values of which the first r are kept.
  void Bias(std::int64_t rows, std::int64_t r) { Block(rows, 1, 1, r, 1); }

  // Counts values walked in the full list, not values kept. slice_wavenet_weights compares it with
  // the full list's length at the end.
  std::size_t Position() const { return pos; }
  // Moves the result out, so it has to be the last use of the slicer.
  std::vector<float> Take() { return std::move(out); }

private:
  const std::vector<float>& w;
  std::size_t pos = 0;
  std::vector<float> out;
};

// The sizes of one layer array at full size and after slicing.
struct ArraySizes
{
  int C, c; // channels
  int B, b; // bottleneck
  int I, i; // array input
  int H, h; // head rechannel output
  int G, g; // head rechannel input
  // This and the next size have no sliced twin: the condition and the head1x1 outputs keep their
  // full width at every channel count.
  int K;    // condition size
  int O;    // head1x1 outputs
};

// Reads channels[k - 1] and channels[k + 1] as well as channels[k], because an array's input and
// head output follow its neighbours. Callers run check_channel_list first, which makes those
// indices valid and keeps the counts between 1 and the full width.
ArraySizes array_sizes(const std::vector<LayerArrayParams>& arrays, const std::vector<int>& channels, std::size_t k)
{
  const LayerArrayParams& p = arrays[k];
  ArraySizes s{};
  s.C = p.channels;
  s.c = channels[k];
  s.B = p.bottleneck;
  // The bottleneck shrinks in proportion to the channels, rounded down but at least 1: with C 16
  // and B 8, c 6 gives 48 / 16 = 3, and c 1 gives 0, raised to 1. The product is taken in 64 bits
  // so it can't overflow an int. Without a layer1x1 the bottleneck is simply the channel count.
  s.b = p.layer1x1.active
          ? static_cast<int>(std::max<std::int64_t>(1, static_cast<std::int64_t>(s.c) * s.B / s.C))
          : s.c;
  s.I = p.input_size;
  // The first array reads the model's own input, which is never cut. Later ones take the sliced
  // channel count of the array before.
  s.i = k == 0 ? p.input_size : channels[k - 1];
  s.H = p.head_size;
  // The last array keeps its head size, so the number of output channels is the same at every
  // size.
  s.h = k + 1 < arrays.size() ? channels[k + 1] : p.head_size;
  s.G = p.head1x1.active ? p.head1x1.out_channels : s.B;
  s.g = p.head1x1.active ? p.head1x1.out_channels : s.b;
  s.K = p.condition_size;
  s.O = p.head1x1.out_channels;
  return s;
}

void check_channel_list(const std::vector<LayerArrayParams>& arrays, const std::vector<int>& channels)
{
  if (channels.size() != arrays.size())
    throw std::runtime_error("SlimmableWavenet: one channel count per layer array is needed");
  for (std::size_t k = 0; k < arrays.size(); ++k)
    if (channels[k] < 1 || channels[k] > arrays[k].channels)
      throw std::runtime_error("SlimmableWavenet: channel count " + std::to_string(channels[k])
                               + " is outside 1 to the array's " + std::to_string(arrays[k].channels));
}

// Refuses layouts the weight walk can't follow: it assumes ungrouped blocks and one tap in the
// head rechannel. Only slicing calls this, so a full-size build doesn't go through these checks.
// Groups of an inactive 1x1 are ignored, since it has no weights in the walk.
void check_sliceable(const LayerArrayParams& p)
{
  if (p.head_kernel_size != 1)
    throw std::runtime_error(
      "SlimmableWavenet: head rechannel kernel_size must be 1 (slimming with head kernel_size > 1 is not implemented)");
  if (p.groups_input != 1)
    throw std::runtime_error("SlimmableWavenet: groups_input > 1 not supported");
  if (p.groups_input_mixin != 1)
    throw std::runtime_error("SlimmableWavenet: groups_input_mixin > 1 not supported");
  if (p.layer1x1.active && p.layer1x1.groups != 1)
    throw std::runtime_error("SlimmableWavenet: layer1x1 groups > 1 not supported");
  if (p.head1x1.active && p.head1x1.groups != 1)
    throw std::runtime_error("SlimmableWavenet: head1x1 groups > 1 not supported");
}

// A FiLM block's convolution: s x t rows (s = 2 with a shift), K columns and
// s x t biases, cut to its first s x kept rows.
void slice_film(WeightSlicer& slicer, const FiLMParams& film, int K, int t, int kept)
{
  // An inactive block has no weights in the list, so the position must stay where it is.
  if (!film.active)
    return;
  // Grouped FiLM convolutions store fewer weights than this walk assumes.
  if (film.groups != 1)
    throw std::runtime_error("SlimmableWavenet: FiLM groups > 1 not supported");
  const std::int64_t s = film.shift ? 2 : 1;
  slicer.Block(s * t, K, 1, s * kept, K);
  slicer.Bias(s * t, s * kept);
}

// Each list's k / n for k = 1 .. n - 1.
void add_thresholds(const std::vector<int>& list, std::vector<double>& out)
{
  // A list of four gives 0.25, 0.5 and 0.75, the sizes at which floor(n * size) in SetSize moves
  // to the next entry. Lists with no entry or one entry add nothing, as their choice never
  // changes.
  const std::size_t n = list.size();
  for (std::size_t k = 1; k < n; ++k)
    out.push_back(static_cast<double>(k) / static_cast<double>(n));
}

// Refuses a shape whose buffers and weights are beyond the budget, before
// anything proportional to its channel counts is built.
void check_full_size(const std::vector<LayerArrayParams>& arrays)
{
  MemoryBudget budget;
  std::int64_t weights = 0;
  for (const auto& p : arrays)
    wavenet::WaveNetLayerArray::Check(p, budget, weights);
}

// Accepts an array or a single number, and without allowed_channels offers every count from 1 to
// the full width. Order and range aren't checked here; the SlimmableWavenet constructor does that.
// An empty array gives an empty list, which later means that this layer array stays at full width.
std::vector<int> read_allowed_channels(const json& element, int channels)
{
  const json& s = element.at("slimmable");
  const std::string method = s.contains("method") ? s.at("method").get<std::string>() : std::string();
  if (method != wavenet::kSliceChannelsUniform)
    throw std::runtime_error("SlimmableWavenet: unsupported slimmable method '" + method + "'");
  std::vector<int> list;
  const auto kwargs = s.find("kwargs");
  if (kwargs != s.end() && kwargs->is_object() && kwargs->contains("allowed_channels"))
  {
    const json& allowed = kwargs->at("allowed_channels");
    if (allowed.is_array())
    {
      list.reserve(allowed.size());
      for (const json& entry : allowed)
        list.push_back(read_int_value(entry, "allowed_channels"));
    }
    else
      list.push_back(read_int_value(allowed, "allowed_channels"));
  }
  else
  {
    // The list grows with the channel count, which is why CreateModel calls check_full_size before
    // reading any list. For 4 channels it becomes 1, 2, 3, 4.
    list.resize(static_cast<std::size_t>(channels));
    for (int k = 0; k < channels; ++k)
      list[static_cast<std::size_t>(k)] = k + 1;
  }
  return list;
}

int last_head_size(const std::vector<LayerArrayParams>& arrays)
{
  // Called while the DSP base is being initialised, before the parameter is moved into its member,
  // so an empty configuration is refused before back() is used.
  if (arrays.empty())
    throw std::runtime_error("SlimmableWavenet: at least one layer array is required");
  return arrays.back().head_size;
}

} // namespace

// ---------------------------------------------------------------------------
// Configuration

std::unique_ptr<ModelConfig> parse_slimmable_wavenet_config(const json& config, double sample_rate)
{
  return std::make_unique<SlimmableWavenetConfig>(config, sample_rate);
}

std::unique_ptr<DSP> SlimmableWavenetConfig::CreateModel(std::vector<float> weights, double sample_rate)
{
  // The WaveNet settings may sit under a "model" key or be the configuration itself.
  const json& w = config->is_object() && config->contains("model") ? config->at("model") : *config;
  wavenet::WaveNetConfig p = wavenet::read_wavenet_config(w, sample_rate);
  // The reader has checked that "layers" is an array of as many objects as
  // there are layer arrays.
  check_full_size(p.layer_arrays);
  const json& layers = w.at("layers");
  // An array without a "slimmable" object keeps an empty list here, which fixes it at full width.
  std::vector<std::vector<int>> lists(p.layer_arrays.size());
  for (std::size_t k = 0; k < lists.size(); ++k)
  {
    const json& element = layers.at(k);
    if (element.is_object() && element.contains("slimmable") && element.at("slimmable").is_object())
      lists[k] = read_allowed_channels(element, p.layer_arrays[k].channels);
  }
  // The JSON is kept beside the condition model already built by the reader: that one goes into
  // the first model, and every later model loads its own from this copy. Null means there is none.
  json condition = w.contains("condition_dsp") && !w.at("condition_dsp").is_null() ? w.at("condition_dsp") : json();
  return std::make_unique<SlimmableWavenet>(std::move(p.layer_arrays), std::move(lists), p.in_channels, p.head_scale,
                                            p.with_head, std::move(condition), std::move(weights), sample_rate,
                                            std::move(p.condition_dsp));
}

// ---------------------------------------------------------------------------
// Slicing

std::vector<LayerArrayParams> slice_layer_array_params(const std::vector<LayerArrayParams>& arrays,
                                                       const std::vector<int>& channels)
{
  check_channel_list(arrays, channels);
  std::vector<LayerArrayParams> sliced;
  sliced.reserve(arrays.size());
  for (std::size_t k = 0; k < arrays.size(); ++k)
  {
    const ArraySizes s = array_sizes(arrays, channels, k);
    // Starts from a copy so that kernel sizes, dilations, gating and FiLM settings carry over;
    // only the widths and some slopes below change.
    LayerArrayParams p = arrays[k];
    p.input_size = s.i;
    p.head_size = s.h;
    p.channels = s.c;
    p.bottleneck = s.b;
    // The kept rows of an ungated layer keep their own PReLU slopes: row r of the full
    // layer takes slope r modulo the count (a count that divides its rows), so the
    // sliced list holds that slope for each kept row, as gated and blended layers read
    // only their rows' slopes.
    for (std::size_t layer = 0; layer < p.activation_configs.size() && layer < p.gating_modes.size(); ++layer)
    {
      auto& slopes = p.activation_configs[layer].negative_slopes;
      if (p.gating_modes[layer] == GatingMode::NONE && slopes && !slopes->empty() && s.b > 0
          && slopes->size() != static_cast<std::size_t>(s.b))
      {
        // With two slopes and three kept rows, the rows get slopes 0, 1, 0. With eight slopes and
        // three kept rows, they get the first three.
        std::vector<float> kept(static_cast<std::size_t>(s.b));
        for (std::size_t row = 0; row < kept.size(); ++row)
          kept[row] = (*slopes)[row % slopes->size()];
        *slopes = std::move(kept);
      }
    }
    sliced.push_back(std::move(p));
  }
  return sliced;
}

// Walks the full list once in the order the layers read it, keeping part of each block. The calls
// below must stay in step with that order and with slice_layer_array_params, since both take their
// widths from array_sizes and the sliced model reads this result by its sliced parameters.
std::vector<float> slice_wavenet_weights(const std::vector<LayerArrayParams>& arrays,
                                         const std::vector<float>& full_weights, const std::vector<int>& channels)
{
  check_channel_list(arrays, channels);
  WeightSlicer slicer(full_weights);
  for (std::size_t k = 0; k < arrays.size(); ++k)
  {
    const LayerArrayParams& p = arrays[k];
    check_sliceable(p);
    const ArraySizes s = array_sizes(arrays, channels, k);

    slicer.Block(s.C, s.I, 1, s.c, s.i); // rechannel, no bias
    for (std::size_t layer = 0; layer < p.dilations.size(); ++layer)
    {
      const bool twoBranch = p.gating_modes[layer] != GatingMode::NONE;
      // Gated and blended layers have two branches of bottleneck rows each, so the convolution and
      // the mixin produce twice the rows.
      const int M = twoBranch ? 2 * s.B : s.B;
      const int m = twoBranch ? 2 * s.b : s.b;
      // An ungated layer with 4 channels, bottleneck 4 and kernel size 3, cut to 2 channels and
      // bottleneck 2, walks 4 x 4 x 3 = 48 values and keeps 2 x 2 x 3 = 12.
      slicer.Block(M, s.C, p.kernel_sizes[layer], m, s.c);
      slicer.Bias(M, m);
      slicer.Block(M, s.K, 1, m, s.K); // input mixin, no bias
      if (p.layer1x1.active)
      {
        slicer.Block(s.C, s.B, 1, s.c, s.b);
        slicer.Bias(s.C, s.c);
      }
      if (p.head1x1.active)
      {
        slicer.Block(s.O, s.B, 1, s.O, s.b);
        slicer.Bias(s.O, s.O);
      }
      slice_film(slicer, p.conv_pre_film, s.K, s.C, s.c);
      slice_film(slicer, p.conv_post_film, s.K, M, m);
      // This FiLM acts on the condition itself, whose width isn't cut, so all its rows are kept.
      slice_film(slicer, p.input_mixin_pre_film, s.K, s.K, s.K);
      slice_film(slicer, p.input_mixin_post_film, s.K, M, m);
      slice_film(slicer, p.activation_pre_film, s.K, M, m);
      slice_film(slicer, p.activation_post_film, s.K, s.B, s.b);
      // A FiLM that follows a 1x1 is walked only when that 1x1 is active, even if its own settings
      // say active.
      if (p.layer1x1.active)
        slice_film(slicer, p.layer1x1_post_film, s.K, s.C, s.c);
      if (p.head1x1.active)
        slice_film(slicer, p.head1x1_post_film, s.K, s.O, s.O);
    }
    slicer.Block(s.H, s.G, 1, s.h, s.g); // head rechannel (kernel size 1)
    if (p.head_bias)
      slicer.Bias(s.H, s.h);
  }
  slicer.Block(1, 1, 1, 1, 1); // the head scale
  // Block catches a list that is too short; this catches one with values left over.
  if (slicer.Position() != full_weights.size())
    throw std::runtime_error("SlimmableWavenet: the weights don't match the layer arrays");
  return slicer.Take();
}

std::vector<double> slimmable_size_thresholds(const std::vector<std::vector<int>>& lists)
{
  std::vector<double> thresholds;
  for (const auto& list : lists)
    add_thresholds(list, thresholds);
  std::sort(thresholds.begin(), thresholds.end());
  // Sorting first puts equal values side by side for unique. Lists of two and four entries both
  // give 0.5, as 1/2 and 2/4 divide to the same double, and the result is 0.25, 0.5, 0.75.
  thresholds.erase(std::unique(thresholds.begin(), thresholds.end()), thresholds.end());
  return thresholds;
}

// ---------------------------------------------------------------------------
// The model

SlimmableWavenet::SlimmableWavenet(std::vector<LayerArrayParams> layer_arrays_,
                                   std::vector<std::vector<int>> per_array_allowed_channels_, int in_channels_,
                                   float head_scale_, bool with_head_, json condition_json,
                                   std::vector<float> weights, double expected_sample_rate,
                                   std::unique_ptr<DSP> condition_dsp)
: DSP(in_channels_, last_head_size(layer_arrays_), expected_sample_rate)
, layer_arrays(std::move(layer_arrays_))
, per_array_allowed_channels(std::move(per_array_allowed_channels_))
, in_channels(in_channels_)
, head_scale(head_scale_)
, with_head(with_head_)
, condition_dsp_config(std::move(condition_json))
, full_weights(std::move(weights))
{
  // The checks leave each non-empty list strictly ascending, from at least 1 up to the full width.
  // SetSize relies on this: any entry it picks is a valid count, and the largest size always
  // selects the full model.
  if (per_array_allowed_channels.size() != layer_arrays.size())
    throw std::runtime_error("SlimmableWavenet: per_array_allowed_channels size must match number of layer arrays");
  bool any = false;
  for (std::size_t k = 0; k < layer_arrays.size(); ++k)
  {
    const std::vector<int>& list = per_array_allowed_channels[k];
    if (list.empty())
      continue;
    any = true;
    for (int entry : list)
      if (entry < 1)
        throw std::runtime_error("SlimmableWavenet: allowed_channels entries must be >= 1");
    for (std::size_t e = 1; e < list.size(); ++e)
      if (list[e] <= list[e - 1])
        throw std::runtime_error("SlimmableWavenet: allowed_channels must be sorted ascending");
    if (list.back() != layer_arrays[k].channels)
      throw std::runtime_error(
        "SlimmableWavenet: last allowed_channels entry must equal the full channel count for that array");
  }
  if (!any)
    throw std::runtime_error("SlimmableWavenet: at least one layer array must have allowed_channels");
  if (with_head)
    throw std::runtime_error("SlimmableWavenet: post-stack head is not supported");

  std::vector<int> full;
  full.reserve(layer_arrays.size());
  for (const auto& p : layer_arrays)
    full.push_back(p.channels);
  // The first model is the full one, so it uses the weights uncut and takes over the condition
  // model that was passed in.
  InstallModel(full, std::move(condition_dsp));
}

SlimmableWavenet::~SlimmableWavenet()
{
  // The raw pointers own their records: each one is in the retired list, staged or active, and is
  // freed from there. Process must have stopped for good by now.
  FreeRetired();
  delete staged.exchange(nullptr);
  delete active;
}

// Builds a model for the given counts without touching the active or staged one, so a failure here
// leaves playback as it was.
std::unique_ptr<DSP> SlimmableWavenet::BuildModel(const std::vector<int>& channels, std::unique_ptr<DSP> condition)
{
  bool isFull = channels.size() == layer_arrays.size();
  for (std::size_t k = 0; isFull && k < channels.size(); ++k)
    isFull = channels[k] == layer_arrays[k].channels;

  std::vector<LayerArrayParams> sliced;
  std::vector<float> weights;
  // A copy, because full_weights must remain whole for later slices.
  if (isFull)
    weights = full_weights;
  else
  {
    weights = slice_wavenet_weights(layer_arrays, full_weights, channels);
    sliced = slice_layer_array_params(layer_arrays, channels);
  }
  if (!condition && !condition_dsp_config.is_null())
    condition = load_child_model(condition_dsp_config);
  // Before the first Reset there is no host rate to use, so the expected one stands in.
  const double rate = reset_sample_rate > 0.0 ? reset_sample_rate : expectedSampleRate;
  auto model = std::make_unique<wavenet::WaveNet>(in_channels, isFull ? layer_arrays : sliced, head_scale, with_head,
                                                  std::nullopt, std::move(weights), std::move(condition), rate);
  model->SetWarmUpOnReset(warmUpOnReset);
  return model;
}

// Replaces the active model directly instead of staging it, so it must not overlap with Process.
// The new model is built before the old is deleted, which keeps the active one in place if
// building throws.
void SlimmableWavenet::InstallModel(const std::vector<int>& channels, std::unique_ptr<DSP> condition)
{
  if (active != nullptr && channels == controlActive)
    return;
  delete staged.exchange(nullptr, std::memory_order_acq_rel);
  controlStaged.reset();
  auto record = std::make_unique<StagedSlimModel>();
  record->model = BuildModel(channels, std::move(condition));
  record->channels = channels;
  delete active;
  active = record.release();
  controlActive = channels;
  if (reset_max_buffer_size > 0)
    active->model->Reset(reset_sample_rate, reset_max_buffer_size);
}

// Takes back a model the audio thread hasn't picked up and brings the bookkeeping up to date. An
// empty slot while controlStaged is set means the audio thread took that model, so its counts
// become the active ones. The caller then owns any returned record and must delete it or publish
// it again.
SlimmableWavenet::StagedSlimModel* SlimmableWavenet::Reclaim()
{
  StagedSlimModel* record = staged.exchange(nullptr, std::memory_order_acq_rel);
  if (record == nullptr && controlStaged.has_value())
    controlActive = std::move(*controlStaged); // the audio thread has taken it
  controlStaged.reset();
  return record;
}

void SlimmableWavenet::Publish(StagedSlimModel* record)
{
  controlStaged = record->channels;
  // The release store pairs with the exchange in Process, so the audio thread sees a fully built
  // model. It overwrites the slot without freeing anything, so the slot must have been emptied by
  // Reclaim first.
  staged.store(record, std::memory_order_release);
}

void SlimmableWavenet::FreeRetired()
{
  // Detaches the whole list in one step, after which no other thread can reach these records.
  // Acquire makes the next links written by Process visible.
  StagedSlimModel* record = retired.exchange(nullptr, std::memory_order_acquire);
  while (record != nullptr)
  {
    StagedSlimModel* next = record->next;
    delete record;
    record = next;
  }
}

// Must run under controlLock. Reclaiming first settles what is really active: with 16 active and 8
// staged, a request for 16 just drops the 8, but if the audio thread has already taken the 8, a
// new 16 is built.
void SlimmableWavenet::StageModel(const std::vector<int>& channels)
{
  FreeRetired();
  StagedSlimModel* waiting = Reclaim();
  if (channels == controlActive)
  {
    delete waiting; // a pending change is cancelled
    return;
  }
  if (waiting != nullptr && waiting->channels == channels)
  {
    Publish(waiting);
    return;
  }
  std::unique_ptr<StagedSlimModel> record;
  try
  {
    record = std::make_unique<StagedSlimModel>();
    record->model = BuildModel(channels);
    record->channels = channels;
    // The reset happens before publishing, so the audio thread receives a model already prepared
    // for its rate and block size.
    if (reset_max_buffer_size > 0)
      record->model->Reset(reset_sample_rate, reset_max_buffer_size);
  }
  catch (...)
  {
    // The earlier pending change goes back in the slot, so a failed request alters nothing.
    if (waiting != nullptr)
      Publish(waiting);
    throw;
  }
  delete waiting;
  Publish(record.release());
}

void SlimmableWavenet::SetSize(double size)
{
  std::vector<int> channels(layer_arrays.size());
  for (std::size_t k = 0; k < layer_arrays.size(); ++k)
  {
    const std::vector<int>& list = per_array_allowed_channels[k];
    if (list.empty())
    {
      channels[k] = layer_arrays[k].channels;
      continue;
    }
    const double n = static_cast<double>(list.size());
    // NaN selects the full count, as it selects the last submodel of a container.
    const double index = std::isnan(size) ? n - 1.0 : std::min(n - 1.0, std::max(0.0, std::floor(n * size)));
    channels[k] = list[static_cast<std::size_t>(index)];
  }
  std::lock_guard<std::mutex> lock(controlLock);
  StageModel(channels);
}

std::vector<double> SlimmableWavenet::SizeThresholds() const
{
  return slimmable_size_thresholds(per_array_allowed_channels);
}

std::vector<int> SlimmableWavenet::ActiveChannels() const
{
  std::lock_guard<std::mutex> lock(controlLock);
  // Same reasoning as Reclaim, but without updating the members, since this method is const: an
  // empty slot with staged counts recorded means the audio thread has switched to them.
  if (controlStaged.has_value() && staged.load(std::memory_order_acquire) == nullptr)
    return *controlStaged;
  return controlActive;
}

std::optional<std::vector<int>> SlimmableWavenet::StagedChannels() const
{
  std::lock_guard<std::mutex> lock(controlLock);
  if (staged.load(std::memory_order_acquire) == nullptr)
    return std::nullopt;
  return controlStaged;
}

// A change takes effect only between blocks, so one model computes the whole block. The switch
// takes no lock and frees no memory.
void SlimmableWavenet::Process(double** input, double** output, int num_frames)
{
  // A cheap look first, so that blocks without a pending change skip the exchange. The exchange
  // can still return null, because the control side may reclaim the model in between.
  if (staged.load(std::memory_order_relaxed) != nullptr)
  {
    StagedSlimModel* next = staged.exchange(nullptr, std::memory_order_acq_rel);
    if (next != nullptr)
    {
      StagedSlimModel* previous = active;
      active = next;
      if (previous != nullptr)
      {
        // Retired, not deleted: freeing belongs to the control side.
        previous->next = retired.load(std::memory_order_relaxed);
        // On failure the exchange writes the current head into previous->next, so the empty loop
        // body is enough to retry. Release publishes that link to FreeRetired.
        while (!retired.compare_exchange_weak(previous->next, previous, std::memory_order_release,
                                              std::memory_order_relaxed))
        {
        }
      }
    }
  }
  if (active != nullptr)
    active->model->Process(input, output, num_frames);
}

// Applies the action to the active model and to the staged one, so a change that is still pending
// doesn't miss it. The staged model is out of the slot meanwhile and goes back even if the action
// throws. The active model is used directly, so Process must not run at the same time.
void SlimmableWavenet::ForEachModel(const std::function<void(DSP&)>& action)
{
  StagedSlimModel* waiting = Reclaim();
  try
  {
    action(*active->model);
    if (waiting != nullptr)
      action(*waiting->model);
  }
  catch (...)
  {
    if (waiting != nullptr)
      Publish(waiting);
    throw;
  }
  if (waiting != nullptr)
    Publish(waiting);
}

void SlimmableWavenet::Reset(double sample_rate, int max_buffer_size)
{
  CheckBlockSize(max_buffer_size);
  std::lock_guard<std::mutex> lock(controlLock);
  FreeRetired();
  // Remembered so that models built later are reset to the same rate and block size before they
  // are staged.
  reset_sample_rate = sample_rate;
  reset_max_buffer_size = max_buffer_size;
  ForEachModel([&](DSP& model) { model.Reset(sample_rate, max_buffer_size); });
}

void SlimmableWavenet::WarmUp()
{
  std::lock_guard<std::mutex> lock(controlLock);
  ForEachModel([](DSP& model) { model.WarmUp(); });
}

int SlimmableWavenet::WarmUpSampleCount() const
{
  return active != nullptr ? active->model->WarmUpSampleCount() : 0;
}

void SlimmableWavenet::SetWarmUpOnReset(bool value)
{
  std::lock_guard<std::mutex> lock(controlLock);
  // The base class value is what BuildModel copies into each new model; the loop covers those that
  // already exist.
  DSP::SetWarmUpOnReset(value);
  ForEachModel([value](DSP& model) { model.SetWarmUpOnReset(value); });
}

} // namespace slimmable_wavenet
} // namespace nam
