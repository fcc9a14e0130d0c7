#pragma once
// How the tools write their output files: nothing is lost and nothing partial is left.
//
// An output is written to a temporary file beside its target and renamed over the
// target only once it is complete and flushed to the disk; whatever fails on the way
// (a full disk, a file-size limit, an interruption by a signal) leaves the old target
// as it was and removes the temporary file. Opening checks the target before a tool does
// any work: a folder, a file that is also one of the tool's inputs (the same file
// however it is named: through a symbolic link, a hard link or another spelling of the
// path) and a folder in which no file can be created are refused with the reason.
// Plain C++ and POSIX, so that the tools built without the framework use it too.

#include <cstddef>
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

    // Appends to the temporary file. After a failure the output can't be committed.
    bool write(const void* data, std::size_t size, std::string& error);

    // Flushes the temporary file to the disk and renames it over the target.
    bool commit(std::string& error);

    const std::string& path() const { return given_; }

private:
    void discard() noexcept;

    std::string given_;  // the target as the user named it, for messages
    std::string target_; // the file renamed over: a symbolic link's own target
    std::string temp_;
    int fd_ = -1;
    int slot_ = -1; // where the temporary file is registered for removal on a signal
    bool failed_ = false;
};

// True when `a` and `b` name the same file: the same device and file number when both
// exist, else the same path once spelled out in full.
bool sameFile(const std::string& a, const std::string& b);

// Writes `size` bytes as the whole of `path` through an OutputFile, with no inputs.
bool replaceFile(const std::string& path, const void* data, std::size_t size, std::string& error);
} // namespace velvane::io
