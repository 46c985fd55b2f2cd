/*
 * Turns a map of text and number values into one form body. Numbers become text first, then names
 * and values alike are escaped, so the "+" of an exponent goes out as %2B.
 */
#include "form.h"

#include <charconv>
#include <cstdlib>
#include <string>

namespace speechsdk::internal {

std::string FormatNumber(double v) {
  char buf[64];
  // The shortest scientific form tells the decimal exponent of the shortest round-trip digits.
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  // Copied out because the fixed form below overwrites buf.
  const std::string scientific(buf, sci.ptr);
  const auto e = scientific.find('e');
  if (e == std::string::npos) return scientific;  // inf or nan
  const int exponent = std::atoi(scientific.c_str() + e + 1);
  // 999999 is 9.99999e+05 and goes on to the fixed form; 1e6 has exponent 6 and returns here.
  if (exponent < -4 || exponent >= 6) return scientific;
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

std::string EncodeForm(const std::map<std::string, FormValue>& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    // Even an empty name leaves "=" in out, so only the first pair lacks "&".
    if (!out.empty()) out += '&';
    out += FormEscape(name);
    out += '=';
    if (const auto* text = std::get_if<std::string>(&value)) {
      out += FormEscape(*text);
    } else {
      out += FormEscape(FormatNumber(std::get<double>(value)));
    }
  }
  return out;
}

}  // namespace speechsdk::internal
