#pragma once

#include <complex>
#include <vector>

// Synthesis of the four built-in cabinet impulse responses and the loudness
// normaliser shared with user impulse-response files.

inline constexpr int kCabinetIrLength = 2048;
inline constexpr double kCabinetIrSampleRate = 48000.0;

// Largest gain normaliseIrLoudness applies: +24 dB. A response whose first 50 ms are
// near-silent (a long pre-delay, a fade-in, a mostly empty file) would otherwise be
// raised by tens of dB and blast the output once its later part plays.
inline constexpr double kMaxIrNormalisationGain = 15.848931924611133; // 10^(24/20)

// The response of cabinet index 0..3 ("2x12 Open Back", "2x12 Vintage Alnico",
// "4x12 Vintage", "1x12 Open Back"): 2048 samples at 48 kHz, minimum phase,
// faded out and normalised. Every other index gives cabinet 3.
std::vector<float> buildCabinetIr(int cabinetIndex);

// Scales samples[0..count) so that the mean magnitude of the first 50 ms at the 32
// frequencies 200 Hz x 1.1^k below 4 kHz becomes 1, with the gain limited to
// kMaxIrNormalisationGain. A silent start (sum of magnitudes at most 1e-12) leaves
// the samples unchanged. Returns false, and changes nothing, when the samples hold a
// NaN or an infinity, when count is negative, samples is null with count > 0, or the
// sample rate is not a positive finite number; the caller should then refuse the
// response.
bool normaliseIrLoudness(float* samples, int count, double sampleRate);

// Linear magnitude of the analog curve of cabinet index at frequencyHz.
double cabinetCurveMagnitude(int cabinetIndex, double frequencyHz);

// Magnitudes of analog second-order sections at frequency f (f0 the corner, Q its Q).
double analogHighPassMagnitude(double f, double f0, double q);
double analogLowPassMagnitude(double f, double f0, double q);
double analogPeakMagnitude(double f, double f0, double q, double gainDb);

// In-place radix-2 FFT; data.size() must be a power of two (other sizes are left
// unchanged). The inverse divides by the length.
void fftInPlace(std::vector<std::complex<double>>& data, bool inverse);
