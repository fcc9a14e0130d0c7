// The tools' command lines, each tool run as its own process in a fresh, empty working
// folder: --help answers on standard output, a wrong command line is refused on standard
// error, and neither leaves a file or folder behind. Then the render tool's --at, which
// changes a parameter through the VST3 boundary on a given sample of the render.
#include "JuceTestSupport.h"
#include "tools/render/PluginHost.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <vector>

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
    Result run(const std::string& tool, const std::vector<std::string>& args)
    {
        const auto out = root.getChildFile("stdout.txt"), err = root.getChildFile("stderr.txt");
        std::string command = "cd " + quoted(work().getFullPathName().toStdString()) + " && " + quoted(tool);
        for (const auto& a : args)
            command += " " + quoted(a);
        command += " >" + quoted(out.getFullPathName().toStdString()) + " 2>"
                   + quoted(err.getFullPathName().toStdString()) + " </dev/null";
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
        { { "1", "bypass" }, "--at wants ID=VALUE with a plain number: bypass" },
        { { "1", "volume=1" }, "unknown parameter: volume" },
        { { "1", "bypass=2" }, "--at: value out of range for bypass" },
        // The test riff lasts 6 s.
        { { "6", "bypass=1" }, "--at 6: the input ends at 6.000 s" },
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

// The render's changes, on the test riff at 48 kHz in blocks of 512, with every section
// of the chain switched on except the cabinet. The cabinet's zero-latency convolution
// transforms its partly filled block at every call, so a split moves the samples of the
// split block by a rounding step (see SplitsMoveTheCabinetByRoundingAtMost); everything
// else in the chain gives the same samples however a block is split.
class RenderAt : public ToolCommandLine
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
        std::vector<std::string> args { "--plugin", VELVANE_VST3_PATH, "--rate", "48000", "--block",
                                        std::to_string(kBlock) };
        args.insert(args.end(), setup.begin(), setup.end());
        args.insert(args.end(), changes.begin(), changes.end());
        args.push_back("out.wav");
        const auto r = run(render.path, args);
        EXPECT_EQ(r.exit, 0) << r.err;
        if (latency != nullptr)
            *latency = juce::String(r.out).fromFirstOccurrenceOf("latency: ", false, false).getIntValue();
        juce::AudioBuffer<float> audio;
        double rate = 0.0;
        juce::String error;
        EXPECT_TRUE(velvane::host::readAudio(work().getChildFile("out.wav"), audio, rate, error)) << error;
        work().getChildFile("out.wav").deleteFile();
        return audio;
    }
};

// A change lands on its very sample: the output before it is the render without it, bit
// for bit, and differs from that sample on.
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
        EXPECT_EQ(velvane::test::firstDifference(plain, changed), kChangeSample);
        if (std::string(setting) == "bypass=1")
        {
            // After the 15 ms fade the output is the input, delayed by the latency.
            const auto riff = velvane::host::makeRiff(kRate, 6.0);
            for (int i = kChangeSample + 720; i < changed.getNumSamples(); ++i)
                for (int ch = 0; ch < 2; ++ch)
                    ASSERT_NEAR(changed.getSample(ch, i), riff.getSample(0, i - latency), 1.0e-6f)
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
