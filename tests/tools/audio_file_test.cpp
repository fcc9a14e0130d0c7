// The tools' audio file reader and float WAV writer, on small files written here: every
// encoding the reader takes (WAV plain and extensible, AIFF, AIFF-C; 8, 16, 24 and 32-bit
// PCM and 32-bit float; RF64) read back exactly; hostile and unfinished headers (huge
// channel counts, sizes left at 0 or at their largest, a frame count that lies about its
// sound chunk, a chunk whose size runs past the file's end, chunks that follow the data,
// files that are not files); the writer's header,
// its limits and its count of samples that are not finite numbers.
#include "tools/io/AudioFile.h"
#include "tools/io/OutputFile.h"

#include "AudioFileBytes.h"
#include "StandardOutputInto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using testing::HasSubstr;
using velvane::test::AiffShape;
using velvane::test::Bytes;
using velvane::test::encode;
using velvane::test::WavShape;
using velvane::test::aiff;
using velvane::test::wav;

// The test signal: channel 0 `values`, channel 1 the values backwards, exactly
// representable in every encoding.
const std::vector<double> kValues { 0.5, -0.25, 0.0, -1.0, 0.75, 0.125, -0.5 };

std::vector<double> interleaved(const std::vector<double>& values)
{
    std::vector<double> samples;
    for (size_t i = 0; i < values.size(); ++i)
    {
        samples.push_back(values[i]);
        samples.push_back(values[values.size() - 1 - i]);
    }
    return samples;
}

class AudioFiles : public testing::Test
{
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("velvane-audio-files-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string write(const std::string& name, const std::string& bytes)
    {
        const auto path = (dir / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    fs::path dir;
};

TEST_F(AudioFiles, EveryEncodingReadsBackExactly)
{
    const auto samples = interleaved(kValues);
    struct Case
    {
        const char* what;
        std::string bytes;
        double rate;
    };
    auto pcmWav = [&](int bits, bool extensible) {
        WavShape s;
        s.bits = bits;
        s.extensible = extensible;
        s.rate = 44100;
        return wav(s, encode(samples, bits, false, true, true));
    };
    auto floatWav = [&](bool extensible, bool rf64 = false) {
        WavShape s;
        s.tag = 3;
        s.bits = 32;
        s.extensible = extensible;
        s.rate = 96000;
        s.rf64 = rf64;
        return wav(s, encode(samples, 32, true, true, false));
    };
    auto pcmAiff = [&](int bits, const char* compression = nullptr, bool little = false) {
        AiffShape s;
        s.bits = bits;
        s.compression = compression;
        s.rate = 22050;
        return aiff(s, encode(samples, bits, false, little, false));
    };
    AiffShape fl32;
    fl32.bits = 32;
    fl32.compression = "fl32";
    fl32.rate = 48000;
    const Case cases[] = {
        { "WAV 8-bit", pcmWav(8, false), 44100 },
        { "WAV 16-bit", pcmWav(16, false), 44100 },
        { "WAV 24-bit", pcmWav(24, false), 44100 },
        { "WAV 32-bit", pcmWav(32, false), 44100 },
        { "WAV float", floatWav(false), 96000 },
        { "WAV extensible 8-bit", pcmWav(8, true), 44100 },
        { "WAV extensible 24-bit", pcmWav(24, true), 44100 },
        { "WAV extensible float", floatWav(true), 96000 },
        { "RF64 extensible float", floatWav(true, true), 96000 },
        { "AIFF 8-bit", pcmAiff(8), 22050 },
        { "AIFF 16-bit", pcmAiff(16), 22050 },
        { "AIFF 24-bit", pcmAiff(24), 22050 },
        { "AIFF 32-bit", pcmAiff(32), 22050 },
        { "AIFF-C uncompressed", pcmAiff(24, "NONE"), 22050 },
        { "AIFF-C little-endian", pcmAiff(16, "sowt", true), 22050 },
        { "AIFF-C float", aiff(fl32, encode(samples, 32, true, false, false)), 48000 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const auto path = write("in", c.bytes);
        velvane::io::AudioFileReader reader;
        std::string error;
        ASSERT_TRUE(reader.open(path, error)) << error;
        EXPECT_EQ(reader.channels(), 2);
        EXPECT_EQ(reader.sampleRate(), c.rate);
        EXPECT_EQ(reader.frames(), kValues.size());
        EXPECT_EQ(reader.claimedFrames(), kValues.size());
        EXPECT_EQ(reader.lengthNote(), "");
        std::vector<double> left(kValues.size()), right(kValues.size());
        double* into[] = { left.data(), right.data() };
        ASSERT_TRUE(reader.read(into, 2, error)) << error;
        EXPECT_EQ(left, kValues);
        EXPECT_EQ(right, std::vector<double>(kValues.rbegin(), kValues.rend()));
    }
}

// What a header claims is checked against what the file and its chunk hold: a lying or
// unfinished header never makes the reader read other chunks as audio, pad with silence,
// read nothing from a file full of audio, or hold memory for channels that aren't there.
TEST_F(AudioFiles, HostileAndUnfinishedHeaders)
{
    const std::string stereo = encode(interleaved(kValues), 16, false, true, false);
    const std::string stereoBig = encode(interleaved(kValues), 16, false, false, false);
    const std::string note = Bytes().tag("ANNO").be(16, 4).raw("sixteen letters!").text;
    const std::string list = Bytes().tag("LIST").le(12, 4).raw(std::string("INFOISFT\0\0\0\0", 12)).text;
    const auto frames = static_cast<std::uint32_t>(kValues.size());

    struct Case
    {
        const char* what;
        std::string bytes;
        std::string refusal;        // empty when it opens
        std::uint64_t frames = 0;   // the frames read, all of them kValues' first ones
        std::string note = {};      // in the length note (empty: no note)
    };
    auto wavWith = [&](auto&& shape, const std::string& data) {
        WavShape s;
        shape(s);
        return wav(s, data);
    };
    auto aiffWith = [&](auto&& shape, const std::string& data) {
        AiffShape s;
        shape(s);
        return aiff(s, data);
    };
    // A 44-byte WAV and a 58-byte AIFF claiming thousands of channels, with no data.
    const std::string manyChannelsWav = wavWith([](WavShape& s) { s.channels = 16383; }, "");
    const std::string manyChannelsAiff = aiffWith([](AiffShape& s) { s.channels = 65535; s.frames = 1000000; }, "");
    const Case cases[] = {
        { "WAV claiming 16,383 channels", manyChannelsWav, "the header claims 16383 channels; the tools read at most 64" },
        { "AIFF claiming 65,535 channels", manyChannelsAiff, "the header claims 65535 channels; the tools read at most 64" },
        { "WAV of 65 channels", wavWith([](WavShape& s) { s.channels = 65; }, std::string(65 * 2 * 3, '\0')),
          "the header claims 65 channels; the tools read at most 64" },
        { "WAV of no channels", wavWith([](WavShape& s) { s.channels = 0; s.blockAlign = 0; }, stereo),
          "the header gives no channels" },
        // Sizes never filled in: the data is the rest of the file.
        { "WAV with both sizes 0", wavWith([](WavShape& s) { s.riffSize = 0; s.dataSize = 0; }, stereo), "", frames,
          "the header gives no length (as a recording that never finished leaves it)" },
        { "WAV streamed (sizes at their largest)",
          wavWith([](WavShape& s) { s.riffSize = 0xffffffff; s.dataSize = 0xffffffff; }, stereo), "", frames,
          "the header gives no length (\"to the end of the stream\", as a streaming writer leaves it)" },
        // An empty data chunk in a finished file is empty, whatever follows it (and said
        // so); a data size left at 0 under a whole-file size that was filled in, with
        // audio after it, is one never filled in.
        { "WAV with an empty data chunk, then a list", wavWith([&](WavShape& s) { s.after = list; }, ""), "", 0,
          "it holds no frames (its data chunk is empty)" },
        { "WAV with an empty data chunk, last in the file", wavWith([](WavShape&) {}, ""), "", 0,
          "it holds no frames (its data chunk is empty)" },
        { "WAV with a data size of 0, audio after it", wavWith([](WavShape& s) { s.dataSize = 0; }, stereo), "", frames,
          "the header gives no length" },
        // A data chunk that claims more than the file holds: what it holds.
        { "WAV truncated", wavWith([](WavShape& s) { s.dataSize = 4000; }, stereo), "", frames,
          "the header claims 1000 frames; the file holds 7, which are read" },
        // A frame count that lies: the sound chunk bounds the data, the annotation after
        // it is not read as audio.
        { "AIFF claiming more frames than its sound chunk, then an annotation",
          aiffWith([&](AiffShape& s) { s.frames = 4800; s.after = note; }, stereoBig), "", frames,
          "the header claims 4800 frames; the sound chunk holds 7, which are read" },
        { "AIFF with a sound chunk larger than its frames", aiffWith([](AiffShape& s) { s.frames = 3; }, stereoBig), "", 3 },
        { "AIFF claiming 0 frames, sound chunk size 0",
          aiffWith([](AiffShape& s) { s.frames = 0; s.soundSize = 0; }, stereoBig), "", frames,
          "the header gives no length" },
        { "AIFF claiming 0 frames over a sized sound chunk, then an annotation",
          aiffWith([&](AiffShape& s) { s.frames = 0; s.after = note; }, stereoBig), "", frames,
          "the header gives no frame count, so the sound chunk is read to its end: 7 frames" },
        { "AIFF claiming 0 frames over an empty sound chunk, then an annotation",
          aiffWith([&](AiffShape& s) { s.frames = 0; s.after = note; }, ""), "", 0,
          "it holds no frames (its sound chunk is empty)" },
        { "AIFF cut inside its sound chunk",
          aiffWith([](AiffShape&) {}, stereoBig).substr(0, aiffWith([](AiffShape&) {}, stereoBig).size() - 6), "", 5,
          "the header claims 7 frames; the file holds 5, which are read" },
        // Chunks in any order; an odd-sized one is followed by its pad byte, which is
        // neither audio nor the next chunk.
        { "WAV whose format chunk follows its data", [&] {
              const auto plain = wav(WavShape(), stereo);
              return plain.substr(0, 12) + plain.substr(36) + plain.substr(12, 24);
          }(), "", frames },
        { "WAV with an odd-sized chunk before its format", [&] {
              const auto plain = wav(WavShape(), stereo);
              return plain.substr(0, 12) + Bytes().tag("JUNK").le(3, 4).raw(std::string("abc\0", 4)).text + plain.substr(12);
          }(), "", frames },
        // Many writers leave the pad byte out: the next chunk is where its name is.
        { "WAV with an odd-sized chunk before its format, without its pad byte", [&] {
              const auto plain = wav(WavShape(), stereo);
              return plain.substr(0, 12) + Bytes().tag("JUNK").le(3, 4).raw("abc").text + plain.substr(12);
          }(), "", frames },
        { "WAV with an odd-sized list before its data, without its pad byte",
          wavWith([&](WavShape& s) { s.before = Bytes().tag("LIST").le(5, 4).raw("INFOx").text; }, stereo), "", frames },
        { "WAV of 8-bit mono, an odd data chunk, then a list",
          wavWith([&](WavShape& s) { s.bits = 8; s.channels = 1; s.after = list; }, encode(kValues, 8, false, true, true)),
          "", frames },
        { "WAV whose frame size disagrees with its channels", wavWith([](WavShape& s) { s.blockAlign = 6; }, stereo),
          "the format chunk is inconsistent" },
        { "AIFF at 0 Hz", aiffWith([](AiffShape& s) { s.rate = 0; }, stereoBig), "its sample rate, 0 Hz, is outside" },
        { "AIFF at an infinite rate", [&] {
              auto bytes = aiff(AiffShape(), stereoBig);
              const auto rate = bytes.find("COMM") + 16;
              bytes.replace(rate, 2, "\x7f\xff");
              return bytes;
          }(), "its sample rate, not a number, is outside" },
        { "AIFF-C of 64-bit floats whose sample size says 32",
          aiffWith([](AiffShape& s) { s.bits = 32; s.compression = "fl64"; }, encode(interleaved(kValues), 64, true, false, false)),
          "holds 64-bit float samples, which the tools don't read" },
        { "a WAV header cut short", wav(WavShape(), stereo).substr(0, 10), "the header is truncated" },
        // Chunks by the million would keep the reader walking for minutes: it stops.
        { "WAV of 2,000 empty chunks before its format", [&] {
              std::string junk;
              for (int i = 0; i < 2000; ++i)
                  junk += Bytes().tag("JUNK").le(0, 4).text;
              const auto plain = wav(WavShape(), stereo);
              return plain.substr(0, 12) + junk + plain.substr(12);
          }(), "more than 1000 chunks before its format and its audio" },
        // A chunk whose size runs past the file's end hides what follows it: it is named.
        { "WAV whose list before its data claims more than the file holds",
          wavWith([&](WavShape& s) { s.before = Bytes().tag("LIST").le(4000, 4).raw("INFO").text; }, stereo),
          "the \"LIST\" chunk claims 4000 bytes, but the file holds 40 after its header, so the chunks past it can't "
          "be found: no \"data\" chunk comes before it" },
        { "WAV whose chunk of an unprintable name claims more than the file holds",
          wavWith([&](WavShape& s) { s.before = Bytes().raw("\x0b\xe9\x0a\xe9").le(2450166282u, 4).text; }, stereo),
          "a chunk named by the bytes 0b e9 0a e9 claims 2450166282 bytes, but the file holds" },
        { "AIFF whose annotation before its sound claims more than the file holds", [&] {
              const auto plain = aiff(AiffShape(), stereoBig);
              const auto sound = plain.find("SSND");
              return plain.substr(0, sound) + Bytes().tag("ANNO").be(1u << 20, 4).text + plain.substr(sound);
          }(), "the \"ANNO\" chunk claims 1048576 bytes" },
        // RF64: the data's size in "ds64", true, lying or missing.
        { "RF64 whose ds64 claims more than the file holds",
          wavWith([](WavShape& s) { s.rf64 = true; s.longDataSize = 4000; }, stereo), "", frames,
          "the header claims 1000 frames; the file holds 7, which are read" },
        { "RF64 without its ds64 chunk", wavWith([](WavShape& s) { s.rf64 = true; s.ds64 = false; }, stereo), "", frames,
          "the header gives no length" },
        { "AIFF without its common chunk", Bytes().tag("FORM").be(4 + 16 + 8, 4).tag("AIFF").tag("SSND").be(8, 4).be(0, 8).text,
          "has no common chunk" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const auto path = write("hostile", c.bytes);
        velvane::io::AudioFileReader reader;
        std::string error;
        const bool opened = reader.open(path, error);
        if (!c.refusal.empty())
        {
            EXPECT_FALSE(opened);
            EXPECT_THAT(error, HasSubstr(c.refusal));
            EXPECT_THAT(error, HasSubstr(path));
            continue;
        }
        ASSERT_TRUE(opened) << error;
        EXPECT_EQ(reader.frames(), c.frames);
        if (c.note.empty())
            EXPECT_EQ(reader.lengthNote(), "");
        else
        {
            EXPECT_THAT(reader.lengthNote(), HasSubstr(c.note));
            EXPECT_THAT(reader.lengthNote(), testing::StartsWith(path + ": "));
        }
        std::vector<float> left(c.frames), right(c.frames);
        float* into[] = { left.data(), right.data() };
        ASSERT_TRUE(reader.read(into, 2, error)) << error;
        for (size_t i = 0; i < c.frames; ++i)
            EXPECT_EQ(left[i], static_cast<float>(kValues[i])) << i;
    }
}

// Only regular files are opened: a pipe or a device would keep the reader waiting for
// data that may never come.
TEST_F(AudioFiles, WhatIsNotAFileIsRefusedWithoutWaiting)
{
    const auto fifo = (dir / "fifo.wav").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case
    {
        std::string path, refusal;
    };
    const Case cases[] = {
        { fifo, "can't read " + fifo + ": it is a pipe, not a file" },
        { "/dev/null", "can't read /dev/null: it is a device, not a file" },
        { dir.string(), dir.string() + " is a folder, not an audio file" },
        { (dir / "missing.wav").string(), "can't read " + (dir / "missing.wav").string() + ": File not found" },
        { write("empty.wav", ""), "is empty" },
    };
    for (const auto& c : cases)
    {
        velvane::io::AudioFileReader reader;
        std::string error;
        EXPECT_FALSE(reader.open(c.path, error)) << c.path;
        EXPECT_THAT(error, HasSubstr(c.refusal));
    }
}

// The writer's header names the frames it was given; it refuses more or fewer, and a
// length past what a WAV file's 32-bit sizes hold, before writing any sample. It counts
// the samples that are not finite numbers, and its peak says when there are any.
TEST_F(AudioFiles, TheWriterAnnouncesWhatItWritesAndCountsWhatIsNotANumber)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    std::vector<float> left { 0.5f, nan, -0.25f, 0.0f }, right { 0.0f, 1.0f, -inf, nan };
    const float* channels[] = { left.data(), right.data() };
    const auto path = (dir / "out.wav").string();
    {
        velvane::io::OutputFile out;
        std::string error;
        ASSERT_TRUE(out.open(path, {}, error)) << error;
        velvane::io::FloatWavWriter writer;
        ASSERT_TRUE(writer.start(out, 2, 4, 48000.0, error)) << error;
        // In two pieces: the frame numbers of the note count from the file's start.
        ASSERT_TRUE(writer.append(channels, 0, 1, error)) << error;
        EXPECT_EQ(writer.nonFiniteNote(), "");
        EXPECT_EQ(writer.peak().text(), "-6.0 dBFS");
        ASSERT_TRUE(writer.append(channels, 1, 3, error)) << error;
        // Past a sample that is not a number, a peak means nothing: it is said so.
        EXPECT_EQ(writer.peak().text(), "not a finite number");
        EXPECT_FALSE(writer.append(channels, 0, 1, error));
        EXPECT_THAT(error, HasSubstr("more frames than the header announced"));
        ASSERT_TRUE(writer.finish(error)) << error;
        EXPECT_EQ(writer.nonFiniteNote(), "3 of the 8 output samples are not finite numbers (the first at frame 1)");
        ASSERT_TRUE(out.commit(error)) << error;
    }
    velvane::io::AudioFileReader reader;
    std::string error;
    ASSERT_TRUE(reader.open(path, error)) << error;
    EXPECT_EQ(reader.frames(), 4u);
    EXPECT_EQ(reader.channels(), 2);
    std::vector<float> l(4), r(4);
    float* into[] = { l.data(), r.data() };
    ASSERT_TRUE(reader.read(into, 2, error));
    EXPECT_EQ(l[0], 0.5f);
    EXPECT_TRUE(std::isnan(l[1]));
    EXPECT_EQ(r[2], -inf);

    // Too long for a WAV file, and fewer frames than announced.
    EXPECT_EQ(velvane::io::FloatWavWriter::maxFrames(2), (0xffffffffull - 80) / 8);
    velvane::io::OutputFile out;
    ASSERT_TRUE(out.open((dir / "long.wav").string(), {}, error)) << error;
    velvane::io::FloatWavWriter writer;
    EXPECT_FALSE(writer.start(out, 2, velvane::io::FloatWavWriter::maxFrames(2) + 1, 48000.0, error));
    EXPECT_THAT(error, HasSubstr("too long for a WAV file"));
    ASSERT_TRUE(writer.start(out, 1, 3, 48000.0, error)) << error;
    ASSERT_TRUE(writer.append(channels, 0, 2, error));
    EXPECT_FALSE(writer.finish(error));
    EXPECT_THAT(error, HasSubstr("fewer frames than the header announced"));
}

// Read in pieces of any sizes, across the reader's own pieces of a megabyte, a file gives
// what it gives read whole; past its end the reader refuses.
TEST_F(AudioFiles, ReadInPiecesAsReadWhole)
{
    constexpr std::uint64_t kFrames = 300000; // stereo 16-bit: more than a megabyte
    std::vector<double> samples;
    for (std::uint64_t i = 0; i < kFrames; ++i)
    {
        samples.push_back(static_cast<double>(static_cast<int>(i % 65536) - 32768) / 32768.0);
        samples.push_back(static_cast<double>(static_cast<int>((i * 7) % 65536) - 32768) / 32768.0);
    }
    const auto path = write("long.wav", wav(WavShape(), encode(samples, 16, false, true, false)));
    velvane::io::AudioFileReader reader;
    std::string error;
    ASSERT_TRUE(reader.open(path, error)) << error;
    std::vector<float> wholeLeft(kFrames), wholeRight(kFrames), left(kFrames), right(kFrames);
    float* whole[] = { wholeLeft.data(), wholeRight.data() };
    ASSERT_TRUE(reader.read(whole, 2, error)) << error;
    ASSERT_TRUE(reader.open(path, error)) << error;
    std::uint64_t at = 0;
    for (const std::uint64_t n : { 1u, 511u, 262143u, 2u, 37343u })
    {
        float* into[] = { left.data() + at, right.data() + at };
        ASSERT_TRUE(reader.readNext(into, 2, n, error)) << error;
        at += n;
        EXPECT_EQ(reader.position(), at);
    }
    ASSERT_EQ(at, kFrames);
    EXPECT_TRUE(left == wholeLeft && right == wholeRight);
    EXPECT_EQ(left[kFrames - 1], static_cast<float>(samples[2 * kFrames - 2]));
    float* more[] = { left.data(), right.data() };
    EXPECT_FALSE(reader.readNext(more, 2, 1, error));
    EXPECT_THAT(error, HasSubstr("past its end"));
}

// A length known only at the end: a file's header gets it then; a stream's header keeps
// its sizes and frame count at their largest, "to the end of the stream", whether the
// length was given or not, and the reader takes such a file to its end.
TEST_F(AudioFiles, AStreamsHeaderRunsToTheEndOfTheStream)
{
    const std::vector<float> left { 0.5f, -0.25f, 0.125f }, right { 0.0f, 1.0f, -1.0f };
    const float* channels[] = { left.data(), right.data() };
    struct Case
    {
        const char* what;
        std::string output;         // "-" for standard output
        std::optional<std::uint64_t> given;
        bool streamed;
    };
    const Case cases[] = {
        { "a file, its length known at the end", (dir / "end.wav").string(), std::nullopt, false },
        { "a stream, its length known at the end", "-", std::nullopt, true },
        { "a stream, its length given", "-", 3, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const auto captured = (dir / "stdout").string();
        bool opened = false, written = false, committed = false, stream = false;
        std::string error;
        {
            velvane::test::StandardOutputInto redirect(captured);
            velvane::io::OutputFile out;
            velvane::io::FloatWavWriter writer;
            opened = out.open(c.output, {}, error);
            stream = out.isStream();
            written = opened && (c.given ? writer.start(out, 2, *c.given, 48000.0, error) : writer.start(out, 2, 48000.0, error))
                      && writer.append(channels, 0, 1, error) && writer.append(channels, 1, 2, error)
                      && writer.finish(error);
            committed = written && out.commit(error);
        }
        ASSERT_TRUE(opened && written && committed) << error;
        EXPECT_EQ(stream, c.streamed);
        const auto path = c.streamed ? captured : c.output;
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_EQ(bytes.size(), 80u + 3 * 8);
        const std::string largest("\xff\xff\xff\xff", 4);
        for (const size_t at : { 4u, 68u, 76u })
            EXPECT_EQ(bytes.substr(at, 4) == largest, c.streamed) << "at byte " << at;
        velvane::io::AudioFileReader reader;
        ASSERT_TRUE(reader.open(path, error)) << error;
        EXPECT_EQ(reader.frames(), 3u);
        EXPECT_EQ(reader.lengthNote().empty(), !c.streamed) << reader.lengthNote();
        std::vector<float> l(3), r(3);
        float* into[] = { l.data(), r.data() };
        ASSERT_TRUE(reader.read(into, 2, error)) << error;
        EXPECT_TRUE(l == left && r == right);
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir))
            names.insert(entry.path().filename().string());
        const std::set<std::string> expected = c.streamed ? std::set<std::string> { "stdout" }
                                                          : std::set<std::string> { "stdout", "end.wav" };
        EXPECT_EQ(names, expected) << "a stream leaves no file";
        fs::remove(c.output);
        fs::remove(captured);
    }
}

// Where a stereo input's channels first differ (two NaNs and the two zeros are alike),
// and the peak's text: silence said in words.
TEST(AudioSamples, ChannelDifferencesAndSilence)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        std::vector<double> left, right;
        std::optional<std::uint64_t> first;
    };
    const Case cases[] = {
        { { 0.5, -0.25, nan, 0.0 }, { 0.5, -0.25, nan, -0.0 }, std::nullopt },
        { { 0.5, -0.25, 0.0, 0.0 }, { 0.5, -0.25, 0.0, 1e-30 }, 3 },
        { { 0.5, 0.0 }, { -0.5, 0.0 }, 0 },
        { { 0.5, 1.0 }, { 0.5, nan }, 1 },
    };
    for (const auto& c : cases)
    {
        // In two pieces: the frame counts from the first piece's start.
        velvane::io::ChannelDifference difference;
        difference.watch(c.left.data(), c.right.data(), 1);
        difference.watch(c.left.data() + 1, c.right.data() + 1, c.left.size() - 1);
        EXPECT_EQ(difference.found(), c.first.has_value());
        if (c.first)
        {
            EXPECT_THAT(difference.note("in.wav", 1.0, "the plug-in"),
                        testing::StartsWith("in.wav: its two channels differ (from " + std::to_string(*c.first)
                                            + ".000 s); the plug-in plays one input channel, the mean of the two, "
                                              "(L+R)/2"));
        }
    }

    struct Peak
    {
        std::vector<double> samples;
        std::string text;
    };
    const Peak peaks[] = {
        { {}, "silence (every sample is 0)" },
        { { 0.0, -0.0 }, "silence (every sample is 0)" },
        { { 0.0, 1e-12 }, "-240.0 dBFS" },
        { { -0.5, 0.25 }, "-6.0 dBFS" },
        { { 0.0, nan }, "not a finite number" },
    };
    for (const auto& p : peaks)
    {
        velvane::io::PeakMeter meter;
        for (const double x : p.samples)
            meter.add(x);
        EXPECT_EQ(meter.text(), p.text);
    }
}
} // namespace
