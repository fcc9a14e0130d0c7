// "TestGain": a tiny architecture registered only in the tests, so that the
// loader can be tested apart from the real architectures. See model_writer.h.
#include "nam/checks.h"
#include "nam/dsp.h"
#include "nam/model_file.h"

#include <memory>
#include <vector>

// The thread's warm-up default seen by the last TestGain configuration parse.
bool g_testGainSawWarmUpDefault = true;

namespace
{

// Writes input channel 0 times one factor to every output channel, so a test can predict the
// output from a single weight.
class TestGain : public nam::DSP
{
public:
  TestGain(int in, int out, int warmUp, float factor, std::vector<std::unique_ptr<nam::DSP>> submodels, double rate)
  : nam::DSP(in, out, rate)
  , warmUpCount(warmUp)
  , gain(factor)
  , children(std::move(submodels))
  {
  }
  int WarmUpSampleCount() const override { return warmUpCount; }
  void Process(double** input, double** output, int num_frames) override
  {
    if (!BlockFits(output, num_frames))
      return;
    for (int c = 0; c < outputChannels; ++c)
      for (int i = 0; i < num_frames; ++i)
        output[c][i] = gain * input[0][i];
  }

private:
  int warmUpCount;
  float gain;
  // Held only to own the nested models; Process does not run them, so nesting leaves the output
  // unchanged.
  std::vector<std::unique_ptr<nam::DSP>> children;
};

class TestGainConfig : public nam::ModelConfig
{
public:
  int in = 1, out = 1, warmUp = 0;
  std::vector<std::unique_ptr<nam::DSP>> children;
  std::unique_ptr<nam::DSP> CreateModel(std::vector<float> weights, double sample_rate) override
  {
    // Must come before weights[0] is read: an empty weight list throws here instead of being
    // indexed.
    nam::check_weight_count(1, weights.size());
    // Moves the children out, so a configuration can hand them to one model only.
    return std::make_unique<TestGain>(in, out, warmUp, weights[0], std::move(children), sample_rate);
  }
};

std::unique_ptr<nam::ModelConfig> parse_test_gain(const nlohmann::json& config, double)
{
  // Recorded before the children load; a nested TestGain then overwrites the flag, so the last
  // parse wins.
  g_testGainSawWarmUpDefault = nam::GetWarmUpDefault();
  auto c = std::make_unique<TestGainConfig>();
  c->in = nam::read_int(config, "in_channels", 1, 64);
  c->out = nam::read_int(config, "out_channels", 1, 64);
  c->warmUp = nam::read_int(config, "warm_up", 0, 1 << 20);
  // Optional key. Each child goes through the loader again, which is how tests reach its nesting
  // limit.
  if (const auto it = config.find("children"); it != config.end())
    for (const auto& child : *it)
      c->children.push_back(nam::load_child_model(child));
  return c;
}

const nam::ConfigParserRegistrar kRegisterTestGain("TestGain", parse_test_gain);

} // namespace
