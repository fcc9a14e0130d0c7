#pragma once
// WaveNet test documents and a straightforward reference model.
//
// WnArray / WnModel describe a WaveNet configuration; to_json writes it as a
// document's "config". The reference (ref_wavenet) runs the whole signal at
// once, with plain loops: direct sums over the taps (oldest tap first, zeros
// before the first frame), reading the flat weight list in the documented
// order. It shares no code with the engine apart from the activation objects.

#include "model_writer.h"

#include "nam/activations/activations.h"

#include <Eigen/Dense>

#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace nam_test
{

struct WnFilm
{
  bool active = false;
  bool shift = true;
  int groups = 1;
};

// The eight FiLM places, in weight order.
inline const char* const kFilmKeys[8] = {"conv_pre_film",        "conv_post_film",       "input_mixin_pre_film",
                                         "input_mixin_post_film", "activation_pre_film",  "activation_post_film",
                                         "layer1x1_post_film",    "head1x1_post_film"};

struct WnArray
{
  int input_size = 1;
  int condition_size = 1;
  int channels = 4;
  int bottleneck = -1; // -1: not written (the reader uses channels)
  std::vector<int> kernel_sizes = {3, 3};
  std::vector<int> dilations = {1, 2};
  std::vector<json> activations = {"Tanh", "Tanh"};
  std::vector<std::string> gating = {"none", "none"};
  std::vector<json> secondary = {nullptr, nullptr}; // null: the default (Sigmoid)
  int head_size = 1;
  int head_kernel_size = 1;
  int head_dilation = 1;
  bool head_bias = true;
  bool legacy_head = false; // write "head_size"/"head_bias" instead of "head"
  int groups_input = 1;
  int groups_input_mixin = 1;
  bool layer1x1 = true;
  int layer1x1_groups = 1;
  bool head1x1 = false;
  int head1x1_out = 0;
  int head1x1_groups = 1;
  WnFilm films[8];

  int bn() const { return bottleneck < 0 ? channels : bottleneck; }
  int head_input() const { return head1x1 ? head1x1_out : bn(); }
  std::size_t layers() const { return dilations.size(); }
};

struct WnHead
{
  int channels = 3;
  int out_channels = 1;
  std::vector<int> kernel_sizes = {1};
  json activation = "ReLU";
};

struct WnModel
{
  int in_channels = 1;
  std::vector<WnArray> arrays;
  std::optional<WnHead> head;
  float head_scale = 0.5f;
  std::optional<ModelDocument> condition; // nested condition model
};

inline json to_json(const WnArray& a)
{
  json j = json::object();
  j["input_size"] = a.input_size;
  j["condition_size"] = a.condition_size;
  j["channels"] = a.channels;
  if (a.bottleneck >= 0)
    j["bottleneck"] = a.bottleneck;
  j["kernel_sizes"] = a.kernel_sizes;
  j["dilations"] = a.dilations;
  j["activation"] = a.activations;
  j["gating_mode"] = a.gating;
  bool anySecondary = false;
  for (const auto& s : a.secondary)
    anySecondary = anySecondary || !s.is_null();
  if (anySecondary)
  {
    json s = json::array();
    for (const auto& x : a.secondary)
      s.push_back(x.is_null() ? json("Sigmoid") : x);
    j["secondary_activation"] = s;
  }
  if (a.legacy_head)
  {
    j["head_size"] = a.head_size;
    j["head_bias"] = a.head_bias;
  }
  else
    j["head"] = {{"out_channels", a.head_size},
                 {"kernel_size", a.head_kernel_size},
                 {"bias", a.head_bias},
                 {"head_dilation", a.head_dilation}};
  j["groups_input"] = a.groups_input;
  j["groups_input_mixin"] = a.groups_input_mixin;
  j["layer1x1"] = {{"active", a.layer1x1}, {"groups", a.layer1x1_groups}};
  j["head1x1"] = {{"active", a.head1x1}, {"out_channels", a.head1x1 ? a.head1x1_out : a.channels},
                  {"groups", a.head1x1_groups}};
  for (int f = 0; f < 8; ++f)
    if (a.films[f].active)
      j[kFilmKeys[f]] = {{"active", true}, {"shift", a.films[f].shift}, {"groups", a.films[f].groups}};
  return j;
}

inline json to_json(const WnModel& m)
{
  json j = json::object();
  j["in_channels"] = m.in_channels;
  json layers = json::array();
  for (const auto& a : m.arrays)
    layers.push_back(to_json(a));
  j["layers"] = layers;
  if (m.head)
    j["head"] = {{"channels", m.head->channels},
                 {"out_channels", m.head->out_channels},
                 {"kernel_sizes", m.head->kernel_sizes},
                 {"activation", m.head->activation}};
  else
    j["head"] = nullptr;
  j["head_scale"] = m.head_scale;
  if (m.condition)
    j["condition_dsp"] = m.condition->to_json();
  return j;
}

// ---- the reference ---------------------------------------------------------------

using Mat = Eigen::MatrixXf; // channels x frames, the whole signal

class WeightReader
{
public:
  explicit WeightReader(const std::vector<float>& weights) : w(weights) {}
  float next()
  {
    if (pos >= w.size())
      throw std::runtime_error("reference: weights exhausted");
    return w[pos++];
  }
  std::size_t position() const { return pos; }

private:
  const std::vector<float>& w;
  std::size_t pos = 0;
};

// y(o, t) = bias(o) + sum_k sum_i W_k(o, i) x(i, t - (K-1-k) d): a dense,
// block-diagonal (grouped) or depthwise convolution, weights read in order.
struct RefConv
{
  int in, out, K, d, groups;
  bool bias;
  std::vector<Mat> W; // K matrices out x in
  Eigen::VectorXf b;

  // The body reads the members, which hold the arguments.
  RefConv(int in_, int out_, int K_, int d_, bool bias_, int groups_, WeightReader& r)
  : in(in_), out(out_), K(K_), d(d_), groups(groups_), bias(bias_)
  {
    W.assign(K, Mat::Zero(out, in));
    b = Eigen::VectorXf::Zero(out);
    if (in == groups && out == groups)
    {
      for (int c = 0; c < in; ++c)
        for (int k = 0; k < K; ++k)
          W[k](c, c) = r.next();
    }
    else
    {
      const int op = out / groups, ip = in / groups;
      for (int g = 0; g < groups; ++g)
        for (int o = 0; o < op; ++o)
          for (int i = 0; i < ip; ++i)
            for (int k = 0; k < K; ++k)
              W[k](g * op + o, g * ip + i) = r.next();
    }
    if (bias)
      for (int o = 0; o < out; ++o)
        b(o) = r.next();
  }

  Mat run(const Mat& x) const
  {
    const long T = x.cols();
    Mat y(out, T);
    for (long t = 0; t < T; ++t)
      for (int o = 0; o < out; ++o)
      {
        double s = b(o);
        for (int k = 0; k < K; ++k)
        {
          const long src = t - static_cast<long>(K - 1 - k) * d;
          if (src < 0)
            continue;
          for (int i = 0; i < in; ++i)
            s += static_cast<double>(W[k](o, i)) * x(i, src);
        }
        y(o, t) = static_cast<float>(s);
      }
    return y;
  }
};

// Applies an activation to every column (a column's values are one frame's
// channels, which is how per-channel PReLU slopes are laid out).
inline Mat ref_activate(const json& setting, Mat x)
{
  auto act = nam::activations::make_activation(nam::activations::parse_activation_spec(setting));
  for (long t = 0; t < x.cols(); ++t)
  {
    Eigen::VectorXf col = x.col(t);
    act->Apply(col.data(), static_cast<long>(col.size()));
    x.col(t) = col;
  }
  return x;
}

struct RefFilm
{
  std::unique_ptr<RefConv> conv;
  int t = 0;
  bool shift = false;
  RefFilm() = default;
  RefFilm(int cond, int target, const WnFilm& f, WeightReader& r)
  : conv(std::make_unique<RefConv>(cond, f.shift ? 2 * target : target, 1, 1, true, f.groups, r))
  , t(target)
  , shift(f.shift)
  {
  }
  Mat apply(const Mat& x, const Mat& c) const
  {
    const Mat s = conv->run(c);
    Mat y = s.topRows(t).cwiseProduct(x);
    if (shift)
      y += s.bottomRows(t);
    return y;
  }
};

struct RefLayer
{
  const WnArray& a;
  std::size_t index;
  int m;
  std::unique_ptr<RefConv> conv, mixin, l1x1, h1x1;
  RefFilm films[8];

  RefLayer(const WnArray& array, std::size_t i, WeightReader& r) : a(array), index(i)
  {
    const int b = a.bn();
    m = a.gating[i] == "none" ? b : 2 * b;
    conv = std::make_unique<RefConv>(a.channels, m, a.kernel_sizes[i], a.dilations[i], true, a.groups_input, r);
    mixin = std::make_unique<RefConv>(a.condition_size, m, 1, 1, false, a.groups_input_mixin, r);
    if (a.layer1x1)
      l1x1 = std::make_unique<RefConv>(b, a.channels, 1, 1, true, a.layer1x1_groups, r);
    if (a.head1x1)
      h1x1 = std::make_unique<RefConv>(b, a.head1x1_out, 1, 1, true, a.head1x1_groups, r);
    const int targets[8] = {a.channels, m, a.condition_size, m, m, b, a.channels, a.head1x1_out};
    for (int f = 0; f < 8; ++f)
      if (a.films[f].active)
        films[f] = RefFilm(a.condition_size, targets[f], a.films[f], r);
  }

  // Returns (layer output, head contribution).
  std::pair<Mat, Mat> run(const Mat& x, const Mat& c) const
  {
    const int b = a.bn();
    auto film = [&](int f, const Mat& v) { return films[f].conv ? films[f].apply(v, c) : v; };
    Mat zc = conv->run(film(0, x));
    zc = film(1, zc);
    Mat zm = mixin->run(film(2, c));
    zm = film(3, zm);
    Mat z = film(4, zc + zm);
    Mat act;
    const std::string& g = a.gating[index];
    const json sec = a.secondary[index].is_null() ? json("Sigmoid") : a.secondary[index];
    if (g == "none")
      act = ref_activate(a.activations[index], z);
    else if (g == "gated")
      act = ref_activate(a.activations[index], z.topRows(b)).cwiseProduct(ref_activate(sec, z.bottomRows(b)));
    else
    {
      const Mat raw = z.topRows(b);
      const Mat s = ref_activate(sec, z.bottomRows(b));
      const Mat p = ref_activate(a.activations[index], raw);
      act = (1.0f - s.array()) * raw.array() + s.array() * p.array();
    }
    act = film(5, act);
    Mat out = x;
    if (l1x1)
      out += film(6, l1x1->run(act));
    Mat head;
    if (h1x1)
      head = film(7, h1x1->run(act));
    else
      head = act; // ungated: act is z after the activation, all of it
    return {out, head};
  }
};

struct RefArray
{
  const WnArray& a;
  std::unique_ptr<RefConv> rechannel, headConv;
  std::vector<std::unique_ptr<RefLayer>> layers;
  RefArray(const WnArray& array, WeightReader& r) : a(array)
  {
    rechannel = std::make_unique<RefConv>(a.input_size, a.channels, 1, 1, false, 1, r);
    for (std::size_t i = 0; i < a.layers(); ++i)
      layers.push_back(std::make_unique<RefLayer>(a, i, r));
    headConv =
      std::make_unique<RefConv>(a.head_input(), a.head_size, a.head_kernel_size, a.head_dilation, a.head_bias, 1, r);
  }
  // Returns (array output, head output).
  std::pair<Mat, Mat> run(const Mat& x, const Mat& c, const Mat& headIn) const
  {
    Mat h = headIn;
    Mat y = rechannel->run(x);
    for (const auto& l : layers)
    {
      auto [out, head] = l->run(y, c);
      y = out;
      h += head;
    }
    return {y, headConv->run(h)};
  }
};

// How many weights the described model needs (the reference counts as it reads).
inline std::size_t ref_weight_count(const WnModel& m)
{
  std::vector<float> big(1 << 22, 0.0f);
  WeightReader r(big);
  std::vector<std::unique_ptr<RefArray>> arrays;
  for (const auto& a : m.arrays)
    arrays.push_back(std::make_unique<RefArray>(a, r));
  if (m.head)
  {
    const int n = static_cast<int>(m.head->kernel_sizes.size());
    for (int i = 0; i < n; ++i)
      RefConv(i == 0 ? m.arrays.back().head_size : m.head->channels, i + 1 == n ? m.head->out_channels : m.head->channels,
              m.head->kernel_sizes[i], 1, true, 1, r);
  }
  return r.position() + 1;
}

// Runs the whole model on x (in_channels x T) conditioned on condition (x
// itself when there is no condition model). The weights must be exactly those
// the model needs; returns out_channels x T.
inline Mat ref_wavenet(const WnModel& m, const std::vector<float>& weights, const Mat& x, const Mat& condition)
{
  WeightReader r(weights);
  std::vector<std::unique_ptr<RefArray>> arrays;
  for (const auto& a : m.arrays)
    arrays.push_back(std::make_unique<RefArray>(a, r));
  std::vector<std::unique_ptr<RefConv>> head;
  if (m.head)
  {
    const int n = static_cast<int>(m.head->kernel_sizes.size());
    for (int i = 0; i < n; ++i)
      head.push_back(std::make_unique<RefConv>(i == 0 ? m.arrays.back().head_size : m.head->channels,
                                               i + 1 == n ? m.head->out_channels : m.head->channels,
                                               m.head->kernel_sizes[i], 1, true, 1, r));
  }
  const float scale = r.next();
  if (r.position() != weights.size())
    throw std::runtime_error("reference: weights left over");

  Mat y = x;
  Mat h = Mat::Zero(m.arrays[0].head_input(), x.cols());
  for (const auto& a : arrays)
  {
    auto [out, headOut] = a->run(y, condition, h);
    y = out;
    h = headOut;
  }
  Mat result = scale * h;
  for (const auto& conv : head)
    result = conv->run(ref_activate(m.head->activation, result));
  return result;
}

// The standard two-array model: 16 channels then 8, head sizes 8 then 1,
// kernel 3, dilations 1 to 512, Tanh, legacy head keys.
inline WnModel standard_model()
{
  WnModel m;
  const std::vector<int> dil = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
  for (int k = 0; k < 2; ++k)
  {
    WnArray a;
    a.input_size = k == 0 ? 1 : 16;
    a.channels = k == 0 ? 16 : 8;
    a.head_size = k == 0 ? 8 : 1;
    a.head_bias = k == 1;
    a.legacy_head = true;
    a.kernel_sizes.assign(10, 3);
    a.dilations = dil;
    a.activations.assign(10, "Tanh");
    a.gating.assign(10, "none");
    a.secondary.assign(10, nullptr);
    m.arrays.push_back(a);
  }
  m.head_scale = 0.02f;
  return m;
}

// The fixed "A2" shape: one array of 23 ungated LeakyReLU layers of C channels
// (kernel sizes 6, or 15 for layers 15 and 16; dilations 1, 3, 7, ... 239 three
// times and 1, 13), a 1x1 output convolution in every layer and a 16-tap head
// rechannel with bias; the activation written as 23 objects.
inline WnModel a2_model(int channels)
{
  WnArray a;
  a.channels = channels;
  a.bottleneck = channels;
  const std::vector<int> seven = {1, 3, 7, 17, 41, 101, 239};
  a.dilations.clear();
  a.kernel_sizes.clear();
  for (int block = 0; block < 2; ++block)
    for (int d : seven)
    {
      a.dilations.push_back(d);
      a.kernel_sizes.push_back(6);
    }
  for (int d : {1, 13})
  {
    a.dilations.push_back(d);
    a.kernel_sizes.push_back(15);
  }
  for (int d : seven)
  {
    a.dilations.push_back(d);
    a.kernel_sizes.push_back(6);
  }
  a.activations.assign(23, json{{"type", "LeakyReLU"}, {"negative_slope", 0.01}});
  a.gating.assign(23, "none");
  a.secondary.assign(23, nullptr);
  a.head_size = 1;
  a.head_kernel_size = 16;
  a.head_bias = true;
  WnModel m;
  m.arrays.push_back(a);
  m.head_scale = 0.5f;
  return m;
}

// Uniform noise in [-1, 1), one column per frame.
inline Mat random_signal(int rows, int cols, unsigned seed)
{
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  Mat x(rows, cols);
  for (int j = 0; j < cols; ++j)
    for (int i = 0; i < rows; ++i)
      x(i, j) = dist(rng);
  return x;
}

inline ModelDocument wavenet_model_document(const WnModel& m, const std::vector<float>& weights)
{
  ModelDocument d;
  d.architecture = "WaveNet";
  d.config = to_json(m);
  d.weights = weights;
  return d;
}

} // namespace nam_test
