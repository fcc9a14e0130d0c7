#pragma once
// What the tools check of a file they are to read, before they open it: only a regular
// file that the user may read is opened, so that a pipe, a terminal or a device never
// makes a tool wait for data that doesn't come, and a missing file, a symbolic link to
// nothing, a folder or a file the user may not read is refused with that cause rather
// than with whatever a reader makes of it.
// Plain C++ and POSIX, so that the tools built without the framework use it too.

#include <cstdint>
#include <string>

namespace velvane::io
{
// What the tools say of a path whose symbolic links lead round in a loop.
inline constexpr const char* kLinkLoop = "its symbolic links lead round in a loop (too many levels of links)";

// Why `path` can't be read as an input file, in words that follow "X: " ("File not
// found", "it is a symbolic link to nothing", "it is a folder", "it is a pipe, not a
// file", "permission denied"...); empty when it is a regular file the user may read.
// "-" is standard input, which is never read.
std::string inputProblem(const std::string& path);

// True when `path` names nothing: no file, no folder, no symbolic link (a symbolic link
// to nothing is something, which inputProblem names).
bool isMissing(const std::string& path);

// Reads the whole of a regular file of at most `limit` bytes into `bytes`. False with
// `error` set to the cause, in words that follow "X: " (as inputProblem says them, or
// "it is larger than ...").
bool readWholeFile(const std::string& path, std::uint64_t limit, std::string& bytes, std::string& error);
} // namespace velvane::io
