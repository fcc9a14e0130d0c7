#pragma once
// A small self-contained WAV reader and writer for the model runner.
// Reads PCM 16, 24 and 32 bit and 32-bit float files (plain or extensible
// format), any channel count; only the first channel is kept. Writes 32-bit
// float mono files.

#include <string>
#include <vector>

namespace namrun
{

struct WavData
{
  double sampleRate = 0.0;
  int channels = 0;          // channel count of the file
  std::vector<double> samples; // the file's first channel
};

// Returns false and sets error on failure.
bool readWav(const std::string& path, WavData& out, std::string& error);
bool writeWavFloatMono(const std::string& path, const std::vector<double>& samples, double sampleRate,
                       std::string& error);

} // namespace namrun
