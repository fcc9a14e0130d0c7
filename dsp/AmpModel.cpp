#include "dsp/AmpModel.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <limits>
#include <numbers>

#if defined(__SSE4_1__)
#include <smmintrin.h>
#endif

namespace
{
using velvane::dsp::dbToGain;
using velvane::dsp::onePoleCoefficient;
using velvane::dsp::timeConstantCoefficient;

// ---------------------------------------------------------------------------------
// Per-sample math. The library's tanh and pow and the branches on the signal's sign
// cost most of the model's time, so process uses the branch-free versions below. They
// are accurate to a few units in the last place of a double, far below anything
// audible and far below the filters' own rounding noise.
//
// The saturators are written once for a plain double and once for a pair of doubles
// (Pair), which runs two samples per instruction; both give bit-identical results.

// a if condition, else b, without a branch (the conditions depend on the signal and
// are unpredictable).
inline double select(bool condition, double a, double b) noexcept
{
#if defined(__SSE4_1__)
    const __m128d mask = _mm_castsi128_pd(_mm_set1_epi64x(-static_cast<long long>(condition)));
    return _mm_cvtsd_f64(_mm_blendv_pd(_mm_set_sd(b), _mm_set_sd(a), mask));
#else
    return condition ? a : b;
#endif
}

inline double minimum(double a, double b) noexcept
{
#if defined(__SSE4_1__)
    return _mm_cvtsd_f64(_mm_min_sd(_mm_set_sd(a), _mm_set_sd(b)));
#else
    return b < a ? b : a;
#endif
}
inline double maximum(double a, double b) noexcept
{
#if defined(__SSE4_1__)
    return _mm_cvtsd_f64(_mm_max_sd(_mm_set_sd(a), _mm_set_sd(b)));
#else
    return a < b ? b : a;
#endif
}
inline double magnitude(double a) noexcept { return std::abs(a); }
inline double sqrtOf(double a) noexcept { return std::sqrt(a); }
inline double withSignOf(double a, double sign) noexcept { return std::copysign(a, sign); }
inline double ifNegative(double v, double a, double b) noexcept { return select(v < 0.0, a, b); }

// 2^(j/64), j = 0..63, correctly rounded, for expm1Negative.
constexpr std::array<double, 64> kExp2Table {
    0x1.0000000000000p+0, 0x1.02c9a3e778061p+0, 0x1.059b0d3158574p+0, 0x1.0874518759bc8p+0,
    0x1.0b5586cf9890fp+0, 0x1.0e3ec32d3d1a2p+0, 0x1.11301d0125b51p+0, 0x1.1429aaea92de0p+0,
    0x1.172b83c7d517bp+0, 0x1.1a35beb6fcb75p+0, 0x1.1d4873168b9aap+0, 0x1.2063b88628cd6p+0,
    0x1.2387a6e756238p+0, 0x1.26b4565e27cddp+0, 0x1.29e9df51fdee1p+0, 0x1.2d285a6e4030bp+0,
    0x1.306fe0a31b715p+0, 0x1.33c08b26416ffp+0, 0x1.371a7373aa9cbp+0, 0x1.3a7db34e59ff7p+0,
    0x1.3dea64c123422p+0, 0x1.4160a21f72e2ap+0, 0x1.44e086061892dp+0, 0x1.486a2b5c13cd0p+0,
    0x1.4bfdad5362a27p+0, 0x1.4f9b2769d2ca7p+0, 0x1.5342b569d4f82p+0, 0x1.56f4736b527dap+0,
    0x1.5ab07dd485429p+0, 0x1.5e76f15ad2148p+0, 0x1.6247eb03a5585p+0, 0x1.6623882552225p+0,
    0x1.6a09e667f3bcdp+0, 0x1.6dfb23c651a2fp+0, 0x1.71f75e8ec5f74p+0, 0x1.75feb564267c9p+0,
    0x1.7a11473eb0187p+0, 0x1.7e2f336cf4e62p+0, 0x1.82589994cce13p+0, 0x1.868d99b4492edp+0,
    0x1.8ace5422aa0dbp+0, 0x1.8f1ae99157736p+0, 0x1.93737b0cdc5e5p+0, 0x1.97d829fde4e50p+0,
    0x1.9c49182a3f090p+0, 0x1.a0c667b5de565p+0, 0x1.a5503b23e255dp+0, 0x1.a9e6b5579fdbfp+0,
    0x1.ae89f995ad3adp+0, 0x1.b33a2b84f15fbp+0, 0x1.b7f76f2fb5e47p+0, 0x1.bcc1e904bc1d2p+0,
    0x1.c199bdd85529cp+0, 0x1.c67f12e57d14bp+0, 0x1.cb720dcef9069p+0, 0x1.d072d4a07897cp+0,
    0x1.d5818dcfba487p+0, 0x1.da9e603db3285p+0, 0x1.dfc97337b9b5fp+0, 0x1.e502ee78b3ff6p+0,
    0x1.ea4afa2a490dap+0, 0x1.efa1bee615a27p+0, 0x1.f50765b6e4540p+0, 0x1.fa7c1819e90d8p+0,
};

// 2^(n/64) for the integer n held in t = n + 1.5 x 2^52 (see expm1Negative).
inline double powerOfTwo64th(double t) noexcept
{
    const std::int64_t n = std::bit_cast<std::int64_t>(t) - std::bit_cast<std::int64_t>(6755399441055744.0);
    const std::int64_t j = n & 63;
    return std::bit_cast<double>(std::bit_cast<std::int64_t>(kExp2Table[(size_t) j]) + ((n - j) << 46));
}

#if defined(__SSE4_1__)
struct Pair
{
    __m128d v;
};
inline Pair operator+(Pair a, Pair b) noexcept { return {_mm_add_pd(a.v, b.v)}; }
inline Pair operator-(Pair a, Pair b) noexcept { return {_mm_sub_pd(a.v, b.v)}; }
inline Pair operator*(Pair a, Pair b) noexcept { return {_mm_mul_pd(a.v, b.v)}; }
inline Pair operator/(Pair a, Pair b) noexcept { return {_mm_div_pd(a.v, b.v)}; }
inline Pair operator+(Pair a, double b) noexcept { return a + Pair {_mm_set1_pd(b)}; }
inline Pair operator-(Pair a, double b) noexcept { return a - Pair {_mm_set1_pd(b)}; }
inline Pair operator*(Pair a, double b) noexcept { return a * Pair {_mm_set1_pd(b)}; }
inline Pair operator+(double a, Pair b) noexcept { return Pair {_mm_set1_pd(a)} + b; }
inline Pair operator-(double a, Pair b) noexcept { return Pair {_mm_set1_pd(a)} - b; }
inline Pair operator*(double a, Pair b) noexcept { return Pair {_mm_set1_pd(a)} * b; }
inline Pair operator-(Pair a) noexcept { return {_mm_xor_pd(a.v, _mm_set1_pd(-0.0))}; }
inline Pair minimum(Pair a, double b) noexcept { return {_mm_min_pd(a.v, _mm_set1_pd(b))}; }
inline Pair maximum(Pair a, double b) noexcept { return {_mm_max_pd(a.v, _mm_set1_pd(b))}; }
inline Pair magnitude(Pair a) noexcept { return {_mm_andnot_pd(_mm_set1_pd(-0.0), a.v)}; }
inline Pair sqrtOf(Pair a) noexcept { return {_mm_sqrt_pd(a.v)}; }
inline Pair withSignOf(Pair a, Pair sign) noexcept
{
    const __m128d signBit = _mm_set1_pd(-0.0);
    return {_mm_or_pd(_mm_andnot_pd(signBit, a.v), _mm_and_pd(signBit, sign.v))};
}
inline Pair ifNegative(Pair v, double a, double b) noexcept
{
    return {_mm_blendv_pd(_mm_set1_pd(b), _mm_set1_pd(a), _mm_cmplt_pd(v.v, _mm_setzero_pd()))};
}
inline Pair powerOfTwo64th(Pair t) noexcept
{
    const __m128i n = _mm_sub_epi64(_mm_castpd_si128(t.v), _mm_set1_epi64x(0x4338000000000000LL));
    const __m128i j = _mm_and_si128(n, _mm_set1_epi64x(63));
    const __m128d table = _mm_loadh_pd(_mm_load_sd(&kExp2Table[(size_t) _mm_cvtsi128_si64(j)]),
                                       &kExp2Table[(size_t) _mm_extract_epi64(j, 1)]);
    const __m128i exponent = _mm_slli_epi64(_mm_sub_epi64(n, j), 46);
    return {_mm_castsi128_pd(_mm_add_epi64(_mm_castpd_si128(table), exponent))};
}
inline Pair load(const double* p) noexcept { return {_mm_loadu_pd(p)}; }
inline void store(double* p, Pair a) noexcept { _mm_storeu_pd(p, a.v); }
#endif

// e^y - 1 for -700 < y <= 0 (also correct for small positive y), accurate relative to
// the result also for tiny y, where e^y - 1 would cancel. y = (n / 64) ln 2 + r with
// |r| <= ln 2 / 128; e^r - 1 by its Taylor series to r^5 (truncation below 4e-17);
// then with s = 2^(n/64) from a table and the exponent, e^y - 1 = s (e^r - 1) + (s - 1).
template <class V>
inline V expm1Negative(V y) noexcept
{
    constexpr double log2e64 = 64.0 * 1.4426950408889634074;
    constexpr double ln2Hi64 = 6.93147180369123816490e-01 / 64; // ln 2 / 64 in two parts;
    constexpr double ln2Lo64 = 1.90821492927058770002e-10 / 64; // n ln2Hi64 is exact
    constexpr double shifter = 6755399441055744.0; // 1.5 x 2^52: adding it rounds to an integer

    const V t = y * log2e64 + shifter;
    const V n = t - shifter;
    const V r = (y - n * ln2Hi64) - n * ln2Lo64;

    const V r2 = r * r;
    const V p = r + r2 * ((1.0 / 2 + r * (1.0 / 6)) + r2 * (1.0 / 24 + r * (1.0 / 120)));
    const V s = powerOfTwo64th(t);
    return s * p + (s - 1.0);
}

// tanh(a) for a >= 0 as -m / (2 + m), m = e^(-2a) - 1. tanh(20) is 1 in double.
template <class V>
inline V tanhPositive(V a) noexcept
{
    const V m = expm1Negative(-2.0 * minimum(a, 20.0));
    return -m / (2.0 + m);
}

// Asymmetric saturator of the gain stages, minus its output at rest:
// rest - s(v), s(v) = tanh(v) for v >= 0 and n tanh(v / n) below (inverseN = 1 / n).
template <class V>
inline V biasedStage(V v, double rest, double n, double inverseN) noexcept
{
    const V t = ifNegative(v, n, 1.0) * tanhPositive(magnitude(v) * ifNegative(v, inverseN, 1.0));
    return rest - withSignOf(t, v);
}

// Symmetric algebraic saturator of the clean stages: -v / (1 + v^4)^(1/4).
template <class V>
inline V cleanStage(V v) noexcept
{
    const V v2 = v * v;
    return -v / sqrtOf(sqrtOf(1.0 + v2 * v2));
}

// Power-stage clipper: 0.8 tanh(a) + 0.2 a / (1 + |a|), over one common denominator
// with tanh|a| = -m / (2 + m).
template <class V>
inline V powerClip(V a) noexcept
{
    const V aa = magnitude(a);
    const V m = expm1Negative(-2.0 * minimum(aa, 20.0));
    const V d = 2.0 + m;
    const V e = 1.0 + aa;
    return withSignOf((-0.8 * m * e + 0.2 * aa * d) / (d * e), a);
}

// Clean power stage: a / (1 + (0.9 a)^4)^(1/4).
template <class V>
inline V cleanPowerClip(V a) noexcept
{
    const V v = 0.9 * a;
    const V v2 = v * v;
    return a / sqrtOf(sqrtOf(1.0 + v2 * v2));
}

// Runs x[j] = after(map(before(x[j]))) over x[0..n) in place, where before and after
// are recursive filters (run sample by sample) and map is memoryless and runs on two
// samples at a time. Interleaving them lets the processor work on the saturators
// while the filters wait for their previous outputs.
template <class Before, class Map, class After>
inline void filterMapFilter(double* x, int n, Before&& before, Map&& map, After&& after) noexcept
{
    int j = 0;
#if defined(__SSE4_1__)
    for (; j + 2 <= n; j += 2)
    {
        const double a = before(x[j]);
        const double b = before(x[j + 1]);
        alignas(16) double m[2];
        _mm_store_pd(m, map(Pair {_mm_set_pd(b, a)}).v);
        x[j] = after(m[0]);
        x[j + 1] = after(m[1]);
    }
#endif
    for (; j < n; ++j)
        x[j] = after(map(before(x[j])));
}

// x = 2^k z with z in [sqrt(1/2), sqrt(2)), for a positive normal x; returns z.
inline double splitExponent(double x, double& k) noexcept
{
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    const std::uint64_t offset = bits - 0x3fe6a09e667f3bcdULL; // bits of sqrt(1/2)
    k = static_cast<double>(static_cast<std::int64_t>(offset) >> 52);
    return std::bit_cast<double>(bits - (offset & (0xfffULL << 52)));
}

#if defined(__SSE4_1__)
inline Pair splitExponent(Pair x, Pair& k) noexcept
{
    const __m128i bits = _mm_castpd_si128(x.v);
    const __m128i offset = _mm_sub_epi64(bits, _mm_set1_epi64x(0x3fe6a09e667f3bcdLL));
    // The exponent is the top 12 bits of offset, signed: the upper 32-bit half of each
    // lane shifted by 20.
    const __m128i high = _mm_shuffle_epi32(_mm_srai_epi32(offset, 20), _MM_SHUFFLE(3, 1, 3, 1));
    k = {_mm_cvtepi32_pd(high)};
    const __m128i mask = _mm_set1_epi64x(static_cast<long long>(0xfffULL << 52));
    return {_mm_castsi128_pd(_mm_sub_epi64(bits, _mm_and_si128(offset, mask)))};
}
#endif

// Natural logarithm of a positive normal x: x = 2^k z with z in [sqrt(1/2), sqrt(2)),
// f = z - 1, s = f / (2 + f), log z = 2 atanh s by a minimax series in s^2.
template <class V>
inline V logPositive(V x) noexcept
{
    constexpr double ln2Hi = 6.93147180369123816490e-01;
    constexpr double ln2Lo = 1.90821492927058770002e-10;
    constexpr double Lg1 = 6.666666666666735130e-01, Lg2 = 3.999999999940941908e-01,
                     Lg3 = 2.857142874366239149e-01, Lg4 = 2.222219843214978396e-01,
                     Lg5 = 1.818357216161805012e-01, Lg6 = 1.531383769920937332e-01,
                     Lg7 = 1.479819860511658591e-01;

    V k;
    const V z = splitExponent(x, k);
    const V f = z - 1.0;
    const V s = f / (2.0 + f);
    const V s2 = s * s;
    const V s4 = s2 * s2;
    const V R = s2 * (Lg1 + s4 * (Lg3 + s4 * (Lg5 + s4 * Lg7))) + s4 * (Lg2 + s4 * (Lg4 + s4 * Lg6));
    const V hfsq = 0.5 * f * f;
    return k * ln2Hi - ((hfsq - (s * (hfsq + R) + k * ln2Lo)) - f);
}

// Gain of the input compressor: (0.04 / envelope)^p above the knee, as
// e^(p (log 0.04 - log envelope)); at or below the knee the exponent is exactly 0.
template <class V>
inline V compressorGain(V envelope, double exponent, double kneeLog) noexcept
{
    return expm1Negative(exponent * (kneeLog - logPositive(maximum(envelope, 0.04)))) + 1.0;
}

void flushTiny(double& v) noexcept
{
    if (v > -1.0e-30 && v < 1.0e-30) v = 0.0;
}

std::complex<double> toneStackResponse(const ToneStackCoefficients& c, double frequencyHz, double fs) noexcept
{
    const double w = 2.0 * std::numbers::pi * frequencyHz / fs;
    const std::complex<double> z1 = std::polar(1.0, -w);
    const std::complex<double> z2 = z1 * z1;
    const std::complex<double> z3 = z2 * z1;
    const auto num = c.b0 + c.b1 * z1 + c.b2 * z2 + c.b3 * z3;
    const auto den = c.a0 + c.a1 * z1 + c.a2 * z2 + c.a3 * z3;
    return num / den;
}
} // namespace

void AmpModel::setSampleRate(double oversampledRate) noexcept
{
    sampleRate = (std::isfinite(oversampledRate) && oversampledRate > 0.0) ? oversampledRate : 192000.0;
}

void AmpModel::reset() noexcept
{
    resetFilters();
    sagEnvelope = 0.0;
    compEnvelope = 0.0;
}

void AmpModel::resetFilters() noexcept
{
    for (Biquad* f : {&inputHighPass, &voicePeak, &brightShelf, &driveShelf, &bassShelf, &midPeak,
                      &trebleShelf, &depthPeak, &presenceShelf, &outputHighPass})
        f->reset();
    for (int i = 0; i < 4; ++i)
    {
        couplingLowPass[i].s = 0.0;
        stageLowPass[i].s = 0.0;
    }
    toneS1 = toneS2 = toneS3 = 0.0;
    flushCounter = 0;
}

void AmpModel::update(int voicing, double gain, double bass, double mid, double treble,
                      double presence, double depth, double master) noexcept
{
    voicingIndex = std::clamp(voicing, 0, kNumAmpVoicings - 1);
    const AmpVoicing& row = kAmpVoicings[(size_t) voicingIndex];
    const double fs = sampleRate;

    // 1. Input high-pass and voice peak.
    designHighPass(inputHighPass, fs, row.inputHighPassHz, 0.6);
    designPeak(voicePeak, fs, row.voicePeakHz, row.voicePeakQ, row.voicePeakDb);

    // 4. Stage filters (the stage gains follow the drive curve: setControls).
    for (int i = 0; i < 4; ++i)
    {
        couplingLowPass[i].g = onePoleCoefficient(row.stageCouplingHz[i], fs);
        stageLowPass[i].g = onePoleCoefficient(row.stageLowPassHz[i], fs);
        stageBias[i] = row.stageBias[i];
        stageScale[i] = row.stageNegativeScale[i];
        stageInverseScale[i] = 1.0 / row.stageNegativeScale[i];
        stageRest[i] = -biasedStage(stageBias[i], 0.0, stageScale[i], stageInverseScale[i]);
    }
    path = row.clean != 0 ? Path::Clean2
         : row.inputCompression > 0.0 ? Path::Biased3Compressed
         : row.stageCount == 4 ? Path::Biased4
                               : Path::Biased3;

    // 6. Normalise the stack's mean magnitude at its centre setting to 1, once per
    // voicing (and again when the rate changed, since the discretisation depends on it).
    if (normalisedVoicing != voicingIndex || std::not_equal_to<>()(normalisedRate, fs))
    {
        ToneStackCoefficients centre;
        computeToneStack(centre, row.toneR1, row.toneR2, row.toneR3, row.toneR4, row.toneC1, row.toneC2,
                         row.toneC3, 0.5, 0.5, 0.3 * std::pow(0.5, 1.5), fs);
        double sum = 0.0;
        int points = 0;
        for (double f = 150.0; f < 4000.0; f *= 1.12)
        {
            sum += std::abs(toneStackResponse(centre, f, fs));
            ++points;
        }
        normalisationGain = (points > 0 && sum > 0.0) ? points / sum : 1.0;
        normalisedVoicing = voicingIndex;
        normalisedRate = fs;
    }

    // 7. Output high-pass.
    designHighPass(outputHighPass, fs, 25.0, 0.7);

    // 8. Sag.
    sagAmount = row.clean != 0 ? 0.0 : row.sag;

    // 9. Envelope coefficients.
    sagAttack = timeConstantCoefficient(0.004, fs);
    sagRelease = timeConstantCoefficient(0.15, fs);
    compAttack = timeConstantCoefficient(0.002, fs);
    compRelease = timeConstantCoefficient(0.25, fs);
    compExponent = row.inputCompression;
    compMakeUp = 1.0 + 2.5 * row.inputCompression;
    compKneeLog = logPositive(0.04);

    controls.fill(std::numeric_limits<double>::quiet_NaN()); // every part is designed again
    setControls(gain, bass, mid, treble, presence, depth, master);
}

void AmpModel::setControls(double gain, double bass, double mid, double treble, double presence, double depth,
                           double master) noexcept
{
    const AmpVoicing& row = kAmpVoicings[(size_t) voicingIndex];
    const double fs = sampleRate;
    // Only the parts whose knobs moved are designed again (a knob that is not a number
    // counts as moved every time).
    const std::array<double, 7> now { gain, bass, mid, treble, presence, depth, master };
    std::array<bool, 7> moved {};
    for (size_t k = 0; k < now.size(); ++k)
        moved[k] = ! std::equal_to<>()(now[k], controls[k]);
    controls = now;
    enum { Gain, Bass, Mid, Treble, Presence, Depth, Master };

    if (moved[Gain])
        setDrive(row, gain);

    // 5. Tone stack.
    if (moved[Bass] || moved[Mid] || moved[Treble])
        computeToneStack(tone, row.toneR1, row.toneR2, row.toneR3, row.toneR4, row.toneC1, row.toneC2, row.toneC3,
                         treble, mid, 0.3 * std::pow(std::max(bass, 0.0), 1.5), fs);

    // 7. Equaliser.
    if (moved[Bass])
        designLowShelf(bassShelf, fs, 110.0, 0.7, (bass - 0.5) * 14.0);
    if (moved[Mid])
        designPeak(midPeak, fs, 750.0, 0.7, (mid - 0.5) * 10.0);
    if (moved[Treble])
        designHighShelf(trebleShelf, fs, 2800.0, 0.7, (treble - 0.5) * 8.0);
    if (moved[Depth])
        designPeak(depthPeak, fs, row.depthPeakHz, 0.9, std::pow(std::max(depth, 0.0), 1.5) * 16.0);
    if (moved[Presence])
        designHighShelf(presenceShelf, fs, row.presenceShelfHz, 0.6, (presence - 0.5) * 18.0 + 2.0);

    // 8. Output level.
    if (moved[Master])
        outputGain = dbToGain(26.0 * master - 16.0 + row.outputLevelDb);
}

void AmpModel::setDrive(const AmpVoicing& row, double gain) noexcept
{
    const double fs = sampleRate;

    // 2. Drive curve: below 0 dB the signal is attenuated before stage 2 and made up
    // (partly, per voicing) after the stages; above 0 dB it drives the stages harder.
    const double c = 96.8 * gain - 62.0 - 20.8 * gain * gain;
    const double d = std::max(c, 0.0);
    preStage2Gain = dbToGain(std::min(c, 0.0));
    lowGainCompensation = dbToGain(-std::min(c, 0.0) * row.lowGainCompensation);
    driveGain = dbToGain(0.35 * d);
    designHighShelf(driveShelf, fs, 650.0, 0.6, 0.65 * d);
    for (int i = 0; i < 4; ++i)
        stageGain[i] = row.stageGain[i] * (i == 1 ? preStage2Gain : 1.0);

    // 3. Bright boost, fading out as the gain rises.
    const double o = dbToGain(c);
    const double u = std::pow(std::max(0.0, (std::min(o, 1.0) - 0.006) / 0.994), 1.0 / 2.6);
    designHighShelf(brightShelf, fs, 2200.0, 0.7, (1.0 - u) * (1.0 - u) * row.brightBoostDb);
}

// The voicing table holds only these combinations; process relies on it.
static_assert([] {
    for (const AmpVoicing& row : kAmpVoicings)
    {
        const bool uncompressed = std::equal_to<>()(row.inputCompression, 0.0);
        const bool known = row.clean != 0 ? (row.stageCount == 2 && uncompressed)
                                           : (row.stageCount == 3 || (row.stageCount == 4 && uncompressed));
        if (! known || row.inputCompression < 0.0)
            return false;
    }
    return true;
}());

// The model runs over chunks of up to kChunk samples, one section at a time: each
// recursive filter section walks the chunk with its state held in registers, and each
// saturator walks it as a memoryless map whose samples are independent of each other.
// A sample costs the same arithmetic as when the whole chain runs per sample, and
// gives exactly the same result, but the processor can overlap many samples instead
// of waiting for each one to pass the whole chain. process(double) is the same code
// on a chunk of one sample.
template <int Stages, bool Clean, bool Compress>
inline void AmpModel::processChunk(double* x, int n) noexcept
{
    // A non-finite sample would poison every filter state for good; it is taken as
    // silence. Absurdly large input is limited so that nothing downstream overflows.
    for (int j = 0; j < n; ++j)
        if (! (std::abs(x[j]) <= 1.0e9)) [[unlikely]]
            x[j] = ! std::isfinite(x[j]) ? 0.0 : (x[j] > 0.0 ? 1.0e9 : -1.0e9);

    // 1. Input compression: above the knee the gain is (0.04 / envelope)^p, taken as
    // e^(p (log 0.04 - log envelope)); at or below the knee the exponent is exactly 0.
    if constexpr (Compress)
    {
        double envelope[kChunk];
        double env = compEnvelope;
        for (int j = 0; j < n; ++j)
        {
            const double ax = std::abs(x[j]);
            env += (ax - env) * select(ax > env, compAttack, compRelease);
            envelope[j] = env;
        }
        compEnvelope = env;
        const double exponent = compExponent, kneeLog = compKneeLog, makeUp = compMakeUp;
        int j = 0;
#if defined(__SSE4_1__)
        for (; j + 2 <= n; j += 2)
            store(x + j, load(x + j) * makeUp * compressorGain(load(envelope + j), exponent, kneeLog));
#endif
        for (; j < n; ++j)
            x[j] = x[j] * makeUp * compressorGain(envelope[j], exponent, kneeLog);
    }

    // 2, 3. Pre-stage filters and drive, then the gain stages. Each stage's saturator
    // runs interleaved with the filters before it: the pre-stage filters for stage 1,
    // the previous stage's coupling high-pass and low-pass for the others. The bias
    // term is subtracted again (s(b)), so silence stays silence.
    auto saturator = [this](int i) {
        const double rest = stageRest[i], bias = stageBias[i];
        const double scale = stageScale[i], inverseScale = stageInverseScale[i];
        return [=](auto v) {
            if constexpr (Clean)
                return cleanStage(v);
            else
                return biasedStage(v + bias, rest, scale, inverseScale);
        };
    };
    auto identity = [](double v) { return v; };
    {
        Biquad hp = inputHighPass, shelf = driveShelf, peak = voicePeak, bright = brightShelf;
        const double drive = driveGain, gain = stageGain[0];
        filterMapFilter(
            x, n,
            [&](double v) {
                v = hp.process(v);
                v *= drive;
                v = shelf.process(v);
                v = peak.process(v);
                v = bright.process(v);
                return v * gain;
            },
            saturator(0), identity);
        inputHighPass = hp, driveShelf = shelf, voicePeak = peak, brightShelf = bright;
    }
    for (int i = 1; i < Stages; ++i)
    {
        OnePole coupling = couplingLowPass[i - 1], lowPass = stageLowPass[i - 1];
        const double gain = stageGain[i];
        filterMapFilter(
            x, n,
            [&](double y) {
                y = y - coupling.lowPass(y);
                return lowPass.lowPass(y) * gain;
            },
            saturator(i), identity);
        couplingLowPass[i - 1] = coupling, stageLowPass[i - 1] = lowPass;
    }

    // 3 (the last stage's filters), 4, 5, 6, 7: low-gain compensation, tone stack,
    // equaliser, output gain, supply sag, power clipper and output high-pass. Outputs
    // below 1e-30 are silence, so that a tail never ends in subnormal numbers.
    {
        OnePole coupling = couplingLowPass[Stages - 1], lowPass = stageLowPass[Stages - 1];
        const double compensation = lowGainCompensation;
        const ToneStackCoefficients t = tone;
        double s1 = toneS1, s2 = toneS2, s3 = toneS3;
        Biquad bass = bassShelf, mid = midPeak, treble = trebleShelf, depth = depthPeak, presence = presenceShelf;
        const double normalisation = normalisationGain, output = outputGain;
        const double sag = sagAmount, attack = sagAttack, release = sagRelease;
        double env = sagEnvelope;
        Biquad hp = outputHighPass;
        filterMapFilter(
            x, n,
            [&](double y) {
                y = y - coupling.lowPass(y);
                const double v = lowPass.lowPass(y) * compensation;
                double u = t.b0 * v + s1;
                s1 = t.b1 * v - t.a1 * u + s2;
                s2 = t.b2 * v - t.a2 * u + s3;
                s3 = t.b3 * v - t.a3 * u;
                u *= normalisation;
                u = bass.process(u);
                u = mid.process(u);
                u = treble.process(u);
                u = depth.process(u);
                u = presence.process(u);
                if constexpr (Clean)
                    return u * output;
                else
                {
                    const double a = u * output / (1.0 + sag * env);
                    const double aa = std::abs(a);
                    env += (aa - env) * select(aa > env, attack, release);
                    return a;
                }
            },
            [](auto a) {
                if constexpr (Clean)
                    return cleanPowerClip(a);
                else
                    return powerClip(a);
            },
            [&](double y) {
                y = hp.process(y);
                return std::abs(y) < 1.0e-30 ? 0.0 : y;
            });
        couplingLowPass[Stages - 1] = coupling, stageLowPass[Stages - 1] = lowPass;
        toneS1 = s1, toneS2 = s2, toneS3 = s3;
        bassShelf = bass, midPeak = mid, trebleShelf = treble, depthPeak = depth, presenceShelf = presence;
        sagEnvelope = env;
        outputHighPass = hp;
    }
}

// Every 64 samples, a signal path that has decayed below 1e-20 is cleared, so that a
// ringing-out tail ends in exact silence and never in subnormal numbers, even without
// flush-to-zero on the processor. Chunks end on these 64-sample marks.
template <int Stages, bool Clean, bool Compress>
double AmpModel::processOne(double x) noexcept
{
    processChunk<Stages, Clean, Compress>(&x, 1);
    if ((++flushCounter & 63u) == 0) [[unlikely]]
        flushTinyStates();
    return x;
}

template <int Stages, bool Clean, bool Compress>
void AmpModel::processBlock(float* samples, int count) noexcept
{
    static_assert(kChunk == 64);
    double chunk[kChunk];
    while (count > 0)
    {
        const int n = std::min(count, kChunk - static_cast<int>(flushCounter & 63u));
        for (int j = 0; j < n; ++j)
            chunk[j] = static_cast<double>(samples[j]);
        processChunk<Stages, Clean, Compress>(chunk, n);
        for (int j = 0; j < n; ++j)
            samples[j] = static_cast<float>(chunk[j]);
        flushCounter += static_cast<unsigned>(n);
        if ((flushCounter & 63u) == 0)
            flushTinyStates();
        samples += n;
        count -= n;
    }
}

double AmpModel::process(double x) noexcept
{
    switch (path)
    {
        case Path::Clean2:            return processOne<2, true, false>(x);
        case Path::Biased3:           return processOne<3, false, false>(x);
        case Path::Biased3Compressed: return processOne<3, false, true>(x);
        case Path::Biased4:           return processOne<4, false, false>(x);
    }
    return 0.0;
}

void AmpModel::process(float* samples, int count) noexcept
{
    switch (path)
    {
        case Path::Clean2:            processBlock<2, true, false>(samples, count); break;
        case Path::Biased3:           processBlock<3, false, false>(samples, count); break;
        case Path::Biased3Compressed: processBlock<3, false, true>(samples, count); break;
        case Path::Biased4:           processBlock<4, false, false>(samples, count); break;
    }
}

void AmpModel::flushTinyStates() noexcept
{
    // The signal path is cleared only as a whole: flushing single states would keep
    // exciting the others (the tone stack has a pole close to DC) and leave a floor
    // of tiny noise instead of silence.
    Biquad* const filters[] = {&inputHighPass, &voicePeak, &brightShelf, &driveShelf, &bassShelf,
                               &midPeak, &trebleShelf, &depthPeak, &presenceShelf, &outputHighPass};
    double largest = std::max({std::abs(toneS1), std::abs(toneS2), std::abs(toneS3)});
    for (const Biquad* f : filters)
        largest = std::max({largest, std::abs(f->z1), std::abs(f->z2)});
    for (int i = 0; i < 4; ++i)
        largest = std::max({largest, std::abs(couplingLowPass[i].s), std::abs(stageLowPass[i].s)});

    if (largest < 1.0e-20)
    {
        for (Biquad* f : filters)
            f->reset();
        for (int i = 0; i < 4; ++i)
            couplingLowPass[i].s = stageLowPass[i].s = 0.0;
        toneS1 = toneS2 = toneS3 = 0.0;
    }

    // The envelopes only decay towards zero and never feed the other states.
    flushTiny(sagEnvelope);
    flushTiny(compEnvelope);
}

void AmpModel::computeToneStack(ToneStackCoefficients& out,
                                double R1, double R2, double R3, double R4,
                                double C1, double C2, double C3,
                                double t, double m, double l, double sampleRate) noexcept
{
    m = std::clamp(m, 0.001, 0.999);
    const double fs = (std::isfinite(sampleRate) && sampleRate > 0.0) ? sampleRate : 192000.0;

    const double b1 = t * C1 * R1 + m * C3 * R3 + l * (C1 * R2 + C2 * R2) + (C1 * R3 + C2 * R3);

    const double b2 = t * (C1 * C2 * R1 * R4 + C1 * C3 * R1 * R4)
                    - m * m * (C1 * C3 * R3 * R3 + C2 * C3 * R3 * R3)
                    + m * (C1 * C3 * R1 * R3 + C1 * C3 * R3 * R3 + C2 * C3 * R3 * R3)
                    + l * (C1 * C2 * R1 * R2 + C1 * C2 * R2 * R4 + C1 * C3 * R2 * R4)
                    + l * m * (C1 * C3 * R2 * R3 + C2 * C3 * R2 * R3)
                    + (C1 * C2 * R1 * R3 + C1 * C2 * R3 * R4 + C1 * C3 * R3 * R4);

    const double C123 = C1 * C2 * C3;
    const double b3 = l * m * (C123 * R1 * R2 * R3 + C123 * R2 * R3 * R4)
                    - m * m * (C123 * R1 * R3 * R3 + C123 * R3 * R3 * R4)
                    + m * (C123 * R1 * R3 * R3 + C123 * R3 * R3 * R4)
                    + t * C123 * R1 * R3 * R4
                    - t * m * C123 * R1 * R3 * R4
                    + t * l * C123 * R1 * R2 * R4;

    const double a1 = (C1 * R1 + C1 * R3 + C2 * R3 + C2 * R4 + C3 * R4) + m * C3 * R3
                    + l * (C1 * R2 + C2 * R2 + C3 * R2);

    const double a2 = m * (C1 * C3 * R1 * R3 - C2 * C3 * R3 * R4 + C1 * C3 * R3 * R3 + C2 * C3 * R3 * R3)
                    + l * m * (C1 * C3 * R2 * R3 + C2 * C3 * R2 * R3)
                    - m * m * (C1 * C3 * R3 * R3 + C2 * C3 * R3 * R3)
                    + l * (C1 * C3 * R2 * R4 + C1 * C2 * R1 * R2 + C1 * C2 * R2 * R4 + C2 * C3 * R2 * R4)
                    + (C1 * C2 * R1 * R4 + C1 * C3 * R1 * R4 + C1 * C2 * R3 * R4 + C1 * C2 * R1 * R3
                       + C1 * C3 * R3 * R4 + C2 * C3 * R3 * R4);

    const double a3 = l * m * (C123 * R1 * R2 * R3 + C123 * R2 * R3 * R4)
                    - m * m * (C123 * R1 * R3 * R3 + C123 * R3 * R3 * R4)
                    + m * (C123 * R3 * R3 * R4 + C123 * R1 * R3 * R3 - C123 * R1 * R3 * R4)
                    + l * C123 * R1 * R2 * R4 + C123 * R1 * R3 * R4;

    // Bilinear transform without pre-warping.
    const double k = 2.0 * fs;
    const double k2 = k * k;
    const double k3 = k2 * k;
    const double D = 1.0 + a1 * k + a2 * k2 + a3 * k3;

    out.b0 = (b1 * k + b2 * k2 + b3 * k3) / D;
    out.b1 = (b1 * k - b2 * k2 - 3.0 * b3 * k3) / D;
    out.b2 = (-b1 * k - b2 * k2 + 3.0 * b3 * k3) / D;
    out.b3 = (-b1 * k + b2 * k2 - b3 * k3) / D;
    out.a0 = 1.0;
    out.a1 = (3.0 + a1 * k - a2 * k2 - 3.0 * a3 * k3) / D;
    out.a2 = (3.0 - a1 * k - a2 * k2 + 3.0 * a3 * k3) / D;
    out.a3 = (1.0 - a1 * k + a2 * k2 - a3 * k3) / D;
}
