// Reading a WaveNet configuration (the "config" object of a ".nam" document
// whose architecture is "WaveNet") into the parameters the model is built from.
#pragma once

#include "nam/model_file.h"
#include "nam/wavenet/layers.h"
#include "nam/wavenet/wavenet.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace nam
{
namespace wavenet
{

// The one slimmable method the reader accepts.
extern const std::string kSliceChannelsUniform; // "slice_channels_uniform"

// The parser registered under "WaveNet".
std::unique_ptr<ModelConfig> parse_wavenet_config(const nlohmann::json& config, double sample_rate);

// True when a layer array carries a "slimmable" object with the method
// "slice_channels_uniform"; another non-empty method is a runtime error.
bool uses_slimmable(const nlohmann::json& config);

// Reads the whole configuration, loading the condition model when there is one.
WaveNetConfig read_wavenet_config(const nlohmann::json& config, double sample_rate);

FiLMParams read_film_params(const nlohmann::json& layer_array, const char* key);

// "none", "gated" or "blended"; anything else: "Invalid gating_mode: <text>".
GatingMode parse_gating_mode(const std::string& text);

} // namespace wavenet
} // namespace nam
