// The model runner, run as a separate process on files written here.
#ifdef NAMRUN_PATH

#include "channel_buffers.h"
#include "model_writer.h"
#include "nam/model_file.h"
#include "nam/simd/simd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using nam_test::json;

namespace
{

// Fixture that gives a test a scratch directory, a way to put files in it and a way to run the
// program on them through the shell. The usual path is write() for the model and the input, run()
// for the exit code and texts, then read_float_wav() on the output, compared with
// expected_output(). The output has to be read inside the test body, since TearDown deletes the
// directory.
class NamRun : public testing::Test
{
protected:
  void SetUp() override
  {
    // The process id keeps test processes that run at the same time out of each other's
    // directories; tests in one process reuse the path after TearDown has removed it.
    dir = fs::temp_directory_path() / ("namrun_test_" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path write(const std::string& name, const std::string& bytes)
  {
    const fs::path p = dir / name;
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before a program is started on it. Writing a name again replaces its content.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  // Runs namrun (after `environment`, e.g. "VAR=value"); returns its exit code
  // and fills err with its standard error and out with its standard output.
  int run(const std::string& args, std::string& err, std::string* out = nullptr, const std::string& environment = "")
  {
    const fs::path errFile = dir / "stderr.txt", outFile = dir / "stdout.txt";
    // The shell reads a leading VAR=value as an assignment for this one command, and "env -u VAR"
    // works in the same place. The arguments are pasted in as they are, so callers put single
    // quotes round their paths.
    const std::string cmd = environment + " " + std::string(NAMRUN_PATH) + " " + args + " 2> '" + errFile.string()
                            + "' > '" + outFile.string() + "'";
    const int status = std::system(cmd.c_str());
    auto slurp = [](const fs::path& p) {
      std::ifstream in(p);
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
    };
    err = slurp(errFile);
    if (out != nullptr)
      *out = slurp(outFile);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path dir;
};

void put(std::string& s, std::uint32_t v, int bytes)
{
  // Lowest byte first, as WAV requires: put(s, 0x1234, 2) appends 0x34, then 0x12. A negative
  // sample cast to unsigned keeps its two's complement low bytes, so -1 in 3 bytes is ff ff ff.
  for (int i = 0; i < bytes; ++i)
    s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The share of the samples that a WAV file's channels past the first hold.
constexpr double kOtherChannels = -0.25;

// A WAV file of the given format holding the samples: channel 0 as given, the others
// scaled by kOtherChannels, to show which channels are played.
std::string wav(const std::vector<double>& x, int rate, int bits, bool isFloat, int channels)
{
  std::string data;
  for (double v : x)
    for (int c = 0; c < channels; ++c)
    {
      const double s = c == 0 ? v : kOtherChannels * v;
      if (isFloat)
      {
        const float f = static_cast<float>(s);
        std::uint32_t u;
        std::memcpy(&u, &f, 4);
        put(data, u, 4);
      }
      else
      {
        // Full scale is one below the power of two: with 16 bits 1.0 becomes 32767 and not 32768,
        // which would wrap to the most negative value; 0.5 becomes 16383.5 and rounds to 16384.
        const double scale = std::ldexp(1.0, bits - 1);
        const auto i = static_cast<std::int64_t>(std::lround(s * (scale - 1)));
        put(data, static_cast<std::uint32_t>(i), bits / 8);
      }
    }
  std::string w = "RIFF";
  // The RIFF size counts what follows it: 4 bytes for "WAVE", 24 for the format chunk with its
  // header, 8 for the data chunk's header, then the samples.
  put(w, static_cast<std::uint32_t>(4 + 24 + 8 + data.size()), 4);
  w += "WAVEfmt ";
  put(w, 16, 4);
  put(w, isFloat ? 3 : 1, 2);
  put(w, channels, 2);
  put(w, rate, 4);
  put(w, rate * channels * bits / 8, 4);
  put(w, channels * bits / 8, 2);
  put(w, bits, 2);
  w += "data";
  put(w, static_cast<std::uint32_t>(data.size()), 4);
  return w + data;
}

// Reads a 32-bit float mono WAV as written by namrun.
bool read_float_wav(const fs::path& p, std::vector<float>& out, std::uint32_t& rate)
{
  std::ifstream in(p, std::ios::binary);
  const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u32 = [&](size_t at) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
  };
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0)
    return false;
  size_t pos = 12;
  while (pos + 8 <= b.size())
  {
    const std::uint32_t size = u32(pos + 4);
    if (b.compare(pos, 4, "fmt ") == 0)
    {
      std::uint16_t fmt, ch, bits;
      std::memcpy(&fmt, b.data() + pos + 8, 2);
      std::memcpy(&ch, b.data() + pos + 10, 2);
      std::memcpy(&bits, b.data() + pos + 22, 2);
      rate = u32(pos + 12);
      if (fmt == 0xFFFE && size >= 40) // the extensible format: the sub-format's tag
        std::memcpy(&fmt, b.data() + pos + 8 + 24, 2);
      if (fmt != 3 || ch != 1 || bits != 32)
        return false;
    }
    if (b.compare(pos, 4, "data") == 0)
    {
      out.resize(size / 4);
      std::memcpy(out.data(), b.data() + pos + 8, out.size() * 4);
      return true;
    }
    // Chunks start at even offsets: a chunk of 5 bytes is followed by a pad byte that its size
    // leaves out, so the step is 8 + 5 + 1 = 14.
    pos += 8 + size + (size & 1);
  }
  return false;
}

std::vector<double> test_signal(size_t n)
{
  std::vector<double> x(n);
  // The two amplitudes add up to 0.7, so no sample reaches full scale and the integer formats do
  // not clip.
  for (size_t i = 0; i < n; ++i)
    x[i] = 0.5 * std::sin(0.013 * static_cast<double>(i)) + 0.2 * std::sin(0.31 * static_cast<double>(i));
  return x;
}

// What namrun should produce: the same load, reset and blocks in process.
std::vector<float> expected_output(const json& doc, const std::vector<double>& x, double rate, int block,
                                   bool warmUp)
{
  nam::ModelFileRecord record;
  auto model = nam::load_model_from_json(doc, record);
  // Set before Reset, as the reset is where the warm-up runs.
  model->SetWarmUpOnReset(warmUp);
  model->Reset(rate, block);
  nam_test::ChannelBuffers b(model->InputChannels(), model->OutputChannels(), block);
  std::vector<float> y;
  for (size_t start = 0; start < x.size(); start += block)
  {
    // The last block may be short: 3000 samples in blocks of 512 are five full blocks and one of
    // 440.
    const int n = static_cast<int>(std::min<size_t>(block, x.size() - start));
    for (int j = 0; j < n; ++j)
      b.in[0][j] = x[start + j];
    model->Process(b.inputs(), b.outputs(), n);
    for (int j = 0; j < n; ++j)
      y.push_back(static_cast<float>(b.out[0][j]));
  }
  return y;
}

} // namespace

TEST_F(NamRun, LoadErrorsExitWithOneAndAMessage)
{
  const auto in = write("in.wav", wav(test_signal(100), 48000, 16, false, 1));
  const std::string out = (dir / "out.wav").string();
  struct Case
  {
    const char* what;
    std::string text;
    std::string message;
  };
  json unsupported = nam_test::sample_documents().at("WaveNet")();
  unsupported["version"] = "0.8.0";
  json unknown = nam_test::sample_documents().at("WaveNet")();
  unknown["architecture"] = "Transformer";
  json badWeight = nam_test::sample_documents().at("WaveNet")();
  json noWeights = badWeight;
  noWeights.erase("weights");
  std::string hugeWeight = badWeight.dump();
  // 1e39 fits a double but not a float, whose largest value is about 3.4e38. It is inserted as
  // text right behind the 11 characters that open the weight list, which dump() writes without
  // spaces.
  hugeWeight.replace(hugeWeight.find("\"weights\":[") + 11, 0, "1e39,");
  json badRate = badWeight;
  badRate["sample_rate"] = 1e6;
  const std::vector<Case> cases = {
    {"unsupported version", unsupported.dump(), "Model config is an unsupported version 0.8.0."},
    {"unknown architecture", unknown.dump(), "No config parser registered for architecture: Transformer"},
    {"missing weights", noWeights.dump(), "Corrupted model file is missing weights."},
    {"weight too large", hugeWeight, "is not a finite single-precision number"},
    {"bad sample rate", badRate.dump(), "Model sample rate out of range: 1e+06"},
    {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), "Model document is nested too deeply"},
    {"not JSON", "{", "parse error"},
  };
  for (const Case& c : cases)
  {
    // Each case overwrites the same model file while the input stays valid, so the model is the
    // one thing that can fail.
    const auto model = write("model.nam", c.text);
    std::string err;
    EXPECT_EQ(run("'" + model.string() + "' '" + in.string() + "' '" + out + "'", err), 1) << c.what;
    EXPECT_THAT(err, testing::HasSubstr(c.message)) << c.what;
  }
  std::string err;
  EXPECT_EQ(run("'" + (dir / "absent.nam").string() + "' '" + in.string() + "' '" + out + "'", err), 1);
  EXPECT_THAT(err, testing::HasSubstr("absent.nam: File not found"));
  // No arguments at all is a usage error, told apart from a failed load by exit code 2.
  EXPECT_EQ(run("", err), 2);
  EXPECT_THAT(err, testing::HasSubstr("usage: namrun"));
}

// Every product architecture runs, in every input format, and the file holds
// exactly what the model gives in process.
TEST_F(NamRun, RunsEveryArchitectureExactly)
{
  const std::vector<double> x = test_signal(3000);
  for (const auto& name : nam::registered_architectures())
  {
    if (name == "TestGain") // only in the test executable
      continue;
    SCOPED_TRACE(name);
    // at() throws for a name with no sample document, so an architecture registered without one
    // fails this test.
    const json doc = nam_test::sample_documents().at(name)();
    const auto model = write("model.nam", doc.dump());
    struct Format
    {
      int bits;
      bool isFloat;
      int channels;
      int rate;
    };
    for (const Format f : {Format{16, false, 1, 48000}, Format{24, false, 2, 44100}, Format{32, false, 1, 96000},
                           Format{32, true, 2, 48000}})
    {
      const auto in = write("in.wav", wav(x, f.rate, f.bits, f.isFloat, f.channels));
      for (const auto& [block, warm] : {std::pair{512, true}, std::pair{100, false}})
      {
        const fs::path out = dir / "out.wav";
        std::string args = "'" + model.string() + "' '" + in.string() + "' '" + out.string() + "' --block "
                           + std::to_string(block) + (warm ? "" : " --no-warmup");
        std::string err;
        ASSERT_EQ(run(args, err), 0) << err;
        std::vector<float> y;
        std::uint32_t rate = 0;
        ASSERT_TRUE(read_float_wav(out, y, rate));
        EXPECT_EQ(rate, static_cast<std::uint32_t>(f.rate));
        // The input as namrun read it: quantised to the file's format, a stereo file's
        // two channels played as their mean, as the plug-in plays them.
        auto quantised = [&](double v) {
          if (f.isFloat)
            return static_cast<double>(static_cast<float>(v));
          // Mirrors a writer that multiplies by scale - 1 and a reader that divides by scale: with
          // 16 bits, 0.5 is stored as 16384 and read as exactly 0.5, while 1.0 would come back as
          // 32767 / 32768.
          const double scale = std::ldexp(1.0, f.bits - 1);
          return static_cast<double>(std::lround(v * (scale - 1))) / scale;
        };
        std::vector<double> q(x.size());
        // Each channel is quantised before the mean is taken; averaging first would round
        // differently and break the exact comparison below.
        for (size_t i = 0; i < x.size(); ++i)
          q[i] = f.channels == 1 ? quantised(x[i]) : (quantised(x[i]) + quantised(kOtherChannels * x[i])) * 0.5;
        // Vector equality also checks the length, so dropped or added frames fail too.
        EXPECT_EQ(y, expected_output(doc, q, f.rate, block, warm)) << f.bits << " bits, block " << block;
      }
    }
  }
}

// --verbose names the kernel tier in use, which VELVANE_SIMD can lower (an empty
// VELVANE_SIMD is no request).
TEST_F(NamRun, VerboseReportsTheKernelTier)
{
  const std::string best = nam::simd::tier_name(nam::simd::best_tier());
  std::string err, out;
  // env -u takes out a setting inherited from the caller's environment, which would otherwise
  // change the line printed.
  EXPECT_EQ(run("--verbose", err, &out, "env -u VELVANE_SIMD"), 0) << err;
  EXPECT_EQ(out, "SIMD: " + best + "\n");
  // Set but empty asks for nothing: the same as unset.
  EXPECT_EQ(run("--verbose", err, &out, "VELVANE_SIMD="), 0) << err;
  EXPECT_EQ(out, "SIMD: " + best + "\n");
  EXPECT_EQ(run("--verbose", err, &out, "VELVANE_SIMD=baseline"), 0);
  EXPECT_EQ(out, best == "baseline" ? std::string("SIMD: baseline\n")
                                    : "SIMD: baseline (forced by VELVANE_SIMD; this CPU supports " + best + ")\n");
  // An unknown tier name is no failure: the exit code stays 0, the best tier is used, and both
  // output streams mention the request.
  EXPECT_EQ(run("--verbose", err, &out, "VELVANE_SIMD=fast"), 0);
  EXPECT_EQ(out, "SIMD: " + best + " (VELVANE_SIMD=fast not understood: baseline, avx2 or avx512)\n");
  EXPECT_THAT(err, testing::HasSubstr("VELVANE_SIMD=fast is not a tier"));

  const auto model = write("model.nam", nam_test::sample_documents().at("WaveNet")().dump());
  const auto in = write("in.wav", wav(test_signal(1000), 48000, 16, false, 1));
  const std::string args = "'" + model.string() + "' '" + in.string() + "' '" + (dir / "out.wav").string() + "'";
  EXPECT_EQ(run(args + " --verbose --block 256", err, &out), 0) << err;
  EXPECT_THAT(out, testing::HasSubstr("SIMD: "));
  EXPECT_THAT(out, testing::HasSubstr("ran 1000 frames at 48000 Hz in blocks of 256"));
}

#endif // NAMRUN_PATH
