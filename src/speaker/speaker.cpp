#include "speaker/speaker.h"

#include <vector>

#include "logger/logger.h"
#include "player/player.h"
#include "speaker/audio_file.h"
#include "speechsdk/protocol.h"
#include "util/excerpt.h"

namespace speakd {
namespace {

using speechsdk::voice::TTSParams;

// Removes the temporary file when the text ends, whatever happens after it was written.
class RemoveAtEnd {
 public:
  explicit RemoveAtEnd(std::string path) : path_(std::move(path)) {}
  ~RemoveAtEnd() { RemovePath(path_); }
  RemoveAtEnd(const RemoveAtEnd&) = delete;
  RemoveAtEnd& operator=(const RemoveAtEnd&) = delete;

 private:
  std::string path_;
};

// A synthesis error's kind: the library refuses a text too long before sending anything; what
// else fails is on the way to the cloud or in its answer.
ErrorKind KindOf(const speechsdk::Error& error) {
  return error == speechsdk::voice::ErrTextTooLong ? ErrorKind::caller : ErrorKind::cloud;
}

}  // namespace

TTSParams SynthesisFields(const std::string& text, const SpeakerVoice& voice) {
  TTSParams fields;
  fields.Text = text;
  fields.Speed = voice.speed;
  fields.Pitch = voice.pitch;
  fields.Volume = voice.volume;
  fields.Person = voice.person;
  return fields;
}

speechsdk::Result<std::string> Speaker::Synthesise(const std::string& text,
                                                   const SpeakerVoice& voice) {
  const TTSParams fields = SynthesisFields(text, voice);
  // A text the library refuses for its length is never looked up, so its answer stays the same.
  std::string key;
  if (cache_ && text.size() < speechsdk::protocol::kMaxTextBytes) {
    if (auto made = CacheKey(fields)) key = std::move(*made);
  }
  if (!key.empty()) {
    if (auto audio = cache_->Lookup(key)) {
      log::Info("tts cache hit:", util::Excerpt(text));
      return std::move(*audio);
    }
  }
  // The voice goes over the library's defaults; it fills in the token and the device id itself.
  const std::vector<speechsdk::voice::TTSParam> options = {[&fields](TTSParams& p) {
    p.Speed = fields.Speed, p.Pitch = fields.Pitch, p.Volume = fields.Volume,
    p.Person = fields.Person;
  }};
  auto audio = client_.TextToSpeech(text, options);
  // Kept before it is played: a player that fails or hangs does not lose a synthesis that worked.
  if (audio && !key.empty()) {
    if (auto stored = cache_->Store(key, *audio); !stored) {
      log::Error("tts cache store error:", stored.error());
    }
  }
  return audio;
}

std::expected<void, SpeakError> Speaker::Speak(const std::string& text,
                                               const SpeakerVoice& voice) {
  // Declared before the file's remover, so released after it: the file is gone first.
  const std::lock_guard lock(l);
  if (stop_.stop_requested()) {
    return std::unexpected(SpeakError{ErrorKind::stopped, std::string(kStoppingText)});
  }
  log::Info("tts content:", util::Excerpt(text));

  auto audio = Synthesise(text, voice);
  if (!audio) {
    log::Error("sdk::TextToSpeech error:", audio.error(), "content:", util::Excerpt(text));
    return std::unexpected(SpeakError{KindOf(audio.error()), audio.error().Text()});
  }

  auto path = WriteAudioFile(*audio);
  if (!path) {
    log::Error("write file error:", path.error().text, "path:", path.error().path);
    return std::unexpected(SpeakError{ErrorKind::machine, std::move(path.error().text)});
  }
  const RemoveAtEnd remove(*path);

  if (auto played = RunPlayer(player_, *path, player_limit_, stop_.get_token()); !played) {
    log::Error("play error:", played.error());
    // A player ended by Stop failed because it was asked to, not because of the machine.
    const ErrorKind kind = stop_.stop_requested() ? ErrorKind::stopped : ErrorKind::machine;
    return std::unexpected(SpeakError{kind, std::move(played.error())});
  }
  return {};
}

}  // namespace speakd
