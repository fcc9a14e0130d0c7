// Headless host: runs audio through the built Velvane.vst3 and writes 32-bit float WAV.
#include "plugin/FactoryPresets.h"
#include "tools/cli/CommandLine.h"
#include "tools/cli/SimdNote.h"
#include "tools/io/AudioFile.h"
#include "tools/io/Console.h"
#include "tools/io/EndingSignals.h"
#include "tools/io/InputFile.h"
#include "tools/io/StandardStreams.h"
#include "tools/render/PluginHost.h"
#include "tools/render/RenderStream.h"

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <optional>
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
    "  --riff SECONDS         the test riff's length without IN.wav, 0.01 to 60 (default 6);\n"
    "                         a lone OUT.wav that exists is replaced by the riff only with it\n"
    "  --parameters           lists every parameter: ID, name, unit, default and the values\n"
    "                         --set takes, as the host sees them; renders nothing\n"
    "  --                     ends the options (for a file whose name starts with -)\n"
    "  -h, --help             this text\n"
    "OUT.wav and the --state-out file are replaced together, only once both are complete;\n"
    "neither may be a folder, one of the inputs (or a file --state-in names) or inside\n"
    "the plug-in, nor a file you could not write; - (or /dev/stdout) is standard output,\n"
    "a stream written as it goes, never a terminal, and never redirected into an input or\n"
    "an output. Only regular files are read (no pipes, devices or standard input). A note\n"
    "on standard error says when the output holds samples that are not finite numbers,\n"
    "falls silent while the input plays, or the plug-in's latency changes during the\n"
    "render.\n";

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

// `seconds` with at least three decimals, and as many more as `enough` asks for the text
// (at most twelve).
template <typename Enough>
std::string secondsText(double seconds, Enough&& enough)
{
    std::string text;
    for (int decimals = 3; decimals <= 12; ++decimals)
    {
        text = juce::String(seconds, decimals).toStdString();
        if (enough(std::strtod(text.c_str(), nullptr)))
            break;
    }
    return text;
}

// Where the input's last sample is, the latest time --at takes: with as many decimals as
// it needs to name that sample (and no other), so that the time printed is taken; and
// where the input ends, with as many as it needs to differ from it.
std::string lastSampleText(std::int64_t frames, double rate)
{
    if (frames <= 0)
        return "the input holds no samples";
    const auto last = secondsText(static_cast<double>(frames - 1) / rate,
                                  [&](double shown) { return std::llround(shown * rate) == frames - 1; });
    const double lastShown = std::strtod(last.c_str(), nullptr);
    const auto end = secondsText(static_cast<double>(frames) / rate,
                                 [&](double shown) { return std::islessgreater(shown, lastShown); });
    return "the input's last sample is at " + last + " s, the latest time --at takes (the input ends at " + end + " s)";
}

// What the command line asks for.
struct Request
{
    std::string pluginPath, stateIn, stateOut, capture, ir;
    int rate = 0; // 0: the input's, or 48 kHz for the test riff
    double tailSeconds = -1.0, riffSeconds = -1.0;
    int block = 512;
    int channels = 2;
    int preset = -1;
    bool listParameters = false;
    std::vector<velvane::host::PlainSetting> sets;
    std::vector<TimedSetting> changes;
    std::vector<std::string> files; // [IN.wav] OUT.wav

    bool hasInput() const { return files.size() == 2; }
    const std::string& output() const { return files.back(); }
    double riffLength() const { return riffSeconds > 0.0 ? riffSeconds : 6.0; }
};

// Reads the command line into `request`: the exit code when the tool stops here (after
// --help, or a command line it refuses), nothing when it is to go on.
std::optional<int> readCommandLine(int argc, char** argv, const velvane::host::ParameterLayout& layout,
                                   Request& request)
{
    auto setting = [&](const std::string& option, const std::string& text, velvane::host::PlainSetting& into) {
        return velvane::host::parsePlainSetting(layout, fromUtf8(option), fromUtf8(text), into).toStdString();
    };
    using namespace velvane::cli;
    auto& r = request;
    CommandLine commandLine("velvane-render", kUsage);
    commandLine.takesDash().option("--plugin", fileName("--plugin", r.pluginPath))
        .option("--rate", intIn("--rate", static_cast<long>(velvane::io::kMinSampleRate),
                                static_cast<long>(velvane::io::kMaxSampleRate), r.rate))
        .option("--block", intIn("--block", 1, 65536, r.block))
        .option("--channels", intIn("--channels", 1, 2, r.channels))
        .repeatable("--set",
                [&](const std::string& value) {
                    r.sets.emplace_back();
                    return setting("--set", value, r.sets.back());
                })
        .repeatable("--at", 2,
                [&](const std::vector<std::string>& values) {
                    TimedSetting change;
                    change.time = values[0];
                    change.assignment = values[1];
                    if (!parseNumber(values[0], change.seconds) || change.seconds < 0.0)
                        return "--at wants a time in seconds, 0 or later: " + values[0];
                    const auto wrong = setting("--at " + values[0], values[1], change.setting);
                    r.changes.push_back(change);
                    return wrong;
                })
        .option("--preset", intIn("--preset", 0, static_cast<long>(getFactoryPresets().size()) - 1, r.preset))
        .option("--capture", fileName("--capture", r.capture))
        .option("--ir", fileName("--ir", r.ir))
        .option("--state-in", fileName("--state-in", r.stateIn))
        .option("--state-out", fileName("--state-out", r.stateOut))
        .option("--tail", numberIn("--tail", 0.0, kLongestTail, r.tailSeconds))
        .option("--riff", numberIn("--riff", 0.01, 60.0, r.riffSeconds))
        .flag("--parameters", [&] { r.listParameters = true; });
    if (const auto exit = commandLine.read(argc, argv, r.files))
        return exit;
    if (r.pluginPath.empty())
        return commandLine.refuse("--plugin is needed");
    if (r.listParameters && (!r.files.empty() || !r.stateOut.empty()))
        return commandLine.refuse("--parameters lists the parameters and renders nothing: give it no file"
                                  + std::string(r.files.empty() ? " (and no --state-out)" : ""));
    if (!r.listParameters && (r.files.empty() || r.files.size() > 2))
        return commandLine.refuse(r.files.empty() ? "no output file" : "more than an input and an output file");
    if (r.riffSeconds > 0.0 && r.hasInput())
        return commandLine.refuse("--riff sets the length of the test riff, which IN.wav replaces");
    // A lone name is the output, into which the test riff is rendered: one that exists
    // was most likely meant as the input, and is not replaced unless the riff is asked for.
    if (r.files.size() == 1 && r.riffSeconds < 0.0 && !velvane::io::isMissing(r.output())
        && !velvane::io::namesStandardOutput(r.output()))
        return commandLine.refuse(r.output() + " exists, and a lone file name is the output, into which the test riff "
                                  "is rendered: to render " + r.output() + ", name an output after it (" + r.output()
                                  + " OUT.wav); to replace it with the test riff, give the riff's length (--riff 6)");
    return std::nullopt;
}

// The plug-in is loaded through the framework's file names, and a capture and an impulse
// response reach it by their full paths through its state, all of which hold Unicode
// text: a name (or the name of a folder on its path, the working folder's included)
// that is not UTF-8 would arrive changed, naming another file or none.
bool namesAreUnicode(const Request& r)
{
    for (const NamedFile f : { NamedFile { "--plugin", r.pluginPath }, NamedFile { "--capture", r.capture },
                               NamedFile { "--ir", r.ir } })
        if (const auto wrong = velvane::cli::utf8Problem(f.path); !wrong.empty())
        {
            std::cerr << "velvane-render: " << f.option << " " << f.path << ": " << wrong << ", which "
                      << (std::string(f.option) == "--plugin" ? "the framework's file names" : "the plug-in's state")
                      << " can't hold; rename it\n";
            return false;
        }
    return true;
}

// One render, step by step: the outputs opened first, then the state and the input
// read, the plug-in loaded and set up, the audio rendered into the outputs, and the
// outputs committed once what was printed is known to be written.
class Render
{
public:
    explicit Render(const Request& request) : r(request) { stateOutFile.label = "--state-out: "; }

    int run()
    {
        if (!openOutputs() || !checkInputFiles() || !readState() || !openInput() || !checkLength()
            || !checkChanges())
            return 1;
        makeSource();
        if (!loadPlugin() || !setUpPlugin() || !renderAudio() || !writeState())
            return 1;
        return commit();
    }

private:
    juce::File file(const std::string& path) const { return cwd.getChildFile(fromUtf8(path)); }

    bool stop(const juce::String& message)
    {
        if (console)
            console->endProgress();
        fail(message);
        return false;
    }

    // The outputs first, before anything runs: neither may be a folder, an input, the
    // other output or inside the plug-in's bundle, nor what standard output goes into,
    // and each gets its temporary file beside it now. What --plugin names is looked at
    // first, so that a folder given by mistake is reported as no plug-in rather than as
    // holding the outputs.
    bool openOutputs()
    {
        if (const auto wrong = velvane::host::bundleProblem(file(r.pluginPath)); wrong.isNotEmpty())
            return stop(wrong);
        inputs = { r.pluginPath, r.capture, r.ir, r.stateIn };
        if (r.hasInput())
            inputs.push_back(r.files[0]);
        if (!r.stateOut.empty() && velvane::io::namesStandardOutput(r.stateOut)
            && velvane::io::namesStandardOutput(r.output()))
            return stop("the output and --state-out can't both go to standard output");
        for (const auto& output : { r.output(), r.stateOut })
            if (!output.empty() && !velvane::io::namesStandardOutput(output) && velvane::io::isInside(output, r.pluginPath))
                return stop((output == r.stateOut ? "--state-out: " : "") + fromUtf8(output) + " is inside the plug-in "
                            + fromUtf8(r.pluginPath));
        if (!out.open(r.output(), inputs, problem))
            return stop(fromUtf8(problem));
        if (!r.stateOut.empty() && !out.isStream() && velvane::io::sameFile(r.stateOut, r.output()))
            return stop("--state-out " + fromUtf8(r.stateOut) + " is the same file as the output " + fromUtf8(r.output()));
        if (!r.stateOut.empty() && !stateOutFile.open(r.stateOut, inputs, problem))
            return stop(fromUtf8(problem));
        return true;
    }

    // The files the plug-in reads: regular files it may read.
    bool checkInputFiles()
    {
        for (const NamedFile f : { NamedFile { "--capture", r.capture }, NamedFile { "--ir", r.ir },
                                   NamedFile { "--state-in", r.stateIn } })
            if (!f.path.empty())
                if (const auto why = velvane::io::inputProblem(f.path); !why.empty())
                    return stop(juce::String(f.option) + " " + fromUtf8(f.path) + ": " + fromUtf8(why));
        return true;
    }

    // A state, and the files it names for the plug-in to read, which are inputs too:
    // neither an output nor what standard output goes into.
    bool readState()
    {
        if (r.stateIn.empty())
            return true;
        std::string bytes;
        if (!velvane::io::readWholeFile(r.stateIn, kMaxStateBytes, bytes, problem))
            return stop("--state-in " + fromUtf8(r.stateIn) + ": " + fromUtf8(problem));
        savedState.append(bytes.data(), bytes.size());
        if (const auto wrong = velvane::host::checkSavedState(savedState); wrong.isNotEmpty())
            return stop("--state-in " + fromUtf8(r.stateIn) + ": " + wrong);
        for (const auto& [what, named] : velvane::host::filesNamedInState(savedState))
        {
            const auto suffix = " is " + what + " that --state-in " + fromUtf8(r.stateIn) + " names";
            for (const auto& output : { r.output(), r.stateOut })
                if (!output.empty() && !velvane::io::namesStandardOutput(output)
                    && velvane::io::sameFile(output, named.toStdString()))
                    return stop((output == r.stateOut ? "--state-out: " : "") + fromUtf8(output) + suffix);
            if (velvane::io::isStandardOutputFile(named.toStdString()))
                return stop("standard output" + suffix);
        }
        return true;
    }

    // The input file's header: its rate and length, known before any sample is read.
    bool openInput()
    {
        if (r.hasInput())
        {
            if (!reader.open(r.files[0], problem))
                return stop(fromUtf8(problem));
            if (!reader.lengthNote().empty())
                note(fromUtf8(reader.lengthNote()));
            if (reader.channels() > 2)
                note(fromUtf8(velvane::io::droppedChannelsNote(r.files[0], reader.channels())));
            if (r.rate == 0)
                rate = reader.sampleRate();
            else if (std::abs(r.rate - reader.sampleRate()) > 0.5)
                return stop("--rate differs from the input file's rate; resample the file first");
            frames = static_cast<std::int64_t>(reader.frames());
        }
        if (rate <= 0.0)
            rate = r.rate > 0 ? r.rate : 48000.0;
        if (!r.hasInput())
            frames = velvane::host::riffFrames(rate, r.riffLength());
        return true;
    }

    // Whether the longest output this run can write fits in a WAV file.
    bool checkLength()
    {
        longestTail = velvane::render::framesOf(r.tailSeconds >= 0.0 ? r.tailSeconds : kMaxTail, rate);
        if (static_cast<std::uint64_t>(frames) + static_cast<std::uint64_t>(longestTail)
            <= velvane::io::FloatWavWriter::maxFrames(r.channels))
            return true;
        return stop("the output would be too long for a WAV file (4 GiB): " + juce::String(frames + longestTail)
                    + " frames of " + juce::String(r.channels) + " channels, with "
                    + (r.tailSeconds >= 0.0 ? "" : "up to ") + juce::String(longestTail / rate, 1) + " s of tail; "
                    + fromUtf8(shorterOutput(frames, rate, r.channels)));
    }

    // Every --at lands on a sample of the input.
    bool checkChanges()
    {
        for (const auto& change : r.changes)
            if (change.seconds * rate >= frames - 0.5)
                return stop("--at " + fromUtf8(change.time) + ": " + fromUtf8(lastSampleText(frames, rate)));
        return true;
    }

    // The input, read in pieces as the render goes: the file's first two channels, or
    // the test riff.
    void makeSource()
    {
        source.frames = frames;
        if (r.hasInput())
        {
            source.name = r.files[0];
            source.channels = std::min(reader.channels(), 2);
            source.read = [this](float* const* into, int n, std::string& why) {
                return reader.readNext(into, source.channels, static_cast<std::uint64_t>(n), why);
            };
            return;
        }
        riff = velvane::host::makeRiff(rate, r.riffLength());
        source.read = [this, at = 0](float* const* into, int n, std::string&) mutable {
            std::copy_n(riff.getReadPointer(0, at), n, into[0]);
            at += n;
            return true;
        };
    }

    bool loadPlugin()
    {
        juce::String error;
        plugin = velvane::host::loadPlugin(file(r.pluginPath), rate, r.block, error);
        if (plugin == nullptr)
            return stop(error);
        return true;
    }

    // The state first; then a preset, a capture and an impulse response reach the
    // plug-in as a host can reach them: the preset through the hosted parameters (and its
    // index through the state), the two files through the plug-in's saved state, as when
    // a project that uses them is opened. --set values are applied last, so they win.
    // The plug-in is then prepared, offline, and settles; its latency is read then.
    bool setUpPlugin()
    {
        juce::String error;
        if (!r.stateIn.empty())
        {
            plugin->setStateInformation(savedState.getData(), static_cast<int>(savedState.getSize()));
            // The plug-in keeps a restored state whose impulse response can't be played
            // and plays the first built-in cabinet for "Custom IR" meanwhile; so does the
            // render.
            juce::String irPath;
            if (const auto wrong = velvane::host::impulseResponseProblem(*plugin, irPath); wrong.isNotEmpty())
                note("--state-in " + fromUtf8(r.stateIn) + " names the impulse response " + irPath
                     + ", which can't be played (" + wrong
                     + "): as in the plug-in, \"Custom IR\" plays the first built-in cabinet instead");
        }
        if (r.preset >= 0 && !velvane::host::applyFactoryPreset(*plugin, r.preset, error))
            return stop("--preset: " + error);
        if (!r.capture.empty() && !velvane::host::restoreCapture(*plugin, file(r.capture), error))
            return stop("--capture " + fromUtf8(r.capture) + ": " + error);
        if (!r.ir.empty() && !velvane::host::restoreImpulseResponse(*plugin, file(r.ir), error))
            return stop("--ir " + fromUtf8(r.ir) + ": " + error);
        if (!r.ir.empty())
            for (const auto& said : velvane::host::impulseResponseNotes(file(r.ir), static_cast<float>(kQuietDb)))
                note("--ir " + fromUtf8(r.ir) + ": " + said);
        for (const auto& s : r.sets)
            velvane::host::setNormalised(*velvane::host::findParameter(*plugin, s.id), s.normalised);

        // An offline render: the plug-in may take its time at block boundaries.
        plugin->setNonRealtime(true);
        if (!velvane::host::prepare(*plugin, r.channels, rate, r.block))
            return stop("the plug-in refused " + juce::String(r.channels) + " channels");
        // The latency is read once the plug-in has settled, a capture loaded meanwhile
        // included.
        velvane::host::settle(*plugin, r.channels, rate, r.block);
        console.emplace("velvane-render");
        if (out.isStream() || stateOutFile.isStream())
            console->statusToError();
        console->status("latency: " + std::to_string(plugin->getLatencySamples()));
        console->status("parameters: " + std::to_string(plugin->getParameters().size()));
        return true;
    }

    // The audio, aligned with the input, with its tail, into the output.
    bool renderAudio()
    {
        velvane::render::Job job;
        job.channels = r.channels;
        job.block = r.block;
        job.rate = rate;
        job.fixedTail = r.tailSeconds >= 0.0 ? longestTail : -1;
        job.latency = plugin->getLatencySamples();
        for (const auto& change : r.changes)
        {
            const auto sample = std::llround(change.seconds * rate);
            job.automation.push_back({ sample, velvane::host::findParameter(*plugin, change.setting.id),
                                       change.setting.normalised });
            job.changes.push_back({ sample, "--at " + change.time + " " + change.assignment });
        }
        velvane::render::Outcome outcome;
        if (!writer.start(out, r.channels, rate, problem)
            || !velvane::render::renderStream(*plugin, job, source, writer, *console, outcome, problem)
            || !writer.finish(problem))
            return stop(fromUtf8(problem));
        console->status("input peak: " + outcome.inputPeak.text());
        if (outcome.cut)
            console->note("the output is still above " + juce::String(kQuietDb, 0).toStdString() + " dBFS "
                         + juce::String(kMaxTail, 0).toStdString()
                         + " s after the input's end: the tail stops there (--tail sets its length)");
        console->status("tail: " + juce::String(static_cast<double>(outcome.tailFrames) / rate, 3).toStdString() + " s");
        return true;
    }

    // The plug-in's state after the render, into --state-out; the plug-in is done with.
    bool writeState()
    {
        if (!r.stateOut.empty())
        {
            juce::MemoryBlock state;
            plugin->getStateInformation(state);
            if (!stateOutFile.write(state.getData(), state.getSize(), problem))
                return stop(fromUtf8(problem));
        }
        plugin->releaseResources();
        plugin.reset();
        console->status("output peak: " + writer.peak().text());
        if (const auto nonFinite = writer.nonFiniteNote(); !nonFinite.empty())
            console->note(nonFinite);
        return true;
    }

    // Both outputs are complete: they replace their targets together, or neither does,
    // once what was printed is known to have been written.
    int commit()
    {
        if (!velvane::cli::standardOutputWritten("velvane-render"))
            return 1;
        std::vector<velvane::io::OutputFile*> outputs { &out };
        if (!r.stateOut.empty())
            outputs.push_back(&stateOutFile);
        if (!velvane::io::commitAll(outputs, problem))
            return fail(fromUtf8(problem));
        return 0;
    }

    const Request& r;
    const juce::File cwd = juce::File::getCurrentWorkingDirectory();
    std::string problem;
    std::vector<std::string> inputs;
    velvane::io::OutputFile out, stateOutFile;
    std::optional<velvane::io::Console> console; // from the plug-in's latency on
    juce::MemoryBlock savedState;
    velvane::io::AudioFileReader reader;
    double rate = 0.0;
    std::int64_t frames = 0, longestTail = 0;
    velvane::render::Source source;
    juce::AudioBuffer<float> riff;
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    velvane::io::FloatWavWriter writer;
};

int run(int argc, char** argv)
{
    velvane::host::Session session;
    const velvane::host::ParameterLayout layout;
    Request request;
    if (const auto exit = readCommandLine(argc, argv, layout, request))
        return *exit;
    if (const auto simd = velvane::cli::unknownSimdNote(); !simd.empty())
        note(fromUtf8(simd));
    if (!namesAreUnicode(request))
        return 1;
    if (request.listParameters)
    {
        juce::String error;
        const auto cwd = juce::File::getCurrentWorkingDirectory();
        auto plugin = velvane::host::loadPlugin(cwd.getChildFile(fromUtf8(request.pluginPath)), 48000.0, 512, error);
        if (plugin == nullptr)
            return fail(error);
        std::cout << velvane::host::parameterList(*plugin, layout);
        return velvane::cli::standardOutputWritten("velvane-render") ? 0 : 1;
    }
    return Render(request).run();
}
} // namespace

int main(int argc, char** argv)
{
    // Before anything opens a file, and before the framework and the plug-in start their
    // threads, which inherit the signal mask.
    if (!velvane::io::openStandardStreams())
        return 1;
    velvane::io::takeEndingSignals();
    return velvane::cli::guarded("velvane-render", [&] { return run(argc, argv); });
}
