/*
 * Prints a tool's status lines, notes and progress, sharing one piece of state: whether an
 * unfinished progress line stands on the terminal. Status and note lines call endProgress first,
 * as does the destructor, so text never lands on that line. Progress redraws by time on a terminal
 * and by tenths elsewhere.
 */
#include "tools/io/Console.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <iostream>
#include <unistd.h>
#include <utility>

namespace velvane::io
{
namespace
{
double steadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int outputFailure = 0;

// Back to the line's start, and the line erased.
constexpr const char* kEraseLine = "\r\x1b[K";
} // namespace

int standardOutputFailure() { return outputFailure; }

Console::Console(std::string tool)
    : Console(std::move(tool), std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1, steadySeconds)
{
}

Console::Console(std::string tool, std::ostream& out, std::ostream& err, bool errIsTerminal, Clock clock)
    : tool_(std::move(tool)), out_(out), err_(err), terminal_(errIsTerminal), clock_(std::move(clock))
{
    started_ = clock_();
}

Console::~Console() { endProgress(); }

void Console::status(const std::string& line)
{
    endProgress();
    std::ostream& stream = statusToError_ ? err_ : out_;
    // Cleared first, so that a value left by an earlier call isn't recorded as this write's
    // reason.
    errno = 0;
    stream << line << std::endl;
    if (&stream == &std::cout && !stream.good() && outputFailure == 0)
        outputFailure = errno;
}

void Console::note(const std::string& text)
{
    endProgress();
    err_ << tool_ << ": " << text << std::endl;
}

void Console::stage() { tenthsShown_ = 0; }

void Console::progress(double fraction, const std::function<std::string()>& text)
{
    const double now = clock_();
    if (terminal_)
    {
        // A negative drawn_ means no line stands, so the next call draws at once.
        if (drawn_ >= 0.0 && now - drawn_ < kRedrawEvery)
            return;
        drawn_ = now;
        err_ << kEraseLine << tool_ << ": " << text() << std::flush;
        lineShown_ = true;
        return;
    }
    // Clamped to 0..1, then rounded down: 0.37 gives 3, 1.0 gives 10.
    const int tenths = static_cast<int>(std::floor(std::min(std::max(fraction, 0.0), 1.0) * 10.0));
    if (tenths <= tenthsShown_)
        return;
    // Recorded even while still quiet: if 0.35 comes at 2 seconds, nothing is printed, and the
    // next line waits for 0.4.
    tenthsShown_ = tenths;
    if (now - started_ >= kQuietFor)
        err_ << tool_ << ": " << text() << std::endl;
}

void Console::endProgress()
{
    if (lineShown_)
        err_ << kEraseLine << std::flush;
    lineShown_ = false;
    drawn_ = -1.0;
}
} // namespace velvane::io
