// Texts of operating-system errors as our messages show them: "open /tmp/x: permission denied".
#pragma once

#include <string>
#include <system_error>

namespace speakd::util {

// text with its first letter in lower case (ASCII).
inline std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// The system's reason for errno value err, starting in lower case: "permission denied".
inline std::string SystemReason(int err) {
  return LowerFirst(std::generic_category().message(err));
}

}  // namespace speakd::util
