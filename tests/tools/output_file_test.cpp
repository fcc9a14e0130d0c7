// The tools' output files and input checks: the outputs of a run replace their targets
// together or not at all, a signal to a process of several threads included; the
// signals that end a tool (and an abort) leave no temporary file, however many outputs
// are open; the folders made for outputs go again when the run fails; what the user
// could not have written himself is refused before any work, and a file replaced keeps
// its permissions and owner; what is not a regular file is never opened for reading.
#include "tools/io/EndingSignals.h"
#include "tools/io/InputFile.h"
#include "tools/io/OutputFile.h"

#include "StandardOutputInto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <pty.h>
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
// output open at the time (more than any fixed number of them), and then the folders
// made for outputs, before the process ends with that signal; the old files keep their
// bytes. The ending signals come from outside
// (another process), the others from the process itself; so it is whether the signals
// are taken by a thread of their own or where they arrive.
TEST_F(OutputFiles, EndingSignalsAndAbortsLeaveNoTemporaryFile)
{
    struct Case
    {
        const char* what;
        int signal;
        std::function<void()> end;
    };
    auto fromOutside = [](int signal) { return [signal] { ::kill(::getpid(), signal); }; };
    const Case cases[] = {
        { "an interrupt", SIGINT, fromOutside(SIGINT) },
        { "a request to stop", SIGTERM, fromOutside(SIGTERM) },
        { "a hang-up", SIGHUP, fromOutside(SIGHUP) },
        { "a quit", SIGQUIT, fromOutside(SIGQUIT) },
        { "an abort from another process", SIGABRT, fromOutside(SIGABRT) },
        { "a limit of processor time", SIGXCPU, fromOutside(SIGXCPU) },
        { "an alarm", SIGALRM, fromOutside(SIGALRM) },
        { "a user signal", SIGUSR1, fromOutside(SIGUSR1) },
        { "a closed pipe", SIGPIPE, [] { std::raise(SIGPIPE); } },
        { "an abort", SIGABRT, [] { std::abort(); } },
        { "a crash", SIGSEGV, [] { std::raise(SIGSEGV); } },
        { "a bus error", SIGBUS, [] { std::raise(SIGBUS); } },
    };
    constexpr int kOutputs = 12;
    for (const bool taken : { true, false })
        for (const auto& c : cases)
        {
            SCOPED_TRACE(std::string(c.what) + (taken ? ", taken by a thread of their own" : ", taken where they arrive"));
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
                if (taken)
                    velvane::io::takeEndingSignals();
                std::vector<std::unique_ptr<velvane::io::OutputFile>> outputs;
                velvane::io::OutputFolder made;
                std::string error;
                if (!made.open(path("made/deeper"), error))
                    ::_exit(3);
                for (int k = 0; k < kOutputs; ++k)
                {
                    outputs.push_back(std::make_unique<velvane::io::OutputFile>());
                    const auto name = k % 2 == 0 ? "old" + std::to_string(k) + ".wav" : "made/deeper/new.wav";
                    if (!outputs.back()->open(path(name), {}, error) || !write(*outputs.back(), "partial"))
                        ::_exit(3);
                }
                c.end();
                for (;;) // until the thread that takes the signal ends the process
                    ::pause();
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
            EXPECT_EQ(WTERMSIG(status), c.signal);
            EXPECT_EQ(names(), std::set<std::string> { "old0.wav" });
            EXPECT_EQ(read("old0.wav"), "old");
        }
}

// A signal that ends the tool reaches a process of several threads while its outputs
// are committed: between the first rename and the second, or before the commit. It
// takes effect only once the renames are over, whichever thread the system would have
// given it to: the outputs are all new, or all old, and nothing hidden is left.
TEST_F(OutputFiles, ASignalDuringACommitOfAProcessOfThreadsWaitsForTheCommit)
{
    if (kDefaultAtStart.count(SIGINT) == 0)
    {
        std::cout << "[ SKIPPED  ] the interrupt is ignored or handled here\n";
        return;
    }
    struct Case
    {
        const char* what;
        bool duringCommit;
        std::set<std::string> allowed; // what both outputs may hold afterwards
    };
    // Before the commit, the signal may be taken before the renames start or after they
    // end, as it happens: all old, or all new.
    const Case cases[] = {
        { "between the renames", true, { "new" } },
        { "before the commit", false, { "old", "new" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        fs::create_directories(dir);
        put("out.wav", "old");
        put("state.bin", "old");
        int toParent[2], toChild[2];
        ASSERT_EQ(::pipe(toParent), 0);
        ASSERT_EQ(::pipe(toChild), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            velvane::io::takeEndingSignals();
            // Threads that don't wait for the commit, as the framework's do: any of them
            // could be given the signal.
            std::vector<std::thread> busy;
            for (int k = 0; k < 3; ++k)
                busy.emplace_back([] {
                    for (std::atomic<unsigned> spin { 0 };; spin.fetch_add(1, std::memory_order_relaxed))
                    {
                    }
                });
            static int tell, hear;
            tell = toParent[1];
            hear = toChild[0];
            // Asks the parent for the signal and waits until it has been sent; then gives
            // a thread that should not take it time to do so.
            static auto signalled = [] {
                char byte = 's';
                if (::write(tell, &byte, 1) != 1 || ::read(hear, &byte, 1) != 1)
                    ::_exit(5);
                ::usleep(200000);
            };
            velvane::io::OutputFile out, state;
            std::string error;
            if (!out.open(path("out.wav"), {}, error) || !state.open(path("state.bin"), {}, error) || !write(out, "new")
                || !write(state, "new"))
                ::_exit(3);
            if (c.duringCommit)
                velvane::io::setCommitPauseForTests([](std::size_t replaced) {
                    if (replaced == 1)
                        signalled();
                });
            else
                signalled();
            if (!velvane::io::commitAll({ &out, &state }, error))
                ::_exit(4);
            for (;;)
                ::pause();
        }
        char byte = 0;
        ASSERT_EQ(::read(toParent[0], &byte, 1), 1);
        ASSERT_EQ(::kill(child, SIGINT), 0);
        ASSERT_EQ(::write(toChild[1], &byte, 1), 1);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        for (int fd : { toParent[0], toParent[1], toChild[0], toChild[1] })
            ::close(fd);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), SIGINT);
        EXPECT_EQ(read("out.wav"), read("state.bin"));
        EXPECT_EQ(c.allowed.count(read("out.wav")), 1u) << read("out.wav");
        EXPECT_EQ(names(), (std::set<std::string> { "out.wav", "state.bin" }));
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
        // Symbolic links: to nothing, and round in a loop.
        { "a symbolic link to nothing", [&] { return ::symlink("gone/out.wav", path("gone.wav").c_str()) == 0; },
          "gone.wav", path("gone.wav") + " is a symbolic link to nothing" },
        { "a symbolic link that leads round in a loop", [&] { return ::symlink("loop.wav", path("loop.wav").c_str()) == 0; },
          "loop.wav", "can't write " + path("loop.wav") + ": " + velvane::io::kLinkLoop },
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

// An output is written beside its target first: a folder that takes no new file can't
// hold it, even where the target itself may be written, and the refusal says so.
TEST_F(OutputFiles, AFolderThatTakesNoNewFileIsNamed)
{
    fs::create_directory(dir / "ro");
    put("ro/out.wav", "keep", 0666);
    ASSERT_EQ(::chmod(path("ro").c_str(), 0555), 0);
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    // As an ordinary user, whom the folder's permissions stop.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(3);
        velvane::io::OutputFile out;
        std::string error;
        const bool opened = out.open(path("ro/out.wav"), {}, error);
        (void) !::write(pipe[1], error.data(), error.size());
        ::_exit(opened ? 4 : 0);
    }
    ::close(pipe[1]);
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, static_cast<size_t>(n));
    ::close(pipe[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(said, "can't write " + path("ro/out.wav") + ": the folder " + path("ro")
                        + " takes no new file (the output is written beside its target first, then renamed over it): "
                          "Permission denied");
    EXPECT_EQ(read("ro/out.wav"), "keep");
    ::chmod(path("ro").c_str(), 0755);
}

// A folder for outputs is made with the folders above it that are missing, and what was
// made goes again unless kept (a folder that isn't empty stays); what stands in the way
// is named where it stands.
TEST_F(OutputFiles, OutputFoldersAreMadeAndGoAgainUnlessKept)
{
    put("file", "keep");
    fs::create_directory(dir / "there");
    fs::create_directory_symlink(dir / "there", dir / "link");
    ASSERT_EQ(::symlink("nowhere", path("dangling").c_str()), 0);
    ASSERT_EQ(::symlink("loop", path("loop").c_str()), 0);
    const auto before = names();
    struct Case
    {
        std::string folder, refusal; // empty when it is taken
    };
    const Case cases[] = {
        { path("there"), "" },
        { path("link"), "" },
        { path("new/deeper/deepest"), "" },
        { path("there/new"), "" },
        { path("file"), path("file") + " is a file, not a folder" },
        { path("file/new"), "can't make " + path("file/new") + ": " + path("file") + " is a file, not a folder" },
        { path("dangling"), path("dangling") + " is a symbolic link to nothing" },
        { path("dangling/new"), "can't make " + path("dangling/new") + ": " + path("dangling") + " is a symbolic link to nothing" },
        { path("loop/new"), "can't make " + path("loop/new") + ": " + velvane::io::kLinkLoop },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.folder);
        std::string error;
        {
            velvane::io::OutputFolder folder;
            EXPECT_EQ(folder.open(c.folder, error), c.refusal.empty()) << error;
            EXPECT_EQ(error, c.refusal);
            if (c.refusal.empty())
            {
                EXPECT_TRUE(fs::is_directory(c.folder));
            }
        }
        EXPECT_EQ(names(), before) << "what was made has gone";
        EXPECT_TRUE(fs::is_empty(dir / "there"));
    }

    // Kept, or holding a file, what was made stays.
    {
        velvane::io::OutputFolder folder;
        std::string error;
        ASSERT_TRUE(folder.open(path("kept/inner"), error)) << error;
        folder.keep();
    }
    {
        velvane::io::OutputFolder folder;
        std::string error;
        ASSERT_TRUE(folder.open(path("used/inner"), error)) << error;
        put("used/inner/picture.png", "painted");
    }
    EXPECT_TRUE(fs::is_directory(dir / "kept/inner"));
    EXPECT_EQ(read("used/inner/picture.png"), "painted");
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
    ASSERT_EQ(::symlink("gone.bin", path("dangling.bin").c_str()), 0);
    ASSERT_EQ(::symlink("loop.bin", path("loop.bin").c_str()), 0);
    const bool unreadable = ::access(path("unreadable.bin").c_str(), R_OK) != 0;
    struct Case
    {
        std::string path, problem;
        bool skip = false;
    };
    const Case cases[] = {
        { path("state.bin"), "" },
        { path("missing.bin"), "File not found" },
        { path("missing/state.bin"), "File not found" },
        { path("dangling.bin"), "it is a symbolic link to nothing" },
        { path("loop.bin"), velvane::io::kLinkLoop },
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
    EXPECT_FALSE(velvane::io::isMissing(path("dangling.bin")));

    std::string bytes, error;
    EXPECT_TRUE(velvane::io::readWholeFile(path("state.bin"), 100, bytes, error)) << error;
    EXPECT_EQ(bytes, "saved");
    EXPECT_FALSE(velvane::io::readWholeFile(path("state.bin"), 4, bytes, error));
    EXPECT_EQ(error, "it is larger than 4 bytes");
    EXPECT_FALSE(velvane::io::readWholeFile(path("missing.bin"), 100, bytes, error));
    EXPECT_EQ(error, "File not found");
    EXPECT_FALSE(velvane::io::readWholeFile(path("fifo"), 100, bytes, error));
    EXPECT_EQ(error, "it is a pipe, not a file");
}

// Standard output is a stream: "-" and every name that leads to it make an output that
// is written straight to it, with nothing to rename or leave behind, and that can't be
// rewritten; every other name of the process's streams or of the devices is refused as
// no regular file, while a file in /dev/shm is an ordinary output. Standard output is
// refused when it is a terminal or one of the inputs.
TEST_F(OutputFiles, StandardOutputIsAStream)
{
    fs::create_symlink("/dev/stdout", dir / "out.link");
    put("in.wav", "an input");
    const std::string pid = std::to_string(::getpid());
    const std::string noFile = " is not a regular file (an output is a file, or - for standard output)";
    struct Case
    {
        std::string path;
        bool stream;
    };
    const Case cases[] = {
        { "-", true },
        { "/dev/stdout", true },
        { "/dev/fd/1", true },
        { "/proc/self/fd/1", true },
        { "/proc/" + pid + "/fd/1", true },
        { "/proc/thread-self/fd/1", true },
        { "/proc/self/task/" + pid + "/fd/1", true },
        { "/dev/../dev/./stdout", true },
        { path("out.link"), true },
        { "/dev/stderr", false },
        { "/dev/fd/2", false },
        { "/proc/self/fd/0", false },
        { "/proc/self/fd/10", false },
        { "/dev/null", false },
        { "/dev/new.wav", false },
        { "/proc/self/status", false },
        { "/proc/new.wav", false },
        { "/proc/self/cwd/out.wav", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.path);
        const auto captured = dir / "captured";
        bool opened = false, stream = false, wrote = false, rewrote = true, committed = false;
        std::string error, rewriteError;
        {
            velvane::test::StandardOutputInto redirect(captured.string());
            velvane::io::OutputFile out;
            out.label = "--out: ";
            opened = out.open(c.path, { path("in.wav") }, error);
            stream = out.isStream();
            if (opened)
            {
                wrote = write(out, "streamed");
                rewrote = out.rewrite(0, "S", 1, rewriteError);
                committed = out.commit(error);
            }
        }
        EXPECT_EQ(velvane::io::namesStandardOutput(c.path), c.stream);
        EXPECT_EQ(opened, c.stream) << error;
        EXPECT_EQ(stream, c.stream);
        if (c.stream)
        {
            EXPECT_TRUE(wrote && committed) << error;
            EXPECT_FALSE(rewrote);
            EXPECT_EQ(rewriteError, "--out: can't write standard output: a stream can't be rewritten");
            EXPECT_EQ(read("captured"), "streamed");
        }
        else
        {
            EXPECT_EQ(error, "--out: " + c.path + noFile);
            EXPECT_EQ(read("captured"), "");
        }
        EXPECT_EQ(names(), (std::set<std::string> { "captured", "in.wav", "out.link" }));
        EXPECT_EQ(read("in.wav"), "an input");
        fs::remove(captured);
    }

    // A file in shared memory is a file.
    const fs::path shared = "/dev/shm/velvane-output-" + pid + ".wav";
    if (fs::is_directory("/dev/shm"))
    {
        velvane::io::OutputFile out;
        std::string error;
        EXPECT_TRUE(out.open(shared.string(), {}, error) && write(out, "in memory") && out.commit(error)) << error;
        EXPECT_FALSE(out.isStream());
        std::ifstream in(shared, std::ios::binary);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "in memory");
        fs::remove(shared);
    }

    // Standard output redirected into an input (through a link), whatever the output is
    // (a file output's status lines would go there), or into a file output itself (which
    // the rename would leave behind with what was written there): refused, the files as
    // they were. Then a terminal.
    put("old.wav", "an earlier output");
    fs::create_symlink("in.wav", dir / "in.link");
    struct Into
    {
        std::string output, into, error;
    };
    const Into intos[] = {
        { "-", "in.link", "standard output is " + path("in.wav") + ", which is also an input" },
        { path("out.wav"), "in.link", "standard output is " + path("in.wav") + ", which is also an input" },
        { path("old.wav"), "old.wav", "standard output is " + path("old.wav") + ", which is also an output" },
    };
    std::string error;
    bool opened = true;
    for (const auto& c : intos)
    {
        SCOPED_TRACE(c.output + " with standard output into " + c.into);
        {
            const int fd = ::open(path(c.into).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            velvane::test::StandardOutputInto redirect(fd, true);
            velvane::io::OutputFile out;
            opened = out.open(c.output, { "missing.wav", path("in.wav") }, error);
        }
        EXPECT_FALSE(opened);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(read("in.wav"), "an input");
        EXPECT_EQ(read("old.wav"), "an earlier output");
        EXPECT_EQ(names(), (std::set<std::string> { "in.link", "in.wav", "old.wav", "out.link" }));
    }
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    {
        velvane::test::StandardOutputInto redirect(slave, false);
        velvane::io::OutputFile out;
        opened = out.open("/dev/stdout", {}, error);
    }
    ::close(slave);
    ::close(master);
    EXPECT_FALSE(opened);
    EXPECT_THAT(error, HasSubstr("standard output is a terminal, which can't take binary data"));
}
} // namespace
