#pragma once
// Captures that load (valid documents of the capture format) but whose output is not a
// finite number, or is far beyond anything a real capture gives, written with our own
// model writer; and the silent capture that a muted one must sound exactly like.

#include "tests/nam/model_writer.h"

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

namespace velvane::test
{
struct HostileCapture
{
    const char* name;
    std::string text; // the capture file's text
};

namespace detail
{
inline std::string linearCapture(float weight)
{
    nam_test::LinearShape shape;
    shape.bias = false;
    return nam_test::linear_document(shape, std::vector<float>(8, weight)).text();
}
} // namespace detail

inline std::vector<HostileCapture> hostileCaptures()
{
    auto scaled = [](std::vector<float> weights, float by) {
        for (auto& w : weights)
            w *= by;
        return weights;
    };
    nam_test::LstmShape lstm;
    const auto lstmWeights = std::vector<float>(static_cast<size_t>(nam_test::lstm_weight_count(lstm)), 3.0e38f);
    auto wavenet = nam_test::wavenet_document(3);
    wavenet.weights = scaled(wavenet.weights, 1.0e20f);
    return {
        { "Linear, weights of 3e38 (infinite and NaN output)", detail::linearCapture(3.0e38f) },
        { "Linear, weights of 1e20 (finite output far past full scale)", detail::linearCapture(1.0e20f) },
        { "Linear, weights of 1e6", detail::linearCapture(1.0e6f) },
        { "LSTM, weights of 3e38 (its state turns NaN)", nam_test::lstm_document(lstm, lstmWeights).text() },
        { "WaveNet, weights of 1e20", wavenet.text() },
    };
}

// A capture whose every output is exactly 0: a muted capture plays as this one does.
inline std::string silentCapture() { return detail::linearCapture(0.0f); }

// Writes `text` into `file`.
inline bool writeCaptureFile(const juce::File& file, const std::string& text)
{
    return file.replaceWithText(juce::String::fromUTF8(text.c_str()));
}
} // namespace velvane::test
