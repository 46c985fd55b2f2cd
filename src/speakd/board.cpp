/*
 * Holds the volume set over the broker in an atomic and the last error's text under a mutex, so
 * setting, speaking and reporting may overlap. The state JSON joins both with the queue status its
 * caller passes in.
 */
#include "speakd/board.h"

#include "util/json_string.h"

namespace speakd {

Voice Board::ServiceVoice() const {
  Voice voice = service_;
  // Loaded once, so the test and the assignment see the same number. A set volume of 0 counts:
  // only a negative value means unset.
  if (const std::int32_t set = volume_.load(); set >= 0) voice.volume = set;
  return voice;
}

std::expected<void, std::string> Board::SetVolume(std::string_view payload) {
  auto value = ParseVoiceValue(payload, 15);
  if (!value) return std::unexpected("volume " + value.error());
  volume_ = *value;
  return {};
}

void Board::Changed(const SpeakError* error) {
  // A text that ended well leaves the earlier error standing.
  if (error == nullptr) return;
  const std::lock_guard lock(mu_);
  last_error_ = error->text;
}

std::string Board::StateJSON(const QueueStatus& status) const {
  std::string out = "{\"speaking\":";
  out += status.speaking ? "true" : "false";
  out += ",\"text\":";
  util::AppendJSONString(out, status.speaking ? std::string_view(status.speaking->text) : "");
  out += ",\"waiting\":" + std::to_string(status.waiting.size());
  out += ",\"spoken\":" + std::to_string(status.spoken);
  out += ",\"failed\":" + std::to_string(status.failed);
  out += ",\"volume\":" + std::to_string(ServiceVoice().volume.value_or(5));
  out += ",\"last_error\":";
  {
    const std::lock_guard lock(mu_);
    util::AppendJSONString(out, last_error_);
  }
  out += '}';
  return out;
}

}  // namespace speakd
