#pragma once

#include "dsp/DspUtil.h"

#include <array>

namespace velvane::dsp
{
// The read position of a delay that changes in whole samples (a latency, a pre-delay)
// and must not jump: the new position fades in along an S-curve while everything heard until then
// fades out. A move that comes while another is still fading starts from what is heard
// at that moment, so nothing heard is ever dropped. Up to eight positions are heard at
// once; moves that come faster than that fold the faintest position into its nearest
// one, a step of that position's share of the difference between the two.
//
// Per sample the owner calls read(at), with at(delay) reading its ring `delay` samples
// back. Settled, one position is read with a weight of exactly 1.
class MovingTap
{
public:
    static constexpr int kMostPositions = 8;

    // `fadeSamples` long moves, starting settled at `delay`.
    void prepare(int fadeSamples, int delay) noexcept
    {
        length = fadeSamples > 0 ? fadeSamples : 1;
        settleAt(delay);
    }

    void settleAt(int delay) noexcept
    {
        taps[0] = { delay, 1.0f };
        count = 1;
        position = length;
    }

    // Starts moving to `delay` (nothing happens when it is already the newest position).
    void moveTo(int delay) noexcept
    {
        Tap& newest = taps[(size_t) (count - 1)];
        if (delay == newest.delay)
            return;

        // What is heard now becomes what fades out: every older position keeps the share
        // it has at this moment, the newest one its rise so far.
        const float g = rise();
        int kept = 0;
        for (int k = 0; k < count; ++k)
        {
            Tap t = taps[(size_t) k];
            t.share = k == count - 1 ? g : t.share * (1.0f - g);
            if (t.share > 0.0f)
                taps[(size_t) kept++] = t;
        }
        count = kept;
        if (count == kMostPositions)
            mergeSmallest();
        taps[(size_t) count++] = { delay, 0.0f };
        position = 0;
    }

    // One sample: the weighted sum of the positions heard.
    template <typename At>
    float read(At&& at) noexcept
    {
        float sum = 0.0f;
        readWeighted([&](int delay, float weight) { sum += weight * at(delay); });
        return sum;
    }

    // The same for several rings read at the same positions: at(delay, weight) adds each
    // position's part. Settled, that is one position with a weight of exactly 1.
    template <typename At>
    void readWeighted(At&& at) noexcept
    {
        if (count == 1)
        {
            at(taps[0].delay, 1.0f);
            return;
        }
        ++position;
        const float g = rise();
        const int last = count - 1;
        at(taps[(size_t) last].delay, g);
        for (int k = 0; k < last; ++k)
            at(taps[(size_t) k].delay, taps[(size_t) k].share * (1.0f - g));
        if (position >= length)
            settleAt(taps[(size_t) last].delay);
    }

    bool moving() const noexcept { return count > 1; }

private:
    struct Tap
    {
        int delay = 0;
        float share = 1.0f; // of what fades out (the newest position: unused)
    };

    float rise() const noexcept
    {
        return smoothstep(static_cast<float>(position) / static_cast<float>(length));
    }

    // Makes room for one more position: the one with the smallest share hands it to the
    // position nearest to it, so that what is heard changes as little as it can.
    void mergeSmallest() noexcept
    {
        int smallest = 0;
        for (int k = 1; k < count; ++k)
            if (taps[(size_t) k].share < taps[(size_t) smallest].share)
                smallest = k;
        int nearest = smallest == 0 ? 1 : 0;
        auto distance = [&](int k) {
            const int d = taps[(size_t) k].delay - taps[(size_t) smallest].delay;
            return d < 0 ? -d : d;
        };
        for (int k = 0; k < count; ++k)
            if (k != smallest && distance(k) < distance(nearest))
                nearest = k;
        taps[(size_t) nearest].share += taps[(size_t) smallest].share;
        for (int k = smallest; k + 1 < count; ++k)
            taps[(size_t) k] = taps[(size_t) (k + 1)];
        --count;
    }

    std::array<Tap, kMostPositions> taps {};
    int count = 1;
    int length = 1;
    int position = 1;
};
} // namespace velvane::dsp
