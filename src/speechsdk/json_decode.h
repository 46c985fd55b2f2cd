// Reading the service's JSON answers into records, with the rules every answer shares: keys match
// without regard to letter case, unknown keys are ignored, null leaves a field as it is, and a
// value of the wrong type fails the decoding.
#pragma once

#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "speechsdk/error.h"

namespace speechsdk::internal {

using Json = nlohmann::ordered_json;  // keeps the answer's key order, so later keys win

// ASCII case-insensitive equality of two keys.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Parses body as a JSON object for the record called record. JSON null gives nullopt (the record
// stays empty); anything else that is not an object fails, as does text that is not JSON.
inline Result<std::optional<Json>> ParseObject(std::string_view body, std::string_view record) {
  Json json;
  try {
    json = Json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error(e.what()));
  }
  if (json.is_null()) return std::optional<Json>();
  if (!json.is_object()) {
    return std::unexpected(Error(std::string("json: cannot decode ") + json.type_name() + " into " +
                                 std::string(record)));
  }
  return std::optional<Json>(std::move(json));
}

// The error for a value of the wrong type under record.key.
inline Error WrongType(const Json& value, std::string_view record, std::string_view key,
                       std::string_view type) {
  return Error(std::string("json: cannot decode ") + value.type_name() + " into " +
               std::string(record) + "." + std::string(key) + " of type " + std::string(type));
}

}  // namespace speechsdk::internal
