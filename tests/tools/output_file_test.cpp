// The tools' output files and input checks: the outputs of a run replace their targets
// together or not at all; the signals that end a tool (and an abort) leave no temporary
// file, however many outputs are open; what the user could not have written himself is
// refused before any work, and a file replaced keeps its permissions and owner; what is
// not a regular file is never opened for reading.
#include "tools/io/InputFile.h"
#include "tools/io/OutputFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using testing::HasSubstr;

class OutputFiles : public testing::Test
{
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("velvane-output-files-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override
    {
        ::chmod(dir.c_str(), 0755);
        clearAttributes();
        fs::remove_all(dir);
    }

    // Sets or clears a file-system attribute of `name` (the folder itself for ""):
    // append-only or immutable. False where the file system or the user can't.
    bool setAttribute(const std::string& name, int attribute, bool on) const
    {
        const auto at = name.empty() ? dir.string() : path(name);
        const int fd = ::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        int flags = 0;
        bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? flags | attribute : flags & ~attribute;
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        if (fd >= 0)
            ::close(fd);
        return done;
    }

    // Clears those attributes of the folder and of everything in it, so that it can go.
    void clearAttributes() const
    {
        std::error_code ec;
        if (!fs::exists(dir, ec))
            return;
        setAttribute("", FS_APPEND_FL | FS_IMMUTABLE_FL, false);
        for (const auto& entry : fs::directory_iterator(dir, ec))
            setAttribute(entry.path().filename().string(), FS_APPEND_FL | FS_IMMUTABLE_FL, false);
    }

    std::string path(const std::string& name) const { return (dir / name).string(); }

    void put(const std::string& name, const std::string& text, mode_t mode = 0644)
    {
        ::unlink(path(name).c_str());
        std::ofstream(path(name), std::ios::binary) << text;
        ::chmod(path(name).c_str(), mode);
    }

    std::string read(const std::string& name) const
    {
        std::ifstream in(path(name), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Every name in the folder, hidden ones included.
    std::set<std::string> names() const
    {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir))
            found.insert(entry.path().filename().string());
        return found;
    }

    fs::path dir;
};

bool write(velvane::io::OutputFile& out, const std::string& text)
{
    std::string error;
    return out.write(text.data(), text.size(), error);
}

// A rename that fails after others succeeded puts the files already replaced back: an
// old file keeps its bytes, a new one is removed, and nothing hidden is left.
TEST_F(OutputFiles, AllOutputsOfARunOrNone)
{
    for (const bool firstExisted : { true, false })
    {
        SCOPED_TRACE(firstExisted ? "the first output replaces a file" : "the first output is new");
        fs::remove_all(dir);
        fs::create_directories(dir);
        if (firstExisted)
            put("out.wav", "the old render");
        velvane::io::OutputFile first, second;
        second.label = "--state-out: ";
        std::string error;
        ASSERT_TRUE(first.open(path("out.wav"), {}, error)) << error;
        ASSERT_TRUE(second.open(path("state.bin"), {}, error)) << error;
        ASSERT_TRUE(write(first, "the new render") && write(second, "the new state"));
        // The second target can no longer be replaced by a file.
        fs::create_directory(dir / "state.bin");
        EXPECT_FALSE(velvane::io::commitAll({ &first, &second }, error));
        EXPECT_THAT(error, testing::StartsWith("--state-out: can't write " + path("state.bin") + ": "));
        EXPECT_THAT(error, HasSubstr("(no output was replaced)"));
        if (firstExisted)
        {
            EXPECT_EQ(read("out.wav"), "the old render");
        }
        const std::set<std::string> left = firstExisted ? std::set<std::string> { "out.wav", "state.bin" }
                                                        : std::set<std::string> { "state.bin" };
        EXPECT_EQ(names(), left);
    }

    // When every rename works, every output is replaced and nothing hidden is left.
    fs::remove_all(dir);
    fs::create_directories(dir);
    put("out.wav", "the old render", 0640);
    velvane::io::OutputFile first, second;
    std::string error;
    ASSERT_TRUE(first.open(path("out.wav"), {}, error) && second.open(path("state.bin"), {}, error)) << error;
    ASSERT_TRUE(write(first, "the new render") && write(second, "the new state"));
    ASSERT_TRUE(velvane::io::commitAll({ &first, &second }, error)) << error;
    EXPECT_EQ(read("out.wav"), "the new render");
    EXPECT_EQ(read("state.bin"), "the new state");
    EXPECT_EQ(names(), (std::set<std::string> { "out.wav", "state.bin" }));
    struct stat st {};
    ASSERT_EQ(::stat(path("out.wav").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the replaced file keeps its permissions";
}

// The signals whose default action this process was started with, before any output
// was opened (the tools' own handler is installed then).
const std::set<int> kDefaultAtStart = [] {
    std::set<int> signals;
    for (int signal = 1; signal < NSIG; ++signal)
    {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
            signals.insert(signal);
    }
    return signals;
}();

// Each signal that ends a tool, an abort and a crash remove the temporary files of every
// output open at the time (more than any fixed number of them) before the process ends;
// the old files keep their bytes.
TEST_F(OutputFiles, EndingSignalsAndAbortsLeaveNoTemporaryFile)
{
    struct Case
    {
        const char* what;
        int signal;
        std::function<void()> end;
    };
    const Case cases[] = {
        { "an interrupt", SIGINT, [] { std::raise(SIGINT); } },
        { "a request to stop", SIGTERM, [] { std::raise(SIGTERM); } },
        { "a hang-up", SIGHUP, [] { std::raise(SIGHUP); } },
        { "a quit", SIGQUIT, [] { std::raise(SIGQUIT); } },
        { "a closed pipe", SIGPIPE, [] { std::raise(SIGPIPE); } },
        { "an abort", SIGABRT, [] { std::abort(); } },
        { "a limit of processor time", SIGXCPU, [] { std::raise(SIGXCPU); } },
        { "an alarm", SIGALRM, [] { std::raise(SIGALRM); } },
        { "a user signal", SIGUSR1, [] { std::raise(SIGUSR1); } },
        { "a crash", SIGSEGV, [] { std::raise(SIGSEGV); } },
        { "a bus error", SIGBUS, [] { std::raise(SIGBUS); } },
    };
    constexpr int kOutputs = 12;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // A signal this process was started ignoring (as a background job ignores an
        // interrupt) can't end it, and one that something else handles (a sanitizer, a
        // crash) is its to handle: the tools leave both as they are.
        if (c.signal != SIGABRT && kDefaultAtStart.count(c.signal) == 0)
        {
            std::cout << "[ SKIPPED  ] " << c.what << ": the signal is ignored or handled here\n";
            continue;
        }
        fs::remove_all(dir);
        fs::create_directories(dir);
        put("old0.wav", "old");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            const rlimit noCore { 0, 0 }; // a quit or an abort would dump a core file here
            ::setrlimit(RLIMIT_CORE, &noCore);
            std::vector<std::unique_ptr<velvane::io::OutputFile>> outputs;
            for (int k = 0; k < kOutputs; ++k)
            {
                outputs.push_back(std::make_unique<velvane::io::OutputFile>());
                std::string error;
                if (!outputs.back()->open(path("old" + std::to_string(k) + ".wav"), {}, error)
                    || !write(*outputs.back(), "partial"))
                    ::_exit(3);
            }
            c.end();
            ::_exit(4); // not reached
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), c.signal);
        EXPECT_EQ(names(), std::set<std::string> { "old0.wav" });
        EXPECT_EQ(read("old0.wav"), "old");
    }
}

// A target the user could not have written himself is refused when the output is opened,
// before any work: a write-protected file, another user's file (for the superuser too,
// who would otherwise take it over), a name too long for the file system, a file or a
// folder that the file system's attributes keep as it is. What is refused keeps its
// bytes and nothing is created beside it. What may be replaced keeps its mode, and
// its owner or group as far as the user can keep them.
TEST_F(OutputFiles, TargetsTheUserCouldNotHaveWrittenAreRefusedAtOnce)
{
    const bool superuser = ::geteuid() == 0;
    struct Case
    {
        const char* what;
        std::function<bool()> make; // false when this user can't set it up
        std::string target, refusal;
    };
    const std::string longName(300, 'n');
    const Case cases[] = {
        { "a write-protected file", [&] { put("locked.wav", "keep", 0444); return true; }, "locked.wav",
          "can't replace " + path("locked.wav") + ": it is write-protected" },
        { "another user's file", [&] {
              put("theirs.wav", "keep", 0644);
              return superuser && ::chown(path("theirs.wav").c_str(), 65534, 65534) == 0;
          },
          "theirs.wav", "can't replace " + path("theirs.wav") + ": it belongs to another user, who alone may write it" },
        { "a name too long for the file system", [] { return true; }, longName + ".wav",
          "can't write " + path(longName + ".wav") + ": File name too long" },
        { "a folder", [&] { fs::create_directory(dir / "folder.wav"); return true; }, "folder.wav",
          path("folder.wav") + " is a folder" },
        // Attributes that no permission lifts: no rename can ever put an output in place
        // (nor remove a temporary file from an append-only folder).
        { "an immutable file", [&] { put("frozen.wav", "keep"); return setAttribute("frozen.wav", FS_IMMUTABLE_FL, true); },
          "frozen.wav", "can't replace " + path("frozen.wav") + ": it is immutable" },
        { "an append-only file", [&] { put("log.wav", "keep"); return setAttribute("log.wav", FS_APPEND_FL, true); },
          "log.wav", "can't replace " + path("log.wav") + ": it is append-only" },
        { "a new file in an append-only folder", [&] { return setAttribute("", FS_APPEND_FL, true); }, "new.wav",
          "can't write " + path("new.wav") + ": its folder is append-only: nothing in it can be renamed or removed" },
        { "a file in an immutable folder", [&] { put("old.wav", "keep"); return setAttribute("", FS_IMMUTABLE_FL, true); },
          "old.wav", "can't write " + path("old.wav") + ": its folder is immutable: nothing in it can be renamed or removed" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        clearAttributes();
        fs::remove_all(dir);
        fs::create_directories(dir);
        if (!c.make())
        {
            std::cout << "[ SKIPPED  ] " << c.what << ": can't be set up for this user\n";
            continue;
        }
        const auto before = names();
        velvane::io::OutputFile out;
        out.label = "--state-out: ";
        std::string error;
        EXPECT_FALSE(out.open(path(c.target), {}, error));
        EXPECT_EQ(error, "--state-out: " + c.refusal);
        EXPECT_EQ(names(), before);
        std::error_code ec;
        if (fs::is_regular_file(dir / c.target, ec))
        {
            EXPECT_EQ(read(c.target), "keep");
        }
    }

    clearAttributes();

    // Another user's file that everyone may write is replaced, and stays theirs.
    if (!superuser)
        return;
    put("shared.wav", "old", 0666);
    ASSERT_EQ(::chown(path("shared.wav").c_str(), 65534, 65534), 0);
    velvane::io::OutputFile out;
    std::string error;
    ASSERT_TRUE(out.open(path("shared.wav"), {}, error)) << error;
    ASSERT_TRUE(write(out, "new"));
    ASSERT_TRUE(out.commit(error)) << error;
    struct stat st {};
    ASSERT_EQ(::stat(path("shared.wav").c_str(), &st), 0);
    EXPECT_EQ(read("shared.wav"), "new");
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0666u);

    // An ordinary user who belongs to another user's file's group, and so may write it,
    // replaces it with a file of his own that keeps that group and the mode.
    put("group.wav", "old", 0664);
    ASSERT_EQ(::chown(path("group.wav").c_str(), 65534, 4242), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        const gid_t groups[] = { 4242 };
        if (::setgroups(1, groups) != 0 || ::setgid(4243) != 0 || ::setuid(4244) != 0)
            ::_exit(3);
        velvane::io::OutputFile member;
        std::string problem;
        ::_exit(member.open(path("group.wav"), {}, problem) && write(member, "new") && member.commit(problem) ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(::stat(path("group.wav").c_str(), &st), 0);
    EXPECT_EQ(read("group.wav"), "new");
    EXPECT_EQ(st.st_uid, 4244u);
    EXPECT_EQ(st.st_gid, 4242u);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
}

TEST_F(OutputFiles, InsideAFolder)
{
    fs::create_directories(dir / "Plug.vst3" / "Contents" / "x86_64-linux");
    put("Plug.vst3/Contents/x86_64-linux/Plug.so", "library");
    fs::create_directory_symlink(dir / "Plug.vst3", dir / "link.vst3");
    struct Case
    {
        std::string path;
        bool inside;
    };
    const Case cases[] = {
        { path("Plug.vst3/Contents/x86_64-linux/Plug.so"), true },
        { path("Plug.vst3/new.wav"), true },
        { path("Plug.vst3/missing/deeper/out.wav"), true },
        { path("link.vst3/Contents/x86_64-linux/Plug.so"), true },
        { path("Plug.vst3/../Plug.vst3/Contents/out.wav"), true },
        { path("Plug.vst3"), true },
        { path("out.wav"), false },
        { path("Plug.vst3.wav"), false },
        { "/tmp/elsewhere.wav", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(velvane::io::isInside(c.path, path("Plug.vst3")), c.inside) << c.path;
    EXPECT_EQ(velvane::io::isInside(path("Plug.vst3/Contents/x86_64-linux/Plug.so"), path("link.vst3")), true);
    // A file is no folder to be inside of.
    EXPECT_FALSE(velvane::io::isInside(path("Plug.vst3/Contents/x86_64-linux/Plug.so"),
                                       path("Plug.vst3/Contents/x86_64-linux/Plug.so")));
}

// What an input may be: a regular file the user may read, read whole; anything else is
// refused with its cause, before it is opened for reading.
TEST_F(OutputFiles, InputsAreRegularFilesTheUserMayRead)
{
    put("state.bin", "saved");
    put("unreadable.bin", "secret", 0000);
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");
    const bool unreadable = ::access(path("unreadable.bin").c_str(), R_OK) != 0;
    struct Case
    {
        std::string path, problem;
        bool skip = false;
    };
    const Case cases[] = {
        { path("state.bin"), "" },
        { path("missing.bin"), "" },
        { path("folder"), "it is a folder" },
        { path("fifo"), "it is a pipe, not a file" },
        { "/dev/null", "it is a device, not a file" },
        { path("unreadable.bin"), "permission denied", !unreadable },
    };
    for (const auto& c : cases)
    {
        if (!c.skip)
        {
            EXPECT_EQ(velvane::io::inputProblem(c.path), c.problem) << c.path;
        }
    }
    EXPECT_TRUE(velvane::io::isMissing(path("missing.bin")));
    EXPECT_FALSE(velvane::io::isMissing(path("folder")));

    std::string bytes, error;
    EXPECT_TRUE(velvane::io::readWholeFile(path("state.bin"), 100, bytes, error)) << error;
    EXPECT_EQ(bytes, "saved");
    EXPECT_FALSE(velvane::io::readWholeFile(path("state.bin"), 4, bytes, error));
    EXPECT_EQ(error, "it is larger than 4 bytes");
    EXPECT_FALSE(velvane::io::readWholeFile(path("missing.bin"), 100, bytes, error));
    EXPECT_EQ(error, "file not found");
    EXPECT_FALSE(velvane::io::readWholeFile(path("fifo"), 100, bytes, error));
    EXPECT_EQ(error, "it is a pipe, not a file");
}
} // namespace
