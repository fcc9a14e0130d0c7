#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_dsp/juce_dsp.h>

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
    void prepareToPlay(double rate, int blockSize) override;
    void releaseResources() override {}
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;

    double getTailLengthSeconds() const override { return 15.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorParameter* getBypassParameter() const override { return bypassParameter; }

    // The editor is not part of this build yet.
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}

    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;

    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    // Selects the oversampling factor 2^(index+1) and reports the latency again.
    void setOversamplingIndex(int index);
    // Recomputes the reported latency without touching the oversamplers.
    void updateLatency();

    std::atomic<bool> tunerOpen { false };

    juce::AudioProcessorValueTreeState valueTreeState;

    std::atomic<float> inputPeak { 0.0f };
    std::atomic<float> outputPeak { 0.0f };
    std::atomic<bool> gateOpen { false };
    std::atomic<float> gainReductionDb { 0.0f };
    std::atomic<float> tremoloPhase { 0.0f };

    std::atomic<int> currentPreset { 0 };

    double getPreparedSampleRate() const { return sampleRate; }
    int getPreparedBlockSize() const { return maxBlockSize; }
    int getOversamplingIndex() const { return oversamplingIndex; }

private:
    void timerCallback() override;
    int computeLatency() const;

    double sampleRate = 48000.0;
    int maxBlockSize = 512;

    std::array<std::unique_ptr<juce::dsp::Oversampling<float>>, 3> ampOversamplers;
    std::array<std::unique_ptr<juce::dsp::Oversampling<float>>, 3> captureOversamplers;
    int oversamplingIndex = -1;

    int timerTicks = 0;

    juce::dsp::Convolution cabConvolution;
    bool convolutionPrepared = false;

    juce::AudioParameterBool* bypassParameter = nullptr;

    juce::AudioFormatManager formatManager;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VelvaneProcessor)
};
