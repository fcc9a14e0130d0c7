/*
 * Applies activation functions in place to float buffers and builds the activation objects that a
 * model's JSON config asks for. A config value goes through parse_activation_spec into an
 * ActivationSpec, and make_activation turns that into an object. Kinds without parameters come
 * from one set of shared instances, held in a registry by name, while kinds with their own slopes
 * or limits get a new object. Layers that apply an activation row by row enter through
 * make_row_activation, which checks the slope count before building.
 */
#include "nam/activations/activations.h"
#include "nam/checks.h"
#include "nam/simd/simd.h"

#include <cmath>
#include <stdexcept>

namespace nam
{
namespace activations
{

// The functions run on the vector kernels of the tier in use (nam/simd); their
// accuracy is described there (nam/simd/kernels/activations.cpp).

void ActivationTanh::Apply(float* data, long count) const
{
  simd::kernels().tanh(data, count);
}

void ActivationSigmoid::Apply(float* data, long count) const
{
  simd::kernels().sigmoid(data, count);
}

void ActivationSwish::Apply(float* data, long count) const
{
  simd::kernels().silu(data, count);
}

void ActivationHardTanh::Apply(float* data, long count) const
{
  simd::kernels().hard_tanh(data, count);
}

// A ratio of polynomials in x and |x|, with no branches. Everything but the leading x is even, so
// fast_tanh(-x) is -fast_tanh(x), and the denominator is at least 2.4450665, so x = 0 gives 0
// without a division by zero.
float fast_tanh(float x)
{
  const float a = std::fabs(x);
  const float x2 = x * x;
  return x * (2.4555075f + 2.4555075f * a + (0.89322984f + 0.82122666f * a) * x2)
         / (2.4450665f + (2.4450665f + x2) * std::fabs(x + 0.8146427f * x * a));
}

void ActivationFastTanh::Apply(float* data, long count) const
{
  simd::kernels().fast_tanh(data, count);
}

void ActivationReLU::Apply(float* data, long count) const
{
  simd::kernels().relu(data, count);
}

void ActivationLeakyReLU::Apply(float* data, long count) const
{
  simd::kernels().leaky_relu(data, count, negative_slope);
}

// The braces make a vector that holds slope as its one element; parentheses would take slope as an
// element count.
ActivationPReLU::ActivationPReLU(float slope)
: negative_slopes{slope}
{
}

ActivationPReLU::ActivationPReLU(std::vector<float> slopes)
: negative_slopes(std::move(slopes))
{
  // Apply on a matrix takes the row modulo the number of slopes, so an empty list would divide by
  // zero there.
  if (negative_slopes.empty())
    throw std::runtime_error("PReLU needs at least one negative slope");
}

void ActivationPReLU::Apply(float* data, long count) const
{
  simd::kernels().prelu(data, count, negative_slopes.data(), static_cast<long>(negative_slopes.size()));
}

// Slopes belong to rows, which are the channels. One slope, or exactly one per row, lines up with
// the flat data and goes to the kernel in a single call; other counts need the loop below.
void ActivationPReLU::Apply(Eigen::MatrixXf& matrix) const
{
  const long rows = static_cast<long>(matrix.rows());
  const long n = static_cast<long>(negative_slopes.size());
  if (n == 1 || n == rows)
  {
    // Flat position i of a column-major matrix is in row i modulo rows.
    Apply(matrix.data(), static_cast<long>(matrix.size()));
    return;
  }
  // The slope index restarts at the top of each column. With 4 rows and 3 slopes, row 3 uses slope
  // 0 again; with 4 rows and 6 slopes, slopes 4 and 5 go unused instead of running on into the
  // next column.
  for (Eigen::Index c = 0; c < matrix.cols(); ++c)
  {
    float* col = matrix.col(c).data();
    for (long r = 0; r < rows; ++r)
    {
      const float s = negative_slopes[static_cast<size_t>(r % n)];
      col[r] = col[r] > 0.0f ? col[r] : col[r] * s;
    }
  }
}

void ActivationHardSwish::Apply(float* data, long count) const
{
  simd::kernels().hard_swish(data, count);
}

void ActivationLeakyHardTanh::Apply(float* data, long count) const
{
  simd::kernels().leaky_hard_tanh(data, count, min_val, max_val, min_slope, max_slope);
}

void ActivationSoftsign::Apply(float* data, long count) const
{
  simd::kernels().softsign(data, count);
}

// ---------------------------------------------------------------------------
// Singletons, registry, name table.
// ---------------------------------------------------------------------------

namespace
{

// The shared instances, with the default parameters. These values match the fallbacks in
// parse_activation_spec and make_activation, so change them together, or the string and object
// forms of a config will give different curves.
struct Singletons
{
  ActivationTanh tanh;
  ActivationHardTanh hardTanh;
  ActivationFastTanh fastTanh;
  ActivationReLU relu;
  ActivationLeakyReLU leakyRelu{0.01f};
  ActivationPReLU prelu{0.01f};
  ActivationSigmoid sigmoid;
  ActivationSwish swish;
  ActivationHardSwish hardSwish;
  ActivationLeakyHardTanh leakyHardTanh{-1.0f, 1.0f, 0.01f, 0.01f};
  ActivationSoftsign softsign;
};

Singletons& singletons()
{
  // Never destroyed: layers of models that outlive static destruction may still
  // hold pointers to these.
  static Singletons* s = new Singletons();
  return *s;
}

// The spellings a config may use, matched with case. LeakyHardtanh and LeakyHardTanh give the same
// type, but the registry holds only the first, so a config name must go through lookup before it
// can serve as a registry key.
const std::unordered_map<std::string, ActivationType>& name_table()
{
  static const std::unordered_map<std::string, ActivationType> table = {
    {"Tanh", ActivationType::Tanh},
    {"Hardtanh", ActivationType::Hardtanh},
    {"Fasttanh", ActivationType::Fasttanh},
    {"ReLU", ActivationType::ReLU},
    {"LeakyReLU", ActivationType::LeakyReLU},
    {"PReLU", ActivationType::PReLU},
    {"Sigmoid", ActivationType::Sigmoid},
    {"SiLU", ActivationType::SiLU},
    {"Hardswish", ActivationType::Hardswish},
    {"LeakyHardtanh", ActivationType::LeakyHardtanh},
    {"LeakyHardTanh", ActivationType::LeakyHardtanh},
    {"Softsign", ActivationType::Softsign},
  };
  return table;
}

ActivationType lookup(const std::string& name)
{
  const auto& table = name_table();
  const auto it = table.find(name);
  if (it == table.end())
    throw std::runtime_error("Unknown activation type: " + name);
  return it->second;
}

// Reads a double first so that a value such as 1e39, which a float can't hold, is still intact
// when it is checked. The get stands outside the try, so a value that isn't a number keeps the
// JSON library's own type error.
float read_param(const nlohmann::json& v)
{
  const double d = v.get<double>();
  try
  {
    return checked_float(d);
  }
  catch (const std::runtime_error&)
  {
    throw std::runtime_error("Activation parameter is not a finite single-precision number");
  }
}

// The fallback covers only an absent key. A key that is present with null is still read, and
// fails.
float read_param_or(const nlohmann::json& obj, const char* key, float fallback)
{
  const auto it = obj.find(key);
  return it == obj.end() ? fallback : read_param(*it);
}

// Built when this unit is loaded, before any model.
[[maybe_unused]] const bool kRegistryReady = !activation_registry().empty();

} // namespace

// The deleter does nothing because the pointer doesn't own the object: the activation must outlive
// every copy of the pointer.
std::shared_ptr<Activation> make_singleton_ptr(Activation& activation)
{
  return std::shared_ptr<Activation>(&activation, [](Activation*) {});
}

// Built once, on the first call. The map itself is destroyed at exit, but pointers copied out of
// it stay usable because the instances they point to are not.
const std::unordered_map<std::string, std::shared_ptr<Activation>>& activation_registry()
{
  static const std::unordered_map<std::string, std::shared_ptr<Activation>> registry = [] {
    Singletons& s = singletons();
    return std::unordered_map<std::string, std::shared_ptr<Activation>>{
      {"Tanh", make_singleton_ptr(s.tanh)},
      {"Hardtanh", make_singleton_ptr(s.hardTanh)},
      {"Fasttanh", make_singleton_ptr(s.fastTanh)},
      {"ReLU", make_singleton_ptr(s.relu)},
      {"LeakyReLU", make_singleton_ptr(s.leakyRelu)},
      {"PReLU", make_singleton_ptr(s.prelu)},
      {"Sigmoid", make_singleton_ptr(s.sigmoid)},
      {"SiLU", make_singleton_ptr(s.swish)},
      {"Hardswish", make_singleton_ptr(s.hardSwish)},
      {"LeakyHardtanh", make_singleton_ptr(s.leakyHardTanh)},
      {"Softsign", make_singleton_ptr(s.softsign)},
    };
  }();
  return registry;
}

// Accepts a bare name or an object with a type key. A bare name leaves every parameter unset,
// which make_activation reads as the defaults; keys that the type doesn't use are ignored.
ActivationSpec parse_activation_spec(const nlohmann::json& value)
{
  ActivationSpec setting;
  if (value.is_string())
  {
    setting.type = lookup(value.get<std::string>());
    return setting;
  }
  if (!value.is_object())
    throw std::runtime_error("Invalid activation config: expected string or object");

  setting.type = lookup(value.at("type").get<std::string>());
  switch (setting.type)
  {
    // If both keys are present, negative_slope wins and the list isn't read. With neither, both
    // fields stay unset and make_activation uses 0.01.
    case ActivationType::PReLU:
      if (value.contains("negative_slope"))
        setting.negative_slope = read_param(value.at("negative_slope"));
      else if (value.contains("negative_slopes"))
      {
        const auto& list = value.at("negative_slopes");
        // The library iterates over a bare number as if it were one element, so without this test
        // "negative_slopes": 0.2 would pass as a list of one.
        if (!list.is_array())
          (void)list.get<std::vector<float>>(); // the JSON library's type error
        std::vector<float> slopes;
        slopes.reserve(list.size());
        for (const auto& s : list)
          slopes.push_back(read_param(s));
        if (slopes.empty())
          throw std::runtime_error("PReLU negative_slopes must not be empty");
        setting.negative_slopes = std::move(slopes);
      }
      break;
    // The object form fills the field even when the key is absent, so it leads to a new object
    // with slope 0.01, where the bare name leads to the shared instance with the same curve.
    case ActivationType::LeakyReLU: setting.negative_slope = read_param_or(value, "negative_slope", 0.01f); break;
    case ActivationType::LeakyHardtanh:
      setting.min_val = read_param_or(value, "min_val", -1.0f);
      setting.max_val = read_param_or(value, "max_val", 1.0f);
      setting.min_slope = read_param_or(value, "min_slope", 0.01f);
      setting.max_slope = read_param_or(value, "max_slope", 0.01f);
      break;
    case ActivationType::Tanh:
    case ActivationType::Hardtanh:
    case ActivationType::Fasttanh:
    case ActivationType::ReLU:
    case ActivationType::Sigmoid:
    case ActivationType::SiLU:
    case ActivationType::Hardswish:
    case ActivationType::Softsign: break; // no parameters
  }
  return setting;
}

std::shared_ptr<Activation> make_activation(const ActivationSpec& setting)
{
  const auto& reg = activation_registry();
  switch (setting.type)
  {
    case ActivationType::Tanh: return reg.at("Tanh");
    case ActivationType::Hardtanh: return reg.at("Hardtanh");
    case ActivationType::Fasttanh: return reg.at("Fasttanh");
    case ActivationType::ReLU: return reg.at("ReLU");
    case ActivationType::Sigmoid: return reg.at("Sigmoid");
    case ActivationType::SiLU: return reg.at("SiLU");
    case ActivationType::Hardswish: return reg.at("Hardswish");
    case ActivationType::Softsign: return reg.at("Softsign");
    case ActivationType::LeakyReLU:
      if (setting.negative_slope)
        return std::make_shared<ActivationLeakyReLU>(*setting.negative_slope);
      return reg.at("LeakyReLU");
    case ActivationType::PReLU:
      // The list comes first here, so a spec filled in by hand with both fields uses the list,
      // unlike a config with both keys.
      if (setting.negative_slopes)
        return std::make_shared<ActivationPReLU>(*setting.negative_slopes);
      if (setting.negative_slope)
        return std::make_shared<ActivationPReLU>(*setting.negative_slope);
      return std::make_shared<ActivationPReLU>(0.01f);
    case ActivationType::LeakyHardtanh:
      return std::make_shared<ActivationLeakyHardTanh>(setting.min_val.value_or(-1.0f), setting.max_val.value_or(1.0f),
                                                       setting.min_slope.value_or(0.01f),
                                                       setting.max_slope.value_or(0.01f));
  }
  // Reached only by a type value outside the cases above; the result is then a null pointer.
  return {};
}

// Only a PReLU with a slope list can fail. For 8 channels, Flat accepts 1, 2, 4 or 8 slopes, since
// other counts would drift against the channels, while the other mode accepts 1, or 8 and more.
void check_activation_channels(const ActivationSpec& setting, int channels, SlopeRows rows, const std::string& layer)
{
  if (setting.type != ActivationType::PReLU || !setting.negative_slopes)
    return;
  const size_t n = setting.negative_slopes->size();
  // A negative count becomes 0, as the plain cast would turn it into a huge number that passes n
  // <= c.
  const size_t c = static_cast<size_t>(std::max(channels, 0));
  // The test n >= 1 must precede c % n to avoid a division by zero, and n <= c rejects 0 channels,
  // for which the remainder alone would be 0.
  const bool fits = rows == SlopeRows::Flat ? n >= 1 && n <= c && c % n == 0 : n == 1 || n >= c;
  if (!fits)
    throw std::runtime_error("PReLU has " + std::to_string(n) + " negative slopes for " + std::to_string(channels)
                             + " channels; " + layer
                             + (rows == SlopeRows::Flat ? " needs one, one per channel, or a count that divides the channels"
                                                        : " needs one, or one per channel"));
}

std::shared_ptr<Activation> make_row_activation(const ActivationSpec& setting, int rows)
{
  check_activation_channels(setting, rows, SlopeRows::FirstPerRow, "a gated or blended layer");
  // Surplus slopes are cut from a copy, leaving the caller's spec as it was: 10 slopes for 4 rows
  // keep the first 4. With rows at 0 nothing is cut, since an empty list would make the PReLU
  // constructor throw.
  if (setting.type == ActivationType::PReLU && setting.negative_slopes && rows > 0
      && setting.negative_slopes->size() > static_cast<size_t>(rows))
  {
    ActivationSpec cut = setting;
    cut.negative_slopes->resize(static_cast<size_t>(rows));
    return make_activation(cut);
  }
  return make_activation(setting);
}

} // namespace activations
} // namespace nam
