/*
 * Splits a request target into a decoded path, a raw path and a raw query, and breaks queries into
 * pairs. ParseTarget cuts at the first '?' and turns to PathOfAbsoluteUrl only when the rest is
 * neither "*" nor starts with '/'.
 */
#include "engine/uri.h"

#include "util/pairs.h"
#include "util/percent.h"

namespace speakd::engine {
namespace {

bool IsSchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// For "scheme://authority/path" returns the path ("" when there is none); nullopt otherwise.
std::optional<std::string_view> PathOfAbsoluteUrl(std::string_view s) {
  const std::size_t colon = s.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(s[i], i == 0)) return std::nullopt;
  }
  std::string_view rest = s.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  const std::size_t slash = rest.find('/');
  return slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
}

}  // namespace

std::optional<Target> ParseTarget(std::string_view target) {
  std::string_view raw_path = target;
  std::string_view raw_query;
  if (const std::size_t q = target.find('?'); q != std::string_view::npos) {
    raw_path = target.substr(0, q);
    raw_query = target.substr(q + 1);
  }
  if (raw_path != "*" && !raw_path.starts_with('/')) {
    const auto path = PathOfAbsoluteUrl(raw_path);
    if (!path) return std::nullopt;
    raw_path = *path;
  }
  // Decoding follows the split, so "/a%3Fb?c" keeps "/a?b" as its path and "c" as its query.
  auto path = util::PercentDecode(raw_path, util::Plus::kItself);
  if (!path) return std::nullopt;
  Target t;
  t.path = std::move(*path);
  t.raw_path = raw_path;
  t.raw_query = raw_query;
  return t;
}

QueryPairs ParseQuery(std::string_view query) {
  return util::SplitPairs(query, "&;", util::Malformed::kFail);
}

}  // namespace speakd::engine
