// The process-wide levelled logger. Records go to standard error; the threshold is info, so debug
// and trace records are dropped. A record's message is its operands joined by single spaces:
//
//   log::Info("tts content:", text);
//   log::Error("sdk::TextToSpeech error:", err.Text(), "content:", text);
//   log::Fatal("start server error:", err.Text());  // does not return
//
// An operand is a text (anything convertible to std::string_view), a value with a Text() or what()
// member giving a text, a char, a bool ("true"/"false") or a number in decimal.
//
// Each record is formatted whole (format.h) and handed to standard error in one write(2) while the
// logger's lock is held, so records from different threads never interleave. The layout is chosen
// on the first record: the terminal layout if standard error is a terminal, else the plain one.
// All functions are safe to call from any thread.
#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include "logger/format.h"

namespace speakd::log {

// Writes one record with this message if level is at or above the threshold. A record that cannot
// be formatted is replaced by "Failed to obtain reader, <reason>"; a failed write is reported as
// "Failed to write to log, <reason>", both on standard error.
void Write(Level level, std::string_view message);

// Writes a fatal record and ends the process at once with status 1, without any clean-up.
[[noreturn]] void WriteFatal(std::string_view message);

// Writes a panic record, then throws std::runtime_error with the message.
[[noreturn]] void WritePanic(std::string_view message);

enum class Layout { kUndecided, kPlain, kTerminal };

// Tests only: fixes the layout, or with kUndecided lets the next record choose it again.
void SetLayoutForTesting(Layout layout);

namespace detail {

template <typename T>
concept HasText = requires(const T& v) {
  { v.Text() } -> std::convertible_to<std::string_view>;
};
template <typename T>
concept HasWhat = requires(const T& v) {
  { v.what() } -> std::convertible_to<std::string_view>;
};

template <typename T>
void AppendOperand(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char>) {
    out += v;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out += std::string_view(v);
  } else if constexpr (HasText<T>) {
    out += std::string_view(v.Text());
  } else if constexpr (HasWhat<T>) {
    out += std::string_view(v.what());
  } else if constexpr (std::is_arithmetic_v<T>) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  } else {
    static_assert(!sizeof(T),
                  "a log operand must be a text, have Text() or what(), or be a number");
  }
}

template <typename... Args>
std::string Join(const Args&... args) {
  std::string out;
  bool first = true;
  ((out += first ? "" : " ", first = false, AppendOperand(out, args)), ...);
  return out;
}

}  // namespace detail

template <typename... Args>
[[noreturn]] void Panic(const Args&... args) {
  WritePanic(detail::Join(args...));
}
template <typename... Args>
[[noreturn]] void Fatal(const Args&... args) {
  WriteFatal(detail::Join(args...));
}
template <typename... Args>
void Error(const Args&... args) {
  Write(Level::kError, detail::Join(args...));
}
template <typename... Args>
void Warning(const Args&... args) {
  Write(Level::kWarning, detail::Join(args...));
}
template <typename... Args>
void Info(const Args&... args) {
  Write(Level::kInfo, detail::Join(args...));
}
// Below the threshold: the operands are not even joined.
template <typename... Args>
void Debug(const Args&...) {}
template <typename... Args>
void Trace(const Args&...) {}

}  // namespace speakd::log
