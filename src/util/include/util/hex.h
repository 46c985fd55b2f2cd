// Hexadecimal digits: encoding bytes and numbers, and reading one digit back.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace speakd::util {

enum class HexCase { kLower, kUpper };

// The digit for the low four bits of nibble.
constexpr char HexDigit(unsigned nibble, HexCase letters = HexCase::kLower) {
  constexpr std::string_view kLower = "0123456789abcdef";
  constexpr std::string_view kUpper = "0123456789ABCDEF";
  return (letters == HexCase::kLower ? kLower : kUpper)[nibble & 0xFu];
}

// The value of a hexadecimal digit of either case, or -1 when c is not one.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the lowest 4 * digits bits of value as exactly `digits` digits, most significant first.
inline void AppendHex(std::string& out, std::uint32_t value, int digits,
                      HexCase letters = HexCase::kLower) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out += HexDigit(value >> shift, letters);
  }
}

// Appends two digits for each byte, in order.
inline void AppendHexBytes(std::string& out, std::span<const unsigned char> bytes,
                           HexCase letters = HexCase::kLower) {
  for (const unsigned char b : bytes) {
    out += HexDigit(b >> 4u, letters);
    out += HexDigit(b, letters);
  }
}

inline std::string HexEncode(std::span<const unsigned char> bytes,
                             HexCase letters = HexCase::kLower) {
  std::string out;
  out.reserve(2 * bytes.size());
  AppendHexBytes(out, bytes, letters);
  return out;
}

inline std::string HexEncode(std::string_view bytes, HexCase letters = HexCase::kLower) {
  return HexEncode(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
                   letters);
}

}  // namespace speakd::util
