#include "engine/uri.h"

namespace speakd::engine {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes, and '+' as a space when plus_is_space. False on a malformed escape.
bool Unescape(std::string_view in, bool plus_is_space, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      const int hi = HexValue(in[i + 1]);
      const int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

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
  Target t;
  if (!Unescape(raw_path, false, t.path)) return std::nullopt;
  t.raw_path = raw_path;
  t.raw_query = raw_query;
  return t;
}

QueryPairs ParseQuery(std::string_view query) {
  QueryPairs pairs;
  std::string key;
  std::string value;
  while (!query.empty()) {
    const std::size_t end = query.find_first_of("&;");
    const std::string_view pair = query.substr(0, end);
    query.remove_prefix(end == std::string_view::npos ? query.size() : end + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string_view raw_key = pair.substr(0, eq);
    const std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (!Unescape(raw_key, true, key) || !Unescape(raw_value, true, value)) continue;
    pairs.emplace_back(key, value);
  }
  return pairs;
}

std::optional<std::string_view> FirstValue(const QueryPairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return std::nullopt;
}

}  // namespace speakd::engine
