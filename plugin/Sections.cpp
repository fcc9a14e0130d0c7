/*
 * Runs the stages of an audio effect chain, from input gain and gate through octave, compressor,
 * swell, cabinet, cuts, modulation, tremolo, detune, echo, reverb and tape to the delayed dry path
 * and the output. The stages share one life cycle: prepare takes the sample rate and starting
 * values and must come first, setTargets aims smoothed levels and knobs at new parameters, and
 * settle jumps to those aims. Processing moves levels and knobs a sample at a time, and a moved
 * knob sends the section through its apply or design step, which converts knob units into effect
 * settings. Discrete choices such as a mode or a sync division change through a separate fade, so
 * that the effect can restart while unheard. Sections work in place on blocks of n samples and
 * clear their own state when the output leaves its range.
 */
#include "plugin/Sections.h"

#include "dsp/FiniteGuard.h"

#include <algorithm>
#include <cmath>

namespace velvane
{
namespace
{
using P = RawParameters;

constexpr float kTwoPi = 6.283185307179586f;
constexpr double kTremoloBeats[7] = { 1.0, 0.75, 0.5, 1.0 / 3.0, 0.25, 1.0 / 6.0, 0.125 };

float onOff(P::Value v) noexcept { return P::on(v) ? 1.0f : 0.0f; }

// A mono section in place: out = x + (wet - x) x its level. `knobs` runs before every
// sample: it glides the section's settings while they move. An effect whose output a
// huge input carried out of range is reset.
template <typename Effect, typename Knobs>
void runMono(SectionLevel& on, Effect& effect, float* samples, int n, Knobs&& knobs) noexcept
{
    for (int i = 0; i < n; ++i)
    {
        // Must come before process, so that this sample is already computed with the moved
        // settings.
        knobs();
        const float m = on.next();
        const float x = samples[i];
        samples[i] = x + (effect.process(x) - x) * m;
    }
    // The samples alone are not enough to repair: state left inside the effect would carry the bad
    // values into the next block.
    dsp::recoverIfOutOfRange(samples, n, [&] { effect.reset(); });
}
} // namespace

// ---------------------------------------------------------------------------------------
// Input stage.

void InputStage::prepare(double rate, float a, const RawParameters& p)
{
    fs = static_cast<float>(rate);
    // Coefficient of a one-pole follower that covers about 63 % of a step in the given time. For
    // 0.0005 s at 48 kHz that is 24 samples, so 1 - exp(-1/24), about 0.041 per sample.
    const auto coefficient = [rate](double seconds) {
        return static_cast<float>(1.0 - std::exp(-1.0 / (seconds * rate)));
    };
    envAttack = coefficient(0.0005);
    envRelease = coefficient(0.03);
    gainAttack = coefficient(0.0008);
    // The hold is counted in samples: 0.04 s at 48 kHz is 1920.
    holdLength = static_cast<int>(0.04 * rate);
    envelope = gateGain = 0.0f;
    holdCounter = 0;
    open = wasOpen = false;
    gain.prepare(a, dbToGain(P::get(p.inGain)));
    gateOn.prepare(a, onOff(p.gateOn));
    prepareKnobs(knobs(), rate, p);
    // Comes last because it reads both the sample rate and the knob values set above.
    applyGateSettings();
}

void InputStage::setTargets(const RawParameters& p) noexcept
{
    // The decibel value is converted before smoothing, so the glide runs on the linear gain.
    gain.setTarget(dbToGain(P::get(p.inGain)));
    gateOn.setTarget(onOff(p.gateOn));
    followKnobs(knobs(), p);
}

void InputStage::settle() noexcept
{
    gain.settle();
    gateOn.settle();
    settleKnobs();
}

void InputStage::settleKnobs() noexcept
{
    // The thresholds and the release cost exponentials, so they are derived again only when
    // snapKnobs reports a change.
    if (snapKnobs(knobs()))
        applyGateSettings();
}

void InputStage::applyGateSettings() noexcept
{
    const float thresholdDb = threshold.value();
    openThreshold = dbToGain(thresholdDb);
    // The gate closes 6 dB below the level that opens it, so a signal hovering around the
    // threshold does not make it chatter. With a threshold of -50 dB it opens at about 0.0032 and
    // closes at about 0.0016.
    closeThreshold = dbToGain(thresholdDb - 6.0f);
    // exp(-4.6) is about 0.01, so the gain has 1 % of its way left once the release time in
    // milliseconds is over. 100 ms at 48 kHz is 4800 samples and gives about 0.00096 per sample.
    // The floor of 1 ms keeps the divisor above zero.
    gainRelease = 1.0f - std::exp(-4.6f / (std::max(release.value(), 1.0f) * 0.001f * fs));
}

// ---------------------------------------------------------------------------------------
// Octave, compressor and swell.

void OctaveSection::prepare(double rate, float a, const RawParameters& p)
{
    octave.prepare(rate);
    on.prepare(a, onOff(p.octOn));
    prepareKnobs(knobs(), rate, p);
    apply();
}

void OctaveSection::setTargets(const RawParameters& p) noexcept
{
    on.setTarget(onOff(p.octOn));
    followKnobs(knobs(), p);
}

void OctaveSection::settle() noexcept
{
    on.settle();
    settleKnobs();
}

void OctaveSection::settleKnobs() noexcept
{
    if (snapKnobs(knobs()))
        apply();
}

void OctaveSection::apply() noexcept
{
    // Level and dry are percentages and tone is a 0 to 10 style knob; 50 % becomes 0.5 and a tone
    // of 5 becomes 0.5.
    octave.setParameters(level.value() * 0.01f, dry.value() * 0.01f, tone.value() / 10.0);
}

void OctaveSection::process(float* mono, int n) noexcept
{
    // When runs returns false the buffer stays untouched, which is the same as a level of zero.
    // The first callback clears the effect's memory, the second brings the knobs to their targets
    // without a glide.
    if (! on.runs([this] { octave.reset(); }, [this] { settleKnobs(); }))
        return;
    runMono(on, octave, mono, n, [this] {
        // The settings are recomputed only on samples where a knob really moved, so a resting
        // section pays nothing for them.
        if (stepKnobs(knobs()))
            apply();
    });
}

void CompressorSection::prepare(double rate, float a, const RawParameters& p)
{
    compressor.prepare(rate);
    on.prepare(a, onOff(p.compOn));
    prepareKnobs(knobs(), rate, p);
    apply();
}

void CompressorSection::setTargets(const RawParameters& p) noexcept
{
    on.setTarget(onOff(p.compOn));
    followKnobs(knobs(), p);
}

void CompressorSection::settle() noexcept
{
    on.settle();
    settleKnobs();
}

void CompressorSection::settleKnobs() noexcept
{
    if (snapKnobs(knobs()))
        apply();
}

void CompressorSection::apply() noexcept
{
    compressor.setParameters(sustain.value() / 10.0, attack.value(), level.value());
}

// Returns whether the compressor processed the block; on false the samples are unchanged, though
// the detector has still heard them.
bool CompressorSection::process(float* mono, int n) noexcept
{
    if (! on.runs([this] { compressor.reset(); }, [this] { settleKnobs(); }))
    {
        // Off, its detector still follows the signal (as the gate's does).
        for (int i = 0; i < n; ++i)
            compressor.listen(mono[i]);
        return false;
    }
    runMono(on, compressor, mono, n, [this] {
        if (stepKnobs(knobs()))
            apply();
    });
    return true;
}

void SwellSection::prepare(double rate, float a, const RawParameters& p)
{
    swell.prepare(rate);
    on.prepare(a, onOff(p.swellOn));
    prepareKnobs(knobs(), rate, p);
    apply();
}

void SwellSection::setTargets(const RawParameters& p) noexcept
{
    on.setTarget(onOff(p.swellOn));
    followKnobs(knobs(), p);
}

void SwellSection::settle() noexcept
{
    on.settle();
    settleKnobs();
}

void SwellSection::settleKnobs() noexcept
{
    if (snapKnobs(knobs()))
        apply();
}

void SwellSection::apply() noexcept
{
    // Both values go through in the knobs' own units, unlike the scaled ones of the neighbouring
    // sections.
    swell.setParameters(rise.value(), sensitivity.value());
}

void SwellSection::process(float* mono, int n) noexcept
{
    if (! on.runs([this] { swell.reset(); }, [this] { settleKnobs(); }))
        return;
    runMono(on, swell, mono, n, [this] {
        if (stepKnobs(knobs()))
            apply();
    });
}

// ---------------------------------------------------------------------------------------
// Cabinet microphone and cuts.

void CabinetSection::prepare(double rate, float a, const RawParameters& p)
{
    // Stored first, since startInputFade and design below both compute from it.
    sampleRate = rate;
    // The cabinet fades at half the pace of the other sections (`a` of twice the time
    // constant): it takes away the low end that the amp gives, a capture's offset with it,
    // and the low cut after it hears that change as a thump when it comes quicker.
    on.prepare(1.0f - std::sqrt(1.0f - a), onOff(p.cabOn));
    // Has to follow on.prepare, because it looks at the level's target to decide how the cabinet
    // starts.
    startInputFade();
    prepareKnobs(knobs(), rate, p);
    shelf.reset();
    peak.reset();
    design();
}

void CabinetSection::setTargets(const RawParameters& p) noexcept
{
    on.setTarget(onOff(p.cabOn));
    followKnobs(knobs(), p);
}

void CabinetSection::settle() noexcept
{
    on.settle();
    startInputFade();
    settleKnobs();
}

namespace
{
// How the cabinet starts from an empty convolution: its input fades in over 10 ms, and
// it is heard from 30 ms on, when the response to the input's start has died away.
constexpr double kCabinetInputFade = 0.01;
// At 48 kHz this is 1440 samples, of which the input fade takes the first 480.
constexpr double kCabinetWarmUp = 0.03;
} // namespace

// The convolution is empty (prepareToPlay): a cabinet that plays from the start takes
// its input as it comes, one switched off starts from silence when it is switched on.
void CabinetSection::startInputFade() noexcept
{
    inputFade.prepare(sampleRate, kCabinetInputFade);
    warmUp = 0;
    // A target of zero means the cabinet is switched off. The warm-up is then armed in advance and
    // counts down once process runs.
    if (on.target() <= 0.0f)
        startFromSilence();
}

void CabinetSection::startFromSilence() noexcept
{
    // The fade's argument says whether it heads for zero: true parks it at silence, and
    // next(false) in feed lets it rise to one from there.
    inputFade.settle(true);
    warmUp = static_cast<int>(kCabinetWarmUp * sampleRate);
}

void CabinetSection::settleKnobs() noexcept
{
    if (snapKnobs(knobs()))
        design();
}

// Prepares the input of the convolution in a separate buffer and leaves mono as it is, because
// process needs the unfiltered signal for its blend.
void CabinetSection::feed(const float* mono, float* convolutionInput, int n) noexcept
{
    for (int i = 0; i < n; ++i)
        convolutionInput[i] = mono[i] * inputFade.next(false);
}

void CabinetSection::design() noexcept
{
    // Moving the microphone from 0 to 100 lowers the shelf's gain argument at 3 kHz from 1.5 to -7
    // and raises the peak's at 1.2 kHz from 0 to 2. At 50 they are -2.75 and 1, so the sound
    // darkens gradually.
    const double m = static_cast<double>(micPosition.value()) * 0.01;
    designHighShelf(shelf, sampleRate, 3000.0, 0.7, 1.5 - 8.5 * m);
    designPeak(peak, sampleRate, 1200.0, 0.8, 2.0 * m);
}

void CabinetSection::process(float* mono, const float* cab, int n) noexcept
{
    for (int i = 0; i < n; ++i)
    {
        // The filters are redesigned between samples without clearing their state, which keeps the
        // output continuous while the knob glides.
        if (micPosition.step())
            design();
        float m = 0.0f;
        // The section level is not advanced during the warm-up. It therefore begins its rise from
        // where it stood when the warm-up ends, instead of jumping to a value reached unheard.
        if (warmUp > 0)
            --warmUp;
        else
            m = on.next();
        // Filtered even while m is zero, so that shelf and peak have already followed the signal
        // when the cabinet becomes audible.
        const float c = static_cast<float>(peak.process(shelf.process(static_cast<double>(cab[i]))));
        mono[i] += (c - mono[i]) * m;
    }
    // The two filters are the only recursive state here that saw the samples, so clearing them is
    // enough for this stage.
    dsp::recoverIfOutOfRange(mono, n, [this] {
        shelf.reset();
        peak.reset();
    });
}

void CutFilters::prepare(double rate, const RawParameters& p)
{
    sampleRate = rate;
    prepareKnobs(knobs(), rate, p);
    // Clears the filter memories only; the coefficients come from the two designs below, which
    // need the sample rate and knobs set above.
    for (auto* filters : { &lowCutFilters, &highCutFilters })
        for (auto& f : *filters)
            f.reset();
    designLowCut();
    designHighCut();
}

void CutFilters::setTargets(const RawParameters& p) noexcept
{
    followKnobs(knobs(), p);
}

// There is no on level to settle: the cuts run on every block, and their frequencies are all there
// is to move.
void CutFilters::settle() noexcept
{
    settleKnobs();
}

void CutFilters::settleKnobs() noexcept
{
    // snapKnobs does not tell which of the two frequencies moved, so both pairs are designed
    // again.
    if (snapKnobs(knobs()))
    {
        designLowCut();
        designHighCut();
    }
}

namespace
{
// Two sections of a fourth-order Butterworth response.
constexpr double kButterworthQ[2] = { 0.5412, 1.3066 };
} // namespace

void CutFilters::designLowCut() noexcept
{
    // Both second-order sections share the cutoff and differ in Q. The two Q values multiply to
    // about 0.707, which puts the cascade 3 dB down at the cutoff, with a slope of 24 dB per
    // octave beyond it.
    for (int i = 0; i < 2; ++i)
        designHighPass(lowCutFilters[(size_t) i], sampleRate, lowCut.value(), kButterworthQ[i]);
}

void CutFilters::designHighCut() noexcept
{
    for (int i = 0; i < 2; ++i)
        designLowPass(highCutFilters[(size_t) i], sampleRate, highCut.value(), kButterworthQ[i]);
}

void CutFilters::process(float* mono, int n) noexcept
{
    for (int i = 0; i < n; ++i)
    {
        // Stepped separately, so that a moving low cut does not redesign the high cut and the
        // other way round.
        if (lowCut.step())
            designLowCut();
        if (highCut.step())
            designHighCut();
        // The cascade runs in double precision and rounds once at the end, as low cutoffs put the
        // poles close to the unit circle, where rounding errors grow.
        double v = static_cast<double>(mono[i]);
        v = lowCutFilters[1].process(lowCutFilters[0].process(v));
        v = highCutFilters[1].process(highCutFilters[0].process(v));
        mono[i] = static_cast<float>(v);
    }
    dsp::recoverIfOutOfRange(mono, n, [this] {
        for (auto* filters : { &lowCutFilters, &highCutFilters })
            for (auto& f : *filters)
                f.reset();
    });
}

// ---------------------------------------------------------------------------------------
// Modulation, tremolo and detune.

void ModulationSection::prepare(double rate, float a, const RawParameters& p)
{
    modulation.prepare(rate);
    on.prepare(a, onOff(p.modOn));
    mode.prepare(rate, P::choice(p.modMode, 1));
    prepareKnobs(knobs(), rate, p);
    apply();
}

void ModulationSection::setTargets(const RawParameters& p) noexcept
{
    on.setTarget(onOff(p.modOn));
    mode.request(P::choice(p.modMode, 1));
    followKnobs(knobs(), p);
}

void ModulationSection::settle() noexcept
{
    on.settle();
    mode.settle();
    // The result is ignored and apply always runs, because the mode may have changed even when no
    // knob did.
    snapKnobs(knobs());
    apply();
}

void ModulationSection::settleKnobs() noexcept
{
    if (snapKnobs(knobs()))
        apply();
}

void ModulationSection::apply() noexcept
{
    modulation.setParameters(mode.value(), speed.value(), depth.value() / 10.0, mix.value() * 0.01f);
}

// Turns mono into a stereo pair. The outputs must not overlap mono: the right side is computed
// from mono[i] after left[i] has been written.
void ModulationSection::process(const float* mono, float* left, float* right, int n) noexcept
{
    auto rest = [this] {
        mode.settle();
        snapKnobs(knobs());
        apply();
    };
    if (! on.runs([this] { modulation.reset(); }, rest))
    {
        // Without it both sides carry the mono signal.
        std::copy(mono, mono + n, left);
        std::copy(mono, mono + n, right);
        return;
    }
    // A new mode starts from an empty line: what the line holds (the flanger's
    // feedback) would come back as a step.
    auto restart = [this] {
        modulation.reset();
        apply();
    };
    for (int i = 0; i < n; ++i)
    {
        if (stepKnobs(knobs()))
            apply();
        // The section level is multiplied by the mode's fade. next runs restart before this sample
        // is processed, so the new mode already applies to it, and restart relies on mode.value()
        // giving the new mode by then.
        const float m = on.next() * mode.next(restart);
        float l, r;
        modulation.process(mono[i], l, r);
        // The blend is against the mono input, so at m = 0 both sides carry the same signal, just
        // as in the switched-off branch.
        left[i] = mono[i] + (l - mono[i]) * m;
        right[i] = mono[i] + (r - mono[i]) * m;
    }
    dsp::recoverIfOutOfRange(left, right, n, [this] { modulation.reset(); });
}

// Packs the choices that need a fade into one number: 0 or 1 + division for the rate source, times
// two, plus the stereo bit. Sync on, division 2 and stereo on give 3 * 2 + 1 = 7, which configure
// splits back into 3 and 1.
int TremoloSection::key(const RawParameters& p) noexcept
{
    const int source = P::on(p.tremSync) ? 1 + P::choice(p.tremDivision, 6) : 0;
    return source * 2 + (P::on(p.tremStereo) ? 1 : 0);
}

void TremoloSection::prepare(double rate, float a, const RawParameters& p)
{
    sampleRate = rate;
    // Smooths the applied gain over about 1.2 ms, so that the steep edges of a hard shape do not
    // click.
    smoothing = static_cast<float>(1.0 - std::exp(-1.0 / (0.0012 * rate)));
    gainLeft = gainRight = 1.0f;
    cyclePhase = 0.0;
    on.prepare(a, onOff(p.tremOn));
    source.prepare(rate, key(p));
    prepareKnobs(knobs(), rate, p);
    applyShape();
}

void TremoloSection::setTargets(const RawParameters& p) noexcept
{
    on.setTarget(onOff(p.tremOn));
    source.request(key(p));
    followKnobs(knobs(), p);
}

void TremoloSection::settle() noexcept
{
    on.settle();
    source.settle();
    settleKnobs();
}

void TremoloSection::settleKnobs() noexcept
{
    if (snapKnobs(knobs()))
        applyShape();
}

void TremoloSection::applyShape() noexcept
{
    depthFactor = depth.value() * 0.01f;
    const float s = shape.value() / 10.0f;
    // Drive of the tanh curve: shape 0 gives 0.6, close to a sine, and shape 10 gives 11.6, close
    // to a square. The offset also keeps tanh(k) away from zero for the division below.
    k = s * s * 11.0f + 0.6f;
    norm = 1.0f / std::tanh(k);
    // Makes up for the level that the dips take away. At full depth the scale is 1 / 0.7, about
    // 1.43; at zero depth it is 1.
    depthScale = 1.0f / (1.0f - 0.3f * depthFactor);
}

// The rate and stereo of the applied choices; synced to a playing host, the phase locks
// to the host's position `offset` samples into the host's block.
void TremoloSection::configure(const Transport& host, int offset) noexcept
{
    // Zero stands for the free rate, so synced divisions start at 1 and the table is read at
    // division - 1, which must stay within its seven entries.
    const int division = source.value() / 2;
    double hz = freeRate.value();
    double beats = 1.0;
    if (division > 0)
    {
        beats = kTremoloBeats[division - 1];
        hz = host.tempo / 60.0 / beats;
    }
    increment = hz / sampleRate;
    stereo = (source.value() & 1) != 0;
    if (division > 0 && host.playing)
    {
        // Moves the host's beat position from the start of its block to this chunk. At 120 beats
        // per minute and 48 kHz, an offset of 12000 samples adds 0.5 beats, so a ppq of 3 becomes
        // 3.5.
        const double beat = (static_cast<double>(offset) / sampleRate) * host.tempo / 60.0 + host.ppq;
        const double position = beat / beats;
        const double f = position - std::floor(position);
        double err = f - cyclePhase;
        // Takes the short way around the cycle. With f = 0.005 and a phase of 0.99 the difference
        // of -0.985 becomes 0.015.
        err -= std::nearbyint(err);
        // A large error, as after a jump of the host's position, is taken over at once. A small
        // one is corrected by a tenth per call, so that drift is removed without an audible step.
        if (std::abs(err) > 0.02)
            cyclePhase = f;
        else
            cyclePhase += 0.1 * err;
    }
}

// norm stretches the shaped sine back to -1 to 1, so the gain swings between (1 - depth) and 1,
// times depthScale. At half depth the scale is about 1.18 and the gain runs from about 0.59 to
// 1.18.
float TremoloSection::gainAt(double at) const noexcept
{
    const float v = std::tanh(std::sin(kTwoPi * static_cast<float>(at)) * k);
    return (1.0f - (1.0f - v * norm) * depthFactor * 0.5f) * depthScale;
}

bool TremoloSection::process(float* left, float* right, int n, const Transport& host, int start) noexcept
{
    auto restart = [this] {
        cyclePhase = 0.0;
        gainLeft = gainRight = 1.0f;
    };
    auto rest = [this] {
        source.settle();
        settleKnobs();
    };
    if (! on.runs(restart, rest))
        return false;
    // Run for every chunk, so that changes of tempo and host position are picked up; start places
    // the chunk within the host's block.
    configure(host, start);
    for (int i = 0; i < n; ++i)
    {
        if (stepKnobs(knobs()))
        {
            applyShape();
            // Only the free rate follows its knob here. A synced increment comes from the tempo
            // and must not be overwritten.
            if (source.value() / 2 == 0)
                increment = static_cast<double>(freeRate.value()) / sampleRate;
        }
        // A new rate source or stereo switch waits for the switch fade.
        const float m = on.next() * source.next([&] { configure(host, start + i); });
        cyclePhase += increment;
        if (cyclePhase >= 1.0)
            cyclePhase -= 1.0;
        const float gl = gainAt(cyclePhase);
        // Half a cycle apart, so in stereo the right side is loud while the left is quiet.
        const float gr = stereo ? gainAt(cyclePhase + 0.5) : gl;
        gainLeft += (gl - gainLeft) * smoothing;
        gainRight += (gr - gainRight) * smoothing;
        // The smoothed gain is applied, not the raw one; m then fades between the untouched sample
        // and the modulated one.
        left[i] += (left[i] * gainLeft - left[i]) * m;
        right[i] += (right[i] * gainRight - right[i]) * m;
    }
    dsp::recoverIfOutOfRange(left, right, n, restart);
    return true;
}

void DetuneSection::prepare(double rate, float a, const RawParameters& p)
{
    detune.prepare(rate);
    on.prepare(a, onOff(p.detuneOn));
    prepareKnobs(knobs(), rate, p);
    apply();
}

void DetuneSection::setTargets(const RawParameters& p) noexcept
{
    on.setTarget(onOff(p.detuneOn));
    followKnobs(knobs(), p);
}

void DetuneSection::settle() noexcept
{
    on.settle();
    settleKnobs();
}

void DetuneSection::settleKnobs() noexcept
{
    if (snapKnobs(knobs()))
        apply();
}

void DetuneSection::apply() noexcept
{
    detune.setParameters(cents.value(), delay.value(), mix.value() * 0.01f);
}

void DetuneSection::process(float* left, float* right, int n) noexcept
{
    if (! on.runs([this] { detune.reset(); }, [this] { settleKnobs(); }))
        return;
    for (int i = 0; i < n; ++i)
    {
        if (stepKnobs(knobs()))
            apply();
        const float m = on.next();
        float l, r;
        // Both inputs are read before either side is written back, so the right voice never sees
        // an already blended left sample.
        detune.process(left[i], right[i], l, r);
        left[i] += (l - left[i]) * m;
        right[i] += (r - right[i]) * m;
    }
    dsp::recoverIfOutOfRange(left, right, n, [this] { detune.reset(); });
}

// ---------------------------------------------------------------------------------------
// Echo, reverb and tape.

int EchoSection::key(const RawParameters& p) noexcept
{
    const int source = P::on(p.delaySync) ? 1 + P::choice(p.delayDivision, 7) : 0;
    return source * 4 + (P::on(p.delayPing) ? 2 : 0) + (P::on(p.delayAnalog) ? 1 : 0);
}

void EchoSection::prepare(double rate, const RawParameters& p)
{
    echo.prepare(rate);
    // 0.3 of the way every 512 samples, in per-sample steps.
    const float fraction = 1.0f - std::pow(1.0f - 0.3f, 1.0f / 512.0f);
    // The on switch and the mix amount share one level: switching off is a glide to zero. The
    // fraction is about 0.0007 per sample, so after 512 samples 70 % of the distance is left.
    mix.prepare(fraction, P::on(p.delayOn) ? P::get(p.delayMix) * 0.01f : 0.0f);
    character.prepare(rate, key(p));
    prepareKnobs(knobs(), rate, p);
    time = P::get(p.delayTime);
}

void EchoSection::setTargets(const RawParameters& p) noexcept
{
    mix.setTarget(P::on(p.delayOn) ? P::get(p.delayMix) * 0.01f : 0.0f);
    character.request(key(p));
    followKnobs(knobs(), p);
    // Not among the gliding knobs here: the new time reaches the echo with the next apply, at the
    // latest at the start of the next chunk that runs.
    time = P::get(p.delayTime);
}

void EchoSection::settle() noexcept
{
    mix.settle();
    character.settle();
    settleKnobs();
}

void EchoSection::settleKnobs() noexcept
{
    // Applied at the start of every chunk the echo runs.
    snapKnobs(knobs());
}

void EchoSection::apply(const Transport& host) noexcept
{
    const int key = character.value();
    const int source = key / 4;
    // The key stores division + 1, so one is taken off again; source 0 uses the time in
    // milliseconds from the parameter.
    const double ms = source > 0 ? EchoDelay::syncedTimeMs(host.tempo, source - 1) : static_cast<double>(time);
    echo.update(ms, feedback.value() * 0.01, EchoDelay::toneFrequency(tone.value() / 10.0), (key & 2) != 0,
                modulation.value() / 10.0, (key & 1) != 0);
}

void EchoSection::process(float* left, float* right, int n, const Transport& host) noexcept
{
    auto rest = [this] {
        character.settle();
        settleKnobs();
    };
    if (! mix.runs([this] { echo.reset(); }, rest))
        return;
    // A new character, routing or synced division starts from empty rings: the repeats
    // they hold, read at another delay or routed anew, would come back as a step.
    auto restart = [&] {
        echo.reset();
        apply(host);
    };
    // Needed on every chunk, even with all knobs at rest, because the tempo and the delay time may
    // have changed since the last one.
    apply(host);
    for (int i = 0; i < n; ++i)
    {
        if (stepKnobs(knobs()))
            apply(host);
        const float m = mix.next() * character.next(restart);
        // The level goes into the echo itself rather than into a blend here, so echo.process is
        // responsible for the finished samples.
        echo.process(left[i], right[i], m);
    }
    dsp::recoverIfOutOfRange(left, right, n, [this] { echo.reset(); });
}

void ReverbSection::prepare(double rate, float a, const RawParameters& p)
{
    reverb.prepare(rate);
    mix.prepare(a, P::on(p.reverbOn) ? P::get(p.reverbMix) * 0.01f : 0.0f);
    mode.prepare(rate, P::choice(p.reverbMode, 2));
    prepareKnobs(knobs(), rate, p);
    preDelay = P::get(p.reverbPre);
    // Last, because it reads the mode, the knobs and the pre-delay set above.
    apply();
}

void ReverbSection::setTargets(const RawParameters& p) noexcept
{
    mix.setTarget(P::on(p.reverbOn) ? P::get(p.reverbMix) * 0.01f : 0.0f);
    mode.request(P::choice(p.reverbMode, 2));
    followKnobs(knobs(), p);
    preDelay = P::get(p.reverbPre);
}

void ReverbSection::settle() noexcept
{
    mix.settle();
    mode.settle();
    // As mode and pre-delay may have changed without a knob moving, apply follows whatever
    // snapKnobs returns.
    snapKnobs(knobs());
    apply();
}

void ReverbSection::settleKnobs() noexcept
{
    if (snapKnobs(knobs()))
        apply();
}

void ReverbSection::apply() noexcept
{
    reverb.update(mode.value(), size.value() / 10.0f, tone.value() / 10.0f, preDelay);
}

void ReverbSection::process(float* left, float* right, int n) noexcept
{
    auto rest = [this] {
        mode.settle();
        snapKnobs(knobs());
        apply();
    };
    if (! mix.runs([this] { reverb.reset(); }, rest))
        return;
    // A new mode starts from an empty network: the old tail, read at the new line
    // lengths, would come back as a step.
    auto restart = [this] {
        reverb.reset();
        apply();
    };
    // Picks up a changed pre-delay, which is not stepped with the knobs and would otherwise wait
    // for one of them to move.
    apply();
    for (int i = 0; i < n; ++i)
    {
        if (stepKnobs(knobs()))
            apply();
        const float m = mix.next() * mode.next(restart);
        float wetLeft = 0.0f, wetRight = 0.0f;
        reverb.process(left[i], right[i], wetLeft, wetRight);
        // Not a plain crossfade: the dry signal only drops to 0.7 while the wet one rises to 0.9.
        // At a mix of 50 % the weights are 0.85 and 0.45.
        left[i] = (1.0f - 0.3f * m) * left[i] + 0.9f * m * wetLeft;
        right[i] = (1.0f - 0.3f * m) * right[i] + 0.9f * m * wetRight;
    }
    dsp::recoverIfOutOfRange(left, right, n, [this] { reverb.reset(); });
}

void TapeSection::prepare(double rate, float a, const RawParameters& p)
{
    tape.prepare(rate);
    mix.prepare(a, P::on(p.vhsOn) ? P::get(p.vhsMix) * 0.01f : 0.0f);
    prepareKnobs(knobs(), rate, p);
    apply();
}

void TapeSection::setTargets(const RawParameters& p) noexcept
{
    mix.setTarget(P::on(p.vhsOn) ? P::get(p.vhsMix) * 0.01f : 0.0f);
    followKnobs(knobs(), p);
}

void TapeSection::settle() noexcept
{
    mix.settle();
    settleKnobs();
}

void TapeSection::settleKnobs() noexcept
{
    if (snapKnobs(knobs()))
        apply();
}

void TapeSection::apply() noexcept
{
    tape.update(amount.value() / 10.0f, wobble.value() / 10.0f, noise.value() / 10.0f);
}

// Returns whether the tape ran; on false both channels are unchanged.
bool TapeSection::process(float* left, float* right, int n) noexcept
{
    if (! mix.runs([this] { tape.reset(); }, [this] { settleKnobs(); }))
        return false;
    for (int i = 0; i < n; ++i)
    {
        if (stepKnobs(knobs()))
            apply();
        const float m = mix.next();
        // Works on copies because tape.process overwrites its arguments, and the blend still needs
        // the original samples.
        float l = left[i], r = right[i];
        tape.process(l, r);
        left[i] += (l - left[i]) * m;
        right[i] += (r - right[i]) * m;
    }
    dsp::recoverIfOutOfRange(left, right, n, [this] { tape.reset(); });
    return true;
}

// ---------------------------------------------------------------------------------------
// Dry path and output.

void DryPath::prepare(double rate, int maxBlock, int latency)
{
    // kRing must be a power of two, since positions wrap by masking with kRing - 1, and must
    // exceed the longest delay of 8000 samples.
    for (auto& ring : rings)
        ring.assign((size_t) kRing, 0.0f);
    // Sets the longest chunk that process may be given: it writes n samples here without checking.
    for (auto& channel : dry)
        channel.assign((size_t) std::max(1, maxBlock), 0.0f);
    write = 0;
    // The first argument is 8 ms in samples, 384 at 48 kHz and never below one. Latencies are
    // clamped to 0 to 8000 here and in settle and process alike, so the tap cannot reach past the
    // ring.
    tap.prepare(std::max(1, static_cast<int>(0.008 * rate)), std::clamp(latency, 0, 8000));
}

void DryPath::settle(int latency) noexcept
{
    tap.settleAt(std::clamp(latency, 0, 8000));
}

void DryPath::process(const float* left, const float* right, int n, int latency) noexcept
{
    tap.moveTo(std::clamp(latency, 0, 8000));
    float* ringLeft = rings[0].data();
    float* ringRight = rings[1].data();
    float* dryLeft = dry[0].data();
    float* dryRight = dry[1].data();
    // Written and read in one pass: every read is of a sample written before this one,
    // whatever the chunk's length.
    for (int i = 0; i < n; ++i)
    {
        // A missing input channel is recorded as silence, so the ring keeps moving and holds no
        // stale audio.
        ringLeft[write] = left != nullptr ? left[i] : 0.0f;
        ringRight[write] = right != nullptr ? right[i] : 0.0f;
        float l = 0.0f, r = 0.0f;
        tap.readWeighted([&](int delay, float weight) {
            // The mask also wraps negative positions: write = 5 with a delay of 8 gives -3, which
            // becomes kRing - 3. A delay of zero reads the sample just written.
            const int at = (write - delay) & (kRing - 1);
            l += weight * ringLeft[at];
            r += weight * ringRight[at];
        });
        dryLeft[i] = l;
        dryRight[i] = r;
        write = (write + 1) & (kRing - 1);
    }
}

void OutputStage::prepare(double rate, float a, const RawParameters& p, bool tunerOpen)
{
    // The output knob is offset by 10 dB: a setting of 0 gives a gain of about 0.32, and 10 gives
    // unity.
    gain.prepare(a, dbToGain(P::get(p.outGain) - 10.0f));
    bypassed = P::on(p.bypass);
    muted = tunerOpen;
    // The fades start from the two flags, which therefore have to be set first; a session opened
    // in bypass begins there without a fade.
    wet.prepare(rate, 0.015, bypassed);
    unmuted.prepare(rate, 0.02, muted);
}

void OutputStage::setTargets(const RawParameters& p, bool tunerOpen) noexcept
{
    gain.setTarget(dbToGain(P::get(p.outGain) - 10.0f));
    // Only the flags change here. The audible change happens in process, where both fades follow
    // them sample by sample.
    bypassed = P::on(p.bypass);
    muted = tunerOpen;
}

void OutputStage::settle() noexcept
{
    gain.settle();
    wet.settle(bypassed);
    unmuted.settle(muted);
}

// Needs dryPath to have processed the same n samples beforehand, because its channels are read
// index by index. Returns the peak of the block after gain, bypass and mute.
float OutputStage::process(float* left, float* right, bool monoOutput, const DryPath& dryPath, int n) noexcept
{
    const float* dryLeft = dryPath.channel(0);
    const float* dryRight = dryPath.channel(1);
    float peak = 0.0f;
    for (int i = 0; i < n; ++i)
    {
        // All three are advanced once per sample ahead of the branch, so their timing does not
        // depend on the output layout.
        const float o = gain.next();
        const float w = wet.next(bypassed);
        const float t = unmuted.next(muted);
        if (monoOutput)
        {
            // The halved sum keeps two equal sides at their own level. The output gain applies to
            // the processed signal only, so bypass returns the dry level, while the mute covers
            // both.
            const float y = (left[i] + right[i]) * 0.5f * o;
            left[i] = (y * w + dryLeft[i] * (1.0f - w)) * t;
            peak = std::max(peak, std::abs(left[i]));
        }
        else
        {
            const float l = o * left[i];
            const float r = o * right[i];
            // Written as a weighted sum so that full bypass gives the dry signal exactly.
            left[i] = (l * w + dryLeft[i] * (1.0f - w)) * t;
            right[i] = (r * w + dryRight[i] * (1.0f - w)) * t;
            peak = std::max(peak, std::max(std::abs(left[i]), std::abs(right[i])));
        }
    }
    // Every section has kept its output within range; the output gain could still carry a
    // sample at the edge of that range past it. Nothing out of range reaches the host,
    // and the meter reads what does.
    bool silenced = false;
    dsp::recoverIfOutOfRange(left, monoOutput ? nullptr : right, n, [&silenced] { silenced = true; });
    // The peak was measured before the range check, so it would report a level that the host never
    // received.
    return silenced ? 0.0f : peak;
}
} // namespace velvane
