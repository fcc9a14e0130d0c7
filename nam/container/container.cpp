/*
 * Builds one model out of several complete mono models and passes audio to exactly one of them.
 * The parser only wraps the JSON; CreateModel loads each entry and hands the list to the
 * ContainerModel constructor, which checks order, channels and rates. The shared state is the
 * index in active: the audio calls read it without a lock, while Reset and SetSize take
 * switchLock. SetSize resets a submodel before it publishes its index.
 */
#include "nam/container/container.h"

#include <stdexcept>
#include <string>

using nlohmann::json;

namespace nam
{
namespace container
{

std::unique_ptr<ModelConfig> parse_container_config(const json& config, double sample_rate)
{
  return std::make_unique<ContainerConfig>(config, sample_rate);
}

std::unique_ptr<DSP> ContainerConfig::CreateModel(std::vector<float>, double sample_rate)
{
  // Stays null when the configuration is not an object or lacks the key, so these cases share one
  // message with a wrong type and an empty array.
  const json* list = nullptr;
  if (config->is_object())
    if (const auto it = config->find("submodels"); it != config->end())
      list = &*it;
  if (list == nullptr || !list->is_array() || list->empty())
    throw std::runtime_error("SlimmableContainer: 'submodels' must be a non-empty array");

  std::vector<ContainerSubmodel> submodels;
  submodels.reserve(list->size());
  for (const json& entry : *list)
  {
    // A non-object entry fails with the JSON library's own type error, a
    // missing key with its out-of-range error.
    const json& maxValue = entry.at("max_value");
    if (!maxValue.is_number())
      throw json::type_error::create(302, std::string("type must be number, but is ") + maxValue.type_name(),
                                     &maxValue);
    const double threshold = maxValue.get<double>();
    const json& document = entry.at("model");
    submodels.push_back({threshold, load_child_model(document)});
  }
  return std::make_unique<ContainerModel>(std::move(submodels), sample_rate);
}

ContainerModel::ContainerModel(std::vector<ContainerSubmodel> submodels_, double sample_rate)
: DSP(1, 1, sample_rate)
, submodels(std::move(submodels_))
{
  if (submodels.empty())
    throw std::runtime_error("ContainerModel: no submodels provided");
  // Equal thresholds are refused because SetSize could never choose the second of them. The
  // negated comparison also refuses NaN.
  for (std::size_t i = 1; i < submodels.size(); ++i)
    if (!(submodels[i - 1].max_value < submodels[i].max_value))
      throw std::runtime_error("ContainerModel: submodels must be sorted by ascending max_value");
  if (!(submodels.back().max_value >= 1.0))
    throw std::runtime_error("ContainerModel: last submodel max_value must be >= 1.0");

  for (std::size_t i = 0; i < submodels.size(); ++i)
  {
    const DSP* model = submodels[i].model.get();
    if (model == nullptr)
      throw std::runtime_error("ContainerModel: null model provided");
    if (model->InputChannels() != 1 || model->OutputChannels() != 1)
      throw std::runtime_error("ContainerModel: submodel " + std::to_string(i)
                               + " must have one input and one output channel (it has "
                               + std::to_string(model->InputChannels()) + " and "
                               + std::to_string(model->OutputChannels()) + ")");
  }

  // Each result feeds the next call, so a rate adopted from one submodel binds those after it.
  double r = sample_rate;
  for (const auto& entry : submodels)
    r = adopt_submodel_rate(r, entry.model->ExpectedSampleRate(), "ContainerModel");
  expectedSampleRate = r;
  active.store(submodels.size() - 1, std::memory_order_release);
}

void ContainerModel::WarmUp()
{
  submodels[active.load(std::memory_order_acquire)].model->WarmUp();
}

// The index is loaded once per call, so a switch during a block cannot split that block between
// two submodels.
void ContainerModel::Process(double** input, double** output, int num_frames)
{
  submodels[active.load(std::memory_order_acquire)].model->Process(input, output, num_frames);
}

int ContainerModel::WarmUpSampleCount() const
{
  return submodels[active.load(std::memory_order_acquire)].model->WarmUpSampleCount();
}

// The inactive submodels are left alone, as SetSize resets one when it chooses it. The lock keeps
// SetSize from running between the stored settings and the reset.
void ContainerModel::Reset(double sample_rate, int max_buffer_size)
{
  std::lock_guard<std::mutex> lock(switchLock);
  CheckBlockSize(max_buffer_size);
  sampleRate = sample_rate;
  DSP::SetMaxBufferSize(max_buffer_size);
  submodels[active.load(std::memory_order_relaxed)].model->Reset(sample_rate, max_buffer_size);
}

void ContainerModel::SetWarmUpOnReset(bool value)
{
  DSP::SetWarmUpOnReset(value);
  // Inactive submodels need the flag too, because a later SetSize resets them.
  for (auto& entry : submodels)
    entry.model->SetWarmUpOnReset(value);
}

void ContainerModel::SetSize(double size)
{
  // The first submodel whose threshold lies above the size; the last when none
  // does (a NaN size included).
  std::size_t chosen = submodels.size() - 1;
  // With thresholds 0.3, 0.6 and 1.0, size 0.3 picks index 1 because the comparison is strict, and
  // size 1.0 falls back to index 2.
  for (std::size_t i = 0; i < submodels.size(); ++i)
    if (submodels[i].max_value > size)
    {
      chosen = i;
      break;
    }
  if (chosen == active.load(std::memory_order_acquire))
    return;
  std::lock_guard<std::mutex> lock(switchLock);
  // Tested again because another caller may have switched while this one waited for the lock.
  if (chosen == active.load(std::memory_order_relaxed))
    return;
  // Prepared before the audio thread can see it; a failure leaves the previous
  // submodel active.
  const double rate = sampleRate.has_value() ? *sampleRate : expectedSampleRate;
  submodels[chosen].model->Reset(rate, maxBufferSize);
  active.store(chosen, std::memory_order_release);
}

std::vector<double> ContainerModel::SizeThresholds() const
{
  std::vector<double> thresholds;
  // Leaves out the last threshold, since passing it changes nothing: 0.3, 0.6 and 1.0 give 0.3 and
  // 0.6, and a single submodel gives an empty list.
  for (std::size_t i = 0; i + 1 < submodels.size(); ++i)
    thresholds.push_back(submodels[i].max_value);
  return thresholds;
}

} // namespace container
} // namespace nam

NAM_REGISTER_ARCHITECTURE(container, "SlimmableContainer", nam::container::parse_container_config)
