#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velvane::io
{
class AudioFileReader;
} // namespace velvane::io

// Headless VST3 hosting shared by the render tool and the integration tests: loads the
// built bundle through JUCE's VST3 hosting, as a DAW does.
namespace velvane::host
{
// Keeps JUCE's message manager alive for the hosting calls; create one per process on
// the main thread before loading a plug-in.
struct Session
{
    juce::ScopedJuceInitialiser_GUI juce;
};

// Why `bundle` can't be a VST3 plug-in without loading it (it is missing, or is not
// named as a VST3 bundle is); empty when it may be one.
juce::String bundleProblem(const juce::File& bundle);

// Loads the bundle at `bundle` and returns the instance, or nullptr with `error` set.
std::unique_ptr<juce::AudioPluginInstance> loadPlugin(const juce::File& bundle, double rate, int blockSize,
                                                      juce::String& error);

// Sets the channel layout (1 or 2 in and out) and prepares the instance.
bool prepare(juce::AudioPluginInstance& plugin, int channels, double rate, int blockSize);

// The hosted parameter with the given ID, found by the plug-in's own layout order.
juce::AudioProcessorParameter* findParameter(juce::AudioPluginInstance& plugin, const juce::String& id);

// The normalised value of the plain value `plain` of `param` (a choice or a switch by its
// index): returns what is wrong, with the parameter's range, when `plain` lies outside
// that range or is not a whole number for a choice or a switch; else an empty text. The
// one check of plain values in the tools, for a hosted plug-in and a processor alike.
juce::String normalisePlain(const juce::RangedAudioParameter& param, double plain, float& normalised);

// The plug-in's parameters as its own layout defines them (the plug-in's code, linked
// into the tools): the source of the ranges that plain values are checked against before
// they reach a hosted plug-in, whose hosted parameters know only normalised values. Create
// it once the framework is initialised (after a Session).
class ParameterLayout
{
public:
    ParameterLayout();
    ~ParameterLayout();

    // The parameter with the given ID, or nullptr.
    const juce::RangedAudioParameter* find(const juce::String& id) const;

private:
    struct Holder;
    std::unique_ptr<Holder> holder;
};

// What the tools say of an ID that names no parameter, pointing to the list.
juce::String unknownParameter(const juce::String& id);

// The list of the parameters, one line each after a line of headings: the ID that --set
// takes, the name, the unit, the default and the plain values --set takes (a choice's
// entries by index), as the host sees them through the VST3 boundary (name, unit and the
// default's text), with the plain ranges and defaults of the layout.
juce::String parameterList(juce::AudioPluginInstance& plugin, const ParameterLayout& layout);

// Sets a parameter from its plain value, checked by normalisePlain against the layout.
// Returns false for an unknown ID or a refused value.
bool setPlainValue(juce::AudioPluginInstance& plugin, const juce::String& id, float plain, juce::String& error);

// The normalised value that setPlainValue sets for `plain`, without setting it.
bool normalisedForPlain(juce::AudioPluginInstance& plugin, const juce::String& id, float plain, float& normalised,
                        juce::String& error);

// Sets a normalised value inside a change gesture, as a host's automation does.
void setNormalised(juce::AudioProcessorParameter& param, float normalised);

// A parameter setting as the tools take it on the command line: "ID=VALUE", a known
// parameter ID and a plain number inside the parameter's range, kept normalised.
struct PlainSetting
{
    juce::String id;
    float normalised = 0.0f;
};

// Reads "ID=VALUE" for `option` (as the user wrote it, e.g. "--at 2.5") into `setting`;
// returns what is wrong, naming the option, the text and the parameter's range, when the
// text isn't "ID=VALUE", the ID is unknown or the value is not a plain number that
// normalisePlain takes; else an empty text.
juce::String parsePlainSetting(const ParameterLayout& layout, const juce::String& option, const juce::String& text,
                               PlainSetting& setting);

// Lets the plug-in settle after prepare: two seconds of silence in which the start-up
// transients of its filters die away, with pauses in the first part, so that an instance
// processing in real time also receives whatever it handed to its own threads (a
// response given to the cabinet convolution after preparation, say) before the audio.
void settle(juce::AudioPluginInstance& plugin, int channels, double rate, int blockSize);

// Runs this thread's message loop, as a host's message thread does (the plug-in's timer,
// and what it reports to the host, arrive through it; so do a hosted editor's events),
// until `done` returns true or for about `milliseconds`. Returns whether `done` came
// true. Call it on the thread that created the Session. The one pump of the tools and
// the tests.
bool runMessagesUntil(const std::function<bool()>& done, int milliseconds);

// Runs what waits in this thread's message loop now, without waiting for more (and at
// most a few thousand messages, should more keep coming).
void runPendingMessages();

// Runs `audio` through the plug-in in blocks of `blockSize`, in place.
void process(juce::AudioPluginInstance& plugin, juce::AudioBuffer<float>& audio, int blockSize);

// A change of a parameter at a sample of the audio that `process` runs.
struct ParameterChange
{
    juce::int64 sample = 0;
    juce::AudioProcessorParameter* parameter = nullptr;
    float normalised = 0.0f;
};

// As above, with parameter changes as a host that automates sample-accurately makes them:
// a block in which a change falls is split at its sample and the value is set, with a
// change gesture, between the two calls, so that the plug-in reads it from that sample on.
// Changes at the same sample are set in the order given; changes past the end are not made.
void process(juce::AudioPluginInstance& plugin, juce::AudioBuffer<float>& audio, int blockSize,
             std::vector<ParameterChange> changes);

// The same, block after block, for audio that arrives in pieces: each call runs the next
// block of the whole, in place, the changes that fall in it made at their samples.
class AutomatedRun
{
public:
    AutomatedRun(juce::AudioPluginInstance& plugin, std::vector<ParameterChange> changes);

    // Runs the first `frames` frames of `block` (at most its length), which follow
    // the frames run so far.
    void run(juce::AudioBuffer<float>& block, int frames);

private:
    juce::AudioPluginInstance& plugin_;
    std::vector<ParameterChange> changes_;
    juce::MidiBuffer midi_;
    juce::int64 position_ = 0;
    size_t next_ = 0;
};

// Reads a WAV or AIFF file through the tools' reader (tools/io/AudioFile.h): every
// channel and every frame it holds. Returns false with `error` set when it can't.
bool readAudio(const juce::File& file, juce::AudioBuffer<float>& audio, double& rate, juce::String& error);

// The same from a reader opened on a file: its first `maxChannels` channels.
bool readAudio(io::AudioFileReader& reader, int maxChannels, juce::AudioBuffer<float>& audio, juce::String& error);

// A few seconds of a plucked, guitar-like riff at the given rate (mono), of riffFrames
// frames.
juce::AudioBuffer<float> makeRiff(double rate, double seconds);
int riffFrames(double rate, double seconds);

float peakDb(const juce::AudioBuffer<float>& audio);

// The plug-in's own saved state, edited the way a DAW hands a project's state back:
// the hosted instance's state block is taken apart (the host's VST3 wrapper around the
// plug-in's block), the plug-in's XML is changed and the whole is given back through
// setStateInformation. Each returns false with `error` set when the state can't be read.
std::unique_ptr<juce::XmlElement> getPluginStateXml(juce::AudioPluginInstance& plugin, juce::String& error);

// The files a saved state (as checkSavedState takes it) names for the plug-in to read:
// its impulse response and its capture, each as {what it is, its full path} (the plug-in
// reads no other); none for a state that can't be read.
std::vector<std::pair<juce::String, juce::String>> filesNamedInState(const juce::MemoryBlock& block);
bool setPluginStateXml(juce::AudioPluginInstance& plugin, const juce::XmlElement& xml, juce::String& error);

// Why `block` is not a state that a hosted instance saved (what the render tool writes
// with --state-out and takes with --state-in): empty, truncated, not the hosting's XML
// block, or without a block of this plug-in that the plug-in itself would restore. Empty
// when it is one.
juce::String checkSavedState(const juce::MemoryBlock& block);

// A capture file restored from the state: its path and name as the capture properties
// (so the plug-in reads and measures the file itself), and the amp set to CAPTURE, as
// loading a capture in the editor does. When the plug-in doesn't load it, `error` is the
// capture reader's own reason (capture/CaptureReader.h), as the editor shows it, with a
// failure of the JSON reader said in the file's terms (captureFailure).
bool restoreCapture(juce::AudioPluginInstance& plugin, const juce::File& capture, juce::String& error);

// The capture reader's `reason` for not loading `capture`, with a failure of the JSON
// reader said in the file's own terms (tools/io/ModelFileProblem.h).
juce::String captureFailure(const juce::File& capture, const juce::String& reason);

// An impulse-response file restored from the state: "irPath", with the cabinet set to
// "Custom IR" and switched on, as loading the file in the editor leaves them. A file the
// plug-in's own reader refuses is refused here with its reason, before the state changes.
bool restoreImpulseResponse(juce::AudioPluginInstance& plugin, const juce::File& ir, juce::String& error);

// What the user should know of an impulse response the plug-in takes, each in words
// that follow "FILE: ": that it lasts longer than the second the plug-in plays (the rest
// is cut), and that it is so quiet that, levelled as the plug-in levels it, no input
// brings the cabinet's output up to `silentDb` dBFS. None for one played whole and heard.
juce::StringArray impulseResponseNotes(const juce::File& ir, float silentDb);

// Why the impulse response that the plug-in's state names (its path into `path`) can't
// be played, by the plug-in's own reader ("file not found", "it holds nothing but
// silence"...); empty when the state names none or it plays. The plug-in then plays the
// first built-in cabinet for "Custom IR".
juce::String impulseResponseProblem(juce::AudioPluginInstance& plugin, juce::String& path);

// Applies factory preset `index` through the hosted parameters, as the plug-in does
// itself: every parameter except bypass, quality and inGain goes to the preset's value
// or its default, with a change gesture only where the value moves; then the preset's
// index is stored in the state's "preset" property.
bool applyFactoryPreset(juce::AudioPluginInstance& plugin, int index, juce::String& error);

// The changes a host makes to recall factory preset `index` at `sample`: every hosted
// parameter that the preset (or its default, for what the preset doesn't list) moves
// from its current value, bypass, quality and the input gain excepted, as the plug-in
// snaps and normalises them. Returns false with `error` set for an index outside the list.
bool factoryPresetChanges(juce::AudioPluginInstance& plugin, int index, juce::int64 sample,
                          std::vector<ParameterChange>& changes, juce::String& error);
} // namespace velvane::host
