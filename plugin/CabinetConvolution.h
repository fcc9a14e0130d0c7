#pragma once

#include "dsp/SwitchFade.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>

namespace velvane
{
// The cabinet's convolution, in two lanes: one plays the response in use, the other
// stands idle until a new response comes.
//
// The framework's convolution, given a new response, builds it on its own thread,
// installs it at the start of whichever block comes after that, and fades over to it in
// a straight line, its history empty: the new sound sets off as if the note had just
// been struck, and a low note hears that start, and the corners of the fade, as a click.
// So a new response is built in the idle lane by the thread that chose it, in full,
// before the audio thread sees it (a lane's prepare() runs the load on the calling thread
// and installs the result at once, without a fade of its own). The audio thread then
// feeds that lane beside the playing one, unheard, until the response to what it joined
// in on has built up, and crosses over to it along an S-curve; the old lane goes idle.
// While nothing changes, only the playing lane runs.
//
// Who owns the idle lane is said by one atomic: the choosing side (message, host
// prepare and state threads, one at a time: the caller's lock) while it is free, the
// audio thread from when it claims a response handed over until the switch is done.
// Each lane has a message queue of its own, which only the lane's owner posts to.
class CabinetConvolution
{
public:
    // The choosing side. No block may run during prepare(), which sets the rate and the
    // largest block and forgets both lanes' responses and any switch; load() then
    // builds the response to play, and the caller installs it as the audio thread would
    // (claimNewResponse(), switchAtOnce()).
    void prepare(double rate, int maxBlockSize);
    // Whether load() takes a response now: not while the audio thread is still switching
    // to the last one.
    bool canLoad() const noexcept { return idleLane.load(std::memory_order_acquire) != idleClaimed; }
    // Builds `response` (mono, at `responseRate`) in the idle lane and hands it to the
    // audio thread, in place of one handed over that it hasn't taken up yet. False,
    // changing nothing, while a switch is under way: the caller tries again later.
    bool load(juce::AudioBuffer<float>&& response, double responseRate);

    // The audio thread. Takes up a response that load() handed over, if there is one:
    // process() switches to it from here on. (Offline this happens only where a block
    // starts, so that where a switch starts never depends on when another thread ran.)
    void claimNewResponse() noexcept;
    // Nothing of the cabinet is heard: a response taken up takes over at once.
    void switchAtOnce() noexcept;
    // Convolves n samples (at most the prepared block) in place.
    void process(float* samples, int n) noexcept;
    // The cabinet has stopped: a switch under way ends at once, and the lane that plays
    // starts again from silence.
    void reset() noexcept;

    // The playing lane's latency; on the choosing side, while no block runs.
    int latency() const { return lanes[static_cast<size_t>(playing)].convolution.getLatency(); }

private:
    struct Lane
    {
        juce::dsp::Convolution convolution; // with a message queue of its own
        bool built = false;                 // holds a response built for the prepared rate and block
        int warmUp = 0;                     // samples its response takes to build up on a note
    };
    void run(Lane& lane, float* samples, int n) noexcept;

    // Who owns the idle lane.
    enum IdleLane : int
    {
        idleFree,    // the choosing side
        idleHanded,  // a response is built in it; either side may take it (a newer load, or the audio thread)
        idleClaimed, // the audio thread
    };
    std::atomic<int> idleLane { idleFree };

    std::array<Lane, 2> lanes;
    int playing = 0; // written by the audio thread only while it owns the idle lane too
    juce::dsp::ProcessSpec spec { 48000.0, 512, 1 };

    // The audio thread's switch: the new lane warms up unheard, then the two cross over.
    bool switching = false;
    int warmUpLeft = 0;
    dsp::SwitchFade crossing;
    juce::AudioBuffer<float> incoming; // the new lane's block
};
} // namespace velvane
