// The convolution layers against direct sums over their taps.

#include "nam/conv/conv.h"

#include "wavenet_writer.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

namespace
{

using nam_test::Mat;
using nam_test::random_signal;
using nam_test::RefConv;
using nam_test::WeightReader;

// Only std::runtime_error is turned into text. Another exception type, such as std::bad_alloc,
// escapes and fails the test, so the refusals below must be of this type.
template <typename F>
std::string error_of(F&& f)
{
  try
  {
    f();
  }
  catch (const std::runtime_error& e)
  {
    return e.what();
  }
  return "(no error)";
}

// The cases are filled by position, so the field order matters. It differs from the DilatedConv
// constructor, which takes bias before dilation and groups.
struct ConvCase
{
  int in, out, K, dilation, groups;
  bool bias;
};

class DilatedConvCases : public ::testing::TestWithParam<ConvCase>
{
};

// Blocks of varying length (the largest block included, so the ring wraps
// several times) give the direct sum over the concatenated signal.
TEST_P(DilatedConvCases, MatchesDirectSumAcrossBlocks)
{
  const ConvCase c = GetParam();
  const std::vector<float> w = nam_test::random_weights(
    static_cast<size_t>(nam::DilatedConv::WeightCount(c.in, c.out, c.K, c.bias, c.groups)), 7);
  nam::DilatedConv conv(c.in, c.out, c.K, c.bias, c.dilation, c.groups);
  // Depthwise means one input and one output channel per group, as in the case with 4 in, 4 out
  // and 4 groups.
  EXPECT_EQ(conv.IsDepthwise(), c.in == c.groups && c.out == c.groups);
  const int maxBlock = 64;
  conv.SetMaxBufferSize(maxBlock);
  nam::WeightIterator it = w.begin();
  conv.SetWeights(it);
  // SetWeights advances the iterator it is given. Ending exactly at w.end() shows that it consumes
  // as many values as WeightCount promises.
  ASSERT_TRUE(it == w.end());
  // For K 5 and dilation 40 this is 160 frames, more than two of the largest blocks; for K 1 it is
  // 0.
  EXPECT_EQ(conv.Lookback(), (c.K - 1) * c.dilation);

  // The reference reads the same stream with its own reader, so the order of the weights is tested
  // along with the sums.
  WeightReader r(w);
  RefConv ref(c.in, c.out, c.K, c.dilation, c.bias, c.groups, r);
  const int T = 1000;
  const Mat x = random_signal(c.in, T, 3);
  const Mat expected = ref.run(x);

  // One cycle covers 300 frames, so 1000 frames take three cycles, then blocks of 1 and 64, and a
  // last one cut from 37 to 35.
  const int lengths[] = {1, 64, 37, 5, 64, 64, 63, 2};
  int t = 0, n = 0;
  while (t < T)
  {
    const int len = std::min(lengths[n++ % 8], T - t);
    Mat block = x.middleCols(t, len);
    conv.Process(block, len);
    // Only the first len columns belong to this block. The assertion stops at the first wrong
    // block, which locates the failure.
    ASSERT_TRUE(conv.GetOutput().leftCols(len).isApprox(expected.middleCols(t, len), 1e-5f))
      << "frames " << t << " to " << t + len;
    t += len;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, DilatedConvCases,
                         ::testing::Values(ConvCase{3, 4, 3, 2, 1, true},   // K 3, dilation 2
                                           ConvCase{4, 4, 1, 1, 1, true},   // no lookback
                                           ConvCase{4, 6, 2, 7, 2, false},  // grouped
                                           ConvCase{4, 4, 4, 3, 4, true},   // depthwise
                                           ConvCase{2, 2, 5, 40, 1, true},  // lookback beyond a block
                                           ConvCase{6, 3, 2, 1, 3, true})); // groups of two into one

TEST(PointwiseConv, FullGroupedAndDepthwiseMatchDirectSum)
{
  // K and dilation stay 1 here because PointwiseConv takes neither; the reference below is given
  // the same fixed values.
  const ConvCase cases[] = {{4, 4, 1, 1, 4, true}, {4, 4, 1, 1, 2, true}, {3, 5, 1, 1, 1, false},
                            {6, 4, 1, 1, 2, true}};
  for (const ConvCase& c : cases)
  {
    nam::PointwiseConv conv(c.in, c.out, c.bias, c.groups);
    const auto count = nam::PointwiseConv::WeightCount(c.in, c.out, c.bias, c.groups);
    const std::vector<float> w = nam_test::random_weights(static_cast<size_t>(count), 11);
    nam::WeightIterator it = w.begin();
    conv.SetWeights(it);
    ASSERT_TRUE(it == w.end());
    conv.SetMaxBufferSize(16);
    WeightReader r(w);
    RefConv ref(c.in, c.out, 1, 1, c.bias, c.groups, r);
    // A view into a larger matrix: rows 2.. of a taller signal.
    const Mat big = random_signal(c.in + 2, 16, 5);
    // Processes 10 frames with a maximum of 16. The reference runs over all 16, which does not
    // matter: with kernel 1 each output column depends on its own input column alone.
    conv.Process(big.bottomRows(c.in), 10);
    EXPECT_TRUE(conv.GetOutput().leftCols(10).isApprox(ref.run(big.bottomRows(c.in)).leftCols(10), 1e-5f));
  }
  EXPECT_TRUE(nam::PointwiseConv(4, 4, true, 4).IsDepthwise());
  // Depthwise: one weight for each of 4 channels plus 4 biases.
  EXPECT_EQ(nam::PointwiseConv::WeightCount(4, 4, true, 4), 8);
  EXPECT_FALSE(nam::PointwiseConv(4, 4, true, 2).IsDepthwise());
  // Two groups of 2 by 2 weights make 8, plus 4 biases.
  EXPECT_EQ(nam::PointwiseConv::WeightCount(4, 4, true, 2), 12);
}

TEST(ConvLayers, GroupCountsThatDoNotDivideAreRefused)
{
  EXPECT_EQ(error_of([] { nam::PointwiseConv(3, 4, false, 2); }),
            "in_channels (3) must be divisible by numGroups (2)");
  EXPECT_EQ(error_of([] { nam::PointwiseConv(4, 3, false, 2); }),
            "out_channels (3) must be divisible by numGroups (2)");
  // The 4 inputs divide by 2 and pass, so the message must name the 3 outputs.
  EXPECT_EQ(error_of([] { nam::DilatedConv(4, 3, 2, true, 1, 2); }),
            "out_channels (3) must be divisible by numGroups (2)");
  nam::DilatedConv conv(2, 2, 2, true, 1, 1);
  // 100 values are more than the refused shape could read (3 x 2 x 2 weights and 2 biases make
  // 14), so a short stream cannot be the cause of the error.
  std::vector<float> w(100, 0.0f);
  nam::WeightIterator it = w.begin();
  EXPECT_EQ(error_of([&] { conv.SetDimensionsAndWeights(3, 2, 2, 1, true, 2, it); }),
            "in_channels (3) must be divisible by numGroups (2)");
  // Zero or negative groups and dilations are refused rather than divided by.
  EXPECT_NE(error_of([] { nam::PointwiseConv(4, 4, false, 0); }), "(no error)");
  EXPECT_NE(error_of([] { nam::DilatedConv(4, 4, 2, true, 0, 1); }), "(no error)");
  // The lookback would be 2 x 2^28 = 536870912 frames. That still fits an int, but multiplied by 4
  // channels it is 2^31, which does not.
  EXPECT_NE(error_of([] { nam::DilatedConv(4, 4, 3, true, 1 << 28, 1); }), "(no error)");
}

TEST(DilatedConv, KernelOneRingRestartsAtColumnZero)
{
  nam::DilatedConv conv(1, 1, 1, false, 1, 1);
  conv.SetMaxBufferSize(8);
  // Kernel 1 needs no history, so the ring is just one largest block long.
  EXPECT_EQ(conv.GetRing().Capacity(), 8);
  const std::vector<float> w = {2.0f};
  nam::WeightIterator it = w.begin();
  conv.SetWeights(it);
  Mat x = Mat::Constant(1, 8, 1.5f);
  conv.Process(x, 5);
  EXPECT_EQ(conv.GetRing().WritePosition(), 5);
  // Five more columns from position 5 would end at 10, beyond the capacity of 8, so the write has
  // to restart.
  conv.Process(x, 5);
  EXPECT_EQ(conv.GetRing().WritePosition(), 5); // restarted at 0, then advanced
  EXPECT_FLOAT_EQ(conv.GetOutput()(0, 4), 3.0f);
}

// A settled frame is the input column that stands for a constant past. Restoring it must give the
// steady output at once, without running the warm-up again.
TEST(DilatedConv, SettledFrameRestoresSteadyState)
{
  nam::DilatedConv conv(2, 3, 3, true, 4, 1);
  conv.SetMaxBufferSize(16);
  const std::vector<float> w = nam_test::random_weights(static_cast<size_t>(conv.WeightCount()), 2);
  nam::WeightIterator it = w.begin();
  conv.SetWeights(it);
  Mat constant(2, 16);
  constant.row(0).setConstant(0.25f);
  constant.row(1).setConstant(-0.5f);
  // 64 constant frames far exceed the lookback of (3 - 1) x 4 = 8, so the last block holds only
  // steady output.
  for (int i = 0; i < 4; ++i)
    conv.Process(constant, 16);
  // Copied into a matrix of its own, because later Process calls overwrite the layer's output.
  const Mat steady = conv.GetOutput().leftCols(16);
  conv.RememberSettledFrame();
  EXPECT_TRUE(conv.HasSettledFrame());

  conv.SetMaxBufferSize(16); // clears the history, keeps the frame
  EXPECT_TRUE(conv.HasSettledFrame());
  conv.RestoreSettledFrame();
  const Mat& frames = conv.GetRing().Frames();
  // The whole ring is checked, not just the lookback before the write position.
  for (int j = 0; j < frames.cols(); ++j)
  {
    EXPECT_FLOAT_EQ(frames(0, j), 0.25f);
    EXPECT_FLOAT_EQ(frames(1, j), -0.5f);
  }
  // Three frames are fewer than the lookback of 8, so each output still reads restored history and
  // a cleared ring would show.
  conv.Process(constant, 3);
  EXPECT_TRUE(conv.GetOutput().leftCols(3).isApprox(steady.leftCols(3)));

  it = w.begin();
  // Loading weights drops the remembered frame, even when the values are the same as before.
  conv.SetWeights(it);
  EXPECT_FALSE(conv.HasSettledFrame());
}

} // namespace
