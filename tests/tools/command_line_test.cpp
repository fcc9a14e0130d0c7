// The tools' command lines and what their mains do with a failure that escapes them;
// the explanation of a model document that the JSON reader refuses.
#include "tools/cli/CommandLine.h"
#include "tools/io/ModelFileProblem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
using testing::HasSubstr;

// "--" ends the options: what follows is a file, even "-x.wav", "--help" or "--".
TEST(ToolCommandLines, DoubleDashEndsTheOptions)
{
    struct Case
    {
        std::vector<const char*> argv;
        std::optional<int> exit;
        std::vector<std::string> files;
        bool verbose = false;
    };
    const Case cases[] = {
        { { "tool", "--", "-x.wav", "out.wav" }, std::nullopt, { "-x.wav", "out.wav" } },
        { { "tool", "--verbose", "--", "--verbose", "--help", "--" }, std::nullopt, { "--verbose", "--help", "--" }, true },
        { { "tool", "-x.wav", "out.wav" }, 2, {} },
        { { "tool", "in.wav", "--help" }, 0, { "in.wav" } },
    };
    for (const auto& c : cases)
    {
        bool verbose = false;
        velvane::cli::CommandLine line("tool", "usage: tool\n");
        line.flag("--verbose", [&] { verbose = true; });
        std::vector<std::string> files;
        std::ostringstream out, err;
        auto* oldOut = std::cout.rdbuf(out.rdbuf());
        auto* oldErr = std::cerr.rdbuf(err.rdbuf());
        const auto exit = line.read(static_cast<int>(c.argv.size()), c.argv.data(), files);
        std::cout.rdbuf(oldOut);
        std::cerr.rdbuf(oldErr);
        SCOPED_TRACE(c.argv[1]);
        EXPECT_EQ(exit, c.exit);
        if (!c.exit)
        {
            EXPECT_EQ(files, c.files);
            EXPECT_EQ(verbose, c.verbose);
        }
    }
}

// What would otherwise be taken in silence is refused (2), naming it: a one-valued
// option given twice (the last would win), an empty file name (as if none were given)
// and an empty argument (the working folder, or nothing). Options meant to be repeated
// keep every value.
TEST(ToolCommandLines, SilentLossesAreRefused)
{
    struct Case
    {
        std::vector<const char*> argv;
        std::optional<int> exit;
        std::string said; // what standard error starts with
    };
    const Case cases[] = {
        { { "tool", "--state-out", "a.bin", "--state-out", "b.bin", "out.wav" }, 2,
          "tool: --state-out is given more than once; it takes one value\n" },
        { { "tool", "--rate", "48000", "out.wav", "--rate", "48000" }, 2,
          "tool: --rate is given more than once; it takes one value\n" },
        { { "tool", "--state-out", "", "out.wav" }, 2, "tool: --state-out wants a file name, not an empty text\n" },
        { { "tool", "" }, 2, "tool: an empty argument (\"\") names no file or folder\n" },
        { { "tool", "--", "in.wav", "" }, 2, "tool: an empty argument (\"\") names no file or folder\n" },
        { { "tool", "--set", "a=1", "--set", "b=2", "--verbose", "--verbose", "out.wav" }, std::nullopt, "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::PrintToString(std::vector<std::string>(c.argv.begin(), c.argv.end())));
        std::string stateOut, rate;
        std::vector<std::string> sets;
        velvane::cli::CommandLine line("tool", "usage: tool\n");
        line.option("--state-out", velvane::cli::fileName("--state-out", stateOut))
            .option("--rate", velvane::cli::fileName("--rate", rate))
            .repeatable("--set", [&](const std::string& value) {
                sets.push_back(value);
                return std::string();
            })
            .flag("--verbose", [] {});
        std::vector<std::string> files;
        std::ostringstream err;
        auto* oldErr = std::cerr.rdbuf(err.rdbuf());
        const auto exit = line.read(static_cast<int>(c.argv.size()), c.argv.data(), files);
        std::cerr.rdbuf(oldErr);
        EXPECT_EQ(exit, c.exit);
        EXPECT_THAT(err.str(), testing::StartsWith(c.said));
        if (!c.exit)
        {
            EXPECT_EQ(sets, (std::vector<std::string> { "a=1", "b=2" }));
        }
    }
}

TEST(ToolCommandLines, Utf8Names)
{
    struct Case
    {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        { "plain.wav", true },
        { "caf\xc3\xa9.wav", true },          // é
        { "\xe2\x82\xac.nam", true },         // €
        { "\xf0\x9f\x8e\xb8.nam", true },     // a guitar, four bytes
        { "", true },
        { "caf\xe9.wav", false },             // Latin-1 é
        { "\xff.wav", false },
        { "\xc3", false },                    // cut short
        { "\xc0\xaf", false },                // an overlong '/'
        { "\xed\xa0\x80", false },            // a surrogate
        { "\xf4\x90\x80\x80", false },        // past U+10FFFF
        { "\x80", false },                    // a stray continuation byte
    };
    for (const auto& c : cases)
        EXPECT_EQ(velvane::cli::isValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
}

// What escapes a tool's body becomes a reason on standard error and exit code 1.
TEST(ToolCommandLines, WhatEscapesAToolIsSaid)
{
    struct Case
    {
        std::function<int()> body;
        int exit;
        std::string said;
    };
    const Case cases[] = {
        { [] { return 0; }, 0, "" },
        { [] { return 2; }, 2, "" },
        { []() -> int { throw std::bad_alloc(); }, 1, "tool: not enough memory for this run\n" },
        { []() -> int { throw std::length_error("vector too long"); }, 1,
          "tool: stopped by an unexpected failure: vector too long\n" },
        { []() -> int { throw 42; }, 1, "tool: stopped by an unexpected failure\n" },
    };
    for (const auto& c : cases)
    {
        std::ostringstream err;
        auto* old = std::cerr.rdbuf(err.rdbuf());
        const int exit = velvane::cli::guarded("tool", c.body);
        std::cerr.rdbuf(old);
        EXPECT_EQ(exit, c.exit);
        EXPECT_EQ(err.str(), c.said);
    }
}

// The JSON reader's failures on a model document, said in the document's terms: which
// member, what it should hold, what it holds; the reader's text follows as a detail.
// Other failures pass unchanged.
TEST(ModelFileProblems, JsonFailuresAreSaidInTheFilesTerms)
{
    const std::string lstm = R"({"version":"0.5.4","architecture":"LSTM","config":{"num_layers":1,"input_size":1,)"
                             R"("hidden_size":"8"},"weights":[]})";
    const std::string arrayConfig = R"({"version":"0.5.4","architecture":"Linear","config":[1,2],"weights":[]})";
    const std::string badWeight = R"({"version":"0.5.4","architecture":"Linear","config":{"receptive_field":2,)"
                                  R"("bias":false},"weights":[0.5,"x"]})";
    const std::string noConfig = R"({"version":"0.5.4","architecture":"Linear","weights":[]})";
    const std::string badLayer = R"({"version":"0.5.4","architecture":"WaveNet","config":{"layers":[{"channels":2},)"
                                 R"("oops"],"head_scale":1},"weights":[]})";
    const std::string badLevel = R"({"version":"0.5.4","architecture":"Linear","config":{"receptive_field":2,)"
                                 R"("bias":false},"weights":[0,0],"metadata":{"name":3,"loudness":"loud"}})";
    struct Case
    {
        std::string text, failure, said;
    };
    const std::string prefix = "Couldn't read the capture: ";
    const Case cases[] = {
        { lstm, prefix + "[json.exception.type_error.302] type must be number, but is string",
          prefix + "\"config.hidden_size\" must be a whole number, but is a string (the JSON reader said: "
                   "[json.exception.type_error.302] type must be number, but is string)" },
        { arrayConfig, prefix + "[json.exception.type_error.305] cannot use operator[] with a string argument with array",
          prefix + "\"config\" must be an object, but is an array (the JSON reader said: "
                   "[json.exception.type_error.305] cannot use operator[] with a string argument with array)" },
        { badWeight, "[json.exception.type_error.302] type must be number, but is string",
          "\"weights[1]\" must be a number, but is a string (the JSON reader said: "
          "[json.exception.type_error.302] type must be number, but is string)" },
        { badLayer, "[json.exception.type_error.305] cannot use operator[] with a string argument with string",
          "\"config.layers[1]\" must be an object, but is a string (the JSON reader said: "
          "[json.exception.type_error.305] cannot use operator[] with a string argument with string)" },
        { badLevel, "[json.exception.type_error.302] type must be number, but is string",
          "\"metadata.loudness\" must be a number or null, but is a string (the JSON reader said: "
          "[json.exception.type_error.302] type must be number, but is string)" },
        { noConfig, prefix + "[json.exception.out_of_range.403] key 'config' not found",
          prefix + "the file has no \"config\" member (the JSON reader said: "
                   "[json.exception.out_of_range.403] key 'config' not found)" },
        { "{", prefix + "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error",
          prefix + "the file is not valid JSON, at line 1, column 2 (the JSON reader said: "
                   "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error)" },
        { "[1]", "[json.exception.type_error.305] cannot use operator[] with a string argument with array",
          "the file must hold a JSON object (a model document), but holds an array (the JSON reader said: "
          "[json.exception.type_error.305] cannot use operator[] with a string argument with array)" },
        { lstm, "Only mono captures are supported", "Only mono captures are supported" },
        // The reader takes a NUL byte for the end of its input, and says so: what it is,
        // is binary data. An empty file is called empty.
        { std::string(100, '\0'),
          prefix + "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value "
                   "- unexpected end of input; expected '[', '{', or a literal",
          prefix + "the file is not JSON text: it holds NUL bytes, as binary data does (the JSON reader said: "
                   "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing "
                   "value - unexpected end of input; expected '[', '{', or a literal)" },
        { "", prefix + "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error",
          prefix + "the file is empty (the JSON reader said: [json.exception.parse_error.101] parse error at line 1, "
                   "column 1: syntax error)" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(velvane::io::explainModelFailure(c.text, c.failure), c.said) << c.text;
}
// A model file is looked at before it is loaded: what isn't a readable file, and a file
// larger than the engine and the capture reader load (64 MiB), are said in one wording,
// the limit included, whichever tool loads it.
TEST(ModelFileProblems, FilesTooLargeOrMissingAreSaidOneWay)
{
    const auto dir = std::filesystem::temp_directory_path() / ("velvane-model-files-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto sized = [&](const std::string& name, std::uintmax_t size) {
        const auto path = (dir / name).string();
        std::ofstream(path, std::ios::binary) << "{";
        std::filesystem::resize_file(path, size);
        return path;
    };
    const std::string tooBig = "That file is too big to be a .nam capture (it holds more than 64 MiB)";
    const auto largest = sized("largest.nam", velvane::io::kMaxModelFileBytes);
    const auto larger = sized("larger.nam", velvane::io::kMaxModelFileBytes + 1);
    EXPECT_EQ(velvane::io::modelFileProblem(largest), "");
    EXPECT_EQ(velvane::io::modelFileProblem(larger), tooBig);
    EXPECT_EQ(velvane::io::modelFileProblem((dir / "missing.nam").string()), "File not found");
    // The capture reader's own words get the limit.
    EXPECT_EQ(velvane::io::explainModelFileFailure(larger, "That file is too big to be a .nam capture"), tooBig);
    std::filesystem::remove_all(dir);
}
} // namespace
