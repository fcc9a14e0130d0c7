#include "tools/io/OutputFile.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace velvane::io
{
namespace
{
namespace fs = std::filesystem;

// The temporary files being written, removed by the handler of the signals that end a
// tool (an interrupt from the terminal, a request to stop) before the signal takes its
// course. Only pointers are stored and read, so that the handler stays async-signal-safe.
std::array<std::atomic<const char*>, 8> pending {};

void removePendingAndStop(int signal)
{
    for (auto& slot : pending)
        if (const char* path = slot.load())
            ::unlink(path);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void prepareSignals()
{
    static const bool prepared = [] {
        for (int signal : { SIGINT, SIGTERM, SIGHUP })
        {
            struct sigaction current {};
            if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
                std::signal(signal, removePendingAndStop);
        }
        // Past a file-size limit a write fails with an error the tool reports, instead of
        // the signal ending the tool with the temporary file left behind.
        std::signal(SIGXFSZ, SIG_IGN);
        return true;
    }();
    (void) prepared;
}

int registerPending(const char* path)
{
    for (int k = 0; k < static_cast<int>(pending.size()); ++k)
    {
        const char* empty = nullptr;
        if (pending[static_cast<size_t>(k)].compare_exchange_strong(empty, path))
            return k;
    }
    return -1;
}

std::string reason(int error) { return std::strerror(error); }

std::string spelledOut(const std::string& path)
{
    std::error_code ec;
    auto full = fs::weakly_canonical(fs::absolute(path, ec), ec);
    return ec ? fs::absolute(path).lexically_normal().string() : full.string();
}
} // namespace

bool sameFile(const std::string& a, const std::string& b)
{
    struct stat sa {}, sb {};
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return spelledOut(a) == spelledOut(b);
}

OutputFile::~OutputFile() { discard(); }

bool OutputFile::open(const std::string& path, const std::vector<std::string>& inputs, std::string& error)
{
    discard();
    given_ = path;
    failed_ = false;
    prepareSignals();

    if (path.empty() || fs::path(path).filename().empty())
    {
        error = "\"" + path + "\" names a folder, not a file";
        return false;
    }
    target_ = path;
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode))
    {
        error = path + " is a folder";
        return false;
    }
    if (exists && !S_ISREG(st.st_mode))
    {
        error = path + " is not a regular file";
        return false;
    }
    struct stat link {};
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
    {
        if (!exists)
        {
            error = path + " is a symbolic link to nothing";
            return false;
        }
        // The link stays a link: its target is replaced.
        std::error_code ec;
        target_ = fs::canonical(path, ec).string();
        if (ec)
        {
            error = "can't follow " + path + ": " + ec.message();
            return false;
        }
    }
    for (const auto& input : inputs)
        if (!input.empty() && sameFile(path, input))
        {
            error = path == input ? path + " is also an input" : path + " is the same file as " + input;
            return false;
        }

    const fs::path target(target_);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // A name beside the target that no other writer uses; the file's permissions follow
    // the user's file-creation mask, or the target's when it is replaced.
    std::string stem(1, '.');
    stem += target.filename().string().substr(0, 200);
    stem += ".tmp-" + std::to_string(::getpid());
    static std::atomic<int> counter { 0 };
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt)
    {
        temp_ = (folder / (stem + "-" + std::to_string(counter++))).string();
        fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ < 0 && errno != EEXIST)
            break;
    }
    if (fd_ < 0)
    {
        error = "can't write " + path + ": " + reason(errno);
        temp_.clear();
        return false;
    }
    slot_ = registerPending(temp_.c_str());
    if (exists)
        (void) ::fchmod(fd_, st.st_mode & 07777);
    return true;
}

bool OutputFile::write(const void* data, std::size_t size, std::string& error)
{
    if (fd_ < 0 || failed_)
    {
        error = "can't write " + given_ + ": the output is not open";
        return false;
    }
    const char* bytes = static_cast<const char*>(data);
    while (size > 0)
    {
        const ssize_t n = ::write(fd_, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            failed_ = true;
            error = "can't write " + given_ + ": " + reason(n < 0 ? errno : EIO);
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool OutputFile::commit(std::string& error)
{
    if (fd_ < 0 || failed_)
    {
        error = "can't write " + given_ + ": the output is not complete";
        return false;
    }
    int problem = 0;
    if (::fsync(fd_) != 0)
        problem = errno;
    if (::close(fd_) != 0 && problem == 0)
        problem = errno;
    fd_ = -1;
    if (problem == 0 && ::rename(temp_.c_str(), target_.c_str()) != 0)
        problem = errno;
    if (problem != 0)
    {
        error = "can't write " + given_ + ": " + reason(problem);
        discard();
        return false;
    }
    if (slot_ >= 0)
        pending[static_cast<size_t>(slot_)].store(nullptr);
    slot_ = -1;
    temp_.clear();
    return true;
}

void OutputFile::discard() noexcept
{
    if (slot_ >= 0)
        pending[static_cast<size_t>(slot_)].store(nullptr);
    slot_ = -1;
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    if (!temp_.empty())
        ::unlink(temp_.c_str());
    temp_.clear();
}

bool replaceFile(const std::string& path, const void* data, std::size_t size, std::string& error)
{
    OutputFile out;
    return out.open(path, {}, error) && out.write(data, size, error) && out.commit(error);
}
} // namespace velvane::io
