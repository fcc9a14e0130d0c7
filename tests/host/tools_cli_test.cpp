// The tools' command lines, each tool run as its own process in a fresh, empty working
// folder: --help answers on standard output, a wrong command line is refused on standard
// error, and neither leaves a file or folder behind. Then one table of what the tools do
// with the files and mistakes users give them: what each refusal says, and that no file
// is lost or left half written; and names that are not UTF-8. Then signals: one sent as
// a tool's first file appears, and to the project's script. Then what the render
// writes: aligned with its input, with the tail rung out; its list of parameters; and
// its --at, which changes a parameter through the VST3 boundary on a given sample.
#include "AudioFileBytes.h"
#include "JuceTestSupport.h"
#include "plugin/ParamIDs.h"
#include "tests/nam/model_writer.h"
#include "tools/io/AudioFile.h"
#include "tools/io/ModelFileProblem.h"
#include "tools/render/PluginHost.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <string.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{
struct Result
{
    int exit = -1;
    std::string out, err;
};

std::string quoted(const std::string& text)
{
    std::string q = "'";
    for (char c : text)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class ToolCommandLine : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root = juce::File::getSpecialLocation(juce::File::tempDirectory)
                   .getNonexistentChildFile("velvane-tool-cli", "", false);
        ASSERT_TRUE(root.getChildFile("work").createDirectory().wasOk());
    }
    void TearDown() override { root.deleteRecursively(); }

    // Runs `tool` with `args` in the working folder; its output streams are kept outside it.
    // With a `fileSizeLimit` (in the shell's blocks) the tool can't write a longer file, as
    // on a full disk; with a `memoryLimit` (in KiB) it can't take more memory. Its standard
    // input is empty, or a pipe when `pipedInput`. It runs in the folder `within` of the
    // working folder when given. `redirect` follows the shell's redirections of its streams
    // and so overrides them: ">/dev/full" (a full device, which takes no byte), ">&-" (a
    // descriptor closed), ">>in.wav" (into a file of the working folder). A tool that
    // hangs is ended after five minutes (exit 124).
    Result run(const std::string& tool, const std::vector<std::string>& args, int fileSizeLimit = 0,
               bool pipedInput = false, int memoryLimit = 0, const std::string& within = {},
               const std::string& redirect = {})
    {
        const auto out = root.getChildFile("stdout.txt"), err = root.getChildFile("stderr.txt");
        out.deleteFile();
        std::string command = "timeout -k 10 300 " + quoted(tool);
        for (const auto& a : args)
            command.append(" ").append(quoted(a));
        if (fileSizeLimit > 0)
            command = "(ulimit -f " + std::to_string(fileSizeLimit) + " && exec " + command + ")";
        if (memoryLimit > 0)
            command = "(ulimit -v " + std::to_string(memoryLimit) + " && exec " + command + ")";
        command += " >" + quoted(out.getFullPathName().toStdString()) + " 2>" + quoted(err.getFullPathName().toStdString())
                   + (pipedInput ? "" : " </dev/null") + (redirect.empty() ? "" : " " + redirect);
        if (pipedInput)
            command = "printf 'RIFF' | " + command;
        command = "cd " + quoted(work().getFullPathName().toStdString() + (within.empty() ? "" : "/" + within)) + " && "
                  + command;
        const int status = std::system(command.c_str());
        Result r;
        r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = out.loadFileAsString().toStdString();
        r.err = err.loadFileAsString().toStdString();
        return r;
    }

    // What the last run left in the working folder.
    juce::StringArray written() const
    {
        juce::StringArray names;
        for (const auto& f : work().findChildFiles(juce::File::findFilesAndDirectories, false, "*",
                                                   juce::File::FollowSymlinks::no))
            names.add(f.getFileName());
        return names;
    }

    juce::File work() const { return root.getChildFile("work"); }

    juce::File root;
};

struct Tool
{
    const char* name;
    std::string path;
    std::vector<std::string> lead {}; // arguments given before a case's own
};

std::string described(const Tool& tool, const std::vector<std::string>& args)
{
    std::string text = tool.name;
    for (const auto& a : args)
        text += " " + a;
    return text;
}

const Tool render { "velvane-render", VELVANE_RENDER_PATH };
const Tool snapshot { "velvane-snapshot", VELVANE_SNAPSHOT_PATH };
const Tool gallery { "velvane-gallery", VELVANE_GALLERY_PATH };
const Tool namrun { "namrun", VELVANE_NAMRUN_PATH };
// The render tool with the built plug-in, and the project's entry script.
const Tool hosted { "velvane-render", VELVANE_RENDER_PATH, { "--plugin", VELVANE_VST3_PATH } };
const Tool script { "velvane", VELVANE_SCRIPT_PATH };
// namrun and the render with a vector kernel tier asked for by a name that is none.
const Tool simdAskedWrongly { "namrun", "env", { "VELVANE_SIMD=avx3", VELVANE_NAMRUN_PATH } };
const Tool renderSimdAskedWrongly { "velvane-render", "env",
                                    { "VELVANE_SIMD=avx3", VELVANE_RENDER_PATH, "--plugin", VELVANE_VST3_PATH } };

TEST_F(ToolCommandLine, HelpPrintsTheUsageAndWritesNothing)
{
    struct Case
    {
        const Tool& tool;
        std::vector<std::string> args;
    };
    // --help wins over a command line that would otherwise run and write.
    const Case cases[] = {
        { render, { "--help" } },
        { render, { "-h" } },
        { render, { "--plugin", VELVANE_VST3_PATH, "out.wav", "--help" } },
        { snapshot, { "--help" } },
        { snapshot, { "-h", "out.png" } },
        { gallery, { "--help" } },
        { gallery, { "-h" } },
        { namrun, { "--help" } },
        { namrun, { "-h", "--verbose" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(described(c.tool, c.args));
        const auto r = run(c.tool.path, c.args);
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_THAT(r.out, testing::StartsWith(std::string("usage: ") + c.tool.name));
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(written().isEmpty()) << written().joinIntoString(", ").toStdString();
    }
}

TEST_F(ToolCommandLine, UnknownOptionsAndMissingValuesAreRefusedAndWriteNothing)
{
    struct Case
    {
        const Tool& tool;
        std::vector<std::string> args;
        std::string message;
    };
    const std::string plugin = VELVANE_VST3_PATH;
    const Case cases[] = {
        { render, { "--plugin", plugin, "--bogus", "out.wav" }, "unknown option --bogus" },
        { render, { "--plugin", plugin, "-x", "out.wav" }, "unknown option -x" },
        { render, { "--plugin", plugin, "out.wav", "--block" }, "--block wants a value" },
        { render, { "--plugin", plugin, "out.wav", "--at", "1" }, "--at wants 2 values" },
        { render, { "--plugin", plugin, "--block", "many", "out.wav" }, "--block wants a whole number" },
        { render, { "--plugin", plugin, "--channels", "3", "out.wav" }, "--channels wants a whole number from 1 to 2" },
        { render, { "--plugin", plugin, "--set", "volume=3", "out.wav" }, "unknown parameter: volume" },
        { render, { "out.wav" }, "--plugin is needed" },
        { snapshot, { "out.png", "--bogus" }, "unknown option --bogus" },
        { snapshot, { "out.png", "--width" }, "--width wants a value" },
        { snapshot, { "out.png", "--width", "10" }, "--width wants a whole number" },
        { snapshot, { "out.png", "--preset", "99" }, "--preset wants a whole number" },
        { gallery, { "--bogus" }, "unknown option --bogus" },
        { gallery, { "-" }, "unknown option -" },
        { gallery, { "a", "b" }, "one output folder only" },
        { namrun, { "m.nam", "in.wav", "out.wav", "--bogus" }, "unknown option --bogus" },
        { namrun, { "m.nam", "in.wav", "out.wav", "--block" }, "--block wants a value" },
        { namrun, { "m.nam", "in.wav", "out.wav", "--block", "0" }, "--block wants a whole number from 1" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(described(c.tool, c.args));
        const auto r = run(c.tool.path, c.args);
        EXPECT_EQ(r.exit, 2);
        EXPECT_THAT(r.err, testing::StartsWith(std::string(c.tool.name) + ": " + c.message));
        EXPECT_THAT(r.err, testing::HasSubstr(std::string("usage: ") + c.tool.name));
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(written().isEmpty()) << written().joinIntoString(", ").toStdString();
    }
}

// The project's script, with no command, a command it doesn't know or an option the
// demo doesn't know: refused (2) with what was wrong and the usage on standard error,
// nothing on standard output, before anything is built. Help goes to standard output.
TEST_F(ToolCommandLine, TheScriptSaysWhatItDoesNotKnow)
{
    struct Case
    {
        std::vector<std::string> args;
        int exit;
        std::string err; // what standard error starts with
        std::string out; // what standard output starts with
    };
    const Case cases[] = {
        { {}, 2, "velvane: no command\nusage: ./velvane", "" },
        { { "bogus" }, 2, "velvane: unknown command bogus\nusage: ./velvane", "" },
        { { "" }, 2, "velvane: unknown command \nusage: ./velvane", "" },
        { { "demo", "--bogus", "out.wav" }, 2, "velvane: demo: unknown option --bogus\nusage: ./velvane", "" },
        { { "--help" }, 0, "", "usage: ./velvane" },
        { { "demo", "-h" }, 0, "", "usage: ./velvane" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto r = run(script.path, c.args);
        EXPECT_EQ(r.exit, c.exit);
        EXPECT_THAT(r.err, testing::StartsWith(c.err));
        EXPECT_THAT(r.out, testing::StartsWith(c.out));
        // Nothing but what is expected: an empty stream stays empty.
        EXPECT_EQ(r.out.empty(), c.out.empty()) << r.out;
        EXPECT_EQ(r.err.empty(), c.err.empty()) << r.err;
        EXPECT_TRUE(written().isEmpty()) << written().joinIntoString(", ").toStdString();
    }
}

// --at is checked before anything runs: a time that is not a number, negative or past
// the input's end, and a setting --set would refuse, are refused with the reason.
TEST_F(ToolCommandLine, RenderRefusesChangesItCannotMake)
{
    struct Case
    {
        std::vector<std::string> at;
        std::string message;
    };
    const Case cases[] = {
        { { "-1", "bypass=1" }, "--at wants a time in seconds, 0 or later: -1" },
        { { "soon", "bypass=1" }, "--at wants a time in seconds, 0 or later: soon" },
        { { "nan", "bypass=1" }, "--at wants a time in seconds, 0 or later: nan" },
        { { "1", "bypass" }, "--at 1 wants ID=VALUE: bypass" },
        { { "1", "volume=1" }, "unknown parameter: volume" },
        { { "1", "bypass=2" }, "--at 1 bypass=2: bypass takes 0 or 1" },
        // The test riff lasts 6 s: its last sample is the latest time taken.
        { { "6", "bypass=1" }, "--at 6: the input's last sample is at 5.99998 s, the latest time --at takes (the input "
                               "ends at 6.000 s)" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.at[0] + " " + c.at[1]);
        const auto r = run(render.path, { "--plugin", VELVANE_VST3_PATH, "--at", c.at[0], c.at[1], "out.wav" });
        EXPECT_NE(r.exit, 0);
        EXPECT_THAT(r.err, testing::StartsWith("velvane-render: " + c.message));
        EXPECT_TRUE(written().isEmpty()) << written().joinIntoString(", ").toStdString();
    }
}

// ---- The files the tools are given -----------------------------------------------------

// A plain WAV file: `format` 1 (PCM) or 3 (float), `bits` per sample, interleaved
// `samples`; its data chunk claims `claimedBytes` when given, else what it holds.
std::string wavFile(int format, int bits, int channels, std::uint32_t rate, const std::vector<double>& samples,
                    std::int64_t claimedBytes = -1)
{
    velvane::test::WavShape shape;
    shape.tag = format;
    shape.bits = bits;
    shape.channels = channels;
    shape.rate = rate;
    if (claimedBytes >= 0)
        shape.dataSize = static_cast<std::uint32_t>(claimedBytes);
    return velvane::test::wav(shape, velvane::test::encode(samples, bits, format == 3, true, true));
}

// `frames` frames of `channels` channels, each channel a 1 kHz sine at 48 kHz of its
// own amplitude (the last amplitude for channels beyond the list).
std::vector<double> tone(int frames, int channels, std::vector<double> amplitudes)
{
    std::vector<double> samples;
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            samples.push_back(amplitudes[std::min<size_t>(c, amplitudes.size() - 1)]
                              * std::sin(2.0 * 3.14159265358979 * 1000.0 * i / 48000.0));
    return samples;
}

std::string bytesOf(const juce::MemoryBlock& block)
{
    return block.isEmpty() ? std::string() : std::string(static_cast<const char*>(block.getData()), block.getSize());
}

// A state as the render tool saves it: the hosted instance's own, after `edit`.
std::string hostedState(const std::function<void(juce::AudioPluginInstance&)>& edit)
{
    juce::String error;
    auto plugin = velvane::host::loadPlugin(juce::File(VELVANE_VST3_PATH), 48000.0, 512, error);
    EXPECT_NE(plugin, nullptr) << error;
    if (plugin == nullptr)
        return {};
    edit(*plugin);
    juce::MemoryBlock block;
    plugin->getStateInformation(block);
    return bytesOf(block);
}

struct Fixture
{
    enum Kind
    {
        file,
        folder,
        lockedFolder, // a folder in which no file can be created
        lockedHolding, // a locked folder holding a file out.wav of `bytes` that anyone may write
        link,         // a symbolic link to `bytes`
        readOnly,     // a file of `bytes`, write-protected (mode 444)
        othersFile,   // a file of `bytes` that belongs to another user (mode 644)
        unreadable,   // a file of `bytes` that no one may read (mode 000)
        fifo,         // a named pipe
        bundle,       // a copy of the built plug-in's bundle
        sparse,       // `bytes`, then zeros up to `size` bytes, without writing them
        namingState   // a saved state that names the working folder's in.wav as its
                      // impulse response and lstm.nam as its capture, made after them
    } kind = file;
    std::string bytes;
    std::uint64_t size = 0;
};

// The copied bundle's library, from the bundle's folder.
const char* const kBundleLibrary = "Contents/x86_64-linux/Velvane.so";

// An AIFF file of 16-bit mono samples at 48 kHz, its header shaped by `shape`.
std::string aiffFile(const std::vector<double>& samples, const std::function<void(velvane::test::AiffShape&)>& shape)
{
    velvane::test::AiffShape s;
    s.channels = 1;
    s.rate = 48000;
    shape(s);
    return velvane::test::aiff(s, velvane::test::encode(samples, 16, false, false, false));
}

const std::map<std::string, Fixture>& fixtures()
{
    static const std::map<std::string, Fixture> made = [] {
        using nam_test::json;
        std::map<std::string, Fixture> f;
        const std::string in = wavFile(1, 16, 2, 48000, tone(12000, 2, { 0.5 }));
        f["in.wav"] = { Fixture::file, in };
        f["right.wav"] = { Fixture::file, wavFile(1, 16, 2, 48000, tone(12000, 2, { 0.0, 0.5 })) };
        f["quad.wav"] = { Fixture::file, wavFile(1, 16, 4, 48000, tone(1000, 4, { 0.5 })) };
        // 1,000 frames under a header that claims 10,000,000.
        f["claims.wav"] = { Fixture::file, wavFile(1, 16, 1, 48000, tone(1000, 1, { 0.5 }), 20000000) };
        f["rate1.wav"] = { Fixture::file, wavFile(1, 16, 1, 1, tone(100, 1, { 0.5 })) };
        f["rate1M.wav"] = { Fixture::file, wavFile(1, 16, 1, 1000000, tone(100, 1, { 0.5 })) };
        f["f64.wav"] = { Fixture::file, wavFile(3, 64, 1, 48000, tone(100, 1, { 0.5 })) };
        f["truncated.wav"] = { Fixture::file, in.substr(0, 30) };
        f["empty.wav"] = { Fixture::file, "" };
        f["zeros.wav"] = { Fixture::file, wavFile(3, 32, 1, 48000, std::vector<double>(100, 0.0)) };
        std::vector<double> nan = tone(100, 1, { 0.5 });
        nan[3] = std::numeric_limits<double>::quiet_NaN();
        f["nan.wav"] = { Fixture::file, wavFile(3, 32, 1, 48000, nan) };
        std::mt19937 random(7);
        std::string junk;
        for (int i = 0; i < 300; ++i)
            junk.push_back(static_cast<char>(random() & 0xff));
        f["junk.bin"] = { Fixture::file, junk };
        f["old.wav"] = { Fixture::file, "an earlier render" };
        f["old.png"] = { Fixture::file, "an earlier picture" };
        f["folder"] = { Fixture::folder, {} };
        f["folder.png"] = { Fixture::folder, {} };
        f["locked"] = { Fixture::lockedFolder, {} };
        f["link.wav"] = { Fixture::link, "in.wav" };

        const std::string state = hostedState([](juce::AudioPluginInstance&) {});
        f["state.bin"] = { Fixture::file, state };
        f["truncated.state"] = { Fixture::file, state.substr(0, state.size() / 2) };
        f["plain.xml"] = { Fixture::file, "<?xml version=\"1.0\"?>\n<VELVANE/>\n" };
        // A state naming an impulse response that has gone since.
        f["ir-gone.state"] = { Fixture::file, hostedState([](juce::AudioPluginInstance& plugin) {
                                   const auto ir = juce::File::getSpecialLocation(juce::File::tempDirectory)
                                                       .getNonexistentChildFile("velvane-gone", ".wav", false);
                                   std::vector<double> decay(2000);
                                   for (size_t i = 0; i < decay.size(); ++i)
                                       decay[i] = std::exp(-static_cast<double>(i) / 200.0) * (i % 2 == 0 ? 1.0 : -0.5);
                                   const auto bytes = wavFile(3, 32, 1, 48000, decay);
                                   ASSERT_TRUE(ir.replaceWithData(bytes.data(), bytes.size()));
                                   juce::String error;
                                   EXPECT_TRUE(velvane::host::restoreImpulseResponse(plugin, ir, error)) << error;
                                   ir.deleteFile();
                               }) };

        nam_test::LstmShape mono;
        auto lstm = nam_test::lstm_document(mono);
        f["lstm.nam"] = { Fixture::file, lstm.text() };
        lstm.sample_rate = 8000.0;
        f["lstm8k.nam"] = { Fixture::file, lstm.text() };
        nam_test::LstmShape stereo;
        stereo.input_size = 2;
        stereo.in_channels = 2;
        f["stereo.nam"] = { Fixture::file, nam_test::lstm_document(stereo).text() };
        f["bad.nam"] = { Fixture::file, "{" };
        // Eight taps at the largest single-precision weights: past the float range.
        nam_test::LinearShape huge;
        huge.bias = false;
        auto linear = nam_test::linear_document(huge, std::vector<float>(8, 3.0e38f));
        linear.sample_rate.reset();
        f["huge.nam"] = { Fixture::file, linear.text() };
        // A weight past the single-precision range, which the loader refuses.
        auto overflow = linear.to_json();
        overflow["weights"][0] = 1.0e39;
        f["overflow.nam"] = { Fixture::file, overflow.dump() };

        // Hostile and unfinished headers, lying sizes, what is not a file.
        const auto recording = tone(24000, 1, { 0.5 });
        velvane::test::WavShape unsized;
        unsized.channels = 1;
        unsized.riffSize = 0;
        unsized.dataSize = 0;
        f["unsized.wav"] = { Fixture::file, velvane::test::wav(unsized, velvane::test::encode(recording, 16, false, true, true)) };
        // Only the data chunk's size left at 0, under a whole-file size filled in.
        unsized.riffSize.reset();
        f["unfilled.wav"] = { Fixture::file, velvane::test::wav(unsized, velvane::test::encode(recording, 16, false, true, true)) };
        const std::string annotation = velvane::test::Bytes().tag("ANNO").be(400, 4).raw(std::string(400, 'a')).text;
        f["lying.aiff"] = { Fixture::file, aiffFile(tone(2400, 1, { 0.5 }), [&](velvane::test::AiffShape& a) {
                                a.frames = 4800;
                                a.after = annotation;
                            }) };
        f["unsized.aiff"] = { Fixture::file, aiffFile(recording, [](velvane::test::AiffShape& a) {
                                  a.frames = 0;
                                  a.soundSize = 0;
                              }) };
        f["channels.aiff"] = { Fixture::file, aiffFile({}, [](velvane::test::AiffShape& a) {
                                   a.channels = 65535;
                                   a.frames = 1000000;
                               }) };
        velvane::test::WavShape manyChannels;
        manyChannels.channels = 16383;
        f["channels.wav"] = { Fixture::file, velvane::test::wav(manyChannels, "") };
        // 8-bit mono at 192 kHz, 537,000,000 frames: no more than the tools read, but more
        // than a stereo float WAV holds.
        velvane::test::WavShape longShape;
        longShape.bits = 8;
        longShape.channels = 1;
        longShape.rate = 192000;
        longShape.dataSize = 537000000;
        f["long.wav"] = { Fixture::sparse, velvane::test::wav(longShape, ""), 44 + 537000000ull };
        // 16-bit mono, 60,000,000 frames: more than a tool could hold under a memory limit.
        velvane::test::WavShape bigShape;
        bigShape.channels = 1;
        bigShape.dataSize = 120000000;
        f["big.wav"] = { Fixture::sparse, velvane::test::wav(bigShape, ""), 44 + 120000000ull };
        f["-x.wav"] = { Fixture::file, in };
        // An odd-sized list before the data without its pad byte, as many writers leave
        // it; a chunk whose name is not printable claiming more than the file holds.
        velvane::test::WavShape unpadded;
        unpadded.before = velvane::test::Bytes().tag("LIST").le(5, 4).raw("INFOx").text;
        f["odd.wav"] = { Fixture::file, velvane::test::wav(unpadded, velvane::test::encode(tone(1000, 2, { 0.5 }), 16, false, true, true)) };
        velvane::test::WavShape unnamed;
        unnamed.before = velvane::test::Bytes().raw("\x0b\xe9\x0a\xe9").le(2450166282u, 4).text;
        f["unnamed.wav"] = { Fixture::file, velvane::test::wav(unnamed, velvane::test::encode(tone(1000, 2, { 0.5 }), 16, false, true, true)) };
        // No frames at all; one frame past a second at 48 kHz.
        f["nothing.wav"] = { Fixture::file, wavFile(1, 16, 1, 48000, {}) };
        f["second.wav"] = { Fixture::file, wavFile(1, 16, 1, 48000, tone(48001, 1, { 0.5 })) };
        f["locked.wav"] = { Fixture::readOnly, "an earlier render" };
        f["locked.png"] = { Fixture::readOnly, "an earlier picture" };
        f["cab-0.png"] = { Fixture::readOnly, "an earlier picture" }; // one of the gallery's
        f["theirs.bin"] = { Fixture::othersFile, "another user's state" };
        f["secret.nam"] = { Fixture::unreadable, lstm.text() };
        f["secret.wav"] = { Fixture::unreadable, in };
        f["fifo"] = { Fixture::fifo, {} };
        f["Velvane.vst3"] = { Fixture::bundle, {} };
        auto typed = nam_test::lstm_document(mono).to_json();
        typed["config"]["hidden_size"] = "8";
        f["typed.nam"] = { Fixture::file, typed.dump() };
        f["names.state"] = { Fixture::namingState, {} };

        // Files that say what they are in their own terms.
        velvane::test::WavShape rf64;
        rf64.rf64 = true;
        f["rf64.wav"] = { Fixture::file, velvane::test::wav(rf64, velvane::test::encode(tone(12000, 2, { 0.5 }), 16, false, true, true)) };
        // A list before the data whose size runs past the file's end.
        velvane::test::WavShape listed;
        listed.before = velvane::test::Bytes().tag("LIST").le(1000000, 4).raw("INFO").text;
        f["list.wav"] = { Fixture::file, velvane::test::wav(listed, velvane::test::encode(tone(1000, 2, { 0.5 }), 16, false, true, true)) };
        // Impulse responses: a decay at -200 dB, and one of two seconds.
        std::vector<double> decay(2000), faint(2000), longer(96000, 0.0);
        for (size_t i = 0; i < decay.size(); ++i)
            decay[i] = std::exp(-static_cast<double>(i) / 200.0) * (i % 2 == 0 ? 1.0 : -0.5);
        for (size_t i = 0; i < decay.size(); ++i)
            faint[i] = decay[i] * 1.0e-10;
        std::copy(decay.begin(), decay.end(), longer.begin());
        f["quiet-ir.wav"] = { Fixture::file, wavFile(3, 32, 1, 48000, faint) };
        f["long-ir.wav"] = { Fixture::file, wavFile(1, 16, 1, 48000, longer) };
        f["large.nam"] = { Fixture::sparse, "{", velvane::io::kMaxModelFileBytes + 1 };
        f["nul.nam"] = { Fixture::file, std::string(100, '\0') };
        f["loop.wav"] = { Fixture::link, "loop.wav" };
        f["dangling"] = { Fixture::link, "nowhere/pictures" };
        f["ro"] = { Fixture::lockedHolding, "an earlier render" };
        // 8-bit mono at 192 kHz, 536,000,000 frames: a stereo float WAV holds them, but not
        // with 30 s of tail.
        velvane::test::WavShape nearShape = longShape;
        nearShape.dataSize = 536000000;
        f["near.wav"] = { Fixture::sparse, velvane::test::wav(nearShape, ""), 44 + 536000000ull };
        return f;
    }();
    return made;
}

// A case of the table: a tool run in a working folder that holds only the fixtures
// `given`. `words` must appear in what it printed (standard error, then standard
// output); afterwards the folder holds exactly the fixtures, untouched, and the files
// `written`: new or replaced, each what the tool writes (a float WAV of `frames` frames
// when given, a PNG image, a saved state).
struct FileCase
{
    const Tool& tool;
    std::vector<std::string> args;
    std::vector<std::string> given;
    int exit;
    std::vector<std::string> words;
    std::vector<std::string> written {};
    int frames = -1;
    int fileSizeLimit = 0; // in the shell's blocks of 512 or 1024 bytes
    std::vector<std::string> absent {}; // words that must not appear
    bool pipedInput = false;            // standard input is a pipe (else empty)
    int memoryLimit = 0;                // in KiB
    std::string redirect {};            // the tool's streams redirected: ">/dev/full", "2>&-", ">>in.wav"
};

class ToolFiles : public ToolCommandLine
{
protected:
    // Makes `name` in the empty working folder; false when this machine can't have it
    // (a locked folder for a user whom no permission stops).
    bool make(const std::string& name)
    {
        const auto& fixture = fixtures().at(name);
        const auto file = work().getChildFile(name);
        switch (fixture.kind)
        {
        case Fixture::file: // (the framework's replaceWithData deletes a file for no bytes)
            return fixture.bytes.empty() ? file.create().wasOk()
                                         : file.replaceWithData(fixture.bytes.data(), fixture.bytes.size());
        case Fixture::folder:
            return file.createDirectory().wasOk();
        case Fixture::lockedFolder:
        case Fixture::lockedHolding:
        {
            const auto inside = file.getChildFile("out.wav");
            if (!file.createDirectory().wasOk()
                || (fixture.kind == Fixture::lockedHolding
                    && (!inside.replaceWithData(fixture.bytes.data(), fixture.bytes.size())
                        || ::chmod(inside.getFullPathName().toRawUTF8(), 0666) != 0))
                || ::chmod(file.getFullPathName().toRawUTF8(), 0555) != 0)
                return false;
            const auto probe = file.getChildFile("probe");
            const bool locked = !probe.create().wasOk();
            probe.deleteFile();
            return locked;
        }
        case Fixture::link:
            return ::symlink(fixture.bytes.c_str(), file.getFullPathName().toRawUTF8()) == 0;
        case Fixture::readOnly:
            return file.replaceWithData(fixture.bytes.data(), fixture.bytes.size())
                   && ::chmod(file.getFullPathName().toRawUTF8(), 0444) == 0;
        case Fixture::othersFile: // only the superuser can give a file away
            return ::geteuid() != 65534 && file.replaceWithData(fixture.bytes.data(), fixture.bytes.size())
                   && ::chown(file.getFullPathName().toRawUTF8(), 65534, 65534) == 0;
        case Fixture::unreadable: // a user whom no permission stops reads it anyway
            return file.replaceWithData(fixture.bytes.data(), fixture.bytes.size())
                   && ::chmod(file.getFullPathName().toRawUTF8(), 0) == 0
                   && ::access(file.getFullPathName().toRawUTF8(), R_OK) != 0;
        case Fixture::fifo:
            return ::mkfifo(file.getFullPathName().toRawUTF8(), 0600) == 0;
        case Fixture::bundle:
            return juce::File(VELVANE_VST3_PATH).copyDirectoryTo(file);
        case Fixture::sparse:
            return file.replaceWithData(fixture.bytes.data(), fixture.bytes.size())
                   && ::truncate(file.getFullPathName().toRawUTF8(), static_cast<off_t>(fixture.size)) == 0;
        case Fixture::namingState:
        {
            const auto state = hostedState([&](juce::AudioPluginInstance& plugin) {
                juce::String error;
                EXPECT_TRUE(velvane::host::restoreImpulseResponse(plugin, work().getChildFile("in.wav"), error)
                            && velvane::host::restoreCapture(plugin, work().getChildFile("lstm.nam"), error))
                    << error;
            });
            return !state.empty() && file.replaceWithData(state.data(), state.size());
        }
        }
        return false;
    }

    // That the fixture `name` is as it was made.
    void checkKept(const std::string& name)
    {
        const auto& fixture = fixtures().at(name);
        const auto file = work().getChildFile(name);
        const auto path = file.getFullPathName().toStdString();
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << name << " has gone";
        switch (fixture.kind)
        {
        case Fixture::file:
        case Fixture::readOnly:
        case Fixture::othersFile:
        case Fixture::unreadable:
        {
            ::chmod(path.c_str(), 0644);
            juce::MemoryBlock block;
            EXPECT_TRUE(file.loadFileAsData(block) && bytesOf(block) == fixture.bytes) << name << " changed";
            break;
        }
        case Fixture::link:
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << name;
            break;
        case Fixture::fifo:
            EXPECT_TRUE(S_ISFIFO(st.st_mode)) << name;
            break;
        case Fixture::sparse:
            EXPECT_TRUE(S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == fixture.size) << name;
            break;
        case Fixture::namingState:
        {
            juce::MemoryBlock block;
            EXPECT_TRUE(file.loadFileAsData(block) && velvane::host::checkSavedState(block).isEmpty()) << name;
            break;
        }
        case Fixture::bundle:
        {
            juce::MemoryBlock copy, built;
            EXPECT_TRUE(file.getChildFile(kBundleLibrary).loadFileAsData(copy)
                        && juce::File(VELVANE_VST3_PATH).getChildFile(kBundleLibrary).loadFileAsData(built)
                        && copy == built)
                << name << "'s library changed";
            EXPECT_EQ(file.findChildFiles(juce::File::findFilesAndDirectories, true).size(),
                      juce::File(VELVANE_VST3_PATH).findChildFiles(juce::File::findFilesAndDirectories, true).size())
                << name << " holds other files";
            break;
        }
        case Fixture::folder:
        case Fixture::lockedFolder:
            EXPECT_TRUE(file.isDirectory() && file.getNumberOfChildFiles(juce::File::findFilesAndDirectories) == 0)
                << name;
            break;
        case Fixture::lockedHolding:
        {
            juce::MemoryBlock block;
            EXPECT_TRUE(file.isDirectory() && file.getNumberOfChildFiles(juce::File::findFilesAndDirectories) == 1
                        && file.getChildFile("out.wav").loadFileAsData(block) && bytesOf(block) == fixture.bytes)
                << name;
            break;
        }
        }
    }

    void emptyWork()
    {
        for (const auto& f : work().findChildFiles(juce::File::findFilesAndDirectories, false, "*",
                                                   juce::File::FollowSymlinks::no))
        {
            if (f.isDirectory() && !f.isSymbolicLink())
            {
                ::chmod(f.getFullPathName().toRawUTF8(), 0755);
                f.deleteRecursively();
            }
            else
                ::unlink(f.getFullPathName().toRawUTF8());
        }
    }

    // What the tool wrote as `name`: the float WAV, the PNG or the state it writes.
    void checkWritten(const std::string& name, int frames)
    {
        const auto file = work().getChildFile(name);
        ASSERT_TRUE(file.existsAsFile()) << name;
        juce::MemoryBlock block;
        ASSERT_TRUE(file.loadFileAsData(block));
        const std::string bytes = bytesOf(block);
        if (fixtures().count(name) != 0)
        {
            EXPECT_NE(bytes, fixtures().at(name).bytes) << name << " was not replaced";
        }
        const auto lower = juce::String(name).toLowerCase();
        if (lower.endsWith(".png"))
            EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n") << name;
        else if (lower.endsWith(".wav"))
        {
            // The extensible format with the float sub-format, then a fact chunk.
            ASSERT_GE(bytes.size(), 80u) << name;
            EXPECT_EQ(bytes.substr(12, 8), std::string("fmt \x28\0\0\0", 8)) << name;
            EXPECT_EQ(bytes.substr(20, 2), "\xfe\xff") << name;
            EXPECT_EQ(bytes.substr(44, 2), std::string("\x03\0", 2)) << name;
            EXPECT_EQ(bytes.substr(60, 4), "fact") << name;
            velvane::io::AudioFileReader reader;
            std::string error;
            ASSERT_TRUE(reader.open(file.getFullPathName().toStdString(), error)) << error;
            EXPECT_EQ(reader.claimedFrames(), reader.frames()) << name;
            std::uint32_t factFrames = 0;
            std::memcpy(&factFrames, bytes.data() + 68, 4);
            EXPECT_EQ(factFrames, reader.frames()) << name;
            if (frames >= 0)
            {
                EXPECT_EQ(reader.frames(), static_cast<std::uint64_t>(frames)) << name;
            }
        }
        else
            EXPECT_EQ(velvane::host::checkSavedState(block), "") << name;
    }
};

// Every tool with the files and mistakes users make: nothing is lost or left half
// written, every refusal says why. Inputs, an existing output and every other fixture
// keep their bytes (a refused or failed run writes nothing, and a write that fails
// midway, at a file-size limit, leaves no partial file, temporary or final); an output
// that is a folder, the same file as an input however it is named, inside the plug-in,
// a file the user could not have written or longer than a WAV file holds is refused
// before anything runs; what is not a regular file is never waited on; headers that lie
// or were never finished are read for what the file holds, with a note; malformed and
// out-of-range parameter values are refused (2) with the parameter's range, the same in
// render and snapshot.
TEST_F(ToolFiles, NothingIsLostAndEveryRefusalSaysWhy)
{
    // clang-format off
    const FileCase cases[] = {
        // A lone file to the demo could be its input: refused before anything is built.
        { script, { "demo", "in.wav" }, { "in.wav" }, 2, { "demo takes no file, or both", "usage: ./velvane" } },

        // A full disk: the old file stays, no partial file is left.
        { hosted, { "in.wav", "old.wav" }, { "in.wav", "old.wav" }, 1, { "can't write old.wav: File too large" }, {}, -1, 16 },
        { hosted, { "--state-out", "old.wav", "in.wav", "out.wav" }, { "in.wav", "old.wav" }, 1, { "can't write" }, {}, -1, 16 },
        { namrun, { "lstm.nam", "in.wav", "old.wav" }, { "lstm.nam", "in.wav", "old.wav" }, 1, { "can't write old.wav: File too large" }, {}, -1, 16 },
        { snapshot, { "--seconds", "0", "old.png" }, { "old.png" }, 1, { "can't write old.png: File too large" }, {}, -1, 16 },

        // Outputs that are inputs or folders, or that can't be created.
        { hosted, { "in.wav", "in.wav" }, { "in.wav" }, 1, { "in.wav is also an input" } },
        { hosted, { "in.wav", "link.wav" }, { "in.wav", "link.wav" }, 1, { "link.wav is the same file as in.wav" } },
        { hosted, { "in.wav", "./in.wav" }, { "in.wav" }, 1, { "./in.wav is the same file as in.wav" } },
        { hosted, { "--state-in", "state.bin", "in.wav", "state.bin" }, { "in.wav", "state.bin" }, 1, { "state.bin is also an input" } },
        { hosted, { "in.wav", "folder" }, { "in.wav", "folder" }, 1, { "folder is a folder" } },
        { hosted, { "--state-out", "folder", "in.wav", "out.wav" }, { "in.wav", "folder" }, 1, { "--state-out: folder is a folder" } },
        { hosted, { "--state-out", "in.wav", "in.wav", "out.wav" }, { "in.wav" }, 1, { "--state-out: in.wav is also an input" } },
        { hosted, { "--state-out", "out.wav", "in.wav", "out.wav" }, { "in.wav" }, 1, { "same file as the output out.wav" } },
        { hosted, { "in.wav", "missing/out.wav" }, { "in.wav" }, 1, { "can't write missing/out.wav: No such file or directory" } },
        { hosted, { "in.wav", "old.wav/out.wav" }, { "in.wav", "old.wav" }, 1, { "can't write old.wav/out.wav: Not a directory" } },
        { hosted, { "in.wav", "locked/out.wav" }, { "in.wav", "locked" }, 1, { "can't write locked/out.wav: the folder locked takes no new file (the output is written beside its target first, then renamed over it): Permission denied" } },
        // A file that may be written, in a folder that takes no new file: the folder is named.
        { hosted, { "in.wav", "ro/out.wav" }, { "in.wav", "ro" }, 1, { "can't write ro/out.wav: the folder ro takes no new file" } },
        // The output is checked before the input is read.
        { hosted, { "missing.wav", "folder" }, { "folder" }, 1, { "folder is a folder" } },
        { namrun, { "lstm.nam", "in.wav", "in.wav" }, { "lstm.nam", "in.wav" }, 1, { "in.wav is also an input" } },
        { namrun, { "lstm.nam", "in.wav", "lstm.nam" }, { "lstm.nam", "in.wav" }, 1, { "lstm.nam is also an input" } },
        { namrun, { "lstm.nam", "in.wav", "folder" }, { "lstm.nam", "in.wav", "folder" }, 1, { "folder is a folder" } },
        { namrun, { "lstm.nam", "folder", "out.wav" }, { "lstm.nam", "folder" }, 1, { "folder is a folder, not an audio file" } },
        { snapshot, { "--seconds", "0", "folder.png" }, { "folder.png" }, 1, { "folder.png is a folder" } },
        { snapshot, { "--capture", "old.png", "old.png" }, { "old.png" }, 1, { "old.png is also an input" } },
        { snapshot, { "out.jpg" }, {}, 2, { "its name must end in .png: out.jpg", "usage: velvane-snapshot" } },
        { gallery, { "old.wav" }, { "old.wav" }, 1, { "old.wav is a file, not a folder" } },

        // What works replaces the old file.
        { hosted, { "--tail", "0", "in.wav", "old.wav" }, { "in.wav", "old.wav" }, 0, { "output peak" }, { "old.wav" }, 12000 },
        { hosted, { "--tail", "0", "--set", "gain=7", "--state-out", "state.bin", "in.wav", "out.wav" }, { "in.wav", "state.bin" }, 0, {}, { "state.bin", "out.wav" }, 12000 },
        { snapshot, { "--seconds", "0", "OUT.PNG" }, {}, 0, { "wrote" }, { "OUT.PNG" } },
        { namrun, { "lstm.nam", "in.wav", "old.wav" }, { "lstm.nam", "in.wav", "old.wav" }, 0, {}, { "old.wav" }, 12000 },

        // Inputs: the frames a file holds, channels past two, rates out of range, and
        // the cause of every file that can't be read.
        { hosted, { "--tail", "0", "claims.wav", "out.wav" }, { "claims.wav" }, 0, { "claims.wav: the header claims 10000000 frames; the file holds 1000" }, { "out.wav" }, 1000 },
        { namrun, { "lstm.nam", "claims.wav", "out.wav" }, { "lstm.nam", "claims.wav" }, 0, { "the header claims 10000000 frames; the file holds 1000" }, { "out.wav" }, 1000 },
        { hosted, { "--tail", "0", "quad.wav", "out.wav" }, { "quad.wav" }, 0, { "quad.wav has 4 channels: the first two are read" }, { "out.wav" }, 1000 },
        // The input's peak is the file's, whatever the plug-in's channels (which hear the
        // mean of a stereo file's two: 0.5 on the right alone plays as 0.25).
        { hosted, { "--tail", "0", "--channels", "1", "right.wav", "out.wav" }, { "right.wav" }, 0, { "input peak: -6.0 dBFS" }, { "out.wav" }, 12000 },
        { hosted, { "--tail", "0", "--channels", "2", "right.wav", "out.wav" }, { "right.wav" }, 0, { "input peak: -6.0 dBFS" }, { "out.wav" }, 12000 },
        { hosted, { "rate1.wav", "out.wav" }, { "rate1.wav" }, 1, { "rate1.wav: its sample rate, 1 Hz, is outside 1000 to 768000 Hz" } },
        { hosted, { "rate1M.wav", "out.wav" }, { "rate1M.wav" }, 1, { "its sample rate, 1000000 Hz, is outside 1000 to 768000 Hz" } },
        { hosted, { "--rate", "1", "out.wav" }, {}, 2, { "--rate wants a whole number from 1000 to 768000: 1" } },
        // A WAV file's rate is a whole number: one that isn't would be written rounded.
        { hosted, { "--rate", "44100.5", "out.wav" }, {}, 2, { "--rate wants a whole number from 1000 to 768000: 44100.5" } },
        { hosted, { "missing.wav", "out.wav" }, {}, 1, { "can't read missing.wav: File not found" } },
        { hosted, { "folder", "out.wav" }, { "folder" }, 1, { "folder is a folder, not an audio file" } },
        { hosted, { "f64.wav", "out.wav" }, { "f64.wav" }, 1, { "f64.wav holds 64-bit float samples, which the tools don't read" } },
        { hosted, { "truncated.wav", "out.wav" }, { "truncated.wav" }, 1, { "truncated.wav: the header is truncated" } },
        { hosted, { "empty.wav", "out.wav" }, { "empty.wav" }, 1, { "empty.wav is empty" } },
        { hosted, { "junk.bin", "out.wav" }, { "junk.bin" }, 1, { "junk.bin is not a WAV or AIFF file" } },

        // States and impulse responses the render can't use fail with the reason; a state
        // whose impulse response has gone plays as in the plug-in, with a note.
        { hosted, { "--state-in", "junk.bin", "in.wav", "out.wav" }, { "in.wav", "junk.bin" }, 1, { "--state-in junk.bin: it is not a state saved with --state-out" } },
        { hosted, { "--state-in", "empty.wav", "in.wav", "out.wav" }, { "in.wav", "empty.wav" }, 1, { "--state-in empty.wav: it is empty" } },
        { hosted, { "--state-in", "truncated.state", "in.wav", "out.wav" }, { "in.wav", "truncated.state" }, 1, { "it is truncated" } },
        { hosted, { "--state-in", "plain.xml", "in.wav", "out.wav" }, { "in.wav", "plain.xml" }, 1, { "it is plain XML" } },
        { hosted, { "--tail", "0", "--state-in", "ir-gone.state", "in.wav", "out.wav" }, { "in.wav", "ir-gone.state" }, 0, { "names the impulse response", "velvane-gone", "(file not found)", "\"Custom IR\" plays the first built-in cabinet" }, { "out.wav" }, 12000 },
        { hosted, { "--ir", "junk.bin", "in.wav", "out.wav" }, { "in.wav", "junk.bin" }, 1, { "--ir junk.bin: it is not a WAV or AIFF file" } },
        { hosted, { "--ir", "f64.wav", "in.wav", "out.wav" }, { "in.wav", "f64.wav" }, 1, { "--ir f64.wav: it is not a WAV or AIFF file in an encoding the plug-in reads" } },
        { hosted, { "--ir", "empty.wav", "in.wav", "out.wav" }, { "in.wav", "empty.wav" }, 1, { "--ir empty.wav: it is empty" } },
        { hosted, { "--ir", "zeros.wav", "in.wav", "out.wav" }, { "in.wav", "zeros.wav" }, 1, { "--ir zeros.wav: it holds nothing but silence" } },
        { hosted, { "--ir", "nan.wav", "in.wav", "out.wav" }, { "in.wav", "nan.wav" }, 1, { "--ir nan.wav: it holds samples that are not finite numbers" } },

        // Every --capture failure gives the capture reader's own reason.
        { hosted, { "--capture", "stereo.nam", "in.wav", "out.wav" }, { "in.wav", "stereo.nam" }, 1, { "--capture stereo.nam: Only mono captures are supported" } },
        { hosted, { "--capture", "bad.nam", "in.wav", "out.wav" }, { "in.wav", "bad.nam" }, 1, { "--capture bad.nam: Couldn't read the capture: ", "parse error" } },
        { hosted, { "--capture", "missing.nam", "in.wav", "out.wav" }, { "in.wav" }, 1, { "--capture missing.nam: File not found" } },
        { snapshot, { "--capture", "stereo.nam", "out.png" }, { "stereo.nam" }, 1, { "--capture stereo.nam: Only mono captures are supported" } },

        // Parameter values: malformed or out of range, refused with the range.
        { hosted, { "--set", "gain=e", "out.wav" }, {}, 2, { "--set gain=e: gain takes a number from 0 to 10" } },
        { hosted, { "--set", "gain=.", "out.wav" }, {}, 2, { "--set gain=.: gain takes a number from 0 to 10" } },
        { hosted, { "--set", "gain=-", "out.wav" }, {}, 2, { "--set gain=-: gain takes a number from 0 to 10" } },
        { hosted, { "--set", "gain=1-2", "out.wav" }, {}, 2, { "--set gain=1-2: gain takes a number from 0 to 10" } },
        { hosted, { "--set", "gain=1.2.3", "out.wav" }, {}, 2, { "--set gain=1.2.3: gain takes a number from 0 to 10" } },
        { hosted, { "--set", "gain=", "out.wav" }, {}, 2, { "--set gain=: gain takes a number from 0 to 10" } },
        { hosted, { "--set", "gain=100", "out.wav" }, {}, 2, { "--set gain=100: gain takes a number from 0 to 10" } },
        { hosted, { "--set", "highCut=100000", "out.wav" }, {}, 2, { "highCut takes a number from 2000 to 20000" } },
        { hosted, { "--set", "amp=9", "out.wav" }, {}, 2, { "--set amp=9: amp takes a whole number from 0 to 5 (GLASS, PRISM, CHROME, STATIC, LASER, CAPTURE)" } },
        { hosted, { "--at", "1", "amp=2.5", "out.wav" }, {}, 2, { "--at 1 amp=2.5: amp takes a whole number from 0 to 5" } },
        { hosted, { "--at", "1", "gain=0x5", "out.wav" }, {}, 2, { "--at 1 gain=0x5: gain takes a number from 0 to 10" } },
        { hosted, { "--at", "1", "inGain=-25", "out.wav" }, {}, 2, { "inGain takes a number from -24 to 24" } },
        // The ends of the ranges are taken.
        { hosted, { "--tail", "0", "--set", "modRate=0.05", "--set", "highCut=20000", "--at", "0.1", "inGain=-24", "--set", "amp=5", "in.wav", "out.wav" }, { "in.wav" }, 0, {}, { "out.wav" }, 12000 },
        { snapshot, { "--seconds", "0", "--set", "amp=5", "--set", "modRate=0.05", "out.png" }, {}, 0, {}, { "out.png" } },
        { snapshot, { "--set", "amp=9", "out.png" }, {}, 2, { "--set amp=9: amp takes a whole number from 0 to 5" } },
        { snapshot, { "--set", "gain=1-2", "out.png" }, {}, 2, { "--set gain=1-2: gain takes a number from 0 to 10" } },

        // namrun says when the model runs at another rate than its own, and when its
        // output holds samples that are not numbers; the render is written either way.
        { namrun, { "lstm8k.nam", "in.wav", "out.wav" }, { "lstm8k.nam", "in.wav" }, 0, { "the model was trained at 8000 Hz and in.wav is at 48000 Hz" }, { "out.wav" }, 12000 },
        { namrun, { "huge.nam", "in.wav", "out.wav" }, { "huge.nam", "in.wav" }, 0, { "output samples are not finite numbers" }, { "out.wav" }, 12000 },

        // Nothing is written into the plug-in that runs, nor over a file the user could
        // not have written, nor longer than a WAV file holds: refused before anything is
        // rendered, every file as it was.
        { render, { "--plugin", "Velvane.vst3", "in.wav", std::string("Velvane.vst3/") + kBundleLibrary }, { "in.wav", "Velvane.vst3" }, 1, { std::string("Velvane.vst3/") + kBundleLibrary + " is inside the plug-in Velvane.vst3" } },
        { render, { "--plugin", "Velvane.vst3", "--state-out", "Velvane.vst3/state.bin", "in.wav", "out.wav" }, { "in.wav", "Velvane.vst3" }, 1, { "--state-out: Velvane.vst3/state.bin is inside the plug-in Velvane.vst3" } },
        // A folder given as the plug-in by mistake is no plug-in, not one holding the output.
        { render, { "--plugin", ".", "--riff", "1", "out.wav" }, {}, 1, { "no VST3 plug-in in " }, {}, -1, 0, { "inside the plug-in" } },
        { hosted, { "in.wav", "locked.wav" }, { "in.wav", "locked.wav" }, 1, { "can't replace locked.wav: it is write-protected" } },
        { namrun, { "lstm.nam", "in.wav", "locked.wav" }, { "lstm.nam", "in.wav", "locked.wav" }, 1, { "can't replace locked.wav: it is write-protected" } },
        { snapshot, { "--seconds", "0", "locked.png" }, { "locked.png" }, 1, { "can't replace locked.png: it is write-protected" } },
        // The gallery's pictures replace their files all together, or none does.
        { gallery, { "." }, { "cab-0.png" }, 1, { "cab-0.png: it is write-protected" } },
        { hosted, { "--state-out", "theirs.bin", "in.wav", "old.wav" }, { "in.wav", "old.wav", "theirs.bin" }, 1, { "--state-out: can't replace theirs.bin: it belongs to another user" } },
        // The files a state names for the plug-in are inputs too.
        { hosted, { "--state-in", "names.state", "right.wav", "in.wav" }, { "right.wav", "in.wav", "lstm.nam", "names.state" }, 1, { "in.wav is the impulse response that --state-in names.state names" } },
        { hosted, { "--state-in", "names.state", "--state-out", "lstm.nam", "right.wav", "out.wav" }, { "right.wav", "in.wav", "lstm.nam", "names.state" }, 1, { "--state-out: lstm.nam is the capture that --state-in names.state names" } },
        { hosted, { "in.wav", std::string(300, 'n') + ".wav" }, { "in.wav" }, 1, { "File name too long" } },
        // An output too long for a WAV file is refused with what would make it fit.
        { hosted, { "long.wav", "out.wav" }, { "long.wav" }, 1, { "the output would be too long for a WAV file (4 GiB): 542760000 frames of 2 channels", "the input alone is longer than a WAV file of 2 channels holds (536870901 frames): render a shorter input, or one channel (--channels 1)" } },
        { hosted, { "--tail", "0", "long.wav", "out.wav" }, { "long.wav" }, 1, { "too long for a WAV file (4 GiB): 537000000 frames", "render a shorter input, or one channel (--channels 1)" }, {}, -1, 0, { "--tail" } },
        { hosted, { "near.wav", "out.wav" }, { "near.wav" }, 1, { "541760000 frames of 2 channels, with up to 30.0 s of tail; set a tail of 4.535 s or less (--tail 4.535)" } },

        // Headers that lie or were never finished: the sound chunk bounds the frames, no
        // length reads the file to its end, each with a note.
        { hosted, { "--tail", "0", "lying.aiff", "out.wav" }, { "lying.aiff" }, 0, { "lying.aiff: the header claims 4800 frames; the sound chunk holds 2400" }, { "out.wav" }, 2400 },
        { namrun, { "lstm.nam", "lying.aiff", "out.wav" }, { "lstm.nam", "lying.aiff" }, 0, { "the sound chunk holds 2400" }, { "out.wav" }, 2400 },
        { hosted, { "--tail", "0", "unsized.wav", "out.wav" }, { "unsized.wav" }, 0, { "unsized.wav: the header gives no length" }, { "out.wav" }, 24000 },
        { hosted, { "--tail", "0", "unsized.aiff", "out.wav" }, { "unsized.aiff" }, 0, { "unsized.aiff: the header gives no length" }, { "out.wav" }, 24000 },
        { hosted, { "--tail", "0", "unfilled.wav", "out.wav" }, { "unfilled.wav" }, 0, { "unfilled.wav: the header gives no length" }, { "out.wav" }, 24000 },
        { namrun, { "lstm.nam", "unsized.wav", "out.wav" }, { "lstm.nam", "unsized.wav" }, 0, { "the header gives no length" }, { "out.wav" }, 24000 },
        // Headers claiming channels the file doesn't hold: refused, nothing held for them.
        { hosted, { "channels.aiff", "out.wav" }, { "channels.aiff" }, 1, { "channels.aiff: the header claims 65535 channels; the tools read at most 64" } },
        { hosted, { "channels.wav", "out.wav" }, { "channels.wav" }, 1, { "channels.wav: the header claims 16383 channels; the tools read at most 64" } },
        { namrun, { "lstm.nam", "channels.aiff", "out.wav" }, { "lstm.nam", "channels.aiff" }, 1, { "the tools read at most 64" } },
        // An input runs in pieces: 60,000,000 frames under a memory limit that the whole
        // input would not fit in.
        { namrun, { "lstm.nam", "big.wav", "out.wav" }, { "lstm.nam", "big.wav" }, 0, {}, { "out.wav" }, 60000000, 0, { "not enough memory" }, false, 400000 },

        // What is not a file is refused as such, without waiting on it; a folder and a
        // file the user may not read, with that cause.
        { hosted, { "fifo", "out.wav" }, { "fifo" }, 1, { "can't read fifo: it is a pipe, not a file" } },
        { hosted, { "--capture", "fifo", "in.wav", "out.wav" }, { "in.wav", "fifo" }, 1, { "--capture fifo: it is a pipe, not a file" } },
        { hosted, { "--ir", "fifo", "in.wav", "out.wav" }, { "in.wav", "fifo" }, 1, { "--ir fifo: it is a pipe, not a file" } },
        { hosted, { "--state-in", "fifo", "in.wav", "out.wav" }, { "in.wav", "fifo" }, 1, { "--state-in fifo: it is a pipe, not a file" } },
        { hosted, { "/dev/stdin", "out.wav" }, {}, 1, { "can't read /dev/stdin: it is a pipe, not a file" }, {}, -1, 0, {}, true },
        { hosted, { "/dev/stdin", "out.wav" }, {}, 1, { "can't read /dev/stdin: it is a device, not a file" } },
        { namrun, { "fifo", "in.wav", "out.wav" }, { "fifo", "in.wav" }, 1, { "namrun: fifo: it is a pipe, not a file" } },
        { namrun, { "lstm.nam", "fifo", "out.wav" }, { "lstm.nam", "fifo" }, 1, { "can't read fifo: it is a pipe, not a file" } },
        { snapshot, { "--capture", "fifo", "out.png" }, { "fifo" }, 1, { "--capture fifo: it is a pipe, not a file" } },
        { hosted, { "--capture", "folder", "in.wav", "out.wav" }, { "in.wav", "folder" }, 1, { "--capture folder: it is a folder" } },
        { snapshot, { "--capture", "folder", "out.png" }, { "folder" }, 1, { "--capture folder: it is a folder" } },
        { hosted, { "--capture", "secret.nam", "in.wav", "out.wav" }, { "in.wav", "secret.nam" }, 1, { "--capture secret.nam: permission denied" } },
        { hosted, { "--ir", "secret.wav", "in.wav", "out.wav" }, { "in.wav", "secret.wav" }, 1, { "--ir secret.wav: permission denied" } },
        { snapshot, { "--capture", "secret.nam", "out.png" }, { "secret.nam" }, 1, { "--capture secret.nam: permission denied" } },

        // A capture the JSON reader refuses: which member is wrong, in the file's terms,
        // the reader's own text after it.
        { hosted, { "--capture", "typed.nam", "in.wav", "out.wav" }, { "in.wav", "typed.nam" }, 1, { "--capture typed.nam: Couldn't read the capture: \"config.hidden_size\" must be a whole number, but is a string (the JSON reader said: [json.exception.type_error.302]" } },
        { snapshot, { "--capture", "typed.nam", "out.png" }, { "typed.nam" }, 1, { "--capture typed.nam: Couldn't read the capture: \"config.hidden_size\" must be a whole number, but is a string" } },
        { namrun, { "typed.nam", "in.wav", "out.wav" }, { "typed.nam", "in.wav" }, 1, { "namrun: typed.nam: \"config.hidden_size\" must be a whole number, but is a string" } },

        // "--" ends the options; an unknown ID points to the list; --help to the demo is
        // help only; namrun says which file is missing.
        { hosted, { "--tail", "0", "--", "-x.wav", "out.wav" }, { "-x.wav" }, 0, {}, { "out.wav" }, 12000 },
        { namrun, { "--", "lstm.nam", "-x.wav", "out.wav" }, { "lstm.nam", "-x.wav" }, 0, {}, { "out.wav" }, 12000 },
        { hosted, { "-x.wav", "out.wav" }, { "-x.wav" }, 2, { "unknown option -x.wav" } },
        { hosted, { "--set", "nosuch=1", "out.wav" }, {}, 2, { "unknown parameter: nosuch (velvane-render --parameters lists them)" } },
        { hosted, { "--parameters", "--state-out", "state.bin" }, {}, 2, { "renders nothing: give it no file (and no --state-out)" } },
        { script, { "demo", "in.wav", "--help" }, { "in.wav" }, 0, { "usage: ./velvane" }, {}, -1, 0, { "wrote" } },
        // After "--" a lone file is still a lone file, never taken for the output.
        { script, { "demo", "--", "in.wav" }, { "in.wav" }, 2, { "demo takes no file, or both" } },
        { namrun, { "lstm.nam", "in.wav" }, { "lstm.nam", "in.wav" }, 2, { "namrun: no output file", "usage: namrun" } },
        { namrun, { "lstm.nam" }, { "lstm.nam" }, 2, { "namrun: no input or output file", "usage: namrun" } },

        // An empty name is no file, not one left out: refused (2), naming the option. The
        // gallery would otherwise paint into the working folder.
        { gallery, { "" }, {}, 2, { "velvane-gallery: an empty argument (\"\") names no file or folder", "usage: velvane-gallery" } },
        { hosted, { "in.wav", "" }, { "in.wav" }, 2, { "an empty argument (\"\") names no file or folder" } },
        { namrun, { "lstm.nam", "in.wav", "" }, { "lstm.nam", "in.wav" }, 2, { "an empty argument (\"\") names no file or folder" } },
        { hosted, { "--state-out", "", "--tail", "0", "in.wav", "out.wav" }, { "in.wav" }, 2, { "--state-out wants a file name, not an empty text" } },
        { hosted, { "--capture", "", "in.wav", "out.wav" }, { "in.wav" }, 2, { "--capture wants a file name, not an empty text" } },
        { hosted, { "--ir", "", "in.wav", "out.wav" }, { "in.wav" }, 2, { "--ir wants a file name, not an empty text" } },
        { hosted, { "--state-in", "", "in.wav", "out.wav" }, { "in.wav" }, 2, { "--state-in wants a file name, not an empty text" } },
        { snapshot, { "--capture", "", "out.png" }, {}, 2, { "--capture wants a file name, not an empty text" } },
        // An option of one value given twice: which one was meant is not guessed.
        { hosted, { "--state-out", "a.bin", "--state-out", "b.bin", "in.wav", "out.wav" }, { "in.wav" }, 2, { "--state-out is given more than once; it takes one value" } },
        { render, { "--plugin", VELVANE_VST3_PATH, "--plugin", VELVANE_VST3_PATH, "out.wav" }, {}, 2, { "--plugin is given more than once" } },
        { hosted, { "--tail", "1", "--tail", "0", "in.wav", "out.wav" }, { "in.wav" }, 2, { "--tail is given more than once" } },
        { snapshot, { "--width", "800", "--width", "900", "out.png" }, {}, 2, { "--width is given more than once" } },
        { namrun, { "--block", "64", "--block", "128", "lstm.nam", "in.wav", "out.wav" }, { "lstm.nam", "in.wav" }, 2, { "--block is given more than once" } },

        // What is printed on a standard output that takes nothing: the run fails (1) with
        // the reason, and an output whose run printed there is left as it was.
        { hosted, { "--parameters" }, {}, 1, { "velvane-render: can't write standard output: No space left on device" }, {}, -1, 0, {}, false, 0, ">/dev/full" },
        { namrun, { "--verbose" }, {}, 1, { "namrun: can't write standard output: No space left on device" }, {}, -1, 0, {}, false, 0, ">/dev/full" },
        { render, { "--help" }, {}, 1, { "velvane-render: can't write standard output: No space left on device" }, {}, -1, 0, {}, false, 0, ">/dev/full" },
        { snapshot, { "--help" }, {}, 1, { "velvane-snapshot: can't write standard output" }, {}, -1, 0, {}, false, 0, ">/dev/full" },
        { gallery, { "--help" }, {}, 1, { "velvane-gallery: can't write standard output" }, {}, -1, 0, {}, false, 0, ">/dev/full" },
        { namrun, { "--help" }, {}, 1, { "namrun: can't write standard output" }, {}, -1, 0, {}, false, 0, ">/dev/full" },
        { hosted, { "--tail", "0", "in.wav", "old.wav" }, { "in.wav", "old.wav" }, 1, { "can't write standard output: No space left on device" }, {}, -1, 0, {}, false, 0, ">/dev/full" },
        { namrun, { "--verbose", "lstm.nam", "in.wav", "old.wav" }, { "lstm.nam", "in.wav", "old.wav" }, 1, { "can't write standard output" }, {}, -1, 0, {}, false, 0, ">/dev/full" },
        // The line that says what was written comes first: the picture replaces nothing
        // when it can't be written, in the gallery too (which then removes the folder it made).
        { snapshot, { "--seconds", "0", "old.png" }, { "old.png" }, 1, { "velvane-snapshot: can't write standard output: No space left on device" }, {}, -1, 0, {}, false, 0, ">/dev/full" },
        { gallery, { "pictures" }, {}, 1, { "velvane-gallery: can't write standard output: No space left on device" }, {}, -1, 0, {}, false, 0, ">/dev/full" },

        // The gallery on a full disk leaves no folder it made; on a link to nothing or
        // under a file, it says so.
        { gallery, { "pictures/new" }, {}, 1, { "File too large" }, {}, -1, 16 },
        { gallery, { "dangling" }, { "dangling" }, 1, { "velvane-gallery: dangling is a symbolic link to nothing" }, {}, -1, 0, { "File exists" } },
        { gallery, { "old.wav/pictures" }, { "old.wav" }, 1, { "velvane-gallery: can't make old.wav/pictures: old.wav is a file, not a folder" }, {}, -1, 0, { "File exists" } },
        { hosted, { "in.wav", "loop.wav" }, { "in.wav", "loop.wav" }, 1, { "can't write loop.wav: its symbolic links lead round in a loop" }, {}, -1, 0, { "symbolic link to nothing" } },

        // Files said in their own terms: RF64 is read, a chunk that runs past the file's
        // end is named, a missing file is "File not found" wherever it is read.
        { hosted, { "--tail", "0", "rf64.wav", "out.wav" }, { "rf64.wav" }, 0, {}, { "out.wav" }, 12000 },
        { namrun, { "lstm.nam", "rf64.wav", "out.wav" }, { "lstm.nam", "rf64.wav" }, 0, {}, { "out.wav" }, 12000 },
        { hosted, { "list.wav", "out.wav" }, { "list.wav" }, 1, { "list.wav: the \"LIST\" chunk claims 1000000 bytes, but the file holds 4012 after its header, so the chunks past it can't be found: no \"data\" chunk comes before it" }, {}, -1, 0, { "no data chunk" } },
        { namrun, { "missing.nam", "in.wav", "out.wav" }, { "in.wav" }, 1, { "namrun: missing.nam: File not found" } },
        { hosted, { "--state-in", "missing.state", "in.wav", "out.wav" }, { "in.wav" }, 1, { "--state-in missing.state: File not found" } },
        { hosted, { "--ir", "missing.wav", "in.wav", "out.wav" }, { "in.wav" }, 1, { "--ir missing.wav: File not found" } },
        // A model file too large, in one wording with its limit; binary data, as such.
        { hosted, { "--capture", "large.nam", "in.wav", "out.wav" }, { "in.wav", "large.nam" }, 1, { "--capture large.nam: That file is too big to be a .nam capture (it holds more than 64 MiB)" } },
        { namrun, { "large.nam", "in.wav", "out.wav" }, { "large.nam", "in.wav" }, 1, { "namrun: large.nam: That file is too big to be a .nam capture (it holds more than 64 MiB)" } },
        { hosted, { "--capture", "nul.nam", "in.wav", "out.wav" }, { "in.wav", "nul.nam" }, 1, { "--capture nul.nam: Couldn't read the capture: the file is not JSON text: it holds NUL bytes" } },
        { namrun, { "nul.nam", "in.wav", "out.wav" }, { "nul.nam", "in.wav" }, 1, { "namrun: nul.nam: the file is not JSON text: it holds NUL bytes" } },
        // --at past the input's last sample names the latest time it takes, which is taken.
        { hosted, { "--at", "0.24999", "bypass=1", "in.wav", "out.wav" }, { "in.wav" }, 1, { "--at 0.24999: the input's last sample is at 0.24998 s, the latest time --at takes (the input ends at 0.250 s)" } },
        { hosted, { "--tail", "0", "--at", "0.24998", "bypass=1", "in.wav", "out.wav" }, { "in.wav" }, 0, {}, { "out.wav" }, 12000 },
        // Impulse responses the plug-in plays otherwise than the file suggests: noted, and
        // the render goes on.
        { hosted, { "--tail", "0", "--ir", "quiet-ir.wav", "in.wav", "out.wav" }, { "in.wav", "quiet-ir.wav" }, 0, { "--ir quiet-ir.wav: it is so quiet that it plays as silence" }, { "out.wav" }, 12000 },
        { hosted, { "--tail", "0", "--ir", "long-ir.wav", "in.wav", "out.wav" }, { "in.wav", "long-ir.wav" }, 0, { "--ir long-ir.wav: it lasts 2.000 s, and the plug-in plays its first second only: the rest is cut" }, { "out.wav" }, 12000, 0, { "plays as silence" } },
        { hosted, { "--tail", "0", "--ir", "in.wav", "in.wav", "out.wav" }, { "in.wav" }, 0, {}, { "out.wav" }, 12000, 0, { "plays as silence", "is cut" } },
        // A tier VELVANE_SIMD doesn't name is said, verbose or not.
        { simdAskedWrongly, { "lstm.nam", "in.wav", "out.wav" }, { "lstm.nam", "in.wav" }, 0, { "namrun: VELVANE_SIMD=avx3 is not a tier (baseline, avx2 or avx512): it is ignored" }, { "out.wav" }, 12000 },
        { renderSimdAskedWrongly, { "--tail", "0", "in.wav", "out.wav" }, { "in.wav" }, 0, { "velvane-render: VELVANE_SIMD=avx3 is not a tier (baseline, avx2 or avx512): it is ignored" }, { "out.wav" }, 12000 },

        // A lone name is the output: one that exists was most likely meant as the input,
        // and is replaced by the test riff only when the riff is asked for; a new one gets it.
        { hosted, { "in.wav" }, { "in.wav" }, 2, { "velvane-render: in.wav exists, and a lone file name is the output", "to render in.wav, name an output after it (in.wav OUT.wav)", "(--riff 6)", "usage: velvane-render" } },
        { script, { "render", "in.wav" }, { "in.wav" }, 2, { "in.wav exists, and a lone file name is the output" } },
        { hosted, { "folder" }, { "folder" }, 2, { "folder exists, and a lone file name is the output" } },
        { hosted, { "--riff", "0.5", "--tail", "0", "old.wav" }, { "old.wav" }, 0, {}, { "old.wav" }, 24000 },
        { hosted, { "--tail", "0", "new.wav" }, {}, 0, {}, { "new.wav" }, 288000 },

        // Standard descriptors closed at start: nothing the tool opens takes their place,
        // so no note ends up in an output; a closed standard output can't take the status
        // lines (nor a stream), which fails the run before anything is replaced.
        { hosted, { "--tail", "0", "quad.wav", "out.wav" }, { "quad.wav" }, 0, {}, { "out.wav" }, 1000, 0, {}, false, 0, "2>&-" },
        { hosted, { "--tail", "0", "in.wav", "out.wav" }, { "in.wav" }, 0, {}, { "out.wav" }, 12000, 0, {}, false, 0, "0<&-" },
        { hosted, { "--tail", "0", "in.wav", "old.wav" }, { "in.wav", "old.wav" }, 1, { "velvane-render: can't write standard output: it is closed" }, {}, -1, 0, {}, false, 0, ">&-" },
        { hosted, { "--tail", "0", "in.wav", "-" }, { "in.wav" }, 1, { "velvane-render: can't write standard output: it is closed" }, {}, -1, 0, {}, false, 0, ">&-" },
        { hosted, { "--tail", "0", "in.wav", "old.wav" }, { "in.wav", "old.wav" }, 1, {}, {}, -1, 0, {}, false, 0, ">&- 2>&- 0<&-" },
        { namrun, { "lstm.nam", "quad.wav", "out.wav" }, { "lstm.nam", "quad.wav" }, 0, {}, { "out.wav" }, 1000, 0, {}, false, 0, "2>&-" },
        { namrun, { "lstm.nam", "quad.wav", "out.wav" }, { "lstm.nam", "quad.wav" }, 0, {}, { "out.wav" }, 1000, 0, {}, false, 0, ">&- 2>&- 0<&-" },
        // Through the script too, whose shell opens the script itself on the lowest one.
        { script, { "namrun", "lstm.nam", "quad.wav", "out.wav" }, { "lstm.nam", "quad.wav" }, 0, {}, { "out.wav" }, 1000, 0, {}, false, 0, ">&- 2>&- 0<&-" },
        { script, { "render", "--tail", "0", "quad.wav", "out.wav" }, { "quad.wav" }, 0, {}, { "out.wav" }, 1000, 0, {}, false, 0, "2>&-" },
        { namrun, { "--verbose", "lstm.nam", "in.wav", "old.wav" }, { "lstm.nam", "in.wav", "old.wav" }, 1, { "namrun: can't write standard output: it is closed" }, {}, -1, 0, {}, false, 0, ">&-" },
        { snapshot, { "--seconds", "0", "old.png" }, { "old.png" }, 1, { "velvane-snapshot: can't write standard output: it is closed" }, {}, -1, 0, {}, false, 0, ">&-" },
        { gallery, { "pictures" }, {}, 1, { "velvane-gallery: can't write standard output: it is closed" }, {}, -1, 0, {}, false, 0, ">&-" },

        // Standard output redirected into an input or an output, a file a state names
        // included: refused before anything runs, compared as files, not as names.
        { hosted, { "--tail", "0", "--state-out", "state.bin", "in.wav", "-" }, { "in.wav", "state.bin" }, 1, { "--state-out: standard output is state.bin, which is also an output" }, {}, -1, 0, {}, false, 0, ">>state.bin" },
        { hosted, { "--tail", "0", "--state-out", "-", "in.wav", "old.wav" }, { "in.wav", "old.wav" }, 1, { "velvane-render: standard output is old.wav, which is also an output" }, {}, -1, 0, {}, false, 0, ">>old.wav" },
        { hosted, { "--tail", "0", "in.wav", "out.wav" }, { "in.wav", "link.wav" }, 1, { "standard output is in.wav, which is also an input" }, {}, -1, 0, {}, false, 0, ">>link.wav" },
        { hosted, { "--tail", "0", "--state-in", "names.state", "right.wav", "-" }, { "right.wav", "in.wav", "lstm.nam", "names.state" }, 1, { "velvane-render: standard output is the impulse response that --state-in names.state names" }, {}, -1, 0, {}, false, 0, ">>in.wav" },
        { hosted, { "--tail", "0", "--state-in", "names.state", "right.wav", "out.wav" }, { "right.wav", "in.wav", "lstm.nam", "names.state" }, 1, { "velvane-render: standard output is the capture that --state-in names.state names" }, {}, -1, 0, {}, false, 0, ">>lstm.nam" },
        { namrun, { "lstm.nam", "in.wav", "out.wav" }, { "lstm.nam", "in.wav" }, 1, { "namrun: standard output is lstm.nam, which is also an input" }, {}, -1, 0, {}, false, 0, ">>lstm.nam" },
        { snapshot, { "--seconds", "0", "old.png" }, { "old.png" }, 1, { "velvane-snapshot: standard output is old.png, which is also an output" }, {}, -1, 0, {}, false, 0, ">>old.png" },

        // What the tools say, in plain words.
        { namrun, { "overflow.nam", "in.wav", "out.wav" }, { "overflow.nam", "in.wav" }, 1, { "namrun: overflow.nam: Weight 0 is not a finite single-precision number" } },
        { hosted, { "-", "out.wav" }, {}, 1, { "velvane-render: can't read -: - would be standard input, which the tools don't read: name a file (./- for a file named -)" } },
        { namrun, { "lstm.nam", "-", "out.wav" }, { "lstm.nam" }, 1, { "namrun: can't read -: - would be standard input" } },
        { hosted, { "--capture", "-", "in.wav", "out.wav" }, { "in.wav" }, 1, { "--capture -: - would be standard input" } },
        { hosted, { "--tail", "0", "odd.wav", "out.wav" }, { "odd.wav" }, 0, {}, { "out.wav" }, 1000 },
        { hosted, { "unnamed.wav", "out.wav" }, { "unnamed.wav" }, 1, { "unnamed.wav: a chunk named by the bytes 0b e9 0a e9 claims 2450166282 bytes, but the file holds" } },
        { hosted, { "--tail", "0", "nothing.wav", "out.wav" }, { "nothing.wav" }, 0, { "nothing.wav: it holds no frames (its data chunk is empty)" }, { "out.wav" }, 0 },
        { namrun, { "lstm.nam", "nothing.wav", "out.wav" }, { "lstm.nam", "nothing.wav" }, 0, { "nothing.wav: it holds no frames" }, { "out.wav" }, 0 },
        { hosted, { "--at", "1.00002", "bypass=1", "second.wav", "out.wav" }, { "second.wav" }, 1, { "--at 1.00002: the input's last sample is at 1.000 s, the latest time --at takes (the input ends at 1.00002 s)" } },
        { hosted, { "--tail", "1e-320", "in.wav", "out.wav" }, { "in.wav" }, 0, { "tail: 0.000 s" }, { "out.wav" }, 12000 },
        { hosted, { "--tail", "1e-400", "in.wav", "out.wav" }, { "in.wav" }, 0, { "tail: 0.000 s" }, { "out.wav" }, 12000 },
    };
    // clang-format on
    for (const auto& c : cases)
    {
        std::vector<std::string> args = c.tool.lead;
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(described(c.tool, c.args) + (c.fileSizeLimit > 0 ? " (file-size limit)" : "")
                     + (c.memoryLimit > 0 ? " (memory limit)" : "") + (c.redirect.empty() ? "" : " " + c.redirect));
        emptyWork();
        bool made = true;
        for (const auto& name : c.given)
            made = make(name) && made;
        if (!made)
        {
            std::cout << "[ SKIPPED  ] " << described(c.tool, c.args) << ": its fixtures can't be made here\n";
            continue;
        }

        const auto r = run(c.tool.path, args, c.fileSizeLimit, c.pipedInput, c.memoryLimit, {}, c.redirect);
        EXPECT_EQ(r.exit, c.exit) << r.err;
        for (const auto& word : c.words)
            EXPECT_THAT(r.err + r.out, testing::HasSubstr(word));
        for (const auto& word : c.absent)
            EXPECT_THAT(r.err + r.out, testing::Not(testing::HasSubstr(word)));

        juce::StringArray expected;
        for (const auto& name : c.given)
            expected.addIfNotAlreadyThere(name);
        for (const auto& name : c.written)
            expected.addIfNotAlreadyThere(name);
        auto held = written();
        held.sort(false);
        expected.sort(false);
        EXPECT_EQ(held.joinIntoString(", "), expected.joinIntoString(", "));
        for (const auto& name : c.given)
            if (std::find(c.written.begin(), c.written.end(), name) == c.written.end())
                checkKept(name);
        for (const auto& name : c.written)
            checkWritten(name, c.frames);
    }
    emptyWork();
}

// ---- Signals ------------------------------------------------------------------------

// The processes of the session `session`: what a run started as a session of its own
// still has running.
std::vector<pid_t> sessionMembers(pid_t session)
{
    std::vector<pid_t> members;
    for (const auto& entry : std::filesystem::directory_iterator("/proc"))
    {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        long parent = 0, group = 0, member = 0;
        if (fields >> state >> parent >> group >> member && member == session && state != "Z")
            members.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return members;
}

std::string commandName(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// A tool or the script (`argv`, the program by its full path) run as a session of its
// own in the working folder, with this process's environment less `unset` and plus
// `add`, its streams on /dev/null, the signals sent to it at their default action
// whatever the test was started with, and no core file.
class ToolSignals : public ToolFiles
{
protected:
    pid_t start(const std::vector<std::string>& argv, const std::string& unset = {},
                const std::vector<std::string>& add = {})
    {
        // Everything the child needs is made before the fork: a process of threads may
        // only make system calls in the child.
        std::vector<char*> args, environment;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (char** e = environ; *e != nullptr; ++e)
            if (unset.empty() || std::string(*e).rfind(unset + "=", 0) != 0)
                environment.push_back(*e);
        for (const auto& setting : add)
            environment.push_back(const_cast<char*>(setting.c_str()));
        environment.push_back(nullptr);
        const std::string folder = work().getFullPathName().toStdString();
        const pid_t pid = ::fork();
        if (pid != 0)
            return pid;
        ::setsid();
        const rlimit noCore { 0, 0 };
        ::setrlimit(RLIMIT_CORE, &noCore);
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        for (int signal : { SIGINT, SIGTERM, SIGHUP, SIGQUIT })
            ::sigaction(signal, &byDefault, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd <= 2; ++fd)
            ::dup2(null, fd);
        if (::chdir(folder.c_str()) != 0)
            ::_exit(126);
        ::execve(args[0], args.data(), environment.data());
        ::_exit(127);
    }

    // Waits for `pid` (ending it after five minutes); its wait status.
    static int waitFor(pid_t pid)
    {
        int status = 0;
        for (int k = 0; ::waitpid(pid, &status, WNOHANG) == 0; ++k)
        {
            if (k == 300000)
                ::kill(pid, SIGKILL);
            ::usleep(1000);
        }
        return status;
    }

    // The working folder holds what it was given, and nothing else.
    void expectOnly(const std::vector<std::string>& given)
    {
        juce::StringArray expected, held = written();
        for (const auto& name : given)
            expected.add(name);
        held.sort(false);
        expected.sort(false);
        EXPECT_EQ(held.joinIntoString(", "), expected.joinIntoString(", "));
        for (const auto& name : given)
            checkKept(name);
    }
};

std::string signalName(int signal) { return ::strsignal(signal); }

// Whether the process `pid` handles `signal` (a shell once it has set its trap), waiting
// for it up to ten seconds.
bool handles(pid_t pid, int signal)
{
    for (int k = 0; k < 1000; ++k)
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("SigCgt:", 0) == 0 && ((std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1) != 0)
                return true;
        ::usleep(10000);
    }
    return false;
}

// A signal sent the very moment a tool's first file or folder appears (its output's
// temporary file, a folder made for its pictures) ends it with that signal, and takes
// what it made with it: the tool registers a name for removal before it makes it, while
// the signals wait. Each tool, round after round (a signal between the making and the
// registering once left the file behind in about a third of the rounds).
TEST_F(ToolSignals, ASignalAsAFileAppearsTakesTheFileWithIt)
{
    struct Case
    {
        const Tool& tool;
        std::vector<std::string> args;
        std::vector<std::string> given;
        int rounds;
    };
    const Case cases[] = {
        { hosted, { "--tail", "0", "in.wav", "out.wav" }, { "in.wav" }, 20 },
        // An input long enough that the signal always comes before the end of the run.
        { namrun, { "lstm.nam", "big.wav", "out.wav" }, { "lstm.nam", "big.wav" }, 20 },
        { gallery, { "pictures/deep" }, {}, 5 },
    };
    const int signals[] = { SIGINT, SIGTERM, SIGHUP, SIGQUIT };
    for (const auto& c : cases)
        for (int round = 0; round < c.rounds; ++round)
        {
            const int signal = signals[round % 4];
            SCOPED_TRACE(described(c.tool, c.args) + ", round " + std::to_string(round) + ", " + signalName(signal));
            emptyWork();
            for (const auto& name : c.given)
                ASSERT_TRUE(make(name));
            const int watch = ::inotify_init1(IN_CLOEXEC);
            ASSERT_GE(watch, 0);
            ASSERT_GE(::inotify_add_watch(watch, work().getFullPathName().toRawUTF8(), IN_CREATE), 0);
            std::vector<std::string> argv { c.tool.path };
            argv.insert(argv.end(), c.tool.lead.begin(), c.tool.lead.end());
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            const pid_t pid = start(argv);
            ASSERT_GT(pid, 0);
            pollfd appeared { watch, POLLIN, 0 };
            const bool seen = ::poll(&appeared, 1, 120000) == 1;
            ::kill(pid, signal);
            const int status = waitFor(pid);
            ::close(watch);
            EXPECT_TRUE(seen) << "nothing appeared";
            ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
            EXPECT_EQ(WTERMSIG(status), signal);
            expectOnly(c.given);
        }
    emptyWork();
}

// A signal that reaches the project's script while it checks its build (once the shell
// has set its traps: before, an interrupt ends it anyway, and a shell ignores a quit)
// ends the script with that signal, and the tool it was to run never starts (nor
// replaces anything).
// `snapshot` ended by a signal on its private virtual display: the signal ends the
// picture's tool alone, the display server stops, and nothing of theirs is left: no
// process, no folder in the temporary folder, no lock file.
TEST_F(ToolSignals, TheScriptEndsAsTheSignalSaysAndLeavesNothing)
{
    for (const int signal : { SIGINT, SIGQUIT })
        for (const int delayMs : { 0, 300 })
        {
            SCOPED_TRACE("render, " + signalName(signal) + " " + std::to_string(delayMs) + " ms after the trap");
            emptyWork();
            ASSERT_TRUE(make("in.wav"));
            const pid_t pid = start({ script.path, "render", "--tail", "0", "in.wav", "out.wav" });
            ASSERT_GT(pid, 0);
            EXPECT_TRUE(handles(pid, signal));
            ::usleep(static_cast<useconds_t>(delayMs) * 1000);
            ::kill(pid, signal);
            const int status = waitFor(pid);
            ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
            EXPECT_EQ(WTERMSIG(status), signal);
            expectOnly({ "in.wav" });
        }

    if (::access("/usr/bin/xvfb-run", X_OK) != 0)
    {
        std::cout << "[ SKIPPED  ] the snapshot on a private display: no xvfb-run here\n";
        return;
    }
    const auto temporary = root.getChildFile("tmp");
    for (const int signal : { SIGINT, SIGHUP, SIGQUIT })
    {
        SCOPED_TRACE("snapshot, " + signalName(signal));
        emptyWork();
        ASSERT_TRUE(temporary.createDirectory().wasOk());
        // No display, so that the script starts its own, and a temporary folder of the test's.
        const pid_t pid = start({ script.path, "snapshot", "--seconds", "60", "out.png" }, "DISPLAY",
                                { "TMPDIR=" + temporary.getFullPathName().toStdString() });
        ASSERT_GT(pid, 0);
        // Once the picture's tool runs (and with it the display server), the signal.
        pid_t server = 0;
        bool running = false;
        for (int k = 0; k < 12000 && !running; ++k)
        {
            for (const pid_t member : sessionMembers(pid))
            {
                const auto name = commandName(member);
                server = name == "Xvfb" ? member : server;
                running = running || name == "velvane-snapsho";
            }
            ::usleep(10000);
        }
        ASSERT_TRUE(running && server != 0) << "the snapshot never ran";
        std::string display;
        {
            std::ifstream in("/proc/" + std::to_string(server) + "/cmdline");
            std::getline(in, display, '\0');
            std::getline(in, display, '\0');
        }
        ASSERT_THAT(display, testing::StartsWith(":"));
        ::kill(pid, signal);
        const int status = waitFor(pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), signal);
        EXPECT_EQ(sessionMembers(pid), std::vector<pid_t> {}) << "processes of the run are left";
        EXPECT_EQ(temporary.getNumberOfChildFiles(juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*")
                      + temporary.getNumberOfChildFiles(juce::File::findFilesAndDirectories, ".*"),
                  0)
            << "left in the temporary folder";
        std::ifstream lock("/tmp/.X" + display.substr(1) + "-lock");
        std::string holder;
        lock >> holder;
        EXPECT_NE(holder, std::to_string(server)) << "the display server's lock file is left";
        expectOnly({});
        temporary.deleteRecursively();
    }
}

// The render tool run on the built plug-in, with what it wrote read back.
class RenderTool : public ToolCommandLine
{
protected:
    struct Rendered
    {
        Result run;
        juce::AudioBuffer<float> audio;
        int latency = 0;
    };

    // Renders with `args` (the plug-in given) into out.wav, which is read and removed.
    Rendered renderWith(const std::vector<std::string>& args)
    {
        std::vector<std::string> all { "--plugin", VELVANE_VST3_PATH };
        all.insert(all.end(), args.begin(), args.end());
        all.push_back("out.wav");
        Rendered r { run(render.path, all), {}, 0 };
        EXPECT_EQ(r.run.exit, 0) << r.run.err;
        r.latency = juce::String(r.run.out).fromFirstOccurrenceOf("latency: ", false, false).getIntValue();
        double rate = 0.0;
        juce::String error;
        EXPECT_TRUE(velvane::host::readAudio(work().getChildFile("out.wav"), r.audio, rate, error)) << error;
        work().getChildFile("out.wav").deleteFile();
        return r;
    }

    // Writes the fixture `name` into the working folder.
    void give(const std::string& name)
    {
        const auto& bytes = fixtures().at(name).bytes;
        ASSERT_TRUE(work().getChildFile(name).replaceWithData(bytes.data(), bytes.size()));
    }
};

// The output answers the input sample for sample: the plug-in's latency is compensated.
// Bypassed, the plug-in plays its input delayed by that latency, so the render is the
// input itself, at any rate (the latency is 6 samples at 48 kHz and more at 1 kHz).
TEST_F(RenderTool, TheOutputIsAlignedWithTheInput)
{
    for (const double rate : { 48000.0, 1000.0 })
    {
        SCOPED_TRACE(rate);
        const auto r = renderWith({ "--rate", juce::String(rate).toStdString(), "--tail", "0", "--set", "bypass=1" });
        EXPECT_GT(r.latency, 0) << "a plug-in without latency would prove nothing here";
        const auto riff = velvane::host::makeRiff(rate, 6.0);
        ASSERT_EQ(r.audio.getNumSamples(), riff.getNumSamples());
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < riff.getNumSamples(); ++i)
                ASSERT_NEAR(r.audio.getSample(ch, i), riff.getSample(0, i), 1.0e-6f) << "channel " << ch << " sample " << i;
    }
}

// Past the input's end the render goes on until the output has decayed below -90 dBFS
// and stops at its last sample above it: echoes and reverb ring out, a dry sound stops
// soon. --tail sets the length instead; every length renders the same samples.
TEST_F(RenderTool, TheTailRingsOutAndStopsWhereItHasDecayed)
{
    give("in.wav"); // a quarter of a second of a 1 kHz tone
    const int input = 12000;
    const float quiet = juce::Decibels::decibelsToGain(-90.0f);
    const std::vector<std::string> echoes { "--set", "delayOn=1", "--set", "reverbOn=1", "in.wav" };
    auto with = [&](std::vector<std::string> args, const std::vector<std::string>& more) {
        args.insert(args.begin(), more.begin(), more.end());
        return renderWith(args);
    };
    auto peakOf = [](const juce::AudioBuffer<float>& a, int from, int n) {
        float peak = 0.0f;
        for (int ch = 0; ch < a.getNumChannels(); ++ch)
            peak = std::max(peak, a.getMagnitude(ch, from, n));
        return peak;
    };

    const auto rung = renderWith(echoes);
    const int length = rung.audio.getNumSamples();
    EXPECT_GT(length, input + 24000) << "the echoes and the reverb ring for more than half a second";
    EXPECT_THAT(rung.run.out, testing::HasSubstr("tail: " + juce::String((length - input) / 48000.0, 3).toStdString() + " s"));
    EXPECT_GT(peakOf(rung.audio, length - 1, 1), quiet) << "the output ends at its last sample above -90 dBFS";

    // Five seconds of tail: the same samples, then nothing above -90 dBFS.
    const auto longer = with(echoes, { "--tail", "5" });
    ASSERT_EQ(longer.audio.getNumSamples(), input + 5 * 48000);
    ASSERT_GT(longer.audio.getNumSamples(), length);
    juce::AudioBuffer<float> start(2, length);
    for (int ch = 0; ch < 2; ++ch)
        start.copyFrom(ch, 0, longer.audio, ch, 0, length);
    EXPECT_EQ(velvane::test::firstDifference(start, rung.audio), -1);
    EXPECT_LE(peakOf(longer.audio, length, longer.audio.getNumSamples() - length), quiet);

    // No tail: as long as the input, the same samples (but for a rounding step of the
    // cabinet's convolution in the last few, which end a block of another length).
    const auto cut = with(echoes, { "--tail", "0" });
    ASSERT_EQ(cut.audio.getNumSamples(), input);
    juce::AudioBuffer<float> head(2, input);
    for (int ch = 0; ch < 2; ++ch)
        head.copyFrom(ch, 0, rung.audio, ch, 0, input);
    EXPECT_LE(velvane::test::largestDifference(head, cut.audio), 1.0e-6);

    // Without echoes, only the amplifier and the cabinet ring, briefly.
    const auto dry = renderWith({ "in.wav" });
    EXPECT_GE(dry.audio.getNumSamples(), input);
    EXPECT_LT(dry.audio.getNumSamples(), input + 4800);
}

// A sound that never decays (the tape's hiss) is cut at the tail's most, 30 s, with a note.
TEST_F(RenderTool, TheTailStopsAtItsMost)
{
    give("in.wav");
    const auto r = renderWith({ "--set", "vhsOn=1", "in.wav" });
    EXPECT_EQ(r.audio.getNumSamples(), 12000 + 30 * 48000);
    EXPECT_THAT(r.run.err, testing::HasSubstr("the output is still above -90 dBFS 30 s after the input's end: the "
                                              "tail stops there (--tail sets its length)"));
}

// The list of parameters: every parameter in the host's order, its ID (what --set takes),
// the name and unit the host shows through the VST3 boundary, the default as a plain value
// and as the host's text, and the values --set takes. Nothing is rendered or written.
TEST_F(RenderTool, ParametersAreListedAsTheHostSeesThem)
{
    const auto r = run(render.path, { "--plugin", VELVANE_VST3_PATH, "--parameters" });
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(written().isEmpty());
    juce::StringArray lines;
    lines.addLines(juce::String(r.out).trimEnd());
    ASSERT_EQ(lines.size(), 1 + 68);
    EXPECT_TRUE(lines[0].startsWith("ID ") && lines[0].contains("Name") && lines[0].contains("Unit")
                && lines[0].contains("Default") && lines[0].endsWith("--set takes"))
        << lines[0];
    juce::String error;
    auto plugin = velvane::host::loadPlugin(juce::File(VELVANE_VST3_PATH), 48000.0, 512, error);
    ASSERT_NE(plugin, nullptr) << error;
    for (int k = 0; k < 68; ++k)
    {
        const auto& line = lines[k + 1];
        const auto id = ParamIDs::all()[k];
        EXPECT_EQ(line.upToFirstOccurrenceOf(" ", false, false), id);
        EXPECT_TRUE(line.contains("  " + plugin->getParameters()[k]->getName(64) + "  ")) << line;
    }
    struct Row
    {
        int index;
        std::vector<std::string> cells; // in order along the line
    };
    const Row rows[] = {
        { 1, { "bypass", "Bypass", "0 (Off)", "0 or 1" } },
        { 2, { "inGain", "Input", "dB", "0 (0.0 dB)", "-24 to 24" } },
        { 4, { "amp", "Amp", "0 (GLASS)", "0 to 5: 0 GLASS, 1 PRISM, 2 CHROME, 3 STATIC, 4 LASER, 5 CAPTURE" } },
        { 48, { "delayTime", "Delay Time", "ms", "380 (380 ms)", "20 to 1500" } },
    };
    for (const auto& row : rows)
    {
        const auto& line = lines[row.index + 1];
        int from = 0;
        for (const auto& cell : row.cells)
        {
            const int at = line.indexOf(from, cell);
            EXPECT_GE(at, from) << cell << " in " << line;
            from = std::max(from, at + juce::String(cell).length());
        }
        EXPECT_EQ(from, line.length()) << line;
    }
    // Every ID listed takes both ends of the values listed for it, in one render.
    std::vector<std::string> ends { "--plugin", VELVANE_VST3_PATH, "--riff", "0.01", "--tail", "0" };
    const int takesColumn = lines[0].indexOf("--set takes");
    for (int k = 1; k < lines.size(); ++k)
    {
        const auto id = lines[k].upToFirstOccurrenceOf(" ", false, false);
        const auto takes = lines[k].substring(takesColumn).upToFirstOccurrenceOf(":", false, false);
        juce::StringArray words;
        words.addTokens(takes, " ", "");
        ASSERT_EQ(words.size(), 3) << lines[k];
        for (const auto& value : { words[0], words[2] })
            ends.insert(ends.end(), { "--set", (id + "=" + value).toStdString() });
    }
    ends.push_back("ends.wav");
    const auto set = run(render.path, ends);
    EXPECT_EQ(set.exit, 0) << set.err;
    work().getChildFile("ends.wav").deleteFile();

    const auto refused = run(render.path, { "--plugin", VELVANE_VST3_PATH, "--parameters", "out.wav" });
    EXPECT_EQ(refused.exit, 2);
    EXPECT_THAT(refused.err, testing::HasSubstr("--parameters lists the parameters and renders nothing"));
    EXPECT_TRUE(written().isEmpty());
}

// File names are bytes: inputs, outputs and saved states of any name work; a capture,
// an impulse response or the gallery's folder whose name, or the name of a folder on
// whose path (the working folder's), is not UTF-8, which the plug-in's state and the
// framework's file names can't hold, is refused with that reason rather than replaced
// by another name or by none.
TEST_F(RenderTool, NamesThatAreNotUtf8)
{
    // The files with names that are not UTF-8 in the working folder, and with plain
    // names in a folder whose name is not.
    struct Folder
    {
        std::string within, in, out, model, ir, state;
    };
    const Folder bytes { "", "\xff-in.wav", "\xfe-out.wav", "\xff.nam", "\xff-ir.wav", "\xff.state" };
    const Folder plain { "\xfd-folder", "in.wav", "out.wav", "model.nam", "ir.wav", "state.bin" };
    auto folderOf = [&](const Folder& f) { return work().getFullPathName().toStdString() + "/" + f.within + "/"; };
    auto names = [&](const Folder& f) {
        std::set<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(folderOf(f)))
            found.insert(entry.path().filename().string());
        return found;
    };
    std::filesystem::create_directory(folderOf(plain));
    for (const auto* f : { &bytes, &plain })
        for (const auto& [name, fixture] : { std::pair { f->in, "in.wav" }, std::pair { f->model, "lstm.nam" },
                                             std::pair { f->ir, "in.wav" }, std::pair { f->state, "state.bin" } })
            std::ofstream(folderOf(*f) + name, std::ios::binary) << fixtures().at(fixture).bytes;
    struct Case
    {
        const Folder& folder;
        const Tool& tool;
        std::vector<std::string> args;
        int exit;
        std::string said;
        bool writes;
    };
    const std::string badName = "the name is not valid UTF-8, which the plug-in's state can't hold; rename it";
    const std::string badFolder = "the name of a folder on its path is not valid UTF-8";
    const Case cases[] = {
        { bytes, hosted, { "--tail", "0", "--state-in", bytes.state, bytes.in, bytes.out }, 0, "output peak", true },
        { bytes, namrun, { bytes.model, bytes.in, bytes.out }, 0, "", true },
        // (What the tools print is read back as text here, so the names are left out.)
        { bytes, hosted, { "--capture", bytes.model, bytes.in, bytes.out }, 1, ".nam: " + badName, false },
        { bytes, hosted, { "--ir", bytes.ir, bytes.in, bytes.out }, 1, "-ir.wav: " + badName, false },
        { bytes, snapshot, { "--capture", bytes.model, "out.png" }, 1, ".nam: the name is not valid UTF-8", false },
        { bytes, gallery, { "\xff-pictures" }, 1, "-pictures: the name is not valid UTF-8", false },
        // Plain names in a folder whose name is not UTF-8: the capture and the impulse
        // response would reach the plug-in under another full path.
        { plain, hosted, { "--tail", "0", "--state-in", plain.state, plain.in, plain.out }, 0, "output peak", true },
        { plain, hosted, { "--capture", plain.model, plain.in, plain.out }, 1,
          "--capture model.nam: " + badFolder + ", which the plug-in's state can't hold; rename it", false },
        { plain, hosted, { "--ir", plain.ir, plain.in, plain.out }, 1, "--ir ir.wav: " + badFolder, false },
        { plain, snapshot, { "--capture", plain.model, "out.png" }, 1, "--capture model.nam: " + badFolder, false },
        { plain, gallery, { "pictures" }, 1, "pictures: " + badFolder, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::PrintToString(c.folder.within + ": " + described(c.tool, c.args)));
        const auto before = names(c.folder);
        std::vector<std::string> args = c.tool.lead;
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run(c.tool.path, args, 0, false, 0, c.folder.within);
        EXPECT_EQ(r.exit, c.exit) << r.err;
        EXPECT_THAT(r.err + r.out, testing::HasSubstr(c.said));
        auto expected = before;
        if (c.writes)
            expected.insert(c.folder.out);
        EXPECT_EQ(names(c.folder), expected);
        if (c.writes)
        {
            velvane::io::AudioFileReader reader;
            std::string error;
            ASSERT_TRUE(reader.open(folderOf(c.folder) + c.folder.out, error)) << error;
            EXPECT_EQ(reader.frames(), 12000u);
            std::filesystem::remove(folderOf(c.folder) + c.folder.out);
        }
    }
    std::filesystem::remove_all(folderOf(plain));
    for (const auto& name : names(bytes))
        std::filesystem::remove(folderOf(bytes) + name);
}

// The render's changes, on the test riff at 48 kHz in blocks of 512, with every section
// of the chain switched on except the cabinet. The cabinet's zero-latency convolution
// transforms its partly filled block at every call, so a split moves the samples of the
// split block by a rounding step (see SplitsMoveTheCabinetByRoundingAtMost); everything
// else in the chain gives the same samples however a block is split. The output is as
// long as the riff (no tail).
class RenderAt : public RenderTool
{
protected:
    static constexpr double kRate = 48000.0;
    static constexpr int kBlock = 512;
    // 48300 = 94 blocks and 172 samples: inside a block.
    static constexpr int kChangeSample = 48300;
    static constexpr const char* kChangeTime = "1.00625";

    const std::vector<std::string> everySectionButTheCabinet {
        "--set", "cabOn=0",    "--set", "octOn=1",    "--set", "compOn=1",   "--set", "swellOn=1",
        "--set", "modOn=1",    "--set", "tremOn=1",   "--set", "detuneOn=1", "--set", "delayOn=1",
        "--set", "reverbOn=1", "--set", "vhsOn=1",
    };

    // The test riff through the plug-in with `setup` and `changes` options.
    juce::AudioBuffer<float> renderRiff(const std::vector<std::string>& setup, const std::vector<std::string>& changes,
                                        int* latency = nullptr)
    {
        std::vector<std::string> args { "--rate", "48000", "--block", std::to_string(kBlock), "--tail", "0" };
        args.insert(args.end(), setup.begin(), setup.end());
        args.insert(args.end(), changes.begin(), changes.end());
        auto r = renderWith(args);
        if (latency != nullptr)
            *latency = r.latency;
        return r.audio;
    }
};

// A change lands on its very sample: made as that sample of the input enters the
// plug-in, it shows in the aligned output from there on, less the latency by which the
// output gain and the bypass sit behind the plug-in's delayed stages; before that, the
// output is the render without it, bit for bit.
TEST_F(RenderAt, AChangeLandsOnItsSample)
{
    const auto plain = renderRiff(everySectionButTheCabinet, {});
    ASSERT_EQ(plain.getNumSamples(), static_cast<int>(6.0 * kRate));
    ASSERT_GT(std::abs(plain.getSample(0, kChangeSample)), 1.0e-3f) << "the riff plays at the change";

    for (const char* setting : { "outGain=-24", "bypass=1" })
    {
        SCOPED_TRACE(setting);
        int latency = 0;
        const auto changed = renderRiff(everySectionButTheCabinet, { "--at", kChangeTime, setting }, &latency);
        EXPECT_GT(latency, 0);
        EXPECT_EQ(velvane::test::firstDifference(plain, changed), kChangeSample - latency);
        if (std::string(setting) == "bypass=1")
        {
            // After the 15 ms fade the output is the input itself: the plug-in plays it
            // delayed by its latency, which the render compensates.
            const auto riff = velvane::host::makeRiff(kRate, 6.0);
            for (int i = kChangeSample + 720; i < changed.getNumSamples(); ++i)
                for (int ch = 0; ch < 2; ++ch)
                    ASSERT_NEAR(changed.getSample(ch, i), riff.getSample(0, i), 1.0e-6f)
                        << "channel " << ch << " sample " << i;
        }
        else
        {
            // 24 dB down once the gain has glided.
            const int from = kChangeSample + 4800, n = plain.getNumSamples() - from;
            const float before = plain.getRMSLevel(0, from, n), after = changed.getRMSLevel(0, from, n);
            EXPECT_NEAR(juce::Decibels::gainToDecibels(after / before), -24.0f, 0.1f);
        }
    }
}

// Splitting blocks changes nothing by itself: changes to the values the parameters
// already have, at the start, inside blocks, on a block boundary and on the last sample,
// give the render without them, bit for bit. Several changes at one time apply in the
// order given: the last one stays.
TEST_F(RenderAt, SplitsAloneChangeNothingAndTheLastChangeAtATimeWins)
{
    const auto& setup = everySectionButTheCabinet;
    const auto plain = renderRiff(setup, {});
    EXPECT_EQ(velvane::test::firstDifference(plain, renderRiff(setup, { "--at", "0", "gain=5", "--at", kChangeTime, "outGain=0",
                                                         "--at", "0.5", "treble=5.5", "--at", "2.048", "bypass=0",
                                                         "--at", "5.99998", "amp=0" })),
              -1);

    EXPECT_EQ(velvane::test::firstDifference(plain, renderRiff(setup, { "--at", kChangeTime, "outGain=-24", "--at", kChangeTime,
                                                         "outGain=0" })),
              -1);
    const auto down = renderRiff(setup, { "--at", kChangeTime, "outGain=-24" });
    EXPECT_EQ(velvane::test::firstDifference(down, renderRiff(setup, { "--at", kChangeTime, "outGain=0", "--at", kChangeTime,
                                                        "outGain=-24" })),
              -1);
}

// With the cabinet on (the plug-in's defaults), a split alone moves samples by no more
// than a rounding step of the convolution, far below anything audible.
TEST_F(RenderAt, SplitsMoveTheCabinetByRoundingAtMost)
{
    const auto plain = renderRiff({}, {});
    const auto split = renderRiff({}, { "--at", kChangeTime, "outGain=0", "--at", "3.3", "gain=5" });
    ASSERT_EQ(split.getNumSamples(), plain.getNumSamples());
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < plain.getNumSamples(); ++i)
            ASSERT_NEAR(split.getSample(ch, i), plain.getSample(ch, i), 1.0e-6f) << "channel " << ch << " sample " << i;
    EXPECT_GT(velvane::host::peakDb(plain), -30.0f);
}
} // namespace
