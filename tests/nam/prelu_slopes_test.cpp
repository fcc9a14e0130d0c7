// PReLU slope lists that are neither one slope nor one per channel. Where the
// activation runs over channels x frames at once (the ConvNet's blocks, ungated
// WaveNet layers, the WaveNet head), value i takes slope i modulo the count: a
// count that divides the channels gives channel c slope c modulo the count in every
// frame, and loads; any other count would pick slopes by position within the block,
// so the output would depend on the block length, and is refused. In gated or
// blended WaveNet layers row c takes slope c: a list with at least one slope per
// channel is accepted, and one with more than one slope but fewer than the channels
// is refused.

#include "nam/model_file.h"

#include "block_runner.h"
#include "model_writer.h"
#include "wavenet_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using nam_test::json;
using nam_test::WnArray;
using nam_test::WnModel;

json prelu(std::vector<double> slopes)
{
  return {{"type", "PReLU"}, {"negative_slopes", slopes}};
}

WnModel one_layer(int channels, const std::string& gating, const json& activation, const json& secondary = nullptr)
{
  WnModel m;
  WnArray a;
  a.channels = channels;
  a.kernel_sizes = {3};
  a.dilations = {2};
  a.activations = {activation};
  a.gating = {gating};
  a.secondary = {secondary};
  m.arrays.push_back(a);
  return m;
}

nam_test::Signal run(const WnModel& m, const std::vector<float>& w, const nam_test::Signal& x)
{
  nam::ModelFileRecord record;
  auto model = nam::load_model_from_json(nam_test::wavenet_model_document(m, w).to_json(), record);
  model->SetWarmUpOnReset(false);
  model->Reset(48000.0, 256);
  return nam_test::run_in_blocks(*model, x, {256});
}

} // namespace

// Longer lists behave as the list they begin with where rows take their own slope.
TEST(PReLUSlopes, LongerListsActAsTheChannelList)
{
  const nam_test::Signal x = nam_test::random_input(1, 1000, 3, 0.9);
  struct Case
  {
    const char* what;
    WnModel longer, exact;
  };
  const Case cases[] = {
    {"gated primary, extra slopes after the channels' own", one_layer(2, "gated", prelu({0.1, 0.6, 0.9, 0.3})),
     one_layer(2, "gated", prelu({0.1, 0.6}))},
    {"blended secondary", one_layer(3, "blended", "Tanh", prelu({0.2, 0.4, 0.7, 0.05, 0.5})),
     one_layer(3, "blended", "Tanh", prelu({0.2, 0.4, 0.7}))},
  };
  for (const Case& c : cases)
  {
    const auto w = nam_test::random_weights(nam_test::ref_weight_count(c.exact), 12, 0.6f);
    const nam_test::Signal y = run(c.longer, w, x);
    EXPECT_EQ(y, run(c.exact, w, x)) << c.what;
    EXPECT_GT(y.cwiseAbs().maxCoeff(), 1e-2) << c.what;
  }
}

// Every refusal names both counts and where the slopes were to be used; the
// same lists pass where they fit.
TEST(PReLUSlopes, RefusedWhereTheyCannotActByChannel)
{
  auto wavenet = [](const WnModel& m) {
    return nam_test::wavenet_model_document(m, nam_test::random_weights(nam_test::ref_weight_count(m), 4)).to_json();
  };
  auto convnet = [](int channels, const json& activation) {
    return nam_test::convnet_document(nam_test::ConvNetShape{channels, {1, 3}, true, activation, 2, 2}).to_json();
  };
  const std::string wavenetUse = "a gated or blended layer needs one, or one per channel";
  const std::string flatUse = " needs one, one per channel, or a count that divides the channels";
  const std::string ungatedUse = "an ungated WaveNet layer" + flatUse;
  const std::string headUse = "a WaveNet head" + flatUse;
  const std::string convnetUse = "a ConvNet" + flatUse;
  // A post-stack head of two convolutions over 2 then 3 input rows.
  auto withHead = [](const json& activation) {
    WnModel m = one_layer(2, "none", "Tanh");
    m.arrays[0].head_size = 2;
    m.head = nam_test::WnHead{3, 1, {1, 2}, activation};
    return m;
  };
  struct Case
  {
    const char* what;
    json document;
    std::string expected; // "ok" when it loads
  };
  const Case cases[] = {
    {"WaveNet gated, 2 slopes for 3 channels", wavenet(one_layer(3, "gated", prelu({0.1, 0.2}))),
     "PReLU has 2 negative slopes for 3 channels; " + wavenetUse},
    {"WaveNet blended secondary, 3 slopes for 4 channels",
     wavenet(one_layer(4, "blended", "Tanh", prelu({0.1, 0.2, 0.3}))),
     "PReLU has 3 negative slopes for 4 channels; " + wavenetUse},
    {"WaveNet gated, 5 slopes for 4 channels", wavenet(one_layer(4, "gated", prelu({0.1, 0.2, 0.3, 0.4, 0.5}))), "ok"},
    {"WaveNet ungated, 3 slopes for 2 channels", wavenet(one_layer(2, "none", prelu({0.1, 0.5, 0.9}))),
     "PReLU has 3 negative slopes for 2 channels; " + ungatedUse},
    {"WaveNet ungated, the list twice", wavenet(one_layer(2, "none", prelu({0.1, 0.6, 0.1, 0.6}))),
     "PReLU has 4 negative slopes for 2 channels; " + ungatedUse},
    {"WaveNet ungated, one slope per channel", wavenet(one_layer(2, "none", prelu({0.1, 0.6}))), "ok"},
    {"WaveNet head, 5 slopes", wavenet(withHead(prelu({0.2, 0.3, 0.4, 0.5, 0.6}))),
     "PReLU has 5 negative slopes for 2 channels; " + headUse},
    {"WaveNet head, one slope per row of its first convolution only", wavenet(withHead(prelu({0.2, 0.3}))),
     "PReLU has 2 negative slopes for 3 channels; " + headUse},
    {"WaveNet head, one slope in a list", wavenet(withHead(prelu({0.4}))), "ok"},
    {"ConvNet, 3 slopes for 4 channels", convnet(4, prelu({0.1, 0.2, 0.3})),
     "PReLU has 3 negative slopes for 4 channels; " + convnetUse},
    {"ConvNet, 5 slopes for 4 channels", convnet(4, prelu({0.1, 0.2, 0.3, 0.4, 0.5})),
     "PReLU has 5 negative slopes for 4 channels; " + convnetUse},
    {"ConvNet, 2 slopes for 6 channels", convnet(6, prelu({0.1, 0.2})), "ok"},
    {"ConvNet, 2 slopes for 4 channels", convnet(4, prelu({0.1, 0.2})), "ok"},
    {"ConvNet, 4 slopes for 6 channels", convnet(6, prelu({0.1, 0.2, 0.3, 0.4})),
     "PReLU has 4 negative slopes for 6 channels; " + convnetUse},
    {"ConvNet, 8 slopes for 4 channels", convnet(4, prelu({0.1, 0.2, 0.3, 0.4, 0.1, 0.2, 0.3, 0.4})),
     "PReLU has 8 negative slopes for 4 channels; " + convnetUse},
    {"WaveNet ungated, 2 slopes for 4 channels", wavenet(one_layer(4, "none", prelu({0.1, 0.6}))), "ok"},
    {"ConvNet, one slope per channel", convnet(4, prelu({0.1, 0.2, 0.3, 0.4})), "ok"},
    {"ConvNet, one slope in a list", convnet(4, prelu({0.3})), "ok"},
    {"ConvNet, one slope", convnet(4, json{{"type", "PReLU"}, {"negative_slope", 0.3}}), "ok"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(nam_test::error_of([&] { nam_test::load_document(c.document); }), c.expected) << c.what;
}
