#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

// Headless VST3 hosting shared by the render tool and the integration tests: loads the
// built bundle through JUCE's VST3 hosting, as a DAW does.
namespace velvane::host
{
// Keeps JUCE's message manager alive for the hosting calls; create one per process on
// the main thread before loading a plug-in.
struct Session
{
    juce::ScopedJuceInitialiser_GUI juce;
};

// Loads the bundle at `bundle` and returns the instance, or nullptr with `error` set.
std::unique_ptr<juce::AudioPluginInstance> loadPlugin(const juce::File& bundle, double rate, int blockSize,
                                                      juce::String& error);

// Sets the channel layout (1 or 2 in and out) and prepares the instance.
bool prepare(juce::AudioPluginInstance& plugin, int channels, double rate, int blockSize);

// The hosted parameter with the given ID, found by the plug-in's own layout order.
juce::AudioProcessorParameter* findParameter(juce::AudioPluginInstance& plugin, const juce::String& id);

// Sets a parameter from its plain value: choices and switches by index, other values
// through the parameter's own text parsing. Returns false for an unknown ID or value.
bool setPlainValue(juce::AudioPluginInstance& plugin, const juce::String& id, float plain, juce::String& error);

// Runs `audio` through the plug-in in blocks of `blockSize`, in place.
void process(juce::AudioPluginInstance& plugin, juce::AudioBuffer<float>& audio, int blockSize);

// Reads a WAV or AIFF file; returns false with `error` set when it can't.
bool readAudio(const juce::File& file, juce::AudioBuffer<float>& audio, double& rate, juce::String& error);

// Writes 32-bit float WAV.
bool writeAudio(const juce::File& file, const juce::AudioBuffer<float>& audio, double rate, juce::String& error);

// A few seconds of a plucked, guitar-like riff at the given rate (mono).
juce::AudioBuffer<float> makeRiff(double rate, double seconds);

float peakDb(const juce::AudioBuffer<float>& audio);
} // namespace velvane::host
