// The WaveNet model and its configuration reader: every variant against the
// reference of wavenet_writer.h, block-size invariance, warm-up, the exact
// error messages, hostile sizes and allocation-free processing.

#include "nam/checks.h"
#include "nam/model_file.h"
#include "nam/wavenet/config.h"
#include "nam/wavenet/wavenet.h"

#include "AllocationCounter.h"
#include "channel_buffers.h"
#include "model_run.h"
#include "wavenet_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>

namespace
{

using nam_test::json;
using nam_test::Mat;
using nam_test::random_signal;
using nam_test::ModelDocument;
using nam_test::WnArray;
using nam_test::WnHead;
using nam_test::WnModel;

// Loads through the same entry as a model document of any architecture; the file record it fills
// is of no interest here.
std::unique_ptr<nam::DSP> load(const json& doc)
{
  nam::ModelFileRecord record;
  return nam::load_model_from_json(doc, record);
}

using nam_test::run_blocks;

// Shapes are asserted first because subtracting matrices of different size is invalid in Eigen.
// The tolerance grows with the reference's peak: at a peak of 4 it is 2e-4 * 5 = 1e-3. The last
// check rejects a reference near zero, which a silent model would match.
void expect_close(const Mat& y, const Mat& ref, const std::string& what)
{
  ASSERT_EQ(y.rows(), ref.rows()) << what;
  ASSERT_EQ(y.cols(), ref.cols()) << what;
  const float scale = 1.0f + ref.cwiseAbs().maxCoeff();
  const float err = (y - ref).cwiseAbs().maxCoeff();
  EXPECT_LT(err, 2e-4f * scale) << what;
  EXPECT_GT(ref.cwiseAbs().maxCoeff(), 1e-3f) << what << ": reference output is trivially small";
}

// The common starting point that tests then alter: kernel 3, dilations 1, 3, 5 and so on, Tanh, no
// gating. The per-layer lists are all as long as `layers`; a test that replaces one has to keep
// that length for the model to load.
WnArray small_array(int layers = 2)
{
  WnArray a;
  a.kernel_sizes.assign(layers, 3);
  a.dilations.clear();
  for (int i = 0; i < layers; ++i)
    a.dilations.push_back(1 + 2 * i);
  a.activations.assign(layers, "Tanh");
  a.gating.assign(layers, "none");
  a.secondary.assign(layers, nullptr);
  return a;
}

// make builds a fresh description at each call, so one test cannot alter a variant for another.
// name is what failures print.
struct Variant
{
  const char* name;
  std::function<WnModel()> make;
};

// The table feeds both the comparison with the reference and the allocation test, so a variant
// added here is covered by both.
std::vector<Variant> variants()
{
  std::vector<Variant> v;
  v.push_back({"ungated, head rechannel with kernel and dilation, two outputs", [] {
                 WnModel m;
                 WnArray a = small_array();
                 a.kernel_sizes = {3, 2};
                 a.head_size = 2;
                 // Kernel 3 at dilation 2 makes the head rechannel look (3 - 1) * 2 = 4 frames
                 // back, so it needs history of its own between blocks.
                 a.head_kernel_size = 3;
                 a.head_dilation = 2;
                 m.arrays.push_back(a);
                 return m;
               }});
  v.push_back({"gated, default Sigmoid secondary", [] {
                 WnModel m;
                 WnArray a = small_array();
                 // secondary stays null here, which leaves the choice of the gate's activation to
                 // the reader.
                 a.gating = {"gated", "gated"};
                 a.activations = {"ReLU", "Tanh"};
                 m.arrays.push_back(a);
                 return m;
               }});
  v.push_back({"blended and none mixed, bottleneck, secondary list", [] {
                 WnModel m;
                 WnArray a = small_array(3);
                 // A bottleneck of 2 makes the inner width differ from the four channels, so a
                 // mix-up of the two sizes shows.
                 a.bottleneck = 2;
                 // Each list has one entry per layer; the ungated middle layer has a null
                 // secondary.
                 a.gating = {"blended", "none", "gated"};
                 a.secondary = {"Tanh", nullptr, "Hardtanh"};
                 a.activations = {"SiLU", "Softsign", "Fasttanh"};
                 m.arrays.push_back(a);
                 return m;
               }});
  v.push_back({"all eight FiLMs with shift, head1x1", [] {
                 WnModel m;
                 WnArray a = small_array();
                 a.head1x1 = true;
                 a.head1x1_out = 3;
                 a.head_size = 1;
                 for (auto& f : a.films)
                   f.active = true;
                 // One gated and one plain layer, so the FiLMs are run on both paths.
                 a.gating = {"gated", "none"};
                 m.arrays.push_back(a);
                 return m;
               }});
  v.push_back({"FiLMs without shift, grouped, two input channels", [] {
                 WnModel m;
                 m.in_channels = 2;
                 WnArray a = small_array();
                 // Without a condition model the input is also the condition, so both sizes have
                 // to follow in_channels.
                 a.input_size = 2;
                 a.condition_size = 2;
                 a.head1x1 = true;
                 a.head1x1_out = 2;
                 a.gating = {"blended", "gated"};
                 for (auto& f : a.films)
                 {
                   f.active = true;
                   f.shift = false;
                   // Two groups need channel counts divisible by 2 on both sides of a FiLM, which
                   // the condition of 2 and the head 1x1 output of 2 respect.
                   f.groups = 2;
                 }
                 m.arrays.push_back(a);
                 return m;
               }});
  v.push_back({"grouped and depthwise convolutions", [] {
                 WnModel m;
                 WnArray a = small_array();
                 a.groups_input = 4; // depthwise dilated convolution
                 a.layer1x1_groups = 2;
                 a.head1x1 = true;
                 a.head1x1_out = 4;
                 a.head1x1_groups = 4; // depthwise head 1x1
                 m.arrays.push_back(a);
                 WnArray b = small_array();
                 // The second array takes the first one's four channels as its input.
                 b.input_size = 4;
                 b.channels = 4;
                 b.bottleneck = 2;
                 b.gating = {"gated", "gated"};
                 b.groups_input = 2;
                 b.head1x1 = true;
                 b.head1x1_out = 1;
                 // Array 0 was copied into m.arrays above, so its head size is set there; a change
                 // to `a` would no longer count.
                 m.arrays[0].head_size = 4;
                 b.head1x1_out = 4; // the head accumulator matches array 0's head_size
                 b.head1x1_groups = 2;
                 m.arrays.push_back(b);
                 return m;
               }});
  v.push_back({"no layer1x1: layers pass their input on", [] {
                 WnModel m;
                 WnArray a = small_array();
                 // Allowed because the bottleneck equals the channel count; with different sizes
                 // the model refuses this setting.
                 a.layer1x1 = false;
                 m.arrays.push_back(a);
                 return m;
               }});
  v.push_back({"post-stack head", [] {
                 WnModel m;
                 WnArray a = small_array();
                 a.head_size = 2;
                 m.arrays.push_back(a);
                 WnHead h;
                 h.channels = 3;
                 h.out_channels = 1;
                 h.kernel_sizes = {3, 1, 2};
                 h.activation = json{{"type", "LeakyReLU"}, {"negative_slope", 0.2}};
                 m.head = h;
                 return m;
               }});
  v.push_back({"standard-like two arrays, legacy head keys", [] {
                 WnModel m;
                 WnArray a = small_array(3);
                 a.channels = 6;
                 a.head_size = 3;
                 a.head_bias = false;
                 a.legacy_head = true;
                 WnArray b = small_array(2);
                 // b reads a's 6 channels, and a's head size of 3 equals b's width, since a's head
                 // output goes into b's head sum.
                 b.input_size = 6;
                 b.channels = 3;
                 b.legacy_head = true;
                 m.arrays = {a, b};
                 return m;
               }});
  v.push_back({"activations: Hardswish, LeakyHardtanh, PReLU per channel, Sigmoid", [] {
                 WnModel m;
                 WnArray a = small_array(4);
                 a.activations = {"Hardswish", json{{"type", "LeakyHardtanh"}, {"min_val", -0.5}},
                                  json{{"type", "PReLU"}, {"negative_slopes", {0.1, 0.2, 0.3, 0.4}}}, "Sigmoid"};
                 m.arrays.push_back(a);
                 return m;
               }});
  return v;
}

// Every variant, with random weights, against the reference, in blocks of 1,
// 37 and 512 frames (no warm-up, so both start from silent histories).
TEST(WaveNet, VariantsMatchReferenceInEveryBlockSize)
{
  // Raised once per variant, so each has its own weights and input, and a failure can be repeated.
  unsigned seed = 100;
  for (const Variant& variant : variants())
  {
    const WnModel m = variant.make();
    const auto weights = nam_test::random_weights(nam_test::ref_weight_count(m), ++seed, 0.5f);
    const json doc = nam_test::wavenet_model_document(m, weights).to_json();
    std::unique_ptr<nam::DSP> model;
    // A variant that cannot be loaded is reported by name and skipped, so that the remaining ones
    // still run.
    try
    {
      model = load(doc);
    }
    catch (const std::exception& e)
    {
      ADD_FAILURE() << variant.name << ": " << e.what();
      continue;
    }
    // 1100 frames end on a partial block in two of the splits: 512 + 512 + 76, and 29 blocks of 37
    // plus 27.
    const Mat x = random_signal(m.in_channels, 1100, seed);
    // x is passed twice, as input and as condition, which is what a model without a condition
    // model uses.
    const Mat ref = nam_test::ref_wavenet(m, weights, x, x);
    for (int block : {1, 37, 512})
    {
      model->SetWarmUpOnReset(false);
      // The reset clears the histories left by the previous block size. Its second argument is the
      // largest block allowed, so all three sizes fit.
      model->Reset(48000.0, 512);
      expect_close(run_blocks(*model, x, block), ref, std::string(variant.name) + ", block " + std::to_string(block));
    }
  }
}

TEST(WaveNet, ConditionModelConditionsEveryLayer)
{
  // The condition model: a WaveNet of one input and two outputs.
  WnModel cm;
  WnArray ca = small_array(1);
  ca.channels = 3;
  ca.head_size = 2;
  cm.arrays.push_back(ca);
  const auto cw = nam_test::random_weights(nam_test::ref_weight_count(cm), 5, 0.5f);

  WnModel m;
  WnArray a = small_array();
  // Has to equal the condition model's head_size, its number of outputs.
  a.condition_size = 2;
  a.films[2].active = true; // input mixin pre-FiLM, so the condition also scales itself
  m.arrays.push_back(a);
  m.condition = nam_test::wavenet_model_document(cm, cw);
  const auto w = nam_test::random_weights(nam_test::ref_weight_count(m), 6, 0.5f);
  auto model = load(nam_test::wavenet_model_document(m, w).to_json());

  const Mat x = random_signal(1, 700, 9);
  // The reference is run in two steps: the condition model first, then the main model with that
  // output as its condition.
  const Mat condition = nam_test::ref_wavenet(cm, cw, x, x);
  const Mat ref = nam_test::ref_wavenet(m, w, x, condition);
  model->SetWarmUpOnReset(false);
  model->Reset(48000.0, 256);
  expect_close(run_blocks(*model, x, 100), ref, "condition model");
  // With a condition model, warm-up always processes samples (and so settles the
  // condition model too).
  EXPECT_EQ(model->WarmUpSampleCount(), (1 + 2) + (2 + 6)); // condition model's, then the layers'
}

TEST(WaveNet, StandardModelWeightsAndWarmUpCount)
{
  const WnModel m = nam_test::standard_model();
  const size_t count = nam_test::ref_weight_count(m);
  EXPECT_EQ(count, 13802u);
  const auto w = nam_test::random_weights(count, 3, 0.2f);
  auto model = load(nam_test::wavenet_model_document(m, w).to_json());
  EXPECT_EQ(model->WarmUpSampleCount(), 4093);
  EXPECT_EQ(model->OutputChannels(), 1);
  // The head scale is the last weight in the list. The cast to a reference throws if the loader
  // built another class.
  EXPECT_FLOAT_EQ(dynamic_cast<nam::wavenet::WaveNet&>(*model).HeadScale(), w.back());

  // One array, kernel 3, dilations 1, 2, 4, head kernel 1: 1 + 2 + 4 + 8.
  WnModel small;
  WnArray a = small_array(3);
  a.dilations = {1, 2, 4};
  small.arrays.push_back(a);
  auto sm = load(nam_test::wavenet_model_document(small, nam_test::random_weights(nam_test::ref_weight_count(small)))
                   .to_json());
  EXPECT_EQ(sm->WarmUpSampleCount(), 15);
}

// Counts the blocks the model processes.
class CountingWaveNet : public nam::wavenet::WaveNet
{
public:
  using nam::wavenet::WaveNet::WaveNet;
  // Warm-up inside Reset reaches this override through the virtual call, so its silent blocks are
  // counted like those the test sends.
  void Process(double** input, double** output, int num_frames) override
  {
    ++blocks;
    nam::wavenet::WaveNet::Process(input, output, num_frames);
  }
  int blocks = 0;
};

TEST(WaveNet, WarmUpThenShortcutOnSecondReset)
{
  const WnModel m = nam_test::standard_model();
  const auto w = nam_test::random_weights(nam_test::ref_weight_count(m), 4, 0.2f);
  nam::wavenet::WaveNetConfig cfg = nam::wavenet::read_wavenet_config(nam_test::to_json(m), 48000.0);
  // Built by hand because the loader would return the plain class without the counter. The null
  // pointer means no condition model.
  CountingWaveNet model(cfg.in_channels, cfg.layer_arrays, cfg.head_scale, cfg.with_head, cfg.head, w, nullptr,
                        48000.0);
  model.SetWarmUpOnReset(true);
  model.Reset(48000.0, 512);
  EXPECT_EQ(model.blocks, 8); // ceil(4093 / 512) blocks of silence

  // After warm-up the model behaves as if it had heard 8 x 512 zeros first.
  const Mat x = random_signal(1, 600, 12);
  // 8 * 512 = 4096 zeros stand for the warm-up's eight blocks; only the last 600 reference frames
  // are compared, which are those that belong to x.
  Mat padded = Mat::Zero(1, 8 * 512 + 600);
  padded.rightCols(600) = x;
  const Mat ref = nam_test::ref_wavenet(m, w, padded, padded).rightCols(600);
  const Mat first = run_blocks(model, x, 512);
  expect_close(first, ref, "after warm-up");

  model.blocks = 0;
  // The run on x lies between the two resets, so the match below also shows that playing does not
  // spoil the remembered frames.
  model.Reset(48000.0, 512);
  EXPECT_EQ(model.blocks, 0); // restored from the remembered frames, nothing processed
  const Mat second = run_blocks(model, x, 512);
  EXPECT_LT((second - first).cwiseAbs().maxCoeff(), 1e-6f);

  // Another block size keeps the remembered frames too.
  model.blocks = 0;
  model.Reset(48000.0, 64);
  EXPECT_EQ(model.blocks, 0);
  // Blocks of 64 group the products differently, so rounding may differ a little more than above.
  EXPECT_LT((run_blocks(model, x, 64) - first).cwiseAbs().maxCoeff(), 1e-5f);
}

TEST(WaveNet, LongBlockIsRefusedWithoutTouchingState)
{
  WnModel m;
  m.arrays.push_back(small_array());
  const auto w = nam_test::random_weights(nam_test::ref_weight_count(m), 8, 0.5f);
  auto model = load(nam_test::wavenet_model_document(m, w).to_json());
  model->SetWarmUpOnReset(false);
  // 32 is now the longest block the model accepts, which the call with 100 frames exceeds.
  model->Reset(48000.0, 32);
  const Mat x = random_signal(1, 64, 2);
  const Mat expected = run_blocks(*model, x, 32);

  model->Reset(48000.0, 32);
  // The output starts at 1.0 so that the zeros checked below must come from the refused call.
  std::vector<double> in(100, 0.7), out(100, 1.0);
  double* ip = in.data();
  double* op = out.data();
  model->Process(&ip, &op, 100);
  for (double v : out)
    EXPECT_EQ(v, 0.0);
  // The same signal after the same reset gives the same output, so the refused block's input of
  // 0.7 did not reach the histories.
  EXPECT_LT((run_blocks(*model, x, 32) - expected).cwiseAbs().maxCoeff(), 1e-7f);
}

TEST(WaveNet, ProcessingAllocatesNothing)
{
  for (const Variant& variant : variants())
  {
    const WnModel m = variant.make();
    const auto w = nam_test::random_weights(nam_test::ref_weight_count(m), 21, 0.5f);
    auto model = load(nam_test::wavenet_model_document(m, w).to_json());
    // Loading, reset and buffers come before the check starts, as they may allocate; only Process
    // is measured.
    model->Reset(48000.0, 512);
    nam_test::ChannelBuffers b(m.in_channels, model->OutputChannels(), 1000, 0.1);
    velvane::test::ScopedAllocationCheck check;
    // Includes an empty block and one of 1000, beyond the limit of 512, so the refusal path is
    // measured too; hence the buffers of 1000 frames.
    for (int n : {512, 1, 37, 511, 0, 1000, 512})
      model->Process(b.inputs(), b.outputs(), n);
    EXPECT_EQ(check.allocations(), 0u) << variant.name;
  }
}

// The widest one-layer WaveNets the memory budget admits, ungated and gated,
// process without allocating: their products never take workspace from the heap.
TEST(WaveNet, WidestModelsProcessWithoutAllocating)
{
  using nam::wavenet::GatingMode;
  for (GatingMode mode : {GatingMode::NONE, GatingMode::GATED})
  {
    // One layer with kernel 3 and dilation 1, with the bottleneck as wide as the channels, so a
    // single number sets the model's width.
    auto params = [mode](int channels) {
      return nam::wavenet::LayerArrayParams(
        1, 1, 1, 1, 1, channels, channels, {3}, {1}, {nam::activations::ActivationSpec(nam::activations::ActivationType::Tanh)},
        {mode}, true, 1, 1, {true, 1}, {false, channels, 1},
        {nam::activations::ActivationSpec(nam::activations::ActivationType::Sigmoid)});
    };
    auto build = [&](int channels, std::vector<float> weights) {
      return std::make_unique<nam::wavenet::WaveNet>(1, std::vector{params(channels)}, 1.0f, false, std::nullopt,
                                                     std::move(weights), nullptr, 48000.0);
    };
    // Without weights a model within the budget fails on its weight count, one
    // beyond it on its size.
    auto within_budget = [&](int channels) {
      try
      {
        // An empty list spares making random weights for each width tried, since the error raised
        // tells the two outcomes apart.
        build(channels, {});
      }
      catch (const std::runtime_error& e)
      {
        return std::string(e.what()).find("Model is too large") == std::string::npos;
      }
      return true;
    };
    int lo = 1, hi = 1 << 16;
    // Bisection: lo stays within the budget and hi beyond it, and the gap halves each time, from
    // 65535 down to 1 in about 16 steps. It relies on a wider model costing more.
    while (hi - lo > 1)
    {
      const int mid = (lo + hi) / 2;
      (within_budget(mid) ? lo : hi) = mid;
    }
    const int widest = lo;
    // Guards against a search that ends at a tiny model, which would say nothing about wide
    // products.
    EXPECT_GT(widest, 1000);

    nam::MemoryBudget budget;
    int64_t count = 1; // the head scale
    // Check adds the array's weights to count, which starts at 1 for the head scale, so the list
    // made below has the exact length.
    nam::wavenet::WaveNetLayerArray::Check(params(widest), budget, count);
    // The weights shrink with the width so that sums over more than a thousand channels stay
    // moderate.
    auto model = build(widest, nam_test::random_weights(static_cast<size_t>(count), 5, 1.0f / widest));
    model->Reset(48000.0, 16);
    nam_test::ChannelBuffers b(1, 1, 16, 0.3);
    velvane::test::ScopedAllocationCheck check;
    // A full block, a single frame and a partial one give the products different shapes.
    for (int n : {16, 1, 7})
      model->Process(b.inputs(), b.outputs(), n);
    EXPECT_EQ(check.allocations(), 0u) << widest << " channels";
    EXPECT_TRUE(std::isfinite(b.out[0][0]));
  }
}

TEST(WaveNetConfig, ReaderDefaultsAndLegacyKeys)
{
  WnModel m;
  m.arrays.push_back(small_array());
  json cfg = nam_test::to_json(m);
  // layer is a reference into cfg, so the edits below change the document that is read.
  json& layer = cfg["layers"][0];
  layer.erase("bottleneck");
  layer.erase("layer1x1");
  layer.erase("head1x1");
  layer.erase("gating_mode");
  layer["gated"] = true;
  // false means no FiLM, while an empty object means an active one with its defaults, shift on and
  // one group.
  layer["conv_pre_film"] = false;
  layer["conv_post_film"] = json::object();
  // A null head counts as absent, so the legacy keys that follow are read.
  layer["head"] = nullptr;
  layer["head_size"] = 2;
  layer["head_bias"] = false;
  const auto c = nam::wavenet::read_wavenet_config(cfg, 48000.0);
  const auto& p = c.layer_arrays[0];
  // An absent bottleneck falls back to the channel count, 4.
  EXPECT_EQ(p.bottleneck, 4);
  EXPECT_TRUE(p.layer1x1.active);
  EXPECT_EQ(p.layer1x1.groups, 1);
  EXPECT_FALSE(p.head1x1.active);
  EXPECT_EQ(p.head1x1.out_channels, 4);
  EXPECT_EQ(p.head_size, 2);
  EXPECT_EQ(p.head_kernel_size, 1);
  EXPECT_FALSE(p.head_bias);
  for (auto g : p.gating_modes)
    EXPECT_EQ(g, nam::wavenet::GatingMode::GATED);
  for (const auto& s : p.secondary_activation_configs)
    EXPECT_EQ(s.type, nam::activations::ActivationType::Sigmoid);
  EXPECT_FALSE(p.conv_pre_film.active);
  EXPECT_TRUE(p.conv_post_film.active);
  EXPECT_TRUE(p.conv_post_film.shift);
  EXPECT_EQ(p.conv_post_film.groups, 1);
  EXPECT_FALSE(c.with_head);
  EXPECT_EQ(c.in_channels, 1);

  // "gated": true builds the same model as "gating_mode": "gated".
  WnModel g;
  g.arrays.push_back(small_array());
  g.arrays[0].gating = {"gated", "gated"};
  const auto w = nam_test::random_weights(nam_test::ref_weight_count(g), 31, 0.5f);
  json legacy = nam_test::wavenet_model_document(g, w).to_json();
  // Both documents hold the same weights and differ only in how gating is spelled, so their
  // outputs must agree.
  legacy["config"]["layers"][0].erase("gating_mode");
  legacy["config"]["layers"][0]["gated"] = true;
  auto a = load(legacy);
  auto b = load(nam_test::wavenet_model_document(g, w).to_json());
  const Mat x = random_signal(1, 300, 4);
  for (auto* model : {a.get(), b.get()})
  {
    model->SetWarmUpOnReset(false);
    model->Reset(48000.0, 64);
  }
  EXPECT_LT((run_blocks(*a, x, 64) - run_blocks(*b, x, 64)).cwiseAbs().maxCoeff(), 1e-7f);
  EXPECT_EQ(nam::wavenet::parse_gating_mode("blended"), nam::wavenet::GatingMode::BLENDED);

  // A slimmable configuration is built as the full-size general model.
  json slim = nam_test::wavenet_model_document(g, w).to_json();
  slim["config"]["layers"][0]["slimmable"] = {{"method", "slice_channels_uniform"}};
  EXPECT_TRUE(nam::wavenet::uses_slimmable(slim["config"]));
  auto s = load(slim);
  // b is reset again because it has already played x and its histories are full.
  for (auto* model : {s.get(), b.get()})
  {
    model->SetWarmUpOnReset(false);
    model->Reset(48000.0, 64);
  }
  EXPECT_LT((run_blocks(*s, x, 64) - run_blocks(*b, x, 64)).cwiseAbs().maxCoeff(), 1e-4f);
}

// ---- errors ------------------------------------------------------------------------

using Weights = std::vector<float>;

// The mutations below name their parameter types instead of taking auto: in a
// generic lambda clang 14 never destroys the argument of json's by-value
// operator= when it is written as a braced list (c["k"] = {{...}}), and that
// argument holds the replaced value after the swap, so the old subtree leaked.
struct ErrorCase
{
  const char* expected; // the whole message, or a part of a JSON library message
  std::function<void(json& config, Weights& weights)> mutate;
  // When false, expected need only occur somewhere in the message, for texts whose wording is
  // partly the JSON library's or that go on with details.
  bool exact = true;
};

// A valid base: one array of two layers (kernel 3, dilations 1 and 3), four
// channels, head size 1: 162 weights. Cases that change the shape expect errors
// that come before the weights are counted unless they are about the count.
WnModel error_base()
{
  WnModel m;
  WnArray a = small_array();
  a.head_size = 1;
  m.arrays.push_back(a);
  return m;
}

// Turns the outcome into text, so that a document that loads against expectation shows up as
// "(loaded)" in the comparison.
std::string load_error(const json& doc)
{
  try
  {
    load(doc);
  }
  catch (const std::exception& e)
  {
    return e.what();
  }
  return "(loaded)";
}

TEST(WaveNetErrors, ReaderAndModelMessages)
{
  // Returns a reference, so that the cases write into the document's first layer array.
  auto L = [](json& c) -> json& { return c["layers"][0]; };
  const std::vector<ErrorCase> cases = {
    // Reader.
    {"Layer array 0: 'head' must be a JSON object", [&](json& c, Weights&) { L(c)["head"] = 3; }},
    {"Layer array 0: head.kernel_size must be >= 1", [&](json& c, Weights&) { L(c)["head"]["kernel_size"] = 0; }},
    {"Layer array 0: expected 'head' object with out_channels, kernel_size, and bias, or legacy 'head_size' and "
     "'head_bias'",
     [&](json& c, Weights&) { L(c).erase("head"); }},
    {"key 'head_bias' not found",
     [&](json& c, Weights&) {
       // Of the two legacy keys only one is given, so the lookup of the other fails in the JSON
       // library.
       L(c).erase("head");
       L(c)["head_size"] = 1;
     },
     false},
    {"type must be boolean, but is number",
     [&](json& c, Weights&) {
       L(c)["head"] = nullptr;
       L(c)["head_size"] = 1;
       L(c)["head_bias"] = 1;
     },
     false},
    {"Layer array 0: only one of kernel_size (int) or kernel_sizes (array) may be provided",
     [&](json& c, Weights&) { L(c)["kernel_size"] = 3; }},
    {"Layer array 0: kernel_sizes must be an array", [&](json& c, Weights&) { L(c)["kernel_sizes"] = 3; }},
    {"Layer array 0: kernel_sizes array size (1) must match dilations size (2)",
     [&](json& c, Weights&) { L(c)["kernel_sizes"] = json::array({3}); }},
    {"Layer array 0: either kernel_size (int) or kernel_sizes (array) must be provided",
     [&](json& c, Weights&) { L(c).erase("kernel_sizes"); }},
    {"Layer array 0: activation array size (3) must match dilations size (2)",
     [&](json& c, Weights&) { L(c)["activation"] = json::array({"Tanh", "Tanh", "Tanh"}); }},
    {"Layer array 0: secondary_activation array size must be at least 3",
     [&](json& c, Weights&) {
       // The third layer is the last that needs a secondary activation, so a list has to reach 3
       // entries; the lists for the other keys are first made to fit the three dilations.
       L(c)["dilations"] = json::array({1, 2, 4});
       L(c)["kernel_sizes"] = json::array({3, 3, 3});
       L(c)["activation"] = "Tanh";
       L(c)["gating_mode"] = json::array({"gated", "none", "blended"});
       L(c)["secondary_activation"] = json::array({"Tanh"});
     }},
    {"Layer array 0: gating_mode array size (1) must match dilations size (2)",
     [&](json& c, Weights&) { L(c)["gating_mode"] = json::array({"none"}); }},
    {"Layer array 0: secondary_activation array size (3) must match dilations size (2)",
     [&](json& c, Weights&) {
       L(c)["gating_mode"] = json::array({"gated", "gated"});
       L(c)["secondary_activation"] = json::array({"Tanh", "Tanh", "Tanh"});
     }},
    {"Invalid gating_mode: Gated", [&](json& c, Weights&) { L(c)["gating_mode"] = "Gated"; }},
    {"type must be string, but is number", [&](json& c, Weights&) { L(c)["gating_mode"] = json::array({1, 2}); }, false},
    {"Layer array 0: layer1x1_post_film cannot be active when layer1x1.active is false",
     [&](json& c, Weights&) {
       L(c)["layer1x1"]["active"] = false;
       L(c)["layer1x1_post_film"] = json::object();
     }},
    {"cannot use value() with boolean", [&](json& c, Weights&) { L(c)["conv_pre_film"] = true; }, false},
    {"type must be array, but is number", [&](json& c, Weights&) { L(c)["dilations"] = 2; L(c)["kernel_size"] = 3;
                                                                  // The per-layer lists become single values so that
                                                                  // the wrong type of dilations is the one error left.
                                                                  L(c).erase("kernel_sizes");
                                                                  L(c)["activation"] = "Tanh";
                                                                  L(c)["gating_mode"] = "none"; },
     false},
    {"key 'channels' not found", [&](json& c, Weights&) { L(c).erase("channels"); }, false},
    {"WaveNet config requires at least one layer array", [&](json& c, Weights&) { c["layers"] = json::array(); }},
    {"WaveNet config requires at least one layer array", [&](json& c, Weights&) { c["layers"] = nullptr; }},
    {"type must be number, but is string", [&](json& c, Weights&) { c["head_scale"] = "1"; }, false},
    {"WaveNet config: head.in_channels (5) must equal last layer's head_size (1)",
     [&](json& c, Weights&) {
       c["head"] = json::object({{"in_channels", 5}, {"channels", 2}, {"out_channels", 1},
                                 {"kernel_sizes", {1}}, {"activation", "Tanh"}});
     }},
    {"WaveNet config: head.kernel_sizes must be non-empty",
     [&](json& c, Weights&) {
       c["head"] = json::object({{"channels", 2}, {"out_channels", 1}, {"kernel_sizes", json::array()}, {"activation", "Tanh"}});
     }},
    {"SlimmableWavenet: unsupported slimmable method 'shrink'",
     [&](json& c, Weights&) { L(c)["slimmable"] = json::object({{"method", "shrink"}}); }},
    // Layer array parameters and layers.
    {"When layer1x1.active is false, bottleneck (2) must equal channels (4)",
     [&](json& c, Weights&) {
       L(c)["layer1x1"]["active"] = false;
       L(c)["bottleneck"] = 2;
     }},
    {"Do not use post-head 1x1 FiLM if there is no head 1x1",
     [&](json& c, Weights&) { L(c)["head1x1_post_film"] = json::object(); }},
    {"GatingActivation: number of input channels must be positive",
     [&](json& c, Weights&) {
       // A zero bottleneck passes the reader and is refused when the gating activation is built.
       L(c)["bottleneck"] = 0;
       L(c)["gating_mode"] = "gated";
     }},
    {"in_channels (4) must be divisible by numGroups (3)", [&](json& c, Weights&) { L(c)["groups_input"] = 3; }},
    {"out_channels (4) must be divisible by numGroups (3)",
     [&](json& c, Weights&) {
       // Input size, condition size and mixin groups are all 3, so the input side divides evenly
       // and the four outputs do not.
       L(c)["input_size"] = 3;
       c["in_channels"] = 3;
       L(c)["condition_size"] = 3;
       L(c)["groups_input_mixin"] = 3;
     }},
    // Model.
    {"WaveNet Head: kernel_sizes entries must be >= 1",
     [&](json& c, Weights&) {
       c["head"] = json::object({{"channels", 2}, {"out_channels", 1}, {"kernel_sizes", {1, 0}}, {"activation", "Tanh"}});
     }},
    {"channels of layer 1 (3) doesn't match head_size of preceding layer (1!\n",
     [&](json& c, Weights&) {
       json b = L(c);
       // The second array gets a fitting input size, so the mismatch left is 3 channels against a
       // head size of 1.
       b["input_size"] = 4;
       b["channels"] = 3;
       c["layers"].push_back(b);
     }},
    {"Weight mismatch: provided 161 weights, but the model expects more.",
     [&](json&, Weights& w) { w.pop_back(); }},
    {"Weight mismatch: assigned 162 weights, but 163 were provided.",
     [&](json&, Weights& w) { w.push_back(0.0f); }},
    // Row counts the model checks itself.
    {"input_size of layer 0 (2) doesn't match the WaveNet's input channels (1)",
     [&](json& c, Weights&) { L(c)["input_size"] = 2; }},
    {"condition_size of layer 0 (2) doesn't match the condition's 1 channels",
     [&](json& c, Weights&) { L(c)["condition_size"] = 2; }},
    {"input_size of layer 1 (1) doesn't match the channels of the preceding layer (4)",
     [&](json& c, Weights&) {
       json b = L(c);
       // Channels and bottleneck of 1 fit the preceding head size of 1; what remains wrong is the
       // input size, still 1 against 4 channels.
       b["channels"] = 1;
       b["bottleneck"] = 1;
       c["layers"].push_back(b);
     }},
    {"head input size of layer 1 (4, head1x1.out_channels or bottleneck) doesn't match head_size of preceding layer "
     "(1)",
     [&](json& c, Weights&) {
       json b = L(c);
       b["input_size"] = 4;
       b["channels"] = 1;
       // Here input size and channels fit and the bottleneck alone is wrong: 4 against a head size
       // of 1.
       b["bottleneck"] = 4;
       c["layers"].push_back(b);
     }},
    // Hostile sizes.
    {"channels out of range: 2000000000", [&](json& c, Weights&) { L(c)["channels"] = 2000000000; }},
    {"dilations out of range: -1", [&](json& c, Weights&) { L(c)["dilations"] = json::array({1, -1}); }},
    {"Model is too large", [&](json& c, Weights&) { L(c)["channels"] = 16000; }, false},
    {"Model is too large",
     [&](json& c, Weights&) {
       L(c)["channels"] = 8;
       // The history is what grows: kernel 3 at this dilation looks 2 * 16000000 = 32 million
       // frames back, for 8 channels.
       L(c)["dilations"] = json::array({1, 16000000});
     },
     false},
    {"Model is too large",
     [&](json& c, Weights&) {
       L(c)["channels"] = 8192;
       L(c)["groups_input"] = 8192;
       // Groups keep the layer's matrices small: 8192 channels in 4096 groups are blocks of two by
       // two. The head rechannel still joins 8192 inputs to 8192 outputs, 67108864 weights.
       L(c)["layer1x1"]["groups"] = 4096;
       L(c)["head1x1"] = {{"active", true}, {"out_channels", 8192}, {"groups", 8192}};
       L(c)["head"]["out_channels"] = 8192;
     },
     false},
    {"groups", [&](json& c, Weights&) { L(c)["groups_input"] = 0; }, false},
  };

  const WnModel base = error_base();
  const auto baseWeights = nam_test::random_weights(nam_test::ref_weight_count(base), 1, 0.5f);
  ASSERT_EQ(baseWeights.size(), 162u);
  // The base must load unchanged, or the errors below could come from it and not from the
  // mutation.
  ASSERT_EQ(load_error(nam_test::wavenet_model_document(base, baseWeights).to_json()), "(loaded)");
  for (const ErrorCase& c : cases)
  {
    // Fresh copies for each case, so no mutation carries over to the next.
    json config = nam_test::to_json(base);
    std::vector<float> w = baseWeights;
    c.mutate(config, w);
    // The document is put together by hand, since a mutated configuration need not match any
    // WnModel.
    ModelDocument d;
    d.architecture = "WaveNet";
    d.config = config;
    d.weights = w;
    const std::string got = load_error(d.to_json());
    if (c.exact)
      EXPECT_EQ(got, c.expected);
    else
      EXPECT_NE(got.find(c.expected), std::string::npos) << "expected \"" << c.expected << "\" in \"" << got << "\"";
  }
}

TEST(WaveNetErrors, ConditionModelMismatches)
{
  WnModel cm;
  cm.arrays.push_back(small_array(1));
  // Two outputs, while error_base expects a condition of one channel.
  cm.arrays[0].head_size = 2;
  const auto cw = nam_test::random_weights(nam_test::ref_weight_count(cm), 5);
  WnModel m = error_base();
  m.condition = nam_test::wavenet_model_document(cm, cw);
  const auto w = nam_test::random_weights(nam_test::ref_weight_count(m), 5);
  EXPECT_EQ(load_error(nam_test::wavenet_model_document(m, w).to_json()),
            "condition_size of layer 0 (1) doesn't match output channels of condition DSP (2!\n");

  json doc = nam_test::wavenet_model_document(m, w).to_json();
  // The channel mismatch from above is still present, so this message shows that the sample rate
  // is compared first.
  doc["config"]["condition_dsp"]["sample_rate"] = 44100;
  EXPECT_EQ(load_error(doc), "Condition DSP expected sample rate (44100) doesn't match WaveNet expected sample rate "
                             "(48000!\n");

  WnModel two = cm;
  two.in_channels = 2;
  // Input and condition sizes follow the two input channels, so the condition model is valid by
  // itself and the mismatch lies between the two models.
  two.arrays[0].input_size = 2;
  two.arrays[0].condition_size = 2;
  doc = nam_test::wavenet_model_document(m, w).to_json();
  doc["config"]["condition_dsp"] =
    nam_test::wavenet_model_document(two, nam_test::random_weights(nam_test::ref_weight_count(two))).to_json();
  EXPECT_EQ(load_error(doc), "input channels of WaveNet (1) don't match input channels of condition DSP (2!\n");
}

TEST(WaveNetErrors, LayerArrayParamsChecks)
{
  using nam::wavenet::LayerArrayParams;
  // The last three numbers are list lengths, since the cases are about lengths and not entries;
  // the object built is dropped at once.
  auto make = [](int headKernel, std::vector<int> ks, std::vector<int> dil, size_t acts, size_t gates, size_t secs) {
    LayerArrayParams(1, 1, 1, 1, headKernel, 2, 2, std::move(ks), std::move(dil),
                     std::vector<nam::activations::ActivationSpec>(acts),
                     std::vector<nam::wavenet::GatingMode>(gates, nam::wavenet::GatingMode::NONE), true, 1, 1, {},
                     {}, std::vector<nam::activations::ActivationSpec>(secs));
  };
  // Another exception type is not caught and fails the test, so the checks have to throw
  // std::invalid_argument.
  auto message = [](auto&& f) -> std::string {
    try
    {
      f();
    }
    catch (const std::invalid_argument& e)
    {
      return e.what();
    }
    return "(none)";
  };
  EXPECT_EQ(message([&] { make(0, {3}, {1}, 1, 1, 1); }), "LayerArrayParams: head_kernel_size must be >= 1");
  EXPECT_EQ(message([&] { make(1, {}, {}, 0, 0, 0); }), "LayerArrayParams: kernel_sizes must not be empty");
  // The dilation count is the yardstick: from here on the other lists are made to fit it, and one
  // is off in each case.
  EXPECT_EQ(message([&] { make(1, {3}, {1, 2}, 2, 2, 2); }),
            "LayerArrayParams: dilations size (2) must match kernel_sizes size (1)");
  EXPECT_EQ(message([&] { make(1, {3, 3}, {1, 2}, 1, 2, 2); }),
            "LayerArrayParams: dilations size (2) must match activation_configs size (1)");
  EXPECT_EQ(message([&] { make(1, {3, 3}, {1, 2}, 2, 3, 2); }),
            "LayerArrayParams: dilations size (2) must match gating_modes size (3)");
  EXPECT_EQ(message([&] { make(1, {3, 3}, {1, 2}, 2, 2, 0); }),
            "LayerArrayParams: dilations size (2) must match secondary_activation_configs size (0)");
}

} // namespace
