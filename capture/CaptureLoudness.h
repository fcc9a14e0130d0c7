#pragma once
// The loudness measurement that levels captures against each other, and the
// one-line description of a capture shown under its name.

#include "capture/CaptureReader.h"

#include <vector>

namespace nam
{
class DSP;
}

namespace oanam
{

// The fixed synthetic guitar phrase (plucked notes, low-passed at 4 kHz,
// DC-blocked, peaking at 0.5), 1.6 s long at `sampleRate`. Reproducible to the
// bit: all noise comes from one freshly seeded 32-bit Mersenne Twister.
std::vector<double> makeTestPhrase(double sampleRate);

// Plays the test phrase through `model` (already reset for `sampleRate` and for
// blocks of 512) and returns the RMS level of its output after the first 20 ms,
// in dB; never below -120 (silence gives -120). A model that outputs NaN gives
// NaN. Leaves the model in the state the phrase left it; the caller resets it.
double estimateLoudness(nam::DSP& model, double sampleRate);

// "name"  |  gear words  |  make model  |  by author  |  48 kHz  |  calibrated at 12.0 dBu
// (each part only when it applies; the rate is always there).
juce::String describeCapture(const CaptureInfo& info);

} // namespace oanam
