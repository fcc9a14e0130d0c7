#pragma once
// Builds ".nam" model documents in the tests, so that no binary fixtures are
// needed. A document is a JSON object with "version", "architecture",
// "config", "weights" and optionally "sample_rate" and "metadata".
//
// Each architecture adds a builder of a small valid document of its own to
// sample_documents() below; tests use that list to load every registered
// architecture through the public loader.

#include <nlohmann/json.hpp>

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
