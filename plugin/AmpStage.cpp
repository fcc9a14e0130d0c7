#include "plugin/AmpStage.h"

#include "dsp/DspUtil.h"
#include "dsp/FiniteGuard.h"

#include <algorithm>
#include <cmath>

namespace velvane
{
namespace
{
using dsp::dbToGain;
using P = RawParameters;

// Output trims of the five voicings, in dB.
constexpr float kVoicingTrimDb[5] = { 9.3f, -0.4f, -0.9f, -4.8f, -1.5f };

constexpr int kDelayLine = 1024;

// The amp model starts from silence when it comes back from a capture or for a new
// voicing while the signal runs on: cleared filters see the signal start as a step, and
// the CHROME input compressor's envelope, starting at 0, lets the first cycle through at
// up to three times its gain, which the gain stages turn into sharp edges. It runs
// unheard at least this long before it fades in: the envelope (2 ms attack) has met the first
// peak of any note down to about 30 Hz, and the filters' start has died away.
constexpr double kWarmUpSeconds = 0.02;
// A new voicing runs unheard this long while the one that plays goes on (which costs
// nothing but the second model's work), as do an amp coming back from a capture and a
// capture coming in: longer than the warm-up above, so that on the
// lowest notes what its cleared coupling and output high-passes start with has died
// away...
constexpr double kCrossingWarmUpSeconds = 0.05;
// Its input rises from silence over the first part of that warm-up, so that its filters
// start on a smooth onset rather than on a step of the running signal, which on the
// lowest notes they would answer with a swell for longer than the warm-up.
constexpr double kInputRiseSeconds = 0.02;
// ...and crosses over from the one that plays, both running, in this long (a capture
// and an amp too): where the two meet a note out of phase the crossing turns the phase
// over (CrossingFill). The low cut and a cabinet, whose low resonance sums the amp's
// output over several cycles, hear that turn as a change of pitch, and so of level, the
// more the quicker it is: over this long a half turn moves a note by 2 Hz, which keeps
// the level within about 3 dB down to a bass's low E...
constexpr double kCrossingSeconds = 0.25;
// ...or, after the amp's input has been quiet for as long as the warm-up (both models
// then rest, and what the one that leaves still rings of fades out), in this long: a
// note struck on the switch is heard through the new amp (or capture) from its start,
// even where the two lie 12 dB apart.
constexpr double kQuietCrossingSeconds = 0.0005;
// The amp's input is quiet below -70 dBFS: a model that starts from rest on it gives
// nothing a note struck after would carry.
constexpr float kQuietLevel = 3.1623e-4f;
// For a new oversampling factor the model keeps its filters and envelopes
// (setOversampling): what remains is the start of the new oversamplers' filters on the
// running signal, which rings for well under a millisecond.
constexpr double kQualityWarmUpSeconds = 0.001;
// Each way of the amp's fade for a new oversampling factor. Slow enough that the fade
// itself, on the low strings, puts nothing into the bass that a cabinet's resonance
// would answer with a swell, and, down to a bass's low E (41 Hz), lets little of a note
// under the low cut through as the fade bends it.
constexpr double kQualityFadeSeconds = 0.05;
// A capture's input moving over to the new factor's oversampler, after its warm-up: the
// two oversamplers' outputs lie a few samples apart, so the move bends the input's phase
// a little, and a model with a long memory answers a quick bend with a swell.
constexpr double kCaptureMoveSeconds = 0.03;
// A capture's offset is followed by a one-pole of this time constant while it plays (one
// that lands on the output exactly once within a hair of it, so that a capture gone
// silent leaves no offset at all behind)...
constexpr double kOffsetFollowSeconds = 0.02;
// ...and comes and goes this slowly when the amp choice changes: a step in a level
// passes any high-pass as a thump, a change this slow passes even the lowest low cut
// (20 Hz) as next to nothing. After the crossing's warm-up, like the capture's share:
// the follower carries a little of a low note too (a fifth of a low E's fundamental),
// which the two then weigh alike, and the warm-up stays unheard.
constexpr double kOffsetFadeSeconds = 0.25;

std::unique_ptr<juce::dsp::Oversampling<float>> makeOversampler(int stages)
{
    return std::make_unique<juce::dsp::Oversampling<float>>(
        1, static_cast<size_t>(stages), juce::dsp::Oversampling<float>::filterHalfBandPolyphaseIIR,
        true /* maximum quality */, true /* integer latency */);
}

float captureMakeUp(bool hasCapture) noexcept { return hasCapture ? dbToGain(10.0f) : 1.0f; }
} // namespace

AmpStage::AmpStage()
{
    for (int i = 0; i < 3; ++i)
    {
        ampOversamplers[(size_t) i] = makeOversampler(i + 1);
        captureOversamplers[(size_t) i] = makeOversampler(i + 1);
    }
}

void AmpStage::prepare(double rate, int maxBlock, const RawParameters& p, bool hasCapture)
{
    sampleRate = rate;
    const int block = std::max(1, maxBlock);
    for (auto* set : { &ampOversamplers, &captureOversamplers })
        for (auto& os : *set)
            os->initProcessing(static_cast<size_t>(block));

    prepareKnobs(knobs(), rate, p);
    for (auto& values : glided)
        values.assign((size_t) block, 0.0f);
    moved.assign((size_t) block, 0);
    knobsMove = false;

    chosenAmp = P::choice(p.amp, 5);
    const int index = P::choice(p.quality, 2);
    heardVoicing = chosenVoicing = P::choice(p.amp, 4);
    stopCrossing();
    crossing.prepare(oversampledRate(index), kCrossingSeconds, true);
    incoming.assign((size_t) block * 8, 0.0f);
    factorInput.setSize(1, block);
    warmingFactor = -1;
    qualityDelay = 0;
    quietSamples = 0;
    voicingTakenInSilence = false;
    ampRan = false;

    captureShare.prepare(rate, kCrossingSeconds, chosenAmp != 5);
    captureInput.prepare(rate, kInputRiseSeconds, chosenAmp != 5);
    captureWasChosen = chosenAmp == 5;
    offsetShare.prepare(rate, kOffsetFadeSeconds, chosenAmp != 5);
    offsetCoefficient = static_cast<float>(dsp::timeConstantCoefficient(kOffsetFollowSeconds, rate));
    offset = 0.0f;
    warmUp = static_cast<int>(kWarmUpSeconds * rate);
    makeUp.prepare(static_cast<float>(dsp::timeConstantCoefficient(glideTime::level, rate)), captureMakeUp(hasCapture));
    for (auto& f : toneStack)
        f.reset();
    designTone(0);
    toneStale = false;
    captureRan = false;
    captureBuffer.setSize(1, block);
    captureGuard.prepare(rate);
    previousCaptureInput.setSize(1, block);
    captureMove.prepare(rate, kCaptureMoveSeconds);
    movingFrom = -1;
    driveRamp.assign((size_t) block, 0.0f);
    shares.assign((size_t) block, 0.0f);

    delayLine.assign(kDelayLine, 0.0f);
    delayIndex = 0;
    stateCleared = false;

    setOversampling(index);
    for (auto& model : models)
        model.reset();
    quality.prepare(rate, index, kQualityFadeSeconds, kQualityWarmUpSeconds);
}

double AmpStage::oversampledRate(int index) const noexcept
{
    return static_cast<double>(1 << (std::clamp(index, 0, 2) + 1)) * sampleRate;
}

void AmpStage::setOversampling(int index) noexcept
{
    const int previous = factorIndex;
    factorIndex = std::clamp(index, 0, 2);
    captureOversamplers[(size_t) factorIndex]->reset();
    crossing.setRate(oversampledRate(factorIndex));
    if (warmingFactor == factorIndex)
    {
        // The second model has warmed up at this factor, in its oversampler: it plays on.
        heard = 1 - heard;
        heardVoicing = warmingVoicing;
        warmingFactor = -1;
        incomingModel().setSampleRate(oversampledRate(factorIndex));
        incomingModel().reset();
        const int warmed = static_cast<int>(kCrossingWarmUpSeconds * sampleRate);
        warmUpLeft = std::max(0, warmed - warmedSamples);
        voicingTakenInSilence = warmUpLeft > 0;
        ampDirty = true;
    }
    else
    {
        warmingFactor = -1;
        ampOversamplers[(size_t) factorIndex]->reset();
        setOversamplingCarryingState();
    }
    qualityDelay = 0;
    movingFromCapture(previous);
}

// The model's filters and envelopes carry over to the new rate, where no warmed up model
// waits (a crossing took the second one, or the amp rested).
void AmpStage::setOversamplingCarryingState() noexcept
{
    // The model's filters and envelopes carry over to the new rate. So far above the
    // guitar's notes, what they hold is close to what the running signal would have left
    // in them there: the model comes back as it was, at the gain the signal had it at,
    // instead of starting from silence with a thump on a low note (its coupling and
    // output high-passes take tens of milliseconds to settle).
    for (auto& model : models)
        model.setSampleRate(oversampledRate(factorIndex));
    // A crossing to a new voicing that has warmed up ends here, in this fade's silence;
    // one that hasn't, or a voicing that waited for this fade, is taken by the heard
    // model, which warms up on it for as long as a crossing does.
    voicingTakenInSilence = takeChosenVoicing();
    warmUpLeft = warmUp;
    ampDirty = true;
}

void AmpStage::movingFromCapture(int previous) noexcept
{
    // A capture that plays goes on through the change, unfaded: its input moves over from
    // the previous factor's oversampler, whose latency it carried, to the new one's, once
    // that has warmed up on the signal. Its model never hears silence, a jump in time or
    // the new oversampler's start, and whatever level it gives at rest (its offset) holds.
    movingFrom = -1;
    if (captureRan && previous != factorIndex)
    {
        movingFrom = previous;
        captureMove.settle(true);
        captureMove.hold(static_cast<int>(kQualityWarmUpSeconds * sampleRate));
    }
}

double AmpStage::oversamplerLatency(int index) const noexcept
{
    return static_cast<double>(ampOversamplers[(size_t) std::clamp(index, 0, 2)]->getLatencyInSamples());
}

bool AmpStage::changeQualityIfSilent() noexcept
{
    if (movingFrom >= 0)
        return false;
    bool changed = false;
    quality.changeIfSilent([this, &changed](int index) {
        setOversampling(index);
        changed = true;
    });
    if (changed && voicingTakenInSilence)
        quality.holdSilence(warmUpLeft);
    voicingTakenInSilence = false;
    return changed;
}

bool AmpStage::settleQuality() noexcept
{
    if (!quality.settle())
        return false;
    setOversampling(quality.value());
    voicingTakenInSilence = false;
    return true;
}

void AmpStage::setTargets(const RawParameters& p) noexcept
{
    chosenAmp = P::choice(p.amp, 5);
    // While the capture plays, the amp model keeps its voicing.
    chosenVoicing = chosenAmp == 5 ? heardVoicing : chosenAmp;
    followKnobs(knobs(), p);
}

void AmpStage::settle(CaptureEngine& engine) noexcept
{
    engine.settle();
    makeUp.setTarget(captureMakeUp(engine.hasCapture.load(std::memory_order_relaxed)));
    if (snapKnobs(knobs()))
    {
        ampDirty = true;
        designTone(0);
    }
    takeChosenVoicing();
    captureShare.settle(chosenAmp != 5);
    captureInput.settle(chosenAmp != 5);
    captureWasChosen = chosenAmp == 5;
    offsetShare.settle(chosenAmp != 5);
    makeUp.settle();
}

// While any knob moves, each one's value at every sample of the chunk, and which moved
// where; the amp model and the capture path then read the same glide.
void AmpStage::glideKnobs(int n) noexcept
{
    knobsMove = std::any_of(controls.begin(), controls.end(), [](const Glide<>& g) { return g.moving(); });
    if (!knobsMove)
        return;
    for (int i = 0; i < n; ++i)
    {
        unsigned bits = 0;
        for (int k = 0; k < kControls; ++k)
        {
            if (controls[(size_t) k].step())
                bits |= 1u << k;
            glided[(size_t) k][(size_t) i] = controls[(size_t) k].value();
        }
        moved[(size_t) i] = static_cast<unsigned char>(bits);
    }
}

void AmpStage::process(float* mono, int n, CaptureEngine& engine) noexcept
{
    const bool quiet = quietSamples >= warmUp;
    followQuiet(mono, n);
    const bool captureChosen = chosenAmp == 5;
    steerCaptureCrossing(captureChosen, quiet);
    // The capture runs while it is heard, and after it has crossed over to the amp, unheard
    // while its input falls to silence.
    const bool captureRuns = captureChosen || !captureShare.silent() || !captureInput.silent();
    const bool crossfading = captureRuns && !(captureChosen && captureShare.settled() && captureInput.settled());
    // The capture's offset comes or goes along its own fade, until that is at its end.
    const bool offsetMoves = captureChosen ? !offsetShare.settled() : !offsetShare.silent();
    // Once the capture has faded fully in, the amp model rests; it starts again from
    // silence, not from what it held when it stopped.
    const bool ampRuns = !captureChosen || crossfading;
    if (!ampRuns && ampRan)
    {
        for (auto& model : models)
            model.reset();
        stopCrossing();
    }
    // Starting again it takes the chosen voicing at once, and warms up unheard while the
    // capture plays on alone, before its share of the crossfade rises.
    if (ampRuns && !ampRan)
        takeChosenVoicing();
    ampRan = ampRuns;

    glideKnobs(n);
    if (captureRuns)
        oversampleCaptureInput(mono, n);
    // The capture's input rises from silence as the capture starts, and falls back to
    // silence once it has crossed over to the amp: its model, which starts again from
    // what it last heard, then sees its input rise from silence instead of a step, and a
    // model whose input history reaches far back never carries a step through it.
    if (crossfading)
    {
        float* capture = captureBuffer.getWritePointer(0);
        for (int i = 0; i < n; ++i)
        {
            shares[(size_t) i] = captureShare.next(!captureChosen);
            capture[i] *= captureInput.next(!captureChosen && captureShare.silent());
        }
    }
    runAmpModel(mono, n, ampRuns, quiet);
    // The fade for a new oversampling factor is the amp model's alone, and comes before
    // the amp path's delay for the capture's latency: what the new factor's start gives
    // stays unheard for the whole warm-up at every rate.
    if (quality.fading())
    {
        int i = std::min(n, qualityDelay);
        qualityDelay -= i;
        for (; i < n; ++i)
            mono[i] *= quality.nextWithoutChange();
    }
    delayForCapture(mono, n, engine.latencySamples.load(std::memory_order_relaxed));
    restartCaptureIfCleared(engine);
    if (captureRuns)
    {
        runCapture(mono, n, engine, crossfading, offsetMoves);
    }
    else
    {
        stopCapture();
        // The offset the capture left goes on fading after it has stopped.
        if (offsetMoves)
            for (int i = 0; i < n; ++i)
                mono[i] += offset * offsetShare.next(true);
    }
    restartCaptureIfCleared(engine);
}

void AmpStage::updateModel(int i) noexcept
{
    ampModel().update(heardVoicing, control(Gain, i), control(Bass, i), control(Mid, i), control(Treble, i),
                      control(Presence, i), control(Depth, i), control(Master, i));
    if (incomingVoicing >= 0)
        incomingModel().update(incomingVoicing, control(Gain, i), control(Bass, i), control(Mid, i),
                               control(Treble, i), control(Presence, i), control(Depth, i), control(Master, i));
}

void AmpStage::setControls(AmpModel& model, int i) noexcept
{
    model.setControls(control(Gain, i), control(Bass, i), control(Mid, i), control(Treble, i), control(Presence, i),
                      control(Depth, i), control(Master, i));
}

bool AmpStage::takeChosenVoicing() noexcept
{
    // A crossing that has warmed up on the chosen voicing ends on it.
    if (incomingVoicing >= 0 && incomingVoicing == chosenVoicing && warmLeft == 0)
    {
        heard = 1 - heard;
        heardVoicing = incomingVoicing;
        stopCrossing();
        return false;
    }
    stopCrossing();
    if (heardVoicing == chosenVoicing)
        return false;
    heardVoicing = chosenVoicing;
    ampModel().reset();
    ampDirty = true;
    return true;
}

void AmpStage::followQuiet(const float* mono, int n) noexcept
{
    int i = n;
    while (i > 0 && std::abs(mono[i - 1]) <= kQuietLevel)
        --i;
    quietSamples = i > 0 ? n - i : std::min(quietSamples + n, INT_MAX / 2);
}

void AmpStage::steerVoicing(bool quiet) noexcept
{
    if (incomingVoicing < 0)
    {
        // A factor change under way takes the chosen voicing in its silence.
        if (chosenVoicing == heardVoicing || quality.waiting())
            return;
        incomingVoicing = chosenVoicing;
        incomingModel().setSampleRate(oversampledRate(factorIndex));
        incomingModel().reset();
        ampDirty = true;
        const double rate = oversampledRate(factorIndex);
        warmLeft = quiet ? 0 : static_cast<int>(kCrossingWarmUpSeconds * rate);
        incomingInput.prepare(rate, kInputRiseSeconds, !quiet);
        crossing.prepare(rate, quiet ? kQuietCrossingSeconds : kCrossingSeconds, true);
        crossingFill.prepare(rate);
        return;
    }
    // Still warming up: a choice that goes back gives the crossing up, another one starts
    // it again on that voicing.
    if (warmLeft > 0 && chosenVoicing != incomingVoicing)
    {
        stopCrossing();
        steerVoicing(false);
    }
}

// The two models over the same oversampled run: the heard one in place, the incoming one
// beside it, mixed by the crossing's share (which heads back to the heard model when the
// chosen voicing is another). Where the crossing lands, the incoming model is heard alone
// and takes over, or it stops.
void AmpStage::crossVoicings(float* x, int count) noexcept
{
    float* y = incoming.data();
    std::copy(x, x + count, y);
    riseIncomingInput(y, count);
    incomingModel().process(y, count);
    ampModel().process(x, count);
    const float heardTrim = dbToGain(kVoicingTrimDb[heardVoicing]);
    const float incomingTrim = dbToGain(kVoicingTrimDb[incomingVoicing]);
    const bool back = chosenVoicing != incomingVoicing;
    int j = 0;
    for (; j < count && warmLeft > 0; ++j, --warmLeft)
    {
        x[j] *= heardTrim;
        crossingFill.observe(x[j], y[j] * incomingTrim);
    }
    for (; j < count; ++j)
        x[j] = crossingFill.mix(x[j] * heardTrim, y[j] * incomingTrim, crossing.next(back));
    if (warmLeft > 0)
        return;
    if (crossing.settled())
    {
        heard = 1 - heard;
        heardVoicing = incomingVoicing;
        stopCrossing();
    }
    else if (crossing.silent() && back)
    {
        stopCrossing();
    }
}

// The amp model inside the oversampler. While a knob glides the model follows it every
// host sample; with the knobs settled the rest of the chunk runs at once.
void AmpStage::runAmpModel(float* mono, int n, bool ampRuns, bool quiet) noexcept
{
    if (ampRuns)
    {
        steerVoicing(quiet);
        steerFactorWarmUp(quiet);
    }
    else
    {
        // A rested amp starts again on the chosen voicing at once: nothing to follow.
        warmingFactor = -1;
        qualityDelay = 0;
    }
    if (warmingFactor >= 0)
        factorInput.copyFrom(0, 0, mono, n);
    const int factor = 1 << (factorIndex + 1);
    juce::dsp::AudioBlock<float> block(&mono, 1, static_cast<size_t>(n));
    auto& os = *ampOversamplers[(size_t) factorIndex];
    auto up = os.processSamplesUp(block);
    float* x = up.getChannelPointer(0);
    const int upCount = n * factor;
    for (int pos = 0, i = 0; pos < upCount; ++i)
    {
        const bool knobMoved = movedAt(i) != 0;
        if (ampDirty)
        {
            updateModel(i);
        }
        else if (knobMoved)
        {
            setControls(ampModel(), i);
            if (incomingVoicing >= 0)
                setControls(incomingModel(), i);
        }
        ampDirty = false;
        const int end = knobMoved ? pos + factor : upCount;
        if (!ampRuns)
        {
            std::fill(x + pos, x + end, 0.0f);
        }
        else if (incomingVoicing >= 0)
        {
            crossVoicings(x + pos, end - pos);
        }
        else
        {
            // The amp model runs over the whole run at once (much faster than sample by
            // sample, same result).
            ampModel().process(x + pos, end - pos);
            const float trim = dbToGain(kVoicingTrimDb[heardVoicing]);
            for (int j = pos; j < end; ++j)
                x[j] *= trim;
        }
        pos = end;
    }
    os.processSamplesDown(block);
    if (warmingFactor >= 0)
        warmUpForFactor(n);
    dsp::recoverIfOutOfRange(mono, n, [this] { clearState(); });
}

void AmpStage::riseIncomingInput(float* x, int count) noexcept
{
    for (int j = 0; j < count && !incomingInput.settled(); ++j)
        x[j] *= incomingInput.next(false);
}

void AmpStage::steerFactorWarmUp(bool quiet) noexcept
{
    if (warmingFactor >= 0
        && (!quality.waiting() || quality.target() != warmingFactor || chosenVoicing != warmingVoicing))
    {
        warmingFactor = -1;
        qualityDelay = 0;
    }
    if (warmingFactor >= 0 || incomingVoicing >= 0 || !quality.waiting())
        return;
    warmingFactor = quality.target();
    warmingVoicing = chosenVoicing;
    // After a quiet input a model at rest is as good as warmed up.
    warmedSamples = quiet ? static_cast<int>(kCrossingWarmUpSeconds * sampleRate) : 0;
    auto& model = incomingModel();
    model.setSampleRate(oversampledRate(warmingFactor));
    model.reset();
    model.update(warmingVoicing, control(Gain, 0), control(Bass, 0), control(Mid, 0), control(Treble, 0),
                 control(Presence, 0), control(Depth, 0), control(Master, 0));
    ampOversamplers[(size_t) warmingFactor]->reset();
    incomingInput.prepare(oversampledRate(warmingFactor), kInputRiseSeconds, !quiet);
    // An amp that plays at its full level goes on so until the warm-up is long enough
    // that the fade out completes it; one fading in turns at once.
    if (quality.fullyUp() && !quiet)
        qualityDelay = std::max(0, static_cast<int>((kCrossingWarmUpSeconds - kQualityFadeSeconds) * sampleRate));
}

void AmpStage::warmUpForFactor(int n) noexcept
{
    float* input = factorInput.getWritePointer(0);
    juce::dsp::AudioBlock<float> block(&input, 1, static_cast<size_t>(n));
    auto& os = *ampOversamplers[(size_t) warmingFactor];
    auto up = os.processSamplesUp(block);
    float* x = up.getChannelPointer(0);
    const int factor = 1 << (warmingFactor + 1);
    const int upCount = n * factor;
    auto& model = incomingModel();
    for (int pos = 0, i = 0; pos < upCount; ++i)
    {
        const bool knobMoved = movedAt(i) != 0;
        if (knobMoved)
            setControls(model, i);
        const int end = knobMoved ? pos + factor : upCount;
        riseIncomingInput(x + pos, end - pos);
        model.process(x + pos, end - pos);
        pos = end;
    }
    os.processSamplesDown(block);
    warmedSamples += n;
}

// Whenever the capture engine resamples, the amp path is delayed by its latency so that
// the reported latency always holds.
void AmpStage::delayForCapture(float* mono, int n, int latency) noexcept
{
    if (latency <= 0)
        return;
    float* ring = delayLine.data();
    for (int i = 0; i < n; ++i)
    {
        ring[delayIndex] = mono[i];
        mono[i] = ring[(delayIndex + kDelayLine - latency) & (kDelayLine - 1)];
        delayIndex = (delayIndex + 1) & (kDelayLine - 1);
    }
}

// The capture's input, with a glitch upstream taken out of it first (before anything can
// spread it), goes up and straight back down through an oversampler like the amp's, so
// that it carries the amp path's filter latency. After a change of factor it
// moves over from the previous factor's oversampler to the new one's.
void AmpStage::oversampleCaptureInput(const float* mono, int n) noexcept
{
    captureBuffer.copyFrom(0, 0, mono, n);
    captureGuard.process(captureBuffer.getWritePointer(0), n);
    if (movingFrom >= 0)
        previousCaptureInput.copyFrom(0, 0, captureBuffer, 0, 0, n);
    auto roundTrip = [n](juce::dsp::Oversampling<float>& os, juce::AudioBuffer<float>& buffer) {
        juce::dsp::AudioBlock<float> block(buffer.getArrayOfWritePointers(), 1, static_cast<size_t>(n));
        os.processSamplesUp(block);
        os.processSamplesDown(block);
    };
    roundTrip(*captureOversamplers[(size_t) factorIndex], captureBuffer);
    float* capture = captureBuffer.getWritePointer(0);
    if (movingFrom >= 0)
    {
        roundTrip(*captureOversamplers[(size_t) movingFrom], previousCaptureInput);
        const float* previous = previousCaptureInput.getReadPointer(0);
        for (int i = 0; i < n; ++i)
        {
            const float share = captureMove.next(false);
            capture[i] = (1.0f - share) * previous[i] + share * capture[i];
        }
        if (captureMove.settled())
            movingFrom = -1;
    }
    dsp::recoverIfOutOfRange(capture, n, [this] { clearState(); });
}

// Once per chunk, where the choice between the capture and an amp changes with the
// crossfade at an end: the one that comes in warms up unheard (an amp from rest, a
// capture on its input rising from silence) while the other plays on, and the two cross
// over with both running and the phase turned where they meet a note out of phase, as two
// voicings do. After a quiet input there is nothing to warm up on (an amp or a capture
// at rest holds what a warmed up one would): the crossfade starts at once and is quick,
// and a note struck on the switch keeps its attack.
void AmpStage::steerCaptureCrossing(bool captureChosen, bool quiet) noexcept
{
    if (captureChosen == captureWasChosen)
        return;
    captureWasChosen = captureChosen;
    const double seconds = quiet ? kQuietCrossingSeconds : kCrossingSeconds;
    const int hold = quiet ? 0 : static_cast<int>(kCrossingWarmUpSeconds * sampleRate);
    if (captureChosen && captureShare.silent())
    {
        captureShare.prepare(sampleRate, seconds, true);
        captureShare.hold(hold);
        if (offsetShare.silent())
            offsetShare.hold(hold);
        if (captureInput.silent())
            captureInput.prepare(sampleRate, kInputRiseSeconds, !quiet);
        captureFill.prepare(sampleRate);
    }
    else if (!captureChosen && captureShare.settled())
    {
        captureShare.prepare(sampleRate, seconds, false);
        captureShare.hold(hold);
        if (offsetShare.settled())
            offsetShare.hold(hold);
        captureFill.prepare(sampleRate);
    }
}

// The capture engine, then its make-up gain, tone stack and master, crossfaded with the
// built-in amp. The capture's offset, which its output's low-pass follows, takes no part
// in the crossfade: it comes and goes along its own, slower fade.
void AmpStage::runCapture(float* mono, int n, CaptureEngine& engine, bool crossfading, bool offsetMoves) noexcept
{
    // A capture path that starts while its offset plays no part (its fade is silent, or
    // the capture plays alone) follows it from where its output starts.
    bool offsetUnknown = !captureRan && (offsetShare.silent() || !(crossfading || offsetMoves));
    float* capture = captureBuffer.getWritePointer(0);
    if ((movedAt(0) & (1u << Gain)) != 0)
    {
        // The drive glides: the engine takes it sample by sample.
        for (int i = 0; i < n; ++i)
            driveRamp[(size_t) i] = (control(Gain, i) - 0.5f) * 48.0f;
        engine.process(capture, n, driveRamp.data(), -18.0f);
    }
    else
    {
        engine.process(capture, n, (control(Gain, 0) - 0.5f) * 48.0f, -18.0f);
    }

    const bool hasCapture = engine.hasCapture.load(std::memory_order_relaxed);
    makeUp.setTarget(captureMakeUp(hasCapture));
    if (toneStale)
        designTone(0);
    toneStale = false;
    captureRan = true;
    for (int i = 0; i < n; ++i)
    {
        if ((movedAt(i) & kToneControls) != 0)
            designTone(i);
        double c = static_cast<double>(makeUp.next() * capture[i]);
        for (auto& f : toneStack)
            c = f.process(c);
        const float sound = static_cast<float>(c) * masterGain;
        if (offsetUnknown)
            offset = sound;
        offsetUnknown = false;
        offset = dsp::glideStep(offset, sound, offsetCoefficient);
        if (crossfading)
            mono[i] = captureFill.mix(mono[i], sound - offset, shares[(size_t) i])
                      + offset * offsetShare.next(chosenAmp != 5);
        else if (offsetMoves)
            mono[i] = sound - offset + offset * offsetShare.next(chosenAmp != 5);
        else
            mono[i] = sound;
    }
    dsp::recoverIfOutOfRange(mono, n, [this] { clearState(); });
}

// The capture path doesn't run: it starts again from silence, with the tone the knobs
// then set.
void AmpStage::stopCapture() noexcept
{
    if (captureRan)
    {
        for (auto& f : toneStack)
            f.reset();
        captureOversamplers[(size_t) factorIndex]->reset();
        captureGuard.reset();
        captureRan = false;
        movingFrom = -1;
    }
    if (knobsMove)
        toneStale = true;
}

// A state gone bad anywhere in the stage (a huge input carried an oversampler, the amp
// model or the tone stack out of range): the whole stage starts again from silence, the
// delays that match the two paths' latencies with it (the capture engine's through
// restartCaptureIfCleared).
void AmpStage::clearState() noexcept
{
    ampOversamplers[(size_t) factorIndex]->reset();
    captureOversamplers[(size_t) factorIndex]->reset();
    movingFrom = -1;
    offset = 0.0f;
    offsetShare.settle(chosenAmp != 5);
    for (auto& model : models)
        model.reset();
    stopCrossing();
    crossingFill.reset();
    captureFill.reset();
    warmingFactor = -1;
    qualityDelay = 0;
    for (auto& f : toneStack)
        f.reset();
    std::fill(delayLine.begin(), delayLine.end(), 0.0f);
    stateCleared = true;
}

void AmpStage::designTone(int i) noexcept
{
    designLowShelf(toneStack[0], sampleRate, 120.0, 0.7, (control(Bass, i) - 0.5) * 20.0);
    designPeak(toneStack[1], sampleRate, 700.0, 0.7, (control(Mid, i) - 0.5) * 20.0);
    designHighShelf(toneStack[2], sampleRate, 2500.0, 0.7, (control(Treble, i) - 0.55) * 20.0);
    designHighShelf(toneStack[3], sampleRate, 5000.0, 0.7, (control(Presence, i) - 0.5) * 16.0);
    designPeak(toneStack[4], sampleRate, 90.0, 0.9, (control(Depth, i) - 0.3) * 20.0);
    masterGain = dbToGain((control(Master, i) - 0.5f) * 24.0f);
}
} // namespace velvane
