#pragma once

#include "plugin/ParamIDs.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>

namespace velvane
{
// The parameter tree's atomic plain values, looked up once so that the audio thread
// reads them without any string search.
struct RawParameters
{
    using Value = std::atomic<float>*;

#define VELVANE_RAW_MEMBER(name) Value name = nullptr;
    VELVANE_PARAM_IDS(VELVANE_RAW_MEMBER)
#undef VELVANE_RAW_MEMBER

    explicit RawParameters(juce::AudioProcessorValueTreeState& tree)
    {
#define VELVANE_RAW_LOOKUP(id) id = tree.getRawParameterValue(ParamIDs::id);
        VELVANE_PARAM_IDS(VELVANE_RAW_LOOKUP)
#undef VELVANE_RAW_LOOKUP
    }

    static float get(Value v) noexcept { return v->load(std::memory_order_relaxed); }
    static bool on(Value v) noexcept { return get(v) > 0.5f; }
    // A choice index clamped to 0..highest.
    static int choice(Value v, int highest) noexcept
    {
        const int index = static_cast<int>(get(v));
        return index < 0 ? 0 : (index > highest ? highest : index);
    }
};
} // namespace velvane
