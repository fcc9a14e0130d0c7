// A capture whose output is not a finite number, or is far past anything a real capture
// gives, is muted while it plays, and the processor's timer turns that into the capture
// slot's message; a sound capture, and a silent one, never are. (What a muted capture
// leaves in the sound is held against the host's view in tests/host.)
#include "HostileCaptures.h"
#include "ProcessorTestSupport.h"
#include "plugin/ParamIDs.h"

#include <gtest/gtest.h>

namespace
{
using velvane::test::setPlain;

// Installs the capture of `text`, as a state restore does, and plays a tone
// through it in CAPTURE (a quarter of a second); then runs what the processor's timer runs.
juce::String messageAfterPlaying(const std::string& text, int block)
{
    VelvaneProcessor p;
    p.prepareToPlay(48000.0, block);
    juce::String error;
    auto capture = oanam::loadCaptureFromText(juce::String::fromUTF8(text.c_str()), {}, 48000.0, std::nullopt, error);
    EXPECT_NE(capture, nullptr) << error;
    p.captureSlot.install(std::move(capture), false);
    setPlain(p, ParamIDs::amp, 5.0f);
    velvane::test::ToneThroughProcessor tone(p, block);
    for (int done = 0; done < 12000; done += block)
    {
        tone.play();
        EXPECT_TRUE(velvane::test::finiteAndNormal(tone.block));
    }
    EXPECT_TRUE(p.captureSlot.getStatusMessage().isEmpty()); // the audio thread only marks it
    p.captureSlot.poll();
    EXPECT_TRUE(p.captureSlot.hasCapture()); // still loaded, and named, but silent
    return p.captureSlot.getStatusMessage();
}

TEST(MutedCapture, EveryHostileCaptureSaysWhy)
{
    for (const auto& hostile : velvane::test::hostileCaptures())
        for (int block : { 1, 512 })
            EXPECT_EQ(messageAfterPlaying(hostile.text, block), CaptureSlot::kMutedCaptureMessage)
                << hostile.name << ", block " << block;
}

TEST(MutedCapture, SoundAndSilentCapturesPlayOn)
{
    for (const auto& text : { nam_test::wavenet_document(3).text(), velvane::test::silentCapture() })
        EXPECT_TRUE(messageAfterPlaying(text, 512).isEmpty());
}
} // namespace
