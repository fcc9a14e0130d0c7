// namrun MODEL.nam IN.wav OUT.wav [--block N] [--no-warmup] [--verbose]
// namrun --verbose
// namrun --help
//
// Loads a model file through the engine's loader, resets the model at the
// input's sample rate with maximum block N (default 512) and the model's own
// warm-up setting (none with --no-warmup), runs the input's first channel
// through it in blocks of N and writes the model's first output channel as a
// 32-bit float mono WAV at the same rate. No resampling, gain or dither.
// A model with several inputs gets the signal on its first input and silence
// on the others. Exit codes: 0 success, 1 load or run error, 2 usage or file
// error. --verbose prints the vector kernel tier in use (and with a model, what
// was run) on standard output; alone, it prints only that. --help prints the
// usage on standard output.

#include "nam/dsp.h"
#include "nam/model_file.h"
#include "nam/simd/simd.h"
#include "tools/cli/CommandLine.h"
#include "wav.h"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace
{

std::string usage()
{
  return "usage: namrun MODEL.nam IN.wav OUT.wav [--block N] [--no-warmup] [--verbose]\n"
         "       namrun --verbose\n"
         "Runs a model file on the first channel of a WAV file and writes 32-bit float mono WAV.\n"
         "  --block N    the largest block, 1 to " + std::to_string(nam::kMaxBlockSize) + " (default 512)\n"
         "  --no-warmup  no warm-up after the reset\n"
         "  --verbose    the vector kernel tier in use and what was run; alone, only the tier\n"
         "  -h, --help   this text\n";
}

} // namespace

int main(int argc, char** argv)
{
  std::vector<std::string> positional;
  int block = 512;
  bool warmUp = true;
  bool verbose = false;
  velvane::cli::CommandLine commandLine("namrun", usage());
  commandLine.flag("--no-warmup", [&] { warmUp = false; })
    .flag("--verbose", [&] { verbose = true; })
    .option("--block", velvane::cli::intIn("--block", 1, nam::kMaxBlockSize, block));
  if (const auto exit = commandLine.read(argc, argv, positional))
    return *exit;
  if (positional.size() != 3 && !(verbose && positional.empty()))
    return commandLine.refuse();
  if (verbose)
    std::cout << nam::simd::describe_selection() << std::endl;
  if (verbose && positional.empty())
    return 0;

  std::unique_ptr<nam::DSP> model;
  try
  {
    nam::ModelFileRecord record;
    model = nam::load_model_from_file(positional[0], record);
  }
  catch (const std::exception& e)
  {
    std::cerr << e.what() << std::endl;
    return 1;
  }

  namrun::WavData input;
  std::string error;
  if (!namrun::readWav(positional[1], input, error))
  {
    std::cerr << "namrun: " << error << std::endl;
    return 2;
  }

  const int frames = static_cast<int>(input.samples.size());
  const int inChannels = model->InputChannels();
  const int outChannels = model->OutputChannels();
  std::vector<double> output(input.samples.size(), 0.0);
  try
  {
    model->SetWarmUpOnReset(warmUp && model->WarmUpOnReset());
    model->Reset(input.sampleRate, block);

    std::vector<std::vector<double>> in(static_cast<size_t>(inChannels), std::vector<double>(block, 0.0));
    std::vector<std::vector<double>> out(static_cast<size_t>(outChannels), std::vector<double>(block, 0.0));
    std::vector<double*> inPtrs, outPtrs;
    for (auto& v : in)
      inPtrs.push_back(v.data());
    for (auto& v : out)
      outPtrs.push_back(v.data());

    for (int start = 0; start < frames; start += block)
    {
      const int n = std::min(block, frames - start);
      for (int j = 0; j < n; ++j)
        in[0][j] = input.samples[static_cast<size_t>(start + j)];
      for (int c = 1; c < inChannels; ++c)
        std::fill(in[c].begin(), in[c].end(), 0.0);
      model->Process(inPtrs.data(), outPtrs.data(), n);
      for (int j = 0; j < n; ++j)
        output[static_cast<size_t>(start + j)] = out[0][j];
    }
  }
  catch (const std::exception& e)
  {
    std::cerr << e.what() << std::endl;
    return 1;
  }

  if (!namrun::writeWavFloatMono(positional[2], output, input.sampleRate, error))
  {
    std::cerr << "namrun: " << error << std::endl;
    return 2;
  }
  if (verbose)
    std::cout << "ran " << frames << " frames at " << input.sampleRate << " Hz in blocks of " << block
              << (model->WarmUpOnReset() ? ", after a warm-up of " + std::to_string(model->WarmUpSampleCount()) + " samples"
                                         : std::string(", without warm-up"))
              << std::endl;
  return 0;
}
