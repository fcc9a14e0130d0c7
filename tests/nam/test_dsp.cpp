/*
 * Exercises the nam::DSP and nam::Buffer base classes and the per-thread warm-up default. Two
 * small models make hidden behaviour visible: one counts the blocks that reach it, the other plays
 * its input back out of the history buffer. A typical case builds a model, calls Reset to set the
 * block size and perhaps run the warm-up, then calls Process or reads the counters. The last two
 * tests cover the scoped guard that changes the default new models take.
 */
#include "nam/dsp.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace
{

// Counts the blocks and frames it is asked to process.
class CountingModel : public nam::DSP
{
public:
  CountingModel(int warmUpCount, int in = 1, int out = 1)
  : nam::DSP(in, out, 48000.0)
  , count(warmUpCount)
  {
  }
  int WarmUpSampleCount() const override { return count; }
  void Process(double** input, double** output, int num_frames) override
  {
    // BlockFits also fills the output with zeros when it refuses: nothing else here writes to it
    // on that path, and the refusal test finds 65 zeros where it had put 7.0.
    if (!BlockFits(output, num_frames))
    {
      ++refused;
      return;
    }
    ++blocks;
    frames += num_frames;
    nam::DSP::Process(input, output, num_frames);
  }
  int count;
  int blocks = 0;
  long long frames = 0;
  int refused = 0;
};

class BufferProbe : public nam::Buffer
{
public:
  BufferProbe(int rf)
  : nam::Buffer(1, 1, rf, 48000.0)
  {
  }
  void Process(double** input, double** output, int num_frames) override
  {
    if (!BlockFits(output, num_frames))
      return;
    // UpdateBuffers must run first: it stores the block at inputOffset, possibly after a rewind.
    // Advancing before the read would move inputOffset past the block.
    UpdateBuffers(input, num_frames);
    for (int i = 0; i < num_frames; ++i)
      output[0][i] = inputHistory[0][inputOffset + i];
    AdvanceInputBuffer(num_frames);
  }
  using nam::Buffer::outputBuffers;
};

} // namespace

TEST(Dsp, ChannelCountsMustBePositive)
{
  for (auto [in, out] : {std::pair{0, 1}, std::pair{1, 0}, std::pair{-1, 1}})
  {
    try
    {
      nam::DSP dsp(in, out, 48000.0);
      FAIL() << in << " " << out;
    }
    catch (const std::runtime_error& e)
    {
      EXPECT_STREQ(e.what(), "Channel counts must be positive");
    }
  }
  // A rate of -1 is accepted as unstated, and SampleRate stays empty until Reset supplies one.
  nam::DSP ok(1, 1, -1.0);
  EXPECT_EQ(ok.ExpectedSampleRate(), -1.0);
  EXPECT_FALSE(ok.SampleRate().has_value());
  EXPECT_EQ(ok.MaxBufferSize(), 0);
}

TEST(Dsp, BaseProcessCopiesAndZeroes)
{
  std::vector<double> a{1, 2, 3}, b{4, 5, 6}, o1(3, 9.0), o2(3, 9.0);
  {
    nam::DSP dsp(1, 2, 48000.0);
    double* in[] = {a.data()};
    double* out[] = {o1.data(), o2.data()};
    dsp.Process(in, out, 3);
    EXPECT_EQ(o1, a);
    EXPECT_EQ(o2, std::vector<double>(3, 0.0));
  }
  {
    nam::DSP dsp(2, 1, 48000.0);
    std::vector<double> o(3, 9.0);
    double* in[] = {a.data(), b.data()};
    double* out[] = {o.data()};
    dsp.Process(in, out, 3);
    EXPECT_EQ(o, a);
    dsp.Process(in, out, 0); // touches nothing
    dsp.Process(in, out, -4);
    EXPECT_EQ(o, a);
  }
}

TEST(Dsp, WarmUpProcessesWholeBlocks)
{
  CountingModel never(10000);
  never.WarmUp(); // never reset: sized to 4096 first
  EXPECT_EQ(never.MaxBufferSize(), 4096);
  // 10000 / 4096 is 2.4, rounded up to 3 whole blocks.
  EXPECT_EQ(never.blocks, 3);

  CountingModel m(10000);
  m.Reset(48000.0, 512);
  // 10000 / 512 is 19.5, so 20 blocks and 20 * 512 = 10240 frames.
  EXPECT_EQ(m.blocks, 20);
  EXPECT_EQ(m.frames, 10240);
  EXPECT_EQ(*m.SampleRate(), 48000.0);

  CountingModel none(0);
  none.Reset(44100.0, 512);
  EXPECT_EQ(none.blocks, 0);

  CountingModel negative(-5);
  negative.Reset(44100.0, 512);
  EXPECT_EQ(negative.blocks, 0);

  CountingModel off(10000);
  // Has to precede Reset, because Reset itself runs the warm-up.
  off.SetWarmUpOnReset(false);
  off.Reset(48000.0, 256);
  EXPECT_EQ(off.blocks, 0);
  EXPECT_EQ(off.MaxBufferSize(), 256);

  CountingModel zeroBlock(3);
  zeroBlock.Reset(48000.0, 0); // 0 is sized to 4096 by the warm-up itself
  EXPECT_EQ(zeroBlock.blocks, 1);
}

TEST(Dsp, BlockLongerThanResetSizeIsRefused)
{
  CountingModel m(0);
  m.Reset(48000.0, 64);
  std::vector<double> in(65, 1.0), out(65, 7.0);
  double* ip[] = {in.data()};
  double* op[] = {out.data()};
  m.Process(ip, op, 65);
  EXPECT_EQ(m.refused, 1);
  EXPECT_EQ(m.blocks, 0);
  EXPECT_EQ(out, std::vector<double>(65, 0.0));
  m.Process(ip, op, 64);
  EXPECT_EQ(m.blocks, 1);
  EXPECT_THROW(m.Reset(48000.0, -1), std::invalid_argument);
  EXPECT_THROW(m.Reset(48000.0, nam::kMaxBlockSize + 1), std::invalid_argument);
  EXPECT_NO_THROW(m.Reset(48000.0, nam::kMaxBlockSize));
}

TEST(Dsp, BufferHistoriesGrowAndRewind)
{
  BufferProbe b(100);
  EXPECT_EQ(b.InputHistory()[0].size(), 3200u);
  EXPECT_EQ(b.InputOffset(), 100);
  b.SetWarmUpOnReset(false);
  b.Reset(48000.0, 512);
  // 32 * 512 + 100 is 16484, just over 16384, so the size doubles to 32768.
  ASSERT_EQ(b.InputHistory()[0].size(), 32768u); // first power of two >= 32 * 512 + 100
  for (float v : b.InputHistory()[0])
    ASSERT_EQ(v, 0.0f);

  // Feed a ramp until a rewind has happened, then check the kept past.
  std::vector<double> in(512), out(512);
  double* ip[] = {in.data()};
  double* op[] = {out.data()};
  double t = 0;
  bool rewound = false;
  // The offset climbs by 512 a block from 100. After 63 blocks it is 32356, and another 512 would
  // pass 32768, so 80 blocks are enough to force a rewind.
  for (int block = 0; block < 80 && !rewound; ++block)
  {
    const int before = b.InputOffset();
    // Every sample is a distinct whole number below 2^24, so the later float comparisons are
    // exact.
    for (auto& x : in)
      x = t++;
    b.Process(ip, op, 512);
    EXPECT_EQ(out[0], in[0]);
    rewound = b.InputOffset() < before;
  }
  ASSERT_TRUE(rewound);
  // After the rewind the block was written from position rf on, and positions
  // 0 .. rf-1 hold the rf samples that preceded it, in time order.
  const auto& h = b.InputHistory()[0];
  const double firstOfBlock = in[0];
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(h[i], static_cast<float>(firstOfBlock - 100 + i));
  EXPECT_EQ(h[100], static_cast<float>(firstOfBlock));
  EXPECT_EQ(b.outputBuffers[0].size(), 512u);
}

TEST(Dsp, BufferRefusesBadReceptiveField)
{
  EXPECT_THROW(BufferProbe(0), std::runtime_error);
  EXPECT_THROW(BufferProbe(-3), std::runtime_error);
}

TEST(WarmUpDefault, GuardSetsAndRestores)
{
  ASSERT_TRUE(nam::GetWarmUpDefault());
  {
    nam::WarmUpDefaultGuard guard(false);
    EXPECT_TRUE(guard.Previous());
    nam::DSP inside(1, 1, 48000.0);
    EXPECT_FALSE(inside.WarmUpOnReset());
    {
      // Guards nest: the inner one has to put back false, the value it found, not the initial
      // true.
      nam::WarmUpDefaultGuard inner(true);
      EXPECT_TRUE(nam::DSP(1, 1, 1.0).WarmUpOnReset());
    }
    EXPECT_FALSE(nam::GetWarmUpDefault());
  }
  nam::DSP after(1, 1, 48000.0);
  EXPECT_TRUE(after.WarmUpOnReset());

  try
  {
    nam::WarmUpDefaultGuard guard(false);
    throw std::runtime_error("boom");
  }
  catch (const std::runtime_error&)
  {
  }
  EXPECT_TRUE(nam::GetWarmUpDefault());
}

TEST(WarmUpDefault, IsPerThread)
{
  nam::WarmUpDefaultGuard guard(false);
  // Starts as false so that a true can only come from the new thread.
  bool other = false;
  std::thread t([&] { other = nam::GetWarmUpDefault(); });
  t.join();
  EXPECT_TRUE(other);
  EXPECT_FALSE(nam::GetWarmUpDefault());
}
