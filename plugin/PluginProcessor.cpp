#include "plugin/PluginProcessor.h"

#include "capture/MachineSettings.h"
#include "dsp/CabinetIr.h"
#include "plugin/ParamIDs.h"
#include "plugin/RawParameters.h"

#include <cmath>

using velvane::RawParameters;

VelvaneProcessor::VelvaneProcessor()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      valueTreeState(*this, nullptr, "VELVANE", createLayout()),
      raw(std::make_unique<velvane::RawParameters>(valueTreeState))
{
    bypassParameter = dynamic_cast<juce::AudioParameterBool*>(valueTreeState.getParameter(ParamIDs::bypass));
    jassert(bypassParameter != nullptr);

    formatManager.registerBasicFormats();

    for (int k = 0; k < 4; ++k)
        builtInIrs[(size_t) k] = buildCabinetIr(k);

    captureSlot.onLoaded = [this](const oanam::CaptureInfo& info) { onCaptureLoaded(info); };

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

void VelvaneProcessor::prepareToPlay(double rate, int samplesPerBlock)
{
    // A host that reports no usable rate still gets a working chain.
    sampleRate = (std::isfinite(rate) && rate > 0.0) ? rate : 48000.0;
    maxBlockSize = std::max(1, samplesPerBlock);
    const auto& p = *raw;

    captureEngine.prepare(sampleRate, maxBlockSize);
    // Rebuilds the current capture for this rate; the latency computed below reads
    // the engine's latency, which prepare has just set.
    captureSlot.setSampleRate(sampleRate);

    monoBuffer.setSize(1, maxBlockSize);
    cabBuffer.setSize(1, maxBlockSize);

    // Every section sized for this rate, its glides and fades snapped to the parameters
    // as they stand. `a` is the per-sample step of the on/off fades and of the input and
    // output gains: a one-pole of 15 ms.
    const auto fs = static_cast<float>(sampleRate);
    const float a = 1.0f - std::exp(-1.0f / (0.015f * fs));
    input.prepare(sampleRate, a, p);
    octave.prepare(sampleRate, a, p);
    compressor.prepare(sampleRate, a, p);
    swell.prepare(sampleRate, a, p);
    ampStage.prepare(sampleRate, maxBlockSize, p, captureEngine.hasCapture.load());
    cabinet.prepare(sampleRate, a, p);
    cuts.prepare(sampleRate, p);
    modulation.prepare(sampleRate, a, p);
    tremolo.prepare(sampleRate, a, p);
    detune.prepare(sampleRate, a, p);
    echo.prepare(sampleRate, p);
    reverb.prepare(sampleRate, a, p);
    tape.prepare(sampleRate, a, p);
    tapeRan = false;
    vhsRunning = false;
    output.prepare(sampleRate, a, p, tunerOpen.load());

    tunerBuffer.prepare(sampleRate);
    waveFeed.prepare(sampleRate);

    {
        const juce::ScopedLock lock(irLock);
        cabinetConvolution.prepare(sampleRate, maxBlockSize);
        appliedCabIndex = -1;
        applyCabinet();
        // The chosen response plays from the first block on. (No block runs during
        // prepareToPlay, so this thread may take it up as the audio thread would.)
        cabinetConvolution.claimNewResponse();
        cabinetConvolution.switchAtOnce();
    }

    // The chain's latency: the amp oversampler's, rounded, the convolution's and the
    // capture engine's (which its prepare has just set).
    for (int index = 0; index < 3; ++index)
        latencyByFactor[(size_t) index].store(static_cast<int>(std::lround(ampStage.oversamplerLatency(index)))
                                              + cabinetConvolution.latency() + captureLatency());
    chainLatency.store(latencyByFactor[(size_t) ampStage.oversampling()].load());
    dryPath.prepare(sampleRate, maxBlockSize, chainLatency.load());
    firstChunk.store(true);
    reportLatencyToHost();
}

void VelvaneProcessor::followOversamplingFactor() noexcept
{
    chainLatency.store(latencyByFactor[(size_t) ampStage.oversampling()].load(std::memory_order_relaxed),
                       std::memory_order_relaxed);
}

void VelvaneProcessor::reportLatencyToHost()
{
    if (! juce::MessageManager::existsAndIsCurrentThread())
        return;
    const int latency = firstChunk.load()
                            ? latencyByFactor[(size_t) RawParameters::choice(raw->quality, 2)].load()
                            : chainLatency.load();
    if (latency != getLatencySamples())
        setLatencySamples(latency);
}

void VelvaneProcessor::timerCallback()
{
    reportLatencyToHost();
    applyCabinet();
    captureSlot.poll(); // also deletes the capture the engine retired, here on the message thread
    if (--timerTicks <= 0)
    {
        MachineSettings::getInstance().reloadIfChanged();
        timerTicks = 10;
    }
}

void VelvaneProcessor::onCaptureLoaded(const oanam::CaptureInfo& info)
{
    const auto gear = info.gearType.trim();
    if (gear.isEmpty())
        return;
    auto* param = valueTreeState.getParameter(ParamIDs::cabOn);
    if (param == nullptr)
        return;
    const auto lower = gear.toLowerCase();
    const bool cabinetInCapture = lower.contains("cab") || lower.contains("full") || lower.contains("rig");
    param->beginChangeGesture();
    param->setValueNotifyingHost(cabinetInCapture ? 0.0f : 1.0f);
    param->endChangeGesture();
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new VelvaneProcessor();
}
