#pragma once
// The tools' audio files: one reader of WAV and AIFF input, one writer of 32-bit float
// WAV output. Plain C++, so that the tools built without the framework use them too.
//
// The reader takes WAV (plain or extensible format, and RF64, the WAV whose sizes past
// 4 GiB are kept in its "ds64" chunk) and AIFF/AIFF-C files of 8, 16, 24 or 32-bit PCM
// or 32-bit float samples, 1 to 64 channels, at 1,000 to 768,000 Hz, at most an hour at
// 192 kHz long. It reads only a regular file (never a pipe or a device, which could keep
// it waiting), and only the frames the file actually holds inside its sound data chunk:
// a header that claims more (a truncated file, a writer that never finished) is noted,
// never padded with silence nor filled from the chunks that follow. A header that gives
// no length (sizes left at 0 by a recording that never finished, or at their largest by
// a writer that streamed) is read to the end of the file, and noted. It reads the frames
// in pieces, as a tool asks for them: what it holds in memory is a piece of about a
// megabyte, whatever the file's length or the header's claims. Every refusal names the
// file and says why; a chunk whose size runs past the end of the file before the audio
// is found is named as the cause.

#include "tools/io/OutputFile.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace velvane::io
{
// The sample rates the tools run at, for a file's rate as for a rate given to a tool.
constexpr double kMinSampleRate = 1000.0;
constexpr double kMaxSampleRate = 768000.0;
// The most channels the reader takes: as many as the plug-in takes in an impulse response.
constexpr int kMaxChannels = 64;
// The longest input the tools take: an hour at 192 kHz.
constexpr std::uint64_t kMaxFrames = std::uint64_t{3600} * 192000;

class AudioFileReader
{
public:
    // Reads the header; false with `error` set when the file can't be read.
    bool open(const std::string& path, std::string& error);

    double sampleRate() const { return rate_; }
    int channels() const { return channels_; }
    // The frames the file holds, and those its header claims (more for a truncated file;
    // the same when the header gives no length).
    std::uint64_t frames() const { return frames_; }
    std::uint64_t claimedFrames() const { return claimedFrames_; }
    // What the user should know about the length read, naming the file; empty when the
    // header's length was read as it stands. A tool prints it on standard error.
    const std::string& lengthNote() const { return lengthNote_; }

    // Reads every frame of the first `count` channels (at most channels()) into
    // `destinations`, each of frames() samples, as numbers from -1 to 1.
    template <typename Sample>
    bool read(Sample* const* destinations, int count, std::string& error);

    // Reads the next `frames` frames, from the first on after open or read, the same way
    // into `destinations`, each of `frames` samples; false with `error` set past the end.
    template <typename Sample>
    bool readNext(Sample* const* destinations, int count, std::uint64_t frames, std::string& error);

    // The frames read so far by readNext.
    std::uint64_t position() const { return position_; }

private:
    enum class Encoding
    {
        PcmLittle,
        PcmBig,
        FloatLittle,
        FloatBig
    };
    bool openWav(std::uint64_t fileSize, std::uint32_t riffSize, bool rf64, std::string& error);
    bool openAiff(std::uint64_t fileSize, bool compressed, std::string& error);
    bool setEncoding(Encoding encoding, int bits, std::string& error);
    // Refuses a file whose chunks before the audio are too many to walk.
    bool tooManyChunks(std::string& error) const;
    // Refuses a file in which the chunk `id` claims `size` bytes, of which only
    // `available` follow it, before the `sought` chunk was found.
    bool lyingChunk(const unsigned char* id, std::uint64_t size, std::uint64_t available, const char* sought,
                    std::string& error) const;
    // Reads the first `wanted` bytes of a chunk of `size` bytes, `available` of them in the
    // file; a chunk shorter than `least` is damaged, one cut short a truncated header.
    bool readChunkStart(unsigned char* into, std::uint64_t wanted, std::uint64_t least, std::uint64_t size,
                        std::uint64_t available, const char* chunk, std::string& error);
    // The channel count and the rate, checked against what the tools take.
    bool checkShape(std::string& error) const;
    // The data starts at `dataStart` and runs for `dataBytes` bytes in its `chunk` (or to
    // the end of the file when `sized` is false); the header claims `claimed` frames, or
    // gives no count.
    bool finish(std::uint64_t dataStart, bool sized, std::uint64_t dataBytes, std::optional<std::uint64_t> claimed,
                std::uint64_t fileSize, const std::string& chunk, std::string& error);

    std::string path_;
    std::ifstream in_;
    double rate_ = 0.0;
    int channels_ = 0, bytesPerSample_ = 0;
    Encoding encoding_ = Encoding::PcmLittle;
    bool unsignedBytes_ = false; // 8-bit WAV samples are unsigned, 8-bit AIFF ones signed
    std::uint64_t dataStart_ = 0, frames_ = 0, claimedFrames_ = 0;
    std::uint64_t position_ = 0;
    bool streamed_ = false; // the sizes at their largest: "to the end of the stream"
    std::vector<unsigned char> piece_;
    std::string lengthNote_;
};

// The peak of samples as the tools print it: "-6.0 dBFS", "silence (every sample is 0)",
// or "not a finite number" once a sample is not one, when no magnitude would mean anything.
class PeakMeter
{
public:
    void add(double sample);
    bool finite() const { return finite_; }
    bool silent() const { return finite_ && !(magnitude_ > 0.0); }
    std::string text() const;

private:
    double magnitude_ = 0.0;
    bool finite_ = true;
};

// Where the first two channels of an input first differ. The plug-in plays one input
// channel, the mean of the two, (L+R)/2, whatever its channel layout: what only one
// channel holds plays 6 dB lower, and what they hold in opposite phase cancels. The tools
// say so when a stereo input's channels differ.
class ChannelDifference
{
public:
    // Looks at the next `frames` frames of the two channels.
    template <typename Sample>
    void watch(const Sample* left, const Sample* right, std::uint64_t frames)
    {
        for (std::uint64_t i = 0; i < frames && !first_; ++i)
            if (std::islessgreater(left[i], right[i]) || std::isnan(left[i]) != std::isnan(right[i]))
                first_ = position_ + i; // (two NaNs are alike, and so are the two zeros)
        position_ += frames;
    }
    bool found() const { return first_.has_value(); }
    // "IN.wav: its two channels differ (from 1.250 s): `who` plays one input channel..."
    std::string note(const std::string& path, double rate, const std::string& who) const;

private:
    std::uint64_t position_ = 0;
    std::optional<std::uint64_t> first_;
};

// "IN.wav has 4 channels: the first two are rendered, the others dropped".
std::string droppedChannelsNote(const std::string& path, int channels);

// Writes 32-bit float WAV into an output opened beforehand (the caller commits it): the
// extensible format with the float sub-format, a "fact" chunk with the frame count, then
// the data, which may be appended in pieces. It counts the samples that are not finite
// numbers as it writes them, so that a tool can say when its output holds any, and
// measures the peak of what it wrote. On standard output, a stream that can't be
// rewritten at its end, the header's sizes and frame count are at their largest
// (0xFFFFFFFF), as streaming writers leave them: "to the end of the stream".
class FloatWavWriter
{
public:
    // The most frames of `channels` channels a WAV file can hold (its sizes are 32-bit).
    static std::uint64_t maxFrames(int channels);

    // Writes the header of a file of `frames` frames of `channels` channels at `rate`;
    // false with `error` set ("too long for a WAV file", a write that failed).
    bool start(OutputFile& out, int channels, std::uint64_t frames, double rate, std::string& error);

    // The same for a length that is known only at the end: finish completes the header
    // of a file with the frames appended (at most maxFrames).
    bool start(OutputFile& out, int channels, double rate, std::string& error);

    // Appends `frames` frames of every channel, from `first` on in each of `data`.
    template <typename Sample>
    bool append(const Sample* const* data, std::uint64_t first, std::uint64_t frames, std::string& error);

    // False with `error` set unless exactly the frames announced were appended; for a
    // length known only now, writes it into the header of a file.
    bool finish(std::string& error);

    // "N of the M output samples are not finite numbers (the first at frame F)", or empty.
    std::string nonFiniteNote() const;

    // The peak of the samples written.
    const PeakMeter& peak() const { return peak_; }

private:
    bool begin(OutputFile& out, int channels, std::optional<std::uint64_t> frames, double rate, std::string& error);

    OutputFile* out_ = nullptr;
    PeakMeter peak_;
    int channels_ = 0;
    double rate_ = 0.0;
    bool sized_ = true; // the length was given to start
    std::uint64_t frames_ = 0, written_ = 0, nonFinite_ = 0, firstNonFinite_ = 0;
    std::vector<unsigned char> piece_;
};

// Writes `frames` frames of `count` channels as 32-bit float WAV at `rate` in one piece.
// `nonFiniteNote`, when given, receives the writer's note.
template <typename Sample>
bool writeFloatWav(OutputFile& out, const Sample* const* channels, int count, std::uint64_t frames, double rate,
                   std::string& error, std::string* nonFiniteNote = nullptr);
} // namespace velvane::io
