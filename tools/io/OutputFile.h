#pragma once
// How the tools write their output files: nothing is lost and nothing partial is left.
//
// An output is written to a temporary file beside its target and renamed over the
// target only once it is complete and flushed to the disk, and the folder is flushed
// after the rename so that the new name survives a power cut; whatever fails on the way
// (a full disk, a file-size limit, an interruption by a signal, an abort, a crash)
// leaves the old target as it was and removes the temporary file. Several outputs of one run are
// committed together: all of them replace their targets, or none does. A tool calls
// takeEndingSignals (EndingSignals.h) at the top of main, so that this holds in a process
// of many threads.
//
// Opening checks the target before a tool does any work, and creates the temporary
// file there and then: a folder, a name too long for the file system, a file that is
// also one of the tool's inputs (the same file however it is named: through a symbolic
// link, a hard link or another spelling of the path), a file the user could not have
// written himself (write-protected, or another user's: the superuser included, who
// would otherwise take it over), a file or folder whose attributes make it append-only
// or immutable, and a folder in which no file can be created or the target can't be
// replaced are refused with the reason. A file replaced keeps its permissions (and its
// owner for the superuser, its group for a user who belongs to it).
//
// Standard output is a stream, never a file to replace: "-" names it, and so do the
// names that lead to it (/dev/stdout, /dev/fd/1, /proc/self/fd/1), whatever it was
// redirected to. An output on it is written as it is made, straight through (a stream
// can't be taken back, nor rewritten at its end); it is refused when standard output is
// a terminal, or was closed when the tool started. Whatever the tool writes there, its
// status lines included, standard output may not be redirected into one of the tool's
// inputs nor into one of its outputs (a file output that standard output goes into is
// refused, as the rename would leave what was written there behind); the file it goes
// into is compared by its device and number. Every other name under /dev or /proc (the
// process's other streams, the devices) is refused as no regular file; a regular file
// in /dev/shm is an ordinary output.
// Plain C++ and POSIX, so that the tools built without the framework use it too.

#include "tools/io/EndingSignals.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velvane::io
{
class OutputFile
{
public:
    OutputFile() = default;
    // Removes the temporary file unless the output was committed.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Checks `path` as an output against the tool's `inputs` (paths as given; those that
    // don't exist are compared by their spelled-out path) and creates the temporary file.
    // Returns false with `error` set, naming `path` as given, when it can't be written.
    bool open(const std::string& path, const std::vector<std::string>& inputs, std::string& error);

    // Appends to the temporary file (to standard output, for a stream). After a failure
    // the output can't be committed.
    bool write(const void* data, std::size_t size, std::string& error);

    // Writes `size` bytes over those written at `offset` (a header completed once the
    // rest is known); false with `error` set for a stream, which can't be rewritten.
    bool rewrite(std::uint64_t offset, const void* data, std::size_t size, std::string& error);

    // True when the output is standard output: written as it goes, nothing to commit.
    bool isStream() const { return stream_; }

    // Flushes the temporary file to the disk and renames it over the target (nothing more
    // for standard output).
    bool commit(std::string& error);

    const std::string& path() const { return given_; }

    // What every message about this output starts with (an option's name: "--state-out: "),
    // set before open.
    std::string label;

private:
    friend bool commitAll(const std::vector<OutputFile*>& outputs, std::string& error);

    // commitAll's work, while the signals wait.
    static bool commitOutputs(const std::vector<OutputFile*>& outputs, std::string& error);

    // Writes at the end, or at `offset`.
    bool put(const void* data, std::size_t size, std::optional<std::uint64_t> offset, std::string& error);
    // Makes standard output the output, when it may be one.
    bool openStandardOutput(const std::vector<std::string>& inputs, std::string& error);
    // Flushes and closes the temporary file; false with `error` set when it can't.
    bool flush(std::string& error);
    void discard() noexcept;

    std::string given_;  // the target as the user named it, for messages
    std::string target_; // the file renamed over: a symbolic link's own target
    std::string temp_;
    int fd_ = -1;
    PendingSlot* slot_ = nullptr; // where the temporary file is registered for removal on a signal
    bool failed_ = false;
    bool stream_ = false;
};

// True when `path` names standard output: "-", or a name that leads to this process's
// standard output (/dev/stdout, /dev/fd/1, /proc/self/fd/1, a link to one of them).
bool namesStandardOutput(const std::string& path);

// True when standard output is a regular file (redirected into one) and `path` names it.
bool isStandardOutputFile(const std::string& path);

// "standard output is IN, which is also an input" for the first of `inputs` that
// standard output was redirected into; empty when none.
std::string standardOutputProblem(const std::vector<std::string>& inputs);

// Commits every output of a run, or none: each is flushed first; then each replaces its
// target (standard output has nothing to replace: it was written as it went), and should one rename fail, the targets already replaced get their old files
// back (or are removed, when they didn't exist before). The signals that end a tool
// wait until this is over; once one has arrived, nothing is committed and the tool ends
// as the signal says. False with `error` set, naming the output, when nothing was
// replaced.
bool commitAll(const std::vector<OutputFile*>& outputs, std::string& error);

// For tests: `pause` is called inside commitAll after each output has replaced its
// target, with the number replaced so far, while the ending signals wait; null for none.
void setCommitPauseForTests(void (*pause)(std::size_t replaced));

// A folder for a tool's outputs: one that exists (or a symbolic link to one), or one
// made with the missing folders above it. What was made is removed again, as far as it
// is empty, unless kept, so that a run that fails (a full disk, a signal that ends it)
// leaves no folder behind.
class OutputFolder
{
public:
    OutputFolder() = default;
    ~OutputFolder();
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;

    // False with `error` set, naming `path` as given, when it can't be made a folder
    // (a file in the way, a symbolic link to nothing, a folder that takes no new one).
    bool open(const std::string& path, std::string& error);

    // The outputs are in place: the folders made stay.
    void keep();

private:
    // A folder made, registered for removal by a signal (its path stays where it is).
    struct Made
    {
        std::string path;
        PendingSlot* slot = nullptr;
    };
    std::vector<std::unique_ptr<Made>> made_; // outermost first
};

// True when `a` and `b` name the same file: the same device and file number when both
// exist, else the same path once spelled out in full.
bool sameFile(const std::string& a, const std::string& b);

// True when `path` lies inside the folder `folder` (at any depth, following symbolic
// links), or is that folder itself.
bool isInside(const std::string& path, const std::string& folder);

// Writes `size` bytes as the whole of `path` through an OutputFile, with no inputs.
bool replaceFile(const std::string& path, const void* data, std::size_t size, std::string& error);
} // namespace velvane::io
