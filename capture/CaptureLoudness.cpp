/*
 * Plays a fixed synthetic phrase through a capture model and reduces the output to one RMS figure
 * in dB, and separately turns a capture's metadata into a line of text. makeTestPhrase sums notes
 * from addPluckedNote, then filters and scales the whole; estimateLoudness feeds the result to the
 * model block by block and measures what comes back. The notes share one random generator, so
 * their order and lengths are part of the result: adding or moving one changes the noise of those
 * after it, and with it the measured levels.
 */
#include "capture/CaptureLoudness.h"

#include "nam/dsp.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

namespace oanam
{

namespace
{

constexpr double kPi = 3.14159265358979323846;
constexpr std::uint32_t kPhraseSeed = 20261112u;
// Must not exceed the block size the model was last reset for, which loadCaptureFromText sets to
// 512.
constexpr int kMeasureBlock = 512;

// Uniform noise in [-1, 1) from two consecutive 32-bit outputs a, b:
// u = ((b << 21) | (a >> 11)) * 2^-53, 53 random bits.
double drawNoise(std::mt19937& rng)
{
    // Two separate statements fix which output is a and which is b; inside one expression the
    // order of the calls would be unspecified.
    const std::uint64_t a = rng();
    const std::uint64_t b = rng();
    // b fills bits 21 to 52 and the top 21 bits of a fill bits 0 to 20, so the integer stays below
    // 2^53 and converts to double exactly.
    const double u = static_cast<double>((b << 21) | (a >> 11)) * 0x1.0p-53;
    return -1.0 + 2.0 * u;
}

// A plucked string (a noise-filled delay line averaged and decayed each pass)
// added into the phrase, with a linear fade over its last 8 ms.
void addPluckedNote(std::vector<double>& phrase, std::mt19937& rng, double rate, double start, double frequency,
                    double length, double decay, double gain)
{
    // The line's length sets the pitch: 82.41 Hz at 48 kHz gives 582 samples per pass. At least
    // two entries keep the averaging between different samples.
    const auto n = static_cast<std::size_t>(std::max<long long>(2, std::llround(rate / frequency)));
    std::vector<double> line(n);
    double s = 0.0;
    for (auto& entry : line)
    {
        const double v = drawNoise(rng);
        // A one-pole low-pass takes the edge off the noise; s carries over from entry to entry.
        s = s + 0.3 * (v - s);
        entry = s * gain;
    }

    const auto phraseLength = static_cast<long long>(phrase.size());
    const auto i0 = static_cast<long long>(rate * start);
    const auto i1 = std::min(static_cast<long long>(rate * (start + length)), phraseLength);
    const double fadeLength = rate * 0.008;
    std::size_t t = 0;
    for (long long i = i0; i < i1; ++i)
    {
        const double u = line[t];
        // The averaging dulls high partials first, while decay acts once per pass: 0.998 over the
        // 45 or so passes of a 0.55 s note at 82.41 Hz leaves about 0.91.
        line[t] = (u + line[(t + 1) % n]) * 0.5 * decay;
        phrase[static_cast<std::size_t>(i)] += u * std::min(1.0, static_cast<double>(i1 - i) / fadeLength);
        t = (t + 1) % n;
    }
}

} // namespace

std::vector<double> makeTestPhrase(double rate)
{
    std::vector<double> phrase(static_cast<std::size_t>(rate * 1.6), 0.0);
    std::mt19937 rng(kPhraseSeed);

    // A chord of three notes.
    addPluckedNote(phrase, rng, rate, 0.02, 82.41, 0.55, 0.998, 0.6);
    addPluckedNote(phrase, rng, rate, 0.03, 123.47, 0.55, 0.998, 0.5);
    addPluckedNote(phrase, rng, rate, 0.04, 164.81, 0.55, 0.997, 0.45);
    // Four short notes on the lowest pitch.
    for (int k = 0; k < 4; ++k)
        addPluckedNote(phrase, rng, rate, k * 0.12 + 0.62, 82.41, 0.1, 0.985, 0.7);
    // Four rising single notes.
    const double rising[4] = {196.0, 246.9, 293.7, 329.6};
    for (int k = 0; k < 4; ++k)
        addPluckedNote(phrase, rng, rate, k * 0.12 + 1.1, rising[k], 0.12, 0.996, 0.5);

    // Low-pass at 4 kHz, block DC, then scale to a peak of 0.5.
    const double b = std::exp(-2.0 * kPi * 4000.0 / rate);
    double l = 0.0;
    double h = 0.0;
    // Starts above zero so that the division below is defined even for an all-zero phrase.
    double peak = 1e-9;
    for (auto& x : phrase)
    {
        const double lNext = l + (x - l) * (1.0 - b);
        // Needs the previous low-pass value, so l is updated only afterwards.
        h = (h + lNext - l) * 0.995;
        x = h;
        l = lNext;
        peak = std::max(peak, std::abs(h));
    }
    const double scale = 0.5 / peak;
    for (auto& x : phrase)
        x *= scale;
    return phrase;
}

double estimateLoudness(nam::DSP& model, double rate)
{
    std::vector<double> phrase = makeTestPhrase(rate);
    std::vector<double> output(phrase.size(), 0.0);

    const auto total = static_cast<long long>(phrase.size());
    // The model keeps its state between blocks, and the last one may be short: 70560 samples at
    // 44.1 kHz end in a block of 416.
    for (long long done = 0; done < total; done += kMeasureBlock)
    {
        const int frames = static_cast<int>(std::min<long long>(kMeasureBlock, total - done));
        double* in = phrase.data() + done;
        double* out = output.data() + done;
        model.Process(&in, &out, frames);
    }

    // The first note starts at 0.02 s, so the part left out is the model's answer to silence.
    const auto skip = static_cast<long long>(rate * 0.02);
    double sum = 0.0;
    long long count = 0;
    for (long long i = skip; i < total; ++i)
    {
        const double y = output[static_cast<std::size_t>(i)];
        sum += y * y;
        ++count;
    }
    const double rms = std::sqrt(sum / static_cast<double>(std::max(1LL, count)));
    if (rms <= 0.0)
        return -120.0; // silence
    const double db = 20.0 * std::log10(rms);
    return db < -120.0 ? -120.0 : db; // NaN stays NaN
}

juce::String describeCapture(const CaptureInfo& info)
{
    juce::StringArray parts;

    if (info.name.isNotEmpty() && info.name != info.displayName)
        parts.add("\"" + info.name + "\"");

    if (info.gearType.isNotEmpty())
    {
        static const std::pair<const char*, const char*> words[] = {
            {"amp", "Amp"},
            {"amp_cab", "Amp + cab"},
            {"amp_pedal", "Pedal + amp"},
            {"amp_pedal_cab", "Pedal + amp + cab"},
            {"pedal", "Pedal"},
            {"pedal_amp", "Pedal + amp"},
            {"preamp", "Preamp"},
            {"studio", "Studio gear"},
        };
        // Matching ignores case; a gear type not in the table is shown as it was written.
        const juce::String lower = info.gearType.toLowerCase();
        juce::String shown = info.gearType;
        for (const auto& [key, text] : words)
            if (lower == key)
                shown = text;
        parts.add(shown);
    }

    // The trim removes the stray space when make or model is missing, and leaves nothing when both
    // are.
    const juce::String makeModel = (info.gearMake + " " + info.gearModel).trim();
    if (makeModel.isNotEmpty())
        parts.add(makeModel);

    if (info.modeledBy.isNotEmpty())
        parts.add("by " + info.modeledBy);

    const double kHz = info.sampleRate / 1000.0;
    // 44100 Hz is 100 Hz away from 44 kHz and shows as "44.1 kHz"; 48000.4 Hz is within 1 Hz of 48
    // kHz and shows as "48 kHz". The negated test below also catches NaN, before the cast to an
    // integer.
    const double wholeKHz = std::round(kHz);
    if (!(std::abs(wholeKHz) < 1e15)) // not a rate the reader lets through; shown as it is
        parts.add(juce::String(kHz) + " kHz");
    else if (std::abs(info.sampleRate - wholeKHz * 1000.0) >= 1.0)
        parts.add(juce::String(kHz, 1) + " kHz");
    else
        parts.add(juce::String(static_cast<long long>(wholeKHz)) + " kHz");

    if (info.inputLevelDbu.has_value())
        parts.add("calibrated at " + juce::String(*info.inputLevelDbu, 1) + " dBu");

    return parts.joinIntoString("  |  ");
}

} // namespace oanam
