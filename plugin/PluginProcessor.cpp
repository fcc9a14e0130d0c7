#include "plugin/PluginProcessor.h"

#include "plugin/ParamIDs.h"

#include <cmath>

namespace
{
std::unique_ptr<juce::dsp::Oversampling<float>> makeOversampler(int stages)
{
    return std::make_unique<juce::dsp::Oversampling<float>>(
        1, static_cast<size_t>(stages), juce::dsp::Oversampling<float>::filterHalfBandPolyphaseIIR,
        true /* maximum quality */, true /* integer latency */);
}
} // namespace

VelvaneProcessor::VelvaneProcessor()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      valueTreeState(*this, nullptr, "VELVANE", createLayout())
{
    bypassParameter = dynamic_cast<juce::AudioParameterBool*>(valueTreeState.getParameter(ParamIDs::bypass));
    jassert(bypassParameter != nullptr);

    formatManager.registerBasicFormats();

    for (int i = 0; i < 3; ++i)
    {
        ampOversamplers[(size_t) i] = makeOversampler(i + 1);
        captureOversamplers[(size_t) i] = makeOversampler(i + 1);
    }

    startTimer(100);
}

VelvaneProcessor::~VelvaneProcessor()
{
    stopTimer();
}

bool VelvaneProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    auto monoOrStereo = [](const juce::AudioChannelSet& set) {
        return set == juce::AudioChannelSet::mono() || set == juce::AudioChannelSet::stereo();
    };
    return monoOrStereo(layouts.getMainInputChannelSet()) && monoOrStereo(layouts.getMainOutputChannelSet());
}

void VelvaneProcessor::prepareToPlay(double rate, int blockSize)
{
    // A host that reports no usable rate still gets a working chain.
    sampleRate = (std::isfinite(rate) && rate > 0.0) ? rate : 48000.0;
    maxBlockSize = std::max(1, blockSize);

    for (auto& os : ampOversamplers)
        os->initProcessing(static_cast<size_t>(maxBlockSize));
    for (auto& os : captureOversamplers)
        os->initProcessing(static_cast<size_t>(maxBlockSize));

    cabConvolution.prepare({ sampleRate, static_cast<juce::uint32>(maxBlockSize), 1 });
    convolutionPrepared = true;

    const auto quality = valueTreeState.getRawParameterValue(ParamIDs::quality)->load();
    oversamplingIndex = -1;
    setOversamplingIndex(juce::jlimit(0, 2, static_cast<int>(quality)));
}

void VelvaneProcessor::setOversamplingIndex(int index)
{
    index = juce::jlimit(0, 2, index);
    oversamplingIndex = index;
    ampOversamplers[(size_t) index]->reset();
    captureOversamplers[(size_t) index]->reset();
    updateLatency();
}

int VelvaneProcessor::computeLatency() const
{
    const int index = juce::jlimit(0, 2, oversamplingIndex);
    const auto oversampler = static_cast<double>(ampOversamplers[(size_t) index]->getLatencyInSamples());
    const int convolution = convolutionPrepared ? cabConvolution.getLatency() : 0;
    return static_cast<int>(std::lround(oversampler)) + convolution;
}

void VelvaneProcessor::updateLatency()
{
    const int latency = computeLatency();
    if (latency != getLatencySamples())
        setLatencySamples(latency);
}

void VelvaneProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;
    if (buffer.getNumSamples() > 0)
    {
        const auto quality = valueTreeState.getRawParameterValue(ParamIDs::quality)->load();
        const int index = juce::jlimit(0, 2, static_cast<int>(quality));
        if (index != oversamplingIndex)
            setOversamplingIndex(index);
    }
    // Until the chain exists, audio passes through; output channels without an input are cleared.
    for (int ch = getTotalNumInputChannels(); ch < buffer.getNumChannels(); ++ch)
        buffer.clear(ch, 0, buffer.getNumSamples());
}

void VelvaneProcessor::timerCallback()
{
    if (--timerTicks <= 0)
        timerTicks = 10;
}

void VelvaneProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    if (auto xml = valueTreeState.copyState().createXml())
        copyXmlToBinary(*xml, destData);
}

void VelvaneProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 0)
        return;
    if (auto xml = getXmlFromBinary(data, sizeInBytes))
        if (xml->hasTagName(valueTreeState.state.getType()))
            valueTreeState.replaceState(juce::ValueTree::fromXml(*xml));
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new VelvaneProcessor();
}
