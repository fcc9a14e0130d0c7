// The slimmable WaveNet: at full size it is the plain WaveNet of the same
// document; at every allowed size it is the plain WaveNet built from the sliced
// weights (cut here from the reference's own weight matrices); size selection,
// staging and the hand-over to the audio thread; every message.

#include "nam/model_file.h"
#include "nam/wavenet/slimmable.h"

#include "AllocationCounter.h"
#include "channel_buffers.h"
#include "mono_run.h"
#include "wavenet_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace
{

using nam::slimmable_wavenet::SlimmableWavenet;
using nam_test::json;
using nam_test::load_document;
using nam_test::mono_signal;
using nam_test::run_mono;
using nam_test::WnArray;
using nam_test::WnModel;
using testing::HasSubstr;


SlimmableWavenet& slim(nam::DSP& model)
{
  return dynamic_cast<SlimmableWavenet&>(model);
}

WnArray array_of(int layers, int channels)
{
  WnArray a;
  a.channels = channels;
  a.kernel_sizes.assign(layers, 3);
  a.dilations.clear();
  for (int i = 0; i < layers; ++i)
    a.dilations.push_back(1 << i);
  a.activations.assign(layers, "Tanh");
  a.gating.assign(layers, "none");
  a.secondary.assign(layers, nullptr);
  return a;
}

// A WaveNet document with "slimmable" on the arrays whose entry is set: a null
// entry gives no "kwargs" (every count from 1 up), anything else is written as
// "allowed_channels".
struct SlimModel
{
  WnModel model;
  std::vector<std::optional<json>> allowed;

  std::vector<float> weights(std::uint32_t seed = 7) const
  {
    return nam_test::random_weights(nam_test::ref_weight_count(model), seed, 0.5f);
  }
  json plain(const std::vector<float>& w) const { return nam_test::wavenet_model_document(model, w).to_json(); }
  json document(const std::vector<float>& w) const
  {
    json doc = plain(w);
    for (std::size_t k = 0; k < allowed.size(); ++k)
    {
      if (!allowed[k])
        continue;
      json s = {{"method", "slice_channels_uniform"}};
      if (!allowed[k]->is_null())
        s["kwargs"] = {{"allowed_channels", *allowed[k]}};
      doc["config"]["layers"][k]["slimmable"] = s;
    }
    return doc;
  }
};

// ---- the reference slicing --------------------------------------------------------

// The model at the given channel count per array, by the channel rules.
WnModel sliced_model(const WnModel& full, const std::vector<int>& c)
{
  WnModel s = full;
  const std::size_t n = full.arrays.size();
  for (std::size_t k = 0; k < n; ++k)
  {
    const WnArray& f = full.arrays[k];
    WnArray& a = s.arrays[k];
    a.channels = c[k];
    a.bottleneck = f.layer1x1 ? std::max(1, c[k] * f.bn() / f.channels) : c[k];
    a.input_size = k == 0 ? f.input_size : c[k - 1];
    a.head_size = k + 1 < n ? c[k + 1] : f.head_size;
  }
  return s;
}

// The leading rows x cols of every tap, row by row, then the leading biases.
void keep(const nam_test::RefConv& conv, int rows, int cols, std::vector<float>& out)
{
  for (int o = 0; o < rows; ++o)
    for (int i = 0; i < cols; ++i)
      for (int k = 0; k < conv.K; ++k)
        out.push_back(conv.W[k](o, i));
  if (conv.bias)
    for (int o = 0; o < rows; ++o)
      out.push_back(conv.b(o));
}

// The small model's weights, cut from the full model's matrices as the
// reference reads them.
std::vector<float> sliced_weights(const WnModel& full, const std::vector<float>& w, const WnModel& small)
{
  nam_test::WeightReader reader(w);
  std::vector<std::unique_ptr<nam_test::RefArray>> arrays;
  for (const auto& a : full.arrays)
    arrays.push_back(std::make_unique<nam_test::RefArray>(a, reader));
  const float scale = reader.next();
  std::vector<float> out;
  for (std::size_t k = 0; k < small.arrays.size(); ++k)
  {
    const WnArray& s = small.arrays[k];
    const nam_test::RefArray& ref = *arrays[k];
    keep(*ref.rechannel, s.channels, s.input_size, out);
    for (std::size_t l = 0; l < s.layers(); ++l)
    {
      const nam_test::RefLayer& layer = *ref.layers[l];
      const int m = s.gating[l] == "none" ? s.bn() : 2 * s.bn();
      keep(*layer.conv, m, s.channels, out);
      keep(*layer.mixin, m, s.condition_size, out);
      if (layer.l1x1)
        keep(*layer.l1x1, s.channels, s.bn(), out);
      if (layer.h1x1)
        keep(*layer.h1x1, s.head1x1_out, s.bn(), out);
      const int targets[8] = {s.channels, m, s.condition_size, m, m, s.bn(), s.channels, s.head1x1_out};
      for (int f = 0; f < 8; ++f)
        if (layer.films[f].conv)
          keep(*layer.films[f].conv, (s.films[f].shift ? 2 : 1) * targets[f], s.condition_size, out);
    }
    keep(*ref.headConv, s.head_size, s.head_input(), out);
  }
  out.push_back(scale);
  return out;
}

// ---- models -----------------------------------------------------------------------

struct Variant
{
  const char* name;
  SlimModel model;
  std::vector<std::pair<double, std::vector<int>>> sizes; // size value -> channels per array
};

std::vector<Variant> variants()
{
  std::vector<Variant> v;
  {
    // Two arrays with a condition model; the second array's list is every count.
    SlimModel s;
    WnArray a = array_of(2, 4);
    a.kernel_sizes = {3, 2};
    a.head_size = 3;
    a.head_bias = false;
    WnArray b = array_of(1, 3);
    b.input_size = 4;
    s.model.arrays = {a, b};
    s.model.condition = nam_test::wavenet_document(5);
    s.allowed = {json::array({2, 4}), json()};
    v.push_back({"two arrays, condition model", s,
                 {{0.0, {2, 1}}, {0.4, {2, 2}}, {0.6, {4, 2}}, {0.9, {4, 3}}}});
  }
  {
    // Gated, blended and plain layers, a bottleneck, a head 1x1 and every FiLM.
    SlimModel s;
    WnArray a = array_of(3, 6);
    a.bottleneck = 4;
    a.gating = {"gated", "blended", "none"};
    a.secondary = {nullptr, "Tanh", nullptr};
    a.activations = {"Tanh", "ReLU", "SiLU"};
    a.head1x1 = true;
    a.head1x1_out = 2;
    for (int f = 0; f < 8; ++f)
    {
      a.films[f].active = true;
      a.films[f].shift = f % 2 == 0;
    }
    s.model.arrays = {a};
    s.allowed = {json::array({2, 3, 6})};
    v.push_back({"gating, bottleneck, head 1x1, FiLMs", s, {{0.1, {2}}, {0.5, {3}}, {1.0, {6}}}});
  }
  {
    SlimModel s;
    WnArray a = array_of(2, 4);
    a.layer1x1 = false;
    s.model.arrays = {a};
    s.allowed = {json::array({1, 2, 4})};
    v.push_back({"no layer 1x1", s, {{0.0, {1}}, {0.5, {2}}}});
  }
  return v;
}


// The output is more than silence, so that comparing two of them means something.
double peak(const std::vector<double>& y)
{
  double p = 0.0;
  for (double v : y)
    p = std::max(p, std::abs(v));
  return p;
}


// Lists [4, 8, 16] and [2, 4] on two arrays of 16 and 4 channels.
SlimModel two_list_model(json first = json::array({4, 8, 16}))
{
  SlimModel s;
  WnArray a = array_of(1, 16);
  a.head_size = 4;
  WnArray b = array_of(1, 4);
  b.input_size = 16;
  s.model.arrays = {a, b};
  s.allowed = {first, json::array({2, 4})};
  return s;
}

} // namespace

// At full size a slimmable model is the plain WaveNet of the same document,
// bit for bit, warm-up included; also when the configuration sits under "model".
TEST(SlimmableWavenet, FullSizeIsThePlainWaveNet)
{
  const std::vector<double> x = mono_signal(900);
  for (const Variant& variant : variants())
  {
    SCOPED_TRACE(variant.name);
    const auto w = variant.model.weights();
    json wrapped = variant.model.document(w);
    wrapped["config"] = {{"layers", wrapped["config"]["layers"]}, {"model", wrapped["config"]}};
    auto plain = load_document(variant.model.plain(w));
    ASSERT_EQ(dynamic_cast<SlimmableWavenet*>(plain.get()), nullptr);
    plain->Reset(48000.0, 256);
    const std::vector<double> expected = run_mono(*plain, x, {256, 100, 1});
    ASSERT_GT(peak(expected), 1e-6);
    for (const json& doc : {variant.model.document(w), wrapped})
    {
      auto model = load_document(doc);
      ASSERT_NE(dynamic_cast<SlimmableWavenet*>(model.get()), nullptr);
      EXPECT_EQ(model->WarmUpSampleCount(), plain->WarmUpSampleCount());
      model->Reset(48000.0, 256);
      EXPECT_EQ(run_mono(*model, x, {256, 100, 1}), expected);
    }
  }
}

// At every allowed size the model runs the plain WaveNet built from the sliced
// weights, reset and warmed up as the slimmable model was.
TEST(SlimmableWavenet, EverySizeIsThePlainWaveNetOfTheSlicedWeights)
{
  const std::vector<double> x = mono_signal(600);
  for (const Variant& variant : variants())
  {
    const auto w = variant.model.weights(11);
    for (const auto& [size, channels] : variant.sizes)
    {
      SCOPED_TRACE(std::string(variant.name) + ", size " + std::to_string(size));
      auto model = load_document(variant.model.document(w));
      model->Reset(48000.0, 128);
      slim(*model).SetSize(size);

      const WnModel small = sliced_model(variant.model.model, channels);
      auto plain = load_document(nam_test::wavenet_model_document(small, sliced_weights(variant.model.model, w, small)).to_json());
      plain->Reset(48000.0, 128);
      const std::vector<double> expected = run_mono(*plain, x, {128, 7});
      EXPECT_GT(peak(expected), 1e-6);
      EXPECT_EQ(run_mono(*model, x, {128, 7}), expected);
      EXPECT_EQ(slim(*model).ActiveChannels(), channels);
    }
  }
}

// Two PReLU slopes over an ungated layer of four channels: channel c takes slope c
// modulo 2. At three channels each kept channel keeps its own slope, as the plain
// WaveNet of three channels with the slopes written out for each (0.1, 0.7, 0.1) plays.
TEST(SlimmableWavenet, KeptChannelsKeepTheirPReLUSlopes)
{
  const json two = {{"type", "PReLU"}, {"negative_slopes", {0.1, 0.7}}};
  SlimModel s;
  WnArray a = array_of(2, 4);
  a.activations.assign(2, two);
  s.model.arrays = {a};
  s.allowed = {json::array({3, 4})};
  const auto w = s.weights(5);
  auto model = load_document(s.document(w));
  model->Reset(48000.0, 128);
  slim(*model).SetSize(0.0);

  WnModel small = sliced_model(s.model, {3});
  small.arrays[0].activations.assign(2, json{{"type", "PReLU"}, {"negative_slopes", {0.1, 0.7, 0.1}}});
  auto plain = load_document(nam_test::wavenet_model_document(small, sliced_weights(s.model, w, small)).to_json());
  plain->Reset(48000.0, 128);
  const std::vector<double> x = mono_signal(600);
  const std::vector<double> expected = run_mono(*plain, x, {128, 7});
  EXPECT_GT(peak(expected), 1e-6);
  EXPECT_EQ(run_mono(*model, x, {128, 7}), expected);
  EXPECT_EQ(slim(*model).ActiveChannels(), std::vector<int>{3});
}

TEST(SlimmableWavenet, SizeSelectionAndThresholds)
{
  const SlimModel s = two_list_model();
  auto model = load_document(s.document(s.weights()));
  SlimmableWavenet& m = slim(*model);
  EXPECT_EQ(m.SizeThresholds(), (std::vector<double>{1.0 / 3.0, 0.5, 2.0 / 3.0}));
  model->Reset(48000.0, 16);
  nam_test::ChannelBuffers b(1, 1, 16, 0.1);
  const std::pair<double, std::vector<int>> table[] = {
    {0.5, {8, 4}},   {0.34, {8, 2}},  {-0.2, {4, 2}},         {0.0, {4, 2}},
    {0.99, {16, 4}}, {1.0, {16, 4}},  {7.0, {16, 4}},         {0.5, {8, 4}},
    {std::nan(""), {16, 4}}, {-INFINITY, {4, 2}},
  };
  for (const auto& [size, channels] : table)
  {
    m.SetSize(size);
    model->Process(b.inputs(), b.outputs(), 16);
    EXPECT_EQ(m.ActiveChannels(), channels) << size;
  }

  // Without "kwargs" every count from 1 to the array's channels; a single
  // number is a list of one.
  const SlimModel every = two_list_model(json());
  auto all = load_document(every.document(every.weights()));
  std::vector<double> expected;
  for (int k = 1; k < 16; ++k)
    expected.push_back(k / 16.0);
  EXPECT_EQ(slim(*all).SizeThresholds(), expected);
  EXPECT_EQ(slim(*all).AllowedChannels()[0].size(), 16u);
  slim(*all).SetSize(0.5);
  EXPECT_EQ(slim(*all).StagedChannels(), (std::vector<int>{9, 4})); // floor(16 x 0.5): the ninth entry

  const SlimModel single = two_list_model(16);
  EXPECT_EQ(slim(*load_document(single.document(single.weights()))).SizeThresholds(), std::vector<double>{0.5});
}

// Staging: a repeated request builds nothing, a return to the active counts
// cancels the staged model, and the audio thread installs a staged model
// without allocating or freeing anything, the playing model carrying on
// untouched until then.
TEST(SlimmableWavenet, StagingAndHandOver)
{
  const SlimModel s = two_list_model();
  const auto w = s.weights();
  auto model = load_document(s.document(w));
  auto plain = load_document(s.plain(w));
  SlimmableWavenet& m = slim(*model);
  model->Reset(48000.0, 64);
  plain->Reset(48000.0, 64);
  const std::vector<double> x = mono_signal(64);
  auto both = [&] { EXPECT_EQ(run_mono(*model, x, {64}), run_mono(*plain, x, {64})); };

  both();
  m.SetSize(0.5);
  EXPECT_EQ(m.StagedChannels(), (std::vector<int>{8, 4}));
  {
    velvane::test::ScopedAllocationCheck check;
    m.SetSize(0.55); // the same counts: nothing is built (only the list of counts is)
    EXPECT_LE(check.allocations(), 3u);
  }
  m.SetSize(1.0); // back to the active counts: the staged model is dropped
  EXPECT_EQ(m.StagedChannels(), std::nullopt);
  both();
  EXPECT_EQ(m.ActiveChannels(), (std::vector<int>{16, 4}));

  m.SetSize(0.0);
  nam_test::ChannelBuffers b(1, 1, 64, 0.2);
  {
    velvane::test::ScopedAllocationCheck check;
    model->Process(b.inputs(), b.outputs(), 64);
    EXPECT_EQ(check.allocations(), 0u);
    EXPECT_EQ(check.releases(), 0u); // the replaced model is retired, not freed
  }
  EXPECT_EQ(m.ActiveChannels(), (std::vector<int>{4, 2}));
  EXPECT_EQ(m.StagedChannels(), std::nullopt);
  m.SetSize(1.0); // frees the retired model on this thread and stages the full size again
  EXPECT_EQ(m.StagedChannels(), (std::vector<int>{16, 4}));
}

// SetSize may run while the audio thread plays: every block plays some
// complete model, and the last request is the one that ends up playing.
TEST(SlimmableWavenet, SizeChangesWhilePlaying)
{
  const SlimModel s = two_list_model();
  auto model = load_document(s.document(s.weights()));
  SlimmableWavenet& m = slim(*model);
  model->Reset(48000.0, 64);
  std::atomic<bool> done{false};
  std::thread control([&] {
    const double sizes[] = {0.0, 0.5, 0.9, 0.34, 1.0};
    for (int i = 0; i < 60; ++i)
      m.SetSize(sizes[i % 5]);
    m.SetSize(0.5);
    done = true;
  });
  nam_test::ChannelBuffers b(1, 1, 64, 0.3);
  bool finite = true;
  while (!done)
  {
    model->Process(b.inputs(), b.outputs(), 64);
    for (double y : b.out[0])
      finite = finite && std::isfinite(y);
  }
  control.join();
  model->Process(b.inputs(), b.outputs(), 64);
  EXPECT_TRUE(finite);
  EXPECT_EQ(m.ActiveChannels(), (std::vector<int>{8, 4}));
}

TEST(SlimmableWavenet, Messages)
{
  // Two input channels, so that the condition can feed grouped FiLM blocks.
  SlimModel base;
  base.model.in_channels = 2;
  WnArray a = array_of(2, 4);
  a.input_size = 2;
  a.condition_size = 2;
  base.model.arrays = {a};
  base.allowed = {json::array({2, 4})};
  const char* kLoad = "load";

  struct Case
  {
    const char* expected;
    std::function<void(SlimModel&)> model;
    std::function<void(json&)> doc; // applied to the document's "config"
    const char* when = "resize";    // "load": loading fails; "resize": loads, a smaller size fails
  };
  auto L = [](json& c) -> json& { return c["layers"][0]; };
  auto noDoc = [](json&) {};
  auto noModel = [](SlimModel&) {};
  const std::vector<Case> cases = {
    {"SlimmableWavenet: unsupported slimmable method 'foo'", noModel,
     [&](json& c) { L(c)["slimmable"]["method"] = "foo"; }, kLoad},
    {"SlimmableWavenet: unsupported slimmable method ''", noModel,
     [&](json& c) {
       json inner = c;
       L(inner)["slimmable"].erase("method");
       c["model"] = inner;
     },
     kLoad},
    {"SlimmableWavenet: allowed_channels must be sorted ascending", [](SlimModel& s) { s.allowed = {json{4, 2}}; },
     noDoc, kLoad},
    {"SlimmableWavenet: allowed_channels must be sorted ascending",
     [](SlimModel& s) { s.allowed = {json{2, 2, 4}}; }, noDoc, kLoad},
    {"SlimmableWavenet: last allowed_channels entry must equal the full channel count for that array",
     [](SlimModel& s) { s.allowed = {json{1, 2}}; }, noDoc, kLoad},
    {"allowed_channels out of range: 0", [](SlimModel& s) { s.allowed = {json{0, 4}}; }, noDoc, kLoad},
    {"allowed_channels out of range: -3", [](SlimModel& s) { s.allowed = {json{-3, 4}}; }, noDoc, kLoad},
    {"type must be number, but is string", [](SlimModel& s) { s.allowed = {json("4")}; }, noDoc, kLoad},
    {"SlimmableWavenet: at least one layer array must have allowed_channels",
     [](SlimModel& s) { s.allowed = {json::array()}; }, noDoc, kLoad},
    {"SlimmableWavenet: post-stack head is not supported",
     [](SlimModel& s) { s.model.head = nam_test::WnHead{3, 1, {1}, "ReLU"}; }, noDoc, kLoad},
    // A list of every count is never built for a size beyond the budget.
    {"too large", [](SlimModel& s) { s.allowed = {json()}; }, [&](json& c) { L(c)["channels"] = 1 << 22; }, kLoad},

    // These load and play at full size; only slicing refuses them.
    {"SlimmableWavenet: groups_input > 1 not supported", [](SlimModel& s) { s.model.arrays[0].groups_input = 2; },
     noDoc},
    {"SlimmableWavenet: groups_input_mixin > 1 not supported",
     [](SlimModel& s) { s.model.arrays[0].groups_input_mixin = 2; }, noDoc},
    {"SlimmableWavenet: layer1x1 groups > 1 not supported",
     [](SlimModel& s) { s.model.arrays[0].layer1x1_groups = 2; }, noDoc},
    {"SlimmableWavenet: head1x1 groups > 1 not supported",
     [](SlimModel& s) {
       s.model.arrays[0].head1x1 = true;
       s.model.arrays[0].head1x1_out = 2;
       s.model.arrays[0].head1x1_groups = 2;
     },
     noDoc},
    {"SlimmableWavenet: head rechannel kernel_size must be 1 (slimming with head kernel_size > 1 is not implemented)",
     [](SlimModel& s) { s.model.arrays[0].head_kernel_size = 2; }, noDoc},
    {"SlimmableWavenet: FiLM groups > 1 not supported",
     [](SlimModel& s) { s.model.arrays[0].films[1] = {true, true, 2}; }, noDoc},
    // The smaller WaveNet's own construction failures pass through.
    {"PReLU has 3 negative slopes for 4 channels",
     [](SlimModel& s) {
       s.model.arrays[0].gating.assign(2, "gated");
       s.model.arrays[0].activations.assign(2, json{{"type", "PReLU"}, {"negative_slopes", {0.1, 0.2, 0.3}}});
     },
     noDoc, kLoad},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.expected);
    SlimModel s = base;
    c.model(s);
    json doc = s.document(s.weights());
    c.doc(doc["config"]);
    if (c.when == kLoad)
    {
      try
      {
        load_document(doc);
        ADD_FAILURE() << "loaded";
      }
      catch (const std::exception& e)
      {
        EXPECT_THAT(e.what(), HasSubstr(c.expected));
      }
      continue;
    }
    auto model = load_document(doc);
    model->Reset(48000.0, 32);
    try
    {
      slim(*model).SetSize(0.0);
      ADD_FAILURE() << "resized";
    }
    catch (const std::exception& e)
    {
      EXPECT_THAT(e.what(), HasSubstr(c.expected));
    }
    EXPECT_EQ(slim(*model).StagedChannels(), std::nullopt);
    nam_test::ChannelBuffers b(2, 1, 32, 0.2);
    model->Process(b.inputs(), b.outputs(), 32);
    EXPECT_EQ(slim(*model).ActiveChannels(), std::vector<int>{4});
    EXPECT_NE(b.out[0][31], 0.0);
  }

  // Built directly, without a configuration.
  auto model = load_document(base.document(base.weights()));
  const auto arrays = slim(*model).LayerArrays();
  auto construct = [&](std::vector<nam::wavenet::LayerArrayParams> params, std::vector<std::vector<int>> lists) {
    try
    {
      SlimmableWavenet(std::move(params), std::move(lists), 2, 1.0f, false, json(), base.weights(), 48000.0);
    }
    catch (const std::exception& e)
    {
      return std::string(e.what());
    }
    return std::string("(built)");
  };
  EXPECT_EQ(construct(arrays, {}), "SlimmableWavenet: per_array_allowed_channels size must match number of layer arrays");
  EXPECT_EQ(construct({}, {}), "SlimmableWavenet: at least one layer array is required");
  EXPECT_EQ(construct(arrays, {{2, 4}}), "(built)");

  // An ungated layer's four PReLU slopes, one per channel: the smaller size of two
  // channels keeps the first two and plays.
  SlimModel prelu = base;
  prelu.model.arrays[0].activations.assign(2, json{{"type", "PReLU"}, {"negative_slopes", {0.1, 0.2, 0.3, 0.4}}});
  auto sliced = load_document(prelu.document(prelu.weights()));
  sliced->Reset(48000.0, 32);
  slim(*sliced).SetSize(0.0);
  nam_test::ChannelBuffers b(2, 1, 32, 0.2);
  sliced->Process(b.inputs(), b.outputs(), 32);
  EXPECT_EQ(slim(*sliced).ActiveChannels(), std::vector<int>{2});
  EXPECT_TRUE(std::isfinite(b.out[0][31]));
}
