// Headless host: runs audio through the built Velvane.vst3 and writes 32-bit float WAV.
#include "plugin/FactoryPresets.h"
#include "tools/cli/CommandLine.h"
#include "tools/io/AudioFile.h"
#include "tools/io/InputFile.h"
#include "tools/render/PluginHost.h"

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace
{
// The tail: rendered until the output stays below -90 dBFS for kQuietHold (longer than
// the longest echo, 1.5 s, with the reverb's longest pre-delay), at most kMaxTail.
constexpr double kQuietDb = -90.0;
constexpr double kQuietHold = 2.0;
constexpr double kMaxTail = 30.0;
// The longest tail --tail sets.
constexpr double kLongestTail = 300.0;
// The largest --state-in read: a state holds at most a capture's text, compressed.
constexpr std::uint64_t kMaxStateBytes = std::uint64_t { 1 } << 30;

constexpr const char* kUsage =
    "usage: velvane-render --plugin Velvane.vst3 [--rate R] [--block N] [--channels 1|2]\n"
    "       [--set ID=VALUE]... [--at SECONDS ID=VALUE]... [--preset INDEX] [--capture FILE]\n"
    "       [--ir FILE] [--state-in FILE] [--state-out FILE] [--tail SECONDS]\n"
    "       [--riff SECONDS] [--] [IN.wav] OUT.wav\n"
    "       velvane-render --plugin Velvane.vst3 --parameters\n"
    "Runs IN.wav (or a test riff) through the plug-in and writes 32-bit float WAV. The\n"
    "output is aligned with the input (the plug-in's latency is compensated) and goes on\n"
    "past the input's end until it has decayed below -90 dBFS (quiet for 2 s), at most\n"
    "30 s: echoes and reverb ring out.\n"
    "  --channels 1|2         the plug-in's channels (default 2): with 1, a stereo input\n"
    "                         is mixed to mono, (L+R)/2, as the plug-in's own mono input\n"
    "                         does; with 2, a mono input plays on both. Channels beyond\n"
    "                         the first two are dropped, with a note\n"
    "  --set ID=VALUE         a parameter's plain value (--set gain=7.5 --set amp=2), inside\n"
    "                         its range; a choice or a switch by its index\n"
    "  --at SECONDS ID=VALUE  changes a parameter at that time of the input, as that very\n"
    "                         sample enters the plug-in (0 is the input's first sample)\n"
    "  --tail SECONDS         the output's length past the input's end, 0 to 300 (0: as\n"
    "                         long as the input)\n"
    "  --riff SECONDS         the test riff's length without IN.wav, 0.01 to 60 (default 6)\n"
    "  --parameters           lists every parameter: ID, name, the values --set takes,\n"
    "                         default and unit, as the host sees them; renders nothing\n"
    "  --                     ends the options (for a file whose name starts with -)\n"
    "  -h, --help             this text\n"
    "OUT.wav and the --state-out file are replaced together, only once both are complete;\n"
    "neither may be a folder, one of the inputs (or a file --state-in names) or inside\n"
    "the plug-in, nor a file you could not write. Only regular files are read (no pipes\n"
    "or devices). A note on standard error says when the output holds samples that are\n"
    "not finite numbers.\n";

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

// A file the plug-in or the hosting is given by name, as its option and the name.
struct NamedFile
{
    const char* option;
    const std::string& path;
};

// The frames that a tail of `seconds` takes at `rate`.
std::int64_t tailFrames(double seconds, double rate) { return std::llround(seconds * rate); }

// What would make an output of an input of `frames` frames at `rate` fit in a WAV file
// of `channels` channels: a tail no longer than the room left, or, when the input alone
// is too long, a shorter input (or one channel, where that would hold it).
std::string shorterOutput(std::int64_t frames, double rate, int channels)
{
    const auto most = static_cast<std::int64_t>(velvane::io::FloatWavWriter::maxFrames(channels));
    if (frames > most)
        return "the input alone is longer than a WAV file of " + std::to_string(channels) + " channels holds ("
               + std::to_string(most) + " frames): render a shorter input"
               + (channels == 2 && static_cast<std::uint64_t>(frames) <= velvane::io::FloatWavWriter::maxFrames(1)
                      ? std::string(", or one channel (--channels 1)")
                      : std::string());
    // Rounded down to the millisecond, so that the tail given fits.
    const double room = std::floor(static_cast<double>(most - frames) / rate * 1000.0) / 1000.0;
    return "set a tail of " + juce::String(room, 3).toStdString() + " s or less (--tail "
           + juce::String(room, 3).toStdString() + ")";
}

// Where the input's last sample is, the latest time --at takes: with as many decimals as
// it needs to name that sample (and no other), so that the time printed is taken.
std::string lastSampleText(std::int64_t frames, double rate)
{
    if (frames <= 0)
        return "the input holds no samples";
    const double last = static_cast<double>(frames - 1) / rate;
    std::string text;
    for (int decimals = 3; decimals <= 12; ++decimals)
    {
        text = juce::String(last, decimals).toStdString();
        if (std::llround(std::strtod(text.c_str(), nullptr) * rate) == frames - 1)
            break;
    }
    return "the input's last sample is at " + text + " s, the latest time --at takes (the input ends at "
           + juce::String(static_cast<double>(frames) / rate, 3).toStdString() + " s)";
}

// Renders the plug-in's tail into `tail` (sized as needed): silence after the input, in
// blocks, `latency` frames to make up for the delay and then `fixedTail` frames, or, for
// a fixedTail below 0, until the output has been quiet for kQuietHold (at most kMaxTail).
// Returns the tail's length past the input's end; `cut` says whether the most was reached
// while the output still sounded.
std::int64_t renderTail(juce::AudioPluginInstance& plugin, juce::AudioBuffer<float>& tail, int block, double rate,
                        int latency, std::int64_t fixedTail, bool& cut)
{
    const bool automatic = fixedTail < 0;
    const std::int64_t most = latency + (automatic ? tailFrames(kMaxTail, rate) : fixedTail);
    const std::int64_t hold = tailFrames(kQuietHold, rate);
    const float quiet = juce::Decibels::decibelsToGain(static_cast<float>(kQuietDb));
    const int channels = tail.getNumChannels();
    tail.setSize(channels, 0);
    std::int64_t done = 0, sounding = latency; // the end of the last frame above `quiet`
    juce::MidiBuffer midi;
    while (done < most && !(automatic && done >= sounding + hold))
    {
        const int n = static_cast<int>(std::min<std::int64_t>(block, most - done));
        // Grown by doubling (a second at least), so that a long tail is copied a few
        // times over, not once per second of it.
        if (done + n > tail.getNumSamples())
            tail.setSize(channels,
                         static_cast<int>(std::min<std::int64_t>(
                             most, std::max<std::int64_t>(done + n, 2 * std::int64_t { tail.getNumSamples() }
                                                                         + static_cast<std::int64_t>(rate)))),
                         true, true, true);
        juce::AudioBuffer<float> piece(tail.getArrayOfWritePointers(), channels, static_cast<int>(done), n);
        piece.clear();
        plugin.processBlock(piece, midi);
        for (int i = 0; i < n; ++i)
            for (int ch = 0; ch < channels; ++ch)
                if (std::abs(piece.getSample(ch, i)) > quiet)
                {
                    sounding = std::max(sounding, done + i + 1);
                    break;
                }
        done += n;
    }
    if (!automatic)
    {
        cut = false;
        return fixedTail;
    }
    cut = sounding + hold > done && done >= most;
    return std::min(sounding, most) - latency;
}

int run(int argc, char** argv)
{
    velvane::host::Session session;
    const velvane::host::ParameterLayout layout;

    std::string pluginPath, stateIn, stateOut, capture, ir;
    double rate = 0.0, tailSeconds = -1.0, riffSeconds = -1.0;
    int block = 512;
    int channels = 2;
    int preset = -1;
    bool listParameters = false;
    std::vector<velvane::host::PlainSetting> sets;
    std::vector<TimedSetting> changes;

    auto setting = [&](const std::string& option, const std::string& text, velvane::host::PlainSetting& into) {
        return velvane::host::parsePlainSetting(layout, fromUtf8(option), fromUtf8(text), into).toStdString();
    };
    using namespace velvane::cli;
    CommandLine commandLine("velvane-render", kUsage);
    commandLine.option("--plugin", fileName("--plugin", pluginPath))
        .option("--rate", numberIn("--rate", velvane::io::kMinSampleRate, velvane::io::kMaxSampleRate, rate))
        .option("--block", intIn("--block", 1, 65536, block))
        .option("--channels", intIn("--channels", 1, 2, channels))
        .repeatable("--set",
                [&](const std::string& value) {
                    sets.emplace_back();
                    return setting("--set", value, sets.back());
                })
        .repeatable("--at", 2,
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
        .option("--capture", fileName("--capture", capture))
        .option("--ir", fileName("--ir", ir))
        .option("--state-in", fileName("--state-in", stateIn))
        .option("--state-out", fileName("--state-out", stateOut))
        .option("--tail", numberIn("--tail", 0.0, kLongestTail, tailSeconds))
        .option("--riff", numberIn("--riff", 0.01, 60.0, riffSeconds))
        .flag("--parameters", [&] { listParameters = true; });
    std::vector<std::string> files;
    if (const auto exit = commandLine.read(argc, argv, files))
        return *exit;
    if (pluginPath.empty())
        return commandLine.refuse("--plugin is needed");
    if (listParameters && (!files.empty() || !stateOut.empty()))
        return commandLine.refuse("--parameters lists the parameters and renders nothing: give it no file"
                                  + std::string(files.empty() ? " (and no --state-out)" : ""));
    if (!listParameters && (files.empty() || files.size() > 2))
        return commandLine.refuse(files.empty() ? "no output file" : "more than an input and an output file");
    if (riffSeconds > 0.0 && files.size() == 2)
        return commandLine.refuse("--riff sets the length of the test riff, which IN.wav replaces");

    // The plug-in is loaded through the framework's file names, and a capture and an
    // impulse response reach it by their full paths through its state, all of which hold
    // Unicode text: a name (or the name of a folder on its path, the working folder's
    // included) that is not UTF-8 would arrive changed, naming another file or none.
    for (const NamedFile f : { NamedFile { "--plugin", pluginPath }, NamedFile { "--capture", capture },
                               NamedFile { "--ir", ir } })
        if (const auto wrong = utf8Problem(f.path); !wrong.empty())
        {
            std::cerr << "velvane-render: " << f.option << " " << f.path << ": " << wrong << ", which "
                      << (std::string(f.option) == "--plugin" ? "the framework's file names" : "the plug-in's state")
                      << " can't hold; rename it\n";
            return 1;
        }

    const auto cwd = juce::File::getCurrentWorkingDirectory();
    auto file = [&](const std::string& path) { return cwd.getChildFile(fromUtf8(path)); };
    juce::String error;
    std::string problem;

    if (listParameters)
    {
        auto plugin = velvane::host::loadPlugin(file(pluginPath), 48000.0, 512, error);
        if (plugin == nullptr)
            return fail(error);
        std::cout << velvane::host::parameterList(*plugin, layout);
        return velvane::cli::standardOutputWritten("velvane-render") ? 0 : 1;
    }

    // The outputs first, before anything runs: neither may be a folder, an input, the
    // other output or inside the plug-in's bundle, and each gets its temporary file
    // beside it now. What --plugin names is looked at first, so that a folder given
    // by mistake is reported as no plug-in rather than as holding the outputs.
    if (const auto wrong = velvane::host::bundleProblem(file(pluginPath)); wrong.isNotEmpty())
        return fail(wrong);
    std::vector<std::string> inputs { pluginPath, capture, ir, stateIn };
    if (files.size() == 2)
        inputs.push_back(files[0]);
    for (const auto& output : { files.back(), stateOut })
        if (!output.empty() && velvane::io::isInside(output, pluginPath))
            return fail((output == stateOut ? "--state-out: " : "") + fromUtf8(output) + " is inside the plug-in "
                        + fromUtf8(pluginPath));
    velvane::io::OutputFile out, stateOutFile;
    stateOutFile.label = "--state-out: ";
    if (!out.open(files.back(), inputs, problem))
        return fail(fromUtf8(problem));
    if (!stateOut.empty() && velvane::io::sameFile(stateOut, files.back()))
        return fail("--state-out " + fromUtf8(stateOut) + " is the same file as the output " + fromUtf8(files.back()));
    if (!stateOut.empty() && !stateOutFile.open(stateOut, inputs, problem))
        return fail(fromUtf8(problem));

    // The files the plug-in reads: regular files it may read.
    for (const NamedFile f : { NamedFile { "--capture", capture }, NamedFile { "--ir", ir },
                               NamedFile { "--state-in", stateIn } })
        if (!f.path.empty())
            if (const auto why = velvane::io::inputProblem(f.path); !why.empty())
                return fail(juce::String(f.option) + " " + fromUtf8(f.path) + ": " + fromUtf8(why));

    // A state, and the files it names for the plug-in to read, which are inputs too.
    juce::MemoryBlock savedState;
    if (!stateIn.empty())
    {
        std::string bytes;
        if (!velvane::io::readWholeFile(stateIn, kMaxStateBytes, bytes, problem))
            return fail("--state-in " + fromUtf8(stateIn) + ": " + fromUtf8(problem));
        savedState.append(bytes.data(), bytes.size());
        if (const auto wrong = velvane::host::checkSavedState(savedState); wrong.isNotEmpty())
            return fail("--state-in " + fromUtf8(stateIn) + ": " + wrong);
        for (const auto& [what, named] : velvane::host::filesNamedInState(savedState))
            for (const auto& output : { files.back(), stateOut })
                if (!output.empty() && velvane::io::sameFile(output, named.toStdString()))
                    return fail((output == stateOut ? "--state-out: " : "") + fromUtf8(output) + " is " + what
                                + " that --state-in " + fromUtf8(stateIn) + " names");
    }

    // The input's length, and whether the longest output this run can write fits in a
    // WAV file, are known before any sample is read or rendered.
    velvane::io::AudioFileReader reader;
    std::int64_t frames = 0;
    if (files.size() == 2)
    {
        if (!reader.open(files[0], problem))
            return fail(fromUtf8(problem));
        if (!reader.lengthNote().empty())
            note(fromUtf8(reader.lengthNote()));
        if (reader.channels() > 2)
            note(fromUtf8(files[0]) + " has " + juce::String(reader.channels())
                 + " channels: the first two are rendered, the others dropped");
        if (rate <= 0.0)
            rate = reader.sampleRate();
        else if (std::abs(rate - reader.sampleRate()) > 0.5)
            return fail("--rate differs from the input file's rate; resample the file first");
        frames = static_cast<std::int64_t>(reader.frames());
    }
    if (rate <= 0.0)
        rate = 48000.0;
    if (files.size() == 1)
        frames = velvane::host::riffFrames(rate, riffSeconds > 0.0 ? riffSeconds : 6.0);
    const std::int64_t longestTail = tailFrames(tailSeconds >= 0.0 ? tailSeconds : kMaxTail, rate);
    if (static_cast<std::uint64_t>(frames + longestTail) > velvane::io::FloatWavWriter::maxFrames(channels))
        return fail("the output would be too long for a WAV file (4 GiB): " + juce::String(frames + longestTail)
                    + " frames of " + juce::String(channels) + " channels, with " + (tailSeconds >= 0.0 ? "" : "up to ")
                    + juce::String(longestTail / rate, 1) + " s of tail; " + fromUtf8(shorterOutput(frames, rate, channels)));

    // Every --at lands on a sample of the input.
    for (const auto& change : changes)
        if (change.seconds * rate >= frames - 0.5)
            return fail("--at " + fromUtf8(change.time) + ": " + fromUtf8(lastSampleText(frames, rate)));

    juce::AudioBuffer<float> input;
    if (files.size() == 2 && !velvane::host::readAudio(reader, 2, input, error))
        return fail(error);
    if (files.size() == 1)
        input = velvane::host::makeRiff(rate, riffSeconds > 0.0 ? riffSeconds : 6.0);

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
    if (!ir.empty())
        for (const auto& said : velvane::host::impulseResponseNotes(file(ir), static_cast<float>(kQuietDb)))
            note("--ir " + fromUtf8(ir) + ": " + said);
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
    input.setSize(0, 0);

    // The latency is read once the plug-in has settled, a capture loaded meanwhile included.
    velvane::host::settle(*plugin, channels, rate, block);
    const int latency = plugin->getLatencySamples();
    std::cout << "latency: " << latency << "\n";
    std::cout << "parameters: " << plugin->getParameters().size() << "\n";
    velvane::io::PeakMeter inputPeak;
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < audio.getNumSamples(); ++i)
            inputPeak.add(audio.getSample(ch, i));
    std::cout << "input peak: " << inputPeak.text() << "\n";
    velvane::host::process(*plugin, audio, block, std::move(automation));
    juce::AudioBuffer<float> tail(channels, 0);
    bool cut = false;
    const std::int64_t tailLength =
        renderTail(*plugin, tail, block, rate, latency, tailSeconds >= 0.0 ? longestTail : -1, cut);
    if (cut)
        note("the output is still above " + juce::String(kQuietDb, 0) + " dBFS " + juce::String(kMaxTail, 0)
             + " s after the input's end: the tail stops there (--tail sets its length)");

    // The output, aligned: processed frame i + latency is output frame i; the input's
    // part from `audio`, the rest from `tail`.
    const int total = audio.getNumSamples();
    const int fromInput = std::max(0, total - latency);
    const int tailStart = std::max(0, latency - total);
    const int fromTail = static_cast<int>(latency + tailLength) - tailStart;
    std::cout << "tail: " << juce::String(tailLength / rate, 3) << " s\n";

    if (!stateOut.empty())
    {
        juce::MemoryBlock state;
        plugin->getStateInformation(state);
        if (!stateOutFile.write(state.getData(), state.getSize(), problem))
            return fail(fromUtf8(problem));
    }
    plugin->releaseResources();
    plugin.reset();

    velvane::io::FloatWavWriter writer;
    if (!writer.start(out, channels, static_cast<std::uint64_t>(fromInput + fromTail), rate, problem)
        || !writer.append(audio.getArrayOfReadPointers(), static_cast<std::uint64_t>(total - fromInput),
                          static_cast<std::uint64_t>(fromInput), problem)
        || !writer.append(tail.getArrayOfReadPointers(), static_cast<std::uint64_t>(tailStart),
                          static_cast<std::uint64_t>(fromTail), problem)
        || !writer.finish(problem))
        return fail(fromUtf8(problem));
    std::cout << "output peak: " << writer.peak().text() << "\n";
    if (const auto nonFinite = writer.nonFiniteNote(); !nonFinite.empty())
        note(fromUtf8(nonFinite));

    // Both outputs are complete: they replace their targets together, or neither does,
    // once what was printed is known to have been written.
    if (!velvane::cli::standardOutputWritten("velvane-render"))
        return 1;
    std::vector<velvane::io::OutputFile*> outputs { &out };
    if (!stateOut.empty())
        outputs.push_back(&stateOutFile);
    if (!velvane::io::commitAll(outputs, problem))
        return fail(fromUtf8(problem));
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    // Before the framework and the plug-in start their threads, which inherit the mask.
    velvane::io::takeEndingSignals();
    return velvane::cli::guarded("velvane-render", [&] { return run(argc, argv); });
}
