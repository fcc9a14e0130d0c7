#pragma once
// Drives the editor without a host: a processor with its editor, audio run through it
// while the view polls, and the window painted into an image. Shared by the snapshot
// tool, the editor's tests and its paint benchmarks.

#include "plugin/PluginProcessor.h"
#include "ui/VelvaneEditor.h"

#include <memory>

namespace velvane::io
{
class OutputFile;
}

namespace velvane::editor
{
// A processor prepared for audio, with its editor open.
struct Rig
{
    static constexpr double sampleRate = 48000.0;
    static constexpr int blockSize = 512;

    Rig();
    ~Rig();

    VelvaneProcessor processor;
    std::unique_ptr<VelvaneEditor> editor;

    VelvaneView& view() { return editor->view; }
};

// Sets a parameter from its plain value (a choice or switch by index), checked as the
// tools check every plain value (velvane::host::normalisePlain); false with `error` set
// for an unknown ID or a value outside the parameter's range.
bool setPlainValue(VelvaneProcessor& processor, const juce::String& id, float plain, juce::String& error);

// Sets a parameter (a known ID) to a normalised value.
void setNormalised(VelvaneProcessor& processor, const juce::String& id, float normalised);

// Loads a capture file as the editor's LOAD does and waits (up to 30 s) for the loader;
// false with `error` set when the capture did not load.
bool loadCapture(Rig& rig, const juce::File& file, juce::String& error);

// Plays `seconds` of the test riff through the processor in blocks, running the view's
// polling, the capture slot's poll by the processor's timer and the amplifier screen's
// frames at their own rates of audio time, so that meters, lights, the capture's status
// and the screen move as they would in a host.
void playRiff(Rig& rig, double seconds);

// The whole editor window, painted by the software renderer.
juce::Image paint(VelvaneEditor& editor);

// Encodes `image` as PNG into `out` (opened beforehand); the caller commits it.
bool writePng(const juce::Image& image, io::OutputFile& out, juce::String& error);
} // namespace velvane::editor
