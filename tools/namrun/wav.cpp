/*
 * Reads a WAV file into doubles and writes doubles out as a mono 32-bit float WAV. readWav holds
 * the whole file in memory, walks its chunks from byte 12, remembers the format and where the
 * sample data lies, and converts only once the walk is over, so the two chunks may come in either
 * order. writeWavFloatMono builds the complete file in one string before it opens the target. Both
 * go through the byte helpers, so the host's byte order doesn't matter.
 */
#include "wav.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

namespace namrun
{

namespace
{

// Each byte is widened to unsigned before its shift: as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit. The bytes 44 AC 00 00 give 0xAC44, which is 44100.
std::uint32_t le32(const unsigned char* p)
{
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8)
         | (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint16_t le16(const unsigned char* p)
{
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

void put32(std::string& s, std::uint32_t v)
{
  for (int i = 0; i < 4; ++i)
    s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put16(std::string& s, std::uint16_t v)
{
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}

} // namespace

bool readWav(const std::string& path, WavData& out, std::string& error)
{
  std::ifstream in(path, std::ios::binary);
  if (!in)
  {
    error = "Couldn't open " + path;
    return false;
  }
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t n = bytes.size();
  if (n < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
  {
    error = path + " is not a WAV file";
    return false;
  }

  bool haveFmt = false;
  std::uint16_t format = 0, channels = 0, bits = 0, blockAlign = 0;
  std::uint32_t rate = 0;
  const unsigned char* data = nullptr;
  size_t dataSize = 0;

  size_t pos = 12;
  // A chunk needs its 8 header bytes to be looked at, which also keeps `available` from going
  // below zero. Fewer than 8 bytes left at the end are ignored.
  while (pos + 8 <= n)
  {
    const unsigned char* chunk = bytes.data() + pos;
    const size_t size = le32(chunk + 4);
    const size_t body = pos + 8;
    const size_t available = n - body;
    if (std::memcmp(chunk, "fmt ", 4) == 0)
    {
      if (size < 16 || size > available)
      {
        error = path + ": bad format chunk";
        return false;
      }
      format = le16(chunk + 8);
      channels = le16(chunk + 10);
      rate = le32(chunk + 12);
      blockAlign = le16(chunk + 20);
      bits = le16(chunk + 22);
      if (format == 0xFFFE && size >= 40)
        format = le16(chunk + 8 + 24); // first two bytes of the sub-format GUID
      haveFmt = true;
    }
    else if (std::memcmp(chunk, "data", 4) == 0)
    {
      data = chunk + 8;
      dataSize = size < available ? size : available; // a truncated file keeps what it has
    }
    // Nothing can follow a chunk that claims more than the file holds. Stopping here also keeps
    // the position below from running past the end on a huge claimed size.
    if (size > available)
      break;
    pos = body + size + (size & 1); // chunks are padded to even length
  }

  if (!haveFmt || data == nullptr)
  {
    error = path + ": missing format or data chunk";
    return false;
  }
  const bool pcm = format == 1 && (bits == 16 || bits == 24 || bits == 32);
  const bool flt = format == 3 && bits == 32;
  if (!pcm && !flt)
  {
    error = path + ": unsupported sample format (PCM 16, 24 or 32 bit, or 32-bit float)";
    return false;
  }
  const size_t bytesPerSample = bits / 8u;
  // The frame size must be exactly the channels times the sample's bytes: 6 for 24-bit stereo. The
  // conversion below relies on it to stay inside each frame, and on its not being zero for the
  // division.
  if (channels == 0 || rate == 0 || blockAlign != channels * bytesPerSample)
  {
    error = path + ": inconsistent format chunk";
    return false;
  }

  out.sampleRate = rate;
  out.channels = channels;
  // An incomplete last frame is dropped: 4099 bytes of 4-byte frames give 1024 frames, and 3 bytes
  // are left out.
  const size_t frames = dataSize / blockAlign;
  out.samples.resize(frames);
  for (size_t f = 0; f < frames; ++f)
  {
    const unsigned char* p = data + f * blockAlign; // first channel
    double v = 0.0;
    if (flt)
    {
      const std::uint32_t u = le32(p);
      float x;
      std::memcpy(&x, &u, sizeof x);
      v = x;
    }
    else if (bits == 16)
      v = static_cast<std::int16_t>(le16(p)) / 32768.0;
    else if (bits == 24)
    {
      // The three bytes fill the low 24 bits, so the sign has to be restored by hand: FF FF FF is
      // 16777215, less 16777216 gives -1.
      std::int32_t s = static_cast<std::int32_t>(p[0] | (p[1] << 8) | (p[2] << 16));
      if (s & 0x800000)
        s -= 0x1000000;
      v = s / 8388608.0;
    }
    else
      v = static_cast<std::int32_t>(le32(p)) / 2147483648.0;
    out.samples[f] = v;
  }
  return true;
}

bool writeWavFloatMono(const std::string& path, const std::vector<double>& samples, double sampleRate,
                       std::string& error)
{
  const std::uint64_t dataBytes = static_cast<std::uint64_t>(samples.size()) * 4u;
  // The file's sizes are 32-bit fields, and the RIFF size is 50 more than the data's; the margin
  // of 64 keeps that sum from wrapping round.
  if (dataBytes > 0xFFFFFFFFull - 64)
  {
    error = "Output too long for a WAV file";
    return false;
  }
  const auto rate = static_cast<std::uint32_t>(std::lround(sampleRate));
  std::string s;
  s.reserve(static_cast<size_t>(dataBytes) + 64);
  s += "RIFF";
  // What follows this field: the form name, then the three chunks with their 8-byte headers. For
  // 100 samples that is 4 + 26 + 12 + 8 + 400 = 450, in a file of 458 bytes.
  put32(s, static_cast<std::uint32_t>(4 + (8 + 18) + (8 + 4) + 8 + dataBytes));
  s += "WAVE";
  s += "fmt ";
  put32(s, 18);
  put16(s, 3); // IEEE float
  put16(s, 1);
  put32(s, rate);
  put32(s, rate * 4u);
  put16(s, 4);
  put16(s, 32);
  put16(s, 0);
  s += "fact";
  put32(s, 4);
  put32(s, static_cast<std::uint32_t>(samples.size()));
  s += "data";
  put32(s, static_cast<std::uint32_t>(dataBytes));
  for (const double v : samples)
  {
    // Samples are neither scaled nor clipped: a value beyond 1 is stored as it is.
    const float x = static_cast<float>(v);
    std::uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    put32(s, u);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out || !out.write(s.data(), static_cast<std::streamsize>(s.size())))
  {
    error = "Couldn't write " + path;
    return false;
  }
  return true;
}

} // namespace namrun
