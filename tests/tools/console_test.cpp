// What the tools say while they run, on streams and a clock of the test's: status lines
// on standard output or, when it carries the output file, on standard error; notes after
// the tool's name; the progress of a run, on a terminal one line redrawn in place at most
// ten times a second and cleared before any other line, elsewhere a line at every tenth
// of each stage once the run has lasted a few seconds.
#include "tools/io/Console.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace
{
using velvane::io::Console;

struct Streams
{
    std::ostringstream out, err;
    double now = 100.0;

    Console console(bool terminal)
    {
        return Console("tool", out, err, terminal, [this] { return now; });
    }
};

// Steps of a run: at `seconds` since the start, `fraction` of the current stage done
// (a negative fraction starts a new stage).
struct Step
{
    double seconds, fraction;
};

void play(Streams& s, Console& console, const std::vector<Step>& steps)
{
    const double start = s.now;
    for (const auto& step : steps)
    {
        s.now = start + step.seconds;
        if (step.fraction < 0.0)
        {
            console.stage();
            continue;
        }
        console.progress(step.fraction, [&] { return std::to_string(static_cast<int>(step.fraction * 100.0)) + "%"; });
    }
}

TEST(Console, StatusLinesAndNotes)
{
    Streams s;
    {
        auto console = s.console(false);
        console.status("latency: 6");
        console.note("a note");
        console.statusToError();
        console.status("tail: 1.000 s");
    }
    EXPECT_EQ(s.out.str(), "latency: 6\n");
    EXPECT_EQ(s.err.str(), "tool: a note\ntail: 1.000 s\n");
}

// Elsewhere than on a terminal, a run shorter than kQuietFor prints no progress; a longer
// one prints a line for each tenth it passes from then on, each stage counting anew.
TEST(Console, ProgressElsewhereIsALineAtEveryTenthOfALongRun)
{
    struct Case
    {
        const char* what;
        std::vector<Step> steps;
        std::string printed;
    };
    const Case cases[] = {
        { "a short run", { { 0.5, 0.25 }, { 1.0, 0.5 }, { 2.9, 1.0 } }, "" },
        { "a long run, a line for each tenth from the third second",
          { { 1.0, 0.125 }, { 2.0, 0.25 }, { 3.0, 0.375 }, { 3.1, 0.3875 }, { 3.5, 0.5625 }, { 4.0, 0.59375 }, { 6.0, 1.0 } },
          "tool: 37%\ntool: 56%\ntool: 100%\n" },
        { "a stage anew, its first tenth", { { 4.0, 0.5 }, { 4.1, -1.0 }, { 4.2, 0.0625 }, { 4.3, 0.125 } },
          "tool: 50%\ntool: 12%\n" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Streams s;
        auto console = s.console(false);
        play(s, console, c.steps);
        EXPECT_EQ(s.err.str(), c.printed);
        EXPECT_EQ(s.out.str(), "");
    }
}

// On a terminal the progress is one line, redrawn in place at most every kRedrawEvery,
// from the first step on, and erased before a note or a status line and at the end.
TEST(Console, ProgressOnATerminalIsOneLineRedrawnInPlace)
{
    const std::string erase = "\r\x1b[K";
    Streams s;
    {
        auto console = s.console(true);
        play(s, console, { { 0.0, 0.01 }, { 0.05, 0.02 }, { 0.2, 0.03 }, { 0.25, 0.04 } });
        console.note("a note");
        play(s, console, { { 0.0, 0.05 }, { 0.01, 0.06 } });
        console.status("input peak: -6.0 dBFS");
        console.endProgress(); // nothing shown: nothing to erase
        play(s, console, { { 0.0, 0.5 } });
    }
    EXPECT_EQ(s.err.str(), erase + "tool: 1%" + erase + "tool: 3%" + erase + "tool: a note\n" + erase + "tool: 5%" + erase
                               + erase + "tool: 50%" + erase);
    EXPECT_EQ(s.out.str(), "input peak: -6.0 dBFS\n");
}
} // namespace
