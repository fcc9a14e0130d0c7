#pragma once
// Plays the current capture's model on the audio thread.
//
// For every chunk of the mono guitar signal the engine applies the input gain
// (the caller's drive plus the optional input calibration), converts the signal
// to the rate the model runs at and back when the two differ, runs the model,
// levels the output to a target loudness and delays the result so that the
// capture path always has the latency the processor reports. A new capture
// fades in over 30 ms (one posted before the first chunk after prepare plays at
// once: `settle`); without a capture the input passes through, delayed by the
// same latency.
//
// Nothing louder than kCaptureLimit leaves a capture. At the first sample of its output
// (as heard, after the delay to the reported latency) that goes past it, or is not a finite
// number, the capture is dropped: the sample heard before it fades to silence over 2 ms,
// and the capture starts again, as the sections of the chain recover from a state gone
// bad: its model runs silence, unheard, until what drove it there has left its input
// history, and fades back in from the first sample it plays again. Where that happens is
// decided sample by sample, so that it never depends on how the host cuts its audio into
// blocks. (A glitch upstream never gets that far: the amp stage takes a sample no guitar
// gives out of the capture's input first, CaptureInputGuard.h.)
// A capture is broken when its output is not a finite number, or goes past the limit
// again right after it plays again, on input a guitar signal can reach
// (kGuitarInputPeak): from then on it is muted for good (see `isMuted`), after the same
// fade, and its model is never run again. It stays silent until another capture, or a
// fresh build of the same file, is installed. A capture fading out (replaced by another)
// is never started again: a fault silences it for the rest of its fade.
//
// Threads: `process` runs on the audio thread; `setPendingCapture` on the
// message thread (or the host's thread while a state is restored);
// `takeRetiredCapture` on the message thread (the processor's timer); `prepare`
// on the host's thread while no processing runs. They share only atomics:
// captures travel in one direction, pending -> model slot -> retired, and are
// never deleted on the audio thread.

#include "capture/CaptureReader.h"
#include "dsp/SwitchFade.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// Latency in host samples of converting from the host rate to the model rate
// and back: 0 when the rates are less than 1 Hz apart (or either is not a
// usable rate), else ceil(host x 20 / fc) + 2 with fc = min(host, model) x 0.45
// capped at 20,500 Hz.
int resamplerLatencySamples(double hostRate, double modelRate);

class CaptureEngine
{
public:
    // The windowed-sinc table: 20,482 values of sinc(x) x Kaiser(beta 9, 20 zero
    // crossings) at 1024 points per zero crossing, the last two 0. Built once,
    // thread-safely, on first use.
    static constexpr int kKernelPointsPerZero = 1024;
    static constexpr int kKernelZeros = 20;
    static constexpr int kKernelSize = kKernelZeros * kKernelPointsPerZero + 2;
    static const double* resamplingKernel();
    // The kernel at t zero crossings (|t|), linearly interpolated in the table.
    static double kernelAt(double t) noexcept;

    // Largest block the model is ever called with (the size its Reset was given).
    static constexpr int kModelBlock = 512;

    // The loudest signal a capture's model is given or may give back (before the
    // levelling gain): +80 dB over full scale. Captures are trained on audio within full
    // scale, and a real one (an amp, a pedal or a preamp) gives back a few units at most
    // on a guitar signal, even through every gain the plug-in has (input gain,
    // compressor level, drive and the input calibration of a real capture: under +80 dB
    // together). A clean capture that amplifies would go past it on an input far louder
    // than any guitar (one host sample at the chain's input limit, +60 dB, at a high
    // drive): the amp stage keeps such a sample from it (CaptureInputGuard.h); one that
    // gets here all the same drops the capture, which starts again. Its input is limited
    // to the same level: the gains before the model (the drive, and an input calibration
    // that a capture's metadata sets without bound) could otherwise carry the host's
    // input far past anything a model was trained on.
    static constexpr float kCaptureLimit = 10000.0f;
    // The loudest input, before the drive, that a guitar signal reaches here: full scale
    // through the largest gains the chain has before the capture (+24 dB input gain,
    // +12 dB compressor level, the octave's blend of two signals): +42 dB. A sample beyond
    // it is a glitch upstream, which the capture is not given (CaptureInputGuard.h); a
    // capture that goes past kCaptureLimit again right after it plays again, while its
    // input stayed within this, is broken.
    static constexpr float kGuitarInputPeak = 126.0f;

    CaptureEngine();
    ~CaptureEngine();
    CaptureEngine(const CaptureEngine&) = delete;
    CaptureEngine& operator=(const CaptureEngine&) = delete;

    // Host thread, while no processing runs (prepareToPlay). Sizes every buffer
    // for chunks of up to `blockSize` samples (at least 1), sets the reported
    // latency for a 48 kHz capture at this rate, drops captures built for
    // another rate and starts from silence. A rate that is 0, negative or not a
    // number is treated as 48 kHz, so nothing divides by it.
    void prepare(double hostRate, int blockSize);

    // Audio thread. Processes `numSamples` mono samples in place. `driveDb` is
    // the input gain in dB; `targetLoudnessDb`, when given, levels the capture
    // to that loudness (the processor passes -18 dB). Chunks longer than the
    // prepared block size, or than kModelBlock, are processed in pieces of that
    // size. Never allocates, locks or deletes a capture.
    void process(float* samples, int numSamples, float driveDb,
                 std::optional<float> targetLoudnessDb = std::nullopt) noexcept;
    // The same for a drive that moves: `driveDb` holds the drive of every sample, and
    // the input gain follows it sample by sample instead of ramping across the call.
    void process(float* samples, int numSamples, const float* driveDb,
                 std::optional<float> targetLoudnessDb = std::nullopt) noexcept;

    // Audio thread, before the first chunk after prepare: a capture posted since (by a
    // state restored before or after the preparation, or rebuilt for a new rate) is
    // taken at once, without the crossfade, so that playback starts on it rather than
    // fading in from what played before. hasCapture then says whether it holds one.
    void settle() noexcept;

    // Audio thread. The capture path starts again from silence, as after an output past
    // kCaptureLimit: the delay of the path without a capture is cleared, a capture fading
    // out (a crossfade to another) ends there, and the capture that plays starts again
    // unheard and fades back in. For a caller whose own state went bad around the engine
    // (the amp stage), so that nothing the engine still delays carries it into the next
    // chunk.
    void restart() noexcept;

    // Message thread (or the host's thread during a state restore). Posts the
    // next capture, or no capture when null; the audio thread picks it up at
    // the start of a later `process` call (or in `settle`), once no crossfade
    // runs and the previous capture has been retired. A capture posted earlier
    // that the audio thread never took is deleted here, on the caller's thread.
    void setPendingCapture(std::unique_ptr<oanam::LoadedCapture> capture);

    // Message thread (the processor's timer). Takes the capture that finished
    // fading out, if any, so that it is deleted off the audio thread; the audio
    // thread retires the next one only after this slot has been emptied.
    std::unique_ptr<oanam::LoadedCapture> takeRetiredCapture();

    // Latency of the capture path in host samples, as computed for a 48 kHz
    // capture at the prepared host rate (0 at 48 kHz, 47 at 44.1 kHz). The
    // no-capture path and every capture that needs no more conversion delay
    // than this are delayed to exactly this.
    std::atomic<int> latencySamples { 0 };
    // The active model slot holds a capture.
    std::atomic<bool> hasCapture { false };

    // Any thread (the processor's timer, through the capture slot): the capture that
    // plays was muted as broken (see above), and no other capture waits to replace it.
    // It stays muted (silent) until another capture is installed.
    bool isMuted() const noexcept;

private:
    struct ModelSlot
    {
        oanam::LoadedCapture* capture = nullptr; // owned
        bool runsModel = false;   // a capture with a model that this slot can run
        bool muted = false;       // the capture is broken: silent for good
        bool resample = false;
        double ratio = 1.0;       // model rate / host rate
        double hostCutoff = 1.0;  // 2 fc / host rate
        double modelCutoff = 1.0; // 2 fc / model rate
        double hostHalfWidth = 0.0;
        double modelHalfWidth = 0.0;
        int latency = 0;
        int padDelay = 0;
        // The output ring holds, before the model's first sample, the model's output at
        // rest (primeAtRest): the conversion back reads past its start, as it would had
        // the capture been at rest for ever, instead of stopping short at silence.
        bool primed = false;
        int convertPiece = 1; // longest run of host samples converted at once

        std::vector<double> inputRing;
        std::uint64_t inputMask = 0;
        std::vector<double> outputRing;
        std::uint64_t outputMask = 0;
        std::vector<double> modelInput;
        std::vector<double> modelOutput;
        std::int64_t inputCount = 0;
        std::int64_t modelCount = 0;
        std::int64_t outputCount = 0;
        // Converted: the first model sample past the limit or not a number (-1 for none),
        // and what the outputs that reach it give instead: a sample past the limit, or an
        // infinity for one that is not a finite number.
        std::int64_t faultAt = -1;
        float faultMark = 0.0f;
        std::vector<float> padRing;
        std::uint64_t padMask = 0;
        std::uint64_t padCount = 0;

        float inputGain = 1.0f;
        float outputGain = 1.0f;
        bool gainsSet = false;

        // Starting again after an output past the limit (restartModel): model samples of
        // silence still to run through the model before it plays again, and of the host
        // samples they take, those still at the host's pace (see kFlushSpeed); then, for
        // `watchLeft` host samples of play, an output past the limit marks it broken,
        // unless its input went past kGuitarInputPeak since (`loudInput`).
        int flushLeft = 0;
        int slowLeft = 0;
        int watchLeft = 0;
        bool loudInput = false;
        // The fade back in: settled up while none runs, held at silence after a restart
        // until what the model plays first has come through the conversion and the pad.
        velvane::dsp::SwitchFade rise;
        // The fade of `fallFrom`, the last sample heard before a fault, to silence; silent
        // while none runs. And the slot's last output sample, where a fault at a chunk's
        // first sample starts it.
        velvane::dsp::SwitchFade fall;
        float fallFrom = 0.0f;
        float lastOutput = 0.0f;

        // One direction of the conversion in polyphase form: when the two rates
        // are whole numbers whose ratio repeats within kMaxPhases converted
        // samples, the kernel weights of each phase are computed when the slot is
        // configured, and each converted sample is one dot product over its run
        // of source samples. Converted sample u = k x period + j (j the phase)
        // reads `count[j]` source samples from k x advance + first[j].
        struct Phases
        {
            bool active = false;
            std::int64_t period = 1;
            std::int64_t advance = 0;
            int stride = 0;                  // weights per phase
            std::vector<std::int64_t> first; // kMaxPhases
            std::vector<int> count;          // kMaxPhases
            std::vector<double> weights;     // kMaxPhaseWeights, the cutoff factor included
        };
        Phases toModel, toHost;

        void reset() noexcept;
    };

    // Bounds of the polyphase tables, allocated in prepare: enough for every
    // common pair of rates (44.1 or 88.2 kHz against 48 kHz need 160 phases of up
    // to 49 weights); other pairs are converted sample by sample.
    static constexpr int kMaxPhases = 1024;
    static constexpr int kMaxPhaseWeights = 8192;
    // Sets up `phases` for converting from a source at rate `from` to a target at
    // rate `to`, with kernel half-width `halfWidth` and cutoff `cutoff` in source
    // samples; leaves it inactive when the rates do not allow it. Bounded work
    // in preallocated memory: it runs on the audio thread when a capture arrives.
    void configurePhases(ModelSlot::Phases& phases, double from, double to, double halfWidth,
                         double cutoff) const noexcept;

    // The engine's pieces: at most a prepared block, and at most a model call. A fault is
    // found within one, so the model has run on past it by less than kModelBlock samples.
    int longestPiece() const noexcept { return std::min(maxBlockSize, kModelBlock); }
    void allocate();
    void configureSlot(ModelSlot& slot, oanam::LoadedCapture* capture) noexcept;
    // A slot that starts with a model at rest (a capture just taken, or prepared again)
    // and delays its output (a conversion, or a pad to the reported latency): what the
    // delay gives before the model's first output is the model's output at rest, found by
    // running it one sample of silence, instead of silence, so that a capture with an
    // offset starts on that offset and not with a step to it.
    static void primeAtRest(ModelSlot& slot) noexcept;
    // Silences the slot's capture for good. Its rings are left as they are: the slot
    // never reads them again.
    static void mute(ModelSlot& slot) noexcept;
    // The slot's model starts again (above): its conversion and its pad delay start from
    // silence, it runs silence for as long as its own warm-up, the first
    // `slowHostSamples` host samples of it at the host's pace, and it fades back in.
    void restartModel(ModelSlot& slot, int slowHostSamples) noexcept;
    // The fade back in waits, at silence, for the model's first sample to come through the
    // conversion and the pad.
    static void waitForTheModel(ModelSlot& slot) noexcept;
    // Runs the silence restartModel asked for within the next n host samples; returns the
    // host samples it took (all n unless it ended within them).
    static int flushModel(ModelSlot& slot, int n) noexcept;
    // Retires a capture that finished fading out, and takes a posted one once the way is
    // clear: fading in, crossfaded with what played, or at once.
    void retireAndTakePosted(bool fadeIn) noexcept;
    // `driveRamp`, when given, holds the drive of every sample (then `driveDb` is unused).
    void processChunk(float* samples, int n, float driveDb, const float* driveRamp,
                      std::optional<float> target) noexcept;
    // One slot's chunk; `fadingOut`: the slot fades out under a crossfade.
    void processSlot(ModelSlot& slot, const float* input, float* output, int n, float driveDb, const float* driveRamp,
                     std::optional<float> target, bool fadingOut) noexcept;
    // The steps of a slot's chunk. The input delayed by the reported latency, without a
    // capture:
    void playDryPath(float* output, int n) const noexcept;
    // The input gain of every sample into `inputGains`, and the levelling gain's ramp:
    struct GainRamp
    {
        float start, step;
        float at(int j) const noexcept { return start + step * static_cast<float>(j + 1); }
    };
    GainRamp setGains(ModelSlot& slot, int n, float driveDb, const float* driveRamp,
                      std::optional<float> target) noexcept;
    // A run of samples the model plays (`offset` of them into the chunk): the model's
    // output, delayed to the reported latency, levelled and faded in, up to the first sample
    // past the limit or not a number, if any (`fault`, at `samples`).
    struct Played
    {
        int samples = 0;
        bool fault = false;
        bool broken = false;
    };
    Played playModel(ModelSlot& slot, const float* input, float* output, int n, const float* gains,
                     GainRamp levelling, int offset) noexcept;
    void runModel(ModelSlot& slot, const float* input, float* output, int n, const float* gains) noexcept;
    static void padToLatency(ModelSlot& slot, float* output, int n) noexcept;
    static void level(ModelSlot& slot, float* output, int n, GainRamp levelling, int offset) noexcept;
    // Adds what is left of the fade from the last sample heard before a fault.
    static void fadeOut(ModelSlot& slot, float* output, int n) noexcept;
    // `gains` holds the input gain of every sample.
    void runConverted(ModelSlot& slot, const float* input, float* output, int n, const float* gains) noexcept;
    void convertPiece(ModelSlot& slot, const float* input, float* output, int n, const float* gains) noexcept;
    static void deleteCapture(oanam::LoadedCapture* capture);

    const double* kernel;

    double hostSampleRate = 48000.0;
    int maxBlockSize = 512;
    int reportedLatency = 0; // audio-thread copy of latencySamples

    ModelSlot slots[2];
    int activeSlot = 0;
    // The active slot's share of the output against the slot fading out: a new capture
    // fades in along it over 30 ms. Settled (1), no fade runs.
    velvane::dsp::SwitchFade crossfade;
    int watchLength = 2400;  // host samples a capture that plays again is watched for

    std::vector<float> inputCopy, activeOutput, fadingOutput;
    std::vector<float> inputGains; // of the slot being processed, one a sample
    std::vector<float> dryRing;
    std::uint64_t dryMask = 0;
    std::uint64_t totalSamples = 0;

    // Posted capture: null (nothing posted), noCapture() (switch to no capture)
    // or a capture. One exchange carries both the request and the capture, so
    // the audio thread can never see a stale capture with a fresh "clear".
    std::atomic<oanam::LoadedCapture*> pending { nullptr };
    std::atomic<oanam::LoadedCapture*> retired { nullptr };
    static oanam::LoadedCapture* noCapture() noexcept;
    // The active slot's capture is muted. Cleared before a posted capture is taken
    // from `pending`, so that a reader who finds `pending` empty never sees the mute
    // of the capture that was replaced.
    std::atomic<bool> activeMuted { false };

    static_assert(std::atomic<oanam::LoadedCapture*>::is_always_lock_free);
    static_assert(std::atomic<int>::is_always_lock_free);
    static_assert(std::atomic<bool>::is_always_lock_free);
    static_assert(std::atomic<float>::is_always_lock_free);
};
