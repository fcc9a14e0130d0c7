#pragma once
// The records that describe a capture (a ".nam" model file played as the
// CAPTURE amplifier) and the reader that turns a file, or the text of a file,
// into a capture that is built, warmed up and measured, ready to play.
//
// The reader never runs on the audio thread: it reads, parses, builds the
// model, warms it up and measures its loudness. It reports failure as a null
// result plus a message for the user.

#include <juce_core/juce_core.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace nam
{
class DSP;
}

namespace oanam
{

// Largest capture file the reader accepts (64 MiB). Larger files are refused
// without being read past this size plus one byte.
constexpr std::int64_t kMaxCaptureFileBytes = 64ll * 1024 * 1024;

// Sample rates the reader accepts, both the rate a model states and the rate it
// is run at: buffers, the loudness test phrase and warm-up are all sized from
// them, so anything outside this range is refused before anything is sized.
constexpr double kMinCaptureSampleRate = 8000.0;
constexpr double kMaxCaptureSampleRate = 768000.0;

// The loudness the capture engine levels every capture to, and the loudness a
// capture holds until one is known.
constexpr double kDefaultPlaybackLoudness = -18.0;

// Bounds of `playbackLoudness`. The measurement floors at -120 dB for a silent
// capture; levelling from that would boost by about 100 dB. Every loudness the
// reader stores (measured or passed in) is limited to this range, so at the
// -18 dB target the levelling gain lies between +24 dB and -48 dB. A loudness
// that is not a number (a capture that outputs NaN) is stored as the target,
// so it is played without levelling gain.
constexpr double kMinPlaybackLoudness = -42.0;
constexpr double kMaxPlaybackLoudness = 30.0;

// The loudness to store for a measured or saved value: NaN becomes
// kDefaultPlaybackLoudness, anything else is limited to
// [kMinPlaybackLoudness, kMaxPlaybackLoudness] (infinities included).
double boundPlaybackLoudness(double loudness) noexcept;

// The description of a capture.
struct CaptureInfo
{
    juce::String displayName;   // fileName when the capture came with a path, else name, else fileName
    juce::String name;          // metadata "name"
    juce::String fileName;      // file name without extension, or "Capture" without a path
    juce::String path;          // full path given to the reader (may be empty)
    juce::String gearType;      // metadata "gear_type"
    juce::String gearMake;      // metadata "gear_make"
    juce::String gearModel;     // metadata "gear_model"
    juce::String toneType;      // metadata "tone_type"
    juce::String modeledBy;     // metadata "modeled_by"
    juce::String architecture;  // the document's "architecture"
    double sampleRate = 48000.0;           // the model's expected rate, 48000 when it states none
    std::optional<double> loudness;        // metadata "loudness" (recorded only, never used for levelling)
    std::optional<double> inputLevelDbu;   // metadata "input_level_dbu"
    std::optional<double> outputLevelDbu;  // metadata "output_level_dbu"
    double playbackLoudness = kDefaultPlaybackLoudness; // loudness used to level the output, dB
};

// One capture ready to play. Always has exactly one owner, passed on by
// unique_ptr. Members are destroyed in reverse order: the model first, then
// the file text, then the description.
struct LoadedCapture : CaptureInfo
{
    juce::String fileText;            // the whole JSON text of the capture file
    double hostSampleRate = 48000.0;  // host rate the capture was prepared for
    double runSampleRate = 48000.0;   // rate the model runs at
    bool resample = false;            // true when runSampleRate is not the host rate
    std::unique_ptr<nam::DSP> model;  // built, reset for blocks of 512 and warmed up

    LoadedCapture();
    ~LoadedCapture();
    LoadedCapture(const LoadedCapture&) = delete;
    LoadedCapture& operator=(const LoadedCapture&) = delete;
};

// Reads a capture file. On failure returns null and puts the message in
// `error`; on success leaves `error` as it was. Messages:
//   "File not found"                              empty, relative or missing path, or a folder
//   "That file is too big to be a .nam capture"   more than kMaxCaptureFileBytes
//   and every message of loadCaptureFromText.
std::unique_ptr<LoadedCapture> loadCaptureFromFile(const juce::String& path, double hostSampleRate,
                                                   juce::String& error);

// Builds a capture from the text of a capture file. `path` may be empty; it is
// only recorded and used for the names. A `savedLoudness` (from a restored
// state or an earlier load) is used instead of measuring again. Messages:
//   "Not a .nam capture this version can read"    the document gives no model
//   "Only mono captures are supported"            not one input and one output channel
//   "Couldn't read the capture: " + text          any standard exception (JSON syntax,
//                                                 version, weights, architecture, rate out of range...)
//   "Couldn't read the capture"                   any other exception
std::unique_ptr<LoadedCapture> loadCaptureFromText(const juce::String& fileText, const juce::String& path,
                                                   double hostSampleRate, std::optional<double> savedLoudness,
                                                   juce::String& error);

// The metadata string under `key`, or empty when the metadata is not an object,
// lacks the key or holds something other than a string there.
juce::String readMetadataString(const nlohmann::json& metadata, const char* key);
// The metadata number under `key`, or absent when it is missing or not a number.
std::optional<double> readMetadataNumber(const nlohmann::json& metadata, const char* key);

} // namespace oanam
