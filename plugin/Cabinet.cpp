// User impulse responses and the hand-over of the chosen cabinet to the convolution.

#include "plugin/PluginProcessor.h"

#include "dsp/CabinetIr.h"
#include "plugin/ImpulseResponseFile.h"
#include "plugin/ParamIDs.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
// Bounds of what an impulse-response file may claim in its header. Anything outside is
// a damaged or hostile file, refused before a buffer is sized from it.
constexpr double kMinFileSampleRate = 1000.0;
constexpr double kMaxFileSampleRate = 768000.0;
// The readers stage interleaved frames in a fixed 5760-byte buffer and stall on frames
// larger than that; 64 channels of 64-bit samples stay well inside it.
constexpr unsigned int kMaxFileChannels = 64;

constexpr int kCustomCabIndex = 4;

juce::uint32 readUInt32(const unsigned char* p, bool littleEndian)
{
    return littleEndian ? juce::ByteOrder::littleEndianInt(p) : juce::ByteOrder::bigEndianInt(p);
}

// Walks the chunk list of a RIFF/RF64 (little-endian) or FORM (big-endian) file and
// checks that every chunk the container declares fits inside the file. The format
// readers size metadata buffers from these lengths before reading, so a tiny file that
// declares a chunk of gigabytes is refused here. Files of other kinds pass unchecked
// and are left to the readers.
bool chunkSizesFitFile(const juce::File& file)
{
    juce::FileInputStream in(file);
    if (in.failedToOpen())
        return false;

    const juce::int64 total = in.getTotalLength();
    unsigned char header[12];
    if (total < 12 || in.read(header, 12) != 12)
        return true;

    const bool riff = std::memcmp(header, "RIFF", 4) == 0;
    const bool rf64 = std::memcmp(header, "RF64", 4) == 0;
    const bool form = std::memcmp(header, "FORM", 4) == 0;
    if (! (riff || rf64 || form))
        return true;

    const bool little = ! form;
    const juce::uint32 containerSize = readUInt32(header + 4, little);
    // RF64 keeps its real sizes in a "ds64" chunk and writes 0xFFFFFFFF here.
    const juce::int64 end = (rf64 && containerSize == 0xFFFFFFFFu)
                                ? total
                                : std::min<juce::int64>(total, 8 + (juce::int64) containerSize);

    juce::int64 pos = 12;
    while (pos + 8 <= end)
    {
        unsigned char chunk[8];
        if (! in.setPosition(pos) || in.read(chunk, 8) != 8)
            return false;

        const juce::uint32 size = readUInt32(chunk + 4, little);
        if (rf64 && size == 0xFFFFFFFFu)
            break; // its length is in "ds64"; the reader's length is checked afterwards
        if (pos + 8 + (juce::int64) size > total)
            return false;

        pos += 8 + (juce::int64) size + (size & 1u);
    }
    return true;
}

} // namespace

namespace velvane
{
juce::String readImpulseResponseFile(juce::AudioFormatManager& formats, const juce::File& file,
                                     juce::AudioBuffer<float>& response, double& rate)
{
    if (file.isDirectory())
        return "it is a folder";
    if (! file.existsAsFile())
        return "file not found";
    if (file.getSize() == 0)
        return "it is empty";
    if (! chunkSizesFitFile(file))
        return "its header claims more data than the file holds";

    std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(file));
    if (reader == nullptr)
        return "it is not a WAV or AIFF file in an encoding the plug-in reads (PCM of up to 32 bits or 32-bit float)";

    const unsigned int channels = reader->numChannels;
    const double fileRate = reader->sampleRate;
    const juce::int64 length = reader->lengthInSamples;

    if (length <= 0)
        return "it holds no samples";
    if (channels < 1 || channels > kMaxFileChannels)
        return "it has " + juce::String(channels) + " channels (at most " + juce::String(kMaxFileChannels) + ")";
    if (! (fileRate >= kMinFileSampleRate && fileRate <= kMaxFileSampleRate))
        return "its sample rate, " + juce::String(fileRate) + " Hz, is outside " + juce::String(kMinFileSampleRate)
               + " to " + juce::String(kMaxFileSampleRate) + " Hz";

    // A header that claims more frames than the file's bytes can hold is damaged: the
    // readers would pad the missing part with silence and report success.
    const juce::int64 bytesPerFrame = (juce::int64) channels * std::max(8, (int) reader->bitsPerSample) / 8;
    if (length > file.getSize() / std::max<juce::int64>(1, bytesPerFrame))
        return "its header claims more frames than the file holds";

    const int count = (int) std::min<juce::int64>(length, (juce::int64) fileRate);
    const int used = (int) std::min(2u, channels);

    juce::AudioBuffer<float> source(used, count);
    source.clear();
    if (! reader->read(source.getArrayOfWritePointers(), used, 0, count))
        return "it can't be read to its end";

    juce::AudioBuffer<float> mono(1, count);
    if (used == 2)
    {
        mono.copyFrom(0, 0, source, 0, 0, count);
        mono.addFrom(0, 0, source, 1, 0, count);
        mono.applyGain(0.5f);
    }
    else
    {
        mono.copyFrom(0, 0, source, 0, 0, count);
    }

    // Refuses NaN and infinite samples.
    if (! normaliseIrLoudness(mono.getWritePointer(0), count, fileRate))
        return "it holds samples that are not finite numbers";

    // Nothing but silence would mute the cabinet stage; there is no response to use.
    if (! (mono.getMagnitude(0, 0, count) > 0.0f))
        return "it holds nothing but silence";

    response = std::move(mono);
    rate = fileRate;
    return {};
}
} // namespace velvane

namespace
{
void setParameterPlain(juce::AudioProcessorValueTreeState& tree, const juce::String& id, float plain)
{
    if (auto* param = tree.getParameter(id))
        param->setValueNotifyingHost(param->convertTo0to1(plain));
}
} // namespace

bool VelvaneProcessor::loadImpulseResponseFile(const juce::File& file)
{
    juce::AudioBuffer<float> response;
    double rate = 0.0;
    bool ok = false;
    try
    {
        ok = velvane::readImpulseResponseFile(formatManager, file, response, rate).isEmpty();
    }
    catch (...)
    {
        ok = false;
    }
    if (! ok)
        return false;

    {
        const juce::ScopedLock lock(irLock);
        customIr = std::move(response);
        customIrSampleRate = rate;
        // The file name up to its last dot ("Room.Mic.B.wav" -> "Room.Mic.B"), whatever
        // the platform's path separator.
        customIrName = file.getFileNameWithoutExtension();
        ++irVersion;
    }

    setStateProperty("irPath", file.getFullPathName());
    setParameterPlain(valueTreeState, ParamIDs::cab, (float) kCustomCabIndex);
    setParameterPlain(valueTreeState, ParamIDs::cabOn, 1.0f);

    applyCabinet();
    return true;
}

void VelvaneProcessor::applyCabinet()
{
    const juce::ScopedLock lock(irLock);

    // Read the choice under the lock, so that of two threads applying at once the later
    // one sees the newer choice, and build under it, so that its response is also the
    // one handed over.
    const float choice = valueTreeState.getRawParameterValue(ParamIDs::cab)->load();
    const int requested = juce::jlimit(0, kCustomCabIndex, (int) std::lround(choice));
    const bool useUser = requested == kCustomCabIndex && customIr.getNumSamples() > 0;
    const int target = useUser ? kCustomCabIndex : (requested == kCustomCabIndex ? 0 : requested);

    if (target == appliedCabIndex && (target != kCustomCabIndex || irVersion == appliedIrVersion))
        return;
    // While the audio thread is still switching to the last response, the choice waits:
    // the timer applies it once that switch is over.
    if (! cabinetConvolution.canLoad())
        return;

    juce::AudioBuffer<float> response;
    double rate = kCabinetIrSampleRate;
    if (useUser)
    {
        response.makeCopyOf(customIr);
        rate = customIrSampleRate;
    }
    else
    {
        auto& ir = builtInIrs[(size_t) target];
        if (ir.empty()) // filled at construction; built here should that not have happened
            ir = buildCabinetIr(target);
        response.setSize(1, (int) ir.size());
        response.copyFrom(0, 0, ir.data(), (int) ir.size());
    }
    if (! cabinetConvolution.load(std::move(response), rate))
        return;

    if (useUser)
        appliedIrVersion = irVersion;
    appliedCabIndex = target;
}

void VelvaneProcessor::handOverCabinetOffline()
{
    // Offline there is no deadline, and the message thread's timer may not run between
    // blocks at all: the choice is applied here, at the block where it changed (or where
    // the switch to the last one has ended), and the switch to it starts with the block.
    applyCabinet();
    cabinetConvolution.claimNewResponse();
}

bool VelvaneProcessor::hasCustomImpulseResponse() const
{
    const juce::ScopedLock lock(irLock);
    return customIr.getNumSamples() > 0;
}

juce::String VelvaneProcessor::getCustomImpulseResponseName() const
{
    const juce::ScopedLock lock(irLock);
    return customIrName;
}

void VelvaneProcessor::getCurrentImpulseResponse(std::vector<float>& samples, double& rate) const
{
    const juce::ScopedLock lock(irLock);
    if (appliedCabIndex == kCustomCabIndex && customIr.getNumSamples() > 0)
    {
        const auto* data = customIr.getReadPointer(0);
        samples.assign(data, data + customIr.getNumSamples());
        rate = customIrSampleRate;
        return;
    }

    const int index = juce::jlimit(0, 3, appliedCabIndex);
    const auto& ir = builtInIrs[(size_t) index];
    samples = ir.empty() ? buildCabinetIr(index) : ir;
    rate = kCabinetIrSampleRate;
}
