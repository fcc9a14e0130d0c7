// Paints the editor into a PNG: a processor and its editor, set up from the command
// line, a few seconds of the test riff played through them while the view polls.
#include "plugin/FactoryPresets.h"
#include "tools/snapshot/EditorDriver.h"

#include <iostream>

namespace
{
int usage()
{
    std::cerr << "usage: velvane-snapshot OUT.png [--width W] [--preset INDEX] [--set ID=VALUE]...\n"
                 "                        [--capture FILE] [--tuner] [--seconds S]\n";
    return 2;
}

int fail(const juce::String& message)
{
    std::cerr << "velvane-snapshot: " << message << "\n";
    return 1;
}
} // namespace

int main(int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;

    juce::String out, capture;
    juce::StringArray sets;
    int width = VelvaneView::designWidth;
    int preset = -1;
    double seconds = 3.0;
    bool tuner = false;
    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg(argv[i]);
        auto next = [&]() -> juce::String { return i + 1 < argc ? juce::String(argv[++i]) : juce::String(); };
        if (arg == "--width") width = next().getIntValue();
        else if (arg == "--preset")
        {
            const auto text = next().trim();
            if (text.isEmpty() || !text.containsOnly("0123456789"))
                return fail("--preset wants a preset index");
            preset = text.getIntValue();
        }
        else if (arg == "--set") sets.add(next());
        else if (arg == "--capture") capture = next();
        else if (arg == "--tuner") tuner = true;
        else if (arg == "--seconds") seconds = next().getDoubleValue();
        else if (arg.startsWith("--") || out.isNotEmpty()) return usage();
        else out = arg;
    }
    if (out.isEmpty() || width < VelvaneEditor::minWidth || width > VelvaneEditor::maxWidth || seconds < 0.0 || seconds > 60.0)
        return usage();

    const auto cwd = juce::File::getCurrentWorkingDirectory();
    velvane::editor::Rig rig;
    juce::String error;
    if (preset >= 0)
    {
        if (preset >= static_cast<int>(getFactoryPresets().size()))
            return fail("--preset: there are " + juce::String(getFactoryPresets().size()) + " presets");
        rig.view().applyPreset(preset);
    }
    if (capture.isNotEmpty() && !velvane::editor::loadCapture(rig, cwd.getChildFile(capture), error))
        return fail("--capture: " + error);
    for (const auto& s : sets)
    {
        const auto id = s.upToFirstOccurrenceOf("=", false, false).trim();
        const auto value = s.fromFirstOccurrenceOf("=", false, false).trim();
        if (id.isEmpty() || value.isEmpty() || !value.containsOnly("0123456789.-+eE"))
            return fail("--set wants ID=VALUE with a plain number: " + s);
        if (!velvane::editor::setPlainValue(rig.processor, id, value.getFloatValue(), error))
            return fail(error);
    }
    if (tuner)
    {
        rig.view().tunerButton.setToggleState(true, juce::dontSendNotification);
        rig.view().toggleTuner();
    }

    rig.editor->setSize(width, juce::roundToInt(width * static_cast<double>(VelvaneView::designHeight)
                                               / VelvaneView::designWidth));
    velvane::editor::playRiff(rig, seconds);

    if (!velvane::editor::writePng(velvane::editor::paint(*rig.editor), cwd.getChildFile(out), error))
        return fail(error);
    std::cout << "wrote " << cwd.getChildFile(out).getFullPathName() << " (" << rig.editor->getWidth() << " x "
              << rig.editor->getHeight() << ")\n";
    return 0;
}
