/*
 * Decides whether a path can be read as an input file, and reads such a file whole. Each check
 * returns its cause as text, empty when there is none. readWholeFile runs the path checks, opens
 * the file, then repeats the kind check on the open descriptor before it sizes the buffer.
 */
#include "tools/io/InputFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velvane::io
{
namespace
{
std::string cause(int error) { return error == EACCES ? "permission denied" : std::strerror(error); }

// The problem of a file already looked at with stat.
std::string kindProblem(const struct stat& st)
{
    if (S_ISDIR(st.st_mode))
        return "it is a folder";
    if (S_ISFIFO(st.st_mode))
        return "it is a pipe, not a file";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return "it is a device, not a file";
    if (S_ISSOCK(st.st_mode))
        return "it is a socket, not a file";
    if (!S_ISREG(st.st_mode))
        return "it is not a regular file";
    return {};
}
} // namespace

bool isMissing(const std::string& path)
{
    // lstat doesn't follow a final link, so a dangling one isn't missing. ENOTDIR covers a path
    // such as a/b where a is a plain file.
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

std::string inputProblem(const std::string& path)
{
    if (path == "-")
        return "- would be standard input, which the tools don't read: name a file (./- for a file named -)";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
    {
        // Kept now, as the lstat in isMissing may overwrite errno.
        const int problem = errno;
        if (isMissing(path))
            return "File not found";
        if (problem == ELOOP)
            return kLinkLoop;
        // Something bears the name, since isMissing said no, yet following it found nothing.
        if (problem == ENOENT)
            return "it is a symbolic link to nothing";
        return cause(problem);
    }
    if (auto problem = kindProblem(st); !problem.empty())
        return problem;
    if (::access(path.c_str(), R_OK) != 0)
        return cause(errno);
    return {};
}

bool readWholeFile(const std::string& path, std::uint64_t limit, std::string& bytes, std::string& error)
{
    if (error = inputProblem(path); !error.empty())
        return false;
    // Opened without waiting, and looked at again once open: the file named may have
    // been swapped for a pipe since.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
    {
        error = cause(errno);
        return false;
    }
    struct stat st {};
    // fstat describes the file actually opened, whatever the path names by now.
    bool ok = ::fstat(fd, &st) == 0;
    if (!ok)
        error = cause(errno);
    else if (error = kindProblem(st); !error.empty())
        ok = false;
    else if (static_cast<std::uint64_t>(st.st_size) > limit)
    {
        error = "it is larger than " + std::to_string(limit) + " bytes";
        ok = false;
    }
    if (ok)
    {
        // The size is fixed here: bytes appended to the file later are not read.
        bytes.assign(static_cast<size_t>(st.st_size), '\0');
        size_t done = 0;
        // One read may return less than asked, so done counts what has arrived. If 10 bytes were
        // expected and the file ends after 4, the resize to 4 makes done equal the size and the
        // loop ends with success.
        while (ok && done < bytes.size())
        {
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
            {
                error = cause(errno);
                ok = false;
            }
            else if (n == 0)
                bytes.resize(done); // it shrank while being read
            else
                done += static_cast<size_t>(n);
        }
    }
    ::close(fd);
    // After a failed read, bytes holds a partial copy padded with zeros, so use it only on true.
    return ok;
}
} // namespace velvane::io
