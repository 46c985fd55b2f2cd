#include "speakd/speak.h"

#include <vector>

#include "logger/logger.h"
#include "speakd/audio_file.h"
#include "speakd/player.h"
#include "speakd/voice.h"
#include "speechsdk/protocol.h"

namespace speakd {
namespace {

// Removes the temporary file when the request ends, whatever happens after it was written.
class RemoveAtEnd {
 public:
  explicit RemoveAtEnd(std::string path) : path_(std::move(path)) {}
  ~RemoveAtEnd() { RemovePath(path_); }
  RemoveAtEnd(const RemoveAtEnd&) = delete;
  RemoveAtEnd& operator=(const RemoveAtEnd&) = delete;

 private:
  std::string path_;
};

}  // namespace

speechsdk::Result<std::string> handler::Synthesise(
    const std::string& text, const std::vector<speechsdk::voice::TTSParam>& options) {
  // A text the library refuses for its length is never looked up, so its answer stays the same.
  std::string key;
  if (cache_ && text.size() < speechsdk::protocol::kMaxTextBytes) {
    if (auto made = CacheKey(AudioParams(text, options))) key = std::move(*made);
  }
  if (!key.empty()) {
    if (auto audio = cache_->Lookup(key)) {
      log::Info("tts cache hit:", text);
      return std::move(*audio);
    }
  }
  auto audio = client_.TextToSpeech(text, options);
  // Kept before it is played: a player that fails or hangs does not lose a synthesis that worked.
  if (audio && !key.empty()) {
    if (auto stored = cache_->Store(key, *audio); !stored) {
      log::Error("tts cache store error:", stored.error());
    }
  }
  return audio;
}

void handler::tts(engine::Context& c) {
  // A caller's mistake is told at once, not after the texts before it were spoken: checked before
  // the lock is taken.
  const auto voice =
      VoiceFromQuery(voice_, [&c](const char* name) { return c.GetQuery(name); });
  if (!voice) {
    log::Error("bad request:", voice.error());
    c.PlainError(400, voice.error());
    return;
  }
  // The answer is buffered by the engine and reaches the caller only after this returns, so after
  // the file's removal and the lock's release either way.
  if (auto spoken = Speak(c.Query("q"), VoiceOptions(*voice)); !spoken) {
    c.PlainError(500, spoken.error());
    return;
  }
  c.String(200, "ok");
}

std::expected<void, std::string> handler::Say(const std::string& text) {
  return Speak(text, VoiceOptions(voice_));
}

std::expected<void, std::string> handler::Speak(
    const std::string& text, const std::vector<speechsdk::voice::TTSParam>& options) {
  // Declared before the file's remover, so released after it: the file is gone first.
  const std::lock_guard lock(l);
  if (stop_.stop_requested()) return std::unexpected(std::string(kStoppingText));
  log::Info("tts content:", text);

  auto audio = Synthesise(text, options);
  if (!audio) {
    log::Error("sdk::TextToSpeech error:", audio.error(), "content:", text);
    return std::unexpected(audio.error().Text());
  }

  auto path = WriteAudioFile(*audio);
  if (!path) {
    log::Error("write file error:", path.error().text, "path:", path.error().path);
    return std::unexpected(std::move(path.error().text));
  }
  const RemoveAtEnd remove(*path);

  if (auto played = RunPlayer(player_, *path, player_limit_, stop_.get_token()); !played) {
    log::Error("play error:", played.error());
    return std::unexpected(std::move(played.error()));
  }
  return {};
}

}  // namespace speakd
