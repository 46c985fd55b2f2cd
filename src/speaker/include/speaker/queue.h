// The order in which texts are spoken: arrival order, alerts ahead of the rest (behind earlier
// alerts), at most kMaxWaiting waiting, a low text only into an empty queue. It holds the text
// being spoken too, for the status view and to put an interrupted text back at the head.
// It has no lock of its own: the Speaker uses it under its lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>

#include "speaker/announcement.h"
#include "util/error_kind.h"

namespace speakd {

// How a text that was spoken whole was spoken.
struct Spoken {
  bool fallback = false;  // by the local voice, the cloud being away (in part, for a text in pieces)
};

// The outcome of one text: spoken, or why not.
using Outcome = std::expected<Spoken, SpeakError>;

// Told the outcome of one text, once.
using Done = std::function<void(Outcome)>;

class AnnouncementQueue {
 public:
  struct Item {
    Announcement announcement;
    Done done;
    // The piece it goes on from when it is taken (a text spoken in pieces and interrupted).
    std::size_t next_piece = 0;
  };

  explicit AnnouncementQueue(
      std::chrono::system_clock::time_point started = std::chrono::system_clock::now())
      : started_(started) {}

  // Takes item in its place. Refused: {busy, kBusyText} for a low text while a text is spoken or
  // waits; {full, kFullText} when kMaxWaiting texts wait. Otherwise true when the text being
  // spoken is to be interrupted for it: item is an alert and the current text is not.
  [[nodiscard]] std::expected<bool, SpeakError> Add(Item item);

  // The head of the waiting texts becomes the one being spoken (since now); false when none waits
  // or one is spoken already.
  bool TakeNext(std::chrono::system_clock::time_point now);
  // The text being spoken, or nullptr.
  const Item* Current() const { return current_ ? &current_->item : nullptr; }
  // The current text goes back to the head of the waiting texts, behind the waiting alerts, to be
  // spoken again from its start, or from its piece next_piece. It may make one more than
  // kMaxWaiting wait.
  void PutBack(std::size_t next_piece = 0);
  // The current text has ended (spoken: whole, else it failed, was stopped or cancelled); counted,
  // and handed back for its outcome. The queue must have a current text.
  Item Finish(bool spoken);
  // Every waiting text, in order, out of the queue; each counts as failed.
  std::deque<Item> TakeWaiting();

  std::size_t Waiting() const { return waiting_.size(); }
  bool Empty() const { return waiting_.empty(); }
  QueueStatus Status() const;

 private:
  struct Speaking {
    Item item;
    std::chrono::system_clock::time_point since;
  };

  std::deque<Item> waiting_;  // the alerts first
  std::size_t alerts_ = 0;    // how many of waiting_'s first texts are alerts
  std::optional<Speaking> current_;
  std::uint64_t spoken_ = 0;
  std::uint64_t failed_ = 0;
  const std::chrono::system_clock::time_point started_;
};

}  // namespace speakd
