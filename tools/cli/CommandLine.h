#pragma once

// The command lines of the tools. Every argument is read and checked before a tool does
// anything, so that --help, a mistyped option or a missing value leaves no file or folder
// behind: --help (or -h) prints the usage on standard output and the tool exits 0; an
// unknown option (any argument starting with "-" that the tool doesn't know), an option
// without its value, a value the option refuses, an option of one value given twice and
// an empty argument (which would otherwise count as a file not given, or as the working
// folder) print what was wrong and the usage on standard error, and the tool exits 2.
// "--" ends the options: every argument after it is a file name, even one starting with
// "-". Plain C++, so that the tools built without the framework use it too.

#include "tools/io/Console.h"
#include "tools/io/StandardStreams.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <new>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace velvane::cli
{
class CommandLine
{
public:
    // Takes a value or values and returns what is wrong with them, or "" when it accepts them.
    using Take = std::function<std::string(const std::vector<std::string>& values)>;

    CommandLine(std::string tool, std::string usage) : tool_(std::move(tool)), usage_(std::move(usage)) {}

    // An option without a value (given twice, it is as given once).
    CommandLine& flag(std::string name, std::function<void()> set)
    {
        return add(std::move(name), 0, [set = std::move(set)](const std::vector<std::string>&) {
            set();
            return std::string();
        }, true);
    }

    // An option followed by one value, given at most once.
    CommandLine& option(std::string name, std::function<std::string(const std::string&)> take)
    {
        return add(std::move(name), 1, single(std::move(take)), false);
    }

    // An option followed by `count` values, given at most once.
    CommandLine& option(std::string name, int count, Take take) { return add(std::move(name), count, std::move(take), false); }

    // Options that may be given any number of times, each time with its value or values
    // (--set ID=VALUE...).
    CommandLine& repeatable(std::string name, std::function<std::string(const std::string&)> take)
    {
        return add(std::move(name), 1, single(std::move(take)), true);
    }
    CommandLine& repeatable(std::string name, int count, Take take)
    {
        return add(std::move(name), count, std::move(take), true);
    }

    // "-" alone is a file argument (standard output), not an option.
    CommandLine& takesDash()
    {
        dash_ = true;
        return *this;
    }

    // Reads every argument. Returns the exit code when the tool is to stop here (0 after
    // printing the usage for --help, 2 after a refusal), nothing when it is to run; the
    // arguments that are not options are added to `positional` in order.
    std::optional<int> read(int argc, const char* const* argv, std::vector<std::string>& positional) const
    {
        std::string error;
        bool help = false, options = true;
        std::set<std::string> given;
        auto addPositional = [&](const std::string& arg) {
            if (arg.empty())
                keepFirst(error, "an empty argument (\"\") names no file or folder");
            positional.push_back(arg);
        };
        for (int i = 1; i < argc; ++i)
        {
            const std::string arg = argv[i];
            if (options && arg == "--")
            {
                options = false;
                continue;
            }
            if (!options)
            {
                addPositional(arg);
                continue;
            }
            if (arg == "--help" || arg == "-h")
            {
                help = true;
                continue;
            }
            if (arg.empty() || arg[0] != '-' || (dash_ && arg == "-"))
            {
                addPositional(arg);
                continue;
            }
            const Option* option = find(arg);
            if (option == nullptr)
            {
                keepFirst(error, "unknown option " + arg);
                continue;
            }
            if (argc - 1 - i < option->count)
            {
                keepFirst(error, arg + " wants " + (option->count == 1 ? "a value" : std::to_string(option->count) + " values"));
                break;
            }
            const std::vector<std::string> values(argv + i + 1, argv + i + 1 + option->count);
            i += option->count;
            // A second value of a one-valued option would otherwise replace the first in silence.
            if (!option->repeatable && !given.insert(option->name).second)
            {
                keepFirst(error, arg + " is given more than once; it takes one value");
                continue;
            }
            if (auto wrong = option->take(values); !wrong.empty())
                keepFirst(error, wrong);
        }
        if (help)
        {
            std::cout << usage_;
            return 0;
        }
        if (!error.empty())
            return refuse(error);
        return std::nullopt;
    }

    // Prints `message` (when there is one) and the usage on standard error; returns the
    // exit code of a refused command line.
    int refuse(const std::string& message = {}) const
    {
        if (!message.empty())
            std::cerr << tool_ << ": " << message << "\n";
        std::cerr << usage_;
        return 2;
    }

private:
    struct Option
    {
        std::string name;
        int count;
        Take take;
        bool repeatable;
    };

    CommandLine& add(std::string name, int count, Take take, bool repeatable)
    {
        options_.push_back({ std::move(name), count, std::move(take), repeatable });
        return *this;
    }

    static Take single(std::function<std::string(const std::string&)> take)
    {
        return [take = std::move(take)](const std::vector<std::string>& values) { return take(values[0]); };
    }

    const Option* find(const std::string& name) const
    {
        for (const auto& o : options_)
            if (o.name == name)
                return &o;
        return nullptr;
    }

    static void keepFirst(std::string& error, const std::string& message)
    {
        if (error.empty())
            error = message;
    }

    std::string tool_, usage_;
    std::vector<Option> options_;
    bool dash_ = false;
};

// Whole numbers and plain decimal numbers ("7", "-1.5", ".5", "2e3"), the whole text and
// nothing else (no spaces, no trailing letters or second point, no empty text, no
// hexadecimal, infinity or NaN); they return false for anything else.
inline bool isPlainNumberText(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789.+-eE") == std::string::npos
           && text.find_first_of("0123456789") != std::string::npos;
}

inline bool parseInt(const std::string& text, long& value)
{
    if (!isPlainNumberText(text))
        return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

// A number too small for a double ("1e-400") is taken as 0, and one too small for a
// double's full precision ("1e-320") as it comes; one too large is refused.
inline bool parseNumber(const std::string& text, double& value)
{
    if (!isPlainNumberText(text))
        return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    const bool underflow = errno == ERANGE && !(std::abs(value) > 1.0);
    return (errno == 0 || underflow) && *end == '\0' && std::isfinite(value);
}

// An option whose value is a whole number from `low` to `high`.
inline std::function<std::string(const std::string&)> intIn(const std::string& name, long low, long high, int& target)
{
    return [name, low, high, &target](const std::string& text) {
        long v = 0;
        if (!parseInt(text, v) || v < low || v > high)
            return name + " wants a whole number from " + std::to_string(low) + " to " + std::to_string(high) + ": "
                   + text;
        target = static_cast<int>(v);
        return std::string();
    };
}

inline std::string formatNumber(double value)
{
    std::ostringstream s;
    s << value;
    return s.str();
}

// An option whose value is a number from `low` to `high`.
inline std::function<std::string(const std::string&)> numberIn(const std::string& name, double low, double high,
                                                               double& target)
{
    return [name, low, high, &target](const std::string& text) {
        double v = 0.0;
        if (!parseNumber(text, v) || v < low || v > high)
            return name + " wants a number from " + formatNumber(low) + " to " + formatNumber(high) + ": " + text;
        target = v;
        return std::string();
    };
}

// True when `text` is well-formed UTF-8 (no stray or missing continuation bytes, no
// overlong forms, surrogates or code points past U+10FFFF). File names are bytes to the
// system; the plug-in's saved state and the framework hold them as Unicode text, so a
// name that is not UTF-8 can't pass through them unchanged.
inline bool isValidUtf8(const std::string& text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end)
    {
        const unsigned c = *p++;
        if (c < 0x80)
            continue;
        int more = 0;
        unsigned code = 0, least = 0;
        if ((c & 0xe0) == 0xc0)
            more = 1, code = c & 0x1f, least = 0x80;
        else if ((c & 0xf0) == 0xe0)
            more = 2, code = c & 0x0f, least = 0x800;
        else if ((c & 0xf8) == 0xf0)
            more = 3, code = c & 0x07, least = 0x10000;
        else
            return false;
        if (end - p < more)
            return false;
        for (int k = 0; k < more; ++k, ++p)
        {
            if ((*p & 0xc0) != 0x80)
                return false;
            code = (code << 6) | (*p & 0x3fu);
        }
        if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            return false;
    }
    return true;
}

// Why the file `path` can't be named through Unicode text (the plug-in's saved state,
// the framework's file names) unchanged: "the name is not valid UTF-8", or, for a name
// that is, "the name of a folder on its path is not valid UTF-8" when its full path
// (the working folder's included, for a relative name) is not. Empty when it can, and
// for an empty `path` (no file).
inline std::string utf8Problem(const std::string& path)
{
    if (path.empty())
        return {};
    if (!isValidUtf8(path))
        return "the name is not valid UTF-8";
    std::error_code ec;
    const auto full = std::filesystem::absolute(path, ec);
    if (ec || !isValidUtf8(full.string()))
        return "the name of a folder on its path is not valid UTF-8";
    return {};
}

// Flushes standard output. False, with the reason on standard error (said once), when
// what the tool printed there could not all be written (a full disk, a file-size limit,
// standard output closed when the tool started): the tool then says so and exits 1
// rather than 0. The status lines are flushed as they are written (Console), where the
// first failure keeps its reason; what is printed at once (a usage, a list) shows its
// failure at this flush, or left its reason in errno, so a tool calls this right after
// printing it.
inline bool standardOutputWritten(const std::string& tool)
{
    static bool said = false;
    int problem = std::ferror(stdout) != 0 || !std::cout.good()
                      ? (io::standardOutputFailure() != 0 ? io::standardOutputFailure() : errno)
                      : 0;
    // The stream's flush flushes the system's buffer too, where a write fails first.
    errno = 0;
    std::cout.flush();
    const bool flushed = std::fflush(stdout) == 0;
    if (errno != 0 && (!flushed || !std::cout.good()))
        problem = errno;
    if (flushed && std::ferror(stdout) == 0 && std::cout.good())
        return true;
    if (!said)
        std::cerr << tool << ": can't write standard output: "
                  << (io::standardOutputClosedAtStart() ? "it is closed"
                      : problem != 0                    ? std::strerror(problem)
                                                        : "a write to it failed")
                  << std::endl;
    said = true;
    return false;
}

// Runs a tool's `body` (returning its exit code) and turns whatever escapes it into a
// message on standard error and exit code 1, the outputs' temporary files removed on
// the way out: running out of memory says so, another failure says what it was. A run
// that succeeded but whose standard output could not be written exits 1 with the reason.
template <typename Body>
int guarded(const std::string& tool, Body&& body)
{
    try
    {
        const int exit = body();
        return standardOutputWritten(tool) || exit != 0 ? exit : 1;
    }
    catch (const std::bad_alloc&)
    {
        std::cerr << tool << ": not enough memory for this run" << std::endl;
    }
    catch (const std::exception& e)
    {
        std::cerr << tool << ": stopped by an unexpected failure: " << e.what() << std::endl;
    }
    catch (...)
    {
        std::cerr << tool << ": stopped by an unexpected failure" << std::endl;
    }
    return 1;
}

// An option whose value is a file name, kept as it is; an empty one, which would count
// as no file given, is refused.
inline std::function<std::string(const std::string&)> fileName(const std::string& name, std::string& target)
{
    return [name, &target](const std::string& value) {
        if (value.empty())
            return name + " wants a file name, not an empty text";
        target = value;
        return std::string();
    };
}
} // namespace velvane::cli
