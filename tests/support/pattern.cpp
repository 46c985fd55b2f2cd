/*
 * Wraps std::regex behind a pointer: the constructor compiles the expression, the queries run it
 * over the caller's text and return copies that outlive it.
 */
#include "support/pattern.h"

#include <regex>

namespace speakd::testing {

struct Pattern::Compiled {
  std::regex re;
};

// Throws std::regex_error on a malformed expression.
Pattern::Pattern(const std::string& ecmascript)
    : compiled_(std::make_unique<Compiled>(Compiled{std::regex(ecmascript)})) {}
// Defined here because unique_ptr can delete Compiled only where it is complete.
Pattern::~Pattern() = default;
// Leaves the source's compiled_ null, so assign to it before querying it again.
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;

bool Pattern::Matches(std::string_view text) const {
  return std::regex_match(text.begin(), text.end(), compiled_->re);
}

std::optional<std::vector<std::string>> Pattern::Groups(std::string_view text) const {
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(text.begin(), text.end(), m, compiled_->re)) return std::nullopt;
  std::vector<std::string> groups;
  // A group that took no part stays as an empty string: (a)|(b) on "b" gives {"", "b"}.
  for (std::size_t i = 1; i < m.size(); ++i) groups.push_back(m[i].str());
  return groups;
}

std::optional<std::string> Pattern::After(std::string_view text) const {
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(text.begin(), text.end(), m, compiled_->re)) return std::nullopt;
  // Empty, not nullopt, when the match ends the text.
  return m.suffix().str();
}

std::vector<std::string> Pattern::FindAll(std::string_view text) const {
  std::vector<std::string> found;
  using Iterator = std::regex_iterator<std::string_view::const_iterator>;
  // Matches never overlap: aa finds two in "aaaa".
  for (Iterator it(text.begin(), text.end(), compiled_->re); it != Iterator(); ++it) {
    found.push_back(it->str());
  }
  return found;
}

bool FullMatch(std::string_view text, const std::string& ecmascript) {
  return Pattern(ecmascript).Matches(text);
}

}  // namespace speakd::testing
