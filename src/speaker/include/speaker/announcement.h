// What the announcement queue takes and tells: one text with its voice, its priority and where it
// came from, the queue's view for a status page, and the counts a stop or a clear answers with.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speaker/voice.h"

namespace speakd {

// normal: behind every text already waiting. alert: ahead of every waiting normal and low text
// (behind earlier alerts), and it interrupts a normal or low text being spoken, which is spoken
// again whole afterwards (one spoken in pieces: from the piece interrupted on). low: only when
// nothing is spoken or waiting, else refused at once.
enum class Priority { normal, alert, low };
enum class Source { http, mqtt };

// "normal", "alert", "low" / "http", "mqtt".
std::string_view PriorityName(Priority p);
std::string_view SourceName(Source s);
// The lower-case names as written; an empty value counts as absent (normal). Else the error
// "priority must be alert, normal or low".
[[nodiscard]] std::expected<Priority, std::string> ParsePriority(std::string_view value);

struct Announcement {
  std::string text;
  SpeakerVoice voice;
  Priority priority = Priority::normal;
  Source source = Source::http;
  bool chime = true;  // the chime before it, when one is set
};

// At most this many texts wait, from every source together.
inline constexpr std::size_t kMaxWaiting = 10000;

// The texts a caller is told when the queue, not the speaking, decided.
inline constexpr std::string_view kFullText = "too many texts waiting";               // 503
inline constexpr std::string_view kBusyText = "busy: another text is being spoken";   // 409
inline constexpr std::string_view kStoppedText = "stopped";      // 409: POST /stop, or /clear's current
inline constexpr std::string_view kCancelledText = "cancelled";  // 409: dropped by POST /clear

struct QueueEntry {
  std::string text;
  Priority priority = Priority::normal;
  Source source = Source::http;
  std::chrono::system_clock::time_point since;  // when it began to be spoken (the speaking one)
};

struct QueueStatus {
  std::optional<QueueEntry> speaking;  // nothing when idle
  std::vector<QueueEntry> waiting;     // in the order they will be spoken
  std::uint64_t spoken = 0;            // texts spoken whole since the start
  std::uint64_t failed = 0;            // texts that failed, were stopped or cancelled
  // Of the texts spoken, those the local voice spoke (the cloud being away); nothing when there is
  // no local voice.
  std::optional<std::uint64_t> fallbacks;
  std::chrono::system_clock::time_point started;  // when the service started
};

struct StopCounts {
  int stopped = 0;    // 1 when a text was being spoken and was stopped, else 0
  int cancelled = 0;  // the waiting texts dropped (POST /clear only)
};

}  // namespace speakd
