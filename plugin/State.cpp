// The plug-in's saved state: the parameter tree "VELVANE" in the framework's binary XML
// block, with the last applied factory preset, the user impulse response's path and the
// loaded capture (its whole file text, compressed) as properties of the tree's root.
//
// Restoring never trusts the block: anything that is not a well-formed "VELVANE" tree is
// ignored as a whole, the capture's data is size-checked before anything is allocated
// from it, and no exception leaves setStateInformation.

#include "plugin/PluginProcessor.h"

#include "capture/CaptureReader.h"
#include "plugin/FactoryPresets.h"
#include "plugin/ParamIDs.h"
#include "plugin/StateCodec.h"

#include <cmath>

namespace
{
const juce::Identifier kPresetProperty { "preset" };
const juce::Identifier kIrPathProperty { "irPath" };
const juce::Identifier kParamType { "PARAM" };
const juce::Identifier kIdAttribute { "id" };
const juce::Identifier kValueAttribute { "value" };

// The saved preset index, or -1 when the tree holds none or one that names no preset.
int readPresetIndex(const juce::ValueTree& tree)
{
    if (! tree.hasProperty(kPresetProperty))
        return -1;
    const auto text = tree.getProperty(kPresetProperty).toString().trim();
    if (text.isEmpty() || text.length() > 4 || ! text.containsOnly("0123456789"))
        return -1;
    const int index = text.getIntValue();
    return index < (int) getFactoryPresets().size() ? index : -1;
}

// A saved playback loudness is trusted only when it is a plain number inside the range
// the reader ever stores; anything else is dropped, so that the capture is measured.
bool isPlausibleLoudness(const juce::var& value)
{
    const auto text = value.toString().trim();
    if (text.isEmpty() || ! text.containsOnly("0123456789.-+eE"))
        return false;
    const double loudness = text.getDoubleValue();
    return std::isfinite(loudness) && loudness >= oanam::kMinPlaybackLoudness
           && loudness <= oanam::kMaxPlaybackLoudness;
}

void setPlainNotifying(juce::RangedAudioParameter* param, float plain)
{
    if (param != nullptr)
        param->setValueNotifyingHost(param->convertTo0to1(plain));
}
} // namespace

void VelvaneProcessor::setStateProperty(const juce::Identifier& name, const juce::var& value)
{
    const juce::ScopedLock lock(stateLock);
    valueTreeState.state.setProperty(name, value, nullptr);
}

juce::var VelvaneProcessor::getStateProperty(const juce::Identifier& name) const
{
    const juce::ScopedLock lock(stateLock);
    return valueTreeState.state.getProperty(name);
}

juce::String VelvaneProcessor::getImpulseResponseStatus() const
{
    const juce::ScopedLock lock(stateLock);
    return hasCustomImpulseResponse() ? juce::String() : irStatusMessage;
}

void VelvaneProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    try
    {
        juce::ValueTree copy;
        {
            const juce::ScopedLock lock(stateLock);
            captureSlot.saveState(valueTreeState.state);
            // A saved capture that couldn't be rebuilt is saved again as it came, until
            // another capture is loaded.
            if (! keptCaptureState.isEmpty() && ! captureSlot.hasCapture())
                for (const auto& property : keptCaptureState)
                    valueTreeState.state.setProperty(property.name, property.value, nullptr);
            copy = valueTreeState.copyState();
        }

        // Every parameter's current value goes into its child, whether or not the
        // framework has flushed it there yet.
        for (auto* base : getParameters())
        {
            auto* param = dynamic_cast<juce::RangedAudioParameter*>(base);
            if (param == nullptr)
                continue;
            const auto& id = param->getParameterID();
            auto child = copy.getChildWithProperty(kIdAttribute, id);
            if (! child.isValid())
            {
                child = juce::ValueTree(kParamType);
                child.setProperty(kIdAttribute, id, nullptr);
                copy.appendChild(child, nullptr);
            }
            child.setProperty(kValueAttribute, valueTreeState.getRawParameterValue(id)->load(), nullptr);
        }

        if (auto xml = copy.createXml())
            copyXmlToBinary(*xml, destData);
    }
    catch (...)
    {
        // Out of memory while saving: the host gets whatever the block holds.
    }
}

void VelvaneProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    try
    {
        auto xml = velvane::state::parseStateBlock(data, sizeInBytes);
        if (xml == nullptr || ! xml->getTagName().equalsIgnoreCase(valueTreeState.state.getType().toString()))
            return; // not a state of this plug-in: nothing changes

        auto loaded = juce::ValueTree::fromXml(*xml);
        if (! loaded.isValid())
            return;

        // The tree keeps its own type name whatever the case of the saved one, and a
        // saved value that is not a finite number gives the parameter its default.
        juce::ValueTree tree(valueTreeState.state.getType());
        tree.copyPropertiesAndChildrenFrom(loaded, nullptr);
        for (auto child : tree)
        {
            if (! child.hasType(kParamType))
                continue;
            auto* param = valueTreeState.getParameter(child.getProperty(kIdAttribute).toString());
            if (param == nullptr)
                continue;
            const double value = child.getProperty(kValueAttribute, 0.0).toString().getDoubleValue();
            if (! child.hasProperty(kValueAttribute) || ! std::isfinite(value))
                child.setProperty(kValueAttribute, param->convertFrom0to1(param->getDefaultValue()), nullptr);
        }

        const auto& prefix = captureSlot.getStatePrefix();
        const juce::Identifier loudnessKey(prefix + "Loudness");
        if (tree.hasProperty(loudnessKey) && ! isPlausibleLoudness(tree.getProperty(loudnessKey)))
            tree.removeProperty(loudnessKey, nullptr);

        juce::String irPath;
        juce::ValueTree restored;
        {
            const juce::ScopedLock lock(stateLock);
            valueTreeState.replaceState(tree);
            restored = valueTreeState.state.createCopy();
            irPath = restored.getProperty(kIrPathProperty).toString();
            currentPreset.exchange(readPresetIndex(restored));
            keptCaptureState.clear();
        }

        // The capture is built from a copy, so that the lock isn't held while it is.
        captureSlot.restoreState(restored);

        const auto savedData = restored.getProperty(prefix + "Data").toString();
        if (savedData.isNotEmpty() && captureSlot.getCompressedText() != savedData)
        {
            // Not rebuilt (a newer format, damaged data): keep it for the next save.
            const juce::ScopedLock lock(stateLock);
            for (const auto* suffix : { "Path", "Name", "Data", "Loudness" })
            {
                const juce::Identifier key(prefix + suffix);
                if (restored.hasProperty(key))
                    keptCaptureState.set(key, restored.getProperty(key));
            }
        }
        restoreImpulseResponse(irPath);
        applyCabinet();
        // Before the first block after a prepare, the Quality restored takes effect at
        // once, and with it its latency: a bounce started now must hear of it now (from
        // the message thread; from another, at the timer's next tick).
        reportLatencyToHost();
    }
    catch (...)
    {
        // A state that can't be restored leaves what was already restored; the host
        // never sees the failure.
    }
}

void VelvaneProcessor::restoreImpulseResponse(const juce::String& path)
{
    juce::String status;
    bool loaded = false;

    if (path.isNotEmpty())
    {
        auto* cabParam = dynamic_cast<juce::RangedAudioParameter*>(valueTreeState.getParameter(ParamIDs::cab));
        auto* cabOnParam = dynamic_cast<juce::RangedAudioParameter*>(valueTreeState.getParameter(ParamIDs::cabOn));
        const float savedCab = valueTreeState.getRawParameterValue(ParamIDs::cab)->load();
        const float savedCabOn = valueTreeState.getRawParameterValue(ParamIDs::cabOn)->load();

        const bool exists = juce::File::isAbsolutePath(path) && juce::File(path).existsAsFile();
        if (exists)
            loaded = loadImpulseResponseFile(juce::File(path));

        if (loaded)
        {
            // Loading selects "Custom IR" and switches the cabinet on; the saved choice wins.
            setPlainNotifying(cabParam, std::floor(savedCab));
            setPlainNotifying(cabOnParam, savedCabOn > 0.5f ? 1.0f : 0.0f);
        }
        else
        {
            status = exists ? "Couldn't read the saved impulse response. Load it again."
                            : "Couldn't find this impulse response on this computer. Load it again.";
        }
    }

    if (! loaded)
    {
        // The state names no response that can be played: drop the one loaded before,
        // so that "Custom IR" falls back to the first built-in cabinet instead of
        // silently playing a response the state doesn't describe. The saved path stays
        // in the tree for the next save.
        const juce::ScopedLock lock(irLock);
        if (customIr.getNumSamples() > 0)
        {
            customIr = juce::AudioBuffer<float>();
            customIrName.clear();
            ++irVersion;
        }
    }

    const juce::ScopedLock lock(stateLock);
    irStatusMessage = status;
}
