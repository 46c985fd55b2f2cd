// Lengths of time in settings: "90s", "2m", "1m30s", "1500ms", or a plain number of seconds.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace speakd {

// A length of time and the text it was read from, which messages repeat as the operator wrote it.
struct Duration {
  std::chrono::milliseconds length{0};
  std::string text;
};

// The longest duration accepted: beyond it a deadline computed from the clock could overflow.
inline constexpr std::chrono::hours kMaxDuration{1'000'000};

// A plain decimal integer is seconds; otherwise one or more groups of digits and a unit, the units
// h, m, s and ms, each at most once and largest first ("1h30m", "2m5s", "250ms"). No sign, no
// spaces, no fractions. The total must be more than zero and at most kMaxDuration.
// Errors: "must be a duration such as 90s, 2m or 1m30s", "must be more than zero",
// "must be at most 1000000h".
[[nodiscard]] std::expected<Duration, std::string> ParseDuration(std::string_view text);

}  // namespace speakd
