#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

namespace velvane
{
// Reads at most one second of an impulse-response file into a mono, loudness-normalised
// buffer (two channels mixed). Returns why the file can't be used (missing, a folder,
// empty, damaged, in a format or encoding the readers don't take, outside the sample
// rates and channel counts a response may have, silent, holding samples that are not
// finite numbers), leaving the outputs alone; or an empty text once it has filled them.
juce::String readImpulseResponseFile(juce::AudioFormatManager& formats, const juce::File& file,
                                     juce::AudioBuffer<float>& response, double& rate);
} // namespace velvane
