// The run-time selected kernel tiers: the choice of tier, every kernel against
// a direct computation on every tier this machine runs, and every architecture
// giving the same output on every tier.

#include "nam/model_file.h"
#include "nam/simd/simd.h"

#include "model_run.h"
#include "tiers.h"
#include "wavenet_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace
{

using nam::simd::CpuFeatures;
using nam::simd::Tier;
using nam_test::json;
using nam_test::Mat;

// Each case starts from a CPU with every listed feature set and takes something away, so the
// expected tier shows what that one loss costs. The later checks cover the override name and the
// kernel tables, and they compare against the detected tier so that they hold on whatever machine
// runs them.
TEST(SimdDispatch, TierFollowsCpuAndOperatingSystem)
{
  CpuFeatures all;
  all.sse42 = all.avx = all.avx2 = all.fma = true;
  all.avx512f = all.avx512vl = all.avx512bw = all.avx512dq = true;
  all.os_saves_ymm = all.os_saves_zmm = true;
  struct Case
  {
    const char* what;
    std::function<void(CpuFeatures&)> edit;
    Tier expected;
  };
  // A tier needs its whole set: losing one AVX-512 flag or the saved ZMM state falls back to Avx2.
  // The three cases after that leave the AVX-512 flags set and still expect Baseline, so the
  // choice must test the AVX2, FMA and YMM needs before it accepts anything higher.
  const std::vector<Case> cases = {
    {"everything", [](CpuFeatures&) {}, Tier::Avx512},
    {"no AVX-512 BW", [](CpuFeatures& f) { f.avx512bw = false; }, Tier::Avx2},
    {"no AVX-512 VL", [](CpuFeatures& f) { f.avx512vl = false; }, Tier::Avx2},
    {"ZMM state not saved", [](CpuFeatures& f) { f.os_saves_zmm = false; }, Tier::Avx2},
    {"no FMA", [](CpuFeatures& f) { f.fma = false; }, Tier::Baseline},
    {"YMM state not saved", [](CpuFeatures& f) { f.os_saves_ymm = false; }, Tier::Baseline},
    {"no AVX2", [](CpuFeatures& f) { f.avx2 = false; }, Tier::Baseline},
    {"nothing", [](CpuFeatures& f) { f = CpuFeatures{}; }, Tier::Baseline},
  };
  for (const Case& c : cases)
  {
    // A fresh copy for each case keeps the edits from adding up; otherwise the first cleared flag
    // would stay cleared for the rest.
    CpuFeatures f = all;
    c.edit(f);
    EXPECT_EQ(nam::simd::tier_for(f), c.expected) << c.what;
  }
  EXPECT_EQ(nam::simd::best_tier(), nam::simd::tier_for(nam::simd::detect_cpu_features()));

  // VELVANE_SIMD only ever lowers the tier.
  EXPECT_EQ(nam::simd::choose_tier(Tier::Avx512, nullptr), Tier::Avx512);
  EXPECT_EQ(nam::simd::choose_tier(Tier::Avx512, "avx2"), Tier::Avx2);
  EXPECT_EQ(nam::simd::choose_tier(Tier::Avx512, "baseline"), Tier::Baseline);
  // A request above the given tier is capped, so Avx2 asked for "avx512" stays Avx2.
  EXPECT_EQ(nam::simd::choose_tier(Tier::Avx2, "avx512"), Tier::Avx2);
  EXPECT_EQ(nam::simd::choose_tier(Tier::Avx2, "AVX2"), Tier::Avx2);
  // A name that matches no tier leaves the given tier as it was rather than falling to Baseline.
  EXPECT_EQ(nam::simd::choose_tier(Tier::Avx512, "sse"), Tier::Avx512);
  EXPECT_EQ(nam::simd::parse_tier("avx512"), Tier::Avx512);
  EXPECT_FALSE(nam::simd::parse_tier(""));

  // Tiers beyond this machine are never handed out.
  for (Tier t : {Tier::Baseline, Tier::Avx2, Tier::Avx512})
  {
    // The integer comparison relies on the enumerators being declared from lowest to highest; a
    // new tier must be inserted in that order.
    const bool runs = static_cast<int>(t) <= static_cast<int>(nam::simd::best_tier());
    // A null table is how kernels_for reports a tier above the best one, so callers must check
    // before using the result, as the guarded lookup below does.
    EXPECT_EQ(nam::simd::kernels_for(t) != nullptr, runs);
    if (runs)
    {
      EXPECT_EQ(nam::simd::kernels_for(t)->tier, t);
    }
  }
}

// Run under an emulated CPU (tests/nam/CMakeLists.txt), the suite is told which
// tier that CPU must get: proof that the detection reads the CPU, and that the
// whole engine runs on it without an instruction it lacks.
TEST(SimdDispatch, EmulatedCpuGetsItsTier)
{
  const char* expected = std::getenv("VELVANE_EXPECT_TIER");
  if (expected == nullptr)
    GTEST_SKIP() << "not on an emulated CPU";
  // An unknown name in the variable must end the test here, because the next lines dereference the
  // parsed value.
  ASSERT_TRUE(nam::simd::parse_tier(expected));
  EXPECT_EQ(nam::simd::best_tier(), *nam::simd::parse_tier(expected));
  // The tier in use is checked apart from the best one, since an override could make them differ.
  EXPECT_EQ(nam::simd::active_tier(), *nam::simd::parse_tier(expected));
}

// ---- kernels -----------------------------------------------------------------------

std::vector<float> noise(size_t n, unsigned seed)
{
  return nam_test::random_weights(n, seed, 1.0f);
}

// The products on every tier against direct sums, over row counts that take
// every vector width and tile shape (with partial last vectors), frame counts
// with every remainder, several terms of different depths and source strides,
// bias, addend, accumulation, and activations with the result also added into
// a second matrix.
TEST(SimdKernels, ProductsMatchDirectSums)
{
  // Variant 0 has bias and addend, 1 the bare products, 2 adds to the existing output and cuts the
  // second term to depth 1, 3 applies LeakyReLU and 4 Tanh, the last two also adding into the
  // head. All but variant 1 pass a bias.
  for (Tier tier : nam_test::supported_tiers())
    for (int rows : {1, 3, 4, 5, 8, 9, 16, 20, 33, 48, 50})
      for (int frames : {1, 7, 8, 9, 29})
        for (int variant = 0; variant < 5; ++variant)
        {
          SCOPED_TRACE(std::string(nam::simd::tier_name(tier)) + " rows " + std::to_string(rows) + " frames "
                       + std::to_string(frames) + " variant " + std::to_string(variant));
          // Weights are stored column by column, each column padded to this stride, so row r of
          // column k sits at k * stride + r. The bias is padded to the same length.
          const int stride = nam::simd::padded_rows(rows);
          const int depths[2] = {5, variant == 2 ? 1 : 13};
          // The first term's source has two unused values after each frame (depth 5, stride 7),
          // while the second is packed. A kernel that steps by depth instead of stride reads the
          // wrong frame in the first term.
          const int sourceStride[2] = {depths[0] + 2, depths[1]};
          std::vector<float> weights[2], sources[2];
          nam::simd::GemmTerm terms[2];
          for (int t = 0; t < 2; ++t)
          {
            // The noise fills the padding rows as well, so they have to be cleared afterwards to
            // meet the layout the kernel is given.
            weights[t] = noise(static_cast<size_t>(stride) * depths[t], 10u + static_cast<unsigned>(t));
            for (int k = 0; k < depths[t]; ++k) // the padding rows are zero
              for (int r = rows; r < stride; ++r)
                weights[t][static_cast<size_t>(k * stride + r)] = 0.0f;
            sources[t] = noise(static_cast<size_t>(sourceStride[t]) * frames, 20u + static_cast<unsigned>(t));
            terms[t] = {weights[t].data(), sources[t].data(), sourceStride[t], depths[t]};
          }
          std::vector<float> bias = noise(static_cast<size_t>(stride), 3);
          for (int r = rows; r < stride; ++r)
            bias[static_cast<size_t>(r)] = 0.0f;
          // Three spare values follow each frame: with 5 rows the stride is 8, and places 5 to 7
          // must keep their old contents. Output, addend and head use strides of rows + 3, + 1 and
          // + 2, so mixing them up shows as a wrong value.
          const int outStride = rows + 3;
          const std::vector<float> addend = noise(static_cast<size_t>(rows + 1) * frames, 4);
          // The output starts as noise, not zeros, so a kernel that adds where it should overwrite
          // fails in every variant but 2.
          std::vector<float> out = noise(static_cast<size_t>(outStride) * frames, 5);
          const std::vector<float> before = out;
          const int headStride = rows + 2;
          std::vector<float> head = noise(static_cast<size_t>(headStride) * frames, 6);
          const std::vector<float> headBefore = head;

          nam::simd::GemmArgs a{};
          a.out = out.data();
          a.out_stride = outStride;
          a.rows = rows;
          a.frames = frames;
          a.weight_stride = stride;
          a.bias = variant != 1 ? bias.data() : nullptr;
          a.addend = variant == 0 ? addend.data() : nullptr;
          a.addend_stride = rows + 1;
          a.terms = terms;
          a.term_count = 2;
          a.accumulate = variant == 2;
          if (variant == 3)
            a.epilogue = {nam::simd::ActivationKind::LeakyReLU, 0.1f, head.data(), headStride};
          if (variant == 4)
            a.epilogue = {nam::simd::ActivationKind::Tanh, 0.0f, head.data(), headStride};
          nam::simd::kernels_for(tier)->gemm(a);

          for (int t = 0; t < frames; ++t)
            for (int r = 0; r < outStride; ++r)
            {
              const size_t at = static_cast<size_t>(t * outStride + r);
              if (r >= rows)
              {
                ASSERT_EQ(out[at], before[at]) << "row " << r << " beyond the matrix was written";
                continue;
              }
              // The reference is summed in double, in the order start value, bias, addend,
              // products; the activation comes last because it acts on the finished sum.
              double expected = a.accumulate ? before[at] : 0.0;
              if (a.bias)
                expected += bias[static_cast<size_t>(r)];
              if (a.addend)
                expected += addend[static_cast<size_t>(t * (rows + 1) + r)];
              for (int term = 0; term < 2; ++term)
                for (int k = 0; k < depths[term]; ++k)
                  expected += static_cast<double>(weights[term][static_cast<size_t>(k * stride + r)])
                              * sources[term][static_cast<size_t>(t * sourceStride[term] + k)];
              if (variant == 3)
                expected = expected > 0.0 ? expected : 0.1 * expected;
              if (variant == 4)
                expected = std::tanh(expected);
              // The tolerance allows for float rounding, which changes with the order of summation
              // and with fused multiply-adds.
              ASSERT_NEAR(out[at], expected, 1e-5) << "row " << r << " frame " << t;
            }
          for (int t = 0; t < frames; ++t)
            for (int r = 0; r < headStride; ++r)
            {
              const size_t at = static_cast<size_t>(t * headStride + r);
              // Equality is exact here because the head gets the stored float output through a
              // single float addition. In variants 0 to 2 no head is passed, so the whole buffer
              // must be unchanged.
              if (variant >= 3 && r < rows)
                ASSERT_EQ(head[at], headBefore[at] + out[static_cast<size_t>(t * outStride + r)]) << "head row " << r;
              else
                ASSERT_EQ(head[at], headBefore[at]) << "head row " << r << " written";
            }
        }
}

// In the depthwise product each channel sees only its own row: output c is the sum over taps of
// weight k * channels + c times row c of source k. Each tap has its own source pointer.
TEST(SimdKernels, DepthwiseAndAddMatchDirectSums)
{
  for (Tier tier : nam_test::supported_tiers())
    for (int channels : {1, 5, 16, 19})
      for (int taps : {1, 3})
      {
        SCOPED_TRACE(std::string(nam::simd::tier_name(tier)) + " channels " + std::to_string(channels));
        // The sources carry one extra value per frame while the output is packed, so the two
        // strides differ.
        const int frames = 9, stride = channels + 1;
        const std::vector<float> w = noise(static_cast<size_t>(taps * channels), 1);
        const std::vector<float> bias = noise(static_cast<size_t>(channels), 2);
        std::vector<std::vector<float>> src;
        std::vector<const float*> ptrs;
        for (int k = 0; k < taps; ++k)
        {
          src.push_back(noise(static_cast<size_t>(stride * frames), 3u + static_cast<unsigned>(k)));
          // The stored pointers survive growth of the outer vector, since reallocation moves the
          // inner vectors and a moved vector keeps its buffer.
          ptrs.push_back(src.back().data());
        }
        std::vector<float> out(static_cast<size_t>(channels * frames), 0.5f);
        const nam::simd::DepthwiseArgs a{out.data(), channels, channels, frames, bias.data(),
                                         w.data(),   ptrs.data(), stride, taps, true};
        nam::simd::kernels_for(tier)->depthwise(a);
        for (int t = 0; t < frames; ++t)
          for (int c = 0; c < channels; ++c)
          {
            // The 0.5 is what the output was filled with, so the kernel must add to it rather than
            // replace it.
            double expected = 0.5 + bias[static_cast<size_t>(c)];
            for (int k = 0; k < taps; ++k)
              expected += static_cast<double>(w[static_cast<size_t>(k * channels + c)])
                          * src[static_cast<size_t>(k)][static_cast<size_t>(t * stride + c)];
            ASSERT_NEAR(out[static_cast<size_t>(t * channels + c)], expected, 1e-5);
          }

        std::vector<float> sum = noise(static_cast<size_t>(channels * 3 + 1), 7);
        const std::vector<float> other = noise(sum.size(), 8);
        const std::vector<float> first = sum;
        // The count stops one short of the buffer: with 5 channels there are 16 values, 15 are
        // added, and the last one must stay as it was.
        nam::simd::kernels_for(tier)->add(sum.data(), other.data(), static_cast<long>(sum.size() - 1));
        for (size_t i = 0; i + 1 < sum.size(); ++i)
          ASSERT_EQ(sum[i], first[i] + other[i]);
        EXPECT_EQ(sum.back(), first.back());
      }
}

// The exact activations give the same bits on every tier (Tanh, Sigmoid and
// SiLU are held to the C library on every tier in test_activations.cpp).
TEST(SimdKernels, ExactActivationsAgreeBitForBitAcrossTiers)
{
  // 1001 leaves a remainder for vectors of 4, 8 or 16 floats, so the tail handling is compared
  // too.
  std::vector<float> x = noise(1001, 9);
  for (float& v : x)
    v *= 6.0f;
  // Signed zeros and the points at plus and minus one are planted because piecewise functions
  // switch branches at such places.
  x[3] = 0.0f;
  x[4] = -0.0f;
  x[5] = -1.0f;
  x[6] = 1.0f;
  // Three slopes never line up with a vector of 4, 8 or 16 lanes. Value i takes slope i modulo 3,
  // so a second vector of 8 starts at slope 2 and one of 16 at slope 1.
  const float slopes[3] = {0.1f, -0.2f, 0.3f};
  using K = nam::simd::Kernels;
  const std::vector<std::pair<const char*, std::function<void(const K&, float*, long)>>> functions = {
    {"Fasttanh", [](const K& k, float* d, long n) { k.fast_tanh(d, n); }},
    {"Hardtanh", [](const K& k, float* d, long n) { k.hard_tanh(d, n); }},
    {"ReLU", [](const K& k, float* d, long n) { k.relu(d, n); }},
    {"LeakyReLU", [](const K& k, float* d, long n) { k.leaky_relu(d, n, 0.05f); }},
    {"PReLU", [&](const K& k, float* d, long n) { k.prelu(d, n, slopes, 3); }},
    {"Hardswish", [](const K& k, float* d, long n) { k.hard_swish(d, n); }},
    {"LeakyHardtanh", [](const K& k, float* d, long n) { k.leaky_hard_tanh(d, n, -0.5f, 2.0f, 0.1f, 0.2f); }},
    {"Softsign", [](const K& k, float* d, long n) { k.softsign(d, n); }},
  };
  for (const auto& [name, apply] : functions)
  {
    // The functions work in place, so the reference and each tier's run need their own copy of the
    // input.
    std::vector<float> reference = x;
    apply(*nam::simd::kernels_for(Tier::Baseline), reference.data(), static_cast<long>(reference.size()));
    for (Tier tier : nam_test::supported_tiers())
    {
      std::vector<float> y = x;
      apply(*nam::simd::kernels_for(tier), y.data(), static_cast<long>(y.size()));
      // Comparing bytes tells 0.0 from -0.0, which a float comparison would treat as equal.
      EXPECT_EQ(0, std::memcmp(y.data(), reference.data(), y.size() * sizeof(float)))
        << name << " on " << nam::simd::tier_name(tier);
    }
  }
}

// The rate converter's windowed-sinc sum and dot product on every tier against
// direct sums, with runs that wrap around the ring and ends beyond the kernel's
// reach.
TEST(SimdKernels, SincSumMatchesDirectSum)
{
  std::vector<double> table(20482);
  for (size_t i = 0; i < table.size(); ++i)
    table[i] = i + 2 < table.size() ? std::cos(static_cast<double>(i) * 1e-3) : 0.0;
  std::vector<double> ring(256);
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  for (double& v : ring)
    v = d(rng);
  struct Case
  {
    double centre;
    std::int64_t lo, hi;
    double scale;
  };
  // The second case wraps inside the run, as sample 273 lands at ring index 17. The fourth starts
  // beyond the ring's length, at index 222. In the third, sample 33 is 23 * 1024 = 23552 table
  // steps away, past the end, and must count as zero. The fifth is a single sample exactly at the
  // centre.
  const Case cases[] = {{100.3, 78, 122, 921.6}, {250.7, 228, 273, 921.6}, {10.0, 0, 33, 1024.0},
                        {1000.5, 990, 1011, 2000.0}, {40.0, 40, 40, 512.0}, {63.9, 50, 75, 921.6}};
  for (Tier tier : nam_test::supported_tiers())
    for (const Case& c : cases)
    {
      const nam::simd::SincDotArgs a{table.data(), static_cast<int>(table.size()), ring.data(), 255, c.centre,
                                     c.lo,         c.hi,                            c.scale};
      double expected = 0.0;
      for (std::int64_t s = c.lo; s <= c.hi; ++s)
      {
        const double f = std::abs(c.centre - static_cast<double>(s)) * c.scale;
        double k = 0.0;
        // The bound keeps g + 1 inside the table: the largest g is 20480 and the last entry 20481.
        // For centre 100.3 and sample 100, f is 0.3 * 921.6 = 276.48, so k lies 0.48 of the way
        // from entry 276 to entry 277.
        if (f < table.size() - 1)
        {
          const auto g = static_cast<size_t>(f);
          k = table[g] + (table[g + 1] - table[g]) * (f - static_cast<double>(g));
        }
        // Masking with 255 works as a modulo only because the ring holds 256 values, a power of
        // two.
        expected += k * ring[static_cast<size_t>(s) & 255];
      }
      EXPECT_NEAR(nam::simd::kernels_for(tier)->sinc_dot(a), expected, 1e-12)
        << nam::simd::tier_name(tier) << " centre " << c.centre;
    }
  // The plain dot product of the polyphase conversion, at every length up to a
  // few vectors past the widest unrolling.
  for (Tier tier : nam_test::supported_tiers())
    for (long n = 0; n <= 70; ++n)
    {
      // Length 0 must give 0. The ring operand starts three doubles in, so the kernel cannot count
      // on the alignment of a fresh allocation.
      double expected = 0.0;
      for (long i = 0; i < n; ++i)
        expected += table[static_cast<size_t>(i)] * ring[static_cast<size_t>(i + 3)];
      EXPECT_NEAR(nam::simd::kernels_for(tier)->dot(table.data(), ring.data() + 3, n), expected, 1e-12)
        << nam::simd::tier_name(tier) << " n " << n;
    }
}

// ---- every architecture on every tier ------------------------------------------------

json document(const nam_test::WnModel& m, unsigned seed)
{
  // The weight count is derived from the model, so the model must be complete before it gets here.
  return nam_test::wavenet_model_document(m, nam_test::random_weights(nam_test::ref_weight_count(m), seed, 0.3f))
    .to_json();
}

// The per-layer lists must all have one entry per layer. Dilations double from 1, giving 1, 2, 4
// for three layers.
nam_test::WnArray array_of(int channels, int layers, const char* gating)
{
  nam_test::WnArray a;
  a.channels = channels;
  a.kernel_sizes.assign(static_cast<size_t>(layers), 3);
  a.dilations.clear();
  for (int i = 0; i < layers; ++i)
    a.dilations.push_back(1 << i);
  a.activations.assign(static_cast<size_t>(layers), "Tanh");
  a.gating.assign(static_cast<size_t>(layers), gating);
  a.secondary.assign(static_cast<size_t>(layers), nullptr);
  return a;
}

struct Architecture
{
  // Documents are built by a function, so each is made only when the test reaches it.
  std::string name;
  std::function<json()> document;
};

std::vector<Architecture> architectures()
{
  std::vector<Architecture> list = {
    {"WaveNet, standard", [] { return document(nam_test::standard_model(), 1); }},
    {"WaveNet, gated with FiLMs, head 1x1 and a post-stack head",
     [] {
       nam_test::WnModel m;
       nam_test::WnArray a = array_of(12, 3, "gated");
       a.head1x1 = true;
       a.head1x1_out = 5;
       a.head_size = 2;
       a.films[1].active = a.films[5].active = true;
       m.arrays.push_back(a);
       m.head = nam_test::WnHead{3, 1, {2, 1}, "SiLU"};
       return document(m, 2);
     }},
    {"WaveNet, blended, grouped and depthwise",
     [] {
       nam_test::WnModel m;
       nam_test::WnArray a = array_of(16, 2, "blended");
       a.bottleneck = 8;
       a.groups_input = 2;
       a.layer1x1_groups = 8;
       a.secondary = {"Hardtanh", "Sigmoid"};
       m.arrays.push_back(a);
       nam_test::WnArray b = array_of(8, 2, "none");
       // The second array takes the first one's 16 channels as its input.
       b.input_size = 16;
       b.groups_input = 8; // depthwise
       b.activations = {"Fasttanh", json{{"type", "PReLU"}, {"negative_slopes", {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8}}}};
       // The first array was copied into the model by push_back, so the change has to go through
       // m.arrays; editing a would have no effect. The 8 matches the second array's channels.
       m.arrays[0].head_size = 8;
       m.arrays.push_back(b);
       return document(m, 3);
     }},
    {"A2, 3 channels", [] { return document(nam_test::a2_model(3), 4); }},
    {"A2, 8 channels", [] { return document(nam_test::a2_model(8), 5); }},
    // Gates of 4 x 37 rows: partial vectors on every tier.
    {"LSTM, two layers of 37", [] { return nam_test::lstm_document({2, 1, 37, 1, 1}, 6).to_json(); }},
    {"LSTM, hidden 24", [] { return nam_test::lstm_document({1, 1, 24, 1, 1}, 7).to_json(); }},
  };
  // Each architecture's own sample document, so that every registered
  // architecture is covered.
  for (const auto& [name, make] : nam_test::sample_documents())
    if (name != "TestGain")
      list.push_back({name + ", sample document", make});
  return list;
}

TEST(SimdTiers, EveryArchitectureGivesTheSameOutputOnEveryTier)
{
  // Baseline has to come first in this list, because its output is the reference for the tiers
  // after it.
  const std::vector<Tier> tiers = nam_test::supported_tiers();
  for (const Architecture& arch : architectures())
  {
    SCOPED_TRACE(arch.name);
    nam::ModelFileRecord record;
    std::unique_ptr<nam::DSP> model = nam::load_model_from_json(arch.document(), record);
    const Mat x = 0.5f * nam_test::random_signal(model->InputChannels(), 1500, 11);
    Mat reference;
    for (Tier tier : tiers)
    {
      nam_test::ScopedTier scope(tier);
      ASSERT_EQ(nam::simd::active_tier(), tier);
      // One loaded model serves all tiers, so it is reset between runs to keep the history of one
      // run out of the next.
      model->Reset(48000.0, 256);
      // Blocks of 37 frames leave remainders in every vector width, and 1500 is 40 blocks plus 20
      // frames.
      const Mat y = nam_test::run_blocks(*model, x, 37);
      if (tier == Tier::Baseline)
      {
        reference = y;
        // Near-silent output would make the comparison between tiers meaningless.
        EXPECT_GT(reference.cwiseAbs().maxCoeff(), 1e-4f) << "trivial output";
        continue;
      }
      EXPECT_LT(nam_test::relative_error(y, reference), 1e-4f) << nam::simd::tier_name(tier);
    }
  }
}

} // namespace
