// Headless host: runs audio through the built Velvane.vst3 and writes 32-bit float WAV.
#include "plugin/FactoryPresets.h"
#include "tools/cli/CommandLine.h"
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
    "  --set ID=VALUE         a parameter's plain value (--set gain=7.5 --set amp=2)\n"
    "  --at SECONDS ID=VALUE  changes a parameter at that time of the input, on that\n"
    "                         very sample (0 is the input's first sample)\n"
    "  -h, --help             this text\n";

int fail(const juce::String& message)
{
    std::cerr << "velvane-render: " << message << "\n";
    return 1;
}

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
} // namespace

int main(int argc, char** argv)
{
    std::string pluginPath, stateIn, stateOut, capture, ir;
    double rate = 0.0;
    int block = 512;
    int channels = 2;
    int preset = -1;
    std::vector<velvane::host::PlainSetting> sets;
    std::vector<TimedSetting> changes;

    auto setting = [](const char* option, const std::string& text, velvane::host::PlainSetting& into) {
        return velvane::host::parsePlainSetting(option, fromUtf8(text), into).toStdString();
    };
    using namespace velvane::cli;
    CommandLine commandLine("velvane-render", kUsage);
    commandLine.option("--plugin", text(pluginPath))
        .option("--rate", numberIn("--rate", 1000.0, 768000.0, rate))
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
                    const auto wrong = setting("--at", values[1], change.setting);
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

    velvane::host::Session session;
    const auto cwd = juce::File::getCurrentWorkingDirectory();
    auto file = [&](const std::string& path) { return cwd.getChildFile(fromUtf8(path)); };

    juce::AudioBuffer<float> input;
    juce::String error;
    if (files.size() == 2)
    {
        double fileRate = 0.0;
        if (!velvane::host::readAudio(file(files[0]), input, fileRate, error))
            return fail(error);
        if (rate <= 0.0)
            rate = fileRate;
        else if (std::abs(rate - fileRate) > 0.5)
            return fail("--rate differs from the input file's rate; resample the file first");
    }
    if (rate <= 0.0)
        rate = 48000.0;
    if (files.size() == 1)
        input = velvane::host::makeRiff(rate, 6.0);
    const auto outFile = file(files.back());

    // Every --at lands on a sample of the input.
    for (const auto& change : changes)
        if (change.seconds * rate >= input.getNumSamples() - 0.5)
            return fail("--at " + fromUtf8(change.time) + ": the input ends at "
                        + juce::String(input.getNumSamples() / rate, 3) + " s");

    auto plugin = velvane::host::loadPlugin(file(pluginPath), rate, block, error);
    if (plugin == nullptr)
        return fail(error);

    // Every value is checked against the plug-in's parameters before anything is applied.
    std::vector<float> setValues;
    std::vector<velvane::host::ParameterChange> automation;
    for (const auto& s : sets)
        if (!velvane::host::normalisedForPlain(*plugin, s.id, s.plain, setValues.emplace_back(), error))
            return fail("--set: " + error);
    for (const auto& change : changes)
    {
        velvane::host::ParameterChange& c = automation.emplace_back();
        c.sample = std::llround(change.seconds * rate);
        c.parameter = velvane::host::findParameter(*plugin, change.setting.id);
        if (!velvane::host::normalisedForPlain(*plugin, change.setting.id, change.setting.plain, c.normalised, error))
            return fail("--at: " + error);
    }

    if (!stateIn.empty())
    {
        juce::MemoryBlock state;
        if (!file(stateIn).loadFileAsData(state))
            return fail("can't read state file " + fromUtf8(stateIn));
        plugin->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    }

    // A preset, a capture and an impulse response reach the plug-in as a host can
    // reach them: the preset through the hosted parameters (and its index through the
    // state), the two files through the plug-in's saved state, as when a project that
    // uses them is opened. --set values are applied last, so they win.
    if (preset >= 0 && !velvane::host::applyFactoryPreset(*plugin, preset, error))
        return fail("--preset: " + error);
    if (!capture.empty() && !velvane::host::restoreCapture(*plugin, file(capture), error))
        return fail("--capture: " + error);
    if (!ir.empty() && !velvane::host::restoreImpulseResponse(*plugin, file(ir), error))
        return fail("--ir: " + error);
    for (size_t k = 0; k < sets.size(); ++k)
        velvane::host::setNormalised(*velvane::host::findParameter(*plugin, sets[k].id), setValues[k]);

    // An offline render: the plug-in may take its time at block boundaries.
    plugin->setNonRealtime(true);
    if (!velvane::host::prepare(*plugin, channels, rate, block))
        return fail("the plug-in refused " + juce::String(channels) + " channels");

    // The input's channels are spread over the processing channels.
    juce::AudioBuffer<float> audio(channels, input.getNumSamples());
    for (int ch = 0; ch < channels; ++ch)
        audio.copyFrom(ch, 0, input, std::min(ch, input.getNumChannels() - 1), 0, input.getNumSamples());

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
        if (!file(stateOut).replaceWithData(state.getData(), state.getSize()))
            return fail("can't write state file " + fromUtf8(stateOut));
    }
    plugin->releaseResources();
    plugin.reset();

    if (!velvane::host::writeAudio(outFile, audio, rate, error))
        return fail(error);
    return 0;
}
