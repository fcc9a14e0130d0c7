#pragma once

// The amp stage: the built-in amp model inside its oversampler, or the capture engine on
// a copy of the signal that carries the same oversampler latency, followed by the
// capture's tone stack and master, the two crossfaded when the amp choice changes. A new
// voicing starts on a second amp model, which crosses over from the first with both
// running. When the oversampling factor changes the amp model fades through silence,
// while a capture plays on. It has the face of the other sections (Sections.h): prepare,
// setTargets, settle, process.

#include "capture/CaptureEngine.h"
#include "capture/CaptureInputGuard.h"
#include "dsp/AmpModel.h"
#include "dsp/Biquad.h"
#include "dsp/CrossingFill.h"
#include "plugin/RawParameters.h"
#include "plugin/SectionControls.h"

#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <tuple>
#include <vector>

namespace velvane
{
class AmpStage
{
public:
    AmpStage();

    // Off the audio thread: sizes everything for chunks of up to `maxBlock` samples,
    // snaps every glide and fade to the parameters as they stand and selects the
    // oversampling factor `quality` asks for. `hasCapture`: the capture engine plays a
    // capture.
    void prepare(double rate, int maxBlock, const RawParameters& p, bool hasCapture);

    // The oversampling factor 2^(index+1) that plays, index 0..2.
    int oversampling() const noexcept { return factorIndex; }
    // The amp oversampler's latency at factor `index`, in host samples, its fractional
    // compensation included. Fixed by prepare.
    double oversamplerLatency(int index) const noexcept;

    // Once per host block: the oversampling factor `quality` asks for...
    void requestQuality(int index) noexcept { quality.request(index); }
    // ...the samples the next chunk may have: a chunk that fades the amp out for a new
    // factor ends where the fade falls silent...
    int samplesBeforeQualityChange() const noexcept
    {
        if (! quality.waiting())
            return INT_MAX;
        return std::max({ 1, qualityDelay + quality.samplesToSilence(),
                          movingFrom >= 0 ? captureMove.samplesToSettle() : 0 });
    }
    // ...and, at the start of a chunk, the change once it is silent and a capture's input
    // has moved over from the factor before (setOversampling); true when the factor
    // changed.
    bool changeQualityIfSilent() noexcept;
    // The first block after prepareToPlay: the factor asked for is taken at once; true
    // when that changed it.
    bool settleQuality() noexcept;

    // Once per chunk: the amp chosen and the knobs.
    void setTargets(const RawParameters& p) noexcept;
    // Everything but the factor at its setting at once: the first block after
    // prepareToPlay. A capture posted to `engine` since plays at once, at its level.
    void settle(CaptureEngine& engine) noexcept;
    // The chunk of the mono signal, in place.
    void process(float* mono, int n, CaptureEngine& engine) noexcept;

private:
    enum Control
    {
        Gain,
        Bass,
        Mid,
        Treble,
        Presence,
        Depth,
        Master,
        kControls
    };
    // The knobs the capture's tone stack follows: all but the gain, which is its drive.
    static constexpr unsigned kToneControls = ((1u << kControls) - 1u) & ~(1u << Gain);

    auto knobs() noexcept
    {
        return std::tuple { Knob { controls[Gain], &RawParameters::gain, glideTime::tone, 10.0f },
                            Knob { controls[Bass], &RawParameters::bass, glideTime::tone, 10.0f },
                            Knob { controls[Mid], &RawParameters::mid, glideTime::tone, 10.0f },
                            Knob { controls[Treble], &RawParameters::treble, glideTime::tone, 10.0f },
                            Knob { controls[Presence], &RawParameters::presence, glideTime::tone, 10.0f },
                            Knob { controls[Depth], &RawParameters::depth, glideTime::tone, 10.0f },
                            Knob { controls[Master], &RawParameters::master, glideTime::tone, 10.0f } };
    }
    // Knob k at the chunk's sample i.
    float control(int k, int i) const noexcept
    {
        return knobsMove ? glided[(size_t) k][(size_t) i] : controls[(size_t) k].value();
    }
    // Which knobs moved at the chunk's sample i (a bit per knob).
    unsigned movedAt(int i) const noexcept { return knobsMove ? moved[(size_t) i] : 0u; }

    // That factor's oversamplers start from silence, the amp model carries its state over
    // to the new rate. At preparation, or between two chunks once the quality fade is
    // silent.
    void setOversampling(int index) noexcept;
    void setOversamplingCarryingState() noexcept;
    // A capture that plays moves its input over from the factor `previous`.
    void movingFromCapture(int previous) noexcept;
    AmpModel& ampModel() noexcept { return models[(size_t) heard]; }
    AmpModel& incomingModel() noexcept { return models[(size_t) (1 - heard)]; }
    // Once per chunk: starts, steers or gives up the crossing to the chosen voicing.
    // `quiet`: the amp's input has been quiet for a warm-up's length.
    void steerVoicing(bool quiet) noexcept;
    // Once per chunk: starts, steers or gives up the second model's warm-up at the factor
    // `quality` asks for.
    void steerFactorWarmUp(bool quiet) noexcept;
    // The second model at that factor, on the chunk's input (`factorInput`), unheard.
    void warmUpForFactor(int n) noexcept;
    // The second model's input rising from silence as it starts.
    void riseIncomingInput(float* x, int count) noexcept;
    // Both models over a run of `count` oversampled samples of `x`, mixed in place.
    void crossVoicings(float* x, int count) noexcept;
    // The heard model takes the chosen voicing at once (where it is silent or rests):
    // true when that cleared it, so that it has to warm up again.
    bool takeChosenVoicing() noexcept;
    void stopCrossing() noexcept { incomingVoicing = -1; }
    // How many host samples the amp's input has been quiet for, after `mono`.
    void followQuiet(const float* mono, int n) noexcept;
    // The amp model's rate at oversampling factor 2^(index+1).
    double oversampledRate(int index) const noexcept;
    void glideKnobs(int n) noexcept;
    void updateModel(int i) noexcept;
    void setControls(AmpModel& model, int i) noexcept;
    void runAmpModel(float* mono, int n, bool ampRuns, bool quiet) noexcept;
    // Starts the crossfade between the capture and the amp where the choice changes.
    void steerCaptureCrossing(bool captureChosen, bool quiet) noexcept;
    void delayForCapture(float* mono, int n, int latency) noexcept;
    void oversampleCaptureInput(const float* mono, int n) noexcept;
    // `crossfading`: the capture's share of each sample is in `shares`, else it is 1.
    // `offsetMoves`: the capture's offset comes or goes (offsetShare).
    void runCapture(float* mono, int n, CaptureEngine& engine, bool crossfading, bool offsetMoves) noexcept;
    void stopCapture() noexcept;
    void designTone(int i) noexcept;
    void clearState() noexcept;
    // After clearState, before the capture engine runs again: the engine starts again
    // too, so that its delay can't carry what it held before into the chunk, nor this
    // chunk into the next.
    void restartCaptureIfCleared(CaptureEngine& engine) noexcept
    {
        if (stateCleared) [[unlikely]]
        {
            engine.restart();
            stateCleared = false;
        }
    }

    double sampleRate = 48000.0;
    std::array<std::unique_ptr<juce::dsp::Oversampling<float>>, 3> ampOversamplers, captureOversamplers;
    int factorIndex = 0;
    // The factor `quality` asks for: the amp fades out, the oversamplers change between
    // two chunks, and it fades back in once the new ones have warmed up.
    SwitchedChoice quality;

    // The seven knobs, each 0..1, which the amp model and the capture path (its drive,
    // tone stack and master) both follow; while any moves, their values at each of the
    // chunk's samples.
    std::array<Glide<>, kControls> controls;
    std::array<std::vector<float>, kControls> glided;
    std::vector<unsigned char> moved;
    bool knobsMove = false;

    int chosenAmp = 0; // 0..4 a voicing, 5 the capture
    // The amp model that plays (`heard`), and a second one for a change of voicing: the
    // new voicing starts on it from rest, runs unheard until it has warmed up on the
    // signal, and the two cross over (`crossing`, its share, at the oversampled rate)
    // with both running; then it plays and the first rests. A crossing sent back turns
    // where it stands. Where the amp's input has been quiet for as long as the warm-up,
    // a model at rest holds what a warmed up one would, and the crossing is quick and
    // starts at once: a note struck on the switch keeps its attack.
    std::array<AmpModel, 2> models;
    int heard = 0;
    int heardVoicing = 0, chosenVoicing = 0;
    int incomingVoicing = -1; // the second model's voicing while a crossing runs
    int warmLeft = 0;         // oversampled samples the second model still runs unheard
    dsp::SwitchFade crossing, incomingInput;
    // What the crossing adds where the two models meet a note in opposite phase.
    dsp::CrossingFill crossingFill;
    std::vector<float> incoming; // the second model's output over a run
    int quietSamples = 0;
    // A voicing taken at the silence of a factor change, which warms up before the amp
    // fades back in.
    bool voicingTakenInSilence = false;
    // For a new oversampling factor the second model starts from rest at that factor's
    // rate, in that factor's oversampler, and runs unheard on the signal while the amp
    // plays on and then fades out; in the fade's silence it takes over, warmed up, and
    // the amp fades back in on it. Its filters never carry what they held at another rate
    // (which on the lowest notes comes back as a thump), and the new oversampler never
    // starts on the running signal. The fade out waits (`qualityDelay`, host samples)
    // until the warm-up is as long as a crossing's.
    int warmingFactor = -1;
    int warmingVoicing = 0;
    int warmedSamples = 0;
    int warmUpLeft = 0; // host samples the heard model still warms up after the change
    int qualityDelay = 0;
    juce::AudioBuffer<float> factorInput;
    bool ampDirty = true; // the models are designed again before their next sample
    bool ampRan = false;  // the model ran in the last chunk

    // The capture's share of the crossfade with the built-in amp (0 the amp, 1 the
    // capture), its make-up gain and its tone.
    dsp::SwitchFade captureShare;
    // The capture's input, which rises from silence as it starts and falls to silence
    // after it has crossed over to the amp; the fill of their crossing; the choice the
    // crossing last set off for.
    dsp::SwitchFade captureInput;
    dsp::CrossingFill captureFill;
    bool captureWasChosen = false;
    // Host samples an amp model started from silence runs unheard at least, and the
    // amp's input is taken as quiet after as many below the quiet level.
    int warmUp = 0;
    std::vector<float> shares; // of the chunk's samples, while it moves
    // A capture's offset (a level it gives beside its sound, at rest or under the
    // signal), which a low cut would turn into a thump were it to come and go with the
    // capture's share: while the capture plays a one-pole follows it, and it comes and
    // goes along a slow fade of its own.
    dsp::SwitchFade offsetShare;
    float offset = 0.0f;
    float offsetCoefficient = 0.0f; // the one-pole's step a sample
    SectionLevel makeUp;
    std::array<Biquad, 5> toneStack;
    float masterGain = 1.0f;
    bool toneStale = false; // a tone knob moved while the capture path didn't run
    bool captureRan = false;
    juce::AudioBuffer<float> captureBuffer;
    // Takes a glitch upstream out of the capture's input before its oversampler spreads it.
    CaptureInputGuard captureGuard;
    // After a change of factor, the capture's input through the previous factor's
    // oversampler (`movingFrom`, -1 when none), which it leaves along `captureMove`.
    juce::AudioBuffer<float> previousCaptureInput;
    dsp::SwitchFade captureMove;
    int movingFrom = -1;
    std::vector<float> driveRamp;

    // The amp path delayed by the capture engine's latency, so that the reported
    // latency holds whatever amp plays.
    std::vector<float> delayLine;
    int delayIndex = 0;
    // clearState ran since the capture engine last started again.
    bool stateCleared = false;
};
} // namespace velvane
