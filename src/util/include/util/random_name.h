// Names nobody can guess, for files made in shared directories.
#pragma once

#include <openssl/rand.h>

#include <expected>
#include <string>

#include "util/hex.h"

namespace speakd::util {

// 32 lowercase hexadecimal digits from the system's cryptographic random source, or why that
// source failed. Whoever includes this links OpenSSL's crypto library.
[[nodiscard]] inline std::expected<std::string, std::string> RandomName() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return std::unexpected(std::string("random source failed"));
  }
  return HexEncode(bytes);
}

}  // namespace speakd::util
