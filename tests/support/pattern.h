// Regular expressions (ECMAScript syntax) for the tests' checks of logs, names and answers.
// std::regex costs seconds of compile time in every file that uses it, in every build; it is
// compiled here once and the tests use this instead.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace speakd::testing {

class Pattern {
 public:
  explicit Pattern(const std::string& ecmascript);
  ~Pattern();
  Pattern(Pattern&&) noexcept;
  Pattern& operator=(Pattern&&) noexcept;

  // Whether the whole text matches.
  [[nodiscard]] bool Matches(std::string_view text) const;
  // The groups (from the first) of a match of the whole text; nothing when it does not match.
  [[nodiscard]] std::optional<std::vector<std::string>> Groups(std::string_view text) const;
  // What follows the first match within the text; nothing when there is none.
  [[nodiscard]] std::optional<std::string> After(std::string_view text) const;
  // Every match within the text, whole, in order.
  [[nodiscard]] std::vector<std::string> FindAll(std::string_view text) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

// Whether the whole text matches the pattern.
[[nodiscard]] bool FullMatch(std::string_view text, const std::string& ecmascript);

}  // namespace speakd::testing
