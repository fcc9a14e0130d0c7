// velvane-gallery OUTDIR: paints the amplifier screen in each style with a riff moving
// through it (and with the worn-tape treatment), the tuner in tune, flat, sharp and waiting,
// the cabinet curve of each cabinet, the amp selector and the reduction meter, each into
// a PNG file in OUTDIR, at twice the design size. The pictures replace their files
// together once all are painted, or none does.

#include "plugin/ParamIDs.h"
#include "plugin/PluginProcessor.h"
#include "tools/cli/CommandLine.h"
#include "tools/io/EndingSignals.h"
#include "tools/io/OutputFile.h"
#include "tools/io/StandardStreams.h"
#include "tools/render/PluginHost.h"
#include "tools/snapshot/EditorDriver.h"
#include "ui/AmpSelector.h"
#include "ui/AmpVisual.h"
#include "ui/CabDisplay.h"
#include "ui/ReductionMeter.h"
#include "ui/TunerOverlay.h"
#include "ui/VelvaneLook.h"

#include <cmath>
#include <cstdio>
#include <numbers>

namespace
{
constexpr double kRate = 48000.0;
constexpr int kBlock = 400; // one waveform slot at 48 kHz
constexpr float kScale = 2.0f;

// The pictures of a run: each is written under a temporary name as it is painted, and
// all of them replace their files together at the end, or none does.
struct Pictures
{
    juce::File folder;
    std::vector<std::unique_ptr<velvane::io::OutputFile>> outputs;

    // Lists the pictures on standard output, then, once the list is known to be written,
    // replaces their files.
    bool commit()
    {
        std::vector<velvane::io::OutputFile*> all;
        for (auto& out : outputs)
            all.push_back(out.get());
        for (const auto* out : all)
            std::printf("%s\n", out->path().c_str());
        if (! velvane::cli::standardOutputWritten("velvane-gallery"))
            return false;
        std::string problem;
        if (! velvane::io::commitAll(all, problem))
        {
            std::fprintf(stderr, "velvane-gallery: %s\n", problem.c_str());
            return false;
        }
        return true;
    }
};

bool save(juce::Component& c, Pictures& pictures, const juce::String& name, float scale = kScale)
{
    juce::Image image(juce::Image::ARGB, juce::roundToInt((float) c.getWidth() * scale),
                      juce::roundToInt((float) c.getHeight() * scale), true, juce::SoftwareImageType());
    {
        juce::Graphics g(image);
        // The panel colour the components sit on in the view.
        g.fillAll(palette::panel);
        g.addTransform(juce::AffineTransform::scale(scale));
        c.paintEntireComponent(g, true);
    }
    const auto file = pictures.folder.getChildFile(name + ".png");
    auto out = std::make_unique<velvane::io::OutputFile>();
    std::string problem;
    juce::String error;
    if (! out->open(file.getFullPathName().toStdString(), {}, problem))
        error = juce::String::fromUTF8(problem.c_str());
    if (error.isNotEmpty() || ! velvane::editor::writePng(image, *out, error))
    {
        std::fprintf(stderr, "velvane-gallery: %s\n", error.toRawUTF8());
        return false;
    }
    pictures.outputs.push_back(std::move(out));
    return true;
}

void setPlain(VelvaneProcessor& p, const juce::String& id, float plain)
{
    auto* param = p.valueTreeState.getParameter(id);
    param->setValueNotifyingHost(param->convertTo0to1(plain));
}

// Runs mono input through the processor in blocks of one waveform slot, calling `perBlock`
// after each.
template <typename PerBlock>
void play(VelvaneProcessor& processor, const float* input, int count, PerBlock&& perBlock)
{
    juce::AudioBuffer<float> block(2, kBlock);
    juce::MidiBuffer midi;
    for (int start = 0; start + kBlock <= count; start += kBlock)
    {
        for (int ch = 0; ch < 2; ++ch)
            block.copyFrom(ch, 0, input + start, kBlock);
        processor.processBlock(block, midi);
        perBlock();
    }
}

bool ampScreens(Pictures& pictures)
{
    VelvaneProcessor processor;
    processor.prepareToPlay(kRate, kBlock);
    const auto riff = velvane::host::makeRiff(kRate, 6.0);

    bool ok = true;
    const char* names[] = { "glass", "prism", "chrome", "static", "laser", "capture" };
    // The six styles, then LASER with a lightly and a heavily worn tape.
    for (int style = 0; style < 8; ++style)
    {
        AmpVisual screen(processor.waveFeed);
        screen.setSize(854, 194);
        screen.setBaseline(129.5f);
        screen.edgeColour = palette::panel;
        const bool tape = style >= 6;
        const float wear = style == 6 ? 0.4f : 1.0f;
        screen.setStyle(tape ? 4 : style);
        screen.setVhs(tape, tape ? wear : 0.0f, tape ? 0.6f : 0.0f);
        // A frame every second slot (60 frames a second), stopping just after a pluck.
        int blocks = 0;
        play(processor, riff.getReadPointer(0), (int) (3.33 * kRate),
             [&]
             {
                 if (++blocks % 2 == 0)
                     screen.advanceFrame(1.0 / 60.0);
             });
        ok = save(screen, pictures, juce::String("ampscreen-") + (tape ? (style == 6 ? "tape" : "tape-worn") : names[style]))
             && ok;
    }
    return ok;
}

bool tuners(Pictures& pictures)
{
    VelvaneProcessor processor;
    processor.prepareToPlay(kRate, kBlock);
    bool ok = true;
    struct State
    {
        const char* name;
        double hz;
    };
    // The A string in tune, 18 cents flat, 27 cents sharp; then nothing.
    const State states[] = { { "tuner-in-tune", 110.0 },
                             { "tuner-flat", 110.0 * std::pow(2.0, -18.0 / 1200.0) },
                             { "tuner-sharp", 110.0 * std::pow(2.0, 27.0 / 1200.0) },
                             { "tuner-no-signal", 0.0 } };
    for (const auto& s : states)
    {
        TunerOverlay tuner(processor);
        tuner.setSize(1208, 694);
        std::vector<float> tone((size_t) kRate);
        for (size_t i = 0; i < tone.size(); ++i)
            tone[i] = (float) (0.2 * std::sin(2.0 * std::numbers::pi * s.hz * (double) i / kRate));
        int blocks = 0;
        play(processor, tone.data(), (int) tone.size(),
             [&]
             {
                 if (++blocks % 4 == 0) // about every 33 ms
                     tuner.update();
             });
        ok = save(tuner, pictures, s.name, 1.0f) && ok;
    }
    return ok;
}

bool cabinets(Pictures& pictures)
{
    VelvaneProcessor processor;
    bool ok = true;
    for (int cab = 0; cab < 5; ++cab)
    {
        CabDisplay display(processor);
        display.setSize(234, 140);
        setPlain(processor, ParamIDs::cab, (float) cab);
        display.caption = cab == 4 ? "No IR loaded, using 2x12 Open Back" : "";
        display.update();
        ok = save(display, pictures, "cab-" + juce::String(cab)) && ok;
    }
    // The edge of the cone with tight cuts.
    CabDisplay display(processor);
    display.setSize(234, 140);
    setPlain(processor, ParamIDs::cab, 2.0f);
    setPlain(processor, ParamIDs::micPos, 100.0f);
    setPlain(processor, ParamIDs::lowCut, 200.0f);
    setPlain(processor, ParamIDs::highCut, 4000.0f);
    display.update();
    return save(display, pictures, "cab-2-edge-cuts") && ok;
}

bool widgets(Pictures& pictures)
{
    VelvaneProcessor processor;
    setPlain(processor, ParamIDs::amp, 2.0f);
    AmpSelector selector(processor);
    selector.setSize(176, 158);
    bool ok = save(selector, pictures, "ampselector");

    for (float db : { 0.0f, 8.0f, 30.0f })
    {
        ReductionMeter meter;
        meter.setSize(76, 89);
        meter.reductionDb = db;
        ok = save(meter, pictures, "reduction-" + juce::String((int) db)) && ok;
    }
    return ok;
}
int run(int argc, char** argv)
{
    velvane::cli::CommandLine commandLine("velvane-gallery",
                                          "usage: velvane-gallery [--] OUTDIR\n"
                                          "Paints the editor's visual components in their states into PNG files\n"
                                          "in OUTDIR (created when missing; its full path must be valid UTF-8),\n"
                                          "all of them once all are painted, or none.\n"
                                          "  --          ends the options (for a folder whose name starts with -)\n"
                                          "  -h, --help  this text\n");
    std::vector<std::string> folders;
    if (const auto exit = commandLine.read(argc, argv, folders))
        return *exit;
    if (folders.size() != 1)
        return commandLine.refuse(folders.empty() ? "no output folder" : "one output folder only");
    // The folder is named by its full path through the framework's file names, which
    // hold Unicode text.
    if (const auto wrong = velvane::cli::utf8Problem(folders[0]); !wrong.empty())
    {
        std::fprintf(stderr, "velvane-gallery: %s: %s; rename it\n", folders[0].c_str(), wrong.c_str());
        return 1;
    }

    // A folder made here goes again when the pictures can't all be written (after their
    // temporary files, which the pictures remove first).
    velvane::io::OutputFolder made;
    std::string problem;
    if (! made.open(folders[0], problem))
    {
        std::fprintf(stderr, "velvane-gallery: %s\n", problem.c_str());
        return 1;
    }
    juce::ScopedJuceInitialiser_GUI juce;
    const juce::File folder =
        juce::File::getCurrentWorkingDirectory().getChildFile(juce::String::fromUTF8(folders[0].c_str()));
    Pictures pictures { folder, {} };
    // Every group is drawn, also after one has failed.
    bool ok = ampScreens(pictures);
    ok = tuners(pictures) && ok;
    ok = cabinets(pictures) && ok;
    ok = widgets(pictures) && ok;
    if (! ok || ! pictures.commit())
        return 1;
    made.keep();
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    // Before anything opens a file, and before the framework and the processors start
    // their threads.
    if (! velvane::io::openStandardStreams())
        return 1;
    velvane::io::takeEndingSignals();
    return velvane::cli::guarded("velvane-gallery", [&] { return run(argc, argv); });
}
