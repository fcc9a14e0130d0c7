// The size interface of models that can run at several sizes: the container of
// submodels and the slimmable WaveNet. A caller picks a size value (nominally
// 0 to 1); the model prepares the matching submodel or configuration on the
// calling thread and the audio thread picks it up at its next block.
#pragma once

#include <vector>

namespace nam
{

class SlimmableModel
{
public:
  virtual ~SlimmableModel() = default;
  // Makes the submodel or configuration that belongs to this size value active.
  virtual void SetSize(double size) = 0;
  // The size values at which the model switches, ascending.
  virtual std::vector<double> SizeThresholds() const = 0;
};

} // namespace nam
