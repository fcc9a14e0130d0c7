// The capture slot and its loader thread: stepping through a folder, newest
// request wins, cancelled loads, rebuilds at a new host rate, the saved-state
// part, and the processor playing a loaded capture.
#include "JuceTestSupport.h"
#include "capture/CaptureSlot.h"
#include "plugin/ParamIDs.h"
#include "plugin/PluginProcessor.h"
#include "tests/nam/model_writer.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace
{

using nam_test::json;

std::string captureText(const std::string& gearType, std::uint32_t seed = 1)
{
    auto d = nam_test::wavenet_document(seed);
    d.metadata = json::object();
    if (!gearType.empty())
        d.metadata["gear_type"] = gearType;
    return d.text();
}

// Polls the slot as the processor's timer would, until it has nothing in flight.
bool pollUntilIdle(CaptureSlot& slot, int timeoutMs = 20000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end)
    {
        slot.poll();
        if (!slot.isLoading())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

class SlotTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = velvane::test::freshTemporaryFolder("capture-slot-test");
    }
    void TearDown() override { folder.deleteRecursively(); }

    juce::String write(const juce::String& name, const std::string& text)
    {
        auto f = folder.getChildFile(name);
        EXPECT_TRUE(f.replaceWithText(juce::String::fromUTF8(text.c_str())));
        return f.getFullPathName();
    }

    juce::String loadedName(const CaptureSlot& slot) const
    {
        const auto info = slot.getInfo();
        return info ? info->fileName : juce::String();
    }

    juce::File folder;
};

// ---------------------------------------------------------------------------
TEST(CaptureText, CompressedAsZlibLevel9InMemoryBlockBase64)
{
    const juce::String text = juce::String::fromUTF8(captureText("amp \xc3\xa9").c_str());
    const auto data = oanam::compressCaptureText(text);

    juce::MemoryBlock bytes;
    ASSERT_TRUE(bytes.fromBase64Encoding(data));
    EXPECT_TRUE(data.startsWith(juce::String((int) bytes.getSize()) + "."));
    const auto* b = static_cast<const unsigned char*>(bytes.getData());
    EXPECT_EQ(b[0], 0x78); // zlib, 32 KiB window
    EXPECT_EQ(b[1], 0xDA); // best compression

    std::vector<unsigned char> out((size_t) text.getNumBytesAsUTF8() + 16);
    uLongf outLen = (uLongf) out.size();
    ASSERT_EQ(uncompress(out.data(), &outLen, b, (uLong) bytes.getSize()), Z_OK);
    EXPECT_EQ(juce::String::fromUTF8((const char*) out.data(), (int) outLen), text);

    EXPECT_EQ(oanam::decompressCaptureText(data), text);
}

TEST(CaptureText, MalformedOrHostileDataDecodesToNothing)
{
    const auto good = oanam::compressCaptureText("{\"a\": 1}");
    for (const juce::String& bad : { juce::String(), juce::String("abc"), juce::String("-1.abc"),
                                     juce::String("99999999999.AAAA"), juce::String("3.A!B*"),
                                     good.dropLastCharacters(2), good + "AA", juce::String("4.AAAAAA") })
        EXPECT_TRUE(oanam::decompressCaptureText(bad).isEmpty()) << bad;

    // A small zlib stream that unpacks to more than any capture file may be.
    juce::MemoryOutputStream zipped;
    {
        juce::GZIPCompressorOutputStream zip(zipped, 9);
        juce::HeapBlock<char> zeros(1 << 20, true);
        for (int i = 0; i < 65; ++i)
            zip.write(zeros.get(), 1 << 20);
    }
    EXPECT_TRUE(oanam::decompressCaptureText(zipped.getMemoryBlock().toBase64Encoding()).isEmpty());
}

// ---------------------------------------------------------------------------
TEST_F(SlotTest, StepsInNaturalOrderAndWrapsBothWays)
{
    CaptureEngine engine;
    CaptureSlot slot(&engine, "nam");
    for (auto name : { "a10.nam", "a1.nam", "A2.nam", "b.nam" })
        write(name, captureText("amp"));
    write("readme.txt", "not a capture");
    folder.getChildFile("sub.nam").createDirectory();

    slot.loadFile(folder.getChildFile("a1.nam").getFullPathName());
    ASSERT_TRUE(pollUntilIdle(slot));
    ASSERT_EQ(loadedName(slot), "a1");

    const std::vector<std::pair<int, const char*>> moves = {
        { +1, "A2" }, { +1, "a10" }, { +1, "b" }, { +1, "a1" }, { -1, "b" }, { -1, "a10" }, { 5, "b" }, { -1, "a10" },
    };
    for (const auto& [direction, expected] : moves)
    {
        slot.step(direction);
        ASSERT_TRUE(pollUntilIdle(slot));
        EXPECT_EQ(loadedName(slot), expected) << "step " << direction;
    }
}

TEST_F(SlotTest, StepFromAnUnlistedFileOrAlone)
{
    CaptureEngine engine;
    CaptureSlot slot(&engine, "nam");
    const auto alone = write("only.nam", captureText("amp"));
    slot.loadFile(alone);
    ASSERT_TRUE(pollUntilIdle(slot));
    slot.step(+1);
    EXPECT_FALSE(slot.isLoading()); // the only capture of its folder: nothing to step to
    slot.step(-1);
    EXPECT_FALSE(slot.isLoading());

    // A file the folder listing doesn't match (upper-case extension on a
    // case-sensitive file system): next takes the first entry, previous the last.
    if (!juce::File::areFileNamesCaseSensitive())
        GTEST_SKIP();
    write("b.nam", captureText("amp"));
    const auto unlisted = write("z.NAM", captureText("amp"));
    for (const auto& [direction, expected] : std::vector<std::pair<int, const char*>> { { +1, "b" }, { -1, "only" } })
    {
        slot.loadFile(unlisted);
        ASSERT_TRUE(pollUntilIdle(slot));
        ASSERT_EQ(loadedName(slot), "z");
        slot.step(direction);
        ASSERT_TRUE(pollUntilIdle(slot));
        EXPECT_EQ(loadedName(slot), expected);
    }
}

TEST_F(SlotTest, NewestRequestWins)
{
    CaptureEngine engine;
    CaptureSlot slot(&engine, "nam");
    std::vector<juce::String> loaded;
    slot.onLoaded = [&](const oanam::CaptureInfo& info) { loaded.push_back(info.fileName); };
    const auto first = write("first.nam", captureText("amp", 1));
    const auto second = write("second.nam", captureText("amp", 2));

    slot.loadFile(first);
    slot.loadFile(second);
    EXPECT_TRUE(slot.isLoading());
    ASSERT_TRUE(pollUntilIdle(slot));
    EXPECT_EQ(loaded, std::vector<juce::String> { "second" });
    EXPECT_EQ(loadedName(slot), "second");
    EXPECT_EQ(slot.getDisplayName(), "second");
    EXPECT_TRUE(slot.getDescription().isNotEmpty());
    EXPECT_TRUE(slot.currentFileExists());

    // A result left waiting is deleted by the next request before anyone takes it.
    slot.loadFile(first);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    slot.loadFile(second);
    ASSERT_TRUE(pollUntilIdle(slot));
    EXPECT_EQ(loaded, (std::vector<juce::String> { "second", "second" }));
}

TEST_F(SlotTest, BadFileShowsTheReaderMessageAndKeepsTheCapture)
{
    CaptureEngine engine;
    CaptureSlot slot(&engine, "nam");
    int changes = 0;
    slot.onChanged = [&] { ++changes; };
    slot.loadFile(write("good.nam", captureText("amp")));
    ASSERT_TRUE(pollUntilIdle(slot));

    slot.loadFile(write("broken.nam", "{ this is not json"));
    ASSERT_TRUE(pollUntilIdle(slot));
    EXPECT_TRUE(slot.getStatusMessage().startsWith("Couldn't read the capture")) << slot.getStatusMessage();
    EXPECT_EQ(loadedName(slot), "good");

    slot.loadFile(folder.getChildFile("gone.nam").getFullPathName());
    ASSERT_TRUE(pollUntilIdle(slot));
    EXPECT_EQ(slot.getStatusMessage(), "File not found");
    EXPECT_GT(changes, 0);

    // A successful install clears the message.
    slot.loadFile(folder.getChildFile("good.nam").getFullPathName());
    ASSERT_TRUE(pollUntilIdle(slot));
    EXPECT_TRUE(slot.getStatusMessage().isEmpty());
}

TEST_F(SlotTest, UnloadAndRestoreCancelALoadInFlight)
{
    CaptureEngine engine;
    CaptureSlot slot(&engine, "nam");
    std::vector<juce::String> loaded;
    slot.onLoaded = [&](const oanam::CaptureInfo& info) { loaded.push_back(info.fileName); };
    const auto user = write("user.nam", captureText("amp", 1));
    const auto saved = write("saved.nam", captureText("amp", 2));

    // Unload: the capture goes, and so does the load that was running.
    slot.loadFile(saved);
    ASSERT_TRUE(pollUntilIdle(slot));
    slot.loadFile(user);
    slot.unload();
    EXPECT_FALSE(slot.isLoading());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(pollUntilIdle(slot));
    EXPECT_FALSE(slot.hasCapture());
    EXPECT_TRUE(slot.getFileText().isEmpty());
    EXPECT_TRUE(slot.getCompressedText().isEmpty());
    EXPECT_EQ(loaded, std::vector<juce::String> { "saved" });

    // Restore: the restored capture stays, whenever the user's load would have finished.
    juce::ValueTree state("VELVANE");
    state.setProperty("namPath", saved, nullptr);
    for (int delayMs : { 0, 300 })
    {
        slot.loadFile(user);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        slot.restoreState(state);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(pollUntilIdle(slot));
        EXPECT_EQ(loadedName(slot), "saved");
        EXPECT_EQ(loaded, std::vector<juce::String> { "saved" }); // restores don't notify
    }
}

TEST_F(SlotTest, RebuildsForANewHostRate)
{
    CaptureEngine engine;
    CaptureSlot slot(&engine, "nam");
    int notified = 0;
    slot.onLoaded = [&](const oanam::CaptureInfo&) { ++notified; };
    const auto path = write("rate.nam", captureText("amp"));

    engine.prepare(48000.0, 256);
    slot.setSampleRate(48000.0);
    slot.loadFile(path);
    ASSERT_TRUE(pollUntilIdle(slot));
    EXPECT_EQ(slot.getInfoHostSampleRate(), 48000.0);
    const auto compressed = slot.getCompressedText();
    const double loudness = slot.getInfo()->playbackLoudness;

    engine.prepare(44100.0, 256);
    slot.setSampleRate(44100.0);
    EXPECT_EQ(slot.getInfoHostSampleRate(), 44100.0);
    EXPECT_EQ(slot.getCompressedText(), compressed);
    EXPECT_EQ(slot.getInfo()->playbackLoudness, loudness);
    EXPECT_EQ(notified, 1);

    // A load requested at 44.1 kHz that finishes after the host moved to 96 kHz
    // is built again for 96 kHz rather than parked unheard in the engine.
    slot.loadFile(path);
    engine.prepare(96000.0, 256);
    slot.setSampleRate(96000.0);
    ASSERT_TRUE(pollUntilIdle(slot));
    EXPECT_EQ(slot.getInfoHostSampleRate(), 96000.0);
    EXPECT_EQ(notified, 2);
}

TEST_F(SlotTest, SavesAndRestoresTheCapturePart)
{
    CaptureEngine engine;
    CaptureSlot slot(&engine, "nam");
    slot.loadFile(write("saved one.nam", captureText("full rig")));
    ASSERT_TRUE(pollUntilIdle(slot));

    juce::ValueTree state("VELVANE");
    slot.saveState(state);
    EXPECT_EQ(state.getProperty("namPath").toString(), folder.getChildFile("saved one.nam").getFullPathName());
    EXPECT_EQ(state.getProperty("namName").toString(), "saved one");
    EXPECT_EQ(state.getProperty("namData").toString(), slot.getCompressedText());
    EXPECT_EQ((double) state.getProperty("namLoudness"), slot.getInfo()->playbackLoudness);

    // Into a fresh slot, after the file was deleted: the text in the state is enough,
    // and the saved loudness is used as it stands.
    folder.getChildFile("saved one.nam").deleteFile();
    state.setProperty("namLoudness", -30.5, nullptr);
    CaptureEngine engine2;
    CaptureSlot fresh(&engine2, "nam");
    int notified = 0;
    fresh.onLoaded = [&](const oanam::CaptureInfo&) { ++notified; };
    fresh.restoreState(state);
    ASSERT_TRUE(fresh.hasCapture());
    EXPECT_EQ(fresh.getInfo()->playbackLoudness, -30.5);
    EXPECT_EQ(fresh.getFileText(), slot.getFileText());
    EXPECT_EQ(notified, 0);

    // Data that doesn't decode: the message, and the loaded capture stays.
    auto broken = state.createCopy();
    broken.setProperty("namData", "12.not base64!", nullptr);
    fresh.restoreState(broken);
    EXPECT_TRUE(fresh.getStatusMessage().startsWith("The saved capture couldn't be read: ")) << fresh.getStatusMessage();
    EXPECT_TRUE(fresh.hasCapture());

    // Only a path, to a missing file: emptied, path and name kept for the next save.
    for (const juce::String& missing : { folder.getChildFile("gone.nam").getFullPathName(), juce::String("relative/gone.nam") })
    {
        juce::ValueTree byPath("VELVANE");
        byPath.setProperty("namPath", missing, nullptr);
        fresh.restoreState(byPath);
        EXPECT_FALSE(fresh.hasCapture());
        EXPECT_EQ(fresh.getStatusMessage(), "Couldn't find this capture on this computer. Load it again.");
        EXPECT_EQ(fresh.getDisplayName(), "gone");
        juce::ValueTree again("VELVANE");
        again.setProperty("namData", "x", nullptr);
        fresh.saveState(again);
        EXPECT_EQ(again.getProperty("namPath").toString(), missing);
        EXPECT_EQ(again.getProperty("namName").toString(), "gone");
        EXPECT_FALSE(again.hasProperty("namData"));
        EXPECT_FALSE(again.hasProperty("namLoudness"));
    }

    // No capture properties: a loaded capture is unloaded, and the next save removes them all.
    fresh.restoreState(state);
    ASSERT_TRUE(fresh.hasCapture());
    fresh.restoreState(juce::ValueTree("VELVANE"));
    EXPECT_FALSE(fresh.hasCapture());
    auto cleared = state.createCopy();
    fresh.saveState(cleared);
    EXPECT_EQ(cleared.getNumProperties(), 0);
}

// ---------------------------------------------------------------------------
// Through the processor.

void setPlain(VelvaneProcessor& p, const juce::String& id, float plain)
{
    auto* param = p.valueTreeState.getParameter(id);
    param->setValueNotifyingHost(param->convertTo0to1(plain));
}

bool cabOn(VelvaneProcessor& p)
{
    return p.valueTreeState.getRawParameterValue(ParamIDs::cabOn)->load() > 0.5f;
}

TEST_F(SlotTest, GearTypeSetsTheCabinetSwitch)
{
    VelvaneProcessor p;
    struct Case
    {
        const char* gear;
        bool before, after;
    };
    const Case cases[] = {
        { "Full Rig", true, false }, { "amp", false, true }, { "Cabinet", true, false }, { "RIG", true, false },
        { "  ", true, true },        { "  ", false, false }, { "", false, false },
    };
    int n = 0;
    for (const auto& c : cases)
    {
        setPlain(p, ParamIDs::cabOn, c.before ? 1.0f : 0.0f);
        p.captureSlot.loadFile(write("gear" + juce::String(n++) + ".nam", captureText(c.gear)));
        ASSERT_TRUE(pollUntilIdle(p.captureSlot));
        EXPECT_EQ(cabOn(p), c.after) << "gear type '" << c.gear << "'";
    }

    // A capture rebuilt for a new rate is not a new load: the switch stays.
    p.captureSlot.loadFile(write("rig.nam", captureText("Full Rig")));
    ASSERT_TRUE(pollUntilIdle(p.captureSlot));
    ASSERT_EQ(p.captureSlot.getInfoHostSampleRate(), 48000.0);
    setPlain(p, ParamIDs::cabOn, 1.0f);
    p.prepareToPlay(44100.0, 256);
    EXPECT_EQ(p.captureSlot.getInfoHostSampleRate(), 44100.0);
    EXPECT_TRUE(cabOn(p));
}

TEST_F(SlotTest, ProcessorPlaysALoadedCapture)
{
    const auto path = write("play.nam", captureText("amp"));
    for (double rate : { 44100.0, 48000.0 })
    {
        VelvaneProcessor p;
        p.prepareToPlay(rate, 256);
        setPlain(p, ParamIDs::amp, 5.0f);
        p.captureSlot.loadFile(path);
        ASSERT_TRUE(pollUntilIdle(p.captureSlot));
        ASSERT_TRUE(p.captureSlot.hasCapture());

        juce::AudioBuffer<float> buffer(2, 256);
        juce::MidiBuffer midi;
        double energy = 0.0;
        bool finite = true;
        for (int block = 0; block < 40; ++block)
        {
            for (int i = 0; i < 256; ++i)
            {
                const auto x = 0.3f * (float) std::sin(2.0 * juce::MathConstants<double>::pi * 220.0 * (block * 256 + i) / rate);
                buffer.setSample(0, i, x);
                buffer.setSample(1, i, x);
            }
            p.processBlock(buffer, midi);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 256; ++i)
                {
                    const float y = buffer.getSample(ch, i);
                    finite = finite && std::isfinite(y);
                    energy += (double) y * y;
                }
        }
        EXPECT_TRUE(p.captureEngine.hasCapture.load()) << rate;
        EXPECT_TRUE(finite) << rate;
        EXPECT_GT(energy, 1e-6) << rate;

        // Reported latency: the selected oversampler's plus the capture engine's.
        juce::dsp::Oversampling<float> reference(1, (size_t) p.getOversamplingIndex() + 1,
                                                 juce::dsp::Oversampling<float>::filterHalfBandPolyphaseIIR, true, true);
        reference.initProcessing(256);
        const int engineLatency = p.captureEngine.latencySamples.load();
        EXPECT_EQ(engineLatency, juce::exactlyEqual(rate, 44100.0) ? 47 : 0);
        EXPECT_EQ(p.getLatencySamples(), (int) std::lround(reference.getLatencyInSamples()) + engineLatency) << rate;
    }
}

// The processor prepares the capture engine for the host's largest block: at
// 1 to 15 samples a capture recorded at 44.1 kHz still plays converted at a
// 48 kHz host, as at 512. The model runs in calls of a sample or two instead
// of hundreds, so its sums may round differently (by 2e-10 here): 1e-6 allows
// some thirty float steps of a signal that peaks near 0.3, where playing the
// unconverted dry input instead differs by about that peak.
TEST_F(SlotTest, ProcessorConvertsACaptureAtTinyHostBlocks)
{
    auto d = nam_test::wavenet_document(3);
    d.metadata = json::object();
    d.sample_rate = 44100.0;
    const auto path = write("recorded-at-44k.nam", d.text());
    const int length = 9600;
    auto render = [&](int block) {
        VelvaneProcessor p;
        setPlain(p, ParamIDs::amp, 5.0f);
        setPlain(p, ParamIDs::cabOn, 0.0f);
        p.captureSlot.loadFile(path);
        EXPECT_TRUE(pollUntilIdle(p.captureSlot));
        p.prepareToPlay(48000.0, block);
        EXPECT_EQ(p.captureEngine.latencySamples.load(), 0);
        juce::AudioBuffer<float> audio(2, length);
        for (int i = 0; i < length; ++i)
            for (int ch = 0; ch < 2; ++ch)
                audio.setSample(ch, i, 0.3f * (float) std::sin(2.0 * juce::MathConstants<double>::pi * 220.0 * i / 48000.0));
        juce::MidiBuffer midi;
        for (int start = 0; start < length; start += block)
        {
            juce::AudioBuffer<float> view(audio.getArrayOfWritePointers(), 2, start, std::min(block, length - start));
            p.processBlock(view, midi);
        }
        EXPECT_TRUE(p.captureEngine.hasCapture.load()) << block;
        return audio;
    };
    const auto reference = render(512);
    EXPECT_GT(reference.getMagnitude(0, length / 2, length / 2), 1e-3f);
    for (int block = 1; block <= 15; ++block)
    {
        const auto audio = render(block);
        float worst = 0.0f;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < length; ++i)
                worst = std::max(worst, std::abs(audio.getSample(ch, i) - reference.getSample(ch, i)));
        EXPECT_LE(worst, 1e-6f) << "largest block " << block;
    }
}

} // namespace
