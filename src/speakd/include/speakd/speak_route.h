// The HTTP speak route: GET /?q=text is spoken by the Speaker and answered "ok" (with the header
// "X-Speakd-Voice: fallback" when the local voice spoke it), or with the error's text and a
// status chosen by its kind. The query parameters per, spd, pit and vol change
// the voice for that one request; a bad one is answered 400 with the rule it broke, at once, not
// after the texts before it were spoken. The query parameters priority (alert, normal or low),
// chime (0 skips the chime) and wait (0: answered 202 "queued" once the text joined the queue) are
// checked the same way.
//
// The queue's other routes: GET /status (its view, JSON), GET /health ("ok"), POST /stop (the text
// being spoken stopped) and POST /clear (that one and every waiting text), the last two answered
// with the counts as JSON.
#pragma once

#include "engine/engine.h"
#include "speaker/speaker.h"
#include "speakd/board.h"
#include "speakd/voice.h"
#include "util/error_kind.h"

namespace speakd {

// The status of an answer to a text the Speaker did not speak. A text too long is the caller's
// mistake, yet has always been answered 500, like every other failure; callers read the text.
int HttpStatus(ErrorKind kind);

class handler {
 public:
  // voice: the service's voice, which the query's parameters go over; with a board, its
  // ServiceVoice instead (the volume set on the broker).
  handler(Speaker& speaker, Voice voice, const Board* board = nullptr)
      : speaker_(speaker), voice_(voice), board_(board) {}

  // One request: its voice and queue options checked, then the Speaker, then the answer.
  void tts(engine::Context& c);
  void status(engine::Context& c);
  void health(engine::Context& c);
  void stop(engine::Context& c);
  void clear(engine::Context& c);

 private:
  Speaker& speaker_;
  const Voice voice_;
  const Board* const board_;
};

}  // namespace speakd
