/*
 * Writes the queue's status and a stop's counts as compact JSON, appended piece by piece to a
 * string in a fixed key order. Keys and texts of the status go through util::AppendJSONString,
 * which adds the quotes and escapes; braces, commas and numbers are appended as they are, so each
 * step has to leave the commas right for the next.
 */
#include "speakd/status_json.h"

#include <chrono>

#include "logger/format.h"
#include "util/json_string.h"

namespace speakd {
namespace {

void AppendKey(std::string& out, std::string_view key) {
  util::AppendJSONString(out, key);
  out += ':';
}

// "text", "priority" and "source" of an entry, without the braces.
void AppendEntryFields(std::string& out, const QueueEntry& e) {
  AppendKey(out, "text");
  util::AppendJSONString(out, e.text);
  out += ',';
  AppendKey(out, "priority");
  util::AppendJSONString(out, PriorityName(e.priority));
  out += ',';
  AppendKey(out, "source");
  util::AppendJSONString(out, SourceName(e.source));
}

// The zero offset gives UTC: 2026-12-29T07:00:00Z, without the fraction of a second.
void AppendTime(std::string& out, std::chrono::system_clock::time_point t) {
  util::AppendJSONString(out, log::FormatTime(t, std::chrono::seconds::zero()));
}

}  // namespace

std::string StatusJSON(const QueueStatus& status) {
  std::string out = "{";
  AppendKey(out, "speaking");
  // The key is there when idle too, with null as its value.
  if (status.speaking) {
    out += '{';
    AppendEntryFields(out, *status.speaking);
    out += ',';
    AppendKey(out, "since");
    AppendTime(out, status.speaking->since);
    out += '}';
  } else {
    out += "null";
  }
  out += ',';
  AppendKey(out, "waiting");
  out += '[';
  for (std::size_t i = 0; i < status.waiting.size(); ++i) {
    if (i > 0) out += ',';
    out += '{';
    // No since here: that time is only meaningful for the text being spoken.
    AppendEntryFields(out, status.waiting[i]);
    out += '}';
  }
  out += "],";
  AppendKey(out, "spoken");
  out += std::to_string(status.spoken);
  out += ',';
  AppendKey(out, "failed");
  out += std::to_string(status.failed);
  out += ',';
  // Asks whether there is a count, not whether it is above zero: a count of 0 is written, and
  // without one the key is left out.
  if (status.fallbacks) {
    AppendKey(out, "fallbacks");
    out += std::to_string(*status.fallbacks);
    out += ',';
  }
  AppendKey(out, "started");
  AppendTime(out, status.started);
  out += '}';
  return out;
}

std::string StopCountsJSON(const StopCounts& counts) {
  return "{\"stopped\":" + std::to_string(counts.stopped) +
         ",\"cancelled\":" + std::to_string(counts.cancelled) + "}";
}

}  // namespace speakd
