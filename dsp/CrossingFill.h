#pragma once

#include "dsp/DspUtil.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velvane::dsp
{
// What fills the hole a crossfade between two signals would leave where they run against
// each other. Two amp voicings can meet a note out of phase: their linear mix,
// (1 - s) from + s to, then falls away partway across and the note drops out. Any mix
// that moves continuously from one to the other passes through that hole, unless
// something turns the phase on the way. This adds, while the crossfade runs, the two
// signals' difference turned a quarter cycle (its leaky integral, made orthogonal to the
// difference as measured), as much as brings the mix's power up to what lies between the
// two's, (1 - s) of the one's and s of the other's, as measured below where a cabinet lets
// little through. Two signals whose mix holds its level get nothing; at either end of the
// crossfade nothing is added, so the steady sound on either side is untouched.
//
// It measures the two signals all the while they both run (the warm-up before a
// crossfade included) over running means that reach back about a cycle of a low E, and
// fills fully only once it has measured for that long and half as long again.
class CrossingFill
{
public:
    void prepare(double rate) noexcept
    {
        meanCoefficient = timeConstantCoefficient(kAverageSeconds, rate);
        leakCoefficient = std::exp(-2.0 * std::numbers::pi * kCornerHz / rate);
        for (auto* heard : { &fromHeard, &toHeard })
            for (auto& pole : heard->poles)
                pole.g = onePoleCoefficient(kHeardHz, rate);
        confident = std::max(1, static_cast<int>(3.0 * kAverageSeconds * rate));
        aboveCoefficient = onePoleCoefficient(kSenseHz, rate);
        reset();
    }
    // Starts measuring afresh: the two signals just began running side by side.
    void reset() noexcept
    {
        for (auto* heard : { &fromHeard, &toHeard })
            for (auto& pole : heard->poles)
                pole.s = 0.0;
        measures = Measures {};
        for (auto* above : { &measures.fromAbove, &measures.toAbove, &measures.turnedAbove })
            for (auto& pole : above->poles)
                pole.g = aboveCoefficient;
        measured = 0;
    }
    // Measures the two while only `from` is heard.
    void observe(float from, float to) noexcept { mix(from, to, 0.0f); }
    // The crossfade's sample at share `share` (0 is `from` alone, 1 `to` alone), filled.
    float mix(float from, float to, float share) noexcept
    {
        const float linear = (1.0f - share) * from + share * to;
        const double s = share;
        // 1 - (1 - 2 s)^8: rises as 16 s from either end and is near 1 over most of the
        // way; times a trust in the means that grows while they first fill.
        const double fromMiddle = (1.0 - 2.0 * s) * (1.0 - 2.0 * s);
        const double trust = smoothstep(static_cast<float>(measured) / static_cast<float>(confident));
        const double weight = (1.0 - fromMiddle * fromMiddle * fromMiddle * fromMiddle) * trust;
        measured = std::min(measured + 1, confident);

        const double fill = measures.fill(fromHeard.lowPass(from), toHeard.lowPass(to), s, weight, meanCoefficient,
                                          leakCoefficient);
        return linear + static_cast<float>(fill);
    }

private:
    // Each of the running means' two one-poles.
    static constexpr double kAverageSeconds = 0.012;
    // The corner of the leaky integral and of the high-pass that takes the difference's
    // offset away before it: well under a low E, and its start dies away in the warm-up.
    static constexpr double kCornerHz = 10.0;
    // Above this a cabinet lets little through.
    static constexpr double kHeardHz = 6000.0;
    static constexpr double kFloor = 1e-24;
    // How much more of the mix's part along the turned difference is heard than is measured
    // here. The measures are taken at the amp; what is heard comes through a cabinet,
    // whose low resonance answers that part (the turned difference is the difference's
    // integral, weighted toward a note's lowest harmonics) more than the rest of the mix:
    // counted once, it left the fill adding up to 1 dB over the louder amp on a drop-A
    // note. Two signals that cancel outright have no such part, so a fill that stands in
    // for a whole note takes nothing from this.
    static constexpr double kAlongHeard = 1.2;
    // The way the phase turns is judged above this: the low cut and a cabinet take most
    // of a low note's fundamental away, and leave its harmonics to be heard.
    static constexpr double kSenseHz = 80.0;

    // A two-pole low-pass.
    struct LowPass
    {
        OnePole poles[2];
        double lowPass(double x) noexcept { return poles[1].lowPass(poles[0].lowPass(x)); }
    };
    // A two-pole high-pass: two one-pole ones in a row.
    struct HighPass
    {
        OnePole poles[2];
        double highPass(double x) noexcept
        {
            const double once = x - poles[0].lowPass(x);
            return once - poles[1].lowPass(once);
        }
    };

    // x where it is well above 0, 0 where it is well below, and a smooth bend of width
    // `width` between.
    static double positivePart(double x, double width) noexcept { return 0.5 * (x + std::sqrt(x * x + width * width)); }

    // A running mean through two one-poles in a row, which smooth away the ripple that
    // products of two tones carry at twice the note's pitch much better than one.
    struct Mean
    {
        double first = 0.0, second = 0.0;
        void follow(double value, double average) noexcept
        {
            first += average * (value - first);
            second += average * (first - second);
        }
        double operator()() const noexcept { return second; }
    };

    struct Measures
    {
        double previous = 0.0, blocked = 0.0, turned = 0.0;
        Mean fromPower, toPower, product, differencePower, turnedByDifference, turnedPower, fromByTurned, toByTurned;
        // The same two products above kSenseHz.
        HighPass fromAbove, toAbove, turnedAbove;
        Mean fromByTurnedAbove, toByTurnedAbove;
        double direction = 0.0; // +1 or -1, 0 before the first measure

        // Measures the two signals as heard and returns what it adds at share s.
        double fill(double a, double b, double s, double weight, double average, double leak) noexcept
        {
            const double difference = a - b;
            // The difference without its offset, integrated with a leak: a quarter cycle
            // late less the corners' turn, which the projection takes out.
            blocked = leak * (blocked + difference - previous);
            previous = difference;
            turned = leak * turned + (1.0 - leak) * blocked;
            fromPower.follow(a * a, average);
            toPower.follow(b * b, average);
            product.follow(a * b, average);
            differencePower.follow(difference * difference, average);
            turnedByDifference.follow(turned * difference, average);
            if (!(differencePower() > kFloor))
                return 0.0;
            const double quadrature = turned - (turnedByDifference() / differencePower()) * difference;
            turnedPower.follow(quadrature * quadrature, average);
            fromByTurned.follow(a * quadrature, average);
            toByTurned.follow(b * quadrature, average);
            const double quadratureAbove = turnedAbove.highPass(quadrature);
            fromByTurnedAbove.follow(fromAbove.highPass(a) * quadratureAbove, average);
            toByTurnedAbove.follow(toAbove.highPass(b) * quadratureAbove, average);

            // The way the phase turns is the one that adds to what is heard of the mix
            // (above kSenseHz) where the two would cancel, at the share that weighs them to
            // one level: there the mix is at its weakest and most needs the fill, and
            // there its part along the turned difference is mostly the weaker share of the
            // louder of the two, which the projection leaves with the least error. Found as
            // the crossfade sets off and kept until it lands at either end.
            if (weight <= 0.0 || !(std::abs(direction) > 0.0))
            {
                const double fromLevel = std::sqrt(fromPower()), toLevel = std::sqrt(toPower());
                const double meet = fromLevel / std::max(fromLevel + toLevel, kFloor);
                const double there = (1.0 - meet) * fromByTurnedAbove() + meet * toByTurnedAbove();
                direction = there >= 0.0 ? 1.0 : -1.0;
            }
            if (weight <= 0.0 || !(turnedPower() > kFloor))
                return 0.0;
            // The mix's power, the power between the two's, and what the turned difference
            // has to make up: the shortfall, eased in and out by the weight.
            const double mixPower = (1.0 - s) * (1.0 - s) * fromPower() + s * s * toPower()
                                    + 2.0 * s * (1.0 - s) * product();
            const double target = (1.0 - s) * fromPower() + s * toPower();
            const double shortfall = weight * (target - mixPower);
            if (!(shortfall > 0.0))
                return 0.0;
            // The gain g of the turned difference q that makes |mix + g q|^2 = mix + shortfall,
            // the smaller of the two that do. The mix's part along q (which in theory
            // is the same for the two signals, as q is orthogonal to their difference)
            // counts only where it adds: against it, the fill would first take the mix
            // away and then give it back, a gain that doesn't end at nothing where the
            // shortfall does. It counts kAlongHeard times over, for what the cabinet makes
            // of it. Every limit here is a smooth one: a corner in the fill's gain is a click.
            const double along = kAlongHeard
                                 * positivePart(direction * ((1.0 - s) * fromByTurned() + s * toByTurned()),
                                                0.1 * std::sqrt(turnedPower() * std::max(fromPower(), toPower())));
            const double root = std::sqrt(along * along + turnedPower() * shortfall);
            const double gain = shortfall / (along + root);
            // Never much more than twice the louder of the two.
            const double most = 2.0 * std::sqrt(std::max(fromPower(), toPower()) / turnedPower());
            const double ratio = gain / most;
            return direction * gain / std::sqrt(std::sqrt(1.0 + ratio * ratio * ratio * ratio)) * quadrature;
        }
    };

    double meanCoefficient = 0.0, leakCoefficient = 0.0, aboveCoefficient = 0.0;
    int confident = 1, measured = 0;
    LowPass fromHeard, toHeard;
    Measures measures;
};
} // namespace velvane::dsp
