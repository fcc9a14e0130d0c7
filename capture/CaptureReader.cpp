/*
 * Turns a .nam file, or text already read from one, into a LoadedCapture whose model is reset and
 * ready to run. loadCaptureFromFile checks the path and size, decodes the bytes and hands the text
 * to loadCaptureFromText, which parses it, builds the model, copies the metadata, picks the run
 * rate and settles the playback loudness. Those steps depend on their order: the rate must be
 * known before the reset, and the reset done before the loudness is measured. A failure in either
 * gives a null pointer and a message in error, which is left untouched on success.
 */
#include "capture/CaptureReader.h"

#include "capture/CaptureLoudness.h"
#include "nam/dsp.h"
#include "nam/model_file.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace oanam
{

namespace
{

// The block size every capture model is prepared for; the capture engine never
// hands it more.
constexpr int kCaptureBlockSize = 512;

bool rateInRange(double rate) noexcept
{
    return rate >= kMinCaptureSampleRate && rate <= kMaxCaptureSampleRate; // false for NaN
}

// Reports by throwing, so it belongs inside the try block of loadCaptureFromText, which turns the
// text into the error message. The argument what opens the sentence, as in "The host sample rate
// of ...".
void requireRateInRange(double rate, const char* what)
{
    if (!rateInRange(rate))
    {
        char text[160];
        std::snprintf(text, sizeof(text), "%s sample rate of %g Hz is out of range (%g to %g Hz)", what, rate,
                      kMinCaptureSampleRate, kMaxCaptureSampleRate);
        throw std::runtime_error(text);
    }
}

// The file name without its extension: the part after the last separator, cut
// before the last point within it.
juce::String fileNameFromPath(const juce::String& path)
{
    // Looks for '/' as well as the platform's own separator, so both kinds work on Windows. With
    // neither present the index is -1 and the whole path is taken as the name.
    const int slash = juce::jmax(path.lastIndexOfChar('/'), path.lastIndexOfChar(juce::File::getSeparatorChar()));
    const juce::String name = path.substring(slash + 1);
    // Searching the name alone keeps points in folder names out of it: "a.b/amp.v2.nam" gives
    // "amp.v2".
    const int dot = name.lastIndexOfChar('.');
    return dot >= 0 ? name.substring(0, dot) : name;
}

// An exception's text as juce::String. Parse errors can quote the offending
// bytes, which need not be valid UTF-8; those bytes are shown as '?'.
juce::String messageText(const char* what)
{
    const auto length = static_cast<int>(std::strlen(what));
    if (juce::CharPointer_UTF8::isValidString(what, length))
        return juce::String::fromUTF8(what, length);
    juce::String text;
    for (int i = 0; i < length; ++i)
    {
        // Unsigned, so that bytes from 0x80 up do not turn negative and pass as ASCII. Once the
        // text is invalid, its well-formed multi-byte characters become '?' too, one per byte.
        const auto byte = static_cast<unsigned char>(what[i]);
        text += byte < 0x80 ? static_cast<juce::juce_wchar>(byte) : static_cast<juce::juce_wchar>('?');
    }
    return text;
}

} // namespace

// NaN is handled first because a clamp cannot order it; it arrives here when estimateLoudness
// measures a model that outputs NaN. Infinities end at the nearer limit.
double boundPlaybackLoudness(double loudness) noexcept
{
    if (std::isnan(loudness))
        return kDefaultPlaybackLoudness;
    return juce::jlimit(kMinPlaybackLoudness, kMaxPlaybackLoudness, loudness);
}

// Defined here, after nam/dsp.h, because destroying a unique_ptr to nam::DSP needs the complete
// type.
LoadedCapture::LoadedCapture() = default;
LoadedCapture::~LoadedCapture() = default;

// Metadata that is not an object, a missing key and a value of another type all give an empty
// string, so the caller cannot tell them from an empty entry.
juce::String readMetadataString(const nlohmann::json& metadata, const char* key)
{
    if (!metadata.is_object())
        return {};
    const auto it = metadata.find(key);
    if (it == metadata.end() || !it->is_string())
        return {};
    const auto& text = it->get_ref<const std::string&>();
    return juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
}

// Integers and fractions both count as numbers; a number written in quotes does not, and gives no
// value.
std::optional<double> readMetadataNumber(const nlohmann::json& metadata, const char* key)
{
    if (!metadata.is_object())
        return std::nullopt;
    const auto it = metadata.find(key);
    if (it == metadata.end() || !it->is_number())
        return std::nullopt;
    return it->get<double>();
}

std::unique_ptr<LoadedCapture> loadCaptureFromFile(const juce::String& path, double hostSampleRate,
                                                   juce::String& error)
{
    // Relative paths are refused before a juce::File is built, since its constructor expects an
    // absolute one.
    if (path.isEmpty() || !juce::File::isAbsolutePath(path))
    {
        error = "File not found";
        return nullptr;
    }
    const juce::File file(path);
    if (!file.existsAsFile())
    {
        error = "File not found";
        return nullptr;
    }
    if (file.getSize() > kMaxCaptureFileBytes)
    {
        error = "That file is too big to be a .nam capture";
        return nullptr;
    }

    // Read at most one byte more than the limit, so that a file that grows
    // after the size check, a pipe or a device cannot get past it. A file that
    // cannot be opened reads as empty text, which the parser then refuses.
    juce::String text;
    {
        juce::MemoryOutputStream bytes;
        juce::FileInputStream in(file);
        if (in.openedOk())
            bytes.writeFromInputStream(in, kMaxCaptureFileBytes + 1);
        // The one extra byte is what shows the excess: a file of exactly the limit passes, and one
        // byte more is refused.
        if (static_cast<std::int64_t>(bytes.getDataSize()) > kMaxCaptureFileBytes)
        {
            error = "That file is too big to be a .nam capture";
            return nullptr;
        }
        // Decoded as the framework decodes text files (UTF-8, or UTF-16 with a mark).
        text = bytes.toString();
    }
    // No saved loudness is passed on, so a capture loaded from a file is always measured.
    return loadCaptureFromText(text, path, hostSampleRate, std::nullopt, error);
}

// With savedLoudness set, the measuring run is skipped. An empty path is allowed; the file name
// then becomes "Capture".
std::unique_ptr<LoadedCapture> loadCaptureFromText(const juce::String& fileText, const juce::String& path,
                                                   double hostSampleRate, std::optional<double> savedLoudness,
                                                   juce::String& error)
{
    try
    {
        auto capture = std::make_unique<LoadedCapture>();
        capture->fileText = fileText;
        capture->hostSampleRate = hostSampleRate;
        capture->path = path;
        capture->fileName = path.isNotEmpty() ? fileNameFromPath(path) : juce::String("Capture");

        // Views fileText's own buffer without copying it, so fileText must stay alive and
        // unchanged while it is parsed.
        const std::string_view utf8(fileText.toRawUTF8(), fileText.getNumBytesAsUTF8());
        const nlohmann::json document = nam::parse_model_document(utf8);

        // Built without warm-up; the model warms up once, at its run rate, below.
        nam::ModelFileRecord record;
        std::unique_ptr<nam::DSP> model = nam::load_model_from_json(document, record, false);
        if (model == nullptr)
        {
            error = "Not a .nam capture this version can read";
            return nullptr;
        }
        // estimateLoudness passes one channel pointer each way, so a model with more channels
        // would read past them.
        if (model->InputChannels() != 1 || model->OutputChannels() != 1)
        {
            error = "Only mono captures are supported";
            return nullptr;
        }

        capture->architecture = juce::String::fromUTF8(record.architecture.data(),
                                                       static_cast<int>(record.architecture.size()));
        const nlohmann::json& meta = record.metadata;
        capture->gearType = readMetadataString(meta, "gear_type");
        capture->gearMake = readMetadataString(meta, "gear_make");
        capture->gearModel = readMetadataString(meta, "gear_model");
        capture->toneType = readMetadataString(meta, "tone_type");
        capture->modeledBy = readMetadataString(meta, "modeled_by");
        capture->loudness = readMetadataNumber(meta, "loudness");
        capture->inputLevelDbu = readMetadataNumber(meta, "input_level_dbu");
        capture->outputLevelDbu = readMetadataNumber(meta, "output_level_dbu");
        capture->name = readMetadataString(meta, "name");

        // The file name wins over the name inside the file: "Lead.nam" holding the name "Bright"
        // is displayed as "Lead", and describeCapture then lists "Bright" separately.
        if (path.isNotEmpty())
            capture->displayName = capture->fileName;
        else
            capture->displayName = capture->name.isNotEmpty() ? capture->name : capture->fileName;

        const double expected = model->ExpectedSampleRate();
        // NaN needs its own test because it fails the comparison with zero; it is then refused as
        // out of range. Zero or a negative rate counts as not stated and becomes 48000 below.
        if (expected > 0.0 || std::isnan(expected))
            requireRateInRange(expected, "The capture's");
        capture->sampleRate = expected > 0.0 ? expected : 48000.0;

        // A 44100 Hz capture in a 48000 Hz host runs at 44100 with resample set, unless its model
        // adapts to the rate. A difference below 1 Hz counts as equal.
        if (model->AdaptsToSampleRate() || std::abs(capture->sampleRate - hostSampleRate) < 1.0)
        {
            capture->runSampleRate = hostSampleRate;
            capture->resample = false;
        }
        else
        {
            capture->runSampleRate = capture->sampleRate;
            capture->resample = true;
        }
        // Matters when the model runs at the host's rate; the capture's own rate was either
        // checked above or set to 48000.
        requireRateInRange(capture->runSampleRate, "The host");

        // Has to come before Reset, which is where the warm-up takes place.
        model->SetWarmUpOnReset(true);
        model->Reset(capture->runSampleRate, kCaptureBlockSize);

        if (savedLoudness.has_value())
        {
            // A saved value is bounded like a measured one, so a NaN in it becomes the default.
            capture->playbackLoudness = boundPlaybackLoudness(*savedLoudness);
        }
        else
        {
            // Relies on the reset above, at this same rate and with blocks of 512.
            capture->playbackLoudness = boundPlaybackLoudness(estimateLoudness(*model, capture->runSampleRate));
            // Leave no state of the measurement behind.
            model->Reset(capture->runSampleRate, kCaptureBlockSize);
        }

        // Ownership passes only once everything has succeeded; an earlier return or exception
        // destroys both the model and the half-filled capture.
        capture->model = std::move(model);
        return capture;
    }
    catch (const std::exception& e)
    {
        // Parse errors and the rate errors thrown above both arrive here.
        error = "Couldn't read the capture: " + messageText(e.what());
    }
    catch (...)
    {
        error = "Couldn't read the capture";
    }
    return nullptr;
}

} // namespace oanam
