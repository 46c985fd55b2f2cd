// The double-quoted form of a text as the console shows it: the quoting rule of the plain log
// layout, also used for the request path of the request log and for option defaults in the usage.
#pragma once

#include <string>
#include <string_view>

namespace speakd::util {

// Whether a code point is printable: a letter, mark, number, punctuation or symbol, or the ASCII
// space. Other spaces, controls, format characters, surrogates, private use, noncharacters and the
// unassigned planes are not.
bool IsPrintable(char32_t cp);

// Whether a value must be quoted: true unless it is empty or made only of ASCII letters, digits and
// the characters - . _ / @ ^ +.
bool NeedsQuoting(std::string_view value);

// Returns value in double quotes, with a backslash before '"' and '\', \a \b \t \n \v \f \r for the
// controls 7 to 13, \xhh for other controls below space and for each byte that is not valid UTF-8,
// \uhhhh (\Uhhhhhhhh above U+FFFF) for other non-printable code points, and printable characters,
// non-ASCII ones included, unchanged. The result is valid UTF-8 without control characters.
std::string Quote(std::string_view value);

// Appends value to out bare or quoted, as NeedsQuoting decides.
void AppendValue(std::string& out, std::string_view value);

}  // namespace speakd::util
