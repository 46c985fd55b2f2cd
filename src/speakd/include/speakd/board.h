// What the board's own broker topics change and show: the service voice's volume, set on
// speakd/<siteId>/volume/set and used from the next text on (HTTP and broker alike), and the JSON
// of speakd/<siteId>/state.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>

#include "speakd/voice.h"
#include "speaker/announcement.h"
#include "util/error_kind.h"

namespace speakd {

class Board {
 public:
  explicit Board(Voice service) : service_(service) {}
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // The service's voice, with the volume set last (if any) over its vol.
  Voice ServiceVoice() const;
  // A payload of the volume topic: 0 to 15 (ParseVoiceValue's rule). Error: "volume must be an
  // integer from 0 to 15".
  [[nodiscard]] std::expected<void, std::string> SetVolume(std::string_view payload);
  // The Speaker's change: a text that ended with an error becomes the last error.
  void Changed(const SpeakError* error);
  // {"speaking":true,"text":"…","waiting":2,"spoken":12,"failed":1,"volume":5,"last_error":"…"}
  // ("speaking":false and "text":"" when idle, "last_error":"" before the first error); volume is
  // the service voice's, 5 (the cloud's default) when none is set.
  std::string StateJSON(const QueueStatus& status) const;

 private:
  const Voice service_;
  std::atomic<std::int32_t> volume_ = -1;  // -1: none set on the broker
  mutable std::mutex mu_;
  std::string last_error_;  // guarded by mu_
};

}  // namespace speakd
