#pragma once
// Builds ".nam" model documents in the tests, so that no binary fixtures are
// needed. A document is a JSON object with "version", "architecture",
// "config", "weights" and optionally "sample_rate" and "metadata".
//
// Each architecture adds a builder of a small valid document of its own to
// sample_documents() below; tests use that list to load every registered
// architecture through the public loader.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace nam_test
{

using json = nlohmann::json;

struct ModelDocument
{
  std::string version = "0.5.4";
  std::string architecture;
  json config = json::object();
  std::vector<float> weights;
  std::optional<double> sample_rate = 48000.0;
  json metadata; // null: no "metadata" key

  json to_json() const
  {
    json doc = json::object();
    doc["version"] = version;
    doc["architecture"] = architecture;
    doc["config"] = config;
    doc["weights"] = weights;
    if (sample_rate)
      doc["sample_rate"] = *sample_rate;
    if (!metadata.is_null())
      doc["metadata"] = metadata;
    return doc;
  }
  std::string text() const { return to_json().dump(); }
};

// n reproducible weights in [-scale, scale].
inline std::vector<float> random_weights(std::size_t n, std::uint32_t seed = 1, float scale = 0.3f)
{
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> w(n);
  for (auto& x : w)
    x = dist(rng);
  return w;
}

// A document of an architecture with a configuration and weights (the other
// fields at their defaults).
inline ModelDocument model_document(std::string architecture, json config, std::vector<float> weights)
{
  ModelDocument d;
  d.architecture = std::move(architecture);
  d.config = std::move(config);
  d.weights = std::move(weights);
  return d;
}

// ---- the test-only architecture ------------------------------------------------
// "TestGain" (registered by the tests, not the product): y = weights[0] * x on
// every output channel; config {"in_channels", "out_channels", "warm_up",
// "children": [nested documents]}. It needs exactly one weight. Children are
// loaded with load_child_model, which lets the tests exercise nesting.
inline ModelDocument test_gain_document(float gain = 0.5f, int warm_up = 0)
{
  ModelDocument d;
  d.architecture = "TestGain";
  d.config = {{"in_channels", 1}, {"out_channels", 1}, {"warm_up", warm_up}};
  d.weights = {gain};
  return d;
}

// ---- WaveNet ---------------------------------------------------------------------
// A tiny WaveNet: one layer array of two channels, one layer of kernel 2 with an
// output 1x1, a one-channel head rechannel with bias (24 weights). The WaveNet
// tests have a full writer of their own (wavenet_writer.h).
inline ModelDocument wavenet_document(std::uint32_t seed = 1)
{
  ModelDocument d;
  d.architecture = "WaveNet";
  d.config = {{"layers",
               json::array({{{"input_size", 1},
                             {"condition_size", 1},
                             {"channels", 2},
                             {"kernel_size", 2},
                             {"dilations", {1}},
                             {"activation", "Tanh"},
                             {"head_size", 1},
                             {"head_bias", true}}})},
              {"head", nullptr},
              {"head_scale", 1.0}};
  d.weights = random_weights(24, seed);
  return d;
}

// ---- Linear ----------------------------------------------------------------------
// A Linear document: the responses (one when in = out, else one per channel of
// the wider side), each receptive_field taps with tap 0 the current sample,
// then the biases (one when in = out, else one per output channel).
struct LinearShape
{
  int receptive_field = 8;
  bool bias = true;
  int in_channels = 1;
  int out_channels = 1;
  std::string implementation {}; // empty: no "implementation" key
};

inline std::int64_t linear_weight_count(const LinearShape& s)
{
  const std::int64_t responses = s.in_channels == s.out_channels ? 1 : std::max(s.in_channels, s.out_channels);
  const std::int64_t biases = s.in_channels == s.out_channels ? 1 : s.out_channels;
  return s.receptive_field * responses + (s.bias ? biases : 0);
}

inline ModelDocument linear_document(const LinearShape& s, std::vector<float> weights)
{
  json config = {{"receptive_field", s.receptive_field},
                 {"bias", s.bias},
                 {"in_channels", s.in_channels},
                 {"out_channels", s.out_channels}};
  if (!s.implementation.empty())
    config["implementation"] = s.implementation;
  return model_document("Linear", std::move(config), std::move(weights));
}

inline ModelDocument linear_document(const LinearShape& s = {}, std::uint32_t seed = 1)
{
  return linear_document(s, random_weights(static_cast<std::size_t>(linear_weight_count(s)), seed));
}

// ---- LSTM ------------------------------------------------------------------------
// Weights per layer (I = input_size for layer 0, H after): the 4H x (I + H)
// gate matrix row by row (gates i, f, g, o), 4H biases, H initial hidden
// values, H initial cell values; then the head, out x H row by row, and out
// biases.
struct LstmShape
{
  int num_layers = 1;
  int input_size = 1;
  int hidden_size = 4;
  int in_channels = 1;
  int out_channels = 1;
};

inline std::int64_t lstm_weight_count(const LstmShape& s)
{
  std::int64_t n = 0;
  for (int l = 0; l < s.num_layers; ++l)
  {
    const std::int64_t I = l == 0 ? s.input_size : s.hidden_size, H = s.hidden_size;
    n += 4 * H * (I + H) + 4 * H + 2 * H;
  }
  return n + std::int64_t{s.out_channels} * s.hidden_size + s.out_channels;
}

inline ModelDocument lstm_document(const LstmShape& s, std::vector<float> weights)
{
  return model_document("LSTM",
                        {{"num_layers", s.num_layers},
                         {"input_size", s.input_size},
                         {"hidden_size", s.hidden_size},
                         {"in_channels", s.in_channels},
                         {"out_channels", s.out_channels}},
                        std::move(weights));
}

inline ModelDocument lstm_document(const LstmShape& s = {}, std::uint32_t seed = 1)
{
  return lstm_document(s, random_weights(static_cast<std::size_t>(lstm_weight_count(s)), seed));
}

// ---- ConvNet ---------------------------------------------------------------------
// Weights per block: the kernel-2 dilated convolution (per group, output row,
// input column, the two taps oldest first), its bias when there is no batch
// norm, else the batch norm's running means, running variances, weights and
// biases (channels each) and epsilon; then the head, out x channels row by
// row, and out biases.
struct ConvNetShape
{
  int channels = 3;
  std::vector<int> dilations = {1, 2};
  bool batchnorm = false;
  json activation = "Tanh";
  int groups = 1;
  int in_channels = 1;
  int out_channels = 1;
};

inline std::int64_t convnet_weight_count(const ConvNetShape& s)
{
  std::int64_t n = 0;
  for (std::size_t i = 0; i < s.dilations.size(); ++i)
  {
    const std::int64_t in = i == 0 ? s.in_channels : s.channels, out = s.channels, g = s.groups;
    n += (in == g && out == g) ? 2 * in : 2 * (out / g) * (in / g) * g;
    n += s.batchnorm ? 4 * out + 1 : out;
  }
  return n + std::int64_t{s.out_channels} * s.channels + s.out_channels;
}

inline ModelDocument convnet_document(const ConvNetShape& s, std::vector<float> weights)
{
  return model_document("ConvNet",
                        {{"channels", s.channels},
                         {"dilations", s.dilations},
                         {"batchnorm", s.batchnorm},
                         {"activation", s.activation},
                         {"groups", s.groups},
                         {"in_channels", s.in_channels},
                         {"out_channels", s.out_channels}},
                        std::move(weights));
}

// Random weights, with batch-norm variances positive and epsilons small.
inline std::vector<float> convnet_weights(const ConvNetShape& s, std::uint32_t seed = 1)
{
  std::vector<float> w = random_weights(static_cast<std::size_t>(convnet_weight_count(s)), seed);
  if (!s.batchnorm)
    return w;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < s.dilations.size(); ++i)
  {
    const std::size_t in = i == 0 ? s.in_channels : s.channels, out = s.channels, g = s.groups;
    pos += (in == g && out == g) ? 2 * in : 2 * (out / g) * (in / g) * g;
    for (std::size_t c = 0; c < out; ++c)
      w[pos + out + c] = 0.5f + std::abs(w[pos + out + c]); // variances
    w[pos + 4 * out] = 1e-5f;                               // epsilon
    pos += 4 * out + 1;
  }
  return w;
}

inline ModelDocument convnet_document(const ConvNetShape& s = {}, std::uint32_t seed = 1)
{
  return convnet_document(s, convnet_weights(s, seed));
}

// ---- Sequential and SlimmableContainer ------------------------------------------
// A chain of complete model documents, run in order. Its own weight list is empty.
inline ModelDocument sequential_document(std::vector<json> children)
{
  ModelDocument d;
  d.architecture = "Sequential";
  d.config = {{"models", std::move(children)}};
  return d;
}

// A container of (max_value, complete model document) entries; the last plays.
inline ModelDocument container_document(const std::vector<std::pair<double, json>>& submodels)
{
  ModelDocument d;
  d.architecture = "SlimmableContainer";
  json list = json::array();
  for (const auto& [maxValue, model] : submodels)
    list.push_back({{"max_value", maxValue}, {"model", model}});
  d.config = {{"submodels", std::move(list)}};
  return d;
}

// One small valid document per architecture name.
inline std::map<std::string, std::function<json()>>& sample_documents()
{
  static std::map<std::string, std::function<json()>> docs = {
    {"TestGain", [] { return test_gain_document().to_json(); }},
    {"WaveNet", [] { return wavenet_document().to_json(); }},
    {"Linear", [] { return linear_document().to_json(); }},
    {"LSTM", [] { return lstm_document().to_json(); }},
    {"ConvNet", [] { return convnet_document().to_json(); }},
    {"Sequential",
     [] { return sequential_document({wavenet_document(1).to_json(), wavenet_document(2).to_json()}).to_json(); }},
    {"SlimmableContainer",
     [] {
       return container_document({{0.5, wavenet_document(1).to_json()}, {1.0, wavenet_document(2).to_json()}})
         .to_json();
     }},
  };
  return docs;
}

} // namespace nam_test
