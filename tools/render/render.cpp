// Headless host: runs audio through the built Velvane.vst3 and writes 32-bit float WAV.
#include "tools/render/PluginHost.h"

#include <cstdio>
#include <iostream>

namespace
{
int usage()
{
    std::cerr << "usage: velvane-render --plugin Velvane.vst3 [--rate R] [--block N] [--channels 1|2]\n"
                 "       [--set ID=VALUE]... [--preset INDEX] [--capture FILE] [--ir FILE]\n"
                 "       [--state-in FILE] [--state-out FILE] [IN.wav] OUT.wav\n";
    return 2;
}

int fail(const juce::String& message)
{
    std::cerr << "velvane-render: " << message << "\n";
    return 1;
}
} // namespace

int main(int argc, char** argv)
{
    velvane::host::Session session;

    juce::String pluginPath, stateIn, stateOut, capture, ir, preset;
    double rate = 0.0;
    int block = 512;
    int channels = 2;
    juce::StringArray sets, files;

    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg(argv[i]);
        auto next = [&]() -> juce::String { return i + 1 < argc ? juce::String(argv[++i]) : juce::String(); };
        if (arg == "--plugin") pluginPath = next();
        else if (arg == "--rate") rate = next().getDoubleValue();
        else if (arg == "--block") block = next().getIntValue();
        else if (arg == "--channels") channels = next().getIntValue();
        else if (arg == "--set") sets.add(next());
        else if (arg == "--preset") preset = next();
        else if (arg == "--capture") capture = next();
        else if (arg == "--ir") ir = next();
        else if (arg == "--state-in") stateIn = next();
        else if (arg == "--state-out") stateOut = next();
        else if (arg.startsWith("--")) return usage();
        else files.add(arg);
    }
    if (pluginPath.isEmpty() || files.isEmpty() || files.size() > 2 || block < 1 || (channels != 1 && channels != 2))
        return usage();
    if (preset.isNotEmpty() && !preset.trim().containsOnly("0123456789"))
        return fail("--preset wants a preset index: " + preset);

    juce::AudioBuffer<float> input;
    juce::String error;
    if (files.size() == 2)
    {
        double fileRate = 0.0;
        if (!velvane::host::readAudio(juce::File::getCurrentWorkingDirectory().getChildFile(files[0]), input, fileRate,
                                      error))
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
    const auto outFile = juce::File::getCurrentWorkingDirectory().getChildFile(files[files.size() - 1]);

    auto plugin = velvane::host::loadPlugin(juce::File::getCurrentWorkingDirectory().getChildFile(pluginPath), rate,
                                            block, error);
    if (plugin == nullptr)
        return fail(error);

    if (stateIn.isNotEmpty())
    {
        juce::MemoryBlock state;
        if (!juce::File::getCurrentWorkingDirectory().getChildFile(stateIn).loadFileAsData(state))
            return fail("can't read state file " + stateIn);
        plugin->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    }

    // A preset, a capture and an impulse response reach the plug-in as a host can
    // reach them: the preset through the hosted parameters (and its index through the
    // state), the two files through the plug-in's saved state, as when a project that
    // uses them is opened. --set values are applied last, so they win.
    const auto cwd = juce::File::getCurrentWorkingDirectory();
    if (preset.isNotEmpty() && !velvane::host::applyFactoryPreset(*plugin, preset.trim().getIntValue(), error))
        return fail("--preset: " + error);
    if (capture.isNotEmpty() && !velvane::host::restoreCapture(*plugin, cwd.getChildFile(capture), error))
        return fail("--capture: " + error);
    if (ir.isNotEmpty() && !velvane::host::restoreImpulseResponse(*plugin, cwd.getChildFile(ir), error))
        return fail("--ir: " + error);

    for (const auto& s : sets)
    {
        const auto id = s.upToFirstOccurrenceOf("=", false, false).trim();
        const auto value = s.fromFirstOccurrenceOf("=", false, false).trim();
        if (id.isEmpty() || value.isEmpty() || !value.containsOnly("0123456789.-+eE"))
            return fail("--set wants ID=VALUE with a plain number: " + s);
        if (!velvane::host::setPlainValue(*plugin, id, value.getFloatValue(), error))
            return fail(error);
    }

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
    velvane::host::process(*plugin, audio, block);
    std::cout << "output peak: " << juce::String(velvane::host::peakDb(audio), 1) << " dBFS\n";

    if (stateOut.isNotEmpty())
    {
        juce::MemoryBlock state;
        plugin->getStateInformation(state);
        if (!juce::File::getCurrentWorkingDirectory().getChildFile(stateOut).replaceWithData(state.getData(),
                                                                                              state.getSize()))
            return fail("can't write state file " + stateOut);
    }
    plugin->releaseResources();
    plugin.reset();

    if (!velvane::host::writeAudio(outFile, audio, rate, error))
        return fail(error);
    return 0;
}
