// The slimmable WaveNet: a WaveNet whose marked layer arrays can run with fewer
// channels than they were trained with. A size value picks one channel count
// per array and the model runs a smaller WaveNet whose weights are cut out of
// the full model's ("slice_channels_uniform": every weight matrix keeps its
// leading rows and columns). Nothing in the plug-in picks a size, so a loaded
// model runs at full size.
//
// Hand-over to the audio thread: SetSize builds and resets the smaller model
// on the calling thread and publishes it through an atomic pointer; Process
// takes it with one exchange and moves the model it replaces to a retired
// list. Nothing is allocated, locked or freed on the audio thread; retired
// models are freed by the next SetSize or Reset, or with the model.
#pragma once

#include "nam/dsp.h"
#include "nam/model_file.h"
#include "nam/slimmable.h"
#include "nam/wavenet/layers.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace nam
{
namespace slimmable_wavenet
{

using wavenet::LayerArrayParams;

// The parsed configuration. It refers to the JSON it was parsed from, which
// must outlive it: the loader builds the model straight away.
class SlimmableWavenetConfig : public ModelConfig
{
public:
  SlimmableWavenetConfig(const nlohmann::json& config_json, double sample_rate)
  : config(&config_json), sampleRate(sample_rate)
  {
  }
  std::unique_ptr<DSP> CreateModel(std::vector<float> weights, double sample_rate) override;
  // The rate given to the parser (the model is built with CreateModel's).
  double SampleRate() const { return sampleRate; }

private:
  const nlohmann::json* config;
  double sampleRate;
};

// Chosen by the WaveNet parser when a layer array carries a "slimmable" object.
std::unique_ptr<ModelConfig> parse_slimmable_wavenet_config(const nlohmann::json& config, double sample_rate);

// The weights of the WaveNet cut to the given channel count per array, in the
// order the layers read them, the head scale last. Throws for shapes that
// can't be sliced (grouped convolutions, a head rechannel kernel above 1).
std::vector<float> slice_wavenet_weights(const std::vector<LayerArrayParams>& layer_arrays,
                                         const std::vector<float>& full_weights, const std::vector<int>& channels);
// The layer array parameters for the given channel count per array.
std::vector<LayerArrayParams> slice_layer_array_params(const std::vector<LayerArrayParams>& layer_arrays,
                                                       const std::vector<int>& channels);
// k / n for k = 1 .. n - 1 of every list of n entries, ascending, each once.
std::vector<double> slimmable_size_thresholds(const std::vector<std::vector<int>>& per_array_allowed_channels);

class SlimmableWavenet : public DSP, public SlimmableModel
{
public:
  // A built model with the channel count of each of its layer arrays. Records
  // are linked into the retired list through `next`, so retiring allocates nothing.
  struct StagedSlimModel
  {
    std::unique_ptr<DSP> model;
    std::vector<int> channels;
    StagedSlimModel* next = nullptr;
  };

  // Takes the vectors, the JSON and the weights over and builds the full-size
  // model. condition_dsp, when given, is the condition model already loaded
  // from condition_json; the full-size model uses it instead of loading it again.
  SlimmableWavenet(std::vector<LayerArrayParams> layer_arrays, std::vector<std::vector<int>> per_array_allowed_channels,
                   int in_channels, float head_scale, bool with_head, nlohmann::json condition_json,
                   std::vector<float> weights, double expected_sample_rate,
                   std::unique_ptr<DSP> condition_dsp = nullptr);
  ~SlimmableWavenet() override;
  SlimmableWavenet(const SlimmableWavenet&) = delete;
  SlimmableWavenet& operator=(const SlimmableWavenet&) = delete;

  // Installs a staged model if one waits, then runs the active one.
  void Process(double** input, double** output, int num_frames) override;
  // Those of the active model, and of a staged one as far as they apply.
  void WarmUp() override;
  int WarmUpSampleCount() const override;
  void Reset(double sample_rate, int max_buffer_size) override;
  void SetWarmUpOnReset(bool value) override;

  // Builds (on the calling thread) the model for this size and stages it;
  // failures leave the model as it was. May run while Process runs.
  void SetSize(double size) override;
  std::vector<double> SizeThresholds() const override;

  // For callers that select sizes (not the audio thread): the counts the audio
  // thread runs once it has taken what is staged, and the staged counts, if any.
  std::vector<int> ActiveChannels() const;
  std::optional<std::vector<int>> StagedChannels() const;

  const std::vector<LayerArrayParams>& LayerArrays() const { return layer_arrays; }
  const std::vector<std::vector<int>>& AllowedChannels() const { return per_array_allowed_channels; }

private:
  std::unique_ptr<DSP> BuildModel(const std::vector<int>& channels, std::unique_ptr<DSP> condition_dsp = nullptr);
  void InstallModel(const std::vector<int>& channels, std::unique_ptr<DSP> condition_dsp);
  void StageModel(const std::vector<int>& channels);

  // Control side (callers of SetSize, Reset, WarmUp, SetWarmUpOnReset; under
  // controlLock): takes back a staged record the audio thread hasn't taken,
  // keeping controlActive right either way.
  StagedSlimModel* Reclaim();
  void Publish(StagedSlimModel* record);
  void FreeRetired();
  // Applies action to the active model, then to a staged one (held back from
  // the audio thread meanwhile). Not to be run while Process runs.
  void ForEachModel(const std::function<void(DSP&)>& action);

  std::vector<LayerArrayParams> layer_arrays;
  std::vector<std::vector<int>> per_array_allowed_channels;
  int in_channels;
  float head_scale;
  bool with_head;
  nlohmann::json condition_dsp_config;
  std::vector<float> full_weights;

  // Replaced only by Process once constructed.
  StagedSlimModel* active = nullptr;
  std::atomic<StagedSlimModel*> staged{nullptr};
  std::atomic<StagedSlimModel*> retired{nullptr};

  mutable std::mutex controlLock;
  std::vector<int> controlActive;                // counts of `active` once nothing is staged
  std::optional<std::vector<int>> controlStaged; // counts of the record last published
  int reset_max_buffer_size = 0;
  double reset_sample_rate = 0.0;
};

} // namespace slimmable_wavenet
} // namespace nam
