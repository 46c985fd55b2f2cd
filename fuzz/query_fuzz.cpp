// The query parser and the request-target parser: any bytes, no crash; every decoded pair is
// found again by its key, and a decoded path is never longer than the raw one.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/uri.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto pairs = speakd::engine::ParseQuery(input);
  for (const auto& [key, value] : pairs) {
    if (!speakd::engine::FirstValue(pairs, key)) std::abort();
  }
  if (const auto t = speakd::engine::ParseTarget(input)) {
    if (t->path.size() > t->raw_path.size() || t->raw_query.size() > input.size()) std::abort();
  }
  return 0;
}
