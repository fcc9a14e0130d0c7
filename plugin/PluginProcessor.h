#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_dsp/juce_dsp.h>

#include "capture/CaptureEngine.h"
#include "capture/CaptureSlot.h"
#include "dsp/AmpModel.h"
#include "dsp/Biquad.h"
#include "dsp/ChorusFlanger.h"
#include "dsp/Compressor.h"
#include "dsp/DetunePair.h"
#include "dsp/EchoDelay.h"
#include "dsp/FdnReverb.h"
#include "dsp/OctaveDown.h"
#include "dsp/VhsTape.h"
#include "dsp/VolumeSwell.h"
#include "plugin/ImpulseResponseSlot.h"
#include "plugin/ReadOuts.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>

// The plug-in processor: one per plug-in instance. It owns the parameter tree, the
// oversamplers, the cabinet convolution and the read-outs the editor polls.
class VelvaneProcessor : public juce::AudioProcessor, private juce::Timer
{
public:
    VelvaneProcessor();
    ~VelvaneProcessor() override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createLayout();

    const juce::String getName() const override { return "Velvane"; }
    void prepareToPlay(double rate, int samplesPerBlock) override;
    void releaseResources() override {}
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;

    double getTailLengthSeconds() const override { return 15.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorParameter* getBypassParameter() const override { return bypassParameter; }

    // The editor (ui/VelvaneEditor.cpp).
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    // One program, named so that hosts and validators list no blank entry.
    const juce::String getProgramName(int) override { return "Default"; }
    void changeProgramName(int, const juce::String&) override {}

    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;

    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    // Selects the oversampling factor 2^(index+1) and reports the latency again.
    void setOversamplingIndex(int index);
    // Recomputes the latency without touching the oversamplers and reports it to the host,
    // at once off the audio thread, else from the next timer tick (reporting makes the
    // framework post a message, which may allocate and lock).
    void updateLatency();
    // Tells the host a latency the audio thread changed (the timer calls it).
    void reportLatencyToHost();

    // User impulse response and cabinet application. The user response and its
    // bookkeeping are guarded by irLock; the audio thread never touches them.
    bool loadImpulseResponseFile(const juce::File& file);
    void applyCabinet();
    bool hasCustomImpulseResponse() const;
    juce::String getCustomImpulseResponseName() const;
    void getCurrentImpulseResponse(std::vector<float>& samples, double& rate) const;

    std::atomic<bool> tunerOpen { false };
    TunerBuffer tunerBuffer;
    velvane::WaveFeed waveFeed;

    juce::AudioProcessorValueTreeState valueTreeState;

    // Runs the loaded capture on the audio thread.
    CaptureEngine captureEngine;
    // Holds the current capture and loads new ones on its own thread. Declared
    // after the engine, so that its loader thread stops before the engine goes.
    CaptureSlot captureSlot { &captureEngine, "nam" };

    // Called when a capture the user loaded was installed: switches the cabinet
    // off for a capture of a cabinet or a full rig, on for any other gear type.
    void onCaptureLoaded(const oanam::CaptureInfo& info);

    std::atomic<float> inputPeak { 0.0f };
    std::atomic<float> outputPeak { 0.0f };
    std::atomic<bool> gateOpen { false };
    std::atomic<float> gainReductionDb { 0.0f };
    std::atomic<float> tremoloPhase { 0.0f };

    std::atomic<int> currentPreset { 0 };
    std::atomic<bool> vhsRunning { false };
    // The tape section's activity level (relaxed; meaningful only while vhsRunning).
    float getTapeActivity() const noexcept { return tape.activity.load(std::memory_order_relaxed); }

    double getPreparedSampleRate() const { return sampleRate; }
    int getPreparedBlockSize() const { return maxBlockSize; }
    int getOversamplingIndex() const { return oversamplingIndex; }

    // Calls visit(ring) for every delay ring of the effect sections, for inspection: the
    // octave's, the modulation's, the detune's, the echo's, the reverb's and the tape's.
    template <typename Visit>
    void forEachEffectRing(Visit&& visit) const
    {
        octave.forEachRing(visit);
        modulation.forEachRing(visit);
        detune.forEachRing(visit);
        echo.forEachRing(visit);
        reverb.forEachRing(visit);
        tape.forEachRing(visit);
    }

    // Parameter values the chain reads once per chunk, looked up at construction.
    struct RawParameters;

    // A {current, target} pair with which the chain smooths what it reads once per chunk.
    struct SmoothedPair
    {
        float current = 0.0f;
        float target = 0.0f;
        void snap() noexcept { current = target; }
    };

    // A fade through silence for a change that can't be made while a section sounds (a
    // mode, a routing, a synced division, the oversampling factor): while a change
    // waits it falls to 0, the chain makes the change there, and it rises back to 1.
    // Its gain follows an S-curve over 8 ms each way, so neither end bends the signal
    // sharply; settled, its gain is exactly 1. Its rise alone also serves as the ramp
    // of a crossfade.
    struct SwitchFade
    {
        int length = 384; // samples of a full swing
        int level = 384;  // samples up from silence; `length` is fully up

        void prepare(double rate) noexcept
        {
            length = std::max(1, static_cast<int>(0.008 * rate));
            level = length;
        }
        // Moves one sample down while a change waits, else up; returns the new gain.
        float next(bool changeWaiting) noexcept
        {
            if (!changeWaiting && level == length)
                return 1.0f;
            if (changeWaiting)
                level = std::max(0, level - 1);
            else
                level = std::min(length, level + 1);
            const float u = static_cast<float>(level) / static_cast<float>(length);
            return u * u * (3.0f - 2.0f * u);
        }
        bool silent() const noexcept { return level == 0; }
        bool settled() const noexcept { return level == length; }
        int samplesToSilence() const noexcept { return level; }
        void settle() noexcept { level = length; }
        void silence() noexcept { level = 0; }
    };

    // Factory presets and the saved state (FactoryPresets.cpp, State.cpp).
    // Applies factory preset `index`; an index outside the list is ignored.
    void applyFactoryPreset(int index);
    // Root properties of the parameter tree ("preset", "irPath" and the capture's
    // keys) are written and read only under stateLock, the lock under which the host's
    // save copies the tree, whatever thread writes them.
    void setStateProperty(const juce::Identifier& name, const juce::var& value);
    juce::var getStateProperty(const juce::Identifier& name) const;
    // Why the impulse response named by a restored state is not playing (its file is
    // missing or unreadable); empty once a user response is loaded or none was saved.
    juce::String getImpulseResponseStatus() const;
    mutable juce::CriticalSection stateLock;

private:
    void restoreImpulseResponse(const juce::String& path);
    juce::String irStatusMessage; // under stateLock
    // The capture properties of a restored state whose capture couldn't be rebuilt,
    // written back by the next save while no capture is loaded (under stateLock).
    juce::NamedValueSet keptCaptureState;

private:
    void timerCallback() override;
    int computeLatency() const;
    void processChunk(juce::AudioBuffer<float>& buffer, int start, int count);
    void setSmoothingTargets();
    // Every choice that goes through a switch fade taken as it stands, without a fade.
    void settleSwitches();
    int tremoloKey() const noexcept;
    int echoKey() const noexcept;
    void designOutputFilters();
    int captureLatency() const noexcept { return captureEngine.latencySamples.load(std::memory_order_relaxed); }
    // Loads, on the audio thread, an impulse response handed over by applyCabinet.
    void takePendingImpulseResponse() noexcept;
    // Offline rendering, at a block boundary: applies the cabinet choice and waits until
    // the convolution has built the response it was handed, so that where a new response
    // starts never depends on how fast another thread ran.
    void handOverCabinetOffline();

    struct NoiseGate
    {
        double sampleRate = 48000.0;
        float envelope = 0.0f, gain = 0.0f;
        float envAttack = 0.0f, envRelease = 0.0f, gainAttack = 0.0f, gainRelease = 0.0f;
        float openThreshold = 0.0f, closeThreshold = 0.0f;
        int holdCounter = 0, holdLength = 0;
        bool open = false;
        void prepare(double rate);
    };

    struct Tremolo
    {
        double phase = 0.0, increment = 0.0;
        float depth = 0.0f, k = 1.0f, norm = 1.0f, smoothing = 0.0f;
        float gainLeft = 1.0f, gainRight = 1.0f;
        bool stereo = false;
        void prepare(double rate);
    };

    double sampleRate = 48000.0;
    int maxBlockSize = 512;

    std::array<std::unique_ptr<juce::dsp::Oversampling<float>>, 3> ampOversamplers;
    std::array<std::unique_ptr<juce::dsp::Oversampling<float>>, 3> captureOversamplers;
    int oversamplingIndex = -1;
    // The factor `quality` asks for; the amp stage (built-in amp and capture) fades out
    // before the oversamplers change and back in after.
    int requestedOversampling = -1;
    SwitchFade qualityFade;
    // The chain's current latency; the host hears of changes made on the audio thread
    // through the timer.
    std::atomic<int> chainLatency { 0 };
    bool insideProcessBlock = false;

    juce::AudioBuffer<float> captureBuffer;
    std::array<Biquad, 5> captureToneStack;
    std::array<float, 5> lastToneValues { -1.0f, -1.0f, -1.0f, -1.0f, -1.0f };
    float captureMix = 0.0f;
    float captureMakeUp = 1.0f;
    std::vector<float> ampDelayLine;
    int ampDelayIndex = 0;

    int timerTicks = 0;

    AmpModel ampModel;
    NoiseGate noiseGate;
    Tremolo tremolo;

    // Octave, compressor and swell run on the mono signal before the amp; modulation,
    // detune and echo on the two channels after the cabinet. Each runs while its
    // section runs and is reset once when the section stops.
    OctaveDown octave;
    Compressor compressor;
    VolumeSwell swell;
    ChorusFlanger modulation;
    DetunePair detune;
    EchoDelay echo;
    bool octaveRunning = false, compressorRunning = false, swellRunning = false;
    bool modulationRunning = false, detuneRunning = false, echoRunning = false;
    // The reverb and the tape, the chain's last effects, on the two channels; run and
    // reset like the others.
    FdnReverb reverb;
    VhsTape tape;
    bool reverbRunning = false, tapeRunning = false;

    // The choices that change how a section sounds rather than how much of it plays go
    // through silence: the mode of the modulation and the reverb, the tremolo's rate
    // source and stereo, the echo's character, routing and synced division. Each section
    // keeps the choice it plays (a small key) and its switch fade, which multiplies the
    // section's own fade; the delay-line sections start afresh at the switch.
    int modModeApplied = 0, reverbModeApplied = 0, tremoloKeyApplied = 0, echoKeyApplied = 0;
    SwitchFade modSwitch, tremoloSwitch, echoSwitch, reverbSwitch;

    // The convolution builds each new response on the background thread of this queue.
    // `convolutionBarrier` shares the queue and exists only for its prepare(), which runs
    // whatever the queue still holds to completion on the calling thread: an offline
    // render uses it to have a new response ready at the block it was handed over in.
    juce::dsp::ConvolutionMessageQueue convolutionQueue;
    juce::dsp::Convolution cabConvolution { convolutionQueue };
    juce::dsp::Convolution convolutionBarrier { convolutionQueue };
    ImpulseResponseSlot irSlot; // hands new responses to the audio thread
    bool convolutionPrepared = false;

    Biquad micShelf, micPeak;
    std::array<Biquad, 2> lowCutFilters, highCutFilters;
    juce::AudioBuffer<float> monoBuffer, cabBuffer;

    juce::AudioParameterBool* bypassParameter = nullptr;

    std::array<std::vector<float>, 2> dryRings;
    juce::AudioBuffer<float> dryBuffer;
    int dryWriteIndex = 0;
    // The delay the dry read uses, and while `dryShift` rises the one it moves from.
    int dryDelay = 0, dryDelayBefore = 0;
    SwitchFade dryShift;
    float bypassMix = 0.0f;

    bool filtersDirty = true, ampDirty = true;
    bool tremoloRunning = false;

    float lastMicPos = -1.0f, lastLowCut = -1.0f, lastHighCut = -1.0f;
    double hostTempo = 120.0, hostPpq = 0.0;
    bool hostPlaying = false;
    int ampVoicing = 0;
    float ampFade = 1.0f;

    SmoothedPair gainS, bassS, midS, trebleS, presenceS, depthS, masterS;
    SmoothedPair inGainS, outGainS;
    SmoothedPair gateOnS, cabOnS, octOnS, compOnS, swellOnS, modOnS, tremOnS, detuneOnS;
    SmoothedPair delayMixS, reverbMixS, vhsMixS, tunerS;
    SmoothedPair micPosS, lowCutS, highCutS;

    // The four built-in cabinet responses at 48 kHz.
    std::array<std::vector<float>, 4> builtInIrs;

    juce::AudioBuffer<float> customIr;
    double customIrSampleRate = 48000.0;
    juce::String customIrName;
    juce::CriticalSection irLock;
    int appliedCabIndex = -1;
    int irVersion = 0;
    int appliedIrVersion = -1;

    juce::AudioFormatManager formatManager;

    std::unique_ptr<RawParameters> raw;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VelvaneProcessor)
};
