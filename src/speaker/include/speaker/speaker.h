// The speak road: a text synthesised (or found in the phrase cache), written to a temporary file,
// played and the file removed, one text at a time. Whoever takes texts (the HTTP route, the
// broker's say) resolves the voice first and turns the result into its own answer.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "cache/cache.h"
#include "util/duration.h"
#include "speaker/voice.h"
#include "speechsdk/voice/client.h"
#include "util/error_kind.h"

namespace speakd {

class Speaker {
 public:
  // player: the program looked up in PATH; player_limit: how long it may run (unset: no limit).
  explicit Speaker(speechsdk::voice::VoiceClient& client,
                   std::optional<Duration> player_limit = std::nullopt,
                   std::string player = "mplayer")
      : client_(client), player_limit_(std::move(player_limit)), player_(std::move(player)) {}

  // Speaks text in voice, start to end under the request lock, so it waits behind every text
  // taken before it. The records of a failure are written here; the error carries the text a
  // caller is told and its kind: ErrTextTooLong is the caller's, every other synthesis error the
  // cloud's, the file's and the player's errors the machine's. Safe to call from any thread.
  [[nodiscard]] std::expected<void, SpeakError> Speak(const std::string& text,
                                                      const SpeakerVoice& voice);

  // Keeps the audio of each successful synthesis in cache and plays known texts from it, without
  // the cloud. Call before the first Speak.
  void UseCache(PhraseCache cache) { cache_.emplace(std::move(cache)); }

  // Stops the road for good and returns at once; safe from any thread. A running player is
  // stopped as its time limit stops it ("mplayer was stopped"), a synthesis in progress ends
  // without a player, and every text that takes the lock afterwards fails at once with
  // kStoppingText, unspoken and unrecorded. Each of these is of the kind stopped.
  void Stop() { stop_.request_stop(); }
  // Waits until the text on the road, if any, has ended and its file is removed: after Stop, as
  // soon as its synthesis (bounded by the client's timeouts) or its stopped player has ended.
  void AwaitIdle() { const std::lock_guard wait(l); }
  static constexpr std::string_view kStoppingText = "speakd is stopping";

 private:
  // The audio of text: from the cache when it holds it, else synthesised (and then kept there).
  speechsdk::Result<std::string> Synthesise(const std::string& text, const SpeakerVoice& voice);

  speechsdk::voice::VoiceClient& client_;
  const std::optional<Duration> player_limit_;
  const std::string player_;
  // The request lock. It is held across the cloud call, the file and the whole playback on
  // purpose: texts are spoken one after another, never over each other, and the client (which has
  // no lock of its own) is used by one text at a time. Later texts wait for it, unbounded.
  std::mutex l;
  std::optional<PhraseCache> cache_;  // used under l only
  std::stop_source stop_;
};

}  // namespace speakd
