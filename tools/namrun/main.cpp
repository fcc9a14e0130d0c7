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
// written, for inspection). A model file that the JSON reader refuses is
// explained in the file's own terms (which member, what it should hold). Only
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
#include "tools/io/AudioFile.h"
#include "tools/io/Console.h"
#include "tools/io/InputFile.h"
#include "tools/io/ModelFileProblem.h"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <iostream>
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

} // namespace

static int run(int argc, char** argv)
{
  std::vector<std::string> positional;
  int block = 512;
  bool warmUp = true;
  bool verbose = false;
  velvane::cli::CommandLine commandLine("namrun", usage());
  commandLine.takesDash().flag("--no-warmup", [&] { warmUp = false; })
    .flag("--verbose", [&] { verbose = true; })
    .option("--block", velvane::cli::intIn("--block", 1, nam::kMaxBlockSize, block));
  if (const auto exit = commandLine.read(argc, argv, positional))
    return *exit;
  if (positional.size() != 3 && !(verbose && positional.empty()))
  {
    static const char* const missing[] = {"no model, input or output file", "no input or output file",
                                          "no output file"};
    return commandLine.refuse(positional.size() < 3 ? missing[positional.size()]
                                                    : "more than a model, an input and an output file");
  }
  // A tier asked for by a name the engine doesn't know is ignored: said always.
  if (const char* asked = std::getenv("VELVANE_SIMD"); asked != nullptr && *asked != '\0' && !nam::simd::parse_tier(asked))
    std::cerr << "namrun: VELVANE_SIMD=" << asked << " is not a tier (baseline, avx2 or avx512): it is ignored, and "
              << nam::simd::tier_name(nam::simd::active_tier()) << " runs\n";
  // With the WAV on standard output, what --verbose prints goes to standard error.
  if (verbose)
    (positional.size() == 3 && velvane::io::namesStandardOutput(positional[2]) ? std::cerr : std::cout)
      << nam::simd::describe_selection() << "\n";
  if (verbose && positional.empty())
    return 0;
  const std::string& modelPath = positional[0];
  const std::string& inPath = positional[1];

  std::string error;
  velvane::io::OutputFile out;
  if (!out.open(positional[2], {modelPath, inPath}, error))
    return fail(error);

  // Only a regular file is opened: a pipe or a device could keep the loader waiting.
  static_assert(velvane::io::kMaxModelFileBytes == nam::kMaxModelFileBytes);
  if (const auto problem = velvane::io::modelFileProblem(modelPath); !problem.empty())
    return fail(modelPath + ": " + problem);
  std::unique_ptr<nam::DSP> model;
  try
  {
    nam::ModelFileRecord record;
    model = nam::load_model_from_file(modelPath, record);
  }
  catch (const std::bad_alloc&)
  {
    throw;
  }
  catch (const std::exception& e)
  {
    return fail(velvane::io::explainModelFileFailure(modelPath, e.what()));
  }

  velvane::io::Console console("namrun");
  if (out.isStream())
    console.statusToError();
  auto stop = [&](const std::string& message) {
    console.endProgress();
    return fail(message);
  };
  velvane::io::AudioFileReader input;
  if (!input.open(inPath, error))
    return fail(error);
  if (!input.lengthNote().empty())
    console.note(input.lengthNote());
  if (input.channels() > 2)
    console.note(velvane::io::droppedChannelsNote(inPath, input.channels()));
  const double rate = input.sampleRate();
  if (model->ExpectedSampleRate() > 0.0 && !model->AdaptsToSampleRate()
      && std::abs(model->ExpectedSampleRate() - rate) > 0.5)
  {
    std::ostringstream text;
    text << "the model was trained at " << model->ExpectedSampleRate() << " Hz and " << inPath << " is at " << rate
         << " Hz: the model runs at " << rate << " Hz, unconverted";
    console.note(text.str());
  }

  const std::uint64_t frames = input.frames();
  const int read = std::min(input.channels(), 2);
  const int inChannels = model->InputChannels();
  const int outChannels = model->OutputChannels();
  velvane::io::FloatWavWriter writer;
  if (!writer.start(out, 1, frames, rate, error))
    return fail(error);
  try
  {
    model->SetWarmUpOnReset(warmUp && model->WarmUpOnReset());
    model->Reset(rate, block);

    // The input's first two channels are read into the model's first two inputs' room
    // and mixed there; the model's other inputs get silence.
    std::vector<std::vector<double>> in(static_cast<size_t>(std::max(inChannels, read)),
                                        std::vector<double>(static_cast<size_t>(block), 0.0));
    std::vector<std::vector<double>> outs(static_cast<size_t>(outChannels),
                                          std::vector<double>(static_cast<size_t>(block), 0.0));
    std::vector<double*> inPtrs, outPtrs;
    for (auto& v : in)
      inPtrs.push_back(v.data());
    for (auto& v : outs)
      outPtrs.push_back(v.data());
    velvane::io::ChannelDifference difference;
    console.stage();
    for (std::uint64_t start = 0; start < frames; start += static_cast<std::uint64_t>(block))
    {
      const int n = static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(block), frames - start));
      if (!input.readNext(inPtrs.data(), read, static_cast<std::uint64_t>(n), error))
        return stop(error);
      if (read == 2)
      {
        if (!difference.found())
        {
          difference.watch(in[0].data(), in[1].data(), static_cast<std::uint64_t>(n));
          if (difference.found())
            console.note(difference.note(inPath, rate, "the model, as in the plug-in,"));
        }
        for (int j = 0; j < n; ++j)
          in[0][static_cast<size_t>(j)] = (in[0][static_cast<size_t>(j)] + in[1][static_cast<size_t>(j)]) * 0.5;
      }
      for (int c = 1; c < inChannels; ++c)
        std::fill(in[static_cast<size_t>(c)].begin(), in[static_cast<size_t>(c)].end(), 0.0);
      model->Process(inPtrs.data(), outPtrs.data(), n);
      const double* result = outs[0].data();
      if (!writer.append(&result, 0, static_cast<std::uint64_t>(n), error))
        return stop(error);
      const double done = static_cast<double>(start + static_cast<std::uint64_t>(n)) / static_cast<double>(frames);
      console.progress(done, [&] { return std::to_string(static_cast<int>(100.0 * done)) + "% of " + inPath; });
    }
  }
  catch (const std::bad_alloc&)
  {
    throw;
  }
  catch (const std::exception& e)
  {
    return stop(e.what());
  }
  console.endProgress();

  if (!writer.finish(error))
    return fail(error);
  if (const auto nonFinite = writer.nonFiniteNote(); !nonFinite.empty())
    console.note(nonFinite);
  if (verbose)
    console.status("ran " + std::to_string(frames) + " frames at " + velvane::cli::formatNumber(rate)
                   + " Hz in blocks of " + std::to_string(block)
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
  velvane::io::takeEndingSignals();
  return velvane::cli::guarded("namrun", [&] { return run(argc, argv); });
}
