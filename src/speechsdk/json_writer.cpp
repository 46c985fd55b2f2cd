#include "json_writer.h"

#include <charconv>

namespace speechsdk::internal {
namespace {

// The decimal digits of v in buf; returns their length.
std::size_t FormatInt(std::int32_t v, char (&buf)[12]) {
  // The longest value, -2147483648, takes 11 characters, so the conversion always fits. No NUL is
  // written; callers need the length.
  return static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
}

}  // namespace

std::string WriteJSONObject(std::span<const JSONField> fields) {
  char digits[12];
  // Three fields need 2 + 2 bytes here. The empty case is separate because size() - 1 would wrap
  // around.
  std::size_t size = 2 + (fields.empty() ? 0 : fields.size() - 1);  // braces and commas
  for (const JSONField& f : fields) {
    size += JSONStringSize(f.key) + 1;
    if (const auto* text = std::get_if<std::string_view>(&f.value)) {
      size += JSONStringSize(*text);
    } else {
      size += FormatInt(std::get<std::int32_t>(f.value), digits);
    }
  }

  std::string out;
  out.reserve(size);
  out += '{';
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    AppendJSONString(out, fields[i].key);
    out += ':';
    if (const auto* text = std::get_if<std::string_view>(&fields[i].value)) {
      AppendJSONString(out, *text);
    } else {
      // Arguments are evaluated before append runs, so digits is filled by the time it is read.
      out.append(digits, FormatInt(std::get<std::int32_t>(fields[i].value), digits));
    }
  }
  out += '}';
  return out;
}

}  // namespace speechsdk::internal
