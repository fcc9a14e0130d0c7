// The tools' command lines, each tool run as its own process in a fresh, empty working
// folder: --help answers on standard output, a wrong command line is refused on standard
// error, and neither leaves a file or folder behind.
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
} // namespace
