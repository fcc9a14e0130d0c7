// The render and namrun as streams (and a snapshot whose picture's name leads to standard
// output), each run as its own process: standard output is a stream, written to and
// never replaced as a file, whatever it was redirected to; a streamed render equals a
// file render sample for sample; what a render holds in memory doesn't grow with its
// input; status lines and progress come as they are made; and the notes on what the
// output can't show by itself (a muted capture, a stereo input played as its mean, a
// latency that changed during the render).
#include "AudioFileBytes.h"
#include "HostileCaptures.h"
#include "tests/nam/model_writer.h"
#include "tools/io/AudioFile.h"
#include "tools/render/PluginHost.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <poll.h>
#include <pty.h>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{
namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

const std::string kRender = VELVANE_RENDER_PATH;
const std::string kPlugin = VELVANE_VST3_PATH;
const std::string kNamrun = VELVANE_NAMRUN_PATH;

struct Ran
{
    int exit = -1; // 128 + the signal for a tool a signal ended
    std::string out, err;
    long peakKb = 0; // the tool's peak resident memory
};

// Where a tool's standard output or error goes: a file kept outside the working folder,
// or a terminal (a pseudo-terminal the test reads).
enum class To
{
    file,
    terminal
};

std::string quoted(const std::string& text)
{
    std::string q = "'";
    for (char c : text)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// `seconds` of a sine at 48 kHz as 32-bit floats, `shape` giving each frame's channels.
template <typename Shape>
std::string floatWav(int channels, double seconds, Shape&& shape)
{
    std::vector<double> samples;
    const int frames = static_cast<int>(seconds * 48000.0);
    for (int i = 0; i < frames; ++i)
    {
        const auto x = static_cast<float>(0.5 * std::sin(2.0 * 3.14159265358979 * 220.0 * i / 48000.0));
        for (int c = 0; c < channels; ++c)
            samples.push_back(static_cast<double>(shape(x, c, i)));
    }
    velvane::test::WavShape wav;
    wav.tag = 3;
    wav.bits = 32;
    wav.channels = channels;
    return velvane::test::wav(wav, velvane::test::encode(samples, 32, true, true, false));
}

// The files the cases use, by name.
const std::map<std::string, std::string>& fixtures()
{
    static const std::map<std::string, std::string> made = [] {
        std::map<std::string, std::string> f;
        f["tone.wav"] = floatWav(1, 2.0, [](float x, int, int) { return x; });
        f["same.wav"] = floatWav(2, 0.25, [](float x, int, int) { return x; });
        // The right channel alone, and its mean with the silent left: half of it, exactly.
        f["right.wav"] = floatWav(2, 0.25, [](float x, int c, int) { return c == 1 ? x : 0.0f; });
        f["mean.wav"] = floatWav(1, 0.25, [](float x, int, int) { return x * 0.5f; });
        f["antiphase.wav"] = floatWav(2, 0.25, [](float x, int c, int) { return c == 0 ? x : -x; });
        // The two channels alike for half a second, then the right one a little louder.
        f["late.wav"] = floatWav(2, 1.0, [](float x, int c, int i) { return c == 1 && i >= 24000 ? x * 1.01f : x; });
        f["quad.wav"] = floatWav(4, 0.1, [](float x, int c, int) { return x * static_cast<float>(c + 1) * 0.2f; });
        f["zeros.wav"] = floatWav(1, 0.5, [](float, int, int) { return 0.0f; });
        f["log.txt"] = "an earlier log\n";
        f["lstm.nam"] = nam_test::lstm_document(nam_test::LstmShape {}).text();
        // Weights of 3e38: its output is infinite from the first sound, so the plug-in
        // mutes it for good.
        f["broken.nam"] = velvane::test::hostileCaptures()[0].text;
        return f;
    }();
    return made;
}

class Streams : public testing::Test
{
protected:
    void SetUp() override
    {
        root = fs::temp_directory_path() / ("velvane-render-stream-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(work());
        for (const auto& [name, bytes] : fixtures())
            writeFile(work() / name, bytes);
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path work() const { return root / "work"; }

    // Every name in the working folder, hidden ones included.
    std::set<std::string> names() const
    {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(work()))
            found.insert(entry.path().filename().string());
        return found;
    }
    std::set<std::string> fixtureNames() const
    {
        std::set<std::string> all;
        for (const auto& [name, bytes] : fixtures())
            all.insert(name);
        return all;
    }

    // Runs `args` (the program first) in the working folder with an empty standard
    // input, and waits for it (ending it after five minutes, should it hang).
    Ran spawn(const std::vector<std::string>& args, To out = To::file, To err = To::file)
    {
        const auto outPath = (root / "stdout").string(), errPath = (root / "stderr").string();
        int master = -1, slave = -1;
        if ((out == To::terminal || err == To::terminal) && ::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        {
            ADD_FAILURE() << "no pseudo-terminal";
            return {};
        }
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        for (const auto& [fd, to, path] : { std::tuple { 1, out, outPath }, std::tuple { 2, err, errPath } })
            if (to == To::terminal)
                ::posix_spawn_file_actions_adddup2(&actions, slave, fd);
            else
                ::posix_spawn_file_actions_addopen(&actions, fd, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (master >= 0)
        {
            ::posix_spawn_file_actions_addclose(&actions, master);
            ::posix_spawn_file_actions_addclose(&actions, slave);
        }
        ::posix_spawn_file_actions_addchdir_np(&actions, work().c_str());
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = 0;
        const int spawned = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        if (slave >= 0)
            ::close(slave);
        if (spawned != 0)
        {
            ADD_FAILURE() << "can't run " << args[0] << ": " << std::strerror(spawned);
            if (master >= 0)
                ::close(master);
            return {};
        }

        std::string terminal;
        auto drain = [&](int waitMs) {
            pollfd p { master, POLLIN, 0 };
            char buffer[4096];
            while (master >= 0 && ::poll(&p, 1, waitMs) > 0)
            {
                const ssize_t n = ::read(master, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                terminal.append(buffer, static_cast<size_t>(n));
                waitMs = 0;
            }
        };
        const auto started = std::chrono::steady_clock::now();
        int status = 0;
        rusage usage {};
        for (;;)
        {
            drain(20);
            if (::wait4(pid, &status, WNOHANG, &usage) == pid)
                break;
            if (master < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (std::chrono::steady_clock::now() - started > std::chrono::minutes(5))
                ::kill(pid, SIGKILL);
        }
        drain(0);
        if (master >= 0)
            ::close(master);

        Ran r;
        r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = out == To::terminal ? terminal : readFile(outPath);
        r.err = err == To::terminal ? terminal : readFile(errPath);
        r.peakKb = usage.ru_maxrss;
        return r;
    }

    // Runs `command` (the tool first, then its arguments and redirections, and maybe a
    // pipe into another command) through the shell in the working folder; what it leaves
    // on standard error, unless the command sends it elsewhere, is kept. The exit code is
    // the first failing command's of a pipe.
    Ran shell(const std::string& command)
    {
        const auto errPath = root / "stderr";
        const std::string line = "set -o pipefail; cd " + quoted(work().string()) + " && { timeout -k 10 300 "
                                 + command + "; } 2>" + quoted(errPath.string()) + " </dev/null";
        const int status = std::system(("bash -c " + quoted(line)).c_str());
        Ran r;
        r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.err = readFile(errPath);
        return r;
    }

    fs::path root;
};

const std::string render = quoted(kRender) + " --plugin " + quoted(kPlugin);
const std::string namrun = quoted(kNamrun);
const std::string snapshot = quoted(VELVANE_SNAPSHOT_PATH);

// A streamed WAV as the tools write it: the sizes and the frame count at their largest
// ("to the end of the stream"); the reader takes it to the end of what it holds.
void expectStreamedWav(const std::string& bytes, std::uint64_t frames, const fs::path& scratch)
{
    ASSERT_GE(bytes.size(), 80u);
    EXPECT_EQ(bytes.substr(0, 8), std::string("RIFF\xff\xff\xff\xff", 8));
    EXPECT_EQ(bytes.substr(64, 8), std::string("\x04\0\0\0\xff\xff\xff\xff", 8)) << "the fact chunk's frames";
    EXPECT_EQ(bytes.substr(72, 8), std::string("data\xff\xff\xff\xff", 8));
    writeFile(scratch, bytes);
    velvane::io::AudioFileReader reader;
    std::string error;
    ASSERT_TRUE(reader.open(scratch.string(), error)) << error;
    EXPECT_EQ(reader.frames(), frames);
    EXPECT_THAT(reader.lengthNote(), HasSubstr("\"to the end of the stream\""));
    fs::remove(scratch);
}

// Standard output is a stream, never a file to replace: "-" and every name that leads to
// it write the WAV (or the state) to it, so that what it was redirected to with >> keeps
// what it held and gets the output after it, and the status lines go to standard error.
// Other names of the process's streams or of the devices are refused as no regular file,
// and so are standard output when it is one of the inputs or both outputs at once. No
// temporary file is left, and every fixture keeps its bytes.
TEST_F(Streams, StandardOutputIsAStreamNeverAFileToReplace)
{
    enum Log
    {
        kept,          // log.txt as it was
        plusWav,       // log.txt, then a streamed WAV of 12,000 frames
        plusState,     // log.txt, then a saved state
        plusPicture,   // log.txt, then a PNG picture alone
        plusRefusal    // log.txt, then the refusal (it was standard error)
    };
    struct Case
    {
        std::string command;
        int exit;
        std::string said; // on standard error (or in log.txt for plusRefusal)
        Log log;
        std::set<std::string> written {};
    };
    const std::string tail0 = render + " --tail 0 ";
    const Case cases[] = {
        { tail0 + "same.wav - >>log.txt", 0, "latency: ", plusWav },
        { tail0 + "same.wav /dev/stdout >>log.txt", 0, "output peak: ", plusWav },
        { tail0 + "same.wav /dev/fd/1 >>log.txt", 0, "input peak: ", plusWav },
        { tail0 + "same.wav /proc/self/fd/1 >>log.txt", 0, "tail: 0.000 s", plusWav },
        { tail0 + "same.wav stdout.link >>log.txt", 0, "latency: ", plusWav },
        { tail0 + "-- same.wav - >>log.txt", 0, "latency: ", plusWav },
        { tail0 + "--state-out /dev/stdout same.wav out.wav >>log.txt", 0, "output peak: ", plusState, { "out.wav" } },
        { tail0 + "--state-out - same.wav out.wav >>log.txt", 0, "latency: ", plusState, { "out.wav" } },
        { namrun + " lstm.nam same.wav /dev/stdout >>log.txt", 0, "", plusWav },
        { namrun + " lstm.nam same.wav - >>log.txt", 0, "", plusWav },
        // A picture's name that leads there: the line that says so goes to standard error.
        { snapshot + " --seconds 0 stdout.png >>log.txt", 0, "wrote standard output (", plusPicture },

        { tail0 + "same.wav /dev/stderr 2>>log.txt", 1, "velvane-render: /dev/stderr is not a regular file (an output is a file, or - for standard output)", plusRefusal },
        { tail0 + "--state-out /dev/stderr same.wav out.wav 2>>log.txt", 1, "velvane-render: --state-out: /dev/stderr is not a regular file", plusRefusal },
        { tail0 + "same.wav /dev/fd/3 3>>log.txt", 1, "/dev/fd/3 is not a regular file", kept },
        { tail0 + "same.wav /proc/self/fd/3 3>>log.txt", 1, "/proc/self/fd/3 is not a regular file", kept },
        { tail0 + "same.wav /dev/null", 1, "/dev/null is not a regular file", kept },
        { tail0 + "same.wav /proc/self/status", 1, "/proc/self/status is not a regular file", kept },
        { tail0 + "same.wav /dev/new.wav", 1, "/dev/new.wav is not a regular file", kept },
        { namrun + " lstm.nam same.wav /dev/stderr 2>>log.txt", 1, "namrun: /dev/stderr is not a regular file", plusRefusal },
        { tail0 + "same.wav - --state-out /dev/stdout >>log.txt", 1, "the output and --state-out can't both go to standard output", kept },
        { tail0 + "same.wav - >>same.wav", 1, "standard output is same.wav, which is also an input", kept },
        { namrun + " lstm.nam same.wav - >>lstm.nam", 1, "standard output is lstm.nam, which is also an input", kept },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.command);
        fs::remove_all(work());
        fs::create_directories(work());
        for (const auto& [name, bytes] : fixtures())
            writeFile(work() / name, bytes);
        fs::create_symlink("/dev/stdout", work() / "stdout.link");
        fs::create_symlink("/dev/stdout", work() / "stdout.png");

        const auto r = shell(c.command);
        EXPECT_EQ(r.exit, c.exit) << r.err;
        const std::string log = readFile(work() / "log.txt");
        EXPECT_THAT(c.log == plusRefusal ? log : r.err, HasSubstr(c.said));

        auto expected = fixtureNames();
        expected.insert("stdout.link");
        expected.insert("stdout.png");
        expected.insert(c.written.begin(), c.written.end());
        EXPECT_EQ(names(), expected);
        for (const auto& [name, bytes] : fixtures())
        {
            if (name != "log.txt")
            {
                EXPECT_EQ(readFile(work() / name), bytes) << name << " changed";
            }
        }
        ASSERT_EQ(log.substr(0, fixtures().at("log.txt").size()), fixtures().at("log.txt"));
        const std::string added = log.substr(fixtures().at("log.txt").size());
        switch (c.log)
        {
        case kept:
            EXPECT_EQ(added, "");
            break;
        case plusWav:
            expectStreamedWav(added, 12000, root / "streamed.wav");
            EXPECT_THAT(added, Not(HasSubstr("latency: "))) << "the status lines go to standard error";
            break;
        case plusState:
        {
            juce::MemoryBlock state(added.data(), added.size());
            EXPECT_EQ(velvane::host::checkSavedState(state), "");
            break;
        }
        case plusPicture:
            EXPECT_EQ(added.substr(0, 8), "\x89PNG\r\n\x1a\n");
            EXPECT_THAT(added, Not(HasSubstr("wrote")));
            break;
        case plusRefusal:
            EXPECT_EQ(added.find("RIFF"), std::string::npos);
            break;
        }
    }
}

// Binary data is not written to a terminal: - with standard output on one is refused
// before anything runs, with the reason.
TEST_F(Streams, StandardOutputOnATerminalIsRefused)
{
    for (const auto& args : { std::vector<std::string> { kRender, "--plugin", kPlugin, "same.wav", "-" },
                              std::vector<std::string> { kRender, "--plugin", kPlugin, "--state-out", "-", "same.wav",
                                                         "out.wav" },
                              std::vector<std::string> { kNamrun, "lstm.nam", "same.wav", "/dev/stdout" } })
    {
        SCOPED_TRACE(args[0] + " " + args[args.size() - 1]);
        const auto r = spawn(args, To::terminal, To::file);
        EXPECT_EQ(r.exit, 1);
        EXPECT_THAT(r.err, HasSubstr("standard output is a terminal, which can't take binary data: redirect it"));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(names(), fixtureNames());
    }
}

// The bytes of a WAV the tools wrote, but for the sizes and the frame count, which a
// stream leaves at their largest.
std::string withoutSizes(std::string bytes)
{
    for (const size_t at : { 4, 68, 76 })
        if (bytes.size() >= at + 4)
            bytes.replace(at, 4, "\xff\xff\xff\xff");
    return bytes;
}

// A streamed render is the file render, sample for sample, the tail rung out included;
// so is a streamed namrun. Standard output carries nothing but the WAV.
TEST_F(Streams, AStreamedRenderEqualsAFileRender)
{
    const std::string echoes = render + " --set delayOn=1 --set reverbOn=1 --channels 1";
    for (const auto& tool : { echoes, namrun + " lstm.nam" })
    {
        SCOPED_TRACE(tool);
        ASSERT_EQ(shell(tool + " right.wav file.wav >/dev/null").exit, 0);
        const auto piped = shell(tool + " right.wav - | cat >piped.wav");
        ASSERT_EQ(piped.exit, 0) << piped.err;
        const std::string file = readFile(work() / "file.wav"), streamed = readFile(work() / "piped.wav");
        ASSERT_GE(file.size(), 80u + 4 * 12000);
        if (tool == echoes)
        {
            EXPECT_GT(file.size(), 80u + 4 * 12000) << "the tail rings past the input";
        }
        EXPECT_EQ(streamed.size(), file.size());
        EXPECT_EQ(streamed.substr(0, 80), withoutSizes(file.substr(0, 80)));
        EXPECT_TRUE(streamed.compare(80, std::string::npos, file, 80, std::string::npos) == 0)
            << "the samples differ";
        expectStreamedWav(streamed, (file.size() - 80) / 4, root / "streamed.wav");
    }
}

// A mono 16-bit WAV of `minutes` at 8 kHz: a quiet 110 Hz tone, written a second at a time.
void writeLongInput(const fs::path& path, int minutes)
{
    constexpr int kRate = 8000;
    std::vector<double> second;
    for (int i = 0; i < kRate; ++i)
        second.push_back(0.25 * std::sin(2.0 * 3.14159265358979 * 110.0 * i / kRate));
    const std::string data = velvane::test::encode(second, 16, false, true, false);
    velvane::test::WavShape shape;
    shape.channels = 1;
    shape.rate = kRate;
    shape.dataSize = static_cast<std::uint32_t>(data.size()) * 60u * static_cast<std::uint32_t>(minutes);
    std::ofstream out(path, std::ios::binary);
    out << velvane::test::wav(shape, "");
    for (int s = 0; s < 60 * minutes; ++s)
        out << data;
}

// What a render holds in memory is the same whatever its input's length: the peak
// resident memory of a render (and of namrun) of a minute and of twenty minutes of input
// agree within a few megabytes, where holding the input and the output whole would take
// some 70 MB more for the longer one. The figures are recorded with the test's results.
TEST_F(Streams, PeakMemoryDoesNotGrowWithTheInput)
{
    writeLongInput(work() / "one.wav", 1);
    writeLongInput(work() / "twenty.wav", 20);
    struct Tool
    {
        const char* name;
        std::vector<std::string> lead;
    };
    for (const auto& tool : { Tool { "velvane-render", { kRender, "--plugin", kPlugin, "--channels", "1", "--tail", "0" } },
                              Tool { "namrun", { kNamrun, "lstm.nam" } } })
    {
        SCOPED_TRACE(tool.name);
        std::map<std::string, long> peak;
        for (const std::string input : { "one.wav", "twenty.wav" })
        {
            auto args = tool.lead;
            args.insert(args.end(), { input, "out.wav" });
            const auto r = spawn(args);
            ASSERT_EQ(r.exit, 0) << r.err;
            velvane::io::AudioFileReader reader;
            std::string error;
            ASSERT_TRUE(reader.open((work() / "out.wav").string(), error)) << error;
            EXPECT_EQ(reader.frames(), (input == "one.wav" ? 1u : 20u) * 60u * 8000u);
            fs::remove(work() / "out.wav");
            peak[input] = r.peakKb;
            const std::string key = std::string(tool.name) + " peak KiB, " + (input == "one.wav" ? "1" : "20") + " min";
            RecordProperty(key, std::to_string(r.peakKb));
            std::cout << "[ MEASURED ] " << key << ": " << r.peakKb << "\n";
        }
        EXPECT_LE(std::abs(peak["twenty.wav"] - peak["one.wav"]), 4096);
    }
}

// Each status line reaches a pipe or a log as it is written, in its place among the
// notes, not all together at the end.
TEST_F(Streams, StatusLinesComeAsTheyAreWritten)
{
    struct Case
    {
        std::string command;
        std::vector<std::string> inOrder;
    };
    const Case cases[] = {
        { render + " --tail 0 right.wav out.wav", { "latency: ", "parameters: ", "its two channels differ", "input peak: ", "tail: ", "output peak: " } },
        { namrun + " --verbose lstm.nam right.wav out.wav", { "SIMD: ", "its two channels differ", "ran 12000 frames" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.command);
        ASSERT_EQ(shell(c.command + " >both.txt 2>&1").exit, 0);
        const std::string both = readFile(work() / "both.txt");
        size_t at = 0;
        for (const auto& line : c.inOrder)
        {
            const size_t found = both.find(line, at);
            ASSERT_NE(found, std::string::npos) << line << " after the others in:\n" << both;
            at = found;
        }
    }
}

// On a terminal the progress is one line redrawn in place and cleared at the end;
// elsewhere a run of a second or two prints none (a longer one a line at every tenth).
TEST_F(Streams, ProgressIsOneLineRedrawnOnATerminal)
{
    struct Case
    {
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        { { kRender, "--plugin", kPlugin, "tone.wav", "out.wav" }, "velvane-render: 0% of tone.wav" },
        { { kRender, "--plugin", kPlugin, "--riff", "1", "out.wav" }, "velvane-render: 1% of the test riff" },
        { { kNamrun, "lstm.nam", "tone.wav", "out.wav" }, "namrun: 0% of tone.wav" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.args[c.args.size() - 2]);
        const auto shown = spawn(c.args, To::file, To::terminal);
        ASSERT_EQ(shown.exit, 0) << shown.err;
        EXPECT_THAT(shown.err, testing::StartsWith("\r\x1b[K"));
        EXPECT_THAT(shown.err, HasSubstr(c.line));
        EXPECT_THAT(shown.err, testing::EndsWith("\r\x1b[K")) << "the line is cleared";
        EXPECT_EQ(shown.err.find('\n'), std::string::npos) << "one line";

        const auto logged = spawn(c.args);
        ASSERT_EQ(logged.exit, 0) << logged.err;
        EXPECT_THAT(logged.err, Not(HasSubstr("%")));
        EXPECT_THAT(logged.err, Not(HasSubstr("\r")));
    }
}

// The render says on standard error what its output can't show by itself: an output
// that falls to exact silence for the rest of the input while the input plays on (a
// capture the plug-in muted, most likely), with the time; a silent output's peak in
// words; a stereo input whose channels differ, which the plug-in (and namrun alike) plays
// as their mean; and a latency the plug-in reports anew after an automated change, which
// leaves the rest of the output that much off. Each run writes its output.
TEST_F(Streams, TheRenderSaysWhatItsOutputCannotShow)
{
    struct Case
    {
        std::vector<std::string> args;
        std::vector<std::string> said, unsaid {};
    };
    const std::vector<std::string> rendered { kRender, "--plugin", kPlugin, "--tail", "0" };
    auto with = [](std::vector<std::string> lead, const std::vector<std::string>& more) {
        lead.insert(lead.end(), more.begin(), more.end());
        return lead;
    };
    const std::string silent = "the output falls silent at ";
    const std::string muted = "and stays so to the input's end, while the input plays on: most likely the plug-in "
                              "muted the capture, whose output went out of range";
    const Case cases[] = {
        // A capture muted from its first sound, and one played from a second on (it warms
        // up unheard for 50 ms and crosses over in 250 ms): what came before it dies away,
        // to exact silence a few tenths of a second later.
        { with(rendered, { "--capture", "broken.nam", "tone.wav", "out.wav" }),
          { silent + "0.000 s (every sample 0) " + muted, "output peak: silence (every sample is 0)" } },
        { with(rendered, { "--capture", "broken.nam", "--set", "amp=0", "--at", "1", "amp=5", "tone.wav", "out.wav" }),
          { silent + "1.3", "(every sample 0 from 1.", muted } },
        // Without a capture, another cause: a gate above the input holds it shut.
        { with(rendered, { "--set", "inGain=-24", "--set", "gateThresh=-20", "tone.wav", "out.wav" }),
          { silent + "0.000 s (every sample 0) and stays so to the input's end, while the input plays on: the noise "
                     "gate may be holding it shut" },
          { "capture" } },
        // Nothing plays: nothing to say but the peaks.
        { with(rendered, { "zeros.wav", "out.wav" }),
          { "input peak: silence (every sample is 0)", "output peak: silence (every sample is 0)" }, { silent } },
        { with(rendered, { "--capture", "lstm.nam", "tone.wav", "out.wav" }), {}, { silent } },
        // Stereo inputs: the plug-in hears the mean.
        { with(rendered, { "right.wav", "out.wav" }),
          { "right.wav: its two channels differ (from 0.000 s); the plug-in plays one input channel, the mean of the "
            "two, (L+R)/2: what only one channel holds plays 6 dB lower, and what they hold in opposite phase cancels" } },
        { with(rendered, { "late.wav", "out.wav" }), { "late.wav: its two channels differ (from 0.500 s)" } },
        { with(rendered, { "antiphase.wav", "out.wav" }),
          { "antiphase.wav: its two channels differ (from 0.000 s)", "input peak: -6.0 dBFS",
            "output peak: silence (every sample is 0)" },
          { silent } },
        // The input's peak is the file's, whatever the plug-in's channels.
        { with(rendered, { "--channels", "1", "antiphase.wav", "out.wav" }),
          { "antiphase.wav: its two channels differ", "input peak: -6.0 dBFS" }, { silent } },
        { with(rendered, { "same.wav", "out.wav" }), {}, { "differ" } },
        { { kNamrun, "lstm.nam", "right.wav", "out.wav" },
          { "right.wav: its two channels differ (from 0.000 s); the model, as in the plug-in, plays one input "
            "channel, the mean of the two, (L+R)/2" } },
        { { kNamrun, "lstm.nam", "quad.wav", "out.wav" },
          { "quad.wav has 4 channels: the first two are read, the others dropped" } },
        { { kNamrun, "lstm.nam", "same.wav", "out.wav" }, {}, { "differ" } },
        // The Quality moves the latency; a change of nothing else does.
        { with(rendered, { "--set", "quality=0", "--at", "0.5", "quality=2", "--riff", "3", "out.wav" }),
          { "the plug-in's latency changed from 4 to 6 samples by 0.", "(after --at 0.5 quality=2): the render keeps "
            "the alignment of the start, so from there on the output is 2 samples late" } },
        { with(rendered, { "--at", "0.2", "quality=0", "--at", "1.5", "quality=1", "--riff", "3", "out.wav" }),
          { "from 6 to 4 samples by ", "(after --at 0.2 quality=0)", "2 samples early", "from 4 to 6 samples by 1.",
            "(after --at 1.5 quality=1)", "the output is aligned again" } },
        { with(rendered, { "--at", "0.5", "gain=9", "--riff", "3", "out.wav" }), {}, { "latency changed" } },
    };
    for (const auto& c : cases)
    {
        std::string described;
        for (size_t k = 1; k < c.args.size(); ++k)
            described += (k > 1 ? " " : "") + (c.args[k] == kPlugin ? std::string("Velvane.vst3") : c.args[k]);
        SCOPED_TRACE(described);
        const auto r = spawn(c.args);
        EXPECT_EQ(r.exit, 0) << r.err;
        for (const auto& words : c.said)
            EXPECT_THAT(r.err + r.out, HasSubstr(words));
        for (const auto& words : c.unsaid)
            EXPECT_THAT(r.err + r.out, Not(HasSubstr(words)));
        EXPECT_TRUE(fs::exists(work() / "out.wav"));
        fs::remove(work() / "out.wav");
    }
}

// Both tools play a stereo input as the plug-in does, the mean of its two channels: a
// sound on the right alone gives what half of it gives in mono, sample for sample.
TEST_F(Streams, BothToolsPlayAStereoInputsMean)
{
    for (const auto& tool : { render + " --tail 0", render + " --tail 0 --channels 1", namrun + " lstm.nam" })
    {
        SCOPED_TRACE(tool);
        ASSERT_EQ(shell(tool + " right.wav stereo.wav >/dev/null").exit, 0);
        ASSERT_EQ(shell(tool + " mean.wav mono.wav >/dev/null").exit, 0);
        const std::string stereo = readFile(work() / "stereo.wav"), mono = readFile(work() / "mono.wav");
        EXPECT_GT(stereo.size(), 80u);
        EXPECT_TRUE(stereo == mono) << "the outputs differ";
    }
}

// What the latency note says holds: bypassed, the plug-in plays its input delayed by
// its latency, which the render compensates; after the Quality moves the latency from 4
// to 6 samples, the output is the input 2 samples late.
TEST_F(Streams, AfterALatencyChangeTheOutputIsOffByTheDifference)
{
    const auto r = spawn({ kRender, "--plugin", kPlugin, "--tail", "0", "--set", "bypass=1", "--set", "quality=0", "--at",
                           "0.5", "quality=2", "--riff", "1", "out.wav" });
    ASSERT_EQ(r.exit, 0) << r.err;
    ASSERT_THAT(r.err, HasSubstr("the output is 2 samples late"));
    juce::AudioBuffer<float> out;
    double rate = 0.0;
    juce::String error;
    ASSERT_TRUE(velvane::host::readAudio(juce::File((work() / "out.wav").string()), out, rate, error)) << error;
    const auto riff = velvane::host::makeRiff(48000.0, 1.0);
    ASSERT_EQ(out.getNumSamples(), riff.getNumSamples());
    for (int i = 0; i < 24000; ++i)
        ASSERT_NEAR(out.getSample(0, i), riff.getSample(0, i), 1.0e-6f) << i;
    for (int i = 36000; i < riff.getNumSamples(); ++i)
        ASSERT_NEAR(out.getSample(0, i), riff.getSample(0, i - 2), 1.0e-6f) << i;
}
} // namespace
