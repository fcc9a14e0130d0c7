// The "SlimmableContainer" architecture: several complete models (submodels),
// each with a threshold, of which exactly one is active. A size value picks the
// first submodel whose threshold lies above it; nothing in the plug-in sets a
// size, so a loaded container plays its last (largest) submodel.
#pragma once

#include "nam/dsp.h"
#include "nam/model_file.h"
#include "nam/slimmable.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace nam
{
namespace container
{

// The parsed configuration. It refers to the JSON it was parsed from, which
// must outlive it: the loader builds the model straight away.
class ContainerConfig : public ModelConfig
{
public:
  ContainerConfig(const nlohmann::json& config_json, double sample_rate)
  : config(&config_json), sampleRate(sample_rate)
  {
  }
  // Loads every submodel with load_child_model. The weights are not used.
  std::unique_ptr<DSP> CreateModel(std::vector<float> weights, double sample_rate) override;
  // The rate given to the parser (the model is built with CreateModel's).
  double SampleRate() const { return sampleRate; }

private:
  const nlohmann::json* config;
  double sampleRate;
};

// The parser registered under "SlimmableContainer".
std::unique_ptr<ModelConfig> parse_container_config(const nlohmann::json& config, double sample_rate);

struct ContainerSubmodel
{
  double max_value;
  std::unique_ptr<DSP> model;
};

class ContainerModel : public DSP, public SlimmableModel
{
public:
  // Takes the submodels over. Each must have one input and one output channel
  // (the container passes its caller's channel arrays on unchanged). A
  // container without a rate of its own (-1) adopts the first rate a submodel
  // knows; a submodel with another known rate is refused.
  ContainerModel(std::vector<ContainerSubmodel> submodels, double sample_rate);

  // Forwarded to the active submodel, without a lock.
  void WarmUp() override;
  void Process(double** input, double** output, int num_frames) override;
  int WarmUpSampleCount() const override;

  // Resets the active submodel only, under the switch lock.
  void Reset(double sample_rate, int max_buffer_size) override;
  void SetWarmUpOnReset(bool value) override;

  // Resets the chosen submodel on the calling thread, then publishes it; the
  // audio thread picks it up at its next block.
  void SetSize(double size) override;
  std::vector<double> SizeThresholds() const override;

  std::size_t ActiveIndex() const { return active.load(std::memory_order_acquire); }
  std::size_t SubmodelCount() const { return submodels.size(); }
  DSP& Submodel(std::size_t index) { return *submodels.at(index).model; }

private:
  std::vector<ContainerSubmodel> submodels;
  std::atomic<std::size_t> active{0};
  std::mutex switchLock;
};

} // namespace container
} // namespace nam
