#include "speakd/speak_route.h"

#include "logger/logger.h"

namespace speakd {

int HttpStatus(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::caller:
    case ErrorKind::cloud:
    case ErrorKind::machine:
    case ErrorKind::stopped:
      return 500;
    case ErrorKind::withdrawn:
    case ErrorKind::busy:
      return 409;
    case ErrorKind::full:
      return 503;
  }
  return 500;
}

void handler::tts(engine::Context& c) {
  // A caller's mistake is told at once, not after the texts before it were spoken: checked before
  // the Speaker takes its lock.
  const auto voice =
      VoiceFromQuery(voice_, [&c](const char* name) { return c.GetQuery(name); });
  if (!voice) {
    log::Error("bad request:", voice.error());
    c.PlainError(400, voice.error());
    return;
  }
  // The answer is buffered by the engine and reaches the caller only after this returns, so after
  // the file's removal and the lock's release either way.
  if (auto spoken = speaker_.Speak(c.Query("q"), Resolve(*voice)); !spoken) {
    c.PlainError(HttpStatus(spoken.error().kind), spoken.error().text);
    return;
  }
  c.String(200, "ok");
}

}  // namespace speakd
