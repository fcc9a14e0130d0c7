// The plug-in's saved state: the parameter round trip and the block's layout, the
// capture restored from the text in the state, a missing capture kept by path and
// name, the user impulse response put back with the saved cabinet settings, and
// damaged or hostile blocks that must leave a running instance as it was.
#include "JuceTestSupport.h"
#include "capture/CaptureReader.h"
#include "capture/Loader.h"
#include "plugin/FactoryPresets.h"
#include "plugin/ParamIDs.h"
#include "plugin/PluginProcessor.h"
#include "tests/nam/model_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <random>

namespace
{
// Installing a capture from a file remembers its folder in the user's machine-wide
// settings; this program keeps those in a folder of its own.
const velvane::test::PrivateHome privateHome("velvane-plugin-tests-home-");

const char* const kMissingCapture = "Couldn't find this capture on this computer. Load it again.";
// Only the beginning of the message: the tests match it with startsWith, because the text after
// the colon gives the reason and differs with the data. The other three messages are compared
// whole.
const char* const kUnreadableCapture = "The saved capture couldn't be read: ";
const char* const kMissingIr = "Couldn't find this impulse response on this computer. Load it again.";
const char* const kUnreadableIr = "Couldn't read the saved impulse response. Load it again.";

using Values = std::map<juce::String, float>;

// Reads the value in the parameter's own units, not the host's 0 to 1. The id must be one the
// processor has, since the lookup gives null for an unknown one and the result is dereferenced
// unchecked.
float plain(VelvaneProcessor& p, const juce::String& id)
{
    return p.valueTreeState.getRawParameterValue(id)->load();
}

void setPlain(VelvaneProcessor& p, const juce::String& id, float value)
{
    // The host-facing setter takes 0 to 1, so the plain value goes through the parameter's range
    // first. A delay time of 1234 passed on unconverted would be far outside what the setter
    // takes.
    auto* param = p.valueTreeState.getParameter(id);
    param->setValueNotifyingHost(param->convertTo0to1(value));
}

// Takes a snapshot keyed by id, so that two instances, or one instance before and after a restore,
// compare with a single exact ==. The values are the host's 0 to 1.
Values normalisedValues(VelvaneProcessor& p)
{
    Values v;
    for (const auto& id : ParamIDs::all())
        v[id] = p.valueTreeState.getParameter(id)->getValue();
    return v;
}

juce::MemoryBlock save(VelvaneProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation(block);
    return block;
}

void restore(VelvaneProcessor& p, const juce::MemoryBlock& block)
{
    p.setStateInformation(block.getData(), (int) block.getSize());
}

// Gives null when the header or the text doesn't parse. Most callers dereference the result at
// once, so hand it blocks that save() or blockOf() made, not the broken ones.
std::unique_ptr<juce::XmlElement> xmlOf(const juce::MemoryBlock& block)
{
    return juce::AudioProcessor::getXmlFromBinary(block.getData(), (int) block.getSize());
}

juce::MemoryBlock blockOf(const juce::XmlElement& xml)
{
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary(xml, block);
    return block;
}

// A saved block changed by `edit`.
template <typename Edit>
juce::MemoryBlock edited(const juce::MemoryBlock& block, Edit&& edit)
{
    // Works on a parsed copy and wraps the result in a fresh header, so the length always fits the
    // edited text and the block passed in can serve as the base of many cases. The edit can change
    // what the tree says but can't damage the header; broken headers are built by hand further
    // down.
    auto xml = xmlOf(block);
    edit(*xml);
    return blockOf(*xml);
}

std::string captureText(const std::string& gearType)
{
    auto d = nam_test::wavenet_document(7);
    // Replaces the metadata whole, so the gear type and the name set here are its only entries.
    // The name differs from the file names the tests use: a display name such as "Lead Rig" then
    // can't have come from inside the capture.
    d.metadata = nam_test::json::object();
    d.metadata["gear_type"] = gearType;
    d.metadata["name"] = "Test Capture";
    return d.text();
}

// Runs a second of a plucked-like test signal; returns false on a non-finite sample.
bool processesFinite(VelvaneProcessor& p)
{
    p.prepareToPlay(48000.0, 256);
    juce::AudioBuffer<float> buffer(2, 256);
    juce::MidiBuffer midi;
    // A fixed seed, so that a failure comes back with the same samples on the next run.
    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    // 188 blocks of 256 are 48128 samples, just over a second at 48 kHz.
    for (int block = 0; block < 188; ++block)
    {
        // Filled anew for each block, because processBlock writes its output over the input;
        // without this the chain would be fed its own output.
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 256; ++i)
                buffer.setSample(ch, i, noise(random));
        p.processBlock(buffer, midi);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 256; ++i)
                if (! std::isfinite(buffer.getSample(ch, i)))
                    return false;
    }
    return true;
}

class StateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A folder name not yet taken, so that leftovers of an aborted run, or another run at the
        // same time, don't mix with this test's files. TearDown removes it with whatever the test
        // wrote.
        folder = juce::File::getSpecialLocation(juce::File::tempDirectory)
                     .getNonexistentChildFile("velvane-state-test", "", false);
        ASSERT_TRUE(folder.createDirectory().wasOk());
    }
    void TearDown() override { folder.deleteRecursively(); }

    juce::File writeCapture(const juce::String& name, const std::string& gearType = "Full Rig")
    {
        auto f = folder.getChildFile(name);
        // EXPECT and not ASSERT, because ASSERT returns without a value and so can't stand in a
        // function that returns one.
        EXPECT_TRUE(f.replaceWithText(juce::String::fromUTF8(captureText(gearType).c_str())));
        return f;
    }

    // A short decaying noise burst as a mono 48 kHz WAV file.
    juce::File writeImpulseResponse(const juce::String& name, std::uint32_t seed = 1)
    {
        auto f = folder.getChildFile(name);
        juce::AudioBuffer<float> ir(1, 2400);
        std::mt19937 random(seed);
        std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
        // The level falls to 37 % after 300 samples (6.25 ms) and to about 0.03 % at the end of
        // the 2400 (50 ms), so the response has died away before the file ends. Another seed gives
        // another response of the same shape.
        for (int i = 0; i < ir.getNumSamples(); ++i)
            ir.setSample(0, i, noise(random) * std::exp(-(float) i / 300.0f));
        juce::WavAudioFormat wav;
        // The writer takes over the stream. Both are closed when the function returns, which
        // completes the file's header, so the caller can load the file straight away.
        std::unique_ptr<juce::AudioFormatWriter> writer(
            wav.createWriterFor(new juce::FileOutputStream(f), 48000.0, 1, 24, {}, 0));
        EXPECT_NE(writer, nullptr);
        writer->writeFromAudioSampleBuffer(ir, 0, ir.getNumSamples());
        return f;
    }

    // Loads a capture into the processor's slot as a finished load would (without the
    // capture-loaded callback, so the cabinet switch stays as the test sets it).
    void installCapture(VelvaneProcessor& p, const juce::File& file)
    {
        juce::String error;
        // Loaded for 48 kHz, the rate processesFinite later prepares the processor with.
        auto capture = oanam::loadCaptureFromFile(file.getFullPathName(), 48000.0, error);
        ASSERT_NE(capture, nullptr) << error;
        p.captureSlot.install(std::move(capture), false);
    }

    juce::File folder;
};

TEST_F(StateTest, EveryParameterRoundTrips)
{
    VelvaneProcessor a;
    // The preset comes first, as it sets parameters itself; the edits below then move the values
    // off it while the index stays 21, which the restored instance must report too.
    a.applyFactoryPreset(21);
    // Every parameter away from its default and from the preset, on a legal step.
    int k = 0;
    for (const auto& id : ParamIDs::all())
    {
        auto* param = a.valueTreeState.getParameter(id);
        // Spreads the targets over the range without repeating a simple pattern: the first
        // parameter gets 0.187, the seventh 1.009, which wraps to 0.009.
        const float target = std::fmod(0.137f * (float) ++k + 0.05f, 1.0f);
        // The way through plain units and back snaps the target to a value the parameter can hold:
        // a switch ends at 0 or 1. An unsnapped target could come back from the state changed, and
        // the exact comparison below would fail.
        param->setValueNotifyingHost(param->convertTo0to1(param->convertFrom0to1(target)));
    }
    const auto values = normalisedValues(a);

    VelvaneProcessor b;
    restore(b, save(a));
    EXPECT_EQ(normalisedValues(b), values);
    EXPECT_EQ(b.currentPreset.load(), 21);
    for (const auto& id : ParamIDs::all())
        EXPECT_EQ(plain(b, id), plain(a, id)) << id;
}

TEST_F(StateTest, BlockLayout)
{
    VelvaneProcessor p;
    p.applyFactoryPreset(4);
    setPlain(p, ParamIDs::delayTime, 1234.0f);
    const auto block = save(p);
    const auto* bytes = static_cast<const unsigned char*>(block.getData());

    // Nine bytes are the frame around the text: four of magic number, four of length and the
    // closing zero. This has to hold before the bytes are read, and it must stop the test if it
    // doesn't.
    ASSERT_GT(block.getSize(), 9u);
    // These four bytes are the number 0x21324356 written low byte first, the same one the
    // hand-built blocks of the damaged-block test begin with.
    EXPECT_EQ(bytes[0], 0x56);
    EXPECT_EQ(bytes[1], 0x43);
    EXPECT_EQ(bytes[2], 0x32);
    EXPECT_EQ(bytes[3], 0x21);
    const auto length = juce::ByteOrder::littleEndianInt(bytes + 4);
    // The length counts the text's bytes alone, without the eight bytes before it or the zero
    // after it.
    EXPECT_EQ((size_t) length, block.getSize() - 9);
    EXPECT_EQ(bytes[block.getSize() - 1], 0);

    const juce::String text = juce::String::fromUTF8((const char*) bytes + 8, (int) length);
    EXPECT_TRUE(text.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>")) << text.substring(0, 60);
    EXPECT_FALSE(text.containsAnyOf("\r\n"));

    auto xml = juce::parseXML(text);
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(xml->getTagName(), "VELVANE");
    EXPECT_EQ(xml->getIntAttribute("preset", -1), 4);
    // The number of parameters, written out on purpose: a parameter added or removed changes the
    // saved layout and has to be changed here as well.
    EXPECT_EQ(xml->getNumChildElements(), 68);
    juce::StringArray ids;
    for (auto* child : xml->getChildIterator())
    {
        EXPECT_EQ(child->getTagName(), "PARAM");
        EXPECT_EQ(child->getNumAttributes(), 2);
        ids.add(child->getStringAttribute("id"));
        if (child->getStringAttribute("id") == ParamIDs::delayTime)
        {
            // The state holds plain units, here the 1234 set above, and not the host's 0 to 1.
            // Storing the latter would still round-trip but would change what saved sessions mean.
            EXPECT_DOUBLE_EQ(child->getDoubleAttribute("value"), 1234.0);
        }
    }
    // Both lists are sorted, so the order of the children is left open, while a missing, doubled
    // or foreign id still makes them differ.
    ids.sort(false);
    auto expected = ParamIDs::all();
    expected.sort(false);
    EXPECT_EQ(ids, expected);
    // No capture, no impulse response: no properties for them.
    for (const auto* key : { "irPath", "namPath", "namName", "namData", "namLoudness" })
        EXPECT_FALSE(xml->hasAttribute(key)) << key;
}

TEST_F(StateTest, PresetIndexFromTheState)
{
    VelvaneProcessor a;
    const auto block = save(a);
    struct Case
    {
        const char* value; // nullptr: no property
        int expected;
    };
    // 32 is the highest index taken and 33 the first refused. The long number doesn't fit an int,
    // and "abc" would read as 0 in a plain integer conversion, which is a valid-looking index;
    // both must give -1, no preset.
    for (const auto& c : { Case { nullptr, -1 }, Case { "12", 12 }, Case { "32", 32 }, Case { "33", -1 },
                           Case { "999999999999", -1 }, Case { "-5", -1 }, Case { "abc", -1 } })
    {
        // A new instance for each case, so that an index restored by one can't pass for the result
        // of the next.
        VelvaneProcessor b;
        restore(b, edited(block, [&](juce::XmlElement& x) {
                    x.removeAttribute("preset");
                    if (c.value != nullptr)
                        x.setAttribute("preset", c.value);
                }));
        EXPECT_EQ(b.currentPreset.load(), c.expected) << (c.value ? c.value : "(none)");
    }
}

TEST_F(StateTest, CaptureComesBackFromTheSavedTextAfterItsFileIsGone)
{
    const auto file = writeCapture("Lead Rig.nam", "Full Rig");
    VelvaneProcessor a;
    installCapture(a, file);
    setPlain(a, ParamIDs::amp, 5.0f);
    setPlain(a, ParamIDs::cabOn, 1.0f);
    const auto infoA = a.captureSlot.getInfo();
    ASSERT_TRUE(infoA.has_value());

    const auto block = save(a);
    auto xml = xmlOf(block);
    EXPECT_EQ(xml->getStringAttribute("namPath"), file.getFullPathName());
    EXPECT_EQ(xml->getStringAttribute("namName"), "Lead Rig");
    EXPECT_EQ(xml->getStringAttribute("namData"), a.captureSlot.getCompressedText());
    EXPECT_DOUBLE_EQ(xml->getDoubleAttribute("namLoudness"), infoA->playbackLoudness);
    // With the file gone before the restore, the text in namData is the one source left for the
    // capture.
    ASSERT_TRUE(file.deleteFile());

    // The saved loudness is used as it stands: a different plausible value shows it.
    VelvaneProcessor b;
    restore(b, edited(block, [](juce::XmlElement& x) { x.setAttribute("namLoudness", -30.25); }));
    const auto infoB = b.captureSlot.getInfo();
    ASSERT_TRUE(infoB.has_value()) << b.captureSlot.getStatusMessage();
    EXPECT_EQ(b.captureSlot.getFileText(), a.captureSlot.getFileText());
    EXPECT_EQ(infoB->displayName, "Lead Rig");
    // The path is kept although nothing is there any more, so the next save still names where the
    // capture came from.
    EXPECT_EQ(infoB->path, file.getFullPathName());
    EXPECT_DOUBLE_EQ(infoB->playbackLoudness, -30.25);
    EXPECT_TRUE(b.captureSlot.getStatusMessage().isEmpty());
    // A "Full Rig" capture would switch the cabinet off when loaded by the user; restored,
    // the saved switch stays.
    EXPECT_EQ(plain(b, ParamIDs::cabOn), 1.0f);
    EXPECT_EQ(plain(b, ParamIDs::amp), 5.0f);

    // The same block again leaves the loaded capture as it is.
    restore(b, edited(block, [](juce::XmlElement& x) { x.setAttribute("namLoudness", -30.25); }));
    EXPECT_DOUBLE_EQ(b.captureSlot.getInfo()->playbackLoudness, -30.25);
    EXPECT_TRUE(processesFinite(b));
}

TEST_F(StateTest, AnImplausibleSavedLoudnessIsMeasuredAgain)
{
    const auto file = writeCapture("Measured.nam", "amp");
    VelvaneProcessor a;
    installCapture(a, file);
    // The figure the first load arrived at. Each case below has to come back to it, which also
    // relies on the measurement giving the same result for the same text.
    const double measured = a.captureSlot.getInfo()->playbackLoudness;
    const auto block = save(a);

    // Besides text that isn't a finite number, finite values are refused too: -200 is too low and
    // 31 too high, while the -30.25 of the test above is accepted as it stands. An empty attribute
    // counts like a missing one.
    for (const auto* value : { (const char*) nullptr, "nan", "inf", "-inf", "1e300", "-200", "31", "abc", "" })
    {
        VelvaneProcessor b;
        restore(b, edited(block, [&](juce::XmlElement& x) {
                    x.removeAttribute("namLoudness");
                    if (value != nullptr)
                        x.setAttribute("namLoudness", value);
                }));
        const auto info = b.captureSlot.getInfo();
        ASSERT_TRUE(info.has_value()) << (value ? value : "(none)");
        EXPECT_DOUBLE_EQ(info->playbackLoudness, measured) << (value ? value : "(none)");
    }
}

TEST_F(StateTest, MissingCaptureFileIsKeptByPathAndName)
{
    const auto gone = folder.getChildFile("Gone.nam").getFullPathName();
    VelvaneProcessor base;
    // Saved without a capture, so the cases below add a path and perhaps a name but no namData:
    // there is no text to fall back on.
    const auto block = save(base);

    struct Case
    {
        juce::String path, name, expectedName;
    };
    // Without a saved name the file's name serves, less its extension: Gone.nam gives "Gone". A
    // relative path counts as missing and is kept as written.
    for (const auto& c : { Case { gone, "My Amp", "My Amp" }, Case { gone, "", "Gone" },
                           Case { "relative/Amp.nam", "Rel", "Rel" } })
    {
        SCOPED_TRACE(c.path);
        VelvaneProcessor p;
        // Something is playing before the restore, and it has to go: a state that names a missing
        // capture empties the slot. This differs from saved data that can't be read, which leaves
        // the playing capture in place.
        installCapture(p, writeCapture("Playing.nam"));
        restore(p, edited(block, [&](juce::XmlElement& x) {
                    x.setAttribute("namPath", c.path);
                    if (c.name.isNotEmpty())
                        x.setAttribute("namName", c.name);
                }));
        EXPECT_FALSE(p.captureSlot.hasCapture());
        EXPECT_EQ(p.captureSlot.getStatusMessage(), kMissingCapture);
        EXPECT_EQ(p.captureSlot.getDisplayName(), c.expectedName);

        auto next = xmlOf(save(p));
        EXPECT_EQ(next->getStringAttribute("namPath"), c.path);
        EXPECT_EQ(next->getStringAttribute("namName"), c.expectedName);
        // Neither text nor loudness may appear here: they could only be those of the capture that
        // played before, saved under the missing one's path.
        EXPECT_FALSE(next->hasAttribute("namData"));
        EXPECT_FALSE(next->hasAttribute("namLoudness"));
    }
}

TEST_F(StateTest, AStateWithoutACaptureUnloadsTheLoadedOne)
{
    VelvaneProcessor p;
    installCapture(p, writeCapture("Any.nam"));
    VelvaneProcessor empty;
    restore(p, save(empty));
    // No path and no data mean that the state has no capture, so the slot is emptied, and without
    // a message, since nothing went wrong.
    EXPECT_FALSE(p.captureSlot.hasCapture());
    EXPECT_TRUE(p.captureSlot.getStatusMessage().isEmpty());
}

TEST_F(StateTest, AnUnreadableSavedCaptureIsKeptAsSaved)
{
    const auto file = writeCapture("Newer.nam");
    VelvaneProcessor a;
    installCapture(a, file);
    const auto good = save(a);

    // A capture this version can't build, and data that doesn't decode at all.
    auto newer = nam_test::json::parse(captureText("amp"));
    newer["version"] = "99.0.0";
    // Compressed properly, so this one decodes and fails only at its version. The two strings
    // beside it fail earlier: the number before the dot is the decoded size, and what follows
    // doesn't deliver it.
    const auto newerData = oanam::compressCaptureText(juce::String(newer.dump()));
    for (const auto& data : { newerData, juce::String("12.AAAA"), juce::String("5.@@@@@@@") })
    {
        SCOPED_TRACE(data.substring(0, 20));
        const auto block = edited(good, [&](juce::XmlElement& x) { x.setAttribute("namData", data); });

        // Into a fresh instance: nothing plays, the message says why, and the next save
        // writes the capture back as it came.
        VelvaneProcessor fresh;
        restore(fresh, block);
        EXPECT_FALSE(fresh.captureSlot.hasCapture());
        EXPECT_TRUE(fresh.captureSlot.getStatusMessage().startsWith(kUnreadableCapture))
            << fresh.captureSlot.getStatusMessage();
        auto next = xmlOf(save(fresh));
        auto saved = xmlOf(block);
        // The unread data goes back into the state untouched, so saving a session here doesn't
        // lose a capture that a newer version could play.
        for (const auto* key : { "namPath", "namName", "namData", "namLoudness" })
            EXPECT_EQ(next->getStringAttribute(key), saved->getStringAttribute(key)) << key;

        // Into an instance that plays a capture: that capture stays.
        VelvaneProcessor playing;
        installCapture(playing, file);
        const auto text = playing.captureSlot.getFileText();
        restore(playing, block);
        EXPECT_TRUE(playing.captureSlot.hasCapture());
        EXPECT_EQ(playing.captureSlot.getFileText(), text);
        // A message doesn't mean an empty slot: here it tells of the refused capture while the
        // earlier one plays on.
        EXPECT_TRUE(playing.captureSlot.getStatusMessage().startsWith(kUnreadableCapture));
    }
}

TEST_F(StateTest, ImpulseResponseComesBackWithTheSavedCabinetSettings)
{
    const auto irFile = writeImpulseResponse("Room.Mic.B.wav");
    VelvaneProcessor a;
    ASSERT_TRUE(a.loadImpulseResponseFile(irFile));
    // Set after the load, because loading a response selects "Custom IR" and turns the cabinet on.
    // A restore that left those switches in force would show as 4 and 1 below instead of 2 and 0.
    setPlain(a, ParamIDs::cab, 2.0f);
    setPlain(a, ParamIDs::cabOn, 0.0f);
    const auto block = save(a);
    EXPECT_EQ(xmlOf(block)->getStringAttribute("irPath"), irFile.getFullPathName());

    VelvaneProcessor b;
    restore(b, block);
    EXPECT_TRUE(b.hasCustomImpulseResponse());
    // Only the last extension is dropped; the other dots belong to the name.
    EXPECT_EQ(b.getCustomImpulseResponseName(), "Room.Mic.B");
    EXPECT_EQ(plain(b, ParamIDs::cab), 2.0f);
    EXPECT_EQ(plain(b, ParamIDs::cabOn), 0.0f);
    EXPECT_TRUE(b.getImpulseResponseStatus().isEmpty());
}

TEST_F(StateTest, AMissingOrUnreadableImpulseResponseIsShownAndNotPlayed)
{
    const auto irFile = writeImpulseResponse("Saved.wav");
    VelvaneProcessor a;
    ASSERT_TRUE(a.loadImpulseResponseFile(irFile));
    const auto block = save(a); // cab "Custom IR", on

    const auto garbage = folder.getChildFile("Garbage.wav");
    ASSERT_TRUE(garbage.replaceWithText("not audio at all"));

    struct Case
    {
        juce::String path;
        const char* message;
    };
    // The folder exists but isn't a file, so it counts as missing, like the deleted file and the
    // relative path. The garbage file is there and fails in decoding, hence the other message.
    for (const auto& c : { Case { folder.getChildFile("Deleted.wav").getFullPathName(), kMissingIr },
                           Case { "Relative.wav", kMissingIr }, Case { folder.getFullPathName(), kMissingIr },
                           Case { garbage.getFullPathName(), kUnreadableIr } })
    {
        SCOPED_TRACE(c.path);
        // An instance that plays another user response before the restore.
        VelvaneProcessor p;
        ASSERT_TRUE(p.loadImpulseResponseFile(writeImpulseResponse("Other.wav", 9)));
        restore(p, edited(block, [&](juce::XmlElement& x) { x.setAttribute("irPath", c.path); }));

        EXPECT_EQ(p.getImpulseResponseStatus(), c.message);
        EXPECT_FALSE(p.hasCustomImpulseResponse());
        // The choice stays at "Custom IR" as saved, although there is no response for it; the
        // choice and the response are separate, and the code that plays the cabinet has to cope
        // with the gap.
        EXPECT_EQ(plain(p, ParamIDs::cab), 4.0f);
        // "Custom IR" without a response plays the first built-in cabinet.
        std::vector<float> samples;
        double rate = 0.0;
        p.getCurrentImpulseResponse(samples, rate);
        EXPECT_EQ(rate, 48000.0);
        EXPECT_EQ(xmlOf(save(p))->getStringAttribute("irPath"), c.path); // kept for the next save

        // Loading a response afterwards clears the message.
        ASSERT_TRUE(p.loadImpulseResponseFile(irFile));
        EXPECT_TRUE(p.getImpulseResponseStatus().isEmpty());
    }
}

// A running instance with a capture, an impulse response, a preset and edited values,
// and every way a block can be broken.
TEST_F(StateTest, DamagedAndHostileBlocksLeaveTheInstanceAsItWas)
{
    VelvaneProcessor p;
    p.applyFactoryPreset(8);
    setPlain(p, ParamIDs::gain, 8.8f);
    ASSERT_TRUE(p.loadImpulseResponseFile(writeImpulseResponse("Cab.wav")));
    installCapture(p, writeCapture("Live.nam"));
    // Taken once everything is set up: this block is the base of the broken ones and, with the
    // values and the text below, the state the instance is held to.
    const auto good = save(p);
    const auto values = normalisedValues(p);
    const auto text = p.captureSlot.getFileText();

    std::vector<std::pair<const char*, juce::MemoryBlock>> broken;
    auto raw = [&](const char* name, juce::MemoryBlock block) { broken.emplace_back(name, std::move(block)); };
    // Overwrites bytes of a copy of the good block from the offset on and leaves the rest, so a
    // case differs from a valid block in that one field.
    auto patched = [&](const char* name, size_t offset, std::initializer_list<unsigned char> bytes) {
        juce::MemoryBlock b(good);
        size_t i = offset;
        for (auto byte : bytes)
            static_cast<unsigned char*>(b.getData())[i++] = byte;
        raw(name, b);
    };
    // Wraps any text in a correct header, its length in UTF-8 bytes and not characters, so that
    // the block passes the header checks and the text itself is what gets refused.
    auto xmlText = [&](const char* name, const juce::String& xml) {
        juce::MemoryOutputStream out;
        out.writeInt(0x21324356);
        out.writeInt((int) xml.getNumBytesAsUTF8());
        out << xml;
        out.writeByte(0);
        raw(name, out.getMemoryBlock());
    };

    raw("empty", {});
    raw("eight bytes", juce::MemoryBlock(good.getData(), 8));
    // The first three bytes are the right ones and just the fourth differs, so a check of part of
    // the number wouldn't do.
    patched("bad magic", 0, { 'V', 'C', '2', '?' });
    patched("length 0", 4, { 0, 0, 0, 0 });
    // Read as a signed number this is -1, as an unsigned one about four billion; neither may be
    // used as a size.
    patched("negative length", 4, { 0xff, 0xff, 0xff, 0xff });
    // The header still announces the full length, with half the bytes behind it.
    raw("truncated", juce::MemoryBlock(good.getData(), good.getSize() / 2));
    {
        juce::MemoryBlock random(4096);
        std::mt19937 generator(11);
        for (size_t i = 0; i < random.getSize(); ++i)
            random[i] = (char) (generator() & 0xff);
        raw("random bytes", random);
    }
    // Carries a preset and a gain of its own, unlike the instance's 8 and 8.8, so reading it
    // despite its root would show.
    xmlText("another root", "<?xml version=\"1.0\"?><OTHER preset=\"3\"><PARAM id=\"gain\" value=\"1\"/></OTHER>");
    xmlText("not XML", "VELVANE gain=1");
    xmlText("document type with entities",
            "<?xml version=\"1.0\"?><!DOCTYPE VELVANE [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
            "<VELVANE preset=\"&b;\"/>");
    {
        juce::String deep = "<?xml version=\"1.0\"?><VELVANE>";
        // The elements are never closed. 200000 levels could exhaust the stack of a parser that
        // calls itself for each level.
        for (int i = 0; i < 200000; ++i)
            deep << "<a>";
        xmlText("deep nesting", deep);
    }

    for (const auto& [name, block] : broken)
    {
        SCOPED_TRACE(name);
        // One instance takes all the blocks in turn and is checked after each, so the trace names
        // the first that changed anything.
        restore(p, block);
        EXPECT_EQ(normalisedValues(p), values);
        EXPECT_EQ(p.currentPreset.load(), 8);
        EXPECT_EQ(p.captureSlot.getFileText(), text);
        // A block refused as a whole leaves no message, unlike a readable state whose capture
        // fails, tested next.
        EXPECT_TRUE(p.captureSlot.getStatusMessage().isEmpty());
        EXPECT_TRUE(p.hasCustomImpulseResponse());
    }

    // Well-formed trees whose capture can't be used: the parameters are the saved ones
    // (the same as now), the capture stays, and the message says why.
    juce::String bomb;
    {
        const juce::String spaces = juce::String::repeatedString(" ", 1 << 20);
        juce::MemoryOutputStream compressed;
        {
            // The stream writes out its last data when it is destroyed, so the inner scope has to
            // end before the compressed bytes are read.
            juce::GZIPCompressorOutputStream zip(compressed, 9);
            for (int i = 0; i < 80; ++i) // 80 MiB, more than any capture may be
                zip.write(spaces.toRawUTF8(), (size_t) spaces.length());
        }
        bomb = compressed.getMemoryBlock().toBase64Encoding();
    }
    // Announces some 100 GB with four characters behind it: the size must not be allocated on the
    // string's word.
    const auto huge = juce::String("99999999999.") + "AAAA";
    for (const auto& data : { bomb, huge, juce::String("4.AAA"), juce::String("1000.AAAA") })
    {
        SCOPED_TRACE(data.substring(0, 16));
        restore(p, edited(good, [&](juce::XmlElement& x) { x.setAttribute("namData", data); }));
        EXPECT_EQ(normalisedValues(p), values);
        EXPECT_EQ(p.captureSlot.getFileText(), text);
        EXPECT_TRUE(p.captureSlot.getStatusMessage().startsWith(kUnreadableCapture));
    }

    // Saved values that aren't numbers give those parameters their defaults; the rest
    // of the state is restored, and the chain plays.
    restore(p, edited(good, [](juce::XmlElement& x) {
                for (auto* child : x.getChildIterator())
                    if (child->getStringAttribute("id") == ParamIDs::gain)
                        child->setAttribute("value", "nan");
                    else if (child->getStringAttribute("id") == ParamIDs::outGain)
                        child->setAttribute("value", "inf");
            }));
    // The default, and not the 8.8 the instance had before: a value that isn't a number is
    // replaced, not skipped.
    EXPECT_EQ(plain(p, ParamIDs::gain), 5.0f);
    EXPECT_EQ(plain(p, ParamIDs::outGain), 0.0f);
    // A NaN or an infinity that had got into a gain would come out in the samples here.
    EXPECT_TRUE(processesFinite(p));
}
} // namespace
