#pragma once

#include <juce_core/juce_core.h>

class TunerBuffer;

namespace velvane
{
// Pitch of the newest 1024 samples of the tuner ring in Hz, or 0 when the signal is too
// quiet or no period is found. A difference-function period search with cumulative-mean
// normalisation and parabolic refinement, searching about 38 Hz to 1100 Hz at the ring's
// rate. Reads the ring without a lock and allocates nothing.
float detectPitch(const TunerBuffer& buffer) noexcept;

// The same search over 1024 samples in time order at the given rate.
float detectPitch(const float* samples1024, double sampleRate) noexcept;

// A pitch expressed against the equal-tempered scale (A4 = 440 Hz is note 69).
struct NotePosition
{
    int note = 0;        // nearest note number; halves round away from zero
    double cents = 0.0;  // deviation from that note, -50..+50
};

// The nearest note to a fractional note number.
NotePosition nearestNote(double semitones) noexcept;

// The nearest note to a frequency in Hz (which must be above 0).
NotePosition noteForFrequency(double frequencyHz) noexcept;

// "A2", "C#4" and so on: the note's name followed by its octave number.
juce::String noteNameWithOctave(int note);

// The tuner's deviation line: "IN TUNE", else the signed cents with one decimal
// ("+3.2 cents", "-12.5 cents").
juce::String tunerCentsText(float cents, bool inTune);

// The tuner's line below the big note: "octave 2   110.0 Hz".
juce::String tunerOctaveText(const juce::String& noteName, float frequencyHz);
} // namespace velvane
