#pragma once
// The interface every loaded neural model implements, the buffered base used by
// models that keep a plain input history, and the per-thread warm-up default.

#include <optional>
#include <vector>

namespace nam
{

// The warm-up default of the calling thread: true when a thread starts. A new
// model copies it into its warm-up-on-reset flag.
bool GetWarmUpDefault();
void SetWarmUpDefault(bool value);

// Sets the calling thread's warm-up default for a scope and restores the earlier
// value when the scope ends, also when an exception unwinds through it.
class WarmUpDefaultGuard
{
public:
  explicit WarmUpDefaultGuard(bool value);
  ~WarmUpDefaultGuard();
  WarmUpDefaultGuard(const WarmUpDefaultGuard&) = delete;
  WarmUpDefaultGuard& operator=(const WarmUpDefaultGuard&) = delete;

  // The default that was in force when the guard was made.
  bool Previous() const { return previous; }

private:
  bool previous;
};

// Largest block a model may be reset for. Larger values are refused by Reset
// with an invalid-argument error, so that a model's block buffers stay bounded:
// a model's memory budget (nam/checks.h) counts its per-frame buffers at this size.
constexpr int kMaxBlockSize = 8192;

class DSP
{
public:
  // Fails with a runtime error "Channel counts must be positive" when either
  // count is 0 or negative.
  DSP(int in_channels, int out_channels, double expected_sample_rate);
  virtual ~DSP() = default;

  // Runs silence through the model: ceil(WarmUpSampleCount() / block) whole
  // blocks of maxBufferSize frames (4096 when the model was never sized).
  virtual void WarmUp();

  // input: InputChannels() pointers to num_frames doubles; output:
  // OutputChannels() pointers to num_frames doubles, overwritten.
  // Real-time safe: never allocates or throws. A block longer than the largest
  // block given to Reset is refused: derived models write silence to every
  // output channel and return without touching their state (see BlockFits).
  // The base copies input to output channel by channel and zeroes the rest.
  virtual void Process(double** input, double** output, int num_frames);

  virtual bool AdaptsToSampleRate() const { return false; }
  virtual int WarmUpSampleCount() const { return 0; }

  // Stores the rate, sizes every buffer for blocks of up to max_buffer_size
  // frames (through SetMaxBufferSize) and warms up when warmUpOnReset is set.
  // max_buffer_size outside [0, kMaxBlockSize]: invalid-argument error.
  virtual void Reset(double sample_rate, int max_buffer_size);
  virtual void SetWarmUpOnReset(bool value) { warmUpOnReset = value; }
  virtual void SetMaxBufferSize(int max_buffer_size) { maxBufferSize = max_buffer_size; }

  double ExpectedSampleRate() const { return expectedSampleRate; }
  int InputChannels() const { return inputChannels; }
  int OutputChannels() const { return outputChannels; }
  bool WarmUpOnReset() const { return warmUpOnReset; }

  void SetLoudness(double value) { loudness = value; }
  void SetInputLevel(double value) { inputLevel = static_cast<float>(value); }
  void SetOutputLevel(double value) { outputLevel = static_cast<float>(value); }

  const std::optional<double>& Loudness() const { return loudness; }
  const std::optional<float>& InputLevel() const { return inputLevel; }
  const std::optional<float>& OutputLevel() const { return outputLevel; }
  // Rate given to the last Reset, absent before the first.
  const std::optional<double>& SampleRate() const { return sampleRate; }
  int MaxBufferSize() const { return maxBufferSize; }

protected:
  // Throws the invalid-argument error of Reset unless 0 <= max_buffer_size <=
  // kMaxBlockSize. Models that override Reset check with it first.
  static void CheckBlockSize(int max_buffer_size);

  // The guard every Process override runs first: true when 0 <= num_frames <=
  // maxBufferSize. Otherwise it writes silence to the outputs (for a positive
  // num_frames) and returns false, and the caller returns at once.
  bool BlockFits(double** output, int num_frames) const;

  std::optional<double> loudness;
  double expectedSampleRate;
  std::optional<double> sampleRate;
  int maxBufferSize = 0;
  bool warmUpOnReset;
  int inputChannels;
  int outputChannels;
  std::optional<float> inputLevel;
  std::optional<float> outputLevel;
};

// A model that keeps, per input channel, a history of past input long enough
// for its receptive field, with 32 blocks of headroom so that the history is
// rewound (receptiveField samples copied) only about once every 32 blocks.
class Buffer : public DSP
{
public:
  Buffer(int in_channels, int out_channels, int receptive_field, double expected_sample_rate);

  // Also grows the histories and the output scratch for blocks of this size, so
  // that UpdateBuffers never allocates on the audio thread.
  void SetMaxBufferSize(int max_buffer_size) override;

  virtual void UpdateBuffers(double** input, int num_frames);
  virtual void RewindBuffers();

  void SetReceptiveField(int receptive_field, int input_buffer_size);
  void AdvanceInputBuffer(int num_frames) { inputOffset += num_frames; }
  void ResetInputOffset() { inputOffset = receptiveField; }

  int ReceptiveField() const { return receptiveField; }
  int InputOffset() const { return inputOffset; }
  const std::vector<std::vector<float>>& InputHistory() const { return inputHistory; }

protected:
  void GrowHistories(int num_frames);

  int receptiveField = 0;
  int inputOffset = 0;
  std::vector<std::vector<float>> inputHistory;
  std::vector<std::vector<float>> outputBuffers;
};

} // namespace nam
