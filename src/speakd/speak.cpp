#include "speakd/speak.h"

#include "speakd/audio_file.h"
#include "logger/logger.h"
#include "speakd/player.h"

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

void handler::tts(engine::Context& c) {
  // Declared first, so released last: after the file is removed. The answer is buffered by the
  // engine and reaches the caller only after this returns.
  const std::lock_guard lock(l);
  const std::string text = c.Query("q");
  log::Info("tts content:", text);

  auto audio = client_.TextToSpeech(text);
  if (!audio) {
    log::Error("sdk::TextToSpeech error:", audio.error(), "content:", text);
    c.PlainError(500, audio.error().Text());
    return;
  }

  auto path = WriteAudioFile(*audio);
  if (!path) {
    log::Error("write file error:", path.error().text, "path:", path.error().path);
    c.PlainError(500, path.error().text);
    return;
  }
  const RemoveAtEnd remove(*path);

  if (auto played = RunPlayer(player_, *path); !played) {
    log::Error("play error:", played.error());
    c.PlainError(500, played.error());
    return;
  }
  c.String(200, "ok");
}

}  // namespace speakd
