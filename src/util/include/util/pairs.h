// Key-value pairs as query strings and form bodies carry them: "a=1&b=x+y".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/percent.h"

namespace speakd::util {

// Decoded keys and values, in the order they were written; a key may repeat.
using KeyValuePairs = std::vector<std::pair<std::string, std::string>>;

// The pairs of text in their order: the pieces between any of the bytes in separators, each split
// at its first '=' (no '=': an empty value). In keys and values '+' is a space and %XX that byte.
// Empty pieces are skipped. A piece with a malformed escape is left out (Malformed::kFail), or kept
// with that escape as it stands (kKeep).
inline KeyValuePairs SplitPairs(std::string_view text, std::string_view separators,
                                Malformed malformed) {
  KeyValuePairs pairs;
  while (!text.empty()) {
    const std::size_t end = text.find_first_of(separators);
    const std::string_view piece = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    auto key = PercentDecode(piece.substr(0, eq), Plus::kSpace, malformed);
    auto value =
        PercentDecode(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1),
                      Plus::kSpace, malformed);
    if (key && value) pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return pairs;
}

// The first value of key in pairs, or nullopt when there is none. The view points into pairs.
inline std::optional<std::string_view> FirstValue(const KeyValuePairs& pairs,
                                                  std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return std::nullopt;
}

}  // namespace speakd::util
