#pragma once

#include <array>
#include <atomic>
#include <cstdint>

// What the audio thread publishes for the editor without a lock: the decimated tuner
// input and the waveform history. Shared slots are relaxed atomics (plain 32-bit loads
// and stores on the target), so that the editor's unsynchronised reads are well defined.

class TunerBuffer
{
public:
    static constexpr int size = 2048;

    // Sets the decimation and the two low-pass filters for the host rate; the ring and
    // filter states keep their contents.
    void prepare(double hostRate);

    // One input sample after the input gain, before the gate.
    inline void push(float x) noexcept
    {
        double v = (static_cast<double>(x) - state1) * coefficient1;
        double y = v + state1;
        state1 = y + v;
        v = (y - state2) * coefficient2;
        y = v + state2;
        state2 = y + v;
        if (++counter >= decimation)
        {
            counter = 0;
            const int w = writeIndex.load(std::memory_order_relaxed);
            ring[static_cast<size_t>(w)].store(static_cast<float>(y), std::memory_order_relaxed);
            writeIndex.store((w + 1) % size, std::memory_order_release);
        }
    }

    std::array<std::atomic<float>, size> ring {};
    std::atomic<int> writeIndex { 0 };
    int decimation = 4;
    int counter = 0;
    std::atomic<double> sampleRate { 12000.0 };

private:
    double coefficient1 = 0.0, state1 = 0.0, coefficient2 = 0.0, state2 = 0.0;
};

namespace velvane
{
class WaveFeed
{
public:
    static constexpr int size = 2048;

    // About 120 slots a second; the open slot restarts, finished slots stay.
    void prepare(double hostRate);

    inline void push(float x) noexcept
    {
        runningMax = x > runningMax ? x : runningMax;
        ++countInSlot;
        runningMin = x < runningMin ? x : runningMin;
        if (countInSlot >= samplesPerSlot)
        {
            const auto count = writeCount.load(std::memory_order_relaxed);
            const auto index = static_cast<size_t>(count % size);
            slotMax[index].store(runningMax, std::memory_order_relaxed);
            slotMin[index].store(runningMin, std::memory_order_relaxed);
            writeCount.store(count + 1, std::memory_order_release);
            countInSlot = 0;
            runningMax = 0.0f;
            runningMin = 0.0f;
        }
    }

    std::array<std::atomic<float>, size> slotMax {};
    std::array<std::atomic<float>, size> slotMin {};
    std::atomic<std::uint64_t> writeCount { 0 };
    int samplesPerSlot = 400;
    int countInSlot = 0;
    float runningMax = 0.0f;
    float runningMin = 0.0f;
};
} // namespace velvane
