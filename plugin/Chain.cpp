// The audio thread: processBlock and the chunked signal chain.
#include "plugin/PluginProcessor.h"
#include "plugin/RawParameters.h"
#include "dsp/DspUtil.h"
#include "dsp/FiniteGuard.h"

#include <cmath>

namespace
{
using velvane::RawParameters;
// The largest host input sample taken as it is: +60 dBFS, a thousand times full scale.
// Nothing before the plug-in delivers audio anywhere near it; a larger sample (still a
// finite number) is a fault, and is limited to it, so that it can neither overflow a
// section nor carry a state (a compressor's envelope, an echo's repeats) so far that the
// section stays silent or deafening long after.
constexpr float kHostInputLimit = 1000.0f;

inline void raiseAtomicMax(std::atomic<float>& value, float peak) noexcept
{
    float old = value.load(std::memory_order_relaxed);
    while (peak > old && !value.compare_exchange_weak(old, peak, std::memory_order_relaxed))
    {
    }
}
} // namespace

// The host's buffer as one chunk sees it.
struct VelvaneProcessor::ChunkChannels
{
    int inputs = 0, outputs = 0;
    const float* inLeft = nullptr;  // null without an input
    const float* inRight = nullptr; // the left one again for a mono input
    float* left = nullptr;          // the chain's two sides, once split
    float* right = nullptr;
};

void VelvaneProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals; // flush-to-zero and denormals-are-zero

    const int total = buffer.getNumSamples();
    if (monoBuffer.getNumSamples() < maxBlockSize)
    {
        // Not prepared yet: a host that processes before preparing gets silence.
        buffer.clear();
        return;
    }
    if (isNonRealtime())
        handOverCabinetOffline();
    readTransport();

    // A new oversampling factor waits until the amp stage has faded out: the chunk that
    // fades it ends where it falls silent, the oversamplers and the amp change there,
    // and the next chunk fades it back in. In the first block after prepareToPlay it
    // changes at once, as everything else does (settle).
    if (total > 0)
        ampStage.requestQuality(RawParameters::choice(raw->quality, 2));
    if (firstChunk.load(std::memory_order_relaxed) && ampStage.settleQuality())
        followOversamplingFactor();
    for (int start = 0; start < total;)
    {
        if (ampStage.changeQualityIfSilent())
            followOversamplingFactor();
        const int n = std::min({ total - start, maxBlockSize, ampStage.samplesBeforeQualityChange() });
        processChunk(buffer, start, n);
        start += n;
    }
}

void VelvaneProcessor::readTransport() noexcept
{
    transport.playing = false;
    if (auto* head = getPlayHead())
        if (const auto position = head->getPosition())
        {
            // A tempo that is not a number keeps the last one; 0 or less becomes 20.
            if (const auto bpm = position->getBpm(); bpm && !std::isnan(*bpm))
                transport.tempo = juce::jlimit(20.0, 400.0, *bpm);
            if (const auto ppq = position->getPpqPosition(); ppq && std::isfinite(*ppq))
            {
                transport.ppq = *ppq;
                transport.playing = position->getIsPlaying();
            }
        }
}

// The chain, in its order.
void VelvaneProcessor::processChunk(juce::AudioBuffer<float>& buffer, int s, int n)
{
    ChunkChannels io = enterChunk(buffer, s, n);
    readParameters();
    feedDryPath(io, n);
    sumToMono(io, n);
    runInputStage(n);
    runPreAmpSections(n);
    feedWaveform(n);
    runAmpStage(n);
    runCabinet(n);
    cuts.process(monoBuffer.getWritePointer(0), n);
    if (!splitToStereo(buffer, io, s, n))
        return;
    runStereoSections(io, s, n);
    writeOutput(io, n);
}

// Audio enters the chain here. A sample that is not a number, or is infinite, is read as
// silence by everything after (the dry path, the tuner, the meters and every block), so
// one bad sample from the host leaves no trace in any state; one beyond kHostInputLimit
// is read as that limit.
VelvaneProcessor::ChunkChannels VelvaneProcessor::enterChunk(juce::AudioBuffer<float>& buffer, int s, int n) noexcept
{
    ChunkChannels io;
    io.inputs = std::min(getTotalNumInputChannels(), buffer.getNumChannels());
    io.outputs = std::min(getTotalNumOutputChannels(), buffer.getNumChannels());
    for (int c = 0; c < std::min(io.inputs, 2); ++c)
    {
        float* in = buffer.getWritePointer(c, s);
        for (int i = 0; i < n; ++i)
            in[i] = velvane::dsp::finiteWithin(in[i], kHostInputLimit);
    }
    if (io.inputs > 0)
    {
        io.inLeft = buffer.getReadPointer(0, s);
        io.inRight = buffer.getReadPointer(std::min(io.inputs - 1, 1), s);
    }
    return io;
}

// The input, delayed by the reported latency, for the bypass fade.
void VelvaneProcessor::feedDryPath(const ChunkChannels& io, int n) noexcept
{
    dryPath.process(io.inLeft, io.inRight, n, chainLatency.load(std::memory_order_relaxed));
}

// Every section takes what its knobs and switches ask for now.
void VelvaneProcessor::readParameters() noexcept
{
    const auto& p = *raw;
    input.setTargets(p);
    octave.setTargets(p);
    compressor.setTargets(p);
    swell.setTargets(p);
    ampStage.setTargets(p);
    cabinet.setTargets(p);
    cuts.setTargets(p);
    modulation.setTargets(p);
    tremolo.setTargets(p);
    detune.setTargets(p);
    echo.setTargets(p);
    reverb.setTargets(p);
    tape.setTargets(p);
    output.setTargets(p, tunerOpen.load(std::memory_order_relaxed));
    if (firstChunk.load(std::memory_order_relaxed))
    {
        // Nothing has played since prepareToPlay: everything the host gave since (a
        // state it restored, a value it set) takes effect at once, knobs, levels,
        // mixes, switches, modes, the amp choice, the capture and the bypass alike, as
        // if it had been there at the prepare; so a render never depends on whether the
        // host restored its state before or after preparing. (The oversampling factor is
        // taken at the start of the block, processBlock.)
        settle();
        firstChunk.store(false);
    }
}

void VelvaneProcessor::settle() noexcept
{
    dryPath.settle(chainLatency.load(std::memory_order_relaxed));
    input.settle();
    octave.settle();
    compressor.settle();
    swell.settle();
    ampStage.settle(captureEngine);
    cabinet.settle();
    // The cabinet chosen since plays from the first sample too.
    cabinetConvolution.claimNewResponse();
    cabinetConvolution.switchAtOnce();
    cuts.settle();
    modulation.settle();
    tremolo.settle();
    detune.settle();
    echo.settle();
    reverb.settle();
    tape.settle();
    output.settle();
}

// One input channel is copied, none gives silence, two give their mean.
void VelvaneProcessor::sumToMono(const ChunkChannels& io, int n) noexcept
{
    float* mono = monoBuffer.getWritePointer(0);
    if (io.inputs <= 0)
        std::fill(mono, mono + n, 0.0f);
    else if (io.inputs == 1)
        std::copy(io.inLeft, io.inLeft + n, mono);
    else
        for (int i = 0; i < n; ++i)
            mono[i] = (io.inLeft[i] + io.inRight[i]) * 0.5f;
}

// Input gain, tuner feed, input peak and noise gate.
void VelvaneProcessor::runInputStage(int n) noexcept
{
    const float peak = input.process(monoBuffer.getWritePointer(0), n, [this](float x) { tunerBuffer.push(x); });
    raiseAtomicMax(inputPeak, peak);
    gateOpen.exchange(input.gateOpen());
}

// Octave, compressor and swell.
void VelvaneProcessor::runPreAmpSections(int n) noexcept
{
    float* mono = monoBuffer.getWritePointer(0);
    octave.process(mono, n);
    const bool compressed = compressor.process(mono, n);
    swell.process(mono, n);
    gainReductionDb.exchange(compressed ? compressor.reductionDb() : 0.0f);
}

void VelvaneProcessor::feedWaveform(int n) noexcept
{
    const float* mono = monoBuffer.getReadPointer(0);
    for (int i = 0; i < n; ++i)
        waveFeed.push(mono[i]);
}

// The built-in amp inside its oversampler, or the capture, the two crossfaded when the
// amp choice changes; then the fade for a change of the oversampling factor.
void VelvaneProcessor::runAmpStage(int n) noexcept
{
    ampStage.process(monoBuffer.getWritePointer(0), n, captureEngine);
}

// The cabinet's convolution and microphone filters, faded in and out with the cabinet.
void VelvaneProcessor::runCabinet(int n) noexcept
{
    // A new response is taken up at any chunk in real time; offline only where a block
    // starts (handOverCabinetOffline).
    if (!isNonRealtime())
        cabinetConvolution.claimNewResponse();
    if (!cabinet.runs([this] { cabinetConvolution.reset(); }))
    {
        // Nothing of the cabinet is heard: a new response needs no switch.
        cabinetConvolution.switchAtOnce();
        return;
    }
    cabinet.feed(monoBuffer.getReadPointer(0), cabBuffer.getWritePointer(0), n);
    cabinetConvolution.process(cabBuffer.getWritePointer(0), n);
    cabinet.process(monoBuffer.getWritePointer(0), cabBuffer.getReadPointer(0), n);
}

// The two sides of the chain: the host's first two output channels (output channels
// from 2 up are cleared); a mono output uses the cabinet buffer as its right side.
// False without any output.
bool VelvaneProcessor::splitToStereo(juce::AudioBuffer<float>& buffer, ChunkChannels& io, int s, int n) noexcept
{
    for (int ch = 2; ch < buffer.getNumChannels(); ++ch)
        buffer.clear(ch, s, n);
    if (io.outputs <= 0)
        return false;
    io.left = buffer.getWritePointer(0, s);
    io.right = io.outputs >= 2 ? buffer.getWritePointer(1, s) : cabBuffer.getWritePointer(0);
    return true;
}

// Modulation (which turns the mono signal into stereo), tremolo, detune, echo, reverb and
// the tape.
void VelvaneProcessor::runStereoSections(const ChunkChannels& io, int s, int n) noexcept
{
    float* left = io.left;
    float* right = io.right;
    modulation.process(monoBuffer.getReadPointer(0), left, right, n);
    if (tremolo.process(left, right, n, transport, s))
        tremoloPhase.exchange(tremolo.phase());
    detune.process(left, right, n);
    echo.process(left, right, n, transport);
    reverb.process(left, right, n);
    // The editor reads the tape's light only while vhsRunning says the section runs.
    const bool taped = tape.process(left, right, n);
    if (taped || tapeRan)
        vhsRunning.exchange(taped);
    tapeRan = taped;
}

// Output gain, bypass fade, tuner mute, the output guard and output peak.
void VelvaneProcessor::writeOutput(const ChunkChannels& io, int n) noexcept
{
    raiseAtomicMax(outputPeak, output.process(io.left, io.right, io.outputs == 1, dryPath, n));
}
