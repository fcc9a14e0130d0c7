// A probe of the amp stage's switches through the VST3 boundary, for looking at figures
// rather than passing or failing: it plays a tone through a built bundle (the one given,
// so that two builds can be compared) with a host's sample-accurate automation, as
// `velvane-render --at` does, and prints for each case
//   - ratio: the largest second difference within 300 ms after the first change over the
//     largest in 0.5 s of the steady sound at either setting (the held renders);
//   - burst: the peak after the change over the louder held peak, in dB;
//   - dip: how far the output's level (RMS over one period of the tone) falls under the
//     quieter of the two held renders within 300 ms after the change, in dB;
//   - attack: for a note struck on the change, its first 50 ms against the same note
//     with the new setting held, in dB (only for `--attack`).
//
//   switch_probe BUNDLE [--rate R] [--block N] [--freq HZ]... [--capture FILE]
//                [--set ID=VALUE]... CASE...
// CASE is "ID:FROM>TO" (a switch), "ID:FROM>TO@MS>BACK" (and another change MS
// milliseconds later), "ID:FROM~TO/MS" (toggled every MS milliseconds for a second; the
// level then is the lowest 50 ms RMS against the quieter held render) or "attack:ID:FROM>TO".
// With SWITCH_PROBE_TRACE set in the environment, a switch also prints the three renders'
// levels (RMS over a period) every half period through it.
#include "SwitchClicks.h"
#include "tools/render/PluginHost.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <vector>

namespace
{
using velvane::test::Figures;

struct Change
{
    double seconds; // from the first change
    float value;
};

struct Case
{
    juce::String text;
    juce::String id;
    float from = 0.0f, to = 0.0f;
    std::vector<Change> changes; // the first at 0
    bool attack = false;
    bool toggle = false;
};

struct Options
{
    juce::File bundle;
    double rate = 48000.0;
    int block = 256;
    std::vector<double> frequencies;
    std::optional<juce::File> capture;
    std::vector<std::pair<juce::String, float>> settings;
};

std::optional<Case> parseCase(juce::String text)
{
    Case c;
    c.text = text;
    if (text.startsWith("attack:"))
    {
        c.attack = true;
        text = text.fromFirstOccurrenceOf("attack:", false, false);
    }
    c.id = text.upToFirstOccurrenceOf(":", false, false);
    auto rest = text.fromFirstOccurrenceOf(":", false, false);
    if (rest.contains("~"))
    {
        c.toggle = true;
        c.from = rest.upToFirstOccurrenceOf("~", false, false).getFloatValue();
        c.to = rest.fromFirstOccurrenceOf("~", false, false).upToFirstOccurrenceOf("/", false, false).getFloatValue();
        const double every = rest.fromFirstOccurrenceOf("/", false, false).getDoubleValue() * 0.001;
        if (every <= 0.0)
            return std::nullopt;
        int k = 0;
        for (double t = 0.0; t < 1.0; t += every, ++k)
            c.changes.push_back({ t, k % 2 == 0 ? c.to : c.from });
        return c;
    }
    c.from = rest.upToFirstOccurrenceOf(">", false, false).getFloatValue();
    rest = rest.fromFirstOccurrenceOf(">", false, false);
    c.to = rest.upToFirstOccurrenceOf("@", false, false).getFloatValue();
    c.changes.push_back({ 0.0, c.to });
    if (rest.contains("@"))
    {
        const auto later = rest.fromFirstOccurrenceOf("@", false, false);
        c.changes.push_back({ later.upToFirstOccurrenceOf(">", false, false).getDoubleValue() * 0.001,
                              later.fromFirstOccurrenceOf(">", false, false).getFloatValue() });
    }
    return c;
}

// Two seconds of silence after the preparation, without pauses: the cabinet, when on,
// gets them from host::settle instead.
void settle(juce::AudioPluginInstance& plugin, const Options& o, bool cabinet)
{
    if (cabinet)
    {
        velvane::host::settle(plugin, 2, o.rate, o.block);
        return;
    }
    juce::AudioBuffer<float> silence(2, static_cast<int>(2.0 * o.rate));
    silence.clear();
    velvane::host::process(plugin, silence, o.block);
}

// The input: a steady tone from the start, or a note struck at `onset` (a sine that
// decays by half in a second).
juce::AudioBuffer<float> tone(const Options& o, double frequency, int samples, int onset)
{
    juce::AudioBuffer<float> b(2, samples);
    for (int i = 0; i < samples; ++i)
    {
        float v = 0.0f;
        if (i >= onset)
        {
            const double t = static_cast<double>(i - onset) / o.rate;
            const double decay = onset > 0 ? std::exp(-t * std::numbers::ln2) : 1.0;
            v = static_cast<float>(0.25118864 * decay * std::sin(2.0 * std::numbers::pi * frequency * t));
        }
        b.setSample(0, i, v);
        b.setSample(1, i, v);
    }
    return b;
}

// The tone through a fresh instance with `value` held for `id`, and the case's changes
// when `automate`.
juce::AudioBuffer<float> render(const Options& o, const Case& c, const juce::AudioBuffer<float>& input, int at,
                                float held, bool automate)
{
    juce::String error;
    auto plugin = velvane::host::loadPlugin(o.bundle, o.rate, o.block, error);
    if (plugin == nullptr)
    {
        std::fprintf(stderr, "%s\n", error.toRawUTF8());
        std::exit(1);
    }
    bool cabinet = true;
    for (const auto& [id, value] : o.settings)
    {
        if (!velvane::host::setPlainValue(*plugin, id, value, error))
        {
            std::fprintf(stderr, "%s\n", error.toRawUTF8());
            std::exit(1);
        }
        if (id == "cabOn")
            cabinet = value > 0.5f;
    }
    if (o.capture && !velvane::host::restoreCapture(*plugin, *o.capture, error))
    {
        std::fprintf(stderr, "%s\n", error.toRawUTF8());
        std::exit(1);
    }
    velvane::host::setPlainValue(*plugin, c.id, held, error);
    velvane::host::prepare(*plugin, 2, o.rate, o.block);
    settle(*plugin, o, cabinet);
    auto output = input;
    std::vector<velvane::host::ParameterChange> changes;
    if (automate)
        for (const auto& change : c.changes)
        {
            float normalised = 0.0f;
            velvane::host::normalisedForPlain(*plugin, c.id, change.value, normalised, error);
            changes.push_back({ at + static_cast<juce::int64>(std::lround(change.seconds * o.rate)),
                                velvane::host::findParameter(*plugin, c.id), normalised });
        }
    velvane::host::process(*plugin, output, o.block, changes);
    plugin->releaseResources();
    return output;
}

void runCase(const Options& o, const Case& c, double frequency)
{
    const int at = static_cast<int>(1.0 * o.rate) + 37;
    const double lastChange = c.changes.back().seconds;
    const int samples = at + static_cast<int>((lastChange + 0.8) * o.rate);
    const int period = std::max(1, static_cast<int>(std::lround(o.rate / frequency)));
    const int ms = std::max(1, static_cast<int>(o.rate / 1000.0));
    juce::String line = c.text + juce::String::formatted(", %.1f Hz, %.1f kHz, block %d", frequency, o.rate / 1000.0,
                                                         o.block);
    if (c.attack)
    {
        const auto input = tone(o, frequency, samples, at);
        const auto out = render(o, c, input, at, c.from, true);
        const auto held = render(o, c, input, at, c.to, false);
        const int end = at + static_cast<int>(0.05 * o.rate) + 16;
        const double attack = velvane::test::levelDb(out, at, end) - velvane::test::levelDb(held, at, end);
        std::printf("%-64s attack %+.2f dB\n", line.toRawUTF8(), attack);
        std::fflush(stdout);
        return;
    }
    const auto input = tone(o, frequency, samples, 0);
    const auto out = render(o, c, input, at, c.from, true);
    const auto heldFrom = render(o, c, input, at, c.from, false);
    const auto heldTo = render(o, c, input, at, c.to, false);
    velvane::test::Steady steady;
    steady.include(heldFrom, at - static_cast<int>(0.5 * o.rate), at);
    steady.include(heldTo, at - static_cast<int>(0.5 * o.rate), at);
    if (c.toggle)
    {
        const int end = at + static_cast<int>(1.0 * o.rate);
        const int window = static_cast<int>(0.05 * o.rate);
        const double dip = velvane::test::dipUnderHeld(out, heldFrom, heldTo, at + window / 2, end, window, ms);
        const auto f = velvane::test::judge(out, at, end, steady);
        std::printf("%-64s %s   level dip %+.2f dB\n", line.toRawUTF8(), f.text().toRawUTF8(), dip);
        std::fflush(stdout);
        return;
    }
    const auto f = velvane::test::judge(out, at, at + static_cast<int>(0.3 * o.rate), steady);
    const double dip = velvane::test::dipUnderHeld(out, heldFrom, heldTo, at,
                                                   at + static_cast<int>((lastChange + 0.3) * o.rate),
                                                   std::max(period, 2 * ms), ms);
    std::printf("%-64s %.2f / %+.2f dB   dip %+.2f dB\n", line.toRawUTF8(), f.ratio, f.burstDb, dip);
    if (std::getenv("SWITCH_PROBE_TRACE") != nullptr)
        for (int i = at - 2 * period; i < at + static_cast<int>((lastChange + 0.35) * o.rate); i += period / 2)
            std::printf("  %6.1f ms  out %7.2f  from %7.2f  to %7.2f\n", 1000.0 * (i - at) / o.rate,
                        velvane::test::levelDb(out, i - period / 2, i + period / 2),
                        velvane::test::levelDb(heldFrom, i - period / 2, i + period / 2),
                        velvane::test::levelDb(heldTo, i - period / 2, i + period / 2));
    std::fflush(stdout);
}
} // namespace

int main(int argc, char** argv)
{
    velvane::host::Session session;
    Options o;
    std::vector<Case> cases;
    for (int k = 1; k < argc; ++k)
    {
        const juce::String a = juce::String::fromUTF8(argv[k]);
        auto value = [&] { return k + 1 < argc ? juce::String::fromUTF8(argv[++k]) : juce::String(); };
        if (a == "--rate")
            o.rate = value().getDoubleValue();
        else if (a == "--block")
            o.block = value().getIntValue();
        else if (a == "--freq")
            o.frequencies.push_back(value().getDoubleValue());
        else if (a == "--capture")
            o.capture = juce::File(value());
        else if (a == "--set")
        {
            const auto s = value();
            o.settings.emplace_back(s.upToFirstOccurrenceOf("=", false, false),
                                    s.fromFirstOccurrenceOf("=", false, false).getFloatValue());
        }
        else if (o.bundle == juce::File())
            o.bundle = juce::File(a);
        else if (auto c = parseCase(a))
            cases.push_back(*c);
        else
        {
            std::fprintf(stderr, "can't read %s\n", a.toRawUTF8());
            return 2;
        }
    }
    if (o.frequencies.empty())
        o.frequencies.push_back(82.0);
    for (const auto& c : cases)
        for (const double f : o.frequencies)
            runCase(o, c, f);
    return 0;
}
