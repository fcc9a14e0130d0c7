// The audio thread: processBlock and the chunked signal chain.
#include "plugin/PluginProcessor.h"
#include "plugin/RawParameters.h"
#include "dsp/DspUtil.h"

#include <cmath>

namespace
{
using Raw = VelvaneProcessor::RawParameters;

constexpr float kTwoPi = 6.283185307179586f;
// Output trims of the five voicings, in dB.
constexpr float kVoicingTrimDb[5] = { 9.3f, -0.4f, -0.9f, -4.8f, -1.5f };

// A gain in dB as a factor; -100 dB or less is silence.
inline float dbToGain(float db) noexcept { return db <= -100.0f ? 0.0f : std::pow(10.0f, db / 20.0f); }

// One step of a one-pole glide. In single precision the glide stalls a little short of
// its target once a step rounds to nothing; it then lands on the target exactly, so that
// where a glide ends never depends on where it started (restored and automated
// instances then sound identical).
inline float approach(float current, float target, float a) noexcept
{
    const float next = current + (target - current) * a;
    return next == current ? target : next;
}

inline void stepOnePole(VelvaneProcessor::SmoothedPair& p, float a) noexcept { p.current = approach(p.current, p.target, a); }

// Per-chunk glides are defined for 512-sample chunks; a chunk of another length moves by
// the fraction that keeps the glide's time the same, so the fade doesn't depend on the
// host's block size.
inline float chunkFraction(float per512, int count) noexcept
{
    return 1.0f - std::pow(1.0f - per512, static_cast<float>(count) / 512.0f);
}

inline void glide(VelvaneProcessor::SmoothedPair& p, float fraction) noexcept
{
    if (std::abs(p.target - p.current) < 1e-5f)
        p.current = p.target;
    else
        p.current += (p.target - p.current) * fraction;
}

inline bool sectionRuns(const VelvaneProcessor::SmoothedPair& p) noexcept { return p.target > 0.0f || p.current > 1e-4f; }

// Whether a section whose fade is `on` runs in this chunk. A section that stops is
// reset once, and its fade starts again from 0.
template <typename Effect>
bool keepRunning(VelvaneProcessor::SmoothedPair& on, bool& running, Effect& effect) noexcept
{
    if (sectionRuns(on))
    {
        running = true;
        return true;
    }
    if (running)
    {
        effect.reset();
        running = false;
    }
    on.current = 0.0f;
    return false;
}

// A mono section in place: out = x + (wet - x) x fade, the fade stepped per sample.
// Returns whether the section ran.
template <typename Effect>
bool runMonoSection(VelvaneProcessor::SmoothedPair& on, bool& running, float a, float* samples, int n,
                    Effect& effect) noexcept
{
    if (!keepRunning(on, running, effect))
        return false;
    for (int i = 0; i < n; ++i)
    {
        stepOnePole(on, a);
        const float x = samples[i];
        samples[i] = x + (effect.process(x) - x) * on.current;
    }
    return true;
}

// One sample of a section's switch fade: while `requested` differs from `applied` the
// fade falls, and once silent the change is made (`applied` = `requested`, then
// `apply()`) and the fade rises again. Returns the gain that multiplies the section's
// own fade.
template <typename Apply>
float stepSwitch(VelvaneProcessor::SwitchFade& fade, int requested, int& applied, Apply&& apply) noexcept
{
    const bool waiting = requested != applied;
    const float gain = fade.next(waiting);
    if (waiting && fade.silent())
    {
        applied = requested;
        apply();
    }
    return gain;
}

inline void raiseAtomicMax(std::atomic<float>& value, float peak) noexcept
{
    float old = value.load(std::memory_order_relaxed);
    while (peak > old && !value.compare_exchange_weak(old, peak, std::memory_order_relaxed))
    {
    }
}

constexpr double kTremoloBeats[7] = { 1.0, 0.75, 0.5, 1.0 / 3.0, 0.25, 1.0 / 6.0, 0.125 };
} // namespace

void VelvaneProcessor::setSmoothingTargets()
{
    const auto& r = *raw;
    gainS.target = Raw::get(r.gain) / 10.0f;
    bassS.target = Raw::get(r.bass) / 10.0f;
    midS.target = Raw::get(r.mid) / 10.0f;
    trebleS.target = Raw::get(r.treble) / 10.0f;
    presenceS.target = Raw::get(r.presence) / 10.0f;
    depthS.target = Raw::get(r.depth) / 10.0f;
    masterS.target = Raw::get(r.master) / 10.0f;
    inGainS.target = dbToGain(Raw::get(r.inGain));
    outGainS.target = dbToGain(Raw::get(r.outGain) - 10.0f);
    gateOnS.target = Raw::on(r.gateOn) ? 1.0f : 0.0f;
    cabOnS.target = Raw::on(r.cabOn) ? 1.0f : 0.0f;
    octOnS.target = Raw::on(r.octOn) ? 1.0f : 0.0f;
    compOnS.target = Raw::on(r.compOn) ? 1.0f : 0.0f;
    swellOnS.target = Raw::on(r.swellOn) ? 1.0f : 0.0f;
    modOnS.target = Raw::on(r.modOn) ? 1.0f : 0.0f;
    tremOnS.target = Raw::on(r.tremOn) ? 1.0f : 0.0f;
    detuneOnS.target = Raw::on(r.detuneOn) ? 1.0f : 0.0f;
    delayMixS.target = Raw::on(r.delayOn) ? Raw::get(r.delayMix) * 0.01f : 0.0f;
    reverbMixS.target = Raw::on(r.reverbOn) ? Raw::get(r.reverbMix) * 0.01f : 0.0f;
    vhsMixS.target = Raw::on(r.vhsOn) ? Raw::get(r.vhsMix) * 0.01f : 0.0f;
    tunerS.target = tunerOpen.load(std::memory_order_relaxed) ? 0.0f : 1.0f;
    micPosS.target = Raw::get(r.micPos);
    lowCutS.target = Raw::get(r.lowCut);
    highCutS.target = Raw::get(r.highCut);
}

void VelvaneProcessor::designOutputFilters()
{
    const double m = static_cast<double>(micPosS.current) * 0.01;
    designHighShelf(micShelf, sampleRate, 3000.0, 0.7, 1.5 - 8.5 * m);
    designPeak(micPeak, sampleRate, 1200.0, 0.8, 2.0 * m);
    const double q[2] = { 0.5412, 1.3066 };
    for (int i = 0; i < 2; ++i)
    {
        designHighPass(lowCutFilters[(size_t) i], sampleRate, lowCutS.current, q[i]);
        designLowPass(highCutFilters[(size_t) i], sampleRate, highCutS.current, q[i]);
    }
    lastMicPos = micPosS.current;
    lastLowCut = lowCutS.current;
    lastHighCut = highCutS.current;
    filtersDirty = false;
}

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
    if (total > 0)
        requestedOversampling = Raw::choice(raw->quality, 2);

    hostPlaying = false;
    if (auto* head = getPlayHead())
        if (const auto position = head->getPosition())
        {
            // A tempo that is not a number keeps the last one; 0 or less becomes 20.
            if (const auto bpm = position->getBpm(); bpm && !std::isnan(*bpm))
                hostTempo = juce::jlimit(20.0, 400.0, *bpm);
            if (const auto ppq = position->getPpqPosition(); ppq && std::isfinite(*ppq))
            {
                hostPpq = *ppq;
                hostPlaying = position->getIsPlaying();
            }
        }

    // A new oversampling factor waits until the amp stage has faded out: the chunk that
    // fades it ends where it falls silent, the oversamplers and the amp change there,
    // and the next chunk fades it back in.
    for (int start = 0; start < total;)
    {
        if (requestedOversampling != oversamplingIndex && qualityFade.silent())
        {
            insideProcessBlock = true;
            setOversamplingIndex(requestedOversampling);
            insideProcessBlock = false;
        }
        int n = std::min(total - start, maxBlockSize);
        if (requestedOversampling != oversamplingIndex)
            n = std::min(n, qualityFade.samplesToSilence());
        processChunk(buffer, start, n);
        start += n;
    }
}

void VelvaneProcessor::settleSwitches()
{
    const auto& r = *raw;
    requestedOversampling = oversamplingIndex;
    dryDelay = juce::jlimit(0, 8000, chainLatency.load(std::memory_order_relaxed));
    modModeApplied = Raw::choice(r.modMode, 1);
    reverbModeApplied = Raw::choice(r.reverbMode, 2);
    tremoloKeyApplied = tremoloKey();
    echoKeyApplied = echoKey();
    for (auto* fade : { &qualityFade, &dryShift, &modSwitch, &tremoloSwitch, &echoSwitch, &reverbSwitch })
        fade->prepare(sampleRate);
}

// The tremolo's rate source (free, or synced to one of the divisions) and its stereo
// switch, as one number.
int VelvaneProcessor::tremoloKey() const noexcept
{
    const auto& r = *raw;
    const int source = Raw::on(r.tremSync) ? 1 + Raw::choice(r.tremDivision, 6) : 0;
    return source * 2 + (Raw::on(r.tremStereo) ? 1 : 0);
}

// The echo's character, routing and rate source (free, or synced to one of the
// divisions), as one number.
int VelvaneProcessor::echoKey() const noexcept
{
    const auto& r = *raw;
    const int source = Raw::on(r.delaySync) ? 1 + Raw::choice(r.delayDivision, 7) : 0;
    return source * 4 + (Raw::on(r.delayPing) ? 2 : 0) + (Raw::on(r.delayAnalog) ? 1 : 0);
}

void VelvaneProcessor::processChunk(juce::AudioBuffer<float>& buffer, int s, int n)
{
    const auto& r = *raw;
    const float fs = static_cast<float>(sampleRate);
    const int numIn = std::min(getTotalNumInputChannels(), buffer.getNumChannels());
    const int numOut = std::min(getTotalNumOutputChannels(), buffer.getNumChannels());

    // Audio enters the chain here. A sample that is not a number, or is infinite, is
    // read as silence by everything below (the dry path, the tuner, the meters and every
    // block), so one bad sample from the host leaves no trace in any state.
    for (int c = 0; c < std::min(numIn, 2); ++c)
    {
        float* in = buffer.getWritePointer(c, s);
        for (int i = 0; i < n; ++i)
            in[i] = velvane::dsp::finiteOrZero(in[i]);
    }

    // 1. Dry path, delayed by the reported latency, for the bypass fade.
    {
        const int delay = juce::jlimit(0, 8000, chainLatency.load(std::memory_order_relaxed));
        for (int c = 0; c < 2; ++c)
        {
            auto* ring = dryRings[(size_t) c].data();
            float* dry = dryBuffer.getWritePointer(c);
            const float* in = numIn > 0 ? buffer.getReadPointer(c == 0 ? 0 : std::min(numIn - 1, 1), s) : nullptr;
            int w = dryWriteIndex;
            for (int i = 0; i < n; ++i)
            {
                ring[w] = in != nullptr ? in[i] : 0.0f;
                dry[i] = ring[(w - delay) & 8191];
                w = (w + 1) & 8191;
            }
        }
        // A new latency (another oversampling factor) moves the dry read; it crossfades
        // from the old delay to the new one instead of jumping.
        if (delay != dryDelay)
        {
            dryDelayBefore = dryDelay;
            dryDelay = delay;
            dryShift.silence();
        }
        if (!dryShift.settled())
        {
            float* dry[2] = { dryBuffer.getWritePointer(0), dryBuffer.getWritePointer(1) };
            int w = dryWriteIndex;
            for (int i = 0; i < n; ++i)
            {
                const float g = dryShift.next(false);
                for (int c = 0; c < 2; ++c)
                    dry[c][i] = dry[c][i] * g + dryRings[(size_t) c][(size_t) ((w - dryDelayBefore) & 8191)] * (1.0f - g);
                w = (w + 1) & 8191;
            }
        }
        dryWriteIndex = (dryWriteIndex + n) & 8191;
    }

    // 2. Parameters, once per chunk.
    setSmoothingTargets();
    const int requestedAmp = Raw::choice(r.amp, 5);
    const bool captureChosen = requestedAmp == 5;
    const int requestedVoicing = captureChosen ? ampVoicing : requestedAmp;
    {
        const float thresholdDb = Raw::get(r.gateThresh);
        noiseGate.openThreshold = dbToGain(thresholdDb);
        noiseGate.closeThreshold = dbToGain(thresholdDb - 6.0f);
        noiseGate.gainRelease = 1.0f - std::exp(-4.6f / (std::max(Raw::get(r.gateRelease), 1.0f) * 0.001f * fs));
    }
    const float a = 1.0f - std::exp(-1.0f / (0.015f * fs));

    // 3. Mono sum.
    float* mono = monoBuffer.getWritePointer(0);
    if (numIn <= 0)
        std::fill(mono, mono + n, 0.0f);
    else if (numIn == 1)
        std::copy(buffer.getReadPointer(0, s), buffer.getReadPointer(0, s) + n, mono);
    else
    {
        const float* l = buffer.getReadPointer(0, s);
        const float* rr = buffer.getReadPointer(1, s);
        for (int i = 0; i < n; ++i)
            mono[i] = (l[i] + rr[i]) * 0.5f;
    }

    // 4. Input gain, tuner feed, input peak and noise gate.
    {
        float peak = 0.0f;
        bool wasOpen = false;
        auto& g = noiseGate;
        for (int i = 0; i < n; ++i)
        {
            stepOnePole(inGainS, a);
            stepOnePole(gateOnS, a);
            const float x = inGainS.current * mono[i];
            tunerBuffer.push(x);
            const float level = std::abs(x);
            peak = std::max(peak, level);
            g.envelope += (level - g.envelope) * (level > g.envelope ? g.envAttack : g.envRelease);
            if (g.envelope > g.openThreshold)
            {
                g.open = true;
                g.holdCounter = g.holdLength;
            }
            else if (g.envelope < g.closeThreshold || g.holdCounter > 0)
            {
                if (g.holdCounter > 0)
                    --g.holdCounter;
                else
                    g.open = false;
            }
            const float o = g.open ? 1.0f : 0.0f;
            g.gain += (o - g.gain) * (o > g.gain ? g.gainAttack : g.gainRelease);
            wasOpen = wasOpen || g.open;
            mono[i] = x * (1.0f - (1.0f - g.gain) * gateOnS.current);
        }
        raiseAtomicMax(inputPeak, peak);
        gateOpen.exchange(wasOpen || gateOnS.target < 0.5f);
    }

    // 5. Octave, compressor and swell, set up every chunk whether they run or not.
    octave.setParameters(Raw::get(r.octLevel) * 0.01f, Raw::get(r.octDry) * 0.01f, Raw::get(r.octTone) / 10.0);
    runMonoSection(octOnS, octaveRunning, a, mono, n, octave);
    compressor.setParameters(Raw::get(r.compSustain) / 10.0, Raw::get(r.compAttack), Raw::get(r.compLevel));
    const bool compressed = runMonoSection(compOnS, compressorRunning, a, mono, n, compressor);
    swell.setParameters(Raw::get(r.swellRise), Raw::get(r.swellSens));
    runMonoSection(swellOnS, swellRunning, a, mono, n, swell);
    gainReductionDb.exchange(compressed ? compressor.getGainReductionDb() : 0.0f);

    // 6. Waveform history.
    for (int i = 0; i < n; ++i)
        waveFeed.push(mono[i]);

    // 7. Amp and capture routing.
    const bool capturePath = captureChosen || captureMix > 0.0f;
    const bool runAmp = !(captureChosen && captureMix >= 1.0f);
    const int index = juce::jlimit(0, 2, oversamplingIndex);
    const int factor = 1 << (index + 1);

    // 8. The capture input carries the amp path's filter latency.
    if (capturePath)
    {
        captureBuffer.copyFrom(0, 0, monoBuffer, 0, 0, n);
        juce::dsp::AudioBlock<float> block(captureBuffer.getArrayOfWritePointers(), 1, static_cast<size_t>(n));
        auto& os = *captureOversamplers[(size_t) index];
        os.processSamplesUp(block);
        os.processSamplesDown(block);
    }

    // 9. The amp model inside the oversampler.
    {
        juce::dsp::AudioBlock<float> block(monoBuffer.getArrayOfWritePointers(), 1, static_cast<size_t>(n));
        auto& os = *ampOversamplers[(size_t) index];
        auto up = os.processSamplesUp(block);
        float* x = up.getChannelPointer(0);
        const int upCount = n * factor;
        const int step = 16 * factor;
        const float stepCoefficient = 1.0f - std::exp(-16.0f / (0.03f * fs));
        const float fadeStep = 1.0f / (static_cast<float>(factor) * 0.008f * fs);
        SmoothedPair* controls[7] = { &gainS, &bassS, &midS, &trebleS, &presenceS, &depthS, &masterS };
        float trim = dbToGain(kVoicingTrimDb[ampVoicing]);
        auto updateModel = [&] {
            ampModel.update(ampVoicing, gainS.current, bassS.current, midS.current, trebleS.current,
                            presenceS.current, depthS.current, masterS.current);
        };
        for (int pos = 0; pos < upCount; pos += step)
        {
            bool moved = false;
            for (auto* p : controls)
            {
                const float distance = std::abs(p->target - p->current);
                if (distance < 1e-5f)
                {
                    moved = moved || distance > 0.0f;
                    p->current = p->target;
                }
                else
                {
                    p->current = approach(p->current, p->target, stepCoefficient);
                    moved = true;
                }
            }
            if (moved || ampDirty)
            {
                updateModel();
                ampDirty = false;
            }
            const int end = std::min(upCount, pos + step);
            // The amp model runs over the whole step at once (much faster than sample by
            // sample, same result) unless a voicing change is fading: that switches the
            // model in the middle of the step.
            const bool wholeStep = runAmp && requestedVoicing == ampVoicing;
            if (wholeStep)
                ampModel.process(x + pos, end - pos);
            for (int j = pos; j < end; ++j)
            {
                const float y = wholeStep ? x[j]
                              : runAmp    ? static_cast<float>(ampModel.process(static_cast<double>(x[j])))
                                          : 0.0f;
                if (requestedVoicing != ampVoicing)
                {
                    ampFade -= fadeStep;
                    if (ampFade <= 0.0f)
                    {
                        ampVoicing = requestedVoicing;
                        ampFade = 0.0f;
                        ampModel.reset();
                        updateModel();
                        trim = dbToGain(kVoicingTrimDb[ampVoicing]);
                    }
                }
                else if (ampFade < 1.0f)
                {
                    ampFade = std::min(1.0f, ampFade + fadeStep);
                }
                x[j] = y * ampFade * trim;
            }
        }
        os.processSamplesDown(block);
    }

    // 10. Whenever the capture engine resamples, the amp path is delayed by its latency
    // so that the reported latency always holds.
    {
        const int latency = captureLatency();
        if (latency > 0)
        {
            float* ring = ampDelayLine.data();
            for (int i = 0; i < n; ++i)
            {
                ring[ampDelayIndex] = mono[i];
                mono[i] = ring[(ampDelayIndex + 1024 - latency) & 1023];
                ampDelayIndex = (ampDelayIndex + 1) & 1023;
            }
        }
    }

    // 11. Capture path: engine, tone stack and master, crossfaded with the built-in amp.
    if (capturePath)
    {
        captureEngine.process(captureBuffer.getWritePointer(0), n, (gainS.current - 0.5f) * 48.0f, -18.0f);
        const float tone[5] = { bassS.current, midS.current, trebleS.current, presenceS.current, depthS.current };
        bool changed = false;
        for (int k = 0; k < 5; ++k)
            changed = changed || std::abs(tone[k] - lastToneValues[(size_t) k]) >= 1e-4f;
        if (changed)
        {
            for (int k = 0; k < 5; ++k)
                lastToneValues[(size_t) k] = tone[k];
            designLowShelf(captureToneStack[0], sampleRate, 120.0, 0.7, (tone[0] - 0.5) * 20.0);
            designPeak(captureToneStack[1], sampleRate, 700.0, 0.7, (tone[1] - 0.5) * 20.0);
            designHighShelf(captureToneStack[2], sampleRate, 2500.0, 0.7, (tone[2] - 0.55) * 20.0);
            designHighShelf(captureToneStack[3], sampleRate, 5000.0, 0.7, (tone[3] - 0.5) * 16.0);
            designPeak(captureToneStack[4], sampleRate, 90.0, 0.9, (tone[4] - 0.3) * 20.0);
        }
        const float makeUpTarget = captureEngine.hasCapture.load(std::memory_order_relaxed) ? dbToGain(10.0f) : 1.0f;
        const float makeUpRate = 1.0f / (0.03f * fs);
        const float mixStep = 1.0f / (0.03f * fs);
        const float masterGain = dbToGain((masterS.current - 0.5f) * 24.0f);
        const float* cap = captureBuffer.getReadPointer(0);
        for (int i = 0; i < n; ++i)
        {
            captureMakeUp = approach(captureMakeUp, makeUpTarget, makeUpRate);
            double c = static_cast<double>(captureMakeUp * cap[i]);
            for (auto& f : captureToneStack)
                c = f.process(c);
            captureMix = juce::jlimit(0.0f, 1.0f, captureMix + (captureChosen ? mixStep : -mixStep));
            mono[i] = (1.0f - captureMix) * mono[i] + static_cast<float>(c) * masterGain * captureMix;
        }
    }
    else
    {
        captureMix = 0.0f;
    }

    // The amp stage, whichever amp plays, fades out while a new oversampling factor
    // waits and back in once processBlock has changed it.
    if (const bool waiting = requestedOversampling != oversamplingIndex; waiting || !qualityFade.settled())
        for (int i = 0; i < n; ++i)
            mono[i] *= qualityFade.next(waiting);

    // 12. Microphone-position EQ and the cut filters, redesigned only on change.
    {
        const float fraction = chunkFraction(0.25f, n);
        glide(micPosS, fraction);
        glide(lowCutS, fraction);
        glide(highCutS, fraction);
        if (filtersDirty || std::abs(micPosS.current - lastMicPos) > 0.01f
            || std::abs(lowCutS.current - lastLowCut) > 0.05f || std::abs(highCutS.current - lastHighCut) > 1.0f)
            designOutputFilters();
    }

    // 13. Cabinet.
    if (sectionRuns(cabOnS))
    {
        // Offline, responses change only at block boundaries (handOverCabinetOffline).
        if (! isNonRealtime())
            takePendingImpulseResponse();
        cabBuffer.copyFrom(0, 0, monoBuffer, 0, 0, n);
        if (convolutionPrepared)
        {
            juce::dsp::AudioBlock<float> block(cabBuffer.getArrayOfWritePointers(), 1, static_cast<size_t>(n));
            cabConvolution.process(juce::dsp::ProcessContextReplacing<float>(block));
        }
        const float* cab = cabBuffer.getReadPointer(0);
        for (int i = 0; i < n; ++i)
        {
            stepOnePole(cabOnS, a);
            const float c = static_cast<float>(micPeak.process(micShelf.process(static_cast<double>(cab[i]))));
            mono[i] += (c - mono[i]) * cabOnS.current;
        }
    }
    else
    {
        cabOnS.current = 0.0f;
    }

    // 14. Low and high cut.
    for (int i = 0; i < n; ++i)
    {
        double v = static_cast<double>(mono[i]);
        v = lowCutFilters[1].process(lowCutFilters[0].process(v));
        v = highCutFilters[1].process(highCutFilters[0].process(v));
        mono[i] = static_cast<float>(v);
    }

    // 15. Split to two channels; a mono output uses the cabinet buffer as its right side.
    for (int ch = 2; ch < buffer.getNumChannels(); ++ch)
        buffer.clear(ch, s, n);
    if (numOut <= 0)
        return;
    float* left = buffer.getWritePointer(0, s);
    float* right = numOut >= 2 ? buffer.getWritePointer(1, s) : cabBuffer.getWritePointer(0);

    // 16. Modulation turns the mono signal into stereo; without it both sides carry it.
    // A new mode waits for the switch fade and starts from an empty line: what the line
    // holds (the flanger's feedback) would come back as a step.
    const int modMode = Raw::choice(r.modMode, 1);
    auto setModulation = [&] {
        modulation.setParameters(modModeApplied, Raw::get(r.modRate), Raw::get(r.modDepth) / 10.0,
                                 Raw::get(r.modMix) * 0.01f);
    };
    auto restartModulation = [&] {
        modulation.reset();
        setModulation();
    };
    if (keepRunning(modOnS, modulationRunning, modulation))
    {
        setModulation();
        for (int i = 0; i < n; ++i)
        {
            stepOnePole(modOnS, a);
            const float m = modOnS.current * stepSwitch(modSwitch, modMode, modModeApplied, restartModulation);
            float l, rr;
            modulation.process(mono[i], l, rr);
            left[i] = mono[i] + (l - mono[i]) * m;
            right[i] = mono[i] + (rr - mono[i]) * m;
        }
    }
    else
    {
        modModeApplied = modMode;
        modSwitch.settle();
        setModulation();
        std::copy(mono, mono + n, left);
        std::copy(mono, mono + n, right);
    }

    // 17. Tremolo. A new rate source or stereo switch waits for the switch fade.
    const int tremoloRequested = tremoloKey();
    if (sectionRuns(tremOnS))
    {
        auto& t = tremolo;
        // The rate and stereo of the applied choices; synced to a playing host, the phase
        // locks to the host's position `offset` samples into the chunk.
        auto configure = [&](int offset) {
            const int source = tremoloKeyApplied / 2;
            double rate = Raw::get(r.tremRate);
            double beats = 1.0;
            if (source > 0)
            {
                beats = kTremoloBeats[source - 1];
                rate = hostTempo / 60.0 / beats;
            }
            t.increment = rate / sampleRate;
            t.stereo = (tremoloKeyApplied & 1) != 0;
            if (source > 0 && hostPlaying)
            {
                const double beat = (static_cast<double>(s + offset) / sampleRate) * hostTempo / 60.0 + hostPpq;
                const double position = beat / beats;
                const double f = position - std::floor(position);
                double err = f - t.phase;
                err -= std::nearbyint(err);
                if (std::abs(err) > 0.02)
                    t.phase = f;
                else
                    t.phase += 0.1 * err;
            }
        };
        t.depth = Raw::get(r.tremDepth) * 0.01f;
        const float shape = Raw::get(r.tremShape) / 10.0f;
        t.k = shape * shape * 11.0f + 0.6f;
        t.norm = 1.0f / std::tanh(t.k);
        configure(0);
        const float depthScale = 1.0f / (1.0f - 0.3f * t.depth);
        auto gainAt = [&](double phase) {
            const float v = std::tanh(std::sin(kTwoPi * static_cast<float>(phase)) * t.k);
            return (1.0f - (1.0f - v * t.norm) * t.depth * 0.5f) * depthScale;
        };
        for (int i = 0; i < n; ++i)
        {
            stepOnePole(tremOnS, a);
            const float m = tremOnS.current
                            * stepSwitch(tremoloSwitch, tremoloRequested, tremoloKeyApplied, [&] { configure(i); });
            t.phase += t.increment;
            if (t.phase >= 1.0)
                t.phase -= 1.0;
            const float gl = gainAt(t.phase);
            const float gr = t.stereo ? gainAt(t.phase + 0.5) : gl;
            t.gainLeft += (gl - t.gainLeft) * t.smoothing;
            t.gainRight += (gr - t.gainRight) * t.smoothing;
            left[i] += (left[i] * t.gainLeft - left[i]) * m;
            right[i] += (right[i] * t.gainRight - right[i]) * m;
        }
        tremoloPhase.exchange(static_cast<float>(t.phase));
        tremoloRunning = true;
    }
    else
    {
        if (tremoloRunning)
        {
            tremolo.phase = 0.0;
            tremolo.gainLeft = tremolo.gainRight = 1.0f;
            tremoloRunning = false;
        }
        tremOnS.current = 0.0f;
        tremoloKeyApplied = tremoloRequested;
        tremoloSwitch.settle();
    }

    // 18. Detune.
    detune.setParameters(Raw::get(r.detuneCents), Raw::get(r.detuneDelay), Raw::get(r.detuneMix) * 0.01f);
    if (keepRunning(detuneOnS, detuneRunning, detune))
    {
        for (int i = 0; i < n; ++i)
        {
            stepOnePole(detuneOnS, a);
            float l, rr;
            detune.process(left[i], right[i], l, rr);
            left[i] += (l - left[i]) * detuneOnS.current;
            right[i] += (rr - right[i]) * detuneOnS.current;
        }
    }

    // Echo. Its glided mix is its wet level and its fade: it moves 0.3 of the way to its
    // target every 512 samples, in per-sample steps, so that neither the fade time nor
    // the wet level's smoothness depends on the host's block size. A stopped echo keeps
    // its (tiny) mix and is reset. A new character, routing or synced division waits for
    // the switch fade and starts from empty rings: the repeats they hold, read at another
    // delay or routed anew, would come back as a step.
    const int echoRequested = echoKey();
    if (sectionRuns(delayMixS))
    {
        echoRunning = true;
        auto updateEcho = [&] {
            const int source = echoKeyApplied / 4;
            const double time = source > 0 ? EchoDelay::syncedTimeMs(hostTempo, source - 1)
                                           : static_cast<double>(Raw::get(r.delayTime));
            echo.update(time, Raw::get(r.delayFeedback) * 0.01, EchoDelay::toneFrequency(Raw::get(r.delayTone) / 10.0),
                        (echoKeyApplied & 2) != 0, Raw::get(r.delayMod) / 10.0, (echoKeyApplied & 1) != 0);
        };
        auto restartEcho = [&] {
            echo.reset();
            updateEcho();
        };
        updateEcho();
        const float fraction = chunkFraction(0.3f, 1);
        for (int i = 0; i < n; ++i)
        {
            glide(delayMixS, fraction);
            const float mix = delayMixS.current * stepSwitch(echoSwitch, echoRequested, echoKeyApplied, restartEcho);
            echo.process(left[i], right[i], mix);
        }
    }
    else
    {
        if (echoRunning)
        {
            echo.reset();
            echoRunning = false;
        }
        echoKeyApplied = echoRequested;
        echoSwitch.settle();
    }

    // Reverb: the wet sides are mixed in while the dry side dips by 30% of the mix. A new
    // mode waits for the switch fade and starts from an empty network: the old tail, read
    // at the new line lengths, would come back as a step.
    const int reverbMode = Raw::choice(r.reverbMode, 2);
    auto updateReverb = [&] {
        reverb.update(reverbModeApplied, Raw::get(r.reverbSize) / 10.0f, Raw::get(r.reverbTone) / 10.0f,
                      Raw::get(r.reverbPre));
    };
    auto restartReverb = [&] {
        reverb.reset();
        updateReverb();
    };
    if (keepRunning(reverbMixS, reverbRunning, reverb))
    {
        updateReverb();
        for (int i = 0; i < n; ++i)
        {
            stepOnePole(reverbMixS, a);
            const float m = reverbMixS.current * stepSwitch(reverbSwitch, reverbMode, reverbModeApplied, restartReverb);
            float wetLeft = 0.0f, wetRight = 0.0f;
            reverb.process(left[i], right[i], wetLeft, wetRight);
            left[i] = (1.0f - 0.3f * m) * left[i] + 0.9f * m * wetLeft;
            right[i] = (1.0f - 0.3f * m) * right[i] + 0.9f * m * wetRight;
        }
    }
    else
    {
        reverbModeApplied = reverbMode;
        reverbSwitch.settle();
    }

    // VHS tape, crossfaded with the signal by its mix. The editor reads the tape's light
    // only while vhsRunning says the section runs.
    const bool tapeWasRunning = tapeRunning;
    if (keepRunning(vhsMixS, tapeRunning, tape))
    {
        tape.update(Raw::get(r.vhsAmount) / 10.0f, Raw::get(r.vhsWobble) / 10.0f, Raw::get(r.vhsNoise) / 10.0f);
        for (int i = 0; i < n; ++i)
        {
            stepOnePole(vhsMixS, a);
            const float m = vhsMixS.current;
            float l = left[i], rr = right[i];
            tape.process(l, rr);
            left[i] += (l - left[i]) * m;
            right[i] += (rr - right[i]) * m;
        }
        vhsRunning.exchange(true);
    }
    else if (tapeWasRunning)
    {
        vhsRunning.exchange(false);
    }

    // 19. Output gain, bypass fade, tuner mute and output peak.
    {
        const float bypassTarget = Raw::on(r.bypass) ? 1.0f : 0.0f;
        const float tunerStep = 1.0f / (0.02f * fs);
        const float bypassStep = 1.0f / (0.015f * fs);
        const float* dryL = dryBuffer.getReadPointer(0);
        const float* dryR = dryBuffer.getReadPointer(1);
        auto towards = [](float current, float target, float step) {
            return current < target ? std::min(target, current + step) : std::max(target, current - step);
        };
        float peak = 0.0f;
        for (int i = 0; i < n; ++i)
        {
            stepOnePole(outGainS, a);
            tunerS.current = towards(tunerS.current, tunerS.target, tunerStep);
            bypassMix = towards(bypassMix, bypassTarget, bypassStep);
            const float o = outGainS.current;
            if (numOut == 1)
            {
                const float y = (left[i] + right[i]) * 0.5f * o;
                left[i] = (y * (1.0f - bypassMix) + dryL[i] * bypassMix) * tunerS.current;
                peak = std::max(peak, std::abs(left[i]));
            }
            else
            {
                const float l = o * left[i];
                const float rr = o * right[i];
                // Written as a weighted sum so that full bypass gives the dry signal exactly.
                left[i] = (l * (1.0f - bypassMix) + dryL[i] * bypassMix) * tunerS.current;
                right[i] = (rr * (1.0f - bypassMix) + dryR[i] * bypassMix) * tunerS.current;
                peak = std::max(peak, std::max(std::abs(left[i]), std::abs(right[i])));
            }
        }
        raiseAtomicMax(outputPeak, peak);
    }
}
