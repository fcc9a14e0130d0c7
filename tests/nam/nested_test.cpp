// The Sequential and SlimmableContainer models: chains and containers of every
// architecture against their children run alone, the chain's warm-up as a
// whole, size selection, every message, hostile nestings and allocation-free
// processing.

#include "nam/container/container.h"
#include "nam/model_file.h"
#include "nam/sequential/sequential.h"

#include "AllocationCounter.h"
#include "channel_buffers.h"
#include "model_writer.h"
#include "mono_run.h"
#include "wavenet_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

using nam_test::container_document;
using nam_test::json;
using nam_test::ModelDocument;
using nam_test::sequential_document;
using nam_test::test_gain_document;
using testing::EndsWith;

using nam_test::load_document;
using nam_test::load_error;
using nam_test::mono_signal;
using nam_test::run_mono;




// Loads a document and resets it for blocks of up to `largest` frames, with or
// without warm-up.
std::unique_ptr<nam::DSP> ready(const json& doc, int largest, bool warmUp)
{
  auto model = load_document(doc);
  // Set before Reset, because Reset is where the warm-up takes place.
  model->SetWarmUpOnReset(warmUp);
  model->Reset(48000.0, largest);
  return model;
}

// The child architectures chains and containers are tested with: a document
// maker per architecture, seeded so that two children differ.
struct ChildKind
{
  const char* name;
  std::function<json(std::uint32_t seed)> make;
};

// One layer array of one layer.
nam_test::WnModel single_layer_model(int channels, int kernel_size, int dilation)
{
  // The per-layer lists run in parallel, so each gets exactly one entry for the single layer.
  nam_test::WnModel m;
  nam_test::WnArray a;
  a.channels = channels;
  a.kernel_sizes = {kernel_size};
  a.dilations = {dilation};
  a.activations = {"Tanh"};
  a.gating = {"none"};
  a.secondary = {nullptr};
  m.arrays.push_back(a);
  return m;
}

// The list is built on the first call and shared afterwards, so the references handed out stay
// valid for the whole run.
const std::vector<ChildKind>& child_kinds()
{
  static const std::vector<ChildKind> kinds = {
    {"WaveNet", [](std::uint32_t seed) { return nam_test::wavenet_document(seed).to_json(); }},
    {"slimmable WaveNet",
     [](std::uint32_t seed) {
       const nam_test::WnModel m = single_layer_model(3, 2, 2);
       // The weight count is asked of the reference for this same shape, so the list stays right
       // if the shape changes.
       json doc = nam_test::wavenet_model_document(m, nam_test::random_weights(nam_test::ref_weight_count(m), seed))
                    .to_json();
       // Patched into the finished JSON, into the config of the only layer array; the weights are
       // those of the full three channels.
       doc["config"]["layers"][0]["slimmable"] = {{"method", "slice_channels_uniform"}};
       return doc;
     }},
    {"Linear", [](std::uint32_t seed) { return nam_test::linear_document({}, seed).to_json(); }},
    {"LSTM", [](std::uint32_t seed) { return nam_test::lstm_document({}, seed).to_json(); }},
    {"ConvNet", [](std::uint32_t seed) { return nam_test::convnet_document({}, seed).to_json(); }},
  };
  return kinds;
}

// Counts what a chain or a container asks of it; y = gain x on every output.
class Probe : public nam::DSP
{
public:
  // A negative rate stands for a model that doesn't know its sample rate, as the rate tests below
  // use it.
  Probe(int warmUpCount, float factor = 1.0f, int in = 1, int out = 1, double rate = 48000.0)
  : nam::DSP(in, out, rate)
  , count(warmUpCount)
  , gain(factor)
  {
  }
  int WarmUpSampleCount() const override { return count; }
  void WarmUp() override
  {
    // Counted before the base class does the real warm-up, so a child that warms up on its own
    // shows here as well as in its frame count.
    ++warmUps;
    nam::DSP::WarmUp();
  }
  void Reset(double rate, int size) override
  {
    // The call is recorded before the possible throw, so a failed reset still counts, but the base
    // class isn't reached and keeps its earlier settings.
    ++resets;
    lastResetRate = rate;
    lastResetSize = size;
    if (failReset)
      throw std::runtime_error("probe reset failed");
    nam::DSP::Reset(rate, size);
  }
  void Process(double** input, double** output, int num_frames) override
  {
    // calls counts each call, including empty and refused blocks, while frames grows only by
    // blocks that fit. Together they tell "not called" from "called with nothing to do".
    ++calls;
    if (!BlockFits(output, num_frames))
      return;
    frames += num_frames;
    // Only input channel 0 is read; it is scaled and copied to every output channel.
    for (int c = 0; c < outputChannels; ++c)
      for (int i = 0; i < num_frames; ++i)
        output[c][i] = gain * input[0][i];
  }

  // Public so that tests can read the counters, and switch on failReset, while a chain or
  // container owns the probe.
  int count;
  float gain;
  bool failReset = false;
  int warmUps = 0, resets = 0, calls = 0;
  long long frames = 0;
  double lastResetRate = 0.0;
  int lastResetSize = -1;
};

// Takes ownership of raw pointers, in argument order. Tests keep their own copies of the pointers
// to watch the probes, which is valid only while the model that received the vector is alive. The
// entries are emplaced one by one because an initializer list can't hand over move-only pointers.
template <typename... P>
std::vector<std::unique_ptr<nam::DSP>> models(P*... p)
{
  std::vector<std::unique_ptr<nam::DSP>> v;
  (v.emplace_back(p), ...);
  return v;
}

} // namespace

// Every architecture, chained, contained and nested both ways, plays exactly
// what its children play alone, block by block.
TEST(NestedModels, ChainsAndContainersOfEveryArchitectureMatchTheirChildrenRunAlone)
{
  const std::vector<double> x = mono_signal(700);
  // The largest block equals the size given to Reset. One round is 179 frames, so 700 samples take
  // three rounds and part of a fourth, whose last block is cut from 33 to 17. The empty block
  // checks that nothing advances on zero frames.
  const std::vector<int> blocks = {64, 17, 1, 64, 0, 33};
  for (const ChildKind& kind : child_kinds())
  {
    SCOPED_TRACE(kind.name);
    const json a = kind.make(1), b = kind.make(2);
    const std::vector<double> ya = run_mono(*ready(a, 64, false), x, blocks);
    const std::vector<double> yb = run_mono(*ready(b, 64, false), x, blocks);
    // Feeds one child's output to the other in the same block pattern, which is what a chain has
    // to reproduce. Each run loads its own model, so no state is shared.
    const std::vector<double> yab = run_mono(*ready(b, 64, false), ya, blocks);
    const std::vector<double> yba = run_mono(*ready(a, 64, false), yb, blocks);
    ASSERT_NE(ya, yb); // the two children differ
    ASSERT_NE(yab, std::vector<double>(yab.size(), 0.0));

    const json chain = sequential_document({a, b}).to_json();
    const json container = container_document({{0.5, a}, {1.0, b}}).to_json();
    // expected is a reference to one of the vectors above, which outlive the list of cases.
    struct Case
    {
      const char* what;
      json doc;
      const std::vector<double>& expected;
    };
    const std::vector<Case> cases = {
      {"chain of two", chain, yab},
      {"chain of one", sequential_document({a}).to_json(), ya},
      {"container plays its last submodel", container, yb},
      {"container in a chain", sequential_document({container, a}).to_json(), yba},
      {"chain in a container", container_document({{1.0, chain}}).to_json(), yab},
    };
    // Exact equality is fair, since each child gets the same samples in the same blocks as when
    // run alone.
    for (const Case& c : cases)
      EXPECT_EQ(run_mono(*ready(c.doc, 64, false), x, blocks), c.expected) << c.what;
  }
}

// The chain is warmed up once, as a whole: silence runs through every child
// together, and no child warms up on its own.
TEST(SequentialModel, WarmsUpAsAWhole)
{
  // The chain owns both probes; these pointers only watch them.
  auto* first = new Probe(24000);
  auto* second = new Probe(8192);
  nam::sequential::SequentialModel chain(models(first, second), 48000.0);
  // The sum of the children's counts, 24000 + 8192, because the silence has to work its way
  // through one child after the other.
  EXPECT_EQ(chain.WarmUpSampleCount(), 32192);
  chain.SetWarmUpOnReset(true);
  chain.Reset(44100.0, 512);
  for (Probe* p : {first, second})
  {
    EXPECT_EQ(p->resets, 1);
    EXPECT_EQ(p->lastResetRate, 44100.0);
    EXPECT_EQ(p->lastResetSize, 512);
    EXPECT_EQ(p->warmUps, 0);
    // 32192 / 512 is 62.875, so 63 whole blocks run, 32256 frames. Equal counts in both probes
    // show that the silence passed through the entire chain.
    EXPECT_EQ(p->frames, 63 * 512); // ceil(32192 / 512) blocks, through both children
    EXPECT_TRUE(p->WarmUpOnReset()); // the children's own flags are given back
  }

  chain.SetWarmUpOnReset(false);
  chain.Reset(48000.0, 256);
  // Still the count from the first Reset: with the flag off, no silence is run.
  EXPECT_EQ(first->frames, 63 * 512);

  // A child whose reset fails gets its flag back like the others.
  chain.SetWarmUpOnReset(true);
  // The exception leaves Reset halfway, so the flags have to be restored on that path too, or the
  // children would be left with warm-up switched off.
  second->failReset = true;
  EXPECT_THROW(chain.Reset(48000.0, 256), std::runtime_error);
  EXPECT_TRUE(first->WarmUpOnReset());
  EXPECT_TRUE(second->WarmUpOnReset());

  // Counts of long chains saturate instead of overflowing.
  nam::sequential::SequentialModel longChain(models(new Probe(INT_MAX - 5), new Probe(6), new Probe(INT_MAX)), -1.0);
  // INT_MAX - 5 + 6 is already one past the largest int, and the third child adds INT_MAX more.
  EXPECT_EQ(longChain.WarmUpSampleCount(), INT_MAX);
}

// Real models warm up as one chain too: the chain's output after warm-up is
// what the children give when the same silence runs through them in a row.
TEST(SequentialModel, WarmUpOfRealChildrenIsTheChainsSilence)
{
  for (const ChildKind& kind : child_kinds())
  {
    SCOPED_TRACE(kind.name);
    const json a = kind.make(3), b = kind.make(4);
    // The chain runs its silence inside this call, in blocks of 32, so it is already warm when it
    // comes back.
    auto chain = ready(sequential_document({a, b}).to_json(), 32, true);
    const int count = chain->WarmUpSampleCount();
    ASSERT_GT(count, 0);
    // Rounds up to whole blocks, since that is how the warm-up runs: a count of 33 would become
    // 64. Two LSTM children at 48 kHz give 48000, which is already 1500 full blocks.
    const std::size_t warm = static_cast<std::size_t>((count + 31) / 32 * 32);

    std::vector<double> x(warm, 0.0);
    const std::vector<double> tail = mono_signal(300);
    x.insert(x.end(), tail.begin(), tail.end());
    // The children skip their own warm-up and get the silence as ordinary input, in the same
    // blocks of 32. Only what follows the silence is compared, because the chain's own silent
    // output is never seen.
    const std::vector<double> expected = run_mono(*ready(b, 32, false), run_mono(*ready(a, 32, false), x, {32}), {32});
    EXPECT_EQ(run_mono(*chain, tail, {32}), std::vector<double>(expected.begin() + static_cast<std::ptrdiff_t>(warm),
                                                           expected.end()));
  }
}

TEST(SequentialModel, BlocksChannelsAndRates)
{
  // Two inputs narrow to one channel and then widen to three, so the chain must take its inputs
  // from the first child and its outputs from the last.
  auto* first = new Probe(0, 2.0f, 2, 1, -1.0);
  auto* second = new Probe(0, 3.0f, 1, 3, 44100.0);
  nam::sequential::SequentialModel chain(models(first, second), -1.0);
  EXPECT_EQ(chain.InputChannels(), 2);
  EXPECT_EQ(chain.OutputChannels(), 3);
  EXPECT_EQ(chain.ExpectedSampleRate(), 44100.0); // the first rate a child knows
  chain.Reset(44100.0, 16);

  // 17 frames, one more than the reset size, so the oversized call below still stays inside the
  // buffers.
  nam_test::ChannelBuffers b(2, 3, 17, 0.5);
  chain.Process(b.inputs(), b.outputs(), 16);
  // 0.5 x 2 x 3, read from the last channel and the last frame to show that the whole block was
  // filled.
  EXPECT_EQ(b.out[2][15], 3.0);
  chain.Process(b.inputs(), b.outputs(), 0); // every child is called with 0 frames
  EXPECT_EQ(first->calls, 2);
  EXPECT_EQ(second->calls, 2);

  // A block longer than the reset size is refused without running any child.
  b.out[1].assign(17, 9.0);
  // The output was filled with 9 beforehand, so the zeros below prove that a refused block is
  // silenced rather than left as it was.
  chain.Process(b.inputs(), b.outputs(), 17);
  EXPECT_EQ(b.out[1], std::vector<double>(17, 0.0));
  chain.Process(b.inputs(), b.outputs(), -1);
  EXPECT_EQ(first->calls, 2);
  EXPECT_EQ(second->calls, 2);

  EXPECT_THROW(chain.Reset(44100.0, nam::kMaxBlockSize + 1), std::invalid_argument);
  // The type is spelled out because it can't be deduced from nullptr; the result is a list with
  // one null child.
  EXPECT_THROW(nam::sequential::SequentialModel(models<Probe>(nullptr), 48000.0), std::runtime_error);
}

TEST(SequentialModel, Messages)
{
  const json gain = test_gain_document().to_json();
  // Both helpers copy the valid child and change only its rate, so no other check can fire first.
  auto with_rate = [&](double rate) {
    json d = gain;
    d["sample_rate"] = rate;
    return d;
  };
  auto without_rate = [&] {
    json d = gain;
    d.erase("sample_rate");
    return d;
  };
  json twoOutputs = gain;
  twoOutputs["config"]["out_channels"] = 2;
  json noWeights = gain;
  noWeights.erase("weights");
  json unknown = gain;
  unknown["architecture"] = "NoSuchArchitecture";

  // The chain itself has a rate of 48000 unless a case says otherwise; passing nullopt leaves the
  // key out.
  auto doc = [](const json& config, std::optional<double> rate = 48000.0, std::vector<float> weights = {}) {
    ModelDocument d;
    d.architecture = "Sequential";
    d.config = config;
    d.sample_rate = rate;
    d.weights = std::move(weights);
    return d.to_json();
  };
  struct Case
  {
    const char* expected;
    json doc;
  };
  // In the first rate case the chain has no rate, so the first child sets 48000, the second has
  // none and is passed over, and the third clashes. In the next the chain's own 44100 is what the
  // child is measured against.
  const std::vector<Case> cases = {
    {"Sequential: 'models' must be a non-empty array", doc({{"models", json::array()}})},
    {"Sequential: 'models' must be a non-empty array", doc({{"models", json::object()}})},
    {"Sequential: config must contain a 'models' array", doc(json::object())},
    {"Sequential: config must contain a 'models' array", doc("models")},
    {"Sequential: each child must be a complete .nam model with version, architecture, config, and weights",
     doc({{"models", {gain, noWeights}}})},
    {"Sequential: each child must be a complete .nam model with version, architecture, config, and weights",
     doc({{"models", {3}}})},
    // Checked before any child is loaded.
    {"Sequential: top-level weights must be empty; weights belong to the child models",
     doc({{"models", {noWeights}}}, 48000.0, {1.0f})},
    {"SequentialModel: submodel sample rate mismatch (expected 48000, got 44100)",
     doc({{"models", {with_rate(48000), without_rate(), with_rate(44100)}}}, std::nullopt)},
    {"SequentialModel: submodel sample rate mismatch (expected 44100, got 48000)",
     doc({{"models", {with_rate(48000)}}}, 44100.0)},
    {"SequentialModel: channel mismatch between submodels 0 and 1 (2 output channels versus 1 input channels)",
     doc({{"models", {twoOutputs, gain}}})},
    {"No config parser registered for architecture: NoSuchArchitecture", doc({{"models", {gain, unknown}}})},
  };
  for (const Case& c : cases)
    EXPECT_THAT(load_error(c.doc), EndsWith(c.expected)) << c.doc.dump();

  // With no rate of its own, the chain reports the one its first child brings.
  auto adopted = load_document(doc({{"models", {with_rate(48000), without_rate()}}}, std::nullopt));
  EXPECT_EQ(adopted->ExpectedSampleRate(), 48000.0);
}

TEST(ContainerModel, Messages)
{
  const json gain = test_gain_document().to_json();
  auto with_rate = [&](std::optional<double> rate) {
    json d = gain;
    if (rate)
      d["sample_rate"] = *rate;
    else
      d.erase("sample_rate");
    return d;
  };
  json stereo = gain;
  stereo["config"]["out_channels"] = 2;
  auto doc = [](const json& submodels, std::optional<double> rate = 48000.0) {
    ModelDocument d;
    d.architecture = "SlimmableContainer";
    // A null argument gives an empty config, which tests the missing key; an empty array or an
    // object tests a key with the wrong content.
    d.config = submodels.is_null() ? json::object() : json{{"submodels", submodels}};
    d.sample_rate = rate;
    return d.to_json();
  };
  auto entry = [](double maxValue, const json& model) { return json{{"max_value", maxValue}, {"model", model}}; };
  struct Case
  {
    const char* expected;
    json doc;
  };
  // Two equal limits count as unsorted, since the second entry could not be chosen by any size.
  // The last limit has to reach 1.0 so that the whole range of sizes is covered.
  const std::vector<Case> cases = {
    {"SlimmableContainer: 'submodels' must be a non-empty array", doc(nullptr)},
    {"SlimmableContainer: 'submodels' must be a non-empty array", doc(json::array())},
    {"SlimmableContainer: 'submodels' must be a non-empty array", doc(json::object())},
    {"cannot use at() with string", doc({"entry"})},
    {"key 'max_value' not found", doc({{{"model", gain}}})},
    {"type must be number, but is string", doc({{{"max_value", "1"}, {"model", gain}}})},
    {"type must be number, but is boolean", doc({{{"max_value", true}, {"model", gain}}})},
    {"key 'model' not found", doc({{{"max_value", 1.0}}})},
    {"ContainerModel: submodels must be sorted by ascending max_value", doc({entry(0.5, gain), entry(0.5, gain)})},
    {"ContainerModel: last submodel max_value must be >= 1.0", doc(json::array({entry(0.9, gain)}))},
    {"ContainerModel: submodel 1 must have one input and one output channel (it has 1 and 2)",
     doc({entry(0.5, gain), entry(1.0, stereo)})},
    {"ContainerModel: submodel sample rate mismatch (expected 48000, got 44100)",
     doc({entry(0.5, gain), entry(1.0, with_rate(44100))})},
    // Without a rate of its own the container adopts the first one it meets.
    {"ContainerModel: submodel sample rate mismatch (expected 44100, got 48000)",
     doc({entry(0.3, with_rate(std::nullopt)), entry(0.6, with_rate(44100)), entry(1.0, with_rate(48000))},
         std::nullopt)},
  };
  // Only the end is compared, because the JSON library starts its messages with an exception name
  // and number.
  for (const Case& c : cases)
    EXPECT_THAT(load_error(c.doc), EndsWith(c.expected)) << c.doc.dump();

  // A submodel without a rate goes with any container rate.
  EXPECT_EQ(load_document(doc({entry(0.5, with_rate(std::nullopt)), entry(1.0, with_rate(44100))}, 44100.0))
              ->ExpectedSampleRate(),
            44100.0);
  // The first submodel has no rate, so the container takes 44100 from the second.
  EXPECT_EQ(load_document(doc({entry(0.5, with_rate(std::nullopt)), entry(1.0, with_rate(44100))}, std::nullopt))
              ->ExpectedSampleRate(),
            44100.0);
}

TEST(ContainerModel, SizeSelectsASubmodelPreparedOffTheAudioThread)
{
  // Different gains make the output tell which submodel played: an input of 1 gives 2 or 3.
  auto* small = new Probe(100, 2.0f);
  auto* large = new Probe(100, 3.0f);
  std::vector<nam::container::ContainerSubmodel> entries;
  entries.push_back({0.5, std::unique_ptr<nam::DSP>(small)});
  entries.push_back({1.0, std::unique_ptr<nam::DSP>(large)});
  nam::container::ContainerModel container(std::move(entries), 48000.0);
  // Only the limits between submodels are listed, so the last one's 1.0 doesn't appear.
  EXPECT_EQ(container.SizeThresholds(), std::vector<double>{0.5});
  EXPECT_EQ(container.ActiveIndex(), 1u);
  // 100 and not 200: unlike a chain, a container doesn't add up the counts, as only one submodel
  // plays.
  EXPECT_EQ(container.WarmUpSampleCount(), 100);

  container.SetWarmUpOnReset(false);
  // The flag reaches the inactive submodel too, so a later switch to it follows the same setting.
  EXPECT_FALSE(small->WarmUpOnReset());
  container.Reset(44100.0, 64);
  EXPECT_EQ(small->resets, 0); // only the active submodel is reset
  EXPECT_EQ(large->resets, 1);
  nam_test::ChannelBuffers b(1, 1, 64, 1.0);
  container.Process(b.inputs(), b.outputs(), 64);
  EXPECT_EQ(b.out[0][0], 3.0);

  // The expected choice is the first submodel whose limit lies above the size, so 0.49 gives 0 and
  // exactly 0.5 gives 1. When no limit does, as for 7.0 or for NaN, which compares false with
  // everything, the last submodel is used.
  const std::pair<double, std::size_t> table[] = {
    {0.2, 0}, {0.49, 0}, {0.5, 1}, {0.99, 1}, {1.0, 1}, {7.0, 1}, {-1.0, 0}, {std::nan(""), 1},
  };
  // The order of the rows matters: the reset counts checked afterwards depend on which rows change
  // the active index, starting from 1.
  for (const auto& [size, index] : table)
  {
    container.SetSize(size);
    EXPECT_EQ(container.ActiveIndex(), index) << size;
  }
  // Switches were to 0 twice and to 1 twice; staying in range reset nothing.
  EXPECT_EQ(small->resets, 2);
  // One from the container's own Reset and two from the switches back.
  EXPECT_EQ(large->resets, 3);
  // A submodel being switched in is reset with the rate and block size that the container was last
  // given, though it was inactive at that time.
  EXPECT_EQ(small->lastResetRate, 44100.0); // the container's last Reset
  EXPECT_EQ(small->lastResetSize, 64);

  container.SetSize(0.1);
  container.Process(b.inputs(), b.outputs(), 64);
  EXPECT_EQ(b.out[0][0], 2.0);
  // Warm-up goes to the submodel in use alone.
  container.WarmUp();
  EXPECT_EQ(small->warmUps, 1);
  EXPECT_EQ(large->warmUps, 0);

  // A failed switch leaves the previous submodel active.
  large->failReset = true;
  // The new submodel has to be reset before the index changes; otherwise the throw would leave an
  // unprepared one active.
  EXPECT_THROW(container.SetSize(1.0), std::runtime_error);
  EXPECT_EQ(container.ActiveIndex(), 0u);
  EXPECT_THROW(container.Reset(48000.0, -1), std::invalid_argument);

  // Built directly: no submodels, or an empty one.
  auto error = [](std::vector<nam::container::ContainerSubmodel> submodels) {
    // The constructor is what throws here. Returning "(built)" when it doesn't makes a missing
    // check show up as a plain text mismatch.
    try
    {
      nam::container::ContainerModel(std::move(submodels), 48000.0);
    }
    catch (const std::exception& e)
    {
      return std::string(e.what());
    }
    return std::string("(built)");
  };
  EXPECT_EQ(error({}), "ContainerModel: no submodels provided");
  std::vector<nam::container::ContainerSubmodel> empty;
  // Pushed into a named vector and then moved, because entries holding a unique_ptr can't be
  // copied out of an initializer list.
  empty.push_back({1.0, nullptr});
  EXPECT_EQ(error(std::move(empty)), "ContainerModel: null model provided");
}

// Hostile nestings: deeper than the engine's limit, or many children that each
// fit the memory budget but together don't.
TEST(NestedModels, HostileNestingsAreRefused)
{
  const json leaf = test_gain_document().to_json();
  // The leaf counts as the first level, so the loop wraps it depth - 1 times. With containers set,
  // even steps wrap in a container and odd ones in a chain, which shows that both kinds count
  // toward the same limit.
  auto nest = [&](int depth, bool containers) {
    json doc = leaf;
    for (int i = 1; i < depth; ++i)
      doc = (containers && i % 2 == 0) ? container_document({{1.0, doc}}).to_json()
                                        : sequential_document({doc}).to_json();
    return doc;
  };
  for (bool containers : {false, true})
  {
    // The limit itself still loads and one level more is refused, which pins the boundary from
    // both sides.
    EXPECT_EQ(load_error(nest(nam::kMaxModelNesting, containers)), "(loaded)");
    EXPECT_EQ(load_error(nest(nam::kMaxModelNesting + 1, containers)), "Model documents are nested too deeply");
  }

  // A WaveNet whose dilated convolution keeps a history of about 400 MB of
  // frames (counted, never allocated here): two fit the budget, three don't.
  const nam_test::WnModel m = single_layer_model(2, 3, 12500000);
  const json big =
    nam_test::wavenet_model_document(m, nam_test::random_weights(nam_test::ref_weight_count(m))).to_json();
  EXPECT_EQ(load_error(big), "(loaded)");
  const char* tooLarge = "Model is too large: its buffers would need more than 1 GiB";
  EXPECT_EQ(load_error(sequential_document({big, big}).to_json()), "(loaded)");
  // 1 GiB is about 1074 MB, so 800 MB pass and 1200 MB don't. Each child fits alone, so only a
  // total kept across the whole load can refuse this.
  EXPECT_EQ(load_error(sequential_document({big, big, big}).to_json()), tooLarge);
  // All three submodels count, though only one plays at a time, since each keeps its own buffers.
  EXPECT_EQ(load_error(container_document({{0.3, big}, {0.6, big}, {1.0, big}}).to_json()), tooLarge);
  json conditioned = big;
  // Hides a second large model in the config of the first, so that two children carry three
  // histories. Models nested this way have to draw on the same budget.
  conditioned["config"]["condition_dsp"] = big;
  EXPECT_EQ(load_error(sequential_document({conditioned, big}).to_json()), tooLarge);
  // Each load has a budget of its own.
  EXPECT_EQ(load_error(sequential_document({big, big}).to_json()), "(loaded)");
}

TEST(NestedModels, ProcessingAllocatesNothing)
{
  const json a = nam_test::wavenet_document(1).to_json(), b = nam_test::wavenet_document(2).to_json();
  // A plain chain, a container, and a chain holding a container that holds another chain, so that
  // calls handed down through several levels are covered.
  const json docs[] = {
    sequential_document({a, b, a}).to_json(),
    container_document({{0.5, a}, {1.0, b}}).to_json(),
    sequential_document({container_document({{1.0, sequential_document({a, b}).to_json()}}).to_json(), b}).to_json(),
  };
  for (const json& doc : docs)
  {
    // Loading, Reset and the warm-up all finish before the counting starts.
    auto model = ready(doc, 512, true);
    nam_test::ChannelBuffers buffers(1, 1, 1000, 0.1);
    velvane::test::ScopedAllocationCheck check;
    // 1000 exceeds the 512 given to Reset, so the path that refuses a block is held to the same
    // rule as the normal one.
    for (int n : {512, 1, 37, 0, 1000, 512})
      model->Process(buffers.inputs(), buffers.outputs(), n);
    EXPECT_EQ(check.allocations(), 0u) << doc.at("architecture");
    // Freeing memory is checked as well, since a release during processing would not show in the
    // allocation count.
    EXPECT_EQ(check.releases(), 0u) << doc.at("architecture");
  }
}
