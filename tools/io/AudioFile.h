#pragma once
// The tools' audio files: one reader of WAV and AIFF input, one writer of 32-bit float
// WAV output. Plain C++, so that the tools built without the framework use them too.
//
// The reader takes WAV (plain or extensible format) and AIFF/AIFF-C files of 8, 16, 24
// or 32-bit PCM or 32-bit float samples, any number of channels, at 1,000 to 768,000 Hz.
// It reads the frames the file actually holds: a header that claims more (a truncated
// file, a writer that never finished) is reported, never padded with silence. Every
// refusal names the file and says why.

#include "tools/io/OutputFile.h"

#include <cstdint>
#include <fstream>
#include <string>

namespace velvane::io
{
// The sample rates the tools run at, for a file's rate as for a rate given to a tool.
constexpr double kMinSampleRate = 1000.0;
constexpr double kMaxSampleRate = 768000.0;

class AudioFileReader
{
public:
    // Reads the header; false with `error` set when the file can't be read.
    bool open(const std::string& path, std::string& error);

    double sampleRate() const { return rate_; }
    int channels() const { return channels_; }
    // The frames the file holds, and those its header claims (more for a truncated file).
    std::uint64_t frames() const { return frames_; }
    std::uint64_t claimedFrames() const { return claimedFrames_; }

    // Reads every frame of the first `count` channels (at most channels()) into
    // `destinations`, each of frames() samples, as numbers from -1 to 1.
    template <typename Sample>
    bool read(Sample* const* destinations, int count, std::string& error);

private:
    enum class Encoding
    {
        PcmLittle,
        PcmBig,
        FloatLittle,
        FloatBig
    };
    bool openWav(std::uint64_t fileSize, std::string& error);
    bool openAiff(std::uint64_t fileSize, bool compressed, std::string& error);
    bool setEncoding(Encoding encoding, int bits, std::string& error);
    // Reads the first `wanted` bytes of a chunk of `size` bytes, `available` of them in the
    // file; a chunk shorter than `least` is damaged, one cut short a truncated header.
    bool readChunkStart(unsigned char* into, std::uint64_t wanted, std::uint64_t least, std::uint64_t size,
                        std::uint64_t available, const char* chunk, std::string& error);
    bool finish(std::uint64_t dataStart, std::uint64_t claimedBytes, std::uint64_t fileSize, std::string& error);

    std::string path_;
    std::ifstream in_;
    double rate_ = 0.0;
    int channels_ = 0, bytesPerSample_ = 0;
    Encoding encoding_ = Encoding::PcmLittle;
    bool unsignedBytes_ = false; // 8-bit WAV samples are unsigned, 8-bit AIFF ones signed
    std::uint64_t dataStart_ = 0, frames_ = 0, claimedFrames_ = 0;
};

// Writes `frames` frames of `count` channels as 32-bit float WAV at `rate`: the extensible
// format with the float sub-format, a "fact" chunk with the frame count, then the data.
template <typename Sample>
bool writeFloatWav(OutputFile& out, const Sample* const* channels, int count, std::uint64_t frames, double rate,
                   std::string& error);
} // namespace velvane::io
