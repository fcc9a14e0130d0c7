#pragma once
// Element-wise nonlinearities of the convolutional models. Parameterless
// activations are process-wide singletons; those with parameters are made per
// use by make_activation. Apply works in place and allocates nothing.

#include <Eigen/Dense>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace nam
{
namespace activations
{

class Activation
{
public:
  virtual ~Activation() = default;
  // Applies the function to count consecutive values in place.
  virtual void Apply(float* data, long count) const = 0;
  // The first num_cols columns of a column-major channel x frame matrix.
  virtual void Apply(Eigen::MatrixXf& matrix, long num_cols) const { Apply(matrix.data(), matrix.rows() * num_cols); }
  // A matrix view whose columns are contiguous (outer stride == rows).
  virtual void Apply(Eigen::Block<Eigen::MatrixXf> block) const
  {
    for (Eigen::Index c = 0; c < block.cols(); ++c)
      Apply(block.col(c).data(), static_cast<long>(block.rows()));
  }
  // A whole channel x frame matrix.
  virtual void Apply(Eigen::MatrixXf& matrix) const { Apply(matrix.data(), static_cast<long>(matrix.size())); }
};

class ActivationTanh : public Activation
{
public:
  using Activation::Apply;
  void Apply(float* data, long count) const override;
};

class ActivationHardTanh : public Activation
{
public:
  using Activation::Apply;
  void Apply(float* data, long count) const override;
};

class ActivationFastTanh : public Activation
{
public:
  using Activation::Apply;
  void Apply(float* data, long count) const override;
};

class ActivationReLU : public Activation
{
public:
  using Activation::Apply;
  void Apply(float* data, long count) const override;
};

class ActivationLeakyReLU : public Activation
{
public:
  explicit ActivationLeakyReLU(float slope = 0.01f) : negative_slope(slope) {}
  using Activation::Apply;
  void Apply(float* data, long count) const override;
  float NegativeSlope() const { return negative_slope; }

private:
  float negative_slope;
};

class ActivationPReLU : public Activation
{
public:
  // Refuse empty slope lists with a runtime error.
  explicit ActivationPReLU(float slope);
  explicit ActivationPReLU(std::vector<float> slopes);
  using Activation::Apply;
  // Flat form: the value at position i uses slope i modulo the slope count.
  void Apply(float* data, long count) const override;
  // Whole-matrix form: row c uses slope c; with a single slope, that slope for
  // every row. Fewer slopes than rows were refused when the model was built;
  // should a list reach here anyway, the slopes are cycled over the rows.
  void Apply(Eigen::MatrixXf& matrix) const override;
  const std::vector<float>& NegativeSlopes() const { return negative_slopes; }

private:
  std::vector<float> negative_slopes;
};

class ActivationSigmoid : public Activation
{
public:
  using Activation::Apply;
  void Apply(float* data, long count) const override;
};

class ActivationSwish : public Activation
{
public:
  using Activation::Apply;
  void Apply(float* data, long count) const override;
};

class ActivationHardSwish : public Activation
{
public:
  using Activation::Apply;
  void Apply(float* data, long count) const override;
};

class ActivationLeakyHardTanh : public Activation
{
public:
  ActivationLeakyHardTanh(float lower = -1.0f, float upper = 1.0f, float lower_slope = 0.01f,
                          float upper_slope = 0.01f)
  : min_val(lower), max_val(upper), min_slope(lower_slope), max_slope(upper_slope)
  {
  }
  using Activation::Apply;
  void Apply(float* data, long count) const override;
  float MinVal() const { return min_val; }
  float MaxVal() const { return max_val; }
  float MinSlope() const { return min_slope; }
  float MaxSlope() const { return max_slope; }

private:
  float min_val, max_val, min_slope, max_slope;
};

class ActivationSoftsign : public Activation
{
public:
  using Activation::Apply;
  void Apply(float* data, long count) const override;
};

enum class ActivationType
{
  Tanh = 0,
  Hardtanh = 1,
  Fasttanh = 2,
  ReLU = 3,
  LeakyReLU = 4,
  PReLU = 5,
  Sigmoid = 6,
  SiLU = 7,
  Hardswish = 8,
  LeakyHardtanh = 9,
  Softsign = 10,
};

struct ActivationSpec
{
  ActivationType type = ActivationType::Tanh;
  std::optional<float> negative_slope;
  std::optional<std::vector<float>> negative_slopes;
  std::optional<float> min_val;
  std::optional<float> max_val;
  std::optional<float> min_slope;
  std::optional<float> max_slope;

  ActivationSpec() = default;
  explicit ActivationSpec(ActivationType t) : type(t) {}
};

// Reads a name ("Tanh") or an object ({"type": "LeakyReLU", ...}).
// Errors: "Unknown activation type: <name>", "Invalid activation config:
// expected string or object", the JSON library's type errors; an object without
// "type" gives the JSON library's out-of-range error; a parameter that is not a
// finite float, or an empty "negative_slopes", is a runtime error.
ActivationSpec parse_activation_spec(const nlohmann::json& value);

// The shared singleton or a new object; empty for a type outside the enumeration.
std::shared_ptr<Activation> make_activation(const ActivationSpec& setting);

// Wraps a process-wide activation in a shared pointer that never deletes it.
std::shared_ptr<Activation> make_singleton_ptr(Activation& activation);

// Configuration name -> singleton, for the eleven names.
const std::unordered_map<std::string, std::shared_ptr<Activation>>& activation_registry();

// Checks a PReLU's slope count against the `channels` rows it acts on, so that each
// value takes a slope of its own channel whatever the length of the block; otherwise
// this throws a runtime error naming both counts and `layer` ("PReLU has 3 negative
// slopes for 4 channels; <layer> needs ..."). Other activations pass. Which counts fit
// depends on how the slopes are read:
enum class SlopeRows
{
  // The whole-matrix form, or lists cut to the channels (gated and blended
  // WaveNet layers): row c takes slope c, so it needs one slope or at least one per
  // channel; slopes beyond the channels are never read.
  FirstPerRow,
  // The flat form over a block's channels x frames (the ConvNet, ungated WaveNet
  // layers, the WaveNet head): value i takes slope i modulo the count. Frame t of
  // channel c is value t x channels + c, whose slope is slope c modulo the count for
  // every t exactly when the count divides the channels (one slope and one per
  // channel among them); any other count would make the output depend on the block
  // length, and is refused.
  Flat,
};
void check_activation_channels(const ActivationSpec& setting, int channels, SlopeRows rows, const std::string& layer);

// An activation whose flat Apply on a matrix of `rows` rows gives the
// whole-matrix result, for a gated or blended WaveNet layer: checked as above
// (FirstPerRow), with a PReLU slope list longer than `rows` cut to its first
// `rows` slopes (row c takes slope c).
std::shared_ptr<Activation> make_row_activation(const ActivationSpec& setting, int rows);

// Scalar reference of Fasttanh (the vectorised loop computes the same expression).
float fast_tanh(float x);

} // namespace activations
} // namespace nam
