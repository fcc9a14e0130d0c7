// Headless host: runs audio through the built Velvane.vst3 and writes 32-bit float WAV.
#include "plugin/FactoryPresets.h"
#include "tools/cli/CommandLine.h"
#include "tools/io/AudioFile.h"
#include "tools/io/Console.h"
#include "tools/io/InputFile.h"
#include "tools/render/PluginHost.h"
#include "tools/render/RenderStream.h"

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace
{
// The longest tail --tail sets.
constexpr double kLongestTail = 300.0;
// The largest --state-in read: a state holds at most a capture's text, compressed.
constexpr std::uint64_t kMaxStateBytes = std::uint64_t { 1 } << 30;

using velvane::render::kMaxTail;
using velvane::render::kQuietDb;

constexpr const char* kUsage =
    "usage: velvane-render --plugin Velvane.vst3 [--rate R] [--block N] [--channels 1|2]\n"
    "       [--set ID=VALUE]... [--at SECONDS ID=VALUE]... [--preset INDEX] [--capture FILE]\n"
    "       [--ir FILE] [--state-in FILE] [--state-out FILE] [--tail SECONDS]\n"
    "       [--riff SECONDS] [--] [IN.wav] OUT.wav|-\n"
    "       velvane-render --plugin Velvane.vst3 --parameters\n"
    "Runs IN.wav (or a test riff) through the plug-in and writes 32-bit float WAV (to\n"
    "standard output for -, the status lines then on standard error). The output is\n"
    "aligned with the input (the plug-in's latency is compensated) and goes on past the\n"
    "input's end until it has decayed below -90 dBFS (quiet for 2 s), at most 30 s:\n"
    "echoes and reverb ring out. A long render shows its progress on standard error.\n"
    "  --channels 1|2         the plug-in's channels (default 2); a mono input plays on\n"
    "                         both. The plug-in plays one input channel: a stereo input\n"
    "                         is played as (L+R)/2, with a note when its channels differ.\n"
    "                         Channels beyond the first two are dropped, with a note\n"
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
    "the plug-in, nor a file you could not write; - (or /dev/stdout) is standard output,\n"
    "a stream written as it goes, never a terminal. Only regular files are read (no pipes\n"
    "or devices). A note on standard error says when the output holds samples that are\n"
    "not finite numbers, falls silent while the input plays, or the plug-in's latency\n"
    "changes during the render.\n";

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
    std::string time, assignment; // as written: "2.5", "quality=2"
    double seconds = 0.0;
    velvane::host::PlainSetting setting;
};

// A file the plug-in or the hosting is given by name, as its option and the name.
struct NamedFile
{
    const char* option;
    const std::string& path;
};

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
    commandLine.takesDash().option("--plugin", fileName("--plugin", pluginPath))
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
                    change.assignment = values[1];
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
    if (!stateOut.empty() && velvane::io::namesStandardOutput(stateOut)
        && velvane::io::namesStandardOutput(files.back()))
        return fail("the output and --state-out can't both go to standard output");
    for (const auto& output : { files.back(), stateOut })
        if (!output.empty() && !velvane::io::namesStandardOutput(output) && velvane::io::isInside(output, pluginPath))
            return fail((output == stateOut ? "--state-out: " : "") + fromUtf8(output) + " is inside the plug-in "
                        + fromUtf8(pluginPath));
    velvane::io::OutputFile out, stateOutFile;
    stateOutFile.label = "--state-out: ";
    if (!out.open(files.back(), inputs, problem))
        return fail(fromUtf8(problem));
    if (!stateOut.empty() && !out.isStream() && velvane::io::sameFile(stateOut, files.back()))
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
                if (!output.empty() && !velvane::io::namesStandardOutput(output)
                    && velvane::io::sameFile(output, named.toStdString()))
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
            note(fromUtf8(velvane::io::droppedChannelsNote(files[0], reader.channels())));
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
    const std::int64_t longestTail =
        velvane::render::framesOf(tailSeconds >= 0.0 ? tailSeconds : kMaxTail, rate);
    if (static_cast<std::uint64_t>(frames) + static_cast<std::uint64_t>(longestTail)
        > velvane::io::FloatWavWriter::maxFrames(channels))
        return fail("the output would be too long for a WAV file (4 GiB): " + juce::String(frames + longestTail)
                    + " frames of " + juce::String(channels) + " channels, with " + (tailSeconds >= 0.0 ? "" : "up to ")
                    + juce::String(longestTail / rate, 1) + " s of tail; " + fromUtf8(shorterOutput(frames, rate, channels)));

    // Every --at lands on a sample of the input.
    for (const auto& change : changes)
        if (change.seconds * rate >= frames - 0.5)
            return fail("--at " + fromUtf8(change.time) + ": " + fromUtf8(lastSampleText(frames, rate)));

    // The input, read in pieces as the render goes: the file's first two channels, or
    // the test riff.
    velvane::render::Source source;
    source.frames = frames;
    juce::AudioBuffer<float> riff;
    if (files.size() == 2)
    {
        source.name = files[0];
        source.channels = std::min(reader.channels(), 2);
        source.read = [&reader, &source](float* const* into, int n, std::string& why) {
            return reader.readNext(into, source.channels, static_cast<std::uint64_t>(n), why);
        };
    }
    else
    {
        riff = velvane::host::makeRiff(rate, riffSeconds > 0.0 ? riffSeconds : 6.0);
        source.read = [&riff, at = 0](float* const* into, int n, std::string&) mutable {
            std::copy_n(riff.getReadPointer(0, at), n, into[0]);
            at += n;
            return true;
        };
    }

    auto plugin = velvane::host::loadPlugin(file(pluginPath), rate, block, error);
    if (plugin == nullptr)
        return fail(error);

    velvane::render::Job job;
    job.channels = channels;
    job.block = block;
    job.rate = rate;
    job.fixedTail = tailSeconds >= 0.0 ? longestTail : -1;
    for (const auto& change : changes)
    {
        const auto sample = std::llround(change.seconds * rate);
        job.automation.push_back({ sample, velvane::host::findParameter(*plugin, change.setting.id),
                                   change.setting.normalised });
        job.changes.push_back({ sample, "--at " + change.time + " " + change.assignment });
    }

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

    // The latency is read once the plug-in has settled, a capture loaded meanwhile included.
    velvane::host::settle(*plugin, channels, rate, block);
    job.latency = plugin->getLatencySamples();
    velvane::io::Console console("velvane-render");
    if (out.isStream() || stateOutFile.isStream())
        console.statusToError();
    console.status("latency: " + std::to_string(job.latency));
    console.status("parameters: " + std::to_string(plugin->getParameters().size()));

    velvane::io::FloatWavWriter writer;
    velvane::render::Outcome outcome;
    if (!writer.start(out, channels, rate, problem)
        || !velvane::render::renderStream(*plugin, job, source, writer, console, outcome, problem)
        || !writer.finish(problem))
    {
        console.endProgress();
        return fail(fromUtf8(problem));
    }
    console.status("input peak: " + outcome.inputPeak.text());
    if (outcome.cut)
        console.note("the output is still above " + juce::String(kQuietDb, 0).toStdString() + " dBFS "
                     + juce::String(kMaxTail, 0).toStdString()
                     + " s after the input's end: the tail stops there (--tail sets its length)");
    console.status("tail: " + juce::String(static_cast<double>(outcome.tailFrames) / rate, 3).toStdString() + " s");

    if (!stateOut.empty())
    {
        juce::MemoryBlock state;
        plugin->getStateInformation(state);
        if (!stateOutFile.write(state.getData(), state.getSize(), problem))
            return fail(fromUtf8(problem));
    }
    plugin->releaseResources();
    plugin.reset();

    console.status("output peak: " + writer.peak().text());
    if (const auto nonFinite = writer.nonFiniteNote(); !nonFinite.empty())
        console.note(nonFinite);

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
