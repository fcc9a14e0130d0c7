/*
 * Builds the editor's controls and keeps them in step with the processor. User actions reach the
 * processor through parameter attachments or through the handler methods near the end. In the
 * other direction nothing is pushed: a timer polls parameters, atomics and capture state about
 * thirty times a second and updates or repaints what has changed. The layout step stores the
 * rectangles that the polling and painting steps reuse, so it has to run before either gives a
 * useful result. Painting is split in two, with backgrounds and meters under the child components
 * and the amp texts, notes, covers and scanlines over them.
 */
#include "ui/VelvaneView.h"

#include "capture/MachineSettings.h"
#include "plugin/FactoryPresets.h"
#include "plugin/ParamIDs.h"
#include "plugin/PluginProcessor.h"
#include "ui/PixelCache.h"

#include <cmath>

namespace
{
using Tree = juce::AudioProcessorValueTreeState;

// Gain and Master act differently when a capture is playing, so each has two tooltips. The
// constructor installs the ordinary pair and timerCallback swaps them whenever the amp choice
// changes.
const char* const gainTooltip =
    "Preamp gain. GLASS and PRISM stay clean in the lower half; past about 7.7 every amp gets an extra boost-style push.";
const char* const captureGainTooltip =
    "Drive into the capture: 0 dB at 5, up to +24 dB at 10. Turn it up to push the captured amp harder.";
const char* const masterTooltip =
    "Power amp volume. Higher settings add power amp saturation (and sag, on the tube amps).";
const char* const captureMasterTooltip = "The capture's level, +/- 12 dB";

// Shown under "CAPTURE" while no capture is loaded: two sentences, one to a line.
const char* const captureHelp = "This amp plays a neural amp capture (.nam): drop one here or press LOAD.\n"
                                "Free captures are shared on public capture-sharing web sites.";

// Index of CAPTURE in the amp choice, and also the highest index there is: currentAmp clamps to
// it, and the table of amp descriptions in paintOverChildren holds entries for the indices below
// it. A new amp model means changing all of these together.
constexpr int captureAmp = 5;

// Seconds on a running counter, not a time of day. Its readings are only ever subtracted from each
// other, to get the age of the preset note.
double nowSeconds()
{
    return juce::Time::getMillisecondCounterHiRes() / 1000.0;
}

// Grows the rectangle by `by` on all four sides, so a 30 px wide area expanded by 8 becomes 46 px
// wide. Width and height never come out negative, which matters if `by` shrinks a small area.
juce::Rectangle<int> clampedExpand(juce::Rectangle<int> r, int by)
{
    r = r.expanded(by);
    return r.withSize(juce::jmax(r.getWidth(), 0), juce::jmax(r.getHeight(), 0));
}

// Makes the button flip its own state when clicked. The flip happens before onClick runs, so
// handlers such as toggleTuner and toggleCalibrate read the new state from the button instead of
// keeping one themselves.
void setUpToggle(juce::TextButton& button, juce::Colour onColour, const juce::String& tooltip)
{
    button.setClickingTogglesState(true);
    button.setColour(juce::TextButton::buttonOnColourId, onColour);
    button.setTooltip(tooltip);
}

// The link between parameter and button lasts as long as the returned object, so the caller has to
// keep it, and has to let go of it before the button is destroyed.
std::unique_ptr<Tree::ButtonAttachment> attach(Tree& tree, const juce::String& id, juce::Button& button)
{
    return std::make_unique<Tree::ButtonAttachment>(tree, id, button);
}

// The box must have its items before the attachment exists: the attachment selects the parameter's
// current choice as soon as it is made, and in an empty box there would be nothing to select.
std::unique_ptr<Tree::ComboBoxAttachment> attachChoice(Tree& tree, const juce::String& id, juce::ComboBox& box)
{
    fillChoiceBox(box, tree, id);
    return std::make_unique<Tree::ComboBoxAttachment>(tree, id, box);
}

// Places each item from the left of `row` with its width (at most what is left),
// `gap` pixels apart.
void placeFromLeft(juce::Rectangle<int> row, std::initializer_list<std::pair<juce::Component*, int>> items, int gap)
{
    // `row` is a copy that is eaten away as items are placed. Widths 58 and 70 with a gap of 6 put
    // the first item at 0..58 and the second at 64..134, measured from the row's left edge.
    for (const auto& [component, width] : items)
    {
        component->setBounds(row.removeFromLeft(width));
        row.removeFromLeft(gap);
    }
}

// Places a division box over the knob whose cell it shares.
void placeOver(juce::Component& box, const juce::Component& knob, int inset, int maxWidth)
{
    // Reads the knob's bounds, so the knob must already have been laid out; the panels call this
    // after layoutGrid. With an inset of 6 and a maximum of 78, an 80 px wide knob gets a box of
    // 74 px and a 100 px one a box of 78 px.
    box.setBounds(juce::Rectangle<int>(juce::jmin(knob.getWidth() - inset, maxWidth), 26).withCentre(knob.getBounds().getCentre()));
}
} // namespace

// Creates the controls, wires them up and adds them in painting order, since later children lie
// over earlier ones: the amp screen comes before the amp knobs and the tuner overlay comes last.
// The amp knobs start in the colour of amp 0, and timerCallback recolours them when it notices a
// different amp.
VelvaneView::VelvaneView(VelvaneProcessor& p)
    : processor(p),
      ampSelector(p),
      ampVisual(p.waveFeed),
      gainKnob(p.valueTreeState, ParamIDs::gain, "Gain", ampAccentColour(0)),
      bassKnob(p.valueTreeState, ParamIDs::bass, "Bass", ampAccentColour(0)),
      midKnob(p.valueTreeState, ParamIDs::mid, "Mid", ampAccentColour(0)),
      trebleKnob(p.valueTreeState, ParamIDs::treble, "Treble", ampAccentColour(0)),
      presenceKnob(p.valueTreeState, ParamIDs::presence, "Presence", ampAccentColour(0)),
      depthKnob(p.valueTreeState, ParamIDs::depth, "Depth", ampAccentColour(0)),
      masterKnob(p.valueTreeState, ParamIDs::master, "Master", ampAccentColour(0)),
      gatePanel(p.valueTreeState, "GATE", palette::gate, ParamIDs::gateOn),
      octavePanel(p.valueTreeState, "OCTAVE", palette::octave, ParamIDs::octOn),
      compPanel(p.valueTreeState, "COMP", palette::comp, ParamIDs::compOn),
      swellPanel(p.valueTreeState, "SWELL", palette::swell, ParamIDs::swellOn),
      cabinetPanel(p.valueTreeState, "CABINET", palette::cabinet, ParamIDs::cabOn),
      chorusPanel(p.valueTreeState, "CHORUS", palette::chorus, ParamIDs::modOn),
      tremoloPanel(p.valueTreeState, "TREMOLO", palette::tremolo, ParamIDs::tremOn),
      detunePanel(p.valueTreeState, "DETUNE", palette::detune, ParamIDs::detuneOn),
      delayPanel(p.valueTreeState, "DELAY", palette::delay, ParamIDs::delayOn),
      reverbPanel(p.valueTreeState, "REVERB", palette::reverb, ParamIDs::reverbOn),
      vhsPanel(p.valueTreeState, "VHS", palette::vhs, ParamIDs::vhsOn),
      gateThreshKnob(p.valueTreeState, ParamIDs::gateThresh, "Threshold", palette::gate),
      gateReleaseKnob(p.valueTreeState, ParamIDs::gateRelease, "Release", palette::gate),
      octLevelKnob(p.valueTreeState, ParamIDs::octLevel, "Octave", palette::octave),
      octDryKnob(p.valueTreeState, ParamIDs::octDry, "Dry", palette::octave),
      octToneKnob(p.valueTreeState, ParamIDs::octTone, "Tone", palette::octave),
      compSustainKnob(p.valueTreeState, ParamIDs::compSustain, "Sustain", palette::comp),
      compAttackKnob(p.valueTreeState, ParamIDs::compAttack, "Attack", palette::comp),
      compLevelKnob(p.valueTreeState, ParamIDs::compLevel, "Level", palette::comp),
      swellRiseKnob(p.valueTreeState, ParamIDs::swellRise, "Rise", palette::swell),
      swellSensKnob(p.valueTreeState, ParamIDs::swellSens, "Sens", palette::swell),
      micPosKnob(p.valueTreeState, ParamIDs::micPos, "Mic", palette::cabinet),
      lowCutKnob(p.valueTreeState, ParamIDs::lowCut, "Low Cut", palette::cabinet),
      highCutKnob(p.valueTreeState, ParamIDs::highCut, "High Cut", palette::cabinet),
      modRateKnob(p.valueTreeState, ParamIDs::modRate, "Rate", palette::chorus),
      modDepthKnob(p.valueTreeState, ParamIDs::modDepth, "Depth", palette::chorus),
      modMixKnob(p.valueTreeState, ParamIDs::modMix, "Mix", palette::chorus),
      tremRateKnob(p.valueTreeState, ParamIDs::tremRate, "Rate", palette::tremolo),
      tremDepthKnob(p.valueTreeState, ParamIDs::tremDepth, "Depth", palette::tremolo),
      tremShapeKnob(p.valueTreeState, ParamIDs::tremShape, "Shape", palette::tremolo),
      detuneCentsKnob(p.valueTreeState, ParamIDs::detuneCents, "Detune", palette::detune),
      detuneDelayKnob(p.valueTreeState, ParamIDs::detuneDelay, "Delay", palette::detune),
      detuneMixKnob(p.valueTreeState, ParamIDs::detuneMix, "Mix", palette::detune),
      delayTimeKnob(p.valueTreeState, ParamIDs::delayTime, "Time", palette::delay),
      delayFeedbackKnob(p.valueTreeState, ParamIDs::delayFeedback, "Feedback", palette::delay),
      delayToneKnob(p.valueTreeState, ParamIDs::delayTone, "Tone", palette::delay),
      delayModKnob(p.valueTreeState, ParamIDs::delayMod, "Mod", palette::delay),
      delayMixKnob(p.valueTreeState, ParamIDs::delayMix, "Mix", palette::delay),
      reverbSizeKnob(p.valueTreeState, ParamIDs::reverbSize, "Size", palette::reverb),
      reverbToneKnob(p.valueTreeState, ParamIDs::reverbTone, "Tone", palette::reverb),
      reverbPreKnob(p.valueTreeState, ParamIDs::reverbPre, "Pre-delay", palette::reverb),
      reverbMixKnob(p.valueTreeState, ParamIDs::reverbMix, "Mix", palette::reverb),
      vhsAmountKnob(p.valueTreeState, ParamIDs::vhsAmount, "Amount", palette::vhs),
      vhsWobbleKnob(p.valueTreeState, ParamIDs::vhsWobble, "Wobble", palette::vhs),
      vhsNoiseKnob(p.valueTreeState, ParamIDs::vhsNoise, "Noise", palette::vhs),
      vhsMixKnob(p.valueTreeState, ParamIDs::vhsMix, "Mix", palette::vhs),
      cabDisplay(p),
      chorusModeButtons(p.valueTreeState, ParamIDs::modMode, palette::chorus),
      reverbModeButtons(p.valueTreeState, ParamIDs::reverbMode, palette::reverb),
      inGainKnob(p.valueTreeState, ParamIDs::inGain, "Input", palette::textBright),
      outGainKnob(p.valueTreeState, ParamIDs::outGain, "Output", palette::textBright),
      tunerOverlay(p)
{
    auto& tree = processor.valueTreeState;
    const auto& presets = getFactoryPresets();
    // The arrow buttons capture this count by value, so the preset list is taken to keep its
    // length for as long as the view lives.
    const int presetCount = static_cast<int>(presets.size());

    // 1. Preset box: "Default" first, then a heading per category.
    presetBox.getProperties().set("vfd", true);
    // The box hands its text colour to its label whenever colours change (a new look
    // included), so the display's green is the box's own text colour too.
    presetBox.setColour(juce::ComboBox::textColourId, palette::display);
    // A start value unlike the first category, even an empty one, so that the first preset also
    // opens a group.
    juce::String previousCategory = "-";
    for (int i = 0; i < presetCount; ++i)
    {
        const auto& preset = presets[static_cast<size_t>(i)];
        // Compares neighbours only, so the presets of one category have to be stored next to each
        // other. A category that came back later in the list would get a second heading.
        if (preset.category != previousCategory)
        {
            // No separator above the very first item, where it would divide nothing.
            if (i > 0)
                presetBox.addSeparator();
            // Presets without a category are listed directly, with no heading over them.
            if (preset.category.isNotEmpty())
                presetBox.addSectionHeading(preset.category);
            previousCategory = preset.category;
        }
        // Item ids are the preset index plus one, because a combo box uses id 0 for "nothing
        // selected". Preset 0 therefore has id 1; syncPresetBox and presetChosen convert between
        // the two.
        presetBox.addItem(preset.name, i + 1);
    }
    // Seen when syncPresetBox selects id 0, that is, when the processor's preset index is outside
    // the list.
    presetBox.setTextWhenNothingSelected("Choose a preset");
    presetBox.setTooltip("Factory presets. They set everything except Input, Quality and Bypass.");
    // Reacts to the user's choices. Changes made by syncPresetBox are sent without notification
    // and so do not come back through here.
    presetBox.onChange = [this] { presetChosen(); };
    addAndMakeVisible(presetBox);

    // 2. Preset arrows.
    presetPrevButton.setTooltip("Previous preset");
    presetPrevButton.onClick = [this, presetCount] { previousPreset(presetCount); };
    presetNextButton.setTooltip("Next preset");
    presetNextButton.onClick = [this, presetCount] { nextPreset(presetCount); };
    addAndMakeVisible(presetPrevButton);
    addAndMakeVisible(presetNextButton);

    // 3. Power (bypass) button.
    bypassButton.setTooltip("Bypass Velvane to hear your dry guitar (same as switching the device off in Ableton)");
    bypassAttachment = attach(tree, ParamIDs::bypass, bypassButton);
    addAndMakeVisible(bypassButton);

    // 4. Tuner button.
    setUpToggle(tunerButton, palette::display, "Open the tuner. The output is muted while it's open.");
    tunerButton.onClick = [this] { toggleTuner(); };
    addAndMakeVisible(tunerButton);

    // 5. Quality box.
    qualityBox.setTooltip("Oversampling for the amp. Higher is smoother when the amp is distorting and uses more CPU.");
    qualityAttachment = attachChoice(tree, ParamIDs::quality, qualityBox);
    addAndMakeVisible(qualityBox);

    // 6. The amplifier screen, behind the amp knobs.
    ampVisual.edgeColour = palette::panel;
    // Added before the amp knobs, which puts it beneath them. It also covers most of the amp
    // panel, so texts for that area are drawn in paintOverChildren and not in paint.
    addAndMakeVisible(ampVisual);

    // 7. Capture controls, shown while the amp choice is CAPTURE.
    capturePrevButton.setTooltip("Previous capture in the same folder");
    capturePrevButton.onClick = [this] { previousCapture(); };
    captureNextButton.setTooltip("Next capture in the same folder");
    captureNextButton.onClick = [this] { nextCapture(); };
    loadCaptureButton.setTooltip("Load a neural amp capture (.nam). You can also drop one anywhere on Velvane.");
    loadCaptureButton.onClick = [this] { chooseCapture(); };
    setUpToggle(calibrateButton, ampAccentColour(captureAmp),
                "Play into captures at the level the real amp heard: uses the capture's recorded input level and your "
                "interface level (right). A setting for this computer, shared by every Oskendrale plugin.");
    calibrateButton.setColour(juce::TextButton::textColourOnId, palette::background);
    auto& settings = MachineSettings::getInstance();
    // Loaded silently: a notification would run toggleCalibrate and write the value straight back
    // to the settings it has just come from.
    calibrateButton.setToggleState(settings.getCalibrateInput(), juce::dontSendNotification);
    calibrateButton.onClick = [this] { toggleCalibrate(); };
    // The range has to be set before the value below, since a slider fits its value to the range
    // it has at that moment. Values move in steps of 0.5 dBu.
    interfaceLevelSlider.setRange(MachineSettings::kMinInterfaceDbu, MachineSettings::kMaxInterfaceDbu, 0.5);
    interfaceLevelSlider.setTextValueSuffix(" dBu");
    interfaceLevelSlider.setNumDecimalPlacesToDisplay(1);
    interfaceLevelSlider.setValue(settings.getInterfaceDbu(), juce::dontSendNotification);
    interfaceLevelSlider.setDoubleClickReturnValue(true, MachineSettings::kDefaultInterfaceDbu);
    interfaceLevelSlider.setColour(juce::Slider::trackColourId,
                                   ampAccentColour(captureAmp).withAlpha(static_cast<juce::uint8>(0x4c)));
    interfaceLevelSlider.setTooltip("Your interface's input level at 0 dBFS (its instrument input's maximum level, in "
                                    "its manual). Double-click for +12 dBu.");
    interfaceLevelSlider.onValueChange = [this] { interfaceLevelChanged(); };
    // Added but left invisible. The amp step of timerCallback shows or hides these five together
    // when the amp choice changes.
    for (juce::Component* c : std::initializer_list<juce::Component*> { &capturePrevButton, &captureNextButton,
                                                                         &loadCaptureButton, &calibrateButton,
                                                                         &interfaceLevelSlider })
        addChildComponent(c);

    // 8. Amp selector.
    addAndMakeVisible(ampSelector);

    // 9. Amp knobs: drawn from cached images of themselves over the amplifier screen.
    for (auto* knob : ampKnobs())
    {
        // VelvaneLook reads this property as the opacity of the dial's body, so at 0.72 the
        // animated amp screen shows faintly through the knobs.
        knob->slider.getProperties().set("bodyAlpha", 0.72);
        knob->setBufferedToImage(true);
        addAndMakeVisible(knob);
    }
    gainKnob.slider.setTooltip(gainTooltip);
    presenceKnob.slider.setTooltip("Upper treble from the power amp. Adds bite and air.");
    depthKnob.slider.setTooltip("Low-end resonance from the power amp. Adds thump.");
    masterKnob.slider.setTooltip(masterTooltip);

    // 10. The eleven effect sections.
    buildSections();

    // 11. Input and output; the tuner overlay on top of everything, hidden.
    addAndMakeVisible(inGainKnob);
    addAndMakeVisible(outGainKnob);
    addChildComponent(tunerOverlay);

    // The controls keep their pictures between repaints, at the output's own pixels: the
    // animated amp screen under the amp knobs repaints them at every frame, and a repaint
    // of the whole view need not draw every panel again.
    for (auto* panel : sectionPanels())
        velvane::DeviceCachedImage::install({ panel });
    for (auto* knob : ampKnobs())
        velvane::DeviceCachedImage::install({ knob });
    velvane::DeviceCachedImage::install({ &ampSelector, &inGainKnob, &outGainKnob, &presetBox, &qualityBox });

    // 12. Size, one polling step, then poll every 33 ms.
    setSize(designWidth, designHeight);
    // By now each child must exist with its callbacks in place, because setSize has just laid them
    // out and this poll reads and updates them. Polling once by hand gives the window the right
    // amp colours, visible controls and preset name from its first frame, not one timer interval
    // later.
    timerCallback();
    // The interval sets the pace of whatever changes by a fixed step per poll. The meter fall in
    // timerCallback is 0.85 per call, so a shorter interval would make the meters drop faster.
    startTimer(33);
}

// Undoes what the view has set outside itself. The processor lives on after the window closes, so
// a tuner flag left set there would stay set with no button on screen to clear it.
VelvaneView::~VelvaneView()
{
    stopTimer();
    // Closing the window while the tuner is open must not leave the output muted.
    processor.tunerOpen.exchange(false);
    // A pending file chooser goes first; its callback only holds a safe pointer anyway.
    chooser.reset();
}

// Fills the effect panels one after another, mostly in the same way: tooltips, attachments,
// children, then a `layout` callback and, for some panels, a `light` or `headerPainter` callback.
// These lambdas capture `this` and read the processor when they are called, so they show the state
// of that moment and must not be called once the view is gone.
void VelvaneView::buildSections()
{
    auto& tree = processor.valueTreeState;
    // The controls become children of their panel, not of the view. The bounds set in the layout
    // callbacks are therefore relative to the panel, and a panel takes its controls along when it
    // moves.
    auto add = [](SectionPanel& panel, std::initializer_list<juce::Component*> children) {
        for (auto* child : children)
            panel.addAndMakeVisible(child);
    };

    // GATE
    gatePanel.light = [this] { return processor.gateOpen.load(std::memory_order_relaxed) ? 1.0f : 0.0f; };
    add(gatePanel, { &gateThreshKnob, &gateReleaseKnob });
    gatePanel.layout = [this](juce::Rectangle<int> area) { layoutGrid(area, { &gateThreshKnob, &gateReleaseKnob }, 1); };
    addAndMakeVisible(gatePanel);

    // OCTAVE
    octLevelKnob.slider.setTooltip("Level of the voice an octave below");
    octDryKnob.slider.setTooltip("Level of your normal note. Turn it down for just the low octave.");
    octToneKnob.slider.setTooltip("Brightness of the low octave");
    add(octavePanel, { &octLevelKnob, &octDryKnob, &octToneKnob });
    octavePanel.layout = [this](juce::Rectangle<int> area) {
        layoutGrid(area, { &octLevelKnob, &octDryKnob, &octToneKnob }, 2);
    };
    addAndMakeVisible(octavePanel);

    // COMP
    compSustainKnob.slider.setTooltip("How hard it squeezes: more sustain and more even picking");
    compAttackKnob.slider.setTooltip("Slower attack lets the pick click through before it clamps down");
    compLevelKnob.slider.setTooltip("Output level of the compressor");
    // Turns gain reduction into brightness: 3 dB gives 0.25, and 12 dB or more gives the full 1.
    // The relaxed read is enough because the number is only displayed and no other data depends on
    // its order.
    compPanel.light = [this] {
        return juce::jlimit(0.0f, 1.0f, processor.gainReductionDb.load(std::memory_order_relaxed) / 12.0f);
    };
    add(compPanel, { &compSustainKnob, &compAttackKnob, &compLevelKnob, &reductionMeter });
    compPanel.layout = [this](juce::Rectangle<int> area) {
        layoutGrid(area, { &compSustainKnob, &compAttackKnob, &compLevelKnob, &reductionMeter }, 2);
    };
    addAndMakeVisible(compPanel);

    // SWELL
    swellRiseKnob.slider.setTooltip("How long each note takes to fade in");
    swellSensKnob.slider.setTooltip("How hard you need to pick to start a new swell. Lower is more sensitive.");
    add(swellPanel, { &swellRiseKnob, &swellSensKnob });
    swellPanel.layout = [this](juce::Rectangle<int> area) { layoutGrid(area, { &swellRiseKnob, &swellSensKnob }, 1); };
    addAndMakeVisible(swellPanel);

    // CABINET
    micPosKnob.slider.setTooltip("Mic position: centre of the cone is brighter, edge is darker and smoother");
    cabAttachment = attachChoice(tree, ParamIDs::cab, cabBox);
    loadIrButton.setTooltip("Load your own cabinet impulse response (.wav or .aif)");
    loadIrButton.onClick = [this] { chooseIR(); };
    add(cabinetPanel, { &cabBox, &loadIrButton, &cabDisplay, &micPosKnob, &lowCutKnob, &highCutKnob });
    cabinetPanel.layout = [this](juce::Rectangle<int> area) {
        // Each removeFrom call cuts its piece off the remaining area, so the order decides who
        // gets what. The load button takes 78 px at the right, then comes a 6 px gap, and the
        // cabinet box gets whatever is left of the 26 px row.
        auto top = area.removeFromTop(26);
        loadIrButton.setBounds(top.removeFromRight(78));
        top.removeFromRight(6);
        cabBox.setBounds(top);
        area.removeFromTop(8);
        auto knobs = area.removeFromRight(204);
        // Caps the knob row at 112 px and centres it, so in a tall panel the knobs sit in the
        // middle beside the curve instead of stretching.
        knobs = knobs.withSizeKeepingCentre(knobs.getWidth(), juce::jmin(112, knobs.getHeight()));
        layoutGrid(knobs, { &micPosKnob, &lowCutKnob, &highCutKnob }, 3);
        area.removeFromRight(6);
        // The curve takes the space that the box row and the 204 px of knobs have left over, so
        // widening the panel widens the curve and not the knobs.
        cabDisplay.setBounds(area.withTrimmedBottom(4));
    };
    addAndMakeVisible(cabinetPanel);

    // CHORUS
    chorusModeButtons.setTooltips({ "Wide, watery stereo chorus", "Jet-plane flanger with feedback" });
    modRateKnob.slider.setTooltip("Speed of the sweep");
    modDepthKnob.slider.setTooltip("Width of the sweep (and, for the flanger, how much it resonates)");
    modMixKnob.slider.setTooltip("50% is the classic chorus; 100% is pure pitch vibrato");
    chorusPanel.headerPainter = [this](juce::Graphics& g, juce::Rectangle<float> area) {
        // The title follows the mode at the time of painting: choice 1 is the flanger and anything
        // else reads as chorus. No font is set here, so the text uses the one already selected in
        // `g`. The header repaint in timerCallback makes a change of mode visible.
        const auto text = static_cast<int>(rawParameterValue(processor, ParamIDs::modMode)) == 1 ? "FLANGER" : "CHORUS";
        if (chorusPanel.isOn())
            drawGlowText(g, text, area, juce::Justification::centredLeft, palette::chorus, 1.0f);
        else
        {
            g.setColour(palette::textDim);
            g.drawText(text, area, juce::Justification::centredLeft, true);
        }
    };
    add(chorusPanel, { &chorusModeButtons, &modRateKnob, &modDepthKnob, &modMixKnob });
    chorusPanel.layout = [this](juce::Rectangle<int> area) {
        chorusModeButtons.setBounds(area.removeFromTop(24));
        area.removeFromTop(6);
        layoutGrid(area, { &modRateKnob, &modDepthKnob, &modMixKnob }, 2);
    };
    addAndMakeVisible(chorusPanel);

    // TREMOLO
    tremShapeKnob.slider.setTooltip("Smooth (0) to hard and choppy (10)");
    tremDivisionAttachment = attachChoice(tree, ParamIDs::tremDivision, tremDivisionBox);
    setUpToggle(tremSyncButton, palette::tremolo, "Lock the pulse to the song tempo");
    setUpToggle(tremStereoButton, palette::tremolo, "Pulse the two sides alternately, so the sound swings left and right");
    // Maps one tremolo cycle to a pulsing light through a sine: phase 0 gives 0.5, phase 0.25
    // gives 1 and phase 0.75 gives 0.
    tremoloPanel.light = [this] {
        const float phase = processor.tremoloPhase.load(std::memory_order_relaxed);
        return 0.5f + 0.5f * std::sin(juce::MathConstants<float>::twoPi * phase);
    };
    add(tremoloPanel, { &tremSyncButton, &tremStereoButton, &tremDivisionBox, &tremRateKnob, &tremDepthKnob, &tremShapeKnob });
    tremoloPanel.layout = [this](juce::Rectangle<int> area) {
        placeFromLeft(area.removeFromTop(24), { { &tremSyncButton, 58 }, { &tremStereoButton, 70 } }, 6);
        area.removeFromTop(6);
        layoutGrid(area, { &tremRateKnob, &tremDepthKnob, &tremShapeKnob }, 2);
        placeOver(tremDivisionBox, tremRateKnob, 6, 78);
    };
    addAndMakeVisible(tremoloPanel);

    // DETUNE
    detuneCentsKnob.slider.setTooltip("How far apart the two sides are pitched: one side up, the other down");
    detuneDelayKnob.slider.setTooltip(
        "Short delay on the detuned voices. Around 10-20 ms sounds like a double-tracked part.");
    detuneMixKnob.slider.setTooltip("Level of the detuned pair");
    add(detunePanel, { &detuneCentsKnob, &detuneDelayKnob, &detuneMixKnob });
    detunePanel.layout = [this](juce::Rectangle<int> area) {
        layoutGrid(area.withTrimmedTop(8), { &detuneCentsKnob, &detuneDelayKnob, &detuneMixKnob }, 2);
    };
    addAndMakeVisible(detunePanel);

    // DELAY
    delayModKnob.slider.setTooltip("Wobble on the repeats, for a chorused, tape-like delay");
    delayDivisionAttachment = attachChoice(tree, ParamIDs::delayDivision, delayDivisionBox);
    setUpToggle(delaySyncButton, palette::delay, "Lock the delay time to the song tempo");
    setUpToggle(delayPingButton, palette::delay, "Bounce the repeats between left and right");
    setUpToggle(delayAnalogButton, palette::delay,
                "Bucket-brigade repeats: darker, warmer, saturating and wobbling as they fade");
    delaySyncAttachment = attach(tree, ParamIDs::delaySync, delaySyncButton);
    delayPingAttachment = attach(tree, ParamIDs::delayPing, delayPingButton);
    delayAnalogAttachment = attach(tree, ParamIDs::delayAnalog, delayAnalogButton);
    // These two belong to the tremolo panel, whose block above has already set the buttons up as
    // toggles. They are attached here together with the delay's toggles.
    tremSyncAttachment = attach(tree, ParamIDs::tremSync, tremSyncButton);
    tremStereoAttachment = attach(tree, ParamIDs::tremStereo, tremStereoButton);
    add(delayPanel, { &delaySyncButton, &delayPingButton, &delayAnalogButton, &delayDivisionBox, &delayTimeKnob,
                      &delayFeedbackKnob, &delayToneKnob, &delayModKnob, &delayMixKnob });
    delayPanel.layout = [this](juce::Rectangle<int> area) {
        // The toggles need 54 + 5 + 86 + 5 + 72 = 222 px. In a narrower area the last one is the
        // first to shrink, because each item gets at most what is left of the row.
        placeFromLeft(area.removeFromTop(24),
                      { { &delaySyncButton, 54 }, { &delayPingButton, 86 }, { &delayAnalogButton, 72 } }, 5);
        area.removeFromTop(6);
        layoutGrid(area, { &delayTimeKnob, &delayFeedbackKnob, &delayToneKnob, &delayModKnob, &delayMixKnob }, 3);
        placeOver(delayDivisionBox, delayTimeKnob, 4, 76);
    };
    addAndMakeVisible(delayPanel);

    // REVERB
    reverbModeButtons.setTooltips({ "Dense and bright, builds instantly",
                                    "Big and slow, up to a 15-second wash at full size",
                                    "A huge burst cut off dead after the gate time (Size sets how long)" });
    reverbPreKnob.slider.setTooltip("Gap before the reverb starts, so your notes stay clear in front of it");
    add(reverbPanel, { &reverbModeButtons, &reverbSizeKnob, &reverbToneKnob, &reverbPreKnob, &reverbMixKnob });
    reverbPanel.layout = [this](juce::Rectangle<int> area) {
        reverbModeButtons.setBounds(area.removeFromTop(24));
        area.removeFromTop(6);
        layoutGrid(area, { &reverbSizeKnob, &reverbToneKnob, &reverbPreKnob, &reverbMixKnob }, 2);
    };
    addAndMakeVisible(reverbPanel);

    // VHS
    vhsAmountKnob.slider.setTooltip(
        "How worn the tape is. Past 3 the deck loses tracking; past 6 it starts chewing the tape; 10 destroys it.");
    vhsWobbleKnob.slider.setTooltip("Wow and flutter: the pitch drifting as the tape speed wanders");
    vhsNoiseKnob.slider.setTooltip("Tape hiss, mains hum and the head-switching buzz");
    vhsMixKnob.slider.setTooltip("Blend of the tape and your clean signal");
    // Amplified so that the light is already full at a tape level of about 0.67; without the cap a
    // higher level would go past 1.
    vhsPanel.light = [this] { return juce::jmin(tapeLevel() * 1.5f, 1.0f); };
    // Draws the section title with colour ghosts that move further apart as the tape gets rougher.
    // Because the offset comes from the clock, the motion shows only through the header repaint
    // that timerCallback requests at each poll.
    vhsPanel.headerPainter = [this](juce::Graphics& g, juce::Rectangle<float> area) {
        if (!vhsPanel.isOn())
        {
            g.setColour(palette::textDim);
            g.drawText("VHS", area, juce::Justification::centredLeft, true);
            return;
        }
        // The level is clamped here because it scales both the ghosts' opacity and their swing,
        // and tapeLevel itself sets no upper limit.
        const float level = juce::jmin(tapeLevel(), 1.0f);
        // Below a quarter the title stays still. At level 0.5 the ghosts have opacity 0.25 and an
        // offset of 1 px plus or minus 1.5 px, so they can briefly cross to the other side of the
        // title.
        if (level > 0.25f)
        {
            // Kept as a double because a large millisecond count would lose its last digits in a
            // float and the motion would turn jerky. A factor of 0.05 per millisecond makes one
            // swing last about 126 ms.
            const double t = static_cast<double>(juce::Time::getMillisecondCounter());
            const auto alpha = level * 0.5f;
            g.setColour(palette::accentCyan.withAlpha(alpha));
            g.drawText("VHS", area.translated(-(1.0f + 3.0f * level * static_cast<float>(std::sin(0.05 * t + 1.0))), 0.0f),
                       juce::Justification::centredLeft, false);
            g.setColour(palette::accentPink.withAlpha(alpha));
            g.drawText("VHS", area.translated(1.0f + 3.0f * level * static_cast<float>(std::sin(0.05 * t + 2.0)), 0.0f),
                       juce::Justification::centredLeft, false);
        }
        // Drawn last so that the readable title lies on top of its ghosts.
        drawGlowText(g, "VHS", area, juce::Justification::centredLeft, palette::vhs, 1.0f);
    };
    add(vhsPanel, { &vhsAmountKnob, &vhsWobbleKnob, &vhsNoiseKnob, &vhsMixKnob });
    vhsPanel.layout = [this](juce::Rectangle<int> area) {
        layoutGrid(area.withTrimmedTop(8), { &vhsAmountKnob, &vhsWobbleKnob, &vhsNoiseKnob, &vhsMixKnob }, 2);
    };
    addAndMakeVisible(vhsPanel);
}

// Returns 0 while the tape stage is not running, without asking for its activity, so the light,
// the title and the amp screen come to rest when it stops. The result has no upper clamp; callers
// that need 0..1 apply their own.
float VelvaneView::tapeLevel() const
{
    return processor.vhsRunning.load(std::memory_order_relaxed) ? processor.getTapeActivity() : 0.0f;
}

// Gives the amp choice as an index that is sure to lie in 0..5. Painting relies on this when it
// uses the result to index the description table.
int VelvaneView::currentAmp() const
{
    return juce::jlimit(0, captureAmp, static_cast<int>(rawParameterValue(processor, ParamIDs::amp)));
}

// Asks the overlay itself and not the processor's flag, because painting needs to know what is on
// screen.
bool VelvaneView::isTunerShown() const
{
    return tunerOverlay.isVisible();
}

// ---------------------------------------------------------------------------------
// Layout

void VelvaneView::resized()
{
    // `body` is cut down step by step from here on, so each line depends on the ones before it.
    // The 16 px side margins apply to everything taken from it.
    auto body = juce::Rectangle<int>(16, 0, getWidth() - 32, getHeight());
    headerArea = body.removeFromTop(54);

    // Header row.
    auto row = headerArea.withTrimmedTop(12).withTrimmedBottom(12);
    // The header's 54 px less 12 above and 12 below leave a 30 px row, which is filled from the
    // right: power, tuner, then quality.
    bypassButton.setBounds(row.removeFromRight(30).withSizeKeepingCentre(30, 30));
    row.removeFromRight(12);
    tunerButton.setBounds(row.removeFromRight(84));
    row.removeFromRight(16);
    qualityBox.setBounds(row.removeFromRight(64));
    // The preset group has fixed x positions and does not follow the window's width. The gaps are
    // 5 px: 436 + 30 + 5 = 471 and 471 + 330 + 5 = 806, so changing one width means moving its
    // neighbours too.
    presetPrevButton.setBounds(436, row.getY(), 30, row.getHeight());
    presetBox.setBounds(471, row.getY(), 330, row.getHeight());
    presetNextButton.setBounds(806, row.getY(), 30, row.getHeight());

    // Amp panel and master column above the two rows of sections.
    body.removeFromBottom(12);
    auto bottomRow = body.removeFromBottom(244);
    body.removeFromBottom(10);
    // Taken after the bottom row and before the amp panel, so the master column runs beside both
    // the amp panel and the middle row, while the bottom row keeps the full width.
    masterPanel = body.removeFromRight(140);
    body.removeFromRight(12);
    ampPanel = body.removeFromTop(206);
    body.removeFromTop(10);
    // What remains after the fixed heights, so this row alone absorbs a change in window height.
    // The rest adds up to 54 + 206 + 10 + 10 + 244 + 12 = 536 px.
    auto middleRow = body;
    // The union is the smallest rectangle around the three, so it includes the middle row as well.
    // It has to be computed here, while `bottomRow` is still whole, since placing the sections
    // below uses that rectangle up.
    bypassCover = ampPanel.getUnion(bottomRow).getUnion(masterPanel);
    tunerOverlay.setBounds(bypassCover);

    // Inside the amp panel: selector, capture strip, knob row.
    auto inner = ampPanel.withTrimmedLeft(12).withTrimmedRight(12).withTrimmedTop(36).withTrimmedBottom(12);
    ampSelector.setBounds(inner.removeFromLeft(176));
    inner.removeFromLeft(16);
    // Takes 42 px above the knobs, of which the controls use a centred 26 px. They are placed from
    // the right, and the space left over at the left is where captureNameArea fits the capture's
    // name.
    auto strip = inner.removeFromTop(42).withTrimmedBottom(10);
    strip = strip.withSizeKeepingCentre(strip.getWidth(), 26);
    interfaceLevelSlider.setBounds(strip.removeFromRight(104));
    strip.removeFromRight(6);
    calibrateButton.setBounds(strip.removeFromRight(92));
    strip.removeFromRight(8);
    loadCaptureButton.setBounds(strip.removeFromRight(64));
    strip.removeFromRight(8);
    captureNextButton.setBounds(strip.removeFromRight(28));
    strip.removeFromRight(4);
    capturePrevButton.setBounds(strip.removeFromRight(28));
    // Seven equal columns. The division drops the remainder, so up to 6 px stay unused at the
    // right end.
    const int knobWidth = inner.getWidth() / 7;
    for (auto* knob : ampKnobs())
        knob->setBounds(inner.removeFromLeft(knobWidth));

    // The amplifier screen behind the knob row.
    ampVisual.setBounds(juce::Rectangle<int>::leftTopRightBottom(ampSelector.getRight() + 8, ampPanel.getY() + 6,
                                                                 ampPanel.getRight() - 6, ampPanel.getBottom() - 6));
    // The knobs and the screen are both children of the view, so the screen's own y is subtracted
    // to turn a height in the view into one inside the screen. Both must have their bounds by now.
    // With the knobs at y 132 and 116 px high and the screen at y 60, this gives 43.5 + 132 + 14 -
    // 60 = 129.5.
    ampVisual.setBaseline(static_cast<float>(gainKnob.getHeight() - 29) * 0.5f + static_cast<float>(gainKnob.getY())
                          + 14.0f - static_cast<float>(ampVisual.getY()));

    // Middle row of sections.
    auto place = [](juce::Rectangle<int>& rowArea, SectionPanel& panel, int width) {
        // A negative width stands for "all that is left", used for the last panel of a row. Since
        // `rowArea` is a reference, each call moves the caller's row on by the panel and a 10 px
        // gap. In the bottom row the fixed panels and gaps take 990 + 50 = 1040 px before the VHS
        // panel gets the rest.
        panel.setBounds(width < 0 ? rowArea : rowArea.removeFromLeft(width));
        rowArea.removeFromLeft(10);
    };
    place(middleRow, gatePanel, 100);
    place(middleRow, octavePanel, 168);
    place(middleRow, compPanel, 168);
    place(middleRow, swellPanel, 120);
    place(middleRow, cabinetPanel, -1);

    place(bottomRow, chorusPanel, 182);
    place(bottomRow, tremoloPanel, 192);
    place(bottomRow, detunePanel, 160);
    place(bottomRow, delayPanel, 250);
    place(bottomRow, reverbPanel, 206);
    place(bottomRow, vhsPanel, -1);

    // Master column: input and output knobs beside the meters.
    auto master = masterPanel.withTrimmedLeft(10).withTrimmedRight(10).withTrimmedTop(40).withTrimmedBottom(12);
    // Room for two meters: paint puts a 9 px bar at each edge of these 30 px, which leaves 12 px
    // between them.
    meterArea = master.removeFromRight(30).withTrimmedTop(6);
    master.removeFromRight(4);
    inGainKnob.setBounds(master.removeFromTop(120));
    master.removeFromTop(16);
    outGainKnob.setBounds(master.removeFromTop(120));
}

// ---------------------------------------------------------------------------------
// Polling

void VelvaneView::syncPresetBox()
{
    // The processor's index is the authority and the box merely follows it, which also catches
    // preset changes made without this view. `shownPreset` remembers the last index handled, so
    // the box is left alone at the other polls.
    const int index = processor.currentPreset.load();
    if (index == shownPreset)
        return;
    shownPreset = index;
    // An index outside the preset list (a foreign or damaged state) shows no selection.
    const bool known = index >= 0 && index < static_cast<int>(getFactoryPresets().size());
    // Silent on purpose: a notification would run presetChosen as if the user had picked the item.
    // Id 0 clears the selection.
    presetBox.setSelectedId(known ? index + 1 : 0, juce::dontSendNotification);
}

// Copies the processor's state into the widgets, many times a second. Most steps therefore compare
// with what was last shown and repaint just on a difference; the meters and live headers are
// repainted at every call because they keep moving.
void VelvaneView::timerCallback()
{
    // Comes first, so a tuner that is closed here is already hidden when the last step decides
    // whether to update it.
    closeTunerWhenHidden();

    // 1. Preset box.
    syncPresetBox();

    // 2. The fading preset note.
    if (nowSeconds() - presetNoteTime < 7.0)
        repaint(ampPanel.getX(), ampPanel.getY() + 36, ampPanel.getWidth(), 60);

    // 3. Bypass cover.
    const bool bypassed = rawParameterValue(processor, ParamIDs::bypass) > 0.5f;
    // The cover lies over nearly all of the view and is drawn in paintOverChildren, hence the full
    // repaint when bypass changes.
    if (bypassed != bypassShown)
    {
        bypassShown = bypassed;
        repaint();
    }

    // 4. Amp-dependent widgets.
    const int amp = currentAmp();
    const bool capture = amp == captureAmp;
    // Runs once per change of amp, whatever caused it: the selector, a preset, the host or
    // loadCaptureFile. None of them has to update these widgets itself.
    if (amp != shownAmp)
    {
        shownAmp = amp;
        for (auto* knob : ampKnobs())
            knob->setFillColour(ampAccentColour(amp));
        for (juce::Component* c : std::initializer_list<juce::Component*> { &capturePrevButton, &captureNextButton,
                                                                             &loadCaptureButton, &calibrateButton,
                                                                             &interfaceLevelSlider })
            c->setVisible(capture);
        ampSelector.repaint();
        ampVisual.setStyle(amp);
        gainKnob.slider.setTooltip(capture ? captureGainTooltip : gainTooltip);
        masterKnob.slider.setTooltip(capture ? captureMasterTooltip : masterTooltip);
        repaint(ampPanel);
    }

    // 5. Capture controls.
    if (capture)
    {
        auto& slot = processor.captureSlot;
        // Joins the texts shown for the capture and the loading flag into one string, so a single
        // comparison tells whether the panel needs repainting. A new text shown in the strip has
        // to be added here too, or its changes would not appear by themselves.
        const auto key = slot.getDisplayName() + slot.getDescription() + slot.getStatusMessage()
                       + (slot.isLoading() ? "1" : "0");
        if (key != captureStatusKey)
        {
            captureStatusKey = key;
            repaint(ampPanel);
        }
        // Stepping goes through the folder of the current file, so the arrows are disabled when
        // that file cannot be found.
        const bool stepping = slot.currentFileExists();
        capturePrevButton.setEnabled(stepping);
        captureNextButton.setEnabled(stepping);
        auto& settings = MachineSettings::getInstance();
        // Read again at each poll because the settings live outside this view and can be changed
        // from elsewhere. Setting them silently keeps toggleCalibrate from running.
        calibrateButton.setToggleState(settings.getCalibrateInput(), juce::dontSendNotification);
        // Not while the user is dragging: writing the stored value then would work against the
        // hand on the slider.
        if (!interfaceLevelSlider.isMouseButtonDown())
            interfaceLevelSlider.setValue(settings.getInterfaceDbu(), juce::dontSendNotification);
        const bool calibrating = calibrateButton.getToggleState();
        interfaceLevelSlider.setEnabled(calibrating);
        interfaceLevelSlider.setAlpha(calibrating ? 1.0f : 0.55f);
    }

    // 6. Tempo-sync controls and the mode buttons.
    const bool delaySynced = rawParameterValue(processor, ParamIDs::delaySync) > 0.5f;
    // The time knob and the division box share one cell (see placeOver), so they always get
    // opposite visibility. The tremolo pair below works the same way.
    delayTimeKnob.setVisible(!delaySynced);
    delayDivisionBox.setVisible(delaySynced);
    const bool tremSynced = rawParameterValue(processor, ParamIDs::tremSync) > 0.5f;
    tremRateKnob.setVisible(!tremSynced);
    tremDivisionBox.setVisible(tremSynced);
    chorusModeButtons.refresh();
    reverbModeButtons.refresh();

    // 7. Cabinet caption, 8. cabinet curve.
    if (auto caption = cabinetCaption(); caption != cabDisplay.caption)
    {
        cabDisplay.caption = caption;
        cabDisplay.repaint();
    }
    cabDisplay.update();

    // 9. Gain reduction.
    const float reduction = processor.gainReductionDb.load(std::memory_order_relaxed);
    // Differences up to 0.05 dB are not worth a repaint. The comparison is with the value last
    // drawn and not the last one read, so a slow drift adds up and is shown once it passes the
    // limit.
    if (std::abs(reduction - reductionMeter.reductionDb) > 0.05f)
    {
        reductionMeter.reductionDb = reduction;
        reductionMeter.repaint();
    }

    // 10. Section panels and their live headers.
    for (auto* panel : sectionPanels())
        panel->refreshLook();
    // These are the panels with a live light or a title painted by a callback. Repainting just the
    // top 36 px, without the rightmost 56, spares their knobs; in the 100 px gate panel the strip
    // is 44 px wide.
    for (auto* panel : { &gatePanel, &compPanel, &tremoloPanel, &vhsPanel, &chorusPanel })
        panel->repaint(0, 0, juce::jmax(panel->getWidth() - 56, 0), 36);

    // 11. The tape overlay of the amplifier screen.
    const bool vhsOn = rawParameterValue(processor, ParamIDs::vhsOn) > 0.5f;
    // The amount is divided by 10 to bring the knob's scale to 0..1, so 3 is passed as 0.3. With
    // the section off, both numbers are zero and the screen gets no leftover tape effect.
    ampVisual.setVhs(vhsOn, vhsOn ? tapeLevel() : 0.0f,
                     vhsOn ? rawParameterValue(processor, ParamIDs::vhsAmount) / 10.0f : 0.0f);

    // 12. Meters.
    inputLevel = juce::jmax(inputLevel * 0.85f, processor.inputPeak.exchange(0.0f));
    // The exchange reads and clears the peak in one step, so a peak that arrives between the two
    // is not lost. The shown level jumps up at once and falls by a factor of 0.85 per poll, about
    // 1.4 dB, so it takes roughly 1.4 s to fall from 0 dB to the bottom of the scale at -60.
    outputLevel = juce::jmax(outputLevel * 0.85f, processor.outputPeak.exchange(0.0f));
    repaint(clampedExpand(meterArea, 8));

    // 13. Tuner.
    if (tunerOverlay.isVisible())
        tunerOverlay.update();
}

void VelvaneView::closeTunerWhenHidden()
{
    // A host may hide the window without destroying the editor: the output must not
    // stay muted behind a tuner nobody can see.
    const bool showing = isShowing();
    // Acts only at the moment the view goes from showing to hidden. A plain "not showing" test
    // would also be true before the window first appears.
    if (wasShowing && !showing && tunerButton.getToggleState())
    {
        // toggleTuner takes the wanted state from the button, so that is switched off first. It is
        // done silently, or onClick would call toggleTuner a second time.
        tunerButton.setToggleState(false, juce::dontSendNotification);
        toggleTuner();
    }
    // Has to be stored at each poll, whether or not anything was closed, or the next change from
    // showing to hidden would be missed.
    wasShowing = showing;
}

// Builds the caption from two facts, whether choice 4 (the loaded response) is selected and
// whether a response is present. Selected and present gives "IR: name", present but not selected
// gives "Loaded: name", selected but absent names the fallback cabinet, and neither gives an empty
// string.
juce::String VelvaneView::cabinetCaption() const
{
    const int cab = static_cast<int>(rawParameterValue(processor, ParamIDs::cab));
    const bool loaded = processor.hasCustomImpulseResponse();
    if (loaded)
        return (cab == 4 ? "IR: " : "Loaded: ") + processor.getCustomImpulseResponseName();
    return cab == 4 ? "No IR loaded, using 2x12 Open Back" : juce::String();
}

// The space from the left edge of the amp name to 12 px before the "previous" arrow. With the name
// starting at 300 and the limit at 640 the area is 340 px wide. If the limit falls to 280, the
// left edge becomes 290 and the width is held at 0 instead of going negative.
juce::Rectangle<int> VelvaneView::captureNameArea() const
{
    const int p = capturePrevButton.getX() - 12;
    const int l = juce::jmin(p, ampNameArea().getX() - 10) + 10;
    return { l, ampNameArea().getY(), juce::jmax(0, p - l), 22 };
}

// Derived from the knob row so that it follows the layout: a 40 px band that starts 48 px above
// the knobs and so ends 8 px short of them. Gain and Master are the ends of the row, and their
// union gives its full width.
juce::Rectangle<int> VelvaneView::ampNameArea() const
{
    auto names = gainKnob.getBounds();
    // A knob without bounds is left out, since its position at the origin would stretch the union
    // across the window.
    if (names.isEmpty())
        names = masterKnob.getBounds();
    else if (!masterKnob.getBounds().isEmpty())
        names = names.getUnion(masterKnob.getBounds());
    return { names.getX() + 10, names.getY() - 48, names.getWidth() - 10, 40 };
}

// Wraps the current status text to the width of the name area. The font here must match the one
// paintOverChildren draws with, or the measured breaks would not fit the drawn text.
juce::StringArray VelvaneView::captureStatusLines() const
{
    return splitIntoTwoLines(themeFont(captureStatusFontHeight), captureStatusLine().first,
                             static_cast<float>(captureNameArea().getWidth()));
}

// Picks one text by priority: loading, then a message from the slot in the alert colour, then the
// description of the loaded capture, and the help text if none of these applies. A message
// therefore hides the description even while a capture is loaded.
std::pair<juce::String, juce::Colour> VelvaneView::captureStatusLine() const
{
    auto& slot = processor.captureSlot;
    if (slot.isLoading())
        return { "Loading...", palette::textDim };
    if (auto message = slot.getStatusMessage(); message.isNotEmpty())
        return { message, palette::alert };
    if (slot.hasCapture())
        return { slot.getDescription(), palette::textDim };
    return { captureHelp, palette::textDim };
}

// ---------------------------------------------------------------------------------
// Painting

float VelvaneView::presetNoteWeight() const
{
    // No note counts as fully faded, so the ordinary description shows at full strength.
    if (presetNote.isEmpty())
        return 0.0f;
    const double age = nowSeconds() - presetNoteTime;
    // Stays at 1 until presetNoteHold seconds have passed, then falls in a straight line to 0 at
    // presetNoteEnd; halfway between them it is 0.5. timerCallback stops repainting the note at an
    // age of 7 s, so presetNoteEnd has to stay below that or the fade would stop part way.
    return static_cast<float>(juce::jlimit(0.0, 1.0, (presetNoteEnd - age) / (presetNoteEnd - presetNoteHold)));
}

void VelvaneView::drawHeader(juce::Graphics& g)
{
    const float left = static_cast<float>(headerArea.getX());
    const float width = static_cast<float>(headerArea.getWidth());
    // The line that the sun rests on and the baseline of the wordmark; moving it moves the whole
    // logo.
    const float horizon = static_cast<float>(headerArea.getBottom() - 13);

    // Divider.
    {
        // The ends are fully transparent versions of the same pink and cyan, so the line fades out
        // without turning dark. The casts choose the 0..255 form of withAlpha; a bare integer
        // would be ambiguous between that and the 0..1 form.
        juce::ColourGradient divider(palette::accentPink.withAlpha(static_cast<juce::uint8>(0)), left, 0.0f,
                                     palette::accentCyan.withAlpha(static_cast<juce::uint8>(0)), left + width, 0.0f, false);
        divider.addColour(0.2, palette::accentPink.withAlpha(static_cast<juce::uint8>(153)));
        divider.addColour(0.8, palette::accentCyan.withAlpha(static_cast<juce::uint8>(153)));
        g.setGradientFill(divider);
        g.fillRect(juce::Rectangle<float>(left, static_cast<float>(headerArea.getBottom() - 4), width, 1.0f));
    }

    // Logo: a half sun on the horizon, cut by five bars.
    const juce::Rectangle<float> box(left + 2.0f, horizon - 17.0f, 34.0f, 17.0f);
    {
        // Limits the clip below to this block. The horizon line drawn after it is 42 px wide and
        // would otherwise be cut to the 34 px box.
        juce::Graphics::ScopedSaveState save(g);
        // The box is as wide as the sun but half as high, so clipping to it turns the full circle
        // added below into a half sun.
        g.reduceClipRegion(box.toNearestInt());
        g.setColour(palette::titleStart.withAlpha(static_cast<juce::uint8>(64)));
        g.fillEllipse(box.getX() - 3.0f, box.getY() - 3.0f, 40.0f, 40.0f);

        juce::Path sun;
        sun.addEllipse(box.getX(), box.getY(), 34.0f, 34.0f);
        for (int i = 0; i < 5; ++i)
        {
            const float fi = static_cast<float>(i);
            // The bars get thinner and further apart towards the top: the first starts 2.5 px
            // above the horizon and is 2.6 px high, the second starts at 4.9 and is 2.15 px high,
            // the fourth starts at 13.3 and is 1.25 px high.
            sun.addRectangle(box.getX(), (horizon - 2.5f) - 0.6f * fi * (fi + 3.0f), 34.0f, 0.8f + 0.45f * (4.0f - fi));
        }
        // Switches to the even-odd rule: where a bar overlaps the circle, two shapes are counted
        // and the spot is left empty. With the non-zero rule the bars could be filled along with
        // the sun.
        sun.setUsingNonZeroWinding(false);
        g.setGradientFill(juce::ColourGradient(palette::titleEnd, 0.0f, box.getY(), palette::titleStart, 0.0f, horizon, false));
        g.fillPath(sun);
    }
    g.setColour(palette::accentPink.withAlpha(static_cast<juce::uint8>(178)));
    g.fillRect(juce::Rectangle<float>(box.getX() - 4.0f, horizon, 42.0f, 1.0f));

    // Wordmark.
    juce::GlyphArrangement glyphs;
    // The word is turned into a path because the same outline is filled three times and stroked
    // once, and its exact bounds place the chrome gradient and the tag line.
    glyphs.addLineOfText(themeFont(31.0f, true, 0.16f), "VELVANE", left + 48.0f, horizon);
    juce::Path word;
    glyphs.createPath(word);
    const auto wordBounds = word.getBounds();
    g.setColour(palette::accentPink.withAlpha(static_cast<juce::uint8>(89)));
    // Pink shifted down and right, then cyan shifted up and left. Both come before the main fill,
    // so only their edges show around the letters.
    g.fillPath(word, juce::AffineTransform::translation(1.5f, 1.5f));
    g.setColour(palette::accentCyan.withAlpha(static_cast<juce::uint8>(64)));
    g.fillPath(word, juce::AffineTransform::translation(-1.0f, -0.5f));
    // Runs from the top to the bottom of the letters themselves, so the colour stops keep their
    // places if the font size changes. The jump from blue to near black between 0.53 and 0.55
    // makes the hard edge of a chrome reflection.
    juce::ColourGradient chrome(juce::Colours::white, 0.0f, wordBounds.getY(), juce::Colour(0xffff7ad9u), 0.0f,
                                wordBounds.getBottom(), false);
    chrome.addColour(0.4, juce::Colour(0xff9fc4ffu));
    chrome.addColour(0.53, juce::Colour(0xff3d5bd6u));
    chrome.addColour(0.55, juce::Colour(0xff1a1038u));
    chrome.addColour(0.62, juce::Colour(0xff4a2f8fu));
    g.setGradientFill(chrome);
    g.fillPath(word);
    g.setColour(juce::Colours::white.withAlpha(static_cast<juce::uint8>(89)));
    g.strokePath(word, juce::PathStrokeType(0.6f));

    // Tag line.
    g.setFont(themeFont(10.5f, true, 0.3f));
    // Starts 14 px after the measured end of the wordmark, so it moves along if that gets wider.
    // drawGlowText takes no font, which is why one is set on `g` just before.
    drawGlowText(g, "NEW WAVE AMP",
                 { wordBounds.getRight() + 14.0f, wordBounds.getY() + 4.0f, 160.0f, wordBounds.getHeight() },
                 juce::Justification::centredLeft, palette::accentCyan, 0.8f);

    // Label of the quality box.
    g.setFont(themeFont(10.0f, true, 0.08f));
    g.setColour(palette::textDim);
    // The 58 px label starts 64 px to the left of the box, which leaves a 6 px gap between the
    // right-aligned text and the box.
    g.drawText("QUALITY", juce::Rectangle<int>(qualityBox.getX() - 64, qualityBox.getY(), 58, qualityBox.getHeight()),
               juce::Justification::centredRight, false);
}

// Draws one vertical bar with a zero line and a label. `level` is a linear peak where 1.0 is 0 dB.
// Part of the drawing falls outside `area`, so callers that repaint a meter have to allow a
// margin.
void VelvaneView::drawMeter(juce::Graphics& g, juce::Rectangle<int> area, float level, const juce::String& label)
{
    const auto x = static_cast<float>(area.getX()), y = static_cast<float>(area.getY());
    const auto w = static_cast<float>(area.getWidth()), h = static_cast<float>(area.getHeight());
    // Keeps the lowest 16 px free for the label, which takes 14 of them, and never goes negative
    // in a very small area.
    const float track = juce::jmax(h - 16.0f, 0.0f);
    const float bottom = y + track;
    g.setColour(palette::outline);
    g.fillRoundedRectangle(x, y, w, track, 3.0f);

    // The logarithm of zero is minus infinity, so silence is sent directly to the bottom of the
    // scale at -60 dB.
    const float db = level > 0.0f ? juce::jmax(20.0f * std::log10(level), -60.0f) : -60.0f;
    // The scale covers 66 dB, from -60 to +6. A level of 1.0 fills 60/66, about 91 %, and a level
    // of 0.5 (-6 dB) about 82 %.
    const float fraction = juce::jlimit(0.0f, 1.0f, (db + 60.0f) / 66.0f);
    if (fraction > 0.0f)
    {
        // From just below full scale, a level of about 0.989, the whole bar turns to the alert
        // colour and not just its tip.
        const bool clipping = db > -0.1f;
        // The gradient is fixed to the full track and not to the bar, so a given height always has
        // the same colour and a rising bar uncovers more of it.
        g.setGradientFill(juce::ColourGradient(clipping ? palette::alert : palette::display, 0.0f, bottom,
                                               clipping ? palette::alert : palette::accentPink, 0.0f, y, false));
        g.fillRoundedRectangle(x, bottom - track * fraction, w, track * fraction, 3.0f);
    }

    // Marks 0 dB with the same 60/66 ratio as the fill, so the two have to change together.
    // Rounding puts the 1 px line on a whole pixel, where it stays sharp.
    const float zero = std::round(bottom - track * 60.0f / 66.0f);
    g.setColour(palette::textDim.withAlpha(static_cast<juce::uint8>(153)));
    g.fillRect(juce::Rectangle<float>(x - 2.0f, zero, w + 4.0f, 1.0f));

    g.setColour(palette::textDim);
    g.setFont(themeFont(9.5f, true));
    g.drawText(label, juce::Rectangle<float>(x - 6.0f, y + h - 14.0f, w + 12.0f, 14.0f), juce::Justification::centred, true);
}

// Paints what lies under the child components. The texts of the amp panel are not drawn here,
// since the amp screen would cover them.
void VelvaneView::paint(juce::Graphics& g)
{
    g.fillAll(palette::background);
    drawHeader(g);

    auto panelTitle = [&g](juce::Rectangle<int> panel, const juce::String& text) {
        g.setColour(palette::text);
        g.setFont(themeFont(12.5f, true, 0.1f));
        g.drawText(text, juce::Rectangle<int>(panel.getX() + 12, panel.getY(), panel.getWidth() - 24, 36),
                   juce::Justification::centredLeft, false);
    };

    g.setColour(palette::panel);
    g.fillRoundedRectangle(ampPanel.toFloat(), 10.0f);
    g.setColour(ampAccentColour(currentAmp()).withAlpha(static_cast<juce::uint8>(51)));
    // Moved in by half a pixel so that the 1 px outline falls on whole pixels inside the panel and
    // is not smeared over two rows.
    g.drawRoundedRectangle(ampPanel.toFloat().reduced(0.5f), 10.0f, 1.0f);
    panelTitle(ampPanel, "AMP");

    g.setColour(palette::panel);
    g.fillRoundedRectangle(masterPanel.toFloat(), 10.0f);
    panelTitle(masterPanel, "MASTER");

    drawMeter(g, meterArea.withWidth(9), inputLevel, "IN");
    drawMeter(g, meterArea.withTrimmedLeft(meterArea.getWidth() - 9), outputLevel, "OUT");
}

// Paints on top of the children, from the bottom layer up: the amp or capture name with its text,
// the fading preset note, the bypass cover, the drop highlight and finally the scanlines. The
// tuner hides the layers up to the bypass cover but not the last two.
void VelvaneView::paintOverChildren(juce::Graphics& g)
{
    if (!isTunerShown())
    {
        // Cross-fades two texts in the same place: the preset note is drawn with this weight and
        // the amp's description or capture status with the rest. At 1 the note stands alone, at 0
        // the description does.
        const float weight = presetNoteWeight();
        const int amp = currentAmp();

        const auto nameArea = ampNameArea();
        juce::Rectangle<int> noteArea;
        if (amp == captureAmp)
        {
            const auto area = captureNameArea();
            const auto& slot = processor.captureSlot;
            const bool loaded = slot.hasCapture();
            auto name = slot.getDisplayName();
            if (name.isEmpty())
                name = "CAPTURE: load a .nam file";
            const auto nameFont = themeFont(19.0f, true);
            g.setFont(nameFont);
            const auto accent = ampAccentColour(captureAmp);
            // The name is shortened with the same font that is set on `g`, otherwise the measured
            // width would not match the drawn one. The colour and glow are weaker while no capture
            // is loaded.
            drawGlowText(g, fitWithEllipsis(nameFont, name, static_cast<float>(area.getWidth())), area.toFloat(),
                         juce::Justification::centredLeft,
                         loaded ? accent : accent.withAlpha(static_cast<juce::uint8>(153)), loaded ? 1.0f : 0.4f);

            noteArea = area.withY(area.getBottom()).withHeight(18);
            if (weight < 1.0f)
            {
                // One line in the note's place, or two rows just below the name that end
                // clear of the knob labels.
                const auto lines = captureStatusLines();
                g.setFont(themeFont(captureStatusFontHeight));
                g.setColour(captureStatusLine().second.withMultipliedAlpha(1.0f - weight));
                // In the two-row case the rows start 1 px above the bottom of the name area and
                // are 13 px each. Counted from the top of the knobs, they cover 27 to 14 px and 14
                // to 1 px above them.
                if (lines.size() == 1)
                    g.drawText(lines[0], noteArea, juce::Justification::centredLeft, true);
                else
                    for (int i = 0; i < lines.size(); ++i)
                        g.drawText(lines[i], area.withY(area.getBottom() - 1 + 13 * i).withHeight(13),
                                   juce::Justification::centredLeft, true);
            }
        }
        else
        {
            // Indexed by the amp choice, so the order must be that of the parameter's choices.
            // There are five entries because choice 5, CAPTURE, is handled by the branch above.
            static const char* const descriptions[] = {
                "Solid-state stereo clean. Glassy, fast, no sag.",
                "British chime. Class A sparkle that breaks up when pushed.",
                "Compressed 80s rack tone. Squeaky clean to smooth drive.",
                "Raw post-punk crunch. Thin, bright and loud.",
                "Hot 80s lead. Singing mids for synthwave solos.",
            };
            juce::String name;
            // Takes the displayed name from the parameter itself, so it cannot differ from the
            // host's. If the parameter were not a choice, the name would stay empty and the rest
            // would still be drawn.
            if (auto* choice = dynamic_cast<juce::AudioParameterChoice*>(processor.valueTreeState.getParameter(ParamIDs::amp)))
                name = choice->choices[amp];
            const auto nameFont = themeFont(28.0f, true, 0.2f);
            g.setFont(nameFont);
            drawGlowText(g, name, nameArea.toFloat(), juce::Justification::centredLeft, ampAccentColour(amp), 1.6f);

            // The description begins 18 px after the measured end of the name, so long and short
            // amp names keep the same gap.
            const int x = nameArea.getX() + juce::roundToInt(juce::GlyphArrangement::getStringWidth(nameFont, name)) + 18;
            noteArea = { x, nameArea.getY() + 5, juce::jmax(nameArea.getRight() - x, 0), 35 };
            if (weight < 1.0f)
            {
                g.setFont(themeFont(12.0f));
                g.setColour(palette::textDim.withMultipliedAlpha(1.0f - weight));
                g.drawText(descriptions[amp], noteArea, juce::Justification::centredLeft, true);
            }
        }

        if (weight > 0.0f)
        {
            g.setFont(themeFont(12.0f));
            g.setColour(palette::text.withAlpha(0.9f * weight));
            g.drawText(presetNote, noteArea, juce::Justification::centredLeft, true);
        }

        if (rawParameterValue(processor, ParamIDs::bypass) > 0.5f)
        {
            // Dims the controls without hiding them: 158 of 255 is about 62 % opacity. The box
            // with the text is nearly opaque so that it stays readable over them.
            g.setColour(palette::background.withAlpha(static_cast<juce::uint8>(158)));
            g.fillRoundedRectangle(bypassCover.toFloat(), 10.0f);
            const auto box = juce::Rectangle<int>(340, 76).withCentre(ampPanel.getCentre());
            g.setColour(palette::background.withAlpha(static_cast<juce::uint8>(240)));
            g.fillRoundedRectangle(box.toFloat(), 10.0f);
            g.setColour(palette::accentPink.withAlpha(static_cast<juce::uint8>(76)));
            g.drawRoundedRectangle(box.toFloat(), 10.0f, 1.0f);
            g.setFont(themeFont(22.0f, true, 0.25f));
            drawGlowText(g, "BYPASSED", juce::Rectangle<int>(box.getX(), box.getY() + 8, 340, 42).toFloat(),
                         juce::Justification::centred, palette::text, 1.0f);
            g.setFont(themeFont(11.5f));
            g.setColour(palette::textDim);
            g.drawText("You're hearing your dry guitar", juce::Rectangle<int>(box.getX(), box.getY() + 44, 340, 22),
                       juce::Justification::centred, true);
        }
    }

    // Outside the tuner test, so a file dragged over the window gets its highlight while the tuner
    // is open as well.
    if (dragHover)
    {
        const auto accent = ampAccentColour(captureAmp);
        const auto area = getLocalBounds().toFloat().reduced(4.0f);
        g.setColour(accent.withAlpha(static_cast<juce::uint8>(20)));
        g.fillRoundedRectangle(area, 12.0f);
        g.setColour(accent);
        g.drawRoundedRectangle(area, 12.0f, 3.0f);
        g.setFont(themeFont(22.0f, true));
        drawGlowText(g, "Drop to load the capture", getLocalBounds().toFloat(), juce::Justification::centred, accent, 1.0f);
    }

    // Comes last so that the film lies over the children, covers and texts alike.
    fillScanlines(g, getLocalBounds(), 0.16f);
}

// ---------------------------------------------------------------------------------
// Actions

void VelvaneView::applyPreset(int index)
{
    // The processor is changed first and the box synchronised right after, so the new name does
    // not wait for the next poll. An index outside the list changes no sound and starts no note;
    // the box is just matched to the processor again.
    const auto& presets = getFactoryPresets();
    const bool valid = index >= 0 && index < static_cast<int>(presets.size());
    if (valid)
        processor.applyFactoryPreset(index);
    syncPresetBox();
    if (valid)
    {
        presetNote = presets[static_cast<size_t>(index)].description;
        // Restarts the fade, so stepping quickly through presets shows each new note at full
        // strength.
        presetNoteTime = nowSeconds();
    }
    repaint();
}

void VelvaneView::presetChosen()
{
    const int id = presetBox.getSelectedId();
    // Ignores an empty selection (id 0) and the preset that is already current, so picking that
    // one again does not reset knobs the user has since turned.
    if (id >= 1 && id - 1 != processor.currentPreset.load())
        applyPreset(id - 1);
}

void VelvaneView::previousPreset(int presetCount)
{
    if (presetCount <= 0)
        return;
    // Steps back with wrap-around. Out of 10 presets, 5 goes to 4 and 0 goes to (0 - 1 + 10) % 10
    // = 9. The count is added first because in C++ the remainder of a negative number is negative.
    int current = processor.currentPreset.load();
    if (current < 0 || current >= presetCount)
        current = 0; // no preset (or an unknown one): step back to the last
    applyPreset((current - 1 + presetCount) % presetCount);
}

void VelvaneView::nextPreset(int presetCount)
{
    if (presetCount <= 0)
        return;
    // Here -1 is let through as "no preset", because adding one leads straight to preset 0. The
    // last preset wraps to the first: with 10 presets, (9 + 1) % 10 = 0.
    int current = processor.currentPreset.load();
    if (current < -1 || current >= presetCount)
        current = -1; // an unknown preset steps on to the first, like no preset
    applyPreset((current + 1) % presetCount);
}

// Brings processor, overlay and amp screen in line with the state of the tuner button. It does not
// flip that state itself, so whoever calls it has to set the button first, as a click and
// closeTunerWhenHidden both do.
void VelvaneView::toggleTuner()
{
    const bool open = tunerButton.getToggleState();
    processor.tunerOpen.exchange(open);
    tunerButton.setToggleState(open, juce::dontSendNotification);
    tunerOverlay.setVisible(open);
    // The amp screen lies under the overlay, so it is hidden while the tuner is open and comes
    // back when it closes.
    ampVisual.setVisible(!open);
    // Brings the overlay above its siblings; `false` leaves the keyboard focus where it is.
    if (open)
        tunerOverlay.toFront(false);
    // The texts painted over the children depend on whether the tuner is shown, so the whole view
    // has to be redrawn.
    repaint();
}

// Only asks the slot to step. The new name and status appear when timerCallback sees that the
// slot's texts have changed.
void VelvaneView::previousCapture()
{
    processor.captureSlot.step(-1);
}

void VelvaneView::nextCapture()
{
    processor.captureSlot.step(1);
}

// Shared by the file dialog and by drag and drop. It also switches the amp to CAPTURE, so the file
// is heard at once, and the next poll then brings up the capture controls.
void VelvaneView::loadCaptureFile(const juce::File& file)
{
    processor.captureSlot.loadFile(file.getFullPathName());
    setParameterPlain(processor.valueTreeState, ParamIDs::amp, static_cast<float>(captureAmp));
    repaint();
}

void VelvaneView::chooseCapture()
{
    // The dialog runs asynchronously, so the chooser has to be a member: a local one would be
    // destroyed, and the dialog with it, as soon as this method returned.
    chooser = std::make_unique<juce::FileChooser>("Load a .nam capture", MachineSettings::getInstance().getCaptureFolder(),
                                                  "*.nam", true);
    // The callback can arrive after the editor has been closed. The safe pointer becomes null in
    // that case, where a captured `this` would dangle.
    juce::Component::SafePointer<VelvaneView> safe(this);
    chooser->launchAsync(juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                         [safe](const juce::FileChooser& fc) {
                             // A cancelled dialog gives an empty file, which fails the existence
                             // test, so cancelling leaves the current capture and amp untouched.
                             const auto file = fc.getResult();
                             if (safe != nullptr && file.existsAsFile())
                                 safe->loadCaptureFile(file);
                         });
}

void VelvaneView::chooseIR()
{
    auto documents = juce::File::getSpecialLocation(juce::File::userDocumentsDirectory);
    // If there is no documents folder, an empty path leaves the starting place to the dialog.
    if (!documents.isDirectory())
        documents = juce::File();
    // Uses the same member as chooseCapture, so opening one dialog replaces the other and there is
    // at most one at a time.
    chooser = std::make_unique<juce::FileChooser>("Load a cabinet impulse response", documents, "*.wav;*.aif;*.aiff", true);
    juce::Component::SafePointer<VelvaneView> safe(this);
    chooser->launchAsync(juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                         [safe](const juce::FileChooser& fc) {
                             const auto file = fc.getResult();
                             if (safe == nullptr || !file.existsAsFile())
                                 return;
                             // The loader's result is the only sign that a file could not be used,
                             // so a failure is reported here. The message box is asynchronous and
                             // does not block the host's message thread.
                             if (!safe->processor.loadImpulseResponseFile(file))
                                 juce::AlertWindow::showAsync(juce::MessageBoxOptions()
                                                                  .withIconType(juce::MessageBoxIconType::WarningIcon)
                                                                  .withTitle("Velvane")
                                                                  .withMessage("Couldn't read that file as an impulse response.")
                                                                  .withButton("OK"),
                                                              nullptr);
                         });
}

// The button has already flipped when this runs, so its state is the new setting. The level slider
// is enabled or dimmed by the next poll.
void VelvaneView::toggleCalibrate()
{
    MachineSettings::getInstance().setCalibrateInput(calibrateButton.getToggleState());
    repaint(ampPanel);
}

void VelvaneView::interfaceLevelChanged()
{
    // Stores the value in the settings, from which timerCallback reads it back while the mouse is
    // up. The clamp keeps the stored level within the limits of the slider, whatever the slider
    // delivers.
    MachineSettings::getInstance().setInterfaceDbu(juce::jlimit(MachineSettings::kMinInterfaceDbu,
                                                                MachineSettings::kMaxInterfaceDbu,
                                                                interfaceLevelSlider.getValue()));
}

// ---------------------------------------------------------------------------------
// Drag and drop

bool VelvaneView::isInterestedInFileDrag(const juce::StringArray& files)
{
    // One matching name is enough for the drag to be accepted, even among other files. Just the
    // ending is compared, ignoring case, so "Amp.NAM" counts too.
    for (const auto& path : files)
        if (path.endsWithIgnoreCase(".nam"))
            return true;
    return false;
}

void VelvaneView::filesDropped(const juce::StringArray& files, int, int)
{
    // The drop ends the drag, so the highlight is cleared here as well as in fileDragExit.
    dragHover = false;
    // Takes the first .nam file in the list. The full-path test is there because juce::File
    // expects an absolute path; anything else goes through the factory function that does not
    // check it.
    for (const auto& path : files)
        if (path.endsWithIgnoreCase(".nam"))
        {
            // Whether the file exists is the loader's to report.
            loadCaptureFile(juce::File::isAbsolutePath(path) ? juce::File(path)
                                                             : juce::File::createFileWithoutCheckingPath(path));
            // One capture can be loaded at a time, so further .nam files in the same drop are
            // ignored.
            break;
        }
    repaint();
}

void VelvaneView::fileDragEnter(const juce::StringArray&, int, int)
{
    // Sets the flag that paintOverChildren reads to draw the drop highlight. The framework asks
    // isInterestedInFileDrag first, so this is reached for drags that contain a .nam file.
    dragHover = true;
    repaint();
}

void VelvaneView::fileDragExit(const juce::StringArray&)
{
    dragHover = false;
    repaint();
}
