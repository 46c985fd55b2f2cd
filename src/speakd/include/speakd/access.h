// The access key (SPEAKD_ACCESS_TOKEN): once set, every request but GET /health must carry it as
// "Authorization: Bearer <token>"; any other is answered 401 "unauthorized" before it is routed,
// so that it speaks nothing and changes no queue.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.h"

namespace speakd {

// Whether a request may come without the key: a health check is for monitors that hold none.
bool ExemptFromAccessKey(std::string_view method, std::string_view path);

class AccessKey {
 public:
  // token must not be empty. Only its digest is kept.
  explicit AccessKey(std::string_view token);

  // Whether an Authorization header's value presents the token. Compared in constant time, as
  // digests, so that neither the token's bytes nor its length show in how long it takes.
  bool Admits(std::string_view authorization) const;

  // The engine's gate: true for an exempt request or one with the token; else the 401 answer is
  // written into c and false returned.
  bool Gate(engine::Context& c) const;

 private:
  std::optional<std::array<unsigned char, 32>> digest_;  // none: the digest failed, nobody passes
};

}  // namespace speakd
