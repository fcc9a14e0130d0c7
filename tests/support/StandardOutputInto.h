#pragma once
// This process's standard output sent elsewhere for a while (a file, a terminal), so that
// a test sees what the tools write to it: no assertion may print while it lasts.

#include <fcntl.h>
#include <iostream>
#include <string>
#include <unistd.h>

namespace velvane::test
{
class StandardOutputInto
{
public:
    // Into the file `path`, created or emptied.
    explicit StandardOutputInto(const std::string& path)
        : StandardOutputInto(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), true)
    {
    }
    // Onto the open descriptor `fd` (closed here when `own`).
    StandardOutputInto(int fd, bool own)
    {
        std::cout.flush();
        saved = ::dup(STDOUT_FILENO);
        ::dup2(fd, STDOUT_FILENO);
        if (own)
            ::close(fd);
    }
    ~StandardOutputInto() { restore(); }
    StandardOutputInto(const StandardOutputInto&) = delete;
    StandardOutputInto& operator=(const StandardOutputInto&) = delete;

    void restore()
    {
        if (saved < 0)
            return;
        std::cout.flush();
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        saved = -1;
    }

private:
    int saved = -1;
};
} // namespace velvane::test
