/*
 * Turns WAV, RF64/BW64, AIFF and AIFC files into planar samples, and writes 32-bit float WAV
 * files. Opening looks at the first 12 bytes, walks the chunks for the format and the audio,
 * refuses encodings and shapes it can't decode, and settles in finish() how many frames are really
 * there; reading then decodes from that start and frame count, so it may follow only an open that
 * returned true. Writing goes start, append as often as needed, then finish, because the header
 * may need its lengths put in at the end. Failures return false with a message for the user in
 * `error`, while oddities that don't prevent reading are kept as notes.
 */
#include "tools/io/AudioFile.h"

#include "tools/io/InputFile.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <vector>

namespace velvane::io
{
namespace
{
// The integers are put together byte by byte, so the result depends neither on the machine's byte
// order nor on the alignment of `p`. The casts come before the shifts: a byte of 0x80 or more
// shifted by 24 would not fit a signed int.
std::uint32_t le32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8)
           | (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint64_t le64(const unsigned char* p) { return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32); }
std::uint32_t be32(const unsigned char* p)
{
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16)
           | (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}
std::uint16_t be16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// An AIFF sample rate: an 80-bit extended-precision number.
double extended(const unsigned char* p)
{
    // The low 15 bits of the first two bytes are the exponent, biased by 16383; the top bit is the
    // sign, applied at the end.
    const int exponent = ((p[0] & 0x7f) << 8) | p[1];
    std::uint64_t mantissa = 0;
    for (int i = 2; i < 10; ++i)
        mantissa = (mantissa << 8) | p[i];
    if (exponent == 0x7fff)
        return std::numeric_limits<double>::quiet_NaN(); // an infinity or not a number
    // The mantissa keeps its leading 1 as bit 63, hence the further 63. For 48000 Hz the exponent
    // is 0x400e (16398) and the mantissa 0xbb80 followed by zeros: 16398 - 16383 - 63 = -48, and
    // 0xbb80 shifted up by 48 bits and down again is 48000.
    const double value = std::ldexp(static_cast<double>(mantissa), exponent - 16383 - 63);
    return (p[0] & 0x80) != 0 ? -value : value;
}

// Ten significant digits without trailing zeros: 44100 reads "44100", not "44100.000000", and a
// fractional rate from an AIFF header keeps its fraction.
std::string rateText(double rate)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", rate);
    return text;
}

// Ends the messages that refuse an encoding, so it has to agree with what setEncoding accepts.
constexpr const char* kReadable = "PCM of 8, 16, 24 or 32 bits, or 32-bit float";

// The most chunks the reader walks past looking for the ones it needs: written files
// have a few dozen, and a damaged or hostile file of millions of empty chunks would
// otherwise keep it reading for minutes.
constexpr int kMostChunks = 1000;

// A chunk whose size reaches past the end of the file, where the walk stops.
struct Overrun
{
    bool found = false;
    unsigned char id[4] = {};
    // `size` is the claim as it stands after the visit, which may have corrected it; `available`
    // is what the file has after the chunk's 8-byte header.
    std::uint64_t size = 0, available = 0;
};

bool printableName(const unsigned char* id)
{
    return std::all_of(id, id + 4, [](unsigned char c) { return c >= 0x20 && c <= 0x7e; });
}

// A chunk as the messages name it: "the "LIST" chunk", or, when its name is not
// printable, "a chunk named by the bytes 0b e9 0a e9".
std::string chunkNamed(const unsigned char* id)
{
    char text[64];
    if (printableName(id))
        std::snprintf(text, sizeof text, "the \"%c%c%c%c\" chunk", id[0], id[1], id[2], id[3]);
    else
        std::snprintf(text, sizeof text, "a chunk named by the bytes %02x %02x %02x %02x", id[0], id[1], id[2], id[3]);
    return text;
}

// Whether the bytes at `at` begin with a printable chunk name. The stream is left readable.
bool chunkNameAt(std::ifstream& in, std::uint64_t at, std::uint64_t fileSize)
{
    // A read past the end sets the stream's failure flags, which would make the following reads
    // fail too, hence the clear() whatever the outcome.
    unsigned char id[4];
    in.seekg(static_cast<std::streamoff>(at));
    const bool read = at + 4 <= fileSize && in.read(reinterpret_cast<char*>(id), 4);
    in.clear();
    return read && printableName(id);
}

// Walks the chunks of a RIFF (little-endian) or FORM (big-endian) file from byte 12:
// `visit(id, size, available)` is called with the stream at each chunk's body, where
// `available` is what the file holds of it, and returns false to stop; it may correct
// `size` (a 64-bit size kept elsewhere). The walk also stops after a chunk that reaches
// past the end of the file, which `overrun` then names, unless the visit stopped there
// anyway. False when it stopped at kMostChunks chunks instead.
template <typename Visit>
bool walkChunks(std::ifstream& in, std::uint64_t fileSize, bool bigEndian, Overrun& overrun, Visit&& visit)
{
    int walked = 0;
    // Fewer than 8 bytes left can't hold a chunk header and end the walk quietly. Each pass moves
    // on by at least 8 bytes, even over an empty chunk.
    for (std::uint64_t pos = 12; pos + 8 <= fileSize; ++walked)
    {
        // Tested only when another header could follow, so a file of exactly kMostChunks chunks
        // still passes.
        if (walked == kMostChunks)
        {
            in.clear();
            return false;
        }
        unsigned char chunk[8];
        in.seekg(static_cast<std::streamoff>(pos));
        if (!in.read(reinterpret_cast<char*>(chunk), 8))
            break;
        std::uint64_t size = bigEndian ? be32(chunk + 4) : le32(chunk + 4);
        // Can't wrap below 0, as the loop's condition guarantees the 8 header bytes.
        const std::uint64_t available = fileSize - (pos + 8);
        if (!visit(chunk, size, available))
            break;
        // Compared after the visit, because the visit may have replaced `size`. Past this test the
        // chunk fits in the file, so adding even a 64-bit size to `pos` can't overflow.
        if (size > available)
        {
            overrun.found = true;
            std::memcpy(overrun.id, chunk, 4);
            overrun.size = size;
            overrun.available = available;
            break;
        }
        // An odd-sized chunk is followed by a pad byte, which many writers leave out: the
        // next chunk is where a chunk's name is found.
        pos += 8 + size;
        // A 5-byte chunk at 12 has its body at 20 to 24, which puts `pos` at 25. The next chunk is
        // taken at 26 when a name stands there, or when none stands at 25 either; only a name at
        // 25 alone means that the pad byte was left out.
        if ((size & 1) != 0 && (chunkNameAt(in, pos + 1, fileSize) || !chunkNameAt(in, pos, fileSize)))
            ++pos;
    }
    in.clear();
    return true;
}

// Whether the `available` bytes at `at` begin with a chunk's header: a name of four
// printable characters and a size that the file holds. The stream is left readable.
bool chunkHeaderAt(std::ifstream& in, std::uint64_t at, std::uint64_t available)
{
    // The size is read as little-endian, so this check suits RIFF files only.
    unsigned char header[8];
    in.seekg(static_cast<std::streamoff>(at));
    const bool read = available >= 8 && in.read(reinterpret_cast<char*>(header), 8);
    in.clear();
    if (!read)
        return false;
    for (int i = 0; i < 4; ++i)
        if (header[i] < 0x20 || header[i] > 0x7e)
            return false;
    // `available` is at least 8 here, so the subtraction can't wrap.
    return le32(header + 4) <= available - 8;
}

// Appends the lowest `count` bytes of `value`, the least significant first: 0x12345678 with a
// count of 4 gives 78 56 34 12, and with a count of 2 gives 78 56.
void put(std::vector<unsigned char>& bytes, std::uint32_t value, int count)
{
    for (int i = 0; i < count; ++i)
        bytes.push_back(static_cast<unsigned char>((value >> (8 * i)) & 0xff));
}
// Copies exactly four characters, without the terminating zero, so `text` must hold at least four.
void put(std::vector<unsigned char>& bytes, const char* text) { bytes.insert(bytes.end(), text, text + 4); }
} // namespace

// May be called again on the same reader: what an earlier file left is reset first. The header's
// first four bytes and the form name at byte 8 then decide which of the two chunk readers takes
// over.
bool AudioFileReader::open(const std::string& path, std::string& error)
{
    path_ = path;
    // A fresh stream closes the earlier file and drops its error flags; opening a stream that is
    // still open would fail.
    in_ = std::ifstream();
    lengthNote_.clear();
    frames_ = claimedFrames_ = position_ = 0;
    streamed_ = false;
    // readNext sizes this buffer by the file's frame size and only when it is empty, so a buffer
    // kept from another file could have the wrong size.
    piece_.clear();
    struct stat st {};
    // Only a folder is caught here, for a message of its own; a stat that fails is left to the
    // checks below.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    {
        error = path + " is a folder, not an audio file";
        return false;
    }
    // Only a regular file is opened: a pipe or a device could keep the reader waiting.
    if (const auto problem = inputProblem(path); !problem.empty())
    {
        error = "can't read " + path + ": " + problem;
        return false;
    }
    // `st` is filled again after the checks, since the file's size is taken from it below and the
    // first call's failure was not reported.
    if (::stat(path.c_str(), &st) != 0)
    {
        error = "can't read " + path + ": " + std::strerror(errno);
        return false;
    }
    in_.open(path, std::ios::binary);
    if (!in_)
    {
        error = "can't read " + path + ": " + std::strerror(errno);
        return false;
    }
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
    if (fileSize == 0)
    {
        error = path + " is empty";
        return false;
    }
    unsigned char head[12] = {};
    in_.read(reinterpret_cast<char*>(head), 12);
    const auto got = static_cast<size_t>(in_.gcount());
    // A file shorter than 12 bytes sets the end and failure flags, which must not outlast this
    // read.
    in_.clear();
    // Only the bytes actually read are compared, so a file that holds just "RI" counts as a WAV
    // cut short and is reported as truncated rather than as some other kind of file.
    const bool riff = std::memcmp(head, "RIFF", std::min<size_t>(got, 4)) == 0;
    // The 64-bit WAV, whose sizes past 4 GiB are kept in its "ds64" chunk.
    const bool rf64 = std::memcmp(head, "RF64", std::min<size_t>(got, 4)) == 0
                      || std::memcmp(head, "BW64", std::min<size_t>(got, 4)) == 0;
    const bool form = std::memcmp(head, "FORM", std::min<size_t>(got, 4)) == 0;
    if (got < 12 && (riff || rf64 || form))
    {
        error = path + ": the header is truncated";
        return false;
    }
    // A matching name implies 12 bytes read, as shorter files were turned away above, so bytes 8
    // to 11 are the file's own.
    if ((riff || rf64) && std::memcmp(head + 8, "WAVE", 4) == 0)
        return openWav(fileSize, le32(head + 4), rf64, error);
    if (form && (std::memcmp(head + 8, "AIFF", 4) == 0 || std::memcmp(head + 8, "AIFC", 4) == 0))
        return openAiff(fileSize, head[11] == 'C', error);
    error = path + " is not a WAV or AIFF file";
    return false;
}

// Reads the first `wanted` bytes of the chunk the stream stands at. A claimed size under `least`
// makes the chunk damaged; a sound claim that the file can't back makes the header truncated. The
// caller's buffer must hold `wanted` bytes.
bool AudioFileReader::readChunkStart(unsigned char* into, std::uint64_t wanted, std::uint64_t least,
                                     std::uint64_t size, std::uint64_t available, const char* chunk,
                                     std::string& error)
{
    if (size < least)
        error = path_ + ": the " + chunk + " chunk is damaged";
    else if (available < wanted || !in_.read(reinterpret_cast<char*>(into), static_cast<std::streamsize>(wanted)))
        error = path_ + ": the header is truncated";
    else
        return true;
    return false;
}

// The format and data chunks are accepted in either order, so the data's position and size are
// only noted during the walk, and turned into frames once the frame size is known and checked.
bool AudioFileReader::openWav(std::uint64_t fileSize, std::uint32_t riffSize, bool rf64, std::string& error)
{
    bool haveFormat = false, haveData = false, sized = true;
    std::uint16_t tag = 0, blockAlign = 0, bits = 0;
    std::uint32_t rate = 0;
    std::uint64_t dataStart = 0, dataBytes = 0;
    std::optional<std::uint64_t> longDataBytes; // an RF64 file's data size, from its "ds64" chunk
    bool damaged = false;
    Overrun overrun;
    // Returning false ends the walk both when everything was found and when a chunk was refused;
    // `damaged` tells the two apart, and then `error` is already filled in.
    const bool walked = walkChunks(in_, fileSize, false, overrun, [&](const unsigned char* chunk, std::uint64_t& size, std::uint64_t available) {
        if (rf64 && std::memcmp(chunk, "ds64", 4) == 0)
        {
            // The whole file's size, the data's, the frame count, each of 64 bits.
            unsigned char d[24] = {};
            if (!readChunkStart(d, 24, 24, size, available, "\"ds64\"", error))
            {
                damaged = true;
                return false;
            }
            // Takes effect only for a data chunk that comes later in the file, since the walk
            // visits the chunks in order.
            longDataBytes = le64(d + 8);
        }
        else if (std::memcmp(chunk, "fmt ", 4) == 0)
        {
            unsigned char f[40] = {};
            // Between 16 and 40 bytes are read, as many as the chunk claims; the rest of `f` stays
            // zero.
            if (!readChunkStart(f, std::min<std::uint64_t>(size, 40), 16, size, available, "format", error))
            {
                damaged = true;
                return false;
            }
            tag = le16(f);
            channels_ = le16(f + 2);
            rate = le32(f + 4);
            blockAlign = le16(f + 12);
            bits = le16(f + 14);
            // The extensible format keeps the real encoding in its sub-format at byte 24, which a
            // chunk of fewer than 40 bytes doesn't hold in full. With 03 00 there the tag becomes
            // 3, and the file is read as float like one that says 3 outright.
            if (tag == 0xfffe)
            {
                if (size < 40)
                {
                    error = path_ + ": the format chunk is damaged";
                    damaged = true;
                    return false;
                }
                tag = le16(f + 24); // the sub-format's first two bytes
            }
            haveFormat = true;
        }
        else if (std::memcmp(chunk, "data", 4) == 0)
        {
            haveData = true;
            // Taken before chunkHeaderAt below moves the stream.
            dataStart = static_cast<std::uint64_t>(in_.tellg());
            // An RF64 file gives a data size of 4 GiB or more (or any other) in "ds64".
            if (rf64 && size == 0xffffffffu && longDataBytes)
                size = *longDataBytes;
            // After the correction above, which also reaches the walk through the reference: it
            // can then step over a data chunk of more than 4 GiB to a format chunk behind it.
            dataBytes = size;
            // No length: left at its largest by a writer that couldn't go back, or at 0
            // by one that never finished and left bytes after it that are no chunk (the
            // whole file's size left at 0 or streamed too, or the next bytes not a
            // chunk's header). An empty data chunk at the file's end, or followed by
            // another chunk, is empty. The rest of the file is the data, so the walk
            // ends here.
            streamed_ = size == 0xffffffffu && !(rf64 && longDataBytes);
            // With the data at byte 44, size 0 and bytes following, a whole-file size of 0 or 36
            // (36 + 8 = 44) covers nothing past the header: the recording never finished. A size
            // of 60 reaches past 44, and if a chunk's header stands there too, the data chunk is
            // taken as empty.
            sized = !(streamed_
                      || (size == 0 && available > 0
                          && (riffSize == 0xffffffffu || std::uint64_t { riffSize } + 8 <= dataStart
                              || !chunkHeaderAt(in_, dataStart, available))));
            if (!sized)
                return false;
        }
        // Stops as soon as both are known, so that chunks after them can neither fail the file nor
        // count towards the limit.
        return !(haveFormat && haveData);
    });
    // Tested first, because the visit has already written the reason and the messages below would
    // replace it.
    if (damaged)
        return false;
    if (!walked)
        return tooManyChunks(error);
    if (!haveFormat || !haveData)
    {
        // 44 bytes is the smallest complete header: 12 for the file, 8 + 16 for the format and 8
        // for the data. Below that the file is called truncated, whatever a chunk claims.
        if (fileSize >= 44 && overrun.found)
            return lyingChunk(overrun.id, overrun.size, overrun.available, haveFormat ? "\"data\"" : "format", error);
        error = path_ + (fileSize < 44 ? ": the header is truncated"
                                       : haveFormat ? " holds no audio data (no \"data\" chunk)"
                                                    : " has no format chunk (a damaged or truncated file)");
        return false;
    }
    // 8-bit samples are unsigned in WAV, with 128 as silence, and signed in AIFF, where openAiff
    // clears this.
    unsignedBytes_ = bits == 8;
    if (tag != 1 && tag != 3)
    {
        error = path_ + " is encoded in a way the tools don't read (format " + std::to_string(tag) + "); they read "
                + kReadable;
        return false;
    }
    rate_ = rate;
    // Both checks come before the division by the frame size below: setEncoding leaves at least 1
    // byte a sample and checkShape at least 1 channel, so the divisor isn't 0.
    if (!setEncoding(tag == 3 ? Encoding::FloatLittle : Encoding::PcmLittle, bits, error) || !checkShape(error))
        return false;
    // readNext steps by channels times bytes per sample, so the header must agree: stereo at 24
    // bits needs 6. Samples of 24 bits stored in 4 bytes each would give 8, and are refused rather
    // than read out of step.
    if (blockAlign != channels_ * bytesPerSample_)
    {
        error = path_ + ": the format chunk is inconsistent (" + std::to_string(channels_) + " channels of "
                + std::to_string(bits) + " bits in frames of " + std::to_string(blockAlign) + " bytes)";
        return false;
    }
    const std::uint64_t frameBytes = static_cast<std::uint64_t>(channels_) * bytesPerSample_;
    // The chunk's own size serves as the claimed frame count, so a file cut short gets a note that
    // compares the claim with what is there.
    return finish(dataStart, sized, dataBytes, sized ? std::optional(dataBytes / frameBytes) : std::nullopt, fileSize,
                  "data", error);
}

// Works like openWav, but in big-endian order and with a frame count of its own from the common
// chunk, which finish() weighs against the sound chunk and the file.
bool AudioFileReader::openAiff(std::uint64_t fileSize, bool compressed, std::string& error)
{
    bool haveCommon = false, haveSound = false, sized = true;
    std::uint32_t claimed = 0;
    int bits = 0;
    Encoding encoding = Encoding::PcmBig;
    std::string compression;
    std::uint64_t dataStart = 0, dataBytes = 0;
    bool damaged = false;
    Overrun overrun;
    const bool walked = walkChunks(in_, fileSize, true, overrun, [&](const unsigned char* chunk, std::uint64_t& size, std::uint64_t available) {
        if (std::memcmp(chunk, "COMM", 4) == 0)
        {
            unsigned char c[22] = {};
            // Channels (2 bytes), frame count (4), sample size (2) and rate (10) make 18; AIFC
            // adds the 4 characters of its compression type.
            const std::uint64_t wanted = compressed ? 22 : 18;
            if (!readChunkStart(c, wanted, wanted, size, available, "common", error))
            {
                damaged = true;
                return false;
            }
            channels_ = be16(c);
            claimed = be32(c + 2);
            bits = be16(c + 6);
            rate_ = extended(c + 8);
            if (compressed)
            {
                compression.assign(reinterpret_cast<const char*>(c + 18), 4);
                // "sowt" is PCM with its bytes in little-endian order; "NONE" and "twos" keep the
                // big-endian default.
                if (compression == "sowt")
                    encoding = Encoding::PcmLittle;
                else if (compression == "fl32" || compression == "FL32")
                    encoding = Encoding::FloatBig;
                else if (compression == "fl64" || compression == "FL64")
                {
                    // 64-bit floats whatever the sample size says: refused as such below.
                    encoding = Encoding::FloatBig;
                    bits = 64;
                }
                else if (compression != "NONE" && compression != "twos")
                {
                    error = path_ + " is compressed (\"" + compression + "\"), which the tools don't read; they read "
                            + kReadable;
                    damaged = true;
                    return false;
                }
            }
            haveCommon = true;
        }
        else if (std::memcmp(chunk, "SSND", 4) == 0)
        {
            unsigned char d[8] = {};
            if (available < 8 || !in_.read(reinterpret_cast<char*>(d), 8))
            {
                error = path_ + ": the header is truncated";
                damaged = true;
                return false;
            }
            const std::uint64_t offset = be32(d);
            // The stream stands 8 bytes into the chunk here. With the body at byte 54 and an
            // offset of 0, the sound starts at 62.
            dataStart = static_cast<std::uint64_t>(in_.tellg()) + offset;
            // The chunk holds its offset and block size, then the data; a size of 0 (or
            // the largest) is one a writer never filled in: the data runs to the end of
            // the file, which the walk then doesn't look past.
            streamed_ = size == 0xffffffffu;
            sized = size != 0 && !streamed_;
            // A size of 4008 with an offset of 0 leaves 4000 bytes of sound. A chunk too small for
            // its own offset counts as empty, where the subtraction would otherwise wrap to a huge
            // number.
            dataBytes = sized && size >= 8 + offset ? size - 8 - offset : 0;
            haveSound = true;
            if (!sized)
                return false;
        }
        return !(haveCommon && haveSound);
    });
    if (damaged)
        return false;
    if (!walked)
        return tooManyChunks(error);
    if (!haveCommon || !haveSound)
    {
        // Names the chunk that ended the walk, since the one being sought may lie behind it.
        if (overrun.found)
            return lyingChunk(overrun.id, overrun.size, overrun.available, haveCommon ? "\"SSND\"" : "common", error);
        error = path_ + (haveCommon ? " holds no audio data (no \"SSND\" chunk)"
                                    : " has no common chunk (a damaged or truncated file)");
        return false;
    }
    unsignedBytes_ = false;
    if (!setEncoding(encoding, bits, error) || !checkShape(error))
        return false;
    // A frame count of 0 is one a writer never filled in, or an empty file: the sound
    // chunk (or the file) says which.
    return finish(dataStart, sized, dataBytes, claimed > 0 ? std::optional<std::uint64_t>(claimed) : std::nullopt,
                  fileSize, "sound", error);
}

// The result is always false, so that a caller can return it directly; tooManyChunks does the
// same.
bool AudioFileReader::lyingChunk(const unsigned char* id, std::uint64_t size, std::uint64_t available,
                                 const char* sought, std::string& error) const
{
    error = path_ + ": " + chunkNamed(id) + " claims " + std::to_string(size) + " bytes, but the file holds "
            + std::to_string(available) + " after its header, so the chunks past it can't be found: no " + sought
            + " chunk comes before it (a damaged file)";
    return false;
}

bool AudioFileReader::tooManyChunks(std::string& error) const
{
    error = path_ + ": more than " + std::to_string(kMostChunks) + " chunks before its format and its audio (a damaged file)";
    return false;
}

bool AudioFileReader::setEncoding(Encoding encoding, int bits, std::string& error)
{
    const bool isFloat = encoding == Encoding::FloatLittle || encoding == Encoding::FloatBig;
    // Float is accepted at 32 bits only, which is how the 64 that openAiff sets for "fl64" ends in
    // a message naming 64-bit float samples.
    if (isFloat ? bits != 32 : (bits != 8 && bits != 16 && bits != 24 && bits != 32))
    {
        error = path_ + " holds " + std::to_string(bits) + "-bit " + (isFloat ? "float" : "PCM")
                + " samples, which the tools don't read; they read " + kReadable;
        return false;
    }
    encoding_ = encoding;
    bytesPerSample_ = bits / 8;
    return true;
}

// The rate test is written as a negated "within range" so that a NaN rate, which fails every
// comparison, is refused too.
bool AudioFileReader::checkShape(std::string& error) const
{
    if (channels_ < 1)
        error = path_ + ": the header gives no channels";
    else if (channels_ > kMaxChannels)
        error = path_ + ": the header claims " + std::to_string(channels_) + " channels; the tools read at most "
                + std::to_string(kMaxChannels);
    else if (!(rate_ >= kMinSampleRate && rate_ <= kMaxSampleRate))
        error = path_ + ": its sample rate, " + (std::isfinite(rate_) ? rateText(rate_) + " Hz" : "not a number")
                + ", is outside " + rateText(kMinSampleRate)
                + " to " + rateText(kMaxSampleRate) + " Hz";
    else
        return true;
    return false;
}

// Sets how many frames can be read: the least of what the header claims, what the chunk holds and
// what the file holds. A stereo 16-bit file that claims 1000 frames but has 2400 bytes after its
// header gets 600 frames, and a note giving both numbers.
bool AudioFileReader::finish(std::uint64_t dataStart, bool sized, std::uint64_t dataBytes,
                             std::optional<std::uint64_t> claimed, std::uint64_t fileSize, const std::string& chunk,
                             std::string& error)
{
    const std::uint64_t frameBytes = static_cast<std::uint64_t>(channels_) * bytesPerSample_;
    // An AIFF offset can put the start past the end of the file; that counts as no frames instead
    // of wrapping. Bytes that don't fill a whole frame are dropped by the division.
    const std::uint64_t inFile = (fileSize > dataStart ? fileSize - dataStart : 0) / frameBytes;
    const std::uint64_t inChunk = sized ? dataBytes / frameBytes : inFile;
    const std::uint64_t present = std::min(inChunk, inFile);
    dataStart_ = dataStart;
    frames_ = claimed ? std::min(*claimed, present) : present;
    // Without a claim it equals the frames found, so the note about a shortfall can't apply.
    claimedFrames_ = claimed ? *claimed : frames_;
    if (claimedFrames_ > frames_)
        lengthNote_ = path_ + ": the header claims " + std::to_string(claimedFrames_) + " frames; the "
                      + (inChunk < inFile ? chunk + " chunk" : std::string("file")) + " holds "
                      + std::to_string(frames_) + ", which are read";
    else if (!sized)
        lengthNote_ = path_ + ": the header gives no length ("
                      + (streamed_ ? "\"to the end of the stream\", as a streaming writer leaves it"
                                   : "as a recording that never finished leaves it")
                      + "), so the file is read to its end: " + std::to_string(frames_) + " frames";
    else if (!claimed && frames_ > 0)
        lengthNote_ = path_ + ": the header gives no frame count, so the " + chunk + " chunk is read to its end: "
                      + std::to_string(frames_) + " frames";
    // Only when no note was made above: an empty result is then not explained by a cut or
    // unfinished file.
    if (frames_ == 0 && lengthNote_.empty())
        lengthNote_ = path_ + ": it holds no frames (its " + chunk + " chunk is empty)";
    // The limit applies to the frames present, so a short file with a wildly inflated claim is
    // still read.
    if (frames_ > kMaxFrames)
    {
        error = path_ + " is longer than the tools take (an hour at 192 kHz, " + std::to_string(kMaxFrames)
                + " frames)";
        return false;
    }
    return true;
}

// Reads the whole file from its first frame, whatever was read before; each destination used must
// have room for all its frames.
template <typename Sample>
bool AudioFileReader::read(Sample* const* destinations, int count, std::string& error)
{
    position_ = 0;
    return readNext(destinations, count, frames_, error);
}

// Goes on from where the last call stopped and writes from index 0 of each destination. Asking for
// more than is left is refused before anything is read.
template <typename Sample>
bool AudioFileReader::readNext(Sample* const* destinations, int count, std::uint64_t frames, std::string& error)
{
    // `position_` doesn't pass `frames_`, thanks to this very test, so the subtraction can't wrap.
    if (frames > frames_ - position_)
    {
        error = "can't read " + path_ + ": past its end";
        return false;
    }
    // Destinations past the file's channels are left untouched, and channels past `count` are
    // skipped over.
    count = std::min(count, channels_);
    const size_t frameBytes = static_cast<size_t>(channels_) * static_cast<size_t>(bytesPerSample_);
    // Read in pieces of about a megabyte, never more than the frames the file holds.
    const std::uint64_t kFramesPerPiece = std::max<std::uint64_t>(1, (std::uint64_t{1} << 20) / frameBytes);
    if (piece_.empty())
        piece_.resize(static_cast<size_t>(std::max<std::uint64_t>(1, std::min(kFramesPerPiece, frames_))) * frameBytes);
    // Taken from the buffer, which is smaller than a full piece for a short file. Stereo at 24
    // bits has 6-byte frames, so a full piece is 174762 of them.
    const std::uint64_t perPiece = piece_.size() / frameBytes;
    // The position is sought again on each call, after clearing the flags that an earlier failed
    // read may have left.
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(dataStart_ + position_ * frameBytes));
    for (std::uint64_t done = 0; done < frames;)
    {
        const auto n = static_cast<size_t>(std::min(perPiece, frames - done));
        if (!in_.read(reinterpret_cast<char*>(piece_.data()), static_cast<std::streamsize>(n * frameBytes)))
        {
            error = "can't read " + path_ + ": it ended early";
            return false;
        }
        for (int c = 0; c < count; ++c)
        {
            // The samples are interleaved: channel `c` starts `c` samples into the first frame and
            // recurs every `frameBytes`.
            const unsigned char* p = piece_.data() + static_cast<size_t>(c) * static_cast<size_t>(bytesPerSample_);
            Sample* out = destinations[c] + done;
            for (size_t f = 0; f < n; ++f, p += frameBytes)
            {
                double v = 0.0;
                const bool little = encoding_ == Encoding::PcmLittle || encoding_ == Encoding::FloatLittle;
                if (encoding_ == Encoding::FloatLittle || encoding_ == Encoding::FloatBig)
                {
                    // The bits are assembled in the file's byte order and copied into a float
                    // unchanged, so infinities and NaN come through as they are.
                    const std::uint32_t u = little ? le32(p) : be32(p);
                    float x;
                    std::memcpy(&x, &u, sizeof x);
                    v = x;
                }
                else if (bytesPerSample_ == 1)
                    v = unsignedBytes_ ? (p[0] - 128) / 128.0 : static_cast<std::int8_t>(p[0]) / 128.0;
                else if (bytesPerSample_ == 2)
                    v = static_cast<std::int16_t>(little ? le16(p) : be16(p)) / 32768.0;
                else if (bytesPerSample_ == 3)
                {
                    std::int32_t s = little ? (p[0] | (p[1] << 8) | (p[2] << 16)) : ((p[0] << 16) | (p[1] << 8) | p[2]);
                    // Extends the sign of a 24-bit sample by hand: 0x800000 becomes -8388608 and
                    // so -1.0, while 0x7fffff stays just under 1.0. The integer formats all scale
                    // this way, with -1.0 reachable and +1.0 not.
                    if ((s & 0x800000) != 0)
                        s -= 0x1000000;
                    v = s / 8388608.0;
                }
                else
                    v = static_cast<std::int32_t>(little ? le32(p) : be32(p)) / 2147483648.0;
                out[f] = static_cast<Sample>(v);
            }
        }
        done += n;
        // Moves on piece by piece, so after a failure it stands behind the last piece that was
        // decoded.
        position_ += n;
    }
    return true;
}

// The template bodies live in this source file, so other sources can link only the sample types
// instantiated here; a new type needs its own lines.
template bool AudioFileReader::read<float>(float* const*, int, std::string&);
template bool AudioFileReader::read<double>(double* const*, int, std::string&);
template bool AudioFileReader::readNext<float>(float* const*, int, std::uint64_t, std::string&);
template bool AudioFileReader::readNext<double>(double* const*, int, std::uint64_t, std::string&);

std::string ChannelDifference::note(const std::string& path, double rate, const std::string& who) const
{
    char from[48];
    // A frame number over the rate: frame 24000 at 48000 Hz prints as "0.500 s".
    std::snprintf(from, sizeof from, "%.3f s", static_cast<double>(first_.value_or(0)) / rate);
    return path + ": its two channels differ (from " + from + "); " + who
           + " plays one input channel, the mean of the two, (L+R)/2: what only one channel holds plays 6 dB "
             "lower, and what they hold in opposite phase cancels";
}

std::string droppedChannelsNote(const std::string& path, int channels)
{
    return path + " has " + std::to_string(channels) + " channels: the first two are read, the others dropped";
}

// A single infinity or NaN marks the whole measurement as not finite, and is kept out of the peak.
void PeakMeter::add(double sample)
{
    if (!std::isfinite(sample))
        finite_ = false;
    else
        magnitude_ = std::max(magnitude_, std::abs(sample));
}

std::string PeakMeter::text() const
{
    if (!finite_)
        return "not a finite number";
    // Tested before the logarithm, which is minus infinity at a peak of 0. A peak of 1.0 gives
    // "0.0 dBFS" and one of 0.5 gives "-6.0 dBFS".
    if (silent())
        return "silence (every sample is 0)";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f dBFS", 20.0 * std::log10(magnitude_));
    return text;
}

// The sizes in the header have 32 bits, so header and samples together must fit them: for stereo
// (4294967295 - 80) / 8 = 536870901 frames. A channel count below 1 is taken as 1, because begin()
// calls this before it has checked the count.
std::uint64_t FloatWavWriter::maxFrames(int channels)
{
    constexpr std::uint64_t kHeaderBytes = 12 + 8 + 40 + 8 + 4 + 8;
    return (0xffffffffull - kHeaderBytes) / (4u * static_cast<std::uint64_t>(std::max(channels, 1)));
}

namespace
{
// The header of a float WAV of `frames` frames, or of a length not given (its sizes and
// frame count at their largest) when `frames` is empty.
std::vector<unsigned char> floatWavHeader(int channels, std::optional<std::uint64_t> frames, double rate)
{
    const std::uint64_t frameBytes = 4u * static_cast<std::uint64_t>(channels);
    // Must equal the bytes put below and the same sum in maxFrames: 12 for the file, 8 + 40 for
    // the format, 8 + 4 for the frame count and 8 for the data chunk's header.
    constexpr std::uint64_t kHeaderBytes = 12 + 8 + 40 + 8 + 4 + 8;
    constexpr std::uint32_t kNoLength = 0xffffffffu;
    const auto wavRate = static_cast<std::uint32_t>(std::lround(rate));
    // The largest value is what openWav takes as data that runs to the end of the file.
    const auto sized = [&](std::uint64_t value) { return frames ? static_cast<std::uint32_t>(value) : kNoLength; };
    const std::uint64_t dataBytes = frames.value_or(0) * frameBytes;
    std::vector<unsigned char> header;
    header.reserve(kHeaderBytes);
    put(header, "RIFF");
    // Counts what follows this field, hence the 8 bytes less: 1000 stereo frames are 8000 bytes of
    // samples, and the size is 8072.
    put(header, sized(kHeaderBytes - 8 + dataBytes), 4);
    put(header, "WAVE");
    put(header, "fmt ");
    put(header, 40, 4);
    put(header, 0xfffe, 2); // the extensible format
    put(header, static_cast<std::uint32_t>(channels), 2);
    put(header, wavRate, 4);
    put(header, static_cast<std::uint32_t>(wavRate * frameBytes), 4);
    put(header, static_cast<std::uint32_t>(frameBytes), 2);
    put(header, 32, 2);
    put(header, 22, 2); // the extension's size
    put(header, 32, 2); // valid bits
    // With more than two channels the mask is 0, which assigns them to no speakers.
    put(header, channels == 1 ? 0x4u : channels == 2 ? 0x3u : 0u, 4); // front centre; front left and right
    static constexpr unsigned char kFloatSubFormat[16] = { 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                           0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71 };
    header.insert(header.end(), std::begin(kFloatSubFormat), std::end(kFloatSubFormat));
    put(header, "fact");
    put(header, 4, 4);
    put(header, sized(frames.value_or(0)), 4);
    put(header, "data");
    put(header, sized(dataBytes), 4);
    return header;
}
} // namespace

// With the length given up front, append refuses more frames than this and finish refuses fewer.
bool FloatWavWriter::start(OutputFile& out, int channels, std::uint64_t frames, double rate, std::string& error)
{
    return begin(out, channels, frames, rate, error);
}

// For a length not known yet: append takes up to the most a WAV can hold, and finish settles the
// header.
bool FloatWavWriter::start(OutputFile& out, int channels, double rate, std::string& error)
{
    return begin(out, channels, std::nullopt, rate, error);
}

// Resets the counts, so one writer can serve several outputs in turn. A stream gets the header
// without lengths even when they are known, but a given length is still enforced.
bool FloatWavWriter::begin(OutputFile& out, int channels, std::optional<std::uint64_t> frames, double rate,
                           std::string& error)
{
    // Only the address is kept, so `out` must live until finish() has returned.
    out_ = &out;
    channels_ = channels;
    rate_ = rate;
    sized_ = frames.has_value();
    frames_ = frames.value_or(maxFrames(channels));
    written_ = nonFinite_ = firstNonFinite_ = 0;
    peak_ = PeakMeter();
    if (channels < 1 || channels > 65535 || frames_ > maxFrames(channels))
    {
        error = "can't write " + out.path() + ": too long for a WAV file";
        return false;
    }
    // A length known only at the end is written there into a file's header.
    const auto header = floatWavHeader(channels, out.isStream() ? std::nullopt : frames, rate);
    return out.write(header.data(), header.size(), error);
}

// Takes `frames` frames from index `first` of each channel's buffer, so a caller can pass
// successive ranges of one long buffer. `written_` grows only once all of them are out.
template <typename Sample>
bool FloatWavWriter::append(const Sample* const* data, std::uint64_t first, std::uint64_t frames, std::string& error)
{
    // Checked before anything is written: a call that would go too far adds nothing to the output.
    // It also catches a call before start().
    if (out_ == nullptr || written_ + frames > frames_)
    {
        error = "can't write " + (out_ != nullptr ? out_->path() : std::string("the output"))
                + (sized_ ? ": more frames than the header announced" : ": too long for a WAV file");
        return false;
    }
    constexpr std::uint64_t kFramesPerPiece = 8192;
    for (std::uint64_t done = 0; done < frames; done += kFramesPerPiece)
    {
        const std::uint64_t n = std::min(kFramesPerPiece, frames - done);
        piece_.clear();
        for (std::uint64_t f = done; f < done + n; ++f)
            for (int c = 0; c < channels_; ++c)
            {
                const float x = static_cast<float>(data[c][first + f]);
                // Tested after the conversion to float, so it judges the value that is written.
                // The count rises only for non-finite samples, and the first of them fixes the
                // frame that the note names.
                if (!std::isfinite(x) && nonFinite_++ == 0)
                    firstNonFinite_ = written_ + f;
                peak_.add(x);
                std::uint32_t u;
                std::memcpy(&u, &x, sizeof u);
                put(piece_, u, 4);
            }
        if (!out_->write(piece_.data(), piece_.size(), error))
            return false;
    }
    written_ += frames;
    return true;
}

// Required for a file of unknown length, whose header says "no length" until it is rewritten here;
// without this call a reader takes the data to run to the end of the file.
bool FloatWavWriter::finish(std::string& error)
{
    if (out_ != nullptr && !sized_)
    {
        // What went to a stream can't be changed afterwards, so its header stays without a length.
        if (out_->isStream())
            return true;
        const auto header = floatWavHeader(channels_, written_, rate_);
        // The new header is as long as the first one, so it replaces just that and leaves the
        // samples alone.
        return out_->rewrite(0, header.data(), header.size(), error);
    }
    // append already refuses a surplus, so a difference here means too few frames.
    if (out_ != nullptr && written_ == frames_)
        return true;
    error = "can't write " + (out_ != nullptr ? out_->path() : std::string("the output"))
            + ": fewer frames than the header announced";
    return false;
}

std::string FloatWavWriter::nonFiniteNote() const
{
    // The note counts samples over all channels but gives the place as a frame: one bad sample in
    // 1000 stereo frames is "1 of the 2000".
    if (nonFinite_ == 0)
        return {};
    return std::to_string(nonFinite_) + " of the " + std::to_string(written_ * static_cast<std::uint64_t>(channels_))
           + " output samples are not finite numbers (the first at frame " + std::to_string(firstNonFinite_) + ")";
}

template bool FloatWavWriter::append<float>(const float* const*, std::uint64_t, std::uint64_t, std::string&);
template bool FloatWavWriter::append<double>(const double* const*, std::uint64_t, std::uint64_t, std::string&);

template <typename Sample>
bool writeFloatWav(OutputFile& out, const Sample* const* channels, int count, std::uint64_t frames, double rate,
                   std::string& error, std::string* nonFiniteNote)
{
    FloatWavWriter writer;
    // The steps stop at the first failure, which leaves its message in `error`.
    const bool ok = writer.start(out, count, frames, rate, error) && writer.append(channels, 0, frames, error)
                    && writer.finish(error);
    // Filled in after a failure as well, and set to empty when the samples were all finite, so the
    // caller's earlier text doesn't remain.
    if (nonFiniteNote != nullptr)
        *nonFiniteNote = writer.nonFiniteNote();
    return ok;
}

template bool writeFloatWav<float>(OutputFile&, const float* const*, int, std::uint64_t, double, std::string&,
                                   std::string*);
template bool writeFloatWav<double>(OutputFile&, const double* const*, int, std::uint64_t, double, std::string&,
                                    std::string*);
} // namespace velvane::io
