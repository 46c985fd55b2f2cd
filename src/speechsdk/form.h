// Form bodies (application/x-www-form-urlencoded) as the cloud speech service reads them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "util/percent.h"

namespace speechsdk::internal {

inline constexpr std::string_view kFormContentType =
    "application/x-www-form-urlencoded; charset=UTF-8";

using FormValue = std::variant<std::string, double>;

// name=value pairs in ascending byte order of their names, joined with "&". A space becomes "+",
// bytes other than letters, digits and "-_.~" become %XX (uppercase hex).
std::string EncodeForm(const std::map<std::string, FormValue>& params);

// The shortest text that reads back to v: plain below one million ("5", "123456", "0.25"), exponent
// form from there on ("1e+06", "2.147483647e+09") and below 0.0001 ("1e-05").
std::string FormatNumber(double v);

// The form escaping of one name or value: percent-encoding with a space as "+".
inline std::string FormEscape(std::string_view s) {
  return speakd::util::PercentEncode(s, speakd::util::Space::kPlus);
}

}  // namespace speechsdk::internal
