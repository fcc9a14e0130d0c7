#pragma once
// Audio files written byte by byte for the tests of the tools' reader and of the tools
// themselves: WAV (plain or extensible) and AIFF (or AIFF-C) headers with whatever sizes
// a case needs, true or lying, and samples encoded as the reader decodes them. Plain C++.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace velvane::test
{
class Bytes
{
public:
    Bytes& le(std::uint64_t v, int n)
    {
        for (int i = 0; i < n; ++i)
            text.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
        return *this;
    }
    Bytes& be(std::uint64_t v, int n)
    {
        for (int i = n - 1; i >= 0; --i)
            text.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
        return *this;
    }
    Bytes& tag(const char* four)
    {
        text.append(four, 4);
        return *this;
    }
    Bytes& raw(const std::string& bytes)
    {
        text += bytes;
        return *this;
    }
    std::string text;
};

// Interleaved samples encoded as the reader should decode them: PCM of `bits` (8-bit
// unsigned for WAV, signed for AIFF), or float of 32 or 64 bits; little- or big-endian.
inline std::string encode(const std::vector<double>& samples, int bits, bool isFloat, bool little, bool unsigned8)
{
    Bytes b;
    for (double v : samples)
    {
        std::uint64_t word;
        if (isFloat && bits == 64)
            std::memcpy(&word, &v, 8);
        else if (isFloat)
        {
            const float f = static_cast<float>(v);
            std::uint32_t u;
            std::memcpy(&u, &f, 4);
            word = u;
        }
        else
        {
            auto s = static_cast<std::int64_t>(std::llround(v * std::ldexp(1.0, bits - 1)));
            if (bits == 8 && unsigned8)
                s += 128;
            word = static_cast<std::uint64_t>(s);
        }
        const int n = bits / 8;
        little ? b.le(word, n) : b.be(word, n);
    }
    return b.text;
}

struct WavShape
{
    int tag = 1; // 1 PCM, 3 float
    int bits = 16;
    int channels = 2;
    std::uint32_t rate = 48000;
    bool extensible = false;
    std::optional<std::uint32_t> riffSize, dataSize; // as the header claims them; else true
    int blockAlign = -1;
    std::string before; // chunks between the format and the data
    std::string after;  // chunks after the data
    // RF64: the whole file's and the data's sizes at their largest, the true ones (or
    // `longDataSize`) in a "ds64" chunk first, unless `ds64` is false.
    bool rf64 = false, ds64 = true;
    std::optional<std::uint64_t> longDataSize;
};

inline std::string wav(const WavShape& s, const std::string& data)
{
    Bytes fmt;
    const int align = s.blockAlign >= 0 ? s.blockAlign : s.channels * s.bits / 8;
    fmt.le(s.extensible ? 0xfffe : s.tag, 2).le(s.channels, 2).le(s.rate, 4).le(s.rate * align, 4).le(align, 2).le(s.bits, 2);
    if (s.extensible)
    {
        fmt.le(22, 2).le(s.bits, 2).le(0, 4).le(s.tag, 2);
        fmt.raw(std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 14));
    }
    Bytes chunks;
    chunks.tag("fmt ").le(fmt.text.size(), 4).raw(fmt.text).raw(s.before);
    chunks.tag("data").le(s.rf64 ? 0xffffffffu : s.dataSize.value_or(static_cast<std::uint32_t>(data.size())), 4).raw(data);
    if (data.size() % 2 == 1)
        chunks.raw(std::string(1, '\0'));
    chunks.raw(s.after);
    Bytes body;
    body.tag("WAVE");
    if (s.rf64 && s.ds64)
    {
        const std::uint64_t frames = data.size() / static_cast<std::uint64_t>(s.channels * s.bits / 8);
        body.tag("ds64").le(28, 4).le(4 + 36 + chunks.text.size(), 8).le(s.longDataSize.value_or(data.size()), 8)
            .le(frames, 8).le(0, 4);
    }
    body.raw(chunks.text);
    Bytes file;
    file.tag(s.rf64 ? "RF64" : "RIFF")
        .le(s.rf64 ? 0xffffffffu : s.riffSize.value_or(static_cast<std::uint32_t>(body.text.size())), 4)
        .raw(body.text);
    return file.text;
}

// An 80-bit extended-precision number of a whole rate.
inline std::string extendedRate(std::uint32_t rate)
{
    int exponent = 0;
    while ((std::uint64_t { 1 } << (exponent + 1)) <= rate)
        ++exponent;
    Bytes b;
    b.be(16383 + exponent, 2).be(static_cast<std::uint64_t>(rate) << (63 - exponent), 8);
    return b.text;
}

struct AiffShape
{
    int bits = 16;
    int channels = 2;
    std::uint32_t rate = 44100;
    const char* compression = nullptr; // AIFF-C with this compression type
    std::optional<std::uint32_t> frames, soundSize; // as the header claims them; else true
    std::string after; // chunks after the sound data
};

inline std::string aiff(const AiffShape& s, const std::string& data)
{
    Bytes comm;
    const std::uint32_t frames = static_cast<std::uint32_t>(data.size() / (s.channels * (s.bits / 8)));
    comm.be(s.channels, 2).be(s.frames.value_or(frames), 4).be(s.bits, 2).raw(extendedRate(s.rate));
    if (s.compression != nullptr)
        comm.tag(s.compression).raw(std::string("\x00\x00", 2)); // an empty name, padded
    Bytes body;
    body.tag(s.compression != nullptr ? "AIFC" : "AIFF");
    body.tag("COMM").be(comm.text.size(), 4).raw(comm.text);
    body.tag("SSND").be(s.soundSize.value_or(static_cast<std::uint32_t>(8 + data.size())), 4).be(0, 4).be(0, 4).raw(data);
    body.raw(s.after);
    Bytes file;
    file.tag("FORM").be(body.text.size(), 4).raw(body.text);
    return file.text;
}

} // namespace velvane::test
