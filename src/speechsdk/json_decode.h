// Reading the service's JSON answers into records, with the rules every answer shares: keys match
// without regard to letter case, unknown keys are ignored whatever valid JSON they hold, null
// leaves a field as it is, and a value of the wrong type fails the decoding.
#pragma once

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "speechsdk/error.h"
#include "util/ascii.h"

namespace speechsdk::internal {

using Json = nlohmann::ordered_json;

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

// The length of the JSON number at the front of s, or 0 when s does not start with one.
constexpr std::size_t JsonNumberLength(std::string_view s) {
  std::size_t i = 0;
  const auto digits = [&s, &i] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return 0;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return 0;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return 0;
  }
  return i;
}

// Whether the whole of number, a JSON number, reads as a double only out of range.
inline bool BeyondDoubleRange(std::string_view number) {
#if defined(__cpp_lib_to_chars)
  double value = 0;
  const auto [stop, failure] = std::from_chars(number.data(), number.data() + number.size(), value);
  return failure == std::errc::result_out_of_range && stop == number.data() + number.size();
#else
  // LLVM's C++ library before 17 (the fuzz build's) reads no floating point with from_chars;
  // strtod in the "C" locale, which the process never leaves, is what from_chars stands for.
  const std::string text(number);
  char* stop = nullptr;
  errno = 0;
  (void)std::strtod(text.c_str(), &stop);
  return errno == ERANGE && stop == text.c_str() + text.size();
#endif
}

// The reader refuses numbers beyond the range of double ("number overflow"), though they are valid
// JSON. Inside an object or array such a number is either skipped, under a key no record has, or
// refused as a field of the wrong type, since no field takes a fraction. So each one is replaced by
// a zero of the same length written with an exponent ("1e400" becomes "0e000"): still a fractional
// number for every type rule, and error texts keep their byte positions. nullopt when body holds
// none.
inline std::optional<std::string> TameHugeNumbers(std::string_view body) {
  constexpr std::string_view kNumberChars = "0123456789+-.eE";
  std::optional<std::string> tamed;
  std::size_t depth = 0;
  for (std::size_t i = 0; i < body.size();) {
    const char c = body[i];
    if (c == '"') {  // a text: skipped to its closing quote, escapes included
      for (++i; i < body.size() && body[i] != '"'; i += body[i] == '\\' ? 2 : 1) {
      }
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      if (c == '[' || c == '{') ++depth;
      if ((c == ']' || c == '}') && depth > 0) --depth;
      ++i;
      continue;
    }
    const std::size_t end = std::min(body.find_first_not_of(kNumberChars, i), body.size());
    const std::string_view number = body.substr(i, end - i);
    const std::size_t sign = c == '-' ? 1 : 0;
    if (depth > 0 && JsonNumberLength(number) == number.size() && number.size() >= sign + 3 &&
        BeyondDoubleRange(number)) {
      if (!tamed) tamed.emplace(body);
      tamed->replace(i + sign, number.size() - sign,
                     "0e" + std::string(number.size() - sign - 2, '0'));
    }
    i = end;
  }
  return tamed;
}

// Reads a JSON document the way the decoders need it. Values under the keys a record does not know
// are parsed (they must be valid JSON) but never built, so they cost neither memory nor stack
// however deep they nest. The values of known keys are built, their containers only to a depth of
// kKeptDepth: deeper ones are kept empty, as no type rule looks that far in and a value that
// shallow is always safe to copy.
class AnswerReader : public nlohmann::json_sax<Json> {
 public:
  static constexpr std::size_t kKeptDepth = 8;

  explicit AnswerReader(std::function<bool(std::string_view key)> known)
      : known_(std::move(known)) {}

  // The document's top-level value: an object, null, or the type name of anything else.
  bool is_object() const { return top_ == "object"; }
  bool is_null() const { return top_ == "null"; }
  const std::string& top_type() const { return top_; }
  // The known keys of the object with their values, nulls included, in the order each key first
  // appeared; a key given twice keeps the later value, as a JSON object does.
  std::vector<std::pair<std::string, Json>>& fields() { return fields_; }
  // The reader's error, when the text is not JSON.
  const std::optional<std::string>& error() const { return error_; }

  bool null() override { return Value(Json(nullptr)); }
  bool boolean(bool v) override { return Value(Json(v)); }
  bool number_integer(number_integer_t v) override { return Value(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Value(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return Value(Json(v)); }
  bool string(string_t& v) override { return Value(Json(std::move(v))); }
  bool binary(binary_t& v) override { return Value(Json(std::move(v))); }
  bool start_object(std::size_t) override { return Open(Json::object()); }
  bool start_array(std::size_t) override { return Open(Json::array()); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }

  bool key(string_t& k) override {
    if (skipping_ > 0) return true;
    if (open_.empty()) {  // a key of the top-level object
      key_ = std::move(k);
      keep_ = known_(key_);
    } else {
      inner_key_ = std::move(k);
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

 private:
  // Whether the next value is the top-level one, or the value of a key of the top-level object.
  bool AtTop() const { return top_.empty(); }
  bool AtField() const { return is_object() && open_.empty(); }

  bool Value(Json v) {
    if (skipping_ > 0) return true;
    if (AtTop()) {
      top_ = v.type_name();
    } else if (AtField()) {
      if (keep_) Keep(std::move(v));
    } else {
      Add(std::move(v));
    }
    return true;
  }

  bool Open(Json empty) {
    if (skipping_ > 0) {
      ++skipping_;
    } else if (AtTop()) {
      top_ = empty.type_name();
      if (!is_object()) ++skipping_;  // refused whatever it holds
    } else if (AtField()) {
      if (keep_) {
        value_ = std::move(empty);
        open_.push_back(&value_);
      } else {
        ++skipping_;
      }
    } else if (open_.size() >= kKeptDepth) {
      Add(std::move(empty));
      ++skipping_;
    } else {
      open_.push_back(Add(std::move(empty)));
    }
    return true;
  }

  bool Close() {
    if (skipping_ > 0) {
      --skipping_;
    } else if (!open_.empty()) {
      open_.pop_back();
      if (open_.empty()) Keep(std::move(value_));
    }
    return true;
  }

  // Adds v to the innermost open container of a kept value; the address it has there.
  Json* Add(Json v) {
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    Json& slot = parent[inner_key_];
    slot = std::move(v);
    return &slot;
  }

  void Keep(Json v) {
    const auto [at, added] = positions_.try_emplace(key_, fields_.size());
    if (added) {
      fields_.emplace_back(key_, std::move(v));
    } else {
      fields_[at->second].second = std::move(v);
    }
  }

  std::function<bool(std::string_view)> known_;
  std::string top_;           // type name of the top-level value; empty before it
  std::string key_;           // the top-level object's current key
  bool keep_ = false;         // whether that key is known
  std::string inner_key_;     // the current key inside a kept value
  Json value_;                // the kept value being built
  std::vector<Json*> open_;   // its open containers, outermost first
  std::size_t skipping_ = 0;  // open containers whose contents are skipped
  std::vector<std::pair<std::string, Json>> fields_;
  std::map<std::string, std::size_t, std::less<>> positions_;  // key -> index in fields_
  std::optional<std::string> error_;
};

// Decodes body into a fresh Record called record: decode_field(r, key, value) is called for each
// key that known(key) accepts, in the answer's order, except where the value is null. A body of
// JSON null gives the empty record; anything else that is not an object fails, as does text that
// is not JSON, and so does the first field that decode_field fails.
template <class Record, class Known, class DecodeField>
[[nodiscard]] Result<Record> DecodeObject(std::string_view body, std::string_view record,
                                          Known known, DecodeField decode_field) {
  AnswerReader reader(std::move(known));
  const std::optional<std::string> tamed = TameHugeNumbers(body);
  try {
    (void)Json::sax_parse(tamed ? std::string_view(*tamed) : body, &reader);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error(e.what()));
  }
  if (reader.error()) return std::unexpected(Error(*reader.error()));
  Record r;
  if (reader.is_null()) return r;
  if (!reader.is_object()) {
    return std::unexpected(
        Error("json: cannot decode " + reader.top_type() + " into " + std::string(record)));
  }
  for (const auto& [key, value] : reader.fields()) {
    if (value.is_null()) continue;
    if (const Status ok = decode_field(r, key, value); !ok) return std::unexpected(ok.error());
  }
  return r;
}

// Whether key (letter case ignored) names one of fields.
template <class Record>
bool NamesTextField(TextFields<Record> fields, std::string_view key) {
  return std::ranges::any_of(fields, [key](const auto& field) {
    return speakd::util::EqualsIgnoreCase(key, field.first);
  });
}

}  // namespace speechsdk::internal
