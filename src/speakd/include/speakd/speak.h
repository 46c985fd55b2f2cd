// The speak road: a text synthesised, written to a temporary file, played and the file removed,
// one text at a time. GET /?q=text takes it and is answered "ok", or 500 with the error's text;
// its query parameters per, spd, pit and vol change the voice for that one request, and a bad one
// is answered 400 with the rule it broke, at once. Other callers (texts from a message broker)
// take the same road with the service's voice through Say.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "speakd/cache.h"
#include "speakd/duration.h"
#include "speakd/voice.h"
#include "speechsdk/voice/client.h"

namespace speakd {

class handler {
 public:
  // voice: the service's voice; player_limit: how long the player may run (unset: no limit).
  explicit handler(speechsdk::voice::VoiceClient& client, Voice voice = {},
                   std::optional<Duration> player_limit = std::nullopt,
                   std::string player = "mplayer")
      : client_(client),
        voice_(voice),
        player_limit_(std::move(player_limit)),
        player_(std::move(player)) {}

  // One request: its voice checked, then the road below, then the answer.
  void tts(engine::Context& c);

  // Speaks text with the service's voice, start to end under the request lock, so it waits behind
  // every text taken before it (HTTP or not). The error is the text a caller is told (the records
  // of the failure are written here). Safe to call from any thread.
  [[nodiscard]] std::expected<void, std::string> Say(const std::string& text);

  // Keeps the audio of each successful synthesis in cache and plays known texts from it, without
  // the cloud. Call before serving.
  void UseCache(PhraseCache cache) { cache_.emplace(std::move(cache)); }

  // Stops the road for good and returns at once; safe from any thread. A running player is
  // stopped as its time limit stops it (RunPlayer: "mplayer was stopped"), a synthesis in
  // progress ends without a player, and every text that takes the lock afterwards fails at once
  // with kStoppingText, unspoken and unrecorded.
  void Stop() { stop_.request_stop(); }
  // Waits until the text on the road, if any, has ended and its file is removed: after Stop, as
  // soon as its synthesis (bounded by the client's timeouts) or its stopped player has ended.
  void AwaitIdle() { const std::lock_guard wait(l); }
  static constexpr std::string_view kStoppingText = "speakd is stopping";

 private:
  // The road itself, with these synthesis options: lock, record, audio, file, player, removal.
  [[nodiscard]] std::expected<void, std::string> Speak(
      const std::string& text, const std::vector<speechsdk::voice::TTSParam>& options);

  // The audio of text: from the cache when it holds it, else synthesised (and then kept there).
  speechsdk::Result<std::string> Synthesise(const std::string& text,
                                            const std::vector<speechsdk::voice::TTSParam>& options);

  speechsdk::voice::VoiceClient& client_;
  const Voice voice_;
  const std::optional<Duration> player_limit_;
  const std::string player_;
  // The request lock. It is held across the cloud call, the file and the whole playback on
  // purpose: texts are spoken one after another, never over each other, and the client (which has
  // no lock of its own) is used by one request at a time. Later requests wait for it, unbounded.
  std::mutex l;
  std::optional<PhraseCache> cache_;  // used under l only
  std::stop_source stop_;
};

}  // namespace speakd
