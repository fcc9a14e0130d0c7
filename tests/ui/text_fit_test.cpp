// Every text the editor draws fits where it is drawn. The whole window is painted
// through a renderer that records each run of glyphs with the rectangle it was laid out
// in and the clip it was drawn under, at the design size and at the smallest window, in
// each state that changes what the view shows, with every value at its widest text.
#include "UiTestSupport.h"
#include "capture/MachineSettings.h"
#include "plugin/FactoryPresets.h"
#include "plugin/ParamIDs.h"
#include "tests/nam/model_writer.h"
#include "tools/snapshot/EditorDriver.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace
{
using velvane::editor::Rig;

// One run of glyphs as the renderer drew it, in device pixels.
struct TextRun
{
    juce::String text;           // read back from the glyphs ('?' for one it can't name)
    juce::Rectangle<float> ink;  // the union of the glyphs' outlines
    juce::Rectangle<float> area; // the rectangle the text was laid out in; empty when unknown
    juce::Rectangle<int> clip;   // the bounds of the clip it was drawn under
    bool shortened = false;      // an ellipsis stands in for what did not fit
    bool squeezed = false;       // drawn narrower than its font to make it fit
    int lines = 0;
    float fontHeight = 0.0f;     // in device pixels
};

// What each glyph of a typeface stands for, for the characters the editor's texts use
// and the ligatures the shaper joins them into: each is drawn on its own through a
// renderer that keeps the glyphs it is given.
class GlyphNames
{
public:
    static constexpr juce::juce_wchar ellipsis = 0x2026;

    juce::String nameOf(const juce::Font& font, int glyph)
    {
        const auto& names = namesFor(font);
        const auto it = names.find(glyph);
        return it == names.end() ? juce::String("?") : it->second;
    }

private:
    struct GlyphCatcher : juce::LowLevelGraphicsSoftwareRenderer
    {
        GlyphCatcher() : juce::LowLevelGraphicsSoftwareRenderer(juce::Image(juce::Image::ARGB, 1, 1, true)) {}

        void drawGlyphs(juce::Span<const uint16_t> drawn, juce::Span<const juce::Point<float>>,
                        const juce::AffineTransform&) override
        {
            for (auto glyph : drawn)
                glyphs.push_back({ getFont().getTypefacePtr(), glyph });
        }

        std::vector<std::pair<juce::Typeface::Ptr, int>> glyphs;
    };

    const std::map<int, juce::String>& namesFor(const juce::Font& font)
    {
        const auto typeface = font.getTypefacePtr();
        const auto key = typeface->getName() + "/" + typeface->getStyle();
        auto [it, added] = typefaces.try_emplace(key);
        if (added)
        {
            // The text is drawn between two x's (a lone space draws nothing); one glyph of
            // this typeface, not of a fallback, between theirs stands for it.
            auto addName = [&, &names = it->second](const juce::String& text) {
                GlyphCatcher catcher;
                {
                    juce::Graphics g(catcher);
                    g.setFont(font.withHorizontalScale(1.0f).withExtraKerningFactor(0.0f)); // kerning stops ligatures
                    g.drawSingleLineText("x" + text + "x", 0, 0);
                }
                if (catcher.glyphs.size() == 3 && catcher.glyphs[1].first == typeface)
                    names.emplace(catcher.glyphs[1].second, text);
            };
            for (juce::juce_wchar c = 32; c < 127; ++c)
                addName(juce::String::charToString(c));
            addName(juce::String::charToString(ellipsis));
            for (const char* ligature : { "ff", "fi", "fl", "ffi", "ffl" })
                addName(ligature);
        }
        return it->second;
    }

    std::map<juce::String, std::map<int, juce::String>> typefaces;
};

// The framework's software renderer, noting every text it draws. Text drawing first asks
// whether the rectangle it lays the text out in meets the clip, then draws the glyphs
// (within a saved state), so the last rectangle asked about is the text's own.
class TextRecorder : public juce::LowLevelGraphicsSoftwareRenderer
{
public:
    explicit TextRecorder(const juce::Image& image) : juce::LowLevelGraphicsSoftwareRenderer(image) {}

    bool clipRegionIntersects(const juce::Rectangle<int>& r) override
    {
        layoutArea = r.toFloat().transformedBy(stack->transform.getTransform());
        return juce::LowLevelGraphicsSoftwareRenderer::clipRegionIntersects(r);
    }

    void restoreState() override
    {
        layoutArea = {};
        juce::LowLevelGraphicsSoftwareRenderer::restoreState();
    }

    void drawGlyphs(juce::Span<const uint16_t> glyphs, juce::Span<const juce::Point<float>> positions,
                    const juce::AffineTransform& transform) override
    {
        const auto& font = getFont();
        const auto typeface = font.getTypefacePtr();
        const float h = font.getHeight();
        const auto toDevice = transform.followedBy(stack->transform.getTransform());
        TextRun run;
        std::set<int> baselines;
        for (size_t i = 0; i < glyphs.size(); ++i)
        {
            const auto name = names.nameOf(font, glyphs[i]);
            run.text << name;
            run.shortened = run.shortened || name == juce::String::charToString(GlyphNames::ellipsis);
            baselines.insert(juce::roundToInt(positions[i].y * 16.0f));
            const auto outline = typeface->getGlyphBounds(font.getMetricsKind(), glyphs[i]);
            if (outline.isEmpty())
                continue;
            const auto ink = outline.transformedBy(juce::AffineTransform::scale(h * font.getHorizontalScale(), h)
                                                       .translated(positions[i])
                                                       .followedBy(toDevice));
            run.ink = run.ink.isEmpty() ? ink : run.ink.getUnion(ink);
        }
        run.area = layoutArea;
        run.clip = stack->clip != nullptr ? stack->clip->getClipBounds() : juce::Rectangle<int>();
        run.squeezed = font.getHorizontalScale() < 0.999f;
        run.fontHeight = h * std::sqrt(std::abs(toDevice.getDeterminant()));
        run.lines = static_cast<int>(baselines.size());
        runs.push_back(run);
        juce::LowLevelGraphicsSoftwareRenderer::drawGlyphs(glyphs, positions, transform);
    }

    std::vector<TextRun> runs;

private:
    juce::Rectangle<float> layoutArea;
    GlyphNames names;
};

// Everything the window draws is drawn straight through the context it is given: the
// cached pictures that some components keep are dropped, so their texts are drawn anew.
void dropCachedPictures(juce::Component& component)
{
    component.setCachedComponentImage(nullptr);
    for (auto* child : component.getChildren())
        dropCachedPictures(*child);
}

std::vector<TextRun> recordTexts(VelvaneEditor& editor)
{
    dropCachedPictures(editor);
    juce::Image image(juce::Image::ARGB, editor.getWidth(), editor.getHeight(), true, juce::SoftwareImageType());
    TextRecorder recorder(image);
    {
        juce::Graphics g(recorder);
        editor.paintEntireComponent(g, true);
    }
    return std::move(recorder.runs);
}

// What is wrong with a drawn text, or nothing. A text standing for user data (a file
// name, a loader's message) may be shortened with an ellipsis, but every fixed text and
// value is shown whole. Outlines may reach a quarter of a device pixel past the clip
// (antialiasing); past their own rectangle, as far as a letter's overhang (a J reaches
// left of where its advance starts), but no further.
juce::String faultOf(const TextRun& run, bool mayShorten)
{
    const float clipSlack = 0.25f, areaSlack = juce::jmax(clipSlack, 0.06f * run.fontHeight);
    if (run.squeezed)
        return "squeezed to fit";
    if (run.lines > 1)
        return "wrapped onto " + juce::String(run.lines) + " lines";
    if (run.shortened && !mayShorten)
        return "cut short";
    if (!run.area.isEmpty() && !run.area.expanded(areaSlack).contains(run.ink))
        return "spills out of its rectangle " + run.area.toString();
    if (!run.clip.toFloat().expanded(clipSlack).contains(run.ink))
        return "clipped by " + run.clip.toString();
    return {};
}

// The font a component's own text box or label draws in: its first label child's.
juce::Font labelFontOf(juce::Component& owner)
{
    for (auto* child : owner.getChildren())
        if (auto* label = dynamic_cast<juce::Label*>(child))
            return label->getFont();
    return themeFont(12.0f);
}

float widthOf(const juce::Font& font, const juce::String& text)
{
    return juce::GlyphArrangement::getStringWidth(font, text);
}

// Sets every knob and field to the value whose text is the widest in its box, and every
// box to its widest item.
void showWidestValues(juce::Component& component)
{
    if (auto* slider = dynamic_cast<juce::Slider*>(&component))
    {
        const auto font = labelFontOf(*slider);
        const double low = slider->getMinimum(), high = slider->getMaximum();
        const double step = slider->getInterval() > 0.0 ? slider->getInterval() : (high - low) / 1000.0;
        const int steps = juce::roundToInt((high - low) / step);
        std::map<juce::String, float> widths;
        double widest = low;
        float widestWidth = -1.0f;
        for (int i = 0; i <= steps; ++i)
        {
            const double value = juce::jmin(high, low + step * i);
            const auto text = slider->getTextFromValue(value);
            auto [it, added] = widths.try_emplace(text, 0.0f);
            if (added)
                it->second = widthOf(font, text);
            if (it->second > widestWidth)
            {
                widestWidth = it->second;
                widest = value;
            }
        }
        slider->setValue(widest, juce::sendNotificationSync);
        return;
    }
    if (auto* box = dynamic_cast<juce::ComboBox*>(&component))
    {
        const auto font = labelFontOf(*box);
        int widest = 0;
        for (int i = 1; i < box->getNumItems(); ++i)
            if (widthOf(font, box->getItemText(i)) > widthOf(font, box->getItemText(widest)))
                widest = i;
        box->setSelectedItemIndex(widest, juce::dontSendNotification);
        return;
    }
    for (auto* child : component.getChildren())
        showWidestValues(*child);
}

// Whether `run` shows `text`: whole, or for user data its start and an ellipsis.
bool showsWhole(const TextRun& run, const juce::String& text, bool mayShorten)
{
    if (run.text == text)
        return true;
    return mayShorten && run.shortened && run.text.endsWith(juce::String::charToString(GlyphNames::ellipsis))
        && text.startsWith(run.text.dropLastCharacters(1).trimEnd());
}

void addComponentTexts(juce::Component& component, juce::StringArray& texts)
{
    if (!component.isVisible())
        return;
    if (auto* label = dynamic_cast<juce::Label*>(&component))
        texts.add(label->getText());
    else if (auto* button = dynamic_cast<juce::TextButton*>(&component))
        texts.add(button->getButtonText());
    for (auto* child : component.getChildren())
        addComponentTexts(*child, texts);
}

// The texts a row must show: those of every visible label and text button, the
// capture's name and status while CAPTURE is selected, the cabinet's caption, and the
// row's own.
juce::StringArray expectedTexts(Rig& rig, const juce::StringArray& rowTexts)
{
    auto& view = rig.view();
    juce::StringArray texts(rowTexts);
    addComponentTexts(view, texts);
    if (view.currentAmp() == 5 && !view.isTunerShown())
    {
        const auto name = rig.processor.captureSlot.getDisplayName();
        texts.add(name.isEmpty() ? "CAPTURE: load a .nam file" : name);
        if (view.presetNoteWeight() < 1.0f)
            texts.addArray(view.captureStatusLines());
    }
    texts.add(view.cabinetCaption());
    texts.removeEmptyStrings();
    texts.removeDuplicates(false);
    return texts;
}

void setPlain(VelvaneProcessor& processor, const juce::String& id, float value)
{
    juce::String error;
    ASSERT_TRUE(velvane::editor::setPlainValue(processor, id, value, error)) << error;
}

void switchAllSections(Rig& rig, bool on)
{
    for (auto* panel : rig.view().sectionPanels())
        setPlain(rig.processor, panel->switchId, on ? 1.0f : 0.0f);
}

// The machine-wide calibration settings, which a row changes, put back afterwards.
struct KeptSettings
{
    ~KeptSettings()
    {
        MachineSettings::getInstance().setCalibrateInput(calibrate);
        MachineSettings::getInstance().setInterfaceDbu(interfaceDbu);
    }

    const bool calibrate = MachineSettings::getInstance().getCalibrateInput();
    const double interfaceDbu = MachineSettings::getInstance().getInterfaceDbu();
};

// The files the rows load (captures and impulse responses), in a folder of their own.
struct Files
{
    Files() { folder.createDirectory(); }
    ~Files() { folder.deleteRecursively(); }

    juce::File capture(const juce::String& name, nlohmann::json metadata) const
    {
        auto document = nam_test::wavenet_document(7);
        document.metadata = std::move(metadata);
        auto file = folder.getChildFile(name);
        file.replaceWithText(juce::String::fromUTF8(document.text().c_str()));
        return file;
    }

    juce::File impulseResponse(const juce::String& name) const
    {
        auto file = folder.getChildFile(name);
        file.deleteFile();
        juce::AudioBuffer<float> impulse(1, 480);
        impulse.clear();
        impulse.setSample(0, 0, 0.5f);
        impulse.setSample(0, 40, -0.2f);
        std::unique_ptr<juce::OutputStream> stream(file.createOutputStream().release());
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer(
            wav.createWriterFor(stream.get(), 48000.0, 1, 24, {}, 0));
        if (writer != nullptr)
        {
            stream.release(); // the writer owns it now
            writer->writeFromAudioSampleBuffer(impulse, 0, impulse.getNumSamples());
        }
        return file;
    }

    const juce::File folder = juce::File::getSpecialLocation(juce::File::tempDirectory)
                                  .getChildFile("velvane-text-fit-" + juce::String(juce::Random().nextInt64()));
};

// Loads a capture as LOAD does and waits for the loader; `loads` says whether it should.
void loadCapture(Rig& rig, const juce::File& file, bool loads)
{
    juce::String error;
    EXPECT_EQ(velvane::editor::loadCapture(rig, file, error), loads) << file.getFileName() << ": " << error;
}

void openTuner(Rig& rig)
{
    rig.view().tunerButton.setToggleState(true, juce::dontSendNotification);
    rig.view().toggleTuner();
}

TEST(ViewTexts, EveryTextFitsAtTheDesignSizeAndTheSmallestWindow)
{
    const KeptSettings settings;
    const Files files;
    const nlohmann::json plainCapture = { { "gear_type", "amp_cab" },
                                          { "gear_make", "Bramble" },
                                          { "gear_model", "Lead 50" } };
    const nlohmann::json wordyCapture = {
        { "name", "Bramble Lead 50, lead channel, gain at two o'clock, bright switch on, miked at the cone's edge" },
        { "gear_type", "amp_pedal_cab" },
        { "gear_make", "Bramble Amplification Company of Greater Nowhere" },
        { "gear_model", "Lead 50 Second Series with the Extra Gain Modification" },
        { "modeled_by", "someone with a very long name and a great deal of patience" },
    };

    struct Row
    {
        juce::String name;
        std::function<void(Rig&)> set;
        juce::StringArray shown {}; // texts that must be drawn (each as a whole run)
        bool userText = false;   // the row shows user data that may be shortened
        bool freshRig = true;    // else it goes on with the previous row's processor and editor
    };
    std::vector<Row> rows = {
        { "a new instance",
          [](Rig&) {},
          { "NEW WAVE AMP", "QUALITY", "AMP", "MASTER", "IN", "OUT", "GLASS", "PRISM", "CHROME", "STATIC", "LASER",
            "CAPTURE", "GATE", "OCTAVE", "COMP", "GR", "SWELL", "CABINET", "100", "1k", "10k", "CHORUS", "TREMOLO",
            "DETUNE", "DELAY", "REVERB", "VHS" } },
        { "every value at its widest",
          [](Rig& rig) {
              setPlain(rig.processor, ParamIDs::amp, 5.0f);
              MachineSettings::getInstance().setCalibrateInput(true);
              rig.view().timerCallback();
              showWidestValues(rig.view());
          },
          { "CALIBRATE", "LOAD" } },
        { "every value at its widest, tempo sync on",
          [](Rig& rig) {
              setPlain(rig.processor, ParamIDs::delaySync, 1.0f);
              setPlain(rig.processor, ParamIDs::tremSync, 1.0f);
              rig.view().timerCallback();
              showWidestValues(rig.view());
          } },
        { "no preset chosen", [](Rig& rig) { rig.processor.currentPreset = -1; }, { "Choose a preset" } },
        { "sections off, flanger",
          [](Rig& rig) {
              switchAllSections(rig, false);
              setPlain(rig.processor, ParamIDs::modMode, 1.0f);
          },
          { "FLANGER", "DETUNE", "REVERB" } },
        { "sections on, flanger",
          [](Rig& rig) {
              switchAllSections(rig, true);
              setPlain(rig.processor, ParamIDs::modMode, 1.0f);
          },
          { "FLANGER", "TREMOLO", "COMP" } },
        { "capture chosen, none loaded",
          [](Rig& rig) { setPlain(rig.processor, ParamIDs::amp, 5.0f); },
          { "This amp plays a neural amp capture (.nam): drop one here or press LOAD.",
            "Free captures are shared on public capture-sharing web sites." } },
        { "capture loading",
          [&files](Rig& rig) { rig.view().loadCaptureFile(files.folder.getChildFile("Pending.nam")); },
          { "Loading..." } },
        { "capture loaded",
          [&](Rig& rig) { loadCapture(rig, files.capture("Crunch.nam", plainCapture), true); } },
        { "capture with a long name and description",
          [&](Rig& rig) {
              loadCapture(rig, files.capture("Bramble Lead 50 - lead channel - gain 7 - bright on - edge of cone.nam",
                                             wordyCapture),
                          true);
          },
          {},
          /* userText */ true },
        { "capture that failed to load",
          [&files](Rig& rig) {
              loadCapture(rig, files.folder.getChildFile("a folder that is not there").getChildFile("Gone.nam"), false);
          },
          {},
          /* userText */ true },
        { "custom cabinet without a file",
          [](Rig& rig) { setPlain(rig.processor, ParamIDs::cab, 4.0f); },
          { "No IR loaded, using 2x12 Open Back" } },
        { "impulse response loaded",
          [&files](Rig& rig) { rig.processor.loadImpulseResponseFile(files.impulseResponse("Room B.wav")); },
          { "IR: Room B" } },
        { "impulse response loaded, built-in cabinet chosen",
          [&files](Rig& rig) {
              rig.processor.loadImpulseResponseFile(files.impulseResponse("Room B.wav"));
              setPlain(rig.processor, ParamIDs::cab, 2.0f);
          },
          { "Loaded: Room B" } },
        { "impulse response with a long name",
          [&files](Rig& rig) {
              rig.processor.loadImpulseResponseFile(
                  files.impulseResponse("Bramble 4x12 old speakers, ribbon and dynamic blend, 2 inches off axis.wav"));
          },
          {},
          /* userText */ true },
        { "bypassed", [](Rig& rig) { setPlain(rig.processor, ParamIDs::bypass, 1.0f); },
          { "BYPASSED", "You're hearing your dry guitar" } },
        { "files dragged over the window",
          [](Rig& rig) { rig.view().fileDragEnter({ "/tmp/a.nam" }, 10, 10); },
          { "Drop to load the capture" } },
        { "tuner waiting",
          openTuner,
          { "TUNER", "Output is muted while the tuner is open", "Play a single open string" } },
        { "tuner, a sharp note",
          [](Rig& rig) {
              openTuner(rig);
              for (int i = 0; i < 20; ++i)
                  rig.view().tunerOverlay.acceptPitch(1120.0f);
          },
          { "C#", "octave 6   1120.0 Hz", "+17.5 cents", "-50", "0", "+50" } },
        { "tuner, in tune",
          [](Rig& rig) {
              openTuner(rig);
              for (int i = 0; i < 20; ++i)
                  rig.view().tunerOverlay.acceptPitch(110.0f);
          },
          { "A", "octave 2   110.0 Hz", "IN TUNE" } },
        { "tape running",
          [](Rig& rig) {
              setPlain(rig.processor, ParamIDs::vhsOn, 1.0f);
              setPlain(rig.processor, ParamIDs::vhsAmount, 10.0f);
              velvane::editor::playRiff(rig, 1.0);
          },
          { "VHS" } },
    };
    const auto amps = [] {
        VelvaneProcessor processor;
        return dynamic_cast<juce::AudioParameterChoice&>(*processor.valueTreeState.getParameter(ParamIDs::amp)).choices;
    }();
    const char* const descriptions[] = {
        "Solid-state stereo clean. Glassy, fast, no sag.",
        "British chime. Class A sparkle that breaks up when pushed.",
        "Compressed 80s rack tone. Squeaky clean to smooth drive.",
        "Raw post-punk crunch. Thin, bright and loud.",
        "Hot 80s lead. Singing mids for synthwave solos.",
    };
    for (int amp = 0; amp < 5; ++amp)
        rows.push_back({ "amp " + amps[amp],
                         [amp](Rig& rig) { setPlain(rig.processor, ParamIDs::amp, static_cast<float>(amp)); },
                         { amps[amp], descriptions[amp] } });
    // A preset sets every parameter the rows change (bypass, quality and input aside, which
    // no row touches), so the preset rows share one processor and editor.
    const auto& presets = getFactoryPresets();
    for (size_t i = 0; i < presets.size(); ++i)
        rows.push_back({ "the note of preset " + presets[i].name,
                         [i](Rig& rig) { rig.view().applyPreset(static_cast<int>(i)); },
                         { presets[i].description },
                         /* userText */ false,
                         /* freshRig */ i == 0 });

    std::unique_ptr<Rig> shared;
    for (const auto& row : rows)
    {
        if (row.freshRig || shared == nullptr)
            shared = std::make_unique<Rig>();
        auto& rig = *shared;
        row.set(rig);
        rig.view().timerCallback();
        for (const int width : { VelvaneView::designWidth, VelvaneEditor::minWidth })
        {
            rig.editor->setSize(width, width * VelvaneView::designHeight / VelvaneView::designWidth);
            const auto runs = recordTexts(*rig.editor);
            const juce::String where = row.name + " at width " + juce::String(width) + ": ";
            for (const auto& run : runs)
            {
                const auto fault = faultOf(run, row.userText);
                EXPECT_TRUE(fault.isEmpty())
                    << where << "\"" << run.text << "\" " << fault << " (ink " << run.ink.toString() << ")";
            }
            for (const auto& text : expectedTexts(rig, row.shown))
                EXPECT_TRUE(std::any_of(runs.begin(), runs.end(),
                                        [&](const TextRun& run) { return showsWhole(run, text, row.userText); }))
                    << where << "\"" << text << "\" is not drawn whole";
        }
    }
}
} // namespace
