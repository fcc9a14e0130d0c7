// Paints the editor into a PNG: a processor and its editor, set up from the command
// line, a few seconds of the test riff played through them while the view polls.
#include "plugin/FactoryPresets.h"
#include "tools/cli/CommandLine.h"
#include "tools/io/Console.h"
#include "tools/io/EndingSignals.h"
#include "tools/io/InputFile.h"
#include "tools/io/OutputFile.h"
#include "tools/io/StandardStreams.h"
#include "tools/render/PluginHost.h"
#include "tools/snapshot/EditorDriver.h"

#include <iostream>

namespace
{
constexpr const char* kUsage =
    "usage: velvane-snapshot [--width W] [--preset INDEX] [--set ID=VALUE]... [--capture FILE]\n"
    "                        [--tuner] [--seconds S] [--] OUT.png\n"
    "Paints the editor, after S seconds (default 3) of the test riff, into a PNG.\n"
    "  --set ID=VALUE  a parameter's plain value, inside its range; a choice or a switch\n"
    "                  by its index (velvane-render --parameters lists them)\n"
    "  --              ends the options (for a file whose name starts with -)\n"
    "  -h, --help      this text\n"
    "OUT.png, whose name ends in .png, is replaced only once complete; it may not be a\n"
    "folder, the capture or a file you could not write. A name that leads to standard\n"
    "output (a link to /dev/stdout) writes the PNG there, the line that says so then on\n"
    "standard error. The capture must be a regular file (not a pipe or a device) whose\n"
    "full path is valid UTF-8.\n";

int fail(const juce::String& message)
{
    std::cerr << "velvane-snapshot: " << message << "\n";
    return 1;
}
} // namespace

static int run(int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    const velvane::host::ParameterLayout layout;
    std::string capture;
    std::vector<velvane::host::PlainSetting> sets;
    int width = VelvaneView::designWidth;
    int preset = -1;
    double seconds = 3.0;
    bool tuner = false;

    using namespace velvane::cli;
    CommandLine commandLine("velvane-snapshot", kUsage);
    commandLine.option("--width", intIn("--width", VelvaneEditor::minWidth, VelvaneEditor::maxWidth, width))
        .option("--preset", intIn("--preset", 0, static_cast<long>(getFactoryPresets().size()) - 1, preset))
        .repeatable("--set",
                [&](const std::string& value) {
                    return velvane::host::parsePlainSetting(layout, "--set", juce::String::fromUTF8(value.c_str()),
                                                            sets.emplace_back())
                        .toStdString();
                })
        .option("--capture", fileName("--capture", capture))
        .flag("--tuner", [&] { tuner = true; })
        .option("--seconds", numberIn("--seconds", 0.0, 60.0, seconds));
    std::vector<std::string> files;
    if (const auto exit = commandLine.read(argc, argv, files))
        return *exit;
    if (files.size() != 1)
        return commandLine.refuse(files.empty() ? "no output file" : "one output file only");
    if (!juce::String::fromUTF8(files[0].c_str()).endsWithIgnoreCase(".png"))
        return commandLine.refuse("the output is a PNG image: its name must end in .png: " + files[0]);

    // The capture reaches the processor by its full path through the framework's file
    // names, which hold Unicode text: a name (or the name of a folder on its path) that
    // is not UTF-8 would arrive changed.
    if (const auto wrong = utf8Problem(capture); !wrong.empty())
    {
        std::cerr << "velvane-snapshot: --capture " << capture << ": " << wrong
                  << ", which the plug-in can't hold; rename it\n";
        return 1;
    }

    std::string problem;
    velvane::io::OutputFile out;
    if (!out.open(files[0], { capture }, problem))
        return fail(juce::String::fromUTF8(problem.c_str()));
    // Only a regular file the user may read.
    if (!capture.empty())
        if (const auto why = velvane::io::inputProblem(capture); !why.empty())
            return fail("--capture " + juce::String::fromUTF8(capture.c_str()) + ": " + juce::String::fromUTF8(why.c_str()));

    const auto cwd = juce::File::getCurrentWorkingDirectory();
    velvane::editor::Rig rig;
    juce::String error;
    if (preset >= 0)
        rig.view().applyPreset(preset);
    const auto captureFile = cwd.getChildFile(juce::String::fromUTF8(capture.c_str()));
    if (!capture.empty() && !velvane::editor::loadCapture(rig, captureFile, error))
        return fail("--capture " + juce::String::fromUTF8(capture.c_str()) + ": "
                    + velvane::host::captureFailure(captureFile, error));
    for (const auto& s : sets)
        velvane::editor::setNormalised(rig.processor, s.id, s.normalised);
    if (tuner)
    {
        rig.view().tunerButton.setToggleState(true, juce::dontSendNotification);
        rig.view().toggleTuner();
    }

    rig.editor->setSize(width, juce::roundToInt(width * static_cast<double>(VelvaneView::designHeight)
                                               / VelvaneView::designWidth));
    velvane::editor::playRiff(rig, seconds);

    if (!velvane::editor::writePng(velvane::editor::paint(*rig.editor), out, error))
        return fail(error);
    // What is said first, on standard error when the picture went to standard output;
    // the picture replaces its file only once that is known to be written.
    const auto size = " (" + std::to_string(rig.editor->getWidth()) + " x " + std::to_string(rig.editor->getHeight()) + ")";
    velvane::io::Console console("velvane-snapshot");
    if (out.isStream())
        console.statusToError();
    console.status("wrote "
                   + (out.isStream() ? std::string("standard output")
                                     : cwd.getChildFile(juce::String::fromUTF8(files[0].c_str())).getFullPathName().toStdString())
                   + size);
    if (!velvane::cli::standardOutputWritten("velvane-snapshot"))
        return 1;
    if (!out.commit(problem))
        return fail(juce::String::fromUTF8(problem.c_str()));
    return 0;
}

int main(int argc, char** argv)
{
    // Before anything opens a file, and before the framework's message loop and the
    // processor start their threads.
    if (!velvane::io::openStandardStreams())
        return 1;
    velvane::io::takeEndingSignals();
    return velvane::cli::guarded("velvane-snapshot", [&] { return run(argc, argv); });
}
