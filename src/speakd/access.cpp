/*
 * Decides whether a request may pass, by comparing the SHA-256 of the presented bearer token with
 * the digest computed once from the configured one. Gate lets the exempt route through first, then
 * asks Admits, and on refusal writes the 401 answer itself, so its caller has nothing to add.
 */
#include "speakd/access.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <optional>

#include "util/ascii.h"

namespace speakd {
namespace {

using Digest = std::array<unsigned char, 32>;

// Fails only when the library cannot allocate; the key then admits nobody.
std::optional<Digest> Sha256(std::string_view text) {
  Digest digest{};
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

constexpr std::string_view kScheme = "Bearer";

}  // namespace

bool ExemptFromAccessKey(std::string_view method, std::string_view path) {
  return method == "GET" && path == "/health";
}

AccessKey::AccessKey(std::string_view token) : digest_(Sha256(token)) {}

bool AccessKey::Admits(std::string_view authorization) const {
  // The scheme's name is without regard to case; one or more spaces part it from the token.
  if (authorization.size() <= kScheme.size() ||
      !util::EqualsIgnoreCase(authorization.substr(0, kScheme.size()), kScheme) ||
      authorization[kScheme.size()] != ' ') {
    return false;
  }
  std::string_view presented = authorization.substr(kScheme.size());
  // With nothing but spaces left, find_first_not_of returns npos; min cuts that to the size, which
  // leaves an empty token to refuse.
  presented.remove_prefix(std::min(presented.find_first_not_of(' '), presented.size()));
  if (presented.empty()) return false;
  const auto digest = Sha256(presented);
  if (!digest || !digest_) return false;
  // The time taken does not depend on where the digests differ, and both are 32 bytes whatever the
  // token's length.
  return CRYPTO_memcmp(digest->data(), digest_->data(), digest->size()) == 0;
}

bool AccessKey::Gate(engine::Context& c) const {
  if (ExemptFromAccessKey(c.Req().method, c.Path()) || Admits(c.GetHeader("Authorization"))) {
    return true;
  }
  c.Header("WWW-Authenticate", R"(Bearer realm="speakd")");
  c.PlainError(401, "unauthorized");
  return false;
}

}  // namespace speakd
