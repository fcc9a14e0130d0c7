/*
 * Builds a chain of models from a JSON configuration and passes each audio block through them in
 * order. The registered parser wraps the JSON, CreateModel loads the children, and the public
 * constructor works out the base's channels and rate before a private one takes the children over.
 * Neighbouring children meet in junction buffers, which stay empty until SetMaxBufferSize, called
 * by Reset, gives them their size. A chain of two or more therefore needs that call before
 * Process.
 */
#include "nam/sequential/sequential.h"

#include "nam/checks.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <sstream>
#include <stdexcept>

using nlohmann::json;

namespace nam
{
namespace sequential
{
namespace
{

const char* const kNonEmpty = "Sequential: 'models' must be a non-empty array";

// Tests only that the four keys are present, not their types or values.
bool is_complete_document(const json& child)
{
  return child.is_object() && child.contains("version") && child.contains("architecture")
         && child.contains("config") && child.contains("weights");
}

} // namespace

// The checks that come before the model exists, in order, and what its base
// is built from: the first child's inputs, the last child's outputs and the
// document's rate, or the first rate a child knows when the document has none.
SequentialModel::Shape SequentialModel::ChainShape(const std::vector<std::unique_ptr<DSP>>& children, double rate)
{
  if (children.empty())
    throw std::runtime_error(kNonEmpty);
  for (const auto& child : children)
    if (!child)
      throw std::runtime_error("SequentialModel: null model provided");
  // Each child's rate is folded into r in chain order: a document rate of -1 with children
  // reporting -1 and 48000 ends as 48000.
  double r = rate;
  for (const auto& child : children)
    r = adopt_submodel_rate(r, child->ExpectedSampleRate(), "SequentialModel");
  return {children.front()->InputChannels(), children.back()->OutputChannels(), r};
}

std::unique_ptr<ModelConfig> parse_sequential_config(const json& config, double)
{
  return std::make_unique<SequentialConfig>(config);
}

std::unique_ptr<DSP> SequentialConfig::CreateModel(std::vector<float> weights, double sample_rate)
{
  if (!weights.empty())
    throw std::runtime_error("Sequential: top-level weights must be empty; weights belong to the child models");
  if (!config->is_object() || !config->contains("models"))
    throw std::runtime_error("Sequential: config must contain a 'models' array");
  const json& models = config->at("models");
  if (!models.is_array() || models.empty())
    throw std::runtime_error(kNonEmpty);
  std::vector<std::unique_ptr<DSP>> children;
  children.reserve(models.size());
  for (const json& child : models)
  {
    if (!is_complete_document(child))
      throw std::runtime_error(
        "Sequential: each child must be a complete .nam model with version, architecture, config, and weights");
    children.push_back(load_child_model(child));
  }
  return std::make_unique<SequentialModel>(std::move(children), sample_rate);
}

// Both arguments use children_, but the private constructor takes it by reference and moves from
// it only in its initialiser list, so ChainShape still sees the full list.
SequentialModel::SequentialModel(std::vector<std::unique_ptr<DSP>> children_, double sample_rate)
: SequentialModel(children_, ChainShape(children_, sample_rate))
{
}

SequentialModel::SequentialModel(std::vector<std::unique_ptr<DSP>>& children_, const Shape& shape)
: DSP(shape.inputs, shape.outputs, shape.rate)
, children(std::move(children_))
{
  // Junctions are charged at kMaxBlockSize because the real block size is not known yet. A double
  // takes the room of two floats, so a 3-channel junction counts as 6 floats per frame.
  MemoryBudget budget;
  for (std::size_t i = 0; i + 1 < children.size(); ++i)
  {
    const int out = children[i]->OutputChannels();
    const int in = children[i + 1]->InputChannels();
    if (out != in)
    {
      std::ostringstream ss;
      ss << "SequentialModel: channel mismatch between submodels " << i << " and " << i + 1 << " (" << out
         << " output channels versus " << in << " input channels)";
      throw std::runtime_error(ss.str());
    }
    budget.add_floats(2 * static_cast<std::int64_t>(out), kMaxBlockSize); // doubles
  }
  // The junctions count against the same budget as the children.
  budget.commit();
  // ChainShape has already refused an empty list, so the subtraction cannot wrap; a single child
  // gives no junctions.
  junctions.resize(children.size() - 1);
  junctionPointers.resize(children.size() - 1);
}

int SequentialModel::WarmUpSampleCount() const
{
  // The 64-bit sum is checked after each addition: two counts of 2000000000 make 4000000000, which
  // is returned as INT_MAX instead of overflowing.
  std::int64_t total = 0;
  for (const auto& child : children)
  {
    total += child->WarmUpSampleCount();
    if (total >= INT_MAX)
      return INT_MAX;
  }
  return static_cast<int>(total);
}

void SequentialModel::SetMaxBufferSize(int max_buffer_size)
{
  DSP::SetMaxBufferSize(max_buffer_size);
  // A negative size becomes 0 here; cast directly, it would turn into a huge unsigned count.
  const std::size_t frames = static_cast<std::size_t>(std::max(max_buffer_size, 0));
  for (std::size_t i = 0; i < junctions.size(); ++i)
  {
    auto& channels = junctions[i];
    channels.resize(static_cast<std::size_t>(children[i]->OutputChannels()));
    // Resizing can move the samples, so the pointers are rebuilt each time.
    junctionPointers[i].clear();
    for (auto& samples : channels)
    {
      samples.resize(frames, 0.0);
      junctionPointers[i].push_back(samples.data());
    }
  }
}

void SequentialModel::Reset(double sample_rate, int max_buffer_size)
{
  CheckBlockSize(max_buffer_size);
  sampleRate = sample_rate;
  SetMaxBufferSize(max_buffer_size);

  // The children are reset without warming up; the chain warms up as a whole.
  std::vector<char> flags;
  flags.reserve(children.size());
  for (const auto& child : children)
  {
    flags.push_back(child->WarmUpOnReset());
    child->SetWarmUpOnReset(false);
  }
  auto restore = [&] {
    for (std::size_t i = 0; i < children.size(); ++i)
      children[i]->SetWarmUpOnReset(flags[i] != 0);
  };
  // The children's own flags are put back on both paths, so a Reset that throws doesn't leave them
  // switched off.
  try
  {
    for (const auto& child : children)
      child->Reset(sample_rate, max_buffer_size);
  }
  catch (...)
  {
    restore();
    throw;
  }
  restore();

  if (warmUpOnReset)
    WarmUp();
}

void SequentialModel::SetWarmUpOnReset(bool value)
{
  DSP::SetWarmUpOnReset(value);
  for (const auto& child : children)
    child->SetWarmUpOnReset(value);
}

void SequentialModel::Process(double** input, double** output, int num_frames)
{
  if (!BlockFits(output, num_frames))
    return;
  const std::size_t last = children.size() - 1;
  for (std::size_t i = 0; i <= last; ++i)
  {
    // With three children the path is input, junction 0, junction 1, output; a lone child reads
    // input and writes output directly.
    double** in = i == 0 ? input : junctionPointers[i - 1].data();
    double** out = i == last ? output : junctionPointers[i].data();
    children[i]->Process(in, out, num_frames);
  }
}

} // namespace sequential
} // namespace nam

NAM_REGISTER_ARCHITECTURE(sequential, "Sequential", nam::sequential::parse_sequential_config)
