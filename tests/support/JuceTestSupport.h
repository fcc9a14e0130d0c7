#pragma once
// Helpers shared by the test programs that use the framework.

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unistd.h>

namespace velvane::test
{
// True when every sample is finite and none is subnormal.
inline bool finiteAndNormal(const juce::AudioBuffer<float>& b)
{
    for (int ch = 0; ch < b.getNumChannels(); ++ch)
        for (int i = 0; i < b.getNumSamples(); ++i)
        {
            const float v = b.getSample(ch, i);
            if (!std::isfinite(v) || (! juce::exactlyEqual(v, 0.0f) && std::fpclassify(v) == FP_SUBNORMAL))
                return false;
        }
    return true;
}

// The first sample at which two buffers differ in any channel, to the bit; 0 when their
// shapes differ, -1 when they are the same.
inline int firstDifference(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    if (a.getNumSamples() != b.getNumSamples() || a.getNumChannels() != b.getNumChannels())
        return 0;
    for (int i = 0; i < a.getNumSamples(); ++i)
        for (int ch = 0; ch < a.getNumChannels(); ++ch)
            if (! juce::exactlyEqual(a.getSample(ch, i), b.getSample(ch, i)))
                return i;
    return -1;
}

// The largest difference between two buffers of the same shape.
inline double largestDifference(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    double worst = 0.0;
    for (int ch = 0; ch < a.getNumChannels(); ++ch)
        for (int i = 0; i < a.getNumSamples(); ++i)
            worst = std::max(worst, static_cast<double>(std::abs(a.getSample(ch, i) - b.getSample(ch, i))));
    return worst;
}

// A new, empty folder in the temporary folder, named after `prefix`, this process and
// a random number: the same test program run side by side (once per vector tier) never
// picks another run's folder, as a name that merely doesn't exist yet can be.
inline juce::File freshTemporaryFolder(const juce::String& prefix)
{
    const auto temporary = juce::File::getSpecialLocation(juce::File::tempDirectory);
    for (;;)
    {
        const auto folder = temporary.getChildFile(prefix + "-" + juce::String(static_cast<int>(::getpid())) + "-"
                                                   + juce::String::toHexString(juce::Random().nextInt64()));
        if (!folder.exists() && folder.createDirectory().wasOk())
            return folder;
    }
}

// Points HOME at a fresh temporary folder for the life of the object, so that the
// machine-wide settings a test program (and any process it starts) writes stay out of
// the user's own. One global instance per test program.
struct PrivateHome
{
    explicit PrivateHome(const juce::String& prefix)
        : folder(juce::File::getSpecialLocation(juce::File::tempDirectory)
                     .getChildFile(prefix + juce::String(juce::Random().nextInt64())))
    {
        folder.createDirectory();
        setenv("HOME", folder.getFullPathName().toRawUTF8(), 1);
    }
    ~PrivateHome() { folder.deleteRecursively(); }
    PrivateHome(const PrivateHome&) = delete;
    PrivateHome& operator=(const PrivateHome&) = delete;

    const juce::File folder;
};
} // namespace velvane::test
