// The fixed-shape WaveNet: the reader's choice, its equality with the general
// WaveNet on the same document, its weight-stream messages and the engine's
// rules for blocks and allocation.

#include "nam/model_file.h"
#include "nam/wavenet/a2_fast.h"
#include "nam/wavenet/config.h"

#include "AllocationCounter.h"
#include "channel_buffers.h"
#include "model_run.h"
#include "mono_run.h"
#include "wavenet_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace
{

using nam_test::json;
using nam_test::Mat;

// Configuration and weights are kept apart so that a test can edit one and leave the other as
// generated.
struct A2Document
{
  json config;
  std::vector<float> weights;
};

// The weight count comes from the test's own reference model, not from the code under test, and
// the same seed gives the same weights.
A2Document a2_document(int channels, unsigned seed = 1)
{
  const nam_test::WnModel m = nam_test::a2_model(channels);
  return {nam_test::to_json(m), nam_test::random_weights(nam_test::ref_weight_count(m), seed, 0.3f)};
}

// Wraps both halves in a complete model document, so that loading takes the normal path from the
// architecture name down, unlike general_model.
json full_document(const A2Document& d)
{
  nam_test::ModelDocument doc;
  doc.architecture = "WaveNet";
  doc.config = d.config;
  doc.weights = d.weights;
  return doc.to_json();
}

using nam_test::load_document;

// The general WaveNet built from the same configuration, bypassing the shape test.
std::unique_ptr<nam::DSP> general_model(const A2Document& d)
{
  nam::wavenet::WaveNetConfig cfg = nam::wavenet::read_wavenet_config(d.config, 48000.0);
  return cfg.CreateModel(d.weights, 48000.0);
}

bool parses_as_a2(const json& config)
{
  // The temporary owning pointer lives until the end of the full expression, so the cast sees a
  // live object and only the result of the null test leaves. An exception from the parser passes
  // through to the caller.
  return dynamic_cast<nam::wavenet::A2FastConfig*>(nam::wavenet::parse_wavenet_config(config, 48000.0).get()) != nullptr;
}

// Returns "(none)" when f does not throw, a text that the expected messages do not contain, so a
// missing refusal fails the comparison.
std::string error_of(const std::function<void()>& f)
{
  try
  {
    f();
  }
  catch (const std::exception& e)
  {
    return e.what();
  }
  return "(none)";
}

// Loads the same weights into both implementations and feeds them the same signal, giving each the
// same sequence of resets and block lengths so that their histories stay comparable.
TEST(A2Fast, EqualsTheGeneralWaveNetAcrossBlocksAndResets)
{
  for (int channels : {3, 8})
  {
    const A2Document d = a2_document(channels, static_cast<unsigned>(channels));
    // Pins the stream length for each width, so a change in the layout of the weights shows here
    // before the outputs are compared.
    ASSERT_EQ(d.weights.size(), channels == 3 ? 1871u : 12146u);
    ASSERT_TRUE(parses_as_a2(d.config));
    auto fast = load_document(full_document(d));
    auto general = general_model(d);
    EXPECT_EQ(fast->WarmUpSampleCount(), 6347);
    EXPECT_EQ(fast->WarmUpSampleCount(), general->WarmUpSampleCount());

    const Mat x = nam_test::random_signal(1, 3000, 40u + static_cast<unsigned>(channels));
    // Block 1 is the smallest step, 37 does not divide 3000 (81 blocks leave 3 frames), and 512 is
    // the maximum given to Reset.
    for (int block : {1, 37, 512})
    {
      // A first Reset warms up; a second restores the remembered histories.
      for (int reset = 0; reset < 2; ++reset)
      {
        fast->Reset(48000.0, 512);
        general->Reset(48000.0, 512);
        const Mat ref = nam_test::run_blocks(*general, x, block);
        // The bound is relative and not exact, since two implementations may order their float
        // operations differently.
        EXPECT_LT(nam_test::relative_error(nam_test::run_blocks(*fast, x, block), ref), 2e-5f)
          << "C " << channels << ", block " << block << ", reset " << reset;
        // Guards the comparison above: two nearly silent outputs would agree without proving
        // anything.
        EXPECT_GT(ref.cwiseAbs().maxCoeff(), 1e-3f);
      }
    }
    // Without warm-up both start from silent histories.
    fast->SetWarmUpOnReset(false);
    general->SetWarmUpOnReset(false);
    fast->Reset(48000.0, 64);
    general->Reset(48000.0, 64);
    EXPECT_LT(nam_test::relative_error(nam_test::run_blocks(*fast, x, 64), nam_test::run_blocks(*general, x, 64)),
              2e-5f);
  }
}

// Each near-miss of the shape is read by the general reader: built as a general
// WaveNet, or refused with the reader's own message.
TEST(A2Fast, ShapeTestIsNoWiderThanTheReader)
{
  // The explicit json& return type matters: plain auto would return a copy, and the edits would
  // never reach the configuration.
  auto L = [](json& c) -> json& { return c["layers"][0]; };
  struct Case
  {
    const char* what;
    std::function<void(json&)> edit;
    bool fast;           // the fast path is chosen
    const char* refusal; // else: null when the general reader builds it, or part of its message
  };
  // The edits run in place on a generated configuration. Those marked true must keep the fast
  // path, and the rest change one aspect of the shape or its spelling and must lose it.
  const std::vector<Case> cases = {
    {"as written", [](json&) {}, true, nullptr},
    {"gating_mode absent, gated false", [&](json& c) { L(c).erase("gating_mode"); L(c)["gated"] = false; }, true, nullptr},
    {"FiLMs written inactive",
     [&](json& c) {
       // Covers three spellings of "not used": a plain false, an object with active false, and an
       // array of 23 nulls.
       L(c)["conv_pre_film"] = false;
       L(c)["activation_post_film"] = {{"active", false}};
       L(c)["secondary_activation"] = json::array();
       for (int i = 0; i < 23; ++i)
         L(c)["secondary_activation"].push_back(nullptr);
     },
     true, nullptr},
    {"4 channels", [&](json& c) { L(c)["channels"] = 4; L(c)["bottleneck"] = 4; }, false, nullptr},
    {"gating_mode as one text", [&](json& c) { L(c)["gating_mode"] = "none"; }, false, nullptr},
    {"activation as one object",
     [&](json& c) { L(c)["activation"] = {{"type", "LeakyReLU"}, {"negative_slope", 0.01}}; }, false, nullptr},
    {"another slope", [&](json& c) { L(c)["activation"][3]["negative_slope"] = 0.02; }, false, nullptr},
    {"one dilation off", [&](json& c) { L(c)["dilations"][5] = 100; }, false, nullptr},
    {"a single kernel_size", [&](json& c) { L(c).erase("kernel_sizes"); L(c)["kernel_size"] = 6; }, false, nullptr},
    {"head kernel 15", [&](json& c) { L(c)["head"]["kernel_size"] = 15; }, false, nullptr},
    {"boolean head_scale", [&](json& c) { c["head_scale"] = true; }, false, nullptr},
    {"grouped 1x1", [&](json& c) { L(c)["layer1x1"]["groups"] = c["layers"][0]["channels"]; }, false, nullptr},
    // Where the document's own tests are looser than the reader, the reader decides.
    {"an empty FiLM object (the reader: active, with shift)", [&](json& c) { L(c)["conv_post_film"] = json::object(); },
     false, nullptr},
    {"null gated", [&](json& c) { L(c).erase("gating_mode"); L(c)["gated"] = nullptr; }, false,
     "type must be boolean, but is null"},
    {"null gating_mode", [&](json& c) { L(c)["gating_mode"] = nullptr; }, false, "type must be string, but is null"},
    {"both kernel keys", [&](json& c) { L(c)["kernel_size"] = 6; }, false,
     "Layer array 0: only one of kernel_size (int) or kernel_sizes (array) may be provided"},
    {"head1x1 not an object", [&](json& c) { L(c)["head1x1"] = 5; }, false, "cannot use operator[]"},
    {"head1x1 without its sizes", [&](json& c) { L(c)["head1x1"] = {{"active", false}}; }, false,
     "key 'out_channels' not found"},
  };
  for (int channels : {3, 8})
    for (const Case& c : cases)
    {
      // A new document for each case, because the edit changes it in place and would otherwise
      // carry over into the next one.
      A2Document d = a2_document(channels);
      c.edit(d.config);
      SCOPED_TRACE(std::string(c.what) + ", C " + std::to_string(channels));
      int found = 0;
      // The channel count is passed back through found, which is checked only when the shape
      // matches.
      EXPECT_EQ(nam::wavenet::matches_a2_shape(d.config, &found), c.fast);
      if (c.fast)
      {
        EXPECT_EQ(found, channels);
        EXPECT_TRUE(parses_as_a2(d.config));
      }
      else if (c.refusal == nullptr)
        EXPECT_TRUE(dynamic_cast<nam::wavenet::WaveNetConfig*>(
          nam::wavenet::parse_wavenet_config(d.config, 48000.0).get()));
      else
      {
        // The general reader's message is first checked against the expected excerpt, then the
        // choosing parser must give exactly the same text. Without the first check, two calls that
        // both failed to throw would compare equal as "(none)".
        const std::string general = error_of([&] { nam::wavenet::read_wavenet_config(d.config, 48000.0); });
        EXPECT_NE(general.find(c.refusal), std::string::npos) << general;
        EXPECT_EQ(error_of([&] { nam::wavenet::parse_wavenet_config(d.config, 48000.0); }), general);
      }
    }
  // A layer array that is not an object fails as in the general reader.
  json odd = a2_document(3).config;
  // Replaces the whole layer array by a number, so the shape test itself must throw instead of
  // answering false.
  odd["layers"][0] = 3;
  EXPECT_NE(error_of([&] { nam::wavenet::matches_a2_shape(odd); }).find("cannot use value() with number"),
            std::string::npos);
}

TEST(A2Fast, MessagesOfTheWeightStreamAndConfig)
{
  A2Document d = a2_document(8);
  // One float too many leaves 4 bytes unread.
  d.weights.push_back(0.5f);
  EXPECT_EQ(nam_test::load_error(full_document(d)), "A2FastModel: weight stream has 4 trailing bytes");
  // Dropping two undoes the extra value and removes one real weight: 12146 grows to 12147, then
  // shrinks to 12145, one short.
  d.weights.resize(d.weights.size() - 2);
  EXPECT_EQ(nam_test::load_error(full_document(d)), "A2FastModel: weight stream exhausted");

  json plain = d.config;
  plain["layers"][0]["channels"] = 4;
  // Calls the fast factory directly, without the choice of reader that would have sent 4 channels
  // to the general WaveNet.
  EXPECT_EQ(error_of([&] { nam::wavenet::create_a2_fast_config(plain, 48000.0); }),
            "create_a2_fast_config: config does not match A2 shape");
  // A configuration filled in by hand skips the shape test, so CreateModel has to check the width
  // itself. With no weights given, the expected message also shows that the width is checked
  // before the stream is read.
  nam::wavenet::A2FastConfig odd;
  odd.channels = 5;
  EXPECT_EQ(error_of([&] { odd.CreateModel({}, 48000.0); }), "A2FastConfig: unsupported channel count 5");
}

// A block longer than the prepared maximum follows the engine's rule: silence
// out, histories untouched. Processing allocates nothing.
TEST(A2Fast, LongBlockRefusedAndNoAllocation)
{
  for (int channels : {3, 8})
  {
    auto model = load_document(full_document(a2_document(channels)));
    model->Reset(48000.0, 64);
    const Mat x = nam_test::random_signal(1, 256, 7);
    // The output after a plain Reset is the yardstick for the last check of the loop.
    const Mat expected = nam_test::run_blocks(*model, x, 64);

    model->Reset(48000.0, 64);
    // 65 frames is one more than the 64 given to Reset, the smallest block that must be refused.
    nam_test::ChannelBuffers b(1, 1, 65, 0.7);
    // Filled with ones so that the zeros checked below must have been written by the refused call.
    b.out[0].assign(65, 1.0);
    {
      velvane::test::ScopedAllocationCheck check;
      model->Process(b.inputs(), b.outputs(), 65);
      for (double v : b.out[0])
        EXPECT_EQ(v, 0.0);
      // Accepted lengths from the full 64 down to an empty block, run inside the same allocation
      // check as the refused one.
      for (int n : {64, 1, 17, 0, 64})
        model->Process(b.inputs(), b.outputs(), n);
      EXPECT_EQ(check.allocations(), 0u);
    }
    model->Reset(48000.0, 64);
    model->Process(b.inputs(), b.outputs(), 65);
    // Exact equality, not a tolerance: the same model on the same input must repeat itself bit for
    // bit, so a refused block that touched a history would show.
    EXPECT_EQ(nam_test::run_blocks(*model, x, 64), expected);
  }
}

} // namespace
