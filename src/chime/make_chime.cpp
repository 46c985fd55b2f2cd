// Writes the chime that the package installs: two bell-like tones a major third apart, the higher
// first ("ding-dong"), each with a soft attack and an exponential decay, as a 16-bit mono WAV file.
// Run at build time as `make_chime FILE`; the same build writes the same bytes.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <string>

#include "chime_shape.h"
#include "wav/wav.h"

namespace {

// One struck tone: a sine and a quieter octave above it (what makes it sound like a bell rather
// than a beep), reaching its peak after kAttack and then dying away with time constant kDecay.
double Tone(double frequency, double t) {
  using speakd::chime::kAttack;
  using speakd::chime::kDecay;
  if (t < 0) return 0;
  const double rise = t < kAttack ? std::sin(std::numbers::pi / 2 * t / kAttack) : 1.0;
  const double fall = std::exp(-t / kDecay);
  const double phase = 2 * std::numbers::pi * frequency * t;
  return rise * fall * (std::sin(phase) + 0.25 * std::sin(2 * phase)) / 1.25;
}

}  // namespace

int main(int argc, char** argv) {
  namespace c = speakd::chime;
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_chime FILE\n");
    return 2;
  }
  std::string samples;
  samples.reserve(2 * c::kSamples);
  for (std::uint32_t i = 0; i < c::kSamples; ++i) {
    const double t = static_cast<double>(i) / c::kRate;
    double v = Tone(c::kFirstHz, t) + Tone(c::kSecondHz, t - c::kSecondAt);
    // The last few milliseconds fade to nothing, so that the end makes no click: the last
    // sample is silence.
    const double left = static_cast<double>(c::kSamples - 1 - i) / c::kRate;
    if (left < c::kFadeOut) v *= left / c::kFadeOut;
    const auto s = static_cast<std::int16_t>(std::lround(c::kPeak * 32767 * v));
    const auto u = static_cast<std::uint16_t>(s);
    samples += static_cast<char>(u & 0xFF);  // little-endian, whatever the machine's order
    samples += static_cast<char>(u >> 8);
  }
  const std::string header = speakd::wav::WavHeader({.format_tag = 1,
                                                     .channels = 1,
                                                     .rate = c::kRate,
                                                     .bits = 16,
                                                     .data_bytes = 2 * c::kSamples});
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << header << samples;
  out.close();
  if (!out) {
    std::fprintf(stderr, "make_chime: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
