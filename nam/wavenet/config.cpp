/*
 * Turns a WaveNet's JSON configuration into a ModelConfig that can build the model.
 * parse_wavenet_config is the registered entry: it tries the slimmable form first, then the fixed
 * A2 shape, and otherwise falls back on read_wavenet_config. That reader loads a condition model
 * if one is given, reads the layer arrays in turn and then the optional head, whose input size
 * comes from the last array. The A2 matcher calls the same reader, so a changed default or check
 * here also changes which documents match. Errors leave as exceptions, and the reading order
 * decides which is reported first.
 */
#include "nam/wavenet/config.h"

#include "nam/checks.h"
#include "nam/wavenet/a2_fast.h"
#include "nam/wavenet/slimmable.h"

#include <climits>
#include <cmath>
#include <functional>
#include <sstream>
#include <stdexcept>

using nlohmann::json;

namespace nam
{
namespace wavenet
{

const std::string kSliceChannelsUniform = "slice_channels_uniform";

namespace
{

using activations::ActivationType;
using activations::parse_activation_spec;

// The member key of object. A non-object gives the JSON library's type error
// (305, as indexing would), a missing key its out-of-range error (403).
const json& member(const json& object, const char* key)
{
  // On a const object, operator[] with a missing key is undefined behaviour, so it is used only
  // where the type error is certain; at() serves the objects.
  if (!object.is_object())
    return object[key]; // throws: the object is const and not an object
  return object.at(key);
}

bool has(const json& object, const char* key)
{
  return object.is_object() && object.contains(key);
}

bool has_non_null(const json& object, const char* key)
{
  // Null counts as absent, so a null head in a layer array leads to the legacy keys instead of an
  // error about its type.
  return has(object, key) && !object.at(key).is_null();
}

std::runtime_error array_error(size_t i, const std::string& text)
{
  return std::runtime_error("Layer array " + std::to_string(i) + ": " + text);
}

LayerArrayParams read_layer_array(const json& layer, size_t i)
{
  // 1. Sizes and the output 1x1.
  const int groups_input = read_int_or(layer, "groups_input", 1);
  const int groups_input_mixin = read_int_or(layer, "groups_input_mixin", 1);
  const int channels = read_int(layer, "channels");
  // The channels are read first because they are the default here: a layer array with 16 channels
  // and no bottleneck gets 16.
  const int bottleneck = read_int_or(layer, "bottleneck", channels, 0);
  Layer1x1Params layer1x1;
  if (has(layer, "layer1x1"))
  {
    const json& l = layer.at("layer1x1");
    layer1x1.active = member(l, "active").get<bool>();
    layer1x1.groups = read_int(l, "groups");
  }
  const int input_size = read_int(layer, "input_size");
  const int condition_size = read_int(layer, "condition_size");

  // 2. The head rechannel: the "head" object or the legacy keys.
  int head_size = 0, head_kernel_size = 1, head_dilation = 1;
  bool head_bias = false;
  if (has_non_null(layer, "head"))
  {
    const json& head = layer.at("head");
    if (!head.is_object())
      throw array_error(i, "'head' must be a JSON object");
    head_size = read_int(head, "out_channels");
    if (head.contains("head_dilation"))
      head_dilation = read_int(head, "head_dilation");
    head_kernel_size = read_int(head, "kernel_size", INT_MIN, kMaxDimension);
    head_bias = head.at("bias").get<bool>();
    if (head_kernel_size < 1)
      throw array_error(i, "head.kernel_size must be >= 1");
  }
  else
  {
    // The legacy form has no keys for kernel size and dilation, so both keep their value of 1.
    if (!has(layer, "head_size"))
      throw array_error(i, "expected 'head' object with out_channels, kernel_size, and bias, or legacy 'head_size' "
                           "and 'head_bias'");
    head_size = read_int(layer, "head_size");
    head_bias = layer.at("head_bias").get<bool>();
  }

  // 3. The dilations give the number of layers.
  const json& dilationsJson = member(layer, "dilations");
  // size() answers for other JSON types too: null gives 0 and a number 1. A value that is not an
  // array is therefore rejected only in step 10, after the errors of steps 4 to 9.
  const size_t D = dilationsJson.size();

  // 4. Kernel sizes.
  std::vector<int> kernel_sizes;
  // Plain contains and at are enough from here on, as member has already thrown if the layer array
  // is not an object.
  const bool hasK = layer.contains("kernel_size"), hasKs = layer.contains("kernel_sizes");
  if (hasK && hasKs)
    throw array_error(i, "only one of kernel_size (int) or kernel_sizes (array) may be provided");
  if (hasK)
    kernel_sizes.assign(D, read_int(layer, "kernel_size"));
  else if (hasKs)
  {
    const json& ks = layer.at("kernel_sizes");
    if (!ks.is_array())
      throw array_error(i, "kernel_sizes must be an array");
    for (const json& k : ks)
      kernel_sizes.push_back(read_int_value(k, "kernel_sizes"));
    if (kernel_sizes.size() != D)
      throw array_error(i, "kernel_sizes array size (" + std::to_string(kernel_sizes.size())
                             + ") must match dilations size (" + std::to_string(D) + ")");
  }
  else
    throw array_error(i, "either kernel_size (int) or kernel_sizes (array) must be provided");

  // 5. Activations.
  std::vector<ActivationSpec> activation_configs;
  const json& activation = layer.at("activation");
  if (activation.is_array())
  {
    for (const json& a : activation)
      activation_configs.push_back(parse_activation_spec(a));
    if (activation_configs.size() != D)
      throw array_error(i, "activation array size (" + std::to_string(activation_configs.size())
                             + ") must match dilations size (" + std::to_string(D) + ")");
  }
  else
    activation_configs.assign(D, parse_activation_spec(activation));

  // 6. Gating modes and secondary activations.
  std::vector<GatingMode> gating_modes;
  std::vector<ActivationSpec> secondary;
  const ActivationSpec sigmoid(ActivationType::Sigmoid);
  // Fills the slots of ungated layers, so that the secondary list keeps one entry per layer and an
  // index means the same layer in both lists.
  const ActivationSpec placeholder;
  const bool hasSecondary = layer.contains("secondary_activation");
  if (layer.contains("gating_mode"))
  {
    const json& gm = layer.at("gating_mode");
    if (gm.is_array())
    {
      // A null pointer means the key is left out, which selects the sigmoid. A value that is not
      // an array serves every gated layer, and a JSON null also goes to the parser.
      const json* sa = hasSecondary ? &layer.at("secondary_activation") : nullptr;
      for (size_t k = 0; k < gm.size(); ++k)
      {
        const GatingMode mode = parse_gating_mode(gm[k].get<std::string>());
        gating_modes.push_back(mode);
        // An ungated layer's own secondary entry is skipped unread, so its content does not
        // matter; only the length of the array is checked, after the loop.
        if (mode == GatingMode::NONE)
          secondary.push_back(placeholder);
        else if (sa && sa->is_array())
        {
          // Tested before indexing, because operator[] on a const JSON array has no bounds check.
          // With 2 entries, a gated layer at k = 2 fails with "at least 3".
          if (sa->size() < k + 1)
            throw array_error(i, "secondary_activation array size must be at least " + std::to_string(k + 1));
          secondary.push_back(parse_activation_spec((*sa)[k]));
        }
        else if (sa)
          secondary.push_back(parse_activation_spec(*sa));
        else
          secondary.push_back(sigmoid);
      }
      if (gating_modes.size() != D)
        throw array_error(i, "gating_mode array size (" + std::to_string(gating_modes.size())
                               + ") must match dilations size (" + std::to_string(D) + ")");
      if (sa && sa->is_array() && sa->size() != D)
        throw array_error(i, "secondary_activation array size (" + std::to_string(sa->size())
                               + ") must match dilations size (" + std::to_string(D) + ")");
    }
    else
    {
      const GatingMode mode = parse_gating_mode(gm.get<std::string>());
      gating_modes.assign(D, mode);
      if (mode == GatingMode::NONE)
        secondary.assign(D, placeholder);
      else
        secondary.assign(D, hasSecondary ? parse_activation_spec(layer.at("secondary_activation")) : sigmoid);
    }
  }
  else if (layer.contains("gated") && layer.at("gated").get<bool>())
  {
    // The boolean flag counts only when gating_mode is left out. It ignores secondary_activation
    // and gives each layer the sigmoid.
    gating_modes.assign(D, GatingMode::GATED);
    secondary.assign(D, sigmoid);
  }
  else
  {
    gating_modes.assign(D, GatingMode::NONE);
    secondary.assign(D, placeholder);
  }

  // 7. The head 1x1.
  Head1x1Params head1x1;
  // This default lasts only without a head1x1 member; once there is one, its out_channels and
  // groups are read even when it is inactive.
  head1x1.out_channels = channels;
  if (layer.contains("head1x1"))
  {
    const json& h = layer.at("head1x1");
    head1x1.active = member(h, "active").get<bool>();
    head1x1.out_channels = read_int(h, "out_channels");
    head1x1.groups = read_int(h, "groups");
  }

  // 8. FiLM blocks.
  const FiLMParams conv_pre_film = read_film_params(layer, "conv_pre_film");
  const FiLMParams conv_post_film = read_film_params(layer, "conv_post_film");
  const FiLMParams input_mixin_pre_film = read_film_params(layer, "input_mixin_pre_film");
  const FiLMParams input_mixin_post_film = read_film_params(layer, "input_mixin_post_film");
  const FiLMParams activation_pre_film = read_film_params(layer, "activation_pre_film");
  const FiLMParams activation_post_film = read_film_params(layer, "activation_post_film");
  const FiLMParams layer1x1_post_film = read_film_params(layer, "layer1x1_post_film");
  const FiLMParams head1x1_post_film = read_film_params(layer, "head1x1_post_film");

  // 9.
  if (layer1x1_post_film.active && !layer1x1.active)
    throw array_error(i, "layer1x1_post_film cannot be active when layer1x1.active is false");

  // 10. The dilations themselves.
  if (!dilationsJson.is_array())
    (void)dilationsJson.get<std::vector<int>>(); // the JSON library's type error
  std::vector<int> dilations;
  dilations.reserve(D);
  for (const json& d : dilationsJson)
    dilations.push_back(read_int_value(d, "dilations"));

  // The arguments go by position and many neighbours share a type: two swapped ints or FiLM blocks
  // would compile and describe another model without any error.
  return LayerArrayParams(input_size, condition_size, head_size, head_dilation, head_kernel_size, channels,
                          bottleneck, std::move(kernel_sizes), std::move(dilations), std::move(activation_configs),
                          std::move(gating_modes), head_bias, groups_input, groups_input_mixin, layer1x1, head1x1,
                          std::move(secondary), conv_pre_film, conv_post_film, input_mixin_pre_film,
                          input_mixin_post_film, activation_pre_film, activation_post_film, layer1x1_post_film,
                          head1x1_post_film);
}

} // namespace

GatingMode parse_gating_mode(const std::string& text)
{
  // The comparison is exact, so "None" with a capital is an error.
  if (text == "none")
    return GatingMode::NONE;
  if (text == "gated")
    return GatingMode::GATED;
  if (text == "blended")
    return GatingMode::BLENDED;
  throw std::runtime_error("Invalid gating_mode: " + text);
}

FiLMParams read_film_params(const json& layer, const char* key)
{
  FiLMParams params;
  if (!has(layer, key))
    return params;
  const json& v = layer.at(key);
  // A false means the same as a missing block. A true is no short form for an active one: value()
  // throws on a boolean.
  if (v.is_boolean() && !v.get<bool>())
    return params;
  params.active = v.value("active", true); // a non-object: the JSON library's type error 306
  params.shift = v.value("shift", true);
  params.groups = read_int_or(v, "groups", 1);
  return params;
}

bool uses_slimmable(const json& config)
{
  if (!config.is_object() || !config.contains("layers") || !config.at("layers").is_array())
    return false;
  for (const json& element : config.at("layers"))
  {
    if (!element.is_object() || !element.contains("slimmable") || !element.at("slimmable").is_object())
      continue;
    // The first element that names a method decides: an unknown method after a uniform one is not
    // looked at here. An object without a method is passed over.
    const json& s = element.at("slimmable");
    const std::string method = s.contains("method") ? s.at("method").get<std::string>() : std::string();
    if (method == kSliceChannelsUniform)
      return true;
    if (!method.empty())
      throw std::runtime_error("SlimmableWavenet: unsupported slimmable method '" + method + "'");
  }
  return false;
}

WaveNetConfig read_wavenet_config(const json& config, double sample_rate)
{
  WaveNetConfig result;

  if (has_non_null(config, "condition_dsp"))
  {
    result.condition_dsp = load_child_model(config.at("condition_dsp"));
    const double rate = result.condition_dsp->ExpectedSampleRate();
    // The comparison is exact, with no tolerance: 48000 against 48000.5 is an error.
    if (!std::equal_to<>()(rate, sample_rate))
    {
      std::ostringstream ss;
      ss << "Condition DSP expected sample rate (" << rate << ") doesn't match WaveNet expected sample rate ("
         << sample_rate << "!\n";
      throw std::runtime_error(ss.str());
    }
  }

  // A missing key throws, while null passes as an empty list and is caught by the layer array
  // count below, after head_scale and in_channels have been read.
  const json& layers = member(config, "layers");
  if (!layers.is_null())
  {
    if (!layers.is_array())
      (void)layers[0]; // the JSON library's type error 305
    for (size_t i = 0; i < layers.size(); ++i)
      result.layer_arrays.push_back(read_layer_array(layers[i], i));
  }

  result.with_head = has_non_null(config, "head");
  result.head_scale = config.at("head_scale").get<float>();
  result.in_channels = read_int_or(config, "in_channels", 1);

  // Has to stand before the head is read, which calls back() on this vector.
  if (result.layer_arrays.empty())
    throw std::runtime_error("WaveNet config requires at least one layer array");

  if (result.with_head)
  {
    const json& h = config.at("head");
    WaveNetHeadParams head;
    head.in_channels = result.layer_arrays.back().head_size;
    if (has_non_null(h, "in_channels"))
    {
      // A stated value is checked but not used: with a last head_size of 8, 16 is an error and 8
      // changes nothing.
      const int given = read_int(h, "in_channels", INT_MIN, INT_MAX);
      if (given != head.in_channels)
        throw std::runtime_error("WaveNet config: head.in_channels (" + std::to_string(given)
                                 + ") must equal last layer's head_size (" + std::to_string(head.in_channels)
                                 + ")");
    }
    head.channels = read_int(h, "channels");
    head.out_channels = read_int(h, "out_channels");
    const json& ks = member(h, "kernel_sizes");
    if (!ks.is_array())
      (void)ks.get<std::vector<int>>(); // the JSON library's type error
    for (const json& k : ks)
      head.kernel_sizes.push_back(read_int_value(k, "head.kernel_sizes", INT_MIN, kMaxDimension));
    head.activation = parse_activation_spec(h.at("activation"));
    if (head.kernel_sizes.empty())
      throw std::runtime_error("WaveNet config: head.kernel_sizes must be non-empty");
    // On return with_head and head agree: both are set or neither is, as every failure in between
    // throws.
    result.head = std::move(head);
  }
  return result;
}

std::unique_ptr<ModelConfig> parse_wavenet_config(const json& config, double sample_rate)
{
  // Asked first, and it throws for an unknown slimmable method. A slimmable object without a
  // method gives false here and is turned down by the A2 test as well, so it ends at the general
  // model.
  if (uses_slimmable(config))
    return slimmable_wavenet::parse_slimmable_wavenet_config(config, sample_rate);
  // An A2 document passes through read_wavenet_config three times: once in this test and twice
  // while its config is created.
  if (matches_a2_shape(config))
    return create_a2_fast_config(config, sample_rate);
  return std::make_unique<WaveNetConfig>(read_wavenet_config(config, sample_rate));
}

} // namespace wavenet
} // namespace nam

// This stands outside the namespaces, so the parser is given by its full name.
NAM_REGISTER_ARCHITECTURE(wavenet, "WaveNet", nam::wavenet::parse_wavenet_config)
