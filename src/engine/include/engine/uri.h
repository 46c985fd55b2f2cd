// The request target and its query string, taken apart as routing and handlers see them. Pure
// functions without I/O or Boost, so the fuzz targets take them alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/pairs.h"

namespace speakd::engine {

// A request target split into its parts.
struct Target {
  std::string path;       // decoded: each %XX is that byte; '+' stays '+'
  std::string raw_path;   // as sent (for an absolute URL: the part after the authority)
  std::string raw_query;  // everything after the first '?', undecoded; empty when none
};

// Splits and decodes a request target: "/path?query", "*", or an absolute URL
// "scheme://authority/path?query". Returns nullopt for any other form and for a path with a
// malformed escape ('%' not followed by two hexadecimal digits).
std::optional<Target> ParseTarget(std::string_view target);

// The pairs of a query string in their order. Pairs are separated by '&' or ';' and split at the
// first '='; in keys and values '+' is a space and %XX that byte. A pair with a malformed escape
// is left out, and so are empty pairs. Bytes are kept as they are: the result need not be UTF-8.
using QueryPairs = util::KeyValuePairs;
QueryPairs ParseQuery(std::string_view query);

// The first value of key in pairs, or nullopt when there is none.
using util::FirstValue;

}  // namespace speakd::engine
