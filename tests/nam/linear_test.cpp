// The Linear model: both implementations against a direct convolution written
// here, across the dispatch table, in random block sequences; the stage plan;
// resampling on Reset; warm-up; messages; hostile sizes; no allocation.

#include "nam/linear/linear.h"
#include "nam/model_file.h"

#include "AllocationCounter.h"
#include "block_runner.h"
#include "model_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

namespace
{

using nam::linear::LinearImplementation;
using nam_test::error_of;
using nam_test::json;
using nam_test::load_document;
using nam_test::LinearShape;
using nam_test::Signal;
using testing::HasSubstr;


// The cast to a reference throws std::bad_cast when the loaded model is not a Linear, so the test
// fails at once instead of using a null pointer.
nam::Linear& as_linear(nam::DSP& model)
{
  return dynamic_cast<nam::Linear&>(model);
}

// y(o, t) = bias + sum over the channel pairs feeding o of sum_m r[m] x(t - m),
// in double precision, from the weights as the file lays them out.
Signal reference(const LinearShape& s, const std::vector<float>& w, const Signal& x)
{
  const int in = s.in_channels, out = s.out_channels, rf = s.receptive_field;
  // Equal channel counts share one response. Otherwise one side has a single channel, and each
  // channel of the other side has its own response.
  const int responses = in == out ? 1 : std::max(in, out);
  const int pairs = std::max(in, out);
  Signal y = Signal::Zero(out, x.cols());
  for (int o = 0; o < out; ++o)
    if (s.bias)
      y.row(o).setConstant(w[static_cast<size_t>(rf) * responses + (in == out ? 0 : o)]);
  for (int j = 0; j < pairs; ++j)
  {
    // The side with one channel stays at index 0 while j walks the other. For 1 in and 2 out, j =
    // 1 takes input 0, response 1, output 1; for 2 in and 1 out, input 1, response 1, output 0.
    const int ic = in == 1 ? 0 : j, r = responses == 1 ? 0 : j, oc = out == 1 ? 0 : j;
    for (Eigen::Index t = 0; t < x.cols(); ++t)
    {
      double sum = 0.0;
      // The bound m <= t treats everything before the first frame as silence.
      for (int m = 0; m < rf && m <= t; ++m)
        sum += static_cast<double>(w[static_cast<size_t>(rf) * r + m]) * x(ic, t - m);
      // Adds to the bias set above and to earlier pairs, so several inputs sum into one output.
      y(oc, t) += sum;
    }
  }
  return y;
}

// Used for the trace messages of failing checks.
const char* name_of(LinearImplementation i)
{
  return i == LinearImplementation::Direct ? "direct" : i == LinearImplementation::PartitionedFft ? "fft" : "auto";
}

// The text a configuration would give for an implementation.
std::string config_name(LinearImplementation i)
{
  // The result goes into the document's "implementation" key, so each text must be one that the
  // configuration parser accepts.
  return i == LinearImplementation::Direct ? "direct" : i == LinearImplementation::PartitionedFft ? "fft" : "auto";
}


} // namespace

// Every channel layout, on both implementations, against the reference.
TEST(Linear, ChannelLayoutsAndWeightCounts)
{
  struct Case
  {
    LinearShape shape;
    std::int64_t weights;
  };
  const Case cases[] = {
    {{4, true, 2, 2}, 5},    // one response filters both channels, one bias added to both
    {{3, true, 1, 2}, 8},    // response 0, response 1, bias 0, bias 1
    {{3, false, 2, 1}, 6},   // output = input 0 * response 0 + input 1 * response 1
    {{300, true, 1, 1}, 301},
    {{150, true, 3, 3}, 151},
    {{200, true, 1, 3}, 603},
    {{200, false, 3, 1}, 600},
  };
  for (const Case& c : cases)
  {
    // An assertion rather than an expectation, since the weights below are made to this count and
    // a wrong one would make the rest meaningless.
    ASSERT_EQ(nam_test::linear_weight_count(c.shape), c.weights);
    for (auto impl : {LinearImplementation::Direct, LinearImplementation::PartitionedFft})
    {
      SCOPED_TRACE(testing::Message() << c.shape.in_channels << " in, " << c.shape.out_channels << " out, rf "
                                      << c.shape.receptive_field << ", " << name_of(impl));
      LinearShape shape = c.shape;
      shape.implementation = config_name(impl);
      const auto w = nam_test::random_weights(static_cast<size_t>(c.weights), 7);
      auto model = load_document(nam_test::linear_document(shape, w).to_json());
      // An implementation named in the configuration is kept even where Auto would choose the
      // other: the shapes with 3 and 4 taps also run through the FFT path.
      EXPECT_EQ(as_linear(*model).ActiveImplementation(), impl);
      model->SetWarmUpOnReset(false);
      model->Reset(48000.0, 256);
      const Signal x = nam_test::random_input(shape.in_channels, 900, 3);
      const Signal y = nam_test::run_in_blocks(*model, x, {1, 37, 256, 5});
      EXPECT_LT(nam_test::relative_error(y, reference(shape, w, x)), 1e-5);
    }
  }

  // Loads a shape with a chosen number of weights, right or wrong, and returns the message of the
  // refusal.
  auto count_error = [](LinearShape s, std::int64_t n) {
    return error_of([&] { load_document(nam_test::linear_document(s, nam_test::random_weights(n)).to_json()); });
  };
  // The channel layout is refused with its own message, not as a wrong weight count.
  EXPECT_EQ(count_error({3, true, 2, 3}, 9), "Linear requires equal channel counts or one input/output channel");
  // One response of 4 taps and one shared bias make 5, so 6 is one too many. The next case needs 2
  // x 3 + 2 = 8 and gets 7.
  EXPECT_EQ(count_error({4, true, 2, 2}, 6), "Linear parameter count does not match impulse responses and output biases");
  EXPECT_EQ(count_error({3, true, 1, 2}, 7), "Linear parameter count does not match impulse responses and output biases");
  EXPECT_EQ(count_error({3, true, 0, 1}, 4), "Channel counts must be positive");
  EXPECT_EQ(count_error({3, true, 1, -2}, 4), "Channel counts must be positive");
}

// Both paths, at receptive fields on both sides of every early dispatch row, in
// random block sequences with blocks of 1 frame, of the largest partition and
// longer: both give the direct convolution.
TEST(Linear, MatchesReferenceAcrossTheDispatchTable)
{
  struct Case
  {
    int rf;
    // What Auto must choose for this length: the direct path up to 1024 taps, the FFT path from
    // 1025.
    LinearImplementation autoRuns;
  };
  const Case cases[] = {
    {1, LinearImplementation::Direct},     {7, LinearImplementation::Direct},
    {128, LinearImplementation::Direct},   {129, LinearImplementation::Direct},
    {1024, LinearImplementation::Direct},  {1025, LinearImplementation::PartitionedFft},
    {2048, LinearImplementation::PartitionedFft}, {2049, LinearImplementation::PartitionedFft},
    {3000, LinearImplementation::PartitionedFft}, {8193, LinearImplementation::PartitionedFft},
  };
  std::uint32_t seed = 10;
  for (const Case& c : cases)
  {
    LinearShape shape{c.rf, true, 1, 1};
    const auto w = nam_test::random_weights(static_cast<size_t>(nam_test::linear_weight_count(shape)), ++seed, 0.05f);
    // The input outlasts the response by 5000 frames, so every tap takes part and a long stretch
    // runs with a full history.
    const Signal x = nam_test::random_input(1, c.rf + 5000, seed);
    const Signal ref = reference(shape, w, x);
    std::vector<int> blocks = nam_test::random_blocks(40, 2500, seed);
    // Starts with single frames and an empty block, then one block of the full size given to
    // Reset, before the random sizes begin.
    blocks.insert(blocks.begin(), {1, 1, 1, 0, 2500});
    for (auto impl : {LinearImplementation::Auto, LinearImplementation::Direct, LinearImplementation::PartitionedFft})
    {
      SCOPED_TRACE(testing::Message() << "rf " << c.rf << ", " << name_of(impl));
      shape.implementation = config_name(impl);
      auto model = load_document(nam_test::linear_document(shape, w).to_json());
      model->SetWarmUpOnReset(false);
      model->Reset(48000.0, 2500);
      // Auto must resolve to the expected path; a named implementation must stay as named at every
      // length, also on the other side of the threshold.
      EXPECT_EQ(as_linear(*model).ActiveImplementation(),
                impl == LinearImplementation::Auto ? c.autoRuns : impl);
      EXPECT_LT(nam_test::relative_error(nam_test::run_in_blocks(*model, x, blocks), ref), 2e-5);
    }
  }
}

TEST(Linear, PartitionPlans)
{
  struct Stage
  {
    int offset, partition, count;
    // Needed to compare whole vectors of stages with EXPECT_EQ.
    bool operator==(const Stage& o) const
    {
      return offset == o.offset && partition == o.partition && count == o.count;
    }
  };
  struct Case
  {
    int rf;
    const char* implementation;
    // The first taps, which are convolved directly. They cover the time until the first partition
    // has filled, so the output has no added delay.
    int head;
    std::vector<Stage> stages;
    // In each case here, four times the largest partition, or four times the head when there are
    // no stages: 4 x 512 = 2048, 4 x 100 = 400.
    int ring;
  };
  // A stage covers count x partition taps from its offset, and the next stage starts where it
  // ends: 128 + 3 x 128 = 512, 512 + 2 x 256 = 1024, 1024 + 2 x 512 = 2048. The last partition may
  // be only partly used, as 3000 taps end inside 2048 + 1024 = 3072. No partition is longer than
  // its offset, so a block of input is complete before its result is due.
  const std::vector<Case> cases = {
    {2048, "auto", 128, {{128, 128, 3}, {512, 256, 2}, {1024, 512, 2}}, 2048},
    {3000, "auto", 128, {{128, 128, 3}, {512, 256, 2}, {1024, 512, 2}, {2048, 1024, 1}}, 4096},
    {48000,
     "auto",
     64,
     {{64, 64, 3}, {256, 128, 2}, {512, 256, 2}, {1024, 512, 2}, {2048, 1024, 2}, {4096, 2048, 2}, {8192, 4096, 10}},
     16384},
    {200, "fft", 128, {{128, 128, 1}}, 512},
    {100, "fft", 100, {}, 400},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.rf);
    LinearShape shape{c.rf, false, 1, 1, c.implementation};
    auto model = load_document(nam_test::linear_document(shape).to_json());
    model->SetWarmUpOnReset(false);
    model->Reset(48000.0, 512);
    const auto* state = as_linear(*model).FftState();
    // Stops the case here when the FFT path is not running, before the pointer is used.
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->HeadLength(), c.head);
    EXPECT_EQ(state->RingLength(), c.ring);
    std::vector<Stage> stages;
    // Copies the three compared fields into the local type, so the expectations do not depend on
    // anything else a library stage holds.
    for (const auto& s : state->Stages())
      stages.push_back({s.offset, s.partition, s.partitions});
    EXPECT_EQ(stages, c.stages);
  }
}

// A unit impulse through 48,000 taps comes out tap by tap, nothing missing,
// doubled or late; the rings are empty again once it has passed.
TEST(Linear, ImpulseThroughFortyEightThousandTaps)
{
  LinearShape shape{48000, false, 1, 1};
  const auto w = nam_test::random_weights(48000, 5);
  auto model = load_document(nam_test::linear_document(shape, w).to_json());
  model->SetWarmUpOnReset(false);
  model->Reset(48000.0, 4096);
  auto& linear = as_linear(*model);
  ASSERT_EQ(linear.ActiveImplementation(), LinearImplementation::PartitionedFft);
  // Not a multiple of any partition size in the plan, so the impulse falls inside a block at every
  // stage.
  const int delay = 300;
  // The last tap comes out at frame 300 + 47999. The 8700 frames after it are more than two of the
  // largest partitions of 4096, time for the rings to empty.
  Signal x = Signal::Zero(1, 48000 + 9000);
  x(0, delay) = 1.0;
  // The sizes add up to 4686, so the block edges keep moving against the partition edges.
  const Signal y = nam_test::run_in_blocks(*model, x, {512, 1, 4096, 77});
  double worst = 0.0;
  for (Eigen::Index t = 0; t < y.cols(); ++t)
  {
    const Eigen::Index m = t - delay;
    const double expected = m >= 0 && m < 48000 ? w[static_cast<size_t>(m)] : 0.0;
    // An absolute error, because most of the rule is about exact places: a tap one frame late
    // would show as a large difference at two frames.
    worst = std::max(worst, std::abs(y(0, t) - expected));
  }
  EXPECT_LT(worst, 1e-6);
  EXPECT_TRUE(linear.FftState()->RingsAreSilent());
}

TEST(Linear, WarmUpReturnsToSilence)
{
  for (const char* impl : {"direct", "fft"})
  {
    SCOPED_TRACE(impl);
    LinearShape shape{1500, true, 1, 1, impl};
    const auto w = nam_test::random_weights(static_cast<size_t>(nam_test::linear_weight_count(shape)), 9);
    auto fresh = load_document(nam_test::linear_document(shape, w).to_json());
    auto used = load_document(nam_test::linear_document(shape, w).to_json());
    for (auto* m : {fresh.get(), used.get()})
    {
      m->SetWarmUpOnReset(false);
      m->Reset(48000.0, 512);
    }
    // 700 frames are fewer than the 1500 taps, so without the warm-up the tail of this noise would
    // still sound in the next output.
    const Signal loud = nam_test::random_input(1, 700, 1, 0.9);
    nam_test::run_in_blocks(*used, loud, {100});
    used->WarmUp();
    const Signal x = nam_test::random_input(1, 3000, 2);
    // Exact equality, not a tolerance: after the warm-up no trace of the noise may remain, not
    // even in the rounding.
    EXPECT_EQ(nam_test::run_in_blocks(*used, x, {512}), nam_test::run_in_blocks(*fresh, x, {512}));
  }
}

// Catmull-Rom resampling from the training rate to the rate of each Reset.
TEST(Linear, ResamplesItsResponsesOnEveryReset)
{
  LinearShape shape{16, false, 1, 1};
  const auto w = nam_test::random_weights(16, 4);
  auto model = load_document(nam_test::linear_document(shape, w).to_json());
  auto& linear = as_linear(*model);
  EXPECT_TRUE(model->AdaptsToSampleRate());

  // Reads the stored response at the fractional position s, with zeros outside its 16 taps. At u =
  // 0 the cubic gives p1 and at u = 1 it gives p2, so it passes through the stored taps.
  auto catmull_rom = [&](double s) {
    const auto k = static_cast<long>(std::floor(s));
    const double u = s - static_cast<double>(k);
    auto p = [&](long i) { return i >= 0 && i < 16 ? static_cast<double>(w[static_cast<size_t>(i)]) : 0.0; };
    const double p0 = p(k - 1), p1 = p(k), p2 = p(k + 1), p3 = p(k + 2);
    return p1 + 0.5 * u * ((p2 - p0) + u * ((2 * p0 - 5 * p1 + 4 * p2 - p3) + u * (3 * (p1 - p2) + p3 - p0)));
  };

  model->Reset(96000.0, 512);
  // A copy, because the next Reset replaces the active response and this one is used again further
  // down.
  const std::vector<float> doubled = linear.ActiveResponses()[0];
  ASSERT_EQ(doubled.size(), 32u);
  for (size_t i = 0; i < 32; ++i)
  {
    // At twice the rate, even taps fall on stored ones and odd taps halfway between: tap 5 reads
    // position 2.5. The factor 0.5 makes up for having twice as many taps, so the gain stays the
    // same. Halving a float is exact here, hence the strict comparison.
    if (i % 2 == 0)
      EXPECT_EQ(doubled[i], w[i / 2] * 0.5f) << i;
    else
      EXPECT_EQ(doubled[i], static_cast<float>(catmull_rom(i * 0.5) * 0.5)) << i;
  }
  // The warm-up length follows the resampled response, not the stored one.
  EXPECT_EQ(model->WarmUpSampleCount(), 32);

  model->Reset(44100.0, 512);
  const std::vector<float> shorter = linear.ActiveResponses()[0];
  ASSERT_EQ(shorter.size(), 15u); // ceil(44100 / 48000 x 16)
  for (size_t i = 0; i < shorter.size(); ++i)
    EXPECT_FLOAT_EQ(shorter[i], static_cast<float>(catmull_rom(i * 48000.0 / 44100.0) * 48000.0 / 44100.0)) << i;

  // It plays the resampled response.
  model->SetWarmUpOnReset(false);
  model->Reset(96000.0, 64);
  const Signal x = nam_test::random_input(1, 400, 6);
  // Without a bias the weights are just the response, so the resampled taps can serve as the
  // reference's weights.
  const LinearShape at96{32, false, 1, 1};
  EXPECT_LT(nam_test::relative_error(nam_test::run_in_blocks(*model, x, {64, 3}), reference(at96, doubled, x)), 1e-6);

  // Each Reset starts from the stored response: back at 48 kHz it is exact.
  model->Reset(48000.0, 512);
  EXPECT_EQ(linear.ActiveResponses()[0], w);

  // Unknown training rate: runs the stored response at any rate.
  nam_test::ModelDocument unknown = nam_test::linear_document(shape, w);
  unknown.sample_rate.reset();
  auto plain = load_document(unknown.to_json());
  EXPECT_FALSE(plain->AdaptsToSampleRate());
  plain->Reset(96000.0, 512);
  EXPECT_EQ(as_linear(*plain).ActiveResponses()[0], w);
}

// Refused Resets say why and change nothing.
TEST(Linear, ResetRefusesBadArgumentsAndChangesNothing)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 1024 taps and one bias.
  const auto w = nam_test::random_weights(1025, 2);
  for (double trainingRate : {48000.0, 0.0, nan})
  {
    // The constructor accepts any of these training rates; the bad ones are refused by Reset.
    nam::Linear model(1, 1, 1024, true, w, trainingRate, LinearImplementation::Auto);
    // NaN also compares unequal to 48000, so both bad rates take this branch.
    if (std::not_equal_to<>()(trainingRate, 48000.0))
    {
      EXPECT_EQ(error_of([&] { model.Reset(48000.0, 512); }),
                "Linear training sample rate must be finite and positive, or unknown (-1)");
      continue;
    }
    model.SetWarmUpOnReset(false);
    // A good Reset first, with a rate and a block size that none of the refused calls use, so that
    // any change they make would show.
    model.Reset(96000.0, 256);
    const std::vector<float> before = model.ActiveResponses()[0];
    struct Case
    {
      double rate;
      int max;
      std::string message;
    };
    const Case cases[] = {
      {0.0, 512, "Linear processing sample rate must be finite and positive"},
      {-48000.0, 512, "Linear processing sample rate must be finite and positive"},
      {nan, 512, "Linear processing sample rate must be finite and positive"},
      {std::numeric_limits<double>::infinity(), 512, "Linear processing sample rate must be finite and positive"},
      {48000.0, -1, "Linear maximum buffer size must be non-negative"},
      {48000.0, nam::kMaxBlockSize + 1, "Block size out of range: 8193"},
    };
    for (const Case& c : cases)
    {
      EXPECT_EQ(error_of([&] { model.Reset(c.rate, c.max); }), c.message) << c.rate << " " << c.max;
      EXPECT_EQ(model.ActiveResponses()[0], before);
      // The block size must survive as well as the response: a refused call may not apply half of
      // its arguments.
      EXPECT_EQ(model.MaxBufferSize(), 256);
    }
    EXPECT_THROW(model.Reset(0.0, 512), std::invalid_argument);
    EXPECT_THROW(model.Reset(48000.0, -1), std::invalid_argument);
    // The direct setter reports a negative size with a different exception type than Reset does.
    EXPECT_THROW(model.SetMaxBufferSize(-1), std::length_error);
  }
}

TEST(LinearConfig, ImplementationNamesAndKeys)
{
  const std::pair<const char*, LinearImplementation> names[] = {
    {"auto", LinearImplementation::Auto},           {"AUTO", LinearImplementation::Auto},
    {"direct", LinearImplementation::Direct},       {"Legacy", LinearImplementation::Direct},
    {"old", LinearImplementation::Direct},          {"FFT", LinearImplementation::PartitionedFft},
    {"Partitioned_FFT", LinearImplementation::PartitionedFft},
    {"partitioned-fft", LinearImplementation::PartitionedFft},
  };
  // Matching ignores case and takes hyphens for underscores; two older words also select the
  // direct path.
  for (const auto& [text, impl] : names)
    EXPECT_EQ(nam::linear::parse_linear_implementation(text), impl) << text;

  auto config_error = [](const std::function<void(json&)>& edit) {
    nam_test::ModelDocument d = nam_test::linear_document();
    edit(d.config);
    return error_of([&] { load_document(d.to_json()); });
  };
  EXPECT_EQ(config_error([](json& c) { c["implementation"] = "fast"; }), "Unsupported Linear implementation: fast");
  // The message quotes the text as it was written, not in the form used for matching.
  EXPECT_EQ(config_error([](json& c) { c["implementation"] = "Fast"; }), "Unsupported Linear implementation: Fast");
  EXPECT_THAT(config_error([](json& c) { c["implementation"] = 2; }), HasSubstr("type must be string, but is number"));
  EXPECT_THAT(config_error([](json& c) { c["bias"] = 1; }), HasSubstr("type must be boolean, but is number"));
  EXPECT_THAT(config_error([](json& c) { c["receptive_field"] = "8"; }),
              HasSubstr("type must be number, but is string"));
  EXPECT_THAT(config_error([](json& c) { c.erase("receptive_field"); }), HasSubstr("key 'receptive_field' not found"));
  EXPECT_THAT(config_error([](json& c) { c.erase("bias"); }), HasSubstr("key 'bias' not found"));
  // The channel counts default to 1.
  EXPECT_EQ(config_error([](json& c) { c.erase("in_channels"); c.erase("out_channels"); }), "ok");
}

// Receptive fields and channel counts that would need more memory than the
// engine allows are refused with a message before anything is allocated.
TEST(Linear, HostileSizesAreRefused)
{
  auto load_error = [](LinearShape s, std::size_t weights) {
    // The weight count is chosen apart from the shape, so a huge shape can be tried with a tiny
    // document.
    return error_of([&] { load_document(nam_test::linear_document(s, std::vector<float>(weights, 0.01f)).to_json()); });
  };
  EXPECT_EQ(load_error({0, true, 1, 1, "fft"}, 1), "receptive_field out of range: 0");
  EXPECT_EQ(load_error({-5, false, 1, 1}, 0), "receptive_field out of range: -5");
  EXPECT_EQ(load_error({1 << 30, false, 1, 1, "fft"}, 4), "receptive_field out of range: 1073741824");
  // The length alone is in range here; the 16 weights fall short of the 1048576 taps, so the count
  // check refuses it.
  EXPECT_EQ(load_error({1 << 20, false, 2000, 2000}, 16),
            "Linear parameter count does not match impulse responses and output biases");
  // 64 channels of 131072 taps: each channel's first history alone is 16 MiB.
  EXPECT_EQ(load_error({131072, true, 64, 64}, 131073), "Model is too large: its buffers would need more than 1 GiB");
  // The constructor checks the length too, with its own wording, for callers that do not go
  // through a document.
  EXPECT_EQ(error_of([] { nam::Linear(1, 1, 0, false, {}, 48000.0, LinearImplementation::PartitionedFft); }),
            "Receptive field out of range: 0");

  // A long response resampled far up would pass the budget: refused by Reset,
  // which leaves the model as it was.
  nam::Linear model(1, 1, 1 << 19, false, std::vector<float>(1 << 19, 1e-4f), 8000.0, LinearImplementation::Auto);
  model.SetWarmUpOnReset(false);
  EXPECT_EQ(error_of([&] { model.Reset(768000.0, 512); }),
            "Model is too large: its buffers would need more than 1 GiB");
  EXPECT_EQ(model.ActiveResponses()[0].size(), size_t{1} << 19);
  // The refused Reset leaves a usable model, which still accepts its own rate.
  EXPECT_EQ(error_of([&] { model.Reset(8000.0, 512); }), "ok");
}

TEST(Linear, ProcessingAllocatesNothing)
{
  const LinearShape shapes[] = {
    {900, true, 1, 1, "direct"}, {3000, true, 1, 1}, {300, true, 2, 2, "fft"}, {5000, false, 1, 2}, {2100, true, 2, 1},
  };
  for (const LinearShape& shape : shapes)
  {
    SCOPED_TRACE(shape.receptive_field);
    auto model = load_document(nam_test::linear_document(shape).to_json());
    // A rate other than the training rate, so the processing below runs on resampled responses.
    model->Reset(44100.0, 512);
    nam_test::ChannelBuffers b(shape.in_channels, model->OutputChannels(), 1000, 0.1);
    // Starts after loading, Reset and the buffers, so only Process is counted, on both paths and
    // on shared, split and summed channels.
    velvane::test::ScopedAllocationCheck check;
    // Long enough for the history to rewind and every stage to complete blocks.
    for (int i = 0; i < 40; ++i)
      for (int n : {512, 1, 37, 511, 0, 1000, 512})
        model->Process(b.inputs(), b.outputs(), n);
    EXPECT_EQ(check.allocations(), 0u);
  }
}
