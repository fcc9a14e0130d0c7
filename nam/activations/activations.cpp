#include "nam/activations/activations.h"
#include "nam/checks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#if defined(__SSE4_1__)
#include <smmintrin.h>
#define NAM_ACT_SSE 1
#else
#define NAM_ACT_SSE 0
#endif

namespace nam
{
namespace activations
{

// ---------------------------------------------------------------------------
// Vectorised tanh, sigmoid and SiLU.
//
// These three are evaluated four floats at a time. Checked against the C
// library over every one of the 2^32 float bit patterns, Tanh is within 2 ulp
// of tanhf, Sigmoid within 2 ulp and SiLU within 3 ulp of the plain float
// expression 1 / (1 + expf(-x)) (times x).
//
// Tanh works in single precision. It is odd, so it works on a = |x| and puts
// the sign back at the end:
//  - a < 0.55: tanh(a) = a + a * t * P(t), t = a^2, P a degree-4 minimax
//    polynomial for (tanh(a) / a - 1) / a^2. The correction a * t * P(t) is at
//    most a tenth of a, so its rounding barely shows in the sum.
//  - otherwise: tanh(a) = 1 - 2 / (e^{2a} + 1). Above 0.55 the subtracted term
//    is below 1/2, so the subtraction does not magnify its error. From
//    2a = 19 on the result rounds to 1, so the argument is clamped there, which
//    also takes care of infinity.
// NaN takes the polynomial branch and comes out as NaN; -0 keeps its sign.
// ---------------------------------------------------------------------------

namespace
{

#if NAM_ACT_SSE

constexpr float kLog2e = 1.44269504f;
constexpr float kLn2 = 0.693147182f;
// Adding this rounds a float of magnitude below 2^22 to an integer k and leaves
// k + 127, the biased exponent of 2^k, in the low mantissa bits.
constexpr float kRoundMagic = 12583039.0f; // 1.5 * 2^23 + 127

// e^r = 1 + r + r^2 * (0.5 + r * (kExp1 + r * (kExp2 + r * (kExp3 + r * kExp4))))
// on |r| <= 0.35.
constexpr float kExp1 = 0.166665733f;
constexpr float kExp2 = 0.0416665487f;
constexpr float kExp3 = 0.00836377405f;
constexpr float kExp4 = 0.00139269268f;

// tanh(a) = a + a * t * (kTanh0 + t * (kTanh1 + ...)), t = a^2, on a < 0.55.
constexpr float kTanh0 = -0.333333313f;
constexpr float kTanh1 = 0.133331135f;
constexpr float kTanh2 = -0.0539094284f;
constexpr float kTanh3 = 0.0213093888f;
constexpr float kTanh4 = -0.00661022775f;
constexpr float kTanhSmall = 0.55f;
constexpr float kTanhMaxTwice = 19.0f; // 1 - 2 / (e^19 + 1) rounds to 1

inline __m128 madd(__m128 a, __m128 b, __m128 c)
{
  return _mm_add_ps(_mm_mul_ps(a, b), c);
}

// e^y for y in [0, 19], as 2^k * e^r with k the integer nearest y / ln 2 and
// |r| <= ln 2 / 2, e^r = 1 + r + r^2 * Q(r) with a degree-4 minimax Q. Taking
// k * ln 2 with a single float constant leaves an absolute error of about
// 2^-24 * y in r, so e^y is only good to a few ulp for the larger y. Tanh uses
// it through 2 / (e^y + 1), which shrinks quickly as y grows and keeps that
// error below half an ulp of the result; the cheaper reduction costs nothing.
inline __m128 exp_for_tanh(__m128 y)
{
  const __m128 magic = _mm_set1_ps(kRoundMagic);
  const __m128 kb = _mm_add_ps(_mm_mul_ps(y, _mm_set1_ps(kLog2e)), magic);
  const __m128 k = _mm_sub_ps(kb, magic);
  const __m128 r = _mm_sub_ps(y, _mm_mul_ps(k, _mm_set1_ps(kLn2)));
  // Estrin's scheme: shorter dependency chains than Horner's.
  const __m128 r2 = _mm_mul_ps(r, r);
  const __m128 lo = madd(_mm_set1_ps(kExp1), r, _mm_set1_ps(0.5f));
  const __m128 hi = madd(_mm_set1_ps(kExp4), r2, madd(_mm_set1_ps(kExp3), r, _mm_set1_ps(kExp2)));
  const __m128 q = madd(hi, r2, lo);
  // 1 + (r + r^2 q): the inner sum is small, so the only sizeable rounding is
  // the final one.
  const __m128 er = _mm_add_ps(_mm_set1_ps(1.0f), madd(r2, q, r));
  // 2^k from the biased exponent left in kb's low bits.
  return _mm_mul_ps(er, _mm_castsi128_ps(_mm_slli_epi32(_mm_castps_si128(kb), 23)));
}

inline __m128 tanh_ps(__m128 x)
{
  const __m128 signMask = _mm_set1_ps(-0.0f);
  const __m128 a = _mm_andnot_ps(signMask, x);
  const __m128 useBig = _mm_cmpge_ps(a, _mm_set1_ps(kTanhSmall)); // false for NaN
  // Runs of values on one side of the threshold skip the other branch.
  const int which = _mm_movemask_ps(useBig);

  __m128 small = _mm_setzero_ps();
  if (which != 0xF)
  {
    const __m128 t = _mm_mul_ps(a, a);
    const __m128 t2 = _mm_mul_ps(t, t);
    const __m128 lo = madd(_mm_set1_ps(kTanh1), t, _mm_set1_ps(kTanh0));
    const __m128 hi = madd(_mm_set1_ps(kTanh4), t2, madd(_mm_set1_ps(kTanh3), t, _mm_set1_ps(kTanh2)));
    const __m128 p = madd(hi, t2, lo);
    small = madd(a, _mm_mul_ps(t, p), a);
  }
  __m128 big = _mm_setzero_ps();
  if (which != 0)
  {
    // min returns its second operand for NaN, so NaN lanes compute a finite
    // value here; they are taken from the polynomial branch.
    const __m128 e = exp_for_tanh(_mm_min_ps(_mm_add_ps(a, a), _mm_set1_ps(kTanhMaxTwice)));
    big = _mm_sub_ps(_mm_set1_ps(1.0f), _mm_div_ps(_mm_set1_ps(2.0f), _mm_add_ps(e, _mm_set1_ps(1.0f))));
  }
  return _mm_or_ps(_mm_blendv_ps(small, big, useBig), _mm_and_ps(x, signMask));
}

// Sigmoid and SiLU are compared with the plain float expression
// 1 / (1 + expf(-x)) (times x), whose own roundings (of 1 + e in particular)
// already put it up to about 3 ulp from the exact value. A single-precision
// exponential differing from expf in the last bit can push the difference past
// 4 ulp, so these two are evaluated in double precision: e^-x with a degree-6
// minimax polynomial (relative error about 4e-12) and the division in double,
// rounded once to float. The result is then within about half an ulp of the
// exact value, and within 2 ulp (Sigmoid) or 3 ulp (SiLU) of the expression.
//
// Where 1 / (1 + expf(-x)) is subnormal (x between about -104 and -87) the
// expression's float rounding loses most of the digits, and SiLU carries that
// loss into a normal result. Values there take the plain expression itself so
// that both functions give exactly what it gives. Real signals never come near
// that range, so the vector path is kept.
constexpr float kSubnormalSigmoidLo = -105.0f;
constexpr float kSubnormalSigmoidHi = -87.0f;
// expf overflows to infinity above this (the largest y with e^y <= FLT_MAX).
constexpr float kExpOverflow = 88.7228394f;

constexpr double kLog2eD = 1.4426950408889634;
constexpr double kLn2D = 0.6931471805599453;
// e^r = 1 + r + r^2 * (0.5 + r * (kExpD1 + ...)) on |r| <= 0.35.
constexpr double kExpD1 = 0.16666666722219042;
constexpr double kExpD2 = 0.041666666722200998;
constexpr double kExpD3 = 0.0083332970674287188;
constexpr double kExpD4 = 0.0013888852633922931;
constexpr double kExpD5 = 0.00019900441465296745;
constexpr double kExpD6 = 2.4860745193047496e-05;

inline __m128d madd(__m128d a, __m128d b, __m128d c)
{
  return _mm_add_pd(_mm_mul_pd(a, b), c);
}

// e^y for y in [-88, 88] (two lanes). k * ln 2 with |k| <= 127 is accurate to
// far below the polynomial's error, so no split of ln 2 is needed here.
inline __m128d exp_pd(__m128d y)
{
  const __m128d k = _mm_round_pd(_mm_mul_pd(y, _mm_set1_pd(kLog2eD)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m128d r = _mm_sub_pd(y, _mm_mul_pd(k, _mm_set1_pd(kLn2D)));
  const __m128d r2 = _mm_mul_pd(r, r);
  // Estrin's scheme: shorter dependency chains than Horner's.
  const __m128d q01 = madd(_mm_set1_pd(kExpD1), r, _mm_set1_pd(0.5));
  const __m128d q23 = madd(_mm_set1_pd(kExpD3), r, _mm_set1_pd(kExpD2));
  const __m128d q45 = madd(_mm_set1_pd(kExpD5), r, _mm_set1_pd(kExpD4));
  const __m128d q = madd(madd(_mm_set1_pd(kExpD6), r2, q45), _mm_mul_pd(r2, r2), madd(q23, r2, q01));
  const __m128d er = _mm_add_pd(_mm_set1_pd(1.0), madd(r2, q, r));
  const __m128i ki = _mm_cvtpd_epi32(k); // two int32 in the low half
  __m128i bits = _mm_unpacklo_epi32(_mm_add_epi32(ki, _mm_set1_epi32(1023)), _mm_setzero_si128());
  bits = _mm_slli_epi64(bits, 52);
  return _mm_mul_pd(er, _mm_castsi128_pd(bits));
}

// numerator / (1 + e^-x) for two lanes, with e^-x overflowing to infinity where
// expf does.
inline __m128d logistic_pd(__m128d x, __m128d numerator)
{
  const __m128d y = _mm_sub_pd(_mm_setzero_pd(), x);
  __m128d e = exp_pd(_mm_min_pd(_mm_max_pd(y, _mm_set1_pd(-88.0)), _mm_set1_pd(88.0)));
  e = _mm_blendv_pd(e, _mm_set1_pd(std::numeric_limits<double>::infinity()),
                    _mm_cmpgt_pd(y, _mm_set1_pd(static_cast<double>(kExpOverflow))));
  return _mm_div_pd(numerator, _mm_add_pd(_mm_set1_pd(1.0), e));
}

// Sigmoid (times x for SiLU) of four floats.
template <bool kTimesX>
inline __m128 logistic_ps(__m128 x)
{
  const __m128d xlo = _mm_cvtps_pd(x);
  const __m128d xhi = _mm_cvtps_pd(_mm_movehl_ps(x, x));
  const __m128d one = _mm_set1_pd(1.0);
  const __m128d lo = logistic_pd(xlo, kTimesX ? xlo : one);
  const __m128d hi = logistic_pd(xhi, kTimesX ? xhi : one);
  __m128 r = _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
  // NaN in, NaN out (the clamp above replaced it).
  r = _mm_blendv_ps(r, x, _mm_cmpunord_ps(x, x));
  const __m128 band = _mm_and_ps(_mm_cmpgt_ps(x, _mm_set1_ps(kSubnormalSigmoidLo)),
                                 _mm_cmplt_ps(x, _mm_set1_ps(kSubnormalSigmoidHi)));
  if (_mm_movemask_ps(band) != 0)
  {
    alignas(16) float xs[4], rs[4];
    _mm_store_ps(xs, x);
    _mm_store_ps(rs, r);
    for (int i = 0; i < 4; ++i)
      if (xs[i] > kSubnormalSigmoidLo && xs[i] < kSubnormalSigmoidHi)
      {
        const float s = 1.0f / (1.0f + std::exp(-xs[i]));
        rs[i] = kTimesX ? s * xs[i] : s;
      }
    r = _mm_load_ps(rs);
  }
  return r;
}

// Applies f to data[0..count) four at a time; the tail goes through a padded copy.
template <typename F>
inline void apply4(float* data, long count, F f)
{
  long i = 0;
  for (; i + 4 <= count; i += 4)
    _mm_storeu_ps(data + i, f(_mm_loadu_ps(data + i)));
  if (i < count)
  {
    alignas(16) float tmp[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    const long rest = count - i;
    std::memcpy(tmp, data + i, static_cast<size_t>(rest) * sizeof(float));
    _mm_store_ps(tmp, f(_mm_load_ps(tmp)));
    std::memcpy(data + i, tmp, static_cast<size_t>(rest) * sizeof(float));
  }
}

#endif // NAM_ACT_SSE

} // namespace

void ActivationTanh::Apply(float* data, long count) const
{
#if NAM_ACT_SSE
  apply4(data, count, [](__m128 x) { return tanh_ps(x); });
#else
  for (long i = 0; i < count; ++i)
    data[i] = std::tanh(data[i]);
#endif
}

void ActivationSigmoid::Apply(float* data, long count) const
{
#if NAM_ACT_SSE
  apply4(data, count, [](__m128 x) { return logistic_ps<false>(x); });
#else
  for (long i = 0; i < count; ++i)
    data[i] = 1.0f / (1.0f + std::exp(-data[i]));
#endif
}

void ActivationSwish::Apply(float* data, long count) const
{
#if NAM_ACT_SSE
  apply4(data, count, [](__m128 x) { return logistic_ps<true>(x); });
#else
  for (long i = 0; i < count; ++i)
    data[i] = (1.0f / (1.0f + std::exp(-data[i]))) * data[i];
#endif
}

void ActivationHardTanh::Apply(float* data, long count) const
{
  for (long i = 0; i < count; ++i)
  {
    const float x = data[i];
    data[i] = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
  }
}

namespace
{
// Internal, so that the loop below inlines it and vectorises.
inline float fast_tanh_value(float x)
{
  const float a = std::fabs(x);
  const float x2 = x * x;
  return x * (2.4555075f + 2.4555075f * a + (0.89322984f + 0.82122666f * a) * x2)
         / (2.4450665f + (2.4450665f + x2) * std::fabs(x + 0.8146427f * x * a));
}
} // namespace

float fast_tanh(float x)
{
  return fast_tanh_value(x);
}

void ActivationFastTanh::Apply(float* data, long count) const
{
  for (long i = 0; i < count; ++i)
    data[i] = fast_tanh_value(data[i]);
}

void ActivationReLU::Apply(float* data, long count) const
{
  for (long i = 0; i < count; ++i)
    data[i] = data[i] > 0.0f ? data[i] : 0.0f;
}

void ActivationLeakyReLU::Apply(float* data, long count) const
{
  const float s = negative_slope;
  for (long i = 0; i < count; ++i)
    data[i] = data[i] > 0.0f ? data[i] : data[i] * s;
}

ActivationPReLU::ActivationPReLU(float slope)
: negative_slopes{slope}
{
}

ActivationPReLU::ActivationPReLU(std::vector<float> slopes)
: negative_slopes(std::move(slopes))
{
  if (negative_slopes.empty())
    throw std::runtime_error("PReLU needs at least one negative slope");
}

void ActivationPReLU::Apply(float* data, long count) const
{
  const long n = static_cast<long>(negative_slopes.size());
  const float* s = negative_slopes.data();
  if (n == 1)
  {
    const float s0 = s[0];
    for (long i = 0; i < count; ++i)
      data[i] = data[i] > 0.0f ? data[i] : data[i] * s0;
    return;
  }
  // Position i uses slope i modulo n: walk the data in runs of n.
  for (long base = 0; base < count; base += n)
  {
    const long m = std::min(n, count - base);
    float* d = data + base;
    for (long j = 0; j < m; ++j)
      d[j] = d[j] > 0.0f ? d[j] : d[j] * s[j];
  }
}

void ActivationPReLU::Apply(Eigen::MatrixXf& matrix) const
{
  const long rows = static_cast<long>(matrix.rows());
  const long n = static_cast<long>(negative_slopes.size());
  for (Eigen::Index c = 0; c < matrix.cols(); ++c)
  {
    float* col = matrix.col(c).data();
    for (long r = 0; r < rows; ++r)
    {
      const float s = negative_slopes[static_cast<size_t>(n == 1 ? 0 : r % n)];
      col[r] = col[r] > 0.0f ? col[r] : col[r] * s;
    }
  }
}

void ActivationHardSwish::Apply(float* data, long count) const
{
  for (long i = 0; i < count; ++i)
  {
    const float x = data[i];
    const float y = x + 3.0f;
    const float c = y < 0.0f ? 0.0f : (y > 6.0f ? 6.0f : y);
    data[i] = c * x * 0.16666667f;
  }
}

void ActivationLeakyHardTanh::Apply(float* data, long count) const
{
  for (long i = 0; i < count; ++i)
  {
    const float x = data[i];
    if (x < min_val)
      data[i] = (x - min_val) * min_slope + min_val;
    else if (x > max_val)
      data[i] = (x - max_val) * max_slope + max_val;
  }
}

void ActivationSoftsign::Apply(float* data, long count) const
{
  for (long i = 0; i < count; ++i)
    data[i] = data[i] / (std::fabs(data[i]) + 1.0f);
}

// ---------------------------------------------------------------------------
// Singletons, registry, name table.
// ---------------------------------------------------------------------------

namespace
{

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

float read_param_or(const nlohmann::json& obj, const char* key, float fallback)
{
  const auto it = obj.find(key);
  return it == obj.end() ? fallback : read_param(*it);
}

// Built when this unit is loaded, before any model.
[[maybe_unused]] const bool kRegistryReady = !activation_registry().empty();

} // namespace

std::shared_ptr<Activation> make_singleton_ptr(Activation& activation)
{
  return std::shared_ptr<Activation>(&activation, [](Activation*) {});
}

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
    case ActivationType::PReLU:
      if (value.contains("negative_slope"))
        setting.negative_slope = read_param(value.at("negative_slope"));
      else if (value.contains("negative_slopes"))
      {
        const auto& list = value.at("negative_slopes");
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
    case ActivationType::LeakyReLU: setting.negative_slope = read_param_or(value, "negative_slope", 0.01f); break;
    case ActivationType::LeakyHardtanh:
      setting.min_val = read_param_or(value, "min_val", -1.0f);
      setting.max_val = read_param_or(value, "max_val", 1.0f);
      setting.min_slope = read_param_or(value, "min_slope", 0.01f);
      setting.max_slope = read_param_or(value, "max_slope", 0.01f);
      break;
    default: break;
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
  return {};
}

void check_activation_channels(const ActivationSpec& setting, int channels)
{
  if (setting.type != ActivationType::PReLU || !setting.negative_slopes)
    return;
  const size_t n = setting.negative_slopes->size();
  if (n > 1 && n < static_cast<size_t>(std::max(channels, 0)))
    throw std::runtime_error("PReLU has " + std::to_string(n) + " negative slopes for " + std::to_string(channels)
                             + " channels; a gated or blended layer needs one, or one per channel");
}

std::shared_ptr<Activation> make_row_activation(const ActivationSpec& setting, int rows)
{
  check_activation_channels(setting, rows);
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
