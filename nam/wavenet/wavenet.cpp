/*
 * Builds a WaveNet from parsed parameters and a flat list of weights, and runs it block by block.
 * The constructor checks the whole configuration and totals memory and weights before it builds a
 * layer; one iterator then passes through the layer arrays, the post-stack head and the head
 * scale, in that order. SetMaxBufferSize must have sized the buffers before a block is processed.
 * In a block the input yields the condition, each array hands its output and head output to the
 * next, and the last head output is scaled and leaves directly or through the post-stack head.
 */
#include "nam/wavenet/wavenet.h"

#include "nam/checks.h"

#include <algorithm>
#include <climits>
#include <sstream>
#include <stdexcept>
#include <string>

namespace nam
{
namespace wavenet
{
namespace
{

// Called from the base-class initialiser, so an empty list is refused before the constructor's
// body reaches its own arrays.back() calls.
int output_channel_count(const std::vector<LayerArrayParams>& arrays, bool with_head,
                         const std::optional<WaveNetHeadParams>& head)
{
  if (arrays.empty())
    throw std::runtime_error("WaveNet requires at least one layer array");
  // A head that is announced but missing falls through to head_size here; the constructor's body
  // then throws for it.
  if (with_head && head.has_value())
    return head->out_channels;
  return arrays.back().head_size;
}

} // namespace

// ---------------------------------------------------------------------------
// WaveNetHead

void WaveNetHead::Check(const WaveNetHeadParams& p, MemoryBudget& budget, int64_t& weights)
{
  // GetOutput returns the last convolution's output, so a head needs at least one.
  if (p.kernel_sizes.empty())
    throw std::runtime_error("WaveNet Head: kernel_sizes must be non-empty");
  check_range("head in_channels", p.in_channels);
  check_range("head channels", p.channels);
  check_range("head out_channels", p.out_channels);
  const size_t count = p.kernel_sizes.size();
  for (size_t i = 0; i < count; ++i)
  {
    if (p.kernel_sizes[i] < 1)
      throw std::runtime_error("WaveNet Head: kernel_sizes entries must be >= 1");
    check_range("head kernel size", p.kernel_sizes[i]);
    // The activation is made only to see whether the type is supported, and dropped again.
    if (!activations::make_activation(p.activation))
      throw std::runtime_error("WaveNet Head: unsupported activation for post-stack head");
    // The first convolution takes in_channels, the last gives out_channels, and those between use
    // channels. With in 8, channels 4, out 1 and two kernels the chain is 8 to 4 to 1; with one
    // kernel it is 8 to 1 and channels shapes nothing.
    const int in = i == 0 ? p.in_channels : p.channels;
    // Applied flat over the convolution's input: a PReLU's slope count must divide
    // the input rows, or the head's output would depend on the block length.
    activations::check_activation_channels(p.activation, in, activations::SlopeRows::Flat,
                                           "a WaveNet head");
    const int out = i + 1 == count ? p.out_channels : p.channels;
    DilatedConv::Account(in, out, p.kernel_sizes[i], true, 1, 1, budget);
    // Adds to the caller's running total, so that the WaveNet constructor can compare a single sum
    // for head and arrays with the weights it was given.
    weights = checked_add(weights, DilatedConv::WeightCount(in, out, p.kernel_sizes[i], true, 1), "Weight count");
  }
}

WaveNetHead::WaveNetHead(const WaveNetHeadParams& p)
{
  {
    // A local budget that is never committed: the checks run again for a head built directly,
    // while the WaveNet constructor counts the head in its own budget.
    MemoryBudget budget;
    int64_t weights = 0;
    Check(p, budget, weights);
  }
  const size_t count = p.kernel_sizes.size();
  _convs.reserve(count);
  // The in and out counts must follow the same rule as in Check, or the weights counted there
  // would differ from those the convolutions read.
  for (size_t i = 0; i < count; ++i)
  {
    _activations.push_back(activations::make_activation(p.activation));
    const int in = i == 0 ? p.in_channels : p.channels;
    const int out = i + 1 == count ? p.out_channels : p.channels;
    _convs.emplace_back(in, out, p.kernel_sizes[i], true, 1, 1);
  }
}

int64_t WaveNetHead::WeightCount() const
{
  int64_t n = 0;
  for (const auto& conv : _convs)
    n += conv.WeightCount();
  return n;
}

void WaveNetHead::SetMaxBufferSize(int n)
{
  for (auto& conv : _convs)
    conv.SetMaxBufferSize(n);
}

void WaveNetHead::SetWeights(WeightIterator& weights)
{
  // Each convolution advances the caller's iterator, so the chain order is also the order of the
  // weights in the list.
  for (auto& conv : _convs)
    conv.SetWeights(weights);
}

void WaveNetHead::Process(Eigen::MatrixXf& input, int num_frames)
{
  for (size_t i = 0; i < _convs.size(); ++i)
  {
    // From the second convolution on, the activation overwrites the previous convolution's output,
    // which nothing else in the chain needs any more.
    Eigen::MatrixXf& x = i == 0 ? input : _convs[i - 1].GetOutput();
    // Eigen stores the matrix column by column, one column per frame, so the first rows times
    // num_frames values are exactly this block: 8 rows and 64 frames are the first 512 floats.
    apply_activation(*_activations[i], x.data(), static_cast<long>(x.rows()) * num_frames);
    _convs[i].Process(x, num_frames);
  }
}

// ---------------------------------------------------------------------------
// WaveNetConfig

std::unique_ptr<DSP> WaveNetConfig::CreateModel(std::vector<float> weights, double sample_rate)
{
  // The condition model is moved out, so a configuration can hand it to one model only.
  return std::make_unique<WaveNet>(in_channels, layer_arrays, head_scale, with_head, head, std::move(weights),
                                   std::move(condition_dsp), sample_rate);
}

// ---------------------------------------------------------------------------
// WaveNet

WaveNet::WaveNet(int in_channels, const std::vector<LayerArrayParams>& arrays, float head_scale, bool with_head,
                 std::optional<WaveNetHeadParams> head_params, std::vector<float> weights,
                 std::unique_ptr<DSP> condition_dsp, double expected_sample_rate)
: DSP(in_channels, output_channel_count(arrays, with_head, head_params), expected_sample_rate)
, _conditionDsp(std::move(condition_dsp))
, _headScale(head_scale)
{
  // Every check first, in the order the parts would be built, so that nothing
  // is allocated for a configuration that is refused. The budget totals the
  // weights and every buffer (for the largest block a Reset accepts).
  MemoryBudget budget;
  int64_t needed = 0;
  check_range("in_channels", in_channels);

  // ComputeCondition copies the WaveNet's input rows into buffers that have one entry per input
  // channel of the condition model, so the two counts must agree.
  if (_conditionDsp && _conditionDsp->InputChannels() != in_channels)
  {
    std::ostringstream ss;
    ss << "input channels of WaveNet (" << in_channels << ") don't match input channels of condition DSP ("
       << _conditionDsp->InputChannels() << "!\n";
    throw std::runtime_error(ss.str());
  }
  // Without a condition model the layers are conditioned on the input itself. In a constructor
  // this virtual call resolves to WaveNet's own version, not to an override in a derived class.
  const int conditionRows = _conditionDsp ? _conditionDsp->OutputChannels() : ConditionInputChannels();

  if (with_head)
  {
    if (!head_params.has_value())
      throw std::runtime_error("WaveNet: with_head is true but head configuration is missing");
    // The post-stack head is fed the last array's head output, row for row.
    if (head_params->in_channels != arrays.back().head_size)
    {
      std::ostringstream ss;
      ss << "WaveNet head in_channels (" << head_params->in_channels << ") must match last layer array head_size ("
         << arrays.back().head_size << ")";
      throw std::runtime_error(ss.str());
    }
    WaveNetHead::Check(*head_params, budget, needed);
    budget.add_floats(head_params->in_channels, kMaxBlockSize); // head input
  }
  else if (head_params.has_value())
    throw std::runtime_error("WaveNet: head configuration provided but with_head is false");

  for (size_t i = 0; i < arrays.size(); ++i)
  {
    const LayerArrayParams& p = arrays[i];
    if (_conditionDsp && p.condition_size != conditionRows)
    {
      std::ostringstream ss;
      ss << "condition_size of layer " << i << " (" << p.condition_size
         << ") doesn't match output channels of condition DSP (" << conditionRows << "!\n";
      throw std::runtime_error(ss.str());
    }
    WaveNetLayerArray::Check(p, budget, needed);
    // An array's shape is tied to its predecessor's in three ways. After an array with 16 channels
    // and head_size 8, the next one needs channels 8, input_size 16 and a head input size of 8.
    if (i > 0 && p.channels != arrays[i - 1].head_size)
    {
      std::ostringstream ss;
      ss << "channels of layer " << i << " (" << p.channels << ") doesn't match head_size of preceding layer ("
         << arrays[i - 1].head_size << "!\n";
      throw std::runtime_error(ss.str());
    }
    // Row counts of what the array will actually receive.
    const int inputRows = i == 0 ? in_channels : arrays[i - 1].channels;
    if (p.input_size != inputRows)
    {
      std::ostringstream ss;
      ss << "input_size of layer " << i << " (" << p.input_size << ") doesn't match the "
         << (i == 0 ? "WaveNet's input channels (" : "channels of the preceding layer (") << inputRows << ")";
      throw std::runtime_error(ss.str());
    }
    // With a condition model the check at the top of the loop has already settled this; here it
    // decides for models conditioned on their own input.
    if (p.condition_size != conditionRows)
    {
      std::ostringstream ss;
      ss << "condition_size of layer " << i << " (" << p.condition_size << ") doesn't match the condition's "
         << conditionRows << " channels";
      throw std::runtime_error(ss.str());
    }
    // Process assigns the preceding head output to this array's head accumulator, which needs
    // equal row counts.
    if (i > 0 && p.HeadInputSize() != arrays[i - 1].head_size)
    {
      std::ostringstream ss;
      ss << "head input size of layer " << i << " (" << p.HeadInputSize()
         << ", head1x1.out_channels or bottleneck) doesn't match head_size of preceding layer ("
         << arrays[i - 1].head_size << ")";
      throw std::runtime_error(ss.str());
    }
  }
  budget.add_floats(in_channels, kMaxBlockSize); // input
  budget.add_floats(conditionRows, kMaxBlockSize);
  // A double takes the room of two floats, hence the factor 2: one channel in and one out count as
  // 4 floats per frame.
  if (_conditionDsp)
    budget.add_floats(int64_t{2} * (_conditionDsp->InputChannels() + _conditionDsp->OutputChannels()),
                      kMaxBlockSize); // doubles

  needed = checked_add(needed, 1, "Weight count"); // the head scale
  const int64_t provided = static_cast<int64_t>(weights.size());
  // The count must match exactly, since SetWeights reads through an iterator and looks at the end
  // of the list only when it has finished.
  if (provided < needed)
    throw std::runtime_error("Weight mismatch: provided " + std::to_string(provided)
                             + " weights, but the model expects more.");
  if (provided > needed)
    throw std::runtime_error("Weight mismatch: assigned " + std::to_string(needed) + " weights, but "
                             + std::to_string(provided) + " were provided.");

  // Every model of the document being loaded shares one budget with this one.
  budget.commit();

  // Each convolution in the head adds its kernel size less one. Without a condition model, arrays
  // that reach back 4092 frames and head kernels of 3 and 1 give 1 + 4092 + 2 + 0 = 4095. The sum
  // is kept in 64 bits until it is known to fit the int that WarmUpSampleCount returns.
  int64_t warmUp = _conditionDsp ? _conditionDsp->WarmUpSampleCount() : 1;
  for (const auto& p : arrays)
    warmUp += WaveNetLayerArray::ReceptiveFieldFrames(p);
  if (with_head)
    for (int k : head_params->kernel_sizes)
      warmUp += k - 1;
  if (warmUp > INT_MAX)
    throw std::runtime_error("WaveNet: receptive field is too long");
  _warmUpSampleCount = static_cast<int>(warmUp);

  // Build.
  if (with_head)
    _head = std::make_unique<WaveNetHead>(*head_params);
  _layerArrays.reserve(arrays.size());
  for (const auto& p : arrays)
    _layerArrays.emplace_back(p);
  SetWeights(weights);
}

void WaveNet::SetWeights(const std::vector<float>& weights)
{
  // The count was checked against the model's shape before anything was built.
  WeightIterator it = weights.begin();
  for (auto& array : _layerArrays)
    array.SetWeights(it);
  if (_head)
    _head->SetWeights(it);
  // The last weight replaces the head scale given to the constructor, so Process uses the value
  // from the weights.
  _headScale = *it++;
  if (it != weights.end())
    throw std::runtime_error("Weight mismatch: assigned " + std::to_string(it - weights.begin()) + " weights, but "
                             + std::to_string(weights.size()) + " were provided.");
}

int64_t WaveNet::WeightCount() const
{
  // Starts at 1 for the head scale, which belongs to no array or head.
  int64_t n = 1;
  for (const auto& array : _layerArrays)
    n += array.WeightCount();
  if (_head)
    n += _head->WeightCount();
  return n;
}

void WaveNet::SetMaxBufferSize(int n)
{
  DSP::SetMaxBufferSize(n);
  _input.resize(ConditionInputChannels(), n);
  if (_conditionDsp)
  {
    _conditionDsp->SetMaxBufferSize(n);
    _condition.resize(_conditionDsp->OutputChannels(), n);
    _conditionInput.resize(_conditionDsp->InputChannels());
    _conditionOutput.resize(_conditionDsp->OutputChannels());
    // The pointers are gathered anew on each call, after the resize, because resizing a vector can
    // move its storage.
    _conditionInputPtrs.clear();
    _conditionOutputPtrs.clear();
    for (auto& v : _conditionInput)
    {
      v.resize(n, 0.0);
      _conditionInputPtrs.push_back(v.data());
    }
    for (auto& v : _conditionOutput)
    {
      v.resize(n, 0.0);
      _conditionOutputPtrs.push_back(v.data());
    }
  }
  else
    _condition.resize(ConditionInputChannels(), n);
  for (auto& array : _layerArrays)
    array.SetMaxBufferSize(n);
  if (_head)
  {
    _head->SetMaxBufferSize(n);
    // The row count is read from the last array's head output, so this comes after the loop that
    // sizes the arrays.
    _headInput.resize(_layerArrays.back().GetHeadOutput().rows(), n);
  }
}

void WaveNet::SetWarmUpOnReset(bool value)
{
  DSP::SetWarmUpOnReset(value);
  if (_conditionDsp)
    _conditionDsp->SetWarmUpOnReset(value);
}

// The pointers refer to convolutions that the arrays and the head still own, and hold only as long
// as those containers aren't changed.
std::vector<DilatedConv*> WaveNet::DilatedConvs()
{
  std::vector<DilatedConv*> convs;
  for (auto& array : _layerArrays)
  {
    for (auto& layer : array.GetLayers())
      convs.push_back(&layer.GetConv());
    convs.push_back(&array.GetHeadRechannel());
  }
  if (_head)
    for (auto& conv : _head->GetConvs())
      convs.push_back(&conv);
  return convs;
}

void WaveNet::WarmUp()
{
  const std::vector<DilatedConv*> convs = DilatedConvs();
  // The shortcut needs a remembered frame in every convolution. A condition model rules it out,
  // because its own state isn't among the convolutions listed here.
  if (!_conditionDsp
      && std::all_of(convs.begin(), convs.end(), [](const DilatedConv* c) { return c->HasSettledFrame(); }))
  {
    // The histories a run of silence leaves behind are known: restore them.
    for (DilatedConv* conv : convs)
      conv->RestoreSettledFrame();
    return;
  }
  DSP::WarmUp();
  if (!_conditionDsp)
  {
    for (DilatedConv* conv : convs)
      conv->RememberSettledFrame();
    // Leave the histories exactly as a later Reset restores them (same frames, same
    // ring positions), so that a model is in one state after any number of Resets.
    for (DilatedConv* conv : convs)
      conv->RestoreSettledFrame();
  }
}

void WaveNet::CopyInput(double** input, int num_frames)
{
  for (int c = 0; c < InputChannels(); ++c)
    for (int j = 0; j < num_frames; ++j)
      _input(c, j) = static_cast<float>(input[c][j]);
}

void WaveNet::ComputeCondition(int num_frames)
{
  if (!_conditionDsp)
  {
    _condition.leftCols(num_frames) = _input.leftCols(num_frames);
    return;
  }
  // The condition model takes and gives doubles through channel pointers, so the float rows are
  // converted on the way in and back on the way out.
  const int inRows = ConditionInputChannels();
  for (int c = 0; c < inRows; ++c)
    for (int j = 0; j < num_frames; ++j)
      _conditionInput[c][j] = _input(c, j);
  _conditionDsp->Process(_conditionInputPtrs.data(), _conditionOutputPtrs.data(), num_frames);
  for (int c = 0; c < _conditionDsp->OutputChannels(); ++c)
    for (int j = 0; j < num_frames; ++j)
      _condition(c, j) = static_cast<float>(_conditionOutput[c][j]);
}

void WaveNet::Process(double** input, double** output, int num_frames)
{
  // A refused or empty block returns before any layer runs, so the layers' histories don't
  // advance.
  if (!BlockFits(output, num_frames))
    return;
  const int n = num_frames;
  if (n == 0)
    return;
  CopyInput(input, n);
  ComputeCondition(n);
  for (size_t i = 0; i < _layerArrays.size(); ++i)
  {
    WaveNetLayerArray& array = _layerArrays[i];
    // The first array starts from zero, or it would begin with what the previous block left in the
    // matrix; each later one continues from the head output before it.
    if (i == 0)
      array.GetHeadAccumulator().leftCols(n).setZero();
    else
      array.GetHeadAccumulator().leftCols(n) = _layerArrays[i - 1].GetHeadOutput().leftCols(n);
    if (i == 0)
      array.Process(_input, _condition, n);
    else
      array.Process(_layerArrays[i - 1].GetOutput(), _condition, n);
  }
  const Eigen::MatrixXf& last = _layerArrays.back().GetHeadOutput();
  if (_head)
  {
    // The scale is applied ahead of the head, whose activations are in general not linear, so
    // scaling its output instead would give another sound. The copy also keeps the head's in-place
    // activation away from the array's own output.
    _headInput.leftCols(n) = _headScale * last.leftCols(n);
    _head->Process(_headInput, n);
    const Eigen::MatrixXf& result = _head->GetOutput();
    for (int c = 0; c < OutputChannels(); ++c)
      for (int j = 0; j < n; ++j)
        output[c][j] = static_cast<double>(result(c, j));
  }
  else
  {
    // Without a post-stack head the output channel count is the last array's head_size, so each
    // output channel has its row.
    for (int c = 0; c < OutputChannels(); ++c)
      for (int j = 0; j < n; ++j)
        output[c][j] = static_cast<double>(_headScale * last(c, j));
  }
}

} // namespace wavenet
} // namespace nam
