// The "Sequential" architecture: a chain of complete models, each a whole
// model document nested in the configuration, run one after the other so that
// the output of one is the input of the next. The chain is warmed up as a
// whole, never child by child.
#pragma once

#include "nam/dsp.h"
#include "nam/model_file.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <vector>

namespace nam
{
namespace sequential
{

// The parsed configuration. It refers to the JSON it was parsed from, which
// must outlive it: the loader builds the model straight away.
class SequentialConfig : public ModelConfig
{
public:
  explicit SequentialConfig(const nlohmann::json& config_json) : config(&config_json) {}
  // Loads every child with load_child_model; weights must be empty.
  std::unique_ptr<DSP> CreateModel(std::vector<float> weights, double sample_rate) override;

private:
  const nlohmann::json* config;
};

// The parser registered under "Sequential".
std::unique_ptr<ModelConfig> parse_sequential_config(const nlohmann::json& config, double sample_rate);

class SequentialModel : public DSP
{
public:
  // Takes the children over. sample_rate is the document's (-1 when it has
  // none); the first known child rate is adopted when it is -1.
  SequentialModel(std::vector<std::unique_ptr<DSP>> children, double sample_rate);

  // Runs the chain block by block. A block that doesn't fit (see BlockFits)
  // writes silence and runs no child.
  void Process(double** input, double** output, int num_frames) override;
  // The sum of the children's counts, saturating at INT_MAX.
  int WarmUpSampleCount() const override;
  // Sizes the junctions, resets every child without its own warm-up and then,
  // when the chain's flag is set, warms up the chain as a whole.
  void Reset(double sample_rate, int max_buffer_size) override;
  void SetWarmUpOnReset(bool value) override;
  // Sizes the junction buffers only; children are sized by their own Reset.
  void SetMaxBufferSize(int max_buffer_size) override;

  std::size_t ChildCount() const { return children.size(); }
  DSP& Child(std::size_t index) { return *children.at(index); }

private:
  struct Shape
  {
    int inputs;
    int outputs;
    double rate;
  };
  static Shape ChainShape(const std::vector<std::unique_ptr<DSP>>& children, double rate);
  SequentialModel(std::vector<std::unique_ptr<DSP>>& children, const Shape& shape);

  std::vector<std::unique_ptr<DSP>> children;
  // Between child i and child i + 1: child i's output channels.
  std::vector<std::vector<std::vector<double>>> junctions;
  std::vector<std::vector<double*>> junctionPointers;
};

} // namespace sequential
} // namespace nam
