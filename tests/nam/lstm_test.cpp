// The LSTM model against a double-precision reference written here (several
// layers and sizes, with and without warm-up, state carried across blocks of
// 1, 37 and 512 frames), its gate order, its warm-up length, its refusals and
// allocation-free processing.

#include "nam/lstm/lstm.h"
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

using nam_test::error_of;
using nam_test::json;
using nam_test::load_document;
using nam_test::LstmShape;
using nam_test::Signal;
using testing::HasSubstr;



// The model written out plainly, in double precision, reading the weights in
// the file's order.
class ReferenceLstm
{
public:
  // Walks the flat weight list with one cursor: for each layer the gate matrix row by row, its
  // biases, initial hidden values and initial cell values, then the head matrix and its biases.
  // The order of these loops is the file layout under test, so moving one shifts every weight
  // after it.
  ReferenceLstm(const LstmShape& s, const std::vector<float>& w)
  {
    size_t pos = 0;
    // at() throws when the list is too short, so a wrong weight count ends the test instead of
    // reading past the end.
    auto next = [&] { return static_cast<double>(w.at(pos++)); };
    const int H = s.hidden_size;
    for (int l = 0; l < s.num_layers; ++l)
    {
      Layer layer;
      // Layer 0 sees the model's input, later layers the H hidden values of the layer below. With
      // two layers, one input and H = 8, the matrices are 32 x 9 and then 32 x 16.
      const int I = l == 0 ? s.input_size : H;
      layer.W.resize(4 * H, I + H);
      for (int r = 0; r < 4 * H; ++r)
        for (int c = 0; c < I + H; ++c)
          layer.W(r, c) = next();
      layer.b.resize(4 * H);
      for (int r = 0; r < 4 * H; ++r)
        layer.b(r) = next();
      // The starting state comes from the weights, not from zero, so a run without warm-up depends
      // on it from the first sample.
      layer.h.resize(H);
      for (int k = 0; k < H; ++k)
        layer.h(k) = next();
      layer.c.resize(H);
      for (int k = 0; k < H; ++k)
        layer.c(k) = next();
      layers.push_back(layer);
    }
    head.resize(s.out_channels, H);
    for (int o = 0; o < s.out_channels; ++o)
      for (int k = 0; k < H; ++k)
        head(o, k) = next();
    headBias.resize(s.out_channels);
    for (int o = 0; o < s.out_channels; ++o)
      headBias(o) = next();
  }

  // Advances all layers by one sample and leaves the new state in them. x is taken by value
  // because it is reused to carry each layer's output to the next.
  Eigen::VectorXd step(Eigen::VectorXd x)
  {
    auto sigmoid = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
    for (Layer& L : layers)
    {
      const auto H = L.h.size();
      Eigen::VectorXd xh(x.size() + H);
      // Input first, then the previous hidden state: the columns of W are stored in that order.
      xh << x, L.h;
      // All gates are computed from the old hidden state before the loops below overwrite it. g
      // holds four runs of H values: input gate at 0, forget gate at H, candidate at 2H, output
      // gate at 3H.
      const Eigen::VectorXd g = L.W * xh + L.b;
      for (Eigen::Index k = 0; k < H; ++k)
        L.c(k) = sigmoid(g(k)) * std::tanh(g(2 * H + k)) + sigmoid(g(H + k)) * L.c(k);
      // The output gate is applied to the cell value just updated, not to the previous one.
      for (Eigen::Index k = 0; k < H; ++k)
        L.h(k) = sigmoid(g(3 * H + k)) * std::tanh(L.c(k));
      x = L.h;
    }
    return head * x + headBias;
  }

  // One column per sample. The state is not rewound, so a second call continues where the first
  // ended; the warm-up case relies on this.
  Signal run(const Signal& x)
  {
    Signal y(head.rows(), x.cols());
    for (Eigen::Index t = 0; t < x.cols(); ++t)
      y.col(t) = step(x.col(t));
    return y;
  }

private:
  // W and b stay fixed after construction, while h and c are the state that step() rewrites.
  struct Layer
  {
    Eigen::MatrixXd W;
    Eigen::VectorXd b, h, c;
  };
  std::vector<Layer> layers;
  Eigen::MatrixXd head;
  Eigen::VectorXd headBias;
};

} // namespace

TEST(LSTM, MatchesReferenceWithStateCarriedAcrossBlocks)
{
  // Fields in order: layers, input size, hidden size, input channels, output channels. The input
  // size equals the input channels in each row, as the model demands.
  const LstmShape shapes[] = {
    {1, 1, 2, 1, 1},
    {2, 1, 8, 1, 1},
    {3, 1, 5, 1, 1},
    {1, 2, 6, 2, 3},
    {2, 1, 24, 1, 1},
  };
  std::uint32_t seed = 40;
  for (const LstmShape& s : shapes)
  {
    const auto w = nam_test::random_weights(static_cast<size_t>(nam_test::lstm_weight_count(s)), ++seed, 0.6f);
    // A training rate of 4 kHz keeps the warm-up short: 2000 samples, run as
    // four blocks of 512.
    nam_test::ModelDocument doc = nam_test::lstm_document(s, w);
    doc.sample_rate = 4000.0;
    const Signal x = nam_test::random_input(s.in_channels, 1500, seed);
    for (bool warmUp : {false, true})
    {
      ReferenceLstm ref(s, w);
      // The warm-up runs in whole blocks, so the reference takes 4 x 512 = 2048 zeros, not 2000.
      // The output is dropped; only the state matters.
      if (warmUp)
        ref.run(Signal::Zero(s.in_channels, 2048));
      const Signal expected = ref.run(x);
      // Guards against a nearly silent reference, against which a comparison would prove little.
      EXPECT_GT(expected.cwiseAbs().maxCoeff(), 1e-2);
      for (int block : {1, 37, 512})
      {
        SCOPED_TRACE(testing::Message() << s.num_layers << " layers, hidden " << s.hidden_size << ", in "
                                        << s.in_channels << ", out " << s.out_channels << ", block " << block
                                        << (warmUp ? ", warmed up" : ""));
        // A fresh model for each block size, since processing moves the state on. All three are
        // held to the same expected signal, so the result may not depend on how the input is cut.
        auto model = load_document(doc.to_json());
        ASSERT_EQ(model->WarmUpSampleCount(), 2000);
        model->SetWarmUpOnReset(warmUp);
        model->Reset(48000.0, 512);
        EXPECT_LT(nam_test::relative_error(nam_test::run_in_blocks(*model, x, {block}), expected), 1e-5);
      }
    }
  }
}

TEST(LSTM, WeightLayoutAndGateOrder)
{
  const LstmShape s{1, 1, 2, 1, 1};
  EXPECT_EQ(nam_test::lstm_weight_count(s), 39); // 8 x 3 + 8 + 2 + 2, then 2 + 1
  const Signal x = nam_test::random_input(1, 300, 1);

  // Loads a new model per call, so no state passes from one weight set to the next, and skips
  // warm-up so that the file's initial state is what plays.
  auto run = [&](const std::vector<float>& w) {
    auto model = load_document(nam_test::lstm_document(s, w).to_json());
    model->SetWarmUpOnReset(false);
    model->Reset(48000.0, 64);
    return nam_test::run_in_blocks(*model, x, {64});
  };
  std::vector<float> w(39, 0.0f);
  EXPECT_EQ(run(w).cwiseAbs().maxCoeff(), 0.0);
  // With all other weights zero the hidden state stays zero, and the head adds only its bias. 0.25
  // is exact in binary, hence the equality.
  w[38] = 0.25f; // head bias
  EXPECT_EQ(run(w), Signal::Constant(1, 300, 0.25));

  // Forget gate wide open, input gate shut (gate order i, f, g, o): the cell
  // keeps its stored 0.7 whatever the input, and the output is
  // sigmoid(0) tanh(0.7) through a head weight of 1.
  w.assign(39, 0.0f);
  for (int k = 0; k < 2; ++k)
  {
    // The 8 x 3 matrix fills 0 to 23, so biases start at 24, two per gate. Were the two gates
    // swapped, the cell would fade at once. sigmoid(20) is about 2e-9 below 1, so 300 samples lose
    // far less than the tolerance.
    w[24 + k] = -20.0f;    // input gate bias
    w[24 + 2 + k] = 20.0f; // forget gate bias
  }
  // After the biases come hidden values at 32 and 33, cells at 34 and 35, head weights at 36 and
  // 37. A start value read as hidden state would leave the output at zero.
  w[34] = 0.7f; // initial cell of unit 0
  w[36] = 1.0f; // head weight of unit 0
  const Signal y = run(w);
  for (Eigen::Index t = 0; t < y.cols(); ++t)
    ASSERT_NEAR(y(0, t), 0.5 * std::tanh(0.7), 1e-6) << t;
}

TEST(LSTM, WarmUpIsHalfASecondAtTheTrainingRate)
{
  // Half of 3 Hz is 1.5 and counts as 1, so the fraction is dropped; a missing, zero or very low
  // rate still gives one sample.
  const std::pair<std::optional<double>, int> cases[] = {
    {48000.0, 24000}, {44100.0, 22050}, {std::nullopt, 1}, {1.0, 1}, {3.0, 1}, {0.0, 1},
  };
  for (const auto& [rate, count] : cases)
  {
    nam_test::ModelDocument d = nam_test::lstm_document();
    d.sample_rate = rate;
    EXPECT_EQ(load_document(d.to_json())->WarmUpSampleCount(), count) << rate.value_or(-1);
  }
}

// Shapes the model cannot run and weight lists too short for them are refused
// with a message, before anything is allocated.
TEST(LSTM, RefusesWhatItCannotRun)
{
  // Each edit is applied to a fresh valid document, so the message can come only from that one
  // change.
  struct Case
  {
    const char* what;
    std::function<void(nam_test::ModelDocument&)> edit;
    std::string expected;
  };
  const std::vector<Case> cases = {
    {"input size differs from the channels", [](auto& d) { d.config["input_size"] = 2; },
     "LSTM input_size (2) must equal in_channels (1)"},
    {"two channels, one input", [](auto& d) { d.config["in_channels"] = 2; },
     "LSTM input_size (1) must equal in_channels (2)"},
    {"no layers", [](auto& d) { d.config["num_layers"] = 0; }, "num_layers out of range: 0"},
    {"no hidden units", [](auto& d) { d.config["hidden_size"] = 0; }, "hidden_size out of range: 0"},
    {"negative hidden size", [](auto& d) { d.config["hidden_size"] = -3; }, "hidden_size out of range: -3"},
    {"no output channels", [](auto& d) { d.config["out_channels"] = 0; }, "Channel counts must be positive"},
    {"one weight short", [](auto& d) { d.weights.pop_back(); },
     "Weight mismatch: model needs 109 weights, but 108 were provided."},
    {"no weights", [](auto& d) { d.weights.clear(); }, "Weight mismatch: model needs 109 weights, but 0 were provided."},
    {"a hidden size no memory holds", [](auto& d) { d.config["hidden_size"] = 100000; },
     "LSTM weight count is too large"},
    {"many layers, few weights", [](auto& d) { d.config["num_layers"] = 1 << 20; },
     "Weight mismatch: model needs"},
    {"missing hidden size", [](auto& d) { d.config.erase("hidden_size"); }, "key 'hidden_size' not found"},
    {"layer count as text", [](auto& d) { d.config["num_layers"] = "1"; }, "type must be number, but is string"},
  };
  for (const Case& c : cases)
  {
    nam_test::ModelDocument d = nam_test::lstm_document(); // 1 layer, hidden 4: 109 weights
    c.edit(d);
    // A substring is enough because the JSON library puts its own prefix before messages such as
    // the missing key.
    EXPECT_THAT(error_of([&] { load_document(d.to_json()); }), HasSubstr(c.expected)) << c.what;
  }

  // Weights beyond those the model reads are ignored.
  nam_test::ModelDocument exact = nam_test::lstm_document(LstmShape{}, 3);
  // Same weights plus one at the end. Exact equality below shows that the extra value reaches
  // neither the state nor the head.
  nam_test::ModelDocument longer = exact;
  longer.weights.push_back(123.0f);
  const Signal x = nam_test::random_input(1, 200, 3);
  auto a = load_document(exact.to_json());
  auto b = load_document(longer.to_json());
  for (auto* m : {a.get(), b.get()})
    m->Reset(48000.0, 64);
  EXPECT_EQ(nam_test::run_in_blocks(*a, x, {64}), nam_test::run_in_blocks(*b, x, {64}));
}

TEST(LSTM, ProcessingAllocatesNothing)
{
  for (const LstmShape& s : {LstmShape{1, 1, 24, 1, 1}, LstmShape{2, 2, 40, 2, 2}})
  {
    auto model = load_document(nam_test::lstm_document(s).to_json());
    model->SetWarmUpOnReset(false);
    model->Reset(48000.0, 512);
    // Room for 1000 frames, because the block list goes beyond the 512 given to Reset.
    nam_test::ChannelBuffers b(s.in_channels, s.out_channels, 1000, 0.1);
    // Counting starts only here, after loading, Reset and the buffers have done their allocating.
    velvane::test::ScopedAllocationCheck check;
    for (int n : {512, 1, 37, 0, 1000, 512})
      model->Process(b.inputs(), b.outputs(), n);
    EXPECT_EQ(check.allocations(), 0u) << s.hidden_size;
  }
}
