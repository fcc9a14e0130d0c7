#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

#include <atomic>
#include <memory>

// One impulse response on its way to the audio thread.
struct PendingImpulseResponse
{
    juce::AudioBuffer<float> buffer; // mono response, moved into the convolution
    double sampleRate = 48000.0;
    int tag = -1; // what the poster says this is (the cabinet index)
};

// Lock-free single-slot mailbox that carries impulse responses from the threads that
// choose them (message, host prepare and state threads) to the audio thread, which is
// the only thread that may load the convolution while it processes.
//
// - post() (any non-audio thread) swaps the new item into the pending slot; the newest
//   item wins, and the poster deletes the item it displaced, which the audio thread
//   never saw.
// - loadPendingInto() (audio thread) takes the pending item, moves its buffer into the
//   convolution (no allocation, no lock), and parks the emptied item in the retired
//   slot. It takes nothing while the retired slot is still occupied, so it never has
//   to free anything itself.
// - collectRetired() (any non-audio thread; post() calls it too) deletes the retired
//   item. The processor's timer calls it through applyCabinet every 100 ms, so an item
//   that waits behind an uncollected one plays at most one tick later.
class ImpulseResponseSlot
{
public:
    ImpulseResponseSlot() = default;
    ~ImpulseResponseSlot()
    {
        delete pending.exchange(nullptr);
        delete retired.exchange(nullptr);
    }

    void post(std::unique_ptr<PendingImpulseResponse> item)
    {
        collectRetired();
        delete pending.exchange(item.release(), std::memory_order_acq_rel);
        collectRetired();
    }

    void collectRetired() { delete retired.exchange(nullptr, std::memory_order_acq_rel); }

    // Audio thread. Returns true when a new response was handed to the convolution.
    bool loadPendingInto(juce::dsp::Convolution& convolution) noexcept
    {
        if (retired.load(std::memory_order_acquire) != nullptr)
            return false;

        auto* item = pending.exchange(nullptr, std::memory_order_acq_rel);
        if (item == nullptr)
            return false;

        convolution.loadImpulseResponse(std::move(item->buffer), item->sampleRate,
                                        juce::dsp::Convolution::Stereo::no,
                                        juce::dsp::Convolution::Trim::no,
                                        juce::dsp::Convolution::Normalise::no);
        lastTaken.store(item->tag, std::memory_order_relaxed);
        // Only this thread stores a non-null retired item, and only into an empty slot.
        retired.store(item, std::memory_order_release);
        return true;
    }

    // Tag of the item the audio thread took last; -1 before the first.
    int lastTakenTag() const noexcept { return lastTaken.load(std::memory_order_relaxed); }
    bool hasPending() const noexcept { return pending.load(std::memory_order_acquire) != nullptr; }

private:
    std::atomic<PendingImpulseResponse*> pending { nullptr };
    std::atomic<PendingImpulseResponse*> retired { nullptr };
    std::atomic<int> lastTaken { -1 };

    JUCE_DECLARE_NON_COPYABLE(ImpulseResponseSlot)
};
