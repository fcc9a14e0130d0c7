/*
 * Hosts the built plug-in as a VST3 instance for the command-line tools: it loads and prepares it,
 * sets its parameters, runs audio through it and edits its saved state. Plain parameter values are
 * checked and normalised against a ParameterLayout made from the plug-in's own code, then sent to
 * the hosted parameter of the same ID. Audio goes through AutomatedRun, which splits blocks where
 * parameters change. Captures, impulse responses and the preset number go in by reading the hosted
 * state, editing the plug-in's XML inside it and handing the whole back.
 */
#include "tools/render/PluginHost.h"

#include "capture/CaptureReader.h"
#include "plugin/FactoryPresets.h"
#include "plugin/ImpulseResponseFile.h"
#include "plugin/ParamIDs.h"
#include "plugin/PluginProcessor.h"
#include "plugin/StateCodec.h"
#include "tools/cli/CommandLine.h"
#include "tools/io/AudioFile.h"
#include "tools/io/ModelFileProblem.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>

namespace juce::detail
{
// The framework's own step of its message loop. Its public loops don't serve here: the
// framework is built without modal loops (as the plug-in must be), which leaves out
// MessageManager::runDispatchLoopUntil, and runDispatchLoop can be stopped only once in
// a process. This step is what runDispatchLoopUntil runs.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce::detail

namespace velvane::host
{
juce::String bundleProblem(const juce::File& bundle)
{
    if (!bundle.exists())
        return "plug-in not found: " + bundle.getFullPathName();
    if (!juce::VST3PluginFormat().fileMightContainThisPluginType(bundle.getFullPathName()))
        return "no VST3 plug-in in " + bundle.getFullPathName();
    return {};
}

// Returns null with `error` set when the bundle is missing, isn't a VST3 or holds no type. When it
// holds several types, the first one found is used.
std::unique_ptr<juce::AudioPluginInstance> loadPlugin(const juce::File& bundle, double rate, int blockSize,
                                                      juce::String& error)
{
    if (error = bundleProblem(bundle); error.isNotEmpty())
        return nullptr;
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, bundle.getFullPathName());
    if (found.isEmpty())
    {
        error = "no VST3 plug-in in " + bundle.getFullPathName();
        return nullptr;
    }
    auto instance = format.createInstanceFromDescription(*found[0], rate, blockSize, error);
    return instance;
}

// One channel means mono in and out; every other count is taken as stereo. False, with nothing
// prepared, when the plug-in refuses the layout.
bool prepare(juce::AudioPluginInstance& plugin, int channels, double rate, int blockSize)
{
    const auto set = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(set);
    layout.outputBuses.add(set);
    if (!plugin.setBusesLayout(layout))
        return false;
    plugin.setRateAndBufferSizeDetails(rate, blockSize);
    plugin.prepareToPlay(rate, blockSize);
    return true;
}

// Finds the parameter by position: an ID's index in ParamIDs::all() is taken as the index among
// the hosted parameters. The plug-in must therefore publish its parameters in the order of that
// list; a change to one order alone would make this return the wrong parameter without an error.
juce::AudioProcessorParameter* findParameter(juce::AudioPluginInstance& plugin, const juce::String& id)
{
    const int index = ParamIDs::all().indexOf(id);
    const auto& params = plugin.getParameters();
    if (index < 0 || index >= params.size())
        return nullptr;
    return params[index];
}

namespace
{
// What a parameter takes, as the refusals say it: "gain takes a number from 0 to 10".
juce::String describeRange(const juce::RangedAudioParameter& param)
{
    const auto id = param.getParameterID();
    if (param.isBoolean())
        return id + " takes 0 or 1";
    const auto& range = param.getNormalisableRange();
    juce::String text = id + " takes " + (param.isDiscrete() ? "a whole number" : "a number") + " from "
                        + cli::formatNumber(range.start) + " to " + cli::formatNumber(range.end);
    if (auto* choice = dynamic_cast<const juce::AudioParameterChoice*>(&param))
        text << " (" << choice->choices.joinIntoString(", ") << ")";
    return text;
}
} // namespace

// Returns an empty string and sets `normalised` on success; otherwise returns what the parameter
// takes and leaves `normalised` alone.
juce::String normalisePlain(const juce::RangedAudioParameter& param, double plain, float& normalised)
{
    // Compared as the parameter holds its values: "0.05" is the lowest "modRate".
    const auto& range = param.getNormalisableRange();
    const auto value = static_cast<float>(plain);
    const bool whole = param.isDiscrete() || param.isBoolean();
    // Written as a negated "inside the range" so that a NaN, for which both comparisons are false,
    // is refused too. Wholeness is tested on the double: 2.00000001 would become exactly 2 as a
    // float and slip through.
    if (!(value >= range.start && value <= range.end) || (whole && ! juce::exactlyEqual(plain, std::floor(plain))))
        return describeRange(param);
    normalised = param.convertTo0to1(value);
    return {};
}

// A processor that only holds the plug-in's parameters, built from its own layout.
struct ParameterLayout::Holder final : juce::AudioProcessor
{
    // The tree's constructor adds the layout's parameters to this processor, and `tree` keeps them
    // reachable by ID. The overrides below exist because the base class demands them; no audio is
    // run here.
    Holder() : tree(*this, nullptr, "VELVANE", VelvaneProcessor::createLayout()) {}

    const juce::String getName() const override { return "layout"; }
    void prepareToPlay(double, int) override {}
    void releaseResources() override {}
    void processBlock(juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock&) override {}
    void setStateInformation(const void*, int) override {}

    juce::AudioProcessorValueTreeState tree;
};

ParameterLayout::ParameterLayout() : holder(std::make_unique<Holder>()) {}
// Defined here, where Holder is complete: the unique_ptr has to see the whole type to delete it.
ParameterLayout::~ParameterLayout() = default;

// Null for an unknown ID. The parameter belongs to the holder, so the pointer is good only as long
// as this ParameterLayout lives.
const juce::RangedAudioParameter* ParameterLayout::find(const juce::String& id) const
{
    return holder->tree.getParameter(id);
}

juce::String unknownParameter(const juce::String& id)
{
    return "unknown parameter: " + id + " (velvane-render --parameters lists them)";
}

// Ranges and choices come from the layout, as the hosted parameter type offers only normalised
// values and text; names, units and the default's text come from the hosted plug-in. An ID that
// either side lacks is left out.
juce::String parameterList(juce::AudioPluginInstance& plugin, const ParameterLayout& layout)
{
    // ID, name, unit, default, and last (for the choices' long lists) what --set takes.
    std::vector<std::array<juce::String, 5>> rows { { "ID", "Name", "Unit", "Default", "--set takes" } };
    for (const auto& id : ParamIDs::all())
    {
        const auto* param = layout.find(id);
        auto* hosted = findParameter(plugin, id);
        if (param == nullptr || hosted == nullptr)
            continue;
        const auto& range = param->getNormalisableRange();
        juce::String takes = param->isBoolean()
                                 ? juce::String("0 or 1")
                                 : juce::String(cli::formatNumber(range.start)) + " to " + cli::formatNumber(range.end);
        // A choice is set by its index, so each entry is listed with it: three entries A, B and C
        // read "0 to 2: 0 A, 1 B, 2 C".
        if (auto* choice = dynamic_cast<const juce::AudioParameterChoice*>(param))
        {
            juce::StringArray entries;
            for (int i = 0; i < choice->choices.size(); ++i)
                entries.add(juce::String(i) + " " + choice->choices[i]);
            takes << ": " << entries.joinIntoString(", ");
        }
        const float plain = param->convertFrom0to1(param->getDefaultValue());
        rows.push_back({ id, hosted->getName(64), hosted->getLabel(),
                         juce::String(cli::formatNumber(plain)) + " ("
                             + hosted->getText(hosted->getDefaultValue(), 64) + ")",
                         takes });
    }
    // Only the first four columns are measured and padded, the heading row included; the last one
    // ends the line and needs no width.
    int widths[4] = {};
    for (const auto& row : rows)
        for (size_t k = 0; k < 4; ++k)
            widths[k] = std::max(widths[k], row[k].length());
    juce::String text;
    for (const auto& row : rows)
    {
        juce::String line;
        for (size_t k = 0; k < 4; ++k)
            line << row[k].paddedRight(' ', widths[k] + 2);
        text << line << row[4] << "\n";
    }
    return text;
}

bool setPlainValue(juce::AudioPluginInstance& plugin, const juce::String& id, float plain, juce::String& error)
{
    float normalised = 0.0f;
    if (!normalisedForPlain(plugin, id, plain, normalised, error))
        return false;
    setNormalised(*findParameter(plugin, id), normalised);
    return true;
}

// Builds a whole ParameterLayout for each call, so a caller with many values does better to keep
// one and use normalisePlain. An ID must be known to both the layout and the hosted plug-in, which
// is why setPlainValue can dereference findParameter's result after this succeeds.
bool normalisedForPlain(juce::AudioPluginInstance& plugin, const juce::String& id, float plain, float& normalised,
                        juce::String& error)
{
    const ParameterLayout layout;
    const auto* param = layout.find(id);
    if (param == nullptr || findParameter(plugin, id) == nullptr)
    {
        error = unknownParameter(id);
        return false;
    }
    error = normalisePlain(*param, plain, normalised);
    return error.isEmpty();
}

// The change is wrapped in a gesture, as a user's turn of a knob would be, and the begin and end
// must stay paired.
void setNormalised(juce::AudioProcessorParameter& param, float normalised)
{
    param.beginChangeGesture();
    param.setValueNotifyingHost(normalised);
    param.endChangeGesture();
}

// Returns an empty string with `setting` filled, or the complaint with `setting` untouched.
// "gain=5" splits into the ID "gain" and the text "5".
juce::String parsePlainSetting(const ParameterLayout& layout, const juce::String& option, const juce::String& text,
                               PlainSetting& setting)
{
    const auto id = text.upToFirstOccurrenceOf("=", false, false);
    const auto value = text.fromFirstOccurrenceOf("=", false, false);
    // Without a "=" the first part is the whole text, so its absence has to be tested apart from
    // an empty ID.
    if (id.isEmpty() || !text.contains("="))
        return option + " wants ID=VALUE: " + text;
    const auto* param = layout.find(id);
    if (param == nullptr)
        return unknownParameter(id);
    double plain = 0.0;
    float normalised = 0.0f;
    // Text that isn't a number gets the same answer as a number out of range: what the parameter
    // takes.
    const auto wrong = cli::parseNumber(value.toStdString(), plain) ? normalisePlain(*param, plain, normalised)
                                                                     : describeRange(*param);
    if (wrong.isNotEmpty())
        return option + " " + text + ": " + wrong;
    setting = { id, normalised };
    return {};
}

// Runs about two seconds of silence through the plug-in. At 48000 Hz with blocks of 512, a slice
// is 4800 samples; the first 12 of the 20 are each followed by a 60 ms sleep, 720 ms in all, and
// the last 8 run without pause.
void settle(juce::AudioPluginInstance& plugin, int channels, double rate, int blockSize)
{
    // Silence in slices with pauses between them: the convolution's own thread gets well
    // over half a second to build the response even on a busy machine, and its fade to
    // the new response completes within the silence that follows.
    const int tenth = std::max(blockSize, static_cast<int>(rate / 10.0));
    juce::AudioBuffer<float> silence(channels, tenth);
    for (int k = 0; k < 20; ++k)
    {
        // process works in place, so after a slice the buffer holds the plug-in's output;
        // uncleared, a tail would be fed back in as input.
        silence.clear();
        process(plugin, silence, blockSize);
        if (k < 12)
            juce::Thread::sleep(60);
    }
}

// Dispatches messages on the calling thread until `done` holds; false when the time runs out
// first. The time is looked at only between messages, so one slow message can overrun it.
bool runMessagesUntil(const std::function<bool()>& done, int milliseconds)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + milliseconds;
    while (!done())
    {
        if (juce::Time::getMillisecondCounterHiRes() > end)
            return false;
        // With nothing pending the loop sleeps for a millisecond rather than spin.
        if (!juce::detail::dispatchNextMessageOnSystemQueue(true))
            juce::Thread::sleep(1);
    }
    return true;
}

void runPendingMessages()
{
    // The count bounds the loop: messages that keep posting new ones would otherwise hold it for
    // ever.
    for (int k = 0; k < 4096 && juce::detail::dispatchNextMessageOnSystemQueue(true); ++k)
    {
    }
}

void process(juce::AudioPluginInstance& plugin, juce::AudioBuffer<float>& audio, int blockSize)
{
    process(plugin, audio, blockSize, {});
}

// Processes `audio` in place, the last block being shorter when the length isn't a multiple of
// `blockSize`, which must be above zero for the loop to advance. A change whose sample lies at or
// past the end of the audio is never applied.
void process(juce::AudioPluginInstance& plugin, juce::AudioBuffer<float>& audio, int blockSize,
             std::vector<ParameterChange> changes)
{
    AutomatedRun automated(plugin, std::move(changes));
    const int total = audio.getNumSamples();
    for (int start = 0; start < total; start += blockSize)
    {
        const int n = std::min(blockSize, total - start);
        // This buffer only refers to the samples of `audio` and copies nothing, so the plug-in's
        // output lands there directly.
        juce::AudioBuffer<float> block(audio.getArrayOfWritePointers(), audio.getNumChannels(), start, n);
        automated.run(block, n);
    }
}

AutomatedRun::AutomatedRun(juce::AudioPluginInstance& plugin, std::vector<ParameterChange> changes)
    : plugin_(plugin), changes_(std::move(changes))
{
    // run walks the changes once, front to back, and so needs them in order of time. The stable
    // sort keeps changes at the same sample in the order given, so the last one given wins.
    std::stable_sort(changes_.begin(), changes_.end(),
                     [](const ParameterChange& a, const ParameterChange& b) { return a.sample < b.sample; });
}

// Runs one block, cut at each change that falls in it, and carries the position on to the next
// call. With 1024 samples already run, a block of 512 and a change at sample 1124, the plug-in
// gets 100 samples, the new value, then 412 samples. Calls must follow one another in the order of
// the audio.
void AutomatedRun::run(juce::AudioBuffer<float>& block, int frames)
{
    auto part = [&](int start, int n) {
        // Nothing is run for an empty stretch, as when two changes share a sample or one falls on
        // the block's first.
        if (n <= 0)
            return;
        juce::AudioBuffer<float> piece(block.getArrayOfWritePointers(), block.getNumChannels(), start, n);
        plugin_.processBlock(piece, midi_);
    };
    const juce::int64 end = position_ + frames;
    int from = 0;
    // A change exactly at `end` belongs to the next block's first sample and waits for the next
    // call.
    for (; next_ < changes_.size() && changes_[next_].sample < end; ++next_)
    {
        // A change whose time has already passed would give a negative offset; it is applied at
        // the current point instead.
        const int at = static_cast<int>(std::max<juce::int64>(from, changes_[next_].sample - position_));
        part(from, at - from);
        from = at;
        setNormalised(*changes_[next_].parameter, changes_[next_].normalised);
    }
    part(from, frames - from);
    position_ = end;
}

bool readAudio(const juce::File& file, juce::AudioBuffer<float>& audio, double& rate, juce::String& error)
{
    io::AudioFileReader reader;
    std::string problem;
    if (!reader.open(file.getFullPathName().toStdString(), problem))
    {
        error = juce::String::fromUTF8(problem.c_str());
        return false;
    }
    rate = reader.sampleRate();
    return readAudio(reader, reader.channels(), audio, error);
}

// Reads from the reader's first channel on, at most `maxChannels` of them. Channels beyond that
// are left out, not mixed in.
bool readAudio(io::AudioFileReader& reader, int maxChannels, juce::AudioBuffer<float>& audio, juce::String& error)
{
    // The reader refuses more frames than the tools hold in memory (io::kMaxFrames).
    audio.setSize(std::min(maxChannels, reader.channels()), static_cast<int>(reader.frames()));
    std::string problem;
    if (!reader.read(audio.getArrayOfWritePointers(), audio.getNumChannels(), problem))
    {
        error = juce::String::fromUTF8(problem.c_str());
        return false;
    }
    return true;
}

// At least one frame, so that even a tiny duration gives a buffer with something in it.
int riffFrames(double rate, double seconds) { return std::max(1, static_cast<int>(seconds * rate)); }

juce::AudioBuffer<float> makeRiff(double rate, double seconds)
{
    // Karplus-Strong plucks: a short riff on the low strings, picked at 110 bpm eighths.
    const int total = riffFrames(rate, seconds);
    juce::AudioBuffer<float> riff(1, total);
    riff.clear();
    const double notes[] = { 82.41, 82.41, 98.0, 110.0, 82.41, 123.47, 110.0, 98.0 };
    const double step = 60.0 / 110.0 / 2.0;
    // The fixed seed makes the picks' noise the same on every run of the same build, so renders of
    // the riff can be compared.
    std::mt19937 random(12345);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::vector<float> line;
    for (int k = 0; k * step < seconds; ++k)
    {
        // Every second pass over the eight notes is played a fifth higher, at 1.5 times the
        // frequency.
        const double f = notes[k % 8] * ((k / 8) % 2 == 1 ? 1.5 : 1.0);
        const int start = static_cast<int>(k * step * rate);
        // The line's length sets the pitch: 82.41 Hz at 48000 Hz gives 582 samples. Two is the
        // least that leaves a neighbour to average with.
        const int period = std::max(2, static_cast<int>(std::lround(rate / f)));
        line.assign(static_cast<size_t>(period), 0.0f);
        for (auto& v : line)
            v = noise(random) * 0.5f;
        // A note rings for 1.6 steps, over the start of the next one, so at most two sound at
        // once. The end of the buffer cuts it shorter.
        const int length = std::min(total - start, static_cast<int>(step * rate * 1.6));
        float* out = riff.getWritePointer(0);
        for (int i = 0; i < length; ++i)
        {
            const size_t a = static_cast<size_t>(i % period);
            const size_t b = static_cast<size_t>((i + 1) % period);
            const float v = line[a];
            // Each sample is replaced by the damped mean of itself and its neighbour, so the noise
            // loses its highs first and dies away as the line goes round.
            line[a] = 0.996f * 0.5f * (line[a] + line[b]);
            // The last 256 samples ramp down to 1/256, so that a note that is cut off ends without
            // a click.
            const float fade = i > length - 256 ? static_cast<float>(length - i) / 256.0f : 1.0f;
            out[start + i] += v * fade * 0.6f;
        }
    }
    return riff;
}

// The highest peak of all channels, not their sum: 0.5 gives about -6 dB. Silence, or a buffer
// with no channels, gives the floor of -200 dB rather than minus infinity.
float peakDb(const juce::AudioBuffer<float>& audio)
{
    float peak = 0.0f;
    for (int ch = 0; ch < audio.getNumChannels(); ++ch)
        peak = std::max(peak, audio.getMagnitude(ch, 0, audio.getNumSamples()));
    return juce::Decibels::gainToDecibels(peak, -200.0f);
}
namespace
{
// The hosted instance's state is the VST3 hosting's own XML block; the plug-in's block
// travels base-64 encoded in its "IComponent" element, followed by a trailer of the
// plug-in wrapper's private data.
constexpr const char* kComponentElement = "IComponent";

struct HostedState
{
    std::unique_ptr<juce::XmlElement> outer;
    // Points into `outer`, which owns it, and is valid only as long as that lives.
    juce::XmlElement* component = nullptr;
    juce::MemoryBlock pluginBlock; // the plug-in's own block (magic, length, text, zero)
    juce::MemoryBlock trailer;     // whatever follows it
};

bool splitHostedState(const juce::MemoryBlock& block, HostedState& state, juce::String& error)
{
    state.outer = juce::AudioProcessor::getXmlFromBinary(block.getData(), static_cast<int>(block.getSize()));
    state.component = state.outer != nullptr ? state.outer->getChildByName(kComponentElement) : nullptr;
    juce::MemoryBlock component;
    // Nine bytes are the least a block can have: the magic and the length, four each, and the
    // closing zero.
    if (state.component == nullptr || !component.fromBase64Encoding(state.component->getAllSubText())
        || component.getSize() < 9)
    {
        error = "the plug-in's state can't be read";
        return false;
    }
    const auto textLength = juce::ByteOrder::littleEndianInt(juce::addBytesToPointer(component.getData(), 4));
    // The text's own length tells where the trailer starts: a text of 100 bytes makes a block of
    // 109. A length beyond the data is cut to it, and the trailer is then empty.
    const size_t blockSize = std::min<size_t>(component.getSize(), 8 + static_cast<size_t>(textLength) + 1);
    state.pluginBlock = juce::MemoryBlock(component.getData(), blockSize);
    state.trailer = juce::MemoryBlock(juce::addBytesToPointer(component.getData(), blockSize),
                                      component.getSize() - blockSize);
    return true;
}

bool readHostedState(juce::AudioPluginInstance& plugin, HostedState& state, juce::String& error)
{
    juce::MemoryBlock block;
    plugin.getStateInformation(block);
    return splitHostedState(block, state, error);
}

// Changes the PARAM child with this ID, or adds one when there is none. The value is the plain
// one, as the parameter tree saves it, not the normalised 0 to 1.
void setParamChild(juce::XmlElement& xml, const juce::String& id, double value)
{
    for (auto* child : xml.getChildWithTagNameIterator("PARAM"))
        if (child->getStringAttribute("id") == id)
        {
            child->setAttribute("value", value);
            return;
        }
    auto* child = xml.createNewChildElement("PARAM");
    child->setAttribute("id", id);
    child->setAttribute("value", value);
}

// Success means that the edited state was handed over, not that the plug-in accepted what it says:
// setStateInformation returns nothing. Callers that need to know must look afterwards, as
// restoreCapture does.
template <typename Edit>
bool editPluginState(juce::AudioPluginInstance& plugin, juce::String& error, Edit&& edit)
{
    auto xml = getPluginStateXml(plugin, error);
    if (xml == nullptr)
        return false;
    edit(*xml);
    return setPluginStateXml(plugin, *xml, error);
}

// The plug-in saves a capture's text only once it has loaded it. When it didn't, the
// capture reader says why, reading the file as the plug-in did.
bool checkCaptureLoaded(juce::AudioPluginInstance& plugin, const juce::File& capture, juce::String& error)
{
    auto xml = getPluginStateXml(plugin, error);
    if (xml == nullptr)
        return false;
    if (xml->getStringAttribute("namData").isNotEmpty())
        return true;
    juce::String reason;
    // A plug-in not yet prepared may report no rate; the capture reader is then given 48000 Hz.
    const double rate = plugin.getSampleRate() > 0.0 ? plugin.getSampleRate() : 48000.0;
    // The second, general message covers a file that the reader here loads without trouble, or one
    // it refuses without a reason.
    if (oanam::loadCaptureFromFile(capture.getFullPathName(), rate, reason) == nullptr && reason.isNotEmpty())
        error = captureFailure(capture, reason);
    else
        error = "the plug-in couldn't load the capture";
    return false;
}

// Returns the reason for a failure, or an empty string. Exceptions are turned into their message
// here, so callers have only the string to test.
juce::String readImpulseResponse(const juce::File& file, juce::AudioBuffer<float>& response)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    double rate = 0.0;
    try
    {
        return readImpulseResponseFile(formats, file, response, rate);
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
}

juce::String readImpulseResponse(const juce::File& file)
{
    juce::AudioBuffer<float> response;
    return readImpulseResponse(file, response);
}
} // namespace

// Returns what is wrong with a saved state, worded to follow the file's name, or an empty string.
// The tests run from the outside in, each relying on the one before: size and magic, the stated
// length, the hosting's XML, then the plug-in's block within it.
juce::String checkSavedState(const juce::MemoryBlock& block)
{
    const auto* bytes = static_cast<const char*>(block.getData());
    const size_t size = block.getSize();
    if (size == 0)
        return "it is empty";
    // The hosting's block is the framework's binary XML: "VC2!", the text's length, the text.
    if (size < 8 || std::memcmp(bytes, "VC2!", 4) != 0)
    {
        // Only the first 64 bytes are looked at, enough to tell pasted XML from other data.
        const auto text = juce::String::fromUTF8(bytes, static_cast<int>(std::min<size_t>(size, 64))).trimStart();
        return text.startsWithChar('<') ? "it is plain XML, not a state saved with --state-out"
                                        : "it is not a state saved with --state-out";
    }
    // A stated text of 1000 bytes needs a file of at least 1008. This is tested before any
    // parsing, so that a file cut short is called truncated rather than damaged.
    if (8 + static_cast<size_t>(juce::ByteOrder::littleEndianInt(bytes + 4)) > size)
        return "it is truncated";
    HostedState state;
    juce::String error;
    if (!splitHostedState(block, state, error))
        return "it holds no plug-in's state";
    const auto xml =
        velvane::state::parseStateBlock(state.pluginBlock.getData(), static_cast<int>(state.pluginBlock.getSize()));
    if (xml == nullptr)
        return "the plug-in's state in it is damaged";
    if (!xml->getTagName().equalsIgnoreCase("VELVANE"))
        return "it holds another plug-in's state";
    return {};
}

// Pairs of what a file is and its full path, for messages. Paths that aren't absolute are left
// out, and whether the files exist isn't looked at. A state that can't be read gives an empty
// list, just like one that names no file, so checkSavedState has to tell the two apart.
std::vector<std::pair<juce::String, juce::String>> filesNamedInState(const juce::MemoryBlock& block)
{
    HostedState state;
    juce::String error;
    if (!splitHostedState(block, state, error))
        return {};
    const auto xml =
        velvane::state::parseStateBlock(state.pluginBlock.getData(), static_cast<int>(state.pluginBlock.getSize()));
    if (xml == nullptr)
        return {};
    std::vector<std::pair<juce::String, juce::String>> files;
    for (const auto& [what, attribute] : { std::pair { "the impulse response", "irPath" },
                                           std::pair { "the capture", "namPath" } })
        if (const auto path = xml->getStringAttribute(attribute); juce::File::isAbsolutePath(path))
            files.emplace_back(what, path);
    return files;
}

std::unique_ptr<juce::XmlElement> getPluginStateXml(juce::AudioPluginInstance& plugin, juce::String& error)
{
    HostedState state;
    if (!readHostedState(plugin, state, error))
        return nullptr;
    auto xml = juce::AudioProcessor::getXmlFromBinary(state.pluginBlock.getData(),
                                                      static_cast<int>(state.pluginBlock.getSize()));
    if (xml == nullptr)
        error = "the plug-in's state holds no XML";
    return xml;
}

// Takes the plug-in's current state afresh and swaps only its own block, so that the hosting's XML
// and the wrapper's trailer go back as they came.
bool setPluginStateXml(juce::AudioPluginInstance& plugin, const juce::XmlElement& xml, juce::String& error)
{
    HostedState state;
    if (!readHostedState(plugin, state, error))
        return false;
    juce::MemoryBlock component;
    juce::AudioProcessor::copyXmlToBinary(xml, component);
    component.append(state.trailer.getData(), state.trailer.getSize());
    // The old text must go first: all of the element's text is read as one, so the new block would
    // be joined to the old.
    state.component->deleteAllTextElements();
    state.component->addTextElement(component.toBase64Encoding());
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary(*state.outer, block);
    plugin.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
    return true;
}

juce::String captureFailure(const juce::File& capture, const juce::String& reason)
{
    return juce::String::fromUTF8(
        io::explainModelFileFailure(capture.getFullPathName().toStdString(), reason.toStdString()).c_str());
}

bool restoreCapture(juce::AudioPluginInstance& plugin, const juce::File& capture, juce::String& error)
{
    return editPluginState(plugin, error, [&](juce::XmlElement& xml) {
        xml.setAttribute("namPath", capture.getFullPathName());
        xml.setAttribute("namName", capture.getFileNameWithoutExtension());
        // With the saved text gone, its presence afterwards shows that the plug-in loaded the file
        // at the new path; checkCaptureLoaded depends on this. Left in, the previous capture's
        // text would pass for the new one.
        xml.removeAttribute("namData");
        xml.removeAttribute("namLoudness");
        setParamChild(xml, ParamIDs::amp, 5.0);
    }) && checkCaptureLoaded(plugin, capture, error);
}

// The file is read before the state is touched, so one that can't be used leaves the plug-in as it
// was.
bool restoreImpulseResponse(juce::AudioPluginInstance& plugin, const juce::File& ir, juce::String& error)
{
    error = readImpulseResponse(ir);
    if (error.isNotEmpty())
        return false;
    return editPluginState(plugin, error, [&](juce::XmlElement& xml) {
        xml.setAttribute("irPath", ir.getFullPathName());
        setParamChild(xml, ParamIDs::cab, 4.0);
        setParamChild(xml, ParamIDs::cabOn, 1.0);
    });
}

// Remarks on a usable file, not errors: a file that can't be read gives none. `silentDb` is the
// level, in dBFS, below which the output counts as silence.
juce::StringArray impulseResponseNotes(const juce::File& ir, float silentDb)
{
    juce::StringArray notes;
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    // A response of exactly one second gets no note; 72000 samples at 48000 Hz are reported as
    // 1.500 s.
    if (const std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(ir));
        reader != nullptr && reader->sampleRate > 0.0 && reader->lengthInSamples > reader->sampleRate)
        notes.add("it lasts " + juce::String(reader->lengthInSamples / reader->sampleRate, 3)
                  + " s, and the plug-in plays its first second only: the rest is cut");

    // However loud the input, the cabinet's output is at most the input's peak times the
    // sum of the response's magnitudes.
    juce::AudioBuffer<float> response;
    if (readImpulseResponse(ir, response).isEmpty() && response.getNumSamples() > 0)
    {
        double gain = 0.0;
        const float* h = response.getReadPointer(0);
        for (int i = 0; i < response.getNumSamples(); ++i)
            gain += std::abs(static_cast<double>(h[i]));
        // A sum of 0.001 gives -60 dB. All zeros would need the logarithm of 0, so a fixed value
        // far down stands for it.
        const double db = gain > 0.0 ? 20.0 * std::log10(gain) : -400.0;
        if (db < silentDb)
            notes.add("it is so quiet that it plays as silence: even as the plug-in levels it (by 24 dB at most), "
                      "a full-scale input comes out of the cabinet at "
                      + juce::String(db, 1) + " dBFS at most, below " + juce::String(silentDb, 0) + " dBFS");
    }
    return notes;
}

// Checks the response that the plug-in's current state names. An empty result means either that it
// can be read or that none is named; `path` tells which, being empty in the second case.
juce::String impulseResponseProblem(juce::AudioPluginInstance& plugin, juce::String& path)
{
    juce::String error;
    const auto xml = getPluginStateXml(plugin, error);
    if (xml == nullptr)
        return error;
    path = xml->getStringAttribute("irPath");
    if (path.isEmpty())
        return {};
    // The plug-in takes only a full path.
    return juce::File::isAbsolutePath(path) ? readImpulseResponse(juce::File(path)) : juce::String("file not found");
}

// Lists the changes that lead from the plug-in's present values to the preset, all at `sample`,
// without applying them. They are worked out against the values held now, so a parameter moved
// between this call and `sample` may end up off the preset. A bad index leaves `changes` as it
// was.
bool factoryPresetChanges(juce::AudioPluginInstance& plugin, int index, juce::int64 sample,
                          std::vector<ParameterChange>& changes, juce::String& error)
{
    const auto& presets = getFactoryPresets();
    if (index < 0 || index >= static_cast<int>(presets.size()))
    {
        error = "no factory preset " + juce::String(index) + " (0 to " + juce::String((int) presets.size() - 1) + ")";
        return false;
    }
    const auto& preset = presets[static_cast<size_t>(index)];

    changes.clear();
    for (const auto& id : ParamIDs::all())
    {
        // These three stay as the user has them, whatever the preset says.
        if (id == ParamIDs::bypass || id == ParamIDs::quality || id == ParamIDs::inGain)
            continue;
        auto* param = findParameter(plugin, id);
        if (param == nullptr)
            continue;

        // A parameter the preset doesn't mention goes to its default, so the result doesn't depend
        // on what was set before.
        float target = param->getDefaultValue();
        for (const auto& [settingId, plain] : preset.settings)
        {
            if (settingId != id)
                continue;
            // The plug-in snaps and normalises: choices and switches by index, other
            // values through its own parsing of the plain number.
            const int steps = param->getNumSteps();
            // With five choices, index 2 becomes 2 / 4 = 0.5. A single step has nothing to divide
            // by and gives 0.
            if (param->isDiscrete() || param->isBoolean())
                target = steps > 1 ? juce::jlimit(0.0f, 1.0f, std::round(plain) / static_cast<float>(steps - 1)) : 0.0f;
            else
                target = param->getValueForText(juce::String(plain));
        }
        // Parameters already in place are left out; the tolerance absorbs rounding in the
        // normalised values.
        if (std::abs(param->getValue() - target) > 1.0e-6f)
            changes.push_back({ sample, param, target });
    }
    return true;
}

// Sets the parameters at once, then records the preset's number in the state. The number is
// written last, into a state read after the parameters were set. If that write fails, the
// parameters stay changed.
bool applyFactoryPreset(juce::AudioPluginInstance& plugin, int index, juce::String& error)
{
    std::vector<ParameterChange> changes;
    if (!factoryPresetChanges(plugin, index, 0, changes, error))
        return false;
    for (const auto& change : changes)
        setNormalised(*change.parameter, change.normalised);

    return editPluginState(plugin, error, [&](juce::XmlElement& xml) { xml.setAttribute("preset", index); });
}
} // namespace velvane::host
