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
// Nothing louder than kCaptureLimit leaves a capture. A chunk whose output goes past it
// keeps its samples up to where the output rose far above what the capture gave before,
// and fades from the last of them to silence; and the capture starts again, as the
// sections of the chain recover from a state gone bad: its model runs silence, unheard,
// until what drove it there has left its input history, and fades back in. One absurd
// input sample (a glitch upstream, through a clean capture at a high drive) costs the
// sound no more than the rest of that chunk.
// A capture is broken when its output is not a finite number, or goes past the limit
// again right after it started again, on input a guitar signal can reach
// (kGuitarInputPeak): from then on it is muted for good (see `isMuted`), after the same
// fade, and its model is never run again. It stays silent until another capture, or a
// fresh build of the same file, is installed.
//
// Threads: `process` runs on the audio thread; `setPendingCapture` on the
// message thread (or the host's thread while a state is restored);
// `takeRetiredCapture` on the message thread (the processor's timer); `prepare`
// on the host's thread while no processing runs. They share only atomics:
// captures travel in one direction, pending -> model slot -> retired, and are
// never deleted on the audio thread.

#include "capture/CaptureReader.h"
#include "dsp/SwitchFade.h"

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
    // together). A clean capture that amplifies does go past it on an input far louder
    // than any guitar (one host sample at the chain's input limit, +60 dB, at a high
    // drive): that chunk is silenced and the capture starts again. Its input is limited
    // to the same level: the gains before the model (the drive, and an input calibration
    // that a capture's metadata sets without bound) could otherwise carry the host's
    // input far past anything a model was trained on.
    static constexpr float kCaptureLimit = 10000.0f;
    // The loudest input, before the drive, that a guitar signal reaches here: full scale
    // through the largest gains the chain has before the capture (+24 dB input gain,
    // +12 dB compressor level, the octave's blend of two signals): +42 dB. A capture that
    // goes past kCaptureLimit again right after it started again, while its input stayed
    // within this, is broken.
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
    // prepared block size are processed in pieces of that size. Never
    // allocates, locks or deletes a capture.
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
    // kCaptureLimit: the delay of the path without a capture is cleared, and a capture
    // that plays starts again unheard and fades back in. For a caller whose own state
    // went bad around the engine (the amp stage), so that nothing the engine still
    // delays carries it into the next chunk.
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
        std::vector<float> padRing;
        std::uint64_t padMask = 0;
        std::uint64_t padCount = 0;

        float inputGain = 1.0f;
        float outputGain = 1.0f;
        bool gainsSet = false;

        // Starting again after an output past the limit (restartModel): model samples
        // of silence still to run through the model before it is heard again; then, for
        // `watchLeft` host samples, an output past the limit marks it broken, unless
        // its input went past kGuitarInputPeak since (`loudInput`).
        int flushLeft = 0;
        int watchLeft = 0;
        bool loudInput = false;
        // The loudest output of each of the last two chunks, and the last output, of
        // the model (before the pad delay and the levelling): where a chunk whose
        // output went past the limit starts to drop it.
        float recentPeaks[2] = { 0.0f, 0.0f };
        float lastModelOutput = 0.0f;
        int rise = -1; // samples into the fade back in; -1 when none runs
        // The fade to silence from the last good sample: its start and samples done
        // (-1 when none runs); and the slot's last output sample, where the next fade
        // starts when a chunk has no good sample.
        float fallFrom = 0.0f;
        int fall = -1;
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
    // The slot's model starts again (above): its conversion and its pad delay start
    // from silence, and it runs silence for as long as its own warm-up before it is
    // heard again.
    void restartModel(ModelSlot& slot) noexcept;
    // Runs up to kFlushSpeed x n model samples of the silence restartModel asked for.
    static void flushModel(ModelSlot& slot, int n) noexcept;
    // The chunk's output from `good` on is dropped: the fade to silence from the last
    // sample before it (from the chunk's start, the slot's last output, unless that was
    // already part of what is dropped: `lastDropped`) replaces it, and the slot is muted
    // (`broken`) or starts again.
    void dropFrom(ModelSlot& slot, float* output, int good, int n, bool lastDropped, bool broken) noexcept;
    // The slot's fades over its chunk of output: back in after a restart, and to
    // silence after a fault.
    void applyFades(ModelSlot& slot, float* output, int n) noexcept;
    // Retires a capture that finished fading out, and takes a posted one once the way is
    // clear: fading in, crossfaded with what played, or at once.
    void retireAndTakePosted(bool fadeIn) noexcept;
    // `driveRamp`, when given, holds the drive of every sample (then `driveDb` is unused).
    void processChunk(float* samples, int n, float driveDb, const float* driveRamp,
                      std::optional<float> target) noexcept;
    void processSlot(ModelSlot& slot, const float* input, float* output, int n, float driveDb, const float* driveRamp,
                     std::optional<float> target) noexcept;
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
    int recoveryFade = 96;   // host samples of a slot's fade to silence or back in
    int watchLength = 2400;  // host samples a restarted capture is watched for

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
