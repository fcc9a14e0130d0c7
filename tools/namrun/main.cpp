// namrun MODEL.nam IN.wav OUT.wav|- [--block N] [--no-warmup] [--verbose]
// namrun --verbose
// namrun --help
//
// Loads a model file through the engine's loader, resets the model at the
// input's sample rate with maximum block N (default 512) and the model's own
// warm-up setting (none with --no-warmup), runs the input through it in blocks
// of N and writes the model's first output channel as a 32-bit float mono WAV
// at the same rate. The input is read, run and written a block at a time. The
// model gets one input channel, as in the plug-in: a stereo input's mean,
// (L+R)/2, with a note when its channels differ; channels past the first two
// are dropped, with a note. No resampling, gain or dither: a model trained at
// another rate than the input's runs at the input's, and namrun says so on
// standard error, as it does for an input whose header claims more frames than
// the file holds (or gives no length, when the file is read to its end) and for
// an output that holds samples that are not finite numbers (the file is still
// written, for inspection). A model file that can't be loaded is named with the
// reason, one the JSON reader refuses explained in the file's own terms (which
// member, what it should hold). Only
// regular files are read: a pipe or a device is refused. A model with several
// inputs gets the signal on its first input and silence on the others. OUT.wav
// is replaced only once it is complete; it may not be a folder or either input;
// - (or /dev/stdout) writes the WAV to standard output, a stream written as it
// goes (never a terminal), and the lines --verbose prints go to standard error.
// A long run shows its progress on standard error. Exit codes: 0 success, 1 a
// failure (a file that can't be read or written, a model that can't be loaded
// or run), 2 a wrong command line. --verbose prints the vector kernel tier in
// use (and with a model, what was run) on standard output; alone, it prints
// only that. --help prints the usage on standard output.
// A VELVANE_SIMD that names no tier is said on standard error, verbose or not.
// When standard output can't be written, the run fails (1) and OUT.wav is left
// as it was.

#include "nam/dsp.h"
#include "nam/model_file.h"
#include "nam/simd/simd.h"
#include "tools/cli/CommandLine.h"
#include "tools/cli/SimdNote.h"
#include "tools/io/AudioFile.h"
#include "tools/io/Console.h"
#include "tools/io/EndingSignals.h"
#include "tools/io/InputFile.h"
#include "tools/io/ModelFileProblem.h"
#include "tools/io/StandardStreams.h"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace
{

std::string usage()
{
  return "usage: namrun MODEL.nam IN.wav OUT.wav|- [--block N] [--no-warmup] [--verbose]\n"
         "       namrun --verbose\n"
         "Runs a model file on a WAV or AIFF file and writes 32-bit float mono WAV. The model\n"
         "gets one input channel, as in the plug-in: a stereo input's mean, (L+R)/2. Only\n"
         "regular files are read (no pipes or devices).\n"
         "  --block N    the largest block, 1 to " + std::to_string(nam::kMaxBlockSize) + " (default 512)\n"
         "  --no-warmup  no warm-up after the reset\n"
         "  --verbose    the vector kernel tier in use and what was run; alone, only the tier\n"
         "  --           ends the options (for a file whose name starts with -)\n"
         "  -h, --help   this text\n"
         "OUT.wav is replaced only once complete; it may not be a folder, either input or a\n"
         "file you could not write; - (or /dev/stdout) is standard output, a stream written as\n"
         "it goes, never a terminal (the --verbose lines then go to standard error).\n";
}

int fail(const std::string& message)
{
  std::cerr << "namrun: " << message << std::endl;
  return 1;
}

// What the command line asks for.
struct Request
{
  std::vector<std::string> files; // MODEL.nam IN.wav OUT.wav, or none with --verbose
  int block = 512;
  bool warmUp = true;
  bool verbose = false;
};

// Reads the command line into `request`: the exit code when namrun stops here (after
// --help, or a command line it refuses), nothing when it is to go on.
std::optional<int> readCommandLine(int argc, char** argv, Request& r)
{
  velvane::cli::CommandLine commandLine("namrun", usage());
  commandLine.takesDash().flag("--no-warmup", [&] { r.warmUp = false; })
    .flag("--verbose", [&] { r.verbose = true; })
    .option("--block", velvane::cli::intIn("--block", 1, nam::kMaxBlockSize, r.block));
  if (const auto exit = commandLine.read(argc, argv, r.files))
    return exit;
  if (r.files.size() != 3 && !(r.verbose && r.files.empty()))
  {
    static const char* const missing[] = {"no model, input or output file", "no input or output file",
                                          "no output file"};
    return commandLine.refuse(r.files.size() < 3 ? missing[r.files.size()]
                                                 : "more than a model, an input and an output file");
  }
  return std::nullopt;
}

// Loads the model file through the engine's loader; null, with the reason said, naming
// the file, when it can't be loaded.
std::unique_ptr<nam::DSP> loadModel(const std::string& path)
{
  // Only a regular file is opened: a pipe or a device could keep the loader waiting.
  static_assert(velvane::io::kMaxModelFileBytes == nam::kMaxModelFileBytes);
  if (const auto problem = velvane::io::modelFileProblem(path); !problem.empty())
  {
    fail(path + ": " + problem);
    return nullptr;
  }
  try
  {
    nam::ModelFileRecord record;
    return nam::load_model_from_file(path, record);
  }
  catch (const std::bad_alloc&)
  {
    throw;
  }
  catch (const std::exception& e)
  {
    fail(path + ": " + velvane::io::explainModelFileFailure(path, e.what()));
    return nullptr;
  }
}

// One run of a model over an input file into an output, a block at a time.
class ModelRun
{
public:
  ModelRun(const Request& request, nam::DSP& model, velvane::io::AudioFileReader& input,
           velvane::io::FloatWavWriter& writer, velvane::io::Console& console)
    : r(request), model_(model), input_(input), writer_(writer), console_(console)
  {
  }

  // Resets the model at the input's rate and runs every frame; false with `error` set.
  bool run(std::string& error)
  {
    model_.SetWarmUpOnReset(r.warmUp && model_.WarmUpOnReset());
    model_.Reset(input_.sampleRate(), r.block);
    allocate();
    console_.stage();
    const std::uint64_t frames = input_.frames();
    for (std::uint64_t start = 0; start < frames; start += static_cast<std::uint64_t>(r.block))
    {
      const int n = static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(r.block), frames - start));
      if (!readBlock(n, error))
        return false;
      model_.Process(inPtrs.data(), outPtrs.data(), n);
      const double* result = outs[0].data();
      if (!writer_.append(&result, 0, static_cast<std::uint64_t>(n), error))
        return false;
      const double done = static_cast<double>(start + static_cast<std::uint64_t>(n)) / static_cast<double>(frames);
      console_.progress(done, [&] { return std::to_string(static_cast<int>(100.0 * done)) + "% of " + inPath(); });
    }
    return true;
  }

private:
  const std::string& inPath() const { return r.files[1]; }

  // The input's first two channels are read into the model's first two inputs' room
  // and mixed there; the model's other inputs get silence.
  void allocate()
  {
    read = std::min(input_.channels(), 2);
    const auto block = static_cast<size_t>(r.block);
    in.assign(static_cast<size_t>(std::max(model_.InputChannels(), read)), std::vector<double>(block, 0.0));
    outs.assign(static_cast<size_t>(model_.OutputChannels()), std::vector<double>(block, 0.0));
    for (auto& v : in)
      inPtrs.push_back(v.data());
    for (auto& v : outs)
      outPtrs.push_back(v.data());
  }

  // The next `n` frames into the model's first input: the mean of a stereo input's two
  // channels (said once when they differ), silence on the model's other inputs.
  bool readBlock(int n, std::string& error)
  {
    if (!input_.readNext(inPtrs.data(), read, static_cast<std::uint64_t>(n), error))
      return false;
    if (read == 2)
    {
      if (!difference.found())
      {
        difference.watch(in[0].data(), in[1].data(), static_cast<std::uint64_t>(n));
        if (difference.found())
          console_.note(difference.note(inPath(), input_.sampleRate(), "the model, as in the plug-in,"));
      }
      for (int j = 0; j < n; ++j)
        in[0][static_cast<size_t>(j)] = (in[0][static_cast<size_t>(j)] + in[1][static_cast<size_t>(j)]) * 0.5;
    }
    for (int c = 1; c < model_.InputChannels(); ++c)
      std::fill(in[static_cast<size_t>(c)].begin(), in[static_cast<size_t>(c)].end(), 0.0);
    return true;
  }

  const Request& r;
  nam::DSP& model_;
  velvane::io::AudioFileReader& input_;
  velvane::io::FloatWavWriter& writer_;
  velvane::io::Console& console_;
  int read = 1;
  std::vector<std::vector<double>> in, outs;
  std::vector<double*> inPtrs, outPtrs;
  velvane::io::ChannelDifference difference;
};

// Opens the input and says what the user should know of it: its length as read, the
// channels dropped, a rate other than the model's.
bool openInput(const std::string& path, const nam::DSP& model, velvane::io::AudioFileReader& input,
               velvane::io::Console& console)
{
  std::string error;
  if (!input.open(path, error))
  {
    fail(error);
    return false;
  }
  if (!input.lengthNote().empty())
    console.note(input.lengthNote());
  if (input.channels() > 2)
    console.note(velvane::io::droppedChannelsNote(path, input.channels()));
  const double rate = input.sampleRate();
  if (model.ExpectedSampleRate() > 0.0 && !model.AdaptsToSampleRate() && std::abs(model.ExpectedSampleRate() - rate) > 0.5)
  {
    std::ostringstream text;
    text << "the model was trained at " << model.ExpectedSampleRate() << " Hz and " << path << " is at " << rate
         << " Hz: the model runs at " << rate << " Hz, unconverted";
    console.note(text.str());
  }
  return true;
}

} // namespace

static int run(int argc, char** argv)
{
  Request request;
  if (const auto exit = readCommandLine(argc, argv, request))
    return *exit;
  // A tier asked for by a name the engine doesn't know is ignored: said always.
  if (const auto simd = velvane::cli::unknownSimdNote(); !simd.empty())
    std::cerr << "namrun: " << simd << std::endl;
  // With the WAV on standard output, what --verbose prints goes to standard error.
  velvane::io::Console console("namrun");
  if (request.files.size() == 3 && velvane::io::namesStandardOutput(request.files[2]))
    console.statusToError();
  if (request.verbose)
    console.status(nam::simd::describe_selection());
  if (request.verbose && request.files.empty())
    return 0;
  const std::string& modelPath = request.files[0];
  const std::string& inPath = request.files[1];

  std::string error;
  velvane::io::OutputFile out;
  if (!out.open(request.files[2], {modelPath, inPath}, error))
    return fail(error);
  const auto model = loadModel(modelPath);
  if (model == nullptr)
    return 1;

  velvane::io::AudioFileReader input;
  if (!openInput(inPath, *model, input, console))
    return 1;
  velvane::io::FloatWavWriter writer;
  if (!writer.start(out, 1, input.frames(), input.sampleRate(), error))
    return fail(error);
  bool ran = false;
  try
  {
    ran = ModelRun(request, *model, input, writer, console).run(error);
  }
  catch (const std::bad_alloc&)
  {
    throw;
  }
  catch (const std::exception& e)
  {
    error = e.what();
  }
  console.endProgress();
  if (!ran || !writer.finish(error))
    return fail(error);
  if (const auto nonFinite = writer.nonFiniteNote(); !nonFinite.empty())
    console.note(nonFinite);
  if (request.verbose)
    console.status("ran " + std::to_string(input.frames()) + " frames at " + velvane::cli::formatNumber(input.sampleRate())
                   + " Hz in blocks of " + std::to_string(request.block)
                   + (model->WarmUpOnReset() ? ", after a warm-up of " + std::to_string(model->WarmUpSampleCount())
                                                   + " samples"
                                             : std::string(", without warm-up")));
  // The output replaces its target only once what was printed is known to be written.
  if (!velvane::cli::standardOutputWritten("namrun"))
    return 1;
  if (!out.commit(error))
    return fail(error);
  return 0;
}

int main(int argc, char** argv)
{
  // Before anything opens a file or starts a thread.
  if (!velvane::io::openStandardStreams())
    return 1;
  velvane::io::takeEndingSignals();
  return velvane::cli::guarded("namrun", [&] { return run(argc, argv); });
}
