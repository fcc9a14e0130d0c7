#include "tools/io/OutputFile.h"

#include "tools/io/EndingSignals.h"
#include "tools/io/InputFile.h"
#include "tools/io/StandardStreams.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

namespace velvane::io
{
namespace
{
namespace fs = std::filesystem;

std::atomic<void (*)(std::size_t)> commitPause { nullptr };

std::string reason(int error) { return std::strerror(error); }

std::string spelledOut(const std::string& path)
{
    std::error_code ec;
    auto full = fs::weakly_canonical(fs::absolute(path, ec), ec);
    return ec ? fs::absolute(path).lexically_normal().string() : full.string();
}

std::string folderOf(const std::string& path)
{
    const fs::path p(path);
    return p.has_parent_path() ? p.parent_path().string() : std::string(".");
}

// A folder as the messages name it.
std::string folderNamed(const std::string& folder)
{
    return folder == "." ? std::string("the working folder") : "the folder " + folder;
}

bool inGroup(gid_t group)
{
    if (group == ::getegid())
        return true;
    gid_t groups[NGROUPS_MAX];
    const int n = ::getgroups(NGROUPS_MAX, groups);
    for (int i = 0; i < n; ++i)
        if (groups[i] == group)
            return true;
    return false;
}

// What the file system's own attributes of `path` (a folder, or the target file) refuse:
// in an append-only or immutable folder no name can be replaced or removed (a temporary
// file created there could not even be removed again), and an append-only or immutable
// file can't be replaced. Empty when neither is set, or where they can't be read.
std::string attributeProblem(const std::string& path, bool folder)
{
#if defined(__linux__)
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
    if (fd < 0)
        return {};
    int flags = 0;
    const bool got = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    ::close(fd);
    if (got && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0)
    {
        const std::string what = (flags & FS_IMMUTABLE_FL) != 0 ? "immutable" : "append-only";
        return folder ? "its folder is " + what + ": nothing in it can be renamed or removed"
                      : "it is " + what;
    }
#else
    (void) path;
    (void) folder;
#endif
    return {};
}

// Why the user may not replace the existing file `target` (`st`) in `folder`; empty when
// he may. The superuser, whom no permission stops, is held to the permissions as an
// ordinary user of his own id, so that he neither overwrites a write-protected file nor
// takes over another user's.
std::string replaceProblem(const std::string& target, const struct stat& st, const std::string& folder)
{
    const uid_t me = ::geteuid();
    const mode_t writable = st.st_uid == me ? S_IWUSR : inGroup(st.st_gid) ? S_IWGRP : S_IWOTH;
    if ((st.st_mode & writable) == 0)
        return st.st_uid == me || (st.st_mode & S_IWUSR) == 0 ? "it is write-protected"
                                                              : "it belongs to another user, who alone may write it";
    if (auto problem = attributeProblem(target, false); !problem.empty())
        return problem;
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
        return reason(errno);
    // In a folder with the sticky bit (as /tmp), only a file's owner, the folder's owner
    // and the superuser may rename over the file.
    struct stat dir {};
    if (me != 0 && ::stat(folder.c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) != 0 && st.st_uid != me
        && dir.st_uid != me)
        return "it belongs to another user, in a folder where only a file's owner may replace it";
    return {};
}

// Flushes a folder's list of names to the disk, so that a rename in it survives a power
// cut. Best effort: the rename has happened, and some file systems can't flush a folder.
void syncFolder(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
    {
        (void) ::fsync(fd);
        ::close(fd);
    }
}

// What a name given as an output leads to: a file (or nothing yet), this process's
// standard output, or something else of the devices (/dev) or of the process file
// system (/proc), where a name may lead to another process's files or to one of this
// process's open streams, whatever they were redirected to.
enum class NameKind
{
    file,
    standardOutput,
    special
};

bool under(const fs::path& path, std::string_view root)
{
    const std::string text = path.string();
    return text == root || (text.size() > root.size() && text.compare(0, root.size(), root) == 0
                            && text[root.size()] == '/');
}

// True for this process's descriptor 1 as the process file system names it: through
// "self", "thread-self" or the process's number, and through any of its threads.
bool isOwnStandardOutput(const fs::path& where)
{
    std::vector<std::string> parts;
    for (const auto& part : where.lexically_relative("/proc"))
        parts.push_back(part.string());
    auto digits = [](const std::string& text) {
        return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    };
    size_t at = 0;
    if (parts.size() < 3)
        return false;
    if (parts[0] == "thread-self")
        at = 1;
    else if (parts[0] == "self" || parts[0] == std::to_string(::getpid()))
        at = parts.size() == 5 && parts[1] == "task" && digits(parts[2]) ? 3 : 1;
    else
        return false;
    return parts.size() == at + 2 && parts[at] == "fd" && parts[at + 1] == "1";
}

// Follows `path` link by link (a magic link of /proc is not followed: it is where the
// name leads) and says what it names.
NameKind kindOfName(const std::string& path)
{
    if (path == "-")
        return NameKind::standardOutput;
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec)
        return NameKind::file;
    std::vector<std::string> rest;
    for (const auto& part : absolute.lexically_normal().relative_path())
        rest.push_back(part.string());
    fs::path done = "/";
    int links = 0;
    for (size_t i = 0; i < rest.size();)
    {
        const std::string part = rest[i++];
        if (part.empty() || part == ".")
            continue;
        if (part == "..")
        {
            done = done.parent_path();
            continue;
        }
        if (under(done, "/proc"))
        {
            fs::path where = done / part;
            for (; i < rest.size(); ++i)
                where /= rest[i];
            return isOwnStandardOutput(where.lexically_normal()) ? NameKind::standardOutput : NameKind::special;
        }
        const fs::path next = done / part;
        struct stat st {};
        char target[PATH_MAX];
        const ssize_t length = ::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)
                                   ? ::readlink(next.c_str(), target, sizeof target)
                                   : -1;
        if (length <= 0 || length >= static_cast<ssize_t>(sizeof target))
        {
            done = next;
            continue;
        }
        if (++links > 40)
            return NameKind::file; // a loop of links, which opening the file reports
        // The link's target takes its place, followed by what came after it.
        const fs::path to(std::string(target, static_cast<size_t>(length)));
        std::vector<std::string> followed;
        for (const auto& p : (to.is_absolute() ? to : done / to).lexically_normal().relative_path())
            followed.push_back(p.string());
        followed.insert(followed.end(), rest.begin() + static_cast<std::ptrdiff_t>(i), rest.end());
        rest = std::move(followed);
        i = 0;
        done = "/";
    }
    if (under(done, "/proc"))
        return isOwnStandardOutput(done) ? NameKind::standardOutput : NameKind::special;
    // The one folder of /dev meant for ordinary files: shared memory.
    if (under(done, "/dev") && !under(done, "/dev/shm"))
        return NameKind::special;
    return NameKind::file;
}
} // namespace

void setCommitPauseForTests(void (*pause)(std::size_t replaced)) { commitPause.store(pause); }

bool sameFile(const std::string& a, const std::string& b)
{
    struct stat sa {}, sb {};
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return spelledOut(a) == spelledOut(b);
}

bool namesStandardOutput(const std::string& path) { return kindOfName(path) == NameKind::standardOutput; }

bool isStandardOutputFile(const std::string& path)
{
    struct stat out {}, st {};
    return !path.empty() && ::fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode)
           && ::stat(path.c_str(), &st) == 0 && st.st_dev == out.st_dev && st.st_ino == out.st_ino;
}

std::string standardOutputProblem(const std::vector<std::string>& inputs)
{
    for (const auto& input : inputs)
        if (isStandardOutputFile(input))
            return "standard output is " + input + ", which is also an input";
    return {};
}

bool isInside(const std::string& path, const std::string& folder)
{
    struct stat top {};
    if (::stat(folder.c_str(), &top) != 0 || !S_ISDIR(top.st_mode))
        return false;
    // Up from the path's nearest existing ancestor, by device and file number, so that
    // every spelling and every link of the folder is found.
    fs::path at = fs::absolute(spelledOut(path));
    for (;;)
    {
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0 && st.st_dev == top.st_dev && st.st_ino == top.st_ino)
            return true;
        if (!at.has_parent_path() || at.parent_path() == at)
            return false;
        at = at.parent_path();
    }
}

OutputFile::~OutputFile() { discard(); }

bool OutputFile::open(const std::string& path, const std::vector<std::string>& inputs, std::string& error)
{
    discard();
    given_ = path;
    failed_ = false;
    prepareSignals();
    auto refuse = [&](const std::string& why) {
        error = label + why;
        return false;
    };

    if (path.empty())
        return refuse("\"" + path + "\" names a folder, not a file");
    switch (kindOfName(path))
    {
    case NameKind::standardOutput:
        return openStandardOutput(inputs, error);
    case NameKind::special:
        return refuse(path + " is not a regular file (an output is a file, or - for standard output)");
    case NameKind::file:
        break;
    }
    if (fs::path(path).filename().empty())
        return refuse("\"" + path + "\" names a folder, not a file");
    target_ = path;
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    const int missing = exists ? 0 : errno;
    if (exists && S_ISDIR(st.st_mode))
        return refuse(path + " is a folder");
    if (exists && !S_ISREG(st.st_mode))
        return refuse(path + " is not a regular file");
    if (missing == ELOOP)
        return refuse("can't write " + path + ": " + kLinkLoop);
    struct stat link {};
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
    {
        if (missing == ENOENT)
            return refuse(path + " is a symbolic link to nothing");
        if (!exists)
            return refuse("can't follow " + path + ": " + reason(missing));
        // The link stays a link: its target is replaced.
        std::error_code ec;
        target_ = fs::canonical(path, ec).string();
        if (ec)
            return refuse("can't follow " + path + ": " + ec.message());
    }
    for (const auto& input : inputs)
        if (!input.empty() && sameFile(path, input))
            return refuse(path == input ? path + " is also an input" : path + " is the same file as " + input);
    // Standard output, whatever the tool writes there, may go into no input, nor into
    // this output, whose rename would leave it behind.
    if (const auto problem = standardOutputProblem(inputs); !problem.empty())
        return refuse(problem);
    if (exists && isStandardOutputFile(path))
        return refuse("standard output is " + path + ", which is also an output");

    const fs::path target(target_);
    const std::string folder = folderOf(target_);
    const long longestName = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    if (longestName > 0 && target.filename().string().size() > static_cast<size_t>(longestName))
        return refuse("can't write " + path + ": " + reason(ENAMETOOLONG));
    if (const auto problem = attributeProblem(folder, true); !problem.empty())
        return refuse("can't write " + path + ": " + problem);
    if (exists)
        if (const auto problem = replaceProblem(target_, st, folder); !problem.empty())
            return refuse("can't replace " + path + ": " + problem);

    // From here on the target and its temporary file are named by their full paths: the
    // working folder may change meanwhile (the framework moves it to a plug-in's folder
    // while it loads the plug-in), and a signal may have to remove the file then.
    std::error_code ec;
    if (auto full = fs::absolute(target_, ec); !ec)
        target_ = full.string();
    const std::string beside = folderOf(target_);

    // A name beside the target that no other writer uses; the file's permissions follow
    // the user's file-creation mask, or the target's when it is replaced.
    std::string stem(1, '.');
    stem += target.filename().string().substr(0, 200);
    stem += ".tmp-" + std::to_string(::getpid());
    // The name is registered for removal before the file is created, both while the
    // signals wait: a signal finds the file registered as soon as it exists.
    static std::atomic<int> counter { 0 };
    int problem = 0;
    {
        const SignalsWait creating;
        for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt)
        {
            temp_ = (fs::path(beside) / (stem + "-" + std::to_string(counter++))).string();
            slot_ = addPending(temp_.c_str(), false);
            fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ < 0)
            {
                problem = errno;
                dropPending(slot_);
                if (problem != EEXIST)
                    break;
            }
        }
    }
    if (fd_ < 0)
    {
        temp_.clear();
        // The output is made beside its target first: a folder that takes no new file
        // can't hold it, even where the target itself may be written.
        if (problem == EACCES || problem == EPERM || problem == EROFS)
            return refuse("can't write " + path + ": " + folderNamed(folder)
                          + " takes no new file (the output is written beside its target first, then renamed over "
                            "it): "
                          + reason(problem));
        return refuse("can't write " + path + ": " + reason(problem));
    }
    if (exists)
    {
        // The superuser gives the file back to its owner; another user keeps its group
        // where he belongs to it. The mode is set last, as a change of owner clears some
        // of its bits.
        if (::geteuid() == 0)
            (void) ::fchown(fd_, st.st_uid, st.st_gid);
        else if (st.st_gid != ::getegid() && inGroup(st.st_gid))
            (void) ::fchown(fd_, static_cast<uid_t>(-1), st.st_gid);
        (void) ::fchmod(fd_, st.st_mode & 07777);
    }
    return true;
}

bool OutputFile::openStandardOutput(const std::vector<std::string>& inputs, std::string& error)
{
    given_ = "standard output";
    struct stat out {};
    if (::fstat(STDOUT_FILENO, &out) != 0 || standardOutputClosedAtStart())
        error = label + "can't write standard output: it is closed";
    else if (::isatty(STDOUT_FILENO))
        error = label + "standard output is a terminal, which can't take binary data: redirect it (> FILE, | TOOL) "
                        "or name a file";
    else if (const auto problem = standardOutputProblem(inputs); !problem.empty())
        error = label + problem;
    else
    {
        fd_ = STDOUT_FILENO;
        stream_ = true;
        return true;
    }
    return false;
}

bool OutputFile::write(const void* data, std::size_t size, std::string& error)
{
    return put(data, size, std::nullopt, error);
}

bool OutputFile::rewrite(std::uint64_t offset, const void* data, std::size_t size, std::string& error)
{
    if (stream_)
    {
        error = label + "can't write " + given_ + ": a stream can't be rewritten";
        return false;
    }
    return put(data, size, offset, error);
}

bool OutputFile::put(const void* data, std::size_t size, std::optional<std::uint64_t> offset, std::string& error)
{
    if (fd_ < 0 || failed_)
    {
        error = label + "can't write " + given_ + ": the output is not open";
        return false;
    }
    const char* bytes = static_cast<const char*>(data);
    while (size > 0)
    {
        const ssize_t n = offset ? ::pwrite(fd_, bytes, size, static_cast<off_t>(*offset)) : ::write(fd_, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            failed_ = true;
            error = label + "can't write " + given_ + ": " + reason(n < 0 ? errno : EIO);
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
        if (offset)
            *offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

bool OutputFile::flush(std::string& error)
{
    if (fd_ < 0 || failed_)
    {
        error = label + "can't write " + given_ + ": the output is not complete";
        return false;
    }
    if (stream_)
        return true; // written as it went: nothing to flush to a disk or to close
    int problem = 0;
    if (::fsync(fd_) != 0)
        problem = errno;
    if (::close(fd_) != 0 && problem == 0)
        problem = errno;
    fd_ = -1;
    if (problem != 0)
    {
        failed_ = true;
        error = label + "can't write " + given_ + ": " + reason(problem);
        return false;
    }
    return true;
}

bool OutputFile::commit(std::string& error) { return commitAll({ this }, error); }

bool commitAll(const std::vector<OutputFile*>& outputs, std::string& error)
{
    {
        // No signal ends the tool between two renames, nor between a rename and what it
        // leaves to be removed; and no commit starts once a signal that ends the tool
        // has arrived, even before the thread that takes it has had its turn.
        const SignalsWait renaming;
        if (!endingSignalArrived())
            return OutputFile::commitOutputs(outputs, error);
    }
    waitForEndingSignal();
}

bool OutputFile::commitOutputs(const std::vector<OutputFile*>& outputs, std::string& error)
{
    auto discardAll = [&] {
        for (auto* out : outputs)
            out->discard();
    };
    for (auto* out : outputs)
        if (!out->flush(error))
        {
            discardAll();
            return false;
        }

    // What each rename replaced, to put back should a later one fail. A lone output
    // needs nothing kept: its rename replaces the target or leaves it as it was.
    struct Replaced
    {
        OutputFile* out;
        bool existed;
        std::string kept; // the old file under a hidden name, when it existed
    };
    std::vector<Replaced> replaced;
    auto putBack = [&] {
        for (auto it = replaced.rbegin(); it != replaced.rend(); ++it)
        {
            if (!it->kept.empty())
                (void) ::rename(it->kept.c_str(), it->out->target_.c_str());
            else if (!it->existed)
                (void) ::unlink(it->out->target_.c_str());
        }
    };
    const bool keepOld = outputs.size() > 1;
    for (auto* out : outputs)
    {
        if (out->stream_)
            continue; // standard output replaces nothing
        struct stat st {};
        Replaced r { out, ::lstat(out->target_.c_str(), &st) == 0, {} };
        int problem = 0;
        // Only a file is kept aside (what else stands there now makes the rename fail).
        if (keepOld && r.existed && S_ISREG(st.st_mode))
        {
            // A second name for the old file; where the file system has no hard links,
            // the old file is moved aside instead.
            r.kept = out->temp_ + ".old";
            if (::link(out->target_.c_str(), r.kept.c_str()) != 0
                && ::rename(out->target_.c_str(), r.kept.c_str()) != 0)
            {
                problem = errno;
                r.kept.clear();
            }
        }
        if (problem == 0 && ::rename(out->temp_.c_str(), out->target_.c_str()) != 0)
        {
            problem = errno;
            // Where the old file was moved aside, it goes straight back.
            struct stat now {};
            if (!r.kept.empty() && ::lstat(out->target_.c_str(), &now) != 0)
                (void) ::rename(r.kept.c_str(), out->target_.c_str());
            else if (!r.kept.empty())
                (void) ::unlink(r.kept.c_str());
            r.kept.clear();
        }
        if (problem != 0)
        {
            putBack();
            error = out->label + "can't write " + out->given_ + ": " + reason(problem)
                    + (replaced.empty() ? "" : " (no output was replaced)");
            discardAll();
            return false;
        }
        // Renamed: nothing is left to remove.
        dropPending(out->slot_);
        out->temp_.clear();
        replaced.push_back(std::move(r));
        if (const auto pause = commitPause.load())
            pause(replaced.size());
    }
    std::set<std::string> folders;
    for (auto& r : replaced)
    {
        if (!r.kept.empty())
            (void) ::unlink(r.kept.c_str());
        folders.insert(folderOf(r.out->target_));
    }
    for (const auto& folder : folders)
        syncFolder(folder);
    return true;
}

void OutputFile::discard() noexcept
{
    if (fd_ >= 0 && !stream_)
        ::close(fd_);
    fd_ = -1;
    stream_ = false;
    if (temp_.empty())
        return;
    {
        // The name is freed only once no signal can be reading it.
        const SignalsWait removing;
        ::unlink(temp_.c_str());
        dropPending(slot_);
    }
    temp_.clear();
}

OutputFolder::~OutputFolder()
{
    const SignalsWait removing;
    for (auto it = made_.rbegin(); it != made_.rend(); ++it)
    {
        (void) ::rmdir((*it)->path.c_str());
        dropPending((*it)->slot);
    }
}

void OutputFolder::keep()
{
    const SignalsWait keeping;
    for (auto& made : made_)
        dropPending(made->slot);
    made_.clear();
}

bool OutputFolder::open(const std::string& path, std::string& error)
{
    // Down from the top, so that a file or a link to nothing in the way is named where
    // it stands, and what is made is known.
    fs::path at;
    for (const auto& part : fs::path(path))
    {
        at /= part;
        const std::string here = at.string();
        struct stat st {};
        if (::stat(here.c_str(), &st) == 0)
        {
            if (S_ISDIR(st.st_mode))
                continue;
            const std::string what = S_ISREG(st.st_mode) ? " is a file, not a folder" : " is not a folder";
            error = here == path ? path + what : "can't make " + path + ": " + here + what;
            return false;
        }
        if (const int problem = errno; problem != ENOENT)
        {
            error = "can't make " + path + ": " + (problem == ELOOP ? std::string(kLinkLoop) : reason(problem));
            return false;
        }
        struct stat link {};
        if (::lstat(here.c_str(), &link) == 0)
        {
            error = here == path ? path + " is a symbolic link to nothing"
                                 : "can't make " + path + ": " + here + " is a symbolic link to nothing";
            return false;
        }
        // Registered before it is made, while the signals wait: a signal finds it
        // registered as soon as it exists.
        auto made = std::make_unique<Made>();
        std::error_code ec;
        const auto full = fs::absolute(at, ec);
        made->path = ec ? here : full.string();
        const SignalsWait making;
        made->slot = addPending(made->path.c_str(), true);
        if (::mkdir(here.c_str(), 0777) != 0)
        {
            const int problem = errno;
            dropPending(made->slot);
            error = "can't make " + path + ": " + reason(problem);
            return false;
        }
        made_.push_back(std::move(made));
    }
    return true;
}

bool replaceFile(const std::string& path, const void* data, std::size_t size, std::string& error)
{
    OutputFile out;
    return out.open(path, {}, error) && out.write(data, size, error) && out.commit(error);
}
} // namespace velvane::io
