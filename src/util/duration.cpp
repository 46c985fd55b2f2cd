#include "util/duration.h"

#include <cstdint>
#include <limits>
#include <optional>

namespace speakd {
namespace {

using std::chrono::milliseconds;

struct Unit {
  std::string_view name;
  std::int64_t ms;
  int rank;  // groups come in falling rank: largest unit first, each once
};
constexpr Unit kSeconds = {"s", 1'000, 2};
// "ms" before "m", so that it is matched whole.
constexpr Unit kUnits[] = {{"h", 3'600'000, 4}, {"ms", 1, 1}, {"m", 60'000, 3}, kSeconds};

constexpr std::int64_t kMaxMs = std::chrono::duration_cast<milliseconds>(kMaxDuration).count();

// Takes the leading digits of text; nullopt when there are none. A number past kMaxMs is kept at
// kMaxMs + 1, which is too long in any unit and cannot overflow.
std::optional<std::int64_t> TakeNumber(std::string_view& text) {
  std::size_t n = 0;
  std::int64_t value = 0;
  for (; n < text.size() && text[n] >= '0' && text[n] <= '9'; ++n) {
    value = value > kMaxMs ? kMaxMs + 1 : value * 10 + (text[n] - '0');
  }
  if (n == 0) return std::nullopt;
  text.remove_prefix(n);
  return value;
}

// Takes the unit at the start of text; nullptr when there is none.
const Unit* TakeUnit(std::string_view& text) {
  for (const Unit& u : kUnits) {
    if (!text.starts_with(u.name)) continue;
    text.remove_prefix(u.name.size());
    return &u;
  }
  return nullptr;
}

}  // namespace

std::expected<Duration, std::string> ParseDuration(std::string_view text) {
  const auto fail = [](std::string why) { return std::unexpected(std::move(why)); };
  const std::string malformed = "must be a duration such as 90s, 2m or 1m30s";
  const std::string too_long = "must be at most " + std::to_string(kMaxDuration.count()) + "h";
  if (text.empty()) return fail(malformed);

  std::string_view rest = text;
  std::int64_t total = 0;
  int last_rank = std::numeric_limits<int>::max();
  while (!rest.empty()) {
    const auto number = TakeNumber(rest);
    if (!number) return fail(malformed);
    const Unit* unit = TakeUnit(rest);
    if (unit == nullptr) {
      // Only a number alone may go without its unit: seconds.
      if (!rest.empty() || last_rank != std::numeric_limits<int>::max()) return fail(malformed);
      unit = &kSeconds;
    }
    if (unit->rank >= last_rank) return fail(malformed);
    last_rank = unit->rank;
    // Each group and the total stay at most kMaxMs + 1 before the next step: nothing overflows.
    if (*number > kMaxMs / unit->ms) return fail(too_long);
    total += *number * unit->ms;
    if (total > kMaxMs) return fail(too_long);
  }
  if (total == 0) return fail("must be more than zero");
  return Duration{.length = milliseconds(total), .text = std::string(text)};
}

}  // namespace speakd
