// A compact JSON writer for request bodies: one object of text and integer fields, in the order
// given, with no white space and no final newline.
//
// Texts are escaped in exactly one way, the one the recognition endpoint is sent:
//   \" and \\ for the quote and the backslash,
//   \u003c, \u003e and \u0026 for <, > and &,
//   \u2028 and \u2029 for U+2028 and U+2029,
//   \n, \r and \t for newline, carriage return and tab,
//   \u00xx, with lowercase hexadecimal digits, for the other characters below U+0020,
//   \ufffd for each byte that is not valid UTF-8 (as util/utf8.h decodes it).
// Every other character, non-ASCII ones and DEL included, is written unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace speechsdk::internal {

struct JSONField {
  std::string_view key;
  std::variant<std::string_view, std::int32_t> value;
};

// The object of the fields. Its exact length is worked out first and reserved once, so a large
// text (the Base64 audio) is copied into the result once and never reallocated.
std::string WriteJSONObject(std::span<const JSONField> fields);

// Appends text as a JSON string, quotes included.
void AppendJSONString(std::string& out, std::string_view text);

// The number of bytes AppendJSONString appends for text.
std::size_t JSONStringSize(std::string_view text);

}  // namespace speechsdk::internal
