#include "nam/activations/activations.h"

#include "tiers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

using namespace nam::activations;
using json = nlohmann::json;

namespace
{

float apply1(const Activation& a, float x)
{
  a.Apply(&x, 1);
  return x;
}

std::shared_ptr<Activation> make(const json& j)
{
  return make_activation(parse_activation_spec(j));
}

// Position of a float on the ordered line of all floats; -0 and +0 coincide.
std::int64_t ordered(float f)
{
  std::int32_t i;
  std::memcpy(&i, &f, sizeof i);
  return i < 0 ? -static_cast<std::int64_t>(i & 0x7fffffff) : static_cast<std::int64_t>(i);
}

std::uint64_t ulp_distance(float a, float b)
{
  if (std::isnan(a) || std::isnan(b))
    return std::isnan(a) && std::isnan(b) ? 0 : UINT64_MAX;
  const std::int64_t d = ordered(a) - ordered(b);
  return static_cast<std::uint64_t>(d < 0 ? -d : d);
}

float from_bits(std::uint32_t u)
{
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

std::string expect_runtime_error(const json& j)
{
  try
  {
    (void)parse_activation_spec(j);
  }
  catch (const std::runtime_error& e)
  {
    return e.what();
  }
  return "<no error>";
}

} // namespace

TEST(Activations, NamesAndSingletons)
{
  EXPECT_EQ(make("Tanh"), make(json{{"type", "Tanh"}}));
  EXPECT_EQ(make("Tanh").get(), activation_registry().at("Tanh").get());
  for (const char* name : {"Tanh", "Hardtanh", "Fasttanh", "ReLU", "Sigmoid", "SiLU", "Hardswish", "Softsign"})
    EXPECT_EQ(make(name), activation_registry().at(name)) << name;
  EXPECT_EQ(activation_registry().size(), 11u);

  EXPECT_EQ(expect_runtime_error("tanh"), "Unknown activation type: tanh");
  EXPECT_EQ(expect_runtime_error(json{{"type", "Nope"}}), "Unknown activation type: Nope");
  EXPECT_EQ(expect_runtime_error(5), "Invalid activation config: expected string or object");
  EXPECT_EQ(expect_runtime_error(json::array({"Tanh"})), "Invalid activation config: expected string or object");
  EXPECT_THROW(parse_activation_spec(json::object()), json::out_of_range); // no "type"
  EXPECT_THROW(parse_activation_spec(json{{"type", 3}}), json::type_error);

  EXPECT_EQ(parse_activation_spec("LeakyHardTanh").type, ActivationType::LeakyHardtanh);
  EXPECT_EQ(parse_activation_spec("LeakyHardtanh").type, ActivationType::LeakyHardtanh);
  auto lht = std::dynamic_pointer_cast<ActivationLeakyHardTanh>(make("LeakyHardTanh"));
  ASSERT_TRUE(lht);
  EXPECT_NE(lht, activation_registry().at("LeakyHardtanh"));
  EXPECT_EQ(lht->MinVal(), -1.0f);
  EXPECT_EQ(lht->MaxVal(), 1.0f);
  EXPECT_EQ(lht->MinSlope(), 0.01f);
  EXPECT_EQ(lht->MaxSlope(), 0.01f);

  EXPECT_EQ(make("LeakyReLU"), activation_registry().at("LeakyReLU"));
  auto lr = std::dynamic_pointer_cast<ActivationLeakyReLU>(make(json{{"type", "LeakyReLU"}}));
  ASSERT_TRUE(lr);
  EXPECT_NE(lr, activation_registry().at("LeakyReLU"));
  EXPECT_EQ(lr->NegativeSlope(), 0.01f);
  lr = std::dynamic_pointer_cast<ActivationLeakyReLU>(make(json{{"type", "LeakyReLU"}, {"negative_slope", 0.2}}));
  EXPECT_EQ(lr->NegativeSlope(), 0.2f);

  ActivationSpec bad;
  bad.type = static_cast<ActivationType>(42);
  EXPECT_EQ(make_activation(bad), nullptr);
}

TEST(Activations, PReLUSlopes)
{
  auto p = make(json{{"type", "PReLU"}, {"negative_slopes", {0.1, 0.2}}});
  Eigen::MatrixXf m(2, 4);
  m.setConstant(-1.0f);
  p->Apply(m.data(), 8);
  for (int c = 0; c < 4; ++c)
  {
    EXPECT_FLOAT_EQ(m(0, c), -0.1f);
    EXPECT_FLOAT_EQ(m(1, c), -0.2f);
  }
  m.setConstant(-1.0f);
  p->Apply(m); // whole-matrix form: row c uses slope c
  EXPECT_FLOAT_EQ(m(0, 3), -0.1f);
  EXPECT_FLOAT_EQ(m(1, 3), -0.2f);

  auto both = std::dynamic_pointer_cast<ActivationPReLU>(
    make(json{{"type", "PReLU"}, {"negative_slope", 0.3}, {"negative_slopes", {0.1}}}));
  ASSERT_EQ(both->NegativeSlopes().size(), 1u);
  EXPECT_FLOAT_EQ(both->NegativeSlopes()[0], 0.3f);
  // One slope on a several-row matrix applies everywhere.
  Eigen::MatrixXf m3 = Eigen::MatrixXf::Constant(3, 2, -2.0f);
  both->Apply(m3);
  EXPECT_TRUE((m3.array() == -0.6f).all());

  auto dflt = std::dynamic_pointer_cast<ActivationPReLU>(make(json{{"type", "PReLU"}}));
  EXPECT_FLOAT_EQ(dflt->NegativeSlopes().at(0), 0.01f);
  EXPECT_NE(dflt, activation_registry().at("PReLU"));

  // Empty lists are refused.
  EXPECT_THROW(parse_activation_spec(json{{"type", "PReLU"}, {"negative_slopes", json::array()}}), std::runtime_error);
  EXPECT_THROW(ActivationPReLU(std::vector<float>{}), std::runtime_error);
  EXPECT_THROW(parse_activation_spec(json{{"type", "PReLU"}, {"negative_slopes", 0.5}}), json::type_error);
}

// Where row c takes slope c (FirstPerRow): one slope, or at least one per channel.
// Where the block form picks slopes by position (Flat): a count that divides the
// channels, which gives every frame of channel c the same slope, and no other.
TEST(Activations, PReLUSlopeCountsForTheChannels)
{
  const json three = {{"type", "PReLU"}, {"negative_slopes", {0.1, 0.2, 0.3}}};
  const json two = {{"type", "PReLU"}, {"negative_slopes", {0.1, 0.2}}};
  const struct
  {
    json activation;
    int channels;
    SlopeRows rows;
    bool accepted;
  } cases[] = {
    {three, 3, SlopeRows::FirstPerRow, true},
    {three, 3, SlopeRows::Flat, true},
    {three, 4, SlopeRows::FirstPerRow, false},
    {three, 4, SlopeRows::Flat, false},
    {three, 2, SlopeRows::FirstPerRow, true},
    {three, 2, SlopeRows::Flat, false},
    {three, 6, SlopeRows::Flat, true},
    {three, 9, SlopeRows::Flat, true},
    {three, 8, SlopeRows::Flat, false},
    {two, 4, SlopeRows::Flat, true},
    {two, 4, SlopeRows::FirstPerRow, false},
    {two, 3, SlopeRows::Flat, false},
    {two, 1, SlopeRows::Flat, false},
    {{{"type", "PReLU"}, {"negative_slopes", {0.1}}}, 8, SlopeRows::Flat, true},
    {{{"type", "PReLU"}, {"negative_slope", 0.1}}, 8, SlopeRows::Flat, true},
    {{{"type", "PReLU"}}, 8, SlopeRows::Flat, true},
    {"Tanh", 8, SlopeRows::Flat, true},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.activation.dump() + " for " + std::to_string(c.channels) + " channels");
    const auto setting = parse_activation_spec(c.activation);
    if (c.accepted)
      EXPECT_NO_THROW(check_activation_channels(setting, c.channels, c.rows, "a layer"));
    else
      EXPECT_THROW(check_activation_channels(setting, c.channels, c.rows, "a layer"), std::runtime_error);
  }
}

TEST(Activations, ParametersMustBeFiniteFloats)
{
  EXPECT_THROW(parse_activation_spec(json{{"type", "LeakyReLU"}, {"negative_slope", 1e39}}), std::runtime_error);
  EXPECT_THROW(parse_activation_spec(json{{"type", "LeakyHardtanh"}, {"max_val", -1e300}}), std::runtime_error);
  EXPECT_THROW(parse_activation_spec(json{{"type", "LeakyReLU"}, {"negative_slope", "x"}}), json::type_error);
  EXPECT_THROW(parse_activation_spec(json{{"type", "PReLU"}, {"negative_slopes", {0.1, nullptr}}}), json::type_error);
}

TEST(Activations, EdgeValues)
{
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto& r = activation_registry();

  EXPECT_EQ(apply1(*r.at("ReLU"), -0.0f), 0.0f);
  EXPECT_EQ(apply1(*r.at("ReLU"), 2.5f), 2.5f);
  EXPECT_EQ(apply1(*r.at("ReLU"), nan), 0.0f); // NaN takes the non-positive branch
  EXPECT_EQ(apply1(*r.at("ReLU"), -inf), 0.0f);

  EXPECT_FLOAT_EQ(apply1(*r.at("LeakyReLU"), -2.0f), -0.02f);
  EXPECT_EQ(apply1(*r.at("LeakyReLU"), 3.0f), 3.0f);

  EXPECT_EQ(apply1(*r.at("Hardtanh"), -7.0f), -1.0f);
  EXPECT_EQ(apply1(*r.at("Hardtanh"), 7.0f), 1.0f);
  EXPECT_EQ(apply1(*r.at("Hardtanh"), 0.25f), 0.25f);
  EXPECT_EQ(apply1(*r.at("Hardtanh"), inf), 1.0f);

  EXPECT_EQ(apply1(*r.at("Hardswish"), -3.0f), 0.0f);
  EXPECT_EQ(apply1(*r.at("Hardswish"), 3.0f), 6.0f * 3.0f * 0.16666667f);
  EXPECT_EQ(apply1(*r.at("Hardswish"), 1.0f), 4.0f * 1.0f * 0.16666667f);
  EXPECT_EQ(apply1(*r.at("Hardswish"), -10.0f), -0.0f);
  EXPECT_EQ(apply1(*r.at("Hardswish"), 10.0f), 10.0f);

  ActivationLeakyHardTanh lht;
  EXPECT_FLOAT_EQ(apply1(lht, 2.0f), 1.01f);
  EXPECT_FLOAT_EQ(apply1(lht, -2.0f), -1.01f);
  EXPECT_EQ(apply1(lht, 0.5f), 0.5f);

  EXPECT_EQ(apply1(*r.at("Softsign"), 1.0f), 0.5f);
  EXPECT_EQ(apply1(*r.at("Softsign"), -3.0f), -0.75f);
  EXPECT_EQ(apply1(*r.at("Softsign"), 0.0f), 0.0f);

  EXPECT_EQ(apply1(*r.at("Sigmoid"), 0.0f), 0.5f);
  EXPECT_EQ(apply1(*r.at("Sigmoid"), -inf), 0.0f);
  EXPECT_EQ(apply1(*r.at("Sigmoid"), inf), 1.0f);
  EXPECT_EQ(apply1(*r.at("Sigmoid"), -200.0f), 0.0f);
  EXPECT_EQ(apply1(*r.at("SiLU"), 0.0f), 0.0f);
  EXPECT_EQ(apply1(*r.at("SiLU"), 100.0f), 100.0f);
  EXPECT_EQ(apply1(*r.at("Tanh"), -0.0f), -0.0f);
  EXPECT_TRUE(std::signbit(apply1(*r.at("Tanh"), -0.0f)));
  EXPECT_EQ(apply1(*r.at("Tanh"), inf), 1.0f);
  EXPECT_EQ(apply1(*r.at("Tanh"), -inf), -1.0f);
  EXPECT_TRUE(std::isnan(apply1(*r.at("Tanh"), nan)));
  EXPECT_TRUE(std::isnan(apply1(*r.at("Sigmoid"), nan)));

  const Activation& ft = *r.at("Fasttanh");
  EXPECT_EQ(apply1(ft, 0.0f), 0.0f);
  EXPECT_NEAR(apply1(ft, 1.0f), std::tanh(1.0f), 0.001f);
  for (float x : {0.1f, 0.7f, 1.3f, 2.9f, 8.0f, 100.0f})
    EXPECT_EQ(apply1(ft, -x), -apply1(ft, x)) << x;
}

// The vectorised loop of Fasttanh gives exactly the scalar expression's bits.
TEST(Activations, FasttanhIsBitExactToItsExpression)
{
  auto expr = [](float x) {
    volatile float a = std::fabs(x);
    volatile float x2 = x * x;
    volatile float num = 2.4555075f + 2.4555075f * a + (0.89322984f + 0.82122666f * a) * x2;
    volatile float inner = x + 0.8146427f * x * a;
    volatile float den = 2.4450665f + (2.4450665f + x2) * std::fabs(inner);
    volatile float top = x * num;
    return top / den;
  };
  std::vector<float> xs;
  for (std::uint32_t u = 0; u < 0xFFFFFFFFu - 40009u; u += 40009u)
  {
    const float x = from_bits(u);
    if (std::isfinite(x) && std::fabs(x) < 1e18f)
      xs.push_back(x);
  }
  for (auto tier : nam_test::supported_tiers())
  {
    nam_test::ScopedTier scope(tier);
    std::vector<float> ys = xs;
    activation_registry().at("Fasttanh")->Apply(ys.data(), static_cast<long>(ys.size()));
    for (size_t i = 0; i < xs.size(); ++i)
    {
      const float e = expr(xs[i]);
      ASSERT_TRUE(std::memcmp(&e, &ys[i], sizeof e) == 0 || (std::isnan(e) && std::isnan(ys[i])))
        << nam::simd::tier_name(tier) << ": " << xs[i] << " " << e << " " << ys[i];
    }
  }
  // The constants are the documented bit patterns.
  EXPECT_EQ(2.4555075f, from_bits(0x401D2709));
  EXPECT_EQ(0.89322984f, from_bits(0x3F64AAB6));
  EXPECT_EQ(0.82122666f, from_bits(0x3F523BE9));
  EXPECT_EQ(2.4450665f, from_bits(0x401C7BF8));
  EXPECT_EQ(0.8146427f, from_bits(0x3F508C6D));
}

namespace
{

// The points at which the vectorised Tanh, Sigmoid and SiLU are held to the C
// library: a stride through every bit pattern (both signs, the subnormals
// included), the smallest subnormals, every special value, the region where
// the exponential overflows or underflows, and the neighbourhoods of the points
// where the vector routines switch formula or saturate (the tanh polynomial's
// end, the first step of the exponential's range reduction, and where tanh
// rounds to 1). The count is odd, so that the vector tails are covered too.
struct Sweep
{
  std::uint64_t bitStride;  // step through all 2^32 bit patterns
  std::uint32_t subnormals; // smallest subnormals of each sign
  int overflowStep;         // in floats, through [80, 110) and its negative
  int neighbours;           // floats on each side of each switch point
};

std::vector<float> sweep_points(const Sweep& s)
{
  std::vector<float> xs;
  for (std::uint64_t u = 0; u <= 0xFFFFFFFFull; u += s.bitStride)
    xs.push_back(from_bits(static_cast<std::uint32_t>(u)));
  for (std::uint32_t u = 0; u < s.subnormals; ++u)
  {
    xs.push_back(from_bits(u));
    xs.push_back(from_bits(0x80000000u | u));
  }
  for (float x : {0.0f, -0.0f, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                  std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::denorm_min(),
                  std::numeric_limits<float>::min(), std::numeric_limits<float>::max(),
                  -std::numeric_limits<float>::max(), 88.72283f, -88.72283f, 88.7228394f, -88.7228394f, 87.33654f,
                  -87.33654f, 103.97208f, -103.97208f, 9.010913f, 0.0625f, -0.0625f, 0.06249999f})
    xs.push_back(x);
  for (float x = 80.0f; x < 110.0f;)
  {
    xs.push_back(x);
    xs.push_back(-x);
    for (int i = 0; i < s.overflowStep; ++i)
      x = std::nextafter(x, 200.0f);
  }
  for (float centre : {0.55f, 0.17328680f, 0.34657359f, 9.01091290f, 9.5f})
  {
    float up = centre, down = centre;
    for (int i = 0; i < s.neighbours; ++i)
    {
      up = std::nextafter(up, 100.0f);
      down = std::nextafter(down, 0.0f);
      for (float v : {up, down, -up, -down})
        xs.push_back(v);
    }
  }
  if (xs.size() % 2 == 0)
    xs.push_back(1.0f);
  return xs;
}

// Tanh, Sigmoid and SiLU within 4 ulp of the C library at every point of the
// sweep, on every kernel tier; short arrays (the tail path) agree with long ones.
void expect_c_library_accuracy(const Sweep& sweep)
{
  const std::vector<float> xs = sweep_points(sweep);
  ASSERT_GT(xs.size(), 1032u);
  struct Case
  {
    const char* name;
    float (*ref)(float);
  };
  const Case cases[] = {
    {"Tanh", [](float x) { return std::tanh(x); }},
    {"Sigmoid", [](float x) { return 1.0f / (1.0f + std::exp(-x)); }},
    {"SiLU", [](float x) { return (1.0f / (1.0f + std::exp(-x))) * x; }},
  };
  for (auto tier : nam_test::supported_tiers())
  for (const Case& c : cases)
  {
    nam_test::ScopedTier scope(tier);
    SCOPED_TRACE(nam::simd::tier_name(tier));
    std::vector<float> ys = xs;
    activation_registry().at(c.name)->Apply(ys.data(), static_cast<long>(ys.size()));
    std::uint64_t worst = 0;
    float worstX = 0.0f;
    for (size_t i = 0; i < xs.size(); ++i)
    {
      const std::uint64_t d = ulp_distance(ys[i], c.ref(xs[i]));
      if (d > worst)
      {
        worst = d;
        worstX = xs[i];
      }
    }
    EXPECT_LE(worst, 4u) << c.name << " at x = " << worstX;
    for (long len = 1; len <= 17; ++len)
    {
      std::vector<float> part(xs.begin() + 1000, xs.begin() + 1000 + len);
      activation_registry().at(c.name)->Apply(part.data(), len);
      std::vector<float> whole(xs.begin() + 1000, xs.begin() + 1032);
      activation_registry().at(c.name)->Apply(whole.data(), 32);
      for (long i = 0; i < len; ++i)
        EXPECT_EQ(ordered(part[i]), ordered(whole[i]));
    }
  }
}

} // namespace

// Every special value and switch point with a few neighbours, over a coarse
// grid of the whole range: light enough for the emulated CPUs.
TEST(Activations, VectorisedFunctionsMatchTheCLibraryOnACoarseSweep)
{
  expect_c_library_accuracy({65537, 256, 4099, 256});
}

// The dense sweep: every float of the overflow region, 20,000 on each side of
// each switch point, one bit pattern in 997. Run natively only
// (tests/nam/CMakeLists.txt).
TEST(Activations, VectorisedFunctionsMatchTheCLibrary)
{
  expect_c_library_accuracy({997, 4096, 1, 20000});
}

TEST(Activations, MatrixForms)
{
  Eigen::MatrixXf m = Eigen::MatrixXf::Constant(3, 5, -1.0f);
  activation_registry().at("ReLU")->Apply(m, 2); // only the first two columns
  EXPECT_TRUE((m.leftCols(2).array() == 0.0f).all());
  EXPECT_TRUE((m.rightCols(3).array() == -1.0f).all());
  activation_registry().at("Hardtanh")->Apply(m.block(0, 0, 3, 5));
  activation_registry().at("ReLU")->Apply(m);
  EXPECT_TRUE((m.array() == 0.0f).all());
}
