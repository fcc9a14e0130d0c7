#pragma once

#include <juce_core/juce_core.h>

// The 68 parameter IDs, in layout order. Every other file reaches a parameter through
// these constants, never through a literal.
namespace ParamIDs
{
#define VELVANE_PARAM_IDS(X)                                                              \
    X(quality) X(bypass) X(inGain) X(outGain) X(amp) X(gain) X(bass) X(mid) X(treble)     \
    X(presence) X(depth) X(master) X(gateOn) X(gateThresh) X(gateRelease) X(octOn)         \
    X(octLevel) X(octDry) X(octTone) X(compOn) X(compSustain) X(compAttack) X(compLevel)   \
    X(swellOn) X(swellRise) X(swellSens) X(cabOn) X(cab) X(micPos) X(lowCut) X(highCut)    \
    X(modOn) X(modMode) X(modRate) X(modDepth) X(modMix) X(tremOn) X(tremRate) X(tremSync) \
    X(tremDivision) X(tremDepth) X(tremShape) X(tremStereo) X(detuneOn) X(detuneCents)     \
    X(detuneDelay) X(detuneMix) X(delayOn) X(delayTime) X(delaySync) X(delayDivision)      \
    X(delayFeedback) X(delayTone) X(delayMod) X(delayMix) X(delayPing) X(delayAnalog)      \
    X(reverbOn) X(reverbMode) X(reverbSize) X(reverbTone) X(reverbPre) X(reverbMix)        \
    X(vhsOn) X(vhsAmount) X(vhsWobble) X(vhsNoise) X(vhsMix)

#define VELVANE_DECLARE_PARAM_ID(name) extern const juce::String name;
VELVANE_PARAM_IDS(VELVANE_DECLARE_PARAM_ID)
#undef VELVANE_DECLARE_PARAM_ID

// All 68 IDs in layout order.
const juce::StringArray& all();
} // namespace ParamIDs
