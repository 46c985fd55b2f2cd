// The speak road: a text synthesised (or found in the phrase cache, or with the cloud away spoken
// by the local voice), written to a temporary file, played and the file removed, one text at a
// time, in the order the texts were taken; or, with pieces, each of its pieces so, the next one
// synthesised while one plays. Whoever takes texts (the HTTP route, the broker's say) resolves
// the voice first and turns the result into its own answer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cache/cache.h"
#include "localvoice/local_voice.h"
#include "speaker/announcement.h"
#include "speaker/queue.h"
#include "speaker/voice.h"
#include "speechsdk/voice/client.h"
#include "util/duration.h"
#include "util/error_kind.h"

namespace speakd {

class Speaker {
 public:
  // player: the program looked up in PATH; player_limit: how long it may run (unset: no limit).
  // Starts the speaking thread, which speaks the texts taken one after another.
  explicit Speaker(speechsdk::voice::VoiceClient& client,
                   std::optional<Duration> player_limit = std::nullopt,
                   std::string player = "mplayer");
  // Stops (as Stop does) and waits for the speaking thread to end.
  ~Speaker();
  Speaker(const Speaker&) = delete;
  Speaker& operator=(const Speaker&) = delete;

  // Takes a in its place in the order now and returns at once; done is called exactly once with
  // the outcome, from the speaking thread (an empty done: nobody is told). Refused at once (done
  // never called): full, busy (a low text while anything is spoken or waiting), stopping
  // (kStoppingText, kind stopped).
  // The records of a failure are written on the road; the error carries the text a caller is
  // told and its kind: ErrTextTooLong is the caller's, every other synthesis error the cloud's,
  // the file's and the player's errors the machine's, a stop or clear by a caller withdrawn.
  // A text spoken whole says whether the local voice spoke it (UseFallback).
  // Safe to call from any thread.
  [[nodiscard]] std::expected<void, SpeakError> Submit(Announcement a, Done done);
  // Submit, then wait for the outcome.
  [[nodiscard]] Outcome Speak(Announcement a);
  // A normal text in voice, from HTTP: it waits behind every text taken before it.
  [[nodiscard]] Outcome Speak(const std::string& text, const SpeakerVoice& voice) {
    return Speak(Announcement{.text = text, .voice = voice});
  }

  // Stops the text being spoken (its synthesis abandoned, or its chime and player stopped as the
  // time limit stops one); its outcome is {withdrawn, kStoppedText}. The waiting texts go on.
  // {1, 0}, or {0, 0} when nothing was being spoken.
  StopCounts StopCurrent();
  // StopCurrent, and every waiting text is dropped with {withdrawn, kCancelledText}.
  StopCounts Clear();
  // What is spoken and waits now, and the counts since the start.
  QueueStatus Status() const;

  // Keeps the audio of each successful synthesis in cache and plays known texts from it, without
  // the cloud. Call before the first text.
  void UseCache(PhraseCache cache) { cache_.emplace(std::move(cache)); }
  // Plays file before each text (unless its announcement says not to): started when the text's
  // synthesis starts, the text played once both have ended. Call before the first text.
  void UseChime(std::string file) { chime_ = std::move(file); }
  // Speaks each text in pieces (speaker/pieces.h), taking texts of up to max_text bytes: the
  // first piece is synthesised (with the chime meanwhile) and played, and while piece k plays,
  // piece k+1 is synthesised, never more than that one ahead. Each piece goes through the cache
  // on its own; a piece of white space only is passed over (but in a text of nothing else, whose
  // first piece is sent as a text of one piece would be). A text longer than max_text fails as a
  // text too long for one synthesis does, before its chime. A piece that fails ends its text:
  // the pieces before it were heard, the error's text is "piece K of N: " and the piece's error
  // (of its kind); a text of one piece fails exactly as without pieces. An alert that
  // interrupts a text makes it go on from the interrupted piece when it is taken again, without
  // the chime unless that is the first. Call before the first text.
  void UsePieces(std::size_t max_text) { max_text_ = max_text; }
  // Speaks a text with voice when its synthesis failed for the cloud's sake (kind cloud: the way
  // there, the token, the cloud's error answer, an answer without audio), never for the caller's
  // or a stop's. Its WAV is written, played and removed as the cloud's MP3 is, and never kept in
  // the cache. Recorded: "tts fallback: <the cloud's error>" after the usual synthesis error;
  // when the local voice fails too, "tts fallback error: <its error>", and the text's outcome is
  // the cloud's error as without it. A stop of the text stops the local voice. Status counts the
  // texts it spoke. Call before the first text.
  void UseFallback(LocalVoice voice) { fallback_.emplace(std::move(voice)); }
  // Told each time a text begins to be spoken (error null) and each time one has ended (error:
  // its outcome's, null when it was spoken whole), from the speaking thread and outside the queue
  // lock, so that it may read Status. An interrupted text that goes back to wait is no end, nor
  // is the end of one after Stop.
  using Change = std::function<void(const SpeakError* error)>;
  void OnChange(Change change) {
    const std::lock_guard lock(l);
    change_ = std::move(change);
  }

  // Stops the road for good and returns at once; safe from any thread. A running player is
  // stopped as its time limit stops it ("mplayer was stopped"), a synthesis in progress ends
  // without a player, and every text waiting or taken afterwards fails at once with
  // kStoppingText, unspoken and unrecorded. Each of these is of the kind stopped.
  void Stop();
  // Waits until the text on the road, if any, has ended and its file is removed: after Stop, as
  // soon as its synthesis (bounded by the client's timeouts) or its stopped player has ended,
  // and then the speaking thread too. After Stop, call it from one thread only.
  void AwaitIdle();
  static constexpr std::string_view kStoppingText = "speakd is stopping";

 private:
  // Why the text being spoken was ended early by a caller.
  enum class Ending { none, interrupted, withdrawn };

  // The speaking thread: takes the texts in order and speaks each until Stop.
  void Run();
  // One text, start to end, from its piece `piece` on (0 without pieces): for each piece the
  // cache or the cloud (with the chime meanwhile before the first), the file, the player.
  // text_stop ends it early; it is also requested by Stop. piece is left at the piece it ended
  // in (the number of pieces once all were spoken).
  Outcome Road(const Announcement& a, std::size_t& piece, std::stop_token text_stop);
  // The audio of one text or piece, and whether the local voice made it (a WAV then, else MP3).
  // (No member initializers: clang takes a nested class with them for one without a default
  // constructor inside this class, where ahead_audio_ needs one.)
  struct Audio {
    std::string bytes;
    bool fallback;
  };
  // The audio of text: Synthesise's, or the local voice's when the cloud failed and there is one
  // (see UseFallback; stop ends it). A synthesis that failed is recorded here
  // ("sdk::TextToSpeech error:") and its error given its kind. Called from the speaking thread,
  // or from the thread ahead while the speaking thread only plays.
  std::expected<Audio, SpeakError> MakeAudio(const std::string& text, const SpeakerVoice& voice,
                                             std::stop_token stop);
  // The audio of text: from the cache when it holds it, else synthesised (and then kept there).
  speechsdk::Result<std::string> Synthesise(const std::string& text, const SpeakerVoice& voice);
  // Writes audio to its temporary file, plays it and removes the file; started is called once
  // the player runs.
  std::expected<void, SpeakError> Play(Audio& audio, std::stop_token text_stop,
                                       const std::function<void()>& started = {});
  // The pieces a text is spoken in: the text whole without pieces.
  std::vector<std::string> PiecesOf(const std::string& text) const;
  // The synthesis of the next piece, on the thread ahead; and its audio, once that thread has
  // ended (made here and now when it could not be started).
  void StartAhead(std::string text, const SpeakerVoice& voice, std::stop_token stop);
  std::expected<Audio, SpeakError> TakeAhead(const std::string& text, const SpeakerVoice& voice,
                                             std::stop_token stop);
  // Waits for the thread ahead, if one runs: before the client or the cache is used again.
  void JoinAhead();
  // Ends the current text early for why; false when none is spoken. Under l.
  bool EndCurrent(Ending why);

  // The client and the cache are used by the speaking thread, and by the thread ahead (below)
  // while the speaking thread only plays: never by both at once.
  speechsdk::voice::VoiceClient& client_;
  const std::optional<Duration> player_limit_;
  const std::string player_;
  std::optional<PhraseCache> cache_;
  std::optional<std::string> chime_;
  std::optional<std::size_t> max_text_;  // set: texts are spoken in pieces
  std::optional<LocalVoice> fallback_;
  std::stop_source stop_;

  // The thread ahead: it synthesises the piece after the one being played. The speaking thread
  // joins it before it uses the client or the cache itself, so that neither ever serves two
  // threads at once; a text that ends early leaves it to finish, its audio dropped.
  std::thread ahead_;
  bool ahead_started_ = false;                         // by the speaking thread only
  std::expected<Audio, SpeakError> ahead_audio_;  // ahead_'s, read once it is joined

  // The queue lock: held only to change or read the queue, never across the road.
  mutable std::mutex l;
  std::condition_variable wake_;   // a text was taken, an outcome is due, or Stop
  std::condition_variable ended_;  // the current text has ended
  AnnouncementQueue queue_;
  std::stop_source text_stop_;    // the current text's
  Ending ending_ = Ending::none;  // the current text's
  std::uint64_t ends_ = 0;        // texts ended on the road, for AwaitIdle
  std::uint64_t fallbacks_ = 0;   // texts spoken by the local voice
  // Outcomes to be told from the speaking thread: the texts dropped by Clear.
  std::vector<std::pair<Done, SpeakError>> due_;
  Change change_;  // guarded by l
  std::thread speaking_;  // last: it starts once everything above is set
};

}  // namespace speakd
