#pragma once
// What a tool says while it runs, on its standard streams, each line flushed as it is
// written so that a pipe or a log gets it at once, not all at the end:
// - its status lines ("latency: 6"), on standard output, or on standard error when
//   standard output carries the tool's output file;
// - its notes, on standard error, after the tool's name;
// - the progress of a long run, on standard error: on a terminal one line redrawn in
//   place (the caller's text: "45% of in.wav"), cleared when the run ends or a line is
//   written; elsewhere (a pipe, a log) a line at every tenth of the way, once the run
//   has lasted a few seconds, so that a short run prints none.
// Plain C++, so that the tools built without the framework use it too.

#include <functional>
#include <iosfwd>
#include <string>

namespace velvane::io
{
// The reason (an errno value) the first failed write of a status line to the process's
// standard output gave, 0 while none failed. Each status line is flushed as it is
// written, so a full disk shows there first; the tool's last check of standard output
// reports this reason rather than whatever errno holds by then.
int standardOutputFailure();

class Console
{
public:
    // Seconds from any fixed moment.
    using Clock = std::function<double()>;

    // The process's own streams: standard output and error, the time of a steady clock,
    // and a terminal when standard error is one.
    explicit Console(std::string tool);
    Console(std::string tool, std::ostream& out, std::ostream& err, bool errIsTerminal, Clock clock);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // From now on the status lines go to standard error.
    void statusToError() { statusToError_ = true; }

    void status(const std::string& line);
    void note(const std::string& text);

    // Starts a stage of the progress (the input, then the tail): its tenths count anew.
    void stage();
    // Where the run stands in the current stage, `fraction` of it done, said by `text`
    // (which is computed only when it is shown).
    void progress(double fraction, const std::function<std::string()>& text);
    // Clears the progress line of a terminal, when it shows one.
    void endProgress();

    // How long a run lasts before a pipe gets its progress, and how often at most a
    // terminal's line is redrawn, in seconds.
    static constexpr double kQuietFor = 3.0;
    static constexpr double kRedrawEvery = 0.1;

private:
    std::string tool_;
    std::ostream& out_;
    std::ostream& err_;
    bool terminal_ = false;
    bool statusToError_ = false;
    Clock clock_;
    double started_ = 0.0, drawn_ = -1.0;
    int tenthsShown_ = 0;
    bool lineShown_ = false;
};
} // namespace velvane::io
