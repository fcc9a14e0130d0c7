#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_dsp/juce_dsp.h>

#include "capture/CaptureEngine.h"
#include "capture/CaptureSlot.h"
#include "plugin/AmpStage.h"
#include "plugin/CabinetConvolution.h"
#include "plugin/RawParameters.h"
#include "plugin/ReadOuts.h"
#include "plugin/SectionControls.h"
#include "plugin/Sections.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>

// The plug-in processor: one per plug-in instance. It owns the parameter tree, the
// chain's sections (the amp stage with its oversamplers among them), the cabinet
// convolution and the read-outs the editor polls.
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

    // Tells the host the chain's latency when it differs from the one reported: that of
    // the oversampling factor the audio thread runs, or, before the first block after
    // prepareToPlay (which takes the parameters as they stand at once), that of the
    // Quality chosen. What the host reads is the framework's plain field, so one thread
    // writes it, the message thread: called on any other, this does nothing, and the
    // timer reports it at its next tick. (Never the audio thread in any case: reporting
    // makes the framework post a message, which may allocate and lock.) The timer calls
    // it, for a factor the audio thread changed; so do prepareToPlay and a state restore,
    // which hosts run on the message thread, so that the latency the host reads before
    // the first block is the one that block plays with.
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
    float getTapeActivity() const noexcept { return tape.getTape().activity.load(std::memory_order_relaxed); }

    double getPreparedSampleRate() const { return sampleRate; }
    int getPreparedBlockSize() const { return maxBlockSize; }
    int getOversamplingIndex() const { return ampStage.oversampling(); }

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
    int captureLatency() const noexcept { return captureEngine.latencySamples.load(std::memory_order_relaxed); }
    // The audio thread, once the amp stage has changed its oversampling factor: the
    // chain's latency is that factor's from here (the timer reports it).
    void followOversamplingFactor() noexcept;

    // The audio thread: the host's block in chunks, and each chunk through the chain's
    // steps in their order (Chain.cpp).
    void readTransport() noexcept;
    void processChunk(juce::AudioBuffer<float>& buffer, int start, int count);
    struct ChunkChannels;
    ChunkChannels enterChunk(juce::AudioBuffer<float>& buffer, int start, int count) noexcept;
    void feedDryPath(const ChunkChannels& io, int count) noexcept;
    void readParameters() noexcept;
    void settle() noexcept;
    void sumToMono(const ChunkChannels& io, int count) noexcept;
    void runInputStage(int count) noexcept;
    void runPreAmpSections(int count) noexcept;
    void feedWaveform(int count) noexcept;
    void runAmpStage(int count) noexcept;
    void runCabinet(int count) noexcept;
    bool splitToStereo(juce::AudioBuffer<float>& buffer, ChunkChannels& io, int start, int count) noexcept;
    void runStereoSections(const ChunkChannels& io, int start, int count) noexcept;
    void writeOutput(const ChunkChannels& io, int count) noexcept;

    // Offline rendering, at a block boundary: applies the cabinet choice and takes up the
    // response it builds there, so that where a new response starts never depends on when
    // the message thread's timer ran.
    void handOverCabinetOffline();

    double sampleRate = 48000.0;
    int maxBlockSize = 512;

    // The chain's latency with each oversampling factor, set by prepareToPlay, and with the
    // one the audio thread runs; the host hears of changes through reportLatencyToHost.
    std::array<std::atomic<int>, 3> latencyByFactor {};
    std::atomic<int> chainLatency { 0 };

    velvane::Transport transport;
    std::atomic<bool> firstChunk { true }; // none has run since prepareToPlay

    // The chain's sections in signal order.
    velvane::InputStage input;
    velvane::OctaveSection octave;
    velvane::CompressorSection compressor;
    velvane::SwellSection swell;
    velvane::AmpStage ampStage;
    velvane::CabinetSection cabinet;
    velvane::CutFilters cuts;
    velvane::ModulationSection modulation;
    velvane::TremoloSection tremolo;
    velvane::DetuneSection detune;
    velvane::EchoSection echo;
    velvane::ReverbSection reverb;
    velvane::TapeSection tape;
    bool tapeRan = false;
    velvane::DryPath dryPath;
    velvane::OutputStage output;

    int timerTicks = 0;

    // applyCabinet builds each new response in it, on the thread that calls it, under
    // irLock; the audio thread switches to it.
    velvane::CabinetConvolution cabinetConvolution;

    juce::AudioBuffer<float> monoBuffer, cabBuffer;

    juce::AudioParameterBool* bypassParameter = nullptr;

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

    std::unique_ptr<velvane::RawParameters> raw;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VelvaneProcessor)
};
