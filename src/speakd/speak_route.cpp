#include "speakd/speak_route.h"

#include <string>
#include <utility>

#include "logger/logger.h"
#include "speaker/announcement.h"
#include "speakd/status_json.h"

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

namespace {

// The queue's options of one request, from the query.
struct QueueOptions {
  Priority priority = Priority::normal;
  bool chime = true;
  bool wait = true;  // answered once the text was spoken; false: at once, 202
};

// Absent or empty keeps dflt; "0" and "1" set it; else the error "NAME must be 0 or 1".
std::expected<bool, std::string> FlagFromQuery(const char* name, bool dflt, const Lookup& query) {
  const auto text = query(name);
  if (!text || text->empty()) return dflt;
  if (*text == "0") return false;
  if (*text == "1") return true;
  return std::unexpected(name + std::string(" must be 0 or 1"));
}

std::expected<QueueOptions, std::string> QueueOptionsFromQuery(const Lookup& query) {
  QueueOptions options;
  if (const auto text = query("priority")) {
    auto priority = ParsePriority(*text);
    if (!priority) return std::unexpected(std::move(priority.error()));
    options.priority = *priority;
  }
  auto chime = FlagFromQuery("chime", true, query);
  if (!chime) return std::unexpected(std::move(chime.error()));
  options.chime = *chime;
  auto wait = FlagFromQuery("wait", true, query);
  if (!wait) return std::unexpected(std::move(wait.error()));
  options.wait = *wait;
  return options;
}

void AnswerJSON(engine::Context& c, const std::string& body) {
  c.Header("Content-Type", "application/json");
  c.String(200, body);
}

}  // namespace

void handler::tts(engine::Context& c) {
  // A caller's mistake is told at once, not after the texts before it were spoken: checked before
  // the text joins the queue.
  const Lookup query = [&c](const char* name) { return c.GetQuery(name); };
  const auto voice = VoiceFromQuery(board_ != nullptr ? board_->ServiceVoice() : voice_, query);
  if (!voice) {
    log::Error("bad request:", voice.error());
    c.PlainError(400, voice.error());
    return;
  }
  const auto options = QueueOptionsFromQuery(query);
  if (!options) {
    log::Error("bad request:", options.error());
    c.PlainError(400, options.error());
    return;
  }
  Announcement a{.text = c.Query("q"),
                 .voice = Resolve(*voice),
                 .priority = options->priority,
                 .source = Source::http,
                 .chime = options->chime};
  if (!options->wait) {
    // The outcome is in the records (written by the Speaker) and in the status's counts; nobody
    // waits for it here.
    auto queued = speaker_.Submit(std::move(a), [](const Outcome&) {});
    if (!queued) {
      c.PlainError(HttpStatus(queued.error().kind), queued.error().text);
      return;
    }
    c.Header("Location", "/status");
    c.String(202, "queued");
    return;
  }
  // The answer is buffered by the engine and reaches the caller only after this returns, so after
  // the file's removal either way.
  const auto spoken = speaker_.Speak(std::move(a));
  if (!spoken) {
    c.PlainError(HttpStatus(spoken.error().kind), spoken.error().text);
    return;
  }
  if (spoken->fallback) c.Header("X-Speakd-Voice", "fallback");
  c.String(200, "ok");
}

void handler::status(engine::Context& c) { AnswerJSON(c, StatusJSON(speaker_.Status())); }

void handler::health(engine::Context& c) {
  c.Header("Content-Type", "text/plain; charset=utf-8");
  c.String(200, "ok");
}

void handler::stop(engine::Context& c) { AnswerJSON(c, StopCountsJSON(speaker_.StopCurrent())); }

void handler::clear(engine::Context& c) { AnswerJSON(c, StopCountsJSON(speaker_.Clear())); }

}  // namespace speakd
