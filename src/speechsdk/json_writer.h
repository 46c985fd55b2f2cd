// A compact JSON writer for request bodies: one object of text and integer fields, in the order
// given, with no white space and no final newline.
//
// Texts are escaped as util/json_string.h says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "util/json_string.h"

namespace speechsdk::internal {

struct JSONField {
  std::string_view key;
  std::variant<std::string_view, std::int32_t> value;
};

// The object of the fields. Its exact length is worked out first and reserved once, so a large
// text (the Base64 audio) is copied into the result once and never reallocated.
std::string WriteJSONObject(std::span<const JSONField> fields);

using speakd::util::AppendJSONString;
using speakd::util::JSONStringSize;

}  // namespace speechsdk::internal
