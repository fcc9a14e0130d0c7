// The fixed-shape WaveNet ("A2"): one layer array of 23 ungated LeakyReLU
// layers of 3 or 8 channels with fixed kernel sizes and dilations, a 1x1
// output convolution in every layer and a 16-tap head rechannel. Such
// configurations get a model of their own whose shapes are compile-time
// constants and whose processing is one vector kernel per tier (nam/simd); it
// computes the same function as the general WaveNet built from the same
// document, up to the order of floating-point additions.
#pragma once

#include "nam/model_file.h"

#include <nlohmann/json.hpp>

#include <array>
#include <memory>
#include <vector>

namespace nam
{
namespace wavenet
{

// Kernel sizes and dilations of the 23 layers.
extern const std::array<int, 23> kA2KernelSizes;
extern const std::array<int, 23> kA2Dilations;

// True when the configuration has the A2 shape (and then, when `channels` is
// given, stores its channel count, 3 or 8 there). Never wider than the general
// reader: a configuration that read_wavenet_config refuses, or reads into
// another model, does not match. A layer array that is not an object fails with
// the JSON library's type error, as in the general reader.
bool matches_a2_shape(const nlohmann::json& config, int* channels = nullptr);

class A2FastConfig : public ModelConfig
{
public:
  int channels = 0; // 3 or 8
  // The LeakyReLU slope of each layer as the general reader reads it (0.01
  // within 1e-7), so that both models compute the same function.
  std::array<float, 23> slopes{};

  // C = 3 and 8 build their models; any other count fails with
  // "A2FastConfig: unsupported channel count <C>".
  std::unique_ptr<DSP> CreateModel(std::vector<float> weights, double sample_rate) override;
};

// Fails with "create_a2_fast_config: config does not match A2 shape" unless
// matches_a2_shape holds. The sample rate is not used.
std::unique_ptr<A2FastConfig> create_a2_fast_config(const nlohmann::json& config, double sample_rate);

} // namespace wavenet
} // namespace nam
