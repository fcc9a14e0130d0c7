// Headless host: runs audio through the built Velvane.vst3 and writes 32-bit float WAV.
#include "plugin/FactoryPresets.h"
#include "tools/cli/CommandLine.h"
#include "tools/io/AudioFile.h"
#include "tools/render/PluginHost.h"

#include <iostream>
#include <string>
#include <vector>

namespace
{
constexpr const char* kUsage =
    "usage: velvane-render --plugin Velvane.vst3 [--rate R] [--block N] [--channels 1|2]\n"
    "       [--set ID=VALUE]... [--at SECONDS ID=VALUE]... [--preset INDEX] [--capture FILE]\n"
    "       [--ir FILE] [--state-in FILE] [--state-out FILE] [IN.wav] OUT.wav\n"
    "Runs IN.wav (or a test riff) through the plug-in and writes 32-bit float WAV.\n"
    "  --channels 1|2         the plug-in's channels (default 2): with 1, a stereo input\n"
    "                         is mixed to mono, (L+R)/2, as the plug-in's own mono input\n"
    "                         does; with 2, a mono input plays on both. Channels beyond\n"
    "                         the first two are dropped, with a note\n"
    "  --set ID=VALUE         a parameter's plain value (--set gain=7.5 --set amp=2), inside\n"
    "                         its range; a choice or a switch by its index\n"
    "  --at SECONDS ID=VALUE  changes a parameter at that time of the input, on that\n"
    "                         very sample (0 is the input's first sample)\n"
    "  -h, --help             this text\n"
    "OUT.wav and the --state-out file are replaced only once complete; neither may be a\n"
    "folder or one of the inputs.\n";

int fail(const juce::String& message)
{
    std::cerr << "velvane-render: " << message << "\n";
    return 1;
}

void note(const juce::String& message) { std::cerr << "velvane-render: " << message << "\n"; }

juce::String fromUtf8(const std::string& text)
{
    return juce::String::fromUTF8(text.c_str());
}

// A change asked for with --at: at `seconds` into the rendered input.
struct TimedSetting
{
    std::string time;
    double seconds = 0.0;
    velvane::host::PlainSetting setting;
};

// The file of a --state-in option, checked as a saved state before a plug-in sees it.
juce::String readState(const juce::File& file, juce::MemoryBlock& state)
{
    if (file.isDirectory())
        return "it is a folder";
    if (!file.existsAsFile())
        return "file not found";
    if (!file.loadFileAsData(state))
        return "it can't be read";
    return velvane::host::checkSavedState(state);
}
} // namespace

int main(int argc, char** argv)
{
    velvane::host::Session session;
    const velvane::host::ParameterLayout layout;

    std::string pluginPath, stateIn, stateOut, capture, ir;
    double rate = 0.0;
    int block = 512;
    int channels = 2;
    int preset = -1;
    std::vector<velvane::host::PlainSetting> sets;
    std::vector<TimedSetting> changes;

    auto setting = [&](const std::string& option, const std::string& text, velvane::host::PlainSetting& into) {
        return velvane::host::parsePlainSetting(layout, fromUtf8(option), fromUtf8(text), into).toStdString();
    };
    using namespace velvane::cli;
    CommandLine commandLine("velvane-render", kUsage);
    commandLine.option("--plugin", text(pluginPath))
        .option("--rate", numberIn("--rate", velvane::io::kMinSampleRate, velvane::io::kMaxSampleRate, rate))
        .option("--block", intIn("--block", 1, 65536, block))
        .option("--channels", intIn("--channels", 1, 2, channels))
        .option("--set",
                [&](const std::string& value) {
                    sets.emplace_back();
                    return setting("--set", value, sets.back());
                })
        .option("--at", 2,
                [&](const std::vector<std::string>& values) {
                    TimedSetting change;
                    change.time = values[0];
                    if (!parseNumber(values[0], change.seconds) || change.seconds < 0.0)
                        return "--at wants a time in seconds, 0 or later: " + values[0];
                    const auto wrong = setting("--at " + values[0], values[1], change.setting);
                    changes.push_back(change);
                    return wrong;
                })
        .option("--preset", intIn("--preset", 0, static_cast<long>(getFactoryPresets().size()) - 1, preset))
        .option("--capture", text(capture))
        .option("--ir", text(ir))
        .option("--state-in", text(stateIn))
        .option("--state-out", text(stateOut));
    std::vector<std::string> files;
    if (const auto exit = commandLine.read(argc, argv, files))
        return *exit;
    if (pluginPath.empty())
        return commandLine.refuse("--plugin is needed");
    if (files.empty() || files.size() > 2)
        return commandLine.refuse(files.empty() ? "no output file" : "more than an input and an output file");

    const auto cwd = juce::File::getCurrentWorkingDirectory();
    auto file = [&](const std::string& path) { return cwd.getChildFile(fromUtf8(path)); };
    juce::String error;
    std::string problem;

    // The outputs first, before anything runs: neither may be a folder, an input or the
    // other output, and each gets its temporary file beside it now.
    std::vector<std::string> inputs { pluginPath, capture, ir, stateIn };
    if (files.size() == 2)
        inputs.push_back(files[0]);
    velvane::io::OutputFile out, stateOutFile;
    if (!out.open(files.back(), inputs, problem))
        return fail(fromUtf8(problem));
    if (!stateOut.empty() && velvane::io::sameFile(stateOut, files.back()))
        return fail("--state-out " + fromUtf8(stateOut) + " is the same file as the output " + fromUtf8(files.back()));
    if (!stateOut.empty() && !stateOutFile.open(stateOut, inputs, problem))
        return fail("--state-out: " + fromUtf8(problem));

    juce::AudioBuffer<float> input;
    if (files.size() == 2)
    {
        velvane::io::AudioFileReader reader;
        if (!reader.open(files[0], problem))
            return fail(fromUtf8(problem));
        if (reader.claimedFrames() > reader.frames())
            note(fromUtf8(files[0]) + ": the header claims " + juce::String(reader.claimedFrames())
                 + " frames; the file holds " + juce::String(reader.frames()) + ", which are rendered");
        if (reader.channels() > 2)
            note(fromUtf8(files[0]) + " has " + juce::String(reader.channels())
                 + " channels: the first two are rendered, the others dropped");
        if (!velvane::host::readAudio(reader, 2, input, error))
            return fail(error);
        if (rate <= 0.0)
            rate = reader.sampleRate();
        else if (std::abs(rate - reader.sampleRate()) > 0.5)
            return fail("--rate differs from the input file's rate; resample the file first");
    }
    if (rate <= 0.0)
        rate = 48000.0;
    if (files.size() == 1)
        input = velvane::host::makeRiff(rate, 6.0);

    // Every --at lands on a sample of the input.
    for (const auto& change : changes)
        if (change.seconds * rate >= input.getNumSamples() - 0.5)
            return fail("--at " + fromUtf8(change.time) + ": the input ends at "
                        + juce::String(input.getNumSamples() / rate, 3) + " s");

    juce::MemoryBlock savedState;
    if (!stateIn.empty())
        if (const auto wrong = readState(file(stateIn), savedState); wrong.isNotEmpty())
            return fail("--state-in " + fromUtf8(stateIn) + ": " + wrong);

    auto plugin = velvane::host::loadPlugin(file(pluginPath), rate, block, error);
    if (plugin == nullptr)
        return fail(error);

    std::vector<velvane::host::ParameterChange> automation;
    for (const auto& change : changes)
        automation.push_back({ std::llround(change.seconds * rate),
                               velvane::host::findParameter(*plugin, change.setting.id), change.setting.normalised });

    if (!stateIn.empty())
    {
        plugin->setStateInformation(savedState.getData(), static_cast<int>(savedState.getSize()));
        // The plug-in keeps a restored state whose impulse response can't be played and
        // plays the first built-in cabinet for "Custom IR" meanwhile; so does the render.
        juce::String irPath;
        if (const auto wrong = velvane::host::impulseResponseProblem(*plugin, irPath); wrong.isNotEmpty())
            note("--state-in " + fromUtf8(stateIn) + " names the impulse response " + irPath
                 + ", which can't be played (" + wrong
                 + "): as in the plug-in, \"Custom IR\" plays the first built-in cabinet instead");
    }

    // A preset, a capture and an impulse response reach the plug-in as a host can
    // reach them: the preset through the hosted parameters (and its index through the
    // state), the two files through the plug-in's saved state, as when a project that
    // uses them is opened. --set values are applied last, so they win.
    if (preset >= 0 && !velvane::host::applyFactoryPreset(*plugin, preset, error))
        return fail("--preset: " + error);
    if (!capture.empty() && !velvane::host::restoreCapture(*plugin, file(capture), error))
        return fail("--capture " + fromUtf8(capture) + ": " + error);
    if (!ir.empty() && !velvane::host::restoreImpulseResponse(*plugin, file(ir), error))
        return fail("--ir " + fromUtf8(ir) + ": " + error);
    for (const auto& s : sets)
        velvane::host::setNormalised(*velvane::host::findParameter(*plugin, s.id), s.normalised);

    // An offline render: the plug-in may take its time at block boundaries.
    plugin->setNonRealtime(true);
    if (!velvane::host::prepare(*plugin, channels, rate, block))
        return fail("the plug-in refused " + juce::String(channels) + " channels");

    // The input on the processing channels: a mono input on both, a stereo input mixed
    // for one.
    juce::AudioBuffer<float> audio(channels, input.getNumSamples());
    for (int ch = 0; ch < channels; ++ch)
        audio.copyFrom(ch, 0, input, std::min(ch, input.getNumChannels() - 1), 0, input.getNumSamples());
    if (channels == 1 && input.getNumChannels() == 2)
    {
        audio.addFrom(0, 0, input, 1, 0, input.getNumSamples());
        audio.applyGain(0.5f);
    }

    std::cout << "latency: " << plugin->getLatencySamples() << "\n";
    std::cout << "parameters: " << plugin->getParameters().size() << "\n";
    std::cout << "input peak: " << juce::String(velvane::host::peakDb(audio), 1) << " dBFS\n";
    velvane::host::settle(*plugin, channels, rate, block);
    velvane::host::process(*plugin, audio, block, std::move(automation));
    std::cout << "output peak: " << juce::String(velvane::host::peakDb(audio), 1) << " dBFS\n";

    if (!stateOut.empty())
    {
        juce::MemoryBlock state;
        plugin->getStateInformation(state);
        if (!stateOutFile.write(state.getData(), state.getSize(), problem))
            return fail("--state-out: " + fromUtf8(problem));
    }
    plugin->releaseResources();
    plugin.reset();

    // Both outputs are complete before either replaces its target.
    if (!velvane::host::writeAudio(out, audio, rate, error))
        return fail(error);
    if (!out.commit(problem) || (!stateOut.empty() && !stateOutFile.commit(problem)))
        return fail(fromUtf8(problem));
    return 0;
}
