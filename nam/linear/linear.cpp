/*
 * Turns the configuration of an impulse-response model into a running convolution.
 * parse_linear_config fills a LinearConfig, whose CreateModel hands the weights to Linear. The
 * constructor cuts them into training responses, which stay untouched from then on; a Reset
 * derives the active responses from them, then the reversed copies and the FFT state. All of these
 * must agree with receptiveField, so they are rebuilt together. Process stores a block in the
 * input history, runs the direct or the partitioned path over it and only then moves the history
 * offset on.
 */
#include "nam/linear/linear.h"

#include "nam/checks.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <functional>
#include <stdexcept>

namespace nam
{
namespace linear
{

LinearImplementation parse_linear_implementation(const std::string& text)
{
  std::string lower = text;
  // The lambda takes unsigned char because std::tolower is undefined for the negative values a
  // plain char can hold. Working on a copy lets the error quote the text as written.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "auto")
    return LinearImplementation::Auto;
  if (lower == "direct" || lower == "legacy" || lower == "old")
    return LinearImplementation::Direct;
  if (lower == "fft" || lower == "partitioned_fft" || lower == "partitioned-fft")
    return LinearImplementation::PartitionedFft;
  throw std::runtime_error("Unsupported Linear implementation: " + text);
}

// The row gives the partition sizes as well as the implementation: 1024 taps stay on the first,
// direct row and 1025 move to the second. As the last maximum is the largest int, the loop finds a
// row for any argument.
const LinearDispatchRow& dispatch_row(int receptive_field)
{
  for (const auto& row : LinearDispatchTable)
    if (row.max_receptive_field >= receptive_field)
      return row;
  return LinearDispatchTable.back();
}

std::unique_ptr<ModelConfig> parse_linear_config(const nlohmann::json& config, double)
{
  auto c = std::make_unique<LinearConfig>();
  // Channel counts of 0 or below are left to the model, which refuses them
  // with "Channel counts must be positive".
  c->receptive_field = read_int(config, "receptive_field");
  // at() throws when "bias" is absent, so a file has to state it, while an absent implementation
  // stays Auto.
  c->bias = config.at("bias").get<bool>();
  c->in_channels = read_int_or(config, "in_channels", 1, INT_MIN);
  c->out_channels = read_int_or(config, "out_channels", 1, INT_MIN);
  if (config.contains("implementation"))
    c->implementation = parse_linear_implementation(config.at("implementation").get<std::string>());
  return c;
}

std::unique_ptr<DSP> LinearConfig::CreateModel(std::vector<float> weights, double sample_rate)
{
  // sample_rate is the rate the responses were trained at; the rate audio runs at comes later,
  // with Reset.
  return std::make_unique<Linear>(in_channels, out_channels, receptive_field, bias, std::move(weights), sample_rate,
                                  implementation);
}

int resampled_length(std::size_t length, double from, double to)
{
  const double n = std::ceil(to / from * static_cast<double>(length));
  // Tested while still a double, because converting a value beyond the range of int is undefined.
  // The first test catches the infinity or NaN that a zero `from` gives.
  if (!std::isfinite(n) || n > 2147483647.0)
    throw std::length_error("Resampled Linear impulse response is too large");
  return std::max(1, static_cast<int>(n));
}

// Output tap i lies at position i * from / to of the old response, between taps k and k + 1. From
// 48000 to 96000, 100 taps become 200 and the step is 0.5. Tap 1 then lies at 0.5; with neighbours
// 0, 1, 1, 1 the cubic gives 1.0625, stored as 0.53125 after scaling.
std::vector<float> resample_response(const std::vector<float>& response, double from, double to)
{
  const int length = resampled_length(response.size(), from, to);
  const auto old = static_cast<std::int64_t>(response.size());
  // Taps outside the response read as zero, so the ends need no special case: at k = 0 the
  // neighbour p0 has index -1.
  auto at = [&](std::int64_t i) { return i >= 0 && i < old ? static_cast<double>(response[i]) : 0.0; };
  const double step = from / to;
  std::vector<float> out(static_cast<size_t>(length));
  for (int i = 0; i < length; ++i)
  {
    // Position 0 holds for any ratio, whereas 0 * step would be NaN if the step had overflowed to
    // infinity.
    const double s = i == 0 ? 0.0 : i * step;
    const double fk = std::floor(s);
    const auto k = static_cast<std::int64_t>(fk);
    const double u = s - fk;
    const double p0 = at(k - 1), p1 = at(k), p2 = at(k + 1), p3 = at(k + 2);
    const double value =
      p1 + 0.5 * u * ((p2 - p0) + u * ((2.0 * p0 - 5.0 * p1 + 4.0 * p2 - p3) + u * (3.0 * (p1 - p2) + p3 - p0)));
    out[static_cast<size_t>(i)] = static_cast<float>(value * step);
  }
  return out;
}

} // namespace linear

using linear::LinearImplementation;

namespace
{

// Responses and biases stored in the file for a channel layout.
int response_count(int in, int out)
{
  return in == out ? 1 : std::max(in, out);
}
// Differs from response_count when inputs are summed: three inputs into one output have three
// responses but one bias.
int bias_count(int in, int out)
{
  return in == out ? 1 : out;
}

// The length error of an input history that would not fit in int.
void check_history_size(std::int64_t receptive_field, std::int64_t max_buffer_size)
{
  // Computed in 64 bits, since SetMaxBufferSize later forms the same sum as an int. Blocks of 512
  // with 4096 taps give 16384 + 4096 = 20480 samples per channel.
  if (max_buffer_size < 0 || 32 * max_buffer_size + receptive_field > INT_MAX)
    throw std::length_error("Linear input buffer is too large");
}

// Adds the partitioned implementation's state to the budget when the model
// will run it for a receptive field of rf taps.
void add_partitioned_state(MemoryBudget& budget, LinearImplementation requested, std::int64_t rf,
                           std::int64_t responses, int pairs)
{
  // Row and implementation are chosen as in SelectImplementation, so the budget covers what is
  // really built; the two must change together.
  const linear::LinearDispatchRow& row = linear::dispatch_row(static_cast<int>(std::min<std::int64_t>(rf, INT_MAX)));
  const LinearImplementation active = requested == LinearImplementation::Auto ? row.implementation : requested;
  if (active != LinearImplementation::PartitionedFft)
    return;
  budget.add_floats(responses, std::min<std::int64_t>(rf, row.partition_size)); // reversed heads
  budget.add_floats(linear::LinearFftState::CountFloats(static_cast<int>(rf), static_cast<int>(responses), pairs,
                                                        row.partition_size, row.largest_partition));
}

} // namespace

// Called from the base's initializer, when no member exists yet, so it is static and works out the
// pair count from its arguments.
int Linear::CheckShape(int in, int out, int rf, bool bias, std::size_t weights, LinearImplementation implementation)
{
  if (in <= 0 || out <= 0)
    throw std::runtime_error("Channel counts must be positive");
  if (in != out && in != 1 && out != 1)
    throw std::runtime_error("Linear requires equal channel counts or one input/output channel");
  check_range("Receptive field", rf, 1, kMaxDimension);
  const std::int64_t responses = response_count(in, out);
  // One input, two outputs and 1000 taps with bias need 2 * 1000 + 2 = 2002 weights; two inputs
  // and two outputs need 1000 + 1 = 1001.
  const std::int64_t needed = checked_add(checked_mul(rf, responses, "Linear weight count"),
                                          bias ? bias_count(in, out) : 0, "Linear weight count");
  if (static_cast<std::uint64_t>(needed) != weights)
    throw std::runtime_error("Linear parameter count does not match impulse responses and output biases");

  MemoryBudget budget;
  budget.add_floats(needed);                       // the weights given
  budget.add_floats(in, checked_mul(32, rf, "Linear input history")); // the base's first histories
  budget.add_floats(3 * responses, rf);            // training, active and reversed responses
  budget.add_floats(out);                          // bias
  add_partitioned_state(budget, implementation, rf, responses, std::max(in, out));
  // Every model of the document being loaded shares one budget with this one.
  budget.commit();
  return rf;
}

// Training responses are counted at their own length and everything else at rf, since the two
// lengths differ after resampling.
void Linear::CheckBudget(std::int64_t rf, std::int64_t n) const
{
  const std::int64_t responses = static_cast<std::int64_t>(_trainingResponses.size());
  const std::int64_t trained = _trainingResponses.empty() ? 0 : _trainingResponses[0].size();
  MemoryBudget budget;
  budget.add_floats(responses, trained);       // training responses
  budget.add_floats(2 * responses, rf);        // active and reversed responses
  budget.add_floats(inputChannels, checked_add(checked_mul(32, n, "Linear input history"), rf,
                                               "Linear input history"));
  budget.add_floats(outputChannels, n);        // output scratch
  budget.add_floats(outputChannels);           // bias
  add_partitioned_state(budget, _requested, rf, responses, Pairs());
}

Linear::Linear(int in, int out, int rf, bool bias, std::vector<float> weights, double expected_sample_rate,
               LinearImplementation implementation)
: Buffer(in, out, CheckShape(in, out, rf, bias, weights.size(), implementation), expected_sample_rate)
, _requested(implementation)
{
  const int responses = response_count(in, out);
  _trainingResponses.resize(static_cast<size_t>(responses));
  for (int m = 0; m < responses; ++m)
    _trainingResponses[m].assign(weights.begin() + static_cast<std::ptrdiff_t>(rf) * m,
                                 weights.begin() + static_cast<std::ptrdiff_t>(rf) * (m + 1));
  _bias.assign(static_cast<size_t>(out), 0.0f);
  if (bias)
  {
    const size_t first = static_cast<size_t>(rf) * responses;
    // A single stored bias is copied to every output, so processing can index by channel in each
    // layout. CheckShape has already matched the weight count, which keeps the index in range.
    for (int c = 0; c < out; ++c)
      _bias[c] = weights[first + (bias_count(in, out) == 1 ? 0 : c)];
  }
  // Releases the weights before the reversed copies and the FFT state are built, which lowers the
  // peak memory.
  weights.clear();
  weights.shrink_to_fit();
  _activeResponses = _trainingResponses;
  BuildReversed();
  SelectImplementation();
}

Linear::~Linear() = default;

bool Linear::AdaptsToSampleRate() const
{
  return std::isfinite(expectedSampleRate) && expectedSampleRate > 0.0;
}

// The history runs from old to new while tap 0 belongs to the newest sample. Reversing the taps
// makes each output one dot product over contiguous memory.
void Linear::BuildReversed()
{
  _reversedResponses.resize(_activeResponses.size());
  for (size_t m = 0; m < _activeResponses.size(); ++m)
    _reversedResponses[m].assign(_activeResponses[m].rbegin(), _activeResponses[m].rend());
}

// Needs receptiveField and _activeResponses to be up to date. A named implementation still takes
// its sizes from the row: FFT on 1000 taps uses partitions of 128 up to 256.
void Linear::SelectImplementation()
{
  const linear::LinearDispatchRow& row = linear::dispatch_row(receptiveField);
  _active = _requested == LinearImplementation::Auto ? row.implementation : _requested;
  // The old state goes first, so that two are never held at once.
  _fft.reset();
  _reversedHeads.clear();
  if (_active != LinearImplementation::PartitionedFft)
    return;
  _fft = std::make_unique<linear::LinearFftState>(_activeResponses, receptiveField, Pairs(), row.partition_size,
                                                  row.largest_partition);
  const int head = _fft->HeadLength();
  _reversedHeads.resize(_activeResponses.size());
  // The end of the reversed order holds the first taps: with a head of 128, taps 127 down to 0.
  for (size_t m = 0; m < _activeResponses.size(); ++m)
    _reversedHeads[m].assign(_activeResponses[m].rend() - head, _activeResponses[m].rend());
}

// Resampling starts from the training responses, so going to another rate and back gives the
// original taps, not a twice interpolated copy. Going from 48000 to 96000 turns 2048 taps into
// 4096 and moves Auto from the second dispatch row to the third.
void Linear::Reset(double sample_rate, int max_buffer_size)
{
  if (!std::isfinite(sample_rate) || !(sample_rate > 0.0))
    throw std::invalid_argument("Linear processing sample rate must be finite and positive");
  const bool rate_known = std::not_equal_to<>()(expectedSampleRate, -1.0);
  if (rate_known && !(std::isfinite(expectedSampleRate) && expectedSampleRate > 0.0))
    throw std::invalid_argument("Linear training sample rate must be finite and positive, or unknown (-1)");
  if (max_buffer_size < 0)
    throw std::invalid_argument("Linear maximum buffer size must be non-negative");
  CheckBlockSize(max_buffer_size);

  // Sizes first, so that a refused Reset changes nothing and allocates nothing.
  const bool resample = rate_known && std::not_equal_to<>()(expectedSampleRate, sample_rate);
  const std::int64_t length = resample ? linear::resampled_length(_trainingResponses[0].size(), expectedSampleRate,
                                                                  sample_rate)
                                       : static_cast<std::int64_t>(_trainingResponses[0].size());
  check_history_size(length, max_buffer_size);
  CheckBudget(length, max_buffer_size);

  // Built aside, so that an allocation failing during resampling leaves the present filter whole.
  std::vector<std::vector<float>> active;
  if (resample)
  {
    active.reserve(_trainingResponses.size());
    for (const auto& response : _trainingResponses)
      active.push_back(linear::resample_response(response, expectedSampleRate, sample_rate));
  }
  else
    active = _trainingResponses;

  _activeResponses = std::move(active);
  // Must be set before DSP::Reset, which reaches the SetMaxBufferSize override below; that one
  // lays out the history and the FFT state from receptiveField and the active responses.
  receptiveField = static_cast<int>(length);
  BuildReversed();
  DSP::Reset(sample_rate, max_buffer_size);
}

// Can be called without Reset, so the size and budget checks are made here too, before anything
// changes.
void Linear::SetMaxBufferSize(int n)
{
  check_history_size(receptiveField, n);
  CheckBudget(receptiveField, n);
  DSP::SetMaxBufferSize(n);
  SetReceptiveField(receptiveField, 32 * n + receptiveField);
  for (auto& b : outputBuffers)
  {
    b.assign(static_cast<size_t>(n), 0.0f);
    // assign keeps the old capacity when blocks get smaller, while the budget counts only n
    // samples.
    b.shrink_to_fit();
  }
  // Comes after the history is laid out anew: spectra and pending output from earlier input no
  // longer match it, and a new state starts silent.
  SelectImplementation();
}

// Runs no blocks of silence. The output depends on a finite stretch of input, so zeroing the
// history and the FFT state gives what enough silence would leave.
void Linear::WarmUp()
{
  if (maxBufferSize == 0)
    SetMaxBufferSize(4096);
  for (auto& history : inputHistory)
    std::fill(history.begin(), history.end(), 0.0f);
  for (auto& b : outputBuffers)
    std::fill(b.begin(), b.end(), 0.0f);
  // Goes back together with the FFT counters. It leaves receptiveField silent samples before the
  // first frame, which the first blocks of the later FFT stages read.
  ResetInputOffset();
  if (_fft)
    _fft->Clear();
}

namespace
{

inline float dot(const float* a, const float* b, int n)
{
  return Eigen::Map<const Eigen::VectorXf>(a, n).dot(Eigen::Map<const Eigen::VectorXf>(b, n));
}

} // namespace

void Linear::Process(double** input, double** output, int num_frames)
{
  if (!BlockFits(output, num_frames) || num_frames == 0)
    return;
  UpdateBuffers(input, num_frames);
  if (_active == LinearImplementation::PartitionedFft)
    ProcessPartitioned(output, num_frames);
  else
    ProcessDirect(output, num_frames);
  // Last, because both paths take inputOffset as the place of the block's first sample.
  AdvanceInputBuffer(num_frames);
}

void Linear::ProcessDirect(double** output, int n)
{
  const int rf = receptiveField;
  for (int c = 0; c < outputChannels; ++c)
    std::fill(output[c], output[c] + n, static_cast<double>(_bias[c]));
  // Pairs add onto the bias already written, so with one output all inputs sum into it.
  for (int j = 0; j < Pairs(); ++j)
  {
    const float* response = _reversedResponses[ResponseOf(j)].data();
    // The window for frame t ends at inputOffset + t. With rf = 3 and t = 0, taps 2, 1, 0 meet the
    // samples two back, one back and current.
    const float* history = inputHistory[InputOf(j)].data() + inputOffset - rf + 1;
    double* y = output[OutputOf(j)];
    for (int t = 0; t < n; ++t)
      y[t] += dot(response, history + t, rf);
  }
}

// The direct head covers the newest samples, for which no whole FFT block is ready yet; Frame
// returns the share of all later taps.
void Linear::ProcessPartitioned(double** output, int n)
{
  const int head = _fft->HeadLength();
  const int pairs = Pairs();
  for (int t = 0; t < n; ++t)
  {
    for (int c = 0; c < outputChannels; ++c)
      output[c][t] = _bias[c];
    for (int j = 0; j < pairs; ++j)
    {
      const int response = ResponseOf(j);
      const float* history = inputHistory[InputOf(j)].data() + inputOffset + t;
      const float v = _fft->Frame(j, response, history);
      const float h = dot(_reversedHeads[response].data(), history - head + 1, head);
      output[OutputOf(j)][t] += h + v;
    }
    // Once per frame, after the last pair, as every pair's Frame has to see the same sample
    // counter.
    _fft->EndFrame();
  }
}

} // namespace nam

NAM_REGISTER_ARCHITECTURE(linear, "Linear", nam::linear::parse_linear_config)
