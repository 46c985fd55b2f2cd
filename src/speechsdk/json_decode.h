// Reading the service's JSON answers into records, with the rules every answer shares: keys match
// without regard to letter case, unknown keys are ignored, null leaves a field as it is, and a
// value of the wrong type fails the decoding.
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "speechsdk/error.h"
#include "util/ascii.h"

namespace speechsdk::internal {

using Json = nlohmann::ordered_json;  // keeps the answer's key order, so later keys win

// The error for a value of the wrong type under record.key.
inline Error WrongType(const Json& value, std::string_view record, std::string_view key,
                       std::string_view type) {
  return Error(std::string("json: cannot decode ") + value.type_name() + " into " +
               std::string(record) + "." + std::string(key) + " of type " + std::string(type));
}

// The text fields of a record: each wire key with the member it fills.
template <class Record>
using TextFields = std::span<const std::pair<std::string_view, std::string Record::*>>;

// Fills the text field of r whose key is key (letter case ignored) from value. A key that names
// no field and a null value change nothing; any other value that is not text fails.
template <class Record>
[[nodiscard]] Status DecodeTextField(Record& r, TextFields<Record> fields, std::string_view record,
                                     std::string_view key, const Json& value) {
  for (const auto& [name, member] : fields) {
    if (!speakd::util::EqualsIgnoreCase(key, name)) continue;
    if (value.is_string()) {
      r.*member = value.get<std::string>();
    } else if (!value.is_null()) {
      return std::unexpected(WrongType(value, record, name, "string"));
    }
    break;
  }
  return {};
}

// Decodes body into a fresh Record called record: decode_field(r, key, value) is called for each
// key of the object in the answer's order, except where the value is null. A body of JSON null
// gives the empty record; anything else that is not an object fails, as does text that is not
// JSON, and so does the first field that decode_field fails.
template <class Record, class DecodeField>
[[nodiscard]] Result<Record> DecodeObject(std::string_view body, std::string_view record,
                                          DecodeField decode_field) {
  Json json;
  try {
    json = Json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error(e.what()));
  }
  Record r;
  if (json.is_null()) return r;
  if (!json.is_object()) {
    return std::unexpected(Error(std::string("json: cannot decode ") + json.type_name() + " into " +
                                 std::string(record)));
  }
  for (const auto& [key, value] : json.items()) {
    if (value.is_null()) continue;
    if (const Status ok = decode_field(r, key, value); !ok) return std::unexpected(ok.error());
  }
  return r;
}

}  // namespace speechsdk::internal
