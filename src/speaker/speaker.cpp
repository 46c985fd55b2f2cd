#include "speaker/speaker.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "player/chime.h"
#include "player/player.h"
#include "speaker/audio_file.h"
#include "speaker/pieces.h"
#include "speechsdk/protocol.h"
#include "util/excerpt.h"
#include "util/memory.h"
#include "util/random_name.h"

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

// A text submitted without a callback has nobody to tell.
void Tell(const Done& done, Outcome outcome) {
  if (done) done(std::move(outcome));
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

Speaker::Speaker(speechsdk::voice::VoiceClient& client, std::optional<Duration> player_limit,
                 std::string player)
    : client_(client),
      player_limit_(std::move(player_limit)),
      player_(std::move(player)),
      speaking_([this] { Run(); }) {}

Speaker::~Speaker() {
  Stop();
  if (speaking_.joinable()) speaking_.join();
}

std::expected<void, SpeakError> Speaker::Submit(Announcement a, Done done) {
  const std::lock_guard lock(l);
  if (stop_.stop_requested()) {
    return std::unexpected(SpeakError{ErrorKind::stopped, std::string(kStoppingText)});
  }
  auto added = queue_.Add({std::move(a), std::move(done)});
  if (!added) return std::unexpected(std::move(added.error()));
  if (*added) EndCurrent(Ending::interrupted);
  wake_.notify_one();
  return {};
}

Outcome Speaker::Speak(Announcement a) {
  // Shared with the speaking thread, which may still be leaving the callback when the caller has
  // its outcome and returns.
  struct Told {
    std::mutex m;
    std::condition_variable told;
    std::optional<Outcome> outcome;
  };
  auto shared = std::make_shared<Told>();
  auto taken = Submit(std::move(a), [shared](Outcome outcome) {
    const std::lock_guard lock(shared->m);
    shared->outcome = std::move(outcome);
    shared->told.notify_one();
  });
  if (!taken) return std::unexpected(std::move(taken.error()));
  std::unique_lock lock(shared->m);
  shared->told.wait(lock, [&] { return shared->outcome.has_value(); });
  return std::move(*shared->outcome);
}

bool Speaker::EndCurrent(Ending why) {
  const AnnouncementQueue::Item* current = queue_.Current();
  if (current == nullptr || ending_ == Ending::withdrawn) return false;
  if (why == Ending::withdrawn) {
    log::Info("tts stopped:", util::Excerpt(current->announcement.text));
  }
  ending_ = why;
  text_stop_.request_stop();
  return true;
}

StopCounts Speaker::StopCurrent() {
  const std::lock_guard lock(l);
  return StopCounts{.stopped = EndCurrent(Ending::withdrawn) ? 1 : 0, .cancelled = 0};
}

StopCounts Speaker::Clear() {
  const std::lock_guard lock(l);
  StopCounts counts{.stopped = EndCurrent(Ending::withdrawn) ? 1 : 0, .cancelled = 0};
  std::deque<AnnouncementQueue::Item> dropped = queue_.TakeWaiting();
  counts.cancelled = static_cast<int>(dropped.size());
  for (auto& item : dropped) {
    log::Info("tts cancelled:", util::Excerpt(item.announcement.text));
    due_.emplace_back(std::move(item.done),
                      SpeakError{ErrorKind::withdrawn, std::string(kCancelledText)});
  }
  if (!due_.empty()) wake_.notify_one();
  return counts;
}

QueueStatus Speaker::Status() const {
  const std::lock_guard lock(l);
  QueueStatus status = queue_.Status();
  if (fallback_) status.fallbacks = fallbacks_;
  return status;
}

void Speaker::Stop() {
  const std::lock_guard lock(l);
  stop_.request_stop();
  text_stop_.request_stop();
  wake_.notify_one();
}

void Speaker::AwaitIdle() {
  {
    std::unique_lock lock(l);
    const std::uint64_t ends = ends_;
    ended_.wait(lock, [&] { return queue_.Current() == nullptr || ends_ != ends; });
    if (!stop_.stop_requested()) return;
  }
  // Stopped: the speaking thread ends once the waiting texts were told, and a process that ends
  // by its signal straight after leaves no thread of ours running.
  if (speaking_.joinable() && speaking_.get_id() != std::this_thread::get_id()) speaking_.join();
}

void Speaker::Run() {
  std::unique_lock lock(l);
  for (;;) {
    wake_.wait(lock, [&] { return stop_.stop_requested() || !queue_.Empty() || !due_.empty(); });
    if (!due_.empty()) {
      auto due = std::move(due_);
      due_.clear();
      lock.unlock();
      for (auto& [done, error] : due) Tell(done, std::unexpected(std::move(error)));
      lock.lock();
      continue;
    }
    if (stop_.stop_requested()) {
      // Nothing is taken any more: the waiting texts fail unspoken, then the thread ends (and
      // with it the thread ahead).
      if (queue_.Empty()) {
        lock.unlock();
        JoinAhead();
        return;
      }
      auto waiting = queue_.TakeWaiting();
      lock.unlock();
      for (auto& item : waiting) {
        Tell(item.done,
             std::unexpected(SpeakError{ErrorKind::stopped, std::string(kStoppingText)}));
      }
      lock.lock();
      continue;
    }
    queue_.TakeNext(std::chrono::system_clock::now());
    text_stop_ = std::stop_source();
    ending_ = Ending::none;
    // Stays in place while it is spoken: only this thread ends or moves the current text.
    const Announcement& a = queue_.Current()->announcement;
    std::size_t piece = queue_.Current()->next_piece;
    const std::stop_token text_stop = text_stop_.get_token();
    const Change change = change_;
    lock.unlock();
    if (change) change(nullptr);
    auto outcome = Road(a, piece, text_stop);
    lock.lock();
    ++ends_;
    const Ending why = std::exchange(ending_, Ending::none);
    if (why == Ending::interrupted && !outcome && outcome.error().kind == ErrorKind::withdrawn) {
      log::Info("tts interrupted:", util::Excerpt(a.text));
      queue_.PutBack(piece);
      ended_.notify_all();
      continue;
    }
    if (why == Ending::withdrawn && !stop_.stop_requested()) {
      outcome = std::unexpected(SpeakError{ErrorKind::withdrawn, std::string(kStoppedText)});
    }
    AnnouncementQueue::Item item = queue_.Finish(outcome.has_value());
    if (outcome && outcome->fallback) ++fallbacks_;
    ended_.notify_all();
    lock.unlock();
    // A stopping service changes nothing any more that a listener would act on, and its answers
    // go out first.
    if (change && !stop_.stop_requested()) change(outcome ? nullptr : &outcome.error());
    Tell(item.done, std::move(outcome));
    lock.lock();
  }
}

std::expected<Speaker::Audio, SpeakError> Speaker::MakeAudio(const std::string& text,
                                                             const SpeakerVoice& voice,
                                                             std::stop_token stop) {
  auto audio = Synthesise(text, voice);
  if (audio) return Audio{.bytes = std::move(*audio), .fallback = false};
  // Recorded with the local voice too: the cloud failed all the same, and this record names the
  // text.
  log::Error("sdk::TextToSpeech error:", audio.error(), "content:", util::Excerpt(text));
  SpeakError cloud{KindOf(audio.error()), audio.error().Text()};
  // A text the caller got wrong would fail the same way again, and a stopped one is not wanted.
  if (!fallback_ || cloud.kind != ErrorKind::cloud || stop.stop_requested()) {
    return std::unexpected(std::move(cloud));
  }
  log::Error("tts fallback:", cloud.text);
  auto wav = fallback_->Speak(text, stop);
  if (wav) return Audio{.bytes = std::move(*wav), .fallback = true};
  if (stop.stop_requested()) {
    // Asked to end, not failed: a text a caller stopped or an alert interrupted is withdrawn (an
    // interrupted one is spoken again after the alert), and one ended by Stop is stopped.
    if (!stop_.stop_requested()) {
      return std::unexpected(SpeakError{ErrorKind::withdrawn, std::string(kStoppedText)});
    }
    cloud.kind = ErrorKind::stopped;
    return std::unexpected(std::move(cloud));
  }
  log::Error("tts fallback error:", wav.error());
  return std::unexpected(std::move(cloud));
}

std::vector<std::string> Speaker::PiecesOf(const std::string& text) const {
  if (!max_text_) return {text};
  std::vector<std::string> pieces;
  for (const std::string_view piece : CutIntoPieces(text)) {
    if (!IsBlank(piece)) pieces.emplace_back(piece);
  }
  // Nothing but white space: its first piece goes to the cloud, as such a short text does.
  if (pieces.empty()) pieces.emplace_back(CutIntoPieces(text).front());
  return pieces;
}

void Speaker::JoinAhead() {
  if (ahead_.joinable()) ahead_.join();
  ahead_started_ = false;
}

void Speaker::StartAhead(std::string text, const SpeakerVoice& voice, std::stop_token stop) {
  JoinAhead();
  try {
    ahead_ = std::thread([this, text = std::move(text), voice, stop = std::move(stop)] {
      ahead_audio_ = MakeAudio(text, voice, stop);
    });
    ahead_started_ = true;
  } catch (const std::system_error& e) {
    // No thread to be had: the piece is made once the one before it has played.
    log::Error("tts ahead error:", e.what());
  }
}

std::expected<Speaker::Audio, SpeakError> Speaker::TakeAhead(const std::string& text,
                                                             const SpeakerVoice& voice,
                                                             std::stop_token stop) {
  if (!ahead_started_) return MakeAudio(text, voice, std::move(stop));
  JoinAhead();
  return std::move(ahead_audio_);
}

std::expected<void, SpeakError> Speaker::Play(Audio& audio, std::stop_token text_stop,
                                              const std::function<void()>& started) {
  auto path = WriteAudioFile(audio.bytes, "/tmp", util::RandomName,
                             audio.fallback ? ".wav" : ".mp3");
  if (!path) {
    log::Error("write file error:", path.error().text, "path:", path.error().path);
    return std::unexpected(SpeakError{ErrorKind::machine, std::move(path.error().text)});
  }
  const RemoveAtEnd remove(*path);
  if (audio.fallback) {
    // Uncompressed, some 43 KiB a second of speech: given back before it is played.
    std::string().swap(audio.bytes);
    util::ReturnFreedMemory();
  }

  if (auto played = RunPlayer(player_, *path, player_limit_, text_stop, started); !played) {
    // A player ended by a caller's stop or an alert failed because it was asked to: not recorded
    // as the player's error.
    if (text_stop.stop_requested() && !stop_.stop_requested()) {
      return std::unexpected(SpeakError{ErrorKind::withdrawn, std::move(played.error())});
    }
    log::Error("play error:", played.error());
    // A player ended by Stop failed because it was asked to, not because of the machine.
    const ErrorKind kind = stop_.stop_requested() ? ErrorKind::stopped : ErrorKind::machine;
    return std::unexpected(SpeakError{kind, std::move(played.error())});
  }
  return {};
}

Outcome Speaker::Road(const Announcement& a, std::size_t& piece, std::stop_token text_stop) {
  const std::string& text = a.text;
  // Told once, when the text begins; a text that goes on after an alert is not told again.
  if (piece == 0) log::Info("tts content:", util::Excerpt(text));
  // Refused as the client library refuses a text too long for one synthesis, before the chime,
  // with the limit named: it is this service's, not the cloud's.
  if (max_text_ && text.size() > *max_text_) {
    const std::string error = speechsdk::voice::ErrTextTooLong.Text() + ": over " +
                              std::to_string(*max_text_) + " bytes";
    log::Error("sdk::TextToSpeech error:", error, "content:", util::Excerpt(text));
    return std::unexpected(SpeakError{ErrorKind::caller, error});
  }
  const std::vector<std::string> pieces = PiecesOf(text);
  const std::size_t count = pieces.size();
  // A piece's failure names the piece, when there is more than one; a stop is the whole text's.
  const auto failed = [&](SpeakError error) {
    if (count > 1 && error.kind != ErrorKind::withdrawn && error.kind != ErrorKind::stopped) {
      error.text = "piece " + std::to_string(piece + 1) + " of " + std::to_string(count) + ": " +
                   error.text;
    }
    return std::unexpected(std::move(error));
  };
  // A synthesis abandoned by an earlier text may still be under way.
  JoinAhead();

  // The chime sounds while the first piece is made; a stop of the text stops it too.
  std::optional<ChimePlayback> chime;
  std::optional<std::stop_callback<std::function<void()>>> stop_chime;
  if (chime_ && a.chime && piece == 0) {
    chime.emplace(ChimePlayback::Start(player_, *chime_, player_limit_));
    stop_chime.emplace(text_stop, std::function<void()>([&chime] { chime->Stop(); }));
  }
  auto audio = MakeAudio(pieces[piece], a.voice, text_stop);
  if (chime) {
    if (auto rung = chime->Wait(); !rung && !text_stop.stop_requested()) {
      log::Error("chime error:", rung.error());
    }
  }
  // Whether the local voice spoke any of its pieces.
  Spoken spoken;
  for (;;) {
    if (!audio) return failed(std::move(audio.error()));
    // Stopped or interrupted by a caller while it was made: abandoned before its file.
    if (text_stop.stop_requested() && !stop_.stop_requested()) {
      return std::unexpected(SpeakError{ErrorKind::withdrawn, std::string(kStoppedText)});
    }
    spoken.fallback = spoken.fallback || audio->fallback;
    // The next piece is made while this one plays, from the moment its player runs: no thread of
    // ours is busy while the player is started (an emulated fork copies a busy thread's locks).
    const std::function<void()> ahead = [&] {
      if (piece + 1 < count) StartAhead(pieces[piece + 1], a.voice, text_stop);
    };
    if (auto played = Play(*audio, text_stop, ahead); !played) {
      return failed(std::move(played.error()));
    }
    if (++piece == count) return spoken;
    audio = TakeAhead(pieces[piece], a.voice, text_stop);
  }
}

}  // namespace speakd
