// Texts of operating-system errors as the service shows them to callers.
#pragma once

#include <cctype>
#include <cstring>
#include <string>

namespace speakd {

// The system's reason for errno value err, starting in lower case ("permission denied").
inline std::string SystemReason(int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

}  // namespace speakd
