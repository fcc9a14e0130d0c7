#pragma once
// The plug-in's editor window. The interface is laid out once at its design size of
// 1240 x 760; the window resizes within fixed limits at a fixed aspect ratio and
// scales the view as a whole. Everything it shows lives in the processor, so closing
// and reopening the window loses nothing.

#include "ui/VelvaneLook.h"
#include "ui/VelvaneView.h"

#include <juce_audio_processors/juce_audio_processors.h>

class VelvaneProcessor;

class VelvaneEditor : public juce::AudioProcessorEditor
{
public:
    explicit VelvaneEditor(VelvaneProcessor& owner);
    ~VelvaneEditor() override;

    void paint(juce::Graphics& g) override;
    void resized() override;

    static constexpr int minWidth = 744, minHeight = 456;   // 0.6 x the design size
    static constexpr int maxWidth = 1984, maxHeight = 1216; // 1.6 x the design size

    VelvaneLook look;
    VelvaneView view;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VelvaneEditor)
};
