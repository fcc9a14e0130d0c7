// The ConvNet model against a double-precision reference written here (with
// and without batch norm, grouped and depthwise, several channels in and out,
// a PReLU slope per channel or a slope count that divides the channels, with and
// without warm-up, in blocks of 1, 37 and 512 frames), its weight counts and
// receptive fields, its messages and allocation-free processing.

#include "nam/convnet/convnet.h"
#include "nam/model_file.h"

#include "AllocationCounter.h"
#include "block_runner.h"
#include "model_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>

namespace
{

using nam_test::ConvNetShape;
using nam_test::error_of;
using nam_test::json;
using nam_test::load_document;
using nam_test::Signal;
using testing::HasSubstr;



// The model written out plainly, reading the weights in the file's order. The
// activation is applied one frame at a time, so a PReLU's channel c takes
// slope c.
Signal reference(const ConvNetShape& s, const std::vector<float>& w, const Signal& x)
{
  // One cursor walks the weights from front to back. Reading past the end throws through at(), and
  // the check before the return throws when some remain, so a wrong weight count fails in either
  // direction.
  size_t pos = 0;
  auto next = [&] { return static_cast<double>(w.at(pos++)); };
  // The activation comes from the library itself, so the comparison covers where and how it is
  // applied, not the shape of its curve.
  const auto act = nam::activations::make_activation(nam::activations::parse_activation_spec(s.activation));
  const long T = x.cols();
  Signal a = x;
  for (size_t b = 0; b < s.dilations.size(); ++b)
  {
    // The first block reads the model's input channels, each later one the output of the block
    // before it. The group count is the same for every block.
    const int in = b == 0 ? s.in_channels : s.channels, out = s.channels, g = s.groups, d = s.dilations[b];
    // Tap 1 takes the current frame, tap 0 the frame d earlier.
    Eigen::MatrixXd W0 = Eigen::MatrixXd::Zero(out, in), W1 = Eigen::MatrixXd::Zero(out, in);
    if (in == g && out == g)
      for (int c = 0; c < in; ++c)
      {
        // The two taps of a channel lie next to each other in the file, the older tap first. The
        // grouped loop below keeps the same order for each pair of output and input.
        W0(c, c) = next();
        W1(c, c) = next();
      }
    else
      for (int gi = 0; gi < g; ++gi)
        for (int i = 0; i < out / g; ++i)
          for (int j = 0; j < in / g; ++j)
          {
            // Group gi fills one (out / g) by (in / g) rectangle on the diagonal, and the rest
            // stays zero, so groups never mix. With 4 channels in and out and 2 groups, gi = 1, i
            // = 0, j = 1 lands in row 2, column 3.
            W0(gi * (out / g) + i, gi * (in / g) + j) = next();
            W1(gi * (out / g) + i, gi * (in / g) + j) = next();
          }
    // A scale of one lets blocks with and without batch norm share one formula below. Without
    // batch norm the offset is the convolution's bias; with it the convolution has no bias of its
    // own.
    Eigen::VectorXd scale = Eigen::VectorXd::Ones(out), offset(out);
    if (!s.batchnorm)
      for (int c = 0; c < out; ++c)
        offset(c) = next();
    else
    {
      Eigen::VectorXd mean(out), var(out), weight(out), bias(out);
      // The file holds all means, then all variances, then all weights, then all biases, and last
      // a single epsilon for the whole block.
      for (Eigen::VectorXd* v : {&mean, &var, &weight, &bias})
        for (int c = 0; c < out; ++c)
          (*v)(c) = next();
      const double eps = next();
      for (int c = 0; c < out; ++c)
      {
        // Batch norm folded into a gain and an offset: (v - mean) / sqrt(var + eps) * weight +
        // bias equals v * scale + (bias - mean * scale).
        scale(c) = weight(c) / std::sqrt(var(c) + eps);
        offset(c) = bias(c) - mean(c) * scale(c);
      }
    }
    Signal z(out, T);
    for (long t = 0; t < T; ++t)
    {
      Eigen::VectorXd v = W1 * a.col(t);
      // Frames before the start count as zero in every block, also in the later ones, where a
      // silent input would have given a constant other than zero. This is why a cold start and a
      // warmed-up one give different first frames.
      if (t >= d)
        v += W0 * a.col(t - d);
      z.col(t) = v.cwiseProduct(scale) + offset;
    }
    // The activation in float, as the model runs it.
    for (long t = 0; t < T; ++t)
    {
      Eigen::VectorXf f = z.col(t).cast<float>();
      act->Apply(f.data(), static_cast<long>(f.size()));
      z.col(t) = f.cast<double>();
    }
    a = z;
  }
  // The head mixes channels within one frame. Its weights come output by output, followed by one
  // bias for each output.
  Eigen::MatrixXd head(s.out_channels, s.channels);
  for (int o = 0; o < s.out_channels; ++o)
    for (int c = 0; c < s.channels; ++c)
      head(o, c) = next();
  Eigen::VectorXd headBias(s.out_channels);
  for (int o = 0; o < s.out_channels; ++o)
    headBias(o) = next();
  if (pos != w.size())
    throw std::runtime_error("reference: weights left over");
  // The product refers to local matrices, but the Signal return type makes Eigen evaluate it
  // before they go out of scope.
  return (head * a).colwise() + headBias;
}

} // namespace

TEST(ConvNet, MatchesReferenceInEveryBlockSize)
{
  // Entry 0 keeps the default shape. After the activation, the fields are groups, input channels
  // and output channels.
  std::vector<ConvNetShape> shapes(7);
  shapes[1] = {4, {1, 2, 4, 8}, true, "ReLU"};
  shapes[2] = {4, {2, 1}, false, json{{"type", "LeakyReLU"}, {"negative_slope", 0.2}}, 2, 2, 2};
  shapes[3] = {6, {3, 1, 5}, true, "SiLU", 3, 3, 1};
  shapes[4] = {2, {1, 2}, true, "Hardtanh", 2, 2, 3}; // depthwise convolutions
  // A PReLU slope per channel, whatever the block length.
  shapes[5] = {3, {1, 3}, false, json{{"type", "PReLU"}, {"negative_slopes", {0.1, 0.5, 0.9}}}};
  // Two slopes for four channels: channel c takes slope c modulo 2, whatever the block.
  shapes[6] = {4, {2, 1}, true, json{{"type", "PReLU"}, {"negative_slopes", {0.05, 0.8}}}, 1, 2, 2};
  std::uint32_t seed = 70;
  for (const ConvNetShape& s : shapes)
  {
    const auto w = nam_test::convnet_weights(s, ++seed);
    const nam_test::ModelDocument doc = nam_test::convnet_document(s, w);
    // 1300 frames are two blocks of 512 and a rest of 276, so the largest block size also ends on
    // a short block.
    const Signal x = nam_test::random_input(s.in_channels, 1300, seed);
    // With two taps a block looks back by its dilation, and the blocks add up: dilations 1, 2, 4,
    // 8 give 1 + 15 = 16 frames.
    int receptive = 1;
    for (int d : s.dilations)
      receptive += d;
    for (bool warmUp : {false, true})
    {
      // The warm-up runs whole blocks of 512 silent frames.
      const long silence = warmUp ? (receptive + 511) / 512 * 512 : 0;
      Signal padded = Signal::Zero(s.in_channels, silence + x.cols());
      padded.rightCols(x.cols()) = x;
      const Signal expected = reference(s, w, padded).rightCols(x.cols());
      // Guards against an empty comparison, since a ReLU that cuts off everything could leave an
      // expected output close to zero.
      EXPECT_GT(expected.cwiseAbs().maxCoeff(), 1e-2);
      for (int block : {1, 37, 512})
      {
        SCOPED_TRACE(testing::Message() << "channels " << s.channels << ", batchnorm " << s.batchnorm << ", groups "
                                        << s.groups << ", block " << block << (warmUp ? ", warmed up" : ""));
        auto model = load_document(doc.to_json());
        EXPECT_EQ(model->WarmUpSampleCount(), receptive);
        // The flag must be set before Reset, because the warm-up runs inside it.
        model->SetWarmUpOnReset(warmUp);
        model->Reset(48000.0, 512);
        // Empty blocks in between change nothing.
        EXPECT_LT(nam_test::relative_error(nam_test::run_in_blocks(*model, x, {block, 0}), expected), 1e-5);
      }
    }
  }
}

TEST(ConvNet, WeightCountsAndReceptiveFields)
{
  ConvNetShape s{16, {1, 2, 4, 8}, false, "Tanh"};
  // Block 0 has 2 x 1 x 16 taps and 16 biases, 48 in all; each of the other three has 2 x 16 x 16
  // + 16 = 528; the head has 16 + 1. Together 48 + 1584 + 17 = 1649.
  EXPECT_EQ(nam_test::convnet_weight_count(s), 1649);
  EXPECT_EQ(nam::convnet::ConvNet::WeightCount(1, 1, 16, s.dilations, false, 1), 1649);
  auto model = load_document(nam_test::convnet_document(s).to_json());
  EXPECT_EQ(model->WarmUpSampleCount(), 16);
  // Two different lengths: the warm-up spans the whole chain of blocks, 1 + 1 + 2 + 4 + 8, while
  // the base class reports the largest single dilation.
  EXPECT_EQ(dynamic_cast<nam::Buffer&>(*model).ReceptiveField(), 8);

  s.batchnorm = true;
  // Batch norm replaces the 16 biases of a block with 4 x 16 + 1 values, 49 more for each of the
  // four blocks: 1649 + 196 = 1845.
  EXPECT_EQ(nam_test::convnet_weight_count(s), 1845);
  EXPECT_EQ(nam::convnet::ConvNet::WeightCount(1, 1, 16, s.dilations, true, 1), 1845);
  EXPECT_NE(load_document(nam_test::convnet_document(s).to_json()), nullptr);

  // The first largest dilation is the base's receptive field.
  s.dilations = {3, 9, 2, 9};
  EXPECT_EQ(dynamic_cast<nam::Buffer&>(*load_document(nam_test::convnet_document(s).to_json())).ReceptiveField(), 9);
}

TEST(ConvNet, RefusesWithMessages)
{
  struct Case
  {
    const char* what;
    // Changes a fresh default document, so the cases do not affect each other.
    std::function<void(nam_test::ModelDocument&)> edit;
    std::string expected;
  };
  const std::string untouched = "Didn't touch all the weights when initializing ConvNet";
  const std::vector<Case> cases = {
    {"one weight too many", [](auto& d) { d.weights.push_back(0.5f); }, untouched},
    {"one weight short", [](auto& d) { d.weights.pop_back(); }, untouched},
    {"no weights", [](auto& d) { d.weights.clear(); }, untouched},
    {"batchnorm as a number", [](auto& d) { d.config["batchnorm"] = 0; }, "type must be boolean, but is number"},
    {"channels as text", [](auto& d) { d.config["channels"] = "3"; }, "type must be number, but is string"},
    {"dilations not an array", [](auto& d) { d.config["dilations"] = 2; }, "type must be array, but is number"},
    {"no dilations", [](auto& d) { d.config["dilations"] = json::array(); }, "ConvNet dilations must not be empty"},
    {"zero dilation", [](auto& d) { d.config["dilations"] = {1, 0}; }, "dilation out of range: 0"},
    {"missing channels", [](auto& d) { d.config.erase("channels"); }, "key 'channels' not found"},
    {"missing dilations", [](auto& d) { d.config.erase("dilations"); }, "key 'dilations' not found"},
    {"missing batchnorm", [](auto& d) { d.config.erase("batchnorm"); }, "key 'batchnorm' not found"},
    {"missing activation", [](auto& d) { d.config.erase("activation"); }, "key 'activation' not found"},
    {"unknown activation", [](auto& d) { d.config["activation"] = "tanh"; }, "Unknown activation type: tanh"},
    {"groups not dividing the input", [](auto& d) { d.config["groups"] = 3; },
     "in_channels (1) must be divisible by numGroups (3)"},
    {"groups not dividing the channels",
     [](auto& d) {
       // Two input channels divide by 2 and get past the input check, so the refusal concerns the
       // model's 3 channels.
       d.config["groups"] = 2;
       d.config["in_channels"] = 2;
     },
     "out_channels (3) must be divisible by numGroups (2)"},
    {"no input channels", [](auto& d) { d.config["in_channels"] = 0; }, "Channel counts must be positive"},
    {"negative output channels", [](auto& d) { d.config["out_channels"] = -1; }, "Channel counts must be positive"},
    {"channels beyond any memory", [](auto& d) { d.config["channels"] = 1 << 20; }, "too large"},
    {"dilation beyond any memory", [](auto& d) { d.config["dilations"] = {1, 1 << 24}; },
     "Model is too large: its buffers would need more than 1 GiB"},
  };
  for (const Case& c : cases)
  {
    nam_test::ModelDocument d = nam_test::convnet_document();
    c.edit(d);
    // A substring match, because the JSON library puts its own prefix before the text of its
    // errors.
    EXPECT_THAT(error_of([&] { load_document(d.to_json()); }), HasSubstr(c.expected)) << c.what;
  }

  // A batch norm whose variance plus epsilon is not positive would output NaN.
  ConvNetShape bn{3, {1, 2}, true, "Tanh"};
  std::vector<float> w = nam_test::convnet_weights(bn, 5);
  // Index 9: block 0 starts with 2 taps x 1 input x 3 channels = 6 weights, then 3 means, then the
  // variances.
  w[2 * 3 + 3] = -1.0f; // block 0: the first running variance
  EXPECT_EQ(error_of([&] { load_document(nam_test::convnet_document(bn, w).to_json()); }),
            "ConvNet batch norm of block 0 is not finite: its variance plus epsilon must be positive");

  // Without "groups", "in_channels" and "out_channels": a mono model with
  // ungrouped convolutions.
  nam_test::ModelDocument plain = nam_test::convnet_document();
  for (const char* key : {"groups", "in_channels", "out_channels"})
    plain.config.erase(key);
  auto model = load_document(plain.to_json());
  EXPECT_EQ(model->InputChannels(), 1);
  EXPECT_EQ(model->OutputChannels(), 1);
}

TEST(ConvNet, ProcessingAllocatesNothing)
{
  for (const ConvNetShape& s : {ConvNetShape{16, {1, 2, 4, 8, 16, 32, 64, 128}, true, "Tanh"},
                               ConvNetShape{8, {1, 2}, false, "SiLU", 2, 2, 2}})
  {
    auto model = load_document(nam_test::convnet_document(s).to_json());
    model->Reset(48000.0, 512);
    nam_test::ChannelBuffers b(s.in_channels, s.out_channels, 1000, 0.1);
    // Counting starts here, after the load, Reset and the buffers, which may allocate.
    velvane::test::ScopedAllocationCheck check;
    // The list includes an empty block and one of 1000 frames, longer than the 512 given to Reset;
    // neither may allocate. Forty rounds go far beyond the first shape's receptive field of 256
    // frames.
    for (int i = 0; i < 40; ++i)
      for (int n : {512, 1, 37, 0, 1000, 511})
        model->Process(b.inputs(), b.outputs(), n);
    EXPECT_EQ(check.allocations(), 0u) << s.channels;
  }
}
