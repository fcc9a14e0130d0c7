#include "plugin/PluginProcessor.h"

#include "capture/MachineSettings.h"
#include "dsp/CabinetIr.h"
#include "plugin/ParamIDs.h"
#include "plugin/RawParameters.h"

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
      valueTreeState(*this, nullptr, "VELVANE", createLayout()),
      raw(std::make_unique<RawParameters>(valueTreeState))
{
    bypassParameter = dynamic_cast<juce::AudioParameterBool*>(valueTreeState.getParameter(ParamIDs::bypass));
    jassert(bypassParameter != nullptr);

    formatManager.registerBasicFormats();

    for (int k = 0; k < 4; ++k)
        builtInIrs[(size_t) k] = buildCabinetIr(k);

    for (int i = 0; i < 3; ++i)
    {
        ampOversamplers[(size_t) i] = makeOversampler(i + 1);
        captureOversamplers[(size_t) i] = makeOversampler(i + 1);
    }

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

void VelvaneProcessor::NoiseGate::prepare(double rate)
{
    sampleRate = rate;
    const auto coefficient = [rate](double seconds) {
        return static_cast<float>(1.0 - std::exp(-1.0 / (seconds * rate)));
    };
    envAttack = coefficient(0.0005);
    envRelease = coefficient(0.03);
    gainAttack = coefficient(0.0008);
    holdLength = static_cast<int>(0.04 * rate);
    envelope = 0.0f;
    gain = 0.0f;
    holdCounter = 0;
    open = false;
}

void VelvaneProcessor::Tremolo::prepare(double rate)
{
    smoothing = static_cast<float>(1.0 - std::exp(-1.0 / (0.0012 * rate)));
    gainLeft = gainRight = 1.0f;
    phase = 0.0;
}

void VelvaneProcessor::prepareToPlay(double rate, int samplesPerBlock)
{
    // A host that reports no usable rate still gets a working chain.
    sampleRate = (std::isfinite(rate) && rate > 0.0) ? rate : 48000.0;
    maxBlockSize = std::max(1, samplesPerBlock);
    const auto blockFrames = static_cast<size_t>(maxBlockSize);

    for (auto& os : ampOversamplers)
        os->initProcessing(blockFrames);
    for (auto& os : captureOversamplers)
        os->initProcessing(blockFrames);

    captureEngine.prepare(sampleRate, maxBlockSize);
    // Rebuilds the current capture for this rate; the latency computed below reads
    // the engine's latency, which prepare has just set.
    captureSlot.setSampleRate(sampleRate);

    captureBuffer.setSize(1, maxBlockSize);
    ampDelayLine.assign(1024, 0.0f);
    ampDelayIndex = 0;
    captureMix = raw->choice(raw->amp, 5) == 5 ? 1.0f : 0.0f;
    captureMakeUp = captureEngine.hasCapture.load() ? std::pow(10.0f, 10.0f / 20.0f) : 1.0f;
    for (auto& f : captureToneStack)
        f.reset();
    lastToneValues.fill(-1.0f);

    monoBuffer.setSize(1, maxBlockSize);
    cabBuffer.setSize(1, maxBlockSize);

    noiseGate.prepare(sampleRate);
    tremolo.prepare(sampleRate);
    octave.prepare(sampleRate);
    compressor.prepare(sampleRate);
    swell.prepare(sampleRate);
    modulation.prepare(sampleRate);
    detune.prepare(sampleRate);
    echo.prepare(sampleRate);
    octaveRunning = compressorRunning = swellRunning = false;
    modulationRunning = detuneRunning = echoRunning = false;
    reverb.prepare(sampleRate);
    tape.prepare(sampleRate);
    reverbRunning = tapeRunning = false;

    for (auto& ring : dryRings)
        ring.assign(8192, 0.0f);
    dryWriteIndex = 0;
    dryBuffer.setSize(2, maxBlockSize);
    bypassMix = raw->on(raw->bypass) ? 1.0f : 0.0f;

    tunerBuffer.prepare(sampleRate);
    waveFeed.prepare(sampleRate);

    cabConvolution.prepare({ sampleRate, static_cast<juce::uint32>(maxBlockSize), 1 });
    convolutionPrepared = true;

    micShelf.reset();
    micPeak.reset();
    for (auto& f : lowCutFilters)
        f.reset();
    for (auto& f : highCutFilters)
        f.reset();

    oversamplingIndex = -1;
    setOversamplingIndex(raw->choice(raw->quality, 2));
    settleSwitches();

    ampVoicing = raw->choice(raw->amp, 4);
    ampFade = 1.0f;

    setSmoothingTargets();
    for (auto* pair : { &gainS, &bassS, &midS, &trebleS, &presenceS, &depthS, &masterS, &inGainS, &outGainS, &gateOnS,
                        &cabOnS, &octOnS, &compOnS, &swellOnS, &modOnS, &tremOnS, &detuneOnS, &delayMixS, &reverbMixS,
                        &vhsMixS, &micPosS, &lowCutS, &highCutS })
        pair->snap();
    tunerS.current = tunerS.target = tunerOpen.load() ? 0.0f : 1.0f;

    filtersDirty = ampDirty = true;
    tremoloRunning = false;
    vhsRunning = false;

    {
        const juce::ScopedLock lock(irLock);
        appliedCabIndex = -1;
        applyCabinet();
    }
    // The chosen response is built now, before the first block: playback starts on the
    // chosen cabinet instead of fading to it from whatever the convolution held, at a
    // moment that would depend on the convolution's own thread. (No block runs during
    // prepareToPlay, so this thread may hand the response over itself.)
    if (irSlot.loadPendingInto(cabConvolution))
        cabConvolution.prepare({ sampleRate, static_cast<juce::uint32>(maxBlockSize), 1 });
    irSlot.collectRetired();
}

void VelvaneProcessor::setOversamplingIndex(int index)
{
    index = juce::jlimit(0, 2, index);
    oversamplingIndex = index;
    ampOversamplers[(size_t) index]->reset();
    ampModel.setSampleRate(static_cast<double>(1 << (index + 1)) * sampleRate);
    ampModel.reset();
    ampDirty = true;
    captureOversamplers[(size_t) index]->reset();
    updateLatency();
}

int VelvaneProcessor::computeLatency() const
{
    const int index = juce::jlimit(0, 2, oversamplingIndex);
    const auto oversampler = static_cast<double>(ampOversamplers[(size_t) index]->getLatencyInSamples());
    const int convolution = convolutionPrepared ? cabConvolution.getLatency() : 0;
    return static_cast<int>(std::lround(oversampler)) + convolution + captureLatency();
}

void VelvaneProcessor::updateLatency()
{
    const int latency = computeLatency();
    chainLatency.store(latency);
    if (!insideProcessBlock && latency != getLatencySamples())
        setLatencySamples(latency);
}

void VelvaneProcessor::reportLatencyToHost()
{
    if (const int latency = chainLatency.load(); latency != getLatencySamples())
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
