// Rings cleared in constant time: a cleared ring, and every block that holds rings, sounds
// after a reset exactly as with its rings zeroed, while the reset leaves the ring memory
// as it was.
#include "SignalTools.h"
#include "dsp/ChorusFlanger.h"
#include "dsp/DelayRing.h"
#include "dsp/DetunePair.h"
#include "dsp/EchoDelay.h"
#include "dsp/FdnReverb.h"
#include "dsp/OctaveDown.h"
#include "dsp/VhsTape.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

using namespace velvane::test;
using velvane::dsp::DelayRing;

namespace
{
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }
} // namespace

// A ring full of old samples, cleared, then written again from index 0 round the ring
// and beyond: after every write each whole-sample, interpolated and fractional read gives
// the very bits a zeroed ring written the same way gives, and the clear itself leaves the
// memory alone. Lengths: a power of two, and one that is not (the echo's).
TEST(DelayRing, AClearedRingReadsAsAZeroedOne)
{
    for (const std::size_t n : { std::size_t { 16 }, std::size_t { 13 } })
    {
        const bool powerOfTwo = std::has_single_bit(n);
        DelayRing lazy(n), zeroed(n);
        for (std::size_t i = 0; i < n; ++i)
            lazy.write(i, 1.0f + static_cast<float>(i));
        const auto old = lazy.memory();
        lazy.clear();
        EXPECT_TRUE(lazy.memory() == old) << n;
        EXPECT_EQ(lazy.writtenLength(), 0u) << n;

        for (std::size_t k = 0; k < n + 3; ++k)
        {
            const float x = -0.5f - 0.25f * static_cast<float>(k);
            lazy.write(k % n, x);
            zeroed.write(k % n, x);
            for (std::size_t i = 0; i < n; ++i)
            {
                ASSERT_EQ(bits(lazy[i]), bits(zeroed[i])) << n << " " << k << " " << i;
                for (const float fraction : { 0.0f, 0.3f, 1.0f })
                    ASSERT_EQ(bits(lazy.interpolate(i, fraction)), bits(zeroed.interpolate(i, fraction)))
                        << n << " " << k << " " << i << " " << fraction;
            }
            if (powerOfTwo)
            {
                for (double p = -2.0 * static_cast<double>(n); p < 2.0 * static_cast<double>(n); p += 0.375)
                    ASSERT_EQ(bits(lazy.readFractional(p)), bits(zeroed.readFractional(p))) << n << " " << k << " " << p;
            }
        }
        EXPECT_EQ(lazy.writtenLength(), n);
    }
}

namespace
{
// A block that holds rings, seen through what the test needs: stereo processing in
// place, reset (the section stops), prepare at the same rate (every ring zeroed), the
// settings (and faults) it runs with, and its rings.
struct RingBlock
{
    std::function<void(float&, float&)> process;
    std::function<void()> reset;
    std::function<void()> prepareAgain;
    std::function<void()> start;
    std::function<std::vector<const DelayRing*>()> rings;
};

template <typename Effect>
RingBlock ringBlock(double rate, std::function<void(Effect&)> start, std::function<void(Effect&, float&, float&)> process)
{
    auto fx = std::make_shared<Effect>();
    fx->prepare(rate);
    start(*fx);
    return { [fx, process](float& l, float& r) { process(*fx, l, r); },
             [fx] { fx->reset(); },
             [fx, rate] { fx->prepare(rate); },
             [fx, start] { start(*fx); },
             [fx] {
                 std::vector<const DelayRing*> rings;
                 fx->forEachRing([&](const DelayRing& ring) { rings.push_back(&ring); });
                 return rings;
             } };
}

struct RingCase
{
    const char* name;
    std::function<RingBlock(double rate)> make;
};

// Settings that read the rings as far back, and in as many ways, as each block can:
// modulated and fractional reads, the longest delays, the reverb's allpasses and
// pre-delay, the tape's wow and its stuck-tape loop (started with the run), both heads
// of the pitch shifters.
std::vector<RingCase> ringCases()
{
    auto stereo = [](auto& fx, float& l, float& r) { fx.process(l, r); };
    return {
        { "octave", [](double rate) {
             return ringBlock<OctaveDown>(
                 rate, [](OctaveDown& o) { o.setParameters(1.0f, 0.5f, 0.6); },
                 [](OctaveDown& o, float& l, float& r) {
                     l = o.process(l);
                     r = l;
                 });
         } },
        { "chorus", [](double rate) {
             return ringBlock<ChorusFlanger>(
                 rate, [](ChorusFlanger& c) { c.setParameters(ChorusFlanger::chorus, 5.0, 1.0, 1.0f); },
                 [](ChorusFlanger& c, float& l, float& r) { c.process(l, l, r); });
         } },
        { "flanger", [](double rate) {
             return ringBlock<ChorusFlanger>(
                 rate, [](ChorusFlanger& c) { c.setParameters(ChorusFlanger::flanger, 0.3, 1.0, 1.0f); },
                 [](ChorusFlanger& c, float& l, float& r) { c.process(l, l, r); });
         } },
        { "detune", [](double rate) {
             return ringBlock<DetunePair>(
                 rate, [](DetunePair& d) { d.setParameters(30.0, 50.0, 1.0f); },
                 [](DetunePair& d, float& l, float& r) { d.process(l, r, l, r); });
         } },
        { "analog ping-pong echo, 2 s, full modulation", [](double rate) {
             return ringBlock<EchoDelay>(
                 rate, [](EchoDelay& e) { e.update(2000.0, 0.9, 8000.0, true, 1.0, true); },
                 [](EchoDelay& e, float& l, float& r) { e.process(l, r, 1.0f); });
         } },
        { "digital echo, longest delay", [](double rate) {
             return ringBlock<EchoDelay>(
                 rate, [](EchoDelay& e) { e.update(1.0e6, 0.8, 12000.0, false, 0.0, false); },
                 [](EchoDelay& e, float& l, float& r) { e.process(l, r, 1.0f); });
         } },
        { "hall reverb, longest pre-delay", [](double rate) {
             return ringBlock<FdnReverb>(
                 rate, [](FdnReverb& f) { f.update(FdnReverb::Hall, 1.0f, 1.0f, 1.0e9f); },
                 [](FdnReverb& f, float& l, float& r) { f.process(l, r, l, r); });
         } },
        { "plate reverb, no pre-delay", [](double rate) {
             return ringBlock<FdnReverb>(
                 rate, [](FdnReverb& f) { f.update(FdnReverb::Plate, 0.0f, 0.5f, 0.0f); },
                 [](FdnReverb& f, float& l, float& r) { f.process(l, r, l, r); });
         } },
        { "gated reverb", [](double rate) {
             return ringBlock<FdnReverb>(
                 rate, [](FdnReverb& f) { f.update(FdnReverb::Gated, 0.5f, 0.5f, 100.0f); },
                 [](FdnReverb& f, float& l, float& r) { f.process(l, r, l, r); });
         } },
        { "worn tape with a stuck-tape repeat", [stereo](double rate) {
             return ringBlock<VhsTape>(
                 rate,
                 [](VhsTape& t) {
                     t.update(0.8f, 1.0f, 0.5f);
                     t.startEvent(VhsTape::Event::Repeat, 1.0f);
                 },
                 stereo);
         } },
    };
}
} // namespace

// Each block's rings filled with loud noise, then the block reset: the reset leaves
// every ring's memory as it was (it clears in constant time, whatever the ring's size),
// and from then on the block's output is, bit for bit, that of its twin with the same
// history prepared again (every ring zeroed), over more than a whole turn of its longest
// ring. The twin shares the history so that the tape's generator, which neither prepare
// nor reset reseeds, is at the same point.
TEST(DelayRing, ResetBlocksSoundAsZeroedRingsWithoutTouchingThem)
{
    FlushDenormals flush;
    for (const double rate : { 48000.0, 44100.0 })
        for (const auto& c : ringCases())
        {
            auto block = c.make(rate);
            auto twin = c.make(rate);
            std::size_t longest = 0;
            for (const auto* ring : block.rings())
                longest = std::max(longest, ring->size());

            const auto loud = noise(static_cast<int>(longest) + 1000, 0.9f, 5);
            for (const float x : loud)
            {
                float l = x, r = -0.7f * x, tl = x, tr = -0.7f * x;
                block.process(l, r);
                twin.process(tl, tr);
            }

            std::vector<std::vector<float>> before;
            for (const auto* ring : block.rings())
                before.push_back(ring->memory());
            block.reset();
            twin.prepareAgain();
            const auto rings = block.rings();
            for (std::size_t k = 0; k < rings.size(); ++k)
            {
                EXPECT_TRUE(rings[k]->memory() == before[k]) << c.name << " " << rate << " ring " << k;
                EXPECT_EQ(rings[k]->writtenLength(), 0u) << c.name << " " << rate << " ring " << k;
            }

            block.start();
            twin.start();
            const auto input = noise(static_cast<int>(longest + longest / 4) + 2000, 0.5f, 9);
            for (std::size_t i = 0; i < input.size(); ++i)
            {
                float l = input[i], r = 0.5f * input[(i * 7) % input.size()];
                float tl = l, tr = r;
                block.process(l, r);
                twin.process(tl, tr);
                ASSERT_EQ(bits(l), bits(tl)) << c.name << " " << rate << " sample " << i;
                ASSERT_EQ(bits(r), bits(tr)) << c.name << " " << rate << " sample " << i;
            }
        }
}
