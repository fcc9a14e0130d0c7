// The partitioned implementation of the Linear model: a non-uniform partitioned
// convolution. The first taps of each response (the head) are summed directly
// by the model; the rest are split into stages of frequency-domain partitions
// whose size doubles from stage to stage up to a largest partition. Each stage
// transforms a block of input once per partition length and spreads its
// frequency-domain work evenly over the following frames, so that no single
// frame carries the cost of a large transform. The result equals the direct
// convolution within float rounding, for any split of the input into blocks.
#pragma once

#include <unsupported/Eigen/FFT>

#include <complex>
#include <cstdint>
#include <vector>

namespace nam
{
namespace linear
{

// Where one stage of partitions sits in a response.
struct LinearFftStagePlan
{
  int offset = 0;      // first tap the stage covers
  int partition = 0;   // partition size P
  int partitions = 0;  // partition count H
};

// The head length and stages for a response of receptive_field taps.
// receptive_field must be at least 1; partition_size and largest_partition
// come from a row of the dispatch table.
struct LinearFftPlan
{
  int head = 0;
  int ringLength = 0;
  std::vector<LinearFftStagePlan> stages;
};
LinearFftPlan plan_linear_fft(int receptive_field, int partition_size, int largest_partition);

// The state of one stage for one channel pair.
struct LinearFftChannel
{
  std::vector<float> inputBlock;                    // 2P; the second half stays zero
  std::vector<std::complex<float>> inputSpectra;    // H x (P + 1), used as a ring
  std::vector<std::complex<float>> accumulator;     // P + 1
  std::vector<float> timeBlock;                     // 2P
  int nextSlot = 0;
  int newestSlot = 0;
  int progress = 0; // complex multiply-adds done for the pending block (the plan keeps them within int)
  int stepsLeft = 0;
  // Where the next multiply-add falls (partition, bin, input-spectra slot), and
  // an upper bound of the next step's share, so that a step divides nothing.
  int workPartition = 0;
  int workBin = 0;
  int workSlot = 0;
  int quota = 0;
  std::int64_t blockStart = 0; // sample counter of the pending block's first frame
  bool pending = false;
};

struct LinearFftStage
{
  Eigen::FFT<float> fft;
  int offset = 0;
  int partition = 0; // P
  int fftSize = 0;   // 2P
  int bins = 0;      // P + 1
  int partitions = 0; // H
  int totalWork = 0;  // complex multiply-adds per block: bins x H
  bool first = false;
  // Sample counter of the frame that completes the current input block (the
  // same for every channel pair). The first stage starts with an empty block,
  // every later one half a partition in, so that their block boundaries (and
  // with them their transforms) fall between those of the stage before. The
  // block itself is read from the input history when it completes.
  std::int64_t blockEnd = 0;
  // Per response: H spectra of P + 1 bins, spectrum p being the transform of
  // taps offset + p P to offset + (p + 1) P - 1, zero-padded to 2P.
  std::vector<std::vector<std::complex<float>>> responseSpectra;
  std::vector<LinearFftChannel> channels; // one per channel pair
};

class LinearFftState
{
public:
  // Floats the state holds for these sizes (transform tables included), for
  // the model's memory budget. Allocates nothing.
  static std::int64_t CountFloats(int receptive_field, int responses, int pairs, int partition_size,
                                  int largest_partition);

  // Builds the stages from the responses (all of receptive_field taps), with
  // one channel state and one output ring per channel pair, and runs each
  // transform once so that its tables exist before processing.
  LinearFftState(const std::vector<std::vector<float>>& responses, int receptive_field, int pairs,
                 int partition_size, int largest_partition);

  int HeadLength() const { return _head; }
  int RingLength() const { return _ringLength; }
  const std::vector<LinearFftStage>& Stages() const { return _stages; }

  // One frame of channel pair `pair`, whose response is `response`: runs one
  // work step of every stage, takes (and clears) the frequency-domain output
  // due at this frame, then transforms the input block of every stage whose
  // block this frame completes. `input` points at the frame's sample in the
  // pair's input history, which holds at least the largest partition of
  // samples before it (zeros before the first frame since the state was built
  // or cleared). Returns the taken output; the caller adds the head's direct
  // sum.
  float Frame(int pair, int response, const float* input);
  // Ends a frame once every pair has run it.
  void EndFrame()
  {
    if (_sampleCounter == _nextBlockEnd)
      AdvanceBlockEnds();
    ++_sampleCounter;
  }

  // Back to silence: no pending work, every buffer and ring zero.
  void Clear();

  // True when every output ring holds only zeros.
  bool RingsAreSilent() const;

private:
  void WorkStep(LinearFftStage& stage, LinearFftChannel& channel, int pair, int response);
  // Once a block's work is done: its inverse transform, added into the ring.
  void FinishBlock(LinearFftStage& stage, LinearFftChannel& channel, int pair);
  void ResetChannel(LinearFftChannel& channel) const;
  void ResetBlockEnds();
  void AdvanceBlockEnds();
  void CompleteBlock(LinearFftStage& stage, LinearFftChannel& channel, int pair, int response, const float* input);

  int _head = 0;
  int _ringLength = 0;
  std::int64_t _sampleCounter = 0;
  std::int64_t _nextBlockEnd = 0; // the earliest block end of any stage
  std::vector<LinearFftStage> _stages;
  std::vector<std::vector<float>> _outputRings; // one per channel pair
};

} // namespace linear
} // namespace nam
