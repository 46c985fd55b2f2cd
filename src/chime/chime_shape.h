// The shape of the packaged chime, shared by the program that writes it and its test.
#pragma once

#include <cstdint>

namespace speakd::chime {

inline constexpr std::uint32_t kRate = 22050;  // samples per second, mono, 16 bits
inline constexpr double kLength = 0.6;         // seconds
inline constexpr std::uint32_t kSamples = 13230;  // kLength * kRate
static_assert(kSamples == static_cast<std::uint32_t>(kLength * kRate + 0.5));

// E5, then C5 a major third below, 0.2 s later.
inline constexpr double kFirstHz = 659.25;
inline constexpr double kSecondHz = 523.25;
inline constexpr double kSecondAt = 0.2;

inline constexpr double kAttack = 0.008;   // seconds to each tone's peak
inline constexpr double kDecay = 0.15;     // seconds for a tone to fall to 1/e
inline constexpr double kFadeOut = 0.03;   // seconds of the final fade to silence
inline constexpr double kPeak = 0.45;      // of full scale: present, not loud

}  // namespace speakd::chime
