// Every mode and choice, every switch that picks how a section sounds, and every section's
// on/off switch, changed by a host's automation between blocks through the VST3
// boundary, on a steady tone at -12 dBFS (440 Hz, and low notes too where the amp model
// starts again from silence or changes its rate: the switches of voicing and
// oversampling, both at once, and into and out of a capture; where a section fades in or
// out; and where the cabinet goes over to a new response): the output goes over to the
// new setting without a click. The measure is the output's largest second difference
// within 100 ms after the switch (a second, for the cabinet's choice) over its largest in
// 0.5 s of the steady sound at either setting; for the amp stage's switches, the
// sections' own on/off switches and the cabinet's choice on low notes also the burst,
// the peak after the switch over the louder steady peak.
#include "JuceTestSupport.h"
#include "ToneThroughHost.h"
#include "capture/CaptureReader.h"
#include "plugin/ParamIDs.h"
#include "tests/nam/model_writer.h"
#include "tests/ui/UiTestSupport.h"
#include "tools/render/PluginHost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>
#include <optional>
#include <tuple>
#include <vector>

namespace
{
constexpr double kRate = 48000.0;
constexpr int kBlock = 256;

// A host playing at 120 beats a minute from the start, its position moved on by the
// test after every block.
struct PlayingHead : juce::AudioPlayHead
{
    double ppq = 0.0;
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setBpm(120.0);
        info.setPpqPosition(ppq);
        info.setIsPlaying(true);
        return info;
    }
};

struct Setting
{
    const juce::String& id;
    float value;
};

// A parameter switched from `from` to `to` and back.
struct Switch
{
    const juce::String& id;
    float from, to;
};

struct SwitchRow
{
    std::vector<Setting> settings; // on top of the common ones below
    const juce::String& id;        // switched from `from` to `to` and back
    float from, to;
    // The cabinet choice reaches the convolution through the processor's timer: its switch
    // is watched for a second of audio while the message loop runs beside it, for 8 ms
    // after every 256 samples, whatever the host's block.
    bool throughTimer = false;
    const juce::File* capture = nullptr; // a capture the plug-in holds (and plays), when given
    double frequency = 440.0;            // of the steady tone
    int block = kBlock;                  // the host's block size
    std::vector<Switch> with = {};       // switched at the same moment, as a state restored while playing does
    double rate = kRate;
    const juce::File* ir = nullptr; // a user's impulse response the plug-in holds (as "Custom IR"), when given
    // A second choice made `seconds` after the first switch, which the plug-in ends on
    // (the switch back returns to `from`); none when `seconds` is 0.
    struct
    {
        float value = 0.0f;
        double seconds = 0.0;
    } then = {};
    // When given, the switch back comes this long after the first (rounded to whole
    // blocks), while what the first began still runs: both are judged as one change
    // against the steady sound at `from`, before and after.
    double backAfter = -1.0;
    // When given, what both switches must stay within (else the ratio under 2, and for
    // the amp stage's switches the burst under 1 dB too).
    std::optional<velvane::test::Figures> limit = {};
    // How long after each switch is judged (a second through the timer).
    double watchedSeconds = 0.1;
};

// The row's name in the figures and the failures.
juce::String nameOf(const SwitchRow& row)
{
    auto name = row.id + " " + juce::String(row.from) + " -> " + juce::String(row.to);
    for (const auto& also : row.with)
        name << " with " << also.id << " " << juce::String(also.from) << " -> " << juce::String(also.to);
    if (! juce::exactlyEqual(row.frequency, 440.0))
        name << ", " << juce::String(row.frequency, 0) << " Hz";
    if (row.block != kBlock)
        name << ", block " << row.block;
    if (! juce::exactlyEqual(row.rate, kRate))
        name << ", " << juce::String(row.rate / 1000.0, 1) << " kHz";
    if (row.backAfter >= 0.0)
        name << ", back " << juce::String(row.backAfter * 1000.0, 0) << " ms later";
    if (row.capture != nullptr)
        name << ", " << row.capture->getFileName();
    if (row.ir != nullptr)
        name << ", " << row.ir->getFileName();
    if (row.then.seconds > 0.0)
        name << ", then " << juce::String(row.then.value) << " " << juce::String(row.then.seconds * 1000.0, 0) << " ms later";
    for (const auto& setting : row.settings)
        name << ", " << setting.id << " " << setting.value;
    return name;
}

// What the plug-in does to the steady tone (of `frequency`, from the output's first
// sample on) in the whole periods that end at `end` and last about `seconds`: its gain at
// the tone's frequency as one complex number, the level and the phase.
std::complex<double> toneGain(const juce::AudioBuffer<float>& output, int end, double seconds, double frequency,
                              double rate)
{
    const double w = 2.0 * std::numbers::pi * frequency / rate;
    const int length = static_cast<int>(std::lround(std::round(seconds * frequency) * rate / frequency));
    std::complex<double> out, in;
    for (int i = end - length; i < end; ++i)
    {
        const auto turn = std::polar(1.0, -w * i);
        out += static_cast<double>(output.getSample(0, i)) * turn;
        in += std::sin(w * i) * turn;
    }
    return out / in;
}

// The row's two switches, there and back, each against the steady sound at both settings
// (a setting may sound rougher or louder than the other, a squarer tremolo, a louder
// section, without a click): the ratio, and the burst, the peak of what follows the
// switch over the louder steady peak. Records both.
struct SwitchFigures
{
    velvane::test::Figures there, back;

    bool clean() const { return there.clean() && back.clean(); }
    juce::String text() const { return there.text() + "   back " + back.text(); }
};

SwitchFigures playSwitch(const std::vector<Setting>& common, const SwitchRow& row, const juce::String& name)
{
    juce::String error;
    const double rate = row.rate;
    auto plugin = velvane::host::loadPlugin(juce::File(VELVANE_VST3_PATH), rate, row.block, error);
    EXPECT_NE(plugin, nullptr) << error;
    if (plugin == nullptr)
        return { { HUGE_VAL, HUGE_VAL }, { HUGE_VAL, HUGE_VAL } };
    auto switchTo = [&](bool there) {
        EXPECT_TRUE(velvane::host::setPlainValue(*plugin, row.id, there ? row.to : row.from, error)) << error;
        for (const auto& also : row.with)
            EXPECT_TRUE(velvane::host::setPlainValue(*plugin, also.id, there ? also.to : also.from, error)) << error;
    };
    for (const auto* list : { &common, &row.settings })
        for (const auto& s : *list)
            EXPECT_TRUE(velvane::host::setPlainValue(*plugin, s.id, s.value, error)) << error;
    if (row.capture != nullptr)
    {
        EXPECT_TRUE(velvane::host::restoreCapture(*plugin, *row.capture, error)) << error;
    }
    if (row.ir != nullptr)
    {
        EXPECT_TRUE(velvane::host::restoreImpulseResponse(*plugin, *row.ir, error)) << error;
    }
    switchTo(false);
    PlayingHead head;
    plugin->setPlayHead(&head);
    EXPECT_TRUE(velvane::host::prepare(*plugin, 2, rate, row.block));
    velvane::host::settle(*plugin, 2, rate, row.block);

    // Steady at `from`, switch, steady at `to`, switch back, each switch watched.
    const int steady = static_cast<int>(1.0 * rate);
    const int before = static_cast<int>(0.5 * rate);
    const int watched = static_cast<int>((row.throughTimer ? 1.0 : row.watchedSeconds) * rate);
    // Switches fall between blocks, as a host's automation does.
    auto blockStart = [&](int sample) { return (sample + row.block - 1) / row.block * row.block; };
    const int firstSwitch = blockStart(steady + before);
    const bool quickReturn = row.backAfter >= 0.0;
    const int secondSwitch = quickReturn ? firstSwitch + std::max(1, static_cast<int>(std::lround(row.backAfter * rate / row.block))) * row.block
                                         : blockStart(firstSwitch + watched + steady + before);
    const int thenAt = row.then.seconds > 0.0 ? blockStart(firstSwitch + static_cast<int>(row.then.seconds * rate)) : -1;
    juce::AudioBuffer<float> output(2, secondSwitch + watched + (quickReturn ? before : 0));
    velvane::test::SteadySine tone;
    tone.frequency = row.frequency;
    tone.rate = rate;
    juce::MidiBuffer midi;
    int watchedSoFar = 0, pumpedFor = 0; // samples of the watched windows played, and run the messages for
    for (int start = 0; start < output.getNumSamples(); start += row.block)
    {
        if (start == firstSwitch || start == secondSwitch)
            switchTo(start == firstSwitch);
        if (start == thenAt)
        {
            EXPECT_TRUE(velvane::host::setPlainValue(*plugin, row.id, row.then.value, error)) << error;
        }
        const int n = std::min(row.block, output.getNumSamples() - start);
        juce::AudioBuffer<float> block(output.getArrayOfWritePointers(), 2, start, n);
        tone.fill(block);
        plugin->processBlock(block, midi);
        head.ppq += n / rate * 2.0;
        const bool watching = (start >= firstSwitch && start < firstSwitch + watched)
                              || (start >= secondSwitch && start < secondSwitch + watched);
        if (row.throughTimer && watching)
            for (watchedSoFar += n; pumpedFor < watchedSoFar; pumpedFor += 256)
                velvane::test::pumpMessages(8); // the plug-in's timer runs on this thread
    }
    plugin->releaseResources();

    EXPECT_TRUE(velvane::test::finiteAndNormal(output)) << name;
    velvane::test::Steady steadySound;
    steadySound.include(output, firstSwitch - before, firstSwitch);
    steadySound.include(output, quickReturn ? output.getNumSamples() - before : secondSwitch - before,
                        quickReturn ? output.getNumSamples() : secondSwitch);
    SwitchFigures f;
    if (quickReturn)
    {
        f.there = f.back = velvane::test::judge(output, firstSwitch, secondSwitch + watched, steadySound);
        ::testing::Test::RecordProperty(name.toStdString(), f.there.text().toStdString());
        return f;
    }
    f.there = velvane::test::judge(output, firstSwitch, firstSwitch + watched, steadySound);
    f.back = velvane::test::judge(output, secondSwitch, secondSwitch + watched, steadySound);
    if (row.throughTimer)
    {
        // The choice is heard, and the plug-in has gone over to it within the watched
        // second: what it does to the tone at the end of the watch is what it does when
        // steady at the new setting.
        const auto gain = [&](int end, double seconds) {
            return toneGain(output, end, seconds, row.frequency, rate);
        };
        const auto from = gain(firstSwitch, 0.5), to = gain(secondSwitch, 0.5);
        EXPECT_GT(std::abs(to - from), 0.05 * std::abs(from)) << name << ": the choice changes nothing";
        EXPECT_LT(std::abs(gain(firstSwitch + watched, 0.1) - to), 0.01 * std::abs(to)) << name << ": not over";
        EXPECT_LT(std::abs(gain(secondSwitch + watched, 0.1) - from), 0.01 * std::abs(from)) << name << ": not back";
    }
    ::testing::Test::RecordProperty((name + " there").toStdString(), f.there.text().toStdString());
    ::testing::Test::RecordProperty((name + " back").toStdString(), f.back.text().toStdString());
    return f;
}

void printFigures(const juce::String& name, const SwitchFigures& f)
{
    std::printf("%-72s %s\n", name.toRawUTF8(), f.text().toRawUTF8());
    std::fflush(stdout);
}

// A capture of our own (a small WaveNet) in a file.
struct SmallCapture
{
    juce::TemporaryFile file { ".nam" };
    SmallCapture()
    {
        const auto text = juce::String::fromUTF8(nam_test::wavenet_document(3).text().c_str());
        EXPECT_TRUE(file.getFile().replaceWithText(text));
    }
};

// A user's impulse response of our own: 0.2 s of decaying noise at 44.1 kHz, in a file.
struct UserImpulseResponse
{
    juce::TemporaryFile file { ".wav" };
    UserImpulseResponse()
    {
        juce::AudioBuffer<float> ir(1, 8820);
        juce::Random random(17);
        for (int i = 0; i < ir.getNumSamples(); ++i)
            ir.setSample(0, i, (random.nextFloat() - 0.5f) * std::exp(-static_cast<float>(i) / 900.0f));
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer(
            wav.createWriterFor(new juce::FileOutputStream(file.getFile()), 44100.0, 1, 24, {}, 0));
        EXPECT_NE(writer, nullptr);
        if (writer != nullptr)
            writer->writeFromAudioSampleBuffer(ir, 0, ir.getNumSamples());
    }
};

TEST(SwitchFadesThroughTheHost, NoSwitchClicksOnASteadyTone)
{
    using namespace ParamIDs;
    const std::vector<Setting> common = { { amp, 0.0f }, { gain, 2.0f }, { cabOn, 0.0f }, { gateOn, 0.0f } };
    const std::vector<Setting> reverb = { { reverbOn, 1.0f }, { reverbMix, 50.0f } };
    const std::vector<Setting> mod = { { modOn, 1.0f }, { modMix, 50.0f } };
    const std::vector<Setting> trem = { { tremOn, 1.0f } };
    const std::vector<Setting> tremSynced = { { tremOn, 1.0f }, { tremSync, 1.0f } };
    // A short echo, so that what the switch wrote into its rings comes back within the
    // 100 ms watched.
    const std::vector<Setting> echo = { { delayOn, 1.0f }, { delayTime, 60.0f } };
    const std::vector<Setting> echoSynced = { { delayOn, 1.0f }, { delaySync, 1.0f } };
    const std::vector<Setting> cabinet = { { cabOn, 1.0f } };
    const SmallCapture capture;
    const juce::File* withCapture = &capture.file.getFile();
    // A capture whose model hears far back (the fixed-shape WaveNet fixture).
    const juce::File longCapture = juce::File(VELVANE_CAPTURE_FIXTURES).getChildFile("wavenet_a2.nam");
    // The bypass, which has a fade of its own, is not among them; the sections' on/off
    // switches follow the modes, further down.
    std::vector<SwitchRow> rows = {
        // The control: a switch to the value the parameter has, which must read 1.
        { {}, quality, 1, 1 },
        { {}, quality, 1, 0 },
        { {}, quality, 0, 2 },
        { {}, quality, 2, 1 },
        { { { bypass, 1.0f } }, quality, 1, 0 },
        { {}, quality, 1, 0, false, withCapture },
        // Playing a capture, on a low note: the capture's model hears neither the new
        // oversampler's start nor the jump in its latency.
        { { { amp, 5.0f } }, quality, 1, 0, false, &longCapture, 110.0 },
        { { { amp, 5.0f } }, quality, 0, 2, false, &longCapture, 82.0 },
        { {}, amp, 0, 3 },
        { {}, amp, 0, 2, false, nullptr, 82.0 },
        { {}, amp, 3, 2, false, nullptr, 82.0 },
        { {}, amp, 0, 5 },
        { cabinet, cab, 0, 1, true },
        { cabinet, cab, 2, 3, true },
        { cabinet, cab, 1, 2, true },
        { mod, modMode, 0, 1 },
        { trem, tremStereo, 0, 1 },
        { trem, tremShape, 0, 10 },
        { trem, tremSync, 0, 1 },
        { tremSynced, tremDivision, 2, 5 },
        { tremSynced, tremDivision, 0, 6 },
        { echo, delayAnalog, 0, 1 },
        { echo, delayPing, 0, 1 },
        { { { delayOn, 1.0f } }, delaySync, 0, 1 },
        { echoSynced, delayDivision, 4, 7 },
        { reverb, reverbMode, 0, 1 },
        { reverb, reverbMode, 1, 2 },
        { reverb, reverbMode, 2, 0 },
    };
    // The amp model at a new rate, with GLASS on the A string and on every voicing on the
    // low E string, as the plug-in starts (its gain, the cabinet on, whose bass answers
    // whatever the fade puts there) and at the table's settings: to a lower factor and
    // back, and to the highest and back.
    rows.push_back({ {}, quality, 1, 0, false, nullptr, 110.0 });
    for (const float voicing : { 0.0f, 1.0f, 2.0f, 3.0f, 4.0f })
        for (const auto& [from, to] : { std::pair { 1.0f, 0.0f }, std::pair { 0.0f, 2.0f } })
        {
            rows.push_back({ { { amp, voicing } }, quality, from, to, false, nullptr, 82.0 });
            rows.push_back({ { { amp, voicing }, { gain, 5.0f }, { cabOn, 1.0f } }, quality, from, to, false, nullptr, 82.0 });
        }
    // At 44.1 kHz, where the amp path waits for the capture engine's conversion: the new
    // factor's start stays unheard for the whole warm-up there too. The built-in amps on
    // the low E string, and a capture the engine converts, playing through the change.
    for (const float voicing : { 0.0f, 2.0f })
        rows.push_back({ .settings = { { amp, voicing }, { gain, 5.0f } }, .id = quality, .from = 1, .to = 0,
                         .frequency = 82.0, .rate = 44100.0 });
    rows.push_back({ .settings = {}, .id = quality, .from = 1, .to = 0, .capture = &longCapture, .frequency = 82.0,
                     .rate = 44100.0 });
    // A voicing and a factor changed at once (automation, or a state restored while
    // playing): one fade, in which the new voicing warms up as long as it does alone.
    // CHROME's input compressor starts from silence; STATIC is the roughest voicing.
    for (const float voicing : { 0.0f, 3.0f })
        for (const double frequency : { 82.0, 110.0, 440.0 })
            for (const int block : { 1, 512 })
                rows.push_back({ {}, amp, voicing, 2.0f, false, nullptr, frequency, block, { { quality, 1.0f, 0.0f } } });

    // Every section switched on and off on the low E and A strings, the amp clean: a
    // section's fade sets off and lands without a corner, its rings and the cabinet's
    // convolution take the note in without a step, and nothing bursts. The cabinet also
    // in front of a capture. Spread over host blocks of 1, 256 and 4,096 samples and over
    // 48 and 44.1 kHz.
    const std::vector<std::pair<double, int>> spread = { { kRate, kBlock }, { kRate, 1 }, { 44100.0, 4096 },
                                                         { 44100.0, kBlock } };
    const size_t first = rows.size();
    for (const auto* id : { &gateOn, &octOn, &compOn, &swellOn, &cabOn, &modOn, &tremOn, &detuneOn, &delayOn,
                            &reverbOn, &vhsOn })
        for (const double frequency : { 82.0, 110.0 })
        {
            const auto [rate, block] = spread[(rows.size() - first) % spread.size()];
            rows.push_back({ .settings = {}, .id = *id, .from = 0, .to = 1, .frequency = frequency, .block = block,
                             .rate = rate });
        }
    rows.push_back({ .settings = { { amp, 5.0f } }, .id = cabOn, .from = 0, .to = 1, .capture = withCapture,
                     .frequency = 110.0 });
    const size_t sectionRows = rows.size() - first;

    // The cabinet choice with STATIC playing through it, on the low E and A strings: the
    // new response warms up unheard beside the one that plays, and the two cross over.
    // Host blocks of 1, 256 and 4,096 samples at 48 and 44.1 kHz; a user's response goes
    // through the same switch; a second choice, made while the first switch may still be
    // under way, is taken up after it without a click.
    const UserImpulseResponse userIr;
    const std::vector<Setting> staticCabinet = { { amp, 3.0f }, { cabOn, 1.0f } };
    const size_t cabinetFirst = rows.size();
    for (const double frequency : { 82.0, 110.0 })
        for (const double rate : { kRate, 44100.0 })
            for (const int block : { 1, kBlock, 4096 })
                rows.push_back({ .settings = staticCabinet, .id = cab, .from = 1, .to = 0, .throughTimer = true,
                                 .frequency = frequency, .block = block, .rate = rate });
    rows.push_back({ .settings = { { amp, 3.0f } }, .id = cab, .from = 4, .to = 1, .throughTimer = true,
                     .frequency = 82.0, .ir = &userIr.file.getFile() });
    for (const double later : { 0.03, 0.1 })
        rows.push_back({ .settings = staticCabinet, .id = cab, .from = 1, .to = 0, .throughTimer = true,
                         .frequency = 82.0, .then = { 2.0f, later } });
    const size_t cabinetRows = rows.size() - cabinetFirst;

    // A change sent back while the first still runs turns where it stands: a voicing and a
    // factor sent back within a few milliseconds, and a factor sent back while the amp
    // fades in on the new one. Host blocks of 64, so that the change back falls where
    // asked.
    const velvane::test::Figures clean { 2.0, 1.0 };
    for (const auto& [settings, id, from, to, back] :
         { std::tuple { std::vector<Setting> {}, &amp, 0.0f, 3.0f, 0.003 },
           std::tuple { std::vector<Setting> {}, &quality, 1.0f, 0.0f, 0.003 },
           std::tuple { std::vector<Setting> { { amp, 2.0f } }, &quality, 1.0f, 2.0f, 0.025 } })
        rows.push_back({ .settings = settings, .id = *id, .from = from, .to = to, .frequency = 82.0, .block = 64,
                         .backAfter = back, .limit = clean });
    // The lowest strings: a seven-string's low B and a drop A within the clean limits,
    // a bass's low E within 3 dB, for a factor change on GLASS, two voicing changes (the
    // second from the high-gain LASER into PRISM), GLASS to and from a capture (the
    // fixed-shape WaveNet fixture), and PRISM to and from it through the cabinet, whose
    // low resonance answers the crossing's turn of the phase. Each switch watched for the
    // whole of an amp crossing (its warm-up and its crossfade). Blocks of 256 and of 1
    // (at 55 Hz).
    const double crossing = 0.35;
    for (const double frequency : { 62.0, 55.0, 41.0 })
    {
        const velvane::test::Figures limit = frequency < 50.0 ? velvane::test::Figures { HUGE_VAL, 3.0 } : clean;
        for (const int block : { kBlock, 1 })
        {
            if (block == 1 && ! juce::exactlyEqual(frequency, 55.0))
                continue;
            rows.push_back({ .settings = {}, .id = quality, .from = 0, .to = 2, .frequency = frequency, .block = block,
                             .limit = limit, .watchedSeconds = crossing });
            rows.push_back({ .settings = { { quality, 0.0f } }, .id = amp, .from = 1, .to = 0, .frequency = frequency,
                             .block = block, .limit = limit, .watchedSeconds = crossing });
            if (block == kBlock)
            {
                rows.push_back({ .settings = {}, .id = amp, .from = 4, .to = 1, .frequency = frequency, .limit = limit,
                                 .watchedSeconds = crossing });
                rows.push_back({ .settings = { { gain, 5.0f }, { cabOn, 1.0f } }, .id = amp, .from = 1, .to = 5, .capture = &longCapture,
                                 .frequency = frequency, .limit = limit, .watchedSeconds = crossing });
            }
            rows.push_back({ .settings = {}, .id = amp, .from = 5, .to = 0, .capture = &longCapture, .frequency = frequency,
                             .block = block, .limit = limit, .watchedSeconds = crossing });
        }
    }

    std::printf("%-72s %s\n", "switch", "there (ratio / burst)   back");
    for (size_t k = 0; k < rows.size(); ++k)
    {
        const auto& row = rows[k];
        const auto name = nameOf(row);
        const auto f = playSwitch(common, row, name);
        printFigures(name, f);
        if (juce::exactlyEqual(row.from, row.to))
        {
            EXPECT_NEAR(f.there.ratio, 1.0, 0.02) << name << ": the control";
            EXPECT_NEAR(f.there.burstDb, 0.0, 0.05) << name << ": the control";
            continue;
        }
        if (row.limit)
        {
            EXPECT_TRUE(f.there.within(*row.limit) && f.back.within(*row.limit)) << name << ": " << f.text();
            continue;
        }
        EXPECT_LT(f.there.ratio, 2.0) << name;
        EXPECT_LT(f.back.ratio, 2.0) << name << " (back)";
        if (row.id == quality || ! row.with.empty() || (k >= first && k < first + sectionRows)
            || (k >= cabinetFirst && k < cabinetFirst + cabinetRows))
        {
            EXPECT_TRUE(f.clean()) << name << ": " << f.text();
        }
    }
}

// An amp switch between built-in amps leaves no hole: the new amp crosses over from the
// old one with both running, and where the two meet the note out of phase the crossing
// turns its phase over. On the low E string at a steady tone the output keeps within
// 3 dB of the quieter amp's level, with the cabinet off and on (which hears a turn of
// the phase over several cycles); a note struck on the switch keeps its attack (its
// first 50 ms as loud as with the new amp held); and an amp switched to and fro every
// 20 ms for a second plays on at its level. Every pair of voicings, and each voicing to
// and from a capture (the fixed-shape WaveNet fixture), host blocks of 256.
TEST(SwitchFadesThroughTheHost, AnAmpSwitchLeavesNoHole)
{
    using namespace ParamIDs;
    const juce::File capture = juce::File(VELVANE_CAPTURE_FIXTURES).getChildFile("wavenet_a2.nam");
    ASSERT_TRUE(capture.existsAsFile()) << capture.getFullPathName();
    const double rate = kRate;
    const int at = static_cast<int>(1.0 * rate) + velvane::test::kOffCycle;
    const int length = at + static_cast<int>(1.3 * rate);
    const int ms = static_cast<int>(rate / 1000.0);
    // The tone through a fresh instance, the amp on `held` from the start and switched to
    // each of `changes` at its time after `at`; or a note struck at `at` (a sine from
    // silence).
    auto play = [&](float held, const std::vector<std::pair<double, float>>& changes, double frequency, bool struck,
                    bool cabinet = false) {
        velvane::test::Player player({ rate, kBlock });
        juce::String error;
        EXPECT_TRUE(velvane::host::restoreCapture(*player.plugin, capture, error)) << error;
        for (const auto& [id, value] : { std::pair { &gain, 5.0f }, { &cabOn, cabinet ? 1.0f : 0.0f }, { &gateOn, 0.0f } })
            player.set(*id, value);
        player.set(amp, held);
        std::vector<velvane::host::ParameterChange> automation;
        for (const auto& [seconds, value] : changes)
            automation.push_back(player.change(at + static_cast<int>(seconds * rate), amp, value));
        juce::AudioBuffer<float> audio(2, length);
        audio.clear();
        velvane::test::SteadySine tone;
        tone.frequency = frequency;
        tone.rate = rate;
        const int start = struck ? at : 0;
        juce::AudioBuffer<float> sounding(audio.getArrayOfWritePointers(), 2, start, length - start);
        tone.fill(sounding);
        EXPECT_TRUE(velvane::host::prepare(*player.plugin, 2, rate, kBlock));
        juce::AudioBuffer<float> silence(2, static_cast<int>(2.0 * rate)); // the filters' start dies away
        silence.clear();
        velvane::host::process(*player.plugin, silence, kBlock);
        velvane::host::process(*player.plugin, audio, kBlock, automation);
        player.plugin->releaseResources();
        EXPECT_TRUE(velvane::test::finiteAndNormal(audio));
        return audio;
    };
    for (int from = 0; from < 6; ++from)
        for (int to = 0; to < 6; ++to)
        {
            if (from == to)
                continue;
            const auto name = juce::String(from) + " -> " + juce::String(to);
            const auto f = static_cast<float>(from), t = static_cast<float>(to);
            // A note struck on the switch, against the same note with the new amp held.
            const double attack = velvane::test::levelDb(play(f, { { 0.0, t } }, 82.0, true), at, at + 50 * ms)
                                  - velvane::test::levelDb(play(t, {}, 82.0, true), at, at + 50 * ms);
            RecordProperty((name + ", attack").toStdString(), juce::String(attack, 2).toStdString());
            EXPECT_LT(std::abs(attack), 1.5) << name << ": the attack";
            // A steady low E against both amps held: within 3 dB of the quieter (the hole
            // was 20 dB and deeper for 5 to 20 ms; amps near opposite phase dipped up to
            // about 8 dB as they crossed before the crossing turned the phase, and a
            // capture to CHROME about 6 dB).
            for (const bool cabinet : { false, true })
            {
                const auto heldFrom = play(f, {}, 82.0, false, cabinet), heldTo = play(t, {}, 82.0, false, cabinet);
                const double dip = velvane::test::dipUnderHeld(play(f, { { 0.0, t } }, 82.0, false, cabinet), heldFrom,
                                                               heldTo, at, at + 300 * ms, static_cast<int>(rate / 82.0), ms);
                const auto where = name + (cabinet ? ", cabinet on" : ", cabinet off");
                RecordProperty((where + ", dip").toStdString(), juce::String(dip, 2).toStdString());
                EXPECT_LT(dip, 3.0) << where << ": the dip";
            }
        }
    // Switched to and fro every 20 ms for a second: the amp plays on, between two voicings
    // and between a voicing and the capture.
    for (const auto& [first, second] : { std::pair { 0.0f, 3.0f }, { 2.0f, 5.0f } })
    {
        std::vector<std::pair<double, float>> toggles;
        for (int k = 0; k < 50; ++k)
            toggles.emplace_back(0.02 * k, k % 2 == 0 ? second : first);
        const auto toggled = play(first, toggles, 82.0, false);
        const double dip = velvane::test::dipUnderHeld(toggled, play(first, {}, 82.0, false),
                                                       play(second, {}, 82.0, false), at + 25 * ms, at + 1000 * ms,
                                                       50 * ms, ms);
        EXPECT_LT(dip, 3.0) << first << " and " << second << " toggled every 20 ms";
    }
}

// Leaving a capture for a built-in amp and coming back: the amp starts from silence,
// not from what it held when it last played, warms up unheard and comes in under the
// crossfade. Both of our fixture captures (a fixed-shape WaveNet and a Linear one), the
// low E string, a low and a middle tone, a host block of one sample and of 512.
TEST(SwitchFadesThroughTheHost, CaptureToABuiltInAmpAndBackDoesNotClick)
{
    using namespace ParamIDs;
    const std::vector<Setting> common = { { gain, 2.0f }, { cabOn, 0.0f }, { gateOn, 0.0f } };
    const juce::File fixtures(VELVANE_CAPTURE_FIXTURES);
    const juce::File captures[] = { fixtures.getChildFile("wavenet_a2.nam"), fixtures.getChildFile("linear_direct.nam") };
    for (const auto& file : captures)
        ASSERT_TRUE(file.existsAsFile()) << file.getFullPathName();
    for (const auto& file : captures)
        for (const double frequency : { 82.0, 110.0, 440.0 })
            for (const int block : { 1, 512 })
                for (const int builtIn : { 0, 1, 2 }) // GLASS, PRISM, CHROME
                {
                    const SwitchRow row { {}, amp, 5.0f, static_cast<float>(builtIn), false, &file, frequency, block };
                    const auto name = nameOf(row);
                    const auto f = playSwitch(common, row, name);
                    printFigures(name, f);
                    EXPECT_TRUE(f.there.clean()) << name << ": CAPTURE to the amp, " << f.there.text();
                    EXPECT_TRUE(f.back.clean()) << name << ": the amp to CAPTURE, " << f.back.text();
                }
}

// A capture's offset (a level it gives beside its sound) never turns a switch into a
// thump: every fixture capture of the engine's tests that the plug-in plays (one of each
// architecture it reads; several give an offset), and one that gives nothing but an
// offset, playing while the oversampling factor changes (which the capture has no part
// in), while the amp goes over to a built-in one and back (each to another voicing,
// the offset alone to CHROME, whose start lets the most of it through), and while a
// built-in amp goes over to the capture for the first time, whose offset is followed from
// its first sample. The low E and A strings and a middle tone, host blocks of one sample
// and of 512.
TEST(SwitchFadesThroughTheHost, ACaptureOffsetNeverThumps)
{
    using namespace ParamIDs;
    // The lowest low cut, which lets the most of a thump through.
    const std::vector<Setting> common = { { gain, 2.0f }, { cabOn, 0.0f }, { gateOn, 0.0f }, { lowCut, 20.0f } };
    juce::Array<juce::File> captures;
    for (const auto& file : juce::File(VELVANE_CAPTURE_FIXTURES).findChildFiles(juce::File::findFiles, false, "*.nam"))
    {
        // The plug-in plays mono captures only.
        juce::String error;
        if (oanam::loadCaptureFromFile(file.getFullPathName(), kRate, error) != nullptr)
            captures.add(file);
        else
            EXPECT_EQ(error, "Only mono captures are supported") << file.getFileName();
    }
    captures.sort();
    ASSERT_GE(captures.size(), 10);
    const juce::TemporaryFile offsetOnly(".nam");
    nam_test::LinearShape shape;
    std::vector<float> weights(static_cast<size_t>(nam_test::linear_weight_count(shape)), 0.0f);
    weights.back() = 0.1f; // the bias
    ASSERT_TRUE(offsetOnly.getFile().replaceWithText(
        juce::String::fromUTF8(nam_test::linear_document(shape, weights).text().c_str())));
    captures.insert(0, offsetOnly.getFile());

    for (int k = 0; k < captures.size(); ++k)
        for (const double frequency : { 82.0, 110.0, 440.0 })
            for (const int block : { 1, 512 })
            {
                const auto* file = &captures.getReference(k);
                const auto builtIn = static_cast<float>((k + 2) % 5);
                const bool onlyAnOffset = *file == offsetOnly.getFile();
                // Over to the capture for the first time, at 48 kHz and at 44.1 kHz, where
                // the engine converts it from its own rate or delays it to the reported
                // latency: it starts on its offset.
                std::vector<SwitchRow> rows = { { {}, quality, 1, 0, false, file, frequency, block },
                                                { {}, amp, 5, builtIn, false, file, frequency, block },
                                                { {}, amp, builtIn, 5, false, file, frequency, block },
                                                { {}, amp, builtIn, 5, false, file, frequency, block, {}, 44100.0 } };
                for (const auto& row : rows)
                {
                    auto name = nameOf(row);
                    if (onlyAnOffset)
                        name = name.replace(file->getFileName(), "a capture of an offset only");
                    const auto f = playSwitch(common, row, name);
                    printFigures(name, f);
                    EXPECT_TRUE(f.clean()) << name << ": " << f.text();
                }
            }
}
} // namespace
