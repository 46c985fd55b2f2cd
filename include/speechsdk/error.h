// Error values of the speech client library.
//
// Every fallible operation returns std::expected<T, Error> and is marked [[nodiscard]] (an alias
// cannot carry the attribute, so each function does). An Error carries the human-readable text
// (UTF-8, possibly Chinese) that callers log or show; errors are passed up unchanged. Two Errors
// compare equal only when one is a copy of the other, so a shared value such as
// speechsdk::voice::ErrTextTooLong is recognised by identity, never by its text.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace speechsdk {

class Error {
 public:
  explicit Error(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}

  const std::string& Text() const { return *text_; }

  // Identity, not text: true only for copies of the same error value.
  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }

 private:
  std::shared_ptr<const std::string> text_;
};

template <class T>
using Result = std::expected<T, Error>;

// Success without a value.
using Status = std::expected<void, Error>;

}  // namespace speechsdk
