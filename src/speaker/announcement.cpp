/*
 * Maps priorities and sources to their lower-case names, and a priority's name back to its value.
 */
#include "speaker/announcement.h"

namespace speakd {

std::string_view PriorityName(Priority p) {
  switch (p) {
    case Priority::normal:
      return "normal";
    case Priority::alert:
      return "alert";
    case Priority::low:
      return "low";
  }
  // Reached only by a value that is none of the enumerators; the switch has no default, so
  // compilers can warn when a new one is not handled.
  return "normal";
}

std::string_view SourceName(Source s) {
  switch (s) {
    case Source::http:
      return "http";
    case Source::mqtt:
      return "mqtt";
  }
  return "http";
}

std::expected<Priority, std::string> ParsePriority(std::string_view value) {
  if (value.empty() || value == "normal") return Priority::normal;
  if (value == "alert") return Priority::alert;
  if (value == "low") return Priority::low;
  // Names match exactly, so "Alert" ends here.
  return std::unexpected(std::string("priority must be alert, normal or low"));
}

}  // namespace speakd
