// The chime played before a text: the player run in the background on the chime's file, so that
// the chime sounds while the text is being made.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "util/duration.h"

namespace speakd {

class ChimePlayback {
 public:
  // Starts the player on file now, in the background: the same program, argument form,
  // environment, time limit and stop as a text's playback (RunPlayer).
  static ChimePlayback Start(const std::string& player, const std::string& file,
                             std::optional<Duration> limit);

  ChimePlayback(ChimePlayback&&) noexcept;
  ChimePlayback& operator=(ChimePlayback&&) noexcept;
  // A playback not waited for is stopped and waited for here.
  ~ChimePlayback();

  // Ends a playing chime as the time limit ends a player: SIGTERM, SIGKILL after kStopGrace.
  // From any thread; nothing when it has ended already.
  void Stop();

  // Waits for its end: nothing when it played, else the reason (for the record "chime error: ").
  // A stopped chime's reason is RunPlayer's "PROGRAM was stopped". Once only: a second Wait
  // returns the same outcome.
  [[nodiscard]] std::expected<void, std::string> Wait();

 private:
  struct State;
  explicit ChimePlayback(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace speakd
