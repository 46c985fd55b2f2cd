// Reading application/x-www-form-urlencoded bodies, as the stand-ins receive them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/pairs.h"

namespace speakd::cloudsim {

using FormPairs = util::KeyValuePairs;

// Parses a form body into its pairs, in order: pieces between "&" split at the first "=" (no "=":
// empty value), "+" is a space, %XX a byte; empty pieces are skipped and a malformed escape is kept
// as it is.
FormPairs ParseForm(std::string_view body);

// The first value of `name`, or nullopt when it is missing.
std::optional<std::string> FormValue(const FormPairs& pairs, std::string_view name);

}  // namespace speakd::cloudsim
