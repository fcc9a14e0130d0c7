#include "tools/io/StandardStreams.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace velvane::io
{
namespace
{
bool outputClosed = false;
} // namespace

bool openStandardStreams()
{
    for (int fd = 0; fd <= 2; ++fd)
    {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free descriptor is this one, as those below it are open.
        const int opened = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (opened != fd)
        {
            if (opened >= 0)
                ::close(opened);
            return false;
        }
        if (fd == 1)
            outputClosed = true;
    }
    return true;
}

bool standardOutputClosedAtStart() { return outputClosed; }
} // namespace velvane::io
